/*
 * Checks when a folder rule exempts a program from being held, which turns on whether other
 * accounts can write to the folders involved. The first tests feed access lists built in memory,
 * and one real temporary folder, to the code that judges them. The fixture then replaces the
 * access-list read with a probe: a test fills the writable and unreadable sets, calls a check, and
 * reads from asked which folders were queried and in what order. Answers may be cached, so tests
 * of the cached checks clear the caches before changing a folder's answer.
 */
#include "engine/never_hold.h"

#include <gtest/gtest.h>

#include <sddl.h>
#include <userenv.h>

#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/folder_policy.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// One access entry of a test DACL.
struct Entry {
  bool allow;
  const wchar_t* sid;
  DWORD mask;
  // Zero makes the entry apply to the folder itself; INHERIT_ONLY_ACE limits it to children, so
  // such a grant does not count.
  BYTE flags = 0;
};

// Builds a DACL in memory; the buffer owns it.
std::vector<unsigned char> makeDacl(const std::vector<Entry>& entries) {
  // Ample for the longest case: twelve entries of at most 40 bytes each plus the 8-byte header
  // stay under 500 bytes.
  std::vector<unsigned char> buffer(4096);
  ACL* acl = reinterpret_cast<ACL*>(buffer.data());
  EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
  // Each Add call appends, so the list keeps the vector's order and is not sorted with denials
  // first. The "deny everyone after" case depends on that.
  for (const Entry& entry : entries) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(entry.sid, &sid)) << entry.sid;
    // The string conversion allocates the SID and the Add calls copy it into the list, so it is
    // needed just for this pass.
    LocalMemory owner(sid);
    if (entry.allow) {
      EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, sid));
    } else {
      EXPECT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, sid));
    }
  }
  return buffer;
}

constexpr const wchar_t* kUsers = L"S-1-5-32-545";
constexpr const wchar_t* kEveryone = L"S-1-1-0";
constexpr const wchar_t* kAuthenticated = L"S-1-5-11";
// Denying these four rights is enough to cancel a later GENERIC_WRITE, although that also maps to
// writing attributes; what remains does not count as writing.
constexpr DWORD kWriteAll = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER;

struct DaclCase {
  const char* name;
  std::vector<Entry> entries;
  bool writable;
};

