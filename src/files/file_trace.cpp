/*
 * Turns kernel events about files and process starts into file changes and hands them to a sink of
 * callbacks. TraceSession owns the real-time session and two threads. One delivers records to
 * readKernelFileEvent, which copies the fields into a plain event; FileTraceState::handle then
 * uses the file objects and names it remembers to give a write, rename or deletion its path and
 * process. The other thread polls for losses and for a session that has vanished. When the session
 * ends without close being called, the sink is told, and TraceRestarter can reopen it from a
 * thread of its own or give up.
 */
#include "files/file_trace.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/process_capture.h"
#include "files/writers.h"

namespace corvantis {

const GUID kKernelFileProvider = {0xedd08927, 0x9cc4, 0x4e65, {0xb9, 0x70, 0xc2, 0x56, 0x0f, 0xb5, 0xc2, 0x89}};

namespace {

constexpr wchar_t kSessionName[] = L"Corvantis-FileCapture";
constexpr wchar_t kTestSessionName[] = L"Corvantis-FileCapture-Test";
constexpr wchar_t kTraceNamePrefix[] = L"Corvantis-FileCapture-Trace-";
// The longest session name taken from the environment; the buffer that reads it has one more place
// for the terminator.
constexpr std::size_t kTraceNameMax = 95;

constexpr USHORT kNameCreate = 10, kNameDelete = 11, kCreate = 12, kCleanup = 13, kWrite = 16, kDeletePath = 26,
                 kRenamePath = 27, kCreateNewFile = 30;
constexpr USHORT kProcessStart = 1;

constexpr std::uint32_t kDirectoryFile = 0x1;     // FILE_DIRECTORY_FILE
constexpr std::uint32_t kDeleteOnClose = 0x1000;  // FILE_DELETE_ON_CLOSE
constexpr std::uint32_t kPagingIo = 0x02 | 0x40;  // IRP_PAGING_IO, IRP_SYNCHRONOUS_PAGING_IO

// File names, file I/O, create, write, delete path, rename path, create new file.
constexpr ULONGLONG kFilteredKeywords = 0x1EB0;
constexpr ULONGLONG kUnfilteredKeywords = 0x1E90;  // without file I/O: no cleanups, far fewer events
constexpr ULONG kEventIdFilterType = 0x80000200;    // EVENT_FILTER_TYPE_EVENT_ID
constexpr USHORT kFilteredIds[] = {kNameCreate, kNameDelete, kCreate,     kCleanup,
                                   kWrite,      kDeletePath, kRenamePath, kCreateNewFile};
constexpr ULONG kRealTimeMsFlush = 0x110;  // real time + millisecond flush timer
constexpr ULONG kRealTime = 0x100;
constexpr ULONG kNoSuchSession = 4201;  // ERROR_WMI_INSTANCE_NOT_FOUND

std::atomic<bool> eventExceptionLogged{false};

// Payload fields have no guaranteed alignment, so they are copied out instead of read through a
// cast pointer. The caller has already checked the length.
std::uint64_t readU64(const unsigned char* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

std::uint32_t readU32(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

const TdhFunctions& systemTdh() {
  static const TdhFunctions functions{&TdhGetPropertySize, &TdhGetProperty};
  return functions;
}

std::wstring dosForm(const FileTraceSink& sink, const std::wstring& kernelPath) {
  if (kernelPath.empty()) return {};
  return sink.toDosPath ? sink.toDosPath(kernelPath) : ntPathToDosPath(kernelPath);
}

bool isExistingDirectory(const FileTraceSink& sink, const std::wstring& dosPath) {
  if (sink.isDirectory) return sink.isDirectory(dosPath);
  DWORD attributes = GetFileAttributesW(dosPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The one gate to the sink. A name that was never learned or could not be converted arrives here
// as an empty path and is dropped, so callers need not test for it.
void record(const FileTraceSink& sink, WatchChange kind, const std::wstring& path, const std::wstring& oldPath,
            std::uint32_t pid, bool uncertain, std::uint64_t eventTime) {
  if (path.empty() || !sink.recordChange) return;
  sink.recordChange(kind, path, oldPath, pid, uncertain, eventTime);
}

}  // namespace

// Reads up to the first NUL or the end of the payload, so an unterminated name cannot run past the
// record. An odd last byte is ignored: 7 bytes give at most 3 characters.
std::wstring readPayloadString(const unsigned char* pos, const unsigned char* end) {
  std::wstring text;
  if (pos == nullptr || end == nullptr || pos >= end) return text;
  std::size_t count = static_cast<std::size_t>(end - pos) / 2;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    wchar_t c = 0;
    std::memcpy(&c, pos + i * 2, 2);
    if (c == L'\0') break;
    text.push_back(c);
  }
  return text;
}

// Gives one key to the spellings of a directory that differ only in case or in final backslashes.
// Lookups and inserts in knownDirectories_ must both go through it.
std::wstring directoryKey(const std::wstring& name) {
  std::wstring key = toLower(name);
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

// Copies one record into an event that no longer points into the trace buffer. fieldsFit stays
// false when the payload is too short or the event is not handled here, and FileTraceState::handle
// then ignores it. The pid from the header is the process that raised the event; only a process
// start replaces it.
KernelFileEvent readKernelFileEvent(const TdhFunctions& tdh, PEVENT_RECORD record) {
  KernelFileEvent event;
  const EVENT_HEADER& header = record->EventHeader;
  if (IsEqualGUID(header.ProviderId, kKernelFileProvider))
    event.provider = TraceProvider::kernelFile;
  else if (IsEqualGUID(header.ProviderId, kKernelProcessProvider))
    event.provider = TraceProvider::kernelProcess;
  event.eventId = header.EventDescriptor.Id;
  event.pid = header.ProcessId;
  event.timestamp = static_cast<std::uint64_t>(header.TimeStamp.QuadPart);

  if (event.provider == TraceProvider::kernelProcess) {
    if (event.eventId != kProcessStart) return event;
    KernelProcessFields fields = readKernelProcessFields(tdh, record);
    if (fields.userDataLength < sizeof(std::uint32_t)) return event;
    event.fieldsFit = true;
    event.pid = fields.pid;  // the started process, not the one that reported it
    event.parentPid = fields.parentPid;
    event.createTime = fields.createTimeRead ? fields.createTime : 0;
    event.image = fields.image;
    return event;
  }
  if (event.provider != TraceProvider::kernelFile) return event;

  const auto* data = static_cast<const unsigned char*>(record->UserData);
  // A null payload counts as length 0, so the length tests below reject it before a field is read.
  const std::size_t length = data == nullptr ? 0 : record->UserDataLength;
  const unsigned char* end = data == nullptr ? nullptr : data + length;
  switch (event.eventId) {
    case kNameCreate:
    case kNameDelete:
      if (length < 8) break;
      event.fieldsFit = true;
      event.fileKey = readU64(data);
      if (event.eventId == kNameCreate) event.name = readPayloadString(data + 8, end);
      break;
    case kCreate:
    case kCreateNewFile:
      // irp, file object, issuing thread, create options, create attributes, share access, name
      if (length < 32) break;
      event.fieldsFit = true;
      // The irp takes bytes 0 to 7, the file object 8 to 15 and the thread 16 to 19, so the
      // options start at 20. Attributes at 24 and share access at 28 put the name at 32, which is
      // also the least length accepted.
      event.fileObject = readU64(data + 8);
      event.createOptions = readU32(data + 20);
      event.name = readPayloadString(data + 32, end);
      break;
    case kCleanup:
      if (length < 24) break;
      event.fieldsFit = true;
      event.fileObject = readU64(data + 8);
      event.fileKey = readU64(data + 16);
      break;
    case kWrite:
      // byte offset, irp, file object, file key, issuing thread, I/O size, I/O flags
      if (length < 32) break;
      event.fieldsFit = true;
      event.fileObject = readU64(data + 16);
      event.fileKey = readU64(data + 24);
      // The size and flags end at byte 44. A shorter record of at least 32 bytes still names its
      // file, but ioFieldsFit stays false and onWrite cannot call the write uncertain on their
      // account.
      if (length >= 44) {
        event.ioFieldsFit = true;
        event.ioSize = readU32(data + 36);
        event.ioFlags = readU32(data + 40);
      }
      break;
    case kDeletePath:
    case kRenamePath:
      // These fields are looked up by name through TDH, not at fixed offsets. Only the path is
      // required; the key and the object merely help to find the old name and the object's record.
      event.name = tdhStringProperty(tdh, record, L"FilePath");
      event.fieldsFit = !event.name.empty();
      tdhU64Property(tdh, record, L"FileKey", event.fileKey);
      tdhU64Property(tdh, record, L"FileObject", event.fileObject);
      break;
    default:
      break;
  }
  return event;
}

KernelFileEvent readKernelFileEvent(PEVENT_RECORD record) { return readKernelFileEvent(systemTdh(), record); }

void FileTraceState::clear() {
  fileObjects_.clear();
  fileNames_.clear();
  knownDirectories_.clear();
}

// Cleanup does not remove an object's record, so the maps are bounded here by dropping a whole map
// once it is over its limit. Names are then unknown until new create or name events arrive. This
// runs before the handlers, so no reference they hold into a map is invalidated by it.
void FileTraceState::applyLimits() {
  if (fileObjects_.size() > kObjectLimit) fileObjects_.clear();
  if (fileNames_.size() > kObjectLimit) fileNames_.clear();
  if (knownDirectories_.size() > kDirectoryLimit) knownDirectories_.clear();
}

// The name under the key wins because a rename updates it, while the object's record keeps the
// name it was opened with. After a.tmp is renamed to a.txt, a write through the same handle is
// therefore reported for a.txt. The result is empty when neither map knows the file.
std::wstring FileTraceState::currentName(std::uint64_t key, std::uint64_t object) const {
  auto name = fileNames_.find(key);
  if (name != fileNames_.end()) return name->second;
  auto found = fileObjects_.find(object);
  return found == fileObjects_.end() ? std::wstring() : found->second.name;
}

void FileTraceState::handle(const KernelFileEvent& event, const FileTraceSink& sink) {
  if (event.provider == TraceProvider::kernelProcess) {
    if (event.eventId == kProcessStart && event.fieldsFit && !event.image.empty() && sink.noteProcessStart)
      sink.noteProcessStart(event.pid, event.parentPid, event.image, event.createTime);
    return;
  }
  if (event.provider != TraceProvider::kernelFile) return;
  applyLimits();
  if (!event.fieldsFit) return;
  switch (event.eventId) {
    case kNameCreate:
      fileNames_[event.fileKey] = event.name;
      break;
    case kNameDelete:
      fileNames_.erase(event.fileKey);
      break;
    case kCreate:
    case kCreateNewFile:
      onCreate(event, sink);
      break;
    case kCleanup:
      onCleanup(event, sink);
      break;
    case kWrite:
      onWrite(event, sink);
      break;
    case kDeletePath:
    case kRenamePath:
      onDeleteOrRename(event, sink);
      break;
    default:
      break;
  }
}

// Reports new files and remembers each opened object for later events. With the filter on, a new
// delete-on-close file is reported as Created now and its deletion waits for the cleanup; without
// it, both are reported here, Created first.
void FileTraceState::onCreate(const KernelFileEvent& event, const FileTraceSink& sink) {
  const bool isDirectory = (event.createOptions & kDirectoryFile) != 0;
  const bool deleteOnClose = (event.createOptions & kDeleteOnClose) != 0;
  const bool other = event.pid != ownPid_;
  // Most creates open an existing file and record nothing: their names stay in kernel form.
  const bool recorded = event.eventId == kCreateNewFile || (deleteOnClose && !filtered_);
  if (!isDirectory && other && recorded) {
    const std::wstring dos = dosForm(sink, event.name);
    if (event.eventId == kCreateNewFile && !dos.empty()) {
      // A file deleted and made again within the pending time: the deletion comes first.
      std::uint32_t deletePid = 0;
      // A pending deletion that is taken here will carry the process that deleted the file, which
      // may differ from the one creating it now.
      if (sink.takePendingDelete && sink.takePendingDelete(dos, deletePid))
        record(sink, WatchChange::Deleted, dos, std::wstring(), deletePid, false, 0);
      record(sink, WatchChange::Created, dos, std::wstring(), event.pid, false, event.timestamp);
    }
    // Without the filter no cleanup arrives to report it later.
    if (deleteOnClose && !filtered_) record(sink, WatchChange::Deleted, dos, std::wstring(), event.pid, false, 0);
  }
  // Our own delete-on-close files are never reported, so they never wait for a cleanup either.
  const bool pending = deleteOnClose && filtered_ && other && !isDirectory;
  // The kernel can reuse a file object's address, so the whole record is overwritten. Flags left
  // from an earlier file would otherwise report a false deletion or settle the wrong path.
  FileObjectRecord& entry = fileObjects_[event.fileObject];
  entry = FileObjectRecord{event.name, event.pid, isDirectory, false, pending, event.pid,
                           pending ? event.name : std::wstring()};
}

// Completes what the earlier events of an object left open: a pending deletion goes to noteDelete
// and a certain write to settleNow. Each flag is cleared as it is used, so a repeated cleanup of
// the object reports nothing twice.
void FileTraceState::onCleanup(const KernelFileEvent& event, const FileTraceSink& sink) {
  auto found = fileObjects_.find(event.fileObject);
  if (found == fileObjects_.end()) return;
  FileObjectRecord& entry = found->second;
  if (entry.isDirectory) {
    // This is how directories become known by name; isDirectoryRename relies on it to recognise a
    // directory without asking the file system.
    knownDirectories_.insert(directoryKey(entry.name));
    return;
  }
  // Most cleanups end an object that was neither written nor deleted: nothing to convert.
  if (!entry.deletePending && !entry.written) return;
  auto named = fileNames_.find(event.fileKey);
  const std::wstring name = dosForm(sink, named != fileNames_.end() ? named->second : entry.name);
  if (entry.deletePending) {
    entry.deletePending = false;
    // The path given when the deletion was requested comes first, since the name under the key may
    // have changed or gone since then.
    const std::wstring path = entry.deletePath.empty() ? name : dosForm(sink, entry.deletePath);
    entry.deletePath.clear();
    if (!path.empty() && sink.noteDelete) sink.noteDelete(path, entry.deletePid, event.timestamp);
  }
  if (entry.written) {
    entry.written = false;
    if (!name.empty() && sink.settleNow) sink.settleNow(name);
  }
}

// Reports a write under the file's current name and marks the object for settling at cleanup.
// Writes to known directories, to files without a known name and by our own process are left out.
void FileTraceState::onWrite(const KernelFileEvent& event, const FileTraceSink& sink) {
  // A write of 4096 bytes with flags 0 is certain. The same write with flag 0x02 or 0x40, or a
  // write of 0 bytes, does not prove that this process changed the content at this moment.
  bool uncertain = event.ioFieldsFit && ((event.ioFlags & kPagingIo) != 0 || event.ioSize == 0);
  const std::wstring name = currentName(event.fileKey, event.fileObject);
  auto found = fileObjects_.find(event.fileObject);
  FileObjectRecord* entry = found == fileObjects_.end() ? nullptr : &found->second;
  if (entry != nullptr && entry->isDirectory) return;
  std::uint32_t pid = event.pid;
  // When pid 4 writes to an object opened by pid 1200, the change is recorded for 1200 as
  // uncertain. The own-process test below comes after this replacement, so pages written out for
  // our own files are dropped too.
  if (pid <= 4 && entry != nullptr) {
    // The System process writes pages out for the process that opened the file.
    pid = entry->pid;
    uncertain = true;
  }
  if (name.empty() || pid == ownPid_) return;
  record(sink, WatchChange::Written, dosForm(sink, name), std::wstring(), pid, uncertain, 0);
  // Only a certain write asks for settling, so a late page write does not make the next cleanup
  // settle the file again.
  if (!uncertain && entry != nullptr) entry->written = true;
}

// Tests both names, the cheap ways first: a final backslash, then the directories seen at cleanup,
// then the file system. The last test matters most without the filter, when no cleanup fills
// knownDirectories_. The new name is tried as well because the old one has usually gone from the
// disk by now.
bool FileTraceState::isDirectoryRename(const std::wstring& oldName, const std::wstring& newName,
                                       const FileTraceSink& sink) const {
  for (const std::wstring* name : {&oldName, &newName}) {
    if (name->empty()) continue;
    if (name->back() == L'\\') return true;
    if (knownDirectories_.count(directoryKey(*name)) != 0) return true;
    const std::wstring dos = dosForm(sink, *name);
    if (FileProbes::isDrivePath(dos) && isExistingDirectory(sink, dos)) return true;
  }
  return false;
}

void FileTraceState::onDeleteOrRename(const KernelFileEvent& event, const FileTraceSink& sink) {
  if (event.pid == ownPid_) return;
  // Read before the rename below stores the new name under the same key; afterwards the previous
  // path could no longer be found there.
  const std::wstring oldName = currentName(event.fileKey, event.fileObject);
  auto found = fileObjects_.find(event.fileObject);
  if (found != fileObjects_.end() && found->second.isDirectory) {
    if (event.eventId == kRenamePath) fileNames_[event.fileKey] = event.name;
    return;
  }
  if (event.eventId == kRenamePath) {
    if (!isDirectoryRename(oldName, event.name, sink)) {
      record(sink, WatchChange::Renamed, dosForm(sink, event.name), dosForm(sink, oldName), event.pid, false, 0);
    }
    // Stored for directory renames as well, and even when nothing was recorded, so that later
    // events with this key use the new name.
    fileNames_[event.fileKey] = event.name;
    return;
  }
  if (!filtered_) {
    record(sink, WatchChange::Deleted, dosForm(sink, event.name), std::wstring(), event.pid, false, 0);
    return;
  }
  // Reported at cleanup, through the pending deletions.
  FileObjectRecord& entry = fileObjects_[event.fileObject];
  if (entry.name.empty()) entry.name = event.name;
  // Only marked here. onCleanup reports it with the process kept in deletePid, which need not be
  // the one that opened the file.
  entry.deletePending = true;
  entry.deletePid = event.pid;
  entry.deletePath = event.name;
}

// Outside test mode the given name is ignored. In test mode it is used only if it starts with the
// 28-character prefix and has at least one more character, so 29 to 95 characters in all; anything
// else gives the fixed test name.
std::wstring fileTraceSessionName(bool testMode, const std::wstring* traceSession) {
  if (!testMode) return kSessionName;
  if (traceSession != nullptr && traceSession->size() > std::wcslen(kTraceNamePrefix) &&
      traceSession->size() <= kTraceNameMax && traceSession->compare(0, std::wcslen(kTraceNamePrefix), kTraceNamePrefix) == 0)
    return *traceSession;
  return kTestSessionName;
}

// Worked out once, on the first call; a later change of the environment variable has no effect in
// this process.
const std::wstring& fileTraceSessionName() {
  static const std::wstring name = [] {
    if (!hasDataDirOverride()) return fileTraceSessionName(false, nullptr);
    wchar_t buffer[kTraceNameMax + 1] = {};
    DWORD length = GetEnvironmentVariableW(L"CORVANTIS_TRACE_SESSION", buffer, kTraceNameMax + 1);
    if (length == 0 || length > kTraceNameMax) return fileTraceSessionName(true, nullptr);  // missing or too long
    std::wstring value(buffer, length);
    return fileTraceSessionName(true, &value);
  }();
  return name;
}

TraceSession::TraceSession(FileTraceSink sink, std::wstring sessionName)
    : sink_(std::move(sink)),
      sessionName_(std::move(sessionName)),
      ownPid_(GetCurrentProcessId()),
      state_(ownPid_, false) {}

TraceSession::~TraceSession() {
  const bool hadSession = sessionHandle_ != 0;
  stopConsuming();
  // stop works by session name, not by handle. An object that never started a session must not
  // call it, or it would end one of the same name that belongs to someone else.
  if (hadSession) stop();
  close();
}

// Starts the session, enables the providers, opens the consumer and only then starts the threads.
// On failure it returns false with the reason set, and a session already started is stopped again.
// It can be called again to reopen, but not from this object's own threads, because close joins
// them.
bool TraceSession::open(std::wstring& reason) {
  close();  // a previous consumer is finished before the maps are touched
  state_.clear();
  stop();  // a session of our name that a crashed run left behind

  TRACEHANDLE session = 0;
  ULONG status = ERROR_SUCCESS;
  // Any failure of the millisecond flush timer leads to one more try with the ordinary timer; the
  // reason reports the status of the second try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TraceProperties properties;
    EVENT_TRACE_PROPERTIES* p = properties.get();
    p->BufferSize = 256;  // KB
    p->MinimumBuffers = 32;
    p->MaximumBuffers = 256;
    p->LogFileMode = attempt == 0 ? kRealTimeMsFlush : kRealTime;
    p->FlushTimer = attempt == 0 ? 10 : 1;  // 10 ms, then 1 s
    status = StartTraceW(&session, sessionName_.c_str(), p);
    if (status == ERROR_SUCCESS) break;
  }
  if (status != ERROR_SUCCESS) {
    reason = L"StartTrace failed (" + std::to_wstring(status) + L")";
    return false;
  }
  sessionHandle_ = session;

  // The kernel drops every Kernel-File event but the eight ids handled here.
  std::vector<unsigned char> filter(4 + sizeof(kFilteredIds), 0);
  // The filter is laid out by hand: byte 0 is the direction, byte 1 stays zero, bytes 2 and 3 hold
  // the count and the ids follow from byte 4. Eight ids of 2 bytes make 20 bytes in all.
  filter[0] = 1;  // filter in
  const USHORT count = static_cast<USHORT>(sizeof(kFilteredIds) / sizeof(kFilteredIds[0]));
  std::memcpy(filter.data() + 2, &count, sizeof(count));
  std::memcpy(filter.data() + 4, kFilteredIds, sizeof(kFilteredIds));
  EVENT_FILTER_DESCRIPTOR descriptor{};
  descriptor.Ptr = reinterpret_cast<ULONGLONG>(filter.data());
  descriptor.Size = static_cast<ULONG>(filter.size());
  descriptor.Type = kEventIdFilterType;
  ENABLE_TRACE_PARAMETERS parameters{};
  parameters.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
  parameters.EnableFilterDesc = &descriptor;
  parameters.FilterDescCount = 1;
  ULONG enabled = EnableTraceEx2(session, &kKernelFileProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5,
                                 kFilteredKeywords, 0, 0, &parameters);
  const bool filtered = enabled == ERROR_SUCCESS;
  if (!filtered) {
    enabled = EnableTraceEx2(session, &kKernelFileProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5,
                             kUnfilteredKeywords, 0, 0, nullptr);
    if (enabled != ERROR_SUCCESS) {
      reason = L"EnableTraceEx2 failed (" + std::to_wstring(enabled) + L")";
      stop();
      sessionHandle_ = 0;
      return false;
    }
  }
  // Must be set before the consumer starts, since it decides whether deletions are reported at
  // once or wait for a cleanup. Waiting without the filter would lose them.
  state_.setFiltered(filtered);
  EnableTraceEx2(session, &kKernelProcessProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, TRACE_LEVEL_INFORMATION,
                 0x10, 0, 0, nullptr);  // process starts name the writers; the file events work without

  TRACEHANDLE trace = openRealTimeTrace(sessionName_, &TraceSession::onTraceEvent, this, reason);
  if (trace == INVALID_PROCESSTRACE_HANDLE) {
    stop();
    sessionHandle_ = 0;
    return false;
  }

  traceHandle_.store(trace);
  // Set before the threads start: onTraceEvent drops records while it is false, and
  // pollTraceStatistics would leave at once.
  consuming_.store(true);
  consumer_ = std::thread(&TraceSession::consume, this, trace);
  statistics_ = std::thread(&TraceSession::pollTraceStatistics, this);
  reason.clear();
  return true;
}

void TraceSession::stop() {
  TraceProperties properties;
  ControlTraceW(0, sessionName_.c_str(), properties.get(),
                EVENT_TRACE_CONTROL_STOP);
}

// Ends the consumer and waits for both threads, so nothing touches state_ afterwards. It must not
// run on either of them, for a thread cannot join itself; stoppedFromOutside is called on one of
// them, so its receiver has to leave the reopening to another thread.
void TraceSession::close() {
  // Whatever ends the consumer now was asked for, so it is never taken for a stop from outside.
  consuming_.store(false);
  TRACEHANDLE trace = traceHandle_.exchange(INVALID_PROCESSTRACE_HANDLE);
  if (trace != INVALID_PROCESSTRACE_HANDLE) CloseTrace(trace);
  if (consumer_.joinable()) consumer_.join();
  if (statistics_.joinable()) statistics_.join();
  sessionHandle_ = 0;
}

void TraceSession::consume(TRACEHANDLE handle) {
  // Blocks for as long as events are delivered and returns when the trace is closed or the session
  // ends.
  ProcessTrace(&handle, 1, nullptr, nullptr);
  closeTrace();
}

void TraceSession::closeTrace() {
  // The consumer and the statistics thread can both notice the end. The exchange lets only one of
  // them go on, so the warning and the callback come once.
  if (!consuming_.exchange(false)) return;  // the owner ended it
  TRACEHANDLE trace = traceHandle_.exchange(INVALID_PROCESSTRACE_HANDLE);
  if (trace != INVALID_PROCESSTRACE_HANDLE) CloseTrace(trace);
  // This runs at the bottom of a thread, where an escaping exception would end the process.
  try {
    Log::instance().write(Level::Warning, L"Files: the kernel trace session " + sessionName_ +
                                              L" was stopped from outside Corvantis: no file events come from it "
                                              L"any more.");
    if (sink_.stoppedFromOutside) sink_.stoppedFromOutside();
  } catch (...) {
  }
}

void TraceSession::pollTraceStatistics() {
  while (consuming_.load()) {
    // Waits about 2 seconds between queries in steps of 100 ms, so that close does not have to
    // wait the full time for this thread.
    for (int slice = 0; slice < 20 && consuming_.load(); ++slice) Sleep(100);
    if (!consuming_.load()) break;
    TraceProperties properties;
    ULONG status = ControlTraceW(0, sessionName_.c_str(), properties.get(),
                                 EVENT_TRACE_CONTROL_QUERY);
    if (status == ERROR_SUCCESS && sink_.lostEvents) {
      sink_.lostEvents(properties.get()->EventsLost, properties.get()->RealTimeBuffersLost);
    }
    // The session may be gone while ProcessTrace has not returned yet; closing the trace from here
    // lets the consumer finish.
    if (status == kNoSuchSession && consuming_.load()) closeTrace();
  }
}

void WINAPI TraceSession::onTraceEvent(PEVENT_RECORD record) {
  if (record == nullptr) return;
  auto* session = static_cast<TraceSession*>(record->UserContext);
  if (session == nullptr || !session->consuming_.load()) return;
  // Exceptions are stopped here because they must not pass through the system code that calls this
  // function. The event is lost and the trace goes on.
  try {
    session->state_.handle(readKernelFileEvent(record), session->sink_);
  } catch (...) {
    logFirstFailure(eventExceptionLogged,
                    L"Files: a kernel file event could not be handled (an exception in the trace thread).");
  }
}

TraceRestarter::TraceRestarter(TraceRestartSink sink, std::array<int, 3> waitsMs)
    : sink_(std::move(sink)), waitsMs_(waitsMs) {}

TraceRestarter::~TraceRestarter() { stop(); }

// Ends an earlier watchdog first, since assigning to a joinable thread would end the process. A
// request made before start is forgotten.
void TraceRestarter::start() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    requested_ = false;
  }
  thread_ = std::thread(&TraceRestarter::watchdog, this);
}

// Only sets a flag and returns, so the trace's own threads can call it while the watchdog does the
// joining and reopening. Several requests before the watchdog wakes count as one.
void TraceRestarter::requestRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_ = true;
  wake_.notify_all();
}

// Waits for the watchdog, including a sink call in progress. It must not be called from a sink
// callback, nor with a lock held that such a callback needs.
void TraceRestarter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TraceRestarter::watchdog() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !running_ || requested_; });
      if (!running_) return;
      // Cleared before the restart begins, so a session that stops again during it leads to
      // another round.
      requested_ = false;
    }
    const std::uint64_t now = sink_.nowMs ? sink_.nowMs() : GetTickCount64();
    const bool allowed = guard_.noteStop(now);
    try {
      restartTrace(allowed);
    } catch (...) {
    }
  }
}

