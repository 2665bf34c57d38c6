// The View's settings, backup, update and Telegram callbacks in both arrangements, the first-start
// question about update checks, and start at sign-in.
#include <windows.h>
#include <knownfolders.h>

#include <string>
#include <vector>

#include "app/admin_commands.h"
#include "app/app.h"
#include "app/remote_backups.h"
#include "app/sign_in.h"
#include "config/settings_ini.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/user_known_folders.h"
#include "net/update_check.h"
#include "service/request_dispatch.h"

namespace corvantis {

namespace {

using proto::Request;

proto::Bytes kindOnly(Request kind) { return proto::message(static_cast<std::uint32_t>(kind)); }

// One request whose reply is a byte and a text (backup, restore).
bool byteAndText(ServiceLink& link, const proto::Bytes& request, std::wstring& message) {
  proto::Bytes reply;
  proto::Reader reader;
  // False comes from two places: a failed transaction, with message as transact left it, or a
  // reply whose byte is false, with the service's own text in message. The byte must be read
  // before the text, since the reader walks the reply in order.
  if (!link.transact(request, reply, reader, message)) return false;
  const bool done = reader.readBool();
  message = reader.readText();
  return done;
}

}  // namespace

std::string asciiVersion(const std::wstring& version) {
  std::string text;
  // One character out for each wchar_t in, so the length is kept: L"1.2é" becomes "1.2?". Without
  // the test, the cast would cut a wide character down to an unrelated byte.
  for (wchar_t c : version) text.push_back(c > 127 ? '?' : static_cast<char>(c));
  return text;
}

// Builds the text from the working settings in memory, not from the file on disk, so a change that
// has just been made is included.
std::wstring App::settingsText() {
  IniDocument document;
  for (const IniItem& item : Config::render(configuration().settings)) {
    // The window learns only whether the service holds a secret: an empty one is left out, so the
    // service keeps its own; a value the user typed travels, and only towards the service.
    if (item.secret && item.value.empty()) continue;
    document.put(item);
  }
  document.set(L"General", L"TextEscaped", L"1");
  // Has to come before toBytes: the text that travels is made from the document as this call
  // leaves it.
  protectSecretsInDocument(document);
  return Config::decodeText(document.toBytes());
}

// Sends the kind, the settings text and then the password, and returns whether the service
// accepted them. It leaves settingsUnsent and filesSettingsUnsent as they are: the caller sets or
// clears them from the result, as syncFromService and reconnect do.
bool App::applySettingsChange(std::uint32_t kind) {
  proto::Bytes request = proto::begin(kind);
  proto::writeText(request, settingsText());
  link->appendPassword(request);
  std::wstring reason;
  if (link->request(request, reason)) return true;
  const bool alreadyUnsent = kind == static_cast<std::uint32_t>(Request::SettingsChanged) ? settingsUnsent
                                                                                           : filesSettingsUnsent;
  // syncFromService calls again while the flag is still set, so a repeated failure stays silent.
  // Without this test each sync during an outage would log the same error.
  if (!alreadyUnsent) {
    logError(L"The change is saved, but the Corvantis service has not applied it yet (" + reason +
             L"). It is sent again when the service answers.");
  }
  return false;
}

void App::settingsChanged() {
  updateSignInStatus();
  // A connected window's save has already reached the service (storeSettings).
  if (host) host->applySettings();
  refresh();
}

void App::filesSettingsChanged() {
  if (host) host->filesSettingsChanged();
}

void App::startMonitoring() {
  if (host) {
    host->startMonitoring();
  } else {
    std::wstring reason;
    if (!link->sendWithError(static_cast<std::uint32_t>(Request::StartMonitoring), reason)) showError(reason);
  }
  // Runs after a refusal too, once the error has been shown.
  refresh();
}

void App::checkForUpdate(bool manual) {
  if (host) {
    host->checkForUpdate(true, manual);
    return;
  }
  // The two bools after the kind stand in the same order as the arguments of the host's call
  // above: true, then manual.
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(Request::CheckForUpdate));
  proto::writeBool(request, true);
  proto::writeBool(request, manual);
  std::wstring reason;
  if (!link->request(request, reason)) showError(reason);
}

