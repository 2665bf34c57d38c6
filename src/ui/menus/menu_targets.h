// What the shared "Open" and "Copy" submenus of the list menus show and act on.
#pragma once

#include <string>

namespace corvantis {

struct MenuTargets {
  std::wstring name;
  std::wstring path;
  std::wstring relatedName;
  std::wstring relatedPath;
  std::wstring pid;
  std::wstring size;
  std::wstring virusTotal;
  std::wstring verification;
  std::wstring sha256;
  std::wstring md5;
  std::wstring subjectLabel = L"Process";
  std::wstring relatedLabel = L"Parent";
};

// Not empty, "-" or "—".
bool hasValue(const std::wstring& text);
// The label of Copy row 0-9 for these targets.
std::wstring copyRowLabel(int row, const MenuTargets& targets);
// The raw text of Copy row 0-9.
const std::wstring& copyRowValue(int row, const MenuTargets& targets);
// The Copy item's text: label, tab, value ("—" without one), cut to 87 characters and "…" past 90.
std::wstring copyItemText(int row, const MenuTargets& targets);
// "All details": ten "label: value" lines, "-" for a missing value, each ending in CRLF.
std::wstring allDetailsText(const MenuTargets& targets);

}  // namespace corvantis
