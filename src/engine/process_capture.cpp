/*
 * Runs a real-time kernel trace session and turns its process start and stop records into
 * ProcessEvents for the owner. start() opens the session, the provider and the trace, then
 * launches one thread that blocks in ProcessTrace and one that keeps flushing the session so
 * events arrive quickly. A record goes from onRecord to handleRecord, which filters it, reads its
 * fields and passes the resulting event to onEvent_. The shared flag running_ keeps the flush loop
 * going, and whichever of stop() and the consumer clears it first decides how the end is treated.
 */
#include "engine/process_capture.h"

#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

// Not every SDK spells these out.
#ifndef EVENT_TRACE_USE_MS_FLUSH_TIMER
#define EVENT_TRACE_USE_MS_FLUSH_TIMER 0x00000010
#endif
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace corvantis {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what makes this one visible to others.
const GUID kKernelProcessProvider = {0x22fb2cd6, 0x0e7b, 0x422b, {0xa0, 0xc7, 0x2f, 0xad, 0x1f, 0xd0, 0xe7, 0x16}};

namespace {

constexpr USHORT kProcessStartId = 1;
constexpr USHORT kProcessStopId = 2;
constexpr ULONG kFirstTryMode =
    EVENT_TRACE_NO_PER_PROCESSOR_BUFFERING | EVENT_TRACE_REAL_TIME_MODE | EVENT_TRACE_USE_MS_FLUSH_TIMER;
constexpr ULONG kSecondTryMode = EVENT_TRACE_NO_PER_PROCESSOR_BUFFERING | EVENT_TRACE_REAL_TIME_MODE;
constexpr ULONGLONG kProcessKeyword = 0x10;  // WINEVENT_KEYWORD_PROCESS

// The first exception on a trace thread is worth one line; the snapshot poller covers the rest.
std::atomic<bool> eventExceptionLogged{false};

// The size is asked first and must match exactly, so a property of another width is refused
// instead of being cut short or leaving part of the value unset.
bool readFixedProperty(const TdhFunctions& tdh, PEVENT_RECORD record, const wchar_t* name, void* value,
                       ULONG size) {
  PROPERTY_DATA_DESCRIPTOR descriptor{};
  // The descriptor holds only the address of the name, so the text must outlive both calls below.
  descriptor.PropertyName = reinterpret_cast<ULONGLONG>(name);
  descriptor.ArrayIndex = ULONG_MAX;  // not an array element
  ULONG actual = 0;
  if (tdh.getPropertySize(record, 0, nullptr, 1, &descriptor, &actual) != ERROR_SUCCESS || actual != size)
    return false;
  return tdh.getProperty(record, 0, nullptr, 1, &descriptor, size, static_cast<PBYTE>(value)) == ERROR_SUCCESS;
}

const TdhFunctions& systemTdh() {
  static const TdhFunctions functions{&TdhGetPropertySize, &TdhGetProperty};
  return functions;
}

}  // namespace

TRACEHANDLE openRealTimeTrace(const std::wstring& sessionName, PEVENT_RECORD_CALLBACK callback, void* context,
                              std::wstring& error) {
  EVENT_TRACE_LOGFILEW logFile{};
  std::wstring loggerName = sessionName;  // the record wants a writable text
  logFile.LoggerName = loggerName.data();
  logFile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logFile.EventRecordCallback = callback;
  // Comes back as UserContext in each record, which is how the static onRecord finds its object.
  logFile.Context = context;
  TRACEHANDLE trace = OpenTraceW(&logFile);
  if (trace == INVALID_PROCESSTRACE_HANDLE) error = L"OpenTrace failed (" + std::to_wstring(GetLastError()) + L")";
  return trace;
}

// On failure the caller's value stays untouched, so a default set beforehand survives.
bool tdhU64Property(const TdhFunctions& tdh, PEVENT_RECORD record, const wchar_t* name, std::uint64_t& value) {
  std::uint64_t read = 0;
  if (!readFixedProperty(tdh, record, name, &read, sizeof(read))) return false;
  value = read;
  return true;
}

bool tdhU64Property(PEVENT_RECORD record, const wchar_t* name, std::uint64_t& value) {
  return tdhU64Property(systemTdh(), record, name, value);
}

Handle createPeriodTimer(bool plainFallback) {
  Handle timer(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
  if (!timer && plainFallback) timer.reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  return timer;
}

bool armPeriodTimer(HANDLE timer, int periodMs) {
  if (timer == nullptr) return false;
  LARGE_INTEGER due{};
  // A period of 2 ms gives -20000; the cast comes first so that the product is computed in 64
  // bits.
  due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;  // relative, in 100 ns units
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

void logFirstFailure(std::atomic<bool>& logged, const wchar_t* text) noexcept {
  // The exchange tests and sets in one step, so two threads failing together still write one line.
  if (logged.exchange(true)) return;
  try {
    Log::instance().write(Level::Warning, text);
  } catch (...) {
  }
}

bool isKernelProcessEvent(const EVENT_RECORD& record) {
  USHORT id = record.EventHeader.EventDescriptor.Id;
  return (id == kProcessStartId || id == kProcessStopId) &&
         IsEqualGUID(record.EventHeader.ProviderId, kKernelProcessProvider);
}

KernelProcessFields readKernelProcessFields(const TdhFunctions& tdh, PEVENT_RECORD record) {
  KernelProcessFields fields;
  fields.kernelProcess = IsEqualGUID(record->EventHeader.ProviderId, kKernelProcessProvider);
  fields.eventId = record->EventHeader.EventDescriptor.Id;
  fields.userDataLength = record->UserDataLength;
  // The length test also guards the four-byte copy below. A record refused here keeps its
  // provider, id and length, but its pid stays 0.
  if (!isKernelProcessEvent(*record) || record->UserDataLength < sizeof(std::uint32_t) || record->UserData == nullptr)
    return fields;
  std::memcpy(&fields.pid, record->UserData, sizeof(fields.pid));  // ProcessID leads both events
  fields.createTimeRead = tdhU64Property(tdh, record, L"CreateTime", fields.createTime);
  if (fields.eventId != kProcessStartId) return fields;
  // Read into a local first, so parentPid changes only after a complete read.
  std::uint32_t parent = 0;
  if (readFixedProperty(tdh, record, L"ParentProcessID", &parent, sizeof(parent))) fields.parentPid = parent;
  std::uint32_t session = 0;
  if (readFixedProperty(tdh, record, L"SessionID", &session, sizeof(session))) fields.session = session;
  // The start event is raised in the context of the process that creates the new one, whatever
  // parent it was given.
  fields.creatorPid = record->EventHeader.ProcessId;
  std::wstring image = tdhStringProperty(tdh, record, L"ImageName");
  // The kernel names the image by device path, such as \Device\HarddiskVolume3\..., which is
  // converted to the drive-letter form here.
  fields.image = image.empty() ? image : ntPathToDosPath(image);
  return fields;
}

// Works from its arguments alone, with the clock passed in, and repeats the provider, id and
// length tests because the fields need not come from readKernelProcessFields.
std::optional<ProcessEvent> processEventFromKernel(const KernelProcessFields& fields, double seenAt,
                                                   std::uint64_t nowFileTime) {
  if (!fields.kernelProcess || (fields.eventId != kProcessStartId && fields.eventId != kProcessStopId)) return {};
  if (fields.userDataLength < sizeof(std::uint32_t)) return {};
  ProcessEvent event;
  event.source = CaptureSource::kernelTrace;
  event.seenAt = seenAt;
  event.pid = fields.pid;
  if (fields.eventId == kProcessStopId) {
    event.started = false;
    // Unlike a start, a stop without a creation time is still delivered; its 0 leaves the receiver
    // only the pid to go by.
    event.createTime = fields.createTimeRead ? fields.createTime : 0;
    return event;
  }
  // Without its creation time a start cannot be named safely; the poller still reports it.
  if (!fields.createTimeRead) return {};
  event.started = true;
  event.parentPid = fields.parentPid;
  event.creatorPid = fields.creatorPid;
  event.createTime = fields.createTime;
  event.image = fields.image;
  event.session = fields.session;
  // The times are unsigned, so a creation time later than now would wrap to a huge latency;
  // latencyMs then keeps its default. A difference of 25000 units gives 2.5 ms.
  if (fields.createTime != 0 && fields.createTime < nowFileTime)
    event.latencyMs = static_cast<double>(nowFileTime - fields.createTime) / 10000.0;
  return event;
}

ProcessCapture::ProcessCapture(EventFunction onEvent, std::wstring sessionName)
    : onEvent_(std::move(onEvent)), sessionName_(sessionName.empty() ? defaultSessionName() : std::move(sessionName)) {}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// program, so both must be joined first.
ProcessCapture::~ProcessCapture() { stop(); }

std::wstring ProcessCapture::defaultSessionName() {
  static const bool testRun = hasDataDirOverride();
  return testRun ? kTestSessionName : kSessionName;
}

// start() and stop() change the handles and threads without a lock, so calls to them must not
// overlap.
bool ProcessCapture::start(std::wstring& error) {
  if (running_.load()) return true;
  // After an end from outside, running_ is false but the old threads are still joinable; assigning
  // new ones over them would end the program.
  closeAndJoin();
  stopSession();  // a session of our name that a crashed run left behind

  bool started = false;
  // The second try drops the millisecond flush flag, for systems that refuse it. Missing rights
  // end the loop at once, since another mode would not help. The properties are built afresh each
  // time because StartTraceW writes into them.
  for (int attempt = 0; attempt < 2 && !started; ++attempt) {
    TraceProperties properties;
    EVENT_TRACE_PROPERTIES* p = properties.get();
    p->BufferSize = 4;  // KB
    p->MinimumBuffers = 4;
    // 64 buffers of 4 KB cap the session at 256 KB.
    p->MaximumBuffers = 64;
    p->LogFileMode = attempt == 0 ? kFirstTryMode : kSecondTryMode;
    p->FlushTimer = 1;  // 1 ms with the ms flush timer, else 1 s
    msFlush_ = attempt == 0;
    TRACEHANDLE session = 0;
    ULONG status = StartTraceW(&session, sessionName_.c_str(), p);
    if (status == ERROR_SUCCESS) {
      sessionHandle_ = session;
      started = true;
    } else if (status == ERROR_ACCESS_DENIED) {
      error = L"Kernel event tracing needs administrator rights";
      return false;
    } else if (attempt == 1) {
      error = L"StartTrace failed (" + std::to_wstring(status) + L")";
      return false;
    }
  }

  ENABLE_TRACE_PARAMETERS parameters{};
  parameters.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
  ULONG enabled = EnableTraceEx2(sessionHandle_, &kKernelProcessProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                 TRACE_LEVEL_INFORMATION, kProcessKeyword, 0, 0, &parameters);
  if (enabled != ERROR_SUCCESS) {
    error = L"EnableTraceEx2 failed (" + std::to_wstring(enabled) + L")";
    // The session outlives a failed start unless it is stopped, because it belongs to the system
    // and not to this object.
    stopSession();
    sessionHandle_ = 0;
    return false;
  }

  TRACEHANDLE trace = openRealTimeTrace(sessionName_, &ProcessCapture::onRecord, this, error);
  if (trace == INVALID_PROCESSTRACE_HANDLE) {
    stopSession();
    sessionHandle_ = 0;
    return false;
  }

  traceHandle_ = trace;
  // Must be set before the threads start: with it false, handleRecord drops events, flushLoop
  // exits at once and consume takes an outside stop for a normal one. traceHandle_ comes earlier
  // still, as consume reads it.
  running_.store(true);
  consumer_ = std::thread(&ProcessCapture::consume, this);
  if (flushPeriodMs_ >= 1) flusher_ = std::thread(&ProcessCapture::flushLoop, this, flushPeriodMs_);
  error.clear();
  return true;
}

void ProcessCapture::stop() {
  // If the consumer cleared the flag first, the session has already ended and only the joins
  // remain.
  if (running_.exchange(false)) stopSession();
  closeAndJoin();
}

// Stops by name with a zero handle, so it also reaches a session this object never started. The
// status is ignored, as having no such session is the usual case at start.
void ProcessCapture::stopSession() {
  TraceProperties properties;
  ControlTraceW(0, sessionName_.c_str(), properties.get(), EVENT_TRACE_CONTROL_STOP);
}

void ProcessCapture::closeAndJoin() {
  // Closing comes before the join because it makes ProcessTrace return. Both callers get here with
  // running_ false, which lets the flusher leave its loop too.
  if (traceHandle_ != 0) CloseTrace(traceHandle_);
  if (consumer_.joinable()) consumer_.join();
  if (flusher_.joinable()) flusher_.join();
  sessionHandle_ = 0;
  traceHandle_ = 0;
}

void ProcessCapture::consume() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  TRACEHANDLE handle = traceHandle_;
  // Blocks for the life of the session, calling onRecord on this thread for each record.
  ProcessTrace(&handle, 1, nullptr, nullptr);
  if (!running_.exchange(false)) return;  // stop() ended the session
  try {
    Log::instance().write(Level::Warning, L"The kernel trace session " + sessionName_ +
                                              L" was stopped from outside Corvantis: no process events come "
                                              L"from it any more.");
    if (onStopped) onStopped();
  } catch (...) {
  }
}

void ProcessCapture::flushLoop(int periodMs) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  // No plain fallback is wanted: an empty timer makes armPeriodTimer return false, and the loop
  // sleeps instead.
  Handle timer = createPeriodTimer(false);
  TraceProperties properties;
  while (running_.load()) {
    // Hands over partly filled buffers, which would otherwise wait for the session's own flush
    // timer, up to 1 s after the second try.
    ControlTraceW(0, sessionName_.c_str(), properties.get(), EVENT_TRACE_CONTROL_FLUSH);
    // The timer fires once, so it is armed again each round; the period therefore runs from the
    // end of a flush. The 100 ms limit keeps a missed signal from holding up the join.
    if (armPeriodTimer(timer.get(), periodMs))
      WaitForSingleObject(timer.get(), 100);
    else
      Sleep(static_cast<DWORD>(periodMs));
  }
}

void WINAPI ProcessCapture::onRecord(PEVENT_RECORD record) {
  if (record == nullptr) return;
  auto* capture = static_cast<ProcessCapture*>(record->UserContext);
  if (capture == nullptr) return;
  // No exception may pass into the system code that called this function.
  try {
    capture->handleRecord(record);
  } catch (...) {
    logFirstFailure(eventExceptionLogged,
                    L"A process event could not be handled (an exception in the capture thread); the snapshot "
                    L"source covers it.");
  }
}

void ProcessCapture::handleRecord(PEVENT_RECORD record) {
  // Records still being delivered after stop() has cleared the flag are dropped here.
  if (!running_.load() || !isKernelProcessEvent(*record)) return;
  // Taken before the properties are read, so the decoding time does not shift it.
  double seenAt = steadyMilliseconds();
  std::optional<ProcessEvent> event =
      processEventFromKernel(readKernelProcessFields(systemTdh(), record), seenAt, nowFileTime());
  if (!event) return;
  onEvent_(*event);  // an empty function throws, and costs that one event like any other failure
}

}  // namespace corvantis