// Tries to reopen after each wait in turn until one try succeeds; when not allowed, it goes
// straight to giving up. If stop is called meanwhile, it returns without calling reopened, givenUp
// or restartEnds.
void TraceRestarter::restartTrace(bool allowed) {
  if (sink_.restartBegins) sink_.restartBegins();
  bool reopened = false;
  if (allowed) {
    for (int wait : waitsMs_) {
      {
        // Waiting on the condition instead of sleeping lets stop cut the wait short. The lock is
        // released before reopen, which may take long.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return !running_; })) return;
      }
      if (sink_.reopen && sink_.reopen()) {
        reopened = true;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because stop may have been called while reopen ran; the result is then not
    // announced.
    if (!running_) return;
  }
  if (reopened) {
    if (sink_.reopened) sink_.reopened();
    Log::instance().write(Level::Success, L"Files: kernel file tracing active again.");
  } else {
    Log::instance().write(
        Level::Warning,
        std::wstring(L"Files: kernel file tracing ") +
            (allowed ? L"could not be started again"
                     : L"was stopped three times within ten minutes and is not started again") +
            L". Until monitoring restarts, file changes come from a folder watch on every fixed drive: without the "
            L"program that made them, and a file deleted right after it was written is not kept.");
    if (sink_.givenUp) sink_.givenUp();
  }
  if (sink_.restartEnds) sink_.restartEnds();
}

}  // namespace corvantis
