// Which folders a window may add as its user's risky folders: only the user's own, as the service
// reads them for that user, and never a root, a Windows or program folder or another user's
// profile; a user's refusals are recorded once each.
#include "service/user_folders.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "core/user_known_folders.h"
#include "engine/folder_policy.h"
#include "support/drive_letter.h"
#include "support/redirect_targets.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using service::OwnFolders;
using service::UserFolderIntake;

constexpr const wchar_t* kUser = L"S-1-5-21-7-7-7-1001";

pipe::ClientInfo standardUser(const wchar_t* sid = kUser) { return pipe::ClientInfo{4242, 1, sid, false, true}; }

// The machine's own folders, as this platform has them.
std::wstring profiles() { return profilesFolder(); }
std::wstring programFiles() { return environmentValue(L"ProgramFiles"); }

// Alice's own folders: two ordinary ones and some her registry has pointed elsewhere.
OwnFolders alicesFolders() {
  OwnFolders own;
  own.profile = profiles() + L"\\alice";
  own.folders = {own.profile + L"\\Downloads",
                 own.profile + L"\\AppData\\Roaming",
                 L"C:\\Redirected\\Documents",
                 L"C:\\",
                 programFiles() + L"\\Shared",
                 environmentValue(L"SystemRoot") + L"\\Temp",
                 profiles() + L"\\bob\\Documents",
                 profiles(),
                 L"\\\\server\\share"};
  return own;
}

// The folder sorted alone against the user's own: taken as `key`, or refused as `key` for `reason`.
void expectSorted(const std::wstring& folder, const OwnFolders& own, const std::wstring& key, const wchar_t* reason) {
  SCOPED_TRACE(toUtf8(folder));
  ASSERT_FALSE(key.empty());
  const service::SentFolders sorted = service::sortSentFolders({folder}, &own);
  if (reason == nullptr) {
    EXPECT_EQ(sorted.taken, std::vector<std::wstring>{key});
    EXPECT_TRUE(sorted.refused.empty());
  } else {
    EXPECT_TRUE(sorted.taken.empty());
    EXPECT_EQ(sorted.refused, (std::vector<std::pair<std::wstring, std::wstring>>{{key, reason}}));
  }
}

TEST(UserFolders, OnlyTheUsersOwnFoldersThatNoMachineFolderRuleRefusesAreTaken) {
  ASSERT_FALSE(profiles().empty());
  ASSERT_FALSE(programFiles().empty());
  struct Case {
    std::wstring sent;
    const wchar_t* reason;  // null: taken
  };
  const std::vector<Case> cases = {
      {profiles() + L"\\ALICE\\downloads\\", nullptr},  // case and a final separator do not matter
      {L"C:\\Redirected\\Documents", nullptr},
      {L"C:\\", L"a drive's root"},
      {L"\\\\server\\share\\", L"a drive's root"},
      {programFiles(), L"not one of the user's own folders"},
      {programFiles() + L"\\Shared", L"in the Windows or a program folder"},
      {environmentValue(L"SystemRoot") + L"\\Temp", L"in the Windows or a program folder"},
      {profiles() + L"\\bob\\Documents", L"in another user's profile"},
      {profiles() + L"\\bob\\Downloads", L"not one of the user's own folders"},
      {profiles(), L"holds every user's profile"},
      {L"C:\\Made\\Up\\0001", L"not one of the user's own folders"},
      {L"C:\\Redirected", L"not one of the user's own folders"},  // above an own folder
      {L"C:\\Redirected\\Documents\\Below", L"not one of the user's own folders"},
  };
  const OwnFolders own = alicesFolders();
  for (const Case& c : cases) expectSorted(c.sent, own, canonicalFolderKey(c.sent), c.reason);
  // Folders that cannot be read take nothing; empty texts are no folders.
  const service::SentFolders unread = service::sortSentFolders({L"C:\\Redirected\\Documents", L""}, nullptr);
  EXPECT_TRUE(unread.taken.empty());
  ASSERT_EQ(unread.refused.size(), 1u);
  EXPECT_EQ(unread.refused[0].second, L"the user's own folders could not be read");
}

