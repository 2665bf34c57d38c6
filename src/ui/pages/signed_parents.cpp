// The Protection page's list of signed parents that do not give the programs they start a pass:
// the fixed Explorer row, then [Suspend] SignedSkip in order, with adding by group or by file and
// removing.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "config/program_groups.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

// Keeps the list of signed parents in step with config->settings.signedSkip. Both ways of adding
// pass their candidates through signedSkipCovers, append what is left to the stored list and end
// in applySignedParents, which saves, rebuilds the rows and repaints; removing erases from the
// same list and ends in the same step. Row 0 is the fixed Explorer row, so row n shows
// signedSkip[n - 1], and removal relies on this offset. signedSkipCovers compares a path by its
// path key and a bare name as it stands, in both cases without regard to case.
bool signedSkipCovers(const std::vector<std::wstring>& signedSkip, const std::wstring& program) {
  const bool isPath = program.find(L'\\') != std::wstring::npos || program.find(L'/') != std::wstring::npos;
  const std::wstring key = isPath ? toLower(pathKey(program)) : std::wstring();
  for (const std::wstring& entry : signedSkip) {
    if (isPath ? toLower(pathKey(entry)) == key : equalsNoCase(entry, program)) return true;
  }
  return !isPath && equalsNoCase(program, L"explorer.exe");
}

void View::Impl::buildSignedParentRows() {
  signedParentRows.clear();
  signedParentRows.push_back({L"explorer.exe", L"Default", L"Always: every double-click starts through it"});
  for (const std::wstring& entry : config->settings.signedSkip) {
    // An entry without a backslash is a bare program name that counts in any folder; one with a
    // backslash is shown by its file name, with the path in the third column.
    if (entry.find(L'\\') == std::wstring::npos) {
      const wchar_t* group = programGroupOf(entry);
      signedParentRows.push_back({entry, group ? std::wstring(group) : std::wstring(L"Added by you"), L"Any folder"});
    } else {
      signedParentRows.push_back({fileNameOf(entry), L"Added by you", entry});
    }
  }
  if (HWND list = controlWindow(727)) {
    // LVSICF_NOSCROLL keeps the scroll position. The repaint is asked for separately because the
    // rows can change while their number stays the same.
    ListView_SetItemCountEx(list, static_cast<int>(signedParentRows.size()), LVSICF_NOSCROLL);
    InvalidateRect(list, nullptr, FALSE);
  }
}

namespace {

// For a group of a.exe to e.exe the text ends in "a, b, c…": at most three names, without .exe,
// and the ellipsis from the fourth program on.
std::wstring groupMenuText(const ProgramGroup& group) {
  std::wstring text = std::wstring(group.name) + L"   \u00B7   ";
  for (std::size_t i = 0; i < group.programs.size() && i < 3; ++i) {
    std::wstring name = group.programs[i];
    // The size test comes first so that the subtraction cannot wrap; a name of four characters or
    // fewer stays whole.
    if (name.size() > 4 && equalsNoCase(name.substr(name.size() - 4), L".exe")) name.resize(name.size() - 4);
    if (i > 0) text += L", ";
    text += name;
  }
  if (group.programs.size() >= 4) text += L"\u2026";
  return text;
}

}  // namespace

// Saves the changed list; true when it is in force. A failed save has already put the stored list
// back and said why.
static bool applySignedParents(View::Impl& impl) {
  const bool saved = impl.saveSettings(true);
  // Rebuilt after a failed save too, since the stored list has then been changed back.
  impl.buildSignedParentRows();
  impl.syncToolbar();
  InvalidateRect(impl.window, nullptr, FALSE);
  return saved;
}

void View::Impl::addSignedParentPrograms() {
  const std::vector<std::wstring> paths = pickProgramFiles(L"Programs (*.exe)\0*.exe\0All files (*.*)\0*.*\0");
  if (paths.empty()) return;
  std::vector<std::wstring>& skip = config->settings.signedSkip;
  std::size_t added = 0;
  for (const std::wstring& path : paths) {
    // Tested against the growing list, so a file picked twice is added once.
    if (signedSkipCovers(skip, path)) continue;
    skip.push_back(path);
    ++added;
  }
  if (applySignedParents(*this) && added > 0) {
    logGood(L"Signed parents: added " + std::to_wstring(added) + L" program(s) that no longer get the pass");
  }
}

void View::Impl::signedParentGroupMenu() {
  const auto& groups = programGroups();
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  std::vector<std::wstring>& skip = config->settings.signedSkip;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const bool covered = std::all_of(groups[i].programs.begin(), groups[i].programs.end(),
                                     [&](const wchar_t* p) { return signedSkipCovers(skip, p); });
    // Group i gets id i + 1, which leaves 0 free to mean that nothing was chosen.
    AppendMenuW(menu, MF_STRING | (covered ? MF_CHECKED : 0), i + 1, groupMenuText(groups[i]).c_str());
  }
  RECT button{};
  GetWindowRect(controlWindow(724), &button);
  const UINT chosen = showMenu(menu, POINT{button.left, button.bottom});
  if (chosen < 1 || chosen > groups.size()) return;
  const ProgramGroup& group = groups[chosen - 1];
  std::size_t added = 0;
  for (const wchar_t* program : group.programs) {
    if (signedSkipCovers(skip, program)) continue;
    skip.push_back(program);
    ++added;
  }
  if (applySignedParents(*this) && added > 0) {
    logGood(L"Signed parents: added " + std::to_wstring(added) + L" program(s) of the group \"" + group.name +
            L"\" \u2014 they no longer get the pass");
  }
}

void View::Impl::removeSignedParents() {
  std::vector<int> rows = selectedRows(727);
  // Highest row first, so an erase does not shift entries still to be removed: rows 2 and 4 erase
  // index 3, then index 1.
  std::sort(rows.rbegin(), rows.rend());
  std::vector<std::wstring>& skip = config->settings.signedSkip;
  std::size_t removed = 0;
  for (int r : rows) {
    if (r <= 0 || r - 1 >= static_cast<int>(skip.size())) continue;
    skip.erase(skip.begin() + (r - 1));
    ++removed;
  }
  if (removed == 0) return;
  // The list selects by row number; without this, the entries that move up would appear selected.
  if (HWND list = controlWindow(727)) ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
  if (applySignedParents(*this)) {
    logInfo(L"Signed parents: " + std::to_wstring(removed) + L" program(s) get the pass again");
  }
}

}  // namespace corvantis
