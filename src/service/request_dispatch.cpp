#include "service/request_dispatch.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autostart/autorun_rules.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/acting_session.h"
#include "service/approvals.h"
#include "service/proto_records.h"
#include "service/request_gate.h"

namespace corvantis {

namespace {

using proto::Bytes;
using proto::Request;

const wchar_t* const kRulesWords = L"change the rules";
const wchar_t* const kSettingsWords = L"change the settings";
const wchar_t* const kAutostartWords = L"change an autostart entry";
const wchar_t* const kBackupWords = L"change the backups";

// The last values of the u8 fields the gate checks (request_kinds.h), as the kinds name them.
static_assert(request_bounds::kLastList == static_cast<std::uint8_t>(ListKind::IgnoreTree));
static_assert(request_bounds::kLastLogLevel == static_cast<std::uint8_t>(Level::Action));
static_assert(request_bounds::kLastUnlock == static_cast<std::uint8_t>(proto::Unlock::WatchdogOff));
static_assert(request_bounds::kLastAutostartAction + 1 == Approvals::kActionCount);
static_assert(request_bounds::kLastAnswer < 32 && (kPasswordFreeAnswers >> (request_bounds::kLastAnswer + 1)) == 0);

// The reply of an operation that hands back a bool and a text.
Bytes boolTextReply(bool flag, const std::wstring& text) {
  Bytes payload;
  proto::writeBool(payload, flag);
  proto::writeText(payload, text);
  return proto::success(payload);
}

Bytes boolReply(bool flag) {
  Bytes payload;
  proto::writeBool(payload, flag);
  return proto::success(payload);
}

// How many backup names a record names; the rest are counted.
constexpr std::size_t kRecordedNames = 4;

// "a, b, c, d and 4,092 more": the names as a record shows them.
std::wstring recordedNames(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (std::size_t i = 0; i < names.size() && i < kRecordedNames; ++i) {
    if (i != 0) text += L", ";
    text += logExcerpt(names[i], kLogNameChars);
  }
  if (names.size() > kRecordedNames) text += L" and " + formatCount(names.size() - kRecordedNames) + L" more";
  return text;
}

class Dispatcher : public RequestGate {
 public:
  using RequestGate::RequestGate;

 private:
  using Handler = Step (Dispatcher::*)();

#define CORVANTIS_HANDLER_DECLARATION(name, ...) Step on##name();
  CORVANTIS_REQUEST_KINDS(CORVANTIS_HANDLER_DECLARATION)
#undef CORVANTIS_HANDLER_DECLARATION
  // Every kind's handler, in the table's order: a kind without one does not compile.
  static constexpr Handler kHandlers[] = {
#define CORVANTIS_HANDLER_ENTRY(name, ...) &Dispatcher::on##name,
      CORVANTIS_REQUEST_KINDS(CORVANTIS_HANDLER_ENTRY)
#undef CORVANTIS_HANDLER_ENTRY
  };
  static_assert(std::size(kHandlers) == kRequestKinds.size());

  Step handle(std::size_t kindIndex) override { return (this->*kHandlers[kindIndex])(); }

