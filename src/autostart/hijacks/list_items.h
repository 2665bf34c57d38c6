// One item of a list value (the Session Manager's boot lists, the LSA packages, the Remote Desktop
// start programs) changed without touching the others: switched off into the companion list
// "Corvantis.Disabled." + the value's name, switched on again, deleted or restored.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "autostart/hijacks/source.h"

namespace corvantis::autostart {

// One list value as read.
struct ListValue {
  DWORD type = REG_MULTI_SZ;
  std::vector<std::wstring> items;  // stored order, untrimmed
};

enum class ListEdit : int {
  Disable = 0,        // live list -> companion list
  Enable = 1,         // companion list -> live list
  DeleteLive = 2,
  DeleteOff = 3,
  RestoreLive = 4,
  RestoreOff = 5,
};

bool editListItem(const HijackSource& source, const std::wstring& item, ListEdit mode, std::wstring& message);
bool readListValue(HKEY key, const std::wstring& valueName, wchar_t separator, ListValue& list, std::wstring& message);
bool writeListValue(HKEY key, const std::wstring& valueName, const ListValue& list, wchar_t separator,
                    std::wstring& message);
// Items match when equal, ignoring case and surrounding blanks.
bool listContains(const std::vector<std::wstring>& items, const std::wstring& item);
// Removes every matching item; `removed` is the first match as it was stored.
bool removeListItem(std::vector<std::wstring>& items, const std::wstring& item, std::wstring& removed);
std::wstring joinMultiString(const std::vector<std::wstring>& items);

}  // namespace corvantis::autostart
