/*
 * Carries out the administrative commands and the elevated approval of startup entries, each
 * ending in an exit code. runServiceCommand chooses the mode, and ensureElevated either lets the
 * process go on or hands the same command line to an elevated copy and returns that copy's code.
 * The handler then works in a fixed order: change the watchdog switch, tell a running service over
 * the pipe, call the service function, and put the switch back if that call fails. An approval
 * uses one pipe connection for two requests, first the details and then the consent. A watchdog
 * password travels between the two processes in a short-lived record file, written by one function
 * here and consumed by another.
 */
#include "app/admin_commands.h"

#include <sddl.h>

#include <algorithm>
#include <utility>

#include "app/approval_dialog.h"
#include "app/command_line.h"
#include "app/service_link.h"
#include "app/sign_in.h"
#include "autostart/entry.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/seam.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/frozen_journal.h"
#include "host/migrate.h"
#include "service/approvals.h"
#include "service/machine_switches.h"
#include "service/password_lockout.h"
#include "service/pipe_client.h"
#include "service/process_protection.h"
#include "service/request_dispatch.h"
#include "service/service_data_move.h"
#include "service/service_folder.h"
#include "service/watchdog_password.h"

namespace corvantis {

namespace {

using proto::Request;

// Ten minutes for a command. When the wait runs out, ensureElevated reports kDeclined, the same
// code as for a run that did not start.
constexpr DWORD kElevatedCommandWaitMs = 600000;
constexpr DWORD kApprovalWaitMs = 120000;
constexpr std::uint32_t kReloadConnectMs = 2000;
constexpr std::uint32_t kApprovalConnectMs = 5000;
// The writer and the elevated reader of the record file share this prefix and suffix, and
// hasRecordFileName refuses a file named otherwise.
constexpr wchar_t kRecordPrefix[] = L"corvantis-password-";
constexpr wchar_t kRecordSuffix[] = L".rec";
constexpr std::uint64_t kRecordFileLimit = 1024;

// showBox and processElevated look here first and fall back to the real call when no replacement
// is set.
Seam<int(const std::wstring&, UINT)> messageBoxSeam;
Seam<bool()> elevationSeam;

// One request on a fresh connection to the service; the reply's payload in `reply` (after the
// status). 1 accepted, 0 refused (reason in `reason`), -1 not reachable.
int oneRequest(const proto::Bytes& request, std::uint32_t connectMs, bool checkServer, proto::Bytes& reply,
               proto::Reader& reader, std::wstring& reason) {
  pipe::Client client;
  if (!client.connect(servicePipeName(), connectMs)) return -1;
  // The check comes before the request is sent, so a server that fails it does not receive the
  // request at all.
  if (checkServer && !ServiceLink::checkServer(client, reason)) return -1;
  if (!client.transact(request, reply)) return -1;
  return proto::readReply(reply, reader, reason) ? 1 : 0;
}

// The log of an administrative command: a file in the data folder's logs, made with its first line.
void openCommandLog(const std::wstring& commandLine) {
  Log& log = Log::instance();
  // A process that already has a log keeps writing to it; the file is opened only when no path is
  // set yet.
  if (log.path().empty()) log.open(dataDir() + L"\\logs");
  logInfo(std::wstring(L"Corvantis ") + programVersion() + L" administrative command:" +
          (commandLine.empty() ? L"" : L" " + commandLine));
}

// Closes the other copies and releases what the user's journal lists before the service is
// installed, then moves the data, and reports last. Only an installation error makes the exit code
// 1: a sign-in task that could not be removed or an incomplete data move leaves it at 0.
int installService(const std::wstring& commandLine, bool quiet) {
  service::CloseReport closed = closeOtherCopies();
  (void)closed;
  const std::wstring roaming = roamingDataDir();
  if (!roaming.empty()) releaseFromJournal(roaming);
  // The result is kept for later, because a failure here does not stop the installation. The
  // warning about it appears only once the service is installed.
  const HRESULT taskRemoval = signin::removeRunValue(L"Corvantis", true);
  // The service secures its data folder itself when it starts, and refuses to run in one it cannot
  // make safe: the installation reports that refusal.
  const std::wstring error = service::install(modulePath());
  // With an overridden data folder nothing is moved into the machine's folder.
  if (error.empty() && !hasDataDirOverride()) {
    // The administrator's own data, and only theirs, may become the machine's settings and rules.
    moveDataIntoServiceFolder(roaming, programDataDir(), [](std::wstring& reason) {
      proto::Bytes request = proto::begin(static_cast<std::uint32_t>(Request::ReloadAll));
      proto::writeText(request, L"");
      proto::Bytes reply;
      proto::Reader reader;
      const int answered = oneRequest(request, kReloadConnectMs, true, reply, reader, reason);
      // Only an unreachable service gets this general sentence. A refusal, answered as 0, keeps
      // the reason from the reply, and moveDataIntoServiceFolder writes it to the log.
      if (answered < 0) reason = kServiceNotReachableText;
      return answered == 1;
    });
  }
  if (error.empty() && taskRemoval != S_OK && !quiet) {
    showBox(L"The Corvantis service is installed, but the sign-in task of the earlier setup could not be removed (" +
                signin::hresultText(taskRemoval) +
                L"), so Corvantis is still started as administrator at sign-in.\n\nDelete the task \"Corvantis\" in "
                L"Task Scheduler.",
            MB_OK | MB_ICONWARNING);
  }
  if (!error.empty()) logError(L"The service was not installed: " + error);
  const int result = commandErrorBox(error, quiet) ? 1 : 0;
  // Done after a failed installation too, because the window was already closed at the start of
  // this function. restartWindow looks at the service's state itself to decide how to start it.
  if (hasOption(commandLine, L"--restart-window")) restartWindow(false);
  return result;
}

int uninstallService(const std::wstring& commandLine, bool quiet) {
  // Two facts are remembered, because a missing value and a value that says off must be told apart
  // when a failed removal is undone.
  const bool existed = service::watchdogValueExists();
  const bool wasOn = service::watchdogOn();
  // The switch goes off and a running service is told to read it again before its removal is
  // attempted.
  service::setWatchdog(false);
  notifyWatchdogReload();
  const std::wstring error = service::uninstall();
  if (!error.empty()) {
    // Puts back exactly what was there: the old setting if a value existed, otherwise no value at
    // all. The second notification makes a service that is still running read the restored state.
    if (existed) {
      service::setWatchdog(wasOn);
    } else {
      service::clearWatchdogValue();
    }
    notifyWatchdogReload();
    return commandErrorBox(L"The Corvantis service was not removed. Nothing else was changed: the watchdog, its "
                           L"password and the open windows are as they were.\n\n" +
                               error,
                           quiet)
               ? 1
               : 0;
  }
  // The resume mark and the password are cleared only after the removal succeeded. Moving these
  // lines up would make the failure message above untrue, since it says that the password is as it
  // was.
  service::setWatchdogResume(false);
  service::setWatchdogPassword(L"");
  service::clearWatchdogValue();
  // Windows are closed only now, so that a failed removal leaves them open, as its message
  // promises.
  closeOtherCopies();
  const std::wstring machineFolder = programDataDir();
  // The journal in the machine's folder needs its own release, because closeOtherCopies passes on
  // only the user's folder and an overridden data folder.
  if (!machineFolder.empty()) releaseFromJournal(machineFolder);
  logInfo(L"The Corvantis service was removed.");
  if (hasOption(commandLine, L"--restart-window")) restartWindow(true);
  return 0;
}

// Turns the watchdog off for the stop and leaves the resume mark set when the stop succeeds, which
// tells this pause apart from a watchdog the user turned off: switchWatchdog clears the mark.
int stopService(bool quiet) {
  bool maintenance = false;
  if (service::watchdogOn() && service::isInstalled()) {
    service::setWatchdog(false);
    service::setWatchdogResume(true);
    notifyWatchdogReload();
    maintenance = true;
  }
  const std::wstring error = service::stop();
  if (error.empty()) {
    closeOtherCopies();
    return 0;
  }
  // Undone only if this call turned the watchdog off. A watchdog that was off before stays off
  // after a failed stop.
  if (maintenance) {
    service::setWatchdog(true);
    service::setWatchdogResume(false);
    notifyWatchdogReload();
  }
  return commandErrorBox(L"The Corvantis service was not stopped. Nothing else was changed: the watchdog and the open "
                         L"windows are as they were.\n\n" +
                             error,
                         quiet)
             ? 1
             : 0;
}

int switchWatchdog(const std::wstring& commandLine, bool quiet) {
  // On is the default: only the option with "off" turns the watchdog off.
  const bool on = !hasOption(commandLine, L"--watchdog off");
  const std::wstring recordPath = optionArgument(commandLine, L"--password-record");
  std::wstring error;
  // Turning off drops the password. Turning on without a record path leaves the stored password
  // alone, and with one the password is written before the switch, so that a bad record stops the
  // command while the switch is still unchanged.
  if (!on) {
    service::setWatchdogPassword(L"");
  } else if (!recordPath.empty()) {
    std::wstring record;
    if (!takePasswordRecordFile(recordPath, record, error)) {
      logError(error);
    } else if (!service::setWatchdogPassword(record)) {
      error = L"The watchdog password could not be written (HKLM\\SOFTWARE\\Corvantis\\Secure).";
    }
    // Wiped on success and on failure alike, since the record has no further use here.
    wipeString(record);
  }
  if (error.empty() && !service::setWatchdog(on)) {
    error = L"The watchdog switch could not be written (HKLM\\SOFTWARE\\Corvantis).";
  }
  if (!error.empty()) return commandErrorBox(error, quiet) ? 1 : 0;
  // An explicit choice replaces the pending resume that an earlier stop may have left behind.
  service::setWatchdogResume(false);
  notifyWatchdogReload();
  logInfo(on ? L"Watchdog: turned on." : L"Watchdog: turned off.");
  return 0;
}

bool hasRecordFileName(const std::wstring& path) {
  const std::wstring name = fileNameOf(path);
  const std::wstring prefix = kRecordPrefix;
  const std::wstring suffix = kRecordSuffix;
  // The length test comes first because the substr below would otherwise start before the
  // beginning of a short name. The prefix has 19 characters and the suffix 4, so
  // "corvantis-password-.rec" with its 23 is refused: at least one character must stand between
  // them.
  return name.size() > prefix.size() + suffix.size() && startsWithNoCase(name, prefix) &&
         equalsNoCase(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace

int showBox(const std::wstring& text, UINT type, HWND owner) {
  // The replacement gets only the text and the type; the owner window is not passed to it.
  if (auto replacement = messageBoxSeam.current()) return (*replacement)(text, type);
  return MessageBoxW(owner, text.c_str(), L"Corvantis", type | MB_SETFOREGROUND);
}

bool processElevated() {
  if (auto replacement = elevationSeam.current()) return (*replacement)();
  return isElevated();
}

std::wstring modulePath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW returns the buffer size when it had to cut the path and 0 when it failed.
  // Both give an empty string here, so a caller does not get half a path.
  path.resize(length < path.size() ? length : 0);
  return path;
}

bool commandErrorBox(const std::wstring& text, bool quiet) {
  if (text.empty()) return false;
  if (!quiet) showBox(text, MB_OK | MB_ICONERROR);
  return true;
}

// The request consists of its code alone and the reply is not used, so the server is not checked.
// The result is dropped as well: with no service running there is nobody to tell.
void notifyWatchdogReload() {
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  oneRequest(proto::message(static_cast<std::uint32_t>(Request::ReloadWatchdog)), kReloadConnectMs, false, reply,
             reader, reason);
}

bool runApproveAutoruns(const std::wstring& token) {
  DWORD exitCode = 0;
  // Both tests are needed: exitCode starts at 0, which equals kApproved, so a run that did not
  // start or did not end in time must be caught by the first result.
  return runElevatedAndWait(modulePath(), L"--approve-autoruns " + token, true, kApprovalWaitMs, exitCode) &&
         exitCode == 0;
}

// On false the caller must return at once, because the elevated copy has been given the whole
// command. On true `exitCode` is left as it was.
bool ensureElevated(const std::wstring& commandLine, int& exitCode) {
  if (processElevated()) return true;
  DWORD code = 0;
  exitCode = runElevatedAndWait(modulePath(), commandLine, true, kElevatedCommandWaitMs, code)
                 ? static_cast<int>(code)
                 : kDeclined;
  return false;
}

int runServiceCommand(const std::wstring& commandLine) {
  const bool quiet = hasOption(commandLine, L"--quiet");
  const ProgramMode mode = chooseMode(commandLine, 1);
  const bool administrative = mode == ProgramMode::InstallService || mode == ProgramMode::UninstallService ||
                              mode == ProgramMode::StartServiceCommand || mode == ProgramMode::StopServiceCommand ||
                              mode == ProgramMode::WatchdogCommand;
  // Tested before elevation, so that a command line without an administrative command does not
  // bring up an elevation prompt.
  if (!administrative) return 2;
  int exitCode = 0;
  if (!ensureElevated(commandLine, exitCode)) return exitCode;
  // Opened after the elevation step, so the process that only waits for its elevated copy does not
  // open this log.
  openCommandLog(commandLine);
  switch (mode) {
    case ProgramMode::InstallService:
      return installService(commandLine, quiet);
    case ProgramMode::UninstallService:
      return uninstallService(commandLine, quiet);
    case ProgramMode::StartServiceCommand:
      return commandErrorBox(service::start(), quiet) ? 1 : 0;
    case ProgramMode::StopServiceCommand:
      return stopService(quiet);
    // Only WatchdogCommand gets here, thanks to the test above. A mode added to that test needs a
    // case of its own, or it would switch the watchdog.
    default:
      return switchWatchdog(commandLine, quiet);
  }
}

void restartWindow(bool standalone) {
  // "--standalone" is passed only when the caller asked for it. If the service is merely not
  // running, the new window starts elevated without that option.
  if (standalone || service::state() != service::State::Running) {
    relaunchSelf(true, standalone ? L"--elevated --standalone" : L"--elevated");
    return;
  }
  // Through Explorer, so that the window runs with the user's ordinary rights.
  startWithShell({L"open", L"explorer.exe", L"\"" + modulePath() + L"\"", SW_SHOWNORMAL});
}

std::wstring approvalQuestion(std::uint8_t action, std::uint32_t pid, const std::wstring& program,
                              const std::vector<std::wstring>& entries, std::size_t notOwn) {
  std::wstring text = L"A Corvantis window asks an administrator to approve a change of startup entries.\n\n";
  text += std::wstring(L"Action: ") + autostart::actionName(static_cast<autostart::Action>(action)) + L"\n";
  text += L"Asked by: " + (program.empty() ? std::wstring(L"a program that has ended") : escapeControls(program)) +
          L" (process " + std::to_wstring(pid) + L")\n\n";
  // Every entry the approval covers, one line each: a name cannot break a line of its own. Those
  // the approval is for come first, so that none hides among the user's own.
  notOwn = std::min(notOwn, entries.size());
  text += entries.size() == 1 ? L"Entry:\n" : L"Entries (" + std::to_wstring(entries.size()) + L"):\n";
  // Lists the entries from `from` up to but not including `to`. With 3 entries and notOwn 1 the
  // first heading counts 1 and the second 2; with notOwn 3 the second group is empty and its
  // heading is left out.
  const auto group = [&](const wchar_t* heading, std::size_t from, std::size_t to) {
    if (from == to) return;
    text += std::wstring(heading) + L" (" + std::to_wstring(to - from) + L"):\n";
    for (std::size_t i = from; i < to; ++i) text += L"  " + escapeControls(entries[i]) + L"\n";
  };
  group(L"Not this user's own", 0, notOwn);
  group(L"This user's own", notOwn, entries.size());
  text += L"\nApprove this change? Without your approval nothing is changed.";
  return text;
}

int approveAutoruns(const std::wstring& token) {
  // This function does not ask for elevation itself; runApproveAutoruns starts the elevated
  // process that gets here.
  if (token.empty() || !processElevated()) return kApprovalNotAsked;
  pipe::Client client;
  if (!client.connect(servicePipeName(), kApprovalConnectMs)) return kServiceUnreachable;
  std::wstring reason;
  // What the administrator is shown must come from the service itself.
  if (!ServiceLink::checkServer(client, reason)) return kServiceUnreachable;

  // This request and the later Approve carry the same token over the same connection, so the
  // server check above covers both of them.
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(Request::ApprovalDetails));
  proto::writeText(request, token);
  proto::Bytes reply;
  if (!client.transact(request, reply)) return kServiceUnreachable;
  proto::Reader reader;
  if (!proto::readReply(reply, reader, reason)) return kApprovalRefused;
  const std::uint8_t action = reader.readU8();
  const std::uint32_t pid = reader.readU32();
  const std::wstring program = reader.readText();
  const std::vector<std::wstring> entries = reader.readTextList();
  const std::uint32_t notOwn = reader.readU32();
  // The fields must be read in the order they were written, and one test of `failed` after the
  // last read covers them all. The action is limited before approvalQuestion turns it into a name,
  // and a count larger than the list is refused here instead of being cut down.
  if (reader.failed || action >= Approvals::kActionCount || notOwn > entries.size()) return kApprovalRefused;
  // Any answer but yes ends here without a second request, so the service is sent no approval.
  if (showApprovalDialog(approvalQuestion(action, pid, program, entries, notOwn)) != IDYES) return kDeclined;

  request = proto::begin(static_cast<std::uint32_t>(Request::Approve));
  proto::writeText(request, token);
  if (!client.transact(request, reply)) return kServiceUnreachable;
  return proto::readReply(reply, reader, reason) ? kApproved : kApprovalRefused;
}

bool offerRunWithoutService(HWND owner) {
  return showBox(service::dataFolderRefusedMessage() +
                     L"\n\nRun Corvantis without the service for now? It then watches programs itself until it is "
                     L"closed, and the service is used again once it runs.",
                 MB_YESNO | MB_ICONWARNING, owner) == IDYES;
}

// A refused data folder is judged first: connect if the service runs all the same, otherwise ask.
// Without a refusal only a stopped or stopping service matters, so a starting one gives 0. For a
// stopped service a tray start that has waited 30000 ms gives 1 and at 120000 ms gives 2, while a
// start by hand gives 2 at once.
int serviceStartDecision(service::State state, bool trayStart, std::uint64_t waitedMs, bool refused) {
  if (refused) return state == service::State::Running ? 0 : 2;
  if (state != service::State::Stopped && state != service::State::StopPending) return 0;
  return trayStart && waitedMs < 120000 ? 1 : 2;
}

void moveDataIntoServiceFolder(const std::wstring& source, const std::wstring& target,
                               const std::function<bool(std::wstring& reason)>& reload) {
  if (source.empty() || target.empty()) return;
  // Runs before the attempts below, so that data it brings into `source` is part of what they move
  // on.
  if (!hasDataDirOverride()) {
    const std::wstring note = migrate::moveSiblingDataFolder(source);
    if (!note.empty()) logInfo(note);
  }
  std::vector<std::wstring> errors;
  service::DataMoveResult moved;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Sleep(700);
    // Cleared for each attempt, so that the log shows only the problems of the last one and not
    // those a retry got over.
    errors.clear();
    moved = service::migrateDataToServiceFolder(source, target, errors);
    if (!moved.attempted || moved.complete) break;
  }
  if (!moved.attempted) return;
  for (const std::wstring& error : errors) logError(L"Moving your data to the service's folder: " + error);
  // Asked for after a partial move too, since whatever arrived can already be read. A failed
  // reload is only logged and does not undo the move.
  if (moved.copied != 0) {
    std::wstring reason;
    if (!reload(reason)) {
      logError(L"The service did not read the moved settings and rules now (" + reason +
               L"); it reads them when it starts next.");
    }
  }
  if (moved.complete) {
    logInfo(L"Moved your settings, rules and backups from " + source + L" to the service's folder " + target + L" (" +
            std::to_wstring(moved.copied) + L" items). The old folder was left as it was.");
  } else {
    logError(L"Your settings, rules and backups in " + source + L" were not all moved to the service's folder " +
             target +
             L". The move is done again when Corvantis starts next, as long as no settings are saved before that; "
             L"nothing was taken out of the old folder.");
  }
}

bool writePasswordRecordFile(const std::wstring& record, std::wstring& path) {
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small; neither
  // leaves a usable folder.
  if (length == 0 || length > folder.size()) return false;
  folder.resize(length);
  const std::wstring user = service::processUserSid();
  if (user.empty()) return false;
  // The P makes the list protected, so the temporary folder's inherited entries do not add other
  // accounts to these three.
  const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return false;
  }
  // Frees the descriptor on each way out. It must outlive CreateFileW, because `attributes` only
  // points to it.
  LocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), raw, FALSE};
  const std::wstring candidate = childPath(folder, kRecordPrefix + randomToken() + kRecordSuffix);
  // CREATE_NEW fails if the name is taken, so the access list really applies: an existing file
  // would keep its own. Share mode 0 keeps others from opening the file while it is being written.
  Handle file(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                          nullptr));
  if (!file) return false;
  const std::string bytes = toUtf8(record);
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    // The handle is closed first, because a file opened without delete sharing cannot be deleted
    // while it is open.
    file.reset();
    DeleteFileW(candidate.c_str());
    return false;
  }
  path = candidate;
  return true;
}

