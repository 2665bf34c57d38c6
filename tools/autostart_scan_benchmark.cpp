// Measures what a scan of many autostart entries costs: writes Run values (5,000 by default) into a
// scratch machine software key, and times the login-items scan as the monitor runs it (the first,
// full scan with every command analysed, then a rescan of the unchanged key with the comparison),
// each beside a bare loop that only enumerates the same key and reads its values, and prints the
// ratios. Then the comparison with the baseline alone (first recording, unchanged rescan, one new
// entry), the baseline file, and a full scan of each kind built into this program.
// Usage: autostart_scan_benchmark [values, default 5000]
// It writes below HKEY_LOCAL_MACHINE\SOFTWARE\CorvantisBench-<pid> (run it elevated) and into a
// temporary folder; both are removed at the end.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "autostart/login/login_items.h"
#include "autostart/login/login_sources.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of a few rounds of `work`, in milliseconds.
double medianMs(const std::function<void()>& work) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(msSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Opens the key and reads every value's name and data, nothing else: what any scan must pay.
std::size_t bareLoop(const std::wstring& subkey) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return 0;
  }
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(65536);
  std::size_t read = 0;
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LONG status =
        RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    if (status != ERROR_SUCCESS) break;
    ++read;
  }
  return read;
}

struct DiffFigures {
  double ms = 0;
  std::size_t items = 0;
  std::size_t fresh = 0;
};

DiffFigures diff(const autostart::ScanResult& scan, AutostartMonitor::Baseline& baseline,
                 std::vector<autoruns::KindReportItem>& last) {
  std::set<std::wstring> expected;
  const std::set<std::wstring> hives = AutostartMonitor::loadedUserHives();
  autoruns::KindReport report;
  const Clock::time_point start = Clock::now();
  AutostartMonitor::diffReport(report, autostart::Kind::LoginItems, last, scan, baseline, hives, expected,
                               nowFileTime());
  DiffFigures figures;
  figures.ms = msSince(start);
  figures.items = report.items.size();
  for (const autoruns::KindReportItem& item : report.items) {
    if (item.status == autoruns::KindReportItem::newEntry) ++figures.fresh;
  }
  last = std::move(report.items);
  return figures;
}

bool setValue(HKEY key, const std::wstring& name, const std::wstring& command) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::size_t entriesOf(const autostart::ScanResult& scan, const wchar_t* source) {
  return static_cast<std::size_t>(std::count_if(scan.entries.begin(), scan.entries.end(),
                                                [&](const autostart::Entry& entry) { return entry.source == source; }));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const std::wstring software = L"SOFTWARE\\CorvantisBench-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring subkey = software + L"\\Microsoft\\Windows\\CurrentVersion\\Run";
  RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "the scratch key below HKEY_LOCAL_MACHINE could not be made (run it elevated)\n");
    return 1;
  }
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-scan-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring program = moduleFolder() + L"\\autostart_scan_benchmark.exe";

  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    setValue(key.get(), L"Entry" + std::to_wstring(i), L"\"" + program + L"\" /entry " + std::to_wstring(i));
  }
  std::printf("%d Run values written in %.0f ms\n", count, msSince(start));

  const std::wstring baselinePath = folder + L"\\autoruns_seen.tsv";
  {
    // The login items of the scratch machine alone: no user, an empty common Startup folder.
    autostart::LoginPlaces places;
    places.machineSoftware = software;
    places.commonStartup = folder;
    places.users = [] { return std::vector<userenv::UserHive>(); };
    places.usersChanged = [](const std::vector<userenv::UserHive>&) { return static_cast<LONG>(ERROR_SUCCESS); };
    autostart::ScopedLoginPlaces scoped(std::move(places));
    // As in the monitor: a scan step is in force, so the command analysis keeps its answers.
    autostart::ScanStep step(autostart::ScanPart::whole, std::wstring(), nullptr);

    std::size_t bareRead = 0;
    const double bareMs = medianMs([&] { bareRead = bareLoop(subkey); });
    std::printf("bare loop (RegEnumValueW, names and data): %zu values in %.1f ms\n", bareRead, bareMs);

    AutostartMonitor::Baseline baseline;
    std::vector<autoruns::KindReportItem> last;
    start = Clock::now();
    autostart::ScanResult scan = autostart::scanLoginItems();
    const double fullScanMs = msSince(start);
    const DiffFigures first = diff(scan, baseline, last);
    std::printf("full scan: %zu entries in %.1f ms, compared in %.1f ms: %.2fx the bare loop\n",
                entriesOf(scan, L"HKLM_Run"), fullScanMs, first.ms, (fullScanMs + first.ms) / bareMs);

    double rescanOnlyMs = 0;
    double compareMs = 0;
    const double rescanMs = medianMs([&] {
      const Clock::time_point begin = Clock::now();
      scan = autostart::scanLoginItems();
      rescanOnlyMs = msSince(begin);
      compareMs = diff(scan, baseline, last).ms;
    });
    std::printf("unchanged rescan: %zu entries in %.1f ms (scan %.1f ms, compare %.1f ms): %.2fx the bare loop\n",
                entriesOf(scan, L"HKLM_Run"), rescanMs, rescanOnlyMs, compareMs, rescanMs / bareMs);

    const DiffFigures again = diff(scan, baseline, last);
    std::printf("diff, unchanged rescan: %zu items in %.1f ms\n", again.items, again.ms);
    // One value more; the others were analysed above already.
    setValue(key.get(), L"Newcomer", L"\"" + program + L"\" /new");
    scan = autostart::scanLoginItems();
    const DiffFigures added = diff(scan, baseline, last);
    std::printf("diff, one new entry: %zu items, %zu new, in %.1f ms\n", added.items, added.fresh, added.ms);

    start = Clock::now();
    const bool saved = AutostartMonitor::saveBaseline(baselinePath, baseline);
    std::printf("baseline of %zu entries %s in %.1f ms\n", baseline.entries.size(), saved ? "saved" : "NOT saved",
                msSince(start));
  }

  for (unsigned k = 0; k < 5; ++k) {
    const auto kind = static_cast<autostart::Kind>(k);
    if (autostart::kindModule(kind).scan == nullptr) {
      std::printf("full scan of %ls: not built into this program\n", autostart::tabName(kind));
      continue;
    }
    start = Clock::now();
    const autostart::ScanResult full = autostart::scanKindEntries(kind);
    std::printf("full scan of %ls: %zu entries in %.1f ms%s\n", autostart::tabName(kind), full.entries.size(),
                msSince(start), full.complete ? "" : " (incomplete)");
  }
  std::fflush(stdout);

  key.reset();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, software.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, software.c_str(), KEY_WOW64_64KEY, 0);
  DeleteFileW(baselinePath.c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
