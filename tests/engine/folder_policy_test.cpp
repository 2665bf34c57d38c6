/*
 * Checks how folder rules written by users become one comparable form, how such patterns match
 * program paths, and how the list of risky folders is built and refreshed. Expected values come
 * partly from literal tables and partly from the machine itself: its environment, its profiles
 * directory and scratch folders made on disk. Folder answers are cached process-wide, so tests
 * that count or depend on fresh lookups clear the caches first. The tests of cloud folders hand a
 * scratch directory to the defaults in place of the real profiles directory, create the folders,
 * and then read, because the read looks at what exists at that moment.
 */
#include "engine/folder_policy.h"

#include <gtest/gtest.h>

#include <userenv.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Gives the profiles directory in lower case with no closing backslash, so callers append their
// own, as in "\\*\\appdata". A failed call gives an empty text, which would make the prefixes
// built from it meaningless.
std::wstring profilesKey() {
  wchar_t buffer[260] = {};
  DWORD size = 260;
  if (!GetProfilesDirectoryW(buffer, &size)) return std::wstring();
  return toLower(buffer);
}

// The result is compared exactly, so letter case and the closing backslash are part of each
// expectation.
struct CanonicalCase {
  const wchar_t* text;
  const wchar_t* expected;
};

// The closing backslash lets later comparisons stop at a whole component. A ".." removes the
// component before it but not the root: in c:\a\..\..\b the first one removes a, the second finds
// only the drive, and b lands directly under c:. For a network path the root is server and share
// together. Dots and blanks at the end of a component go, yet a component made of dots alone stays
// as text. An unknown variable also stays, in lower case, and a text with nothing but blanks or
// quotes gives an empty result, without a backslash.
TEST(CanonicalFolder, TurnsRuleTextsIntoOneForm) {
  const CanonicalCase cases[] = {
      {L"  \"C:/Program Files/Tools\"  ", L"c:\\program files\\tools\\"},
      {L"\\\\?\\C:\\Tools", L"c:\\tools\\"},
      {L"\\\\?\\unc\\server\\share\\x", L"\\\\server\\share\\x\\"},
      {L"c:\\a\\..\\..\\b", L"c:\\b\\"},
      {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x\\"},
      {L"c:\\tools. \\sub", L"c:\\tools\\sub\\"},
      {L"c:\\.\\a\\\\.\\b\\", L"c:\\a\\b\\"},
      {L"C:\\Tools\\", L"c:\\tools\\"},
      {L"%NoSuchName%\\x", L"%nosuchname%\\x\\"},
      {L"100%\\x", L"100%\\x\\"},
      {L"...", L"...\\"},
      {L"", L""},
      {L"   ", L""},
      {L"\"\"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalFolder(c.text), c.expected) << c.text;
}

TEST(CanonicalFolder, ResolvesMachineVariablesInAnyCase) {
  const std::wstring programFiles = environmentValue(L"ProgramFiles");
  ASSERT_FALSE(programFiles.empty());
  const std::wstring expected = toLower(programFiles) + L"\\tools\\";
  // Starts false and is passed to both calls, so the check at the end covers them together.
  bool perUser = false;
  EXPECT_EQ(canonicalFolder(L"%ProgramFiles%\\Tools", &perUser), expected);
  EXPECT_EQ(canonicalFolder(L"%PROGRAMFILES%/tools", &perUser), expected);
  EXPECT_FALSE(perUser);
}

// The part of the path that names the signed-in user is replaced by a star, so the result does not
// depend on the account that runs the test.
TEST(CanonicalFolder, PerUserVariablesBecomePatternsOverEveryProfile) {
  const std::wstring profiles = profilesKey();
  ASSERT_FALSE(profiles.empty());
  bool perUser = false;
  EXPECT_EQ(canonicalFolder(L"%AppData%", &perUser), profiles + L"\\*\\appdata\\roaming\\");
  EXPECT_TRUE(perUser);
  // The flag is only ever set, never cleared by a later machine-wide text.
  EXPECT_EQ(canonicalFolder(L"c:\\x", &perUser), L"c:\\x\\");
  EXPECT_TRUE(perUser);
  // A rule over every profile matches the program of any user.
  const std::wstring pattern = canonicalFolder(L"%LocalAppData%\\Vendor");
  // The star takes the component "ann", the rest of the pattern matches appdata\local\vendor, and
  // bin\a.exe lies below it. The next path fails at "roaming", where the pattern has "local".
  EXPECT_TRUE(folderPatternMatches(pattern, profiles + L"\\ann\\appdata\\local\\vendor\\bin\\a.exe"));
  EXPECT_FALSE(folderPatternMatches(pattern, profiles + L"\\ann\\appdata\\roaming\\vendor\\a.exe"));
}

TEST(CanonicalFolder, ShortNamesBecomeLongNames) {
  test::TempFolder temp;
  const std::wstring longFolder = temp.child(L"A Rather Long Folder Name");
  ASSERT_TRUE(CreateDirectoryW(longFolder.c_str(), nullptr));
  wchar_t shortName[MAX_PATH] = {};
  DWORD length = GetShortPathNameW(longFolder.c_str(), shortName, MAX_PATH);
  // Where a folder has no short name the call succeeds and returns the long one, so the tilde, not
  // the return value alone, shows that there is something to test.
  if (length == 0 || std::wstring(shortName).find(L'~') == std::wstring::npos) {
    GTEST_SKIP() << "the file system gives no short names here";
  }
  // Missing\Deeper does not exist, so the disk can translate just the part before it and the tail
  // has to be carried over as text. The expected value goes through the same function, which
  // treats the scratch folder's own path alike on both sides.
  const std::wstring expected = canonicalFolder(longFolder + L"\\Missing\\Deeper");
  EXPECT_EQ(canonicalFolder(std::wstring(shortName) + L"\\Missing\\Deeper"), expected);
  // A pattern keeps its text: wildcards are never looked up on disk.
  EXPECT_NE(canonicalFolder(std::wstring(shortName) + L"\\*"), canonicalFolder(longFolder + L"\\*"));
}

TEST(CachedLongPath, KeepsTheMissingTailAndTextsWithoutExistingPrefix) {
  // An answer left by an earlier test could otherwise stand in for the lookup checked here.
  test_seams::clearFolderCaches();
  test::TempFolder temp;
  const std::wstring folder = temp.child(L"Existing");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring withTail = folder + L"\\not\\there.exe";
  // Letter case is ignored because the existing part may come back in the spelling the disk holds.
  EXPECT_TRUE(equalsNoCase(cachedLongPath(withTail), withTail));
  // With no drive q: there is no existing prefix to look up, so the text comes back unchanged. The
  // same holds for a text with no drive at all.
  EXPECT_EQ(cachedLongPath(L"q:\\nothing\\here"), L"q:\\nothing\\here");
  EXPECT_EQ(cachedLongPath(L"abc"), L"abc");
}

struct MatchCase {
  const wchar_t* pattern;
  const wchar_t* path;
  bool matches;
};

TEST(FolderPatternMatches, FollowsTheFolderRules) {
  const MatchCase cases[] = {
      {L"c:\\tools\\", L"c:\\tools\\a.exe", true},
      {L"c:\\tools\\", L"c:\\tools\\sub\\b.exe", true},
      {L"c:\\tools\\", L"c:\\toolsx\\a.exe", false},
      {L"c:\\tools\\a.exe\\", L"c:\\tools\\a.exe", false},
      {L"c:\\tools\\", L"c:\\tools\\", true},
      {L"c:\\tools\\sub\\", L"c:\\tools\\", false},
      {L"c:\\tools\\", L"c:\\a.exe", false},
      {L"c:\\users\\*\\downloads\\", L"c:\\users\\ann\\downloads\\x.exe", true},
      {L"c:\\users\\*\\downloads\\", L"c:\\users\\ann\\desktop\\x.exe", false},
      {L"c:\\users\\*\\downloads\\", L"c:\\users\\downloads\\x.exe", false},
      {L"c:\\**\\bin\\", L"c:\\bin\\x.exe", true},
      {L"c:\\**\\bin\\", L"c:\\a\\b\\bin\\x.exe", true},
      {L"c:\\**\\bin\\", L"c:\\a\\bin2\\x.exe", false},
      {L"c:\\tools\\**\\", L"c:\\tools\\a.exe", true},
      {L"c:\\to*s\\", L"c:\\tools\\a.exe", true},
      {L"c:\\t*x*\\", L"c:\\tools\\a.exe", false},
      {L"c:\\*\\", L"c:\\a.exe", false},
      {L"", L"c:\\tools\\a.exe", false},
      {L"\\\\server\\share\\", L"\\\\server\\share\\app\\a.exe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderPatternMatches(c.pattern, c.path), c.matches) << c.pattern << L" / " << c.path;
  }
}

// A closing backslash adds no component, but a doubled one inside the text leaves an empty
// component in its place. Code that compares components therefore needs doubled backslashes
// collapsed first, as canonicalFolder does.
TEST(SplitComponents, DropsOnlyAFinalEmptyPiece) {
  EXPECT_EQ(splitComponents(L"c:\\a\\b\\"), (std::vector<std::wstring>{L"c:", L"a", L"b"}));
  EXPECT_EQ(splitComponents(L"a\\\\b"), (std::vector<std::wstring>{L"a", L"", L"b"}));
  EXPECT_TRUE(splitComponents(L"").empty());
}

TEST(FolderMarks, NetworkFoldersAndUnresolvedVariables) {
  test_seams::clearFolderCaches();
  // Both spellings of a network path count by their form. A local folder that does not exist, and
  // an empty text, count as not on the network.
  EXPECT_TRUE(isNetworkFolder(L"\\\\server\\share\\tools"));
  EXPECT_TRUE(isNetworkFolder(L"\\\\?\\UNC\\server\\share"));
  EXPECT_FALSE(isNetworkFolder(L"c:\\tools"));
  EXPECT_FALSE(isNetworkFolder(L"c:\\no such folder\\at all"));
  EXPECT_FALSE(isNetworkFolder(L""));
  // True means that a variable at the very start is still unresolved. %ProgramFiles% has a value,
  // so it gives false; c:\%x% has its variable further in, and a lone percent sign names none.
  EXPECT_TRUE(startsWithEnvironmentVariable(L"%NoSuchName%\\x"));
  EXPECT_FALSE(startsWithEnvironmentVariable(L"%ProgramFiles%\\x"));
  EXPECT_FALSE(startsWithEnvironmentVariable(L"c:\\%x%"));
  EXPECT_FALSE(startsWithEnvironmentVariable(L"%"));
}

TEST(EnvironmentFolders, TableOrderAndValues) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"CVT_FOLDER_TEST", L"c:\\somewhere"));
  EXPECT_EQ(environmentValue(L"CVT_FOLDER_TEST"), L"c:\\somewhere");
  // A null value deletes the variable. The empty answer that follows shows that the earlier value
  // was not remembered, and the process environment is left as it was.
  ASSERT_TRUE(SetEnvironmentVariableW(L"CVT_FOLDER_TEST", nullptr));
  EXPECT_EQ(environmentValue(L"CVT_FOLDER_TEST"), L"");

  const auto& table = environmentFolders();
  // Position carries meaning here: entries 0 to 8 are machine-wide and 9 to 14 are per user.
  // Adding an entry means placing it in its group and moving the indices below. The assertion also
  // stops the test before an index could run past the end.
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(table[0].name, L"ProgramFiles");
  EXPECT_EQ(table[8].name, L"Public");
  EXPECT_EQ(table[14].name, L"OneDrive");
  const std::wstring profiles = profilesKey();
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].perUser, i >= 9) << table[i].name;
    if (table[i].perUser) {
      // The star directly after the profiles directory is what makes the entry cover every user.
      // Case is ignored because profilesKey is in lower case and the table keeps its own spelling.
      EXPECT_TRUE(startsWithNoCase(table[i].folder, profiles + L"\\*")) << table[i].name;
    }
  }
  // Ten is the length of "\\OneDrive*": the backslash, eight letters and the star. The star lets
  // the entry cover names with an organisation after them.
  EXPECT_EQ(table[14].folder.substr(table[14].folder.size() - 10), L"\\OneDrive*");
}

