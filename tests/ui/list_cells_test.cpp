// The texts of the Autoruns and Files list cells, row by row, as the list controls of the real window
// ask for them; the date text of the lists; the registry location texts and what opens an entry.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// One harness, and with it one real window, serves the whole suite. A test builds its rows in a
// table, puts them straight into the vector the window's list reads, sets the control's item
// count, and then compares each cell twice: as cellText gives it and, for columns the control
// draws as text, as the control returns it. Because the window outlives a test, each test that
// fills a list also empties it again.
class ListCells : public ::testing::Test {
 protected:
  // Built once before the first test of the suite and deleted after the last, so the pointer is
  // valid in SetUp and in the tests but not outside the suite.
  static void SetUpTestSuite() { harness = new test::ViewHarness(); }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  // Rows or events left by an earlier test would still be in the shared harness. The two counters
  // are raised, not reset, so a value already used for other contents does not come back.
  void SetUp() override {
    harness->engine.autoruns.clear();
    harness->files.fileEvents.clear();
    ++harness->engine.rev;
    ++harness->files.seq;
  }
  static View::Impl& impl() { return harness->impl(); }
  // The text the list control shows in the cell (asked of the window, as the control asks).
  static std::wstring shown(int listId, int row, int column) {
    // Room for 511 characters and the terminator; a longer text would arrive cut and no longer
    // equal cellText. The zero fill makes the result an empty string when the control writes
    // nothing.
    wchar_t text[512] = {};
    ListView_GetItemText(impl().controlWindow(listId), row, column, text, 512);
    return text;
  }
  static test::ViewHarness* harness;
};
test::ViewHarness* ListCells::harness = nullptr;

// A UTC FILETIME of a local date and time, converted as the lists convert back.
std::uint64_t localTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 serves for
  // any date. Seconds and milliseconds are zero as well.
  SYSTEMTIME local{year, month, 0, day, hour, minute, 0, 0};
  FILETIME localTime{};
  FILETIME utc{};
  EXPECT_TRUE(SystemTimeToFileTime(&local, &localTime));
  // This call applies the time zone offset in force now, not the one of the given date. A text
  // comes back with the same hour only if the reverse conversion does so too; one that honours the
  // date's own daylight saving time could show 5 March 09:07 an hour off.
  EXPECT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
}

// The base row is an unsigned program with an image path and no publisher. The change runs last,
// so a case states only what differs and may also clear a base field.
AutorunRow entry(const std::function<void(AutorunRow&)>& change) {
  AutorunRow r;
  r.name = L"Tool";
  r.key = L"Tool";
  r.source = L"HKCU_Run";
  r.image = L"C:\\Programs\\tool.exe";
  r.location = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  r.signature.status = SignatureStatus::Unsigned;
  change(r);
  return r;
}

