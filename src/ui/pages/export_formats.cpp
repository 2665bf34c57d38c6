// JSON and CSV exports of listed rows, byte for byte.
#include "ui/pages/export_formats.h"

#include <windows.h>

#include <cstdio>

#include "core/shell.h"
#include "core/signature.h"
#include "core/text.h"
#include "core/version.h"

namespace corvantis {

namespace {

using Kind = ExportValueKind;

std::wstring number(std::uint64_t value) { return std::to_wstring(value); }
std::wstring boolean(bool value) { return value ? L"true" : L"false"; }

// A negative duration means there is no value and gives the bare word null, which goes into JSON
// unquoted because the field is a Number; csvAdjust later turns it into an empty cell. Other
// values keep two decimals.
std::wstring milliseconds(double value) {
  if (value < 0) return L"null";
  wchar_t buffer[48];
  formatShort(buffer, L"%.2f", value);
  return buffer;
}

bool isHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Only Text is quoted and escaped here. Number and Boolean values go out as they are, so whoever
// fills such a field must supply a valid JSON token such as 12, true or null.
void appendValue(std::wstring& out, const ExportField& field) {
  out += field.kind == Kind::Text ? jsonEscape(field.value) : field.value;
}

// Widens char by char, which is enough while the keys are plain ASCII literals, as they are in the
// records built below.
std::wstring keyText(const char* key) {
  std::wstring text;
  for (const char* p = key; *p; ++p) text.push_back(static_cast<wchar_t>(*p));
  return text;
}

// "3/72" reads as a date to a spreadsheet: it becomes "3 of 72".
std::wstring csvAdjust(const ExportField& field) {
  // A missing number is an empty cell in CSV, while JSON keeps null. A Text field that happens to
  // hold the word "null" is left alone.
  if (field.kind != Kind::Text) return field.value == L"null" ? std::wstring() : field.value;
  const std::wstring& v = field.value;
  const std::size_t slash = v.find(L'/');
  // Both sides of the slash need at least one character, so "/72" and "3/" stay unchanged.
  if (slash == std::wstring::npos || slash == 0 || slash + 1 == v.size()) return v;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // One non-digit anywhere else leaves the text as it was. This also covers a second slash:
    // "1/2/3" fails at index 3, because only the first slash is exempt.
    if (i != slash && (v[i] < L'0' || v[i] > L'9')) return v;
  }
  return v.substr(0, slash) + L" of " + v.substr(slash + 1);
}

// Doubles the inner quotes only; csvCell adds the outer pair.
std::wstring doubledQuotes(const std::wstring& v) {
  std::wstring out;
  for (wchar_t c : v) {
    out.push_back(c);
    if (c == L'"') out.push_back(L'"');
  }
  return out;
}

}  // namespace

