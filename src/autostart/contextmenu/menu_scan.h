// The scan of the context-menu kind: the shell-extension handlers ("Menu_Handler") and shell verbs
// ("Menu_Verb") of the nine menu classes, in the machine's Classes key and in every signed-in
// user's Classes hive, including the entries other tools or Windows have switched off.
//
// The scan never fills `unread`: an incomplete scan is complete = false with its problem text.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "autostart/contextmenu/handler_server.h"
#include "autostart/contextmenu/menu_classes.h"
#include "autostart/entry.h"
#include "core/handle.h"

namespace corvantis::autostart {

inline constexpr wchar_t kMenuHandlerSource[] = L"Menu_Handler";
inline constexpr wchar_t kMenuVerbSource[] = L"Menu_Verb";
inline constexpr wchar_t kShellExtensionsKey[] = L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions";
inline constexpr wchar_t kExplorerPoliciesKey[] = L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// The Windows block lists that apply to one hive (lower-case CLSIDs).
struct BlockedLists {
  std::set<std::wstring> machine64;
  std::set<std::wstring> machine32;
  std::set<std::wstring> user;
  bool readFailed = false;
};

// The shell-extension approval policy that applies to one hive.
struct ApprovalPolicy {
  bool enforced = false;
  std::set<std::wstring> approved64;
  std::set<std::wstring> approved32;
  std::set<std::wstring> approvedUser;
};

// The working record of one scan.
struct ContextMenuScan {
  std::vector<Entry> entries;
  bool complete = true;
  std::wstring error;
  std::vector<std::wstring> unread;  // stays empty
  ServerCache serverCache;
  std::vector<ClassesHive> userHives;  // signed-in users whose Classes hive is present
  ApprovalPolicy policy;               // of the hive being scanned
  std::set<std::wstring> linksReported;  // lower-cased paths of the registry links listed
  std::vector<Entry> linkRows;           // their problem rows, listed after the entries

  void addProblem(const std::wstring& text);
};

ScanResult scanContextMenu();

void scanClassesHive(ContextMenuScan& scan, const ClassesHive& hive, std::vector<Entry>& out);
void scanMenuClass(ContextMenuScan& scan, const ClassesHive& hive, const BlockedLists& lists,
                   const std::wstring& menuClass, std::vector<Entry>& out);
// Reads one handler key; `state` is the set-aside state the caller knows (0, 4 or 5) and
// `noClsidCount` counts the handlers without a CLSID of this class key.
void readMenuHandler(ContextMenuScan& scan, const ClassesHive& hive, const BlockedLists& lists,
                     const std::wstring& menuClass, const std::wstring& keyName, const std::wstring& relativePath,
                     std::uint8_t state, int& noClsidCount, std::vector<Entry>& out);
// A new entry with kind, source, sid, user, key, name, location, group and the user flag.
Entry makeMenuEntry(const ClassesHive& hive, const std::wstring& menuClass, bool isHandler, const std::wstring& keyName,
                    const std::wstring& relativePath);
// Opens <classes path>\<relative path> for reading; a missing key is silently false, any other
// failure is reported as a problem.
bool openMenuKeyOrReport(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& relativePath, RegKey& key);
void reportMenuReadProblem(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& relativePath,
                           LONG error);

// The Windows block list below a SOFTWARE key (the machine's, or a user's "<SID>\Software").
std::wstring blockedListPath(const std::wstring& softwareKey);
BlockedLists readBlockedLists(const ClassesHive& hive);
// The GUID-shaped value names of root\path in lower case; missing keys give an empty set.
std::set<std::wstring> readGuidValueNames(HKEY root, const std::wstring& path, REGSAM view, bool& readFailed);
ApprovalPolicy readApprovalPolicy(const ClassesHive& hive);
bool isBlockedClsid(const BlockedLists& lists, const std::wstring& clsid, bool only32Bit);
bool isApprovedClsid(const ApprovalPolicy& policy, const std::wstring& clsid, bool only32Bit);

// The key belongs to TrustedInstaller.
bool keyOwnedByWindows(HKEY key);
// A file in the Windows folder that Microsoft signed (answers cached by path, time and size).
bool isWindowsOwnFile(const std::wstring& path);
// Empties that cache (tests that replace the signature reader).
void forgetWindowsOwnFiles();

// Verbs.
// The key has a value of that name, of any type.
bool hasRegValue(HKEY key, const wchar_t* name);
// "HideBasedOnVelocityId" is the REG_DWORD 6527944, the mark by which Windows hides a verb.
bool verbVelocityHidden(HKEY verbKey);
void readMenuVerb(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& menuClass,
                  const std::wstring& verbName, const std::wstring& relativePath, std::vector<Entry>& out);
void resolveVerbCommand(ContextMenuScan& scan, const ClassesHive& hive, HKEY verbKey, const std::wstring& fullPath,
                        bool hasSubMenu, Entry& entry);
cmdline::CommandAnalysis resolveSubMenu(const ClassesHive& hive, HKEY verbKey, const std::wstring& fullPath);

// The Windows protection rule of machine entries: Windows' own entries, or keys TrustedInstaller owns.
void applyWindowsProtection(Entry& entry, MenuEntryState& state, bool windowsOwn, HKEY entryKey);

}  // namespace corvantis::autostart
