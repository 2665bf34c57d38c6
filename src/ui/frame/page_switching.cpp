// Page switching, the refresh from the engine, the visibility pass over every control, the settings
// controls' values and the Autoruns toolbar.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/shell.h"
#include "core/text.h"
#include "service/service_install.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Limits a child control to the part of it between two lines of the parent (its rectangle `r` in
// parent coordinates); a control wholly between them keeps no region.
void clipToBand(HWND child, const RECT& r, int top, int bottom) {
  // Edges that only touch the lines count as uncut. Callers check first that some part of the
  // control lies between the lines; without that overlap the rectangle built below would come out
  // empty or inverted.
  const bool cut = r.top < top || r.bottom > bottom;
  RECT box{};
  // GetWindowRgnBox answers ERROR for a window that has no region, so `kind` also tells whether
  // there is one to remove.
  const int kind = GetWindowRgnBox(child, &box);
  if (!cut) {
    // SetWindowRgn redraws the control, so a control that has no region is left alone.
    if (kind != ERROR) SetWindowRgn(child, nullptr, TRUE);
    return;
  }
  // A window region counts from the control's own top left corner, not the parent's. With r from
  // 50 to 90 and a band from 60 to 200, the part runs from 10 to 40: the first ten rows are cut
  // off.
  const RECT part{0, std::max<LONG>(0, top - r.top), r.right - r.left, std::min<LONG>(r.bottom, bottom) - r.top};
  // The toolbar pass comes here again and again; a control whose visible part stayed the same must
  // not be redrawn each time.
  if (kind != ERROR && EqualRect(&box, &part)) return;
  GdiRegion region(CreateRectRgnIndirect(&part));
  if (region && SetWindowRgn(child, region.get(), TRUE)) region.release();  // the window owns it now
}

}  // namespace

namespace {

// The index of the first list value that is not below the value; the last index when all are.
int indexAmong(std::int32_t value, std::initializer_list<std::int32_t> list) {
  // The list must be in ascending order. In {0, 5, 10, 25, 50, 100} a value of 7 gives index 2
  // (the entry 10), a negative one gives 0, and 300 gives 5, the last index.
  int i = 0;
  for (std::int32_t entry : list) {
    if (entry >= value) return i;
    ++i;
  }
  return static_cast<int>(list.size()) - 1;
}

// The range test holds only while the list pages have consecutive numbers from activity to files,
// with no other page between them.
bool isListPage(int p) { return p >= page::activity && p <= page::files; }

// The view index of a list page in the settings' per-view arrays; -1 for other pages.
int viewIndex(int p) { return isListPage(p) ? p - 1 : -1; }

}  // namespace

