#include "engine/process_control.h"

#include <winternl.h>
// after windows.h and winternl.h
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/file_identity.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/control_gate.h"

namespace corvantis {

namespace {

constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemProcessIdInformation = 88;
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessCommandLineInformation = 60;
constexpr std::size_t kSnapshotStartBytes = 1048576;
constexpr ULONG kCommandLineFirstBytes = 4096;
constexpr ULONG kCommandLineMinRetryBytes = 6144;
constexpr ULONG kCommandLineMaxBytes = 1048576;
constexpr int kDescendantPasses = 5;

// The head of one SYSTEM_PROCESS_INFORMATION record (64-bit layout); the system headers leave
// these fields out.
struct ProcessRecord {
  ULONG nextEntryOffset;
  ULONG numberOfThreads;
  LARGE_INTEGER workingSetPrivateSize;
  ULONG hardFaultCount;
  ULONG numberOfThreadsHighWatermark;
  ULONGLONG cycleTime;
  LARGE_INTEGER createTime;
  LARGE_INTEGER userTime;
  LARGE_INTEGER kernelTime;
  UNICODE_STRING imageName;
  LONG basePriority;
  HANDLE uniqueProcessId;
  HANDLE inheritedFromUniqueProcessId;
  ULONG handleCount;
  ULONG sessionId;
};
static_assert(offsetof(ProcessRecord, sessionId) == 0x64, "SYSTEM_PROCESS_INFORMATION.SessionId");

// SYSTEM_PROCESS_ID_INFORMATION: 24 bytes.
struct ProcessIdRecord {
  HANDLE processId;
  UNICODE_STRING imageName;
};

// PROCESS_BASIC_INFORMATION with its real field names: 48 bytes.
struct BasicRecord {
  LONG exitStatus;
  PVOID pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};
static_assert(sizeof(BasicRecord) == 48 || sizeof(void*) == 4, "PROCESS_BASIC_INFORMATION is 48 bytes");

using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using QueryInformationThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using GetNextThread = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes, ULONG flags,
                                   PHANDLE next);

constexpr ULONG kThreadBasicInformation = 0;
constexpr ULONG kThreadSuspendCount = 35;  // THREADINFOCLASS ThreadSuspendCount (Windows 8.1 and later)
constexpr LONG kStatusNoMoreEntries = static_cast<LONG>(0x8000001A);
constexpr LONG kStatusPending = 0x103;  // the exit status of a thread that has not ended

// THREAD_BASIC_INFORMATION (64-bit layout); the system headers leave it out.
struct ThreadBasicRecord {
  LONG exitStatus;
  PVOID tebBaseAddress;
  CLIENT_ID clientId;
  ULONG_PTR affinityMask;
  LONG priority;
  LONG basePriority;
};

struct NtFunctions {
  NtProcessFunction suspend = nullptr;
  NtProcessFunction resume = nullptr;
  QuerySystemInformation querySystem = nullptr;
  QueryInformationProcess queryProcess = nullptr;
  QueryInformationThread queryThread = nullptr;
  GetNextThread nextThread = nullptr;
  QueryObject queryObject = nullptr;
};

// Looked up once per process; a missing function stays missing.
const NtFunctions& ntFunctions() {
  static const NtFunctions functions = [] {
    NtFunctions found;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return found;
    found.suspend = reinterpret_cast<NtProcessFunction>(GetProcAddress(ntdll, "NtSuspendProcess"));
    found.resume = reinterpret_cast<NtProcessFunction>(GetProcAddress(ntdll, "NtResumeProcess"));
    found.querySystem = reinterpret_cast<QuerySystemInformation>(GetProcAddress(ntdll, "NtQuerySystemInformation"));
    found.queryProcess =
        reinterpret_cast<QueryInformationProcess>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
    found.queryThread = reinterpret_cast<QueryInformationThread>(GetProcAddress(ntdll, "NtQueryInformationThread"));
    found.nextThread = reinterpret_cast<GetNextThread>(GetProcAddress(ntdll, "NtGetNextThread"));
    found.queryObject = reinterpret_cast<QueryObject>(GetProcAddress(ntdll, "NtQueryObject"));
    return found;
  }();
  return functions;
}

DWORD statusToError(LONG status) { return RtlNtStatusToDosError(status); }

std::uint64_t fileTimeNumber(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool isOwnOrSystemPid(std::uint32_t pid) { return pid <= 4 || pid == GetCurrentProcessId(); }

bool refuse() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

// The system folder lower-cased with a final backslash, read once.
const std::wstring& systemFolderPrefix() {
  static const std::wstring prefix = [] {
    std::array<wchar_t, MAX_PATH + 1> buffer{};
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::wstring();
    std::wstring folder = toLower(std::wstring(buffer.data(), length));
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
  }();
  return prefix;
}

constexpr std::array<const wchar_t*, 15> kProtectedNames = {
    L"smss.exe",    L"csrss.exe",       L"wininit.exe", L"winlogon.exe", L"services.exe",
    L"lsass.exe",   L"lsaiso.exe",      L"svchost.exe", L"dwm.exe",      L"fontdrvhost.exe",
    L"conhost.exe", L"werfault.exe",    L"logonui.exe", L"userinit.exe", L"sihost.exe"};

// Snapshot buffers: 32-byte aligned, zero-filled, grown on demand. Each call borrows one and gives
// it back, so a poller reuses its buffer every few milliseconds. Not thread_local: this
// toolchain's thread-exit destructors may run after the thread's storage is gone, which crashed
// every thread that had taken a snapshot when it ended.
struct alignas(32) SnapshotBlock {
  unsigned char bytes[32];
};
using SnapshotBuffer = std::vector<SnapshotBlock>;

class SnapshotBufferLease {
 public:
  SnapshotBufferLease() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      if (!pool().empty()) {
        buffer_ = std::move(pool().back());
        pool().pop_back();
      }
    }
    if (!buffer_) buffer_ = std::make_unique<SnapshotBuffer>(kSnapshotStartBytes / sizeof(SnapshotBlock), SnapshotBlock{});
  }
  ~SnapshotBufferLease() {
    std::lock_guard<std::mutex> lock(mutex());
    pool().push_back(std::move(buffer_));
  }
  SnapshotBufferLease(const SnapshotBufferLease&) = delete;
  SnapshotBufferLease& operator=(const SnapshotBufferLease&) = delete;
  SnapshotBuffer& get() { return *buffer_; }

