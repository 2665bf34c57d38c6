// Measures how surely and how quickly new programs are frozen before they run. Each start is a
// copy of stamp_probe.exe, which stamps the performance counter in its very first code (a global
// constructor) into a shared table, so "frozen before its first code" is exact. Per poll interval
// the starts are caught by the engine (snapshot poller, instant freeze), once with the autostart
// monitor stopped and once with it running, and by a bare loop that only polls and suspends, in
// the same run; the three take turns, a part of the starts each time. Half of the starts come one
// by one, half in bursts of 20 at once, all made by a process of their own, as programs are
// started by other programs: the creation calls share no process with the catcher. Prints, for
// each, how many were frozen before their first code, the median and 99th percentile of the time
// from the creation call to the freeze, and the time from the snapshot that found a start to its
// freeze. Then a stream of 200 starts a second of an 8 MB program (series_starter.exe) is caught
// by the engine and the bare loop at a 10 ms poll, in turns; the engine lets each start go after
// its check, the bare loop at once after the freeze. The engine's rounds run once more with a
// stream of answers beside them: a thread holds programs of its own and lets them go again, one
// answer every few milliseconds, each a freeze listed in frozen.journal and a rewrite of it, as a
// user answering cards while programs start; the freeze of a new program must not wait for those
// rewrites (the bare loop runs beside the same work done without the engine). The aims are printed
// with their figures, the load of the machine beside them (the ratios, measured in one run, are
// what count).
// Usage: process_start_benchmark [--no-journal] [starts, default 400] [poll intervals in ms, default 10,1]
//                                [starts of the stream, default 1000; 0: none]
// Files get change-journal numbers as on an NTFS volume, so a program checked once is known by its
// unchanged file as on Windows; --no-journal leaves Wine's files without them, so every start is
// checked in full (its program and its parent hashed again).
// The engine acts only on the programs this tool starts (its event filter), never on others, and
// keeps its files in a temporary data folder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/atomic_file.h"
#include "config/rule_store.h"
#include "core/file_identity.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/frozen_journal.h"
#include "engine/process_capture.h"
#include "engine/process_control.h"
#include "engine/snapshot_poller.h"
#include "start_tables.h"

namespace {

using namespace corvantis;

constexpr int kBurst = 20;
constexpr int kAimIntervalMs = 10;
constexpr int kStreamEveryMs = 5;  // 200 starts a second
constexpr std::size_t kStreamProgramBytes = 8u << 20;
constexpr int kTurns = 4;
constexpr double kAimSharePoints = 2.0;
constexpr double kAimMedianRatio = 1.1;
// The stream of answers: programs held and let go in turn, one answer this often.
constexpr int kAnsweredPrograms = 8;
constexpr DWORD kAnswerEveryMs = 10;

using bench::BareLoop;
using bench::percentile;
using bench::SeriesStart;
using bench::SlotTable;
using bench::StampTable;

std::vector<int> parseIntervals(const char* text) {
  std::vector<int> intervals;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) intervals.push_back(std::max(1, std::atoi(item.c_str())));
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return intervals;
}

struct Figures {
  int started = 0;
  int frozenFirst = 0;  // frozen before their first code ran
  int left = 0;         // still there long after the catcher let them go: left suspended
  std::vector<double> callToFrozenMs;
  std::vector<double> seenToFrozenMs;  // from the end of the snapshot that found a start to its freeze
  std::vector<double> snapshotMs;      // the bare loop's snapshots
  double share() const { return started > 0 ? 100.0 * frozenFirst / started : 0; }
  // Takes in the figures of another turn.
  void add(const Figures& other) {
    started += other.started;
    frozenFirst += other.frozenFirst;
    left += other.left;
    callToFrozenMs.insert(callToFrozenMs.end(), other.callToFrozenMs.begin(), other.callToFrozenMs.end());
    seenToFrozenMs.insert(seenToFrozenMs.end(), other.seenToFrozenMs.begin(), other.seenToFrozenMs.end());
    snapshotMs.insert(snapshotMs.end(), other.snapshotMs.begin(), other.snapshotMs.end());
  }
  double median() const { return percentile(callToFrozenMs, 0.5); }
};

using Start = bench::StartedProgram;