TEST(CachedFolderTest, AnswersFromTheCachePerKindAndText) {
  test_seams::clearFolderCaches();
  // Counts how often the test function really runs, which is the only way to tell a cached answer
  // from a fresh one.
  int calls = 0;
  auto test = [&calls](const std::wstring& folder) {
    ++calls;
    return folder == L"yes";
  };
  EXPECT_TRUE(cachedFolderTest(L'x', L"yes", test));
  EXPECT_TRUE(cachedFolderTest(L'x', L"yes", test));
  EXPECT_EQ(calls, 1);
  // A text not seen before runs the function again, so the count becomes 2.
  EXPECT_FALSE(cachedFolderTest(L'x', L"no", test));
  // The same text under another kind gets its own answer, false, instead of the true stored under
  // x. This function does not count, so the total stays 2.
  EXPECT_FALSE(cachedFolderTest(L'y', L"yes", [](const std::wstring&) { return false; }));
  EXPECT_EQ(calls, 2);
  // The answer stored under y has not replaced the one under x.
  EXPECT_TRUE(cachedFolderTest(L'x', L"yes", test));
  EXPECT_EQ(calls, 2);
  // Clearing drops the stored answers, so the next call runs the function a third time.
  test_seams::clearFolderCaches();
  EXPECT_TRUE(cachedFolderTest(L'x', L"yes", test));
  EXPECT_EQ(calls, 3);
}

