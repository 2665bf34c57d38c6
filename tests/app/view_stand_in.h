// A plain stand-in for the window's View, for tests of the application controller until the real
// window is built: it records every call as one line and answers the dialogs from queues the test
// fills. Include it in one test file only (it defines the View's functions).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "config/config.h"
#include "core/text.h"
#include "engine/process_row.h"
#include "ui/view.h"

namespace corvantis {

// Carries both directions of a test: the View functions below add to `calls` and the prompt and
// message lists, and take their answers from the fields a test has set beforehand.
struct View::Impl {
  ViewCallbacks callbacks;
  // Not owned: it points to the Config given to make(), which has to outlive the View because
  // saveSettings() goes through it.
  Config* config = nullptr;
  // In call order, a function's name and for some a space and an argument, as in
  // "raiseSuspendAlert 42".
  std::vector<std::string> calls;
  // Answers of the dialogs: a prompt without a queued answer is cancelled.
  std::deque<std::optional<std::wstring>> passwords;
  // The yes-or-no dialogs agree unless a test says otherwise, unlike the password prompt, which
  // cancels by default.
  bool confirmAnswer = true;
  bool askAnswer = true;
  bool saveAnswer = true;
  bool onFilesPage = false;
  // What the password prompts and messages showed.
  std::vector<std::wstring> promptTitles;
  std::vector<std::wstring> promptErrors;
  std::vector<std::wstring> messages;

  void note(const std::string& call) { calls.push_back(call); }
  // Compares whole lines: "confirm" alone does not find "confirm Delete", so the argument has to
  // be given too.
  bool called(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
  int count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call ? 1 : 0;
    return n;
  }
};

View::View(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; the unique_ptr could not delete an incomplete type.
View::~View() = default;

// Keeps only the callbacks and the config. The window handle, the rules, the engine and the files
// are not used, so nothing here reads or changes them.
std::unique_ptr<View> View::make(HWND, Config& config, RuleStore&, EngineApi&, FilesApi&, ViewCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->config = &config;
  return std::unique_ptr<View>(new View(std::move(impl)));
}

void View::create() { impl_->note("create"); }
// Leaves no line and does not touch the result, so a caller sees the message as not handled.
bool View::handleMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }
void View::layout() { impl_->note("layout"); }
void View::refresh() { impl_->note("refresh"); }
void View::refreshFromEngine() { impl_->note("refreshFromEngine"); }
void View::showPendingCards() { impl_->note("showPendingCards"); }
void View::raiseSuspendAlert(const ProcessRow& row) { impl_->note("raiseSuspendAlert " + std::to_string(row.pid)); }
void View::raiseAutorunAlert(const AutorunRow& row) { impl_->note("raiseAutorunAlert " + std::to_string(row.id)); }
// The wording goes to `messages` and only the bare name to `calls`, so count("showMessage") works
// whatever the text says.
void View::showMessage(const std::wstring& title, const std::wstring& text, bool) {
  impl_->messages.push_back(title + L": " + text);
  impl_->note("showMessage");
}
bool View::confirm(const std::wstring& title, const std::wstring&, const std::wstring&, bool) {
  impl_->note("confirm " + toUtf8(title));
  return impl_->confirmAnswer;
}
std::optional<std::wstring> View::promptPassword(const std::wstring& title, const std::wstring&, const std::wstring&,
                                                 bool confirmTwice, bool, const std::wstring& errorText) {
  // Stored before the answer is looked up, so cancelled prompts are listed too, and the same index
  // in both lists belongs to the same prompt.
  impl_->promptTitles.push_back(title);
  impl_->promptErrors.push_back(errorText);
  impl_->note(confirmTwice ? "promptNewPassword" : "promptPassword");
  // An empty queue cancels, which ends a caller that asks again after a wrong password. A queued
  // nullopt cancels at a chosen point of the sequence.
  if (impl_->passwords.empty()) return std::nullopt;
  std::optional<std::wstring> answer = impl_->passwords.front();
  impl_->passwords.pop_front();
  return answer;
}
bool View::askUpdateChecks() {
  impl_->note("askUpdateChecks");
  return impl_->askAnswer;
}
void View::offerUpdate(const update::Release& release) { impl_->note("offerUpdate " + release.version); }
void View::setUpdateProgress(std::int32_t state, const std::wstring&, std::int32_t) {
  impl_->note("setUpdateProgress " + std::to_string(state));
}
void View::setUpdateInfo(const UpdateInfo&) { impl_->note("setUpdateInfo"); }
void View::setInstallState(bool, bool) { impl_->note("setInstallState"); }
// The flags are written as four digits without gaps, in the order of the parameters: connected and
// menuPassword alone give "setSignInStart 1010".
void View::setSignInStart(bool connected, bool watchdogOn, bool menuPassword, bool windowPassword) {
  impl_->note("setSignInStart " + std::to_string(connected) + std::to_string(watchdogOn) +
              std::to_string(menuPassword) + std::to_string(windowPassword));
}
void View::setServiceReachable(bool reachable) { impl_->note("setServiceReachable " + std::to_string(reachable)); }
void View::setServiceRefused(bool refused) { impl_->note("setServiceRefused " + std::to_string(refused)); }
void View::onBackupsChanged() { impl_->note("onBackupsChanged"); }
void View::repaintNotifications() { impl_->note("repaintNotifications"); }
bool View::isOnFilesPage() const { return impl_->onFilesPage; }
bool View::saveSettings() {
  impl_->note("saveSettings");
  // With saveAnswer false the && stops and the config is not saved. Otherwise its real save()
  // runs, and a failure there is returned as well.
  return impl_->saveAnswer && impl_->config->save();
}
// The mode is recorded as its number, so a test has to compare with the enum's value and not its
// name.
void View::switchProtectionMode(ProtectionMode mode) { impl_->note("switchProtectionMode " + std::to_string(mode)); }
void View::setMenuGlyph(HMENU, UINT, int) {}

}  // namespace corvantis