// Alice's registry may spell her known folders as she likes, and her window sends them as read: a
// spelling is refused as the folder it names, or taken as that folder, in the one form the engine
// matches programs in; a spelling that names no folder is refused. Her redirections to a tools
// folder, another drive and a share are hers.
TEST(UserFolders, EverySpellingIsJudgedAsTheFolderItNames) {
  test::RedirectTargets targets(std::to_wstring(GetCurrentProcessId()) + L"-intake");
  ASSERT_EQ(targets.failure(), L"");
  const std::wstring windows = environmentValue(L"SystemRoot");
  wchar_t shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(programFiles().c_str(), shortName, MAX_PATH), 0u);
  ASSERT_NE(std::wstring(shortName).find(L'~'), std::wstring::npos) << toUtf8(shortName);
  const std::wstring alice = profiles() + L"\\alice";
  struct Case {
    std::wstring spelling;  // as her registry gives it and her window sends it
    std::wstring names;     // the folder it names
    const wchar_t* reason;  // null: taken
  };
  std::vector<Case> cases = {
      {windows + L".\\Temp2", windows + L"\\Temp2", L"in the Windows or a program folder"},
      {L"\\\\?\\" + windows + L"\\Temp2", windows + L"\\Temp2", L"in the Windows or a program folder"},
      {L"\\??\\" + windows + L"\\Temp2", windows + L"\\Temp2", L"in the Windows or a program folder"},
      {std::wstring(shortName) + L"\\Shared", programFiles() + L"\\Shared", L"in the Windows or a program folder"},
      {alice + L"\\..\\bob\\Downloads", profiles() + L"\\bob\\Downloads", L"in another user's profile"},
      {alice + L"\\..", profiles(), L"holds every user's profile"},
      {L"\\\\?\\C:\\", L"C:\\", L"a drive's root"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\server\\share", L"a drive's root"},
      {alice + L"\\.\\Documents.", alice + L"\\Documents", nullptr},
      {L"C:Tools", L"", L"not a full folder path"},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Tools", L"", L"not a full folder path"},
      {L"C:\\Tools\\...", L"", L"not a full folder path"},
  };
  for (const test::RedirectTarget& target : targets.folders()) cases.push_back({target.path, target.path, nullptr});
  OwnFolders own;
  own.profile = alice;
  for (const Case& c : cases) own.folders.push_back(c.spelling);
  for (const Case& c : cases) {
    expectSorted(c.spelling, own, c.names.empty() ? c.spelling : canonicalFolderKey(c.names), c.reason);
  }
}

