// Every WM_COMMAND of a child control of the main window ends here: the dispatch order, the command
// table, the filter edits, the view filter groups, the drop-down buttons, the Autoruns kind and
// filter, and the one step through which the window writes settings.ini.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Routes a child control's id and notification code through a chain of id tests in which the first
// match returns, then through the control's look and type, and last through a table of plain
// buttons. Filters and drop-downs change a selection, mark the remembered revision as stale where
// rows depend on it, and refresh the page. Changes to stored settings leave by one of two ways:
// saveSettings, which rolls back and reports a refusal, or saveViewChoice, which lets one pass.
// Menus go through showMenu, which hands the choice back to its caller.
constexpr wchar_t kDropMark[] = L"  \u25BE";

// Tells onCommand which segment groups hold settings. The group is the holder's id, not the
// clicked button's: segment 975 belongs to group 974. A new settings holder has to be listed here,
// or the clicks on its segments are dropped.
bool isSettingsGroup(int group) {
  switch (group) {
    case 716:
    case 800:
    case 900:
    case 903:
    case 974:
    case 979:
    case 986:
    case 992:
    case 1012:
    case 1028:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Code 0 is a click (BN_CLICKED). The early branches return even for other codes, so a
// notification they do not act on cannot reach a later branch. The order matters where ranges
// overlap, as with 101 and 100 to 111.
void View::Impl::onCommand(int id, int code) {
  if (onProtectionCommand(id, code)) return;
  if (id >= 1108 && id <= 1113) {
    if (code == 0) onChipClick(id);
    return;
  }
  if (id == 1115) {
    if (code == 0) overviewMoreMenu();
    return;
  }
  // Ids 1077 to 1080 open fixed links through the table, so 1078 gives links[1], which is 2. Ids
  // 1081 to 1086 stand for overview items 0 to 5, and a click on a position at or past
  // overviewItemCount does nothing.
  if (id >= 1077 && id <= 1086) {
    if (code != 0) return;
    if (id <= 1080) {
      const int links[4] = {1, 2, 3, 5};
      openOverviewLink(links[id - 1077]);
    } else if (id - 1081 < overviewItemCount) {
      openOverviewLink(overviewItemLink(id - 1081));
    }
    return;
  }
  if (id == 950 || id == 958 || id == 959 || id == 960 || id == 961 || id == 964 || id == 968 || id == 1024) {
    filesPageCommand(id, code);
    return;
  }
  if (id == 965 || id == 966) {
    if (code == 0) showPage(id == 965 ? page::activity : page::files);
    return;
  }
  if (id >= 1042 && id <= 1046) {
    if (code == 0) setAutorunKind(id - 1042);
    return;
  }
  if (id == 1038 || id == 1039 || id == 1054) {
    if (code == 0) onDropdownCommand(id);
    return;
  }
  if (id == 970 || id == 971 || id == 972 || id == 1075) {
    if (code == 0) {
      const Control* tab = findControl(id);
      if (tab) showPage(tab->group);
    }
    return;
  }
  // Has to stand before the range below, which would turn 101 into page 1 whatever activityTab
  // says.
  if (id == 101) {
    showPage(config->settings.activityTab == 1 ? page::files : page::activity);
    return;
  }
  if (id >= 100 && id <= 111) {
    showPage(id - 100);
    return;
  }
  if (id == 300 || id == 511 || id == 719 || id == 1008 || id == 1009 || id == 1047) {
    if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
      if (const Control* edit = findControl(id)) {
        // Negative insets widen the frame, so the window also repaints a margin around the edit
        // when the focus comes or goes.
        RECT r = insetRect(edit->frame, -scale(4), -scale(4));
        InvalidateRect(window, &r, FALSE);
      }
    }
    onSecretFieldChange(id, code);
    if (code == EN_CHANGE && (id == 300 || id == 511 || id == 1047)) {
      std::wstring text = windowText(controlWindow(id));
      // The text is cut before it is trimmed, so 300 typed characters become 255 and fewer still
      // if blanks stand at either end.
      if (text.size() > 255) text.resize(255);
      text = toLower(trim(text));
      if (id == 300) {
        activitySearch = text;
        refreshPage(true);
      } else if (id == 511) {
        rulesSearch = text;
        // All bits set is a value no ordinary revision count reaches, so the remembered revision
        // cannot match and the unforced refresh has cause to rebuild the rows.
        rulesEngineRevision = ~0ull;
        refreshPage(false);
      } else {
        autorunSearch = text;
        lastEngineRevision = ~0ull;
        refreshPage(false);
      }
    }
    return;
  }
  if (code != 0) return;
  if (Control* control = findControl(id)) {
    if (control->look == kLookSegment && control->type == kPushButton) {
      switch (control->group) {
        case 301:
        case 500:
        case 951:
          selectInGroup(control->group, control->index);
          refreshPage(true);
          InvalidateRect(window, nullptr, FALSE);
          return;
        // This group has its own path because its choice is also stored in the settings, which
        // selectInGroup followed by a refresh would not do.
        case 1048:
          setAutorunFilter(control->index);
          return;
        // A segment click ends here even when its group is unknown; its id does not go on to the
        // table below.
        default:
          if (isSettingsGroup(control->group)) onSettingsGroupClick(*control);
          return;
      }
    }
    if (control->type == kCheckButton) {
      onSwitchClick(*control);
      return;
    }
  }
  switch (id) {
    case 141:
      // In phase 0 a click starts a check, or opens Settings when checks are switched off. In
      // phase 2 it offers the release already found. In other phases it does nothing.
      if (updatePhase == 0) {
        if (config->settings.updateCheck == 1) {
          if (callbacks.checkForUpdate) callbacks.checkForUpdate(true);
        } else {
          logInfo(L"Update checks are off: turn on Check for updates in Settings \u203A General.");
          showPage(page::settings);
        }
      } else if (updatePhase == 2) {
        offerUpdate(offeredRelease);
      }
      break;
    case 200:
      if (engine->isRunning()) {
        callbacks.stopMonitoring();
      } else {
        callbacks.startMonitoring();
      }
      break;
    case 201:
      callbacks.setPaused(!engine->status().paused);
      break;
    case 308:
      timeRangeMenu();
      break;
    case 309:
      engine->clearActivity();
      break;
    case 400:
    case 401:
    case 402:
    case 403:
    case 1055:
    case 1056:
    case 1057:
    case 1058:
    case 1059:
    case 1060:
      autorunToolbarCommand(id);
      break;
    case 505:
      addFolderPrograms(false);
      break;
    case 506:
      addFolderPrograms(true);
      break;
    case 507:
      removeSelectedRules();
      break;
    case 508:
      clearRuleList();
      break;
    case 510:
      pickRunningPrograms();
      break;
    case 600:
      openFolderAndSelect(Log::instance().path());
      break;
    case 601:
      if (HWND list = controlWindow(603)) {
        // Item index -1 addresses all rows, so Copy with nothing selected takes the whole log.
        if (ListView_GetNextItem(list, -1, LVNI_SELECTED) < 0) ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
      }
      copySelectedRows(603);
      break;
    case 602:
      Log::instance().clear();
      break;
    case 706:
      chooseArchiveFolder();
      break;
    case 720:
      saveVirusTotalKey();
      break;
    case 809:
      shellOpen(dataDir());
      break;
    case 810:
      restoreDefaults();
      break;
    case 811:
      if (callbacks.restartElevated) callbacks.restartElevated();
      break;
    case 812:
      // Goes through the whole dispatch again as a click on 704, so both controls share one
      // handler; 812 then repaints itself.
      onCommand(704, 0);
      invalidateControl(812);
      break;
    case 967:
      exportRows(310);
      break;
    case 969:
      processRetentionMenu();
      break;
    case 999:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1010:
    case 1011:
      onBackupCommand(id);
      break;
    default:
      break;
  }
}

// Copies path and kind of the selected rows first and removes afterwards, so a change to ruleRows
// during the removal cannot shift the row numbers still to be read.
void View::Impl::removeSelectedRules() {
  std::vector<std::pair<std::wstring, ListKind>> targets;
  for (int row : selectedRows(509)) {
    if (row < 0 || static_cast<std::size_t>(row) >= ruleRows.size()) continue;
    targets.emplace_back(ruleRows[row].path, ruleRows[row].kind);
  }
  for (const auto& [path, kind] : targets) {
    if (kind == ListKind::IgnoreChildren || kind == ListKind::IgnoreTree) {
      rules->remove(path, kind);
    } else {
      rules->remove(path);
    }
  }
}

// With a list filter on, clears that list only, except that Ignore takes its two sub-kinds with
// it. Without a filter all five kinds go. A declined question leaves the rules untouched.
void View::Impl::clearRuleList() {
  if (const std::optional<ListKind> filter = rulesListFilter()) {
    const ListKind kind = *filter;
    if (!confirm(L"Clear the list?",
                 L"Remove every entry from the " + toLower(RuleStore::listName(kind)) + L"?", L"Clear", true)) {
      return;
    }
    rules->clear(kind);
    if (kind == ListKind::Ignore) {
      rules->clear(ListKind::IgnoreChildren);
      rules->clear(ListKind::IgnoreTree);
    }
    return;
  }
  if (!confirm(L"Clear all rules?", L"Remove every entry from the trust, suspend and ignore lists?", L"Clear all",
               true)) {
    return;
  }
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                        ListKind::IgnoreTree}) {
    rules->clear(kind);
  }
}