bool takePasswordRecordFile(const std::wstring& path, std::wstring& record, std::wstring& error) {
  record.clear();
  // The name is tested before the file is touched, so a path that does not look like a record is
  // refused with its file left alone.
  if (!hasRecordFileName(path)) {
    error = L"The watchdog password was not saved: " + path +
            L" is not a password record that Corvantis made. Nothing was changed.";
    return false;
  }
  // Only the file a window of this user left in this user's temporary folder: the path comes from an
  // unelevated caller, and this command runs elevated.
  std::string bytes;
  std::wstring problem;
  if (!service::takeHandedOverFile(path, kRecordFileLimit, bytes, problem)) {
    error = L"The watchdog password was not saved: its record was not taken from " + path + L" (" + problem +
            L"). Nothing was changed.";
    return false;
  }
  record = trim(fromUtf8(bytes));
  SecureZeroMemory(bytes.data(), bytes.size());
  // The content has to pass as well as the name. On each failure `record` ends up empty, so the
  // caller cannot store a half-read password.
  if (!service::isWatchdogPasswordRecord(record)) {
    wipeString(record);
    error = L"The watchdog password was not saved: what was handed over is not a valid password record. Nothing was "
            L"changed.";
    return false;
  }
  return true;
}

// Both functions keep their own copies of what they need, because they are called after this one
// has returned.
service::HeldRelease heldReleaseOf(std::uint32_t ownSession, std::vector<std::wstring> journalFolders) {
  service::HeldRelease release;
  // Only a copy of this session is known to keep its journal in one of these folders.
  release.journalKnown = [ownSession, known = !journalFolders.empty()](const service::Instance& instance) {
    return known && instance.session == ownSession;
  };
  release.release = [folders = std::move(journalFolders)](const service::Instance&) {
    std::uint32_t released = 0;
    for (const std::wstring& folder : folders) released += releaseFromJournal(folder);
    return released;
  };
  return release;
}

service::CloseReport closeOtherCopies() {
  std::vector<std::wstring> folders;
  const std::wstring roaming = roamingDataDir();
  if (!roaming.empty()) folders.push_back(roaming);
  // An overridden folder is added only if it differs from the user's own, so that the same journal
  // is not gone through twice.
  if (hasDataDirOverride() && !pathsEqual(dataDir(), roaming)) folders.push_back(dataDir());
  service::CloseReport report =
      service::closeRunningWindow(false, heldReleaseOf(currentSessionId(), std::move(folders)));
  for (const std::wstring& line : report.lines) logError(line);
  return report;
}

namespace test_seams {

MessageBoxCall setMessageBox(MessageBoxCall call) { return messageBoxSeam.replace(std::move(call)); }
ElevationCheck setElevation(ElevationCheck check) { return elevationSeam.replace(std::move(check)); }

}  // namespace test_seams

}  // namespace corvantis
