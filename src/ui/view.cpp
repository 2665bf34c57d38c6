// The View facade and the message router of the main window: every operation of View forwards into
// View::Impl; handleMessage hands each window message to the part that answers it.
#include "ui/view.h"

#include <windows.h>
#include <commctrl.h>

#include "ui/view_impl.h"

namespace corvantis {

// Forwards the shell's calls into the window state behind `impl_` and routes window messages to
// the code that answers them. The shell builds the object through a factory, then has the controls
// created, and from then on feeds it messages and state changes. Setters store what they are told
// first and touch the screen afterwards, some only once the window is laid out, so an early call
// is not lost. A DPI change runs through fonts, lists and layout in a fixed order. Teardown closes
// cards and waits for the joinable worker threads before the shared state is freed.
std::unique_ptr<View> View::make(HWND window, Config& config, RuleStore& rules, EngineApi& engine, FilesApi& files,
                                 ViewCallbacks callbacks) {
  auto impl = std::make_unique<Impl>(window, config, rules, engine, files, std::move(callbacks));
  // The constructor is private, so `std::make_unique` cannot reach it and the object is created
  // with `new` here.
  return std::unique_ptr<View>(new View(std::move(impl)));
}

View::View(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

View::~View() {
  if (!impl_) return;
  // Open alert cards call back into this view: they go first.
  const std::vector<HWND> open = AlertWindow::openCards();  // a destroyed card leaves the list
  for (HWND card : open) {
    // Only cards owned by this window are destroyed; a card in the list with another owner stays
    // open.
    if (AlertWindow::cardHeaderOf(card) && GetWindow(card, GW_OWNER) == impl_->window) DestroyWindow(card);
  }
  // A running folder search is dropped, the panel goes first, a file-state job is awaited.
  impl_->bumpGeneration();
  impl_->aboutPanel.reset();
  // The join must come before `impl_.reset()`: destroying a `std::thread` that is still joinable
  // ends the process.
  if (impl_->fileStateJobThread.joinable()) impl_->fileStateJobThread.join();
  // A running export stops before it writes and is awaited; it never reports to a closed window.
  if (impl_->exportJob) impl_->exportJob->cancelled.store(true);
  if (impl_->exportThread.joinable()) impl_->exportThread.join();
  // Freed last, since the cards and both threads above may still use this state until they are
  // gone.
  impl_.reset();
}

void View::create() { impl_->create(); }

bool View::handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  return impl_->handleMessage(message, wParam, lParam, result);
}

void View::layout() { impl_->layout(); }

void View::refresh() {
  impl_->syncSettingsControls();
  impl_->applyTheme();
  impl_->syncToolbar();
  impl_->refreshPage(true);
  if (impl_->page == page::backup) impl_->refreshBackups();
}

void View::refreshFromEngine() { impl_->refreshFromEngine(false); }

void View::showPendingCards() {
  impl_->syncSuspendCards();
  impl_->showMissedAutorunCards(false);
}

void View::raiseSuspendAlert(const ProcessRow& row) { impl_->raiseSuspendAlert(row); }

void View::raiseAutorunAlert(const AutorunRow& row) { impl_->raiseAutorunAlert(row); }

void View::showMessage(const std::wstring& title, const std::wstring& text, bool warn) {
  impl_->showMessage(title, text, L"Close", L"", warn, warn ? 44 : 14);
}

bool View::confirm(const std::wstring& title, const std::wstring& text, const std::wstring& okText, bool warn) {
  return impl_->confirm(title, text, okText, warn);
}

std::optional<std::wstring> View::promptPassword(const std::wstring& title, const std::wstring& text,
                                                 const std::wstring& okText, bool confirmTwice, bool danger,
                                                 const std::wstring& errorText) {
  return impl_->promptPassword(title, text, okText, confirmTwice, danger, errorText);
}

bool View::askUpdateChecks() { return impl_->askUpdateChecks(); }

void View::offerUpdate(const update::Release& release) { impl_->offerUpdate(release); }

void View::setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent) {
  impl_->setUpdateProgress(state, version, percent);
}

// The info is kept even while no About panel exists. `panelUpdateState` later joins it with the
// phase, version and percentage, which are held separately.
void View::setUpdateInfo(const UpdateInfo& info) {
  impl_->updateInfo = info;
  impl_->syncAboutPanel();
}

