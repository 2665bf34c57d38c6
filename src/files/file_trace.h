// The live source of file changes: a real-time kernel trace session of our own, fed by the
// Kernel-File and Kernel-Process providers. The consumer thread turns the kernel's per-file-object
// events into file changes with the process that made each one. Reading an event (readKernelFileEvent)
// and handling it (FileTraceState::handle) are kept apart, so the handling is a function of the
// event's fields alone and can be driven by made-up events where no trace delivers any (Wine).
#pragma once

#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/etw_strings.h"
#include "engine/restart_guard.h"
#include "files/folder_watch.h"

namespace corvantis {

// Microsoft-Windows-Kernel-File {EDD08927-9CC4-4E65-B970-C2560FB5C289}.
extern const GUID kKernelFileProvider;

// What the trace hands to its owner (the file monitor). Each call runs on the consumer thread and
// takes the owner's lock itself. Paths are in drive-letter form.
struct FileTraceSink {
  // One change; uncertain marks a write whose process is not known for sure; eventTime is the
  // kernel timestamp of a creation, else 0. oldPath only for a Renamed (may be empty).
  std::function<void(WatchChange kind, const std::wstring& path, const std::wstring& oldPath, std::uint32_t pid,
                     bool uncertain, std::uint64_t eventTime)>
      recordChange;
  std::function<void(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                     std::uint64_t createTime)>
      noteProcessStart;
  // True (with the deleting pid) when a deletion of the path waits to be reported; takes it.
  std::function<bool(const std::wstring& path, std::uint32_t& pid)> takePendingDelete;
  std::function<void(const std::wstring& path, std::uint32_t pid, std::uint64_t eventTime)> noteDelete;
  // The writes of the file are over (its object was cleaned up): settle it now.
  std::function<void(const std::wstring& path)> settleNow;
  // Kernel device path to drive-letter path; ntPathToDosPath when empty.
  std::function<std::wstring(const std::wstring& kernelPath)> toDosPath;
  // Whether an existing drive path is a folder; GetFileAttributesW when empty.
  std::function<bool(const std::wstring& dosPath)> isDirectory;
  // The session ended without being asked to (consumer or statistics thread), after the trace
  // logged its warning; only signal (TraceRestarter::requestRestart), never close the session here.
  std::function<void()> stoppedFromOutside;
  // The session's loss counters as the statistics thread last read them (events the kernel
  // dropped, real-time buffers lost before delivery); both count from the session's start.
  std::function<void(std::uint64_t eventsLost, std::uint64_t buffersLost)> lostEvents;
};

enum class TraceProvider { other, kernelFile, kernelProcess };

// The fields of one kernel event that the handling looks at.
struct KernelFileEvent {
  TraceProvider provider = TraceProvider::other;
  std::uint16_t eventId = 0;
  std::uint32_t pid = 0;        // of the header: the process that caused the event
  std::uint64_t timestamp = 0;  // FILETIME
  bool fieldsFit = false;       // the payload holds the fields the id needs (object and key for writes)
  std::uint64_t fileKey = 0;
  std::uint64_t fileObject = 0;
  std::uint32_t createOptions = 0;
  bool ioFieldsFit = false;  // write: I/O size and flags are in the payload
  std::uint32_t ioSize = 0;
  std::uint32_t ioFlags = 0;
  std::wstring name;  // kernel form: file name (10, 12, 30) or FilePath (26, 27)
  // Kernel-Process start (id 1).
  std::uint32_t parentPid = 0;
  std::uint64_t createTime = 0;
  std::wstring image;  // drive-letter form
};

// The UTF-16 text from pos to the first NUL or end, whichever comes first (an odd last byte dropped).
std::wstring readPayloadString(const unsigned char* pos, const unsigned char* end);
// Lower-cased, trailing backslashes removed.
std::wstring directoryKey(const std::wstring& name);

// Reads the fields of a Kernel-File or Kernel-Process event: ids 10 to 16 and 30 at the manifest's
// fixed payload positions, 26 and 27 and the process start through TDH.
KernelFileEvent readKernelFileEvent(const TdhFunctions& tdh, PEVENT_RECORD record);
KernelFileEvent readKernelFileEvent(PEVENT_RECORD record);

// The per-object bookkeeping of one open session and the handling of each event.
class FileTraceState {
 public:
  static constexpr std::size_t kObjectLimit = 300000;  // fileObjects and fileNames
  static constexpr std::size_t kDirectoryLimit = 200000;

  struct FileObjectRecord {
    std::wstring name;  // kernel form, from the create
    std::uint32_t pid = 0;
    bool isDirectory = false;
    bool written = false;  // a certain write went through it
    bool deletePending = false;
    std::uint32_t deletePid = 0;
    std::wstring deletePath;  // kernel form
  };

  // filtered: the Kernel-File provider runs with the event-id filter, so cleanups arrive.
  FileTraceState(std::uint32_t ownPid, bool filtered) : ownPid_(ownPid), filtered_(filtered) {}

  void handle(const KernelFileEvent& event, const FileTraceSink& sink);
  void clear();
  void setFiltered(bool filtered) { filtered_ = filtered; }
  bool filtered() const { return filtered_; }