void App::installUpdate() {
  if (host) {
    host->installUpdate();
    return;
  }
  std::wstring reason;
  if (!link->sendWithError(static_cast<std::uint32_t>(Request::InstallUpdate), reason)) showError(reason);
}

void App::restartElevated() {
  if (!host) return;
  // This process quits only when relaunchSelf reports success; otherwise the window stays open.
  // The extra switches carry a for-now run over into the new process.
  if (relaunchSelf(true, forNow ? L"--elevated --standalone --for-now" : L"--elevated")) quit(true);
}

bool App::makeBackup(std::wstring& message) {
  if (host) return host->backupNow(message);
  proto::Bytes request = kindOnly(Request::BackupNow);
  link->appendPasswordIfAny(request);
  return byteAndText(*link, request, message);
}

bool App::restoreBackup(const std::wstring& name, std::wstring& message) {
  bool restored = false;
  if (host) {
    restored = host->restore(name, message);
  } else {
    proto::Bytes request = proto::begin(static_cast<std::uint32_t>(Request::Restore));
    proto::writeText(request, name);
    link->appendPassword(request);
    restored = byteAndText(*link, request, message);
    // A refusal leaves the window's configuration and rules untouched. After a success both are
    // loaded again before the view, the sign-in entry and the tray are updated, because those read
    // the window's own copies.
    if (!restored) return false;
    config->load(true);
    rules->load();
  }
  if (restored) {
    if (view) view->refresh();
    updateSignInStatus();
    updateTray(false);
  }
  return restored;
}

bool App::setBackupNote(const std::wstring& name, const std::wstring& note, std::wstring& message) {
  if (host) return host->setBackupNote(name, note, message);
  return sendBackupNote(*link, name, note, message);
}

std::vector<std::wstring> App::deleteBackups(const std::vector<std::wstring>& names,
                                             std::vector<std::wstring>& errors) {
  if (host) return host->deleteBackups(names, errors);
  return sendBackupDeletes(*link, names, errors);
}

std::wstring App::backupChangesRefusal() const {
  // The service takes them with the restore's password round: a window that holds no password
  // while the window switch wants one would only be refused.
  if (connected() && watchdogOn && windowProtected && currentPassword().empty()) {
    return L"The watchdog password protects the backups: open the window with it to write notes or delete "
           L"backups.";
  }
  return {};
}

bool App::telegramTest() {
  if (host) return host->telegramTest();
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  proto::Bytes request = kindOnly(Request::TelegramTest);
  link->appendPasswordIfAny(request);
  if (!link->transact(request, reply, reader, reason)) return false;
  // A reply without content counts as a failed test, so the length is checked before the byte is
  // read. The reason for a failed transaction is dropped, and the caller sees only false.
  return reader.remaining() > 0 && reader.readBool();
}

telegram::Notifier::Status App::telegramStatus() {
  if (host) return host->telegramState();
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  // A failed transaction gives a default Status and drops the reason, so the caller cannot tell it
  // from a service that reports those same values.
  if (!link->transact(kindOnly(Request::TelegramStatus), reply, reader, reason)) return {};
  return proto::readTelegramStatus(reader);
}

void App::skipVersion(const std::wstring& version) {
  // Stored in the 8-bit form because offerUpdate compares it with offer.version, which is 8-bit
  // text as well.
  update::setSkippedVersion(asciiVersion(version));
  logInfo(L"Version " + version + L" will not be offered at start-up again. The version label still shows it.");
}

