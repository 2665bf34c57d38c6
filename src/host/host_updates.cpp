// The update steps: checks on the worker thread, their results on the host thread (retry schedule,
// offer, notices, a required release that installs at once), and the reaction to [Updates] Check.
// The worker reaches the host only through postUpdate and the atomic cancel flag.
#include <windows.h>

#include <memory>
#include <utility>

#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/text.h"
#include "core/version.h"
#include "host/host.h"
#include "net/endpoints.h"

namespace corvantis {
namespace {

// Local time of the last check as the update page shows it.
std::wstring nowMinuteText() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  wchar_t buffer[48] = {};
  // Zero-padded to a fixed 16 characters, so minute 7 shows as 07 and the 48-character buffer has
  // room to spare.
  formatShort(buffer, L"%04u-%02u-%02u %02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
              local.wMinute);
  return buffer;
}

}  // namespace

void Host::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

void Host::startWorker(std::function<void()> body) {
  // Assigning to a std::thread that is still joinable ends the process, so the previous worker is
  // joined first. checkForUpdate comes here only when nothing is busy or installing, so that join
  // is normally short.
  joinWorker();
  busy_ = true;
  // Cleared before the thread starts, so that a cancel meant for earlier work does not stop this
  // one.
  cancel_.store(false);
  update::resetHttp();
  try {
    worker_ = std::thread(std::move(body));
  } catch (...) {
    // No result will ever arrive: nothing may stay busy.
    busy_ = false;
    throw;
  }
}

// Does nothing when checks are off or other work is under way. Otherwise it shows state 1
// (checking) and lets the worker run the check; the answer comes back through postUpdate to
// onCheckResult. `manual` and `offer` travel with the message because the answer is judged later,
// on another thread's result.
void Host::checkForUpdate(bool manual, bool offer) {
  // Once shut down, no worker may start: nobody would join it.
  if (shutDown_ || config.settings.updateCheck != 1 || busy_ || installing_) return;
  updateState.state = 1;
  updateState.percent = 0;
  notify(HostEventKind::updateState);
  try {
    startWorker([this, manual, offer] {
      auto message = std::make_unique<UpdateMessage>();
      message->kind = 0;
      message->result = update::check(&cancel_);
      message->manual = manual;
      message->offer = offer;
      postUpdate(std::move(message));
    });
  } catch (...) {
    // State 1 was already announced, so a thread that could not start must put the page back to
    // the offer or to idle.
    showOfferOrIdle();
    throw;
  }
}

void Host::postUpdate(std::unique_ptr<UpdateMessage> message) {
  // A lambda that captures a unique_ptr is move-only and does not fit into a std::function; the
  // shared pointer makes it copyable.
  std::shared_ptr<UpdateMessage> shared(std::move(message));
  postJob([this, shared] { handleUpdate(*shared); });
}

// Kind 0 carries a check result, 1 download progress and 2 an install result. Kinds 0 and 2 are a
// worker's last word, so they clear busy_ even after shutdown, while progress leaves it set.
void Host::handleUpdate(const UpdateMessage& message) {
  if (shutDown_) {
    // The host is stopping: a result changes nothing and starts nothing.
    if (message.kind != 1) busy_ = false;
    return;
  }
  switch (message.kind) {
    case 0:
      onCheckResult(message.result, message.manual, message.offer);
      break;
    case 1:
      // Progress can arrive after the state has moved on; it is dropped then, so it cannot
      // overwrite a newer state.
      if (installing_ && updateState.state == 3) {
        updateState.percent = message.percent;
        notify(HostEventKind::updateState);
      }
      break;
    case 2:
      onInstallResult(message.handedOver, message.text);
      break;
    default:
      break;
  }
}

void Host::forgetOffer() {
  offered_.reset();
  updateState.message.clear();
  updateState.checkTime.clear();
  updateState.link.clear();
  updateState.failed = false;
  updateState.upToDate = false;
  updateState.state = 0;
  updateState.version.clear();
  updateState.percent = 0;
  notify(HostEventKind::updateState);
}

// Ends state 1 without a result: back to state 2 when a release is still on offer, else to 0 with
// no version shown.
void Host::showOfferOrIdle() {
  if (offered_) {
    updateState.state = 2;
  } else {
    updateState.state = 0;
    updateState.version.clear();
  }
  updateState.percent = 0;
  notify(HostEventKind::updateState);
}