  const std::unordered_map<std::uint64_t, FileObjectRecord>& fileObjects() const { return fileObjects_; }
  const std::unordered_map<std::uint64_t, std::wstring>& fileNames() const { return fileNames_; }
  const std::unordered_set<std::wstring>& knownDirectories() const { return knownDirectories_; }

 private:
  void applyLimits();
  void onCreate(const KernelFileEvent& event, const FileTraceSink& sink);
  void onCleanup(const KernelFileEvent& event, const FileTraceSink& sink);
  void onWrite(const KernelFileEvent& event, const FileTraceSink& sink);
  void onDeleteOrRename(const KernelFileEvent& event, const FileTraceSink& sink);
  bool isDirectoryRename(const std::wstring& oldName, const std::wstring& newName, const FileTraceSink& sink) const;
  // The name the kernel holds for the key, else the object's create name, else empty.
  std::wstring currentName(std::uint64_t key, std::uint64_t object) const;

  std::uint32_t ownPid_;
  bool filtered_;
  std::unordered_map<std::uint64_t, FileObjectRecord> fileObjects_;
  std::unordered_map<std::uint64_t, std::wstring> fileNames_;
  std::unordered_set<std::wstring> knownDirectories_;
};

// "Corvantis-FileCapture"; in test mode (CORVANTIS_DATA_DIR set) the value of
// CORVANTIS_TRACE_SESSION when it begins with "Corvantis-FileCapture-Trace-", is longer than that
// and at most 95 characters, else "Corvantis-FileCapture-Test". The second form decides from
// given values; the first reads the environment once per process.
std::wstring fileTraceSessionName(bool testMode, const std::wstring* traceSession);
const std::wstring& fileTraceSessionName();

class TraceSession {
 public:
  TraceSession(FileTraceSink sink, std::wstring sessionName = fileTraceSessionName());
  ~TraceSession();
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Starts, enables and opens the session and starts the consumer and statistics threads; also
  // every reopen. On failure fills the reason ("StartTrace failed (n)", "EnableTraceEx2 failed (n)",
  // "OpenTrace failed (n)") and leaves no session behind. A thread that cannot start throws.
  bool open(std::wstring& reason);
  // Ends delivery as the owner's stop: what follows is not taken for a stop from outside.
  void stopConsuming() { consuming_.store(false); }
  // Stops the session of this name; the answer is ignored.
  void stop();
  // Closes the trace handle (when there is one) and joins both threads.
  void close();

  bool consuming() const { return consuming_.load(); }
  bool filtered() const { return state_.filtered(); }
  const std::wstring& sessionName() const { return sessionName_; }

 private:
  static void WINAPI onTraceEvent(PEVENT_RECORD record);
  void consume(TRACEHANDLE handle);
  void closeTrace();
  void pollTraceStatistics();

  FileTraceSink sink_;
  std::wstring sessionName_;
  std::uint32_t ownPid_;
  FileTraceState state_;
  TRACEHANDLE sessionHandle_ = 0;
  std::atomic<TRACEHANDLE> traceHandle_{INVALID_PROCESSTRACE_HANDLE};
  std::atomic<bool> consuming_{false};
  std::thread consumer_;
  std::thread statistics_;
};

// What the restart watchdog does to its owner (the file monitor), on the watchdog thread.
struct TraceRestartSink {
  // Before the attempts: kernel tracing and the filtered trace are off, the change sequence moves.
  std::function<void()> restartBegins;
  // One attempt: TraceSession::open on the same session object.
  std::function<bool()> reopen;
  // After a successful attempt: take the session's filtered flag, kernel tracing is active again.
  std::function<void()> reopened;
  // After a refusal or three failed attempts: the folder watch takes over.
  std::function<void()> givenUp;
  // Last, whatever the outcome (while the owner runs): the change sequence moves.
  std::function<void()> restartEnds;
  // Milliseconds for the stop count; GetTickCount64 when empty.
  std::function<std::uint64_t()> nowMs;
};

// Reopens a session that was stopped from outside, unless this is its third stop within ten
// minutes; up to three attempts, the first after 250 ms, the others after 2 s each.
class TraceRestarter {
 public:
  explicit TraceRestarter(TraceRestartSink sink, std::array<int, 3> waitsMs = {250, 2000, 2000});
  ~TraceRestarter();
  TraceRestarter(const TraceRestarter&) = delete;
  TraceRestarter& operator=(const TraceRestarter&) = delete;

  // Starts the watchdog thread (after the first successful open). A thread that cannot start throws.
  void start();
  // The session was stopped from outside: wakes the watchdog. Any thread; never waits long.
  void requestRestart();
  // Ends the watchdog: a restart that waits between attempts gives up at once. Not from the
  // watchdog thread (so not from the sink).
  void stop();

 private:
  void watchdog();
  void restartTrace(bool allowed);

  TraceRestartSink sink_;
  std::array<int, 3> waitsMs_;
  std::mutex mutex_;  // the restart lock
  std::condition_variable wake_;
  bool running_ = false;
  bool requested_ = false;
  RestartGuard guard_;  // only the watchdog thread uses it
  std::thread thread_;
};

}  // namespace corvantis