TEST(DaclLetsOthersWrite, WalksEntriesInOrder) {
  // An earlier denial takes away just the rights it names, and just for accounts it covers. With
  // WRITE_DAC denied to Everyone, a grant of FILE_WRITE_DATA | WRITE_DAC to Users still leaves
  // FILE_WRITE_DATA, so the answer is true. A denial to Authenticated Users does not cancel a
  // grant to Users, while one to Everyone does.
  const DaclCase cases[] = {
      {"empty list", {}, false},
      {"users generic write", {{true, kUsers, GENERIC_WRITE}}, true},
      {"users inherit-only", {{true, kUsers, GENERIC_WRITE, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE}}, false},
      {"users read and execute", {{true, kUsers, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}, false},
      {"authenticated create sub-folders", {{true, kAuthenticated, FILE_APPEND_DATA}}, true},
      {"users take ownership", {{true, kUsers, WRITE_OWNER}}, true},
      {"everyone", {{true, kEveryone, FILE_WRITE_DATA}}, true},
      {"interactive", {{true, L"S-1-5-4", FILE_ALL_ACCESS}}, true},
      {"a user", {{true, L"S-1-5-21-1-2-3-1001", GENERIC_ALL}}, true},
      {"built-in administrator account", {{true, L"S-1-5-21-1-2-3-500", GENERIC_ALL}}, true},
      {"deny everyone before", {{false, kEveryone, kWriteAll}, {true, kUsers, GENERIC_WRITE}}, false},
      {"deny everyone after", {{true, kUsers, GENERIC_WRITE}, {false, kEveryone, kWriteAll}}, true},
      {"deny same account before", {{false, kUsers, GENERIC_ALL}, {true, kUsers, GENERIC_WRITE}}, false},
      {"deny another account before", {{false, kAuthenticated, kWriteAll}, {true, kUsers, GENERIC_WRITE}}, true},
      {"deny part of the rights", {{false, kEveryone, WRITE_DAC}, {true, kUsers, FILE_WRITE_DATA | WRITE_DAC}}, true},
      {"trusted accounts only",
       {{true, L"S-1-5-18", GENERIC_ALL},
        {true, L"S-1-5-19", GENERIC_ALL},
        {true, L"S-1-5-20", GENERIC_ALL},
        {true, L"S-1-5-114", GENERIC_ALL},
        {true, L"S-1-5-32-544", GENERIC_ALL},
        {true, L"S-1-3-0", GENERIC_ALL},
        {true, L"S-1-3-1", GENERIC_ALL},
        {true, L"S-1-15-2-1", GENERIC_ALL},
        {true, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", GENERIC_ALL},
        {true, L"S-1-5-21-1-2-3-512", GENERIC_ALL},
        {true, L"S-1-5-21-1-2-3-518", GENERIC_ALL},
        {true, L"S-1-5-21-1-2-3-519", GENERIC_ALL}},
       false},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> dacl = makeDacl(c.entries);
    EXPECT_EQ(daclLetsOthersWrite(reinterpret_cast<const ACL*>(dacl.data())), c.writable) << c.name;
  }
  // Unlike the empty list in the first case, which grants nothing.
  EXPECT_TRUE(daclLetsOthersWrite(nullptr)) << "a null DACL grants everything to everyone";
}

TEST(OthersCanWrite, ReadsTheRealAccessList) {
  test::TempFolder temp;
  // The test's own account may write its temporary folder, and it is not a trusted account.
  EXPECT_TRUE(othersCanWrite(temp.path(), false));
  // A missing folder has no list to read, so the second argument comes back as the answer.
  EXPECT_TRUE(othersCanWrite(temp.child(L"missing"), true));
  EXPECT_FALSE(othersCanWrite(temp.child(L"missing"), false));
}

// Tests reach the access-list answers through the probe: Wine keeps no real access lists.
class NeverHoldTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  test::TempFolder temp;
  // The probe looks folders up in lower case, so the paths put into the sets are built on this key
  // and not on temp.path().
  std::wstring root = pathKey(temp.path());
  std::set<std::wstring> writable;  // folders (no final "\") the probe calls writable
  // Folders the probe answers with -1. This set is checked first, so a folder in both sets counts
  // as unreadable.
  std::set<std::wstring> unreadable;
  // Every folder the probe was called for, in order and in lower case, whatever the answer was.
  std::vector<std::wstring> asked;

  // The network notes must be empty too: a text noted by an earlier test would log no line again
  // and would use up part of the limit of 256.
  void SetUp() override {
    test_seams::clearFolderCaches();
    test_seams::clearNetworkNotes();
    test_seams::setFolderWriteProbe([this](const std::wstring& folder) {
      const std::wstring key = toLower(folder);
      asked.push_back(key);
      if (unreadable.count(key)) return -1;
      return writable.count(key) ? 1 : 0;
    });
  }
  // The probe captures this fixture, so it must be gone before the fixture is destroyed. The
  // caches go with it, as they may hold answers the probe made up.
  void TearDown() override {
    test_seams::setFolderWriteProbe(nullptr);
    test_seams::clearFolderCaches();
  }
  // Creates the folders with the spelling given but returns the lower-case form, which can go
  // straight into the sets or be compared with asked.
  std::wstring makeFolders(const std::wstring& relative) {
    const std::wstring path = temp.path() + L"\\" + relative;
    EXPECT_TRUE(createFolders(path));
    return root + L"\\" + toLower(relative);
  }
  // The log is shared by the tests in the process, so callers compare with a count taken
  // beforehand.
  int countLines(const std::wstring& text) {
    int count = 0;
    for (const LogLine& line : Log::instance().snapshot()) {
      if (line.text.find(text) != std::wstring::npos) ++count;
    }
    return count;
  }
};

TEST_F(NeverHoldTest, UnreadableListGivesTheCallersAnswer) {
  unreadable.insert(root);
  EXPECT_TRUE(othersCanWrite(root, true));
  EXPECT_FALSE(othersCanWrite(root, false));
}

TEST_F(NeverHoldTest, ExistingFolderTest) {
  const std::wstring folder = makeFolders(L"present");
  EXPECT_FALSE(existingFolderOthersCanWrite(root + L"\\missing\\"));
  EXPECT_TRUE(asked.empty()) << "a missing folder is no risk and is not read";
  EXPECT_FALSE(existingFolderOthersCanWrite(folder + L"\\"));
  writable.insert(folder);
  // The path is passed with a final separator but matches the set entry without one. The new
  // answer shows without clearing the caches.
  EXPECT_TRUE(existingFolderOthersCanWrite(folder + L"\\"));
  unreadable.insert(folder);
  EXPECT_TRUE(existingFolderOthersCanWrite(folder + L"\\")) << "unreadable counts as writable";
  asked.clear();
  existingFolderOthersCanWrite(L"c:\\");
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"c:\\"})) << "a drive root keeps its separator";
}