// Starts the probes: the first half one by one (5 ms apart), the rest in bursts of 20 at once.
std::vector<Start> startProbes(const std::wstring& probe, int count) {
  std::vector<Start> started;
  const int single = count / 2;
  auto startOne = [&] {
    Start start;
    if (bench::startProgram(probe, start, steadyMilliseconds())) started.push_back(std::move(start));
  };
  for (int i = 0; i < single; ++i) {
    startOne();
    Sleep(5);
  }
  for (int done = single; done < count;) {
    for (int i = 0; i < kBurst && done < count; ++i, ++done) startOne();
    Sleep(250);
  }
  return started;
}

// What the starter process hands back: per start its pid, the creation time of its process and the
// steady ms of its creation call.
class StartTable {
 public:
  StartTable(const std::wstring& name, bool create) : slots_(name, create, 3) {}
  bool ok() const { return slots_.ok(); }
  void write(const std::vector<Start>& starts) {
    LONG64 count = 0;
    for (const Start& start : starts) {
      if (count == bench::kStampSlots) break;
      LONG64* row = slots_.row(count++);
      row[0] = start.pid;
      row[1] = static_cast<LONG64>(createTimeOf(start.process.get()));
      SlotTable::putDouble(row[2], start.callAt);
    }
    slots_.setCount(count);
  }
  // The starts, each with a handle to wait for its end: none for a probe already gone (its pid
  // may name another process by now).
  std::vector<Start> read() const {
    std::vector<Start> starts;
    for (LONG64 i = 0; i < slots_.count(); ++i) {
      const LONG64* row = slots_.row(i);
      Start start;
      start.pid = static_cast<std::uint32_t>(row[0]);
      start.createTime = static_cast<std::uint64_t>(row[1]);
      start.callAt = SlotTable::getDouble(row[2]);
      Handle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, start.pid));
      if (process && createTimeOf(process.get()) == start.createTime)
        start.process = std::move(process);
      starts.push_back(std::move(start));
    }
    return starts;
  }

 private:
  SlotTable slots_;
};

// The probes are started by a process of their own, as programs are started by other programs:
// the creation calls then share no process with the catcher being measured.
std::vector<Start> startProbesElsewhere(const std::wstring& probe, int count) {
  const std::wstring name = bench::uniqueName(L"probe-starts");
  StartTable table(name, true);
  if (!table.ok()) return {};
  const std::wstring self = moduleFolder() + L"\\process_start_benchmark.exe";
  std::wstring command = L"\"" + self + L"\" --starter " + std::to_wstring(count) + L" \"" + probe + L"\" " + name;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    std::fprintf(stderr, "The starter process could not be started (error %lu)\n", GetLastError());
    return {};
  }
  Handle thread(info.hThread);
  Handle starter(info.hProcess);
  if (WaitForSingleObject(starter.get(), 300000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "The starter process did not end in time\n");
    TerminateProcess(starter.get(), 99);
  }
  return table.read();
}

// Waits for the probes to end (they run their constructor and exit once released) and ends those
// that do not; returns how many had to be ended.
int waitForProbes(std::vector<Start>& starts, DWORD waitMs) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  int ended = 0;
  for (Start& start : starts) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (start.process && WaitForSingleObject(start.process.get(), left) != WAIT_OBJECT_0) {
      ++ended;
      TerminateProcess(start.process.get(), 99);
      WaitForSingleObject(start.process.get(), 2000);
    }
  }
  return ended;
}

// One start as the figures need it: its identity and the steady ms of its creation call.
struct Called {
  std::uint32_t pid;
  std::uint64_t createTime;
  double callAt;
};

Figures figuresOf(const std::vector<Called>& starts, const std::map<std::uint64_t, double>& frozenAt,
                  const StampTable& stamps) {
  const bench::FirstCodes firstCodes(stamps);
  Figures figures;
  figures.started = static_cast<int>(starts.size());
  for (const Called& start : starts) {
    auto frozen = frozenAt.find(startKeyOf(start.pid, start.createTime));
    if (frozen == frozenAt.end()) continue;
    figures.callToFrozenMs.push_back(frozen->second - start.callAt);
    // A probe that never stamped was frozen before it could (and ended by the wait after).
    const double firstCode = firstCodes.of(start.pid, start.callAt);
    if (firstCode < 0 || frozen->second < firstCode) ++figures.frozenFirst;
  }
  return figures;
}

std::vector<Called> calledOf(const std::vector<Start>& starts) {
  std::vector<Called> called;
  for (const Start& start : starts) called.push_back(Called{start.pid, start.createTime, start.callAt});
  return called;
}

std::vector<Called> calledOf(const std::vector<SeriesStart>& starts) {
  std::vector<Called> called;
  for (const SeriesStart& start : starts) called.push_back(Called{start.pid, start.createTime, start.callAt});
  return called;
}

