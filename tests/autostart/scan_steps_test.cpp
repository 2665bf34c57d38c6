// The login-items scan as the monitor runs it, over a scratch machine key and a fixture user with
// real keys: the machine's places are read and reported first and on their own, a user's places
// within limits (what the limits leave is one problem row), a registry link in a user's hive is
// listed and not followed, and a stop ends a scan at once, whatever it is reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "autostart/autostart_monitor.h"
#include "autostart/login/login_items.h"
#include "autostart/scan_step.h"
#include "core/text.h"
#include "engine/engine_test_support.h"
#include "login_fixture.h"
#include "registry_link.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using Clock = std::chrono::steady_clock;
using corvantis::test::waitUntil;

constexpr int kFlood = 20000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class ScanStepsTest : public test::LoginPlacesTest {
 protected:
  // Writes `count` values named <prefix><n> into root\path in one open; each command is its own.
  static bool fill(HKEY root, const std::wstring& path, REGSAM view, int count, const std::wstring& prefix) {
    RegKey key;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const std::wstring name = prefix + std::to_wstring(i);
      const std::wstring command = L"\"C:\\Tools\\" + prefix + L".exe\" /n " + std::to_wstring(i);
      if (RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                         static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
        return false;
      }
    }
    return true;
  }

  // A monitor of the login items alone (the other kinds scan nothing); every report is kept.
  std::unique_ptr<AutostartMonitor> makeMonitor() {
    AutostartMonitor::Callbacks callbacks;
    callbacks.report = [this](const autoruns::KindReport& report) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(report);
      return true;
    };
    callbacks.scanOverride = [](Kind kind) { return kind == Kind::LoginItems ? scanKindEntries(kind) : ScanResult(); };
    callbacks.watchListOverride = [](Kind kind) {
      return kind == Kind::LoginItems ? watchListOf(kind) : WatchList();
    };
    return std::make_unique<AutostartMonitor>(data_.child(L"autoruns_seen.tsv"), std::move(callbacks));
  }

  std::size_t reportCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  // The first item of the latest login-items report that passes the test.
  std::optional<autoruns::KindReportItem> listed(const std::function<bool(const Entry&)>& test) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reports_.empty()) return std::nullopt;
    for (const autoruns::KindReportItem& item : reports_.back().items) {
      if (test(item.entry)) return item;
    }
    return std::nullopt;
  }
  std::size_t countListed(const std::wstring& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reports_.empty()) return 0;
    std::size_t count = 0;
    for (const autoruns::KindReportItem& item : reports_.back().items) count += item.entry.source == source ? 1 : 0;
    return count;
  }

  corvantis::test::TempFolder data_{L"cvt-steps"};
  std::mutex mutex_;
  std::vector<autoruns::KindReport> reports_;
};

TEST_F(ScanStepsTest, TheMachineIsReportedFirstAndAUserIsReadWithinLimits) {
  ASSERT_TRUE(setMachine(test::kRun, L"Early", L"C:\\Tools\\early.exe"));
  ASSERT_TRUE(fill(HKEY_USERS, userKey(test::kRun), 0, kFlood, L"Flood"));
  auto monitor = makeMonitor();
  monitor->enable();

  // The machine's step comes back on its own, before any of the user's values is read.
  ASSERT_TRUE(waitUntil([&] { return reportCount() >= 1; }, 60000));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const autoruns::KindReport& first = reports_.front();
    EXPECT_TRUE(std::any_of(first.items.begin(), first.items.end(),
                            [](const autoruns::KindReportItem& item) { return item.entry.key == L"Early"; }));
    for (const autoruns::KindReportItem& item : first.items) {
      EXPECT_TRUE(item.entry.sid.empty()) << toUtf8(item.entry.source + L" " + item.entry.key);
    }
  }

  // A machine value written now is listed promptly, whatever the user's key holds.
  ASSERT_TRUE(setMachine(test::kRun, L"Late", L"C:\\Tools\\late.exe"));
  const Clock::time_point written = Clock::now();
  EXPECT_TRUE(waitUntil([&] { return listed([](const Entry& e) { return e.key == L"Late"; }).has_value(); }, 8000))
      << "not listed " << secondsSince(written) << " s after it was written";

  // The user's key was read up to its limit; the rest is one problem row that says how many.
  const auto notChecked = [](const Entry& e) { return e.source == kScanProblemSource && e.key == L"not checked"; };
  ASSERT_TRUE(waitUntil([&] { return listed(notChecked).has_value(); }, 30000));
  const autoruns::KindReportItem problem = *listed(notChecked);
  EXPECT_EQ(problem.entry.sid, user_.sid());
  EXPECT_EQ(problem.entry.user, L"tester");
  EXPECT_NE(problem.entry.flags & EntryFlag::scanProblem, 0u);
  EXPECT_EQ(allowedActions(problem.entry), 0u);
  const std::wstring says = std::to_wstring(kFlood - kUserEntriesPerStep) + L" entries of tester were not checked";
  EXPECT_EQ(problem.entry.detail.rfind(says, 0), 0u) << toUtf8(problem.entry.detail);
  EXPECT_EQ(countListed(L"HKU_Run"), kUserEntriesPerStep);
  EXPECT_TRUE(listed([](const Entry& e) { return e.key == L"Late"; }).has_value()) << "the user's step keeps the machine's";
  monitor->disable();
}

