// Everything the program does to other processes. A process is named by its identity, the pair
// (process id, creation time as a FILETIME number): when the id now belongs to a process with
// another creation time (the old one ended and its id was reused), the action is refused with
// ERROR_NOT_FOUND. A creation time of 0 means no identity test is made.
//
// The functions are safe on any thread and never throw for a failing system call; those that
// return a success flag leave the Windows error of the failure as the thread's last error.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "core/handle.h"

namespace corvantis {

// The creation time Wine reports for a process that is still being created: its record is not
// filled in yet (the pattern of fresh memory). It names no process; the real time follows.
inline constexpr std::uint64_t kPlaceholderCreateTime = 0x5555555555555555ull;

// Whether a creation time can name a process at `now` (FILETIME): not the placeholder and not
// after now. 0 ("unknown", no identity test) passes.
bool plausibleCreateTime(std::uint64_t createTime, std::uint64_t now);

// NtSuspendProcess and NtResumeProcess have this form.
using NtProcessFunction = LONG(NTAPI*)(HANDLE process);

// Turns on SeDebugPrivilege in the process token; false also when the account does not hold it.
bool enableDebugPrivilege();

// Opens the process with the access (plus limited query rights when a creation time is given);
// an empty handle when the open fails or the identity does not match (ERROR_NOT_FOUND). The
// placeholder creation time matches nothing: the process it was read from is still being made.
Handle openProcessChecked(std::uint32_t pid, DWORD access, std::uint64_t createTime);

// The creation time read on an open process handle; 0 when it cannot be read.
std::uint64_t createTimeOf(HANDLE process);

// Calls the ntdll function on the handle and closes it; a failing status becomes the Windows error.
bool callNtProcessFunction(NtProcessFunction function, Handle process);

// Suspends every thread of the process once (each counts one suspension more). Refused
// (ERROR_NOT_SUPPORTED) for pids 0 to 4 and this program's own process, and (ERROR_OPERATION_ABORTED)
// once the last resort has shut the gate (engine/control_gate.h).
bool suspendProcess(std::uint32_t pid, std::uint64_t createTime);

// Takes back one suspension of every thread of the process; refused for pids 0 to 4 and once the
// gate is shut. Other suspensions stay: a process its parent created suspended keeps its parent's,
// and runs only once its parent resumes it. So a process is resumed exactly as often as it was
// suspended by the caller, never "until it runs". A thread that someone created suspended after
// that suspension loses its own, though: where the threads of a freeze are known, take back
// exactly those (Suspension).
bool resumeProcess(std::uint32_t pid, std::uint64_t createTime);

// A thread of a process and its suspend count as read at one moment: what a journal line records
// before a suspension or a resume, so that a reader after an end of the program that made it can
// tell from the thread whether it was made (the count went up, or down) when no later line says.
// Thread 0: nothing could be read.
struct ThreadProbe {
  std::uint32_t thread = 0;
  std::uint32_t count = 0;
  bool known() const noexcept { return thread != 0; }
  bool operator==(const ThreadProbe&) const = default;
};

// The first thread the process lists that has not ended (the one it started with, while that runs)
// and its count, through a handle opened with PROCESS_QUERY_INFORMATION; unknown where its threads
// cannot be listed. A thread that ended stays listed while a handle to it is open (a parent keeps
// its child's first one from the creation), and is passed over: so that thread's end, read later,
// means the process ran. With `keep`, the thread stays open there for the suspension that follows
// (Suspension::of).
ThreadProbe probeFirstThread(HANDLE process, Handle* keep = nullptr) noexcept;

// The suspend count now of the probed thread while it is a thread of the process `pid` that has
// not ended; -1 otherwise. Allocates nothing (the last resort asks it).
int probedThreadCount(std::uint32_t pid, const ThreadProbe& probe) noexcept;

// One suspension of ours: each thread of the process that it suspended, once, so that its resume
// takes back exactly what it added. A thread created after the freeze (a debugger's, an injector's,
// a launcher's CreateRemoteThread with CREATE_SUSPENDED) keeps its own suspensions. Where the
// process's threads cannot be listed (a handle without PROCESS_QUERY_INFORMATION) the whole process
// is suspended and resumed as one (NtSuspendProcess, NtResumeProcess). Move-only; dropping it
// changes nothing (the threads stay suspended).
class Suspension {
 public:
  Suspension() = default;
  Suspension(Suspension&&) noexcept = default;
  Suspension& operator=(Suspension&&) noexcept = default;

  // Suspends every thread of the process opened with PROCESS_SUSPEND_RESUME (and
  // PROCESS_QUERY_INFORMATION to list its threads) once; an empty Suspension with the Windows
  // error as last error when it failed, nothing suspended then. Refused once the gate is shut.
  // `firstThread`: the process's first thread, opened by probeFirstThread, where the walk begins.
  static Suspension of(HANDLE process, Handle firstThread = Handle());

  explicit operator bool() const noexcept { return !threads_.empty() || static_cast<bool>(process_); }
  // The threads it suspended (0 when it suspended the process as one).
  std::size_t threadCount() const noexcept { return threads_.size(); }

  // Takes back what it added; true when every resume worked (a thread that ended meanwhile counts
  // as taken back). Refused once the gate is shut. What could not be taken back stays in it.
  bool resume();
  // The same whatever the gate says: for a suspension whose hold line never reached the journal,
  // which nothing else knows of and the last resort does not take back.
  bool undo();
  // The first thread it suspended that has not ended, and that thread's count now; unknown for a
  // suspension of the whole process.
  ThreadProbe probe() const noexcept;

