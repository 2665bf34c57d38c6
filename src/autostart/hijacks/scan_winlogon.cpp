// Winlogon values and notification packages, and the single values that make Windows run
// something for the machine or a user: the policy shell, cmd.exe AutoRun, the Office test DLL,
// the logon script and the screen savers.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t kWinlogonKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const wchar_t kPolicySystem[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// This path and the next start with a backslash because they are appended to a software root:
// SOFTWARE, SOFTWARE\WOW6432Node or a user's Software key.
const wchar_t kCommandProcessor[] = L"\\Microsoft\\Command Processor";
const wchar_t kOfficeTest[] = L"\\Microsoft\\Office test\\Special\\Perf";

// Builds the pattern for one registry value in a single call. A null default means that no Windows
// default is given. The isWindowsOwn test is not set here; a caller that needs one adds it to the
// result.
HijackPattern pattern(const std::wstring& tag, const std::wstring& item, const std::wstring& group, CommandMode mode,
                EntryText describe, const wchar_t* windowsDefault = nullptr, bool view32 = false) {
  HijackPattern s;
  s.tag = tag;
  s.item = item;
  s.group = group;
  s.commandMode = mode;
  s.describe = std::move(describe);
  s.windowsDefault = windowsDefault;
  s.view32 = view32;
  return s;
}

HijackPattern policyShellPattern() {
  return pattern(L"Policy_Shell", L"Shell", L"Winlogon", CommandMode::Analysed,
              says(L"Policy: runs ", L" as the shell instead of Explorer"));
}

// The tag is a parameter because the machine scan tells its 32-bit view apart by a suffix, while
// the user scan uses the plain tag.
HijackPattern cmdAutoRunPattern(const std::wstring& tag) {
  return pattern(tag, L"AutoRun", L"Command Processor", CommandMode::Analysed, says(L"Runs ", L" every time cmd.exe starts"));
}

// The data sits in the unnamed value of the Perf key, so callers pass an empty value name to
// scanValue and the entry takes the name of the key instead.
HijackPattern officeTestPattern(const std::wstring& tag, bool view32) {
  return pattern(tag, L"Perf", L"Office", CommandMode::Dll, says(L"Loads ", L" into every Office program"), nullptr, view32);
}