// Alice's known folders on drive letters, each judged where the letter leads for her: a subst drive
// (also one that names another), a mapped drive, the machine's own drive, a letter of a drive the
// service has under another one, a letter she does not have and one that leads nowhere the service
// can name. The letters are made with DefineDosDeviceW and read back with QueryDosDeviceW, as the
// service reads them for her; Wine has no letter of one logon session's, so the last cases give
// her session's answer in place of the lookup.
TEST(UserFolders, AFolderOnADriveLetterOfTheUsersSessionIsJudgedWhereTheLetterLeads) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring root = L"C:\\CorvantisSubst-" + tag;
  ASSERT_TRUE(createFolders(root + L"\\inner\\dl"));
  test::DriveLetter subst(L'Y', root);
  ASSERT_NE(subst.letter(), 0);
  test::DriveLetter chained(subst.letter() - 1, subst.drive() + L"\\inner");
  ASSERT_NE(chained.letter(), 0);
  test::DriveLetter mapped(chained.letter() - 1, L"\\Device\\LanmanRedirector\\;X:0000000000012345\\localhost\\share",
                           true);
  ASSERT_NE(mapped.letter(), 0);
  test::DriveLetter windows(mapped.letter() - 1, environmentValue(L"SystemRoot"));
  ASSERT_NE(windows.letter(), 0);
  const wchar_t missing = test::DriveLetter::freeLetter(windows.letter() - 1);
  ASSERT_NE(missing, 0);
  const std::wstring machineDrive = service::dosDeviceTarget(L"C:");
  ASSERT_FALSE(machineDrive.empty());

  struct Case {
    std::wstring folder;    // as her known folder names it
    std::wstring leadsTo;   // the folder it is taken as; empty: refused
    const wchar_t* reason;  // null: taken
  };
  const std::wstring session = L"M";  // her session's own letter of the machine's drive C:
  const std::wstring unknownDevice = L"N";
  const std::wstring looped = L"K";
  const std::vector<Case> cases = {
      {subst.drive() + L"\\inner\\dl", root + L"\\inner\\dl", nullptr},
      {chained.drive() + L"\\dl", root + L"\\inner\\dl", nullptr},
      {mapped.drive() + L"\\Documents", L"\\\\localhost\\share\\Documents", nullptr},
      {mapped.drive() + L"\\", L"\\\\localhost\\share", L"a drive's root"},
      {windows.drive() + L"\\Temp2", environmentValue(L"SystemRoot") + L"\\Temp2", L"in the Windows or a program folder"},
      {L"C:\\CorvantisPlain-" + tag, L"C:\\CorvantisPlain-" + tag, nullptr},
      {session + L":\\CorvantisSession-" + tag, L"C:\\CorvantisSession-" + tag, nullptr},
      {std::wstring(1, missing) + L":\\Downloads", L"", L"on a drive letter the user's session does not have"},
      {unknownDevice + L":\\Downloads", L"", L"on a drive letter whose folder the service cannot find for the user"},
      {looped + L":\\Downloads", L"", L"on a drive letter whose folder the service cannot find for the user"},
  };
  OwnFolders own;
  own.profile = profiles() + L"\\alice";
  for (const Case& c : cases) own.folders.push_back(c.folder);
  // What her session answers where Wine cannot make a letter of hers alone.
  own.drives[L'm'] = machineDrive;
  own.drives[L'n'] = L"\\Device\\CorvantisNoSuchDevice" + tag;
  own.drives[L'k'] = L"\\??\\L:\\";
  own.drives[L'l'] = L"\\??\\K:\\";
  service::lookUpDrives(own, service::dosDeviceTarget);
  EXPECT_EQ(own.drives[towlower(missing)], L"");
  EXPECT_EQ(own.drives[L'c'], machineDrive);
  for (const Case& c : cases) {
    expectSorted(c.folder, own, canonicalFolderKey(c.leadsTo.empty() ? c.folder : c.leadsTo), c.reason);
  }

  // A refused one says so in the answer and in the line recorded.
  UserFolderIntake intake([&own](const pipe::ClientInfo&, OwnFolders& out) {
    out = own;
    return true;
  });
  const UserFolderIntake::Outcome outcome = intake.take(standardUser(), {cases[7].folder, cases[0].folder}, 1000);
  EXPECT_EQ(outcome.taken, std::vector<std::wstring>{canonicalFolderKey(root + L"\\inner\\dl")});
  const std::wstring shown =
      canonicalFolderKey(cases[7].folder) + L" (on a drive letter the user's session does not have)";
  EXPECT_NE(outcome.refusal.find(shown), std::wstring::npos) << toUtf8(outcome.refusal);
  EXPECT_NE(outcome.record.find(shown), std::wstring::npos) << toUtf8(outcome.record);
  test::removeTree(root);
}

// A reader that answers for every user with the given folders and counts its calls.
struct CountingReader {
  OwnFolders own;
  bool answers = true;
  int calls = 0;
  service::OwnFolderReader reader() {
    return [this](const pipe::ClientInfo&, OwnFolders& out) {
      ++calls;
      if (answers) out = own;
      return answers;
    };
  }
};