TEST(RiskyFolders, UserTextsAndDefaults) {
  Settings settings;
  settings.riskyExtra = {L"", L"  ", L"C:/Downloads/Tools", L"%NoSuch%"};
  // Blank entries vanish, the others keep their order, and an unknown variable stays as text
  // instead of dropping the entry.
  EXPECT_EQ(riskyExtraFolders(settings), (std::vector<std::wstring>{L"c:\\downloads\\tools\\", L"%nosuch%\\"}));

  std::vector<std::wstring> list;
  addRiskyFolder(list, L"C:\\Temp");
  addRiskyFolder(list, L"c:\\temp\\");
  addRiskyFolder(list, L"");
  EXPECT_EQ(list, (std::vector<std::wstring>{L"c:\\temp\\"}));

  const std::vector<std::wstring> defaults = riskyFolderDefaults();
  ASSERT_FALSE(defaults.empty());
  // The bin comes last in the list, and the expected text assumes that the system drive is c:.
  EXPECT_EQ(defaults.back(), L"c:\\$recycle.bin\\");
  EXPECT_EQ(std::set<std::wstring>(defaults.begin(), defaults.end()).size(), defaults.size());
  wchar_t temp[261] = {};
  DWORD length = GetTempPathW(260, temp);
  ASSERT_GT(length, 0u);
  std::vector<std::wstring> tempKey;
  // Passing the temporary path through the same function gives it the form the defaults have, so a
  // plain search can find it.
  addRiskyFolder(tempKey, temp);
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), tempKey[0]), defaults.end());
  // Holding a folder is decided by comparing text prefixes, which works only if every default is
  // in lower case and closes with a backslash: without it, c:\temp would also hold c:\tempx.
  for (const std::wstring& folder : defaults) {
    EXPECT_EQ(folder, toLower(folder));
    EXPECT_EQ(folder.back(), L'\\');
  }
}

