// What a flood from one standard user does to the service's own log file: the service runs in this
// process over the real engine host (a data folder and switches of its own, holding every program
// started from a folder of its own and no other) with every client taken for one standard user of
// session 1. It holds one program, then the flood runs minute by minute, and a second program is
// held half-way; then the service stops and its log files are read.
//
// The floods: settings texts full of values the service cannot use (requests 17 and 18), the
// user's own scheduled tasks (run as the user) with changing commands played through the scan seam,
// clears (requests 11, 15, 16, 22) once the user has spent its hour of lines, and a mix of every
// request a standard user may send (all but stopping or pausing monitoring, which would end the
// holds, and those that reach the network or make backups).
//
// A minute is a minute of real time (the benchmark), or a number of rounds after which the log's
// clock is moved on a minute (the test: the log's hours and minutes are what the limits count).
// Shared by the flood test and its benchmark; needs nothing of the test support library.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "autostart/entry.h"
#include "config/config.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "host/host.h"
#include "service/counting_program.h"
#include "service/log_files.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/pipe_server.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "service/request_limiter.h"
#include "service/scratch_service.h"
#include "service/service.h"
#include "service/wire.h"

namespace corvantis::test {

enum class LogFloodKind { settings, tasks, clears, mix };

inline const char* logFloodName(LogFloodKind kind) {
  switch (kind) {
    case LogFloodKind::settings: return "settings";
    case LogFloodKind::tasks: return "tasks";
    case LogFloodKind::clears: return "clears";
    default: return "mix";
  }
}

struct LogFloodPlan {
  LogFloodKind kind = LogFloodKind::settings;
  int minutes = 3;
  // 0: each minute lasts a minute. Else each minute is this many rounds (a request, or a scan of
  // the user's tasks) and then the log's clock moves on a minute.
  int roundsPerMinute = 0;
};

struct LogFloodFigures {
  bool ok = false;
  std::string problem;
  std::vector<std::uint64_t> ownPerMinute;    // bytes the service's own files took in, each minute
  std::vector<std::uint64_t> usersPerMinute;  // the same of the users' files
  std::uint64_t rounds = 0;
  std::uint64_t succeeded = 0;  // requests answered with success (scans: done)
  std::uint64_t budgetRetries = 0;  // requests sent again after the user's budget refused them
  std::uint64_t settingsLineBytes = 0;  // settings: the value lines one text causes (file bytes)
  bool stopped = true;  // the service's stop ended within two minutes
  std::uint64_t stopMs = 0;              // from the stop control to the end of the service's run
  std::size_t loopQueuePeak = 0;         // the most jobs seen waiting on the service's loop
  std::size_t loopQueueAtEnd = 0;        // the jobs waiting there when the flood ended
  bool startKept = false;
  bool holdBeforeKept = false;
  bool holdDuringKept = false;
  bool hourSpent = false;             // clears: the user's hour was spent before the flood
  std::uint64_t clearsRecorded = 0;   // clears the service's own files record (folded ones counted)
};

namespace log_flood {

inline constexpr std::uint32_t kSession = 1;
inline constexpr int kTasks = 200;
inline constexpr std::size_t kCommandLength = 4000;
inline constexpr std::uint64_t kMinuteMs = 60000;

// A settings text whose every on/off and number value of the sections that do not touch holding,
// updates or the network is one the service cannot use: each makes it write a line.
inline std::wstring unusableSettingsText() {
  std::wstring text;
  std::wstring section;
  for (const IniItem& item : Config::render(Settings{})) {
    if (item.list || item.wholeSection || item.secret || item.escapedText) continue;
    if (item.section == L"Updates" || item.section == L"Suspend" || item.section == L"Telegram" ||
        item.section == L"Reputation" || item.section == L"Autoruns") {
      continue;
    }
    const std::wstring lower = toLower(item.value);
    const bool number = !item.value.empty() && item.value.find_first_not_of(L"0123456789") == std::wstring::npos;
    if (lower != L"on" && lower != L"off" && !number) continue;
    if (item.section != section) {
      section = item.section;
      text += L"[" + section + L"]\r\n";
    }
    text += item.key + L"=" + std::wstring(40, L'z') + L"\r\n";
  }
  return text;
}

inline proto::Bytes request(proto::Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

inline proto::Bytes helloRequest() {
  proto::Bytes out = request(proto::Request::Hello);
  proto::writeHello(out, proto::Hello{std::wstring(kLogNameChars, L'v'), proto::protocolVersion, {}});
  return out;
}

inline proto::Bytes settingsRequest(bool files, const std::wstring& text) {
  proto::Bytes out = request(files ? proto::Request::FilesSettingsChanged : proto::Request::SettingsChanged);
  proto::writeText(out, text);
  proto::writeText(out, L"");
  return out;
}

// Request 11, 15, 16 or 22 by turn.
inline proto::Bytes clearRequest(std::uint64_t turn) {
  switch (turn % 4) {
    case 0: return request(proto::Request::ClearActivity);
    case 1: return request(proto::Request::LogClear);
    case 2: return request(proto::Request::FilesClear);
    default: {
      proto::Bytes out = request(proto::Request::RulesClear);
      proto::writeU8(out, static_cast<std::uint8_t>(turn % 5));
      proto::writeText(out, L"");
      return out;
    }
  }
}

// Every request a standard user may send, each with a payload it accepts.
inline std::vector<proto::Bytes> mixRequests(const std::wstring& folder, const std::wstring& settingsText) {
  using proto::Request;
  const std::wstring rulePath = folder + L"\\mix_rule.exe";
  std::vector<proto::Bytes> all;
  const auto add = [&all](Request kind, const std::function<void(proto::Bytes&)>& payload = {}) {
    proto::Bytes out = request(kind);
    if (payload) payload(out);
    all.push_back(std::move(out));
  };
  all.push_back(helloRequest());
  add(Request::Status);
  add(Request::Snapshot, [](proto::Bytes& b) {
    proto::writeU64(b, 0);
    proto::writeU64(b, 0);
  });
  add(Request::LogLines, [](proto::Bytes& b) { proto::writeU64(b, 0); });
  add(Request::FileChanges, [](proto::Bytes& b) {
    proto::writeU64(b, 0);
    proto::writeBool(b, true);
  });
  add(Request::StartMonitoring);
  add(Request::SetPaused, [](proto::Bytes& b) {
    proto::writeBool(b, false);
    proto::writeText(b, L"");
  });
  add(Request::Answer, [](proto::Bytes& b) {
    proto::writeU8(b, 0);
    proto::writeU64(b, 0);
    proto::writeBool(b, false);
    proto::writeBool(b, false);
    proto::writeText(b, L"");
  });
  add(Request::ClearActivity);
  add(Request::DeleteAutorun, [](proto::Bytes& b) { proto::writeU64(b, 0); });
  add(Request::RefreshVirusTotalQuota, [](proto::Bytes& b) { proto::writeBool(b, true); });
  add(Request::LogWrite, [](proto::Bytes& b) {
    proto::writeU8(b, 0);
    proto::writeText(b, std::wstring(kLogTextLimit, L'w'));
  });
  add(Request::LogClear);
  add(Request::FilesClear);
  all.push_back(settingsRequest(false, settingsText));
  all.push_back(settingsRequest(true, settingsText));
  add(Request::ReloadAll, [](proto::Bytes& b) { proto::writeText(b, L""); });
  add(Request::RulesAdd, [&](proto::Bytes& b) {
    proto::writeU8(b, 1);
    proto::writeText(b, rulePath);
    proto::writeText(b, std::wstring(kLogNameChars, L'n'));
    proto::writeBool(b, false);
    proto::writeText(b, L"");
    proto::writeText(b, L"");
    proto::writeU64(b, 0);
    proto::writeText(b, L"");
  });
  add(Request::RulesSetParents, [&](proto::Bytes& b) {
    proto::writeText(b, rulePath);
    proto::writeText(b, L"parent");
  });
  add(Request::RulesSetFlag, [&](proto::Bytes& b) {
    proto::writeText(b, rulePath);
    proto::writeBool(b, true);
    proto::writeText(b, L"");
  });
  add(Request::RulesRemove, [&](proto::Bytes& b) {
    proto::writeText(b, rulePath);
    proto::writeBool(b, true);
    proto::writeU8(b, 1);
    proto::writeText(b, L"");
  });
  add(Request::RulesAddMany, [&](proto::Bytes& b) {
    proto::writeU8(b, 1);
    proto::writeBool(b, false);
    proto::writeTextList(b, {rulePath});
    proto::writeText(b, L"");
  });
  add(Request::RulesClear, [](proto::Bytes& b) {
    proto::writeU8(b, 1);
    proto::writeText(b, L"");
  });
  add(Request::TelegramStatus);
  add(Request::AddUserFolders, [&](proto::Bytes& b) { proto::writeTextList(b, {folder}); });
  add(Request::SetTraining, [](proto::Bytes& b) {
    proto::writeBool(b, false);
    proto::writeText(b, L"");
  });
  add(Request::Unlock, [](proto::Bytes& b) {
    proto::writeU8(b, 0);
    proto::writeText(b, L"");
  });
  add(Request::AutorunAction, [](proto::Bytes& b) {
    proto::writeU64(b, 0);
    proto::writeU8(b, 0);
    proto::writeText(b, L"");
    proto::writeText(b, L"");
  });
  add(Request::RescanAutoruns);
  add(Request::RequestApproval, [](proto::Bytes& b) {
    proto::writeU8(b, 0);
    proto::writeU32(b, 1);
    proto::writeU64(b, 0);
  });
  add(Request::Approve, [](proto::Bytes& b) { proto::writeText(b, L"token"); });
  add(Request::ApprovalDetails, [](proto::Bytes& b) { proto::writeText(b, L"token"); });
  return all;
}

// The user's own tasks of one round: run as the user, each command longer than 4,000 characters
// and different every round.
inline std::vector<autostart::Entry> userTasks(const std::wstring& sid, const std::wstring& tool, std::uint64_t round) {
  std::vector<autostart::Entry> tasks;
  for (int i = 0; i < kTasks; ++i) {
    autostart::Entry entry;
    entry.kind = autostart::Kind::ScheduledTasks;
    entry.source = L"Task";
    entry.sid = sid;
    entry.user = L"flooder";
    entry.key = L"\\Flood\\Task" + std::to_wstring(i);
    entry.location = entry.key;
    entry.name = L"Task" + std::to_wstring(i);
    entry.group = L"\\Flood";
    entry.image = tool;
    entry.command = L"\"" + tool + L"\" /" + std::to_wstring(round) + L" " + std::wstring(kCommandLength, L'c');
    tasks.push_back(std::move(entry));
  }
  return tasks;
}

// The clears of the user the text of the service's own files records: one for each line, and the
// count of a line that folds a minute's repeats.
inline std::uint64_t clearsRecorded(const std::string& text, const std::wstring& sid) {
  std::uint64_t count = 0;
  const std::string user = toUtf8(sid);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find(" cleared at the request of ") == std::string::npos || line.find(user) == std::string::npos) continue;
    const std::size_t more = line.find(" more time");
    if (more == std::string::npos) {
      ++count;
      continue;
    }
    const std::size_t digits = line.rfind(' ', more - 1);
    std::string number;
    for (char c : line.substr(digits + 1, more - digits - 1)) {
      if (c >= '0' && c <= '9') number += c;
    }
    count += number.empty() ? 0 : std::stoull(number);
  }
  return count;
}

}  // namespace log_flood

