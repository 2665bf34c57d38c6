// The capture step: what happens to a process start on the thread that delivered it (the kernel
// trace consumer or the poller), before the new process runs its first instruction: the freeze.
// It opens one process handle and suspends the process at once, unless its name may be this
// program's or a protected one, it ran before monitoring began, or the filter of a test wants the
// full path first, and hands the start to the triage thread. A poll round freezes all its new
// processes before it hands any of them over; the kernel trace does the same steps for its one
// start in its callback. On the triage thread the look reads the identity and the program off that
// handle and lets go again what must not stay frozen, before the triage proper
// (engine_start_path.cpp).
// The capture thread takes no rows lock; the one file it touches is frozen.journal. The starts of
// a round that are to be frozen are claimed in the held set (which queues their intent lines), the
// lines are written in one go, and only the processes whose lines the file took are suspended; each
// suspension that worked then writes its hold line, which says it was made, or is taken back. So an
// end of the program, the host or the service at any moment leaves nothing suspended that the
// journal does not name, and nothing named as suspended that was not: an end between an intent and
// its hold line leaves an intent alone, whose suspension a release after the end counts only when
// the thread its intent read counts more now (a resume of one never made would take back somebody
// else's, such as the parent's of a process created suspended). In the process itself the last
// resort shuts the gate first (control_gate.h): a suspension not made by then is not made, and one
// whose hold line the shut gate refuses is taken back by the freeze itself.
// Also the triage queue and its thread, and the journal writer that writes the held set's other
// lines (the releases).
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/control_gate.h"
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
  return std::wstring(buffer.data(), length);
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

constexpr DWORD kFreezeAccess = PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION;
// The triage reads the program's headers in its memory through the same handle.
constexpr DWORD kReadAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// Opens the start's process with the rights to freeze it and read its headers, as far as allowed.
void openCaptured(CapturedStart& start) {
  const std::uint32_t pid = start.event.pid;
  start.process.reset(OpenProcess(kFreezeAccess | kReadAccess, FALSE, pid));
  start.canRead = static_cast<bool>(start.process);
  if (!start.process) start.process.reset(OpenProcess(kFreezeAccess, FALSE, pid));
  start.canSuspend = static_cast<bool>(start.process);
  if (!start.process) start.process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

// A start the capture may freeze: one that ran before monitoring began is only looked at.
bool newStart(const ProcessEvent& event) { return event.started && event.source != CaptureSource::alreadyRunning; }

// One start captured on its own: the check workers stay aside until it is frozen.
void freezeAlone(Engine& engine, const ProcessEvent& event, bool filtered, std::vector<CapturedStart>& captured) {
  StartGate::InHand inHand(engine.startGate, newStart(event) ? 1 : 0);
  engine.openStart(event, filtered, captured);
  engine.freezeOpened(captured, inHand);
}

}  // namespace

CapturedStart::~CapturedStart() {
  if (engine == nullptr) return;
  try {
    // Listed, but left before its suspension (an exception): only the listing goes.
    if (listed) engine->startFrozen.cancel(JournalEntry{event.pid, event.createTime});
    // Left before the hand-over (an exception, or let go by the look): it must not stay suspended.
    if (frozen) engine->releaseCapture(*this);
  } catch (...) {
  }
}

void Engine::releaseCapture(CapturedStart& captured) {
  if (!captured.frozen) return;
  captured.frozen = false;
  releaseProcess(captured.event.pid, captured.event.createTime);
}

void Engine::deliverEvent(const ProcessEvent& event) { handleEvent(event, true); }

void Engine::onProcessEvent(const ProcessEvent& event) { handleEvent(event, false); }