TEST(UserFolders, AUsersFoldersAreReadAtMostEveryHalfMinuteAndAFailedReadIsTriedAgain) {
  CountingReader counting;
  counting.own = alicesFolders();
  UserFolderIntake intake(counting.reader());
  const std::vector<std::wstring> sent = {L"C:\\Redirected\\Documents"};

  counting.answers = false;
  UserFolderIntake::Outcome outcome = intake.take(standardUser(), sent, 1000);
  EXPECT_TRUE(outcome.taken.empty());
  EXPECT_NE(outcome.refusal.find(L"could not be read"), std::wstring::npos) << toUtf8(outcome.refusal);
  counting.answers = true;
  outcome = intake.take(standardUser(), sent, 2000);
  EXPECT_EQ(outcome.taken, std::vector<std::wstring>{canonicalFolderKey(sent[0])});
  EXPECT_EQ(outcome.refusal, L"");
  EXPECT_EQ(counting.calls, 2);

  intake.take(standardUser(), sent, 2000 + UserFolderIntake::kOwnFoldersAgeMs - 1);
  EXPECT_EQ(counting.calls, 2) << "read within the half minute";
  intake.take(standardUser(L"S-1-5-21-7-7-7-1002"), sent, 3000);
  EXPECT_EQ(counting.calls, 3) << "each user's own";
  intake.take(standardUser(), sent, 2000 + UserFolderIntake::kOwnFoldersAgeMs);
  EXPECT_EQ(counting.calls, 4);

  // A client whose identity was not read is nobody's: nothing is read for it, nothing taken.
  pipe::ClientInfo unknown = standardUser(L"");
  unknown.identityRead = false;
  outcome = intake.take(unknown, sent, 5000);
  EXPECT_TRUE(outcome.taken.empty());
  EXPECT_EQ(counting.calls, 4);
  // Nor is an account that is no person's: SYSTEM's, a service's folders count for no program.
  for (const wchar_t* account : {L"S-1-5-18", L"S-1-5-19", L"S-1-5-20",
                                 L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    SCOPED_TRACE(toUtf8(account));
    outcome = intake.take(standardUser(account), sent, 6000);
    EXPECT_TRUE(outcome.taken.empty());
    EXPECT_NE(outcome.refusal.find(L"(not sent by a user account)"), std::wstring::npos) << toUtf8(outcome.refusal);
  }
  EXPECT_EQ(counting.calls, 4);
}

TEST(UserFolders, AUsersRefusalsAreRecordedOnceEachNotOncePerRequest) {
  CountingReader counting;
  counting.own = alicesFolders();
  UserFolderIntake intake(counting.reader());
  const std::vector<std::wstring> first = {L"C:\\", programFiles(), profiles() + L"\\bob\\Downloads",
                                           L"C:\\Redirected\\Documents"};
  UserFolderIntake::Outcome outcome = intake.take(standardUser(), first, 1000);
  EXPECT_EQ(outcome.taken.size(), 1u);
  for (const std::wstring& refused : {std::wstring(L"c:\\ (a drive's root)"),
                                      canonicalFolderKey(programFiles()) + L" (not one of the user's own folders)"}) {
    EXPECT_NE(outcome.refusal.find(refused), std::wstring::npos) << toUtf8(outcome.refusal);
    EXPECT_NE(outcome.record.find(refused), std::wstring::npos) << toUtf8(outcome.record);
  }
  EXPECT_NE(outcome.refusal.find(L"The others were taken."), std::wstring::npos);
  outcome = intake.take(standardUser(), first, 1500);
  EXPECT_NE(outcome.refusal, L"") << "refused again";
  EXPECT_EQ(outcome.record, L"") << "recorded once";

  // 3,000 made-up folders, 64 a request: the line names the first four of what it records and
  // says when the user's recorded refusals are full; no more lines follow.
  std::vector<std::wstring> lines;
  int refusals = 0;
  for (int from = 0; from < 3000; from += 64) {
    std::vector<std::wstring> sent;
    for (int i = from; i < std::min(3000, from + 64); ++i) sent.push_back(L"C:\\Made\\Up\\" + std::to_wstring(i));
    outcome = intake.take(standardUser(), sent, 2000);
    EXPECT_TRUE(outcome.taken.empty());
    refusals += outcome.refusal.empty() ? 0 : 1;
    if (!outcome.record.empty()) lines.push_back(outcome.record);
  }
  EXPECT_EQ(refusals, 47);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"c:\\made\\up\\0\\ (not one of the user's own folders)"), std::wstring::npos);
  EXPECT_NE(lines[0].find(L" and " + formatCount(UserFolderIntake::kRecordedPerUser - 3 - 4) + L" more."),
            std::wstring::npos)
      << toUtf8(lines[0]);
  EXPECT_NE(lines[0].find(L"are not recorded"), std::wstring::npos) << toUtf8(lines[0]);

  // Another user's refusals are that user's: recorded all the same.
  outcome = intake.take(standardUser(L"S-1-5-21-7-7-7-1002"), {L"C:\\"}, 3000);
  EXPECT_NE(outcome.record.find(L"c:\\ (a drive's root)"), std::wstring::npos) << toUtf8(outcome.record);
}

