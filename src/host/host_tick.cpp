// The host's events, the hooks it gives the engine, the notifier and the rule store, the drains of
// the alert queues, the writer answers, the one-second tick and runOnHost.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/text.h"
#include "host/host.h"

namespace corvantis {
namespace {

constexpr DWORD kWaitSliceMs = 100;

bool sameReach(const ActingSession& a, const ActingSession& b) {
  if (a.everySession || b.everySession) return a.everySession == b.everySession;
  return a.session == b.session && a.userSid == b.userSid;
}

// Takes everything queued (the lock is held only for the swap), then hands each entry on in order.
template <typename Row, typename Deliver>
void drainQueue(std::mutex& mutex, std::deque<Row>& queue, const Deliver& deliver) {
  std::deque<Row> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(queue);
  }
  for (const Row& row : taken) deliver(row);
}

}  // namespace

struct Host::Pending {
  Job job;
  std::mutex mutex;        // guards the two flags
  bool started = false;    // the job has begun on the host thread
  bool cancelled = false;  // the waiter gave up before it began
  Handle done;             // manual reset; set when the job has run
};

void Host::notify(HostEventKind kind) {
  // A job posted before shutdown may run after it: the owner hears nothing more then.
  if (!eventSink || shutDown_) return;
  HostEvent event;
  event.kind = kind;
  eventSink(event);
}

void Host::installHooks() {
  // Any number of changes between two runs of the host thread give one event.
  engine->onChanged = [this] {
    if (changePending_.exchange(true)) return;
    postJob([this] {
      changePending_.store(false);
      notify(HostEventKind::engineChanged);
    });
  };
  engine->onRowPrepared = [this](ProcessRow& row) { noteDropper(row); };
  engine->whoWrote = [this](const std::wstring& path, ProgramWriter& writer) {
    return whoWrote(path, writer.path, writer.name);
  };
  // Runs under the engine's rows lock: queue and post, nothing else.
  engine->onAlert = [this](const Alert& alert) {
    {
      std::lock_guard lock(queueMutex_);
      alerts_.push_back(alert);
    }
    postJob([this] { onAlert(); });
  };
  engine->onAutorunRow = [this](const AutorunRow& row) {
    {
      std::lock_guard lock(queueMutex_);
      autorunAlerts_.push_back(row);
    }
    postJob([this] { onAutorunRow(); });
  };
  notifier.onChange = [this] { postJob([this] { notify(HostEventKind::telegramChanged); }); };
  rules.onChanged = [this] {
    // The change is re-checked for whoever made it: a standard user's reaches its own session only.
    // Changes made before the host thread comes to them share one job, which re-checks once for
    // each session they came from: a user's flood of changes cannot fill the host thread's queue.
    const ActingSession who = currentActingSession();
    {
      std::lock_guard lock(queueMutex_);
      const bool known = std::any_of(rechecks_.begin(), rechecks_.end(),
                                     [&who](const ActingSession& pending) { return sameReach(pending, who); });
      if (!known) rechecks_.push_back(who);
      if (recheckPosted_) return;
      recheckPosted_ = true;
    }
    postJob([this] { recheckRules(); });
  };
}

void Host::recheckRules() {
  std::vector<ActingSession> rechecks;
  {
    std::lock_guard lock(queueMutex_);
    rechecks.swap(rechecks_);
    recheckPosted_ = false;
  }
  for (const ActingSession& who : rechecks) {
    if (engine) engine->reapplyRules(who);
  }
  notify(HostEventKind::rulesChanged);
}

void Host::onAlert() {
  if (shutDown_) return;
  drainQueue(queueMutex_, alerts_, [this](const Alert& alert) {
    if (config.settings.popupAlerts && eventSink) {
      HostEvent event;
      event.kind = HostEventKind::alert;
      event.alert = alert;
      eventSink(event);
    }
    postIf(config.settings.notifyHeld, notices::programSuspended(alert));
  });
}

void Host::onAutorunRow() {
  if (shutDown_) return;
  drainQueue(queueMutex_, autorunAlerts_, [this](const AutorunRow& row) {
    if (config.settings.autorunAlerts && eventSink) {
      HostEvent event;
      event.kind = HostEventKind::autorunRow;
      event.autorun = row;
      eventSink(event);
    }
    postIf(config.settings.notifyAutoruns, notices::autostartEntry(row));
  });
}