  // A request whose work is one operation on the loop that changes what the service holds: the
  // lines it writes are the requesting user's, and it is recorded once it ran.
  Step loopRecorded(std::wstring words, std::wstring kind, std::function<void()> operation) {
    Step step;
    step.words = std::move(words);
    step.work = [this, operation = std::move(operation)] {
      ScopedLogCause cause(requestLogCause(client_));
      operation();
    };
    step.finish = [this, kind = std::move(kind)] {
      record(kind);
      return proto::success();
    };
    return step;
  }
  // A clear that needs the settings password and records who asked for it.
  Step clear(const wchar_t* what, std::function<void()> operation) {
    readOptionalPassword();
    if (!accepted()) return malformed();
    Step step;
    step.words = kSettingsWords;
    step.finish = [this, what, operation = std::move(operation)] {
      record(std::wstring(what) + L" cleared");
      ScopedLogCause cause(requestLogCause(client_));
      operation();
      return proto::success();
    };
    return step;
  }
  Step settings(bool files);
  void recordDeletes(const std::vector<std::wstring>& asked, const std::vector<std::wstring>& deleted);
};

// ---- The kinds ----

Dispatcher::Step Dispatcher::onHello() {
  // A window of another protocol lays out the rest as its own: refused before any of it is read. A
  // window too old to say its version or protocol reads as an empty version and protocol 0.
  proto::Hello hello = proto::readHelloHead(reader_);
  if (hello.protocol != proto::protocolVersion) {
    return refused(proto::protocolMismatchText(hello.version, programVersion()));
  }
  proto::readHelloFolders(reader_, hello);
  if (!accepted()) return malformed();
  auto welcome = std::make_shared<proto::Welcome>();
  Step step;
  step.finish = [this, welcome, version = hello.version] {
    ScopedLogCause cause(requestLogCause(client_));
    host_.log().write(Level::Info, L"Window " + logExcerpt(version, kLogNameChars) + L" connected from session " +
                                       std::to_wstring(client_.session));
    Bytes payload;
    proto::writeWelcome(payload, *welcome);
    return proto::success(payload);
  };
  step.before = [this, hello = std::move(hello), welcome]() -> std::optional<Bytes> {
    // A refused folder is recorded by the service; the window is welcomed all the same.
    if (!hello.userFolders.empty()) host_.addUserFolders(client_, hello.userFolders);
    host_.welcomeFacts(client_, *welcome);
    return std::nullopt;
  };
  step.work = [this, welcome] { host_.welcomeState(*welcome); };
  return step;
}

Dispatcher::Step Dispatcher::onSubscribe() { return refused(proto::kUnknownRequestText); }

Dispatcher::Step Dispatcher::onStatus() {
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this] {
    proto::Status status;
    if (!host_.readStatus(status)) return proto::stopping();
    Bytes payload;
    proto::writeStatus(payload, status);
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onSnapshot() {
  const std::uint64_t knownProcess = reader_.readU64();
  const std::uint64_t knownAutorun = reader_.readU64();
  // A window that sends the change number of its rows receives the rows as changes.
  const bool asChanges = reader_.remaining() != 0;
  const std::uint64_t knownRows = asChanges ? reader_.readU64() : 0;
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, knownProcess, knownAutorun, asChanges, knownRows] {
    EngineApi& engine = host_.engine();
    proto::Snapshot snapshot;
    snapshot.processRevision = engine.revision();
    snapshot.processRowsChanged = snapshot.processRevision != knownProcess;
    snapshot.processRowsAsChanges = asChanges;
    if (snapshot.processRowsChanged) {
      // A window of an ordinary user is given only the rows of its own session and user (as they
      // were captured, running or not), copied alone, and the ids of removed rows only of those;
      // what the rows it carries cost is counted against the user's rows before any is copied.
      const RowOwner owner = rowOwnerOf(client_);
      RowShare rowShare;
      if (!client_.isAdmin) {
        rowShare.owner = &owner;
        rowShare.allowRows = [this](std::size_t rows, std::size_t seen) {
          return allowMeasured(WholeListLimiter::costOf(rows), WholeListLimiter::costOf(seen));
        };
      }
      // Without a change number the window is given the whole list.
      RowChanges changes = engine.processRowChangesFor(asChanges ? knownRows : 0, rowShare);
      if (changes.withheld) {
        // Nothing of the rows this time: the window asks again with the numbers it has.
        snapshot.processRowsChanged = false;
        snapshot.processRevision = knownProcess;
      } else {
        snapshot.processRowsThrough = asChanges ? changes.through : 0;
        snapshot.processRowsWhole = !asChanges || changes.whole;
        snapshot.processRows = std::move(changes.rows);
        snapshot.removedRowIds = std::move(changes.removed);
      }
    }
    snapshot.autorunRevision = host_.autorunRevision();
    snapshot.autorunRowsChanged = snapshot.autorunRevision != knownAutorun;
    if (snapshot.autorunRowsChanged) {
      snapshot.autorunRows = engine.autorunRows();
      // A window of an ordinary user sees the machine's entries and its own user's only.
      std::erase_if(snapshot.autorunRows, [&](const AutorunRow& row) {
        return !autostart::rowVisibleTo(row, client_.userSid, client_.isAdmin);
      });
    }
    snapshot.status = engine.status();
    snapshot.virusTotal = engine.virusTotalStatus();
    snapshot.running = engine.isRunning();
    Bytes payload;
    proto::writeSnapshot(payload, snapshot);
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onLogLines() {
  const std::uint64_t wanted = reader_.readU64();
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, wanted] {
    Bytes payload;
    proto::writeLogLines(payload, collectLogLines(host_.log(), wanted, client_));
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onFileChanges() {
  const std::uint64_t since = reader_.readU64();
  const bool wanted = reader_.readBool();
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, since, wanted] {
    proto::FilesReply reply;
    host_.fileChanges(since, wanted, reply);
    if (!client_.isAdmin) {
      // A standard user sees the changes made by the programs of its own session; the writer of
      // the others is asked once per process.
      std::map<std::uint32_t, std::uint32_t> sessions;
      const auto unseen = [&](const FileEvent& event) {
        auto [it, made] = sessions.try_emplace(event.pid, kLogAdminsOnly);
        if (made) it->second = concernedSession(host_, event.pid);
        return !clientMaySee(client_, it->second, {});
      };
      std::erase_if(reply.events, unseen);
      std::erase_if(reply.status.latest, unseen);
    }
    Bytes payload;
    proto::writeFileChanges(payload, reply);
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onStartMonitoring() {
  if (!accepted()) return malformed();
  return loopRecorded({}, L"Monitoring was started", [this] { host_.startMonitoring(); });
}

Dispatcher::Step Dispatcher::onStopMonitoring() {
  readPassword();
  if (!accepted()) return malformed();
  return loopRecorded(L"stop monitoring", L"Monitoring was stopped", [this] { host_.stopMonitoring(); });
}

Dispatcher::Step Dispatcher::onSetPaused() {
  const bool paused = reader_.readBool();
  readPassword();
  if (!accepted()) return malformed();
  Step step = loopRecorded(L"pause monitoring", paused ? L"Monitoring was paused" : L"Monitoring was resumed",
                           [this, paused] { host_.setPaused(paused); });
  step.guarded = paused;  // resuming needs no password
  return step;
}

Dispatcher::Step Dispatcher::onAnswer() {
  const std::uint8_t code = reader_.readU8();
  const std::uint64_t rowId = reader_.readU64();
  const bool permanent = reader_.readBool();
  const bool tree = reader_.readBool();
  readPassword();
  if (!accepted()) return malformed();
  EngineApi& engine = host_.engine();
  const std::optional<ProcessRow> row = engine.processRow(rowId);
  const std::uint32_t rowSession = row ? row->session : kUnknownSession;
  if (!client_.isAdmin && !(row && mayActOnRow(client_, *row))) return refused(kOtherSessionText);
  Step step;
  step.words = L"let a held program run";
  // Answers that stiffen the protection need no password.
  step.guarded = answerNeedsPassword(code);
  step.finish = [this, code, rowId, permanent, tree, rowSession] {
    // The answer's lines concern the answered program's session.
    ScopedLogSession lineTag(rowSession == kUnknownSession ? kLogAdminsOnly : rowSession);
    record(L"A held program was answered", L" (answer " + std::to_wstring(code) + L", row " + std::to_wstring(rowId) +
                                               (permanent ? L", remembered" : L"") +
                                               (tree ? L", with its children" : L"") + L")");
    dispatchAnswer(host_.engine(), code, rowId, permanent, tree);
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onClearActivity() {
  return clear(L"The activity list was", [this] { host_.engine().clearActivity(); });
}

Dispatcher::Step Dispatcher::onDeleteAutorun() {
  const std::uint64_t rowId = reader_.readU64();
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, rowId] {
    if (!approvalGranted(context_.approvals, approvalChecksFor(host_), client_, rowId, Approvals::kDeleteAction, {})) {
      return proto::errorReply(kApprovalNeededText);
    }
    record(L"An autostart entry was deleted", L" (row " + std::to_wstring(rowId) + L")");
    host_.engine().deleteAutorun(rowId);
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onRefreshVirusTotalQuota() {
  const bool resetAsked = reader_.readBool();
  if (!accepted()) return malformed();
  // The quota and the exhausted and rejected marks are the key's: the service starts them again
  // itself when the settings change the key, and an administrator may. A standard user's reset only
  // asks for a refresh, which queries the quota at most once in its period.
  const bool reset = resetAsked && client_.isAdmin;
  Step step;
  step.finish = [this, reset] {
    ScopedLogCause cause(requestLogCause(client_));
    host_.engine().refreshVirusTotalQuota(reset);
    if (reset) record(L"The VirusTotal quota count was reset");
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onLogWrite() {
  const std::uint8_t level = reader_.readU8();
  const std::wstring text = reader_.readText();
  if (!accepted()) return malformed();
  Step step;
  std::wstring line = windowLogLine(client_, text);
  step.weight = static_cast<double>(line.size());
  step.finish = [this, level, line = std::move(line)] {
    ScopedLogCause cause(requestLogCause(client_, true));
    // Left out when the user's hour of lines in the log is spent.
    return host_.log().write(static_cast<Level>(level), line) ? proto::success() : overLimitAfterAll();
  };
  return step;
}

Dispatcher::Step Dispatcher::onLogClear() {
  return clear(L"The log was", [this] { host_.log().clear(); });
}

Dispatcher::Step Dispatcher::onFilesClear() {
  return clear(L"The file records were", [this] { host_.clearFiles(); });
}

Dispatcher::Step Dispatcher::onSettingsChanged() { return settings(false); }

Dispatcher::Step Dispatcher::onFilesSettingsChanged() { return settings(true); }

Dispatcher::Step Dispatcher::settings(bool files) {
  std::wstring text = reader_.readText();
  readPassword();
  if (!accepted()) return malformed();
  // What the text makes the service write (values it cannot use, folders it refuses) are lines
  // the requesting user causes; the password step's lines stay the service's own.
  auto prepared = std::make_shared<PreparedSettings>();
  const auto prepare = [this, prepared, text = std::move(text)]() -> std::optional<Bytes> {
    ScopedLogCause cause(requestLogCause(client_));
    if (!prepared->base && !host_.prepareSettings(text, *prepared)) return proto::stopping();
    return std::nullopt;
  };
  Step step;
  step.words = kSettingsWords;
  // The window switch guards the settings; a text that changes how programs are held weighs as
  // much as pausing, so the menu switch guards it too. Only then is the text read before the
  // password step, since only then does it decide which password is asked.
  const PasswordChecks checks = passwordChecksFor(host_);
  auto holdingAllowed = std::make_shared<bool>(true);
  if (!passwordNeeded(checks, PasswordRule::Window) && passwordNeeded(checks, PasswordRule::Menu)) {
    if (std::optional<Bytes> early = prepare()) return answered(std::move(*early));
    if (prepared->changesHolding) {
      step.heavier = PasswordRule::Menu;
      step.heavierWords = L"change how programs are held";
    } else {
      *holdingAllowed = false;  // checked again where the text is written
    }
  }
  step.before = prepare;
  auto written = std::make_shared<bool>(false);
  auto reason = std::make_shared<std::wstring>();
  step.work = [this, prepared, files, holdingAllowed, written, reason] {
    ScopedLogCause cause(requestLogCause(client_));
    host_.applySettings(*prepared, files, *holdingAllowed, *written, *reason);
  };
  step.finish = [this, files, written, reason] {
    if (*written) record(files ? L"The file monitor settings were changed" : L"The settings were changed");
    return *written && reason->empty() ? proto::success() : proto::errorReply(*reason);
  };
  return step;
}

Dispatcher::Step Dispatcher::onReloadAll() {
  readPassword();
  if (!accepted()) return malformed();
  Step step =
      loopRecorded(kRulesWords, L"The rules and settings were read again", [this] { host_.reloadAll(); });
  // The rules file, which grows with the rules, is read here rather than on the loop.
  step.before = [this]() -> std::optional<Bytes> {
    ScopedLogCause cause(requestLogCause(client_));
    host_.rules().load();
    return std::nullopt;
  };
  return step;
}

Dispatcher::Step Dispatcher::onRulesAdd() {
  const std::uint8_t list = reader_.readU8();
  std::wstring path = reader_.readText();
  std::wstring note = reader_.readText();
  const bool hashesGiven = reader_.readBool();
  FileHashes hashes;
  hashes.sha256 = reader_.readText();
  hashes.md5 = reader_.readText();
  hashes.size = reader_.readU64();
  readPassword();
  if (!accepted()) return malformed();
  const auto kind = static_cast<ListKind>(list);
  Step step;
  step.words = kRulesWords;
  step.guarded = kind != ListKind::Suspend;
  step.finish = [this, list, kind, path = std::move(path), note = std::move(note), hashesGiven, hashes]() mutable {
    hashes.valid = hashesGiven && !hashes.sha256.empty();
    const FileHashes* given = hashes.valid ? &hashes : nullptr;
    ScopedLogCause cause(requestLogCause(client_));
    const bool added = host_.rules().add(kind, path, given, note);
    if (added) {
      record(L"A rule was added to list " + std::to_wstring(list), L" (" + logExcerpt(path, kLogNameChars) + L")");
    }
    return boolReply(added);
  };
  return step;
}

Dispatcher::Step Dispatcher::onRulesRemove() {
  std::wstring path = reader_.readText();
  const bool oneList = reader_.readBool();
  const std::uint8_t list = reader_.readU8();
  readPassword();
  if (!accepted()) return malformed();
  const auto kind = static_cast<ListKind>(list);
  Step step;
  step.words = kRulesWords;
  step.guarded = removeNeedsPassword(host_.rules(), path, oneList, kind);
  step.finish = [this, path = std::move(path), oneList, list, kind] {
    ScopedLogCause cause(requestLogCause(client_));
    RuleStore& rules = host_.rules();
    // A path on no list removes nothing: nothing to record.
    if (oneList ? rules.remove(path, kind) : rules.remove(path)) {
      record(oneList ? L"A rule was removed from list " + std::to_wstring(list) : std::wstring(L"A rule was removed"),
             L" (" + logExcerpt(path, kLogNameChars) + L")");
    }
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onRulesClear() {
  const std::uint8_t list = reader_.readU8();
  readPassword();
  if (!accepted()) return malformed();
  // Emptying a list is every user's loss: it needs the settings password, whichever list it is.
  Step step;
  step.words = kSettingsWords;
  step.finish = [this, list] {
    record(L"Rule list " + std::to_wstring(list) + L" cleared");
    ScopedLogCause cause(requestLogCause(client_));
    host_.rules().clear(static_cast<ListKind>(list));
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onRulesSetParents() {
  RuleStore::NotePairs pairs;
  while (reader_.remaining() > 0 && !reader_.failed) {
    std::wstring path = reader_.readText();
    std::wstring note = reader_.readText();
    pairs.emplace_back(std::move(path), std::move(note));
  }
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, pairs = std::move(pairs)] {
    ScopedLogCause cause(requestLogCause(client_));
    host_.rules().setParents(pairs);
    record(L"The parent notes of rules were set", L" (" + std::to_wstring(pairs.size()) + L")");
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onBackupNow() {
  readOptionalPassword();
  if (!accepted()) return malformed();
  // A backup joins the machine's backups, which the oldest make room for. Its files are read and
  // written on the request's own thread, as notes and deletes are.
  Step step;
  step.words = L"make a backup";
  step.finish = [this] {
    std::wstring message;
    const bool ok = host_.backupNow(message);
    if (ok) record(L"A backup was made");
    return boolTextReply(ok, message);
  };
  return step;
}

Dispatcher::Step Dispatcher::onRestore() {
  std::wstring backup = reader_.readText();
  readPassword();
  if (!accepted()) return malformed();
  // The backup is read, a safety backup kept and the files written on the request's own thread;
  // only the settings and what follows them are taken up on the loop.
  auto restored = std::make_shared<RestoreStep>();
  auto ok = std::make_shared<bool>(false);
  auto message = std::make_shared<std::wstring>();
  Step step;
  step.words = kRulesWords;
  step.before = [this, backup, restored]() -> std::optional<Bytes> {
    ScopedLogCause cause(requestLogCause(client_));
    if (host_.restoreFiles(backup, *restored)) return std::nullopt;
    return boolTextReply(false, restored->message);
  };
  step.work = [this, restored, ok, message] {
    ScopedLogCause cause(requestLogCause(client_));
    *ok = host_.finishRestore(*restored, *message);
  };
  step.finish = [this, backup, ok, message] {
    if (*ok) record(L"A backup was restored", L" (" + logExcerpt(backup, kLogNameChars) + L")");
    return boolTextReply(*ok, *message);
  };
  return step;
}

Dispatcher::Step Dispatcher::onTelegramTest() {
  readOptionalPassword();
  if (!accepted()) return malformed();
  // The test speaks through the machine's bot to the chat its settings name.
  auto queued = std::make_shared<bool>(false);
  Step step;
  step.words = L"send a Telegram test message";
  step.work = [this, queued] { *queued = host_.telegramTest(); };
  step.finish = [queued] { return boolReply(*queued); };
  return step;
}

Dispatcher::Step Dispatcher::onTelegramStatus() {
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this] {
    Bytes payload;
    proto::writeTelegramStatus(payload, host_.telegramState());
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onCheckForUpdate() {
  const bool userAsked = reader_.readBool();
  const bool announce = reader_.readBool();
  if (!accepted()) return malformed();
  Step step = succeeds();
  step.work = [this, userAsked, announce] { host_.checkForUpdate(userAsked, announce); };
  return step;
}

Dispatcher::Step Dispatcher::onInstallUpdate() {
  readOptionalPassword();
  if (!accepted()) return malformed();
  // SYSTEM runs the installer: an administrator may ask, anyone else only with the menu password.
  // A new program replaces the service's: recorded as its other changes are, a flood folded.
  Step step =
      loopRecorded(L"install an update", L"An update install was asked for", [this] { host_.installUpdate(); });
  step.adminText = L"Installing an update needs an administrator or the menu password.";
  return step;
}

Dispatcher::Step Dispatcher::onReloadWatchdog() {
  if (!accepted()) return malformed();
  // Sent by the elevated commands that change the machine's watchdog switches.
  Step step = succeeds();
  step.adminText = L"Reloading the watchdog needs an administrator.";
  // Posted: the job runs after the request is answered, so it holds the host, not the request.
  step.work = [&host = host_] { host.reloadWatchdog(); };
  return step;
}

Dispatcher::Step Dispatcher::onAddUserFolders() {
  std::vector<std::wstring> folders = reader_.readTextList();
  if (!accepted()) return malformed();
  Step step;
  step.finish = [this, folders = std::move(folders)] {
    const std::wstring refusal = host_.addUserFolders(client_, folders);
    return refusal.empty() ? proto::success() : proto::errorReply(refusal);
  };
  return step;
}

Dispatcher::Step Dispatcher::onSetTraining() {
  const bool on = reader_.readBool();
  readPassword();
  if (!accepted()) return malformed();
  Step step = loopRecorded(L"turn training mode on", on ? L"Training mode was turned on" : L"Training mode was turned off",
                           [this, on] { host_.setTraining(on); });
  step.guarded = on;  // turning it off needs no password
  return step;
}

Dispatcher::Step Dispatcher::onUnlock() {
  const std::uint8_t which = reader_.readU8();
  readPassword();
  if (!accepted()) return malformed();
  Step step = succeeds(unlockWords(which));
  step.narrowed = unlockRule(which);
  if (static_cast<proto::Unlock>(which) == proto::Unlock::QuitWindow) {
    const std::uint32_t session = client_.session;
    step = loopRecorded(unlockWords(which), L"The window was let quit (session " + std::to_wstring(session) + L")",
                        [this, session] { host_.windowQuit(session); });
    step.narrowed = unlockRule(which);
  }
  return step;
}

Dispatcher::Step Dispatcher::onSetSecureSwitch() {
  const std::uint8_t which = reader_.readU8();
  const bool on = reader_.readBool();
  readPassword();
  if (!accepted()) return malformed();
  if (!host_.watchdogOn()) return refused(L"Turn the watchdog on first.");
  if (!host_.passwordSet()) return refused(L"Choose a watchdog password first.");
  Step step;
  step.words =
      std::wstring(on ? L"turn on " : L"turn off ") + (which == 1 ? L"the window password" : L"the menu password");
  step.before = [this, which, on]() -> std::optional<Bytes> {
    if (!host_.setSecureSwitch(which, on)) {
      return proto::errorReply(L"The switch could not be written (HKLM\\SOFTWARE\\Corvantis\\Secure).");
    }
    record(std::wstring(which == 1 ? L"The window password" : L"The menu password") +
           (on ? L" was turned on" : L" was turned off"));
    return std::nullopt;
  };
  // The loop's watchdog takes the switch at once.
  step.work = [this] { host_.protectionChanged(); };
  return step;
}

Dispatcher::Step Dispatcher::onRulesSetFlag() {
  std::wstring path = reader_.readText();
  const bool on = reader_.readBool();
  readPassword();
  if (!accepted()) return malformed();
  Step step;
  step.words = kRulesWords;
  step.finish = [this, path = std::move(path), on] {
    ScopedLogCause cause(requestLogCause(client_));
    const bool set = host_.rules().setTree(path, on);
    if (set) {
      record(L"A rule's children switch was set",
             L" (" + logExcerpt(path, kLogNameChars) + (on ? L", on)" : L", off)"));
    }
    return boolReply(set);
  };
  return step;
}

Dispatcher::Step Dispatcher::onAutorunAction() {
  const std::uint64_t rowId = reader_.readU64();
  const std::uint8_t action = reader_.readU8();
  readPassword();
  std::wstring token = reader_.readText();
  if (!accepted()) return malformed();
  Step step;
  step.words = kAutostartWords;
  step.finish = [this, rowId, action, token = std::move(token)] {
    if (!approvalGranted(context_.approvals, approvalChecksFor(host_), client_, rowId, action, token)) {
      return proto::errorReply(kApprovalNeededText);
    }
    std::wstring message;
    const bool done = host_.engine().changeAutostart(rowId, action, message);
    if (done) {
      record(L"An autostart entry was changed",
             L" (row " + std::to_wstring(rowId) + L", action " + std::to_wstring(action) + L")");
    }
    return boolTextReply(done, message);
  };
  return step;
}

Dispatcher::Step Dispatcher::onRescanAutoruns() {
  readOptionalPassword();
  if (!accepted()) return malformed();
  // A full scan of every user's and the machine's entries, like the entries' own actions.
  Step step = succeeds(L"rescan the autostart entries");
  step.work = [this] { host_.engine().rescanAutoruns(); };
  return step;
}

Dispatcher::Step Dispatcher::onRequestApproval() {
  const std::uint8_t action = reader_.readU8();
  const std::uint32_t count = reader_.readU32();
  // The bounds let no more ids through than the table may hold.
  std::vector<std::uint64_t> rowIds;
  if (!reader_.failed && count <= reader_.remaining() / 8) rowIds.reserve(count);
  for (std::uint32_t i = 0; i < count && !reader_.failed; ++i) rowIds.push_back(reader_.readU64());
  readOptionalPassword();
  if (!accepted() || rowIds.empty()) return malformed();
  // An approval serves only the changes that the window switch guards.
  Step step;
  step.words = kAutostartWords;
  step.finish = [this, action, rowIds = std::move(rowIds)]() mutable {
    std::wstring failure;
    const std::size_t rows = rowIds.size();
    const std::wstring token =
        corvantis::requestApproval(context_.approvals, context_.waitingApprovals.lastRefusalLine, client_, action,
                                   std::move(rowIds), host_.tickCount(), failure);
    if (token.empty()) return proto::errorReply(failure);
    record(L"An approval of an autostart change was asked for",
           L" (action " + std::to_wstring(action) + L", " + formatCount(rows) + (rows == 1 ? L" row)" : L" rows)"));
    Bytes payload;
    proto::writeText(payload, token);
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onApprove() {
  std::wstring token = reader_.readText();
  if (!accepted()) return malformed();
  Step step;
  step.adminText = kApprovalNeededText;
  step.finish = [this, token = std::move(token)] {
    const std::wstring failure = approveRequest(context_.approvals, client_, token, host_.tickCount());
    if (!failure.empty()) return proto::errorReply(failure);
    record(L"An autostart change was approved");
    return proto::success();
  };
  return step;
}

Dispatcher::Step Dispatcher::onRulesAddMany() {
  const std::uint8_t list = reader_.readU8();
  const bool tree = reader_.readBool();
  std::vector<std::wstring> paths = reader_.readTextList();
  readPassword();
  if (!accepted() || paths.empty()) return malformed();
  const auto kind = static_cast<ListKind>(list);
  Step step;
  step.words = kRulesWords;
  step.guarded = kind != ListKind::Suspend;
  step.finish = [this, list, kind, tree, paths = std::move(paths)] {
    std::vector<bool> added;
    ScopedLogCause cause(requestLogCause(client_));
    const int count = host_.rules().addMany(kind, paths, tree && kind == ListKind::Trust, &added);
    if (count > 0) record(L"Rules were added to list " + std::to_wstring(list), L" (" + std::to_wstring(count) + L")");
    Bytes payload;
    proto::writeU32(payload, static_cast<std::uint32_t>(count < 0 ? 0 : count));
    proto::writeU32(payload, static_cast<std::uint32_t>(added.size()));
    for (const bool one : added) proto::writeBool(payload, one);
    return proto::success(payload);
  };
  return step;
}

Dispatcher::Step Dispatcher::onApprovalDetails() {
  std::wstring token = reader_.readText();
  if (!accepted()) return malformed();
  Step step;
  step.adminText = kApprovalDetailsAdminText;
  step.finish = [this, token = std::move(token)] {
    ApprovalDetails details;
    const std::wstring failure = describeApproval(context_.approvals, host_, client_, token, details);
    if (!failure.empty()) return proto::errorReply(failure);
    Bytes payload;
    proto::writeU8(payload, details.action);
    proto::writeU32(payload, details.pid);
    proto::writeText(payload, details.program);
    proto::writeTextList(payload, details.entries);
    proto::writeU32(payload, details.notOwn);
    return proto::success(payload);
  };
  return step;
}

// Notes and deletes change the machine's backups, which restores read: they pass the restore's
// checks. Their files are worked on here, on the request's thread, so a flood of them never holds
// the loop that a stop and a window's welcome wait behind.
Dispatcher::Step Dispatcher::onBackupNote() {
  std::wstring backup = reader_.readText();
  std::wstring note = reader_.readText();
  readPassword();
  if (!accepted()) return malformed();
  Step step;
  step.words = kBackupWords;
  step.finish = [this, backup = std::move(backup), note = std::move(note)] {
    std::wstring message;
    const bool ok = host_.setBackupNote(backup, note, message);
    const std::wstring name = logExcerpt(backup, kLogNameChars);
    if (ok) {
      record(L"A backup's note was written", L" (" + name + L": \"" + logExcerpt(note, kLogNameChars) + L"\")");
    } else {
      record(L"A backup's note was refused", L" (" + name + L": " + logExcerpt(message, kLogNameChars) + L")");
    }
    return boolTextReply(ok, message);
  };
  return step;
}

Dispatcher::Step Dispatcher::onDeleteBackups() {
  std::vector<std::wstring> backups = reader_.readTextList();
  readPassword();
  if (!accepted()) return malformed();
  Step step;
  step.words = kBackupWords;
  step.finish = [this, backups = std::move(backups)] {
    std::vector<std::wstring> deleted;
    std::vector<std::wstring> errors;
    host_.deleteBackups(backups, deleted, errors);
    recordDeletes(backups, deleted);
    Bytes payload;
    proto::writeTextList(payload, deleted);
    proto::writeTextList(payload, errors);
    return proto::success(payload);
  };
  return step;
}

void Dispatcher::recordDeletes(const std::vector<std::wstring>& asked, const std::vector<std::wstring>& deleted) {
  if (asked.empty()) return;
  // What the reply says: the names deleted as the folder spells them, and the asked names that
  // none of them is (matched as Windows matches file names), in their order.
  std::vector<std::wstring> refused;
  std::size_t next = 0;
  for (const std::wstring& name : asked) {
    if (next < deleted.size() && equalsNoCase(deleted[next], name)) {
      ++next;
    } else {
      refused.push_back(name);
    }
  }
  const auto excerpts = [](const std::vector<std::wstring>& names) {
    std::vector<std::wstring> out;
    out.reserve(names.size());
    for (const std::wstring& name : names) out.push_back(logExcerpt(name, kLogNameChars));
    return out;
  };
  const std::wstring refusedText = refused.empty() ? std::wstring() : L"refused " + recordedNames(refused);
  if (deleted.empty()) {
    record(L"No backup was deleted", L" (" + refusedText + L")", excerpts(refused));
  } else {
    record(L"Backups were deleted",
           L" (" + recordedNames(deleted) + (refused.empty() ? L"" : L"; " + refusedText) + L")", excerpts(deleted));
  }
}

}  // namespace

proto::LogLines collectLogLines(Log& log, std::uint64_t wanted, const pipe::ClientInfo& client) {
  proto::LogLines reply;
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  log.linesSince(std::numeric_limits<std::uint64_t>::max(), first, next);
  if (next < wanted) wanted = 0;
  // One page more than is sent tells whether the ring goes on behind it.
  reply.lines = log.linesSince(wanted, reply.firstSeq, reply.nextSeq, kLogLinesPerReply + 1);
  if (reply.lines.size() > kLogLinesPerReply) {
    // One page: the next number is the one after the page's last line.
    reply.lines.resize(kLogLinesPerReply);
    reply.nextSeq = std::max(wanted, reply.firstSeq) + kLogLinesPerReply;
  }
  std::erase_if(reply.lines, [&](const LogLine& line) { return !clientMaySee(client, line.session, {}); });
  return reply;
}

proto::Bytes dispatchRequest(RequestContext& context, const pipe::ClientInfo& client, const proto::Bytes& request) {
  // A standard user's request acts on its own session, and what it logs concerns that session.
  ScopedActingSession acting(client.isAdmin ? ActingSession{} : ActingSession{false, client.session, client.userSid});
  ScopedLogSession lineTag(client.session);
  return Dispatcher(context, client, request).run();
}

}  // namespace corvantis
