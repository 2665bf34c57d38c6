// Registry key paths of the autostart places that the context-menu and hijack scanners read, the
// text of the factory baseline backup, and two process-wide maps. All exist before the program's
// entry function runs and never change (the maps' contents belong to their users).
#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace corvantis {

// Key paths without a root key. The hijack catalogue's placeholders expand into the first eight:
// {ctl} {cv} {nt} {sm} {ts} {ucv}, with 32-bit forms of {cv} and {nt}.
extern const std::wstring controlKey;                 // SYSTEM\CurrentControlSet\Control
extern const std::wstring currentVersionKey32;
extern const std::wstring currentVersionKey;
extern const std::wstring ntCurrentVersionKey32;
extern const std::wstring ntCurrentVersionKey;
extern const std::wstring sessionManagerKey;
extern const std::wstring terminalServerInstallKey;
extern const std::wstring userCurrentVersionKey;      // under a user's hive

// Context-menu kind.
extern const std::wstring shellExtensionsApprovedSubkey;  // after the machine's or a user's software key
extern const std::wstring shellExtensionsBlockedKey;
extern const std::wstring commandStoreShellKey;
extern const std::wstring explorerPoliciesSubkey;         // after the machine's or a user's software key
extern const std::wstring classesKey;
extern const std::wstring userShellExtensionsBlockedSuffix;  // after a user's SID under HKEY_USERS

// Hijack kind.
extern const std::wstring commandProcessorSuffix;           // after a software key
extern const std::wstring imageFileExecutionOptionsSuffix;  // after an NT CurrentVersion key
extern const std::wstring lsaKey;
extern const std::wstring classesKey32;
extern const std::wstring machineClassesKey;
extern const std::wstring officeTestSuffix;                 // after a software key
extern const std::wstring printMonitorsKey;
extern const std::wstring printProcessorsKey;
extern const std::wstring rdpTcpKey;
extern const std::wstring rdpwdKey;
extern const std::wstring silentProcessExitSuffix;          // after an NT CurrentVersion key
extern const std::wstring timeProvidersKey;
extern const std::wstring winlogonKey;
extern const std::wstring winsockParametersKey;

// The factory baseline backup, byte for byte (LF line ends, no byte-order mark).
extern const std::string factoryBackupText;

// The pin folder the file monitor's archive prepared on each drive; guarded by the archive's lock.
extern std::unordered_map<std::wstring, std::wstring> pinFolderByDrive;
// What the autostart backup store learned of the backups it listed; guarded by the store.
extern std::map<std::wstring, std::wstring> autorunBackupIndex;

}  // namespace corvantis
