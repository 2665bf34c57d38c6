// A standard user's window at work is never refused or held back by the service's limits, while a
// flood of one kind from another program of the same user is; an administrator's window keeps
// working through that flood. The window is the application controller with the real View,
// connected to the real service of this process (window_at_work.h); what it asks, and what that
// spends of the user's limits, is read off the relay between them and printed.
#include "app/window_at_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/request_checks.h"
#include "service/snapshot_flood.h"

namespace corvantis {
namespace {

using test::ProgramStream;
using test::RequestRelay;
using test::WindowAtWork;
using test::WorkUser;

constexpr DWORD kStartEveryMs = 250;
constexpr int kHeldEvery = 4;
constexpr DWORD kEndAfterMs = 4000;
constexpr std::size_t kRowsOfTheDay = 4000;

// What the administrator's window (another process: this program again, running only the test
// below) is told through its environment, and the test it runs.
constexpr const wchar_t* kChildPipe = L"CORVANTIS_AT_WORK_PIPE";
constexpr const wchar_t* kChildFolder = L"CORVANTIS_AT_WORK_FOLDER";
constexpr const wchar_t* kChildStop = L"CORVANTIS_AT_WORK_STOP";
constexpr const wchar_t* kChildReport = L"CORVANTIS_AT_WORK_REPORT";
constexpr const wchar_t* kChildTest = L"WindowAtWorkChild.DISABLED_AdministratorsWindow";

std::wstring environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

// The refusals the service counted, by kind, as "Kind: n" texts; empty when there were none.
std::vector<std::string> refusalsByKind(RequestContext& context) {
  std::vector<std::string> counted;
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    const std::uint64_t refused = context.refusals[i].load();
    if (refused != 0) counted.push_back(std::string(kRequestKinds[i].name) + ": " + std::to_string(refused));
  }
  return counted;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out.empty() ? "none" : out;
}

// Rows by id.
std::map<std::uint64_t, ProcessRow> byId(const std::vector<ProcessRow>& rows) {
  std::map<std::uint64_t, ProcessRow> out;
  for (const ProcessRow& row : rows) out.emplace(row.id, row);
  return out;
}

// The delays from each start to its row in a window's list (ms), for the starts in [fromMs, toMs);
// the starts the window never showed are counted in `missed`.
struct RowDelays {
  std::vector<double> ms;
  std::size_t missed = 0;
  std::string text() const {
    char line[160];
    std::snprintf(line, sizeof(line), "%zu rows: median %.0f ms, 90%% %.0f ms, longest %.0f ms, %zu never shown",
                  ms.size(), percentile(0.5), percentile(0.9), percentile(1.0), missed);
    return line;
  }
  double percentile(double share) const {
    if (ms.empty()) return -1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
  }
};

RowDelays rowDelays(const std::vector<ProgramStream::Start>& starts,
                    const std::map<test::ProgramKey, std::uint64_t>& firstSeen, std::uint64_t fromMs, std::uint64_t toMs) {
  RowDelays delays;
  for (const ProgramStream::Start& start : starts) {
    if (start.atMs < fromMs || start.atMs >= toMs) continue;
    const auto seen = firstSeen.find(start.key);
    if (seen == firstSeen.end()) {
      ++delays.missed;
    } else {
      delays.ms.push_back(static_cast<double>(seen->second - start.atMs));
    }
  }
  return delays;
}

// How long the window's thread was busy with its messages since it opened, and its longest message
// (what a click waits for at the worst).
std::string busyText(const WindowAtWork& window, std::uint64_t openedMs) {
  char line[200];
  std::snprintf(line, sizeof(line), "busy %.1f s of %.1f s with its messages, the longest (0x%04X) %.0f ms",
                window.busyMs() / 1000.0, static_cast<double>(GetTickCount64() - openedMs) / 1000.0,
                window.longestMessage().message, window.longestMessage().ms);
  return line;
}

// The service and a standard user's window on it, with the rows of the day in the list.
class WorkingService {
 public:
  explicit WorkingService(const std::wstring& tag)
      : admin(std::make_shared<std::atomic<std::uint32_t>>(0)),
        service(test::startWorkService(tag, watched.path(), user, admin)) {}

