// What the Session Manager starts at boot, the setup command line, AppCert and AppInit DLLs, and
// the .NET profiler variables of the machine's and each user's environment.
#include "autostart/cmdline/locations.h"
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Both paths are relative to HKEY_LOCAL_MACHINE. Neither ends in a backslash, so code that appends
// a subkey such as AppCertDlls or Environment has to supply the separator itself.
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kSetup[] = L"SYSTEM\\Setup";

// Pairs a list value with the words that follow the program name in its description. The name is
// used twice, as the registry value to read and as the tag of the entries found in it.
struct BootList {
  const wchar_t* name;
  const wchar_t* suffix;
};

const BootList kBootLists[] = {
    {L"BootExecute", L" at boot, before Windows starts its services"},
    {L"SetupExecute", L" at boot, before Windows starts its services (setup)"},
    {L"Execute", L" at boot, before Windows starts its services"},
    {L"S0InitialCommand", L" at boot, in session 0"},
    {L"BootExecuteNoPnpSync", L" at boot, before Windows starts its services"},
    {L"SetupExecuteNoPnpSync", L" at boot, before Windows starts its services (setup)"},
    {L"PlatformExecute", L" at boot, before Windows starts its services"},
};

// The order matters to scanClrProfiler: the plain path comes first and the 64-bit one last, so the
// last can replace an earlier path. resolveHijackSource in source.cpp spells out the same five
// names, so a change here has to be made there too.
const wchar_t* const kProfilerSuffixes[] = {L"ENABLE_PROFILING", L"PROFILER", L"PROFILER_PATH", L"PROFILER_PATH_32",
                                            L"PROFILER_PATH_64"};

// Fills in one boot item. With "autocheck autochk *" the first word is dropped, "autochk" is cut
// off at the next space, and autochk.exe is what gets looked up. The command keeps the untouched
// item, because that is the text the registry holds.
void completeBootItem(const Ctx& ctx, const std::wstring& suffix, Entry& entry, const std::wstring& item) {
  entry.command = item;
  std::wstring t = trim(item);
  // The 10 is the length of "autocheck " with its space. The second trim copes with extra spaces
  // between the two words.
  if (startsWithNoCase(t, L"autocheck ")) t = trim(t.substr(10));
  std::wstring program = t.substr(0, t.find(L' '));
  // Looks for a dot in the file name alone, so a dot in a folder name does not stop .exe from
  // being added.
  if (!program.empty() && fileNameOf(program).find(L'.') == std::wstring::npos) program += L".exe";
  entry.image = resolveDllPath(ctx, program, std::wstring(), false, false);
  entry.flags |= locationFlags(entry.image, std::wstring());
  entry.detail = L"Runs " + fileNameOf(entry.image) + suffix;
}

// Windows' own setup command while setup is really under way.
bool isSetupInProgressCommand(const Ctx& ctx, const Entry& entry) {
  RegKey key;
  if (openKey(key, HKEY_LOCAL_MACHINE, kSetup, KEY_QUERY_VALUE, KEY_WOW64_64KEY, 0) != ERROR_SUCCESS) return false;
  // The results of both reads are ignored, so these zeros decide when a read leaves its variable
  // alone, and the command then does not count as Windows' own.
  std::uint32_t setup = 0;
  std::uint32_t oobe = 0;
  readNumberValue(key.get(), L"SystemSetupInProgress", setup);
  readNumberValue(key.get(), L"OOBEInProgress", oobe);
  // One flag at 1 is enough. The command itself is looked at only after that, so the same command
  // outside setup is still not taken for Windows' own.
  if (setup != 1 && oobe != 1) return false;
  return isWindowsSetupCommand(userenv::expandFor(entry.command, std::wstring()), ctx.system32Dir);
}

