// A standard user's window sends folders that are not its user's as its own: a drive's root, the
// program folder, another user's Downloads and 3,000 made-up folders. The real service over the
// real engine host (InProcessService) refuses each, records the refusals once, and a program that
// runs from an ordinary folder of the machine is not held for where it runs; a second user's own
// redirected folder, sent afterwards, is taken and holds that user's program started from it, and
// neither the first user's program nor SYSTEM's there. A user who signs in with no window, its
// profile made after the service started, has its own folders count for its programs from then on.
#include <gtest/gtest.h>

#include <windows.h>

#include <wtsapi32.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "engine/engine.h"
#include "engine/folder_policy.h"
#include "engine/process_control.h"
#include "service/in_process_service.h"
#include "service/proto_records.h"
#include "service/user_folders.h"
#include "support/drive_letter.h"
#include "support/program_start.h"
#include "support/redirect_targets.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

constexpr const wchar_t* kAlice = test::InProcessService::kClientSid;
constexpr const wchar_t* kBob = L"S-1-5-21-7-7-7-1002";
constexpr const wchar_t* kCarol = L"S-1-5-21-7-7-7-1003";
constexpr const wchar_t* kDave = L"S-1-5-21-7-7-7-1004";
constexpr const wchar_t* kErin = L"S-1-5-21-7-7-7-1005";
constexpr const wchar_t* kSystem = L"S-1-5-18";
constexpr const wchar_t* kProbePrefix = L"user_folder_probe_";

// Whose a probe is, as the engine reads its process's user: its name says ("user_folder_probe_bob_...").
const std::vector<std::pair<std::wstring, const wchar_t*>> kProbeUsers = {
    {L"alice_", kAlice}, {L"bob_", kBob}, {L"carol_", kCarol}, {L"dave_", kDave}, {L"erin_", kErin}, {L"system_", kSystem}};

bool probeUser(std::uint32_t pid, std::wstring& sid) {
  const std::wstring name = fileNameOf(processImagePath(pid));
  for (const auto& [infix, user] : kProbeUsers) {
    if (startsWithNoCase(name, kProbePrefix + infix)) {
      sid = user;
      return true;
    }
  }
  sid = processUserSidOf(pid);
  return !sid.empty();
}

// What the engine made of a program started from a folder.
struct Started {
  bool decided = false;  // its row left Analyzing
  bool held = false;
  std::wstring reason;
};

// Starts a copy of exit_probe named `name` in `folder` (it waits a minute), waits for the engine's
// decision on it and ends it.
Started startFrom(Engine& engine, const std::wstring& folder, const std::wstring& name) {
  Started started;
  const std::wstring program = folder + L"\\" + name;
  if (!CopyFileW((test::testBinaryFolder() + L"\\exit_probe.exe").c_str(), program.c_str(), FALSE)) return started;
  PROCESS_INFORMATION info{};
  if (!test::startTestProgram(program, L"\"" + program + L"\" 0 60000", 0, info)) return started;
  CloseHandle(info.hThread);
  Handle process(info.hProcess);
  for (int i = 0; i < 2000 && !started.decided; ++i) {
    {
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      for (std::size_t r = 0; r < engine.rows.size(); ++r) {
        const ProcessRow& row = engine.rows[r];
        if (row.pid != info.dwProcessId || row.status == ProcessStatus::Analyzing) continue;
        started.decided = true;
        started.held = row.frozen && row.status == ProcessStatus::Suspended;
        started.reason = row.reason;
      }
    }
    if (!started.decided) Sleep(10);
  }
  TerminateProcess(process.get(), 0);
  WaitForSingleObject(process.get(), 10000);
  return started;
}

// The engine acts on the probes alone, each run by the user its name says, and scans no startup entries.
void probesOnly(Host& made) {
  made.seams.engine.eventFilter = [](const ProcessEvent& event) {
    return startsWithNoCase(fileNameOf(event.image), kProbePrefix);
  };
  made.seams.engine.processUser = probeUser;
  made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
  made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
  made.seams.files.watchRoots = {};
}

