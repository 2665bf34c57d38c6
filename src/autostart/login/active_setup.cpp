// Active Setup: components whose StubPath runs once for every user at sign-in.
#include <shlwapi.h>

#include "autostart/cmdline/locations.h"
#include "autostart/login/login_readers.h"
#include "autostart/userenv/user_env.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Lists the Active Setup components of one registry view as login entries. scanActiveSetup reads
// the subkeys and hands each to scanComponent, which gathers the values in one pass and adds an
// entry only for an installed component with a command, live or set aside. The command analysis
// then fills the image and flags, which are taken back where the command names no program.
constexpr wchar_t kStubPath[] = L"StubPath";

bool isTextValue(const RegValue& value) { return value.type == REG_SZ || value.type == REG_EXPAND_SZ; }

std::wstring textOf(const RegValue& value) {
  std::wstring text;
  value.asText(text);
  return trim(text);
}

// True for empty data as well, so an IsInstalled value without bytes counts as not installed.
bool allZero(const std::vector<unsigned char>& data) {
  for (unsigned char byte : data) {
    if (byte != 0) return false;
  }
  return true;
}

// A command such as "/UserInstall" or a bare word names no program file.
bool namesNoProgram(const std::wstring& command, const std::wstring& image) {
  // A backslash in the image means the analysis arrived at a path, so the command's form no longer
  // matters.
  if (image.find(L'\\') != std::wstring::npos) return false;
  const std::wstring t = trim(command);
  if (t.empty() || t.front() == L'/' || t.front() == L'-') return true;
  // `setup` has none of these characters and names no program; `setup.exe` has a dot and
  // `%windir%` a percent sign, so both may name one.
  return t.find_first_of(L"\\/:.\" \t%") == std::wstring::npos;
}

void scanComponent(LoginScan& scan, const std::wstring& tag, bool view32, const RegPlace& place,
                   const std::wstring& component) {
  const std::wstring componentKey = place.subkey + L"\\" + component;
  std::vector<NamedRegValue> values;
  if (!scan.readValues(place.root, componentKey, place.view, values)) return;

  bool installed = true;
  std::wstring stub, switchedOffStub, version, displayName;
  const std::wstring setAsideName = std::wstring(kDisabledPrefix) + kStubPath;
  for (const NamedRegValue& value : values) {
    const bool text = isTextValue(value.value);
    if (text && equalsNoCase(value.name, kStubPath)) {
      stub = textOf(value.value);
    } else if (text && equalsNoCase(value.name, setAsideName)) {
      switchedOffStub = textOf(value.value);
    } else if (!value.name.empty() || !text) {
      if (text && equalsNoCase(value.name, L"Version")) {
        version = textOf(value.value);
      } else if (equalsNoCase(value.name, L"IsInstalled")) {
        // The value may be text or binary: the text "0" or all-zero bytes mean not installed. A
        // component without the value counts as installed.
        if (text ? textOf(value.value) == L"0" : allZero(value.value.data)) installed = false;
      }
    } else {
      // Only the key's unnamed text value gets here; it holds the display name.
      displayName = textOf(value.value);
    }
  }
  if (!installed || (stub.empty() && switchedOffStub.empty())) return;

  Entry entry = makeEntry(tag, L"", view32 ? L"Machine (32-bit)" : L"Machine", L"Active Setup");
  entry.key = component;
  entry.name = displayName.empty() ? component : resourceDisplayText(displayName);
  entry.location = regPathText(place.root, componentKey);
  // The live command wins when both exist, and the entry is marked disabled only when the
  // set-aside one is all there is.
  entry.command = stub.empty() ? switchedOffStub : stub;
  if (stub.empty()) entry.flags |= EntryFlag::disabled;
  entry.detail = L"Runs once for each user at sign-in (the first time, and after an update)";
  if (!version.empty()) entry.detail += L", version " + version;
  applyCommandAnalysis(entry, entry.command, L"");
  if (namesNoProgram(entry.command, entry.image)) {
    entry.image.clear();
    entry.payload.clear();
    // For a bare switch such as "/UserInstall" a missing-file mark would refer to no real file.
    entry.flags &= ~EntryFlag::missingFile;
  }
  scan.result.entries.push_back(std::move(entry));
}

}  // namespace

void scanActiveSetup(LoginScan& scan, bool view32) {
  const std::wstring tag = view32 ? L"ActiveSetup32" : L"ActiveSetup";
  LoginScan::SourceScope scope(scan, tag, L"");
  const RegPlace place = loginPlace(false, view32, kActiveSetupPath, L"");
  std::vector<std::wstring> components;
  scan.readSubkeys(place.root, place.subkey, place.view, components);
  for (const std::wstring& component : components) {
    if (scanStopped()) return;
    scanComponent(scan, tag, view32, place, component);
  }
}

std::wstring resourceDisplayText(const std::wstring& text) {
  if (text.empty() || text.front() != L'@') return text;
  // Text that points to a remote path is shown as it stands, so that listing an entry does not
  // load a file over the network.
  if (cmdline::isRemotePath(userenv::expandFor(text.substr(1), L""))) return text;
  wchar_t buffer[512] = {};
  // A failed or empty lookup falls through to the raw text, so the entry still has a name.
  if (SHLoadIndirectString(text.c_str(), buffer, 512, nullptr) == S_OK && buffer[0] != L'\0') return buffer;
  return text;
}

}  // namespace corvantis::autostart