void View::setInstallState(bool installedUnderProgramFiles, bool elevated) {
  impl_->installedInProgramFiles = installedUnderProgramFiles;
  impl_->elevated = elevated;
  impl_->syncAboutPanel();
}

void View::setSignInStart(bool connected, bool watchdogOn, bool menuPassword, bool windowPassword) {
  Impl& v = *impl_;
  // Read before it is overwritten, because the comparison further down needs the old value.
  const bool wasConnected = v.serviceMode;
  v.serviceMode = connected;
  v.watchdogOn = watchdogOn;
  v.trayPassword = menuPassword;
  v.windowPassword = windowPassword;
  if (auto* signIn = v.findControl(805)) {
    signIn->detail =
        connected ? L"Starts in the tray with Explorer, as you." : L"Starts in the tray, elevated when possible.";
    v.invalidateControl(805);
  }
  // The flags and the detail text above are already stored, so a call before the first layout
  // loses nothing; only the visible work is skipped.
  if (!v.laidOut()) return;
  // A full layout runs only when the connection flips; a change of the other flags needs just the
  // syncs and the repaint.
  if (wasConnected != connected) v.layout();
  v.syncSettingsControls();
  v.syncToolbar();
  InvalidateRect(v.window, nullptr, FALSE);
}

void View::setServiceReachable(bool reachable) {
  Impl& v = *impl_;
  // The stored flag is the inverse of the argument. With `reachable` true and the flag false, both
  // sides are false, so nothing has changed and the call ends here.
  if (v.serviceUnreachable == !reachable) return;
  v.serviceUnreachable = !reachable;
  if (!v.laidOut()) return;
  v.updateStatusChips();
  // Text and key are cleared before `refreshFromEngine`, so that it does not find those of the
  // previous state.
  v.statusDetailText.clear();
  v.statusKey.clear();
  v.refreshFromEngine(false);
  InvalidateRect(v.window, nullptr, FALSE);
}

void View::setServiceRefused(bool refused) {
  Impl& v = *impl_;
  if (v.serviceRefused == refused) return;
  v.serviceRefused = refused;
  // The refusal is remembered even while the service is reachable, but it alters the display only
  // when the service is also unreachable.
  if (!v.laidOut() || !v.serviceUnreachable) return;
  v.updateStatusChips();
  v.statusDetailText.clear();
  InvalidateRect(v.window, nullptr, FALSE);
}

void View::onBackupsChanged() {
  if (impl_->page == page::overview || impl_->page == page::backup) impl_->refreshBackups();
}

void View::repaintNotifications() {
  if (impl_->page == page::notifications) InvalidateRect(impl_->window, &impl_->settingsCardArea, FALSE);
}

bool View::isOnFilesPage() const { return impl_->page == page::files; }

bool View::saveSettings() { return impl_->saveSettings(false); }

void View::switchProtectionMode(ProtectionMode mode) { impl_->switchProtectionMode(mode); }

void View::setMenuGlyph(HMENU menu, UINT item, int iconId) { impl_->setMenuGlyph(menu, item, iconId); }

// ---------------------------------------------------------------------------------------------
// The router