// When the engine froze each start it knows (rows and queued checks), by start key; and the ms
// from the delivery of each to its freeze.
std::map<std::uint64_t, double> engineFrozenAt(Engine& engine, std::vector<double>& seenToFrozenMs) {
  std::map<std::uint64_t, double> frozenAt;
  auto note = [&](std::uint32_t pid, std::uint64_t createTime, double seenAt, double freezeMs) {
    if (freezeMs < 0) return;
    frozenAt.emplace(startKeyOf(pid, createTime), seenAt + freezeMs);
    seenToFrozenMs.push_back(freezeMs);
  };
  for (const ProcessRow& row : engine.processRows()) note(row.pid, row.started, row.seenAtMs, row.freezeMs);
  std::lock_guard<std::mutex> lock(engine.queueMutex);
  for (const CheckItem& item : engine.checkQueue) note(item.pid, item.createTime, item.seenAt, item.freezeMs);
  return frozenAt;
}

// Waits until the engine has no check left to do (at most 20 s), and a moment more.
void waitForChecks(Engine& engine) {
  for (int waited = 0; waited < 20000 && engine.queuedChecks() != 0; waited += 100) Sleep(100);
  Sleep(500);
}

// The settings every engine round starts from: instant freeze at the interval, newest starts only,
// no VirusTotal.
void engineSettings(Config& config, int intervalMs) {
  config.settings.instantFreeze = true;
  config.settings.pollIntervalMs = intervalMs;
  config.settings.catchMode = 1;
  config.settings.virusTotalKey.clear();
  config.publish();
}

// Acts only on the probe (by its name or its path): the poller first knows a start by its name
// only, and taking it on the name lets the engine freeze it at once, as it does every start
// without a filter.
EngineSeams probeOnly(const std::wstring& probe) {
  const std::wstring probeKey = pathKey(probe);
  const std::wstring probeName = toLower(fileNameOf(probe));
  EngineSeams seams;
  seams.eventFilter = [probeKey, probeName](const ProcessEvent& event) {
    if (!event.started) return true;
    return toLower(event.image) == probeName || (!event.image.empty() && pathKey(event.image) == probeKey);
  };
  return seams;
}

// Answers beside the starts: programs of the tool's own (exit_probe.exe, waiting) are held and let
// go again in turn by a thread of their own, one answer every kAnswerEveryMs. With an engine each
// has a row as the check makes it, each hold is a freeze listed in frozen.journal and each answer
// a resume and a rewrite of the whole file. Without one, the thread does the same work bare (a
// suspension, a line appended, a resume, a line appended, a file of the journal's size written,
// flushed and moved over the last), so the bare loop runs beside the load the answers put on the
// system and only what the engine's locks add stays between the two.
class AnswerStream {
 public:
  AnswerStream(Engine* engine, const std::wstring& folder) : engine_(engine), file_(folder + L"\\answers.bench") {
    const std::wstring program = moduleFolder() + L"\\exit_probe.exe";
    for (int i = 0; i < kAnsweredPrograms; ++i) {
      std::wstring command = L"\"" + program + L"\" 0 600000";
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                          &startup, &info)) {
        continue;
      }
      Handle thread(info.hThread);
      ProcessRow row;
      row.pid = info.dwProcessId;
      row.started = createTimeOf(info.hProcess);
      row.path = program;
      row.name = L"exit_probe.exe";
      row.status = ProcessStatus::Flagged;
      processes_.emplace_back(info.hProcess);
      if (engine_ != nullptr) {
        std::lock_guard<std::mutex> lock(engine_->rowsMutex);
        row.id = engine_->nextRowId++;
        engine_->addRow(row);
      }
      rows_.push_back(row);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~AnswerStream() {
    stop_.store(true);
    thread_.join();
    for (Handle& process : processes_) TerminateProcess(process.get(), 0);
    DeleteFileW(file_.c_str());
  }
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;
  int answers() const { return answers_.load(); }

 private:
  void run() {
    for (std::size_t next = 0; !stop_.load() && !rows_.empty(); next = (next + 1) % rows_.size()) {
      const ProcessRow& row = rows_[next];
      if (engine_ != nullptr) {
        engine_->changeRows([&](RowWork& work) {
          if (ActivityRows::Edit edit = engine_->rows.edit(row.id)) engine_->hold(*edit, L"Held for the answers", work);
        });
        engine_->allowOnce(row.id);
      } else {
        answerBare(row);
      }
      answers_.fetch_add(1);
      Sleep(kAnswerEveryMs);
    }
  }

