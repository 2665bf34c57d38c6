// Measures what the engine's once-a-second follow of the profiles costs, and a read of the default
// risky folders that a change brings, with many profiles. Makes a scratch profiles folder in the
// temporary folder (its data folder beside it) with the profiles (each with its AppData, Desktop, Documents and Downloads, every
// second one also with a "OneDrive" cloud folder and every fifth with a "OneDrive - <organisation>"
// one), then prints the mean time of:
// - a quiet round: the look at the last-write times of the profiles folder and of every profile;
// - the look at the profiles folder alone, which is all a round looked at before it followed each
//   profile;
// - a read of the defaults from nothing, as the engine's first check makes it;
// - a read after the one before when nothing changed, and this account's own folders alone (the
//   part of a read that is not the profiles');
// - a round after a change: a folder made in one profile, the look that sees it and the read of
//   the defaults again after the one before, as the engine makes it (only that profile looked into);
// - the engine's own round (Engine::followNewProfiles, nothing changed) on this machine's profiles.
// Usage: profile_follow_benchmark [profiles, default 50] [rounds, default 500]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/paths.h"
#include "engine/engine.h"
#include "engine/folder_policy.h"
#include "mean_time.h"

using namespace corvantis;

using bench::meanMicroseconds;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int profileCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;

  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring scratch = std::wstring(temp) + L"cvt-profile-follow-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring profiles = scratch + L"\\profiles";
  const auto profileOf = [&](int i) { return profiles + L"\\user" + std::to_wstring(i); };
  createFolders(profiles);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", scratch.c_str());
  for (int i = 0; i < profileCount; ++i) {
    const std::wstring profile = profileOf(i);
    for (const wchar_t* sub : {L"AppData\\Local\\Temp", L"AppData\\Roaming", L"Desktop", L"Documents", L"Downloads"}) {
      createFolders(profile + L"\\" + sub);
    }
    if (i % 2 == 0) createFolders(profile + L"\\OneDrive\\Desktop");
    if (i % 5 == 0) createFolders(profile + L"\\OneDrive - Contoso\\Documents");
  }

  ProfilesSeen seen;
  std::vector<std::wstring> defaults = riskyFolderDefaults(&seen, nullptr, profiles);
  if (seen.profiles.size() != static_cast<std::size_t>(profileCount) || profilesChanged(seen)) {
    std::printf("the scratch profiles did not read back (%zu of %d)\n", seen.profiles.size(), profileCount);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 1;
  }
  const std::size_t defaultCount = defaults.size();
  const double quiet = meanMicroseconds(rounds, [&](int) {
    volatile bool changed = profilesChanged(seen);
    (void)changed;
  });
  ProfilesSeen folderOnly{seen.folder, seen.folderStamp, {}};
  const double folderAlone = meanMicroseconds(rounds, [&](int) {
    volatile bool changed = profilesChanged(folderOnly);
    (void)changed;
  });
  const double read = meanMicroseconds(rounds / 10 + 1, [&](int) { defaults = riskyFolderDefaults(nullptr, nullptr, profiles); });
  const double reread = meanMicroseconds(rounds / 10 + 1, [&](int) {
    ProfilesSeen next;
    defaults = riskyFolderDefaults(&next, &seen, profiles);
  });
  const double ownAlone = meanMicroseconds(rounds / 10 + 1, [&](int) { defaults = riskyFolderDefaults(nullptr, nullptr, L""); });
  const int changeRounds = std::max(1, rounds / 10);
  int seenChanges = 0;
  double following = 0;  // the look that sees the change and the read it brings, without the making
  for (int i = 0; i < changeRounds; ++i) {
    // Half the rounds make a folder in a profile, half remove it again: each moves the profile's time.
    const std::wstring made = profileOf((i / 2) % profileCount) + L"\\made";
    if (i % 2 == 0) {
      CreateDirectoryW(made.c_str(), nullptr);
    } else {
      RemoveDirectoryW(made.c_str());
    }
    Sleep(20);  // the next round comes a step of the file system's times later
    const Clock::time_point start = Clock::now();
    if (profilesChanged(seen)) {
      ++seenChanges;
      ProfilesSeen next;
      defaults = riskyFolderDefaults(&next, &seen, profiles);  // as the engine reads again
      seen = std::move(next);
    }
    following += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  const double changedRound = following / changeRounds;

  double engineRound = 0;
  std::size_t machineProfiles = 0;
  {
    Config config(scratch + L"\\settings.ini");
    RuleStore rules(scratch);
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.virusTotalCachePath = scratch + L"\\vt_cache.tsv";
    Engine engine(config, rules, seams);
    engine.runsFromRiskyFolder(L"c:\\warm\\tool.exe", L"");  // the first check reads the defaults
    {
      std::lock_guard<std::mutex> lock(engine.riskyFolderMutex);
      machineProfiles = engine.riskyProfilesSeen ? engine.riskyProfilesSeen->profiles.size() : 0;
    }
    engineRound = meanMicroseconds(rounds, [&](int) { engine.followNewProfiles(); });
  }

  std::printf("%d scratch profiles (%zu default folders), mean of %d rounds\n", profileCount, defaultCount, rounds);
  std::printf("quiet round, every profile's time looked at:     %10.1f us\n", quiet);
  std::printf("the profiles folder's time alone:                %10.1f us\n", folderAlone);
  std::printf("read of the defaults from nothing (%4d rounds):  %10.1f us\n", rounds / 10 + 1, read);
  std::printf("read after the one before, nothing changed:      %10.1f us\n", reread);
  std::printf("of which this account's own folders (no profiles): %8.1f us\n", ownAlone);
  std::printf("round after a change (look and read), %d rounds: %10.1f us, %d of %d changes seen\n", changeRounds,
              changedRound, seenChanges, changeRounds);
  std::printf("engine's quiet round on this machine's %zu profiles: %10.1f us\n", machineProfiles, engineRound);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return seenChanges == changeRounds ? 0 : 1;
}
