// A recording stand-in for the service and its engine, for tests of the request dispatcher. Every
// call is written to `calls` as one word with its arguments, so a test can see what a request did
// and, just as much, what it did not do.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/rule_store.h"
#include "core/log.h"
#include "engine/activity_rows.h"
#include "engine/engine_api.h"
#include "service/password_lockout.h"
#include "service/request_checks.h"
#include "service/request_dispatch.h"
#include "service/service_host.h"
#include "service/wire.h"

namespace corvantis::test {

// Actions go into the call list through note or push_back, while reads are answered from the
// public fields and leave no entry there. A test fills the fields first, sends a request and then
// compares the list.
class RecordingEngine : public EngineApi {
 public:
  // A reference to the host's own list, so calls on the engine and on the host stand in one
  // sequence, in the order they happened. The list has to outlive the engine.
  std::vector<std::string>& calls;
  std::vector<ProcessRow> rows;
  std::vector<AutorunRow> autoruns;
  // Stays as it is until a test sets it; neither the actions below nor a change in `changing`
  // moves it.
  std::uint64_t rev = 7;
  explicit RecordingEngine(std::vector<std::string>& sink) : calls(sink) {}

  bool isRunning() override { return true; }
  std::uint64_t revision() override { return rev; }
  // When set, the process rows are this list's, which numbers every change (else `rows`, which
  // are answered whole).
  ActivityRows* changing = nullptr;
  std::vector<ProcessRow> processRows() override { return changing ? changing->all() : rows; }
  RowChanges processRowChanges(std::uint64_t since) override {
    return changing ? changing->changesSince(since) : EngineApi::processRowChanges(since);
  }
  // Counted in rowReads and not written to calls, so a test can check how often rows were read
  // without the reads showing up among the actions. The qualified call runs the base class's own
  // version when no changing list is set.
  RowChanges processRowChangesFor(std::uint64_t since, const RowShare& share) override {
    ++rowReads;
    return changing ? changing->changesSince(since, share) : EngineApi::processRowChangesFor(since, share);
  }
  int rowReads = 0;  // calls of processRowChangesFor
  std::vector<AutorunRow> autorunRows() override { return autoruns; }
  EngineStatus status() override { return {}; }
  VirusTotalStatus virusTotalStatus() override { return {}; }
  void refreshVirusTotalQuota(bool reset) override { note("vtquota", reset); }
  void suspend(std::uint64_t id) override { note("suspend", id); }
  void allowOnce(std::uint64_t id) override { note("allowOnce", id); }
  void trust(std::uint64_t id) override { note("trust", id); }
  void trustTree(std::uint64_t id) override { note("trustTree", id); }
  void addToSuspendList(std::uint64_t id) override { note("addToSuspendList", id); }
  void neutral(std::uint64_t id) override { note("neutral", id); }
  void ignoreForSession(std::uint64_t id) override { note("ignoreForSession", id); }
  void ignorePermanently(std::uint64_t id) override { note("ignorePermanently", id); }
  void terminate(std::uint64_t id) override { note("terminate", id); }
  // Flags are written as 1 or 0: id 9, permanent and without the tree, gives "ignoreParent 9 1 0".
  void ignoreParent(std::uint64_t id, bool permanent, bool tree) override {
    calls.push_back("ignoreParent " + std::to_string(id) + " " + std::to_string(permanent) + " " +
                    std::to_string(tree));
  }
  void allowForSession(std::uint64_t id) override { note("allowForSession", id); }
  void trustAndReleaseCopies(std::uint64_t id) override { note("trustAndReleaseCopies", id); }
  void terminateHeldCopies(std::uint64_t id) override { note("terminateHeldCopies", id); }
  void trustParent(std::uint64_t id) override { note("trustParent", id); }
  void block(std::uint64_t id) override { note("block", id); }
  void blockParent(std::uint64_t id) override { note("blockParent", id); }
  void clearActivity() override { calls.push_back("clearActivity"); }
  // Id and action are packed into one number: row 21 with action 2 gives "changeAutostart 2102".
  // This stays unambiguous for actions below 100. The text argument is left untouched, as the
  // change succeeds every time.
  bool changeAutostart(std::uint64_t id, std::uint8_t action, std::wstring&) override {
    note("changeAutostart", id * 100 + action);
    return true;
  }
  // Leaves no entry, so a batch shows in the list only through its single changes.
  void prepareAutorunBatch(const std::vector<std::uint64_t>&, std::uint8_t) override {}
  void rescanAutoruns() override { calls.push_back("rescanAutoruns"); }