  void answerBare(const ProcessRow& row) {
    const std::string line = journalHoldLine(row.pid, row.started);
    const auto appendLine = [&] {
      Handle file(CreateFileW(file_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      DWORD written = 0;
      if (file) WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    };
    appendLine();
    suspendProcess(row.pid, row.started);
    resumeProcess(row.pid, row.started);
    appendLine();
    std::string text;
    for (const ProcessRow& other : rows_) text += journalHoldLine(other.pid, other.started);
    writeFileReplacing(file_, text, 0);
  }

  Engine* const engine_;
  const std::wstring file_;
  std::vector<Handle> processes_;
  std::vector<ProcessRow> rows_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

Figures engineRound(Config& config, RuleStore& rules, StampTable& table, const std::wstring& probe, int count,
                    int intervalMs, bool monitor, int* answers = nullptr) {
  engineSettings(config, intervalMs);
  table.reset();
  std::vector<Start> starts;
  std::map<std::uint64_t, double> frozenAt;
  std::vector<double> seenToFrozen;
  {
    Engine engine(config, rules, probeOnly(probe));
    engine.start();
    if (!monitor) engine.autostartMonitor->disable();
    std::unique_ptr<AnswerStream> answering;
    if (answers != nullptr) answering = std::make_unique<AnswerStream>(&engine, dataDir());
    Sleep(300);  // the poller's first round
    starts = startProbesElsewhere(probe, count);
    if (answering) {
      *answers += answering->answers();
      answering.reset();
    }
    waitForChecks(engine);
    frozenAt = engineFrozenAt(engine, seenToFrozen);
    engine.stop();
  }  // the engine's end resumes whatever it still holds
  const int left = waitForProbes(starts, 20000);
  Figures figures = figuresOf(calledOf(starts), frozenAt, table);
  figures.left = left;
  figures.seenToFrozenMs = std::move(seenToFrozen);
  return figures;
}

Figures bareRound(StampTable& table, const std::wstring& probe, int count, int intervalMs, bool answers = false) {
  table.reset();
  BareLoop loop({fileNameOf(probe)}, intervalMs);
  std::unique_ptr<AnswerStream> answering;
  if (answers) answering = std::make_unique<AnswerStream>(nullptr, dataDir());
  Sleep(300);
  std::vector<Start> starts = startProbesElsewhere(probe, count);
  answering.reset();
  Sleep(1000);
  loop.stop();
  const std::map<std::uint64_t, double> frozenAt = loop.frozenAt();
  loop.resumeAll();
  const int left = waitForProbes(starts, 20000);
  Figures figures = figuresOf(calledOf(starts), frozenAt, table);
  figures.left = left;
  figures.seenToFrozenMs = loop.seenToFrozenMs();
  figures.snapshotMs = loop.snapshotMs();
  return figures;
}

// A part of the stream (its seconds added to `seconds`): series_starter starts the program every
// kStreamEveryMs, `count` times, caught by the engine (autostart monitor running; no hold reason
// and no size limit, so each start stays frozen for its check, its freeze on record, and is let go
// after it) or by the bare loop at a 10 ms poll. The starter waits for every start to end: one that
// does not end within three minutes was left suspended.
Figures streamRound(Config& config, RuleStore& rules, StampTable& table, const std::wstring& program, int count,
                    bool withEngine, double& seconds) {
  table.reset();
  std::vector<SeriesStart> starts;
  std::map<std::uint64_t, double> frozenAt;
  std::vector<double> seenToFrozen;
  std::vector<double> snapshotMs;
  if (withEngine) {
    config.settings.any = false;
    config.settings.location = false;
    config.settings.dropped = false;
    config.settings.sizeLimit = false;
    engineSettings(config, kAimIntervalMs);
    Engine engine(config, rules, probeOnly(program));
    engine.start();
    Sleep(300);
    starts = bench::Starter({program}, kStreamEveryMs, count).wait();
    waitForChecks(engine);
    frozenAt = engineFrozenAt(engine, seenToFrozen);
    engine.stop();
  } else {
    BareLoop loop({fileNameOf(program)}, kAimIntervalMs, true);
    Sleep(300);
    starts = bench::Starter({program}, kStreamEveryMs, count).wait();
    loop.stop();
    frozenAt = loop.frozenAt();
    seenToFrozen = loop.seenToFrozenMs();
    snapshotMs = loop.snapshotMs();
  }
  seconds += starts.size() > 1 ? (starts.back().callAt - starts.front().callAt) / 1000.0 : 0;
  Figures figures = figuresOf(calledOf(starts), frozenAt, table);
  for (const SeriesStart& start : starts) {
    if (start.ms < 0) ++figures.left;
  }
  figures.seenToFrozenMs = std::move(seenToFrozen);
  figures.snapshotMs = std::move(snapshotMs);
  return figures;
}

void print(const char* who, int intervalMs, const Figures& figures) {
  std::printf("poll %3d ms  %-30s  frozen before first code %4d / %4d (%5.1f%%)  creation call to frozen: median "
              "%6.1f ms, 99th percentile %6.1f ms;  found to frozen: median %5.2f ms, p90 %5.2f ms",
              intervalMs, who, figures.frozenFirst, figures.started, figures.share(), figures.median(),
              percentile(figures.callToFrozenMs, 0.99), percentile(figures.seenToFrozenMs, 0.5),
              percentile(figures.seenToFrozenMs, 0.9));
  if (!figures.snapshotMs.empty())
    std::printf(";  a snapshot: median %5.2f ms, p90 %5.2f ms", percentile(figures.snapshotMs, 0.5),
                percentile(figures.snapshotMs, 0.9));
  std::printf("\n");
  std::fflush(stdout);
}

// The aims of an engine round beside the bare loop's; true when all are met.
bool engineAims(const char* who, const Figures& engine, const Figures& bare) {
  const double points = engine.share() - bare.share();
  bool met = bench::printAim(std::string(who) + ": share frozen before the first code within 2 points of the bare loop",
                             bench::figureText("%+.1f points", points), engine.started > 0 && points >= -kAimSharePoints);
  const double ratio = bare.median() > 0 ? engine.median() / bare.median() : 0;
  met &= bench::printAim(std::string(who) + ": creation to frozen median within 1.1x of the bare loop",
                         bench::figureText("%.2fx", ratio), ratio > 0 && ratio <= kAimMedianRatio);
  met &= bench::printAim(std::string(who) + ": no start left suspended",
                         bench::figureText("%d of %d", engine.left, engine.started), engine.left == 0);
  return met;
}

// Runs `round` kTurns times, each with a part of `total` (at least `least`): the catchers it runs
// take turns, so that a load that changes over the run falls on all of them alike.
template <typename Round>
void inTurns(int total, int least, Round round) {
  for (int turn = 0; turn < kTurns; ++turn) round(std::max(least, total / kTurns));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--starter") {
    StartTable table(fromUtf8(argv[4]), false);
    if (!table.ok()) return 1;
    table.write(startProbes(fromUtf8(argv[3]), std::max(1, std::atoi(argv[2]))));
    return 0;
  }
  std::vector<std::string> args;
  bool withJournal = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-journal") {
      withJournal = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  const int starts = args.size() > 0 ? std::max(2, std::atoi(args[0].c_str())) : 400;
  const std::vector<int> intervals = args.size() > 1 ? parseIntervals(args[1].c_str()) : std::vector<int>{10, 1};
  const int streamStarts = args.size() > 2 ? std::max(0, std::atoi(args[2].c_str())) : 1000;
  // Change-journal identities for the files (Wine has none): without them no verdict is ever cached,
  // and every start would wait for a full check.
  if (withJournal) setFileIdSource(test::identityWithJournal);

  // A data folder of its own: the engine writes frozen.journal and reads rules there.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-start-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());

  // A copy under a name of its own, so the engine's filter and the bare loop know our starts.
  const std::wstring probe = folder + L"\\cvt_bench_probe.exe";
  if (!CopyFileW((moduleFolder() + L"\\stamp_probe.exe").c_str(), probe.c_str(), FALSE)) {
    std::fprintf(stderr, "stamp_probe.exe was not found beside this program (error %lu)\n", GetLastError());
    return 1;
  }
  StampTable table(L"Local\\cvt-stamp-" + std::to_wstring(GetCurrentProcessId()));
  if (!table.ok()) {
    std::fprintf(stderr, "The shared stamp table could not be made (error %lu)\n", GetLastError());
    return 1;
  }

  Config config(folder + L"\\settings.ini");
  RuleStore rules(folder);
  std::printf("%s\n", withJournal ? "files on a volume with a change journal (a stand-in under Wine): cached facts hold"
                                  : "no change journal (Wine as it is): every start is checked in full");
  std::printf("%d starts of an unsigned program per catcher (in %d turns, each half one by one, half in bursts of "
              "%d), instant freeze on\n",
              starts, kTurns, kBurst);
  bench::printLoad();
  bool met = true;
  for (int interval : intervals) {
    Figures engineOff;
    Figures engineOn;
    Figures answered;
    Figures bare;
    Figures bareAnswered;
    int answers = 0;
    ULONGLONG answeredMs = 0;
    inTurns(starts, 2, [&](int part) {
      engineOff.add(engineRound(config, rules, table, probe, part, interval, false));
      engineOn.add(engineRound(config, rules, table, probe, part, interval, true));
      const ULONGLONG begin = GetTickCount64();
      answered.add(engineRound(config, rules, table, probe, part, interval, true, &answers));
      answeredMs += GetTickCount64() - begin;
      bare.add(bareRound(table, probe, part, interval));
      bareAnswered.add(bareRound(table, probe, part, interval, true));
    });
    print("engine, autostart monitor off", interval, engineOff);
    print("engine, autostart monitor on", interval, engineOn);
    print("engine, a stream of answers", interval, answered);
    print("bare", interval, bare);
    print("bare, the answers' work beside", interval, bareAnswered);
    std::printf("poll %3d ms  answers beside the starts: %d, about %.0f a second (each a hold and a rewrite of "
                "frozen.journal)\n",
                interval, answers, answeredMs > 0 ? 1000.0 * answers / static_cast<double>(answeredMs) : 0.0);
    for (const auto& [engine, who] : {std::pair{&engineOff, "autostart monitor off"},
                                      std::pair{&engineOn, "autostart monitor on"}}) {
      if (engine->median() > 0 && bare.median() > 0)
        std::printf("poll %3d ms  median engine (%s) / bare: %.2f\n", interval, who, engine->median() / bare.median());
    }
    if (answered.median() > 0 && bareAnswered.median() > 0)
      std::printf("poll %3d ms  median engine / bare, both with the answers beside: %.2f\n", interval,
                  answered.median() / bareAnswered.median());
    if (interval == kAimIntervalMs) {
      met &= engineAims("poll 10 ms, autostart monitor off", engineOff, bare);
      met &= engineAims("poll 10 ms, autostart monitor on", engineOn, bare);
      met &= engineAims("poll 10 ms, a stream of answers beside both", answered, bareAnswered);
    }
    bench::printLoad();
  }

  if (streamStarts > 0) {
    const std::wstring streamProgram = folder + L"\\cvt_stream_probe.exe";
    if (!bench::makeProbe(moduleFolder() + L"\\stamp_probe.exe", streamProgram, L"stream", kStreamProgramBytes)) {
      std::fprintf(stderr, "The stream's program could not be made (error %lu)\n", GetLastError());
      return 1;
    }
    double engineSeconds = 0;
    double bareSeconds = 0;
    Figures engine;
    Figures bare;
    inTurns(streamStarts, 1, [&](int part) {
      engine.add(streamRound(config, rules, table, streamProgram, part, true, engineSeconds));
      bare.add(streamRound(config, rules, table, streamProgram, part, false, bareSeconds));
    });
    std::printf("a stream of %d starts of an %zu MB unsigned program, one every %d ms (reached: %.0f a second with "
                "the engine, %.0f without)\n",
                streamStarts, kStreamProgramBytes >> 20, kStreamEveryMs,
                engineSeconds > 0 ? engine.started / engineSeconds : 0.0,
                bareSeconds > 0 ? bare.started / bareSeconds : 0.0);
    print("stream, engine", kAimIntervalMs, engine);
    print("stream, bare", kAimIntervalMs, bare);
    met &= bench::printAim("stream of 200 a second: creation to frozen median within 1.1x of the bare loop",
                           bench::figureText("%.2fx", bare.median() > 0 ? engine.median() / bare.median() : 0.0),
                           bare.median() > 0 && engine.median() > 0 && engine.median() <= kAimMedianRatio * bare.median());
    met &= bench::printAim("stream of 200 a second: no start left suspended",
                           bench::figureText("%d of %d", engine.left, engine.started), engine.left == 0);
    DeleteFileW(streamProgram.c_str());
    bench::printLoad();
  }
  std::printf("aims: %s\n", met ? "all met" : "not all met");

  DeleteFileW(probe.c_str());
  for (const wchar_t* name : {L"frozen.journal", L"frozen.journal.tmp", L"vt_cache.tsv", L"rules.tsv", L"settings.ini",
                              L"autoruns_seen.tsv", L"autorun_marks.tsv"})
    DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