// What a follower of signed-in sessions hands on: each session's read when it arrives, then only a
// read that differs from its last one (a folder, a drive letter's target, its user); a session with
// nobody readable there is looked at again, one that signed out is no longer read, and nothing is
// read or handed on once it has stopped.
TEST(UserFolders, ASignedInSessionIsHandedOnWhenItArrivesAndAgainWhenItsReadChanges) {
  struct Sessions {
    std::mutex mutex;
    std::map<std::uint32_t, std::pair<std::wstring, OwnFolders>> users;  // who is there, as read now
    std::map<std::uint32_t, int> reads;
    std::vector<std::pair<std::uint32_t, OwnFolders>> taken;
    std::size_t takenCount() {
      std::lock_guard<std::mutex> lock(mutex);
      return taken.size();
    }
    int readsOf(std::uint32_t session) {
      std::lock_guard<std::mutex> lock(mutex);
      return reads[session];
    }
    void set(std::uint32_t session, const std::wstring& sid, const OwnFolders& own) {
      std::lock_guard<std::mutex> lock(mutex);
      users[session] = {sid, own};
    }
  } sessions;
  constexpr std::uint32_t kLookMs = 40;
  service::SignedInFollower follower(
      [&](std::uint32_t session, std::wstring& sid, OwnFolders& own) {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        ++sessions.reads[session];
        const auto found = sessions.users.find(session);
        if (found == sessions.users.end()) return false;
        sid = found->second.first;
        own = found->second.second;
        return true;
      },
      [&](std::uint32_t session, const std::wstring&, const OwnFolders& own) {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        sessions.taken.emplace_back(session, own);
      },
      kLookMs);
  const auto within = [](auto condition) {
    for (int waited = 0; waited < 10000; waited += 10) {
      if (condition()) return true;
      Sleep(10);
    }
    return condition();
  };
  // Some looks in a row: long enough for several on a loaded machine.
  const auto severalLooks = [&](std::uint32_t session) {
    const int from = sessions.readsOf(session);
    return within([&] { return sessions.readsOf(session) >= from + 3; });
  };

  OwnFolders own = alicesFolders();
  sessions.set(3, kUser, own);
  follower.arrived(3);
  ASSERT_TRUE(within([&] { return sessions.takenCount() == 1; }));
  ASSERT_TRUE(severalLooks(3));
  EXPECT_EQ(sessions.takenCount(), 1u) << "the same read again is not handed on";

  struct Change {
    const char* what;
    std::function<void(OwnFolders&, std::wstring&)> make;
  };
  const std::vector<Change> changes = {
      {"a known folder moved", [](OwnFolders& o, std::wstring&) { o.folders[0] = L"C:\\Moved\\Downloads"; }},
      {"a drive letter defined", [](OwnFolders& o, std::wstring&) { o.drives[L'q'] = L"\\??\\C:\\Subst"; }},
      {"a subst letter pointed elsewhere", [](OwnFolders& o, std::wstring&) { o.drives[L'q'] = L"\\??\\C:\\Else"; }},
      {"the temporary folder moved", [](OwnFolders& o, std::wstring&) { o.folders.back() = L"D:\\Temp"; }},
      {"another user in the session", [](OwnFolders&, std::wstring& sid) { sid = L"S-1-5-21-7-7-7-1009"; }},
  };
  std::wstring sid = kUser;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::size_t before = sessions.takenCount();
    change.make(own, sid);
    sessions.set(3, sid, own);
    ASSERT_TRUE(within([&] { return sessions.takenCount() == before + 1; }));
    {
      std::lock_guard<std::mutex> lock(sessions.mutex);
      EXPECT_EQ(sessions.taken.back().second, own);
    }
    ASSERT_TRUE(severalLooks(3));
    EXPECT_EQ(sessions.takenCount(), before + 1);
  }
  // An unlock or connect is handed on whether the read changed or not.
  follower.arrived(3);
  EXPECT_TRUE(within([&] { return sessions.takenCount() == changes.size() + 2; }));

  // Nobody readable in session 4 at its sign-in: looked at again, and taken once its user reads.
  follower.arrived(4);
  ASSERT_TRUE(severalLooks(4));
  EXPECT_EQ(sessions.takenCount(), changes.size() + 2);
  sessions.set(4, L"S-1-5-21-7-7-7-1010", alicesFolders());
  ASSERT_TRUE(within([&] { return sessions.takenCount() == changes.size() + 3; }));

  // Signed out: session 3 is read no more, whatever changes there.
  follower.left(3);
  ASSERT_TRUE(severalLooks(4));
  const int readsOfThree = sessions.readsOf(3);
  own.folders[0] = L"C:\\Moved\\Again";
  sessions.set(3, sid, own);
  ASSERT_TRUE(severalLooks(4));
  EXPECT_EQ(sessions.readsOf(3), readsOfThree);
  EXPECT_EQ(sessions.takenCount(), changes.size() + 3);

  follower.stop();
  const int readsOfFour = sessions.readsOf(4);
  follower.arrived(4);
  Sleep(5 * kLookMs);
  EXPECT_EQ(sessions.readsOf(4), readsOfFour) << "read after the stop";
}