TEST_F(ListCells, AutorunColumnsShowPublisherVerdictProgramStateAndTime) {
  // Static so that the lambdas below can use it without a capture. The date is long past, so a
  // formatted time carries day and month, "5 Mar 09:07", not the form used for today.
  static const std::uint64_t seen = localTime(2024, 3, 5, 9, 7);
  struct Case {
    const char* name;
    AutorunRow row;
    // Entry (3), Publisher (4), VT (5), Image path (7), State (9), Time (11).
    std::vector<std::wstring> cells;
  };
  const Case cases[] = {
      {"signed without publisher or signer", entry([](AutorunRow& r) {
         r.flags = AutorunRowFlag::signedFile;
         r.signature.status = SignatureStatus::Signed;
       }),
       {L"Tool", L"\u2713 Signed", L"\u2014", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"signed: the signer when no publisher", entry([](AutorunRow& r) {
         r.flags = AutorunRowFlag::signedFile;
         r.signature.status = SignatureStatus::Signed;
         r.signature.signer = L"Acme Signing";
       }),
       {L"Tool", L"\u2713 Acme Signing", L"\u2014", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"unsigned with a publisher", entry([](AutorunRow& r) {
         r.publisher = L"Acme";
         // Three of 72 gives "3/72". The publisher cell keeps the name and adds the signature's
         // verdict in brackets.
         r.virusTotal = {VirusTotalResult::found, 3, 72};
       }),
       {L"Tool", L"Acme  (not signed)", L"3/72", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"expired, pending lookup", entry([](AutorunRow& r) {
         r.publisher = L"Acme";
         r.signature.status = SignatureStatus::Expired;
         r.virusTotal.kind = VirusTotalResult::pending;
       }),
       {L"Tool", L"Acme  (expired)", L"\u2026", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"no publisher, queued lookup", entry([](AutorunRow& r) { r.virusTotal.kind = VirusTotalResult::queued; }),
       {L"Tool", L"Unsigned", L"\u2026", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"missing file, unknown to VirusTotal", entry([](AutorunRow& r) {
         // The missing file takes over the publisher cell, although a publisher is set.
         r.flags = 0x100;
         r.publisher = L"Acme";
         r.virusTotal.kind = VirusTotalResult::notFound;
       }),
       {L"Tool", L"File not found", L"!", L"C:\\Programs\\tool.exe", L"On", L"\u2014"}},
      {"a script through its host", entry([](AutorunRow& r) {
         // With the name empty, the entry cell falls back to the payload's file name, a.ps1, and
         // not to the key, which is still "Tool". The path cell shows the payload in full and only
         // the file name of its host.
         r.name.clear();
         r.payload = L"C:\\x\\a.ps1";
         r.image = L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
         r.virusTotal.kind = VirusTotalResult::error;
       }),
       {L"a.ps1", L"Unsigned", L"\u2014", L"C:\\x\\a.ps1  via powershell.exe", L"On", L"\u2014"}},
      {"no program: the command", entry([](AutorunRow& r) {
         // Without an image the publisher cell is a dash, not "Unsigned", even though the
         // signature status is still Unsigned.
         r.image.clear();
         r.command = L"rundll32 something";
       }),
       {L"Tool", L"\u2014", L"\u2014", L"rundll32 something", L"On", L"\u2014"}},
      {"deleted: never on, its missing file not named", entry([](AutorunRow& r) {
         // Deletion wins over both flags: 0x800 alone would give "Running" and 0x100 "File not
         // found". The time cell stays a dash although firstSeen is set.
         r.deleted = true;
         r.flags = 0x100 | 0x800;
         r.publisher = L"Acme";
         r.firstSeen = seen;
       }),
       {L"Tool", L"Acme  (not signed)", L"\u2014", L"C:\\Programs\\tool.exe", L"Deleted", L"\u2014"}},
      {"a backup row", entry([](AutorunRow& r) { r.flags = AutorunRowFlag::backup; }),
       {L"Tool", L"Unsigned", L"\u2014", L"C:\\Programs\\tool.exe", L"Deleted", L"\u2014"}},
      {"running, new", entry([](AutorunRow& r) {
         r.flags = 0x800 | AutorunRowFlag::newEntry;
         r.firstSeen = seen;
       }),
       {L"Tool", L"Unsigned", L"\u2014", L"C:\\Programs\\tool.exe", L"Running", L"5 Mar 09:07"}},
      {"switched off because VirusTotal flags it", entry([](AutorunRow& r) {
         r.flags = 0x1 | AutorunRowFlag::flaggedDisabled;
         r.firstSeen = seen;
         // A ready text is shown as it stands and wins over firstSeen, which would read "5 Mar
         // 09:07".
         r.firstSeenText = L"2024-03-05 09:07";
       }),
       {L"Tool", L"Unsigned", L"\u2014", L"C:\\Programs\\tool.exe", L"Off (auto)", L"2024-03-05 09:07"}},
      {"switched off until allowed", entry([](AutorunRow& r) { r.flags = 0x1 | AutorunRowFlag::quarantined; }),
       {L"Tool", L"Unsigned", L"\u2014", L"C:\\Programs\\tool.exe", L"Off (auto)", L"\u2014"}},
      {"switched off by the user", entry([](AutorunRow& r) { r.flags = 0x1; }),
       {L"Tool", L"Unsigned", L"\u2014", L"C:\\Programs\\tool.exe", L"Off", L"\u2014"}},
  };
  // Runs parallel to the cells of each case: cells[k] is the text expected in columns[k], so both
  // must change together.
  const int columns[] = {3, 4, 5, 7, 9, 11};
  impl().showPage(page::autoruns);
  std::vector<AutorunRow> rows;
  for (const Case& c : cases) rows.push_back(c.row);
  // The rows bypass the engine and go in after the page is shown, so they replace whatever was
  // listed before. Row i of the list is case i.
  impl().autorunRowsShown = rows;
  // The control is told only how many rows there are and asks the window for their texts, so the
  // count must match the vector.
  ListView_SetItemCountEx(impl().controlWindow(404), static_cast<int>(rows.size()), LVSICF_NOSCROLL);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (std::size_t k = 0; k < std::size(columns); ++k) {
      EXPECT_EQ(impl().cellText(404, i, columns[k]), cases[i].cells[k]) << "column " << columns[k];
    }
    // Column 1 numbers the rows from 1, so row 0 shows "1".
    EXPECT_EQ(impl().cellText(404, i, 1), std::to_wstring(i + 1));
    // The control itself shows the same texts (columns 1 to 3 are painted by the window).
    for (int column : {4, 5, 7, 9, 11}) EXPECT_EQ(shown(404, i, column), impl().cellText(404, i, column));
  }
  // The index equals the row count, one past the last row; the answer must be an empty text, not a
  // read beyond the vector.
  EXPECT_EQ(impl().cellText(404, static_cast<int>(rows.size()), 4), L"") << "a row beyond the list";
  // SetUp does not clear this vector, so it is emptied here, and the count goes to 0 so that the
  // control does not ask for rows that are gone.
  impl().autorunRowsShown.clear();
  ListView_SetItemCountEx(impl().controlWindow(404), 0, LVSICF_NOSCROLL);
}

// The base event is a single write of 1536 bytes, shown as 1.50 KB (1536 / 1024), by a known
// process. It is not marked as a program, so its signature cell is empty until a case sets more.
FileEvent written(const std::function<void(FileEvent&)>& change) {
  FileEvent e;
  e.time = localTime(2024, 3, 5, 9, 7);
  e.kind = FileChangeKind::Written;
  e.path = L"C:\\Users\\u\\Downloads\\tool.exe";
  e.process = L"browser.exe";
  e.pid = 4321;
  e.size = 1536;
  e.writes = 1;
  change(e);
  return e;
}

TEST_F(ListCells, FileColumnsShowTimeActionWriterAndCheck) {
  struct Case {
    const char* name;
    FileEvent event;
    // Time (2), Action (3), Size (5), Process (6), PID (7), Signature (8), Path (9).
    std::vector<std::wstring> cells;
  };
  const std::wstring path = L"C:\\Users\\u\\Downloads\\tool.exe";
  const Case cases[] = {
      {"one write, no program", written([](FileEvent&) {}),
       {L"5 Mar 09:07", L"Written", L"1.50 KB", L"browser.exe", L"4321", L"", path}},
      {"four writes, archived", written([](FileEvent& e) {
         // The count appears only from the second write on: 4 gives "×4", while the single write
         // above has none. "Archived" stands alone here, but follows in lower case when a
         // signature text comes first.
         e.writes = 4;
         e.archivedCopy = L"D:\\Archive\\files\\x";
       }),
       {L"5 Mar 09:07", L"Written \u00D74", L"1.50 KB", L"browser.exe", L"4321", L"Archived", path}},
      {"overwritten once, being checked", written([](FileEvent& e) {
         // An overwrite count above zero replaces "Created" as the action. A program not yet
         // marked checked reads "Checking…".
         e.kind = FileChangeKind::Created;
         e.overwrites = 1;
         e.program = true;
       }),
       {L"5 Mar 09:07", L"Overwritten", L"1.50 KB", L"browser.exe", L"4321", L"Checking\u2026", path}},
      {"overwritten three times, not checked", written([](FileEvent& e) {
         e.kind = FileChangeKind::Created;
         e.overwrites = 3;
         // The number shown is that of the overwrites, 3, and not of the 5 writes.
         e.writes = 5;
         e.program = true;
         e.checked = true;
         e.notChecked = true;
       }),
       {L"5 Mar 09:07", L"Overwritten \u00D73", L"1.50 KB", L"browser.exe", L"4321", L"Not checked", path}},
      {"gone before its check, writer unknown", written([](FileEvent& e) {
         // Checked, but with no signature result and no notChecked mark, reads as gone before the
         // check. An unknown writer and pid 0 become dashes, while a size of 0 is a real size, "0
         // B".
         e.kind = FileChangeKind::Created;
         e.program = true;
         e.checked = true;
         e.process.clear();
         e.pid = 0;
         e.size = 0;
       }),
       {L"5 Mar 09:07", L"Created", L"0 B", L"\u2014", L"\u2014", L"Gone before the check", path}},
      {"signed, from the internet, archived", written([](FileEvent& e) {
         e.program = true;
         e.checked = true;
         e.signature.status = SignatureStatus::Signed;
         e.signature.signer = L"Acme";
         e.fromInternet = true;
         e.archivedCopy = L"D:\\Archive\\files\\x";
       }),
       {L"5 Mar 09:07", L"Written", L"1.50 KB", L"browser.exe", L"4321", L"Signed \u00B7 Acme \u00B7 from the internet \u00B7 archived",
        path}},
      {"unsigned, made while closed", written([](FileEvent& e) {
         e.program = true;
         e.checked = true;
         e.signature.status = SignatureStatus::Unsigned;
         // The source replaces the process name in its cell, although the event has one; the pid
         // stays.
         e.source = FileEventSource::closedTime;
       }),
       {L"5 Mar 09:07", L"Written", L"1.50 KB", L"While closed", L"4321", L"Unsigned", path}},
      {"renamed, recovered", written([](FileEvent& e) {
         e.kind = FileChangeKind::Renamed;
         e.oldPath = L"C:\\Users\\u\\Downloads\\tool.tmp";
         e.source = FileEventSource::recovered;
       }),
       {L"5 Mar 09:07", L"Renamed", L"1.50 KB", L"Recovered", L"4321", L"",
        L"C:\\Users\\u\\Downloads\\tool.tmp  \u2192  C:\\Users\\u\\Downloads\\tool.exe"}},
      {"deleted while its check waited", written([](FileEvent& e) {
         // A deleted file shows a dash for its size, although the event holds 1536, and no
         // "Checking…", although its check never finished.
         e.kind = FileChangeKind::Deleted;
         e.program = true;
       }),
       {L"5 Mar 09:07", L"Deleted", L"\u2014", L"browser.exe", L"4321", L"", path}},
  };
  const int columns[] = {2, 3, 5, 6, 7, 8, 9};
  impl().showPage(page::files);
  std::vector<FileEvent> events;
  for (const Case& c : cases) events.push_back(c.event);
  impl().fileEventsShown = events;
  ListView_SetItemCountEx(impl().controlWindow(962), static_cast<int>(events.size()), LVSICF_NOSCROLL);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (std::size_t k = 0; k < std::size(columns); ++k) {
      EXPECT_EQ(impl().cellText(962, i, columns[k]), cases[i].cells[k]) << "column " << columns[k];
    }
    // The name cell is the same for every case, the renamed one included: it comes from the new
    // path, not from tool.tmp.
    EXPECT_EQ(impl().cellText(962, i, 4), L"tool.exe");
    // The control shows the same texts (columns 1, 4 and 6 are painted by the window).
    for (int column : {2, 3, 5, 7, 8, 9}) EXPECT_EQ(shown(962, i, column), impl().cellText(962, i, column));
  }
  // As with the Autoruns rows, SetUp leaves this vector alone, so the test empties it and the
  // control's count itself.
  impl().fileEventsShown.clear();
  ListView_SetItemCountEx(impl().controlWindow(962), 0, LVSICF_NOSCROLL);
}

TEST_F(ListCells, DatesOfAnotherDayCarryTheWholeMonthName) {
  const wchar_t* months[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  for (WORD month = 1; month <= 12; ++month) {
    // The year is left out even for an earlier year, and the hour has two digits. The next check
    // shows that the day has no leading zero: "5 Mar", not "05 Mar".
    EXPECT_EQ(impl().formatDateTime(localTime(2023, month, 15, 23, 5)), L"15 " + std::wstring(months[month - 1]) + L" 23:05");
  }
  EXPECT_EQ(impl().formatDateTime(localTime(2024, 3, 5, 9, 7)), L"5 Mar 09:07");
  // Earlier today: the time of day with seconds.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const std::wstring today = impl().formatDateTime(localTime(now.wYear, now.wMonth, now.wDay, 0, 1));
  EXPECT_EQ(today, L"00:01:00");
}

TEST(RegistryLocationTest, RootsAreReadAndTheUsersOwnBranchesShownAsCurrentUser) {
  // A root counts in its short or long form, in any letter case and with nothing after it, but
  // only as a whole first component: HKLMX and HKEY_USERSX merely begin like one.
  const struct {
    const wchar_t* path;
    bool registry;
  } paths[] = {
      {L"HKLM", true},  {L"hklm\\Software", true},    {L"HKEY_LOCAL_MACHINE", true}, {L"HKCC\\System", true},
      {L"hkey_users\\S-1-5-18", true}, {L"HKLMX\\Software", false}, {L"HKEY_USERSX", false},
      {L"C:\\HKLM", false}, {L"", false},
  };
  for (const auto& c : paths) EXPECT_EQ(isRegistryPath(c.path), c.registry) << toUtf8(c.path);

  const std::wstring own = L"S-1-5-21-9";
  // Each path is written with the long root name and with the short one, whichever it came with. A
  // branch of HKEY_USERS becomes the current user's only when its SID equals the given one as a
  // whole: S-1-5-21-90 begins with S-1-5-21-9 but stays as it is, and an empty SID matches none.
  // The SID with _Classes maps to Software\Classes. A path outside the registry is returned
  // unchanged.
  const struct {
    const wchar_t* path;
    std::wstring sid;
    const wchar_t* readable;
    const wchar_t* shortForm;
  } texts[] = {
      {L"HKLM\\SOFTWARE\\x", own, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x", L"HKLM\\SOFTWARE\\x"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"", L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"HKLM\\SOFTWARE"},
      {L"HKU\\S-1-5-21-9_Classes\\CLSID", own, L"HKEY_CURRENT_USER\\Software\\Classes\\CLSID",
       L"HKCU\\Software\\Classes\\CLSID"},
      {L"HKU\\S-1-5-21-9_Classes\\CLSID", L"S-1-5-21-8", L"HKEY_USERS\\S-1-5-21-9_Classes\\CLSID",
       L"HKU\\S-1-5-21-9_Classes\\CLSID"},
      {L"HKEY_USERS\\S-1-5-21-9\\Software\\Run", own, L"HKEY_CURRENT_USER\\Software\\Run", L"HKCU\\Software\\Run"},
      {L"HKEY_USERS\\S-1-5-21-90\\Software", own, L"HKEY_USERS\\S-1-5-21-90\\Software", L"HKU\\S-1-5-21-90\\Software"},
      {L"HKEY_USERS\\S-1-5-21-9", L"", L"HKEY_USERS\\S-1-5-21-9", L"HKU\\S-1-5-21-9"},
      {L"C:\\Startup", own, L"C:\\Startup", L"C:\\Startup"},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(registryLocationText(c.path, c.sid), c.readable) << toUtf8(c.path);
    EXPECT_EQ(shortRegistryLocation(c.path, c.sid), c.shortForm) << toUtf8(c.path);
  }
}

TEST(AutorunOpenKindTest, RegistryPlacesOpenTheEditorAndDriversTheirKey) {
  // The image is the same local file in each row, so differing results come from the kind, source,
  // location and flags. The row without a place also shows that the image does not stand in for an
  // empty location.
  auto row = [](autostart::Kind kind, const std::wstring& source, const std::wstring& location, std::uint32_t flags) {
    AutorunRow r;
    r.kind = kind;
    r.source = source;
    r.location = location;
    r.flags = flags;
    r.image = L"C:\\Programs\\tool.exe";
    return r;
  };
  using autostart::Kind;
  // Expected kinds: 2 for the task, 3 for the service even though its location is a registry key,
  // 1 for a registry place, 4 for a local folder and 0 where nothing fits. A driver gets 1 only
  // when its location is a key, otherwise 3 like a service. A share gives 0, and so does the
  // Startup file once 0x400 is set.
  const struct {
    const char* name;
    AutorunRow row;
    std::int32_t kind;
  } cases[] = {
      {"a task", row(Kind::ScheduledTasks, L"Task", L"\\Vendor", 0), 2},
      {"a service", row(Kind::Services, L"Service", L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\s", 0), 3},
      {"a driver under its key", row(Kind::Services, L"driver", L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\d", 0), 1},
      {"a driver elsewhere", row(Kind::Services, L"Driver", L"C:\\Windows\\System32\\drivers", 0), 3},
      {"a Run value", row(Kind::LoginItems, L"HKCU_Run", L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0), 1},
      {"a look-alike root", row(Kind::LoginItems, L"Run", L"HKLMX\\Software", 0), 0},
      {"a Startup file", row(Kind::LoginItems, L"Startup", L"C:\\Startup\\", 0x2), 4},
      {"a remote Startup file", row(Kind::LoginItems, L"Startup", L"C:\\Startup\\", 0x2 | 0x400), 0},
      {"a file on a share", row(Kind::Hijacks, L"File", L"\\\\server\\share", 0x2), 0},
      {"a folder place", row(Kind::Hijacks, L"Folder", L"C:\\Windows\\Tasks", 0), 4},
      {"no place", row(Kind::LoginItems, L"Run", L"", 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(autorun_row::openKind(c.row), c.kind) << c.name;
}

}  // namespace
}  // namespace corvantis