void View::Impl::onDropdownCommand(int id) {
  const int group = id == 1039 ? 951 : (id == 1054 ? 1048 : 301);
  const int current = comboSelection(group);
  MenuHandle menu(CreatePopupMenu());
  if (!menu) return;
  // Walks the segment ids that follow the holder until one is missing or is no segment of this
  // group. For 301 that is 302 to 307; 308 is an ordinary button and ends the loop.
  for (int index = 0;; ++index) {
    const Control* button = findControl(group + 1 + index);
    if (!button || button->look != kLookSegment || button->group != group) break;
    std::wstring text = button->text;
    // A tab in a menu text starts a second, aligned column, so what follows the double space lines
    // up across the entries.
    const std::size_t gap = text.find(L"  ");
    if (gap != std::wstring::npos) text.replace(gap, 2, L"\t");
    // Menu ids are the index plus one, because 0 is what a dismissed menu returns. Picking the
    // third entry gives 3, which is index 2.
    AppendMenuW(menu.get(), MF_STRING | (index == current ? MF_CHECKED : 0), static_cast<UINT_PTR>(index + 1),
                text.c_str());
    if (index == 0) AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  }
  RECT r{};
  GetWindowRect(controlWindow(id), &r);
  const UINT chosen = showMenu(menu.get(), POINT{r.left, r.bottom});
  if (chosen == 0 || static_cast<int>(chosen) - 1 == current) return;
  if (id == 1054) {
    setAutorunFilter(static_cast<int>(chosen) - 1);
    return;
  }
  selectInGroup(group, static_cast<int>(chosen) - 1);
  refreshPage(true);
  syncDropdownLabel(id);
  InvalidateRect(window, nullptr, FALSE);
}

