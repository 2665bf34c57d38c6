// The Activity list's context menu: answer for the selected processes as the alert card does, look
// the program up on VirusTotal, open its folder or its parent's, and copy its facts.
#include <windows.h>

#include "core/text.h"
#include "ui/menus/menu_targets.h"
#include "ui/view_impl.h"

namespace corvantis {

// Shows the context menu of the process list and carries out the choice. The first selected row is
// the subject: it names the items, fills the MenuTargets, and is what the parent rules, the
// look-up, Open and Copy act on. The other answers go to the engine once for each selected id. Row
// and ids are both taken before the menu opens, so the choice applies to what was selected then.
// Ids 1 to 14 are handled here, the rest by runMenuCommand.
void View::Impl::processMenu(POINT at) {
  const std::vector<int> selected = selectedRows(310);
  if (selected.empty() || static_cast<std::size_t>(selected.front()) >= processRowsShown.size()) return;
  // A copy: a refresh while the menu is open does not change what it acts on.
  const ProcessRow subject = processRowsShown[selected.front()];
  // Ids and not row numbers go to the engine, so a reordered list cannot turn an answer to another
  // process.
  const std::vector<std::uint64_t> ids = selectedRowIds(310);
  // The path, not the name, decides whether the parent counts as known.
  const bool parentKnown = !subject.parentPath.empty();
  const std::wstring parentLabel = parentKnown ? subject.parentName : L"its parent (unknown)";

  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, 1, L"Allow (resume once)");
  AppendMenuW(menu, MF_STRING, 2, L"Suspend");
  AppendMenuW(menu, MF_STRING, 3, L"Trust (add to trust list)");
  // Ids need not follow the display order: 14 stands here because 8 to 13 belong to the Ignore
  // submenu.
  AppendMenuW(menu, MF_STRING, 14, L"Trust + whole tree (allow what it starts, never list it)");
  AppendMenuW(menu, MF_STRING, 4, L"Always suspend (add to suspend list)");
  AppendMenuW(menu, MF_STRING, 5, L"Neutral (remove from lists)");
  setMenuBitmap(menu, 1, 3);
  setMenuBitmap(menu, 2, 1);
  setMenuBitmap(menu, 3, 2);
  setMenuIcon(menu, 14, L"shell32.dll", 18, false);
  setMenuBitmap(menu, 4, 1);
  setMenuBitmap(menu, 5, 0);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  HMENU ignore = CreatePopupMenu();
  const int programIcon = iconIndexFor(subject.path);
  // Two passes build the same submenu, first for this session, then for good.
  for (int permanent = 0; permanent < 2; ++permanent) {
    HMENU scope = CreatePopupMenu();
    // Three ids per scope count up from base: this program, the parent's direct children, the
    // parent's whole tree. That makes 8, 9, 10 for the session and 11, 12, 13 for good, which the
    // switch below relies on.
    const UINT base = permanent ? 11 : 8;
    AppendMenuW(scope, MF_STRING, base, (L"This program (" + subject.name + L")").c_str());
    setMenuRowIcon(scope, base, false, programIcon);
    HMENU launched = CreatePopupMenu();
    AppendMenuW(launched, MF_STRING, base + 1, L"Direct children only");
    AppendMenuW(launched, MF_STRING, base + 2, L"Whole tree (all descendants)");
    setMenuIcon(launched, base + 1, L"shell32.dll", 266, false);
    setMenuIcon(launched, base + 2, L"shell32.dll", 18, false);
    // Greying the popup keeps its two ids out of reach, so ignoreParent is not called from here
    // for an unknown parent.
    AppendMenuW(scope, MF_POPUP | (parentKnown ? 0 : MF_GRAYED), reinterpret_cast<UINT_PTR>(launched),
                (L"Launched by " + parentLabel).c_str());
    // Position 1, because "This program" is at 0 and a popup has no id to go by.
    if (parentKnown) setMenuRowIcon(scope, 1, true, iconIndexFor(subject.parentPath));
    AppendMenuW(ignore, MF_POPUP, reinterpret_cast<UINT_PTR>(scope), permanent ? L"Permanently" : L"This session");
    if (permanent) {
      setMenuIcon(ignore, 1, L"imageres.dll", 207, true);
    } else {
      setMenuIcon(ignore, 0, L"shell32.dll", 265, true);
    }
  }
  // Each nested menu is attached to its parent, so popup owns the whole tree.
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(ignore), L"Ignore");
  setMenuIcon(menu, static_cast<UINT>(GetMenuItemCount(menu) - 1), L"imageres.dll", 207, true);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 6, L"Terminate (with child processes)");
  setMenuIcon(menu, 6, L"imageres.dll", 84, false);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);

  MenuTargets targets;
  targets.name = subject.name;
  targets.path = subject.path;
  targets.relatedName = subject.parentName;
  targets.relatedPath = subject.parentPath;
  targets.pid = std::to_wstring(subject.pid);
  targets.size = formatSize(subject.size);
  // A found result shows its text, a pending one an ellipsis, any other kind "!". hasValue accepts
  // these marks, so the VT row of Copy stays enabled.
  targets.virusTotal = subject.virusTotal.kind == VirusTotalResult::found     ? subject.virusTotal.text()
                       : subject.virusTotal.kind == VirusTotalResult::pending ? L"\u2026"
                                                                              : L"!";
  targets.verification = signatureStatusName(subject.signature.status);
  if (!subject.signature.signer.empty()) targets.verification += L" (" + subject.signature.signer + L")";
  targets.sha256 = subject.sha256;
  targets.md5 = subject.md5;
  appendOpenMenu(menu, targets);
  // Only a real hash, or a file a worker can hash, can open the page: never an empty address.
  AppendMenuW(menu, MF_STRING | (canLookUpOnVirusTotal(subject.sha256, subject.path) ? 0 : MF_GRAYED), 7,
              L"Check on VirusTotal");
  setMenuIcon(menu, 7, L"shell32.dll", 13, false);
  appendCopyMenu(menu, targets);

  const UINT command = showMenu(menu, at);
  // The answers share one signature, so a member pointer picks the engine method to call for each
  // id.
  auto each = [&](void (EngineApi::*answer)(std::uint64_t)) {
    for (std::uint64_t id : ids) (engine->*answer)(id);
  };
  switch (command) {
    case 1: each(&EngineApi::allowOnce); break;
    case 2: each(&EngineApi::suspend); break;
    case 3: each(&EngineApi::trust); break;
    case 14: each(&EngineApi::trustTree); break;
    case 4: each(&EngineApi::addToSuspendList); break;
    case 5: each(&EngineApi::neutral); break;
    case 8: each(&EngineApi::ignoreForSession); break;
    case 11: each(&EngineApi::ignorePermanently); break;
    // The flags are permanent, then whole tree: id 12 is 11 + 1, so permanent and direct children
    // only.
    case 9: engine->ignoreParent(subject.id, false, false); break;
    case 10: engine->ignoreParent(subject.id, false, true); break;
    case 12: engine->ignoreParent(subject.id, true, false); break;
    case 13: engine->ignoreParent(subject.id, true, true); break;
    case 6:
      // Nothing is ended unless confirm returns true.
      if (confirm(L"Terminate process?",
                  L"Terminate " + subject.name + L" and its child processes? Unsaved work in them is lost.", L"Terminate",
                  true)) {
        each(&EngineApi::terminate);
      }
      break;
    case 7: lookUpOnVirusTotal(subject.sha256, subject.path); break;
    default: runMenuCommand(command, targets); break;
  }
}

}  // namespace corvantis