// Picks the first DLL of a list split by spaces or commas. From a.dll,b.dll it returns a.dll; a
// quoted first item may contain spaces and ends at its closing quote. With no closing quote the
// rest of the text is taken, and a blank value gives an empty string.
std::wstring firstAppInitDll(const std::wstring& value) {
  const std::wstring v = trim(value);
  if (!v.empty() && v[0] == L'"') {
    const std::size_t close = v.find(L'"', 1);
    return close == std::wstring::npos ? v.substr(1) : v.substr(1, close - 1);
  }
  return v.substr(0, v.find_first_of(L" ,"));
}

}  // namespace

// Compares the start only, so autochk with other arguments passes as well. The compared text ends
// in a space, which keeps out a longer program name such as autochkx.
bool isAutocheckItem(const std::wstring& item) {
  const std::wstring t = toLower(unquoteAll(item));
  return t == L"autocheck autochk *" || t.rfind(L"autocheck autochk ", 0) == 0;
}

// Picks the test by the name of the value the item came from, and also covers the LSA lists and
// StartupPrograms. Blank items count as Windows' own. A value not named here, such as SetupExecute
// or Execute, has no accepted items, so whatever it holds is reported.
bool isWindowsBootItem(const std::wstring& valueName, const std::wstring& item) {
  if (unquoteAll(item).empty()) return true;
  if (equalsNoCase(valueName, L"BootExecute") || equalsNoCase(valueName, L"BootExecuteNoPnpSync")) {
    return isAutocheckItem(item);
  }
  if (equalsNoCase(valueName, L"Authentication Packages") || equalsNoCase(valueName, L"Security Packages") ||
      equalsNoCase(valueName, L"Notification Packages")) {
    return isWindowsLsaPackage(valueName, item);
  }
  if (equalsNoCase(valueName, L"StartupPrograms")) return inNameList(item, {L"rdpclip"});
  return false;
}

// Compares only the program part, so arguments play no role. The program has to be
// oobe\windeploy.exe or oobe\setup.exe, either in that relative form or directly below the given
// system folder; the same file name elsewhere fails.
bool isWindowsSetupCommand(const std::wstring& command, const std::wstring& system32Folder) {
  const std::wstring t = trim(command);
  std::wstring program;
  if (!t.empty() && t[0] == L'"') {
    const std::size_t close = t.size() < 2 ? std::wstring::npos : t.find(L'"', 1);
    // Without a closing quote the end of the program is unknown, so the command is not accepted.
    if (close == std::wstring::npos) return false;
    program = t.substr(1, close - 1);
  } else {
    program = t.substr(0, t.find(L' '));
  }
  // Forward slashes are turned round first, because the comparison below works on text and not on
  // resolved paths.
  for (wchar_t& c : program) {
    if (c == L'/') c = L'\\';
  }
  for (const wchar_t* known : {L"oobe\\windeploy.exe", L"oobe\\setup.exe"}) {
    if (equalsNoCase(program, known) || equalsNoCase(program, system32Folder + L"\\" + known)) return true;
  }
  return false;
}

