// One caught process as the engine describes it to the window, the pipe, the host and the
// notices: the activity list's row. A value record, copied freely. Beside it the records a process
// start travels in before it has a row: the capture's event and the check queue's item.
#pragma once

#include <cstdint>
#include <string>

#include "core/file_identity.h"
#include "core/signature.h"
#include "net/virustotal_result.h"

namespace corvantis {

enum class ProcessStatus : std::int32_t {
  Analyzing = 0,   // caught, check not finished
  Flagged = 1,     // checked and running, with a warning
  Trusted = 2,     // on the trust list
  Suspended = 3,   // held: suspended and waiting for the user
  Allowed = 4,     // let go (user, rule, signed parent, trusted tree, release)
  Ignored = 5,     // passed by an ignore rule
  Terminated = 6,  // ended by the engine
  Exited = 7,      // ended by itself
};

// "Analyzing" ... "Exited"; empty for any other value.
inline const wchar_t* processStatusName(ProcessStatus status) {
  switch (status) {
    case ProcessStatus::Analyzing:
      return L"Analyzing";
    case ProcessStatus::Flagged:
      return L"Flagged";
    case ProcessStatus::Trusted:
      return L"Trusted";
    case ProcessStatus::Suspended:
      return L"Suspended";
    case ProcessStatus::Allowed:
      return L"Allowed";
    case ProcessStatus::Ignored:
      return L"Ignored";
    case ProcessStatus::Terminated:
      return L"Terminated";
    case ProcessStatus::Exited:
      return L"Exited";
  }
  return L"";
}

// Which capture delivered a start.
enum class CaptureSource : std::int32_t {
  kernelTrace = 0,
  poll = 1,
  alreadyRunning = 2,  // found by the first snapshot round
};

// "kernel trace", "poll"; any other value ran before monitoring began: "already running".
inline const wchar_t* captureSourceText(CaptureSource source) {
  switch (source) {
    case CaptureSource::kernelTrace:
      return L"kernel trace";
    case CaptureSource::poll:
      return L"poll";
    default:
      return L"already running";
  }
}

// A process's Windows session when it is not known.
inline constexpr std::uint32_t kUnknownSession = 0xFFFFFFFFu;

struct ProcessRow {
  std::uint64_t id = 0;            // unique across engine instances and restarts; answers name it
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;     // as the capture reported it
  std::uint32_t creatorPid = 0;    // the process that made it, where the capture knows; 0 when unknown
  std::uint64_t started = 0;       // creation time (FILETIME, UTC); 0 when unknown
  std::wstring name;               // file name of the program
  std::wstring path;               // full image path, drive-letter form
  std::wstring parentName;         // "boot" or "exited" when no parent is known
  std::wstring parentPath;         // empty when unknown
  std::wstring timeText;           // local "hh:mm:ss.mmm" when the row was made
  std::wstring reason;             // why it was held, allowed or listed
  std::wstring sha256;             // 64 lower-case hex digits; empty when not hashed
  std::wstring md5;                // lower-case hex; empty when not hashed
  std::uint64_t size = 0;
  SignatureInfo signature;
  VirusTotalResult virusTotal;     // kind pending while the engine waits for an answer
  ProcessStatus status = ProcessStatus::Analyzing;
  bool frozen = false;             // the engine holds the process suspended now
  bool exited = false;
  CaptureSource capturedBy = CaptureSource::kernelTrace;
  double detectionMs = -1;         // creation to delivery; -1 when unknown
  double freezeMs = -1;            // delivery to suspension; -1 when not frozen at start
  double seenAtMs = 0;             // steady-clock ms when the start was seen; base of the time-outs
  bool alreadyRunning = false;     // from the first snapshot round
  std::uint64_t caught = 0;        // FILETIME (UTC) when the row was made
  std::wstring droppedBy;          // file name of the program that wrote this file shortly before
  std::wstring dropperPath;
  std::uint64_t droppedMsBeforeRun = 0;  // meaningful only when droppedBy is not empty
  std::wstring allowedBy;          // what let it go when that was not the user
  // Engine only (not carried on the pipe):
  // The Windows session the process ran in, as it was captured (kUnknownSession when it could not
  // be read): the service shows a row to an ordinary user's window by it, running or not.
  std::uint32_t session = kUnknownSession;
  // The user the process ran as (its token's SID text), read with the session; empty when it could
  // not be read. With the session it tells whose the row is: a session number is handed out again
  // after a sign-out, to another user.
  std::wstring userSid;
  bool keptByUser = false;         // the user answered suspend: no rule change or time-out releases it
  bool awaitingVirusTotal = false; // held only until VirusTotal answers
  bool operator==(const ProcessRow&) const = default;
};

// The argument of the engine's alert callback: a copy of the held row.
using Alert = ProcessRow;

// A process start or end as a capture delivers it to the engine.
struct ProcessEvent {
  bool started = false;            // true for a start, false for an end
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  // The process that made it, where the capture knows (the kernel trace); 0 when unknown. The
  // parent id is what the process reports and its maker may have chosen it.
  std::uint32_t creatorPid = 0;
  std::uint64_t createTime = 0;    // FILETIME; 0 when unknown
  std::wstring image;              // full drive-letter path; may be empty
  CaptureSource source = CaptureSource::kernelTrace;
  double seenAt = 0;               // steady-clock ms when the capture received it
  double latencyMs = -1;           // creation to delivery; -1 when unknown
  std::uint32_t session = kUnknownSession;  // the Windows session, where the capture reports it
};

// One queued start: what the start path learned about it, owned by the check queue until a
// worker takes it.
struct CheckItem {
  bool started = false;
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::uint32_t creatorPid = 0;
  std::uint64_t createTime = 0;
  std::wstring image;
  CaptureSource source = CaptureSource::kernelTrace;
  double seenAt = 0;
  double latencyMs = -1;
  std::uint32_t session = kUnknownSession;  // the process's Windows session; kUnknownSession when unknown
  std::wstring userSid;            // the process's user (SID text); empty when it could not be read
  std::wstring pathKey;            // pathKey of image
  bool frozen = false;             // the start path suspended the process
  double freezeMs = -1;            // seenAt to suspension; -1 when not frozen
  std::wstring parentPath;         // filled when a step needed it; empty when unknown
  bool ignoredByParent = false;    // an ignore rule of the parent lets the program go
  bool ignoredTree = false;        // that rule covers the whole tree below the parent
  std::wstring treeRootName;       // trusted-tree root the program descends from; empty when none
  std::wstring treeRootSha256;
  std::wstring signedParentName;   // the signed parent that let the program go; empty when none
  bool killed = false;             // ended at start: its path is on the block list
  // The change-journal identity under which the start path found the cached facts of the program
  // file to speak for the process (the file there and the headers it maps); invalid when none did.
  FileId factsHeldFor;
  bool operator==(const CheckItem&) const = default;

