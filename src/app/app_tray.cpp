// The notification-area icon and its menu.
#include <cwchar>
#include <string>

#include "app/app.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/version.h"

namespace corvantis {

namespace {

// Together with the window handle this number identifies the icon to the shell, so adding,
// changing and removing must use the same one.
constexpr UINT kTrayId = 1;
// These three are resource numbers of icons in the program's own module and must match its
// resources.
constexpr UINT kIconProtecting = 101;
constexpr UINT kIconNotMonitoring = 102;
constexpr UINT kIconTraining = 103;

// No command is 0, because that is what TrackPopupMenu returns when nothing is chosen. Modes and
// quick options take a run of ids from their first value, so mode 2 is 22 and row 3 is 43. More
// than five modes would run into kCustomMode.
enum TrayCommand : UINT {
  kOpen = 1,
  kMonitoring = 2,
  kPause = 3,
  kQuit = 5,
  kProtectionMenu = 7,
  kOptionsMenu = 8,
  kFirstMode = 20,
  kCustomMode = 25,
  kFirstOption = 40,
};

// The quick options of the tray menu, in their order: text and setting.
struct QuickOption {
  const wchar_t* text;
  // A pointer to member, so one table serves both for reading the check marks and for flipping the
  // setting in the live Settings object.
  bool Settings::*setting;
};
// The position matters: it makes the menu id, and toggleTrayOption treats rows 0 and 1 specially.
// Moving those two means changing the checks there as well.
constexpr QuickOption kQuickOptions[] = {
    {L"Allow signed parents", &Settings::signedChildren},
    {L"Every unsigned program", &Settings::any},
    {L"Instant freeze", &Settings::instantFreeze},
    {L"Suspension alerts", &Settings::popupAlerts},
    {L"Autostart alerts", &Settings::autorunAlerts},
    {L"Hold a new entry's program", &Settings::holdNew},
    {L"Disable entries VirusTotal flags", &Settings::disableFlagged},
};
constexpr int kQuickOptionCount = static_cast<int>(sizeof(kQuickOptions) / sizeof(kQuickOptions[0]));

void appendItem(HMENU menu, UINT id, const std::wstring& text, UINT flags = 0) {
  AppendMenuW(menu, MF_STRING | flags, id, text.c_str());
}

void insertSubmenu(HMENU menu, UINT id, const std::wstring& text, HMENU submenu) {
  MENUITEMINFOW item{};
  item.cbSize = sizeof(item);
  item.fMask = MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
  item.wID = id;
  item.hSubMenu = submenu;
  // dwTypeData is a pointer to writable text, so the constant string is copied first.
  std::wstring label = text;
  item.dwTypeData = label.data();
  InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &item);
}

}  // namespace

std::wstring markPassword(bool guarded, const std::wstring& text) { return guarded ? text + L" (password)" : text; }

// Sends the icon and its tip to the shell, but only when the state changed or `add` asks for it. A
// host without an engine has no status to show, so nothing is sent then.
void App::updateTray(bool add) {
  if (host && !host->engine) return;
  const EngineStatus status = engineApi().status();
  UINT icon = kIconNotMonitoring;
  // Unreachable, stopped and paused all get the same icon; the first of them differs only in its
  // tip.
  if (!reconnecting && status.running && !status.paused) {
    icon = configuration().settings.trainingMode ? kIconTraining : kIconProtecting;
  }
  // Comparing the icon alone would miss the step from stopped to unreachable, where the picture
  // stays and only the tip changes.
  if (!add && icon == trayIcon && reconnecting == trayUnreachable) return;
  trayIcon = icon;
  trayUnreachable = reconnecting;
  trayData = NOTIFYICONDATAW{};
  trayData.cbSize = sizeof(trayData);
  trayData.hWnd = hwnd;
  trayData.uID = kTrayId;
  trayData.uCallbackMessage = kTrayMessage;
  trayData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  // LR_SHARED leaves the icon to the system, so it is not destroyed here, and repeated loads do
  // not pile up handles.
  trayData.hIcon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                 LR_SHARED));
  const wchar_t* suffix = reconnecting                 ? L" - service not reachable"
                          : icon == kIconProtecting    ? L" - protecting"
                          : icon == kIconTraining      ? L" - training"
                                                       : L" - not monitoring";
  const std::wstring tip = std::wstring(L"Corvantis ") + programVersion() + suffix;
  // One place is held back for the end mark, which wcsncpy does not write when the text fills the
  // room.
  const std::size_t room = sizeof(trayData.szTip) / sizeof(trayData.szTip[0]) - 1;
  std::wcsncpy(trayData.szTip, tip.c_str(), room);
  trayData.szTip[room] = L'\0';
  // A failed call changes nothing: the same picture is not sent again until the state changes. An
  // icon that is asked to be added while it is there already is updated instead.
  const auto send = [this](DWORD action) {
    return notifyIcon ? notifyIcon(action, trayData) : Shell_NotifyIconW(action, &trayData);
  };
  if (!add || !send(NIM_ADD)) send(NIM_MODIFY);
}