  // False with the reason when the service or the window did not come up.
  bool openWindow(std::string& reason) {
    if (user.sid.empty()) {
      reason = "this process's user could not be read";
      return false;
    }
    if (!service->ready() || service->host() == nullptr || !service->host()->engine) {
      reason = "the service did not answer";
      return false;
    }
    engine = service->host()->engine.get();
    test::addRowsOfTheDay(*engine, user, kRowsOfTheDay);
    window = std::make_unique<WindowAtWork>(service->pipeName(), service->folder(), windowLog);
    opened = GetTickCount64();
    if (!window->open(page::activity, reason)) return false;
    // The whole list came.
    if (!window->runUntil(60000, [&] { return window->rows().size() >= kRowsOfTheDay / 2; })) {
      reason = "the window's list never filled";
      return false;
    }
    window->run(1000);
    return true;
  }

  // Makes the stream's folder and copies, puts the copies it lets go on the trust list and starts
  // it; false when any of that failed.
  bool startStream(ProgramStream& stream) {
    if (!stream.prepare()) return false;
    const std::vector<std::wstring>& trusted = stream.trustedPrograms();
    const int added = service->host()->rules.addMany(ListKind::Trust, trusted, false, nullptr);
    return added == static_cast<int>(trusted.size()) && stream.start();
  }

  // Stops the stream and runs the window until the service holds nothing of it any more and the
  // window's list is the service's list of the user; empty when it came to that, else what differs.
  std::string settle(ProgramStream& stream) {
    // The last programs are given the time to be seen before the rest is ended: one ended in the
    // instant after its creation may be gone before any capture looks.
    stream.stopStarting();
    const RowOwner owner = user.owner();
    const std::vector<ProgramStream::Start> starts = stream.starts();
    window->runUntil(10000, [&] {
      std::set<test::ProgramKey> recorded;
      for (const ProcessRow& row : test::serviceRowsFor(*engine, &owner)) recorded.insert({row.pid, row.started});
      return std::all_of(starts.begin(), starts.end(),
                         [&](const ProgramStream::Start& start) { return recorded.count(start.key) != 0; });
    });
    stream.stop();
    const bool quiet = window->runUntil(30000, [&] {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      return std::none_of(engine->rows.begin(), engine->rows.end(), [](const ProcessRow& row) {
        return startsWithNoCase(row.name, test::kWorkProgramPrefix) && (row.frozen || !row.exited);
      });
    });
    if (!quiet) return "the service still holds or runs programs of the stream";
    std::map<std::uint64_t, ProcessRow> shown;
    std::map<std::uint64_t, ProcessRow> held;
    const bool same = window->runUntil(30000, [&] {
      shown = byId(window->rows());
      held = byId(test::serviceRowsFor(*engine, &owner));
      return shown == held;
    });
    if (same) return {};
    std::size_t differing = 0;
    for (const auto& [id, row] : held) {
      const auto it = shown.find(id);
      differing += it == shown.end() || !(it->second == row) ? 1 : 0;
    }
    return "the window shows " + std::to_string(shown.size()) + " rows, the service " + std::to_string(held.size()) +
           " of the user's, " + std::to_string(differing) + " of them missing or different";
  }

  RequestContext& context() { return service->service().requestContext(); }

