// Programs held as items of one list value: Winlogon's Userinit and Shell, a user's own Shell and
// the legacy Load and Run values. Switched-off items live in a twin value of the same form.
#include <set>

#include "autostart/login/login_readers.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Turns the items of a live list value and its twin into login entries. scanProgramList opens the
// key, reads both texts through readValueText, splits them with splitProgramList and passes each
// item to addProgramListEntry, live items first. A ListWalk carries the source, the user and the
// set of items already listed through that pass. A missing value or one without usable text gives
// no items, while a failed read is also recorded as a problem of the scan. The splitter and the
// test for Windows' own programs also serve the edit code, so both sides see the same items.
std::wstring readValueText(HKEY key, const RegPlace& place, LoginScan& scan, const std::wstring& name) {
  RegValue value;
  const LONG status = regQueryValue(key, name, value);
  if (status == ERROR_FILE_NOT_FOUND) return std::wstring();
  if (status != ERROR_SUCCESS) {
    scan.addProblem(regPathText(place.root, place.subkey) + L" (" + name + L")", static_cast<DWORD>(status));
    return std::wstring();
  }
  std::wstring text;
  if (value.type == REG_MULTI_SZ || !value.asText(text)) return std::wstring();
  return text;
}

// Holds references only, so it must not outlive the scanProgramList call that fills it. The set
// seen holds lower-cased items and spans both values.
struct ListWalk {
  LoginScan& scan;
  const ProgramListSource& row;
  const std::wstring& sid;
  const std::wstring& account;
  const RegPlace& place;
  std::set<std::wstring> seen;
};

void addProgramListEntry(ListWalk& walk, const std::wstring& item, bool fromTwin) {
  // An item is listed once whatever its case. As live items come first, one that stands in both
  // values appears as switched on.
  if (!walk.seen.insert(toLower(item)).second) return;
  Entry entry = makeEntry(walk.row.tag, walk.sid, loginUserLabel(walk.row.forEachUser, false, walk.account),
                          walk.row.group);
  entry.key = item;
  entry.command = item;
  entry.location = regPathText(walk.place.root, walk.place.subkey);
  entry.detail = walk.row.detail;
  if (fromTwin) entry.flags |= EntryFlag::disabled;
  if (walk.row.windowsOwnTest != 0 &&
      isWindowsSignInProgram(item, walk.row.windowsOwnTest == 2, cachedWindowsDirectory())) {
    // These flags mirror the refusal in editProgramList, which will not change Windows' own
    // program either.
    entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable | EntryFlag::windowsOwn;
    entry.detail = L"Windows' own sign-in program";
  }
  applyCommandAnalysis(entry, item, walk.sid);
  // Without an image from the command analysis the item text itself becomes the name, so the row
  // is never nameless.
  entry.name = entry.image.empty() ? item : fileNameOf(entry.image);
  walk.scan.result.entries.push_back(std::move(entry));
}

}  // namespace

void scanProgramList(LoginScan& scan, const ProgramListSource& row, const std::wstring& sid,
                     const std::wstring& account) {
  LoginScan::SourceScope scope(scan, row.tag, sid);
  const RegPlace place = loginPlace(row.forEachUser, false, row.path, sid);
  RegKey key;
  const LONG status = openScanKey(place.root, place.subkey, KEY_QUERY_VALUE | place.view, key);
  // A missing key is no problem, and linkMet has to see the status before it is reported as a
  // plain read error.
  if (status == ERROR_FILE_NOT_FOUND || scan.linkMet(place.root, place.subkey, status)) return;
  if (status != ERROR_SUCCESS) {
    scan.addProblem(regPathText(place.root, place.subkey), static_cast<DWORD>(status));
    return;
  }
  const std::wstring live = readValueText(key.get(), place, scan, row.valueName);
  const std::wstring twin = readValueText(key.get(), place, scan, std::wstring(kDisabledPrefix) + row.valueName);
  ListWalk walk{scan, row, sid, account, place, {}};
  for (const std::wstring& item : splitProgramList(live, row.listMode)) addProgramListEntry(walk, item, false);
  for (const std::wstring& item : splitProgramList(twin, row.listMode)) addProgramListEntry(walk, item, true);
}

// Splits the text into trimmed items and drops empty ones, so "a.exe,, b.exe," gives a.exe and
// b.exe. In mode 1, blanks split too: "C:\My Apps\a.exe" stays whole in quotes, but without them
// it becomes C:\My and Apps\a.exe. Quotes stay part of the item.
std::vector<std::wstring> splitProgramList(const std::wstring& text, int listMode) {
  std::vector<std::wstring> items;
  std::wstring current;
  bool inQuotes = false;
  auto endItem = [&]() {
    std::wstring item = trim(current);
    if (!item.empty()) items.push_back(std::move(item));
    current.clear();
  };
  for (wchar_t c : text) {
    if (listMode == 1 && c == L'"') {
      inQuotes = !inQuotes;
      current += c;
      continue;
    }
    // Text behind an embedded NUL is ignored; the item collected up to there is still added below.
    if (c == L'\0') break;
    // A comma ends an item in both modes, even inside quotes.
    if (c == L',') {
      endItem();
    } else if (listMode == 1 && !inQuotes && (c == L' ' || c == L'\t')) {
      endItem();
    } else {
      current += c;
    }
  }
  // The last item has no separator behind it and is added here.
  endItem();
  return items;
}

bool isWindowsSignInProgram(const std::wstring& item, bool shellTest, const std::wstring& windowsFolder) {
  std::wstring t = trim(item);
  if (t.size() >= 2 && t.front() == L'"' && t.back() == L'"') t = trim(t.substr(1, t.size() - 2));
  const std::wstring expected = shellTest ? L"explorer" : L"userinit";
  const std::wstring name = toLower(fileNameOf(t));
  if (name != expected && name != expected + L".exe") return false;
  const std::wstring folder = toLower(folderOf(t));
  if (folder.empty()) return true;
  const std::wstring suffix = shellTest ? L"" : L"\\system32";
  // The unexpanded variable forms are compared in lower case because folder was lower-cased above.
  return folder == toLower(windowsFolder) + suffix || folder == L"%systemroot%" + suffix ||
         folder == L"%windir%" + suffix;
}

// The static is filled on the first call, and C++ makes that initialization thread-safe. Callers
// get their own copy.
std::wstring cachedWindowsDirectory() {
  static const std::wstring folder = systemWindowsDirectory();
  return folder;
}

}  // namespace corvantis::autostart
