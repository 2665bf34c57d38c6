/*
 * Builds the registry paths as strings at run time, during static initialization, some of them by
 * joining a shared parent path with a subkey. Beside them stand a fixed JSON text and two maps
 * that start empty for other code to fill. Texts with a leading backslash are suffixes to append
 * to a key. Code in another unit that reads any of these from its own static initializers could
 * run before they are built.
 */
#include "core/registry_texts.h"

namespace corvantis {

// Defined in one unit and in this order, so a composed path is made after the path it extends.
const std::wstring controlKey = L"SYSTEM\\CurrentControlSet\\Control";
// Spells out WOW6432Node, so a 64-bit process reaches the 32-bit keys without opening them with
// KEY_WOW64_32KEY.
const std::wstring currentVersionKey32 = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion";
const std::wstring currentVersionKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const std::wstring ntCurrentVersionKey32 = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion";
const std::wstring ntCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Gives SYSTEM\CurrentControlSet\Control\Session Manager. The Lsa, Print and RDP paths below hang
// on controlKey too, so an edit to it moves them all.
const std::wstring sessionManagerKey = controlKey + L"\\Session Manager";
const std::wstring terminalServerInstallKey =
    ntCurrentVersionKey + L"\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion";
const std::wstring userCurrentVersionKey = L"Software\\Microsoft\\Windows\\CurrentVersion";

// Without a leading backslash, unlike the suffixes, so the code that joins it to a software key
// must supply the separator.
const std::wstring shellExtensionsApprovedSubkey = L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const std::wstring shellExtensionsBlockedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked";
const std::wstring commandStoreShellKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CommandStore\\shell";
const std::wstring explorerPoliciesSubkey = L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const std::wstring classesKey = L"SOFTWARE\\Classes";
const std::wstring userShellExtensionsBlockedSuffix =
    L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked";

const std::wstring commandProcessorSuffix = L"\\Microsoft\\Command Processor";
const std::wstring imageFileExecutionOptionsSuffix = L"\\Image File Execution Options";
const std::wstring lsaKey = controlKey + L"\\Lsa";
const std::wstring classesKey32 = L"SOFTWARE\\WOW6432Node\\Classes";
const std::wstring machineClassesKey = L"SOFTWARE\\Classes";
const std::wstring officeTestSuffix = L"\\Microsoft\\Office test\\Special\\Perf";
const std::wstring printMonitorsKey = controlKey + L"\\Print\\Monitors";
const std::wstring printProcessorsKey = controlKey + L"\\Print\\Environments\\Windows x64\\Print Processors";
const std::wstring rdpTcpKey = controlKey + L"\\Terminal Server\\WinStations\\RDP-Tcp";
const std::wstring rdpwdKey = controlKey + L"\\Terminal Server\\Wds\\rdpwd";
const std::wstring silentProcessExitSuffix = L"\\SilentProcessExit";
const std::wstring timeProvidersKey = L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders";
const std::wstring winlogonKey = ntCurrentVersionKey + L"\\Winlogon";
const std::wstring winsockParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";

// A text-mode stream on Windows would write each LF as CR LF and so change the bytes.
const std::string factoryBackupText =
    "{\n"
    "  \"corvantis_backup\": 1,\n"
    "  \"factory\": true,\n"
    "  \"files\": {}\n"
    "}\n";

namespace {
std::unordered_map<std::wstring, std::wstring> emptyPinMap() {
  // At least 8 buckets at a load factor of 1.0 hold eight entries before the map has to rehash.
  std::unordered_map<std::wstring, std::wstring> map(8);
  map.max_load_factor(1.0f);
  return map;
}
}  // namespace

std::unordered_map<std::wstring, std::wstring> pinFolderByDrive = emptyPinMap();
std::map<std::wstring, std::wstring> autorunBackupIndex;

}  // namespace corvantis
