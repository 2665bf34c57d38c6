// Measures the release of held programs from frozen.journal, as it happens after the program ended
// while it held them. Holds N copies of count_probe.exe (default 50, built beside this tool)
// suspended once each and lists them in the journal of a temporary data folder, as the engine's
// freeze does; then releases them in each of the ways the program has: the --release command, the
// service's start-up release, a new engine that restores what the journal lists (what the
// service builds next), and the last resort of a program that fails while it holds them (made
// ahead, as the program makes it; the time is its run's, with its budget). Prints the total and the time per process of each, and checks that every
// process runs again and counts no suspension left (none suspended twice, none left suspended).
// Usage: release_benchmark [processes, default 50]
// The processes are this tool's own children, in a job that ends them when the tool ends.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/failure_release.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"

namespace {

using namespace corvantis;

std::wstring ownFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\'));
}

std::uint64_t createTimeOfHandle(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// One count_probe.exe that counts in shared memory of its own while it runs.
struct Probe {
  Handle mapping;
  volatile LONG64* counter = nullptr;
  Handle process;
  std::uint32_t pid = 0;
  std::uint64_t createTime = 0;
};

bool startProbe(const std::wstring& program, HANDLE job, int index, Probe& probe) {
  const std::wstring name =
      L"Local\\CorvantisReleaseBenchmark." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(index);
  probe.mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG64), name.c_str()));
  if (!probe.mapping) return false;
  probe.counter = static_cast<volatile LONG64*>(MapViewOfFile(probe.mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (probe.counter == nullptr) return false;
  std::wstring command = L"\"" + program + L"\" " + name + L" 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &info)) {
    return false;
  }
  Handle thread(info.hThread);
  probe.process.reset(info.hProcess);
  probe.pid = info.dwProcessId;
  if (job != nullptr) AssignProcessToJobObject(job, probe.process.get());
  ResumeThread(thread.get());
  for (int i = 0; i < 5000; ++i) {
    probe.createTime = createTimeOfHandle(probe.process.get());
    if (probe.createTime != 0 && probe.createTime != kPlaceholderCreateTime) break;
    Sleep(1);
  }
  return true;
}

// Whether every probe counts on (checked together within `ms`) and counts no suspension.
int stillHeld(std::vector<Probe>& probes, DWORD ms) {
  std::vector<LONG64> before;
  for (const Probe& probe : probes) before.push_back(static_cast<LONG64>(*probe.counter));
  Sleep(ms);
  int held = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (*probes[i].counter == before[i] || lowestThreadSuspendCount(probes[i].pid) != 0) ++held;
  }
  return held;
}

using Release = std::uint32_t (*)(const std::wstring& folder, Config& config, RuleStore& rules);

std::uint32_t releaseCommand(const std::wstring& folder, Config&, RuleStore&) { return releaseFromJournal(folder); }

std::uint32_t nextEngine(const std::wstring&, Config& config, RuleStore& rules) {
  EngineSeams seams;
  seams.eventFilter = [](const ProcessEvent&) { return false; };
  Engine engine(config, rules, std::move(seams));  // its construction restores what the journal lists
  return 0;
}

// Made ahead of the run, as the failing program has it.
std::unique_ptr<FailureRelease> lastResortMadeAhead;

std::uint32_t lastResort(const std::wstring&, Config&, RuleStore&) { return lastResortMadeAhead->run(5000); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::wstring program = ownFolder() + L"\\count_probe.exe";
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::printf("count_probe.exe is not beside this tool (build the tests' helper programs)\n");
    return 2;
  }

  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-release-benchmark-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  setDataDirOverride(folder);
  Config config(folder + L"\\settings.ini");
  config.publish();
  RuleStore rules(folder);
  rules.load();

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  std::vector<Probe> probes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!startProbe(program, job.get(), i, probes[static_cast<std::size_t>(i)])) {
      std::printf("could not start probe %d (error %lu)\n", i, GetLastError());
      return 2;
    }
  }
  Sleep(500);  // all of them past their start

  struct Way {
    const char* name;
    Release release;
  } ways[] = {{"--release (also the service's start)", releaseCommand},
              {"next engine", nextEngine},
              // Last: it shuts this process's control gate for good, as it does the failing program's.
              {"last resort of a failing program", lastResort}};

  std::printf("Release of %d held processes from frozen.journal\n", count);
  std::printf("%-36s %10s %14s %8s\n", "way", "total s", "per process ms", "left");
  int failures = 0;
  for (const Way& way : ways) {
    // Held as the engine holds them: suspended once, each on its own journal line.
    FrozenJournal journal(folder);
    for (Probe& probe : probes) {
      if (!suspendProcess(probe.pid, probe.createTime)) {
        std::printf("could not suspend %u (error %lu)\n", probe.pid, GetLastError());
        return 2;
      }
      journal.appendHold(probe.pid, probe.createTime);
    }
    if (way.release == lastResort) lastResortMadeAhead = std::make_unique<FailureRelease>(folder);
    const double begin = steadyMilliseconds();
    way.release(folder, config, rules);
    const double ms = steadyMilliseconds() - begin;
    const int left = stillHeld(probes, 300);
    failures += left;
    std::printf("%-36s %10.2f %14.1f %8d\n", way.name, ms / 1000.0, ms / count, left);
    DeleteFileW(freezeJournalPath(folder).c_str());
  }

  for (Probe& probe : probes) TerminateProcess(probe.process.get(), 0);
  job.reset();
  DeleteFileW((folder + L"\\settings.ini").c_str());
  std::wstring pattern = folder + L"\\*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
  return failures == 0 ? 0 : 1;
}
