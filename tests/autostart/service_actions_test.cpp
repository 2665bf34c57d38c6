// Service actions through an in-memory service manager; saved start types in a scratch key.
#include "autostart/registry.h"
#include "autostart/win_compat.h"
#include "services_fixture.h"

namespace corvantis::autostart {
namespace {

// Runs serviceAction on entries built from a service name and checks the result, the message and
// what changed. The services live in state_, an in-memory service manager that logs its calls and
// can be told to refuse a single step for a single service. Start types set aside by a disable go
// to a scratch registry key, and Enable reads them back and removes them. Most expectations rest
// on that order: save first, then change the start type, then stop, with the save undone if the
// change is refused.
Entry serviceEntry(const std::wstring& name, std::uint32_t flags = EntryFlag::undeletable) {
  Entry entry;
  entry.kind = Kind::Services;
  entry.source = L"Service";
  entry.key = name;
  entry.flags = flags;
  return entry;
}

class ServiceActionsTest : public test::FakeServicesTest {
 protected:
  // Each call overwrites message_, so it has to be checked before the next call.
  bool act(const std::wstring& name, Action action) { return serviceAction(serviceEntry(name), action, message_); }
  // The value 0xFFFFFFFF stands for nothing saved, which keeps a missing value apart from a real
  // one such as 3 or 0x10002.
  std::uint32_t saved(const std::wstring& name) {
    std::uint32_t value = 0;
    return readSavedStartType(name, value) ? value : 0xFFFFFFFF;
  }
  // The service must have been added first, since the result of find is used without a check.
  std::uint32_t startType(const std::wstring& name) { return state_->find(name)->config.startType; }

