// Measures what the once-a-second tick and the end of a process cost with a long activity list.
// Fills an engine (not monitoring) with rows, then prints the mean time of:
// - a full pass over every row (the fingerprint of all rows and the time-out check of each), the
//   work each tick did while it visited the whole list;
// - a tick when nothing changed, and a tick after one row changed;
// - the end of a process that has one row.
// Usage: row_tick_benchmark [rows, default 50000] [rounds, default 200]
// The engine's capture acts on nothing (its event filter refuses every start) and it keeps its
// files in a temporary data folder.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "engine/engine.h"
#include "mean_time.h"

using namespace corvantis;

using bench::meanMicroseconds;

int main(int argc, char** argv) {
  const int rowCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-tick-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());

  const double steadyNow = 5000000;
  const std::uint64_t fileTimeNow = 133000000000000000ULL;
  {
    Config config(folder + L"\\settings.ini");
    RuleStore rules(folder);
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.steadyMs = [&] { return steadyNow; };
    seams.fileTime = [&] { return fileTimeNow; };
    seams.virusTotalCachePath = folder + L"\\vt_cache.tsv";
    Engine engine(config, rules, seams);

    std::vector<std::uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      for (int i = 0; i < rowCount; ++i) {
        ProcessRow row;
        row.id = engine.nextRowId++;
        row.pid = 0x10000000u + 4u * static_cast<std::uint32_t>(i);
        row.started = 1000 + static_cast<std::uint64_t>(i);
        row.name = L"program" + std::to_wstring(i % 500) + L".exe";
        row.path = L"C:\\Programs\\" + row.name;
        row.parentName = L"explorer.exe";
        row.reason = i % 4 == 0 ? L"Trust list" : L"Signed";
        row.sha256 = std::wstring(64, L'a' + static_cast<wchar_t>(i % 6));
        row.status = i % 4 == 0 ? ProcessStatus::Trusted : ProcessStatus::Allowed;
        row.seenAtMs = 0;  // long past every time-out
        row.caught = fileTimeNow;
        engine.addRow(row);
        ids.push_back(row.id);
      }
    }
    engine.tick();  // learns the fingerprint

    const double fullPass = meanMicroseconds(rounds, [&](int) {
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      std::size_t overdue = 0;
      for (const ProcessRow& row : engine.rows) {
        if (steadyNow - row.seenAtMs > Engine::kFrozenTimeoutMs && rowMayTimeOut(row)) ++overdue;
      }
      volatile std::uint64_t sink = rowsFingerprint(engine.rows) + overdue;
      (void)sink;
    });
    const double quietTick = meanMicroseconds(rounds, [&](int) { engine.tick(); });
    const double changedTick = meanMicroseconds(rounds, [&](int i) {
      {
        std::lock_guard<std::mutex> lock(engine.rowsMutex);
        engine.rows.edit(ids[static_cast<std::size_t>(i) % ids.size()])->reason = L"Changed " + std::to_wstring(i);
      }
      engine.tick();
    });
    const double processEnd = meanMicroseconds(rounds, [&](int i) {
      const std::size_t index = (static_cast<std::size_t>(i) * 7919) % ids.size();
      ProcessEvent end;
      end.pid = 0x10000000u + 4u * static_cast<std::uint32_t>(index);
      end.createTime = 1000 + index;
      engine.onProcessEvent(end);
    });

    std::printf("%d activity rows, mean of %d rounds\n", rowCount, rounds);
    std::printf("full pass over every row (fingerprint and time-out check): %10.1f us\n", fullPass);
    std::printf("tick, nothing changed:                                    %10.1f us\n", quietTick);
    std::printf("tick after one row changed:                               %10.1f us\n", changedTick);
    std::printf("end of a process with one row:                            %10.1f us\n", processEnd);
    std::fflush(stdout);
  }

  for (const wchar_t* name : {L"frozen.journal", L"frozen.journal.tmp", L"vt_cache.tsv", L"rules.tsv", L"settings.ini",
                              L"autoruns_seen.tsv", L"autorun_marks.tsv"})
    DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