namespace {

void scanMachineSessionManager(Ctx& ctx) {
  const EntryScope scope = machineScope(false);
  for (const BootList& list : kBootLists) {
    ListPattern pattern;
    pattern.tag = list.name;
    pattern.group = L"Session Manager";
    // The name and the suffix are copied into strings that the two callbacks capture by value, so
    // the callbacks do not depend on variables of this loop pass.
    const std::wstring valueName = list.name;
    pattern.isWindowsItem = [valueName](const std::wstring& item) { return isWindowsBootItem(valueName, item); };
    const std::wstring suffix = list.suffix;
    pattern.complete = [&ctx, suffix](Entry& entry, const std::wstring& item) {
      completeBootItem(ctx, suffix, entry, item);
    };
    scanListValue(ctx, HKEY_LOCAL_MACHINE, kSessionManager, list.name, scope, pattern);
  }

  HijackPattern setup;
  setup.tag = L"SetupCmdLine";
  setup.item = L"CmdLine";
  setup.group = L"Session Manager";
  setup.commandMode = CommandMode::Analysed;
  setup.windowsDefault = L"";
  setup.describe = says(L"Runs ", L" at startup while Windows Setup is pending");
  setup.isWindowsOwn = [&ctx](const Entry& entry) { return isSetupInProgressCommand(ctx, entry); };
  scanValue(ctx, HKEY_LOCAL_MACHINE, kSetup, KEY_WOW64_64KEY, L"CmdLine", scope, setup);

  const std::wstring appCert = std::wstring(kSessionManager) + L"\\AppCertDlls";
  scanKeyValues(
      ctx, HKEY_LOCAL_MACHINE, appCert, KEY_WOW64_64KEY, entryKeyPrefix(Kind::Hijacks, L"AppCert"),
      [&](const std::wstring& name, const std::wstring& text, bool switchedOff) {
        Entry entry =
            makeHijackEntry(L"AppCert", scope, name, name, regPathText(HKEY_LOCAL_MACHINE, appCert), L"AppCert DLLs");
        setEntryCommand(ctx, entry, text, false, false);
        entry.detail = L"Loads " + entryTarget(entry) + L" into every program that starts another program";
        // A switched off value still becomes an entry, only with the disabled flag, so that it
        // stays visible in the list.
        if (switchedOff) entry.flags |= EntryFlag::disabled;
        ctx.add(std::move(entry));
      },
      false);

  // The machine's environment variables live under the Session Manager key, which is why the
  // profiler scan is called from here. The users' variables go through the same function in
  // scanSessionManager.
  scanClrProfiler(ctx, HKEY_LOCAL_MACHINE, std::wstring(kSessionManager) + L"\\Environment", KEY_WOW64_64KEY, scope);
}

}  // namespace

// The machine part and each user's part are asked for separately, so a scan can cover one without
// the other. User hives are opened by SID below HKEY_USERS with no view flag.
void scanSessionManager(Ctx& ctx) {
  if (scanWantsMachine()) scanMachineSessionManager(ctx);
  for (const userenv::UserHive& user : ctx.users) {
    if (scanWantsUser(user.sid)) scanClrProfiler(ctx, HKEY_USERS, user.sid + L"\\Environment", 0, userScope(user));
  }
}

void scanAppInit(Ctx& ctx) {
  // The second pass names WOW6432Node in the path itself, so both passes can open their key
  // through the 64-bit view.
  for (const bool view32 : {false, true}) {
    const std::wstring tag = view32 ? L"AppInit32" : L"AppInit";
    const std::wstring key = view32 ? L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows"
                                    : L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, tag)});
    RegKey windowsKey;
    if (!ctx.openKeyOrReport(windowsKey, HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY)) continue;
    std::wstring value;
    bool switchedOff = false;
    if (!readValueOrSwitchedOff(windowsKey.get(), L"AppInit_DLLs", value, switchedOff) || trim(value).empty()) continue;
    std::uint32_t load = 0;
    readNumberValue(windowsKey.get(), L"LoadAppInit_DLLs", load);
    Entry entry = makeHijackEntry(tag, machineScope(view32), L"AppInit_DLLs", L"AppInit_DLLs",
                                  regPathText(HKEY_LOCAL_MACHINE, key), L"AppInit DLLs");
    // Only the first DLL is used to find the file, while the command then gets the whole value
    // back. The assignment has to come second, or the other DLLs in the list would be lost from
    // the entry.
    setEntryCommand(ctx, entry, firstAppInitDll(value), false, view32);
    entry.command = value;
    entry.detail = L"Loads " + entryTarget(entry) + L" into every program that uses user32.dll";
    // The entry is reported even when Windows would not load the DLL; only the text says so. A
    // load value that was never read stays 0 and counts as inactive.
    if (load != 1) entry.detail += L" (inactive: LoadAppInit_DLLs is not 1)";
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

