// Measures what a rescan of many autostart entries costs: creates Run values in a scratch registry
// key (5,000 by default), reads them back the way a Run-key scanner does (values, command analysis,
// entries), compares them with the baseline (the first recording, an unchanged rescan and a rescan
// with one new entry), writes the baseline file, and times a full scan of each kind built into this
// program. Prints every figure; run it with two sizes to see the cost grow with the entries.
// Usage: autostart_scan_benchmark [values, default 5000]
// Everything it writes lies under HKEY_CURRENT_USER\Software\CorvantisBench\scan-<pid> and a
// temporary folder, both removed at the end.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "autostart/cmdline/command_analysis.h"
#include "autostart/registry.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace {

using namespace corvantis;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One Run value as a login-item entry, its command analysed as a scanner does.
autostart::Entry entryOf(const std::wstring& name, const std::wstring& command, const std::wstring& location) {
  const cmdline::CommandAnalysis analysis = cmdline::analyse(command, std::wstring());
  autostart::Entry entry;
  entry.kind = autostart::Kind::LoginItems;
  entry.source = L"Bench_Run";
  entry.user = L"Machine";
  entry.key = name;
  entry.name = name;
  entry.location = location;
  entry.command = command;
  entry.image = analysis.program;
  entry.payload = analysis.payload;
  entry.flags = analysis.flags;
  return entry;
}

autostart::ScanResult scanRunKey(HKEY key, const std::wstring& location) {
  autostart::ScanResult result;
  std::vector<NamedRegValue> values;
  if (regValues(key, values) != ERROR_SUCCESS) {
    result.complete = false;
    result.error = L"Cannot read " + location;
    return result;
  }
  result.entries.reserve(values.size());
  for (const NamedRegValue& value : values) {
    std::wstring command;
    if (value.value.asText(command)) result.entries.push_back(entryOf(value.name, command, location));
  }
  return result;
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

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const std::wstring root = L"Software\\CorvantisBench\\scan-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring subkey = root + L"\\Run";
  RegKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "the scratch key could not be made\n");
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

  const std::wstring location = L"HKEY_CURRENT_USER\\" + subkey;
  start = Clock::now();
  autostart::ScanResult scan = scanRunKey(key.get(), location);
  std::printf("scan: %zu entries read and analysed in %.1f ms (%.3f ms per entry)\n", scan.entries.size(),
              msSince(start), msSince(start) / static_cast<double>(std::max<std::size_t>(1, scan.entries.size())));

  AutostartMonitor::Baseline baseline;
  std::vector<autoruns::KindReportItem> last;
  const DiffFigures first = diff(scan, baseline, last);
  std::printf("diff, first recording: %zu items in %.1f ms\n", first.items, first.ms);
  const DiffFigures again = diff(scan, baseline, last);
  std::printf("diff, unchanged rescan: %zu items in %.1f ms\n", again.items, again.ms);
  // One value more; the others were analysed above already.
  const std::wstring newcomer = L"\"" + program + L"\" /new";
  setValue(key.get(), L"Newcomer", newcomer);
  scan.entries.push_back(entryOf(L"Newcomer", newcomer, location));
  const DiffFigures added = diff(scan, baseline, last);
  std::printf("diff, one new entry: %zu items, %zu new, in %.1f ms\n", added.items, added.fresh, added.ms);

  const std::wstring baselinePath = folder + L"\\autoruns_seen.tsv";
  start = Clock::now();
  const bool saved = AutostartMonitor::saveBaseline(baselinePath, baseline);
  std::printf("baseline of %zu entries %s in %.1f ms\n", baseline.entries.size(), saved ? "saved" : "NOT saved",
              msSince(start));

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
  RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
  DeleteFileW(baselinePath.c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