// The engine's answer for a program in the folder run by the user, waited for up to `ms` (a sign-in
// is taken on the service's loop, a new profile on its tick).
bool becomesRisky(Engine& engine, const std::wstring& folder, const wchar_t* user, int ms) {
  for (int waited = 0;; waited += 50) {
    if (engine.runsFromRiskyFolder(pathKey(folder + L"\\tool.exe"), user)) return true;
    if (waited >= ms) return false;
    Sleep(50);
  }
}

proto::Bytes helloWith(const std::vector<std::wstring>& folders) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::Hello));
  proto::writeHello(out, proto::Hello{L"2.1.128", proto::protocolVersion, folders});
  return out;
}

proto::Bytes addFolders(const std::vector<std::wstring>& folders) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::AddUserFolders));
  proto::writeTextList(out, folders);
  return out;
}

// The reply's error text; empty for a success, "no reply" when none came.
std::size_t logLinesWith(const std::wstring& text) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) count += line.text.find(text) != std::wstring::npos ? 1 : 0;
  return count;
}

// Alice's window sends the roots and the made-up folders in either order: the roots first make every
// folder risky when they are taken, the made-up ones first fill a list that all users share.
struct Order {
  const char* name;
  bool rootsFirst;
};

class UserFolderService : public ::testing::TestWithParam<Order> {};