// Merges the variables of one environment into at most two entries, one for COR_ and one for
// CORECLR_. Each entry is named after its PROFILER variable, whichever of the variables are really
// present.
void scanClrProfiler(Ctx& ctx, HKEY root, const std::wstring& key, REGSAM view, const EntryScope& scope) {
  Ctx::LocationScope location(ctx, {entryKey(Kind::Hijacks, L"ClrProfiler", scope.sid)});
  RegKey environment;
  if (!ctx.openKeyOrReport(environment, root, key, view)) return;
  for (const wchar_t* prefix : {L"COR_", L"CORECLR_"}) {
    std::wstring joined;
    std::wstring enable;
    std::wstring clsid;
    std::wstring path;
    bool normalSeen = false;
    bool switchedOffSeen = false;
    bool profilerSeen = false;
    for (const wchar_t* suffix : kProfilerSuffixes) {
      const std::wstring name = std::wstring(prefix) + suffix;
      std::wstring value;
      bool switchedOff = false;
      if (!readValueOrSwitchedOff(environment.get(), name, value, switchedOff) || trim(value).empty()) continue;
      if (!joined.empty()) joined += L"; ";
      // Builds the command shown to the user, for example COR_ENABLE_PROFILING=1;
      // COR_PROFILER_PATH=C:\x.dll. Switched off values are included.
      joined += name + L"=" + trim(value);
      const std::wstring which = suffix;
      if (which == L"ENABLE_PROFILING") {
        // A switched off enable value is left out, so the profiler is later described as inactive.
        // The enable value alone never produces an entry, because the loop moves on before
        // profilerSeen is set.
        if (!switchedOff) enable = trim(value);
        continue;
      }
      profilerSeen = true;
      (switchedOff ? switchedOffSeen : normalSeen) = true;
      if (which == L"PROFILER") {
        clsid = trim(value);
      } else if (path.empty() || which == L"PROFILER_PATH_64") {
        // The first path found is kept until a 64-bit one replaces it. With only the 32-bit and
        // 64-bit values set, the 32-bit path is stored first and then overwritten.
        path = value;
      }
    }
    if (!profilerSeen) continue;
    const std::wstring itemName = std::wstring(prefix) + L"PROFILER";
    Entry entry = makeHijackEntry(L"ClrProfiler", scope, itemName, itemName, regPathText(root, key), L".NET profiler");
    // A path wins over the class ID. The COM registration is searched only when there is no path
    // and the ID has the form of a GUID.
    if (!trim(path).empty()) {
      setEntryCommand(ctx, entry, path, false, false);
    } else if (isGuidString(clsid)) {
      std::wstring server;
      std::wstring description;
      // The user's own classes come first and the machine's are a fallback, since a per-user
      // registration takes precedence in COM.
      if (!scope.sid.empty()) {
        readClsidServer(ctx, HKEY_USERS, scope.sid + L"_Classes", clsid, scope.sid, server, description, false);
      }
      if (server.empty()) {
        readClsidServer(ctx, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes", clsid, scope.sid, server, description, false);
      }
      entry.image = server;
      entry.flags |= locationFlags(server, scope.sid);
    }
    entry.command = joined;
    entry.detail = entry.image.empty() ? std::wstring(L"Every .NET program loads this profiler")
                                       : L"Every .NET program loads " + entryTarget(entry) + L" as a profiler";
    // The entry is disabled only if all its profiler values are switched off; one live value keeps
    // it enabled. The inactive note is added only to entries that are not disabled.
    if (switchedOffSeen && !normalSeen) {
      entry.flags |= EntryFlag::disabled;
    } else if (enable != L"1") {
      entry.detail += L" (inactive: " + std::wstring(prefix) + L"ENABLE_PROFILING is not 1)";
    }
    ctx.add(std::move(entry));
  }
}

}  // namespace corvantis::autostart