 private:
  // Never destroyed: a thread may still take a snapshot while the process ends.
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::unique_ptr<SnapshotBuffer>>& pool() {
    static auto* p = new std::vector<std::unique_ptr<SnapshotBuffer>>;
    return *p;
  }
  std::unique_ptr<SnapshotBuffer> buffer_;
};

struct Pair {
  std::uint32_t pid;
  std::uint64_t createTime;
};

// The suspend count of one open thread: read as it is where the system tells it, else by a
// suspend and a resume that cancel out. -1 when it cannot be read.
int threadSuspendCount(HANDLE thread) {
  if (QueryInformationThread query = ntFunctions().queryThread) {
    ULONG count = 0;
    if (query(thread, kThreadSuspendCount, &count, sizeof(count), nullptr) >= 0) return static_cast<int>(count);
  }
  const DWORD previous = SuspendThread(thread);
  if (previous == static_cast<DWORD>(-1)) return -1;
  ResumeThread(thread);
  return static_cast<int>(previous);
}

// What one query tells of an open thread: its id (0 when it cannot be read) and whether it ended.
// A thread that ended stays listed while a handle to it is open (its creator's, often), and counts
// for nothing: it has no suspension left to make or take back.
struct ThreadState {
  std::uint32_t id = 0;
  bool ended = false;
};

ThreadState threadState(HANDLE thread) noexcept {
  ThreadBasicRecord record{};
  QueryInformationThread query = ntFunctions().queryThread;
  if (query == nullptr || query(thread, kThreadBasicInformation, &record, sizeof(record), nullptr) < 0) return {};
  return {static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(record.clientId.UniqueThread)),
          record.exitStatus != kStatusPending};
}

// The count of a thread that has not ended (or whose end cannot be read: a handle opened without
// query rights); -1 for one that has, or whose count cannot be read.
int runningThreadCount(HANDLE thread) {
  return threadState(thread).ended ? -1 : threadSuspendCount(thread);
}

// Keeps the lowest count seen; true once a thread runs (nothing lower can follow).
bool noteCount(int count, int& lowest) {
  if (count < 0) return false;
  if (lowest < 0 || count < lowest) lowest = count;
  return lowest == 0;
}

constexpr int kThreadsNotListed = -2;

// The lowest suspend count among the threads of a process opened with PROCESS_QUERY_INFORMATION,
// its threads listed through the handle; -1 when it has none that could be read, and
// kThreadsNotListed when the system does not list them this way (too old, or access refused).
int lowestCountThroughHandle(HANDLE process) {
  GetNextThread next = ntFunctions().nextThread;
  if (next == nullptr) return kThreadsNotListed;
  int lowest = -1;
  Handle thread;
  for (bool first = true;; first = false) {
    HANDLE following = nullptr;
    const LONG status =
        next(process, thread.get(), THREAD_QUERY_LIMITED_INFORMATION | THREAD_SUSPEND_RESUME, 0, 0, &following);
    if (status < 0) return first && status != kStatusNoMoreEntries ? kThreadsNotListed : lowest;
    thread.reset(following);
    if (noteCount(runningThreadCount(thread.get()), lowest)) return lowest;
  }
}