TEST_F(NeverHoldTest, FolderWarningJudgesTheRuleFolderOrItsNearestParent) {
  const std::wstring rule = makeFolders(L"rule");
  EXPECT_FALSE(folderWarning(rule));
  writable.insert(rule);
  EXPECT_TRUE(folderWarning(rule));
  asked.clear();
  // Neither "not\yet" nor "not" exists, so the search climbs two levels to the rule folder.
  EXPECT_TRUE(folderWarning(rule + L"\\not\\yet"));
  EXPECT_EQ(asked, (std::vector<std::wstring>{rule})) << "a missing folder is judged by its nearest existing parent";
  asked.clear();
  EXPECT_TRUE(folderWarning(rule + L"\\*\\bin"));
  EXPECT_EQ(asked, (std::vector<std::wstring>{rule})) << "the fixed part stops at the first wildcard";
  // The folder is still in writable, but the probe now answers -1. Here that means no warning, the
  // opposite of existingFolderOthersCanWrite.
  unreadable.insert(rule);
  EXPECT_FALSE(folderWarning(rule)) << "an unreadable rule folder counts as not writable";
  asked.clear();
  // A per-user folder warns, while a network path and an unknown variable do not; all three are
  // decided without the probe.
  EXPECT_TRUE(folderWarning(L"%AppData%\\Vendor"));
  EXPECT_FALSE(folderWarning(L"\\\\server\\share\\x"));
  EXPECT_FALSE(folderWarning(L"%NoSuchName%\\x"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(NeverHoldTest, SubfoldersUpToTheRuleAreTested) {
  const std::wstring rule = makeFolders(L"rule");
  const std::wstring deep = makeFolders(L"rule\\a\\b");
  const std::wstring program = deep + L"\\x.exe";
  const std::wstring canonical = canonicalFolder(rule);
  EXPECT_FALSE(subfolderOthersCanWrite(canonical, program));
  // The walk starts at the program's own folder and climbs to the rule folder, which is read as
  // well.
  EXPECT_EQ(asked, (std::vector<std::wstring>{deep, rule + L"\\a", rule})) << "nothing above the rule is read";
  test_seams::clearFolderCaches();
  writable.insert(rule + L"\\a");
  EXPECT_TRUE(subfolderOthersCanWrite(canonical, program));
  test_seams::clearFolderCaches();
  writable.clear();
  unreadable.insert(deep);
  EXPECT_TRUE(subfolderOthersCanWrite(canonical, program)) << "an unreadable folder below the rule holds the program";
  test_seams::clearFolderCaches();
  unreadable.clear();
  // This folder is not created. The probe would call it writable, so the false answer shows that
  // its absence decides.
  writable.insert(rule + L"\\gone");
  EXPECT_FALSE(subfolderOthersCanWrite(canonical, rule + L"\\gone\\x.exe")) << "a missing folder is not writable";
}

TEST_F(NeverHoldTest, DecisionHonoursRulesOnlyWhereOthersCannotWrite) {
  const std::wstring rule = makeFolders(L"Tools");
  const std::wstring sub = makeFolders(L"Tools\\Vendor");
  const std::wstring program = sub + L"\\app.exe";
  Settings settings;
  settings.holdExcludedOn = true;
  settings.holdExcluded = {temp.path() + L"\\Tools"};

  EXPECT_TRUE(Settings::isNeverHoldPath(settings, program));
  EXPECT_FALSE(Settings::isNeverHoldPath(settings, root + L"\\other\\app.exe"));

  settings.holdExcludedOn = false;
  settings.holdSystemFolders = true;
  EXPECT_FALSE(Settings::isNeverHoldPath(settings, program)) << "switched off, nothing is exempt";
  settings.holdExcludedOn = true;

  // The first check above already judged this folder as not writable; a kept answer would hide the
  // change.
  test_seams::clearFolderCaches();
  writable.insert(sub);
  EXPECT_FALSE(Settings::isNeverHoldPath(settings, program)) << "a writable folder below the rule";

  test_seams::clearFolderCaches();
  writable.insert(rule);
  // The sub-folder is still in writable from the step before, so a writable rule folder also
  // outweighs a writable folder below it.
  EXPECT_TRUE(Settings::isNeverHoldPath(settings, program)) << "a rule on a writable folder is honoured as set";
}

TEST_F(NeverHoldTest, PerUserRulesNeedNoAccessTest) {
  wchar_t buffer[260] = {};
  DWORD size = 260;
  ASSERT_TRUE(GetProfilesDirectoryW(buffer, &size));
  // The rule is matched against the profile of any user, not just the one running the test; the
  // path need not exist.
  const std::wstring program = toLower(buffer) + L"\\ann\\appdata\\roaming\\vendor\\bin\\app.exe";
  EXPECT_TRUE(neverHoldCheck(program, L"%AppData%\\Vendor"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(NeverHoldTest, SystemFoldersCountWhileSwitchedOn) {
  const std::wstring programFiles = toLower(environmentValue(L"ProgramFiles"));
  ASSERT_FALSE(programFiles.empty());
  const std::wstring program = programFiles + L"\\cvt test vendor\\app.exe";
  Settings settings;
  // With no rules of the user's own, holdSystemFolders alone decides the two checks that follow.
  settings.holdExcluded.clear();
  settings.holdSystemFolders = false;
  EXPECT_FALSE(Settings::isNeverHoldPath(settings, program));
  settings.holdSystemFolders = true;
  EXPECT_TRUE(Settings::isNeverHoldPath(settings, program));
  test_seams::clearFolderCaches();
  writable.insert(programFiles);
  // The rule folder itself is writable: honoured as the user set it.
  EXPECT_TRUE(Settings::isNeverHoldPath(settings, program));
}

TEST_F(NeverHoldTest, NetworkRulesNeverExemptAndWarnOncePerText) {
  const std::wstring program = L"\\\\server\\share\\tools\\app.exe";
  const int before = countLines(L"Never hold: ");
  EXPECT_FALSE(neverHoldCheck(program, L"\\\\server\\share\\tools"));
  // Differs from the first rule in case alone, so it counts as the same text and logs nothing new.
  EXPECT_FALSE(neverHoldCheck(program, L"\\\\SERVER\\share\\tools"));
  EXPECT_FALSE(neverHoldCheck(program, L"\\\\server\\share\\tools"));
  EXPECT_EQ(countLines(L"Never hold: "), before + 1);
  // The line carries the spelling of the first call.
  EXPECT_EQ(countLines(L"Never hold: \\\\server\\share\\tools is a network folder."), 1);
  // A rule that does not cover the program is not looked at at all.
  EXPECT_FALSE(neverHoldCheck(program, L"\\\\server\\other"));
  EXPECT_EQ(countLines(L"Never hold: "), before + 1);
  EXPECT_TRUE(asked.empty());
}

TEST_F(NeverHoldTest, NetworkWarningsStopAt256Texts) {
  const int before = countLines(L"Never hold: ");
  // Each pass uses a different rule that covers its program, so each would warn; of the 300, 44
  // log nothing because the limit is reached.
  for (int i = 0; i < 300; ++i) {
    const std::wstring rule = L"\\\\server" + std::to_wstring(i) + L"\\share";
    neverHoldCheck(rule + L"\\app.exe", rule);
  }
  EXPECT_EQ(countLines(L"Never hold: "), before + 256);
}

}  // namespace
}  // namespace corvantis
