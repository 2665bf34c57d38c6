// The small line-oriented texts the hijack kind keeps as text backups: one item of a list value,
// and a group of registry values. Free text fields are escaped so that one line holds them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::autostart {

inline constexpr wchar_t kListItemHeader[] = L"Corvantis hijack list item 1";
inline constexpr wchar_t kValuesHeader[] = L"Corvantis hijack values 1";
// The backup store's format name of every hijack text backup.
inline constexpr wchar_t kHijackTextFormat[] = L"wmi";

// Backslash, TAB, LF and CR as two-character sequences.
std::wstring escapeText(const std::wstring& text);
// False for a backslash before any other character or at the end.
bool unescapeText(const std::wstring& text, std::wstring& out);

struct SavedValue {
  std::wstring name;  // as it stood in the registry, "Corvantis.Disabled." included
  std::uint32_t type = 0;
  std::vector<unsigned char> bytes;
};

std::wstring hijackListItemText(const std::wstring& item);
std::wstring hijackValuesText(const std::vector<SavedValue>& values);
bool isHijackListItemText(const std::wstring& text);
bool isHijackValuesText(const std::wstring& text);
bool parseHijackListItemText(const std::wstring& text, std::wstring& item);
bool parseHijackValuesText(const std::wstring& text, std::vector<SavedValue>& values);
// The name without a leading "Corvantis.Disabled.".
std::wstring stripDisabledPrefix(const std::wstring& name);

}  // namespace corvantis::autostart