// Turns a UTC count of 100 ns units into local time with its UTC offset. Zero stands for "no time"
// and gives an empty string, as does a failed conversion.
std::wstring isoTimeText(std::uint64_t t) {
  if (t == 0) return {};
  const FILETIME utc{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return {};
  const std::uint64_t l = (static_cast<std::uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  // The offset comes from the same conversion as the printed clock time, so the two agree. One
  // minute is 60 * 10,000,000 = 600,000,000 units.
  const long long offset = (static_cast<long long>(l) - static_cast<long long>(t)) / 600000000LL;
  // The sign is printed separately, since -30 / 60 is 0 and would lose it. An offset of -210
  // minutes has magnitude 210 and prints as -03:30.
  const long long magnitude = offset < 0 ? -offset : offset;
  wchar_t buffer[48];
  formatShort(buffer, L"%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02lld:%02lld", st.wYear, st.wMonth, st.wDay, st.wHour,
              st.wMinute, st.wSecond, st.wMilliseconds, offset >= 0 ? L'+' : L'-', magnitude / 60, magnitude % 60);
  return buffer;
}

std::wstring jsonEscape(const std::wstring& s) {
  std::wstring out = L"\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const wchar_t c = s[i];
    switch (c) {
      // Here continue moves on to the next character of the loop, skipping the general handling
      // below the switch.
      case L'\t': out += L"\\t"; continue;
      case L'\n': out += L"\\n"; continue;
      case L'\r': out += L"\\r"; continue;
      case L'"': out += L"\\\""; continue;
      case L'\\': out += L"\\\\"; continue;
      default: break;
    }
    const bool pairedHigh = isHigh(c) && i + 1 < s.size() && isLow(s[i + 1]);
    const bool pairedLow = isLow(c) && i > 0 && isHigh(s[i - 1]);
    if (c < 32 || ((isHigh(c) || isLow(c)) && !pairedHigh && !pairedLow)) {
      wchar_t buffer[48];
      formatShort(buffer, L"\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.push_back(c);
    }
  }
  out += L"\"";
  return out;
}

// Expects text that has already been through csvAdjust. The leading-character test comes first
// because such a cell needs the apostrophe as well as quotes: =1+1 becomes "'=1+1", which a
// spreadsheet shows as text instead of calculating.
std::wstring csvCell(const std::wstring& v) {
  if (!v.empty() && (v[0] == L'=' || v[0] == L'+' || v[0] == L'-' || v[0] == L'@' || v[0] == L'\t' || v[0] == L'\r')) {
    return L"\"'" + doubledQuotes(v) + L"\"";
  }
  if (v.find_first_of(L",\"\r\n") != std::wstring::npos) return L"\"" + doubledQuotes(v) + L"\"";
  return v;
}

// The count is taken from the caller, not worked out from the rows, so it has to match the list
// passed to rowsToJson.
ExportRecord exportHeader(const std::wstring& view, const std::wstring& filter, const std::wstring& capture,
                          std::uint64_t count) {
  return {{"app", L"Corvantis", Kind::Text},
          {"version", programVersion(), Kind::Text},
          {"exported", isoTimeText(nowFileTime()), Kind::Text},
          {"view", view, Kind::Text},
          {"filter", filter, Kind::Text},
          {"capture", capture, Kind::Text},
          {"administrator", boolean(isElevated()), Kind::Boolean},
          {"count", number(count), Kind::Number}};
}

ExportRecord exportFileEvent(const FileEvent& e) {
  // Stays empty for an event that does not concern a program.
  std::wstring signature;
  if (e.program) {
    // A check given up is "not checked", never "gone before the check".
    if (e.notChecked || !e.checked) {
      signature = L"not checked";
    } else if (e.signature.status == SignatureStatus{}) {
      signature = L"gone before the check";
    } else {
      signature = signatureStatusName(e.signature.status);
    }
  }
  // Values other than 1 and 2 fall through to "live".
  const wchar_t* source = e.source == static_cast<FileEventSource>(1)   ? L"while closed"
                          : e.source == static_cast<FileEventSource>(2) ? L"recovered"
                                                                        : L"live";
  return {{"time", isoTimeText(e.time), Kind::Text},
          {"action", changeKindName(e.kind), Kind::Text},
          {"path", e.path, Kind::Text},
          {"oldPath", e.oldPath, Kind::Text},
          {"writes", number(e.writes), Kind::Number},
          {"overwrites", number(e.overwrites), Kind::Number},
          {"size", number(e.size), Kind::Number},
          {"pid", number(e.pid), Kind::Number},
          {"process", e.process, Kind::Text},
          {"processPath", e.processPath, Kind::Text},
          {"session", e.session, Kind::Text},
          {"sessionPid", number(e.sessionPid), Kind::Number},
          {"sessionPath", e.sessionPath, Kind::Text},
          {"source", source, Kind::Text},
          {"program", boolean(e.program), Kind::Boolean},
          {"signature", signature, Kind::Text},
          {"publisher", e.signature.signer, Kind::Text},
          {"fromInternet", boolean(e.fromInternet), Kind::Boolean},
          {"sha256", e.sha256, Kind::Text},
          {"md5", e.md5, Kind::Text}};
}

// The order of the fields is the column order in CSV and the key order in JSON.
ExportRecord exportProcessRow(const ProcessRow& r) {
  // 0 is the kernel trace and 1 the poll; other values are exported as "already running".
  const auto captured = static_cast<int>(r.capturedBy);
  return {{"pid", number(r.pid), Kind::Number},
          {"name", r.name, Kind::Text},
          {"path", r.path, Kind::Text},
          {"status", processStatusName(r.status), Kind::Text},
          {"reason", r.reason, Kind::Text},
          {"allowedBy", r.allowedBy, Kind::Text},
          {"caught", isoTimeText(r.caught), Kind::Text},
          {"started", isoTimeText(r.started), Kind::Text},
          {"parentPid", number(r.parentPid), Kind::Number},
          {"parentName", r.parentName, Kind::Text},
          {"parentPath", r.parentPath, Kind::Text},
          {"size", number(r.size), Kind::Number},
          {"sha256", r.sha256, Kind::Text},
          {"md5", r.md5, Kind::Text},
          {"signature", signatureStatusName(r.signature.status), Kind::Text},
          {"publisher", r.signature.signer, Kind::Text},
          {"catalogSigned", boolean(r.signature.catalogSigned), Kind::Boolean},
          {"virusTotal", r.virusTotal.text(), Kind::Text},
          {"vtMalicious", number(static_cast<std::uint32_t>(r.virusTotal.malicious)), Kind::Number},
          {"vtEngines", number(static_cast<std::uint32_t>(r.virusTotal.engines)), Kind::Number},
          {"droppedBy", r.droppedBy, Kind::Text},
          {"dropperPath", r.dropperPath, Kind::Text},
          {"droppedMsBeforeRun", r.droppedBy.empty() ? L"0" : number(r.droppedMsBeforeRun), Kind::Number},
          {"frozen", boolean(r.frozen), Kind::Boolean},
          {"exited", boolean(r.exited), Kind::Boolean},
          {"alreadyRunning", boolean(r.alreadyRunning), Kind::Boolean},
          {"capturedBy", captured == 0 ? L"kernel trace" : (captured == 1 ? L"poll" : L"already running"), Kind::Text},
          {"detectionMs", milliseconds(r.detectionMs), Kind::Number},
          {"freezeMs", milliseconds(r.freezeMs), Kind::Number}};
}

// Header fields become top-level members, followed by the "rows" array with one object per line.
std::wstring rowsToJson(const ExportRecord& header, const std::vector<ExportRecord>& rows) {
  std::wstring out = L"{\n";
  for (const ExportField& field : header) {
    out += L"  " + jsonEscape(keyText(field.key)) + L": ";
    appendValue(out, field);
    // The comma is unconditional because "rows" always follows the last header field.
    out += L",\n";
  }
  out += L"  \"rows\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += i == 0 ? L"\n" : L",\n";
    out += L"    {";
    for (std::size_t f = 0; f < rows[i].size(); ++f) {
      if (f > 0) out += L", ";
      out += jsonEscape(keyText(rows[i][f].key)) + L": ";
      appendValue(out, rows[i][f]);
    }
    out += L"}";
  }
  // With no rows the bracket closes on the same line, giving "rows": [].
  out += rows.empty() ? L"]\n}\n" : L"\n  ]\n}\n";
  return out;
}

// Column names come from the first row alone, so all rows must have the same fields in the same
// order. An empty list gives an empty string, without a heading line.
std::wstring rowsToCsv(const std::vector<ExportRecord>& rows) {
  if (rows.empty()) return {};
  std::wstring out;
  for (std::size_t f = 0; f < rows[0].size(); ++f) {
    if (f > 0) out += L",";
    out += keyText(rows[0][f].key);
  }
  out += L"\r\n";
  for (const ExportRecord& row : rows) {
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (f > 0) out += L",";
      // csvAdjust has to run first, as it needs the field's kind, and csvCell then quotes the
      // final text.
      out += csvCell(csvAdjust(row[f]));
    }
    out += L"\r\n";
  }
  return out;
}

}  // namespace corvantis