bool View::Impl::handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // True means that `result` is the answer. False leaves the message to the caller, and some cases
  // do their work and still return false so that further handling takes place.
  switch (message) {
    case WM_PAINT:
      paint();
      result = 0;
      return true;
    case WM_ERASEBKGND:
      // A nonzero answer tells Windows that the background is done, so it is not filled before
      // WM_PAINT draws and the window does not flicker.
      result = 1;
      return true;
    case WM_DRAWITEM:
      onDrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      result = TRUE;
      return true;
    case WM_SETTINGCHANGE:
      // `lParam` can be null for this message, so it is tested before the comparison. A system
      // colour change reapplies the theme only while the theme setting is 0.
      if (lParam && CompareStringOrdinal(reinterpret_cast<const wchar_t*>(lParam), -1, L"ImmersiveColorSet", -1,
                                         TRUE) == CSTR_EQUAL &&
          config->settings.theme == 0) {
        applyTheme();
      }
      return false;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (tooltips && header->hwndFrom == tooltips) {
        if (header->code == TTN_GETDISPINFOW) {
          auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
          // `idFrom` is either the fixed id for disabled controls, whose control is remembered in
          // `disabledTipControl`, or the window handle of the control under the pointer.
          const Control* control = header->idFrom == kDisabledTipId
                                       ? findControl(disabledTipControl)
                                       : findControl(GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom)));
          // The text is held in a member because the tooltip reads `lpszText` after this handler
          // has returned; a local string would be gone by then.
          heldTooltipText = control ? tooltipText(*control) : std::wstring();
          if (header->idFrom == kRecentTipId) {
            // The row can be negative or past the end of the list; the tip then gets an empty text
            // instead of an invalid access.
            const bool shown = recentTipRow >= 0 && recentTipRow < static_cast<int>(recentEvents.size());
            heldTooltipText = shown ? recentEvents[static_cast<std::size_t>(recentTipRow)].title : std::wstring();
          }
          info->lpszText = heldTooltipText.data();
        }
        result = 0;
        return true;
      }
      if (onActivityNotify(header, result)) return true;
      return onListViewNotify(header, result);
    }
    case WM_COMMAND:
      // Commands from menus and accelerators carry no control handle; they are left to the caller.
      if (lParam == 0) return false;
      onCommand(LOWORD(wParam), HIWORD(wParam));
      result = 0;
      return true;
    case WM_TIMER:
      if (wParam == 0x3D01) {
        if (saveMayAskPassword()) {
          // No password question from a timer: the pending value is saved, and asked for, when
          // the field loses the focus.
          KillTimer(window, 0x3D01);
        } else {
          onSaveTimer();
        }
      } else if (wParam == 0x3D02) {
        onUpdateOfferTimer();
      } else {
        return false;
      }
      result = 0;
      return true;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, palette[pal::text]);
      SetBkColor(dc, palette[pal::field]);
      // The brush has the same colour as the text background, so the area behind the letters
      // matches the rest of the field. Windows does not free a brush returned here.
      result = reinterpret_cast<LRESULT>(brushFor(palette[pal::field]));
      return true;
    }
    case WM_MOUSEMOVE:
      followRecentTip(lParam);
      relayToDisabledControl(lParam);
      return false;
    case WM_MOUSEWHEEL: {
      // HIWORD is unsigned: one notch down arrives as 65416, and the cast to `short` turns it back
      // into -120.
      const int delta = static_cast<short>(HIWORD(wParam));
      // Down gives a positive amount. If `scale(60)` is 60, a notch of -120 scrolls by 60 and a
      // fine step of -30 by 15; multiplying before dividing keeps such small steps from becoming
      // zero.
      const int amount = delta * scale(60) / -120;
      if ((page == page::settings || page == page::backup || page == page::notifications) && settingsScrollMax >= 1) {
        scrollSettingsPage(amount);
        result = 0;
        return true;
      }
      if (page == page::protection && protectionScrollMax != 0) {
        scrollProtectionPage(amount);
        result = 0;
        return true;
      }
      if (page == page::overview && overviewScrollMax > 0) {
        scrollOverviewPage(amount);
        result = 0;
        return true;
      }
      if (page == page::connectors && connectorsScrollMax > 0) {
        scrollUnderHeader(connectorsScroll, connectorsScrollMax, amount);
        result = 0;
        return true;
      }
      if (page == page::about && aboutPanel && aboutPanel->scrollMax > 0) {
        // The panel lays itself out again; the window draws its scroll bar beside it.
        if (aboutPanel->scrollBy(amount)) InvalidateRect(window, nullptr, FALSE);
        result = 0;
        return true;
      }
      // Reached when the current page has nothing to scroll, so the wheel message goes on to the
      // caller.
      return false;
    }
    case WM_DPICHANGED:
    case WM_DPICHANGED_AFTERPARENT:
      onDpiChanged(message, wParam);
      return false;
    case WM_APP + 42:
      rulesEngineRevision = ~0ull;
      refreshPage(false);
      result = 0;
      return true;
    case kToolbarSyncMessage:
      // Cleared before the call, so `syncToolbar` already runs with no posted sync marked as
      // pending.
      toolbarSyncPosted = false;
      syncToolbar();
      result = 0;
      return true;
    case WM_APP + 61:
      onFolderChecksDone(lParam);
      result = 0;
      return true;
    case WM_APP + 62:
      onFolderSearchDone(lParam);
      result = 0;
      return true;
    case kExportProgressMessage:
      onExportProgress(static_cast<int>(wParam));
      result = 0;
      return true;
    case kExportDoneMessage:
      onExportDone();
      result = 0;
      return true;
    default:
      return false;
  }
}

