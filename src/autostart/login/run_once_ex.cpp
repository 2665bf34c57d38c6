// RunOnceEx: sections of commands run once at the next sign-in, each with an optional Depend
// subkey of DLLs loaded first. The entries can only be deleted, never switched.
#include "autostart/login/login_readers.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr wchar_t kRunOnceExDetail[] = L"Runs once at the next sign-in";

// Reads either the section's own values or, with depend set, those of its Depend subkey. A section
// without that subkey simply ends the pass.
void scanRunOnceExPass(LoginScan& scan, const RunOnceExSource& row, const std::wstring& sid,
                       const std::wstring& account, const RegPlace& place, const std::wstring& section, bool depend) {
  const std::wstring passKey = place.subkey + L"\\" + section + (depend ? L"\\Depend" : L"");
  std::vector<NamedRegValue> values;
  if (!scan.readValues(place.root, passKey, place.view, values)) return;

  for (const NamedRegValue& value : values) {
    // The unnamed default value would give a key ending in a backslash, which runOnceExAction
    // refuses.
    if (value.name.empty()) continue;
    if (value.value.type != REG_SZ && value.value.type != REG_EXPAND_SZ) continue;
    std::wstring text;
    value.value.asText(text);
    if (trim(text).empty()) continue;

    const RunOnceExCommand parsed = parseRunOnceExValue(text);
    Entry entry = makeEntry(row.tag, sid, loginUserLabel(row.forEachUser, row.view32, account), L"RunOnceEx");
    // This is the form runOnceExAction takes apart again: value "1" of section "0001" becomes
    // "0001\1", or "0001\Depend\1" in the Depend pass. Change both together.
    entry.key = section + (depend ? L"\\Depend\\" : L"\\") + value.name;
    entry.name = valueNameText(value.name);
    entry.location = regPathText(place.root, passKey);
    entry.command = parsed.command;
    entry.flags |= EntryFlag::fixedState;
    entry.detail = kRunOnceExDetail;
    // The entry shows the whole command, but for a DLL call the analysis gets the DLL's quoted
    // path alone, because text such as "x.dll|Setup" is not a path.
    std::wstring analysed = parsed.command;
    if (depend) {
      entry.detail += L": a DLL loaded before the section runs";
      // A Depend value normally is just the DLL. If it holds a bar, the part before the first bar
      // is taken.
      analysed = quotedPath(parsed.callsDll ? parsed.dll : parsed.command);
    } else if (parsed.callsDll) {
      entry.detail += L": calls " + parsed.function + L" in the DLL";
      analysed = quotedPath(parsed.dll);
    }
    applyCommandAnalysis(entry, analysed, sid);
    // Tests the whole key, because the section name can hold a NUL as well as the value name.
    if (holdsNul(entry.key)) {
      entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable;
      entry.detail = kHiddenValueDetail;
    }
    scan.result.entries.push_back(std::move(entry));
  }
}

}  // namespace

void scanRunOnceEx(LoginScan& scan, const RunOnceExSource& row, const std::wstring& sid, const std::wstring& account) {
  LoginScan::SourceScope scope(scan, row.tag, sid);
  const RegPlace place = loginPlace(row.forEachUser, row.view32, kRunOnceExPath, sid);
  std::vector<std::wstring> sections;
  scan.readSubkeys(place.root, place.subkey, place.view, sections);
  for (const std::wstring& section : sections) {
    if (scanStopped()) return;
    scanRunOnceExPass(scan, row, sid, account, place, section, false);
    // The Depend pass comes second although Windows loads those DLLs first; this order affects the
    // list alone.
    scanRunOnceExPass(scan, row, sid, account, place, section, true);
  }
}

// Splits one value at its bars. "x.dll|Setup|/q" gives the DLL "x.dll", the function "Setup" and
// the arguments "/q", while command keeps the full trimmed text. Text without a bar is a plain
// command.
RunOnceExCommand parseRunOnceExValue(const std::wstring& text) {
  RunOnceExCommand parsed;
  const std::wstring t = trim(text);
  // Must come before the search for a single bar, which would find an empty DLL name.
  // "||notepad.exe a.txt" becomes the plain command "notepad.exe a.txt".
  if (t.size() >= 2 && t.compare(0, 2, L"||") == 0) {
    parsed.command = trim(t.substr(2));
    return parsed;
  }
  parsed.command = t;
  const std::size_t first = t.find(L'|');
  if (first == std::wstring::npos) return parsed;
  parsed.callsDll = true;
  parsed.dll = trim(t.substr(0, first));
  const std::size_t second = t.find(L'|', first + 1);
  if (second == std::wstring::npos) {
    parsed.function = trim(t.substr(first + 1));
  } else {
    parsed.function = trim(t.substr(first + 1, second - first - 1));
    // Later bars belong to the arguments: "a.dll|F|x|y" gives "x|y".
    parsed.arguments = trim(t.substr(second + 1));
  }
  return parsed;
}

}  // namespace corvantis::autostart
