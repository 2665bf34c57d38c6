// The service's side of every window request: reads the kind and its payload, refuses anything
// that is not exactly what the kind expects, runs the checks and the operation, and builds the one
// reply. Stateless: all it touches is the request context and the host's objects.
#pragma once

#include <cstdint>

#include "service/pipe_server.h"
#include "service/request_checks.h"
#include "service/wire.h"

namespace corvantis {

namespace proto {

// Request kinds, u32 on the wire.
enum class Request : std::uint32_t {
  Hello = 1,
  Subscribe = 2,
  Status = 3,
  Snapshot = 4,  // u64 process revision, u64 autostart revision[, u64 process-row change number]
  LogLines = 5,
  FileChanges = 6,
  StartMonitoring = 7,
  StopMonitoring = 8,
  SetPaused = 9,
  Answer = 10,
  ClearActivity = 11,
  DeleteAutorun = 12,
  RefreshVirusTotalQuota = 13,
  LogWrite = 14,
  LogClear = 15,
  FilesClear = 16,
  SettingsChanged = 17,       // text settings, text password
  FilesSettingsChanged = 18,  // text settings, text password
  ReloadAll = 19,
  RulesAdd = 20,
  RulesRemove = 21,
  RulesClear = 22,
  RulesSetParents = 23,
  BackupNow = 24,
  Restore = 25,
  TelegramTest = 26,
  TelegramStatus = 27,
  CheckForUpdate = 28,
  InstallUpdate = 29,
  ReloadWatchdog = 30,
  AddUserFolders = 31,
  SetTraining = 32,
  Unlock = 33,
  SetSecureSwitch = 34,
  RulesSetFlag = 35,
  AutorunAction = 36,
  RescanAutoruns = 37,
  RequestApproval = 38,
  Approve = 39,
  RulesAddMany = 40,
  // text token; reply u8 action, u32 pid, text program, text list of entries, u32 how many of them,
  // from the first, lie outside the asking user's own places
  ApprovalDetails = 41,
  // text backup name, text note, text password; reply u8 written, text message
  BackupNote = 42,
  // text list of backup names, text password; reply text list of the names deleted, text list of
  // the reasons the others were not
  DeleteBackups = 43,
};

enum class Unlock : std::uint8_t { OpenWindow = 0, ReleaseHeld = 1, QuitWindow = 2, WatchdogOff = 3 };

}  // namespace proto

inline constexpr std::size_t kMaxRulePaths = 200;
inline constexpr std::uint32_t kMaxApprovalRows = 4096;
// The most items any other list in a request may carry (folders, parent notes).
inline constexpr std::size_t kMaxListItems = 4096;
// The longest settings text a window may send, in UTF-16 units (a full settings file is a few KB).
inline constexpr std::size_t kMaxSettingsText = 262144;
// The most log lines one reply of request 5 carries; the window asks again from its next number.
inline constexpr std::size_t kLogLinesPerReply = 1000;

// The longest backup note a window may send, in UTF-16 units (the note editor takes 200).
inline constexpr std::size_t kMaxBackupNoteText = 1024;

// The reply to a rescan beyond what the user may ask for (RescanLimiter).
inline constexpr const wchar_t* kRescanLimitText = L"You asked for too many rescans: try again in a few seconds.";

// Answers one request of `client`. Never throws for a bad request; an exception of an operation
// passes through.
proto::Bytes dispatchRequest(RequestContext& context, const pipe::ClientInfo& client, const proto::Bytes& request);

// The reply of request 5, from the service's log: at most kLogLinesPerReply lines from `wanted`
// on, of which the client receives those it may see (clientMaySee).
proto::LogLines collectLogLines(Log& log, std::uint64_t wanted, const pipe::ClientInfo& client);

}  // namespace corvantis