void Host::noteDropper(ProcessRow& row) {
  if (!files) return;
  WriterInfo writer;
  if (!files->recentChangeOf(row.path, FileMonitor::kDropperAge, writer)) return;
  const bool otherProcess = writer.pid != row.pid || writer.processCreateTime == 0 || row.started == 0 ||
                            writer.processCreateTime != row.started;
  if (!otherProcess) return;
  row.droppedBy = writer.processName.empty() ? L"pid " + std::to_wstring(writer.pid) : writer.processName;
  row.dropperPath = writer.processPath;
  // The write time comes from the monitor's clock; measure against the same clock.
  const std::uint64_t now = seams.files.clock ? seams.files.clock() : nowFileTime();
  row.droppedMsBeforeRun = now > writer.time ? (now - writer.time) / 10000 : 0;
}

bool Host::whoWrote(const std::wstring& path, std::wstring& writerPath, std::wstring& writerName) {
  if (!files) return false;
  ProgramWriter writer;
  if (!files->whoWrote(path, writer)) return false;
  writerPath = writer.path;
  writerName = writer.name;
  return true;
}

void Host::tick() {
  if (!engine || shutDown_) return;
  engine->tick();
  rules.retryPending();
  if (config.readFailed && config.load(false)) {
    logInfo(L"settings.ini could be read again: its settings are in use.");
    applySettings();
    takeUpVirusTotalKey();
    notify(HostEventKind::settingsChanged);
  }
  if (files) files->autoClean();
  watchStateForNotices();
  // What users' lines were left out is told when their hour ends, even if nothing else is written.
  Log::instance().settleBudgets();

  const std::uint64_t now = tickNow();
  if (installing_ && update::tenMinutesPassed(setupStartedAt_, now)) setupTimeout();
  if (update::autoCheckDue(config.settings.updateCheck == 1, updateState.state, busy_ || installing_, now,
                           nextAutoCheck_)) {
    nextAutoCheck_ = now + kAutoCheckPeriodMs;
    checkForUpdate(false, true);
  }
}

void Host::watchStateForNotices() {
  const Settings& settings = config.settings;
  const std::vector<std::wstring> unreadable = engine->unreadableFiles();
  if (unreadable.size() > reportedUnreadable_) {
    std::vector<std::wstring> fresh(unreadable.begin() + static_cast<std::ptrdiff_t>(reportedUnreadable_),
                                    unreadable.end());
    postIf(settings.notifyProtection, notices::dataFilesSetAside(fresh));
  }
  reportedUnreadable_ = unreadable.size();

  const EngineStatus status = engine->status();
  const bool training = settings.trainingMode;
  const bool keyRejected = engine->virusTotalStatus().keyRejected;
  if (!noticesPrimed_) {
    // The first tick only records what it finds.
    noticesPrimed_ = true;
  } else {
    if (status.running != lastRunning_) {
      postIf(settings.notifyProtection, notices::protection(status.running, status.kernelTracing));
    } else if (status.running && status.paused != lastPaused_) {
      postIf(settings.notifyProtection, notices::paused(status.paused));
    }
    if (training != lastTraining_) postIf(settings.notifyProtection, notices::trainingMode(training));
    if (keyRejected && !lastKeyRejected_) postIf(settings.notifyProtection, notices::virusTotalKeyRejected());
  }
  lastRunning_ = status.running;
  lastPaused_ = status.paused;
  lastTraining_ = training;
  lastKeyRejected_ = keyRejected;
}

bool Host::runOnHost(Job job, std::uint32_t timeoutMs) {
  auto pending = std::make_shared<Pending>();
  pending->job = std::move(job);
  pending->done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pending->done) return false;
  postJob([pending] {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->cancelled) return;
      pending->started = true;
    }
    // Set even when the job throws: the waiter would otherwise wait for good and never be joined.
    struct SetOnExit {
      HANDLE event;
      ~SetOnExit() { SetEvent(event); }
    } setDone{pending->done.get()};
    pending->job();
  });

  // Real time: the wait is real even when a test drives the host's tick clock.
  const std::uint64_t start = GetTickCount64();
  for (;;) {
    if (WaitForSingleObject(pending->done.get(), kWaitSliceMs) == WAIT_OBJECT_0) return true;
    if (GetTickCount64() - start < timeoutMs && !cancel_.load()) continue;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->started) {
        pending->cancelled = true;
        return false;
      }
    }
    WaitForSingleObject(pending->done.get(), INFINITE);
    return true;
  }
}

}  // namespace corvantis
