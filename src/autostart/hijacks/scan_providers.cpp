// Where a Windows component loads a DLL named in the registry: LSA packages, print monitors and
// processors, time providers, NetSh helpers and the Winsock catalogs.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Collects DLLs that LSA, the print spooler, the time service, netsh and Winsock load because the
// registry names them, and filters out those that belong to Windows. scanLsa and
// scanPrintAndNetwork describe each place to shared scanners, partly through callbacks that
// recognise Windows items and fill in the entries. scanWinsock does its own walk through
// scanCatalog, because part of its data is packed in binary values.
const wchar_t kLsaKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Lsa";
const wchar_t kWinsockBase[] = L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";

const std::vector<std::wstring>& securityPackages() {
  static const std::vector<std::wstring> names = {L"kerberos", L"msv1_0", L"schannel", L"wdigest",
                                                  L"tspkg",    L"pku2u",  L"cloudap",  L"negoexts"};
  return names;
}

// Bundles what scanListValue needs for one LSA value: a test for Windows packages and a callback
// that completes an entry. The strings are captured by value because the parameters are gone once
// this returns, while ctx is captured by reference and must outlive the pattern.
ListPattern lsaPattern(const std::wstring& tag, const std::wstring& valueName, const std::wstring& packageKind, Ctx& ctx) {
  ListPattern pattern;
  pattern.tag = tag;
  pattern.group = L"LSA";
  pattern.separator = 0;
  pattern.isWindowsItem = [valueName](const std::wstring& item) { return isWindowsLsaPackage(valueName, item); };
  pattern.complete = [&ctx, packageKind](Entry& entry, const std::wstring& item) {
    // Runs first because the description takes its file name from entry.image.
    setEntryCommand(ctx, entry, item, true, false);
    entry.detail = L"LSA loads " + fileNameOf(entry.image) + L" as a " + packageKind + L" (it sees every password)";
  };
  return pattern;
}

// Converts in two passes, the first only measuring the length. The size is passed explicitly, so
// no closing zero is counted into the result. Empty text returns early because MultiByteToWideChar
// treats a size of 0 as an error, and a failed measurement also gives an empty string.
std::wstring ansiToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Describes one Winsock catalog for scanCatalog. The key is appended to kWinsockBase and so must
// begin with a backslash; protocol chooses between the packed binary item and plain text values,
// and view32 sets the scope and how the DLL is resolved.
struct Catalog {
  const wchar_t* tag;
  const wchar_t* key;
  bool protocol;
  bool view32;
};

// Gets a path and a display name for each catalog entry, in one of two ways, then drops entries
// without a path and those directly in a system folder. The rest share the same steps, whichever
// catalog they came from.
void scanCatalog(Ctx& ctx, const Catalog& catalog) {
  const std::wstring catalogKey = std::wstring(kWinsockBase) + catalog.key;
  const EntryScope scope = machineScope(catalog.view32);
  const std::wstring kindText = catalog.protocol ? L"Network layer (LSP)" : L"Name space provider";
  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, catalog.tag)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, catalogKey, KEY_WOW64_64KEY)) return;
  for (const std::wstring& name : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, catalogKey)) {
    Ctx::LocationScope item(ctx, {hijackKey(catalog.tag, std::wstring(), name)});
    const std::wstring entryPath = catalogKey + L"\\" + name;
    RegKey entryKey;
    if (!ctx.openKeyOrReport(entryKey, HKEY_LOCAL_MACHINE, entryPath, KEY_WOW64_64KEY)) continue;
    std::wstring path;
    std::wstring display;
    if (catalog.protocol) {
      DWORD type = 0;
      std::vector<unsigned char> data;
      std::string narrow;
      // An item that can't be read, isn't binary or yields no path is passed over, as there would
      // be no DLL to show.
      if (!readRawValue(entryKey.get(), L"PackedCatalogItem", type, data) || type != REG_BINARY ||
          !parsePackedCatalogItem(data, narrow, display)) {
        continue;
      }
      path = ansiToWide(narrow);
    } else {
      readTextValue(entryKey.get(), L"LibraryPath", path);
      readTextValue(entryKey.get(), L"DisplayString", display);
    }
    if (trim(path).empty()) continue;
    // Quotes may surround the stored text or come from an expanded variable, so they are removed
    // on both sides of the expansion. A leftover quote or variable would make the folder
    // comparison below fail and list Windows' own providers.
    const std::wstring expanded = unquoteAll(userenv::expandFor(unquoteOnce(path), std::wstring()));
    const std::wstring folder = folderOf(expanded);
    // The folder must match exactly, apart from case. With System32 in C:\Windows,
    // C:\Windows\System32\a.dll is skipped, while C:\Windows\System32\sub\a.dll is listed. A path
    // without a folder is listed too, since its location can't be told from the text.
    if (!folder.empty() && (equalsNoCase(folder, ctx.system32Dir) || equalsNoCase(folder, ctx.sysWow64Dir))) continue;
    // A name starting with @ is a reference to a string resource, not readable text, so the DLL's
    // file name is shown in its place.
    if (display.empty() || display[0] == L'@') display = fileNameOf(path);
    Entry entry = makeHijackEntry(catalog.tag, scope, name, display, regPathText(HKEY_LOCAL_MACHINE, entryPath),
                                  L"Winsock");
    setEntryCommand(ctx, entry, path, false, catalog.view32);
    entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable;
    entry.detail = kindText + L": every program that uses the network loads " + entryTarget(entry) +
                   L" (remove it with its program, or with netsh winsock reset)";
    ctx.add(std::move(entry));
  }
}

}  // namespace

