// From a hijack entry back to the exact place it stands for: the catalogue row named by its
// source, the scope named by its SID and the item named by its key give the key, value, list,
// folder or namespace an action changes. An entry that does not fit its row is refused.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/hijacks/catalogue.h"

namespace corvantis::autostart {

struct HijackSource {
  HijackSourceType type = HijackSourceType::OneValue;
  HKEY root = HKEY_LOCAL_MACHINE;
  std::wstring keyPath;            // registry sources: the key below root
  REGSAM view = KEY_WOW64_64KEY;   // 0 for a user's hive
  std::wstring valueName;          // the value; for a Key source the subkey to act on
  std::vector<std::wstring> items;  // the value names of a ValueGroup
  bool canToggle = true;           // Disable and Enable are possible at all
  bool is32Bit = false;
  wchar_t separator = 0;
  const wchar_t* windowsDefault = nullptr;
  std::wstring folder;             // File sources
  std::wstring wmiNamespace;       // WmiSubscription sources
  const std::vector<std::wstring>* windowsOwnItems = nullptr;
  std::wstring itemValue;          // the DLL value inside a provider's subkey
  // A Key source whose switched-off form is a value inside the item's subkey (providers, Group
  // Policy scripts), not the subkey renamed.
  bool switchedOffInsideKey = false;
};

struct ParsedHijackSource {
  const HijackLocation* row = nullptr;
  bool is32Bit = false;
  std::wstring keyPath;    // the key template expanded for the scope
  std::wstring valueName;  // the value template expanded
};

bool parseHijackSource(const std::wstring& tag, bool userScope, const std::wstring& name, ParsedHijackSource& parsed);
// False with a sentence in message when the entry does not resolve; nothing is changed anywhere.
bool resolveHijackSource(const Entry& entry, HijackSource& source, std::wstring& message);
// The text is the Windows default of the entry's one-value location.
bool holdsHijackDefault(const Entry& entry, const std::wstring& text);

// 1 to 255 characters, not "." or "..", no control characters and none of \ / : * ? " < > |.
bool isValidFileName(const std::wstring& name);
bool splitTwoKeyNames(const std::wstring& name, std::wstring& a, std::wstring& b);
bool clrProfilerPrefix(const std::wstring& name, std::wstring& prefix);
bool isOneOfNoCase(const std::wstring& text, const std::vector<std::wstring>& list);
// The user's known folder of that name ("Personal", "AppData").
std::wstring userFolderPath(const std::wstring& sid, const std::wstring& folderName);

}  // namespace corvantis::autostart