// The defaults read from the profiles folder hold a folder when one of them is it or lies above
// it, as the engine compares them. Only those below that folder count: the scratch profiles lie in
// this account's temporary folder, itself a default.
bool defaultsHold(const std::vector<std::wstring>& defaults, const std::wstring& profiles, const std::wstring& folder) {
  const std::wstring root = canonicalFolderKey(profiles);
  const std::wstring key = canonicalFolderKey(folder);
  return std::any_of(defaults.begin(), defaults.end(), [&](const std::wstring& risky) {
    return risky.size() > root.size() && risky.starts_with(root) && key.starts_with(risky);
  });
}

// The cloud client moves a profile's Desktop, Documents and the like into "OneDrive" (a personal
// account) or "OneDrive - <organisation>" (a work or school one): those count as the fixed names
// do, whoever signed in; a folder named otherwise does not.
TEST(RiskyFolders, EveryProfilesCloudFoldersAreAmongTheDefaults) {
  test::TempFolder profiles(L"cvt-profiles");
  const std::wstring alice = profiles.child(L"alice");
  const std::wstring bob = profiles.child(L"bob");
  struct Case {
    std::wstring folder;
    bool risky;
  };
  // A cloud folder counts when it lies directly in a profile and then through its known
  // subfolders, not as a whole, which is why OneDrive\Work is not held while Desktop\Games\Old
  // below a known one is.
  const std::vector<Case> cases = {
      {alice + L"\\OneDrive\\Desktop", true},
      {alice + L"\\OneDrive\\Documents", true},
      {alice + L"\\OneDrive\\Pictures", true},
      {alice + L"\\OneDrive\\Downloads", true},
      {alice + L"\\OneDrive\\Music", true},
      {alice + L"\\OneDrive\\Desktop\\Games\\Old", true},
      {alice + L"\\onedrive - Contoso Ltd\\Desktop", true},
      {alice + L"\\OneDrive - Fabrikam\\Documents", true},
      {alice + L"\\OneDrive - Fabrikam\\Pictures", true},
      {bob + L"\\OneDrive\\Desktop", true},  // every profile's
      // Folders the cloud client keeps no known folder in, and names it never gives.
      {alice + L"\\OneDrive\\Work", false},
      {alice + L"\\OneDrive\\AppData", false},
      {alice + L"\\OneDriveStuff\\Desktop", false},
      {alice + L"\\OneDrive.old\\Desktop", false},
      {alice + L"\\OneDrive -\\Desktop", false},
      {alice + L"\\My OneDrive\\Desktop", false},
      {alice + L"\\Documents\\OneDrive\\Desktop", true},  // below Documents, which counts itself
      {alice + L"\\Backup\\OneDrive\\Desktop", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(createFolders(c.folder)) << toUtf8(c.folder);
  // A file of a cloud folder's name is no cloud folder.
  ASSERT_TRUE(test::writeFileBytes(bob + L"\\OneDrive - Notes", "x"));
  // The two nulls ask for no record of the read and offer none from before, so this is a full
  // read. It must follow the creation of the folders, since cloud folders are found by looking
  // into each profile.
  const std::vector<std::wstring> defaults = riskyFolderDefaults(nullptr, nullptr, profiles.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.folder));
    EXPECT_EQ(defaultsHold(defaults, profiles.path(), c.folder), c.risky);
  }
  EXPECT_FALSE(defaultsHold(defaults, profiles.path(), bob + L"\\OneDrive - Notes\\Desktop"));
  EXPECT_TRUE(defaultsHold(defaults, profiles.path(), alice + L"\\Desktop"));  // the fixed names still count
  EXPECT_EQ(std::set<std::wstring>(defaults.begin(), defaults.end()).size(), defaults.size());

  struct Name {
    const wchar_t* name;
    bool cloud;
  };
  // After "OneDrive - " there has to be a real name: blanks and dots alone do not count as one.
  // The list type is spelled out because nested braces alone give the loop no type to deduce.
  for (const Name& n : std::initializer_list<Name>{{L"OneDrive", true},
                                                  {L"ONEDRIVE", true},
                                                  {L"OneDrive - A", true},
                                                  {L"OneDrive - Contoso Ltd", true},
                                                  {L"OneDrive - ", false},
                                                  {L"OneDrive - . ", false},
                                                  {L"OneDrive -", false},
                                                  {L"OneDrive-Contoso", false},
                                                  {L"OneDriveStuff", false},
                                                  {L"OneDrive2", false},
                                                  {L"My OneDrive", false},
                                                  {L"", false}}) {
    EXPECT_EQ(isCloudFolderName(n.name), n.cloud) << toUtf8(n.name);
  }
}

// A read of the defaults notes the profiles' times; a look at them tells a profile made since, and a
// cloud folder made in a profile that existed at the read, and nothing deeper, which no default
// depends on. A read after one gives what a read from nothing gives.
TEST(RiskyFolders, AProfileOrACloudFolderMadeAfterTheReadShowsAsAChange) {
  test::TempFolder profiles(L"cvt-profiles");
  const std::wstring alice = profiles.child(L"alice");
  ASSERT_TRUE(createFolders(alice + L"\\OneDrive\\Desktop"));
  ASSERT_TRUE(createFolders(profiles.child(L"bob")));
  ASSERT_TRUE(test::writeFileBytes(profiles.child(L"notes.txt"), "x"));
  // Times move in the file system's steps: what is made below comes a step after what was read.
  const auto afterAStep = [] { Sleep(50); };
  // Holds what the latest read noted, for profilesChanged to compare with the disk and for the
  // next read to build on.
  ProfilesSeen seen;
  std::vector<std::wstring> defaults = riskyFolderDefaults(&seen, nullptr, profiles.path());
  EXPECT_EQ(seen.folder, profiles.path());
  EXPECT_NE(seen.folderStamp, 0u);
  ASSERT_EQ(seen.profiles.size(), 2u);  // the file is no profile
  EXPECT_FALSE(profilesChanged(seen));
  EXPECT_FALSE(defaultsHold(defaults, profiles.path(), profiles.child(L"bob\\OneDrive\\Desktop")));

  struct Change {
    const char* what;
    std::function<bool()> make;
    // What profilesChanged must answer about the read made before this change.
    bool changed;
    std::wstring nowRisky;  // a folder the read after it holds; empty for none
  };
  // The order matters, since the changes pile up on one tree and the last removes the profile made
  // by the one before. The functions run in the loop, not here. Creating an entry moves the time
  // of the folder directly around it: tool.exe touches Desktop and Work touches OneDrive, which
  // are not watched, while a second cloud folder touches the profile and a new profile touches the
  // profiles folder. The Desktop and Pictures expected for bob and carol are not created, so a
  // known subfolder is a default before it exists.
  const std::vector<Change> changes = {
      {"a program in a cloud folder's Desktop",
       [&] { return test::writeFileBytes(alice + L"\\OneDrive\\Desktop\\tool.exe", "MZ"); }, false, L""},
      {"a folder in a cloud folder", [&] { return createFolders(alice + L"\\OneDrive\\Work"); }, false, L""},
      {"a work cloud folder beside the personal one",
       [&] { return createFolders(alice + L"\\OneDrive - Contoso\\Documents"); }, true,
       alice + L"\\OneDrive - Contoso\\Documents"},
      {"a cloud folder in a profile that had none",
       [&] { return createFolders(profiles.child(L"bob\\OneDrive")); }, true,
       profiles.child(L"bob\\OneDrive\\Desktop")},
      {"a new profile", [&] { return createFolders(profiles.child(L"carol\\OneDrive")); }, true,
       profiles.child(L"carol\\OneDrive\\Pictures")},
      {"a profile removed", [&] { test::removeTree(profiles.child(L"carol")); return true; }, true, L""},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    afterAStep();
    ASSERT_TRUE(change.make());
    // Has to be asked before the next read, while the record still describes the state before the
    // change.
    EXPECT_EQ(profilesChanged(seen), change.changed);
    // Read again as the engine does, after the read before: only a changed profile is looked into.
    ProfilesSeen next;
    defaults = riskyFolderDefaults(&next, &seen, profiles.path());
    // The read that builds on the record must equal a full one, order included, so nothing stale
    // is kept and nothing new is missed.
    EXPECT_EQ(defaults, riskyFolderDefaults(nullptr, nullptr, profiles.path()));
    // The new record becomes the base for the next change; with the old one, each later step would
    // still report the earlier changes.
    seen = std::move(next);
    EXPECT_FALSE(profilesChanged(seen));
    if (!change.nowRisky.empty()) EXPECT_TRUE(defaultsHold(defaults, profiles.path(), change.nowRisky)) << toUtf8(change.nowRisky);
  }
  // The removed profile's folders must leave the list although an earlier read had found them.
  EXPECT_FALSE(defaultsHold(defaults, profiles.path(), profiles.child(L"carol\\OneDrive\\Pictures")));
  EXPECT_TRUE(defaultsHold(defaults, profiles.path(), alice + L"\\OneDrive\\Desktop"));  // taken from the reads before
}

// A folder taken as a user's and a program's path are read in one form; a spelling with no such
// form ("" expected) is no folder at all.
TEST(CanonicalPathKey, BringsEverySpellingOfAFolderToOneFormOrRefusesIt) {
  const std::wstring windows = toLower(environmentValue(L"SystemRoot"));
  const std::wstring programFiles = environmentValue(L"ProgramFiles");
  ASSERT_EQ(windows.substr(1, 2), L":\\");
  wchar_t shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(programFiles.c_str(), shortName, MAX_PATH), 0u);
  // Unlike the short-name test above, this one fails instead of skipping when the system drive
  // holds no short name for the folder.
  ASSERT_NE(std::wstring(shortName).find(L'~'), std::wstring::npos) << toUtf8(shortName);
  const std::wstring profiles = toLower(profilesFolder());
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {L"  \"C:/Tools/Sub\"  ", L"c:\\tools\\sub"},
      {windows + L".\\Temp2", windows + L"\\temp2"},
      {windows + L" . \\Temp2. ", windows + L"\\temp2"},
      {L"\\\\?\\" + windows + L"\\Temp2", windows + L"\\temp2"},
      {L"\\??\\" + windows + L"\\Temp2", windows + L"\\temp2"},
      {L"\\\\.\\" + windows + L"\\Temp2", windows + L"\\temp2"},
      {L"\\SystemRoot\\Temp2", windows + L"\\temp2"},
      {std::wstring(shortName) + L"\\Sub", toLower(programFiles) + L"\\sub"},
      {profiles + L"\\alice\\..\\bob\\Downloads", profiles + L"\\bob\\downloads"},
      {L"C:\\a\\.\\b\\\\c\\", L"c:\\a\\b\\c"},
      {L"C:\\..\\..\\Windows2", L"c:\\windows2"},  // never above the drive
      {L"C:\\", L"c:"},
      {L"\\\\?\\UNC\\Server\\Share\\X", L"\\\\server\\share\\x"},
      {L"\\??\\UNC\\Server\\Share\\X", L"\\\\server\\share\\x"},
      {L"\\\\server\\share\\..\\..\\x", L"\\\\server\\share\\x"},  // never above the share
      {L"\\\\server\\share", L"\\\\server\\share"},
      // No form: relative, on a drive's current folder, rooted on no drive, devices and volumes,
      // a server alone, wildcards and streams, names of dots or blanks alone.
      {L"", L""},
      {L"Downloads", L""},
      {L"..\\Windows", L""},
      {L"C:Tools", L""},
      {L"C:", L""},
      {L"\\Tools", L""},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\Tools", L""},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Tools", L""},
      {L"\\\\.\\pipe\\Tools", L""},
      {L"\\Device\\NoSuchVolume\\Tools", L""},
      {L"\\\\server", L""},
      {L"\\\\server\\", L""},
      {L"\\\\server.\\share", L""},
      {L"C:\\Tools\\*", L""},
      {L"C:\\To?ls", L""},
      {L"C:\\Tools:stream", L""},
      {L"C:\\Tools|x", L""},
      {L"C:\\...\\Tools", L""},
      {L"C:\\ \\Tools", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    EXPECT_EQ(canonicalPathKey(c.text), c.expected);
    // The folder key is the path key plus one backslash. A refused text stays empty in both, since
    // a lone backslash would look like a folder.
    EXPECT_EQ(canonicalFolderKey(c.text), c.expected.empty() ? L"" : c.expected + L"\\");
  }
}

TEST(FixedFolderLists, HoldTheirTexts) {
  // Asserted before the indexing below, so a shorter list ends the test instead of being read past
  // its end.
  ASSERT_EQ(userWritableFolders().size(), 15u);
  EXPECT_EQ(userWritableFolders()[0], L"%AppData%");
  EXPECT_EQ(userWritableFolders()[14], L"%SystemDrive%\\$Recycle.Bin");
  EXPECT_EQ(systemProgramFolders(), (std::vector<std::wstring>{L"%ProgramFiles%", L"%ProgramFiles(x86)%", L"%SystemRoot%"}));
  // Every built-in text resolves: none is left starting with a variable.
  for (const std::wstring& text : userWritableFolders()) EXPECT_FALSE(startsWithEnvironmentVariable(text)) << text;
}

}  // namespace
}  // namespace corvantis
