// An engine over a test's folder that catches the starts of one program only (a copy of
// count_probe.exe with a name of its own), as the tests of a program its parent created suspended
// use it: in the test's own process, or in a helper run that holds the program and then ends.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "support/temp_folder.h"

namespace corvantis::test {

inline constexpr DWORD kCatchMs = 30000;  // caught, frozen, checked and decided well within this

// The child's program: a copy of count_probe.exe with a name of its own, so the engine's filter
// reaches this test's child only, and a hash of its own, so a rule about it reaches no other copy.
inline std::wstring childCopy(const std::wstring& folder, const std::wstring& name) {
  const std::wstring path = folder + L"\\" + name;
  std::string bytes = readFileBytes(testBinaryFolder() + L"\\count_probe.exe");
  bytes += toUtf8(name);
  EXPECT_TRUE(writeFileBytes(path, bytes));
  return path;
}

inline std::wstring uniqueName(const wchar_t* stem) {
  static LONG serial = 0;
  return std::wstring(stem) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(InterlockedIncrement(&serial)) + L".exe";
}

// An engine over the folder that monitors with the poller and the instant freeze, acting only on
// the program named `childName` (its name before its path is read, its path after).
struct Monitoring {
  Monitoring(const std::wstring& folder, const std::wstring& childName, bool holdUnsigned)
      : config(folder + L"\\settings.ini"), rules(folder) {
    config.settings.instantFreeze = true;
    config.settings.pollIntervalMs = 10;
    config.settings.catchMode = 1;
    config.settings.any = holdUnsigned;
    config.settings.location = false;
    config.settings.dropped = false;
    config.publish();
    rules.load();
    seams.eventFilter = [name = toLower(childName)](const ProcessEvent& event) {
      return !event.image.empty() && toLower(fileNameOf(event.image)) == name;
    };
    seams.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
    seams.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
    seams.virusTotalCachePath = folder + L"\\vt_cache.tsv";
  }
  void start() {
    engine = std::make_unique<Engine>(config, rules, seams);
    engine->start();
  }
  // The child's row once `done` says so; nullopt when it never does.
  std::optional<ProcessRow> rowOnce(std::uint32_t pid, const std::function<bool(const ProcessRow&)>& done) {
    for (const ULONGLONG until = GetTickCount64() + kCatchMs; GetTickCount64() < until; Sleep(20)) {
      for (const ProcessRow& row : engine->processRows()) {
        if (row.pid == pid && done(row)) return row;
      }
    }
    return std::nullopt;
  }

  Config config;
  RuleStore rules;
  EngineSeams seams;
  std::unique_ptr<Engine> engine;
};

// A test's own data folder with a copy of the child's program (named after `stem`) and an engine
// that catches that program only, not started yet.
struct CatchingFolder {
  CatchingFolder(const wchar_t* stem, bool holdUnsigned)
      : name(uniqueName(stem)), program(childCopy(data.path(), name)), monitoring(data.path(), name, holdUnsigned) {}
  ScopedDataDir data;
  std::wstring name;
  std::wstring program;
  Monitoring monitoring;
};

// The job of a helper run that holds a program its parent creates suspended: the program's name,
// the event that lets its parent create it, the folder.
inline std::wstring holdJob(const std::wstring& childName, const std::wstring& createEvent,
                            const std::wstring& folder) {
  return childName + L"|" + createEvent + L"|" + folder;
}

// In the helper run: an engine monitoring the job's folder that holds every unsigned program; it
// lets the parent create its child and returns once the engine holds it. A job that cannot be
// done ends the run with 2 to 4.
inline std::unique_ptr<Monitoring> holdTheChild(const std::wstring& job) {
  const std::size_t first = job.find(L'|');
  const std::size_t second = job.find(L'|', first + 1);
  if (first == std::wstring::npos || second == std::wstring::npos) ExitProcess(2);
  const std::wstring name = job.substr(0, first);
  const std::wstring createEvent = job.substr(first + 1, second - first - 1);
  const std::wstring folder = job.substr(second + 1);

  setDataDirOverride(folder);
  auto monitoring = std::make_unique<Monitoring>(folder, name, true);
  monitoring->start();
  Handle create(OpenEventW(EVENT_MODIFY_STATE, FALSE, createEvent.c_str()));
  if (!create || !SetEvent(create.get())) ExitProcess(3);
  for (const ULONGLONG until = GetTickCount64() + kCatchMs; monitoring->engine->startFrozen.empty(); Sleep(10)) {
    if (GetTickCount64() >= until) ExitProcess(4);
  }
  return monitoring;
}

}  // namespace corvantis::test