 private:
  // One entry per call, the word, a space and the number. Tests compare whole strings, so a change
  // of this format breaks them.
  void note(const char* what, std::uint64_t value) { calls.push_back(std::string(what) + " " + std::to_string(value)); }
};

// Answers the dispatcher from fields a test sets beforehand and records the actions it is asked
// for. An action does not feed back into those fields: setSecureSwitch, for one, leaves `switches`
// as it was.
class RecordingHost : public ServiceHost {
 public:
  // Declared before engineDouble, which holds a reference to it, so the list is built first and
  // destroyed last.
  std::vector<std::string> calls;
  RecordingEngine engineDouble{calls};
  RuleStore ruleStore;
  Log logDouble;
  bool watchdog = false;
  service::ProtectFlags switches;
  std::wstring storedPassword = L"right";
  // False plays a loop that is stopping: jobs are counted but not run, and runOnLoop, postToLoop,
  // readStatus and prepareSettings all return false.
  bool loopRuns = true;
  bool settingsWritten = true;
  std::wstring lastSettingsText;
  bool lastHoldingAllowed = false;
  bool textChangesHolding = false;  // what settingsTextChangesHolding answers
  std::map<std::uint32_t, std::uint32_t> sessionsByPid;  // pids with no entry have ended
  // Time stands still until a test moves this, so waits can be tested without sleeping.
  std::uint64_t tick = 1000000;
  proto::FilesReply files;                                 // what the file monitor answers
  std::map<std::uint64_t, std::wstring> autorunOwners;    // autostart rows the engine knows
  std::vector<std::pair<std::wstring, std::wstring>> notedBackups;  // backup, note
  std::vector<std::wstring> refusedBackups;  // the names the backup store refuses to delete
  std::map<std::wstring, std::wstring> spelledOnDisk;  // names whose file the folder spells otherwise
  int loopJobs = 0;    // jobs run (or that would have run) on the loop and waited for
  int postedJobs = 0;  // jobs posted to the loop

  explicit RecordingHost(const std::wstring& dataFolder) : ruleStore(dataFolder) {}