// Picks the list of known names by registry value, so a name is accepted only where it belongs:
// kerberos passes under Security Packages but not under Authentication Packages. Value names other
// than the two tested here use the security list. The whole item must match, so "scecli.dll" isn't
// taken for "scecli". An item that is blank or only a pair of quotes counts as Windows', which
// keeps empty list items out of the results.
bool isWindowsLsaPackage(const std::wstring& listValueName, const std::wstring& item) {
  const std::wstring normal = unquoteAll(item);
  if (normal.empty()) return true;
  static const std::vector<std::wstring> authentication = {L"msv1_0"};
  static const std::vector<std::wstring> notification = {L"scecli", L"rassfm"};
  const std::vector<std::wstring>& names = equalsNoCase(listValueName, L"Authentication Packages") ? authentication
                                           : equalsNoCase(listValueName, L"Notification Packages")
                                               ? notification
                                               : securityPackages();
  for (const std::wstring& name : names) {
    if (equalsNoCase(normal, name)) return true;
  }
  return false;
}

// Security Packages is read both in the Lsa key and in its OSConfig subkey, against the same known
// names. The separate LSA_OSConfig tag keeps a package named in both places as two entries.
void scanLsa(Ctx& ctx) {
  const EntryScope scope = machineScope(false);
  const std::wstring osConfig = std::wstring(kLsaKey) + L"\\OSConfig";
  scanListValue(ctx, HKEY_LOCAL_MACHINE, kLsaKey, L"Authentication Packages", scope,
                lsaPattern(L"LSA_Authentication", L"Authentication Packages", L"authentication package", ctx));
  scanListValue(ctx, HKEY_LOCAL_MACHINE, kLsaKey, L"Security Packages", scope,
                lsaPattern(L"LSA_Security", L"Security Packages", L"security package", ctx));
  scanListValue(ctx, HKEY_LOCAL_MACHINE, kLsaKey, L"Notification Packages", scope,
                lsaPattern(L"LSA_Notification", L"Notification Packages", L"password notification package", ctx));
  scanListValue(ctx, HKEY_LOCAL_MACHINE, osConfig, L"Security Packages", scope,
                lsaPattern(L"LSA_OSConfig", L"Security Packages", L"security package", ctx));
}

