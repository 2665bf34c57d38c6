// The hijack scanners, one group per source file, each adding its entries and problems to the
// scan context, and the Windows-own tests they share with the actions. Internal to the hijack kind;
// the driver runs the scanners in a fixed order.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "autostart/hijacks/generic_scanners.h"
#include "autostart/hijacks/scan_context.h"
#include "autostart/scan_step.h"

namespace corvantis::autostart {

// Image File Execution Options and silent process exit, one registry view per call.
void scanImageFileOptions(Ctx& ctx, bool view32);
void scanSilentExit(Ctx& ctx, bool view32);
// The key at path is a registry link (opened without following it).
bool isRegistryLinkKey(HKEY root, const std::wstring& path, REGSAM view);

// Winlogon values and notification packages; per-user and machine single values.
void scanWinlogon(Ctx& ctx);
void scanUserValues(Ctx& ctx);
const std::vector<std::wstring>& windowsScreenSavers();
bool isWindowsScreenSaver(const std::wstring& path, const std::wstring& folderA, const std::wstring& folderB);

// LSA packages, print and time providers, NetSh helpers, Winsock catalogs.
void scanLsa(Ctx& ctx);
void scanPrintAndNetwork(Ctx& ctx);
void scanWinsock(Ctx& ctx);
bool isWindowsLsaPackage(const std::wstring& listValueName, const std::wstring& item);
bool parsePackedCatalogItem(const std::vector<unsigned char>& data, std::string& path, std::wstring& displayName);

// Explorer objects and per-user COM shadows.
void scanExplorer(Ctx& ctx);
void scanComUserShadow(Ctx& ctx);
void resolveComServer(Ctx& ctx, Entry& entry, const std::wstring& machineClassesKey, const std::wstring& clsid,
                      std::wstring& description, bool view32);
bool readClsidServer(Ctx& ctx, HKEY root, const std::wstring& classesKey, const std::wstring& clsid,
                     const std::wstring& userSid, std::wstring& server, std::wstring& description, bool view32);
struct WindowsExplorerObject {
  const wchar_t* tag;
  const wchar_t* name;
  const wchar_t* clsid;
  const wchar_t* dll;  // empty: Windows' own only while no server is registered
};
const std::vector<WindowsExplorerObject>& windowsExplorerObjects();
bool isWindowsExplorerObject(const std::wstring& baseTag, const std::wstring& key, const std::wstring& clsid,
                             const std::wstring& image, bool view32, const std::wstring& system32,
                             const std::wstring& sysWow64);

// Session Manager lists, setup command line, AppCert, AppInit and the CLR profiler.
void scanSessionManager(Ctx& ctx);
void scanAppInit(Ctx& ctx);
void scanClrProfiler(Ctx& ctx, HKEY root, const std::wstring& key, REGSAM view, const EntryScope& scope);
bool isWindowsBootItem(const std::wstring& valueName, const std::wstring& item);
bool isAutocheckItem(const std::wstring& item);
bool isWindowsSetupCommand(const std::wstring& command, const std::wstring& system32Folder);

// Terminal Server.
void scanTerminalServer(Ctx& ctx);

// File associations and start files.
void scanAssociations(Ctx& ctx);
void scanStartFiles(Ctx& ctx);
using FileFilter = std::function<bool(const std::wstring& name, std::uint64_t size)>;
void listFolderFiles(Ctx& ctx, const std::wstring& folder, const std::wstring& tag, const EntryScope& scope,
                     const std::wstring& group, const FileFilter& filter, const std::wstring& detail);
std::wstring associationClassText(const std::wstring& className);
bool isPowerShellProfileName(const std::wstring& name, std::uint64_t size);
FileFilter officeStartupFilter(const std::wstring& folder);

// Group Policy scripts and accessibility tools.
void scanPolicyScripts(Ctx& ctx, HKEY root, const std::wstring& baseKey, const std::wstring& scriptKind,
                       const EntryScope& scope);
void scanAccessibility(Ctx& ctx);
struct AccessibilityProgram {
  std::wstring program;
  std::vector<std::wstring> acceptedNames;
};
const std::vector<AccessibilityProgram>& accessibilityPrograms();
bool readOriginalFilename(const std::wstring& path, std::wstring& name);
std::wstring cleanOriginalName(const std::wstring& name);

// WMI subscriptions, read on a worker thread.
void scanWmi(Ctx& ctx);

}  // namespace corvantis::autostart