void App::offerUpdate(const proto::UpdateOffer& offer) {
  if (offer.kind != 2 || offer.required) return;
  const std::wstring version = update::versionText(offer.version);
  if (!offer.announce) return;
  // A skipped version is held back only when the user did not ask: with 1.4 skipped, an offer of
  // 1.4 with userAsked set is still shown.
  if (!offer.userAsked && offer.version == update::skippedVersion()) return;
  // Recorded only once the offer has passed every test above, and even when there is no view.
  // reconnect compares it with the service's status so that the same version is not offered again
  // after each lost connection.
  offeredVersion = version;
  if (view) view->offerUpdate(update::Release{offer.version, offer.sha256, offer.file, offer.required});
}

void App::offerUpdateChecks() {
  Config& c = configuration();
  // Settings that could not be read cannot tell whether the question was already answered. It is
  // put off, and rereadSettings brings it back once the file can be read.
  if (c.readFailed) {
    updateQuestionDeferred = true;
    return;
  }
  if (askingUpdateChecks || quitting || c.settings.updateCheck != 0 || !view) return;
  // Marks the question as open, so a call that arrives meanwhile returns at the test above.
  // quitting is tested again afterwards because it may have changed while the question was open.
  askingUpdateChecks = true;
  const bool yes = view->askUpdateChecks();
  askingUpdateChecks = false;
  if (quitting) return;
  // 0 means not answered yet, 1 yes and 2 no, so a "no" is also remembered and not asked again. If
  // the save fails, the answer is not put back to 0 here, and the log line, the refresh and the
  // host's update are left out.
  c.settings.updateCheck = yes ? 1 : 2;
  if (!view->saveSettings()) return;
  logInfo(yes ? L"Update checks on: Corvantis looks for a new version at start-up and every 12 hours."
              : L"Update checks off: Corvantis never contacts the update server. Settings › General turns them on.");
  view->refresh();
  // A connected window's save has already reached the service.
  if (host) host->applyUpdateChecks();
}

void App::rereadSettings() {
  if (config && config->readFailed && config->load(false)) {
    logInfo(L"settings.ini could be read again: its settings are shown.");
    if (view) view->refresh();
    updateSignInStatus();
    updateTray(false);
  }
  if (updateQuestionDeferred && !configuration().readFailed) {
    updateQuestionDeferred = false;
    // Posted rather than called, so the question opens from the message loop and not in the middle
    // of this call. Settings that turn out to hold an answer need no question.
    if (configuration().settings.updateCheck == 0) PostMessageW(hwnd, kUpdateQuestionMessage, 0, 0);
  }
}

// signInState holds what was last applied: -1 before the first time, then 0 or 1. An unchanged
// setting is not applied again, except standalone and elevated, where it is applied on each call.
void App::updateSignInStatus() {
  if (hasDataDirOverride() || forNow) return;
  const bool on = configuration().settings.launchAtStartup;
  std::wstring text;
  if (connected()) {
    if (static_cast<int>(on) == signInState) return;
    text = signin::apply(on, false);
  } else {
    const bool elevated = processElevated();
    if (static_cast<int>(on) == signInState && !elevated) return;
    text = signin::apply(on, elevated);
  }
  // The first pass with the setting off is silent: -1 and off logs nothing and stores 0. Turning
  // it on then logs and stores 1, and turning it off again logs because the state is no longer -1.
  if (signInState != -1 || on) logInfo(L"Run at sign-in: " + text);
  signInState = on ? 1 : 0;
}

std::vector<std::wstring> userFolders() {
  std::vector<std::wstring> folders;
  for (const KNOWNFOLDERID* id : kUserKnownFolders) {
    const std::wstring folder = knownFolder(*id);
    // A folder that cannot be found comes back empty and is left out.
    if (!folder.empty()) folders.push_back(folder);
  }
  wchar_t temp[260];
  const DWORD length = GetTempPathW(260, temp);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so only
  // a length from 1 to 259 means that temp holds a whole path.
  if (length > 0 && length < 260) folders.emplace_back(temp, length);
  return folders;
}

}  // namespace corvantis
