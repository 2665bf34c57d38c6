/*
 * Holds the fixed table of places where autostart hijacks can sit, and the functions that look
 * rows up and turn their path templates into real paths. A tag leads through findLocation to a row
 * and a flag for the 32-bit view; that flag, together with the row's templates and the names of
 * the concrete entry, is what expandLocationTemplate takes. Some rows also point to a getter for a
 * list of Windows' own file names. The table and the lists are constant, so pointers and
 * references to them stay valid while the program runs.
 */
#include "autostart/hijacks/catalogue.h"

#include <array>

#include "core/text.h"

namespace corvantis::autostart {

namespace {

using T = HijackSourceType;
using S = HijackShape;

// One-letter aliases keep the table rows short. A row joins them with bitwise or, and readers test
// them with bitwise and, so the underlying flags need separate bits.
constexpr std::uint32_t M = HijackLocationFlag::MachineScope;
constexpr std::uint32_t U = HijackLocationFlag::UserScope;
constexpr std::uint32_t C = HijackLocationFlag::UserClassesHive;
// Lets findLocation accept the row's tag with "32" appended: "AppInit32" resolves because AppInit
// carries this flag, while "BootExecute32" does not resolve.
constexpr std::uint32_t W = HijackLocationFlag::Has32BitTwin;
constexpr std::uint32_t A = HijackLocationFlag::AlwaysWarns;
// Goes with rows that name a machine key to watch and whose entries can lie deeper than that key:
// IFEO_Debugger watches kIfeoKey, but its value sits one level further down, in the key named by
// {key}.
constexpr std::uint32_t R = HijackLocationFlag::WatchSubtree;
constexpr std::uint32_t K = HijackLocationFlag::KeyRenameToggle;

// These are templates, not registry paths: the names in braces have to go through
// expandLocationTemplate before the text can be used to open a key.
constexpr const wchar_t* kIfeoKey = L"{nt}\\Image File Execution Options";
// Extends kIfeoKey by the entry's own key name. Rows use this one as the place of the value and
// kIfeoKey as the place to watch, so the two must keep the same beginning.
constexpr const wchar_t* kIfeoItem = L"{nt}\\Image File Execution Options\\{key}";
constexpr const wchar_t* kWinlogon = L"{nt}\\Winlogon";
constexpr const wchar_t* kSessionManager = L"{sm}";
constexpr const wchar_t* kLsa = L"{ctl}\\Lsa";

// A row of the common shape: no Windows default, no separator, no own items, no item value.
constexpr HijackLocation row(const wchar_t* tag, T type, std::uint32_t flags, S shape, const wchar_t* machineKey,
                             const wchar_t* userKey, const wchar_t* valueName, const wchar_t* machineWatch,
                             const wchar_t* userWatch) {
  // The values are matched by position, so this order must follow the fields of HijackLocation. A
  // null machineKey or userKey means the row has no path on that side, and expandLocationTemplate
  // turns such a null into an empty string. The last four values are the ones the helpers below
  // can replace.
  return HijackLocation{tag, type, flags, shape, machineKey, userKey, valueName, machineWatch, userWatch,
                        nullptr, 0, nullptr, nullptr};
}

// The row arrives by value, so the change is made to a copy that is then returned. That is what
// allows the helpers to be wrapped around row() inside the table's initialiser. Without this call
// windowsDefault stays null, which keeps "no default known" apart from a default that is given.
constexpr HijackLocation withDefault(HijackLocation location, const wchar_t* windowsDefault) {
  location.windowsDefault = windowsDefault;
  return location;
}

// Only the getter's address is stored; it is not called here, so the name lists are not built
// while the table is being set up. itemValue may be null, as for NetSh, whereas the print and time
// provider rows pass "Driver" or "DllName".
constexpr HijackLocation withOwnItems(HijackLocation location, ItemListGetter items, const wchar_t* itemValue) {
  location.windowsOwnItems = items;
  location.itemValue = itemValue;
  return location;
}

// For a list kept as one string with a dividing character, such as the comma of
// TS_StartupPrograms. Rows that skip this helper keep the separator 0 from row().
constexpr HijackLocation withSeparator(HijackLocation location, wchar_t separator) {
  location.separator = separator;
  return location;
}

// Order matters: lookups take the first match and the watch list follows the table.
const std::array<HijackLocation, 63> kCatalogue = {
    row(L"IFEO_Debugger", T::OneValue, M | W | A | R, S::KeyName, kIfeoItem, nullptr, L"Debugger", kIfeoKey, nullptr),
    row(L"IFEO_Verifier", T::OneValue, M | W | A | R, S::KeyName, kIfeoItem, nullptr, L"VerifierDlls", kIfeoKey,
        nullptr),
    row(L"IFEO_FilterDebugger", T::OneValue, M | W | A | R, S::TwoKeyNames,
        L"{nt}\\Image File Execution Options\\{a}\\{b}", nullptr, L"Debugger", kIfeoKey, nullptr),
    row(L"SilentExit", T::OneValue, M | W | A | R, S::KeyName, L"{nt}\\SilentProcessExit\\{key}", nullptr,
        L"MonitorProcess", L"{nt}\\SilentProcessExit", nullptr),
    row(L"Winlogon_Taskman", T::OneValue, M | A, S::AnyName, kWinlogon, nullptr, L"Taskman", kWinlogon, nullptr),
    row(L"Winlogon_AppSetup", T::OneValue, M | A, S::AnyName, kWinlogon, nullptr, L"AppSetup", kWinlogon, nullptr),
    row(L"Winlogon_GinaDLL", T::OneValue, M | A, S::AnyName, kWinlogon, nullptr, L"GinaDLL", kWinlogon, nullptr),
    withDefault(row(L"Winlogon_VMApplet", T::OneValue, M | A, S::AnyName, kWinlogon, nullptr, L"VMApplet", kWinlogon,
                    nullptr),
                L"SystemPropertiesPerformance.exe /pagefile"),
    withDefault(row(L"Winlogon_ShellInfrastructure", T::OneValue, M | A, S::AnyName, kWinlogon, nullptr,
                    L"ShellInfrastructure", kWinlogon, nullptr),
                L"sihost.exe"),
    row(L"Policy_Shell", T::OneValue, M | U | A, S::AnyName, L"{cv}\\Policies\\System", L"{ucv}\\Policies\\System",
        L"Shell", L"{cv}\\Policies\\System", L"{ucv}\\Policies\\System"),
    row(L"CmdAutoRun", T::OneValue, M | U | W | A, S::AnyName, L"{sw}\\Microsoft\\Command Processor",
        L"Software\\Microsoft\\Command Processor", L"AutoRun", L"{sw}\\Microsoft\\Command Processor",
        L"Software\\Microsoft\\Command Processor"),
    row(L"OfficeTest", T::OneValue, M | U | W | A, S::AnyName, L"{sw}\\Microsoft\\Office test\\Special\\Perf",
        L"Software\\Microsoft\\Office test\\Special\\Perf", L"", nullptr, nullptr),
    row(L"LogonScript", T::OneValue, U | A, S::AnyName, nullptr, L"Environment", L"UserInitMprLogonScript", nullptr,
        L"Environment"),
    row(L"Screensaver", T::OneValue, U | A, S::AnyName, nullptr, L"Control Panel\\Desktop", L"SCRNSAVE.EXE", nullptr,
        nullptr),
    row(L"Screensaver_Policy", T::OneValue, U | A, S::AnyName, nullptr,
        L"Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop", L"SCRNSAVE.EXE", nullptr, nullptr),
    row(L"ClrProfiler", T::ValueGroup, M | U | A, S::ClrProfilerName, L"{sm}\\Environment", L"Environment", nullptr,
        L"{sm}\\Environment", L"Environment"),
    withDefault(row(L"SetupCmdLine", T::OneValue, M | A, S::AnyName, L"SYSTEM\\Setup", nullptr, L"CmdLine", nullptr,
                    nullptr),
                L""),
    row(L"AppInit", T::OneValue, M | W | A, S::AnyName, L"{nt}\\Windows", nullptr, L"AppInit_DLLs", L"{nt}\\Windows",
        nullptr),
    withDefault(row(L"TS_InitialProgram", T::OneValue, M | A, S::AnyName, L"{ctl}\\Terminal Server\\WinStations\\RDP-Tcp",
                    nullptr, L"InitialProgram", nullptr, nullptr),
                L""),
    withDefault(row(L"Assoc_Machine", T::OneValue, M | A, S::ProgramClass, L"SOFTWARE\\Classes\\{key}\\shell\\open\\command",
                    nullptr, L"", nullptr, nullptr),
                L"\"%1\" %*"),
    row(L"AppCert", T::ValueInKey, M | A | R, S::AnyName, L"{sm}\\AppCertDlls", nullptr, L"{key}", L"{sm}\\AppCertDlls",
        nullptr),
    withOwnItems(row(L"NetSh", T::ValueInKey, M | W | R, S::AnyName, L"{sw}\\Microsoft\\NetSh", nullptr, L"{key}",
                     L"{sw}\\Microsoft\\NetSh", nullptr),
                 &windowsNetshHelpers, nullptr),
    row(L"TS_Run", T::ValueInKey, M | A | R, S::AnyName, L"{ts}\\Run", nullptr, L"{key}", L"{ts}", nullptr),
    row(L"TS_RunOnce", T::ValueInKey, M | A | R, S::AnyName, L"{ts}\\RunOnce", nullptr, L"{key}", L"{ts}", nullptr),
    row(L"TS_RunOnceEx", T::ValueInKey, M | A | R, S::SubkeyAndValue, L"{ts}\\RunOnceEx\\{a}", nullptr, L"{b}", L"{ts}",
        nullptr),
    row(L"Explorer_SSODL", T::ValueInKey, M | W | R, S::AnyName, L"{cv}\\ShellServiceObjectDelayLoad", nullptr,
        L"{key}", L"{cv}\\ShellServiceObjectDelayLoad", nullptr),
    row(L"Explorer_SharedTaskScheduler", T::ValueInKey, M | W | R, S::AnyName, L"{cv}\\Explorer\\SharedTaskScheduler",
        nullptr, L"{key}", L"{cv}\\Explorer\\SharedTaskScheduler", nullptr),
    row(L"Explorer_ShellExecuteHooks", T::ValueInKey, M | W | R, S::AnyName, L"{cv}\\Explorer\\ShellExecuteHooks",
        nullptr, L"{key}", L"{cv}\\Explorer\\ShellExecuteHooks", nullptr),
    row(L"BootExecute", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"BootExecute", kSessionManager,
        nullptr),
    row(L"SetupExecute", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"SetupExecute", kSessionManager,
        nullptr),
    row(L"Execute", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"Execute", kSessionManager, nullptr),
    row(L"S0InitialCommand", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"S0InitialCommand",
        kSessionManager, nullptr),
    row(L"BootExecuteNoPnpSync", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"BootExecuteNoPnpSync",
        kSessionManager, nullptr),
    row(L"SetupExecuteNoPnpSync", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"SetupExecuteNoPnpSync",
        kSessionManager, nullptr),
    row(L"PlatformExecute", T::ListItem, M | A, S::AnyName, kSessionManager, nullptr, L"PlatformExecute",
        kSessionManager, nullptr),
    row(L"LSA_Authentication", T::ListItem, M, S::AnyName, kLsa, nullptr, L"Authentication Packages", kLsa, nullptr),
    row(L"LSA_Security", T::ListItem, M, S::AnyName, kLsa, nullptr, L"Security Packages", kLsa, nullptr),
    row(L"LSA_Notification", T::ListItem, M, S::AnyName, kLsa, nullptr, L"Notification Packages", kLsa, nullptr),
    row(L"LSA_OSConfig", T::ListItem, M, S::AnyName, L"{ctl}\\Lsa\\OSConfig", nullptr, L"Security Packages",
        L"{ctl}\\Lsa\\OSConfig", nullptr),
    withSeparator(row(L"TS_StartupPrograms", T::ListItem, M | A, S::AnyName, L"{ctl}\\Terminal Server\\Wds\\rdpwd",
                      nullptr, L"StartupPrograms", nullptr, nullptr),
                  L','),
    row(L"Winlogon_Notify", T::Key, M | A | R, S::KeyName, L"{nt}\\Winlogon\\Notify", nullptr, L"{key}",
        L"{nt}\\Winlogon\\Notify", nullptr),
    withOwnItems(row(L"PrintMonitor", T::Key, M | R, S::KeyName, L"{ctl}\\Print\\Monitors", nullptr, L"{key}",
                     L"{ctl}\\Print\\Monitors", nullptr),
                 &windowsPrintMonitors, L"Driver"),
    withOwnItems(row(L"PrintProcessor", T::Key, M | R, S::KeyName,
                     L"{ctl}\\Print\\Environments\\Windows x64\\Print Processors", nullptr, L"{key}",
                     L"{ctl}\\Print\\Environments\\Windows x64\\Print Processors", nullptr),
                 &windowsPrintProcessors, L"Driver"),
    withOwnItems(row(L"TimeProvider", T::Key, M | R, S::KeyName,
                     L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders", nullptr, L"{key}",
                     L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders", nullptr),
                 &windowsTimeProviders, L"DllName"),
    row(L"COM_UserShadow", T::Key, U | C | W, S::Guid, nullptr, L"{wow}CLSID", L"{key}", nullptr, L"CLSID"),
    row(L"Assoc_User", T::Key, U | C | A | K, S::OpenClass, nullptr, L"{key}\\shell\\open", L"command", nullptr,
        nullptr),
    row(L"Explorer_SSO", T::Key, M | W | R, S::Guid, L"{cv}\\Explorer\\ShellServiceObjects", nullptr, L"{key}",
        L"{cv}\\Explorer\\ShellServiceObjects", nullptr),
    row(L"Explorer_BHO", T::Key, M | W | R, S::Guid, L"{cv}\\Explorer\\Browser Helper Objects", nullptr, L"{key}",
        L"{cv}\\Explorer\\Browser Helper Objects", nullptr),
    row(L"GP_Startup", T::Key, M, S::TwoKeyNames, L"{cv}\\Group Policy\\Scripts\\Startup\\{a}", nullptr, L"{b}",
        nullptr, nullptr),
    row(L"GP_Shutdown", T::Key, M, S::TwoKeyNames, L"{cv}\\Group Policy\\Scripts\\Shutdown\\{a}", nullptr, L"{b}",
        nullptr, nullptr),
    row(L"GP_Logon", T::Key, U, S::TwoKeyNames, nullptr, L"{ucv}\\Group Policy\\Scripts\\Logon\\{a}", L"{b}", nullptr,
        nullptr),
    row(L"GP_Logoff", T::Key, U, S::TwoKeyNames, nullptr, L"{ucv}\\Group Policy\\Scripts\\Logoff\\{a}", L"{b}",
        nullptr, nullptr),
    row(L"PS_Profile", T::File, M | W, S::PowerShellProfile, L"{system}\\WindowsPowerShell\\v1.0", nullptr, nullptr,
        nullptr, nullptr),
    row(L"PS_Profile7", T::File, M, S::PowerShellProfile, L"%ProgramFiles%\\PowerShell\\7", nullptr, nullptr, nullptr,
        nullptr),
    row(L"PS_ProfileUser", T::File, U, S::PowerShellProfile, nullptr, L"{Personal}\\WindowsPowerShell", nullptr,
        nullptr, nullptr),
    row(L"PS_ProfileUser7", T::File, U, S::PowerShellProfile, nullptr, L"{Personal}\\PowerShell", nullptr, nullptr,
        nullptr),
    row(L"Office_WordStartup", T::File, U, S::OfficeStartupFile, nullptr, L"{AppData}\\Microsoft\\Word\\STARTUP",
        nullptr, nullptr, nullptr),
    row(L"Office_ExcelStartup", T::File, U, S::OfficeStartupFile, nullptr, L"{AppData}\\Microsoft\\Excel\\XLSTART",
        nullptr, nullptr, nullptr),
    row(L"WMI", T::WmiSubscription, M, S::WmiBinding, L"root\\subscription", nullptr, nullptr, nullptr, nullptr),
    row(L"WMI_Default", T::WmiSubscription, M, S::WmiBinding, L"root\\default", nullptr, nullptr, nullptr, nullptr),
    row(L"Accessibility", T::Unchangeable, M | A, S::AnyName, nullptr, nullptr, nullptr, nullptr, nullptr),
    row(L"Winsock_Protocol", T::Unchangeable, M | W, S::AnyName, nullptr, nullptr, nullptr, nullptr, nullptr),
    row(L"Winsock_NameSpace", T::Unchangeable, M | W, S::AnyName, nullptr, nullptr, nullptr, nullptr, nullptr),
};

// Paths here carry no root key and no trailing backslash; the templates supply the backslash, as
// in "{nt}\Winlogon". The 32-bit variants reach the other registry view by spelling WOW6432Node in
// the path, so each pair must differ in that part alone.
constexpr wchar_t kNt[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kNt32[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kCv[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr wchar_t kCv32[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion";
// Meant for templates in a row's user column. It has no 32-bit variant, so {ucv} gives the same
// path for both views.
constexpr wchar_t kUcv[] = L"Software\\Microsoft\\Windows\\CurrentVersion";
// Windows keeps no separate 32-bit copy of the SYSTEM hive, so this path and kSm need no
// WOW6432Node form.
constexpr wchar_t kCtl[] = L"SYSTEM\\CurrentControlSet\\Control";
constexpr wchar_t kSm[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The two literals join into one path, with the break falling after a backslash. "{ts}\Run"
// therefore ends in "Windows\CurrentVersion\Run" below the Terminal Server install area. The rows
// that use it do not carry the 32-bit flag.
constexpr wchar_t kTs[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
    L"CurrentVersion";

}  // namespace

// A view of the table itself, in table order and without copying. Callers may keep pointers to its
// rows.
std::span<const HijackLocation> locationCatalogue() { return kCatalogue; }

// Compares tags exactly, case included, and gives back a pointer into the table plus whether the
// 32-bit view is meant. Each row needs a tag that is not null, so the array size has to match the
// number of rows: a larger size would add rows with a null tag, which must not be compared with a
// string.
LocationMatch findLocation(const std::wstring& tag) {
  for (const HijackLocation& location : kCatalogue) {
    if (tag == location.tag) return {&location, false};
  }
  // Tried only after no full tag matched, so a row whose own tag ended in "32" would win over the
  // twin of a shorter one. Asking for more than two characters keeps the remaining base from being
  // empty.
  if (tag.size() > 2 && tag.compare(tag.size() - 2, 2, L"32") == 0) {
    const std::wstring base = tag.substr(0, tag.size() - 2);
    for (const HijackLocation& location : kCatalogue) {
      if ((location.flags & HijackLocationFlag::Has32BitTwin) && base == location.tag) return {&location, true};
    }
  }
  // An unknown tag, or a "32" tag whose base row lacks the flag, ends here with a
  // default-constructed match.
  return {};
}

// The list is built on the first call and shared afterwards; the language makes that first
// construction safe across threads. Entries are bare file names in lower case, without a folder,
// and additions should keep that form because this function does no normalising.
const std::vector<std::wstring>& windowsNetshHelpers() {
  static const std::vector<std::wstring> names = {
      L"ifmon.dll",    L"rasmontr.dll",  L"authfwcfg.dll", L"dhcpcmonitor.dll", L"dot3cfg.dll",   L"fwcfg.dll",
      L"hnetmon.dll",  L"netiohlp.dll",  L"nettrace.dll",  L"nshhttp.dll",      L"nshipsec.dll",  L"nshwfp.dll",
      L"rpcnsh.dll",   L"wcnnetsh.dll",  L"whhelper.dll",  L"wlancfg.dll",      L"wshelper.dll",  L"wwancfg.dll",
      L"peerdistsh.dll", L"p2pnetsh.dll", L"napmontr.dll", L"nshdnsclient.dll", L"netprofm.dll"};
  return names;
}

// Reached through the PrintMonitor row, which pairs this list with the value name "Driver". The
// names are DLL files, not the names of the monitor keys.
const std::vector<std::wstring>& windowsPrintMonitors() {
  static const std::vector<std::wstring> names = {L"localspl.dll", L"tcpmon.dll", L"usbmon.dll", L"wsdmon.dll",
                                                  L"apmon.dll",    L"appmon.dll", L"fxsmon.dll", L"pjlmon.dll"};
  return names;
}

const std::vector<std::wstring>& windowsPrintProcessors() {
  static const std::vector<std::wstring> names = {L"winprint.dll"};
  return names;
}

// Paired in the TimeProvider row with the value name "DllName", so an entry belongs here by its
// file name, not by the name of its provider key.
const std::vector<std::wstring>& windowsTimeProviders() {
  static const std::vector<std::wstring> names = {L"w32time.dll", L"vmictimeprovider.dll"};
  return names;
}

// Matches full tags only, without the "32" fallback of findLocation: "AppInit" succeeds,
// "AppInit32" returns false. On false, flags keeps whatever the caller had in it, so the result
// must be tested first.
bool hijackLocationFlagsOf(const std::wstring& tag, std::uint32_t& flags) {
  for (const HijackLocation& location : kCatalogue) {
    if (tag == location.tag) {
      flags = location.flags;
      return true;
    }
  }
  return false;
}

// Copies the pattern from left to right and replaces names in braces. For the 64-bit view
// "{sw}\Microsoft\NetSh" becomes "SOFTWARE\Microsoft\NetSh"; with view32 it becomes
// "SOFTWARE\WOW6432Node\Microsoft\NetSh". Inserted text goes straight to the output and is never
// scanned again, so a key that itself contains braces, such as a GUID, comes through unchanged.
std::wstring expandLocationTemplate(const wchar_t* pattern, bool view32, const std::wstring& key,
                                    const std::wstring& a, const std::wstring& b) {
  if (pattern == nullptr) return std::wstring();
  const std::wstring text = pattern;
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'{') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find(L'}', i + 1);
    if (close == std::wstring::npos) {
      // With no closing brace left, the opening one is ordinary text; stepping over it lets the
      // loop go on and end.
      out += text[i++];
      continue;
    }
    const std::wstring name = text.substr(i + 1, close - i - 1);
    if (name == L"nt") {
      out += view32 ? kNt32 : kNt;
    } else if (name == L"cv") {
      out += view32 ? kCv32 : kCv;
    } else if (name == L"sw") {
      out += view32 ? L"SOFTWARE\\WOW6432Node" : L"SOFTWARE";
    } else if (name == L"wow") {
      // Brings its own trailing backslash because it must vanish completely in the 64-bit view:
      // "{wow}CLSID" becomes "CLSID" or "Wow6432Node\CLSID".
      if (view32) out += L"Wow6432Node\\";
    } else if (name == L"ucv") {
      out += kUcv;
    } else if (name == L"ctl") {
      out += kCtl;
    } else if (name == L"sm") {
      out += kSm;
    } else if (name == L"ts") {
      out += kTs;
    } else if (name == L"key") {
      out += key;
    } else if (name == L"a") {
      out += a;
    } else if (name == L"b") {
      out += b;
    } else {
      // Unknown names are put back with their braces, so the folder names of the file rows, such
      // as {system}, {Personal} and {AppData}, survive this step. A mistyped placeholder likewise
      // stays visible in the result instead of disappearing.
      out += L'{' + name + L'}';
    }
    i = close + 1;
  }
  return out;
}

// Tells whether a template contains {nt}, {cv} or {sw}, each of which expands differently for the
// two views. The opening brace is part of the search text, so {ucv} is not mistaken for {cv}. A
// template with only {wow}, like the user key of COM_UserShadow, gives false, as does null.
bool templateHasViewPlaceholder(const wchar_t* pattern) {
  if (pattern == nullptr) return false;
  const std::wstring text = pattern;
  return text.find(L"{nt}") != std::wstring::npos || text.find(L"{cv}") != std::wstring::npos ||
         text.find(L"{sw}") != std::wstring::npos;
}

std::wstring hijackKey(const std::wstring& tag, const std::wstring& sid, const std::wstring& item) {
  // Registry and file names ignore case on Windows, so lowering the item gives one key for all
  // spellings: "Foo.exe" and "FOO.EXE" coincide. The tag and sid are handed to entryKey as they
  // came.
  return entryKey(Kind::Hijacks, tag, sid) + toLower(item);
}

}  // namespace corvantis::autostart
