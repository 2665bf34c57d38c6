// The service's side of every window request: reads the kind and its payload, refuses anything
// that is not exactly what the kind expects, runs the checks and the operation, and builds the one
// reply. What the kind's entry (request_kinds.h) says, the dispatcher does for every handler: it
// counts the request against the kind's per-user limit and records the change the handler made.
// Stateless: all it touches is the request context and the host's objects.
#pragma once

#include <cstdint>

#include "service/pipe_server.h"
#include "service/request_checks.h"
#include "service/request_kinds.h"
#include "service/wire.h"

namespace corvantis {

namespace proto {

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
// The reply to a backup note or delete beyond what a standard user may ask for (BackupChangeLimiter).
inline constexpr const wchar_t* kBackupLimitText = L"You changed the backups too often: try again in a few seconds.";
// The reply to a Telegram test beyond what a standard user may ask for (TelegramTestLimiter).
inline constexpr const wchar_t* kTelegramTestLimitText =
    L"You sent too many Telegram test messages: try again in half a minute.";

// Answers one request of `client`. Never throws for a bad request; an exception of an operation
// passes through.
proto::Bytes dispatchRequest(RequestContext& context, const pipe::ClientInfo& client, const proto::Bytes& request);

// The reply of request 5, from the service's log: at most kLogLinesPerReply lines from `wanted`
// on, of which the client receives those it may see (clientMaySee).
proto::LogLines collectLogLines(Log& log, std::uint64_t wanted, const pipe::ClientInfo& client);

}  // namespace corvantis