  test::TempFolder watched{L"cvtwork"};
  WorkUser user;
  test::AdminPid admin;
  std::unique_ptr<test::InProcessService> service;
  Engine* engine = nullptr;
  Log windowLog;
  std::unique_ptr<WindowAtWork> window;
  std::uint64_t opened = 0;
};

// What a user does at work, at seconds of the stream: answers a held program now and then (let it
// run once, or end it), writes a few lines to the log, and looks at the Logs and Files pages before
// going back to the activity list.
void doWhatAUserDoes(WindowAtWork& window, Log& windowLog, std::uint64_t began, std::uint64_t lengthMs) {
  struct Doing {
    double atSeconds;
    std::function<void()> act;
  };
  int answers = 0;
  std::vector<Doing> doings;
  for (double at = 1.5; at * 1000 < static_cast<double>(lengthMs); at += 1.5) {
    doings.push_back({at, [&window, &answers] { window.answerOneHeld(answers++ % 2 == 0); }});
  }
  const double part = static_cast<double>(lengthMs) / 1000.0 / 8;
  for (int line = 0; line < 3; ++line) {
    doings.push_back({part * (1 + 3 * line), [&windowLog, line] {
                        windowLog.write(Level::Info, L"Activity: looked through the held programs (" +
                                                         std::to_wstring(line + 1) + L")");
                      }});
  }
  doings.push_back({part * 2, [&window] { window.app.view->impl().showPage(page::logs); }});
  doings.push_back({part * 4, [&window] { window.app.view->impl().showPage(page::files); }});
  doings.push_back({part * 6, [&window] { window.app.view->impl().showPage(page::activity); }});
  std::sort(doings.begin(), doings.end(), [](const Doing& a, const Doing& b) { return a.atSeconds < b.atSeconds; });
  std::size_t next = 0;
  while (GetTickCount64() - began < lengthMs) {
    window.run(50);
    const double now = static_cast<double>(GetTickCount64() - began) / 1000.0;
    while (next < doings.size() && doings[next].atSeconds <= now) {
      doings[next++].act();
    }
  }
}

TEST(WindowAtWork, AStandardUsersWindowAtWorkMeetsNoLimitAndShowsEveryRow) {
  constexpr std::uint64_t kWorkMs = 15000;
  WorkingService working(L"at-work");
  std::string reason;
  ASSERT_TRUE(working.openWindow(reason)) << reason;
  WindowAtWork& window = *working.window;

  ProgramStream stream(working.watched.child(L"programs"), L"w", kStartEveryMs, kHeldEvery, kEndAfterMs);
  const std::uint64_t began = GetTickCount64();
  ASSERT_TRUE(working.startStream(stream));
  doWhatAUserDoes(window, working.windowLog, began, kWorkMs);
  // A busy machine starts programs slower than the stream asks for: it goes on, the window at work,
  // until it has started half as many as it asked for in the time.
  constexpr std::size_t kStartsWanted = kWorkMs / kStartEveryMs / 2;
  for (const std::uint64_t until = GetTickCount64() + 4 * kWorkMs;
       stream.starts().size() < kStartsWanted && GetTickCount64() < until;) {
    window.run(50);
  }
  const std::uint64_t streamedMs = GetTickCount64() - began;
  const std::string unsettled = working.settle(stream);
  const std::uint64_t ended = GetTickCount64();

  const std::vector<RequestRelay::Exchange> exchanges = window.relay.exchanges();
  const test::TrafficFigures connecting = test::trafficOf(exchanges, working.opened, began);
  const test::TrafficFigures work = test::trafficOf(exchanges, began, ended);
  const std::vector<ProgramStream::Start> starts = stream.starts();
  const RowDelays delays = rowDelays(starts, window.firstSeen(), began, ended);
  std::printf("stream: %zu programs in %.1f s (%llu failed to start); the window showed %s\n", starts.size(),
              static_cast<double>(streamedMs) / 1000.0, static_cast<unsigned long long>(stream.failedStarts()),
              delays.text().c_str());
  std::printf("the window's connection (%.1f s):\n%s", connecting.seconds, connecting.text().c_str());
  std::printf("the window at work (%.1f s, to its list being the service's):\n%s", work.seconds, work.text().c_str());
  std::printf("the window's thread: %s\n", busyText(window, working.opened).c_str());
  std::printf("refusals the service counted: %s\n", joined(refusalsByKind(working.context())).c_str());
  std::fflush(stdout);

  EXPECT_TRUE(refusalsByKind(working.context()).empty()) << joined(refusalsByKind(working.context()));
  EXPECT_EQ(connecting.refused + work.refused, 0u) << "the window was given an error";
  EXPECT_TRUE(window.dialogs.asked.empty()) << "the window showed the user a message";
  // What the window spends at work, kept up all day, stays within what each limit gives back: a
  // window that spent more would meet the limit once its first minutes had used the burst.
  EXPECT_LT(work.budgetUnits / work.seconds, 1000.0 / static_cast<double>(RequestBudget::kEveryMs));
  EXPECT_LT(work.wholeLists / work.seconds, 1000.0 / static_cast<double>(WholeListLimiter::kEveryMs));
  EXPECT_GE(starts.size(), kStartsWanted) << "the stream ran";
  ASSERT_TRUE(unsettled.empty()) << unsettled;
  // Every program of the stream has its row in the service, and the window showed it.
  const RowOwner owner = working.user.owner();
  std::set<test::ProgramKey> servicePrograms;
  for (const ProcessRow& row : test::serviceRowsFor(*working.engine, &owner)) {
    if (startsWithNoCase(row.name, test::kWorkProgramPrefix)) servicePrograms.insert({row.pid, row.started});
  }
  const std::map<test::ProgramKey, std::uint64_t> shown = window.firstSeen();
  for (const ProgramStream::Start& start : starts) {
    EXPECT_EQ(servicePrograms.count(start.key), 1u) << toUtf8(start.name) << " has no row of the user's";
    EXPECT_EQ(shown.count(start.key), 1u) << toUtf8(start.name) << " never showed in the window";
  }
  EXPECT_EQ(delays.missed, 0u);
}

TEST(WindowAtWork, AFloodFromAnotherProgramOfTheUserIsRefusedWhileAnAdministratorsWindowKeepsWorking) {
  constexpr std::uint64_t kBeforeMs = 2000;
  constexpr std::uint64_t kFloodMs = 6000;
  constexpr std::uint64_t kAfterMs = 3000;
  WorkingService working(L"at-work-flood");
  std::string reason;
  ASSERT_TRUE(working.openWindow(reason)) << reason;
  WindowAtWork& window = *working.window;

  // The administrator's window: this program again, in a process of its own.
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring stopName = L"Corvantis.Test.AtWork.Stop." + tag;
  const std::wstring report = working.watched.child(L"administrator");
  Handle stopChild(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
  ASSERT_TRUE(stopChild);
  SetEnvironmentVariableW(kChildPipe, working.service->pipeName().c_str());
  SetEnvironmentVariableW(kChildFolder, working.service->folder().c_str());
  SetEnvironmentVariableW(kChildStop, stopName.c_str());
  SetEnvironmentVariableW(kChildReport, report.c_str());
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine =
      L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + kChildTest;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const bool childMade = CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  for (const wchar_t* name : {kChildPipe, kChildFolder, kChildStop, kChildReport}) SetEnvironmentVariableW(name, nullptr);
  ASSERT_TRUE(childMade);
  Handle child(info.hProcess);
  Handle childThread(info.hThread);
  // The administrator's window and the flood end with the test, however it ends.
  const Handle started = test::killOnCloseJob();
  ASSERT_TRUE(started && AssignProcessToJobObject(started.get(), child.get()));
  // Known for the administrator's before its first connection.
  working.admin->store(info.dwProcessId);
  ResumeThread(childThread.get());
  const auto childListens = [&] {
    for (const pipe::ClientInfo& client : working.service->service().pipeServer().clients()) {
      if (client.pid == info.dwProcessId) return true;
    }
    return false;
  };
  ASSERT_TRUE(window.runUntil(90000, childListens)) << "the administrator's window did not connect";
  window.run(2000);

  // The stream, and the flood in its middle: one program of the same user asking for whole lists
  // on every connection it may hold.
  ProgramStream stream(working.watched.child(L"programs"), L"f", kStartEveryMs, kHeldEvery, kEndAfterMs);
  const std::uint64_t began = GetTickCount64();
  ASSERT_TRUE(working.startStream(stream));
  window.run(kBeforeMs);
  std::size_t wholeListBytes = 0;
  for (const RequestRelay::Exchange& exchange : window.relay.exchanges()) {
    if (exchange.wholeList) wholeListBytes = std::max(wholeListBytes, exchange.replyBytes);
  }
  const std::wstring floodStop = L"Corvantis.Test.AtWork.Flood." + tag;
  const std::wstring floodReport = working.watched.child(L"flood-report.txt");
  Handle stopFlood(CreateEventW(nullptr, TRUE, FALSE, floodStop.c_str()));
  DWORD floodPid = 0;
  const std::uint64_t floodBegan = GetTickCount64();
  Handle flood = test::startFloodProgram(
      test::floodBinaryFolder() + L"\\snapshot_flood_probe.exe",
      L"\"" + working.service->pipeName() + L"\" " + std::to_wstring(pipe::Server::maxPerProcess) + L" " + floodStop +
          L" 60000 0 " + std::to_wstring(wholeListBytes / 2) + L" \"" + floodReport + L"\"",
      floodPid);
  ASSERT_TRUE(flood);
  ASSERT_TRUE(AssignProcessToJobObject(started.get(), flood.get()));
  doWhatAUserDoes(window, working.windowLog, floodBegan, kFloodMs);
  const std::uint64_t floodStopped = GetTickCount64();
  SetEvent(stopFlood.get());
  window.runUntil(30000, [&] { return WaitForSingleObject(flood.get(), 0) == WAIT_OBJECT_0; });
  const std::uint64_t floodEnded = GetTickCount64();
  const std::vector<std::string> refusalsOfTheFlood = refusalsByKind(working.context());
  const std::uint64_t snapshotRefusals =
      working.context().refusals[requestKindIndex(proto::Request::Snapshot)].load();
  unsigned long long floodReplies = 0, floodWhole = 0;
  if (FILE* file = _wfopen(floodReport.c_str(), L"r")) {
    if (std::fscanf(file, "%llu %llu", &floodReplies, &floodWhole) != 2) floodReplies = floodWhole = 0;
    std::fclose(file);
  }
  window.run(kAfterMs);
  const std::string unsettled = working.settle(stream);
  const std::uint64_t ended = GetTickCount64();

  // The administrator's window reports once the service settled: its last refresh brings it all.
  SetEvent(stopChild.get());
  const bool childEnded = window.runUntil(60000, [&] { return WaitForSingleObject(child.get(), 0) == WAIT_OBJECT_0; });
  if (!childEnded) TerminateProcess(child.get(), 1);
  DWORD childExit = 1;
  GetExitCodeProcess(child.get(), &childExit);
  const std::string childText = test::readFileBytes(report + L".txt");
  const std::string childSeen = test::readFileBytes(report + L".seen");
  std::vector<ProcessRow> childRows;
  {
    const std::string bytes = test::readFileBytes(report + L".rows");
    proto::Reader reader(bytes);
    const std::uint32_t count = reader.remaining() >= 4 ? reader.readU32() : 0;
    for (std::uint32_t i = 0; i < count && !reader.failed; ++i) childRows.push_back(proto::readProcessRow(reader));
  }
  std::map<test::ProgramKey, std::uint64_t> childFirstSeen;
  for (std::size_t at = 0; at < childSeen.size();) {
    const std::size_t end = childSeen.find('\n', at);
    unsigned long pid = 0;
    unsigned long long created = 0, ms = 0;
    if (std::sscanf(childSeen.c_str() + at, "%lu %llu %llu", &pid, &created, &ms) == 3) {
      childFirstSeen[{static_cast<std::uint32_t>(pid), created}] = ms;
    }
    at = end == std::string::npos ? childSeen.size() : end + 1;
  }
  unsigned long long childRequests = 0, childRefused = 0;
  if (std::sscanf(childText.c_str(), "%llu requests, %llu refused", &childRequests, &childRefused) != 2) {
    childRequests = childRefused = 0;
  }

  const std::vector<RequestRelay::Exchange> exchanges = window.relay.exchanges();
  const test::TrafficFigures duringFlood = test::trafficOf(exchanges, floodBegan, floodEnded);
  const std::vector<ProgramStream::Start> starts = stream.starts();
  const std::uint64_t windowSnapshotRefusals =
      duringFlood.kinds[requestKindIndex(proto::Request::Snapshot)].refused;
  const long long floodHeldBack = static_cast<long long>(floodReplies) - static_cast<long long>(floodWhole);
  const long long windowWithheld =
      static_cast<long long>(snapshotRefusals) - floodHeldBack - static_cast<long long>(windowSnapshotRefusals);
  std::printf("flood: %llu replies, %llu of them whole lists, %lld refused or withheld, over %.1f s (it ended %.1f s "
              "after it was told to stop)\n",
              floodReplies, floodWhole, floodHeldBack, static_cast<double>(floodEnded - floodBegan) / 1000.0,
              static_cast<double>(floodEnded - floodStopped) / 1000.0);
  std::printf("refusals the service counted by the flood's end: %s\n", joined(refusalsOfTheFlood).c_str());
  std::printf("the same user's window during the flood (%.1f s): %llu requests refused, about %lld snapshots "
              "withheld; rows of programs started before the flood: %s; during it: %s; after it: %s\n%s",
              duringFlood.seconds, static_cast<unsigned long long>(duringFlood.refused), windowWithheld,
              rowDelays(starts, window.firstSeen(), began, floodBegan).text().c_str(),
              rowDelays(starts, window.firstSeen(), floodBegan, floodEnded).text().c_str(),
              rowDelays(starts, window.firstSeen(), floodEnded, ended).text().c_str(), duringFlood.text().c_str());
  std::printf("the same user's window's thread: %s\n", busyText(window, working.opened).c_str());
  std::printf("the same user's window showed: %zu messages%s%s\n", window.dialogs.texts.size(),
              window.dialogs.texts.empty() ? "" : ", the first: ",
              window.dialogs.texts.empty() ? "" : toUtf8(window.dialogs.texts.front()).c_str());
  std::printf("the administrator's window: rows of programs started during the flood: %s; its traffic, %s",
              rowDelays(starts, childFirstSeen, floodBegan, floodEnded).text().c_str(), childText.c_str());
  std::fflush(stdout);

  // The flood was refused.
  EXPECT_GT(floodReplies, 0u) << "the flood was sent";
  EXPECT_GT(snapshotRefusals, 0u) << "the flood was not held back";
  EXPECT_GT(floodHeldBack, 0);
  // The administrator's window kept working: nothing refused, every row shown, its list the service's.
  EXPECT_TRUE(childEnded);
  EXPECT_EQ(childExit, 0u) << "the administrator's window did not run";
  EXPECT_GT(childRequests, 0u);
  EXPECT_EQ(childRefused, 0u);
  ASSERT_TRUE(unsettled.empty()) << "the same user's window after the flood: " << unsettled;
  EXPECT_EQ(byId(childRows), byId(test::serviceRowsFor(*working.engine, nullptr)));
  for (const ProgramStream::Start& start : starts) {
    EXPECT_EQ(childFirstSeen.count(start.key), 1u) << toUtf8(start.name) << " never showed in the administrator's window";
  }
}

// The administrator's window of the flood test, in a process of its own: it works until told to
// stop, then reports its list, when it first showed each program of the stream, and its traffic.
TEST(WindowAtWorkChild, DISABLED_AdministratorsWindow) {
  const std::wstring pipeName = environment(kChildPipe);
  const std::wstring report = environment(kChildReport);
  ASSERT_FALSE(pipeName.empty()) << "run by the flood test only";
  Handle stop(OpenEventW(SYNCHRONIZE, FALSE, environment(kChildStop).c_str()));
  ASSERT_TRUE(stop);
  WindowAtWork window(pipeName, environment(kChildFolder), Log::instance());
  std::string reason;
  const std::uint64_t opened = GetTickCount64();
  ASSERT_TRUE(window.open(page::activity, reason)) << reason;
  while (WaitForSingleObject(stop.get(), 0) != WAIT_OBJECT_0) window.run(50);
  // The service has settled: the next refresh, on the second's timer at the latest, brings the rest.
  window.run(2000);
  const std::vector<RequestRelay::Exchange> exchanges = window.relay.exchanges();
  const test::TrafficFigures traffic = test::trafficOf(exchanges, opened, GetTickCount64());
  char head[120];
  std::snprintf(head, sizeof(head), "%llu requests, %llu refused, in %.1f s:\n",
                static_cast<unsigned long long>(traffic.requests), static_cast<unsigned long long>(traffic.refused),
                traffic.seconds);
  const std::string text = head + traffic.text();
  std::string seen;
  for (const auto& [key, ms] : window.firstSeen()) {
    seen += std::to_string(key.first) + " " + std::to_string(key.second) + " " + std::to_string(ms) + "\n";
  }
  const std::vector<ProcessRow> rows = window.rows();
  proto::Bytes listed;
  proto::writeU32(listed, static_cast<std::uint32_t>(rows.size()));
  for (const ProcessRow& row : rows) proto::writeProcessRow(listed, row);
  ASSERT_TRUE(test::writeFileBytes(report + L".rows", listed));
  ASSERT_TRUE(test::writeFileBytes(report + L".seen", seen));
  ASSERT_TRUE(test::writeFileBytes(report + L".txt", text));
}

}  // namespace
}  // namespace corvantis
