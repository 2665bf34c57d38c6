// The window's side of the watchdog password: which actions ask for it and when, the prompts, the
// requests that carry it, the kept unlock, answers that wait behind one prompt, and a new password
// stored through the elevated --watchdog command. Passwords live only in wide strings that are wiped
// as soon as they are not needed.
#include <string>
#include <utility>
#include <vector>

#include "app/admin_commands.h"
#include "app/app.h"
#include "core/log.h"
#include "core/shell.h"
#include "service/process_protection.h"
#include "service/request_dispatch.h"
#include "service/watchdog_password.h"

namespace corvantis {

namespace {

using proto::Request;

// Two minutes, handed to runElevatedAndWait as the longest wait for an elevated command.
constexpr DWORD kElevatedRunMs = 120000;
// The least gap between two lines of ignoreByWatchdog: one minute. A repeat at exactly that gap is
// still dropped.
constexpr std::uint64_t kIgnoredLineEveryMs = 60000;
// Compared as whole text with the reason a request comes back with. A match means a wrong guess
// and leads to another prompt; a different reason ends the attempt. The text must stay equal to
// the service's own answer, or a mistyped password would no longer be asked for again.
constexpr wchar_t kWrongPassword[] = L"Wrong password.";
constexpr wchar_t kTrainingText[] =
    L"Every newly discovered unsigned program will be added to the trust list automatically. Use it only on a "
    L"system you know is clean.";

// Starts a message with its kind as a 32-bit number. Callers append their own fields next, and
// checkerOf puts the password last.
proto::Bytes beginRequest(Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

// The checker, keeping the reason of its last answer in `lastReason`.
PasswordChecker keepingReason(PasswordChecker checker, std::wstring& lastReason) {
  // The returned checker writes through a reference, so it must not outlive the caller's
  // `lastReason`. askPassword does not return the reason of a failure; this is how sendFilesClear
  // and storeSettings still learn it afterwards.
  return [checker = std::move(checker), &lastReason](const std::wstring& password, std::wstring& why) {
    const bool taken = checker(password, why);
    lastReason = why;
    return taken;
  };
}

// Runs this program elevated with the arguments and waits; true when it ended with 0.
bool runElevatedCommand(const std::wstring& arguments) {
  DWORD exitCode = 0;
  // False does not tell whether the run or the command itself failed. Callers show one message for
  // both.
  return runElevatedAndWait(modulePath(), arguments, true, kElevatedRunMs, exitCode) && exitCode == 0;
}

}  // namespace

// Without a connection, or with the watchdog off, the window counts as open whatever the switches
// say.
bool App::windowLocked() const { return connected() && watchdogOn && windowProtected && !windowUnlocked; }

// Unlike windowLocked, this ignores windowUnlocked: the actions stay guarded in an unlocked
// window, but passwordGate can then answer with the kept password instead of a prompt.
bool App::menuGuarded() const { return connected() && watchdogOn && menuProtected; }

// The check is the action itself: the service gets the full request with the password at its end,
// and once it accepts, no second request follows. Each call works on a fresh copy of the request,
// so a second guess does not land behind the first one in the same message. The checker holds
// `this` and must not outlive the App.
PasswordChecker App::checkerOf(proto::Bytes requestWithoutPassword) {
  return [this, request = std::move(requestWithoutPassword)](const std::wstring& password, std::wstring& reason) {
    proto::Bytes message = request;
    proto::writeText(message, password);
    return link->request(message, reason);
  };
}

// For actions that this process or an elevated command carries out: the request only has the
// service judge the password for one purpose. `unlock` is a proto::Unlock value, written as one
// byte before the password.
PasswordChecker App::checkFor(std::uint8_t unlock) {
  proto::Bytes request = beginRequest(Request::Unlock);
  proto::writeU8(request, unlock);
  return checkerOf(std::move(request));
}

// True means that the checker's request was accepted. There are three ways to get there: an empty
// password where none is needed, the kept password in an unlocked window, and otherwise the
// prompt. Errors are shown here or in askPassword, so callers need not report a false.
bool App::passwordGate(bool needPassword, const std::wstring& title, const std::wstring& text,
                       const std::wstring& button, bool warn, const PasswordChecker& checker) {
  std::wstring reason;
  if (!needPassword) {
    // The service still learns of the action, and checks its own rules.
    if (checker(std::wstring(), reason)) return true;
    showError(reason);
    return false;
  }
  if (connected() && watchdogOn && windowProtected && windowUnlocked) {
    if (checker(windowPassword, reason)) return true;
    // Typing the password again would not help against another reason, so it is shown and no
    // prompt follows.
    if (reason != kWrongPassword) {
      showError(reason);
      return false;
    }
    // The kept password is no longer the right one. If it stayed, the next guarded action would
    // send it again before asking.
    forgetUnlock();
  }
  // The checker has already run inside askPassword, so the returned text is only a sign of success
  // and is wiped at once.
  std::optional<std::wstring> password = askPassword(title, text, button, warn, checker);
  if (!password) return false;
  wipeText(*password);
  return true;
}

// Repeats the prompt until the checker accepts, the user cancels, or a reason other than a wrong
// password comes back. One wrong entry followed by the right one means two prompts and two checker
// calls, the second prompt showing the error line. The accepted password is returned and is the
// caller's to wipe; every other ending gives nullopt.
std::optional<std::wstring> App::askPassword(const std::wstring& title, const std::wstring& text,
                                             const std::wstring& button, bool warn, const PasswordChecker& checker) {
  // One prompt at a time: a call made while another is open fails at once, without a message, and
  // leaves promptOpen to the prompt that set it.
  if (promptOpen || !view) return std::nullopt;
  promptOpen = true;
  std::wstring error;
  std::optional<std::wstring> kept;
  while (true) {
    std::optional<std::wstring> typed = view->promptPassword(title, text, button, false, warn, error);
    if (!typed) break;
    std::wstring reason;
    const bool accepted = checker(*typed, reason);
    // Copied before `typed` is wiped, which happens for refused entries as well.
    if (accepted) kept = *typed;
    wipeText(*typed);
    if (accepted) break;
    if (reason == kWrongPassword) {
      error = L"Wrong password. Try again.";
      continue;
    }
    showError(reason);
    break;
  }
  // The flag has to be down by the time the posted applyCardAnswers runs. It returns early while
  // the flag is set, and the answers queued behind this prompt would be left waiting.
  promptOpen = false;
  promptClosed();
  return kept;
}

// Tries silently first, with the kept password or with none, and prompts only after the answer
// that the password is wrong. Without a connection it returns false with an empty `reason`.
bool App::sendFilesClear(const proto::Bytes& request, std::wstring& reason) {
  reason.clear();
  if (!connected()) return false;
  std::wstring lastReason;
  // Used for the silent try and for the prompt, so `lastReason` holds the answer to whichever came
  // last.
  const PasswordChecker send = keepingReason(checkerOf(request), lastReason);
  std::wstring kept = watchdogOn && windowProtected ? currentPassword() : std::wstring();
  bool cleared = false;
  // An empty `kept` covers two cases: the window switch is off, or no password is at hand. The
  // request then goes out without a password field, which is not the same as sending an empty
  // password.
  if (kept.empty()) {
    // Without a password a service that wants one refuses, and counts no guess.
    cleared = link->request(request, reason);
  } else {
    cleared = send(kept, reason);
    if (!cleared && reason == kWrongPassword && windowUnlocked) forgetUnlock();
  }
  wipeText(kept);
  if (cleared) return true;
  // A wrong password is the one reason that leads on to the prompt below.
  if (reason != kWrongPassword) {
    showError(reason);
    return false;
  }
  std::optional<std::wstring> password =
      askPassword(L"Clear the recorded file changes?",
                  L"The watchdog password protects Corvantis's records. Enter it to clear the recorded file changes; "
                  L"without it nothing is cleared.",
                  L"Clear", true, send);
  if (password) {
    wipeText(*password);
    reason.clear();
    return true;
  }
  // An empty or wrong-password reason means that the user gave up, so the caller gets a plain
  // sentence. Another refusal, which askPassword has already shown, is passed on as it is.
  reason = lastReason.empty() || lastReason == kWrongPassword
               ? std::wstring(L"the watchdog password was not given")
               : lastReason;
  return false;
}

// With the window switch on, each change of settings needs the password. With the menu switch
// alone it depends on whether sameHolding finds a difference between the window's settings and
// those freshly loaded from the file.
bool App::settingsNeedPassword() {
  if (!connected() || !watchdogOn) return false;
  if (windowProtected) return true;
  if (!menuProtected) return false;
  // Under the menu switch alone the service asks only for a change of how programs are held.
  Config served(config->path);
  // This copy is for reading only. Its writer refuses with ERROR_WRITE_PROTECT, so whatever load()
  // tries to write through it does not reach the file.
  served.writer = [](const std::string&) -> DWORD { return ERROR_WRITE_PROTECT; };
  served.load(false);
  return !Settings::sameHolding(config->settings, served.settings);
}

// True only when the service has taken the settings. `files` picks the kind of request, and with
// `mayAsk` false a needed prompt becomes a reason for the caller instead. Unlike passwordGate, a
// refusal of the silent try is not shown here but returned in `reason`.
bool App::storeSettings(bool files, bool mayAsk, std::wstring& reason) {
  reason.clear();
  if (!connected()) return false;
  proto::Bytes request = beginRequest(files ? Request::FilesSettingsChanged : Request::SettingsChanged);
  proto::writeText(request, settingsText());
  std::wstring lastReason;
  PasswordChecker send = keepingReason(checkerOf(std::move(request)), lastReason);
  bool stored = false;
  const bool needPassword = settingsNeedPassword();
  std::wstring kept = needPassword ? currentPassword() : std::wstring();
  // An empty password is never sent where one is wanted: the service would count it as a guess.
  if (!needPassword || !kept.empty()) {
    stored = send(kept, reason);
    if (!stored && reason == kWrongPassword && windowUnlocked) forgetUnlock();
  }
  wipeText(kept);
  // An empty `reason` here usually means that nothing was sent because no password was kept; the
  // wrong-password text means that the kept one was refused. Another reason goes straight back to
  // the caller without a prompt.
  if (!stored && needPassword && (reason.empty() || reason == kWrongPassword)) {
    if (!mayAsk) {
      reason = L"The watchdog password is needed to change the settings.";
      return false;
    }
    std::optional<std::wstring> password =
        askPassword(L"Change the settings?",
                    L"The watchdog password protects Corvantis's settings. Enter it to save this change; without it "
                    L"nothing changes.",
                    L"Save", false, send);
    if (password) {
      lastPassword = std::move(*password);
      stored = true;
    } else {
      reason = lastReason.empty() || lastReason == kWrongPassword
                   ? std::wstring(L"The watchdog password was not given, so nothing was changed.")
                   : lastReason;
    }
  }
  if (!stored) return false;
  // The marks are cleared only after the service has accepted, so a failed save leaves them as
  // they were. A plain settings change does not touch the mark for the files settings.
  settingsUnsent = false;
  if (files) filesSettingsUnsent = false;
  // The window's own copy takes the stored settings as its baseline (its writer writes nothing).
  config->save();
  return true;
}

void App::promptClosed() {
  // Posted instead of called, because applyCardAnswers itself comes through here from askPassword
  // while its queue is still full. It empties the queue after that prompt, and the posted call
  // then finds nothing to do.
  if (!waitingActions.empty()) post([this] { applyCardAnswers(); });
}

// Runs the action at once, or queues it when the window is locked. Three answers queued before the
// posted call runs lead to one prompt: the first call takes all three, and the later calls find an
// empty queue.
void App::authorize(std::function<void()> action) {
  if (!windowLocked()) {
    action();
    return;
  }
  waitingActions.push_back(std::move(action));
  // With a prompt open nothing is posted, as promptClosed does that when it ends.
  if (!promptOpen) post([this] { applyCardAnswers(); });
}

void App::applyCardAnswers() {
  if (waitingActions.empty() || promptOpen) return;
  bool dropped = false;
  // Checked again, because the window may have been unlocked since the answers were queued. They
  // are then carried out without a prompt.
  if (windowLocked()) {
    std::optional<std::wstring> password =
        askPassword(waitingActions.size() == 1 ? L"Let the program run?" : L"Apply the cards' answers?",
                    L"The watchdog password protects Corvantis. Enter it to apply what you answered on the alert card; "
                    L"without it nothing changes and a held program stays held.",
                    L"Allow", false, checkFor(static_cast<std::uint8_t>(proto::Unlock::ReleaseHeld)));
    if (password) {
      // The current password that the remote engine sends with each answer.
      lastPassword = std::move(*password);
    } else {
      dropped = true;
    }
  }
  // Taken only after the prompt, so answers that arrived while it was open share its password, or
  // its refusal. Emptying the member first also lets an action call authorize without changing the
  // vector being walked.
  std::vector<std::function<void()>> actions = std::move(waitingActions);
  waitingActions.clear();
  if (!dropped) {
    for (auto& action : actions) action();
  }
  // Must come after the loop, since the actions may still need the password.
  wipeText(lastPassword);
  if (dropped && !actions.empty()) {
    const std::size_t count = actions.size();
    logError(std::to_wstring(count) + (count == 1 ? L" alert card's answer was" : L" alert cards' answers were") +
             L" not applied: the watchdog password was not given. Nothing was changed; what is held stays held.");
  }
}

// Lets the user choose a password and has its record stored by the elevated command. On true
// `password` holds the text and is the caller's to wipe; on false it is not written. No checker is
// involved, as there is no stored password to compare with.
bool App::recordWatchdogPassword(const std::wstring& title, const std::wstring& text, const std::wstring& button,
                                 std::wstring& password) {
  if (promptOpen || !view) return false;
  promptOpen = true;
  std::optional<std::wstring> typed = view->promptPassword(title, text, button, true, false, L"");
  promptOpen = false;
  promptClosed();
  if (!typed) return false;
  // Only the record travels, and in a file only this user and administrators can open; the password
  // itself stays in the window.
  const std::wstring record = service::hashWatchdogPassword(*typed);
  // An empty record or a file that could not be written skips the command and ends in the same
  // message as a failed run.
  bool stored = false;
  std::wstring file;
  if (!record.empty() && writePasswordRecordFile(record, file)) {
    // The quotes keep a path with spaces in one argument.
    stored = runElevatedCommand(L"--watchdog on --quiet --password-record \"" + file + L"\"");
    DeleteFileW(file.c_str());  // the command deletes it; one that did not run leaves it
  }
  if (!stored) {
    wipeText(*typed);
    view->showMessage(L"No password saved", L"The watchdog password was not saved: administrator rights were not granted.",
                      true);
    return false;
  }
  // Set only after the command ended with 0; from now on setProtection asks for this password
  // instead of a new one.
  passwordSet = true;
  password = std::move(*typed);
  wipeText(*typed);
  return true;
}

// `force` skips both the password and the notice to the service; setServiceInstalled uses it once
// the elevated copy has started. Otherwise the request goes out even when no password is needed,
// because the service has to learn of the quit.
void App::quit(bool force) {
  if (quitting) return;
  if (!force && connected() && watchdogOn) {
    // An accepted quit lets the service know that this session's window was quit on purpose.
    if (!passwordGate(menuGuarded(), L"Quit Corvantis?",
                      L"The watchdog keeps this window running. Enter its password to close it: the service goes on "
                      L"protecting, and the window comes back when you sign in again or open Corvantis.",
                      L"Quit", false, checkFor(static_cast<std::uint8_t>(proto::Unlock::QuitWindow)))) {
      return;
    }
  }
  // Set only once the quit is accepted, so that a cancelled prompt leaves the window able to quit
  // later. From here on a second call returns at once.
  quitting = true;
  saveWindowPlacement();
  if (host) {
    ShowWindow(hwnd, SW_HIDE);
    host->shutdown();
  } else {
    remoteLog->detach();
    link->disconnect();
  }
  // The icon is tied to this window's handle, so it is removed before the window is destroyed. A
  // set notifyIcon takes the place of the shell call.
  if (notifyIcon) {
    notifyIcon(NIM_DELETE, trayData);
  } else {
    Shell_NotifyIconW(NIM_DELETE, &trayData);
  }
  DestroyWindow(hwnd);
}

// True when the window may be shown. The accepted password is kept as windowPassword, which lets
// passwordGate answer later requests without a prompt.
bool App::openWindow() {
  if (!windowLocked()) return true;
  std::optional<std::wstring> password =
      askPassword(L"Open Corvantis",
                  L"The watchdog password protects this window: nothing in it can be seen or changed without it.",
                  L"Open", false, checkFor(static_cast<std::uint8_t>(proto::Unlock::OpenWindow)));
  if (!password) return false;
  windowUnlocked = true;
  windowPassword = std::move(*password);
  wipeText(*password);
  return true;
}

// With a host the engine is paused directly and no password is involved. Otherwise the request
// goes to the service, and resuming is sent with an empty password even when the menu switch is
// on. The refresh runs after a refusal too, so the window shows the true state.
void App::setPaused(bool pause) {
  if (host) {
    host->setPaused(pause);
  } else {
    proto::Bytes request = beginRequest(Request::SetPaused);
    proto::writeBool(request, pause);
    passwordGate(pause && menuGuarded(), L"Pause monitoring?",
                 L"The watchdog password protects this. Enter it to pause monitoring.", L"Pause", true,
                 checkerOf(std::move(request)));
  }
  refresh();
}

void App::stopMonitoring() {
  if (host) {
    host->stopMonitoring();
  } else {
    passwordGate(menuGuarded(), L"Stop monitoring?", L"The watchdog password protects this. Enter it to stop monitoring.",
                 L"Stop", true, checkerOf(beginRequest(Request::StopMonitoring)));
  }
  refresh();
}

// One question at most: when the menu switch guards training, the password prompt carries the
// warning text and replaces the confirmation. Turning training off asks nothing.
bool App::setTraining(bool on) {
  if (!view) return false;
  const bool promptInstead = on && menuGuarded();
  if (on && !promptInstead && !view->confirm(L"Enable training mode?", kTrainingText, L"Enable", true)) return false;
  if (host) {
    host->config.settings.trainingMode = on;
    if (!view->saveSettings()) return false;
    logInfo(on ? L"Training mode enabled" : L"Training mode disabled");
    updateSignInStatus();
    host->applySettings();
    refresh();
    return true;
  }
  proto::Bytes request = beginRequest(Request::SetTraining);
  proto::writeBool(request, on);
  if (!passwordGate(promptInstead, L"Enable training mode?",
                    std::wstring(kTrainingText) + L" The watchdog asks for its password first.", L"Enable", true,
                    checkerOf(std::move(request)))) {
    return false;
  }
  // The service has taken the change already; this only brings the window's own copy in line, so
  // nothing is saved here.
  config->settings.trainingMode = on;
  refresh();
  return true;
}

// The user agrees first, by password when a switch is on and by a plain confirmation otherwise.
// Then the elevated command runs, and only its success changes the flags here. A refused elevation
// leaves everything as it was.
bool App::setWatchdog(bool on) {
  if (!view) return false;
  if (on) {
    if (!view->confirm(L"Turn the watchdog on?",
                       L"The Corvantis service then cannot be stopped, and Corvantis is started again within seconds "
                       L"whenever it is ended. Under the switch you can then add a password for the tray menu, for "
                       L"this window, or both. Windows asks for administrator rights.",
                       L"Turn on", false)) {
      return false;
    }
  } else if (menuProtected || windowProtected) {
    std::optional<std::wstring> password = askPassword(
        L"Turn the watchdog off?",
        L"Corvantis can then be stopped and closed like any program, and its password and both password switches are "
        L"removed. Enter the watchdog password; then Windows asks for administrator rights.",
        L"Turn off", true, checkFor(static_cast<std::uint8_t>(proto::Unlock::WatchdogOff)));
    if (!password) return false;
    // It only proved that the user knows it: the elevated command does not need it.
    wipeText(*password);
  } else if (!view->confirm(L"Turn the watchdog off?",
                            L"Corvantis can then be stopped and closed like any program. Windows asks for "
                            L"administrator rights.",
                            L"Turn off", true)) {
    return false;
  }
  if (!runElevatedCommand(on ? L"--watchdog on --quiet" : L"--watchdog off --quiet")) {
    view->showMessage(L"Watchdog unchanged", L"The watchdog was not changed: administrator rights were not granted.",
                      true);
    return false;
  }
  watchdogOn = on;
  service::protectProcess(on);
  updateTray(true);
  // The flags follow what the off command removed. With passwordSet false, the next switch turned
  // on asks for a new password.
  if (!on) {
    menuProtected = false;
    windowProtected = false;
    passwordSet = false;
    forgetUnlock();
  }
  view->setSignInStart(true, watchdogOn, menuProtected, windowProtected);
  return true;
}

// Each path ends in the same checker, and its accepted request is what changes the switch in the
// service. The first switch turned on has a password chosen and stored before that; later changes
// use the kept password or ask.
bool App::setProtection(bool window, bool on) {
  if (!view) return false;
  const std::wstring name = window ? L"this window" : L"the tray menu";
  const std::wstring explanation =
      window ? L"Opening Corvantis asks for the watchdog password every time, and so does letting a held program run "
               L"from its card."
             : L"Stopping or pausing monitoring, turning training mode on and quitting ask for the watchdog password, "
               L"from the tray menu or this window.";
  proto::Bytes request = beginRequest(Request::SetSecureSwitch);
  // Which switch comes first, 1 for the window and 0 for the menu, then the new state; checkerOf
  // adds the password.
  proto::writeU8(request, window ? 1 : 0);
  proto::writeBool(request, on);
  const PasswordChecker checker = checkerOf(std::move(request));
  std::wstring password;
  std::wstring reason;
  if (!passwordSet) {
    if (!on) return false;
    if (!recordWatchdogPassword(L"Choose the watchdog password",
                                explanation +
                                    L" Turning the watchdog off asks for it too. Windows asks for administrator rights "
                                    L"to store it.",
                                L"Save password", password)) {
      return false;
    }
    // The password is already stored at this point. If the service refuses the switch, passwordSet
    // stays true and the next try asks for that password.
    if (!checker(password, reason)) {
      wipeText(password);
      showError(reason);
      return false;
    }
  } else {
    const bool unlocked = connected() && watchdogOn && windowProtected && windowUnlocked;
    // A refusal of the kept password is not shown: the prompt follows and reports its own result.
    if (unlocked && checker(windowPassword, reason)) {
      password = windowPassword;
    } else {
      std::optional<std::wstring> typed =
          askPassword(on ? L"Password for " + name + L"?" : L"No password for " + name + L"?",
                      explanation + (on ? L" Enter the watchdog password to turn this on."
                                        : L" Enter the watchdog password to turn this off."),
                      on ? L"Turn on" : L"Turn off", !on, checker);
      if (!typed) return false;
      password = std::move(*typed);
      wipeText(*typed);
    }
  }
  (window ? windowProtected : menuProtected) = on;
  // The flag above is already updated, so this also holds for a window switch turned on just now.
  // Without the kept password the open window would count as locked at once.
  if (connected() && watchdogOn && windowProtected) {
    // The window stays usable for the one who just proved the password.
    if (windowVisible()) {
      windowUnlocked = true;
      windowPassword = password;
    }
  } else if (connected()) {
    // The window switch is not in force, so there is no unlock to keep.
    forgetUnlock();
  }
  wipeText(password);
  view->setSignInStart(true, watchdogOn, menuProtected, windowProtected);
  updateTray(true);
  return true;
}

void App::setServiceInstalled(bool install) {
  if (install) {
    if (relaunchSelf(true, L"--install-service --restart-window")) {
      // Forced, because the elevated copy takes over and this window should leave without a
      // prompt.
      quit(true);
    } else if (view) {
      view->showMessage(L"Service not installed", L"Administrator rights were not granted.", true);
    }
    return;
  }
  // Asked before the relaunch; the elevated command gets no password, so the text is wiped once it
  // has been accepted.
  if (connected() && watchdogOn && (menuProtected || windowProtected)) {
    std::optional<std::wstring> password =
        askPassword(L"Remove the service?",
                    L"Corvantis then runs as one program that can be stopped and closed, and the watchdog, its "
                    L"password and both password switches are removed. Enter the watchdog password; then Windows asks "
                    L"for administrator rights.",
                    L"Remove", true, checkFor(static_cast<std::uint8_t>(proto::Unlock::WatchdogOff)));
    if (!password) return;
    wipeText(*password);
  }
  if (!relaunchSelf(true, L"--uninstall-service --restart-window") && view) {
    view->showMessage(L"Service not removed", L"Administrator rights were not granted.", true);
  }
}

// True when the change may go ahead. A locked window has no kept password to use, so passwordGate
// shows the prompt.
bool App::changeProtection(bool skip) {
  if (skip || !windowLocked()) return true;
  // The password is not kept: the next change asks again.
  return passwordGate(true, L"Change the protection?",
                      L"The watchdog password protects Corvantis's window and what can be changed in it. Enter it to "
                      L"apply this change.",
                      L"Change", false, checkFor(static_cast<std::uint8_t>(proto::Unlock::OpenWindow)));
}

// Logs at most one line per interval, whatever `what` says. After a line at 0, a call at 60000 is
// dropped and one at 60001 is written. Dropped calls do not move the time, so a steady stream
// still leaves a line about once a minute. The flag lets the first line through however small
// now() is.
void App::ignoreByWatchdog(const std::wstring& what) {
  const std::uint64_t at = now();
  if (ignoredLineWritten_ && at - lastIgnoredLine_ <= kIgnoredLineEveryMs) return;
  ignoredLineWritten_ = true;
  lastIgnoredLine_ = at;
  logError(L"Watchdog: ignored " + what + L" that did not come from Windows ending the session");
}

}  // namespace corvantis
