// Measures the start path as a user sees it while other programs start all the time, as during a
// build. A process of its own (series_starter.exe) starts a short unsigned program (the stream) 20
// times a second; meanwhile a second one starts programs the engine lets go (half of them signed,
// half on the trust list) and as many it holds until the tool answers Allow at once, one every
// 100 ms. Every program is a copy of stamp_probe.exe, which stamps its first code and ends. For
// both kinds the tool prints the time from the creation call to the program's first code (when it
// was resumed) and to its end (median, 90th and 99th percentile), with the engine and without it,
// first without the stream and then with it, and the aims; with only the engine's process snapshots
// running (what polling alone costs a starting program) and with the bare loop that polls, freezes
// and resumes at once (what a freeze of every start costs it); where the engine's time went (to
// the capture's delivery, to the freeze, to the program's first code beside the bare loop's); and
// the share of the stream's starts the engine froze before their first code. The four take turns,
// a part of the programs each time. Everything is unsigned under Wine: the signature check says
// "signed" for the one program.
//
// With --memory it runs the engine under the stream alone, the activity rows held to a limit, and
// prints the working set, the committed memory, the bytes in use in the heaps and the sizes of the
// engine's per-start records every few seconds, so what grows per start shows, and at the end
// whether the heap grew over the second half of the run. (The log keeps its last 5000 lines in
// memory: it fills over the first few thousand starts.)
//
// Usage:
//   start_stream_benchmark [--no-journal] [programs of each kind, default 100] [stream starts per second, default 20]
//   start_stream_benchmark [--no-journal] --memory [minutes, default 10] [seconds between lines, default 30]
//                          [row limit, default 1000] [stream starts per second, default 20]
// Files get change-journal numbers as on an NTFS volume, so facts cached for an unchanged program
// hold as on Windows; --no-journal leaves Wine's files without them, so every start is checked.
// The engine acts only on the programs this tool starts (its event filter) and keeps its files in
// a temporary data folder.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/file_identity.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/signature.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_control.h"
#include "engine/snapshot_poller.h"
#include "start_tables.h"

namespace {

using namespace corvantis;
using bench::percentile;
using bench::BareLoop;
using bench::SeriesStart;
using bench::SlotTable;
using bench::Starter;
using bench::makeProbe;
using bench::printLoad;
using bench::uniqueName;

constexpr int kPaceMs = 100;  // between two measured starts
constexpr DWORD kWarmUpMs = 3000;
// The catchers take turns, each with a part of the programs, so that a load that changes over the
// run falls on all of them alike.
constexpr int kTurns = 4;
constexpr int kWarmUpStarts = 5;
constexpr double kNever = std::numeric_limits<double>::infinity();

enum Kind { kSigned = 0, kTrusted = 1, kHeld = 2, kKinds = 3 };
const wchar_t* const kProbeNames[kKinds] = {L"cvt_signed_probe.exe", L"cvt_trusted_probe.exe", L"cvt_held_probe.exe"};
const wchar_t* const kStreamName = L"cvt_stream_probe.exe";
// The measured starter's programs, in turn: let go and held alternately, signed and trusted alternately.
const Kind kMeasuredOrder[] = {kSigned, kHeld, kTrusted, kHeld};

// ---- The measuring process ----

// Answers Allow on every held row as soon as its alert comes (alerts come under the rows lock:
// they are only queued there).
class Answerer {
 public:
  explicit Answerer(Engine& engine) : engine_(engine), thread_([this] { run(); }) {
    engine_.onAlert = [this](const Alert& alert) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(alert.id);
      }
      ready_.notify_one();
    };
  }
  ~Answerer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !rows_.empty(); });
      if (stopping_) return;
      const std::uint64_t id = rows_.front();
      rows_.pop_front();
      lock.unlock();
      engine_.allowOnce(id);
      lock.lock();
    }
  }

  Engine& engine_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::uint64_t> rows_;
  bool stopping_ = false;
  std::thread thread_;
};