  // The item of a start as the capture delivered it; the start path fills the rest.
  static CheckItem fromEvent(const ProcessEvent& event) {
    CheckItem item;
    item.started = event.started;
    item.pid = event.pid;
    item.parentPid = event.parentPid;
    item.creatorPid = event.creatorPid;
    item.createTime = event.createTime;
    item.image = event.image;
    item.source = event.source;
    item.seenAt = event.seenAt;
    item.latencyMs = event.latencyMs;
    item.session = event.session;
    return item;
  }
};

// Whose rows a standard user's window is given and may act on: a session and the user signed in to
// it. A row is the owner's when both are the ones it was captured with; a row whose session or user
// could not be read is no one's.
struct RowOwner {
  std::uint32_t session = kUnknownSession;
  std::wstring userSid;
};
bool rowOwnedBy(const ProcessRow& row, const RowOwner& owner);

// Whether the reported parent may vouch for its child: a parent id can be chosen by whoever
// creates the process, so where the capture names the creator, the two must be the same.
inline bool parentIsCreator(std::uint32_t parentPid, std::uint32_t creatorPid) {
  return creatorPid == 0 || creatorPid == parentPid;
}

// Row ids stay unique across engines of one process and across restarts: each engine takes a
// base from the clock (milliseconds since 2024-01-01 UTC, times 65536, at least 65536 above the
// last base any engine of this process took) and numbers its rows from base + 1.
std::uint64_t takeRowIdBase(std::uint64_t nowUtcFileTime);

}  // namespace corvantis