 private:
  bool takeBack();

  std::vector<Handle> threads_;
  Handle process_;  // the whole process, when its threads could not be listed
};

// The first bytes of the program image the process was created from, as mapped in its memory (its
// headers): what the file it runs looked like when it started, whatever lies at its path now.
// Empty when they cannot be read (no access, or not mapped yet).
inline constexpr std::size_t kImageHeaderBytes = 4096;
std::string processImageHeaders(std::uint32_t pid, std::uint64_t createTime);
// The same through a handle opened with PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
std::string processImageHeaders(HANDLE process);
// True when the file's first bytes are not the headers the process maps (the loader's ImageBase
// aside): the file at the path is not the one the process was created from. False when the
// mapped bytes are no program image, so nothing can be told.
bool imageDiffersFromFile(const std::string& mapped, const std::string& fileStart);

// The lowest suspend count among the process's threads that have not ended: 0 when one of them
// runs, -1 when no such thread could be read or the process is this program's own. Each count is
// read as the system tells it where it can (Windows 8.1 and later), else by a suspend and a resume
// that cancel out; the threads are listed through the process itself, a snapshot of the whole
// system only where that fails.
int lowestThreadSuspendCount(std::uint32_t pid);

// The same through a handle the caller opened with PROCESS_SUSPEND_RESUME (and checked); the
// handle stays open.
bool suspendProcessHandle(HANDLE process);
bool resumeProcessHandle(HANDLE process);

// Ends the process with exit code 1. With `tree` it first ends its descendants, then the process
// itself; a caller that must keep the process from starting more children meanwhile suspends it
// first (the engine does, through its held set, so the suspension is listed in its journal).
// Refused for pids 0 to 4 and this program's own process.
bool terminateProcess(std::uint32_t pid, bool tree, std::uint64_t createTime);

// Ends the descendants of the root found in up to five process snapshots.
void terminateDescendants(std::uint32_t rootPid, std::uint64_t rootCreateTime);

// True for pids 0 to 4, this program's own process, and the core Windows programs (smss.exe,
// csrss.exe, lsass.exe, ...) when their path key lies directly in the system folder.
bool isProtectedPid(std::uint32_t pid, const std::wstring& imagePathKey);

// True when the lower-case file name is one of those core Windows programs' (wherever it lies).
bool isProtectedProgramName(const std::wstring& lowerFileName);

// The parent's id as the process recorded it; 0 when it cannot be read.
std::uint32_t parentProcessId(std::uint32_t pid);

// True when the process with that identity runs.
bool processRunning(std::uint32_t pid, std::uint64_t createTime);

// True when the process with that identity no longer runs: no process has the id, its handle is
// signalled, or the id now names a process with another creation time. A process that cannot be
// opened for another reason (access denied) counts as running.
bool processEnded(std::uint32_t pid, std::uint64_t createTime);

// The creation time of the running process with the id; 0 when it cannot be read.
std::uint64_t processCreateTime(std::uint32_t pid);

// The full drive-letter path of the process's program; empty for pids 0 and 4 and when it cannot
// be read.
std::wstring processImagePath(std::uint32_t pid);

// "System Idle" for pid 0, "System" for pid 4, otherwise the program's file name (empty when the
// path cannot be read).
std::wstring processName(std::uint32_t pid);

// The process's command line; empty when it cannot be read or is still being written.
std::wstring processCommandLine(std::uint32_t pid);

// Every running process from one system snapshot.
struct ProcessSnapshot {
  struct Entry {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::uint64_t createTime = 0;
    std::wstring name;  // as the kernel reports it; empty for the idle process
    std::uint32_t session = 0;  // the Windows session it runs in
  };

  // Fills the list; false (the list unchanged) when the snapshot cannot be taken. Reuses one
  // buffer per thread, so a poller can call it every few milliseconds. A process still being
  // created (its creation time the placeholder) is left out until its real time can be read.
  static bool take(std::vector<Entry>& entries);
};

// Readers of what GetFileAttributesExW gives: the size, and the last write time as a FILETIME number.
std::uint64_t fileSizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data);
std::uint64_t lastWriteTimeOf(const WIN32_FILE_ATTRIBUTE_DATA& data);

// How parentMayStillResume looks at a parent's handles: by when (a tick count; 0: no bound), and
// the room for the list of them that the system gives (Windows 8 and later; 40 bytes a handle).
// Without room, or where the list does not fit it, each of the first 65536 handle values is looked
// at (under Wine about 1.5 s).
struct HandleLook {
  std::uint64_t until = 0;
  void* listRoom = nullptr;
  std::size_t listBytes = 0;
};

// Whether the process that created the process with that identity may still resume `threadId`,
// the child's first thread it created suspended: it resumes that through the handle the creation
// gave it, so false once nobody but the caller holds a handle to the thread, once the parent has
// ended for sure (its id names no process, or one made after the child), or when the parent holds
// no handle to the thread (others may: the system holds some). True when it holds one, and when it
// cannot be told (the parent or its handles cannot be read, or the look's time came first).
// Allocates nothing (the last resort asks it).
bool parentMayStillResume(std::uint32_t pid, std::uint64_t createTime, std::uint32_t threadId,
                          const HandleLook& look = {}) noexcept;

}  // namespace corvantis