// Calls the engine's once-a-second tick, as the host does (time-outs, the auto-clean, pruning).
class Ticker {
 public:
  explicit Ticker(Engine& engine) : engine_(engine), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] {
      while (WaitForSingleObject(stop_.get(), 1000) == WAIT_TIMEOUT) engine_.tick();
    });
  }
  ~Ticker() {
    SetEvent(stop_.get());
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  Engine& engine_;
  Handle stop_;
  std::thread thread_;
};

struct Setup {
  std::wstring folder;
  std::wstring stream;                  // the stream's program
  std::vector<std::wstring> probes;     // by Kind
  bench::StampTable* stamps = nullptr;
};

std::unique_ptr<Engine> makeEngine(Config& config, RuleStore& rules, const Setup& setup) {
  std::vector<std::wstring> names{toLower(fileNameOf(setup.stream))};
  for (const std::wstring& probe : setup.probes) names.push_back(toLower(fileNameOf(probe)));
  EngineSeams seams;
  // Only this tool's programs; the poller first knows a start by its name alone.
  seams.eventFilter = [names](const ProcessEvent& event) {
    if (!event.started) return true;
    const std::wstring name = toLower(fileNameOf(event.image));
    for (const std::wstring& known : names) {
      if (name == known) return true;
    }
    return false;
  };
  auto engine = std::make_unique<Engine>(config, rules, seams);
  return engine;
}

void startMonitoring(Engine& engine) {
  engine.start();
  engine.autostartMonitor->disable();  // its scans of the prefix are not what is measured here
  Sleep(500);                          // the poller's first round
}

// Waits until the engine has no check left to do (at most 60 s).
void waitForChecks(Engine& engine) {
  for (int waited = 0; waited < 60000 && engine.queuedChecks() != 0; waited += 100) Sleep(100);
}

// Where the time of a measured start went, from the engine's rows and the probes' first code.
struct Stages {
  std::vector<double> seen;       // creation call to the capture's delivery
  std::vector<double> frozen;     // delivery to the freeze (frozen starts only)
  std::vector<double> firstCode;  // creation call to the program's first code: resumed
  // The engine's delivery (the bare loop's freeze) to the program's first code: the triage, the
  // release and the resume, where the engine's own time goes once a start is found.
  std::vector<double> toFirstCode;
};

struct Round {
  std::vector<double> ms[kKinds];
  Stages stages[kKinds];
  int missing = 0;  // measured programs that did not end in time (counted as never)
  int streamStarts = 0;
  int streamFrozenFirst = 0;
  int streamLeft = 0;  // stream starts that did not end in time

