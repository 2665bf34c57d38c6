// The real service (this executable, started by the manager with "--service", service_run.h) and
// programs that must stay as they are when it ends or lets them go: a program its parent created
// suspended runs only when its parent resumes it, whether a rule, its check or an answer lets it
// go; and a fault while starts are being frozen leaves nothing suspended once the process is gone.
// (The release after a hard kill of the engine that froze such a program is the engine's test,
// tests/engine/suspended_start_test.cpp: Wine's service manager does not see a service process that
// was killed end, so it could neither be started again nor removed here.)
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "config/rule_store.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/frozen_journal.h"
#include "engine/suspended_child.h"
#include "service/proto_records.h"
#include "service/real_service.h"
#include "service/service_install.h"
#include "service/service_run.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingProgram;
using test::EventStream;
using test::SuspendedChild;
using test::within;

constexpr std::uint32_t kDecidedWithinMs = 60000;

class ServiceHolds : public test::RealService {
 protected:
  ServiceHolds() : test::RealService(L"Parent", L"service_suspended_start.exe") {}

  // A copy of count_probe.exe in the watched folder with a hash of its own; its path.
  std::wstring program(const std::wstring& name) {
    const std::wstring path = config_.watchFolder + L"\\" + name;
    std::string bytes = test::readFileBytes(moduleFolder() + L"\\count_probe.exe");
    bytes += toUtf8(name);
    EXPECT_TRUE(test::writeFileBytes(path, bytes));
    return path;
  }
  // A rule of the data folder, in place before the service starts.
  void addRule(ListKind kind, const std::wstring& path) {
    RuleStore rules(config_.dataFolder);
    rules.load();
    const FileHashes hashes = hashFileAtPath(path);
    ASSERT_TRUE(rules.add(kind, path, &hashes, L"test"));
  }
  // Settings of the data folder: nothing is held for its folder alone (the watched folder is a
  // temporary one), no update is looked for.
  void writeSettings() {
    ASSERT_TRUE(test::writeFileBytes(config_.dataFolder + L"\\settings.ini",
                                     "[Suspend]\r\nLocation=off\r\n[Updates]\r\nCheck=off\r\n"));
  }

  // The row of the process once `done` says so, asked of the service's snapshot.
  std::optional<ProcessRow> rowOnce(pipe::Client& client, std::uint32_t pid,
                                    const std::function<bool(const ProcessRow&)>& done) {
    std::optional<ProcessRow> found;
    within(kDecidedWithinMs, [&] {
      std::vector<ProcessRow> rows;
      if (!processRows(client, rows)) return false;
      for (const ProcessRow& row : rows) {
        if (row.pid == pid && done(row)) found = row;
      }
      return found.has_value();
    });
    return found;
  }

  // The service's process, as the manager started it, opened with the access.
  Handle serviceProcess(DWORD access) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(OpenServiceW(manager.get(), config_.name.c_str(), SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                          sizeof(status), &needed)) {
      return Handle();
    }
    return Handle(OpenProcess(access, FALSE, status.dwProcessId));
  }
};

TEST_F(ServiceHolds, AChildItsParentStartedSuspendedRunsOnlyWhenItsParentResumesIt) {
  writeSettings();
  const std::wstring trusted = program(L"trusted_child.exe");
  const std::wstring checked = program(L"checked_child.exe");
  const std::wstring held = program(L"held_child.exe");
  addRule(ListKind::Trust, trusted);
  addRule(ListKind::Suspend, held);
  pipe::Client client;
  EventStream events;
  ASSERT_NO_FATAL_FAILURE(installServing(client, events));

  struct Case {
    const char* name;
    std::wstring program;
    ProcessStatus decided;
  } cases[] = {
      {"a rule lets it go", trusted, ProcessStatus::Trusted},
      {"its check lets it go", checked, ProcessStatus::Flagged},
      {"an answer lets it go", held, ProcessStatus::Suspended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuspendedChild child;
    ASSERT_TRUE(child.start(c.program));
    ASSERT_TRUE(child.findChild());
    const std::optional<ProcessRow> row = rowOnce(client, child.pid(), [&](const ProcessRow& r) {
      return r.status == c.decided && r.frozen == (c.decided == ProcessStatus::Suspended);
    });
    ASSERT_TRUE(row) << "the service never decided on the child";
    EXPECT_GE(row->freezeMs, 0) << "not frozen at its start";
    if (c.decided == ProcessStatus::Suspended) {
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 2) << "held: its parent's suspension and the service's";
      EXPECT_EQ(answer(client, 1, row->id), L"");
      ASSERT_TRUE(rowOnce(client, child.pid(), [](const ProcessRow& r) { return !r.frozen; }));
    }
    EXPECT_EQ(child.waitsForItsParent(), "");
  }
}

// A fault in one of the service's threads while its capture freezes a start: the last resort
// stops every suspension before it reads the journal, so the start the capture was about to
// suspend runs on, and what the service held runs again.
TEST_F(ServiceHolds, AFaultWhileStartsAreFrozenLeavesNothingSuspended) {
  config_.stopFault = L"freeze";
  writeSettings();
  CountingProgram first(config_.watchFolder, L"held_before.exe");
  CountingProgram second(config_.watchFolder, L"frozen_at_the_fault.exe");
  addRule(ListKind::Suspend, config_.watchFolder + L"\\held_before.exe");
  pipe::Client client;
  EventStream events;
  ASSERT_NO_FATAL_FAILURE(installServing(client, events));
  Handle process = serviceProcess(SYNCHRONIZE);
  ASSERT_TRUE(process);

  ASSERT_TRUE(first.start());
  ASSERT_TRUE(rowOnce(client, first.pid(), [](const ProcessRow& r) { return r.frozen; }));
  ASSERT_TRUE(second.start());
  ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0) << "the fault did not end the service";
  EXPECT_TRUE(first.runs()) << "what the service held stays suspended";
  EXPECT_TRUE(second.runs()) << "the start frozen at the fault stays suspended";
  EXPECT_NE(test::readFileBytes(test::serviceStderrPath()).find("The service ended unexpectedly"), std::string::npos)
      << test::readFileBytes(test::serviceStderrPath());
}

}  // namespace
}  // namespace corvantis

// The manager starts this executable with "--service" (as the real program); anything else runs
// the tests.
int main(int argc, char** argv) { return corvantis::test::serviceOrTests(argc, argv); }
