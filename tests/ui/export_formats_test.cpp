// The JSON and CSV formats of an export of listed rows, byte for byte.
#include <gtest/gtest.h>

#include <windows.h>

#include "ui/pages/export_formats.h"

namespace corvantis {
namespace {

// Feeds hand-filled events, process rows and small records to the exporters and compares the text
// that comes back. Values are escaped first, then records are built, then whole documents are laid
// out, so a failure in a later test may begin in an earlier stage. The tests find a value with
// field(), which gives null for an absent key and otherwise a pointer into the record; a record
// built inside an expression must be read before that expression ends.
const ExportField* field(const ExportRecord& record, const std::string& key) {
  for (const ExportField& f : record) {
    if (key == f.key) return &f;
  }
  return nullptr;
}

TEST(ExportFormats, JsonEscape) {
  // jsonEscape adds the outer quotes itself. Tab, newline and return take the short escapes;
  // backspace takes the four-digit form like other control characters, while slash, DEL and
  // printable non-ASCII text pass through.
  const struct {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"a\tb\nc\rd", L"\"a\\tb\\nc\\rd\""},
      {L"q\"b\\s", L"\"q\\\"b\\\\s\""},
      {std::wstring(1, L'\x1b') + L"\b", L"\"\\u001b\\u0008\""},
      {L"/\x7f\u00e9\u2014", L"\"/\x7f\u00e9\u2014\""},
      // A pair stays; an unpaired half is escaped so the path is kept exactly.
      {L"C:\\x\xD83D\xDE00.exe", L"\"C:\\\\x\xD83D\xDE00.exe\""},
      {L"C:\\x\xD800.exe", L"\"C:\\\\x\\ud800.exe\""},
      {L"\xDC01z", L"\"\\udc01z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out);
}

TEST(ExportFormats, CsvCellGuardsFormulasAndQuotes) {
  // A leading =, +, -, @ or tab gets an apostrophe and quotes, so a spreadsheet reads text, not a
  // formula. A leading newline is only quoted, and inner quotes are doubled.
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {{L"=1+2", L"\"'=1+2\""}, {L"+x", L"\"'+x\""},  {L"-x,y", L"\"'-x,y\""}, {L"@a", L"\"'@a\""},
               {L"\tx", L"\"'\tx\""},   {L"\nx", L"\"\nx\""}, {L"a,b", L"\"a,b\""},    {L"say \"hi\"", L"\"say \"\"hi\"\"\""},
               {L"", L""},              {L"plain", L"plain"}};
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
}

TEST(ExportFormats, FileEventSignatureTexts) {
  // One event is changed step by step, so each expectation depends on the flags set above it.
  FileEvent e;
  e.program = false;
  EXPECT_EQ(field(exportFileEvent(e), "signature")->value, L"");
  e.program = true;
  e.checked = false;
  EXPECT_EQ(field(exportFileEvent(e), "signature")->value, L"not checked");
  e.checked = true;
  EXPECT_EQ(field(exportFileEvent(e), "signature")->value, L"gone before the check");
  // A check that was given up is not called gone.
  e.notChecked = true;
  EXPECT_EQ(field(exportFileEvent(e), "signature")->value, L"not checked");
  e.notChecked = false;
  e.signature.status = SignatureStatus::Unsigned;
  EXPECT_NE(field(exportFileEvent(e), "signature")->value, L"gone before the check");
  EXPECT_EQ(exportFileEvent(e).size(), 20u);
  EXPECT_EQ(field(exportFileEvent(e), "time")->value, L"");
  e.source = FileEventSource::recovered;
  EXPECT_EQ(field(exportFileEvent(e), "source")->value, L"recovered");
}

TEST(ExportFormats, ProcessRowValues) {
  ProcessRow r;
  r.pid = 42;
  r.detectionMs = -1;
  r.freezeMs = 1.5;
  r.droppedMsBeforeRun = 900;
  const ExportRecord record = exportProcessRow(r);
  EXPECT_EQ(record.size(), 29u);
  EXPECT_EQ(std::string(record[6].key), "caught");
  EXPECT_EQ(std::string(record[7].key), "started");
  // A negative duration means no measurement and becomes null; zero, tested below, is a real one
  // and reads 0.00.
  EXPECT_EQ(field(record, "detectionMs")->value, L"null");
  EXPECT_EQ(field(record, "freezeMs")->value, L"1.50");
  // The 900 set above stays hidden as 0 until droppedBy names something.
  EXPECT_EQ(field(record, "droppedMsBeforeRun")->value, L"0");
  r.droppedBy = L"x.exe";
  EXPECT_EQ(field(exportProcessRow(r), "droppedMsBeforeRun")->value, L"900");
  r.detectionMs = 0;
  EXPECT_EQ(field(exportProcessRow(r), "detectionMs")->value, L"0.00");
}

TEST(ExportFormats, JsonLayout) {
  const ExportRecord header = {{"app", L"Corvantis", ExportValueKind::Text}, {"count", L"1", ExportValueKind::Number}};
  EXPECT_EQ(rowsToJson(header, {}), L"{\n  \"app\": \"Corvantis\",\n  \"count\": 1,\n  \"rows\": []\n}\n");
  const std::vector<ExportRecord> rows = {
      {{"a", L"x", ExportValueKind::Text}, {"b", L"true", ExportValueKind::Boolean}},
      {{"a", L"y", ExportValueKind::Text}, {"b", L"null", ExportValueKind::Number}}};
  // Number and Boolean values are written without quotes, which is why the text null becomes a
  // real JSON null.
  EXPECT_EQ(rowsToJson(header, rows),
            L"{\n  \"app\": \"Corvantis\",\n  \"count\": 1,\n  \"rows\": [\n    {\"a\": \"x\", \"b\": true},\n"
            L"    {\"a\": \"y\", \"b\": null}\n  ]\n}\n");
}

TEST(ExportFormats, CsvLayoutAndAdjustments) {
  EXPECT_EQ(rowsToCsv({}), L"");
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } texts[] = {{L"3/72", L"3 of 72"}, {L"0/0", L"0 of 0"}, {L"/72", L"/72"}, {L"3/", L"3/"},
               {L"3/7/2", L"3/7/2"},  {L"a/b", L"a/b"},    {L"null", L"null"}};
  for (const auto& t : texts) {
    // The second column shows that null becomes an empty cell only for a Number; as Text it stays
    // a word.
    const std::vector<ExportRecord> rows = {{{"v", t.in, ExportValueKind::Text}, {"n", L"null", ExportValueKind::Number}}};
    EXPECT_EQ(rowsToCsv(rows), std::wstring(L"v,n\r\n") + t.out + L",\r\n") << t.in;
  }
}

TEST(ExportFormats, IsoTimeText) {
  EXPECT_EQ(isoTimeText(0), L"");
  // 2026-12-15 13:04:05.120 UTC; the local form carries the offset that makes it the same moment.
  SYSTEMTIME utc{2026, 12, 0, 15, 13, 4, 5, 120};
  FILETIME ft{};
  SystemTimeToFileTime(&utc, &ft);
  const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::wstring text = isoTimeText(t);
  // 29 characters: 19 for date and time, 4 for the milliseconds, 6 for the offset.
  ASSERT_EQ(text.size(), 29u) << text;
  EXPECT_EQ(text.substr(19, 4), L".120");
  TIME_ZONE_INFORMATION zone{};
  // Hour and offset depend on the machine's zone, so the full text is compared only where the bias
  // is zero.
  if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && zone.Bias == 0 && zone.StandardBias == 0) {
    EXPECT_EQ(text, L"2026-12-15T13:04:05.120+00:00");
  }
}

}  // namespace
}  // namespace corvantis