// Reports one entry for each subkey that names a DLL. A package is switched off through the name
// of its subkey, not through a value inside it, so the name is checked before the key is opened.
void scanNotifyPackages(Ctx& ctx) {
  const std::wstring notify = std::wstring(kWinlogonKey) + L"\\Notify";
  const EntryScope scope = machineScope(false);
  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, L"Winlogon_Notify")});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, notify, KEY_WOW64_64KEY)) return;
  for (const std::wstring& name : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, notify)) {
    const bool switchedOff = isSwitchedOffValueName(name);
    // Cuts the mark off the front, so a package has the same name whether it is on or off. The 19
    // has to match the length of the mark that isSwitchedOffValueName looks for, and substr throws
    // if the name is shorter than that.
    const std::wstring package = switchedOff ? name.substr(19) : name;
    // A second scope for this package alone, inside the one for the whole Notify key. It uses the
    // name without the mark, in lower case.
    Ctx::LocationScope item(ctx, {entryKey(Kind::Hijacks, L"Winlogon_Notify", scope.sid) + toLower(package)});
    // The path needs the name as it stands in the registry, mark included, or the key of a
    // switched off package would not be found.
    const std::wstring path = notify + L"\\" + name;
    RegKey packageKey;
    if (!ctx.openKeyOrReport(packageKey, HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY)) continue;
    std::wstring dll;
    // A subkey without a DLL name has nothing to load and gives no entry.
    if (!readTextValue(packageKey.get(), L"DllName", dll) || trim(dll).empty()) continue;
    Entry entry = makeHijackEntry(L"Winlogon_Notify", scope, package, package, regPathText(HKEY_LOCAL_MACHINE, path),
                                  L"Winlogon");
    setEntryCommand(ctx, entry, dll, false, false);
    entry.detail = L"Winlogon notification package: loads " + entryTarget(entry) + L" into the sign-in process";
    entry.flags |= EntryFlag::fixedState;
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::wstring>& windowsScreenSavers() {
  static const std::vector<std::wstring> names = {L"bubbles.scr", L"mystify.scr", L"photoscreensaver.scr",
                                                  L"ribbons.scr", L"scrnsave.scr", L"sstext3d.scr"};
  return names;
}

// Both the folder and the file name have to fit. With the two system folders passed in,
// C:\Windows\System32\ribbons.scr passes, while a ribbons.scr in a user's folder does not.
bool isWindowsScreenSaver(const std::wstring& path, const std::wstring& folderA, const std::wstring& folderB) {
  std::wstring t = unquoteAll(path);
  // The folders are compared as text, so forward slashes have to be turned round first.
  for (wchar_t& c : t) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring folder = folderOf(t);
  if (!equalsNoCase(folder, folderA) && !equalsNoCase(folder, folderB)) return false;
  return inNameList(fileNameOf(t), windowsScreenSavers());
}

void scanWinlogon(Ctx& ctx) {
  const EntryScope scope = machineScope(false);
  // One row for each Winlogon value that is read the same way. The value name also forms the tag,
  // so the Taskman row gives Winlogon_Taskman. Rows with a default name the command Windows itself
  // puts there.
  struct Row {
    const wchar_t* value;
    CommandMode mode;
    const wchar_t* prefix;
    const wchar_t* suffix;
    const wchar_t* windowsDefault;
  };
  const Row rows[] = {
      {L"Taskman", CommandMode::Analysed, L"Runs ", L" as the task manager when the shell starts", nullptr},
      {L"AppSetup", CommandMode::Analysed, L"Runs ", L" at every sign-in", nullptr},
      {L"VMApplet", CommandMode::Analysed, L"Runs ", L" instead of the page file settings",
       L"SystemPropertiesPerformance.exe /pagefile"},
      {L"GinaDLL", CommandMode::Dll, L"Loads ", L" into the sign-in process", nullptr},
      {L"ShellInfrastructure", CommandMode::Analysed, L"Runs ", L" instead of sihost.exe at every sign-in",
       L"sihost.exe"},
  };
  for (const Row& row : rows) {
    scanValue(ctx, HKEY_LOCAL_MACHINE, kWinlogonKey, KEY_WOW64_64KEY, row.value, scope,
              pattern(std::wstring(L"Winlogon_") + row.value, row.value, L"Winlogon", row.mode,
                   says(row.prefix, row.suffix), row.windowsDefault));
  }
  scanNotifyPackages(ctx);
}

namespace {

// The policy shell is read once, while the cmd.exe and Office values are read for both the 64-bit
// and the 32-bit software keys.
void scanMachineValues(Ctx& ctx) {
  scanValue(ctx, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", KEY_WOW64_64KEY, L"Shell",
            machineScope(false), policyShellPattern());
  for (const bool view32 : {false, true}) {
    // The 32-bit pass spells out WOW6432Node, so the 64-bit view flag is right in both passes. The
    // suffix gives that pass its own tags, CmdAutoRun32 and OfficeTest32, and keeps its entries
    // apart.
    const std::wstring software = view32 ? L"SOFTWARE\\WOW6432Node" : L"SOFTWARE";
    const std::wstring suffix = view32 ? L"32" : L"";
    scanValue(ctx, HKEY_LOCAL_MACHINE, software + kCommandProcessor, KEY_WOW64_64KEY, L"AutoRun",
              machineScope(view32), cmdAutoRunPattern(L"CmdAutoRun" + suffix));
    scanValue(ctx, HKEY_LOCAL_MACHINE, software + kOfficeTest, KEY_WOW64_64KEY, L"", machineScope(view32),
              officeTestPattern(L"OfficeTest" + suffix, view32));
  }
}

// Reads one user's values below HKEY_USERS, with the SID as the first part of each path. No view
// flag is passed, and there is no second pass for a 32-bit view.
void scanValuesOfUser(Ctx& ctx, const userenv::UserHive& user) {
  const EntryScope scope = userScope(user);
  const std::wstring base = user.sid + L"\\";
  // Shared by the user's own setting and the policy setting. The payload has to be empty as well,
  // so a Windows screen saver that carries one is still reported. Both system folders are
  // accepted.
  auto screenSaverTest = [&ctx](const Entry& entry) {
    return entry.payload.empty() && isWindowsScreenSaver(entry.image, ctx.system32Dir, ctx.sysWow64Dir);
  };
  scanValue(ctx, HKEY_USERS, base + kPolicySystem, 0, L"Shell", scope, policyShellPattern());
  scanValue(ctx, HKEY_USERS, base + L"Environment", 0, L"UserInitMprLogonScript", scope,
            pattern(L"LogonScript", L"UserInitMprLogonScript", L"Winlogon", CommandMode::Analysed,
                    says(L"Runs ", L" at every sign-in (logon script)")));
  scanValue(ctx, HKEY_USERS, base + L"Software" + kCommandProcessor, 0, L"AutoRun", scope,
            cmdAutoRunPattern(L"CmdAutoRun"));
  HijackPattern screenSaver = pattern(L"Screensaver", L"SCRNSAVE.EXE", L"Screensaver", CommandMode::Analysed,
                                      says(L"Runs ", L" as the screen saver"));
  screenSaver.isWindowsOwn = screenSaverTest;
  scanValue(ctx, HKEY_USERS, base + L"Control Panel\\Desktop", 0, L"SCRNSAVE.EXE", scope, screenSaver);
  // The policy value has its own tag, so a user with both settings gets two entries that can be
  // told apart.
  HijackPattern policySaver = pattern(L"Screensaver_Policy", L"SCRNSAVE.EXE", L"Screensaver", CommandMode::Analysed,
                                      says(L"Policy: runs ", L" as the screen saver"));
  policySaver.isWindowsOwn = screenSaverTest;
  scanValue(ctx, HKEY_USERS, base + L"Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop", 0,
            L"SCRNSAVE.EXE", scope, policySaver);
  scanValue(ctx, HKEY_USERS, base + L"Software" + kOfficeTest, 0, L"", scope, officeTestPattern(L"OfficeTest", false));
}

}  // namespace

// Despite its name it also reads the machine's single values. Machine and users are each scanned
// only if the current scan asks for them.
void scanUserValues(Ctx& ctx) {
  if (scanWantsMachine()) scanMachineValues(ctx);
  for (const userenv::UserHive& user : ctx.users) {
    if (scanWantsUser(user.sid)) scanValuesOfUser(ctx, user);
  }
}

}  // namespace corvantis::autostart