  // Takes in the figures of another turn.
  void add(const Round& other) {
    auto append = [](std::vector<double>& to, const std::vector<double>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    for (int kind = 0; kind < kKinds; ++kind) {
      append(ms[kind], other.ms[kind]);
      append(stages[kind].seen, other.stages[kind].seen);
      append(stages[kind].frozen, other.stages[kind].frozen);
      append(stages[kind].firstCode, other.stages[kind].firstCode);
      append(stages[kind].toFirstCode, other.stages[kind].toFirstCode);
    }
    missing += other.missing;
    streamStarts += other.streamStarts;
    streamFrozenFirst += other.streamFrozenFirst;
    streamLeft += other.streamLeft;
  }
};

// What catches the starts of a round: nothing, the engine's snapshot poller alone (its snapshots
// every poll interval and nothing else: what polling costs the programs that start), the bare loop
// that polls, suspends and resumes each start at once (what freezing every start costs them at
// least), or the engine.
enum class Catcher { none, snapshotsOnly, bareLoop, engine };

Round measureRound(Config& config, RuleStore& rules, const Setup& setup, int perKind, int rate, Catcher catcher) {
  setup.stamps->reset();
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Answerer> answerer;
  std::unique_ptr<Ticker> ticker;
  std::unique_ptr<ProcessPoller> poller;
  if (catcher == Catcher::snapshotsOnly) {
    poller = std::make_unique<ProcessPoller>([](const ProcessEvent&) {}, nullptr);
    poller->start(config.current()->pollIntervalMs, false);  // as the engine starts it (no kernel trace under Wine)
  }
  std::unique_ptr<BareLoop> bareLoop;
  if (catcher == Catcher::bareLoop) {
    std::vector<std::wstring> names{fileNameOf(setup.stream)};
    for (const std::wstring& probe : setup.probes) names.push_back(fileNameOf(probe));
    bareLoop = std::make_unique<BareLoop>(names, config.current()->pollIntervalMs, true);
  }
  if (catcher == Catcher::engine) {
    engine = makeEngine(config, rules, setup);
    answerer = std::make_unique<Answerer>(*engine);
    startMonitoring(*engine);
    ticker = std::make_unique<Ticker>(*engine);
  }
  Round round;
  std::unique_ptr<Starter> stream;
  if (rate > 0) stream = std::make_unique<Starter>(std::vector<std::wstring>{setup.stream}, 1000 / rate, 0);
  // The engine's first checks (the signature check's first call, say) are slow once per run: a few
  // starts of the stream's program before anything is measured. The stream runs a while too.
  if (engine) {
    Starter warmUp({setup.stream}, 200, kWarmUpStarts);
    warmUp.wait();
  }
  Sleep(kWarmUpMs);
  if (engine) waitForChecks(*engine);

  std::vector<std::wstring> measured;
  for (Kind kind : kMeasuredOrder) measured.push_back(setup.probes[kind]);
  Starter starter(measured, kPaceMs, 2 * perKind);
  const std::vector<SeriesStart> measuredStarts = starter.wait();
  for (const SeriesStart& start : measuredStarts) {
    // One that did not end within the starter's three minutes counts as never resumed.
    if (start.ms < 0) ++round.missing;
    round.ms[kMeasuredOrder[start.program % 4]].push_back(start.ms < 0 ? kNever : start.ms);
  }
  const std::vector<SeriesStart> streamStarts = stream ? stream->stop() : std::vector<SeriesStart>();
  for (const SeriesStart& start : streamStarts) {
    if (start.ms < 0) ++round.streamLeft;  // still there three minutes after the stream ended
  }
  const bench::FirstCodes firstCodes(*setup.stamps);
  auto firstCodeOf = [&firstCodes](const SeriesStart& start) { return firstCodes.of(start.pid, start.callAt); };
  for (const SeriesStart& start : measuredStarts) {
    const double firstCode = firstCodeOf(start);
    round.stages[kMeasuredOrder[start.program % 4]].firstCode.push_back(firstCode < 0 ? kNever
                                                                                       : firstCode - start.callAt);
  }

  // When the catcher froze each start of the stream (steady ms), by start key.
  std::map<std::uint64_t, double> frozenAt;
  auto noteToFirstCode = [&](const SeriesStart& start, double from) {
    const double firstCode = firstCodeOf(start);
    if (firstCode >= 0) round.stages[kMeasuredOrder[start.program % 4]].toFirstCode.push_back(firstCode - from);
  };
  if (bareLoop) {
    bareLoop->stop();
    frozenAt = bareLoop->frozenAt();
    for (const SeriesStart& start : measuredStarts) {
      auto frozen = frozenAt.find(startKeyOf(start.pid, start.createTime));
      if (frozen != frozenAt.end()) noteToFirstCode(start, frozen->second);
    }
  }
  if (engine) {
    waitForChecks(*engine);
    Sleep(500);  // the last checks finish
    std::map<std::uint64_t, const ProcessRow*> rowOf;
    const std::vector<ProcessRow> rows = engine->processRows();
    for (const ProcessRow& row : rows) {
      if (row.freezeMs >= 0) frozenAt[startKeyOf(row.pid, row.started)] = row.seenAtMs + row.freezeMs;
      rowOf[startKeyOf(row.pid, row.started)] = &row;
    }
    for (const SeriesStart& start : measuredStarts) {
      auto found = rowOf.find(startKeyOf(start.pid, start.createTime));
      if (found == rowOf.end()) continue;
      Stages& stages = round.stages[kMeasuredOrder[start.program % 4]];
      stages.seen.push_back(found->second->seenAtMs - start.callAt);
      if (found->second->freezeMs >= 0) stages.frozen.push_back(found->second->freezeMs);
      noteToFirstCode(start, found->second->seenAtMs);
    }
    ticker.reset();
    answerer.reset();
    engine->stop();
    engine.reset();
  }
  for (const SeriesStart& start : streamStarts) {
    ++round.streamStarts;
    auto frozen = frozenAt.find(startKeyOf(start.pid, start.createTime));
    if (frozen == frozenAt.end()) continue;
    const double firstCode = firstCodeOf(start);
    if (firstCode < 0 || frozen->second < firstCode) ++round.streamFrozenFirst;
  }
  return round;
}

void printKind(const char* what, const std::vector<double>& engineMs, const std::vector<double>& bareMs) {
  const double engineMedian = percentile(engineMs, 0.5);
  const double bareMedian = percentile(bareMs, 0.5);
  std::printf("  %-28s engine: median %7.1f  p90 %7.1f  p99 %7.1f ms (%3zu)   no engine: median %7.1f  p90 %7.1f  "
              "p99 %7.1f ms (%3zu)   median ratio %.2f\n",
              what, engineMedian, percentile(engineMs, 0.9), percentile(engineMs, 0.99), engineMs.size(), bareMedian,
              percentile(bareMs, 0.9), percentile(bareMs, 0.99), bareMs.size(),
              bareMedian > 0 ? engineMedian / bareMedian : 0.0);
}

// Prints one setting's figures (with and without the engine, in one run) and its aims; true when
// all are met.
bool report(const Round& bare, const Round& snapshots, const Round& bareLoop, const Round& engine, int rate) {
  auto letGoOf = [](const std::vector<double>* byKind) {
    std::vector<double> both = byKind[kSigned];
    both.insert(both.end(), byKind[kTrusted].begin(), byKind[kTrusted].end());
    return both;
  };
  auto firstCodes = [](const Round& round) {
    std::vector<std::vector<double>> byKind(kKinds);
    for (int kind = 0; kind < kKinds; ++kind) byKind[kind] = round.stages[kind].firstCode;
    return byKind;
  };
  const std::vector<std::vector<double>> engineResumed = firstCodes(engine);
  const std::vector<std::vector<double>> bareResumed = firstCodes(bare);
  const std::vector<double> letGo = letGoOf(engineResumed.data());
  const std::vector<double> letGoBare = letGoOf(bareResumed.data());
  std::printf("creation call to the program's first code (resumed):\n");
  printKind("let go (signed, trusted)", letGo, letGoBare);
  printKind("  signed", engineResumed[kSigned], bareResumed[kSigned]);
  printKind("  trusted", engineResumed[kTrusted], bareResumed[kTrusted]);
  printKind("held, then allowed", engineResumed[kHeld], bareResumed[kHeld]);
  // The limits under this load: what polling alone, and polling with a freeze of every start,
  // cost the let-go programs.
  auto limit = [&](const char* what, const Round& round) {
    const std::vector<double> letGoThere = letGoOf(firstCodes(round).data());
    std::printf("  the let-go programs %s: median %.1f ms (%.2fx of no engine)\n", what, percentile(letGoThere, 0.5),
                percentile(letGoBare, 0.5) > 0 ? percentile(letGoThere, 0.5) / percentile(letGoBare, 0.5) : 0.0);
  };
  limit("with only the engine's snapshots running (no freeze, no check)", snapshots);
  limit("caught by the bare loop (poll, suspend, resume at once)", bareLoop);
  std::printf("creation call to the program's end:\n");
  printKind("let go (signed, trusted)", letGoOf(engine.ms), letGoOf(bare.ms));
  printKind("held, then allowed", engine.ms[kHeld], bare.ms[kHeld]);
  if (engine.missing + bare.missing > 0)
    std::printf("  did not end within three minutes (counted as never): %d with the engine, %d without\n",
                engine.missing, bare.missing);
  std::printf("with the engine, median / p90 of: creation call to the capture's delivery; delivery to the freeze; "
              "delivery to the first code (the bare loop: its freeze to the first code)\n");
  const char* const kindNames[kKinds] = {"signed", "trusted", "held"};
  for (int kind = 0; kind < kKinds; ++kind) {
    const Stages& stages = engine.stages[kind];
    if (stages.seen.empty()) {
      std::printf("  %-8s no rows (let go without one)\n", kindNames[kind]);
      continue;
    }
    const std::vector<double>& bareRun = bareLoop.stages[kind].toFirstCode;
    std::printf("  %-8s seen %7.1f / %7.1f ms   frozen %6.1f / %6.1f ms (%zu frozen of %zu)   to first code %6.1f / "
                "%6.1f ms (the bare loop %6.1f / %6.1f ms)\n",
                kindNames[kind], percentile(stages.seen, 0.5), percentile(stages.seen, 0.9),
                percentile(stages.frozen, 0.5), percentile(stages.frozen, 0.9), stages.frozen.size(),
                stages.seen.size(), percentile(stages.toFirstCode, 0.5), percentile(stages.toFirstCode, 0.9),
                percentile(bareRun, 0.5), percentile(bareRun, 0.9));
  }
  const char* const setting = rate > 0 ? "with the stream" : "without a stream";
  const double bareMedian = percentile(letGoBare, 0.5);
  const double ratio = bareMedian > 0 ? percentile(letGo, 0.5) / bareMedian : 0;
  bool met = bench::printAim(std::string("let-go creation to first code, median within 1.2x of no engine, ") + setting,
                             bench::figureText("%.2fx", ratio), ratio > 0 && ratio <= 1.2);
  met &= bench::printAim(std::string("let-go creation to first code, p99 under 1000 ms, ") + setting,
                         bench::figureText("%.1f ms", percentile(letGo, 0.99)), percentile(letGo, 0.99) < 1000);
  if (rate > 0) {
    std::printf("stream: the bare loop froze %d of %d starts before their first code\n", bareLoop.streamFrozenFirst,
                bareLoop.streamStarts);
    const double share = engine.streamStarts > 0 ? 100.0 * engine.streamFrozenFirst / engine.streamStarts : 0;
    met &= bench::printAim(bench::figureText("every start of the stream (%d a second) frozen before its first code", rate),
                           bench::figureText("%d of %d (%.1f%%)", engine.streamFrozenFirst, engine.streamStarts, share),
                           engine.streamStarts > 0 && engine.streamFrozenFirst == engine.streamStarts);
  }
  met &= bench::printAim(std::string("no start left suspended, ") + setting,
                         bench::figureText("%d measured and %d stream starts did not end", engine.missing,
                                           engine.streamLeft),
                         engine.missing == 0 && engine.streamLeft == 0);
  return met;
}

int measure(Config& config, RuleStore& rules, const Setup& setup, int perKind, int rate) {
  std::printf("%d let-go programs (signed and trusted in turn) and %d held-then-allowed ones, one every %d ms, "
              "without a stream and with a stream of %d starts a second of an unsigned program; the catchers take "
              "%d turns\n",
              perKind, perKind, kPaceMs, rate, kTurns);
  printLoad();
  bool met = true;
  std::vector<int> rates{0};
  if (rate > 0) rates.push_back(rate);
  for (int streamRate : rates) {
    if (streamRate > 0) {
      std::printf("---- with a stream of %d starts a second\n", streamRate);
    } else {
      std::printf("---- without a stream\n");
    }
    // All in one run, in turns: the ratio is what counts on a busy machine.
    const Catcher order[] = {Catcher::none, Catcher::snapshotsOnly, Catcher::bareLoop, Catcher::engine};
    Round rounds[std::size(order)];
    for (int turn = 0; turn < kTurns; ++turn) {
      for (std::size_t c = 0; c < std::size(order); ++c)
        rounds[c].add(measureRound(config, rules, setup, std::max(1, perKind / kTurns), streamRate, order[c]));
    }
    met &= report(rounds[0], rounds[1], rounds[2], rounds[3], streamRate);
    printLoad();
  }
  std::printf("aims: %s\n", met ? "all met" : "not all met");
  return 0;
}

double megabytes(SIZE_T bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Bytes in use in the process's heaps, block by block: what the program holds, apart from images,
// stacks and memory the heaps keep for later.
SIZE_T heapBytesInUse() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  SIZE_T total = 0;
  for (HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) continue;
      total += entry.cbData;
    }
    HeapUnlock(heap);
  }
  return total;
}