void Engine::deliverRound(std::vector<ProcessEvent>& events) {
  if (stopping.load()) return;
  // Every new process of the round is frozen before the triage thread looks at any of them, and
  // the check workers stay aside until the last one is.
  std::vector<CapturedStart> captured;
  captured.reserve(events.size());
  StartGate::InHand inHand(startGate, static_cast<int>(std::count_if(events.begin(), events.end(), newStart)));
  for (const ProcessEvent& event : events) {
    if (event.started && !openStart(event, true, captured) && newStart(event)) inHand.done();
  }
  freezeOpened(captured, inHand);
  for (CapturedStart& start : captured) handOver(TriageWork{false, ProcessEvent(), std::move(start)});
  freezeStepDone(FreezeStep::handedOver);
  for (const ProcessEvent& event : events) {
    if (!event.started) handleEvent(event, true);
  }
}

void Engine::handleEvent(const ProcessEvent& event, bool filtered) {
  if (stopping.load()) return;
  if (!event.started) {
    if (filtered && seams.eventFilter && !seams.eventFilter(event)) return;
    handOver(TriageWork{true, event, CapturedStart()});
    return;
  }
  std::vector<CapturedStart> captured;
  freezeAlone(*this, event, filtered, captured);
  if (!captured.empty()) handOver(TriageWork{false, ProcessEvent(), std::move(captured.front())});
  freezeStepDone(FreezeStep::handedOver);
}

std::optional<CheckItem> Engine::captureStart(const ProcessEvent& event, bool filtered) {
  std::vector<CapturedStart> captured;
  freezeAlone(*this, event, filtered, captured);
  if (captured.empty()) return std::nullopt;
  return lookAtStart(captured.front());
}

bool Engine::openStart(const ProcessEvent& event, bool filtered, std::vector<CapturedStart>& captured) {
  // A creation time still being filled in names no process yet: a later round sees the real one.
  if (stopping.load() || !plausibleCreateTime(event.createTime, nowFileTime())) return false;
  CapturedStart& start = captured.emplace_back();
  start.engine = this;
  start.event = event;
  start.filtered = filtered;
  if (event.pid <= 4 || event.pid == GetCurrentProcessId()) return false;
  // A start the filter of a test refuses on its name alone is not even opened before the look.
  if (filtered && seams.eventFilter && !seams.eventFilter(event)) return false;

  openCaptured(start);
  if (!start.canSuspend || paused.load() || event.source == CaptureSource::alreadyRunning) return false;
  if (!config.current()->instantFreeze) return false;

  // Only the name is known yet: one that may be this program's or a protected one's waits for the
  // full path.
  const std::wstring name = toLower(fileNameOf(event.image));
  if (name.empty() || name == fileNameOf(ownProgramKey()) || isProtectedProgramName(name)) return false;

  // Nothing is claimed once the last resort has begun.
  if (controlGateClosed()) return false;
  // Its intent says what its first thread counts before the suspension (frozen_journal.h).
  const ThreadProbe before = start.canRead ? probeFirstThread(start.process.get(), &start.firstThread) : ThreadProbe();
  start.listed = startFrozen.reserve(JournalEntry{event.pid, event.createTime}, false, before);
  return start.listed;
}

void Engine::freezeOpened(std::vector<CapturedStart>& captured, StartGate::InHand& inHand) {
  freezeStepDone(FreezeStep::opened);
  if (std::none_of(captured.begin(), captured.end(), [](const CapturedStart& start) { return start.listed; })) return;
  // One write lists them all before the first suspension; a start whose line the journal could
  // not write is not suspended, as one whose suspension fails. The journal lock it waits for is
  // held only for appends and a rewrite's last step, never across a flush.
  flushJournal();
  freezeStepDone(FreezeStep::listed);
  bool givenUp = false;
  for (CapturedStart& start : captured) {
    if (!start.listed) continue;
    start.listed = false;
    const JournalEntry identity{start.event.pid, start.event.createTime};
    // A stop that came meanwhile freezes nothing more.
    Suspension suspension;
    if (!stopping.load() && startFrozen.listed(identity)) {
      suspension = Suspension::of(start.process.get(), std::move(start.firstThread));
    }
    if (suspension) {
      const double frozenAt = steadyNow();
      freezeStepDone(FreezeStep::made);
      // Its hold line at once, each start on its own: the file says it was made before the next
      // one is frozen. One the file refused is taken back.
      if (confirmFreeze(identity, std::move(suspension))) {
        start.frozen = true;
        start.frozenAt = frozenAt;
      }
    } else if (startFrozen.cancel(identity)) {
      givenUp = true;
    }
    inHand.done();
    freezeStepDone(FreezeStep::suspended);
  }
  if (!givenUp) return;
  // Intents the file shows that were given up count for nothing; the next rewrite drops them.
  requestJournalWrite();
  freezeStepDone(FreezeStep::takenBack);
}