// The same from a snapshot of every thread of the system: far slower (the whole system is listed
// for each process), for when the handle cannot list them.
int lowestCountFromSnapshot(std::uint32_t pid) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int lowest = -1;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    Handle thread(OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (!thread) thread.reset(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (thread && noteCount(runningThreadCount(thread.get()), lowest)) break;
  }
  return lowest;
}

int lowestCountOf(HANDLE process, std::uint32_t pid) {
  const int lowest = process != nullptr ? lowestCountThroughHandle(process) : kThreadsNotListed;
  return lowest != kThreadsNotListed ? lowest : lowestCountFromSnapshot(pid);
}

// The thread's id and count; unknown when either cannot be read or the thread ended (`ended` then
// says so).
ThreadProbe probeOf(HANDLE thread, bool* ended = nullptr) noexcept {
  const ThreadState state = threadState(thread);
  if (ended != nullptr) *ended = state.ended;
  const int count = state.id != 0 && !state.ended ? threadSuspendCount(thread) : -1;
  if (count < 0) return ThreadProbe();
  return ThreadProbe{state.id, static_cast<std::uint32_t>(count)};
}

}  // namespace

ThreadProbe probeFirstThread(HANDLE process, Handle* keep) noexcept {
  GetNextThread next = ntFunctions().nextThread;
  if (next == nullptr || process == nullptr) return ThreadProbe();
  // The first listed thread that has not ended: a reader after an end of the program takes "its
  // thread ended" to mean the process ran.
  Handle thread;
  for (;;) {
    HANDLE following = nullptr;
    if (next(process, thread.get(), THREAD_QUERY_LIMITED_INFORMATION | THREAD_SUSPEND_RESUME, 0, 0, &following) < 0) {
      return ThreadProbe();
    }
    thread.reset(following);
    bool ended = false;
    const ThreadProbe probe = probeOf(thread.get(), &ended);
    if (ended) continue;
    if (keep != nullptr && probe.known()) *keep = std::move(thread);
    return probe;
  }
}

int probedThreadCount(std::uint32_t pid, const ThreadProbe& probe) noexcept {
  if (!probe.known() || pid == GetCurrentProcessId()) return -1;
  const Handle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION | THREAD_SUSPEND_RESUME, FALSE, probe.thread));
  if (!thread || GetProcessIdOfThread(thread.get()) != pid) return -1;
  const ThreadState state = threadState(thread.get());
  return state.id != 0 && !state.ended ? threadSuspendCount(thread.get()) : -1;
}

std::uint64_t createTimeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return fileTimeNumber(created);
}

bool plausibleCreateTime(std::uint64_t createTime, std::uint64_t now) {
  return createTime != kPlaceholderCreateTime && createTime <= now;
}

bool enableDebugPrivilege() { return enablePrivilege(SE_DEBUG_NAME); }

Handle openProcessChecked(std::uint32_t pid, DWORD access, std::uint64_t createTime) {
  if (createTime == kPlaceholderCreateTime) {
    SetLastError(ERROR_NOT_FOUND);
    return Handle();
  }
  if (createTime != 0) access |= PROCESS_QUERY_LIMITED_INFORMATION;
  Handle process(OpenProcess(access, FALSE, pid));
  if (!process) return Handle();
  if (createTime != 0 && createTimeOf(process.get()) != createTime) {
    process.reset();
    SetLastError(ERROR_NOT_FOUND);
    return Handle();
  }
  return process;
}

bool callNtProcessFunction(NtProcessFunction function, Handle process) {
  LONG status = function(process.get());
  process.reset();
  if (status < 0) {
    SetLastError(statusToError(status));
    return false;
  }
  return true;
}

bool suspendProcess(std::uint32_t pid, std::uint64_t createTime) {
  NtProcessFunction suspend = ntFunctions().suspend;
  if (suspend == nullptr || isOwnOrSystemPid(pid)) return refuse();
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return false;
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  return callNtProcessFunction(suspend, std::move(process));
}

bool resumeProcess(std::uint32_t pid, std::uint64_t createTime) {
  NtProcessFunction resume = ntFunctions().resume;
  if (resume == nullptr || pid <= 4) return refuse();
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return false;
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  return callNtProcessFunction(resume, std::move(process));
}

int lowestThreadSuspendCount(std::uint32_t pid) {
  if (pid == GetCurrentProcessId()) return -1;  // suspending its own threads could stop the caller
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  return lowestCountOf(process.get(), pid);
}

namespace {

bool callOnHandle(NtProcessFunction function, HANDLE process) {
  if (function == nullptr) return refuse();
  LONG status = function(process);
  if (status < 0) {
    SetLastError(statusToError(status));
    return false;
  }
  return true;
}

}  // namespace

