// The Rules page's context menu: move the selected rules to another list, take them off the lists,
// switch the whole-tree flag of trust rules, and look the file up on VirusTotal.
#include <windows.h>

#include "core/paths.h"
#include "ui/menus/menu_targets.h"
#include "ui/view_impl.h"

namespace corvantis {

// Why the rule store refused a rule: the failed add itself gives no reason, so the likely one is
// read from the file and the store.
std::wstring View::Impl::ruleAddFailureReason(const std::wstring& path) {
  // The order is the priority: an unreadable rules file explains a refusal of any path, so it
  // comes before the state of this one file. The last text serves when no check finds a cause.
  if (rules->rulesFileUnreadable()) return L"the rules file cannot be read";
  // Only a local drive path is looked up on the disk; any other falls through to the later
  // reasons.
  if (isLocalDrivePath(path) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return L"the file no longer exists";
  }
  if (serviceUnreachable) return L"the Corvantis service cannot be reached";
  return L"the file cannot be read, or the rules could not be changed";
}

// The first selected row sets the greying, the look-up and the targets, while moving, removing and
// the tree switch run over all chosen rows. Both are copies, so the loops do not depend on
// ruleRows while they change the store.
void View::Impl::rulesMenu(POINT at) {
  const std::vector<int> selected = selectedRows(509);
  if (selected.empty() || static_cast<std::size_t>(selected.front()) >= ruleRows.size()) return;
  const RuleRow subject = ruleRows[selected.front()];
  std::vector<RuleRow> chosen;
  for (int row : selected) {
    // An index past the end of ruleRows is skipped, and the rest of the selection still counts.
    if (static_cast<std::size_t>(row) < ruleRows.size()) chosen.push_back(ruleRows[row]);
  }
  // The two kinds about what a parent starts cannot go to Trust, Suspend or Ignore from here.
  // Neutral stays enabled, since it can remove them by kind.
  const bool listsGrey = subject.kind == ListKind::IgnoreChildren || subject.kind == ListKind::IgnoreTree;
  const bool vtGrey = !canLookUpOnVirusTotal(subject.sha256, subject.path);
  MenuTargets targets;
  targets.name = fileNameOf(subject.path);
  targets.path = subject.path;
  targets.relatedName = subject.parentName;
  targets.relatedPath = subject.parentPath;
  targets.pid = subject.pidText;
  targets.size = subject.sizeText;
  targets.virusTotal = subject.virusTotalText;
  targets.verification = subject.verificationText;
  targets.sha256 = subject.sha256;
  bool anyTrust = false, anyTree = false, anyPlain = false;
  for (const RuleRow& row : chosen) {
    // The tree flag is looked at for trust rules only.
    if (row.kind != ListKind::Trust) continue;
    anyTrust = true;
    (row.tree ? anyTree : anyPlain) = true;
  }
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  const UINT grey = listsGrey ? MF_GRAYED : 0;
  AppendMenuW(menu, MF_STRING | grey, 1, L"Trust");
  AppendMenuW(menu, MF_STRING | grey, 2, L"Suspend");
  AppendMenuW(menu, MF_STRING | grey, 3, L"Ignore");
  AppendMenuW(menu, MF_STRING, 4, L"Neutral (remove from lists)");
  setMenuBitmap(menu, 1, 2);
  setMenuBitmap(menu, 2, 1);
  setMenuIcon(menu, 3, L"imageres.dll", 207, false);
  setMenuBitmap(menu, 4, 0);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  // Yes is checked when all chosen trust rules have the flag, No when none has it. One of each
  // leaves both unchecked but enabled, so either choice makes them alike.
  AppendMenuW(menu, MF_STRING | (anyTrust ? 0 : MF_GRAYED) | (anyTrust && !anyPlain ? MF_CHECKED : 0), 6,
              L"Tree: Yes (allow what it starts, never list it)");
  AppendMenuW(menu, MF_STRING | (anyTrust ? 0 : MF_GRAYED) | (anyTrust && !anyTree ? MF_CHECKED : 0), 7,
              L"Tree: No (check what it starts)");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  appendOpenMenu(menu, targets);
  AppendMenuW(menu, MF_STRING | (vtGrey ? MF_GRAYED : 0), 5, L"Check on VirusTotal");
  setMenuIcon(menu, 5, L"shell32.dll", 13, false);
  appendCopyMenu(menu, targets);
  const UINT command = showMenu(menu, at);
  switch (command) {
    case 1:
    case 2:
    case 3: {
      const ListKind kind = command == 1 ? ListKind::Trust : command == 2 ? ListKind::Suspend : ListKind::Ignore;
      for (const RuleRow& row : chosen) {
        // A refused rule is logged and the loop goes on, so it does not hold up the others.
        if (!rules->add(kind, row.path, nullptr, L"")) {
          Log::instance().write(Level::Warning, L"[" + fileNameOf(row.path) + L"] cannot be moved: " +
                                                    ruleAddFailureReason(row.path));
        }
      }
      break;
    }
    case 4:
      for (const RuleRow& row : chosen) {
        if (row.kind == ListKind::IgnoreChildren || row.kind == ListKind::IgnoreTree) {
          // The kind goes along to name the exact rule to drop; rules of the other kinds are
          // removed by path alone.
          rules->remove(row.path, row.kind);
        } else {
          rules->remove(row.path);
        }
      }
      break;
    case 5:
      // Without a real hash the file is hashed on a worker, not on the UI thread.
      lookUpOnVirusTotal(subject.sha256, subject.path);
      break;
    case 6:
    case 7:
      for (const RuleRow& row : chosen) {
        // A mixed selection is allowed here: rows that are not trust rules are passed over.
        if (row.kind != ListKind::Trust) continue;
        // Logged only if setTree returns true.
        if (rules->setTree(row.path, command == 6)) {
          Log::instance().write(Level::Info, L"[" + fileNameOf(row.path) + L"] Tree: " +
                                                 (command == 6 ? L"Yes (what it starts is allowed, never listed)" : L"No"));
        }
      }
      break;
    default:
      runMenuCommand(command, targets);
      break;
  }
}

}  // namespace corvantis