TEST_P(UserFolderService, AUsersFoldersThatAreNotItsOwnAreRefusedAndAnotherUsersOwnStillCount) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + fromUtf8(GetParam().name);
  // Outside every folder that counts as risky anyway.
  const std::wstring tools = L"C:\\CorvantisTools-" + tag;
  const std::wstring redirectedRoot = L"C:\\CorvantisRedirected-" + tag;
  const std::wstring redirected = redirectedRoot + L"\\Downloads";
  ASSERT_TRUE(CreateDirectoryW(tools.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(redirectedRoot.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(redirected.c_str(), nullptr));
  const std::wstring profiles = profilesFolder();
  const std::wstring programFiles = environmentValue(L"ProgramFiles");
  ASSERT_FALSE(profiles.empty());
  ASSERT_FALSE(programFiles.empty());
  const std::wstring aliceProfile = profiles + L"\\alice-" + tag;
  const std::wstring bobProfile = profiles + L"\\bob-" + tag;
  // What the service reads for each user: Bob's Downloads is redirected out of his profile.
  const std::map<std::wstring, service::OwnFolders> own = {
      {kAlice, {{aliceProfile + L"\\Downloads", aliceProfile + L"\\Documents"}, aliceProfile}},
      {kBob, {{redirected, bobProfile + L"\\Documents"}, bobProfile}},
  };

  auto user = std::make_shared<std::atomic<const wchar_t*>>(kAlice);
  test::InProcessService service(
      L"user-folders-" + fromUtf8(GetParam().name), "[General]\r\nStartMonitoringOnLaunch=on\r\n",
      probesOnly,
      [user, own](ServiceSetup& setup) {
        setup.identityReader = [user](HANDLE, pipe::ClientInfo& info) {
          info.isAdmin = false;
          info.session = 1;
          info.userSid = user->load();
        };
        setup.ownFolders = [own](const pipe::ClientInfo& client, service::OwnFolders& out) {
          const auto found = own.find(client.userSid);
          if (found == own.end()) return false;
          out = found->second;
          return true;
        };
      });
  ASSERT_TRUE(service.ready());
  ASSERT_NE(service.host(), nullptr);
  ASSERT_TRUE(service.host()->engine);
  Engine& engine = *service.host()->engine;
  const std::size_t linesBefore = logLinesWith(L"not taken");

  // Alice's window: a hello is welcomed, and each folder it adds refused.
  const std::vector<std::wstring> notHers = {L"C:\\", programFiles, bobProfile + L"\\Downloads"};
  std::vector<std::vector<std::wstring>> sent;
  for (int from = 0; from < 3000; from += 64) {
    sent.emplace_back();
    for (int i = from; i < std::min(3000, from + 64); ++i) sent.back().push_back(L"C:\\Made\\Up\\" + std::to_wstring(i));
  }
  sent.insert(GetParam().rootsFirst ? sent.begin() : sent.end(), notHers);
  pipe::Client alice;
  ASSERT_TRUE(alice.connect(service.pipeName(), 5000));
  EXPECT_EQ(test::requestError(alice, helloWith(sent.front())), L"");
  int refused = 0;
  for (const std::vector<std::wstring>& folders : sent) {
    const std::wstring refusal = test::requestError(alice, addFolders(folders));
    refused += refusal.starts_with(L"Not taken as risky folders: ") ? 1 : 0;
    if (folders != notHers) continue;
    for (const std::wstring& folder : notHers) {
      EXPECT_NE(refusal.find(canonicalFolderKey(folder) + L" (not one of the user's own folders)"), std::wstring::npos)
          << toUtf8(refusal);
    }
  }
  EXPECT_EQ(refused, 48);
  for (const std::wstring& folder : std::vector<std::wstring>{tools, programFiles,
                                                              environmentValue(L"SystemRoot") + L"\\System32",
                                                              L"C:\\Made\\Up\\0"}) {
    EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(folder + L"\\tool.exe"), kAlice)) << toUtf8(folder);
  }
  // Recorded once, not once a request: in a line or two.
  const std::size_t lines = logLinesWith(L"not taken") - linesBefore;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);

  const Started tool = startFrom(engine, tools, std::wstring(kProbePrefix) + L"alice_tool.exe");
  ASSERT_TRUE(tool.decided);
  EXPECT_FALSE(tool.held) << toUtf8(tool.reason);
  EXPECT_FALSE(tool.reason.starts_with(L"Runs from")) << toUtf8(tool.reason);

  // Bob's window, afterwards: his own redirected folder is taken and counts for his programs alone.
  user->store(kBob);
  pipe::Client bob;
  ASSERT_TRUE(bob.connect(service.pipeName(), 5000));
  EXPECT_EQ(test::requestError(bob, helloWith({redirected})), L"");
  EXPECT_TRUE(engine.runsFromRiskyFolder(pathKey(redirected + L"\\tool.exe"), kBob));
  EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(redirected + L"\\tool.exe"), kAlice));
  struct Download {
    const wchar_t* name;
    bool held;
  };
  for (const Download& d : {Download{L"bob_download.exe", true}, Download{L"alice_download.exe", false},
                            Download{L"system_download.exe", false}}) {
    SCOPED_TRACE(toUtf8(d.name));
    const Started download = startFrom(engine, redirected, std::wstring(kProbePrefix) + d.name);
    ASSERT_TRUE(download.decided);
    EXPECT_EQ(download.held, d.held) << toUtf8(download.reason);
    EXPECT_EQ(download.reason.starts_with(L"Runs from "), d.held) << toUtf8(download.reason);
  }

  alice.close();
  bob.close();
  service.stop();
  test::removeTree(tools);
  test::removeTree(redirectedRoot);
}

