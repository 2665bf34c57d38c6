// A connected window kept in step with the service: the hello, the events carried from the link's
// reader thread to the UI thread, the refresh step's sync, the loss, the reconnection every two
// seconds and the one-time move of the user's data into the service's folder.
#include <string>
#include <utility>

#include "app/admin_commands.h"
#include "app/app.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"
#include "service/machine_switches.h"
#include "service/process_protection.h"
#include "service/proto_events.h"
#include "service/request_dispatch.h"
#include "service/service_install.h"

namespace corvantis {

namespace {

// One attempt is given less time than the timer's period, 1500 ms against 2000 ms, which leaves
// the UI thread room for other messages between attempts.
constexpr UINT kReconnectMs = 2000;
constexpr std::uint32_t kReconnectTimeoutMs = 1500;

}  // namespace

bool App::connect(std::uint32_t timeoutMs, proto::Welcome& welcome, std::wstring& reason) {
  // Built anew on each call, so a reconnection sends the user's folders as they are at that
  // moment.
  const proto::Hello hello{programVersion(), proto::protocolVersion, userFolders()};
  return link->connect(timeoutMs, hello, welcome, reason);
}

void App::onServiceMessage(std::uint32_t kind, proto::Bytes payload) {
  {
    // The gate is tested and the event held under one lock, so the gate cannot open between the
    // two and strand an event in heldEvents. The inner block releases the lock before queueEvent
    // takes queueMutex.
    std::lock_guard<std::mutex> lock(eventMutex);
    if (!eventsOpen) {
      heldEvents.emplace_back(kind, std::move(payload));
      return;
    }
  }
  queueEvent(kind, std::move(payload));
}

void App::queueEvent(std::uint32_t kind, proto::Bytes payload) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    eventQueue.emplace_back(kind, std::move(payload));
  }
  // Posted only after the event is in the queue, so the UI thread finds it there. One drain may
  // take several events; the messages left over then meet an empty queue and do nothing.
  PostMessageW(hwnd, kServiceEventsMessage, 0, 0);
}

void App::drainEvents() {
  while (true) {
    Event event;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (eventQueue.empty()) return;
      // Events are taken one at a time from the front, which keeps their order, and the lock is
      // released before the handler runs, so the reader thread can go on queueing meanwhile.
      event = std::move(eventQueue.front());
      eventQueue.pop_front();
    }
    // Tested for each event, because handling one may start the quit; the rest are then taken out
    // and dropped. onServiceEvent uses view without a check and relies on this test.
    if (!quitting && view) onServiceEvent(event.first, event.second);
  }
}

void App::onServiceEvent(std::uint32_t kind, const proto::Bytes& payload) {
  proto::Reader reader(payload);
  switch (static_cast<proto::Event>(kind)) {
    case proto::Event::Changed:
      requestRefresh();
      break;
    case proto::Event::HeldAlert:
      view->raiseSuspendAlert(proto::readProcessRow(reader));
      break;
    case proto::Event::RulesChanged:
      rules->load();
      view->refreshFromEngine();
      break;
    case proto::Event::SettingsChanged:
      config->load(true);
      // Reads the mark and clears it in one step, so one change updates the window once. When it
      // is not set, the view, the sign-in entry and the tray are left alone.
      if (std::exchange(config->changed, false)) {
        view->refresh();
        updateSignInStatus();
        updateTray(false);
      }
      break;
    case proto::Event::BackupsChanged:
      view->onBackupsChanged();
      break;
    case proto::Event::TelegramChanged:
      view->repaintNotifications();
      break;
    case proto::Event::UpdateState: {
      const UpdateState state = proto::readUpdateState(reader);
      view->setUpdateProgress(state.state, state.version, state.percent);
      view->setUpdateInfo(UpdateInfo{state.message, state.checkTime, state.link, state.failed, state.upToDate});
      break;
    }
    case proto::Event::UpdateOffer:
      offerUpdate(proto::readUpdateOffer(reader));
      break;
    case proto::Event::Protection:
      // Short payloads read as false: the event is applied all the same.
      watchdogOn = reader.readBool();
      passwordSet = reader.readBool();
      menuProtected = reader.readBool();
      windowProtected = reader.readBool();
      service::protectProcess(watchdogOn);
      view->setSignInStart(true, watchdogOn, menuProtected, windowProtected);
      applyWindowProtection();
      updateTray(false);
      break;
    case proto::Event::ServiceStopping:
      logError(L"The Corvantis service is stopping.");
      break;
    case proto::Event::AutorunAlert:
      view->raiseAutorunAlert(proto::readAutorunRow(reader));
      break;
    // Ignored here together with every kind this switch does not know, so an unknown event does no
    // harm to the window.
    case proto::Event::UpdateHandover:
    default:
      break;
  }
}