// Settles the switched-off and cancelled cases first, then sets the time of the next automatic
// check, then updates the page for result state 0 (failed), 1 (up to date) or 2 (release found).
// The event goes out last, followed by a required install.
void Host::onCheckResult(const update::CheckResult& result, bool manual, bool offer) {
  busy_ = false;
  const bool cancelled = cancel_.exchange(false);
  if (config.settings.updateCheck != 1) {
    forgetOffer();
    return;
  }
  // Happens when checks are switched off and on again while one runs: applyUpdateChecks could not
  // start a new check because busy_ was set. The cancelled result is thrown away and the check
  // repeated with the same arguments.
  if (cancelled) {
    showOfferOrIdle();
    checkForUpdate(manual, offer);
    return;
  }

  const std::uint64_t now = tickNow();
  if (result.state == 0) {
    if (!manual) {
      ++autoCheckFailures_;
      nextAutoCheck_ = now + update::checkPeriodMs(autoCheckFailures_);
      // Only the first failure in a row is logged, so a long outage leaves one line; the next
      // answer logs the recovery and resets the count.
      if (autoCheckFailures_ == 1) {
        logError(L"The automatic update check failed. " + result.message +
                 L" It is tried again in a minute, then less often.");
      }
    }
  } else {
    if (autoCheckFailures_ != 0) logInfo(L"The update server answers again. " + result.message);
    autoCheckFailures_ = 0;
    nextAutoCheck_ = now + kAutoCheckPeriodMs;
    // Comes before readAttempt below, which reads the same file for a required release.
    update::clearAttempt(update::attemptFile(), update::ownVersion(), &result.release);
  }

  HostEvent event;
  event.kind = HostEventKind::updateOffer;
  event.check = result;
  event.manual = manual;
  event.offer = offer;
  bool installNow = false;

  if (result.state == 0 && offered_) {
    // A failed check leaves the offer in place.
    if (manual) {
      updateState.message = result.message;
      updateState.checkTime = nowMinuteText();
      updateState.failed = true;
      logError(result.message);
    }
    updateState.state = 2;
    updateState.percent = 0;
    notify(HostEventKind::updateState);
  } else if (result.state != 2) {
    // Reached for an up-to-date answer, which also withdraws an earlier offer, and for a failed
    // check with no offer to keep.
    const bool failed = result.state == 0;
    updateState.message = result.message;
    updateState.checkTime = nowMinuteText();
    updateState.failed = failed;
    updateState.upToDate = result.state == 1;
    updateState.link.clear();
    offered_.reset();
    updateState.state = 0;
    updateState.version.clear();
    updateState.percent = 0;
    notify(HostEventKind::updateState);
    if (manual) {
      if (failed) {
        logError(result.message);
      } else {
        logInfo(result.message);
      }
    }
  } else {
    const update::Release& release = result.release;
    // An automatic check that finds the release already on offer is not logged or offered again. A
    // manual check never counts as the same, so the user always gets an answer.
    const bool same = !manual && update::sameRelease(offered_.has_value(), offered_.value_or(update::Release{}), release);
    bool blocked = false;
    update::Attempt attempt;
    if (release.required) {
      const bool found = update::readAttempt(update::attemptFile(), attempt);
      // A required release whose recorded attempt rules out another automatic install stays on
      // offer, shown as failed, instead of starting again at every check.
      blocked = !update::autoInstallAllowed(found, attempt, release, update::ownVersion());
    }
    updateState.message = blocked ? update::attemptMessage(attempt, update::ownVersion()) : result.message;
    updateState.checkTime = nowMinuteText();
    updateState.failed = blocked;
    updateState.upToDate = false;
    updateState.link = endpoints::downloadsBaseUrl() + update::versionText(release.file);
    // Replaced only now, because `same` above compares with the previous offer.
    offered_ = release;
    const std::wstring version = update::versionText(release.version);
    updateState.state = 2;
    if (!version.empty()) updateState.version = version;
    updateState.percent = 0;
    notify(HostEventKind::updateState);

    if (!same) {
      logInfo(result.message +
              (release.required && !blocked ? L" This update is required and installs now." : L""));
    }
    // One notice per version: forgetOffer does not clear lastOfferedVersion_, so switching checks
    // off and on does not repeat it. The version is remembered even when notifyUpdates is off.
    if (version != lastOfferedVersion_) {
      lastOfferedVersion_ = version;
      postIf(config.settings.notifyUpdates, notices::updateAvailable(version, programVersion(), release.required));
    }
    if (blocked && version != lastBlockedVersion_) {
      lastBlockedVersion_ = version;
      logError(updateState.message);
      postIf(config.settings.notifyUpdates, notices::updateFailed(updateState.message));
    }
    if (same) event.offer = false;
    // Changes the event's copy only; offered_ keeps the flag as the server sent it.
    if (blocked) event.check.release.required = false;
    installNow = release.required && !blocked;
  }

  if (eventSink) eventSink(event);
  if (installNow) installUpdate();
}

void Host::applyUpdateChecks() {
  const std::int32_t check = config.settings.updateCheck;
  // Settings can be applied without this one having changed; only a real change may start a check
  // or drop the offer.
  if (check == lastCheckSetting_) return;
  lastCheckSetting_ = check;
  if (check == 1) {
    autoCheckFailures_ = 0;
    checkForUpdate(false, true);
    return;
  }
  if (busy_) {
    // The flag is set before the request is aborted, so it already stands when the worker's call
    // returns.
    cancel_.store(true);
    update::abortHttp();
  }
  if (installing_) {
    if (updateState.state == 3)
      logInfo(L"Update checks were switched off: the download is stopped and nothing is installed.");
    return;
  }
  // Also runs while a cancelled check is still ending; its late result finds the setting off and
  // forgets the offer again.
  forgetOffer();
}

}  // namespace corvantis