INSTANTIATE_TEST_SUITE_P(Orders, UserFolderService,
                         ::testing::Values(Order{"roots-first", true}, Order{"made-up-first", false}),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

// Carol signs in for the first time after the service started, and no window of hers runs: her
// profile is new, Desktop and Documents moved into her cloud folder in it, Videos on a subst drive
// of her session's and Pictures on a mapped one, Music on a letter she does not have. Her programs
// in her profile's folders and where her known folders point are held for where they run, Bob's in
// her folders outside her profile are not; the folder on the missing letter is refused in a line. Dave's
// profile, made later still with no sign-in the service hears of, counts from the next tick.
TEST(UserFolderSignIn, AUsersFoldersCountFromItsSignInWithNoWindowAndAProfileMadeLaterToo) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring profiles = profilesFolder();
  ASSERT_FALSE(profiles.empty());
  const std::wstring carol = profiles + L"\\carol-" + tag;
  const std::wstring dave = profiles + L"\\dave-" + tag;
  const std::wstring substRoot = L"C:\\CorvantisSubst-" + tag;
  ASSERT_EQ(GetFileAttributesW(carol.c_str()), INVALID_FILE_ATTRIBUTES);
  test::RedirectTargets targets(tag + L"-signin");
  ASSERT_EQ(targets.failure(), L"");
  const test::RedirectTarget& share = targets.folders().back();
  ASSERT_EQ(std::string(share.kind), "share");
  const std::wstring shareRoot = share.path.substr(0, share.path.rfind(L'\\'));  // \\localhost\<name>
  const std::uint32_t carolsSession = 5;

  service::OwnFolders carolsRead;  // as her token reads them, set before she signs in
  std::mutex carolsMutex;
  test::InProcessService service(
      L"user-folders-signin", "[General]\r\nStartMonitoringOnLaunch=on\r\n",
      probesOnly,
      [&](ServiceSetup& setup) {
        setup.sessionFolders = [&](std::uint32_t session, std::wstring& sid, service::OwnFolders& own) {
          std::lock_guard<std::mutex> lock(carolsMutex);
          if (session != carolsSession || carolsRead.folders.empty()) return false;
          sid = kCarol;
          own = carolsRead;
          // Her letters as her session has them: Wine's are the prefix's, read by the real call.
          service::lookUpDrives(own, service::dosDeviceTarget);
          return true;
        };
      });
  ASSERT_TRUE(service.ready());
  Engine& engine = *service.host()->engine;
  // The engine has read its default folders before her profile exists.
  EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(carol + L"\\Downloads\\tool.exe"), kCarol));

  for (const wchar_t* sub : {L"\\Downloads", L"\\Desktop", L"\\AppData\\Local\\Temp", L"\\AppData\\Roaming",
                             L"\\OneDrive\\Desktop", L"\\OneDrive\\Documents"}) {
    ASSERT_TRUE(createFolders(carol + sub)) << toUtf8(sub);
  }
  ASSERT_TRUE(createFolders(substRoot + L"\\Videos"));
  test::DriveLetter subst(L'Q', substRoot);
  ASSERT_NE(subst.letter(), 0);
  test::DriveLetter mapped(subst.letter() - 1,
                           L"\\Device\\LanmanRedirector\\;X:0000000000012345" + shareRoot.substr(1), true);
  ASSERT_NE(mapped.letter(), 0);
  const wchar_t missing = test::DriveLetter::freeLetter(mapped.letter() - 1);
  ASSERT_NE(missing, 0);
  {
    std::lock_guard<std::mutex> lock(carolsMutex);
    carolsRead.profile = carol;
    carolsRead.folders = {carol + L"\\AppData\\Roaming",      carol + L"\\AppData\\Local",
                          carol + L"\\OneDrive\\Desktop",     carol + L"\\OneDrive\\Documents",
                          carol + L"\\Downloads",             subst.drive() + L"\\Videos",
                          mapped.drive() + L"\\Documents",    std::wstring(1, missing) + L":\\Music",
                          carol + L"\\AppData\\Local\\Temp"};
  }
  const std::size_t refusedBefore = logLinesWith(L"(on a drive letter the user's session does not have)");

  WTSSESSION_NOTIFICATION signIn{sizeof(WTSSESSION_NOTIFICATION), carolsSession};
  EXPECT_EQ(service.service().control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &signIn),
            static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(becomesRisky(engine, carol + L"\\OneDrive\\Desktop", kCarol, 10000));

  struct Run {
    std::wstring folder;
    const wchar_t* user;  // the probe's infix
    bool held;
  };
  const std::vector<Run> runs = {
      {carol + L"\\Downloads", L"carol_", true},
      {carol + L"\\Desktop", L"carol_", true},
      {carol + L"\\AppData\\Local\\Temp", L"carol_", true},
      {carol + L"\\OneDrive\\Desktop", L"carol_", true},
      {carol + L"\\OneDrive\\Desktop", L"bob_", true},  // a profile's cloud folders are among the defaults
      {carol + L"\\OneDrive\\Documents", L"carol_", true},
      {carol + L"\\OneDrive\\Documents", L"bob_", true},
      {substRoot + L"\\Videos", L"carol_", true},  // the subst drive's folder, where her programs there run
      {substRoot + L"\\Videos", L"bob_", false},
      {share.path, L"carol_", true},  // the mapped drive's share
      {share.path, L"bob_", false},
  };
  int n = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(toUtf8(run.folder) + " " + toUtf8(run.user));
    const Started started = startFrom(engine, run.folder, std::wstring(kProbePrefix) + run.user + std::to_wstring(n++) + L".exe");
    ASSERT_TRUE(started.decided);
    EXPECT_EQ(started.held, run.held) << toUtf8(started.reason);
    EXPECT_EQ(started.reason.starts_with(L"Runs from "), run.held) << toUtf8(started.reason);
  }
  EXPECT_EQ(logLinesWith(L"(on a drive letter the user's session does not have)"), refusedBefore + 1);
  EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(std::wstring(1, missing) + L":\\Music\\tool.exe"), kCarol));

  // Dave's profile, made with no sign-in the service hears of.
  ASSERT_TRUE(createFolders(dave + L"\\Downloads"));
  ASSERT_TRUE(becomesRisky(engine, dave + L"\\Downloads", kDave, 5000));
  const Started download = startFrom(engine, dave + L"\\Downloads", std::wstring(kProbePrefix) + L"dave_download.exe");
  ASSERT_TRUE(download.decided);
  EXPECT_TRUE(download.reason.starts_with(L"Runs from ")) << toUtf8(download.reason);

  service.stop();
  test::removeTree(carol);
  test::removeTree(dave);
  test::removeTree(substRoot);
}