bool suspendProcessHandle(HANDLE process) {
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  return callOnHandle(ntFunctions().suspend, process);
}

bool resumeProcessHandle(HANDLE process) {
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  return callOnHandle(ntFunctions().resume, process);
}

namespace {

constexpr DWORD kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION;

// Suspends each thread of the process once, in the order the system lists them, adding it to
// `threads`; false when the listing failed (`refusedAtStart` then has the status of a listing
// refused at its start). One walk is enough: a thread is created at the end of its process's list,
// so one that a thread not suspended yet creates meanwhile comes later in the same walk, and once
// the walk is through, every thread there is is suspended and none of them can create another.
// `first`, when given, is the first thread the listing names that had not ended (probeFirstThread),
// opened already: those before it have nothing left to suspend.
bool suspendEachThread(HANDLE process, std::vector<Handle>& threads, LONG& refusedAtStart, Handle first) {
  GetNextThread next = ntFunctions().nextThread;
  refusedAtStart = 0;
  Handle passed;           // the listing's place when it names a thread that ended meanwhile
  HANDLE place = nullptr;  // the thread the next step of the listing follows
  for (;;) {
    Handle thread;
    if (first) {
      thread = std::move(first);
    } else {
      HANDLE following = nullptr;
      const LONG status = next(process, place, kThreadAccess, 0, 0, &following);
      if (status == kStatusNoMoreEntries) return true;
      if (status < 0) {
        if (place == nullptr) refusedAtStart = status;
        SetLastError(statusToError(status));
        return false;
      }
      thread.reset(following);
    }
    place = thread.get();
    if (SuspendThread(place) == static_cast<DWORD>(-1)) {
      // A thread that ended meanwhile has nothing to suspend; any other refusal fails the freeze.
      DWORD code = STILL_ACTIVE;
      if (!GetExitCodeThread(place, &code) || code == STILL_ACTIVE) return false;
      passed = std::move(thread);
      continue;
    }
    threads.push_back(std::move(thread));
  }
}

}  // namespace

Suspension Suspension::of(HANDLE process, Handle firstThread) {
  Suspension made;
  const ControlPass pass;
  if (!pass) {
    refusedByControlGate();
    return made;
  }
  if (ntFunctions().nextThread != nullptr) {
    LONG refusedAtStart = 0;
    const bool listed = suspendEachThread(process, made.threads_, refusedAtStart, std::move(firstThread));
    if (listed && !made.threads_.empty()) return made;
    if (refusedAtStart == 0) {
      // Failed part-way, or no thread left to suspend (the process is ending): nothing stays done.
      const DWORD error = listed ? ERROR_INVALID_HANDLE : GetLastError();
      made.undo();
      made = Suspension();
      SetLastError(error);
      return made;
    }
  }
  // A handle that may not list the threads: the whole process as one.
  NtProcessFunction suspend = ntFunctions().suspend;
  if (suspend == nullptr) {
    refuse();
    return made;
  }
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, PROCESS_SUSPEND_RESUME, FALSE, 0)) {
    return made;
  }
  Handle whole(own);
  if (!callOnHandle(suspend, whole.get())) return made;
  made.process_ = std::move(whole);
  return made;
}

bool Suspension::resume() {
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  return takeBack();
}

bool Suspension::undo() { return takeBack(); }

ThreadProbe Suspension::probe() const noexcept {
  for (const Handle& thread : threads_) {
    bool ended = false;
    const ThreadProbe probe = probeOf(thread.get(), &ended);
    if (!ended) return probe;
  }
  return ThreadProbe();
}

bool Suspension::takeBack() {
  bool every = true;
  DWORD error = 0;
  if (process_) {
    if (callOnHandle(ntFunctions().resume, process_.get())) {
      process_.reset();
    } else {
      every = false;
      error = GetLastError();
    }
  }
  std::vector<Handle> left;
  for (Handle& thread : threads_) {
    if (ResumeThread(thread.get()) != static_cast<DWORD>(-1)) continue;
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeThread(thread.get(), &code) && code != STILL_ACTIVE) continue;  // ended: nothing to take back
    if (error == 0) error = GetLastError();
    every = false;
    left.push_back(std::move(thread));
  }
  threads_ = std::move(left);
  if (!every) SetLastError(error != 0 ? error : ERROR_GEN_FAILURE);
  return every;
}

bool terminateProcess(std::uint32_t pid, bool tree, std::uint64_t createTime) {
  if (isOwnOrSystemPid(pid)) return refuse();
  DWORD error = 0;
  Handle process = openProcessChecked(pid, PROCESS_TERMINATE, createTime);
  if (!process) {
    // With an identity, the process that had it is gone or out of reach: nothing to end.
    if (createTime != 0) return false;
    error = GetLastError();
  }

  if (tree) terminateDescendants(pid, createTime != 0 ? createTime : processCreateTime(pid));

  if (process) {
    if (TerminateProcess(process.get(), 1)) return true;
    error = GetLastError();
  }
  SetLastError(error);
  return false;
}

void terminateDescendants(std::uint32_t rootPid, std::uint64_t rootCreateTime) {
  std::vector<Pair> ended;
  std::vector<ProcessSnapshot::Entry> snapshot;
  for (int pass = 0; pass < kDescendantPasses; ++pass) {
    if (!ProcessSnapshot::take(snapshot)) return;
    std::unordered_map<std::uint32_t, std::uint64_t> createTimes;
    for (const auto& entry : snapshot) createTimes[entry.pid] = entry.createTime;

    // Ended members stay in the tree: their children still name them as parent.
    std::vector<Pair> treeMembers{{rootPid, rootCreateTime}};
    treeMembers.insert(treeMembers.end(), ended.begin(), ended.end());
    std::vector<Pair> found;
    auto known = [&](std::uint32_t pid, std::uint64_t createTime) {
      auto same = [&](const Pair& p) { return p.pid == pid && p.createTime == createTime; };
      return std::any_of(found.begin(), found.end(), same) || std::any_of(ended.begin(), ended.end(), same);
    };
    for (std::size_t i = 0; i < treeMembers.size(); ++i) {
      const Pair member = treeMembers[i];
      auto current = createTimes.find(member.pid);
      bool usable = current == createTimes.end() || member.createTime == 0 || current->second == member.createTime;
      if (!usable) continue;  // the id went to another process
      for (const auto& entry : snapshot) {
        if (entry.parentPid != member.pid || entry.pid == member.pid || entry.pid <= 4) continue;
        if (entry.createTime < member.createTime) continue;  // older than its supposed parent: a reused id
        if (entry.pid == rootPid) continue;
        if (known(entry.pid, entry.createTime)) continue;
        found.push_back({entry.pid, entry.createTime});
        treeMembers.push_back({entry.pid, entry.createTime});
      }
    }
    if (found.empty()) return;
    for (const Pair& pair : found) {
      terminateProcess(pair.pid, false, pair.createTime);
      ended.push_back(pair);
    }
  }
}

bool isProtectedPid(std::uint32_t pid, const std::wstring& imagePathKey) {
  if (isOwnOrSystemPid(pid)) return true;
  const std::wstring& systemFolder = systemFolderPrefix();
  if (systemFolder.empty() || !startsWithNoCase(imagePathKey, systemFolder)) return false;
  return isProtectedProgramName(fileNameOf(imagePathKey));
}

bool isProtectedProgramName(const std::wstring& lowerFileName) {
  return std::any_of(kProtectedNames.begin(), kProtectedNames.end(),
                     [&](const wchar_t* protectedName) { return lowerFileName == protectedName; });
}

std::uint32_t parentProcessId(std::uint32_t pid) {
  QueryInformationProcess query = ntFunctions().queryProcess;
  if (query == nullptr) return 0;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  BasicRecord record{};
  ULONG returned = 0;
  LONG status = query(process.get(), kProcessBasicInformation, &record, sizeof(record), &returned);
  if (status < 0) return 0;
  return static_cast<std::uint32_t>(record.inheritedFromUniqueProcessId & 0xFFFFFFFFu);
}

bool processRunning(std::uint32_t pid, std::uint64_t createTime) {
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
  if (createTime == 0) return true;
  std::uint64_t current = createTimeOf(process.get());
  return current == 0 || current == createTime;
}

bool processEnded(std::uint32_t pid, std::uint64_t createTime) {
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return true;
  if (createTime == 0) return false;
  std::uint64_t current = createTimeOf(process.get());
  return current != 0 && current != createTime;
}

std::uint64_t processCreateTime(std::uint32_t pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  return createTimeOf(process.get());
}

std::wstring processImagePath(std::uint32_t pid) {
  if (pid == 0 || pid == 4) return std::wstring();
  {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process) {
      std::wstring buffer(32768, L'\0');
      DWORD length = static_cast<DWORD>(buffer.size());
      // Not the buffer itself: whoever keeps the path would keep all of it.
      if (QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length))
        return std::wstring(buffer.data(), length);
    }
  }
  // Without the rights to open it, the kernel still tells the image path by id.
  QuerySystemInformation query = ntFunctions().querySystem;
  if (query == nullptr) return std::wstring();
  std::wstring name(1024, L'\0');
  ProcessIdRecord record{};
  record.processId = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pid));
  record.imageName.Length = 0;
  record.imageName.MaximumLength = 2048;
  record.imageName.Buffer = name.data();
  if (query(kSystemProcessIdInformation, &record, sizeof(record), nullptr) < 0) return std::wstring();
  name.resize(std::min<std::size_t>(record.imageName.Length / sizeof(wchar_t), name.size()));
  return ntPathToDosPath(name);
}

std::wstring processName(std::uint32_t pid) {
  if (pid == 0) return L"System Idle";
  if (pid == 4) return L"System";
  std::wstring path = processImagePath(pid);
  return path.empty() ? std::wstring() : fileNameOf(path);
}

namespace {

// Where information class 60 is missing (before Windows 8.1, and under Wine): the command line the
// process was given, read from its parameters block through its PEB.
// A command line holds no NUL: one that does is still being written, or was read from a block
// released meanwhile, and reads as none yet.
std::wstring finishedCommandLine(std::wstring text) {
  if (text.find(L'\0') != std::wstring::npos) text.clear();
  return text;
}

std::wstring commandLineFromPeb(std::uint32_t pid) {
  constexpr std::size_t kParametersOffset = 0x20;   // PEB.ProcessParameters (64-bit layout)
  constexpr std::size_t kCommandLineOffset = 0x70;  // RTL_USER_PROCESS_PARAMETERS.CommandLine
  constexpr int kAttempts = 3;
  QueryInformationProcess query = ntFunctions().queryProcess;
  if (query == nullptr) return std::wstring();
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return std::wstring();
  BasicRecord basic{};
  ULONG length = 0;
  if (query(process.get(), kProcessBasicInformation, &basic, sizeof basic, &length) < 0 ||
      basic.pebBaseAddress == nullptr) {
    return std::wstring();
  }
  auto read = [&](const void* address, void* out, std::size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process.get(), address, out, size, &got) && got == size;
  };
  // Where the text lies: the block the PEB names and the string in it (none when that reads not).
  struct Place {
    void* parameters = nullptr;
    UNICODE_STRING line{};
    bool operator==(const Place& other) const {
      return parameters == other.parameters && line.Buffer == other.line.Buffer && line.Length == other.line.Length;
    }
  };
  auto locate = [&](Place& place) {
    if (!read(static_cast<const char*>(basic.pebBaseAddress) + kParametersOffset, &place.parameters,
              sizeof place.parameters)) {
      return false;
    }
    if (place.parameters == nullptr ||
        !read(static_cast<const char*>(place.parameters) + kCommandLineOffset, &place.line, sizeof place.line)) {
      place.line = UNICODE_STRING{};
    }
    return true;
  };
  // A process may move its parameters while they are read (a new one under Wine copies them into
  // its heap as it starts and releases the first block, whose place other data may take): the text
  // counts only when the PEB still names the same block and string once it is read.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Place place;
    if (!locate(place)) return std::wstring();
    std::wstring text;
    if (place.line.Buffer != nullptr && place.line.Length != 0 && place.line.Length <= kCommandLineMaxBytes) {
      text.assign(place.line.Length / sizeof(wchar_t), L'\0');
      if (!read(place.line.Buffer, text.data(), text.size() * sizeof(wchar_t))) text.clear();
    }
    Place after;
    if (!locate(after)) return std::wstring();
    if (after == place) return finishedCommandLine(std::move(text));
  }
  return std::wstring();
}

}  // namespace

std::wstring processCommandLine(std::uint32_t pid) {
  QueryInformationProcess query = ntFunctions().queryProcess;
  if (query == nullptr) return std::wstring();
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::wstring();
  // The answer is a UNICODE_STRING followed by its text, so the buffer keeps pointer alignment.
  std::vector<ULONG_PTR> buffer(kCommandLineFirstBytes / sizeof(ULONG_PTR), 0);
  ULONG reported = 0;
  LONG status = query(process.get(), kProcessCommandLineInformation, buffer.data(), kCommandLineFirstBytes, &reported);
  if (status < 0 && reported > kCommandLineFirstBytes && reported <= kCommandLineMaxBytes) {
    ULONG size = std::max(reported, kCommandLineMinRetryBytes);
    buffer.assign((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR), 0);
    status = query(process.get(), kProcessCommandLineInformation, buffer.data(), reported, &reported);
  }
  process.reset();
  if (status < 0) return commandLineFromPeb(pid);
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr || text->Length == 0) return std::wstring();
  return finishedCommandLine(std::wstring(text->Buffer, text->Length / sizeof(wchar_t)));
}

std::string processImageHeaders(std::uint32_t pid, std::uint64_t createTime) {
  if (ntFunctions().queryProcess == nullptr || pid <= 4) return std::string();
  Handle process = openProcessChecked(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, createTime);
  if (!process) return std::string();
  return processImageHeaders(process.get());
}

std::string processImageHeaders(HANDLE process) {
  QueryInformationProcess query = ntFunctions().queryProcess;
  if (query == nullptr || process == nullptr) return std::string();
  BasicRecord record{};
  ULONG returned = 0;
  if (query(process, kProcessBasicInformation, &record, sizeof(record), &returned) < 0 ||
      record.pebBaseAddress == nullptr) {
    return std::string();
  }
  // ImageBaseAddress of the 64-bit process environment block.
  ULONG_PTR imageBase = 0;
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, static_cast<const char*>(record.pebBaseAddress) + 0x10, &imageBase,
                         sizeof(imageBase), &read) ||
      read != sizeof(imageBase) || imageBase == 0) {
    return std::string();
  }
  std::string headers(kImageHeaderBytes, '\0');
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(imageBase), headers.data(), headers.size(), &read)) {
    return std::string();
  }
  headers.resize(read);
  return headers;
}

namespace {

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Where the headers of a program image end, and where its ImageBase field lies (the loader may
// write the address it chose there); false when the bytes are no program image.
bool imageLayout(const std::string& bytes, std::size_t& headersEnd, std::size_t& baseAt, std::size_t& baseWidth) {
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const std::size_t pe = littleEndian(bytes, 0x3C, 4);
  const std::size_t optional = pe + 24;
  if (pe > bytes.size() || optional + 64 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return false;
  const std::uint32_t magic = littleEndian(bytes, optional, 2);
  if (magic == 0x20B) {
    baseAt = optional + 24;
    baseWidth = 8;
  } else if (magic == 0x10B) {
    baseAt = optional + 28;
    baseWidth = 4;
  } else {
    return false;
  }
  headersEnd = littleEndian(bytes, optional + 60, 4);
  return headersEnd > baseAt + baseWidth;
}

}  // namespace

bool imageDiffersFromFile(const std::string& mapped, const std::string& fileStart) {
  std::size_t end = 0, baseAt = 0, baseWidth = 0;
  if (!imageLayout(mapped, end, baseAt, baseWidth)) return false;  // nothing to compare with
  std::size_t fileEnd = 0, fileBaseAt = 0, fileBaseWidth = 0;
  if (!imageLayout(fileStart, fileEnd, fileBaseAt, fileBaseWidth)) return true;  // not even a program
  if (fileEnd != end || fileBaseAt != baseAt) return true;
  end = std::min({end, mapped.size(), fileStart.size()});
  return mapped.compare(0, baseAt, fileStart, 0, baseAt) != 0 ||
         mapped.compare(baseAt + baseWidth, end - baseAt - baseWidth, fileStart, baseAt + baseWidth,
                        end - baseAt - baseWidth) != 0;
}

bool ProcessSnapshot::take(std::vector<Entry>& entries) {
  QuerySystemInformation query = ntFunctions().querySystem;
  if (query == nullptr) return false;
  SnapshotBufferLease lease;
  SnapshotBuffer& buffer = lease.get();
  for (;;) {
    ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof(SnapshotBlock));
    ULONG needed = 0;
    LONG status = query(kSystemProcessInformation, buffer.data(), bytes, &needed);
    if (status == kStatusInfoLengthMismatch) {
      std::size_t grown = std::max<std::size_t>(static_cast<std::size_t>(needed) + 65536, buffer.size() * 2 * sizeof(SnapshotBlock));
      buffer.assign((grown + sizeof(SnapshotBlock) - 1) / sizeof(SnapshotBlock), SnapshotBlock{});
      continue;
    }
    if (status < 0) return false;
    break;
  }

  entries.clear();
  const unsigned char* base = buffer.front().bytes;
  const unsigned char* end = base + buffer.size() * sizeof(SnapshotBlock);
  std::size_t offset = 0;
  for (;;) {
    if (base + offset + sizeof(ProcessRecord) > end) break;
    ProcessRecord record;
    std::memcpy(&record, base + offset, sizeof(record));
    Entry entry;
    entry.pid = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(record.uniqueProcessId));
    entry.parentPid = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(record.inheritedFromUniqueProcessId));
    entry.createTime = static_cast<std::uint64_t>(record.createTime.QuadPart);
    entry.session = record.sessionId;
    if (entry.createTime != kPlaceholderCreateTime) {
      if (record.imageName.Buffer != nullptr && record.imageName.Length > 0)
        entry.name.assign(record.imageName.Buffer, record.imageName.Length / sizeof(wchar_t));
      entries.push_back(std::move(entry));
    }
    if (record.nextEntryOffset == 0) break;
    offset += record.nextEntryOffset;
  }
  return true;
}

std::uint64_t fileSizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::uint64_t lastWriteTimeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) { return fileTimeNumber(data.ftLastWriteTime); }

namespace {

constexpr ULONG kObjectBasicInformation = 0;
constexpr ULONG kProcessHandleInformation = 51;  // Windows 8 and later
// The handle values probed where the system does not list a process's handles: 4, 8, ...
constexpr ULONG_PTR kProbedHandleValues = 65536;

// PUBLIC_OBJECT_BASIC_INFORMATION: 56 bytes.
struct ObjectBasicRecord {
  ULONG attributes;
  ACCESS_MASK grantedAccess;
  ULONG handleCount;
  ULONG pointerCount;
  ULONG reserved[10];
};

// PROCESS_HANDLE_SNAPSHOT_INFORMATION's head and its entries (64-bit layout).
struct HandleListHead {
  ULONG_PTR numberOfHandles;
  ULONG_PTR reserved;
};
struct HandleListEntry {
  HANDLE handleValue;
  ULONG_PTR handleCount;
  ULONG_PTR pointerCount;
  ULONG grantedAccess;
  ULONG objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};
static_assert(sizeof(HandleListEntry) == 40 || sizeof(void*) == 4, "PROCESS_HANDLE_TABLE_ENTRY_INFO is 40 bytes");

// Whether some process other than this one may hold a handle to the thread this one holds open
// once: the object's handle count says more than that one. True when it cannot be read.
bool heldElsewhere(HANDLE thread) noexcept {
  // The table is looked up ahead of the last resort, which asks this (its probeFirstThread call).
  QueryObject query = ntFunctions().queryObject;
  if (query == nullptr) return true;
  ObjectBasicRecord record{};
  if (query(thread, kObjectBasicInformation, &record, sizeof(record), nullptr) < 0) return true;
  return record.handleCount > 1;
}

// Whether the handle value in the process names the thread.
bool namesThread(HANDLE process, HANDLE value, DWORD threadId) noexcept {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process, value, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
  const Handle held(copy);
  return GetThreadId(held.get()) == threadId;
}

enum class Holding { yes, no, unknown };

// Whether the process (opened with PROCESS_DUP_HANDLE) holds a handle to the thread: from the list
// of its handles where the system gives one and it fits the room, else from each handle value in
// turn; unknown when the look's time came first.
Holding holdsThread(HANDLE process, DWORD threadId, const HandleLook& look) noexcept {
  auto* const room = static_cast<unsigned char*>(look.listRoom);
  QueryInformationProcess query = ntFunctions().queryProcess;
  if (query != nullptr && room != nullptr && look.listBytes >= sizeof(HandleListHead) &&
      look.listBytes <= 0xFFFFFFFFu &&
      query(process, kProcessHandleInformation, room, static_cast<ULONG>(look.listBytes), nullptr) >= 0) {
    HandleListHead head{};
    std::memcpy(&head, room, sizeof(head));
    const std::size_t fits = (look.listBytes - sizeof(head)) / sizeof(HandleListEntry);
    for (std::size_t i = 0; i < std::min<std::size_t>(head.numberOfHandles, fits); ++i) {
      HandleListEntry entry{};
      std::memcpy(&entry, room + sizeof(head) + i * sizeof(entry), sizeof(entry));
      if (namesThread(process, entry.handleValue, threadId)) return Holding::yes;
    }
    return Holding::no;
  }
  for (ULONG_PTR value = 4; value <= kProbedHandleValues * 4; value += 4) {
    if (look.until != 0 && value % 1024 == 0 && GetTickCount64() >= look.until) return Holding::unknown;
    if (namesThread(process, reinterpret_cast<HANDLE>(value), threadId)) return Holding::yes;
  }
  return Holding::no;
}

}  // namespace

bool parentMayStillResume(std::uint32_t pid, std::uint64_t createTime, std::uint32_t threadId,
                          const HandleLook& look) noexcept {
  // Nobody but this reader holds a handle to the thread: nobody can resume it by one it kept.
  if (threadId != 0) {
    const Handle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    if (thread && GetProcessIdOfThread(thread.get()) == pid && !heldElsewhere(thread.get())) return false;
  }
  const std::uint32_t parent = parentProcessId(pid);
  if (parent == 0 || parent == pid) return true;  // not read: nothing says it ended
  constexpr DWORD kLooks = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  Handle process(OpenProcess(kLooks | PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, parent));
  if (!process) process.reset(OpenProcess(kLooks | PROCESS_DUP_HANDLE, FALSE, parent));
  const bool readsHandles = static_cast<bool>(process);
  if (!process) process.reset(OpenProcess(kLooks, FALSE, parent));
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no process has the id
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
  // An id taken by a process made after the child names another one: the parent ended.
  const std::uint64_t parentCreated = createTimeOf(process.get());
  if (parentCreated != 0 && createTime != 0 && parentCreated > createTime) return false;
  // A parent resumes the child it created suspended through the handle to its first thread that
  // the creation gave it; one that closed it has resumed it (others may hold one: the system does).
  if (!readsHandles || threadId == 0) return true;
  return holdsThread(process.get(), threadId, look) != Holding::no;
}

}  // namespace corvantis