  EngineApi& engine() override { return engineDouble; }
  std::uint64_t autorunRevision() override { return 3; }
  // An id without an entry returns false and leaves ownerSid as the caller had it.
  bool autostartLocationQuery(std::uint64_t rowId, std::wstring& ownerSid) override {
    const auto found = autorunOwners.find(rowId);
    if (found == autorunOwners.end()) return false;
    ownerSid = found->second;
    return true;
  }
  std::wstring folderRefusal;  // what addUserFolders answers
  // Only the number of folders is recorded, not their paths: two folders give "addUserFolders 2".
  std::wstring addUserFolders(const pipe::ClientInfo&, const std::vector<std::wstring>& folders) override {
    calls.push_back("addUserFolders " + std::to_string(folders.size()));
    return folderRefusal;
  }
  RuleStore& rules() override { return ruleStore; }
  // The prepared answer is copied first and then corrected, because the copy would overwrite the
  // two fields. When changes are not wanted the caller gets its own sequence back, so since 5
  // returns 5, with hasChanges false; other fields keep what `files` holds.
  void fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) override {
    calls.push_back("fileChanges " + std::to_string(since) + " " + std::to_string(wanted));
    reply = files;
    if (!wanted) {
      reply.sequence = since;
      reply.hasChanges = false;
    }
  }
  void clearFiles() override { calls.push_back("clearFiles"); }
  Log& log() override { return logDouble; }
  telegram::Notifier::Status telegramState() override { return {}; }
  bool watchdogOn() override { return watchdog; }
  service::ProtectFlags secureSwitches() override { return switches; }
  bool passwordSet() override { return switches.passwordSet; }
  // Recorded before the comparison, so a wrong password leaves the same entry as the right one.
  // The password itself is not put in the list.
  bool verifyPassword(const std::wstring& password) override {
    calls.push_back("verifyPassword");
    return password == storedPassword;
  }
  bool setSecureSwitch(std::int32_t which, bool on) override {
    calls.push_back("setSecureSwitch " + std::to_string(which) + " " + std::to_string(on));
    return true;
  }
  std::uint64_t tickCount() override { return tick; }
  void lockedOut(const pipe::ClientInfo&, std::uint64_t, bool) override { calls.push_back("lockedOut"); }
  bool isOwnWindow(const pipe::ClientInfo&) override { return false; }
  // A pid without an entry counts as ended: the result is false and session is not written.
  bool processSession(std::uint32_t pid, std::uint32_t& session) override {
    const auto found = sessionsByPid.find(pid);
    if (found == sessionsByPid.end()) return false;
    session = found->second;
    return true;
  }
  // A job on the loop is counted and run here, unless the loop is taken for stopping.
  bool runOnLoop(std::function<void()> job) override {
    // The job runs on the caller's thread and is finished on return, so its calls are already in
    // the list. Counting comes first, so a job refused by a stopping loop is counted too.
    ++loopJobs;
    if (loopRuns) job();
    return loopRuns;
  }
  // Runs the job at once, just as runOnLoop does; only the counter tells a test which of the two
  // was used.
  bool postToLoop(std::function<void()> job) override {
    ++postedJobs;
    if (loopRuns) job();
    return loopRuns;
  }
  void welcomeFacts(const pipe::ClientInfo&, proto::Welcome&) override { calls.push_back("welcomeFacts"); }
  // Recorded as "welcome", not under the method's own name, so a test has to look for that word.
  void welcomeState(proto::Welcome&) override { calls.push_back("welcome"); }
  // The state as the loop last left it: no job.
  bool readStatus(proto::Status&) override {
    calls.push_back("readStatus");
    return loopRuns;
  }
  void startMonitoring() override { calls.push_back("startMonitoring"); }
  void stopMonitoring() override { calls.push_back("stopMonitoring"); }
  void setPaused(bool paused) override { calls.push_back(paused ? "setPaused 1" : "setPaused 0"); }
  void setTraining(bool on) override { calls.push_back(on ? "setTraining 1" : "setTraining 0"); }
  void windowQuit(std::uint32_t session) override { calls.push_back("windowQuit " + std::to_string(session)); }
  void protectionChanged() override { calls.push_back("protectionChanged"); }
  // The result is reset before it is filled, so nothing from an earlier use stays in it. It is
  // filled even when loopRuns is false; the caller has to go by the return value.
  bool prepareSettings(const std::wstring& text, PreparedSettings& prepared) override {
    calls.push_back("prepareSettings");
    prepared = PreparedSettings();
    prepared.text = text;
    prepared.base = std::make_shared<const Settings>();
    prepared.changesHolding = textChangesHolding;
    return loopRuns;
  }
  // The `files` flag only picks the recorded word. The text and holdingAllowed are kept for the
  // test even when the write is made to fail, and reason is set only in that case.
  void applySettings(const PreparedSettings& prepared, bool files, bool holdingAllowed, bool& written,
                     std::wstring& reason) override {
    calls.push_back(files ? "filesSettingsChanged" : "settingsChanged");
    lastSettingsText = prepared.text;
    lastHoldingAllowed = holdingAllowed;
    written = settingsWritten;
    if (!written) reason = L"The settings could not be written.";
  }
  void reloadAll() override { calls.push_back("reloadAll"); }
  bool backupNow(std::wstring& message) override {
    calls.push_back("backupNow");
    message = L"saved";
    return true;
  }
  bool restoreFiles(const std::wstring&, RestoreStep&) override {
    calls.push_back("restoreFiles");
    return true;
  }
  // The second half of a restore is recorded as "restore" and the first as "restoreFiles", so a
  // test can see that the files came before the finish.
  bool finishRestore(const RestoreStep&, std::wstring& message) override {
    calls.push_back("restore");
    message = L"restored";
    return true;
  }
  bool setBackupNote(const std::wstring& backup, const std::wstring& note, std::wstring& message) override {
    calls.push_back("setBackupNote");
    message.clear();
    notedBackups.emplace_back(backup, note);
    return true;
  }
  // Each name asked for ends up in exactly one of the two lists, in the order given. A deleted
  // name is reported as the folder spells it: with "backup-1" mapped to "Backup-1", asking for the
  // first reports the second. A refused name gets an error text and its spelling is not looked up.
  void deleteBackups(const std::vector<std::wstring>& backups, std::vector<std::wstring>& deleted,
                     std::vector<std::wstring>& errors) override {
    calls.push_back("deleteBackups");
    deleted.clear();
    errors.clear();
    for (const std::wstring& name : backups) {
      if (std::find(refusedBackups.begin(), refusedBackups.end(), name) == refusedBackups.end()) {
        const auto spelled = spelledOnDisk.find(name);
        deleted.push_back(spelled == spelledOnDisk.end() ? name : spelled->second);
      } else {
        errors.push_back(L"The backup " + name + L" is in use.");
      }
    }
  }
  bool telegramTest() override {
    calls.push_back("telegramTest");
    return true;
  }
  // The two flags are not recorded, so a test sees that a check was asked for but not of which
  // sort.
  void checkForUpdate(bool, bool) override { calls.push_back("checkForUpdate"); }
  void installUpdate() override { calls.push_back("installUpdate"); }
  void reloadWatchdog() override { calls.push_back("reloadWatchdog"); }
};

}  // namespace corvantis::test
