// Check workers and the check of one queued start. A worker takes the most urgent waiting item
// (frozen starts first) and decides it; a decision that fails must not leave a process suspended
// with nobody to answer for it.
#include "engine/engine.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "core/give_way.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {

void Engine::workerLoop() {
  // The decision may reach COM through the signature check; a failure here is not fatal.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  // Priorities alone do not keep a check from slowing the freeze of new processes (under Wine
  // every system call goes through one server): before a check and between its long steps (hash
  // blocks, the signature check) the worker waits while a poll round looks for new processes or
  // the capture has some in hand, up to a budget per check. The check of a frozen start never
  // waits: its program waits for it. Nor does another check wait while a frozen start waits in
  // the queue.
  struct Pace {
    Engine* engine;
    double leftMs;
  } pace{this, 0};
  ScopedGiveWay asideForStarts(
      [](void* context) {
        auto* own = static_cast<Pace*>(context);
        if (own->leftMs <= 0) return;
        Engine& engine = *own->engine;
        own->leftMs -= engine.startGate.stepAside(
            [&engine] {
              if (engine.stopping.load()) return true;
              std::lock_guard<std::mutex> lock(engine.queueMutex);
              return !engine.checkQueue.empty() && engine.checkQueue.front().frozen;
            },
            own->leftMs);
      },
      &pace);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock<std::mutex> lock(queueMutex);
  for (;;) {
    queueCondition.wait(lock, [this] { return stopping.load() || !checkQueue.empty(); });
    // Items still waiting are the stop's to release.
    if (stopping.load()) break;
    {
      CheckItem item = std::move(checkQueue.front());
      checkQueue.pop_front();
      lock.unlock();
      pace.leftMs = item.frozen ? 0 : StartGate::kCheckBudgetMs;
      giveWay();
      checkOne(item);
    }
    lock.lock();
  }
  lock.unlock();
  if (SUCCEEDED(com)) CoUninitialize();
}

void Engine::checkOne(CheckItem& item) {
  // The check's lines name the program: they concern its session (for administrators only when
  // that cannot be read).
  ScopedLogSession lineTag(sessionOfLines(item.pid));
  try {
    decide(item);
    return;
  } catch (const std::exception& failure) {
    try {
      logError(L"[" + item.image + L"] could not be checked: " + fromUtf8(failure.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      logError(L"[" + item.image + L"] could not be checked: unknown error");
    } catch (...) {
    }
  }
  try {
    releaseAfterFailedCheck(item);
  } catch (...) {
  }
}

void Engine::releaseAfterFailedCheck(const CheckItem& item) {
  bool orphan = false;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // A row that exists (one already held for the user, say) keeps its process as it is.
    orphan = isFrozen(item.pid, item.createTime) &&
             std::none_of(rows.begin(), rows.end(), [&](const ProcessRow& row) {
               return row.pid == item.pid && row.started == item.createTime;
             });
  }
  if (orphan) {
    // Resumed first and forgotten only then: one whose resume fails while it runs stays on record
    // (releaseItem keeps it for the journal), never silently dropped while suspended.
    CheckItem frozenItem = item;
    frozenItem.frozen = true;  // the held set says the engine suspended it, whatever the item says
    releaseItem(frozenItem);
  }
  writeFreezeJournal();
  notifyChanged();
}

}  // namespace corvantis
