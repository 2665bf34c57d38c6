#include "service/request_dispatch.h"

#include <windows.h>

#include <algorithm>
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

namespace corvantis {

namespace {

using proto::Bytes;
using proto::Reader;
using proto::Request;

const wchar_t* const kRulesWords = L"change the rules";
const wchar_t* const kSettingsWords = L"change the settings";
const wchar_t* const kAutostartWords = L"change an autostart entry";
const wchar_t* const kBackupWords = L"change the backups";
const wchar_t* const kWindowLogRefusedText = L"Too many log lines from this window: the line was not written.";

bool validList(std::uint8_t list) { return list <= 4; }

Bytes emptySuccessOrStopping(bool ran) { return ran ? proto::success() : proto::stopping(); }

// The reply of a loop operation that hands back a bool and a text.
Bytes boolTextReply(bool ran, bool flag, const std::wstring& text) {
  if (!ran) return proto::stopping();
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

// The limiter the dispatcher counts a kind's requests against, and the reply beyond it; null for
// none, or for the limits a handler counts where it knows what the request costs.
UserRequestLimiter* countedLimiter(RequestContext& context, UserLimit limit) {
  switch (limit) {
    case UserLimit::Rescans:
      return &context.rescans;
    case UserLimit::BackupChanges:
      return &context.backupChanges;
    case UserLimit::TelegramTests:
      return &context.telegramTests;
    default:
      return nullptr;
  }
}
const wchar_t* limitText(UserLimit limit) {
  switch (limit) {
    case UserLimit::Rescans:
      return kRescanLimitText;
    case UserLimit::TelegramTests:
      return kTelegramTestLimitText;
    default:
      return kBackupLimitText;
  }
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

class Dispatcher {
 public:
  Dispatcher(RequestContext& context, const pipe::ClientInfo& client, const Bytes& request)
      : context_(context), host_(context.host), client_(client), reader_(request) {}

  Bytes run();

 private:
  Bytes handle(Request kind);
  Bytes hello();
  Bytes snapshot();
  Bytes answer();
  Bytes settings(bool files);
  Bytes rulesAdd();
  Bytes rulesRemove();
  Bytes rulesClear();
  Bytes rulesSetParents();
  Bytes rulesSetFlag();
  Bytes rulesAddMany();
  Bytes unlock();
  Bytes secureSwitch();
  Bytes fileChanges();
  Bytes deleteAutorun();
  Bytes autorunAction();
  Bytes requestApproval();
  Bytes approve();
  Bytes approvalDetails();
  Bytes installUpdate();
  Bytes backupNote();
  Bytes deleteBackups();
  void recordDeletes(const std::vector<std::wstring>& asked, const std::vector<std::wstring>& deleted);

  // Reads the request's closing password text.
  void readPassword() { password_.text = reader_.readText(); }
  // Reads a closing password text when the request carries one (kinds that had none before).
  bool readOptionalPassword() {
    if (reader_.remaining() == 0) return false;
    readPassword();
    return true;
  }
  // The password step of a kind whose password is optional on the wire: without one, a request
  // that needs it is refused outright and counts as no guess.
  std::wstring requireGiven(bool given, const wchar_t* words, PasswordRule rule) {
    if (!given && passwordNeeded(passwordChecksFor(host_), rule)) return L"Wrong password.";
    return require(words, rule);
  }
  // Says the change the request made to what the service holds (its kind, and what it was done
  // to); once the handler is done, the dispatcher records it if the kind's entry says its requests
  // change what the service holds. The line concerns the session the lines tell of at this point.
  void record(const std::wstring& kind, const std::wstring& detail = {}) {
    change_ = Change{kind, detail, ScopedLogSession::current()};
  }
  // Writes the change in the service's own file whatever the user's hour has left; a user's
  // repeats are folded a minute at a time.
  void writeRecord() {
    if (!change_ || entry_->record != RecordRule::Changes) return;
    ScopedLogSession lineTag(change_->session);
    host_.log().record(requestLogCause(client_, true), change_->kind,
                       change_->kind + change_->detail + L" at the request of " + requesterText(client_) + L".");
  }
  // Counts the request against its kind's per-user limit (once); the refusal text when it is over
  // it, answered only after the limiter's pause.
  std::wstring overLimit() {
    if (counted_) return {};
    counted_ = true;
    UserRequestLimiter* limiter = countedLimiter(context_, entry_->limit);
    if (limiter == nullptr || (client_.isAdmin && !limitsAdministrators(entry_->limit))) return {};
    if (limiter->allow(client_.userSid, client_.session, host_.tickCount())) return {};
    Sleep(limiter->refusalPauseMs);
    return limitText(entry_->limit);
  }
  // Runs a request's password step, then counts it against its kind's limit, then its operation.
  // The password is wiped in every case.
  template <typename Operation>
  Bytes guarded(const std::wstring& refusal, Operation operation) {
    if (!refusal.empty()) return proto::errorReply(refusal);
    const std::wstring overText = overLimit();
    if (!overText.empty()) return proto::errorReply(overText);
    return operation();
  }
  // Runs a loop operation that changes what the service holds: the lines it writes are the
  // requesting user's, and it is recorded once it ran.
  template <typename Operation>
  Bytes runRecorded(const std::wstring& kind, Operation operation) {
    bool ran = false;
    {
      ScopedLogCause cause(requestLogCause(client_));
      ran = operation();
    }
    if (!ran) return proto::stopping();
    record(kind);
    return proto::success();
  }
  // Runs a clear that needs the settings password and records who asked for it.
  template <typename Clear>
  Bytes guardedClear(const wchar_t* what, Clear clear) {
    return windowGuarded(kSettingsWords, [&] {
      record(std::wstring(what) + L" cleared");
      ScopedLogCause cause(requestLogCause(client_));
      clear();
      return proto::success();
    });
  }
  // A request that is only its kind and an optional password, run once the window switch lets it.
  template <typename Operation>
  Bytes windowGuarded(const wchar_t* words, Operation operation) {
    const bool given = readOptionalPassword();
    if (!accepted()) return proto::malformed();
    return guarded(requireGiven(given, words, PasswordRule::Window), operation);
  }
  bool accepted() const { return reader_.complete(); }
  std::wstring require(const wchar_t* words, PasswordRule rule) {
    return requirePassword(context_, client_, password_.text, words, rule);
  }

  struct Change {
    std::wstring kind;
    std::wstring detail;
    std::uint32_t session = 0;
  };

  RequestContext& context_;
  ServiceHost& host_;
  const pipe::ClientInfo& client_;
  Reader reader_;
  WipedPassword password_;
  const RequestKind* entry_ = nullptr;  // the kind's entry, once read
  bool counted_ = false;                // counted against the kind's limit
  std::optional<Change> change_;        // what the request changed, to be recorded
};

// Every kind is answered from its entry: a number without one is no request, a kind whose rule
// asks no password is counted against its limit as it comes (the others once their password step
// passed), and what the handler says it changed is recorded.
Bytes Dispatcher::run() {
  if (reader_.remaining() < 4) return proto::malformed();
  entry_ = requestKind(reader_.readU32());
  // Subscribe never comes here (the pipe server takes it).
  if (entry_ == nullptr || entry_->sender == SenderRule::PipeServer) {
    return proto::errorReply(proto::kUnknownRequestText);
  }
  if (entry_->sender == SenderRule::Anyone) {
    const std::wstring overText = overLimit();
    if (!overText.empty()) return proto::errorReply(overText);
  }
  Bytes reply = handle(entry_->kind);
  writeRecord();
  return reply;
}

Bytes Dispatcher::handle(Request kind) {
  switch (kind) {
    case Request::Hello:
      return hello();
    case Request::Status: {
      if (!accepted()) return proto::malformed();
      proto::Status status;
      if (!host_.readStatus(status)) return proto::stopping();
      Bytes payload;
      proto::writeStatus(payload, status);
      return proto::success(payload);
    }
    case Request::Snapshot:
      return snapshot();
    case Request::LogLines: {
      const std::uint64_t wanted = reader_.readU64();
      if (!accepted()) return proto::malformed();
      Bytes payload;
      proto::writeLogLines(payload, collectLogLines(host_.log(), wanted, client_));
      return proto::success(payload);
    }
    case Request::StartMonitoring:
      if (!accepted()) return proto::malformed();
      return runRecorded(L"Monitoring was started", [&] { return host_.startMonitoring(); });
    case Request::StopMonitoring:
      readPassword();
      if (!accepted()) return proto::malformed();
      return guarded(require(L"stop monitoring", PasswordRule::Menu), [&] {
        return runRecorded(L"Monitoring was stopped", [&] { return host_.stopMonitoring(); });
      });
    case Request::SetPaused: {
      const bool paused = reader_.readBool();
      readPassword();
      if (!accepted()) return proto::malformed();
      std::wstring refusal;
      if (paused) refusal = require(L"pause monitoring", PasswordRule::Menu);
      return guarded(refusal, [&] {
        return runRecorded(paused ? L"Monitoring was paused" : L"Monitoring was resumed",
                           [&] { return host_.setPaused(paused); });
      });
    }
    case Request::Answer:
      return answer();
    case Request::ClearActivity:
      return guardedClear(L"The activity list was", [&] { host_.engine().clearActivity(); });
    case Request::RefreshVirusTotalQuota: {
      const bool reset = reader_.readBool();
      if (!accepted()) return proto::malformed();
      ScopedLogCause cause(requestLogCause(client_));
      host_.engine().refreshVirusTotalQuota(reset);
      if (reset) record(L"The VirusTotal quota count was reset");
      return proto::success();
    }
    case Request::FileChanges:
      return fileChanges();
    case Request::DeleteAutorun:
      return deleteAutorun();
    case Request::FilesClear:
      return guardedClear(L"The file records were", [&] { host_.clearFiles(); });
    case Request::AutorunAction:
      return autorunAction();
    case Request::RequestApproval:
      return requestApproval();
    case Request::Approve:
      return approve();
    case Request::ApprovalDetails:
      return approvalDetails();
    case Request::LogWrite: {
      const std::uint8_t level = reader_.readU8();
      const std::wstring text = reader_.readText();
      if (!accepted() || level > 3) return proto::malformed();
      const std::wstring line = windowLogLine(client_, text);
      ScopedLogCause cause(requestLogCause(client_, true));
      if (!context_.windowLog.allow(client_, line.size(), host_.tickCount()) ||
          !host_.log().write(static_cast<Level>(level), line)) {
        return proto::errorReply(kWindowLogRefusedText);
      }
      return proto::success();
    }
    case Request::LogClear:
      return guardedClear(L"The log was", [&] { host_.log().clear(); });
    case Request::SettingsChanged:
      return settings(false);
    case Request::FilesSettingsChanged:
      return settings(true);
    case Request::ReloadAll:
      readPassword();
      if (!accepted()) return proto::malformed();
      return guarded(require(kRulesWords, PasswordRule::Window), [&] {
        return runRecorded(L"The rules and settings were read again", [&] { return host_.reloadAll(); });
      });
    case Request::RulesAdd:
      return rulesAdd();
    case Request::RulesRemove:
      return rulesRemove();
    case Request::RulesClear:
      return rulesClear();
    case Request::RulesSetParents:
      return rulesSetParents();
    case Request::BackupNow:
      // A backup joins the machine's backups, which the oldest make room for.
      return windowGuarded(L"make a backup", [&] {
        bool ok = false;
        std::wstring message;
        const bool ran = host_.backupNow(ok, message);
        if (ran && ok) record(L"A backup was made");
        return boolTextReply(ran, ok, message);
      });
    case Request::Restore: {
      const std::wstring backup = reader_.readText();
      readPassword();
      if (!accepted()) return proto::malformed();
      return guarded(require(kRulesWords, PasswordRule::Window), [&] {
        bool ok = false;
        std::wstring message;
        const bool ran = host_.restore(backup, ok, message);
        if (ran && ok) record(L"A backup was restored", L" (" + logExcerpt(backup, kLogNameChars) + L")");
        return boolTextReply(ran, ok, message);
      });
    }
    case Request::BackupNote:
      return backupNote();
    case Request::DeleteBackups:
      return deleteBackups();
    case Request::TelegramTest:
      // The test speaks through the machine's bot to the chat its settings name.
      return windowGuarded(L"send a Telegram test message", [&] {
        bool queued = false;
        if (!host_.telegramTest(queued)) return proto::stopping();
        return boolReply(queued);
      });
    case Request::TelegramStatus: {
      if (!accepted()) return proto::malformed();
      Bytes payload;
      proto::writeTelegramStatus(payload, host_.telegramState());
      return proto::success(payload);
    }
    case Request::CheckForUpdate: {
      const bool userAsked = reader_.readBool();
      const bool announce = reader_.readBool();
      if (!accepted()) return proto::malformed();
      return emptySuccessOrStopping(host_.checkForUpdate(userAsked, announce));
    }
    case Request::InstallUpdate:
      return installUpdate();
    case Request::ReloadWatchdog:
      if (!accepted()) return proto::malformed();
      // Sent by the elevated commands that change the machine's watchdog switches.
      if (!client_.isAdmin) return proto::errorReply(L"Reloading the watchdog needs an administrator.");
      host_.reloadWatchdog();
      return proto::success();
    case Request::AddUserFolders: {
      const std::vector<std::wstring> folders = reader_.readTextList();
      if (!accepted() || folders.size() > kMaxListItems) return proto::malformed();
      host_.addUserFolders(folders);
      return proto::success();
    }
    case Request::SetTraining: {
      const bool on = reader_.readBool();
      readPassword();
      if (!accepted()) return proto::malformed();
      std::wstring refusal;
      if (on) refusal = require(L"turn training mode on", PasswordRule::Menu);
      return guarded(refusal, [&] {
        return runRecorded(on ? L"Training mode was turned on" : L"Training mode was turned off",
                           [&] { return host_.setTraining(on); });
      });
    }
    case Request::Unlock:
      return unlock();
    case Request::SetSecureSwitch:
      return secureSwitch();
    case Request::RulesSetFlag:
      return rulesSetFlag();
    case Request::RescanAutoruns:
      // A full scan of every user's and the machine's entries, like the entries' own actions.
      return windowGuarded(L"rescan the autostart entries", [&] {
        host_.engine().rescanAutoruns();
        return proto::success();
      });
    case Request::RulesAddMany:
      return rulesAddMany();
    default:
      return proto::errorReply(proto::kUnknownRequestText);
  }
}

// Notes and deletes change the machine's backups, which restores read: they pass the restore's
// checks.
Bytes Dispatcher::backupNote() {
  const std::wstring backup = reader_.readText();
  const std::wstring note = reader_.readText();
  readPassword();
  if (!accepted() || note.size() > kMaxBackupNoteText) return proto::malformed();
  return guarded(require(kBackupWords, PasswordRule::Window), [&] {
    bool ok = false;
    std::wstring message;
    const bool ran = host_.setBackupNote(backup, note, ok, message);
    const std::wstring name = logExcerpt(backup, kLogNameChars);
    if (ran && ok) {
      record(L"A backup's note was written", L" (" + name + L": \"" + logExcerpt(note, kLogNameChars) + L"\")");
    } else if (ran) {
      record(L"A backup's note was refused", L" (" + name + L": " + logExcerpt(message, kLogNameChars) + L")");
    }
    return boolTextReply(ran, ok, message);
  });
}

Bytes Dispatcher::deleteBackups() {
  const std::vector<std::wstring> backups = reader_.readTextList();
  readPassword();
  if (!accepted() || backups.size() > kMaxListItems) return proto::malformed();
  return guarded(require(kBackupWords, PasswordRule::Window), [&] {
    std::vector<std::wstring> deleted;
    std::vector<std::wstring> errors;
    if (!host_.deleteBackups(backups, deleted, errors)) return proto::stopping();
    recordDeletes(backups, deleted);
    Bytes payload;
    proto::writeTextList(payload, deleted);
    proto::writeTextList(payload, errors);
    return proto::success(payload);
  });
}

void Dispatcher::recordDeletes(const std::vector<std::wstring>& asked, const std::vector<std::wstring>& deleted) {
  if (asked.empty()) return;
  // The deleted names are the asked ones the store removed, in their order.
  std::vector<std::wstring> refused;
  std::size_t next = 0;
  for (const std::wstring& name : asked) {
    if (next < deleted.size() && deleted[next] == name) {
      ++next;
    } else {
      refused.push_back(name);
    }
  }
  const std::wstring refusedText = refused.empty() ? std::wstring() : L"refused " + recordedNames(refused);
  if (deleted.empty()) {
    record(L"No backup was deleted", L" (" + refusedText + L")");
  } else {
    record(L"Backups were deleted",
           L" (" + recordedNames(deleted) + (refused.empty() ? L"" : L"; " + refusedText) + L")");
  }
}

Bytes Dispatcher::hello() {
  proto::Hello hello = proto::readHello(reader_);
  if (hello.protocol != proto::protocolVersion) {
    return proto::errorReply(proto::protocolMismatchText(hello.version, programVersion()));
  }
  if (!accepted() || hello.userFolders.size() > kMaxListItems) return proto::malformed();
  if (!hello.userFolders.empty()) host_.addUserFolders(hello.userFolders);
  proto::Welcome welcome;
  if (!host_.welcome(client_, welcome)) return proto::stopping();
  ScopedLogCause cause(requestLogCause(client_));
  host_.log().write(Level::Info, L"Window " + logExcerpt(hello.version, kLogNameChars) + L" connected from session " +
                                     std::to_wstring(client_.session));
  Bytes payload;
  proto::writeWelcome(payload, welcome);
  return proto::success(payload);
}

Bytes Dispatcher::snapshot() {
  const std::uint64_t knownProcess = reader_.readU64();
  const std::uint64_t knownAutorun = reader_.readU64();
  // A window that sends the change number of its rows receives the rows as changes.
  const bool asChanges = reader_.remaining() != 0;
  const std::uint64_t knownRows = asChanges ? reader_.readU64() : 0;
  if (!accepted()) return proto::malformed();
  EngineApi& engine = host_.engine();
  proto::Snapshot snapshot;
  snapshot.processRevision = engine.revision();
  snapshot.processRowsChanged = snapshot.processRevision != knownProcess;
  snapshot.processRowsAsChanges = asChanges;
  if (snapshot.processRowsChanged) {
    // A window of an ordinary user is given only the rows of its own session and user (as they
    // were captured, running or not), copied alone, and the ids of removed rows only of those; a
    // whole list, or changes that carry a large share of its rows (an old number), only as often as
    // the whole-list limit lets it.
    const RowOwner owner = rowOwnerOf(client_);
    RowShare rowShare;
    bool refused = false;
    if (!client_.isAdmin) {
      rowShare.owner = &owner;
      rowShare.allowWhole = [&] {
        refused = !context_.wholeLists.allow(client_.userSid, client_.session, host_.tickCount());
        return !refused;
      };
    }
    // Without a change number the window is given the whole list.
    RowChanges changes = engine.processRowChangesFor(asChanges ? knownRows : 0, rowShare);
    if (changes.withheld) {
      // Nothing of the rows this time: the window asks again with the numbers it has.
      if (refused) Sleep(context_.wholeLists.refusalPauseMs);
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
}

Bytes Dispatcher::answer() {
  const std::uint8_t code = reader_.readU8();
  const std::uint64_t rowId = reader_.readU64();
  const bool permanent = reader_.readBool();
  const bool tree = reader_.readBool();
  readPassword();
  if (!accepted() || code > 15) return proto::malformed();
  EngineApi& engine = host_.engine();
  const std::optional<ProcessRow> row = engine.processRow(rowId);
  const std::uint32_t rowSession = row ? row->session : kUnknownSession;
  if (!client_.isAdmin && !(row && mayActOnRow(client_, *row))) return proto::errorReply(kOtherSessionText);
  std::wstring refusal;
  if (answerNeedsPassword(code)) refusal = require(L"let a held program run", PasswordRule::Window);
  return guarded(refusal, [&] {
    // The answer's lines concern the answered program's session.
    ScopedLogSession lineTag(rowSession == kUnknownSession ? kLogAdminsOnly : rowSession);
    record(L"A held program was answered", L" (answer " + std::to_wstring(code) + L", row " + std::to_wstring(rowId) +
                                               (permanent ? L", remembered" : L"") +
                                               (tree ? L", with its children" : L"") + L")");
    dispatchAnswer(engine, code, rowId, permanent, tree);
    return proto::success();
  });
}

Bytes Dispatcher::settings(bool files) {
  const std::wstring text = reader_.readText();
  readPassword();
  if (!accepted()) return proto::malformed();
  if (text.size() > kMaxSettingsText) return proto::errorReply(L"The settings text is too long. Nothing was changed.");
  // What the text makes the service write (values it cannot use, folders it refuses) are lines
  // the requesting user causes; the password step's lines stay the service's own.
  const std::wstring textCause = requestLogCause(client_);
  // The window switch guards the settings; a text that changes how programs are held weighs as
  // much as pausing, so the menu switch guards it too.
  const PasswordChecks checks = passwordChecksFor(host_);
  bool holdingAllowed = true;
  std::wstring refusal;
  if (passwordNeeded(checks, PasswordRule::Window)) {
    refusal = require(kSettingsWords, PasswordRule::Window);
  } else if (passwordNeeded(checks, PasswordRule::Menu)) {
    bool changes = true;
    ScopedLogCause cause(textCause);
    if (!host_.settingsTextChangesHolding(text, changes)) return proto::stopping();
    if (changes) {
      refusal = require(L"change how programs are held", PasswordRule::Menu);
    } else {
      holdingAllowed = false;  // checked again where the text is written
    }
  }
  return guarded(refusal, [&] {
    bool written = false;
    std::wstring reason;
    bool ran = false;
    {
      ScopedLogCause cause(textCause);
      ran = files ? host_.filesSettingsChanged(text, holdingAllowed, written, reason)
                  : host_.settingsChanged(text, holdingAllowed, written, reason);
    }
    if (!ran) return proto::stopping();
    if (written) record(files ? L"The file monitor settings were changed" : L"The settings were changed");
    return written && reason.empty() ? proto::success() : proto::errorReply(reason);
  });
}

Bytes Dispatcher::rulesAdd() {
  const std::uint8_t list = reader_.readU8();
  const std::wstring path = reader_.readText();
  const std::wstring note = reader_.readText();
  const bool hashesGiven = reader_.readBool();
  FileHashes hashes;
  hashes.sha256 = reader_.readText();
  hashes.md5 = reader_.readText();
  hashes.size = reader_.readU64();
  readPassword();
  if (!accepted() || !validList(list)) return proto::malformed();
  const auto kind = static_cast<ListKind>(list);
  std::wstring refusal;
  if (kind != ListKind::Suspend) refusal = require(kRulesWords, PasswordRule::Window);
  return guarded(refusal, [&] {
    hashes.valid = hashesGiven && !hashes.sha256.empty();
    const FileHashes* given = hashes.valid ? &hashes : nullptr;
    ScopedLogCause cause(requestLogCause(client_));
    const bool added = host_.rules().add(kind, path, given, note);
    if (added) {
      record(L"A rule was added to list " + std::to_wstring(list), L" (" + logExcerpt(path, kLogNameChars) + L")");
    }
    return boolReply(added);
  });
}

Bytes Dispatcher::rulesRemove() {
  const std::wstring path = reader_.readText();
  const bool oneList = reader_.readBool();
  const std::uint8_t list = reader_.readU8();
  readPassword();
  if (!accepted() || !validList(list)) return proto::malformed();
  const auto kind = static_cast<ListKind>(list);
  RuleStore& rules = host_.rules();
  std::wstring refusal;
  if (removeNeedsPassword(rules, path, oneList, kind)) refusal = require(kRulesWords, PasswordRule::Window);
  return guarded(refusal, [&] {
    ScopedLogCause cause(requestLogCause(client_));
    if (oneList) {
      rules.remove(path, kind);
    } else {
      rules.remove(path);
    }
    record(oneList ? L"A rule was removed from list " + std::to_wstring(list) : std::wstring(L"A rule was removed"),
           L" (" + logExcerpt(path, kLogNameChars) + L")");
    return proto::success();
  });
}

Bytes Dispatcher::rulesClear() {
  const std::uint8_t list = reader_.readU8();
  readPassword();
  if (!accepted() || !validList(list)) return proto::malformed();
  const auto kind = static_cast<ListKind>(list);
  // Emptying a list is every user's loss: it needs the settings password, whichever list it is.
  return guarded(require(kSettingsWords, PasswordRule::Window), [&] {
    record(L"Rule list " + std::to_wstring(list) + L" cleared");
    ScopedLogCause cause(requestLogCause(client_));
    host_.rules().clear(kind);
    return proto::success();
  });
}

Bytes Dispatcher::rulesSetParents() {
  RuleStore::NotePairs pairs;
  while (reader_.remaining() > 0 && !reader_.failed && pairs.size() <= kMaxListItems) {
    std::wstring path = reader_.readText();
    std::wstring note = reader_.readText();
    pairs.emplace_back(std::move(path), std::move(note));
  }
  if (!accepted() || pairs.size() > kMaxListItems) return proto::malformed();
  ScopedLogCause cause(requestLogCause(client_));
  host_.rules().setParents(pairs);
  record(L"The parent notes of rules were set", L" (" + std::to_wstring(pairs.size()) + L")");
  return proto::success();
}

Bytes Dispatcher::rulesSetFlag() {
  const std::wstring path = reader_.readText();
  const bool on = reader_.readBool();
  readPassword();
  if (!accepted()) return proto::malformed();
  return guarded(require(kRulesWords, PasswordRule::Window), [&] {
    ScopedLogCause cause(requestLogCause(client_));
    const bool set = host_.rules().setTree(path, on);
    if (set) {
      record(L"A rule's children switch was set",
             L" (" + logExcerpt(path, kLogNameChars) + (on ? L", on)" : L", off)"));
    }
    return boolReply(set);
  });
}

Bytes Dispatcher::rulesAddMany() {
  const std::uint8_t list = reader_.readU8();
  const bool tree = reader_.readBool();
  const std::vector<std::wstring> paths = reader_.readTextList();
  readPassword();
  if (!accepted() || !validList(list) || paths.empty() || paths.size() > kMaxRulePaths) {
    return proto::malformed();
  }
  const auto kind = static_cast<ListKind>(list);
  std::wstring refusal;
  if (kind != ListKind::Suspend) refusal = require(kRulesWords, PasswordRule::Window);
  return guarded(refusal, [&] {
    std::vector<bool> added;
    ScopedLogCause cause(requestLogCause(client_));
    const int count = host_.rules().addMany(kind, paths, tree && kind == ListKind::Trust, &added);
    if (count > 0) record(L"Rules were added to list " + std::to_wstring(list), L" (" + std::to_wstring(count) + L")");
    Bytes payload;
    proto::writeU32(payload, static_cast<std::uint32_t>(count < 0 ? 0 : count));
    proto::writeU32(payload, static_cast<std::uint32_t>(added.size()));
    for (const bool one : added) proto::writeBool(payload, one);
    return proto::success(payload);
  });
}

Bytes Dispatcher::unlock() {
  const std::uint8_t which = reader_.readU8();
  readPassword();
  if (!accepted() || which > 3) return proto::malformed();
  return guarded(require(unlockWords(which), unlockRule(which)), [&] {
    if (static_cast<proto::Unlock>(which) != proto::Unlock::QuitWindow) return proto::success();
    return runRecorded(L"The window was let quit (session " + std::to_wstring(client_.session) + L")",
                       [&] { return host_.windowQuit(client_.session); });
  });
}

Bytes Dispatcher::secureSwitch() {
  const std::uint8_t which = reader_.readU8();
  const bool on = reader_.readBool();
  readPassword();
  if (!accepted() || which > 1) return proto::malformed();
  if (!host_.watchdogOn()) return proto::errorReply(L"Turn the watchdog on first.");
  if (!host_.passwordSet()) return proto::errorReply(L"Choose a watchdog password first.");
  const std::wstring words =
      std::wstring(on ? L"turn on " : L"turn off ") + (which == 1 ? L"the window password" : L"the menu password");
  return guarded(checkPassword(context_, client_, password_.text, words), [&] {
    if (!host_.setSecureSwitch(which, on)) {
      return proto::errorReply(L"The switch could not be written (HKLM\\SOFTWARE\\Corvantis\\Secure).");
    }
    record(std::wstring(which == 1 ? L"The window password" : L"The menu password") +
           (on ? L" was turned on" : L" was turned off"));
    return emptySuccessOrStopping(host_.protectionChanged());
  });
}

Bytes Dispatcher::fileChanges() {
  const std::uint64_t since = reader_.readU64();
  const bool wanted = reader_.readBool();
  if (!accepted()) return proto::malformed();
  proto::FilesReply reply;
  host_.fileChanges(since, wanted, reply);
  if (!client_.isAdmin) {
    // A standard user sees the changes made by the programs of its own session; the writer of the
    // others is asked once per process.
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
}

Bytes Dispatcher::deleteAutorun() {
  const std::uint64_t rowId = reader_.readU64();
  if (!accepted()) return proto::malformed();
  // No password travels with a delete, so the window password switch refuses it outright.
  if (host_.watchdogOn() && host_.secureSwitches().window) return proto::errorReply(L"Wrong password.");
  if (!approvalGranted(context_.approvals, approvalChecksFor(host_), client_, rowId, Approvals::kDeleteAction, {})) {
    return proto::errorReply(kApprovalNeededText);
  }
  record(L"An autostart entry was deleted", L" (row " + std::to_wstring(rowId) + L")");
  host_.engine().deleteAutorun(rowId);
  return proto::success();
}

Bytes Dispatcher::autorunAction() {
  const std::uint64_t rowId = reader_.readU64();
  const std::uint8_t action = reader_.readU8();
  readPassword();
  const std::wstring token = reader_.readText();
  if (!accepted() || action >= Approvals::kActionCount) return proto::malformed();
  return guarded(require(kAutostartWords, PasswordRule::Window), [&] {
    if (!approvalGranted(context_.approvals, approvalChecksFor(host_), client_, rowId, action, token)) {
      return proto::errorReply(kApprovalNeededText);
    }
    std::wstring message;
    const bool done = host_.engine().changeAutostart(rowId, action, message);
    if (done) {
      record(L"An autostart entry was changed",
             L" (row " + std::to_wstring(rowId) + L", action " + std::to_wstring(action) + L")");
    }
    return boolTextReply(true, done, message);
  });
}

Bytes Dispatcher::requestApproval() {
  const std::uint8_t action = reader_.readU8();
  const std::uint32_t count = reader_.readU32();
  // At most kMaxApprovalRows ids are read whatever the count says: a larger count is refused as
  // malformed. An optional password follows the ids.
  std::vector<std::uint64_t> rowIds;
  const std::uint32_t toRead = count < kMaxApprovalRows ? count : kMaxApprovalRows;
  if (!reader_.failed && toRead <= reader_.remaining() / 8) rowIds.reserve(toRead);
  for (std::uint32_t i = 0; i < toRead && !reader_.failed; ++i) rowIds.push_back(reader_.readU64());
  const bool given = count <= kMaxApprovalRows && readOptionalPassword();
  if (!accepted() || count > kMaxApprovalRows || rowIds.empty() || action >= Approvals::kActionCount) {
    return proto::malformed();
  }
  // An approval serves only the changes that the window switch guards.
  const std::wstring refusal = requireGiven(given, kAutostartWords, PasswordRule::Window);
  if (!refusal.empty()) return proto::errorReply(refusal);
  std::wstring failure;
  const std::wstring token = corvantis::requestApproval(context_.approvals, context_.lastRefusalLine, client_, action,
                                                        std::move(rowIds), host_.tickCount(), failure);
  if (token.empty()) return proto::errorReply(failure);
  Bytes payload;
  proto::writeText(payload, token);
  return proto::success(payload);
}

Bytes Dispatcher::installUpdate() {
  const bool given = readOptionalPassword();
  if (!accepted()) return proto::malformed();
  // SYSTEM runs the installer: an administrator may ask, anyone else only with the menu password.
  if (!client_.isAdmin) {
    if (!given || !passwordNeeded(passwordChecksFor(host_), PasswordRule::Menu)) {
      return proto::errorReply(L"Installing an update needs an administrator or the menu password.");
    }
    const std::wstring refusal = checkPassword(context_, client_, password_.text, L"install an update");
    if (!refusal.empty()) return proto::errorReply(refusal);
  }
  // A new program replaces the service's: recorded as its other changes are, a flood folded.
  const bool ran = host_.installUpdate();
  if (ran) record(L"An update install was asked for");
  return emptySuccessOrStopping(ran);
}

Bytes Dispatcher::approve() {
  const std::wstring token = reader_.readText();
  if (!accepted()) return proto::malformed();
  const std::wstring failure = approveRequest(context_.approvals, client_, token, host_.tickCount());
  return failure.empty() ? proto::success() : proto::errorReply(failure);
}

Bytes Dispatcher::approvalDetails() {
  const std::wstring token = reader_.readText();
  if (!accepted()) return proto::malformed();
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
