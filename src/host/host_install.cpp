// The install of an offered release: the worker downloads, verifies and starts the installer; the
// host thread stops monitoring right before the installer starts (so the engine does not hold the
// program's own setup), learns the result, and waits up to ten minutes for the installer to take
// over, starting monitoring again when it does not.
#include <windows.h>

#include <memory>
#include <utility>

#include "core/log.h"
#include "host/notice_catalogue.h"
#include "host/host.h"

namespace corvantis {
namespace {

// Limits only how long the worker waits for stopForInstaller to begin. Once it has begun,
// runOnHost waits until it ends.
constexpr std::uint32_t kInstallerStopWaitMs = 10000;
const wchar_t kSetupTimeoutText[] = L"Setup was started but did not take over within 10 minutes.";

}  // namespace

// Returns without a message when the host is shut down, update checks are off, other work or an
// install is running, or nothing is offered.
void Host::installUpdate() {
  if (shutDown_ || config.settings.updateCheck != 1 || busy_ || installing_ || !offered_) return;
  installing_ = true;
  if (updateState.failed) {
    updateState.failed = false;
    updateState.message.clear();
  }
  // A copy, because the worker uses the release while the host thread may change offered_.
  const update::Release release = *offered_;
  updateState.state = 3;
  const std::wstring version = update::versionText(release.version);
  if (!version.empty()) updateState.version = version;
  updateState.percent = 0;
  notify(HostEventKind::updateState);
  logInfo(L"Updating Corvantis\u2026");
  try {
    startInstallWorker(release);
  } catch (...) {
    // Without this reset a worker that failed to start would leave installing_ set, and every
    // later install would be turned down at the top of installUpdate.
    installing_ = false;
    showOfferOrIdle();
    throw;
  }
}

// The worker reports only by posting messages: kind 1 carries a percentage, kind 2 the final
// result.
void Host::startInstallWorker(const update::Release& release) {
  startWorker([this, release] {
    auto progress = [this](int percent) {
      auto message = std::make_unique<UpdateMessage>();
      message->kind = 1;
      message->percent = percent;
      postUpdate(std::move(message));
    };
    auto log = [](const std::wstring& text) { logInfo(text); };
    auto ready = [this] {
      // Starts as false, so the installer is held back if the host thread does not get to the job
      // in time, if the wait is cancelled, or if the job throws.
      auto answer = std::make_shared<bool>(false);
      const bool ran = runOnHost([this, answer] { *answer = stopForInstaller(); }, kInstallerStopWaitMs);
      return ran && *answer;
    };
    const update::Result result = seams.install ? seams.install(release, progress, log, ready, &cancel_)
                                                : update::install(release, progress, log, ready, &cancel_);
    auto message = std::make_unique<UpdateMessage>();
    message->kind = 2;
    message->handedOver = result.ok;
    message->text = result.message;
    postUpdate(std::move(message));
  });
}

// Runs on the host thread while the worker waits in ready. It checks the conditions again because
// they may have changed during the download.
bool Host::stopForInstaller() {
  if (shutDown_ || config.settings.updateCheck != 1 || cancel_.load()) {
    // Also set when the refusal came from the settings, so that onInstallResult takes the quiet
    // road instead of reporting a failure.
    cancel_.store(true);
    return false;
  }
  setupPending_ = true;
  // Remembers whether monitoring was running, so endSetupWait does not start an engine that was
  // already stopped.
  stoppedForSetup_ = engine && engine->isRunning();
  if (stoppedForSetup_) {
    logInfo(L"Monitoring stops for the update, so Corvantis does not hold its own setup.");
    stopEngine();
  }
  return true;
}

void Host::onInstallResult(bool handedOver, const std::wstring& text) {
  busy_ = false;
  bool cancelled = false;
  // Reads and clears the flag in one step, so an old cancellation does not stop the next install.
  if (!handedOver) cancelled = cancel_.exchange(false);
  // False means a quiet stop. With checks on and no cancellation, a failed install with the text
  // "Cancelled." gives false, while any other text gives true and is reported as a failure.
  const bool resultRoad = handedOver || (!cancelled && config.settings.updateCheck == 1 && text != L"Cancelled.");

  if (resultRoad && handedOver) {
    logGood(text);
    if (offered_) setupVersion_ = update::versionText(offered_->version);
    setupPending_ = true;
    const std::uint64_t now = tickNow();
    // Zero is what endSetupWait stores when no wait is running, so a clock reading of 0 is kept as
    // 1.
    setupStartedAt_ = now < 2 ? 1 : now;
    updateState.state = 4;
    updateState.percent = 0;
    notify(HostEventKind::updateState);
  } else if (resultRoad) {
    endSetupWait();
    updateState.failed = true;
    updateState.message = L"Update failed: " + text;
    showOfferOrIdle();
    logError(L"Update failed: " + text);
    postIf(config.settings.notifyUpdates, notices::updateFailed(text));
  } else {
    endSetupWait();
    forgetOffer();
    logInfo(L"The update was stopped. Nothing was installed.");
  }

  // Built by hand because notify carries only a kind. It is sent for a handover, a failure and a
  // quiet stop alike.
  HostEvent event;
  event.kind = HostEventKind::updateHandover;
  event.handedOver = handedOver;
  event.text = text;
  if (eventSink) eventSink(event);

  // The quiet stop dropped the offer, so a new check looks for the release again.
  if (!resultRoad && !shutDown_ && config.settings.updateCheck == 1) checkForUpdate(false, true);
}

void Host::setupTimeout() {
  // Logged before endSetupWait, which clears the flag that decides the last sentence.
  logError(std::wstring(L"Update failed: ") + kSetupTimeoutText + (stoppedForSetup_ ? L" Monitoring starts again." : L""));
  endSetupWait();
  updateState.failed = true;
  updateState.message = std::wstring(L"Update failed: ") + kSetupTimeoutText;
  showOfferOrIdle();
  postIf(config.settings.notifyUpdates, notices::updateFailed(kSetupTimeoutText));
}

// The flag is used up here, so a second call does not start the engine again.
void Host::endSetupWait() {
  installing_ = false;
  setupPending_ = false;
  setupStartedAt_ = 0;
  setupVersion_.clear();
  if (stoppedForSetup_) {
    stoppedForSetup_ = false;
    startEngine();
  }
}

void Host::startMonitoringDuringSetup() {
  // State 4 is set once the installer has been handed over. Before that the request is refused, as
  // the engine could hold the Setup about to start.
  if (updateState.state != 4) {
    logError(L"Monitoring was not started: the update's Setup is about to start. Start it again in a moment if the "
             L"update does not go on.");
    return;
  }
  logError(L"Monitoring was started by hand before the update's Setup took over. The update is offered again if "
           L"Setup does not finish.");
  // Cleared first so that endSetupWait leaves the engine alone and the call below starts it once,
  // even if monitoring was off before the update.
  stoppedForSetup_ = false;
  endSetupWait();
  showOfferOrIdle();
  startEngine();
}

}  // namespace corvantis