bool App::syncFromService() {
  if (!link || reconnecting || !link->connected()) return false;
  // Set before the exchange, so a sync that fails counts as an attempt too.
  lastSync = now();
  const bool synced = engine->sync();
  remoteLog->sync();
  files->sync(windowVisible() && view && view->isOnFilesPage());
  // The log and the files have been synced by now, but unsent settings wait until an engine sync
  // succeeds. Their flags stay set for the next call.
  if (!synced) return false;
  bool resent = false;
  if (settingsUnsent && applySettingsChange(static_cast<std::uint32_t>(proto::Request::SettingsChanged))) {
    settingsUnsent = false;
    resent = true;
  }
  if (filesSettingsUnsent && applySettingsChange(static_cast<std::uint32_t>(proto::Request::FilesSettingsChanged))) {
    filesSettingsUnsent = false;
    resent = true;
  }
  if (resent) logInfo(L"The Corvantis service has applied the settings saved while it could not be reached.");
  return true;
}

void App::onConnectionLost() {
  // The exchange uses up the mark, so a second message for the same loss does nothing.
  if (!link || !lostPosted.exchange(false) || quitting) return;
  remoteLog->detach();
  logError(L"The connection to the Corvantis service was lost. Reconnecting…");
  // Makes syncFromService return at once until reconnect has set up the new connection.
  reconnecting = true;
  if (view) view->setServiceReachable(false);
  updateTray(false);
  SetTimer(hwnd, kReconnectTimer, kReconnectMs, nullptr);
}

void App::reconnect() {
  proto::Welcome welcome;
  std::wstring reason;
  if (!connect(kReconnectTimeoutMs, welcome, reason)) {
    // Refused needs both: the service is not running and its data folder was refused. Any other
    // failure just waits for the next tick.
    const bool refused = service::state() != service::State::Running && service::dataFolderRefused();
    if (view) view->setServiceRefused(refused);
    if (refused && !reconnectOffered) {
      reconnectOffered = true;
      // Stopped while the question is open, so a tick cannot start another attempt behind it.
      // Answering no starts the timer again, and reconnectOffered keeps the question from coming
      // back.
      KillTimer(hwnd, kReconnectTimer);
      if (offerRunWithoutService(hwnd)) {
        relaunchForNow = true;
        relaunchToTray = !windowVisible();
        quit(true);
      } else {
        SetTimer(hwnd, kReconnectTimer, kReconnectMs, nullptr);
      }
    }
    return;
  }
  KillTimer(hwnd, kReconnectTimer);
  if (view) view->setServiceRefused(false);
  // What was kept from the lost connection is dropped, and the log's sequence numbers go back to
  // 0, before reconnecting is cleared; the first sync after that starts from this state.
  engine->reset();
  files->reset();
  remoteLog->firstSeq = 0;
  remoteLog->nextSeq = 0;
  remoteLog->attach();
  reconnecting = false;
  if (view) view->setServiceReachable(true);
  applyServiceState(welcome);
  applyWindowProtection();
  config->load(true);
  rules->load();
  // Sent on every reconnection, whether or not a save was missed. A failure leaves the flag set,
  // and syncFromService tries again.
  settingsUnsent = !applySettingsChange(static_cast<std::uint32_t>(proto::Request::SettingsChanged));
  service::protectProcess(watchdogOn);
  logInfo(L"Connected to the Corvantis service again (" + welcome.version + L").");
  if (welcome.status.updateState == 2 && welcome.status.updateVersion != offeredVersion) offerStatusUpdate(welcome);
  refresh();
  if (view) view->refresh();
}

void App::offerStatusUpdate(const proto::Welcome& welcome) {
  proto::UpdateOffer offer;
  // Kind 2 and announce are what offerUpdate demands before it shows anything. The status supplies
  // only a version, so the other fields keep their defaults.
  offer.kind = 2;
  offer.version = asciiVersion(welcome.status.updateVersion);
  offer.announce = true;
  offerUpdate(offer);
}

void App::moveDataToServiceFolder() {
  // A standard user's trust list must not become the machine's rules: only an administrator's
  // window moves its data (the elevated install command moves the administrator's own).
  if (!processElevated()) {
    logInfo(L"The service has no settings yet, and this window is not elevated: your settings and rules stay in " +
            roamingDataDir() + L" and are not moved to the service's folder.");
    return;
  }
  moveDataIntoServiceFolder(roamingDataDir(), dataDir(),
                            [this](std::wstring& reason) { return link->reloadAll(reason); });
}

void App::forgetUnlock() {
  windowUnlocked = false;
  // Overwrites the characters before emptying the text, so the password does not linger in the
  // string's buffer. lastPassword is a separate field and is not touched here.
  wipeText(windowPassword);
}

}  // namespace corvantis