  std::wstring message_;
};

TEST_F(ServiceActionsTest, DisableSavesTheStartTypeAndStops) {
  state_->add(L"Delayed", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING).config.delayedStart = true;
  // Forced results are keyed by the step and the service name in lower case, so Delayed is written
  // as delayed.
  state_->forcedResults[L"stop|delayed"] = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  EXPECT_TRUE(act(L"Delayed", Action::Disable)) << message_;  // a refused stop does not undo the disable
  // The low part is the start type, 2 for automatic, and 0x10000 marks the delayed start. A manual
  // service is saved as plain 3.
  EXPECT_EQ(saved(L"Delayed"), 0x10002u);
  EXPECT_EQ(startType(L"Delayed"), static_cast<std::uint32_t>(SERVICE_DISABLED));
  EXPECT_EQ(state_->calls.back(), L"stop Delayed");

  state_->calls.clear();
  EXPECT_TRUE(act(L"Delayed", Action::Disable)) << message_;  // already off: nothing saved again, still stopped
  EXPECT_EQ(saved(L"Delayed"), 0x10002u);
  // The log has no start type change. Saving again at this point would replace 0x10002 with the
  // disabled type and lose what Enable has to restore.
  EXPECT_EQ(state_->calls, (std::vector<std::wstring>{L"query Delayed", L"dependents Delayed", L"stop Delayed"}));
}

TEST_F(ServiceActionsTest, StartDisabledAndEnable) {
  state_->add(L"Manual", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_RUNNING);
  EXPECT_TRUE(act(L"Manual", Action::StartDisabled)) << message_;
  EXPECT_EQ(saved(L"Manual"), 3u);
  EXPECT_EQ(startType(L"Manual"), static_cast<std::uint32_t>(SERVICE_DISABLED));
  // StartDisabled saves and changes the start type as Disable does, but leaves the service
  // running.
  EXPECT_EQ(state_->find(L"Manual")->listed.currentState, static_cast<std::uint32_t>(SERVICE_RUNNING));

  EXPECT_TRUE(act(L"Manual", Action::Enable)) << message_;
  EXPECT_EQ(startType(L"Manual"), static_cast<std::uint32_t>(SERVICE_DEMAND_START));
  // Enable uses the saved value up, so an old one cannot be applied a second time.
  EXPECT_EQ(saved(L"Manual"), 0xFFFFFFFFu);

  // Without a saved value Enable means automatic start without delay.
  state_->add(L"Other", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  EXPECT_TRUE(act(L"Other", Action::Enable)) << message_;
  EXPECT_EQ(startType(L"Other"), static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_FALSE(state_->find(L"Other")->config.delayedStart);
}

TEST_F(ServiceActionsTest, EnableOfADelayedServiceWhoseDelayIsRefused) {
  state_->add(L"Delayed", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  ASSERT_TRUE(saveStartType(L"Delayed", 0x10002));
  state_->forcedResults[L"delay|delayed"] = ERROR_INVALID_LEVEL;
  // The start type is back: that is a success, and the saved value is used up.
  EXPECT_TRUE(act(L"Delayed", Action::Enable));
  // The action succeeds and still leaves a message, so a caller cannot take text in message_ as a
  // sign of failure.
  EXPECT_EQ(message_, L"The service starts automatically again, but without its delay: " +
                          serviceRefusalText(ERROR_INVALID_LEVEL));
  EXPECT_EQ(startType(L"Delayed"), static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_EQ(saved(L"Delayed"), 0xFFFFFFFFu);

  // Without the caller's consent the step itself still reports the refused delay as a failure.
  std::wstring message;
  // This second manager works on the same state_, so the refusal forced above applies to it too.
  test::FakeServiceManager manager(state_);
  EXPECT_FALSE(setServiceStartType(manager, L"Delayed", SERVICE_AUTO_START, true, message));
  EXPECT_EQ(message, serviceRefusalText(ERROR_INVALID_LEVEL));
  // Clearing the delay may fail without harm.
  state_->forcedResults[L"noDelay|delayed"] = ERROR_INVALID_LEVEL;
  // The service ends up without a delay in any case, so a refusal to clear it is ignored, unlike a
  // refusal to set one.
  EXPECT_TRUE(setServiceStartType(manager, L"Delayed", SERVICE_DEMAND_START, false, message));
}

TEST_F(ServiceActionsTest, DisableChangesNothingWhenItCannotSaveOrSet) {
  state_->add(L"Auto", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  {
    // A copy with one field changed, in force until the end of this block; the saves further down
    // reach the normal key again.
    ServicePlaces places = *servicePlaces();
    // A registry key name can have at most 255 characters, so 300 make the save fail without any
    // change to access rights.
    places.savedStartTypesKey = savedKey() + L"\\" + std::wstring(300, L'x');  // a key name Windows refuses
    ScopedServicePlaces unwritable(places);
    EXPECT_FALSE(act(L"Auto", Action::Disable));
    EXPECT_EQ(message_, L"Corvantis could not save the current start type, so nothing was changed.");
    // The save comes before the change, so when it fails the service still has its old start type.
    EXPECT_EQ(startType(L"Auto"), static_cast<std::uint32_t>(SERVICE_AUTO_START));
  }

  // Lets the save succeed and refuses the step after it, which is the case where the save must be
  // undone.
  state_->forcedResults[L"startType|auto"] = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(act(L"Auto", Action::Disable));
  EXPECT_EQ(message_, L"Windows protects this service.");
  EXPECT_EQ(saved(L"Auto"), 0xFFFFFFFFu);  // the new saved value was taken back
  ASSERT_TRUE(saveStartType(L"Auto", 3));
  // Undoing must restore what was there before. Just deleting the value, which was enough in the
  // first attempt, would lose the 3.
  EXPECT_FALSE(act(L"Auto", Action::StartDisabled));
  EXPECT_EQ(saved(L"Auto"), 3u);  // an earlier saved value is put back as it was
}

TEST_F(ServiceActionsTest, RunAndStop) {
  state_->add(L"Running", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->add(L"Stopped", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Off", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  state_->add(L"Stubborn", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->forcedResults[L"stop|stubborn"] = ERROR_INVALID_SERVICE_CONTROL;
  // Seven dependents, two more than the message names: A to E are listed and the rest become "and
  // 2 more".
  state_->add(L"Needed", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING).runningDependents = {
      L"A", L"B", L"C", L"D", L"E", L"F", L"G"};

  struct Case {
    const wchar_t* name;
    Action action;
    bool result;
    const wchar_t* message;
  };
  // The rows run in order on one shared state, so moving them changes their meaning: Stopped is
  // stopped while already stopped and then started, and Running is asked to run while it runs and
  // is stopped in the last row. Asking for the state a service is already in counts as success.
  const Case cases[] = {
      {L"Running", Action::Run, true, L""},
      {L"Stopped", Action::Stop, true, L""},
      {L"Stopped", Action::Run, true, L""},
      {L"Off", Action::Run, false, L"The service is disabled. Change its start type first."},
      {L"Stubborn", Action::Stop, false, L"The service does not accept a stop request now."},
      {L"Needed", Action::Stop, false, L"Other running services need it (A, B, C, D, E and 2 more). Stop them first."},
      {L"Running", Action::Stop, true, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(act(c.name, c.action), c.result) << c.name;
    // The last row follows two failures and expects an empty message, so a success must clear the
    // text left by the call before it.
    EXPECT_EQ(message_, c.message) << c.name;
  }
  EXPECT_EQ(state_->find(L"Needed")->listed.currentState, static_cast<std::uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(runningDependentsText({L"A", L"B"}), L"A, B");
}

TEST_F(ServiceActionsTest, StartTypes) {
  state_->add(L"Svc", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  ASSERT_TRUE(saveStartType(L"Svc", 2));
  EXPECT_TRUE(act(L"Svc", Action::ManualStart)) << message_;
  EXPECT_EQ(startType(L"Svc"), static_cast<std::uint32_t>(SERVICE_DEMAND_START));
  // Choosing a start type outright replaces the remembered one, so the saved 2 is removed.
  EXPECT_EQ(saved(L"Svc"), 0xFFFFFFFFu);
  EXPECT_TRUE(act(L"Svc", Action::AutomaticStart)) << message_;
  EXPECT_EQ(startType(L"Svc"), static_cast<std::uint32_t>(SERVICE_AUTO_START));
}

TEST_F(ServiceActionsTest, PerUserTemplates) {
  constexpr std::uint32_t templateType = SERVICE_USER_SERVICE | SERVICE_WIN32_SHARE_PROCESS;
  // An instance has the template's type bits plus the instance bit; its name is the template's
  // name, an underscore and a hexadecimal suffix.
  constexpr std::uint32_t instanceType = templateType | SERVICE_USERSERVICE_INSTANCE;
  state_->add(L"Lonely", templateType, SERVICE_AUTO_START, SERVICE_STOPPED);
  // Without instances there is nothing to start, so Run fails with an explanation, while Stop
  // succeeds because nothing is running.
  EXPECT_FALSE(act(L"Lonely", Action::Run));
  EXPECT_EQ(message_, L"Windows starts this service for each user at sign-in.");
  EXPECT_TRUE(act(L"Lonely", Action::Stop)) << message_;

  state_->add(L"Tpl", templateType, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Tpl_a1", instanceType, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"tpl_B2", instanceType, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Tpl_zz", instanceType, SERVICE_AUTO_START, SERVICE_STOPPED);  // not hexadecimal: no instance
  // Refuses the first instance so that the test can tell whether the second is still tried.
  state_->forcedResults[L"start|tpl_a1"] = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(act(L"Tpl", Action::Run));
  EXPECT_EQ(message_, L"Windows protects this service.");
  // One refusal does not end the loop: tpl_B2 is started although the action as a whole fails with
  // the message for Tpl_a1.
  EXPECT_EQ(state_->find(L"tpl_B2")->listed.currentState, static_cast<std::uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(state_->find(L"Tpl_zz")->listed.currentState, static_cast<std::uint32_t>(SERVICE_STOPPED));
  test::FakeServiceManager manager(state_);
  // The name is matched without regard to case, and the instances come back in their own spelling.
  EXPECT_EQ(userServiceInstances(manager, L"TPL"), (std::vector<std::wstring>{L"Tpl_a1", L"tpl_B2"}));
}

TEST_F(ServiceActionsTest, Refusals) {
  state_->add(L"RpcSs", SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->add(L"Packaged", SERVICE_WIN32_OWN_PROCESS | SERVICE_PKG_SERVICE, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Boot", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_RUNNING);
  state_->add(L"Closed", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING).configReadable = false;
  state_->add(L"Odd", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  // An error without a wording of its own, so the message falls back to "Windows refused:" and the
  // system's text.
  state_->forcedResults[L"query|odd"] = ERROR_INVALID_HANDLE;
  state_->add(L"Plain", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  Entry otherKind = serviceEntry(L"X");
  otherKind.kind = Kind::ScheduledTasks;

  struct Case {
    Entry entry;
    Action action;
    std::wstring message;
  };
  const std::wstring windowsNeeds = L"Windows needs this service, so Corvantis leaves it as it is.";
  // The rows also fix the order of the checks. Odd fails when it is queried, yet Delete, Restore
  // and the fixedState row get their own messages, so those are decided before the query. Boot is
  // refused although its entry has just the default flag, and Plain passes the other checks to
  // reach the answer for an action that does not apply.
  const Case cases[] = {
      {otherKind, Action::Disable, L"This is not a service."},
      {serviceEntry(L""), Action::Disable, L"This is not a service."},
      {serviceEntry(L"Odd"), Action::Delete, L"Services are not deleted here: set the start type to Disabled instead."},
      {serviceEntry(L"Odd"), Action::Restore, L"Services are not deleted here: set the start type to Disabled instead."},
      {serviceEntry(L"Odd", EntryFlag::fixedState), Action::Run, windowsNeeds},
      {serviceEntry(L"RpcSs"), Action::Disable, windowsNeeds},  // by name, whatever the flags say
      {serviceEntry(L"Packaged"), Action::Stop, windowsNeeds},
      {serviceEntry(L"Boot"), Action::Enable, windowsNeeds},
      {serviceEntry(L"Gone"), Action::Disable, L"The service no longer exists."},
      {serviceEntry(L"Closed"), Action::Disable, L"Windows protects this service."},
      {serviceEntry(L"Odd"), Action::Disable, L"Windows refused: " + scmErrorText(ERROR_INVALID_HANDLE)},
      {serviceEntry(L"Plain"), Action::DiscardBackup, L"This action does not apply to a service."},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(serviceAction(c.entry, c.action, message_)) << c.entry.key;
    EXPECT_EQ(message_, c.message) << c.entry.key;
  }
  // Now opening fails as well. The message is the one for denied access and not the query error
  // Odd gave above, so the open result is reported first.
  state_->openResult = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(act(L"Odd", Action::Run));
  EXPECT_EQ(message_, L"Windows protects this service.");
  EXPECT_EQ(serviceRefusalText(ERROR_FILE_NOT_FOUND), L"Windows refused: " + scmErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace corvantis::autostart