// WM_DPICHANGED carries the new DPI in the low word, and 144 is taken as it is. The other message
// carries none, and a value outside 48 to 960 is not used; both cases ask the window itself, with
// 96 as the last resort.
int changedDpi(HWND window, UINT message, WPARAM wParam) {
  const int offered = LOWORD(wParam);
  if (message == WM_DPICHANGED && offered >= 48 && offered <= 960) return offered;
  const int own = static_cast<int>(GetDpiForWindow(window));
  return own > 0 ? own : 96;
}

// The old DPI is saved first because `rescaleLists` needs the ratio. The new one is set before
// anything is measured, and `layout` comes last so that it places controls which already have
// their new fonts and sizes.
void View::Impl::onDpiChanged(UINT message, WPARAM wParam) {
  const int previous = dpi;
  dpi = changedDpi(window, message, wParam);
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(dpi);
  rebuildImageLists();
  HFONT controlFont = canvas.gdiFont(3);
  for (auto& [id, control] : controls) {
    if (control.window) SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(controlFont), TRUE);
  }
  // A new font gives an edit the margins its font suggests; the field's frame keeps the room instead.
  clearEditMargins();
  if (tooltips) SendMessageW(tooltips, WM_SETFONT, reinterpret_cast<WPARAM>(canvas.gdiFont(1)), FALSE);
  if (aboutPanel) aboutPanel->setDpi(dpi);
  rescaleLists(previous);
  layout();
}

void View::Impl::rescaleLists(int previousDpi) {
  // An unchanged DPI returns early, and the first test keeps a zero from becoming the divisor
  // below.
  if (previousDpi < 1 || previousDpi == dpi) return;
  for (auto& [id, control] : controls) {
    if (!control.window) continue;
    if (control.type == kListView) {
      HWND header = ListView_GetHeader(control.window);
      const int columns = header ? Header_GetItemCount(header) : 0;
      for (int i = 0; i < columns; ++i) {
        const int width = ListView_GetColumnWidth(control.window, i);
        // Scales the current width, so columns the user has resized keep their proportions: 100
        // pixels at 96 DPI become 150 at 144.
        ListView_SetColumnWidth(control.window, i, MulDiv(width, dpi, previousDpi));
      }
      if (id == 404) {
        // The tip width limit is in pixels and does not follow the DPI by itself, so it is set
        // again here.
        if (HWND tips = ListView_GetToolTips(control.window)) SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, scale(560));
      }
    } else if (control.type == kTreeView) {
      SendMessageW(control.window, TVM_SETITEMHEIGHT, scale(24), 0);
      if (id == 909) {
        if (HWND tips = reinterpret_cast<HWND>(SendMessageW(control.window, TVM_GETTOOLTIPS, 0, 0))) {
          SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, scale(560));
        }
      }
    }
  }
  if (tooltips) SendMessageW(tooltips, TTM_SETMAXTIPWIDTH, 0, scale(420));
}

void View::Impl::syncAboutPanel() {
  if (aboutPanel) aboutPanel->setUpdateState(panelUpdateState());
}

PanelUpdateState View::Impl::panelUpdateState() const {
  PanelUpdateState state;
  state.update.state = updatePhase;
  state.update.version = updateVersion;
  state.update.percent = updatePercent;
  state.update.message = updateInfo.message;
  state.update.checkTime = updateInfo.checkTime;
  state.update.link = updateInfo.link;
  state.update.failed = updateInfo.failed;
  state.update.upToDate = updateInfo.upToDate;
  state.installedInProgramFiles = installedInProgramFiles;
  state.elevated = elevated;
  // Any value other than 1 counts as update checks being off.
  state.checksOff = config->settings.updateCheck != 1;
  return state;
}

void View::Impl::bumpGeneration() {
  // Raises the counter atomically and returns without waiting for a walk; with no walk there is
  // nothing to do.
  if (folderWalk) folderWalk->generation.fetch_add(1);
}

int View::Impl::runDialog(const DialogDesign& design, bool* toggleOut, std::wstring* passwordOut) {
  // Windows hides owned windows together with a minimized owner, so a dialog owned by a hidden or
  // minimized window could wait unseen. It gets no owner in that case.
  HWND owner = (IsWindowVisible(window) && !IsIconic(window)) ? window : nullptr;
  return showDialog(owner, palette, dpi, design, toggleOut, passwordOut, chooser.dialog);
}

}  // namespace corvantis