// Erin is signed in, her window running or not, when her folders change: her Desktop is redirected
// to a tools folder, the drive letter of her Music, missing at the sign-in's read (and refused for
// it), is defined, and the subst drive of her Videos is pointed at another folder. No sign-in,
// unlock or connect follows: within seconds her programs in each new place are held for where they
// run, and Bob's there are not.
struct Window {
  const char* name;
  bool connected;
};

class UserFolderChange : public ::testing::TestWithParam<Window> {};

TEST_P(UserFolderChange, AFolderOrDriveLetterChangedWhileSignedInCountsWithinSeconds) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + fromUtf8(GetParam().name);
  const std::wstring profiles = profilesFolder();
  ASSERT_FALSE(profiles.empty());
  const std::wstring erin = profiles + L"\\erin-" + tag;
  const std::wstring substRoot = L"C:\\CorvantisSubst-" + tag;
  test::RedirectTargets targets(tag + L"-change");
  ASSERT_EQ(targets.failure(), L"");
  const std::wstring tools = targets.folders().front().path;
  for (const wchar_t* sub : {L"\\Before\\Videos", L"\\After\\Videos", L"\\Music"}) {
    ASSERT_TRUE(createFolders(substRoot + sub)) << toUtf8(sub);
  }
  test::DriveLetter subst(L'J', substRoot + L"\\Before");
  ASSERT_NE(subst.letter(), 0);
  const wchar_t missing = test::DriveLetter::freeLetter(subst.letter() - 1);
  ASSERT_NE(missing, 0);
  const std::uint32_t erinsSession = 6;

  // Her known folders as her registry has them now; her letters are read where she asks.
  auto registry = std::make_shared<std::pair<std::mutex, service::OwnFolders>>();
  registry->second.profile = erin;
  registry->second.folders = {erin + L"\\Desktop", erin + L"\\Downloads", subst.drive() + L"\\Videos",
                              std::wstring(1, missing) + L":\\Music", erin + L"\\AppData\\Local\\Temp"};
  const auto readErin = [registry](service::OwnFolders& own) {
    {
      std::lock_guard<std::mutex> lock(registry->first);
      own = registry->second;
    }
    // Her letters as her session has them: Wine's are the prefix's, read by the real call.
    service::lookUpDrives(own, service::dosDeviceTarget);
  };
  test::InProcessService service(
      L"user-folders-change-" + fromUtf8(GetParam().name), "[General]\r\nStartMonitoringOnLaunch=on\r\n", probesOnly,
      [&](ServiceSetup& setup) {
        setup.sessionFolders = [readErin](std::uint32_t session, std::wstring& sid, service::OwnFolders& own) {
          if (session != erinsSession) return false;
          sid = kErin;
          readErin(own);
          return true;
        };
        setup.identityReader = [](HANDLE, pipe::ClientInfo& info) {
          info.isAdmin = false;
          info.session = erinsSession;
          info.userSid = kErin;
        };
        setup.ownFolders = [readErin](const pipe::ClientInfo& client, service::OwnFolders& own) {
          if (client.userSid != kErin) return false;
          readErin(own);
          return true;
        };
      });
  ASSERT_TRUE(service.ready());
  Engine& engine = *service.host()->engine;
  const std::wstring refusedLine = L"(on a drive letter the user's session does not have)";
  const std::size_t refusedBefore = logLinesWith(refusedLine);

  WTSSESSION_NOTIFICATION signIn{sizeof(WTSSESSION_NOTIFICATION), erinsSession};
  ASSERT_EQ(service.service().control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &signIn),
            static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(becomesRisky(engine, substRoot + L"\\Before\\Videos", kErin, 10000));
  // Her Music on the letter she does not have yet is refused, in a line.
  for (int waited = 0; logLinesWith(refusedLine) == refusedBefore && waited < 5000; waited += 50) Sleep(50);
  EXPECT_EQ(logLinesWith(refusedLine), refusedBefore + 1);
  pipe::Client window;
  if (GetParam().connected) {
    service::OwnFolders sent;
    readErin(sent);
    ASSERT_TRUE(window.connect(service.pipeName(), 5000));
    test::requestError(window, helloWith(sent.folders));
  }
  const std::vector<std::wstring> changed = {tools, substRoot + L"\\Music", substRoot + L"\\After\\Videos"};
  for (const std::wstring& folder : changed) {
    EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(folder + L"\\tool.exe"), kErin)) << toUtf8(folder);
  }

  // The changes, while she stays signed in.
  const std::uint64_t changedAt = GetTickCount64();
  {
    std::lock_guard<std::mutex> lock(registry->first);
    registry->second.folders[0] = tools;
  }
  test::DriveLetter music(missing, substRoot);
  ASSERT_EQ(music.letter(), missing);
  const std::wstring substDrive = subst.drive();
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, substDrive.c_str(), nullptr));
  ASSERT_TRUE(DefineDosDeviceW(0, substDrive.c_str(), (substRoot + L"\\After").c_str()));
  ASSERT_EQ(service::dosDeviceTarget(substDrive), L"\\??\\" + substRoot + L"\\After");

  bool counted = true;
  for (const std::wstring& folder : changed) {
    const bool risky = becomesRisky(engine, folder, kErin, 15000);
    EXPECT_TRUE(risky) << toUtf8(folder);
    counted = counted && risky;
  }
  if (counted) {
    std::printf("[ figures  ] %s: the three changes counted %llu ms after them\n", GetParam().name,
                static_cast<unsigned long long>(GetTickCount64() - changedAt));
  }
  int n = 0;
  for (const std::wstring& folder : changed) {
    for (const auto& [who, held] : {std::pair{L"erin_", true}, std::pair{L"bob_", false}}) {
      SCOPED_TRACE(toUtf8(folder) + " " + toUtf8(who));
      const Started started =
          startFrom(engine, folder, std::wstring(kProbePrefix) + who + L"change" + std::to_wstring(n++) + L".exe");
      ASSERT_TRUE(started.decided);
      EXPECT_EQ(started.held, held) << toUtf8(started.reason);
      EXPECT_EQ(started.reason.starts_with(L"Runs from "), held) << toUtf8(started.reason);
    }
  }

  window.close();
  service.stop();
  test::removeTree(substRoot);
}

INSTANTIATE_TEST_SUITE_P(Windows, UserFolderChange,
                         ::testing::Values(Window{"nowindow", false}, Window{"window", true}),
                         [](const ::testing::TestParamInfo<Window>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantis
