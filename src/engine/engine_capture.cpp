// The capture step: what happens to a process start on the thread that delivered it (the kernel
// trace consumer or the poller), before the new process runs its first instruction. One process
// handle gives the identity and the program; the process is frozen at once unless it is this
// program, a protected one or already running at the first round, and everything else is left to
// the triage step on its own thread. Nothing here touches a file or takes the rows lock. Also the
// triage queue and its thread, and the journal writer that writes the held set's lines.
#include "engine/engine.h"

#include <windows.h>

#include "core/handle.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/process_capture.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

constexpr int kJournalWriterWaitMs = 1000;

// The image text a capture can hand over: a full path, or only the snapshot's process name (the
// open process then tells its path).
bool isFullPath(const std::wstring& image) { return image.find(L'\\') != std::wstring::npos; }

// The program path of an open process; empty when it cannot be read.
std::wstring imageOfOpenProcess(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) return std::wstring();
  buffer.resize(length);
  return buffer;
}

// The key the own-program and protected tests compare: lower case with backslashes. The full
// path key (which may ask the file system for a long name) is the triage's.
std::wstring quickKey(const std::wstring& image) {
  std::wstring key = toLower(image);
  for (wchar_t& c : key) {
    if (c == L'/') c = L'\\';
  }
  return key;
}

// The first failure of the triage thread is worth one line; the guard has released its process.
std::atomic<bool> triageExceptionLogged{false};

}  // namespace

void Engine::deliverEvent(const ProcessEvent& event) { handleEvent(event, true); }

void Engine::onProcessEvent(const ProcessEvent& event) { handleEvent(event, false); }

void Engine::handleEvent(const ProcessEvent& event, bool filtered) {
  if (stopping.load()) return;
  if (!event.started) {
    if (filtered && seams.eventFilter && !seams.eventFilter(event)) return;
    handOver(TriageWork{true, event, CheckItem()});
    return;
  }
  std::optional<CheckItem> item = captureStart(event, filtered);
  if (item) handOver(TriageWork{false, ProcessEvent(), std::move(*item)});
}

std::optional<CheckItem> Engine::captureStart(const ProcessEvent& event, bool filtered) {
  // A creation time still being filled in names no process yet: a later round sees the real one.
  if (!plausibleCreateTime(event.createTime, nowFileTime())) return std::nullopt;

  const bool firstRound = event.source == CaptureSource::alreadyRunning;
  ProcessEvent start = event;
  Handle process;
  bool canSuspend = false;
  if (event.pid > 4 && event.pid != GetCurrentProcessId()) {
    process.reset(OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, event.pid));
    canSuspend = static_cast<bool>(process);
    if (!process) process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, event.pid));
    if (process) {
      const std::uint64_t actual = createTimeOf(process.get());
      if (actual == kPlaceholderCreateTime) return std::nullopt;  // still being created
      if (event.createTime != 0 && actual != 0 && actual != event.createTime) {
        // The pid names a later process already: the one of the event has ended.
        process.reset();
        canSuspend = false;
      } else if (!start.image.empty() && !isFullPath(start.image)) {
        const std::wstring image = imageOfOpenProcess(process.get());
        if (!image.empty()) start.image = image;
      }
    }
  }
  // Tests and tools act only on their own processes: nothing else is frozen or even counted.
  if (filtered && seams.eventFilter && !seams.eventFilter(start)) return std::nullopt;

  // Every start is handled once, whichever capture delivers it first.
  {
    std::lock_guard<std::mutex> lock(startKeyMutex);
    if (!seenStarts.emplace(startKeyOf(start.pid, start.createTime), tickNow()).second) return std::nullopt;
  }
  if (!firstRound) startsThisSecond.fetch_add(1);
  if (paused.load() || start.image.empty()) return std::nullopt;

  CheckItem item = CheckItem::fromEvent(start);
  const std::wstring key = quickKey(item.image);
  const bool ownProgram = key == ownProgramKey();
  const std::shared_ptr<const Settings> settings = config.current();
  if (!firstRound && settings->instantFreeze && canSuspend && !ownProgram && !isProtectedPid(item.pid, key) &&
      freezeOpenProcess(process.get(), JournalEntry{item.pid, item.createTime}) == Freeze::frozen) {
    item.frozen = true;
    item.freezeMs = steadyNow() - item.seenAt;
  }
  return item;
}

void Engine::handOver(TriageWork work) {
  {
    std::unique_lock<std::mutex> lock(triageMutex);
    if (triageRunning) {
      triageQueue.push_back(std::move(work));
      lock.unlock();
      triageCondition.notify_one();
      return;
    }
  }
  // No triage thread (monitoring is off, or a test hands events over itself): triage here.
  runTriage(work);
}

void Engine::runTriage(TriageWork& work) {
  if (work.end) {
    handleEnd(work.event);
  } else {
    triageStart(std::move(work.item));
  }
}

void Engine::triageLoop() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  std::unique_lock<std::mutex> lock(triageMutex);
  for (;;) {
    triageCondition.wait(lock, [this] { return !triageRunning || !triageQueue.empty(); });
    // What was captured before the stop is triaged all the same: the stop releases it afterwards.
    if (triageQueue.empty()) return;
    TriageWork work = std::move(triageQueue.front());
    triageQueue.pop_front();
    lock.unlock();
    try {
      runTriage(work);
    } catch (...) {
      logFirstFailure(triageExceptionLogged,
                      L"A process start could not be triaged (an exception); its process was released.");
    }
    lock.lock();
  }
}

void Engine::startTriage() {
  {
    std::lock_guard<std::mutex> lock(triageMutex);
    if (triageRunning) return;
    triageRunning = true;
  }
  try {
    triageThread = std::thread([this] { triageLoop(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(triageMutex);
    triageRunning = false;
    throw;
  }
}

void Engine::stopTriage() {
  {
    std::lock_guard<std::mutex> lock(triageMutex);
    triageRunning = false;
  }
  triageCondition.notify_all();
  if (triageThread.joinable()) triageThread.join();
  // A hand-over that raced the stop found the thread still there: triage what it left.
  std::deque<TriageWork> left;
  {
    std::lock_guard<std::mutex> lock(triageMutex);
    left.swap(triageQueue);
  }
  for (TriageWork& work : left) runTriage(work);
}

void Engine::journalWriterLoop() {
  while (!journalWriterStop.load()) {
    startFrozen.waitForLines(journalWriterStop, kJournalWriterWaitMs);
    flushJournal(true);
  }
  flushJournal(true);
}

void Engine::startJournalWriter() {
  if (journalWriter.joinable()) return;
  journalWriterStop.store(false);
  journal.keepOpen(true);
  journalWriter = std::thread([this] { journalWriterLoop(); });
}

void Engine::stopJournalWriter() {
  journalWriterStop.store(true);
  startFrozen.wake();
  if (journalWriter.joinable()) journalWriter.join();
  journal.keepOpen(false);
}

}  // namespace corvantis