TEST(UserFolders, TheRealReaderReadsTheClientsFoldersWithItsToken) {
  const std::wstring own = processUserSidOf(GetCurrentProcessId());
  ASSERT_FALSE(own.empty());
  pipe::ClientInfo client{GetCurrentProcessId(), 1, own, false, true};
  OwnFolders folders;
  ASSERT_TRUE(service::readOwnFolders(client, folders));
  std::vector<std::wstring> keys;
  for (const std::wstring& folder : folders.folders) keys.push_back(canonicalFolderKey(folder));
  // What a window of this user sends is among them.
  for (const KNOWNFOLDERID* id : kUserKnownFolders) {
    const std::wstring expected = canonicalFolderKey(knownFolder(*id));
    ASSERT_FALSE(expected.empty());
    EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << toUtf8(expected);
  }
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), canonicalFolderKey(temp)), keys.end()) << toUtf8(temp);
  EXPECT_FALSE(folders.profile.empty());

  // A process whose user is not the client's speaks for nobody; nor does an unread identity.
  pipe::ClientInfo other = client;
  other.userSid = kUser;
  EXPECT_FALSE(service::readOwnFolders(other, folders));
  EXPECT_TRUE(folders.folders.empty());
  pipe::ClientInfo unread = client;
  unread.identityRead = false;
  EXPECT_FALSE(service::readOwnFolders(unread, folders));
}

}  // namespace
}  // namespace corvantis