void App::showTrayMenu() {
  const EngineStatus status = engineApi().status();
  const bool running = status.running;
  const bool paused = status.paused;
  // Marks the items that would really prompt. In an unlocked window passwordGate uses the kept
  // password, so the mark is left off although menuGuarded() still holds.
  const bool menuMark = connected() && watchdogOn && menuProtected && !(windowProtected && windowUnlocked);
  const bool windowMark = windowLocked();

  HMENU protection = CreatePopupMenu();
  const std::int32_t current = Settings::matchingMode(configuration().settings);
  for (std::int32_t mode = 0; mode < kProtectionModeCount; ++mode) {
    std::wstring text = Settings::modeName(mode);
    if (mode == ProtectionMode::Training && current != ProtectionMode::Training) text = markPassword(menuMark, text);
    appendItem(protection, kFirstMode + mode, text, mode == current ? MF_CHECKED : 0);
  }
  // Shown only when the settings match no mode. It is grayed and cannot be chosen, which is why
  // carryOutTrayCommand has no case for it.
  if (current == ProtectionMode::Custom) {
    AppendMenuW(protection, MF_SEPARATOR, 0, nullptr);
    appendItem(protection, kCustomMode, L"Custom", MF_CHECKED | MF_GRAYED);
  }
  HMENU options = CreatePopupMenu();
  for (int row = 0; row < kQuickOptionCount; ++row) {
    appendItem(options, kFirstOption + row, kQuickOptions[row].text,
               configuration().settings.*kQuickOptions[row].setting ? MF_CHECKED : 0);
  }

  MenuHandle owned(CreatePopupMenu());  // destroys its submenus with it
  const HMENU menu = owned.get();
  appendItem(menu, kOpen, windowMark ? L"Open Corvantis (password)" : L"Open Corvantis");
  SetMenuDefaultItem(menu, kOpen, FALSE);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  appendItem(menu, kMonitoring, running ? markPassword(menuMark, L"Stop monitoring") : L"Start monitoring");
  // Resume carries no mark, since setPaused asks for the password only when pausing.
  appendItem(menu, kPause, paused ? L"Resume" : markPassword(menuMark, L"Pause"), running ? 0 : MF_GRAYED);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  insertSubmenu(menu, kProtectionMenu, windowMark ? L"Protection (password)" : L"Protection", protection);
  insertSubmenu(menu, kOptionsMenu, windowMark ? L"Options (password)" : L"Options", options);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  appendItem(menu, kQuit, markPassword(menuMark, L"Quit"));

  if (view) {
    view->setMenuGlyph(menu, kOpen, 6);
    view->setMenuGlyph(menu, kMonitoring, running ? 3 : 2);
    view->setMenuGlyph(menu, kPause, paused ? 2 : 64);
    view->setMenuGlyph(menu, kProtectionMenu, 38);
    view->setMenuGlyph(menu, kOptionsMenu, 13);
    view->setMenuGlyph(menu, kQuit, 1);
  }

  POINT at{};
  GetCursorPos(&at);
  // Needed before a menu of a notification icon: without a foreground owner it would not close on
  // a click elsewhere. The empty message posted afterwards belongs to the same Windows rule.
  SetForegroundWindow(hwnd);
  // TPM_RETURNCMD hands back the chosen id here instead of sending WM_COMMAND. A set menuChooser
  // decides in place of the real menu.
  const UINT command = menuChooser
                           ? menuChooser(menu, at)
                           : static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                                              at.x, at.y, 0, hwnd, nullptr));
  // The menu is destroyed before the command runs, because the command may open a prompt and take
  // long.
  owned.reset();
  PostMessageW(hwnd, WM_NULL, 0, 0);
  carryOutTrayCommand(command);
}

// An id of 0, from a menu closed without a choice, matches no branch and does nothing.
void App::carryOutTrayCommand(UINT command) {
  if (command == kOpen) {
    if (openWindow()) showOpened();
  } else if (command == kMonitoring) {
    // The state is read again, as it may have changed while the menu was open. The action follows
    // the state now, not the text that was shown.
    if (engineApi().status().running) {
      stopMonitoring();
    } else {
      startMonitoring();
    }
  } else if (command == kPause) {
    setPaused(!engineApi().status().paused);
  } else if (command == kQuit) {
    quit(false);
  } else if (command >= kFirstMode && command < kFirstMode + kProtectionModeCount) {
    const auto mode = static_cast<ProtectionMode>(command - kFirstMode);
    // Training is what the menu switch guards; from training to another mode is not.
    const bool skip = mode == ProtectionMode::Training && connected() && watchdogOn && menuProtected
                          ? !configuration().settings.trainingMode
                          : false;
    // Choosing Training with the menu switch on and training off gives `skip` true, so the
    // window's password is not asked here. If training is already on, or the menu switch is off, a
    // locked window asks first.
    if (changeProtection(skip) && view) view->switchProtectionMode(mode);
  } else if (command >= kFirstOption && command < kFirstOption + static_cast<UINT>(kQuickOptionCount)) {
    if (changeProtection(false)) toggleTrayOption(static_cast<int>(command - kFirstOption));
  }
}

void App::toggleTrayOption(int row) {
  if (row < 0 || row >= kQuickOptionCount || !view) return;
  Settings& settings = configuration().settings;
  // A reference into the live settings: the write below is what saveSettings then finds.
  bool& setting = settings.*kQuickOptions[row].setting;
  const bool wasOn = setting;
  // Row 1 is the option that holds every unsigned program. Only turning it on asks, and a no
  // leaves the setting untouched.
  if (row == 1 && !wasOn &&
      !view->confirm(L"Suspend every unsigned program?",
                     L"Nothing unsigned will run until you allow it from the alert or the Activity page.", L"Enable",
                     false)) {
    return;
  }
  setting = !wasOn;
  // After a failed save nothing is logged or applied.
  if (!view->saveSettings()) return;
  if (row == 0) {
    logInfo(wasOn ? L"Programs started by signed ones are checked again like any other."
                  : L"Signed programs may start unsigned ones: those run unheld, shown as allowed, never listed (the "
                    L"Suspend list still holds).");
  } else {
    logInfo(std::wstring(kQuickOptions[row].text) + (wasOn ? L": off (tray)" : L": on (tray)"));
  }
  view->refresh();
  updateSignInStatus();
  // A connected window's save has already reached the service.
  if (host) host->applySettings();
  refresh();
}

}  // namespace corvantis
