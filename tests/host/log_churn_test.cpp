// A standard user rewrites their own Run values again and again with 4,000-character commands while
// the host runs as the service runs it: afterwards its start line and the line of every program it
// held are still in its log files on disk. The churn is as many changed values as three minutes of
// it gave against the installed service (about 10,500), handed to the engine as fast as it takes
// them: the user's entries come through the engine's scan seam, as the login items scan reports a
// user's Run key (their SID, per user).
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "host/host.h"
#include "host/owner_thread.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using autostart::Kind;
using test::OwnerThread;

constexpr int kValues = 200;
constexpr int kRounds = 53;  // 10,600 changed values
const std::wstring kSid = L"S-1-5-21-4-4-4-" + std::to_wstring(GetCurrentProcessId());
const std::wstring kRun = L"HKEY_USERS\\" + kSid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The text of the log files in the folder itself (not below it), oldest name first.
std::string logFilesText(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(childPath(folder, L"*.log").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::string();
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::string text;
  for (const std::wstring& name : names) text += test::readFileBytes(childPath(folder, name));
  return text;
}

// Whether any log file in the folder or one folder below holds the text.
bool anyLogFileHas(const std::wstring& folder, const std::string& text) {
  if (logFilesText(folder).find(text) != std::string::npos) return true;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(childPath(folder, L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool has = false;
  do {
    const std::wstring name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." && name != L"..") {
      has = has || logFilesText(childPath(folder, name)).find(text) != std::string::npos;
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return has;
}

bool isAlertFor(const HostEvent& event, std::uint32_t pid) {
  return event.kind == HostEventKind::alert && event.alert.pid == pid;
}

class LogChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                     "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                     "[Suspend]\r\nAny=on\r\n[Autoruns]\r\nAlerts=on\r\nHoldNew=off\r\n"
                                     "Quarantine=off\r\n"));
    ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), probe.c_str(), FALSE));
    ASSERT_TRUE(test::writeFileBytes(tool, "MZ tool"));
    entries = round(0);
    // The log of the host, in its data folder as the service keeps it.
    Log::instance().open(logs);
  }
  void TearDown() override { Log::instance().setPath(L""); }

  // The user's Run values, each with a command of over 4,000 characters that differs every round.
  std::vector<autostart::Entry> round(int r) const {
    std::vector<autostart::Entry> values;
    for (int i = 0; i < kValues; ++i) {
      autostart::Entry entry;
      entry.kind = Kind::LoginItems;
      entry.source = L"HKU_Run";
      entry.sid = kSid;
      entry.user = L"standard";
      entry.key = L"Churn" + std::to_wstring(i);
      entry.name = entry.key;
      entry.location = kRun;
      entry.image = tool;
      entry.command = L"\"" + tool + L"\" /" + std::to_wstring(r) + L" " + std::wstring(4000, L'c');
      entry.flags = autostart::EntryFlag::perUser;
      values.push_back(std::move(entry));
    }
    return values;
  }

  // Starts a copy of the probe and waits until the host holds it.
  void holdOne(OwnerThread& owner, test::CountingChild& child) {
    child.start(probe);
    ASSERT_NE(child.pid(), 0u);
    HostEvent held;
    ASSERT_TRUE(owner.waitForEvent([&](const HostEvent& e) { return isAlertFor(e, child.pid()); }, 30000, held));
  }

  test::ScopedDataDir data;
  test::TempFolder programs;
  const std::wstring logs = childPath(data.path(), L"logs");
  const std::wstring probe = programs.child(L"churn_probe.exe");
  const std::wstring tool = programs.child(L"churn_tool.exe");
  std::mutex entriesMutex;
  std::vector<autostart::Entry> entries;
};

TEST_F(LogChurn, AUsersRunValueChurnLeavesTheStartAndEveryHoldLineOnDisk) {
  const std::wstring probeKey = pathKey(probe);
  OwnerThread owner([&](Host& host) {
    host.seams.engine.eventFilter = [probeKey](const ProcessEvent& event) {
      return !event.started || pathKey(event.image) == probeKey;
    };
    host.seams.engine.autostartScan = [this](Kind kind) {
      autostart::ScanResult result;
      std::lock_guard<std::mutex> lock(entriesMutex);
      if (kind == Kind::LoginItems) result.entries = entries;
      return result;
    };
    host.seams.engine.autostartWatchList = [](Kind) { return autostart::WatchList(); };
    host.seams.files.watchRoots = {programs.path()};
    host.seams.files.elevated = [] { return false; };
  });
  test::LogWatch log;
  AutostartMonitor* monitor = nullptr;
  owner.call([&](Host& host) {
    host.startMonitoring();
    monitor = host.engine->autostartMonitor.get();
  });
  ASSERT_TRUE(log.waitFor(L"Autostart baseline: 200 Login items entries recorded", 30000));

  test::CountingChild before;
  test::CountingChild during;
  ASSERT_NO_FATAL_FAILURE(holdOne(owner, before));
  for (int r = 1; r <= kRounds; ++r) {
    {
      std::lock_guard<std::mutex> lock(entriesMutex);
      entries = round(r);
    }
    monitor->requestScan(1u << static_cast<unsigned>(Kind::LoginItems), 30000);
    if (r == kRounds / 2) ASSERT_NO_FATAL_FAILURE(holdOne(owner, during));
  }
  EXPECT_EQ(log.count(L"autostart entry [Login items] " + kRun + L"\\Churn0: \"" + tool + L"\" /" +
                      std::to_wstring(kRounds)),
            0u)
      << "the churn outlasted the user's hour of lines";
  owner.stop();

  const std::string own = logFilesText(logs);
  EXPECT_NE(own.find(toUtf8(std::wstring(L"Corvantis ") + programVersion() + L" started")), std::string::npos)
      << "the start line is gone";
  for (const test::CountingChild* child : {&before, &during}) {
    EXPECT_NE(own.find("[churn_probe.exe:" + std::to_string(child->pid()) + "] suspended"), std::string::npos)
        << "the hold of pid " << child->pid() << " is gone";
  }
  // The user's lines were written too, as far as the user's hour went.
  EXPECT_TRUE(anyLogFileHas(logs, toUtf8(L"autostart entry [Login items] " + kRun + L"\\Churn0: ")));
}

}  // namespace
}  // namespace corvantis
