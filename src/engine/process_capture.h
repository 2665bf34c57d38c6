// The engine's fast source of process starts: a real-time kernel trace session of its own that
// receives the Kernel-Process provider's start and stop events and hands each, as a ProcessEvent,
// to its owner's function on the consumer thread. The snapshot poller covers whatever this source
// cannot (no administrator rights, no trace consumer as under Wine, a session stopped from outside).
#pragma once

#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "core/etw_strings.h"
#include "core/handle.h"
#include "engine/process_row.h"

namespace corvantis {

// Microsoft-Windows-Kernel-Process {22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}.
extern const GUID kKernelProcessProvider;

// One zeroed block: the properties record and room for the session name behind it. The stop and
// flush calls use the same form with the buffer fields left at zero.
class TraceProperties {
 public:
  static constexpr ULONG kNameRoomBytes = 256;  // behind the properties record, for the session name

  TraceProperties() : block_(sizeof(EVENT_TRACE_PROPERTIES) + kNameRoomBytes, 0) {
    EVENT_TRACE_PROPERTIES* p = get();
    p->Wnode.BufferSize = static_cast<ULONG>(block_.size());
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->Wnode.ClientContext = 1;  // query performance counter time stamps
    p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block_.data()); }

 private:
  std::vector<unsigned char> block_;
};

// Opens a real-time consumer of the named session that hands every event record to `callback`
// with `context`; INVALID_PROCESSTRACE_HANDLE and "OpenTrace failed (n)" in `error` on failure.
TRACEHANDLE openRealTimeTrace(const std::wstring& sessionName, PEVENT_RECORD_CALLBACK callback, void* context,
                              std::wstring& error);

// Reads a property of exactly eight bytes (a creation time, a pointer-sized value); false when the
// event does not carry it with that size.
bool tdhU64Property(const TdhFunctions& tdh, PEVENT_RECORD record, const wchar_t* name, std::uint64_t& value);
bool tdhU64Property(PEVENT_RECORD record, const wchar_t* name, std::uint64_t& value);

// A high-resolution waitable timer for short periods (the trace flush, the snapshot poller); with
// plainFallback an ordinary auto-reset timer where the system has no high-resolution one. May be
// empty: callers then sleep or wait with a time-out instead.
Handle createPeriodTimer(bool plainFallback);
// Arms the timer to fire once, periodMs from now; false when it cannot be set.
bool armPeriodTimer(HANDLE timer, int periodMs);

// Writes the warning the first time the flag is found clear and sets it; never throws. The trace
// threads log the first failure of their kind per process and drop the rest.
void logFirstFailure(std::atomic<bool>& logged, const wchar_t* text) noexcept;

// What the capture reads off one kernel event; the handling depends on these fields alone.
struct KernelProcessFields {
  bool kernelProcess = false;       // sent by the Kernel-Process provider
  std::uint16_t eventId = 0;        // 1 process start, 2 process stop
  std::uint32_t userDataLength = 0;
  std::uint32_t pid = 0;            // first four bytes of the user data (ProcessID)
  bool createTimeRead = false;
  std::uint64_t createTime = 0;     // CreateTime, FILETIME
  std::uint32_t parentPid = 0;      // ParentProcessID; 0 when it is not four bytes
  std::uint32_t creatorPid = 0;     // the process the start event was raised in: its creator
  std::wstring image;               // ImageName in drive-letter form; empty when missing
  std::uint32_t session = kUnknownSession;  // SessionID; kUnknownSession when it is not four bytes
};

// True for the events the capture handles (start and stop of the Kernel-Process provider): the
// cheap test made before anything is read.
bool isKernelProcessEvent(const EVENT_RECORD& record);

// Reads the fields of a start or stop event; the properties are read only for those.
KernelProcessFields readKernelProcessFields(const TdhFunctions& tdh, PEVENT_RECORD record);

// The event delivered for those fields, taken off the trace at seenAt (steady ms) when the time was
// nowFileTime; nothing for an event the capture ignores (another provider or id, under four bytes
// of user data) or drops (a start without a readable creation time).
std::optional<ProcessEvent> processEventFromKernel(const KernelProcessFields& fields, double seenAt,
                                                   std::uint64_t nowFileTime);

class ProcessCapture {
 public:
  using EventFunction = std::function<void(const ProcessEvent&)>;

  static constexpr const wchar_t* kSessionName = L"Corvantis-ProcessCapture";
  static constexpr const wchar_t* kTestSessionName = L"Corvantis-ProcessCapture-Test";

  // An empty name selects the default session name: the test name while CORVANTIS_DATA_DIR is set
  // (tested once per process), so a test copy never stops the installed copy's session.
  ProcessCapture(EventFunction onEvent, std::wstring sessionName = std::wstring());
  ~ProcessCapture();
  ProcessCapture(const ProcessCapture&) = delete;
  ProcessCapture& operator=(const ProcessCapture&) = delete;

  static std::wstring defaultSessionName();

  // Starts session, provider and threads; true at once when running. On failure fills the user's
  // text ("Kernel event tracing needs administrator rights", "StartTrace failed (n)",
  // "EnableTraceEx2 failed (n)", "OpenTrace failed (n)") and leaves no session and no threads.
  bool start(std::wstring& error);
  // Ends the session and joins the threads; harmless when not running. Not from the consumer thread.
  void stop();

  bool running() const { return running_.load(); }
  // True when the session runs with the 1 ms flush timer (the first try succeeded).
  bool msFlush() const { return msFlush_; }
  const std::wstring& sessionName() const { return sessionName_; }

  // Called once, on the consumer thread, when the session ends without stop(); it must only signal
  // the owner. Set before start.
  std::function<void()> onStopped;

 private:
  static void WINAPI onRecord(PEVENT_RECORD record);
  void handleRecord(PEVENT_RECORD record);
  void consume();
  void flushLoop(int periodMs);
  void stopSession();
  void closeAndJoin();

  EventFunction onEvent_;
  std::wstring sessionName_;
  std::thread consumer_;
  std::thread flusher_;
  std::atomic<bool> running_{false};
  bool msFlush_ = false;
  int flushPeriodMs_ = 2;
  TRACEHANDLE sessionHandle_ = 0;
  TRACEHANDLE traceHandle_ = 0;
};

}  // namespace corvantis