// Also called for the page already shown: the fields are then not masked again, but the page is
// still refreshed and redrawn. `page` is set before the helpers run because they read it to know
// what to show.
void View::Impl::showPage(int newPage) {
  if (newPage < 0 || newPage >= page::count) return;
  const int previous = page;
  page = newPage;
  if (previous != newPage) {
    // Leaving a page that holds a secret field puts the field back into its masked state. Only the
    // fact that a secret is stored is passed on, not the secret itself.
    if (previous == page::connectors) maskSecretField(719, !config->settings.virusTotalKey.empty());
    if (previous == page::notifications) maskSecretField(1008, !config->settings.botToken.empty());
  }
  if (newPage == page::activity || newPage == page::files) {
    const std::int32_t tab = newPage == page::files ? 1 : 0;
    // The choice is saved only when it differs, so going back and forth to the same tab does not
    // write it again.
    if (config->settings.activityTab != tab) {
      config->settings.activityTab = tab;
      saveViewChoice();
    }
  }
  syncViewToggles();
  if (previous == page::backup && newPage != page::backup) editBackupNote(true);
  if (newPage == page::backup || (newPage == page::overview && config->settings.backupEnabled)) refreshBackups();
  if (newPage == page::overview) buildOverview();
  // The controls stand where the last layout put them, so an offset that was scrolled needs a new
  // layout before the page is shown. The three settings pages share `settingsScroll` and are laid
  // out each time they are entered.
  if (settingsScroll > 0 || protectionScroll > 0 || overviewScroll > 0 || connectorsScroll > 0 ||
      newPage == page::settings || newPage == page::backup || newPage == page::notifications) {
    settingsScroll = 0;
    overviewScroll = 0;
    connectorsScroll = 0;
    layout();
  }
  for (int id = 100; id <= 111; ++id) invalidateControl(id);
  for (int id : {965, 966, 970, 971, 972, 1075, 1042, 1043, 1044, 1045, 1046}) invalidateControl(id);
  // The forced refresh fills the page's lists before syncToolbar, which derives the buttons'
  // states from the rows and the selection.
  refreshPage(true);
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// Called repeatedly, so it is built to draw little: what the frame paints is joined into one key
// string, and the window is invalidated only when that string differs from the last one or `force`
// is set. `engineStatus` is copied first because the chips, the pill and the toolbar read that
// copy rather than asking the engine again.
void View::Impl::refreshFromEngine(bool force) {
  engineStatus = engine->status();
  updateStatusChips();
  recheckFoldersIfDue();
  refreshPage(force);  // each list section runs only when its source moved
  const EngineStatus& s = engineStatus;
  // What the frame itself draws from the status: the header's pill on every page, the counters
  // only on the Overview (the badges and chips are controls with keys of their own). A stream of
  // starts moves the counters and the held count all the time, and the whole frame is slow to draw.
  std::wstring key = std::to_wstring(page);
  for (bool flag : {s.running, s.paused, s.kernelTracing}) key += flag ? L"|1" : L"|0";
  key += s.fastFlush ? L"|f" : L"|s";
  if (page == page::overview) {
    // The separator before each number keeps neighbours apart: 1 and 23 must not give the same key
    // as 12 and 3.
    for (std::uint64_t counter : {s.checks, s.startsHandled, s.learnedKnownGood, s.unsignedFlagged, s.holds,
                                  s.heldNow, s.newStartupEntries}) {
      key += L"|" + std::to_wstring(counter);
    }
    // The formatted texts go into the key, not the raw times, so a change too small to alter the
    // text causes no redraw.
    key += L"|" + formatMilliseconds(s.meanDetectionMs) + L"|" + formatMilliseconds(s.lastDetectionMs);
  }
  if (page == page::overview || page == page::protection || page == page::connectors) {
    // The quota is asked for only while the window can be seen; a hidden or minimized window still
    // copies the last known status below.
    if (IsWindowVisible(window) && !IsIconic(window)) engine->refreshVirusTotalQuota(false);
    virusTotalStatus = engine->virusTotalStatus();
    const VirusTotalStatus& v = virusTotalStatus;
    for (std::int64_t n : {v.requests, v.found, v.notFound, v.flagged, v.rateLimited, v.errors, v.cacheHits, v.queued,
                           v.hourlyUsed, v.hourlyAllowed, v.dailyUsed, v.dailyAllowed, v.monthlyUsed,
                           v.monthlyAllowed}) {
      key += L"|" + std::to_wstring(n);
    }
    key += v.quotaFailed ? L"|1" : L"|0";
    key += v.keyRejected ? L"|1" : L"|0";
    key += v.quotaExhausted ? L"|1" : L"|0";
    // The countdown's text is part of the key, so the page is drawn again when that text changes
    // even if no counter moved.
    key += L"|" + std::to_wstring(v.quotaTime) + L"|" + timeToUtcMidnight();
  }
  // After the VirusTotal copy above, so the overview shows the fresh one.
  if (page == page::overview) key += L"|" + buildOverview();
  const MonitoringStatus pill = monitoringStatusText();
  const std::wstring pillKey = pill.title + L"|" + std::to_wstring(pill.colour);
  if (force || key != statusKey) {
    statusKey = key;
    statusPillKey = pillKey;
    // The layout has to come before syncToolbar, which hides and clips the controls by the
    // positions they have at that moment.
    if (page == page::connectors) layout();  // the VirusTotal card's texts set its height
    syncToolbar();
    InvalidateRect(window, nullptr, FALSE);
  } else if (pillKey != statusPillKey) {
    // Only the pill: the header's controls make room for it, and the header is drawn again.
    statusPillKey = pillKey;
    syncToolbar();
    RECT client{};
    GetClientRect(window, &client);
    // From the right edge of the navigation column to the top of the content; the lists and cards
    // below stay untouched.
    const RECT header{scale(navWidth), 0, client.right, contentRect.top};
    InvalidateRect(window, &header, FALSE);
  }
  updateNavBadges();
}

void View::Impl::updateNavBadges() {
  // Only an entry whose badge changed is drawn again (a count moves with every process start).
  navBadgeKeys.resize(page::count);
  // A key contains at least the separator, so the empty strings that the first resize adds match
  // nothing and each entry is drawn once at the start.
  for (int row = 0; row < page::count; ++row) {
    COLORREF colour = palette[pal::mutedText];
    std::wstring key = navBadgeText(row, colour) + L"|" + std::to_wstring(colour);
    if (key == navBadgeKeys[row]) continue;
    navBadgeKeys[row] = std::move(key);
    invalidateControl(100 + row);
  }
}

// Brings the two header switches in line with the page's own saved view. Pages without a list have
// no entry in the per-view arrays, so both switches fall back to their first segment there and the
// arrays are not read.
void View::Impl::syncViewToggles() {
  const int view = viewIndex(page);
  if (view < 0) {
    selectInGroup(900, 0);
    selectInGroup(903, 0);
    return;
  }
  selectInGroup(900, config->settings.viewTree[view] ? 1 : 0);
  // The saved number may lie outside the three segments; 7 would select the last one.
  selectInGroup(903, std::clamp(config->settings.viewDetail[view], 0, 2));
}

int View::Impl::detailLevel(int forPage) const {
  const int view = viewIndex(forPage);
  return view < 0 ? 0 : config->settings.viewDetail[view];
}

void View::Impl::scrollSettingsPage(int delta) {
  // The inner max keeps the upper limit from falling below 0, which std::clamp does not allow. At
  // offset 40 with a limit of 90, a delta of 100 stops at 90, and the next step down returns
  // without a layout.
  const int next = std::clamp(settingsScroll + delta, 0, std::max(0, settingsScrollMax));
  if (next == settingsScroll) return;
  settingsScroll = next;
  layout();
}

void View::Impl::scrollProtectionPage(int delta) { scrollUnderHeader(protectionScroll, protectionScrollMax, delta); }

void View::Impl::scrollOverviewPage(int delta) { scrollUnderHeader(overviewScroll, overviewScrollMax, delta); }

// `position` refers to the page's own scroll member, so it must be stored before layout() reads
// it. After the controls have moved, syncToolbar decides again which are hidden or cut by the
// edges, and the whole window is redrawn because the painted cards moved with them.
void View::Impl::scrollUnderHeader(int& position, int range, int delta) {
  const int next = std::clamp(position + delta, 0, std::max(0, range));
  if (next == position) return;
  position = next;
  layout();
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// Gives a row's tone as a number: 1 for suspended, 2 for trusted, 3 for allowed, 0 for none. The
// row is looked up in the copy of the rows behind each list, and an index past its end yields 0,
// so a list that is briefly longer than its data does no harm.
int View::Impl::rowTone(int listId, int row) {
  if (row < 0) return 0;
  auto ruleTone = [](std::optional<ListKind> kind, int otherwise) {
    if (!kind) return otherwise;
    if (*kind == ListKind::Trust) return 2;
    if (*kind == ListKind::Suspend) return 1;
    return 0;
  };
  switch (listId) {
    case 310: {
      if (static_cast<std::size_t>(row) >= processRowsShown.size()) return 0;
      const ProcessRow& r = processRowsShown[row];
      int tone = 0;
      // Comes before the status tests: a suspended process that has an `allowedBy` entry gets 3,
      // not 1.
      if (!r.allowedBy.empty()) {
        tone = 3;
      } else if (r.status == ProcessStatus::Suspended) {
        tone = 1;
      } else if (r.status == ProcessStatus::Trusted) {
        tone = 2;
      } else if (r.status == ProcessStatus::Allowed) {
        tone = 3;
      }
      // A rule for the file's hash overrides the tone found from the status. A trusted process (2)
      // whose hash is on the Suspend list ends with 1, and a rule of a kind other than Trust and
      // Suspend resets the tone to 0. Without a rule the status tone stays.
      if (!r.sha256.empty()) tone = ruleTone(rules->find(r.sha256), tone);
      return tone;
    }
    case 404: {
      if (static_cast<std::size_t>(row) >= autorunRowsShown.size()) return 0;
      const AutorunRow& r = autorunRowsShown[row];
      if (r.sha256.empty()) return 0;
      const auto kind = rules->find(r.sha256);
      if (!kind) return 0;
      return *kind == ListKind::Trust ? 2 : (*kind == ListKind::Suspend ? 1 : 0);
    }
    case 509: {
      if (static_cast<std::size_t>(row) >= ruleRows.size()) return 0;
      return ruleTone(ruleRows[row].kind, 0);
    }
    case 962:
      return -1;
    default:
      return 0;
  }
}

// The answer depends on the filter and the kind of entry shown, not on the selection;
// syncAutorunToolbar enables the buttons by the selection. Filter 4 swaps buttons 400 and 1056 for
// 1057. Other ids yield true, so the caller's own decision stands.
bool View::Impl::autorunButtonShown(int id) {
  const int filter = autorunFilter();
  const int kind = autorunKind();
  switch (id) {
    case 400:
    case 1056:
      return filter != 4;
    case 1057:
      return filter == 4;
    case 1058:
    case 1059:
      return filter != 4 && (kind == 1 || kind == 2);
    case 1060:
      return filter != 4 && kind == 2;
    default:
      return true;
  }
}

// Settles the visibility of each control in one pass, then the enabled states and labels. `shown`
// starts from the control's page, is narrowed or replaced by the rules for single ids, and last is
// tested against the scroll edges. Since those tests use the controls' current positions, a scroll
// or page change must call layout() first.
void View::Impl::syncToolbar() {
  const bool running = engine->isRunning();
  const EngineStatus status = engineStatus;
  const bool processElevated = isElevated();
  const Settings& settings = config->settings;
  RECT client{};
  GetClientRect(window, &client);
  const bool listPage = isListPage(page);
  const int view = viewIndex(page);
  const bool treeMode = view >= 0 && settings.viewTree[view];
  const int overviewShown = std::min(overviewSlots, overviewItemCount);
  // The header's controls for this page first: which of them show depends on the room it leaves.
  layoutHeader();
  for (auto& [id, control] : controls) {
    // Page -1 marks a control that belongs to all pages; kNeverShown keeps a control hidden unless
    // a case below sets the value anew.
    bool shown = control.type != kNeverShown && (control.page == -1 || control.page == page);
    switch (id) {
      case 811:
        shown = shown && !processElevated && !serviceMode;
        break;
      case 806:
        shown = shown && !serviceMode;
        break;
      case 1036:
      case 1040:
      case 1041:
        shown = shown && serviceMode;
        break;
      case 965:
      case 966:
        // Set outright instead of narrowed: these controls appear on two pages, while a control
        // can name only one page of its own. The next two groups do the same for the settings tabs
        // and the list pages.
        shown = page == page::activity || page == page::files;
        break;
      case 970:
      case 971:
      case 972:
      case 1075:
        shown = page == page::settings || page == page::backup || page == page::notifications ||
                page == page::connectors;
        break;
      case 901:
      case 902:
        shown = listPage;
        break;
      case 904:
      case 905:
      case 906:
        shown = listPage && headerDetailShown;
        break;
      case 1038:
        // This control stands in for the filter row when there is no room for it: the ids 302 to
        // 307 below show under the opposite condition, so the two do not appear together. 1039 and
        // 1054 work in the same way.
        shown = shown && activityFilterCollapsed;
        break;
      case 1039:
        shown = shown && filesFilterCollapsed;
        break;
      case 1054:
        shown = shown && autorunFilterCollapsed;
        break;
      case 400:
      case 1056:
      case 1057:
      case 1058:
      case 1059:
      case 1060:
        shown = shown && autorunButtonShown(id);
        break;
      case 1115:
        // Needed only when there are more items than slots, such as 9 items for 6 slots, and when
        // there is room for it.
        shown = shown && overviewItemCount > overviewSlots && overviewMoreFits;
        break;
      default:
        break;
    }
    if (id >= 302 && id <= 307) shown = shown && !activityFilterCollapsed;
    if (id >= 952 && id <= 957) shown = shown && !filesFilterCollapsed;
    if (id >= 1049 && id <= 1053) shown = shown && !autorunFilterCollapsed;
    // The slots fill from the first id on: with 4 items to show, 1081 to 1084 are visible and 1085
    // and 1086 are hidden.
    if (id >= 1081 && id <= 1086) shown = shown && (id - 1081) < overviewShown;
    if (id >= 1108 && id <= 1113) shown = shown && chipShown[id - 1108];
    if (control.page >= page::activity && control.page <= page::files &&
        (control.type == kListView || control.type == kTreeView)) {
      const int v = control.page - 1;
      // A list page has a list and a tree in the same place; the saved view picks one and the
      // other stays hidden.
      if (control.type == kListView) shown = shown && !settings.viewTree[v];
      if (control.type == kTreeView) shown = shown && settings.viewTree[v];
    }
    if (control.page == page::protection && shown) {
      shown = protectionControlShown(id, shown);
      if (shown && control.window) {
        RECT r{};
        GetWindowRect(control.window, &r);
        // The two points are the rectangle's corners, turned from screen to client coordinates so
        // that they compare with contentRect. GetWindowRect also works for a control that is
        // hidden at the moment, which is how it can come back into view.
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
        if (control.type == kEditField) {
          // The page paints an edit field's frame: the field shows only whole.
          shown = protectionScrollMax <= 0 ||
                  (control.frame.top >= contentRect.top && control.frame.bottom <= protectionVisibleBottom);
        } else {
          // A control cut by the page header or the bottom edge shows its part inside.
          shown = r.bottom > contentRect.top && r.top < protectionVisibleBottom;
          if (shown) clipToBand(control.window, r, contentRect.top, protectionVisibleBottom);
        }
      }
    }
    if ((control.page == page::overview || control.page == page::connectors) && page == control.page &&
        control.window) {
      // A control the page header (and the Connectors page's section tabs) or the bottom edge cuts
      // shows its part inside.
      RECT r{};
      GetWindowRect(control.window, &r);
      MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
      const int visibleTop =
          page == page::connectors ? tabUnderline.bottom + scale(6) : static_cast<int>(contentRect.top);
      // paint() ends the page's visible area at the same line. The two must stay equal, or
      // controls would stand on the covered strip or vanish too early.
      const int visibleBottom = contentRect.bottom + scale(10);
      shown = shown && r.bottom > visibleTop && r.top < visibleBottom;
      if (shown) clipToBand(control.window, r, visibleTop, visibleBottom);
    }
    // The four tab controls are left out because they stay in place while the page scrolls beneath
    // them. With nothing to scroll, the whole block is skipped.
    if (shown && settingsScrollMax > 0 && control.page == page &&
        (page == page::settings || page == page::backup || page == page::notifications) &&
        !(id == 970 || id == 971 || id == 972 || id == 1075) && control.window) {
      RECT r{};
      GetWindowRect(control.window, &r);
      MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
      // The painted frame reaches beyond the edit window itself, so the frame decides whether the
      // field fits.
      if (control.type == kEditField) r = control.frame;
      if (id == 1006) {
        // The backup list is taller than a row of buttons: cut by the tabs or the bottom edge, it
        // shows its part inside.
        shown = r.bottom > settingsClipTop && r.top < contentRect.bottom + scale(10);
        if (shown) clipToBand(control.window, r, settingsClipTop, contentRect.bottom + scale(10));
      } else {
        // Other controls here are shown whole or not at all: one that crosses either edge by a
        // single pixel is hidden.
        shown = r.top >= settingsClipTop && r.bottom <= contentRect.bottom + scale(10);
      }
    }
    if (!control.window) continue;
    // The control's own style bit is read because IsWindowVisible would also report false while
    // the main window is hidden, and each control would then be shown again on each pass.
    const bool visible = (GetWindowLongW(control.window, GWL_STYLE) & WS_VISIBLE) != 0;
    // SW_SHOWNA shows the control without activating it, so the keyboard focus stays where it is.
    if (visible != shown) ShowWindow(control.window, shown ? SW_SHOWNA : SW_HIDE);
  }
  if (aboutPanel) aboutPanel->place(aboutRect, page == page::about);
  setEnabled(141, updatePhase == 0 || updatePhase == 2);
  syncAutorunToolbar();
  setEnabled(507, !ruleRows.empty());
  enableProtectionControls();
  // Backup and Notifications.
  {
    const std::vector<int> selected = selectedRows(1006);
    int existing = 0;
    bool freshSelected = false;
    for (int row : selected) {
      // A selected index beyond the rows is skipped and not counted, so a list that has just
      // become shorter does not enable the buttons.
      if (static_cast<std::size_t>(row) >= backupRows.size()) continue;
      ++existing;
      if (backupRows[row].freshStart) freshSelected = true;
    }
    setEnabled(1002, existing == 1);
    setEnabled(1003, existing == 1);
    // Unlike the two buttons above, this one takes several rows, but a single fresh start among
    // them disables it: two ordinary backups enable it, one ordinary and one fresh start do not.
    setEnabled(1004, existing >= 1 && !freshSelected && backupChangesAllowed());
    setEnabled(1000, !settings.backupFolder.empty());
    for (int id = 975; id <= 978; ++id) setEnabled(id, settings.backupEnabled);
    for (int id = 1013; id <= 1017; ++id) setEnabled(id, settings.telegramEnabled);
    for (int id = 1018; id <= 1023; ++id) setEnabled(id, settings.telegramEnabled);
  }
  setEnabled(201, running);
  setEnabled(1040, watchdogOn);
  setEnabled(1041, watchdogOn);
  for (int id = 904; id <= 906; ++id) {
    if (Control* segment = findControl(id)) {
      if (segment->background != palette[pal::raised]) {
        segment->background = palette[pal::raised];
        invalidateControl(id, true);
      }
    }
    // The detail segments apply to the tree view only; in the list view they are disabled.
    setEnabled(id, listPage && treeMode);
  }
  // The training pill shows the mode; it is drawn again when the mode changed.
  if (trainingPillMode != static_cast<int>(settings.trainingMode)) {
    trainingPillMode = static_cast<int>(settings.trainingMode);
    invalidateControl(812);
  }
  // Labels.
  auto relabel = [this](int id, const std::wstring& text, int icon, int tone, int look) {
    Control* control = findControl(id);
    if (!control) return;
    // A `look` of -1 means the look stays as it is. Comparing first keeps the many calls of this
    // pass from redrawing buttons that did not change.
    const bool changed = control->icon != icon || control->tone != tone || (look >= 0 && control->look != look);
    control->icon = icon;
    control->tone = tone;
    if (look >= 0) control->look = look;
    if (control->text != text) {
      setControlText(id, text);
    } else if (changed) {
      invalidateControl(id);
    }
  };
  if (Control* c = findControl(964)) {
    relabel(964, settings.groupByProgram ? L"By program" : L"By folder", settings.groupByProgram ? 10 : 15, c->tone, -1);
  }
  setEnabled(964, settings.viewTree[3]);
  if (settings.recording) {
    relabel(959, L"Recording", 64, 7, -1);
  } else {
    relabel(959, L"Paused", 2, 8, -1);
  }
  if (Control* c = findControl(969)) {
    // Passes the control's own text and icon back, so only the tone can change: 7 while either
    // automatic clean-up limit is set, otherwise 0.
    relabel(969, c->text, c->icon,
            (settings.activityAutoCleanMinutes > 0 || settings.activityAutoCleanRows > 0) ? 7 : 0, -1);
  }
  if (running) {
    relabel(200, L"Stop monitoring", 3, 9, kLookDanger);
  } else {
    relabel(200, L"Start monitoring", 2, 0, kLookPositive);
  }
  if (status.paused) {
    relabel(201, L"Resume", 2, 0, -1);
  } else {
    relabel(201, L"Pause", 64, 0, -1);
  }
}

// Joins the allowed actions of the selected rows with OR, so a button is enabled as soon as one
// row supports its action. Rows with the bits 1 and 4 give 5, which enables the actions of bit 0
// and bit 2.
void View::Impl::syncAutorunToolbar() {
  const std::vector<AutorunRow> selected = selectedAutorunRows();
  std::uint32_t actions = 0;
  for (const AutorunRow& row : selected) actions |= row.allowed;
  auto bit = [actions](int i) { return (actions & (1u << i)) != 0; };
  Control* disable = findControl(1056);
  // One button serves both directions and offers Enable only when no selected row can be disabled.
  // A mixed selection therefore reads Disable, and the enabled state below follows the same
  // choice.
  const bool enable = bit(1) && !bit(0);
  if (disable) {
    const std::wstring text = enable ? L"Enable" : L"Disable";
    const int icon = enable ? 2 : 68;
    if (disable->icon != icon) {
      disable->icon = icon;
      invalidateControl(1056);
    }
    setControlText(1056, text);
  }
  if (Control* run = findControl(1058)) {
    run->icon = 2;
    setControlText(1058, autorunKind() == 2 ? L"Start" : L"Run");
  }
  setEnabled(1056, enable ? bit(1) : bit(0));
  setEnabled(400, bit(2));
  setEnabled(1057, bit(3));
  setEnabled(1058, bit(4));
  setEnabled(1059, bit(5));
  setEnabled(1060, bit(6) || bit(7) || bit(8));
  // With no rows the mask is 0 and the buttons above are already disabled. The return is needed
  // because front() must not be called on an empty vector.
  if (selected.empty()) {
    setEnabled(401, false);
    setEnabled(402, false);
    setEnabled(403, false);
    return;
  }
  // The last three buttons go by the first selected row alone, whatever the others allow.
  const AutorunRow& first = selected.front();
  const bool local = autorun_row::hasLocalFile(first);
  setEnabled(401, autorun_row::openKind(first) != 0);
  setEnabled(402, local);
  setEnabled(403, local && (first.flags & 0x100) == 0);
}

// Writes the saved settings into the controls, so it must run after the settings change from
// elsewhere. Numbers are clamped or mapped to a valid segment here, while the stored values stay
// as they are.
void View::Impl::syncSettingsControls() {
  const Settings& s = config->settings;
  setChecked(700, s.instantFreeze);
  syncProtectionControls();
  setChecked(704, s.trainingMode);
  setChecked(705, s.archiveEnabled);
  setChecked(722, s.archiveFiles);
  setChecked(804, s.startMonitoringOnLaunch);
  setChecked(805, s.launchAtStartup);
  setChecked(806, s.runElevated);
  setChecked(807, s.popupAlerts);
  setChecked(808, s.minimizeToTray);
  setChecked(1036, watchdogOn);
  // The password options show a tick only while the watchdog is on; syncToolbar disables them
  // under the same condition.
  setChecked(1040, watchdogOn && trayPassword);
  setChecked(1041, watchdogOn && windowPassword);
  // Asks the system instead of the settings, because the service can be installed or removed
  // outside this window.
  setChecked(1037, service::isInstalled());
  setChecked(1025, s.updateCheck == 1);
  selectInGroup(716, s.catchMode == 1 ? 1 : 0);
  const int filter = std::clamp(s.autorunsShow, 0, 4);
  if (comboSelection(1048) != filter) {
    selectInGroup(1048, filter);
    // The revision is set to the highest possible number, so the recorded one no longer matches an
    // ordinary revision and the list counts as out of date under the new filter.
    lastEngineRevision = ~0ull;
  }
  syncViewToggles();
  selectInGroup(800, (s.theme == 1 || s.theme == 2) ? s.theme : 0);
  setChecked(973, s.backupEnabled);
  selectInGroup(974, std::clamp(s.backupSchedule, 0, 3));
  // The numbers must stand in the same order as the group's segments. A saved count of 12 that
  // matches no segment selects 25, index 3: the next larger choice.
  selectInGroup(979, indexAmong(s.backupKeepCount, {0, 5, 10, 25, 50, 100}));
  selectInGroup(986, indexAmong(s.backupMaxAgeDays, {0, 7, 30, 90, 365}));
  selectInGroup(992, indexAmong(s.backupMaxSizeMb, {0, 10, 50, 100, 500, 1024}));
  setChecked(1007, s.telegramEnabled);
  setChecked(1018, s.notifyHeld);
  setChecked(1019, s.notifyProtection);
  setChecked(1020, s.notifyApp);
  setChecked(1021, s.notifyUpdates);
  setChecked(1022, s.notifyBackups);
  setChecked(1023, s.notifyAutoruns);
  selectInGroup(1012, indexAmong(s.cooldownSeconds, {0, 60, 300, 900, 3600}));
  if (HWND chat = controlWindow(1009)) {
    // Text the user is typing must not be replaced, so a field with the focus is left alone. An
    // equal text is not set again either, since that would reset the caret and send a change
    // message.
    if (GetFocus() != chat && windowText(chat) != s.chatId) SetWindowTextW(chat, s.chatId.c_str());
  }
  maskSecretField(1008, !s.botToken.empty());
  maskSecretField(719, !s.virusTotalKey.empty());
  syncAboutPanel();
}

}  // namespace corvantis