// Monitors, print processors and time providers have a subkey each, with the DLL in a named value,
// so scanProviderKeys handles them. NetSh keeps its helpers as values of a single key, hence the
// separate scan over both registry copies.
void scanPrintAndNetwork(Ctx& ctx) {
  scanProviderKeys(ctx, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors", L"Driver", L"PrintMonitor", L"Print",
                   windowsPrintMonitors(), L"Print monitor: the print spooler (SYSTEM) loads ");
  scanProviderKeys(ctx, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Print Processors",
                   L"Driver", L"PrintProcessor", L"Print", windowsPrintProcessors(),
                   L"Print processor: the print spooler (SYSTEM) loads ");
  scanProviderKeys(ctx, L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders", L"DllName", L"TimeProvider",
                   L"Time providers", windowsTimeProviders(), L"Time provider: the Windows Time service loads ");
  for (const bool view32 : {false, true}) {
    const std::wstring key = std::wstring(view32 ? L"SOFTWARE\\WOW6432Node" : L"SOFTWARE") + L"\\Microsoft\\NetSh";
    const std::wstring tag = view32 ? L"NetSh32" : L"NetSh";
    const EntryScope scope = machineScope(view32);
    scanKeyValues(
        ctx, HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, entryKeyPrefix(Kind::Hijacks, tag),
        [&](const std::wstring& name, const std::wstring& text, bool switchedOff) {
          // Windows' own helpers are hidden only while active; a switched-off one is still listed,
          // or it would vanish from view once disabled. The text is expanded first because it may
          // contain environment variables, and SysWOW64 is passed as a further folder only for the
          // 32-bit copy.
          if (!switchedOff && isWindowsProviderDll(userenv::expandFor(text, std::wstring()), windowsNetshHelpers(),
                                                   ctx.system32Dir, view32 ? ctx.sysWow64Dir : std::wstring())) {
            return;
          }
          Entry entry = makeHijackEntry(tag, scope, name, name, regPathText(HKEY_LOCAL_MACHINE, key), L"NetSh");
          setEntryCommand(ctx, entry, text, false, view32);
          entry.detail = L"NetSh helper: netsh.exe loads " + entryTarget(entry) + L" every time it runs";
          if (switchedOff) entry.flags |= EntryFlag::disabled;
          ctx.add(std::move(entry));
        },
        false);
  }
}

// The catalogs ending in 64 serve 64-bit programs and the others 32-bit ones. The key name makes
// that difference, not the registry view, so scanCatalog opens all four in the 64-bit view and
// view32 only marks whose DLLs they hold.
void scanWinsock(Ctx& ctx) {
  const Catalog catalogs[] = {
      {L"Winsock_Protocol", L"\\Protocol_Catalog9\\Catalog_Entries64", true, false},
      {L"Winsock_Protocol32", L"\\Protocol_Catalog9\\Catalog_Entries", true, true},
      {L"Winsock_NameSpace", L"\\NameSpace_Catalog5\\Catalog_Entries64", false, false},
      {L"Winsock_NameSpace32", L"\\NameSpace_Catalog5\\Catalog_Entries", false, true},
  };
  for (const Catalog& catalog : catalogs) scanCatalog(ctx, catalog);
}

// Takes the DLL path from the start of the item, as ANSI text in the first 260 bytes, and the
// display name from byte 376 on, as 16-bit characters. Both results are cleared first, so nothing
// from an earlier item remains after a failure.
bool parsePackedCatalogItem(const std::vector<unsigned char>& data, std::string& path, std::wstring& displayName) {
  path.clear();
  displayName.clear();
  if (data.empty()) return false;
  // The search for the closing zero stops at 260 bytes or at the end of shorter data, so a path
  // without a zero is cut there and doesn't run on into the fields behind it.
  const std::size_t limit = std::min<std::size_t>(data.size(), 260);
  std::size_t end = 0;
  while (end < limit && data[end] != 0) ++end;
  path.assign(reinterpret_cast<const char*>(data.data()), end);
  // 378 is the start at 376 plus one 2-byte character. The name ends at a zero, at byte 888, which
  // allows 256 characters, or where the data ends; testing j + 1 keeps an odd last byte from being
  // read as half a character. The low byte comes first, so 0x41 0x00 gives "A".
  if (data.size() >= 378) {
    for (std::size_t j = 376; j < 888 && j + 1 < data.size(); j += 2) {
      const auto c = static_cast<wchar_t>(data[j] | (data[j + 1] << 8));
      if (c == 0) break;
      displayName += c;
    }
  }
  // Only the path decides success. A short item without a display name is still accepted, and
  // scanCatalog then shows the file name.
  return !path.empty();
}

}  // namespace corvantis::autostart