// Runs the service, holds a program, floods as planned, holds another half-way and reads the log.
inline LogFloodFigures runLogFlood(const LogFloodPlan& plan) {
  using namespace log_flood;
  LogFloodFigures figures;
  const int index = static_cast<int>(plan.kind);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring tag = pid + L"-" + std::to_wstring(index);
  const std::wstring folder = std::wstring(temp) + L"corvantis-log-flood-" + tag;
  const std::wstring programs = folder + L"\\programs";
  const std::wstring logs = folder + L"\\logs";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // what an earlier run left
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW(programs.c_str(), nullptr);
  const std::wstring tool = programs + L"\\flood_tool.exe";
  writeAll(tool, "MZ flood");
  // Every unsigned program is held; new and changed autostart entries alert.
  writeAll(folder + L"\\settings.ini",
           "[Updates]\r\nCheck=off\r\n[Suspend]\r\nAny=on\r\n[Autoruns]\r\nAlerts=on\r\nHoldNew=off\r\n"
           "Quarantine=off\r\n");
  // One user for each flood, so that one flood's hour is not another's.
  const std::wstring sid = L"S-1-5-21-8-8-8-" + std::to_wstring(1001 + index);

  const std::wstring name = L"CorvantisLogFlood-" + tag;
  const ScratchServicePlace place(folder, L"SOFTWARE\\CorvantisTest\\log-flood-" + tag, name);

  // The log's clock: real time, moved on a minute at a time by the quick form and at the end.
  std::atomic<std::uint64_t> clockShift{0};
  Log::instance().setClock([&clockShift] { return GetTickCount64() + clockShift.load(); });

  std::mutex tasksMutex;
  std::vector<autostart::Entry> tasks = userTasks(sid, tool, 0);

  ServiceSetup setup = scratchServiceSetup(name, L"\\\\.\\pipe\\Corvantis.Test.LogFlood." + tag, folder);
  // A stop that runs past its deadline does not end this process: the flood reports it instead.
  setup.endProcess = [](UINT) {};
  setup.identityReader = [sid](HANDLE, pipe::ClientInfo& info) {
    info.isAdmin = false;
    info.session = kSession;
    info.userSid = sid;
  };
  std::atomic<Host*> host{nullptr};
  const std::wstring watch = pathKey(programs) + L"\\";
  setup.adjustHost = [&](Host& made) {
    made.seams.engine.eventFilter = [watch](const ProcessEvent& event) {
      return pathKey(event.image).rfind(watch, 0) == 0;
    };
    made.seams.engine.autostartScan = [&tasksMutex, &tasks](autostart::Kind kind) {
      autostart::ScanResult result;
      if (kind == autostart::Kind::ScheduledTasks) {
        std::lock_guard<std::mutex> lock(tasksMutex);
        result.entries = tasks;
      }
      return result;
    };
    made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
    made.seams.files.watchRoots = {programs};
    host = &made;
  };
  const std::wstring pipeName = setup.pipeName;
  // Kept beyond this run when its stop never ends, so the thread that still serves outlives nothing.
  auto service = std::make_unique<Service>(std::move(setup));
  Handle served(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread running([service = service.get(), event = served.get()] {
    service->serve(false);
    SetEvent(event);
  });

  // One ask, with the reply's reason.
  const auto askOnce = [&pipeName](pipe::Client& client, const proto::Bytes& message, std::wstring& reason) {
    proto::Bytes reply;
    if (!client.connected.load() && !client.connect(pipeName, 5000)) return false;
    if (!client.transact(message, reply)) return false;
    proto::Reader reader;
    return proto::readReply(reply, reader, reason);
  };
  // Asks as a window does: a request the user's budget refuses is sent again a moment later, so
  // every round of the flood reaches the log however fast the rounds come.
  std::atomic<std::uint64_t> budgetRetries{0};
  const auto ask = [&askOnce, &budgetRetries](pipe::Client& client, const proto::Bytes& message) {
    for (int attempt = 0; attempt < 120; ++attempt) {
      std::wstring reason;
      if (askOnce(client, message, reason)) return true;
      if (reason != kRequestBudgetText) return false;
      ++budgetRetries;
      Sleep(500);
    }
    return false;
  };
  const auto held = [&host](std::uint32_t processId) {
    for (int i = 0; i < 600; ++i) {
      Host* h = host.load();
      if (h != nullptr && h->engine) {
        for (const ProcessRow& row : h->engine->processRows()) {
          if (row.pid == processId && row.status == ProcessStatus::Suspended) return true;
        }
      }
      Sleep(100);
    }
    return false;
  };

  std::vector<std::unique_ptr<pipe::Client>> clients;
  for (std::size_t i = 0; i < pipe::Server::maxPerProcess; ++i) clients.push_back(std::make_unique<pipe::Client>());
  const proto::Bytes status = request(proto::Request::Status);
  for (int i = 0; i < 600 && !figures.ok; ++i) {
    figures.ok = ask(*clients[0], status);
    if (!figures.ok) Sleep(100);
  }
  CountingProgram before(programs, L"held_before.exe");
  CountingProgram during(programs, L"held_during.exe");
  bool duringHeld = false;
  const std::wstring settingsText = unusableSettingsText();
  if (!figures.ok) {
    figures.problem = "the service did not answer";
  } else if (!ask(*clients[0], request(proto::Request::StartMonitoring)) || !before.start() || !held(before.pid())) {
    figures.ok = false;
    figures.problem = "the first program was not held";
  } else {
    AutostartMonitor* monitor = host.load()->engine->autostartMonitor.get();
    const std::uint32_t tasksMask = 1u << static_cast<unsigned>(autostart::Kind::ScheduledTasks);
    if (plan.kind == LogFloodKind::tasks) monitor->requestScan(tasksMask, 60000);  // the baseline
    if (plan.kind == LogFloodKind::settings) {
      // What one text makes the service write, measured on its own.
      GrowthWatch users(logs + L"\\users");
      GrowthWatch own(logs);
      users.poll();
      own.poll();
      ask(*clients[0], settingsRequest(false, settingsText));
      const std::uint64_t u = users.written(), o = own.written();
      users.poll();
      own.poll();
      figures.settingsLineBytes = users.written() - u + own.written() - o;
    }
    if (plan.kind == LogFloodKind::clears) {
      // The user spends its hour of lines first, as 1,600 window greetings do.
      const std::string spent = "Log: " + toUtf8(userLogCause(sid)) + " has caused";
      const proto::Bytes hello = helloRequest();
      for (int batch = 0; batch < 100 && !figures.hourSpent; ++batch) {
        std::vector<std::thread> greeters;
        for (auto& client : clients) {
          greeters.emplace_back([&, to = client.get()] {
            std::wstring reason;
            for (int i = 0; i < 50; ++i) askOnce(*to, hello, reason);
          });
        }
        for (std::thread& t : greeters) t.join();
        figures.hourSpent = folderText(logs).find(spent) != std::string::npos;
      }
    }

    // The flood: workers take rounds up to the quota the minutes allow.
    const std::vector<proto::Bytes> mix = mixRequests(programs, settingsText);
    std::atomic<std::int64_t> quota{plan.roundsPerMinute > 0 ? 0 : INT64_MAX};
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<std::uint64_t> succeeded{0};
    std::atomic<bool> stop{false};
    const auto oneRound = [&](pipe::Client& client, std::int64_t round) {
      bool ok = false;
      switch (plan.kind) {
        case LogFloodKind::settings:
          ok = ask(client, settingsRequest(round % 2 == 1, settingsText));
          break;
        case LogFloodKind::clears:
          ok = ask(client, clearRequest(static_cast<std::uint64_t>(round)));
          break;
        case LogFloodKind::mix:
          ok = ask(client, mix[static_cast<std::size_t>(round) % mix.size()]);
          break;
        case LogFloodKind::tasks: {
          {
            std::lock_guard<std::mutex> lock(tasksMutex);
            tasks = userTasks(sid, tool, static_cast<std::uint64_t>(round) + 1);
          }
          monitor->requestScan(tasksMask, 60000);
          ok = true;
          break;
        }
      }
      if (ok) ++succeeded;
    };
    // The tasks are scanned by one worker: a scan waits for the one before.
    const std::size_t workers = plan.kind == LogFloodKind::tasks ? 1 : clients.size();
    std::vector<std::thread> flood;
    for (std::size_t w = 0; w < workers; ++w) {
      flood.emplace_back([&, to = clients[w].get()] {
        while (!stop.load()) {
          std::int64_t round = next.load();
          if (round >= quota.load()) {
            Sleep(1);
            continue;
          }
          if (!next.compare_exchange_weak(round, round + 1)) continue;
          oneRound(*to, round);
          ++done;
        }
      });
    }

    GrowthWatch own(logs);
    GrowthWatch users(logs + L"\\users");
    own.poll();
    users.poll();
    std::uint64_t ownBefore = own.written();
    std::uint64_t usersBefore = users.written();
    const std::uint64_t begin = GetTickCount64();
    const std::uint64_t length = static_cast<std::uint64_t>(plan.minutes) * 60000;
    bool duringTried = false;
    const auto holdHalfWay = [&](bool halfPassed) {
      if (duringTried || !halfPassed) return;
      duringTried = true;
      duringHeld = during.start() && held(during.pid());
    };
    const auto sampleLoop = [&] {
      figures.loopQueuePeak = std::max(figures.loopQueuePeak, service->loop().queued());
    };
    for (int minute = 1; minute <= plan.minutes; ++minute) {
      if (plan.roundsPerMinute > 0) {
        const std::int64_t target = static_cast<std::int64_t>(minute) * plan.roundsPerMinute;
        quota.store(target - plan.roundsPerMinute / 2);
        while (done.load() < quota.load()) Sleep(5);
        holdHalfWay(2 * minute - 1 >= plan.minutes);
        quota.store(target);
        while (done.load() < target) Sleep(5);
        sampleLoop();
        // The minute is over for the log.
        clockShift += kMinuteMs;
        Log::instance().settleBudgets();
      } else {
        const std::uint64_t end = begin + static_cast<std::uint64_t>(minute) * 60000;
        while (GetTickCount64() < end) {
          Sleep(200);
          sampleLoop();
          own.poll();
          users.poll();
          holdHalfWay(GetTickCount64() - begin >= length / 2);
        }
      }
      own.poll();
      users.poll();
      figures.ownPerMinute.push_back(own.written() - ownBefore);
      figures.usersPerMinute.push_back(users.written() - usersBefore);
      ownBefore = own.written();
      usersBefore = users.written();
    }
    stop.store(true);
    for (std::thread& thread : flood) thread.join();
    sampleLoop();
    figures.loopQueueAtEnd = service->loop().queued();
    figures.rounds = static_cast<std::uint64_t>(done.load());
    figures.succeeded = succeeded.load();
    figures.budgetRetries = budgetRetries.load();
    // The minute of the last repeats ends.
    clockShift += kMinuteMs;
    Log::instance().settleBudgets();
  }
  for (auto& client : clients) client->close();
  const std::uint64_t stopBegan = GetTickCount64();
  service->control(SERVICE_CONTROL_STOP, 0, nullptr);
  if (WaitForSingleObject(served.get(), 120000) == WAIT_OBJECT_0) {
    figures.stopMs = GetTickCount64() - stopBegan;
    running.join();
  } else {
    figures.stopped = false;
    running.detach();
    service.release();
    served.release();
  }

  if (figures.ok) {
    const std::string ownText = folderText(logs);
    figures.startKept = ownText.find(" service started") != std::string::npos;
    figures.holdBeforeKept = ownText.find(holdLine(L"held_before.exe", before.pid())) != std::string::npos;
    figures.holdDuringKept =
        duringHeld && ownText.find(holdLine(L"held_during.exe", during.pid())) != std::string::npos;
    if (!duringHeld) figures.problem = "the second program was not held";
    figures.clearsRecorded = clearsRecorded(ownText, sid);
  }

  Log::instance().setClock(nullptr);
  return figures;  // the programs end before the place goes, which removes their folder
}

}  // namespace corvantis::test