int memory(Config& config, RuleStore& rules, const Setup& setup, double minutes, int everySeconds, int rowLimit,
           int rate) {
  config.settings.activityAutoCleanRows = rowLimit;
  config.publish();
  std::printf("memory of the engine under a stream of %d starts a second for %.1f min, activity rows limited to %d\n",
              rate, minutes, rowLimit);
  printLoad();
  std::printf("%8s %10s %10s %10s %7s %7s %9s %7s %7s %8s\n", "s", "working", "committed", "heap used", "rows",
              "by pid", "start keys", "trees", "queue", "checked");
  std::unique_ptr<Engine> engine = makeEngine(config, rules, setup);
  Answerer answerer(*engine);
  startMonitoring(*engine);
  Ticker ticker(*engine);
  const double begin = steadyMilliseconds();
  std::unique_ptr<Starter> stream;
  if (rate > 0) stream = std::make_unique<Starter>(std::vector<std::wstring>{setup.stream}, 1000 / rate, 0);
  std::vector<std::pair<double, SIZE_T>> heapAt;  // seconds, heap in use
  for (int line = 0;; ++line) {
    const double due = begin + line * everySeconds * 1000.0;
    const double now = steadyMilliseconds();
    if (due > now) Sleep(static_cast<DWORD>(due - now));
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    std::size_t rows = 0, byPid = 0, startKeys = 0, trees = 0;
    std::uint64_t checked = 0;
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      rows = engine->rows.size();
      byPid = engine->rowIdsByPid.size();
      checked = engine->statusRecord.startsHandled;
    }
    {
      std::lock_guard<std::mutex> lock(engine->startKeyMutex);
      startKeys = engine->seenStarts.size();
    }
    {
      std::lock_guard<std::mutex> lock(engine->treeMutex);
      trees = engine->ignoreTreeMembers.size() + engine->trustedTreeMembers.size();
    }
    const SIZE_T heap = heapBytesInUse();
    heapAt.emplace_back((steadyMilliseconds() - begin) / 1000.0, heap);
    std::printf("%8.0f %7.1f MB %7.1f MB %7.1f MB %7zu %7zu %9zu %7zu %7zu %8llu\n",
                (steadyMilliseconds() - begin) / 1000.0, megabytes(counters.WorkingSetSize),
                megabytes(counters.PagefileUsage), megabytes(heap), rows, byPid, startKeys, trees, engine->queuedChecks(),
                static_cast<unsigned long long>(checked));
    std::fflush(stdout);
    if (steadyMilliseconds() - begin >= minutes * 60000.0) break;
  }
  std::vector<SeriesStart> streamStarts;
  if (stream) streamStarts = stream->stop();
  engine->stop();
  // Over the second half of the run the log is full and the rows are at their limit: what still
  // grows there grows with every start.
  const std::pair<double, SIZE_T> middle = heapAt[heapAt.size() / 2];
  const std::pair<double, SIZE_T> last = heapAt.back();
  const double growth = megabytes(last.second) - megabytes(middle.second);
  bool met = bench::printAim("memory flat: heap in use from the middle of the run to its end grows by under 2%",
                             bench::figureText("%+.2f MB from %.1f MB (%+.1f%%, %.0f s to %.0f s)", growth,
                                               megabytes(middle.second),
                                               middle.second > 0 ? 100.0 * growth / megabytes(middle.second) : 0.0,
                                               middle.first, last.first),
                             heapAt.size() >= 3 && growth < 0.02 * megabytes(middle.second));
  int left = 0;
  for (const SeriesStart& start : streamStarts) {
    if (start.ms < 0) ++left;
  }
  met &= bench::printAim("no start left suspended",
                         bench::figureText("%d of %zu stream starts did not end", left, streamStarts.size()), left == 0);
  std::printf("aims: %s\n", met ? "all met" : "not all met");
  printLoad();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  bool withJournal = true;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = fromUtf8(argv[i]);
    if (arg == L"--no-journal") {
      withJournal = false;
    } else {
      args.push_back(arg);
    }
  }
  // Change-journal identities for the files (Wine has none): without them no verdict is ever cached,
  // and every start would wait for a full check.
  if (withJournal) setFileIdSource(test::identityWithJournal);
  std::printf("%s\n", withJournal ? "files on a volume with a change journal (a stand-in under Wine): cached facts hold"
                                  : "no change journal (Wine as it is): every start is checked in full");
  const bool memoryRun = !args.empty() && args[0] == L"--memory";
  auto number = [&](std::size_t index, double fallback) {
    const std::size_t at = index + (memoryRun ? 1 : 0);
    return at < args.size() ? _wtof(args[at].c_str()) : fallback;
  };

  // A data folder of its own: the engine writes frozen.journal and reads rules there.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  Setup setup;
  setup.folder = std::wstring(temp) + L"cvt-stream-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(setup.folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", setup.folder.c_str());

  const std::wstring source = moduleFolder() + L"\\stamp_probe.exe";
  setup.stream = setup.folder + L"\\" + kStreamName;
  bool made = makeProbe(source, setup.stream, kStreamName);
  for (const wchar_t* name : kProbeNames) {
    setup.probes.push_back(setup.folder + L"\\" + name);
    made = made && makeProbe(source, setup.probes.back(), name);
  }
  if (!made) {
    std::fprintf(stderr, "stamp_probe.exe was not found beside this program or could not be copied (error %lu)\n",
                 GetLastError());
    return 1;
  }
  bench::StampTable stamps(uniqueName(L"stamps"));
  if (!stamps.ok()) {
    std::fprintf(stderr, "The shared stamp table could not be made (error %lu)\n", GetLastError());
    return 1;
  }
  setup.stamps = &stamps;

  // The one signed program: everything is unsigned under Wine, the rest keep the real check.
  const std::wstring signedKey = pathKey(setup.probes[kSigned]);
  setSignatureReader([signedKey](const std::wstring& path, HANDLE file) {
    if (pathKey(path) != signedKey) return checkSignature(systemSignatureCalls(), path, file);
    SignatureInfo info;
    info.status = SignatureStatus::Signed;
    info.signer = L"Benchmark Signer";
    return info;
  });

  Config config(setup.folder + L"\\settings.ini");
  config.settings.instantFreeze = true;
  config.settings.catchMode = 1;
  config.settings.virusTotalKey.clear();
  // No hold reason for the stream: it is flagged and let go after its check.
  config.settings.any = false;
  config.settings.location = false;
  config.settings.dropped = false;
  config.publish();
  RuleStore rules(setup.folder);
  rules.load();
  const FileHashes trusted = hashFileAtPath(setup.probes[kTrusted]);
  const FileHashes held = hashFileAtPath(setup.probes[kHeld]);
  rules.add(ListKind::Trust, setup.probes[kTrusted], &trusted, L"benchmark");
  rules.add(ListKind::Suspend, setup.probes[kHeld], &held, L"benchmark");

  int result = 0;
  if (memoryRun) {
    result = memory(config, rules, setup, number(0, 10), std::max(1, static_cast<int>(number(1, 30))),
                    std::max(1, static_cast<int>(number(2, 1000))), std::max(0, static_cast<int>(number(3, 20))));
  } else {
    result = measure(config, rules, setup, std::max(1, static_cast<int>(number(0, 100))),
                     std::max(0, static_cast<int>(number(1, 20))));
  }

  setSignatureReader(nullptr);
  DeleteFileW(setup.stream.c_str());
  for (const std::wstring& probe : setup.probes) DeleteFileW(probe.c_str());
  // What the engine and the rules wrote there.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((setup.folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        DeleteFileW((setup.folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(setup.folder.c_str());
  return result;
}