void View::Impl::syncDropdownLabel(int id) {
  const int group = id == 1039 ? 951 : (id == 1054 ? 1048 : 301);
  const Control* button = findControl(group + 1 + comboSelection(group));
  Control* dropdown = findControl(id);
  if (!button || !dropdown) return;
  const std::wstring label = button->text + kDropMark;
  if (dropdown->icon != button->icon) {
    dropdown->icon = button->icon;
    invalidateControl(id);
  }
  setControlText(id, label);
}

void View::Impl::setAutorunKind(int kind) {
  kind = std::clamp(kind, 0, 4);
  if (kind == config->settings.autorunsTab) return;
  config->settings.autorunsTab = kind;
  saveViewChoice();
  for (int id = 1042; id <= 1046; ++id) invalidateControl(id);
  lastEngineRevision = ~0ull;
  refreshPage(false);
  layout();
}

// Unlike setAutorunKind, an unchanged value still refreshes and lays out the page; only the write
// to the settings is skipped.
void View::Impl::setAutorunFilter(int filter) {
  filter = std::clamp(filter, 0, 4);
  selectInGroup(1048, filter);
  if (filter != config->settings.autorunsShow) {
    config->settings.autorunsShow = filter;
    saveViewChoice();
  }
  lastEngineRevision = ~0ull;
  refreshPage(false);
  layout();
}

namespace {

// Stores the working settings where this window keeps them; the reason when they were not taken.
bool storeWorking(View::Impl& impl, bool files, bool mayAsk, std::wstring& reason) {
  // When the callback is set its answer is final, and config->save() is not tried after it
  // refuses.
  if (impl.callbacks.storeSettings) return impl.callbacks.storeSettings(files, mayAsk, reason);
  if (impl.config->save()) return true;
  reason = impl.config->lastError;
  return false;
}

}  // namespace

// Returns true only when the settings were stored. The notify and files flags each gate one
// callback, and files is also handed on to the store.
bool View::Impl::saveSettings(bool notify, bool files) {
  std::wstring reason;
  if (storeWorking(*this, files, true, reason)) {
    if (notify && callbacks.settingsChanged) callbacks.settingsChanged();
    if (files && callbacks.filesSettingsChanged) callbacks.filesSettingsChanged();
    return true;
  }
  // The refused change still sits in the working settings. Reloading comes first, so that what is
  // published and shown in the controls afterwards is the stored state.
  config->load(true);
  config->publish();
  syncSettingsControls();
  applyTheme();
  syncToolbar();
  if (saveFailureSink) {
    saveFailureSink(reason);
  } else {
    showMessage(L"Settings not saved",
                L"Corvantis could not save this change, so it is not in force. The page shows the settings that "
                L"are.\n\n" +
                    reason,
                L"Close", L"", true, 44);
  }
  return false;
}

// Stores without asking for a password and drops the reason on failure, so a view choice that was
// not written still holds in the working settings.
void View::Impl::saveViewChoice() {
  std::wstring reason;
  storeWorking(*this, true, false, reason);
}

bool View::Impl::saveMayAskPassword() const { return serviceMode && watchdogOn && (trayPassword || windowPassword); }

// Returns the chosen id, or 0 when the menu is dismissed. TPM_RETURNCMD means no WM_COMMAND is
// sent, so the caller has to act on the result. The point is in screen coordinates.
UINT View::Impl::showMenu(HMENU menu, POINT at) {
  if (chooser.menu) return chooser.menu(menu, at);
  return static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
}

}  // namespace corvantis