// A stop while the scan reads a key of 20,000 values, or while a flood of changes keeps the monitor
// scanning, comes back at once.
TEST_F(ScanStepsTest, AStopEndsAScanAtOnce) {
  struct Case {
    const char* what;
    bool flood;  // values keep being written while the monitor runs
  };
  for (const Case& c : {Case{"a long scan", false}, Case{"a flood of changes", true}}) {
    SCOPED_TRACE(c.what);
    const std::wstring prefix = c.flood ? L"Changing" : L"Long";
    ASSERT_TRUE(fill(HKEY_LOCAL_MACHINE, machineKey(test::kRun), KEY_WOW64_64KEY, kFlood, prefix));
    std::atomic<bool> writing{c.flood};
    std::thread writer([&] {
      for (int i = 0; writing.load(); ++i) {
        setUser(test::kRun, L"Flood" + std::to_wstring(i % 5000), L"C:\\Tools\\flood.exe /n " + std::to_wstring(i));
        setMachine(test::kRun, L"Flood" + std::to_wstring(i % 5000), L"C:\\Tools\\flood.exe /m " + std::to_wstring(i));
      }
    });
    auto monitor = makeMonitor();
    monitor->enable();
    Sleep(c.flood ? 2000 : 300);
    const Clock::time_point asked = Clock::now();
    monitor->disable();
    const double took = secondsSince(asked);
    writing.store(false);
    writer.join();
    EXPECT_LT(took, 1.5) << "the stop waited " << took << " s for the scan";
    monitor.reset();
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, machineKey(test::kRun).c_str()), ERROR_SUCCESS);
  }
}

TEST_F(ScanStepsTest, ARegistryLinkInAUsersHiveIsListedNotFollowed) {
  ASSERT_TRUE(setMachine(test::kRun, L"MachineOnly", L"C:\\Tools\\machine.exe"));
  const std::wstring parent = userKey(L"Microsoft\\Windows\\CurrentVersion");
  ASSERT_TRUE(corvantis::test::createRegKey(HKEY_USERS, parent));
  RegKey parentKey;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, parent.c_str(), 0, KEY_ALL_ACCESS, parentKey.put()), ERROR_SUCCESS);
  ASSERT_TRUE(corvantis::test::makeRegistryLink(parentKey.get(), L"Run", L"\\Registry\\Machine\\" + machineKey(test::kRun)));

  const ScanResult result = scanLoginItems();
  corvantis::test::deleteRegistryLink(parentKey.get(), L"Run");
  EXPECT_TRUE(ofSource(result, L"HKU_Run").empty()) << "the machine's value is not the user's";
  ASSERT_EQ(ofSource(result, L"HKLM_Run").size(), 1u);
  const std::vector<Entry> problems = ofSource(result, kScanProblemSource);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].sid, user_.sid());
  EXPECT_EQ(problems[0].user, L"tester");
  EXPECT_EQ(problems[0].name, L"Registry link");
  EXPECT_EQ(problems[0].location, L"HKEY_USERS\\" + userKey(test::kRun));
  EXPECT_NE(problems[0].flags & EntryFlag::scanProblem, 0u);
  EXPECT_TRUE(result.complete) << toUtf8(result.error);
}

}  // namespace
}  // namespace corvantis::autostart