void Engine::freezeStepDone(FreezeStep step) const {
  if (seams.freezeStep) seams.freezeStep(step);
}

std::optional<CheckItem> Engine::lookAtStart(CapturedStart& captured) {
  ProcessEvent& start = captured.event;
  if (!captured.process && start.pid > 4 && start.pid != GetCurrentProcessId()) {
    // Refused on its name by a test's filter: opened now that the full path decides.
    openCaptured(captured);
  }
  const bool firstRound = start.source == CaptureSource::alreadyRunning;
  if (captured.process) {
    const std::uint64_t actual = createTimeOf(captured.process.get());
    if (actual == kPlaceholderCreateTime) {
      releaseCapture(captured);
      return std::nullopt;  // still being created: not a start yet
    }
    if (start.createTime != 0 && actual != 0 && actual != start.createTime) {
      // The pid names a later process already: the one of the event has ended.
      releaseCapture(captured);
      captured.process.reset();
      captured.canSuspend = false;
      captured.canRead = false;
    } else if (!start.image.empty() && !isFullPath(start.image)) {
      const std::wstring image = imageOfOpenProcess(captured.process.get());
      if (!image.empty()) start.image = image;
    }
  }
  // Tests and tools act only on their own processes: nothing else stays frozen or is even counted.
  if (captured.filtered && seams.eventFilter && !seams.eventFilter(start)) {
    releaseCapture(captured);
    return std::nullopt;
  }

  // Every start is handled once, whichever capture delivers it first.
  {
    std::lock_guard<std::mutex> lock(startKeyMutex);
    if (!seenStarts.emplace(startKeyOf(start.pid, start.createTime), tickNow()).second) {
      releaseCapture(captured);
      return std::nullopt;
    }
  }
  if (!firstRound) startsThisSecond.fetch_add(1);
  if (paused.load() || start.image.empty()) {
    releaseCapture(captured);
    return std::nullopt;
  }

  CheckItem item = CheckItem::fromEvent(start);
  // The session comes with the capture; where it did not, it is read once here, while the process
  // is held open (its id cannot name another process meanwhile). Its user is read off the same
  // handle: one token open and one read.
  if (captured.process) {
    if (item.session == kUnknownSession) item.session = sessionOfProcess(item.pid);
    item.userSid = userOfProcess(item.pid, captured.process.get());
  }
  const std::wstring key = quickKey(item.image);
  const bool spared = key == ownProgramKey() || isProtectedPid(item.pid, key);
  if (captured.frozen && spared) releaseCapture(captured);
  if (captured.frozen) {
    captured.frozen = false;  // the item answers for it now
    item.frozen = true;
    item.freezeMs = captured.frozenAt - item.seenAt;
  } else if (!firstRound && captured.canSuspend && !spared && config.current()->instantFreeze &&
             freezeOpenProcess(captured.process.get(), JournalEntry{item.pid, item.createTime}) == Freeze::frozen) {
    // The name alone did not let the freeze happen at once: now that the program is known, it does.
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
    return;
  }
  std::optional<CheckItem> item = lookAtStart(work.captured);
  if (item) triageStart(std::move(*item), &work.captured);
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
    if (seams.journalWriterPause) seams.journalWriterPause();
    flushJournal();
  }
  flushJournal();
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
