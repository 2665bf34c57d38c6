/*
 * Exercises the path helpers against real Windows folders and device names: choosing the data
 * folder, probing and creating folders, splitting paths, converting NT device paths and building
 * comparison keys. The data-folder tests share process-wide state (the chosen folder, the
 * override, the move callback and environment variables), so a fixture and scoped helpers reset it
 * around the tests. The conversion tests send tables of input and expected output through one
 * helper that takes the function under test as a pointer. Two device-map tests replace the clock
 * with a counter they advance by hand, which lets them count rebuilds exactly.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <knownfolders.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::ScopedDataDir;
using test::TempFolder;
using test::writeFileBytes;

bool isFolderOnDisk(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A failed query returns a value with all bits set, so without the first comparison a missing
  // path would pass the directory test.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Sets or removes an environment variable for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[32768];
    // On success the result is the length without the terminator; for a buffer that is too small
    // it is the size needed, which the n < 32768 test below rejects. An unset variable gives 0.
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    had_ = n > 0 && n < 32768;
    if (had_) previous_.assign(buffer, n);
    // This must follow the read above, which saves the value it replaces. A null value removes the
    // variable, while an empty string leaves it set but empty; the tests below rely on that
    // difference.
    SetEnvironmentVariableW(name, value);
  }
  // Passing null removes a variable that had no value to restore.
  ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), had_ ? previous_.c_str() : nullptr); }

 private:
  std::wstring name_;
  std::wstring previous_;
  bool had_ = false;
};

// Every data-folder test starts and ends with nothing resolved and no override.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override { test_seams::resetDataDir(); }
  void TearDown() override {
    test_seams::resetDataDir();
    // ChoiceTable installs a callback that refers to its own locals, so the callback must not stay
    // in place once a test has ended.
    setDataFolderMove({});
  }
};

TEST_F(DataDirTest, EnvironmentVariableChoosesAndCreatesTheFolder) {
  ScopedDataDir data;
  // Two levels below the temporary folder, so the missing parent has to be created as well as the
  // last part.
  const std::wstring folder = data.path() + L"\\deeper\\data";
  // Locals are destroyed in reverse order, so the variable gets its earlier value back before data
  // is torn down.
  ScopedVariable variable(L"CORVANTIS_DATA_DIR", folder.c_str());
  EXPECT_EQ(resolveDataDir(), folder);
  EXPECT_TRUE(isFolderOnDisk(folder));
  EXPECT_TRUE(hasDataDirOverride());
  EXPECT_EQ(dataDir(), folder);
}

TEST_F(DataDirTest, LongEnvironmentValueIsTakenWhole) {
  ScopedDataDir data;
  // Each round of the loop adds 27 characters, a backslash and 26 letters, until the path has at
  // least 300. That is beyond the 260 of MAX_PATH, so a read into a buffer of that size would cut
  // it short.
  std::wstring folder = data.path();
  while (folder.size() < 300) folder += L"\\abcdefghijklmnopqrstuvwxyz";
  ScopedVariable variable(L"CORVANTIS_DATA_DIR", folder.c_str());
  EXPECT_EQ(resolveDataDir(), folder);
}

TEST_F(DataDirTest, EmptyVariableStillCountsAsOverrideButChoosesNothing) {
  ScopedVariable variable(L"CORVANTIS_DATA_DIR", L"");
  EXPECT_TRUE(hasDataDirOverride());
  TempFolder roaming;
  // These inputs replace the real sources. The variable is marked as set but has no text, and
  // there is neither an override nor a machine folder, so the roaming folder is the one left to
  // choose.
  test_seams::DataDirInputs inputs;
  inputs.environmentSet = true;
  inputs.roamingFolder = roaming.path();
  EXPECT_EQ(test_seams::resolveDataDir(inputs), roaming.child(L"Corvantis"));
}

TEST_F(DataDirTest, NoVariableNoOverride) {
  ScopedVariable variable(L"CORVANTIS_DATA_DIR", nullptr);
  EXPECT_FALSE(hasDataDirOverride());
}

TEST_F(DataDirTest, ChosenOncePerProcess) {
  ScopedDataDir first;
  EXPECT_EQ(dataDir(), first.path());
  TempFolder other;
  setDataDirOverride(other.path());
  EXPECT_EQ(dataDir(), first.path());  // an override after the first dataDir does not move it

  // The order matters: reset, then override, then the first dataDir call. Without the reset the
  // folder already chosen would stay, as the check above shows.
  test_seams::resetDataDir();
  setDataDirOverride(other.path());
  EXPECT_EQ(dataDir(), other.path());  // before the first dataDir it wins over the variable
  EXPECT_EQ(resolveDataDir(), other.path());
}

TEST_F(DataDirTest, ChoiceTable) {
  TempFolder root;
  const std::wstring missing = root.child(L"missing");
  const std::wstring emptyMachine = root.child(L"empty-machine");
  const std::wstring usedMachine = root.child(L"used-machine");
  const std::wstring roaming = root.child(L"roaming");
  ASSERT_TRUE(CreateDirectoryW(emptyMachine.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(usedMachine.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(roaming.c_str(), nullptr));
  // One file is what makes this machine folder count as in use. The other one exists but holds
  // nothing, and the table expects it to be passed over.
  ASSERT_TRUE(writeFileBytes(usedMachine + L"\\settings.ini", "x"));
  const std::wstring roamingData = roaming + L"\\Corvantis";

  struct Case {
    const char* name;
    std::wstring override;
    bool environmentSet;
    std::wstring environment;
    std::wstring machine;
    std::wstring expected;
    // True for the rows that end in the roaming folder, where one call of the move callback is
    // expected.
    bool moves;
  };
  const Case cases[] = {
      {"override first", root.child(L"ovr"), true, root.child(L"env"), usedMachine, root.child(L"ovr"), false},
      {"then the variable", L"", true, root.child(L"env"), usedMachine, root.child(L"env"), false},
      {"machine folder in use", L"", false, L"", usedMachine, usedMachine, false},
      {"empty variable falls through", L"", true, L"", usedMachine, usedMachine, false},
      {"machine folder empty", L"", false, L"", emptyMachine, roamingData, true},
      {"machine folder missing", L"", false, L"", missing, roamingData, true},
      {"machine folder unknown", L"", false, L"", L"", roamingData, true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::wstring, std::wstring>> moves;
    // Records the call and moves nothing. It refers to this round's locals, so each round installs
    // a new one, and no folder may be resolved between the end of the loop and TearDown.
    setDataFolderMove([&](const std::wstring& from, const std::wstring& to) {
      EXPECT_FALSE(isFolderOnDisk(to)) << c.name << ": the move runs before the folder is made";
      moves.emplace_back(from, to);
    });
    // An earlier row may have created this folder, and the callback's check that it does not exist
    // yet would then fail. Where there is nothing to remove, the call just fails and its result is
    // ignored.
    RemoveDirectoryW(roamingData.c_str());
    test_seams::DataDirInputs inputs{c.override, c.environmentSet, c.environment, c.machine, roaming};
    EXPECT_EQ(test_seams::resolveDataDir(inputs), c.expected) << c.name;
    EXPECT_TRUE(isFolderOnDisk(c.expected)) << c.name;
    // This has to stop the test on a mismatch, because moves[0] is read next.
    ASSERT_EQ(moves.size(), c.moves ? 1u : 0u) << c.name;
    if (c.moves) {
      EXPECT_EQ(moves[0].first, roaming + L"\\Halvenmoore");
      EXPECT_EQ(moves[0].second, roamingData);
    }
  }
  // A missing machine folder is passed over without being created, so looking at the choices
  // leaves no trace on disk.
  EXPECT_FALSE(isFolderOnDisk(missing));
}

TEST_F(DataDirTest, UnreadableRoamingFolderNeverGivesARelativePath) {
  TempFolder root;
  test_seams::DataDirInputs inputs;
  // This folder does not exist and is still expected, while the table above prefers the roaming
  // folder to a missing machine folder. With no roaming folder known, the machine folder is taken
  // and need not be in use.
  inputs.machineFolder = root.child(L"machine");
  EXPECT_EQ(test_seams::resolveDataDir(inputs), root.child(L"machine"));

  TempFolder temp;
  // With the machine folder cleared too, the temporary folder is the last resort. Windows looks at
  // TMP before TEMP, so both point to the same place and the earlier settings of the machine
  // cannot decide the result.
  ScopedVariable tmp(L"TMP", temp.path().c_str());
  ScopedVariable temp2(L"TEMP", temp.path().c_str());
  inputs.machineFolder.clear();
  EXPECT_EQ(test_seams::resolveDataDir(inputs), temp.child(L"Corvantis"));
}

TEST(PathsTest, ProbeWritable) {
  TempFolder root;
  const std::wstring used = root.child(L"used");
  ASSERT_TRUE(CreateDirectoryW(used.c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(used + L"\\a.txt", "x"));
  ASSERT_TRUE(writeFileBytes(root.child(L"file.txt"), "x"));
  const std::wstring emptyFolder = root.child(L"empty");
  ASSERT_TRUE(CreateDirectoryW(emptyFolder.c_str(), nullptr));

  struct Case {
    std::wstring folder;
    bool result;
    bool empty;
    bool writable;
  };
  const Case cases[] = {
      {L"", false, false, false},
      {root.child(L"missing"), false, false, false},
      {root.child(L"file.txt"), false, false, false},
      {emptyFolder, true, true, true},
      {used, true, false, true},
  };
  for (const Case& c : cases) {
    // Both start as true, so the rows that expect false prove that a failed probe writes its
    // outputs instead of leaving them alone.
    bool empty = true;
    bool writable = true;
    EXPECT_EQ(probeWritable(c.folder, empty, writable), c.result) << c.folder;
    EXPECT_EQ(empty, c.empty) << c.folder;
    EXPECT_EQ(writable, c.writable) << c.folder;
  }
  // The probe leaves nothing behind: the empty folder is still empty.
  bool empty = false;
  // Here the start value is false, the opposite of the loop, so the probe has to set both to true
  // itself.
  bool writable = false;
  EXPECT_TRUE(probeWritable(emptyFolder, empty, writable));
  EXPECT_TRUE(empty);
}

TEST(PathsTest, CreateFolders) {
  TempFolder root;
  ASSERT_TRUE(writeFileBytes(root.child(L"file.txt"), "x"));
  struct Case {
    std::wstring folder;
    bool result;
    std::wstring check;  // a folder that must exist afterwards
  };
  // The rows share one root and run in order: the third finds a\b because the first made it.
  // Forward slashes and a trailing separator are accepted. A file where a folder should be makes
  // the call fail, both as the target and as a parent. An empty check column skips the look at the
  // disk.
  const Case cases[] = {
      {root.child(L"a\\b\\c"), true, root.child(L"a\\b\\c")},
      {root.child(L"d/e/f/"), true, root.child(L"d\\e\\f")},
      {root.child(L"a\\b"), true, root.child(L"a\\b")},  // already there
      {root.path(), true, root.path()},
      {root.child(L"file.txt"), false, L""},
      {root.child(L"file.txt\\below"), false, L""},
      {L"", false, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createFolders(c.folder), c.result) << c.folder;
    if (!c.check.empty()) {
      EXPECT_TRUE(isFolderOnDisk(c.check)) << c.check;
    }
  }
}

TEST(PathsTest, KnownFoldersAndModuleFolder) {
  EXPECT_FALSE(knownFolder(FOLDERID_Windows).empty());
  // An identifier that belongs to no known folder; the failed lookup has to show as an empty
  // string.
  const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(knownFolder(unknown), L"");
  EXPECT_EQ(programDataDir(), knownFolder(FOLDERID_ProgramData) + L"\\Corvantis");
  EXPECT_EQ(roamingDataDir(), knownFolder(FOLDERID_RoamingAppData) + L"\\Corvantis");

  wchar_t self[MAX_PATH];
  // A null module means the running program, and the length returned leaves out the terminator.
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::wstring module = moduleFolder();
  ASSERT_FALSE(module.empty());
  EXPECT_NE(module.back(), L'\\');
  // Joining with one backslash gives the full path back only if the folder ends without a
  // separator and the file name starts without one.
  EXPECT_EQ(module + L"\\" + fileNameOf(self), std::wstring(self, n));
}

TEST(PathsTest, FileNameAndFolderParts) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* folder;
  };
  // The last separator of either kind is the split point: C:\dir/mixed\a gives "a" and
  // "C:\dir/mixed", with the inner slash kept. Without a separator the folder is empty, and after
  // a trailing one the name is empty. A share path gets no special treatment and is split at its
  // last backslash too.
  const Case cases[] = {
      {L"C:\\dir\\app.exe", L"app.exe", L"C:\\dir"},
      {L"C:/dir/sub/app.exe", L"app.exe", L"C:/dir/sub"},
      {L"C:\\dir/mixed\\a", L"a", L"C:\\dir/mixed"},
      {L"app.exe", L"app.exe", L""},
      {L"C:\\dir\\", L"", L"C:\\dir"},
      {L"", L"", L""},
      {L"\\\\server\\share", L"share", L"\\\\server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
  }
}

struct Conversion {
  std::wstring input;
  std::wstring expected;
};

// N is deduced from the table, so rows can be added without a count. The parameter is a plain
// function pointer, which a capturing lambda cannot become.
template <std::size_t N>
void expectConversions(const Conversion (&cases)[N], std::wstring (*convert)(const std::wstring&)) {
  for (const Conversion& c : cases) EXPECT_EQ(convert(c.input), c.expected) << c.input;
}

std::wstring deviceOf(const wchar_t* drive) {
  wchar_t target[260] = {};
  // The call writes a list of strings, each closed by a null character, with the current mapping
  // first; building the string from the pointer stops after that one. A failure gives an empty
  // string, which callers assert against.
  return QueryDosDeviceW(drive, target, 260) ? std::wstring(target) : std::wstring();
}

std::wstring windowsFolder() {
  wchar_t buffer[260];
  UINT n = GetWindowsDirectoryW(buffer, 260);
  return std::wstring(buffer, n);
}

TEST(PathsTest, NtPathToDosPath) {
  // The volume behind C: differs from machine to machine, so these rows are built at run time. If
  // the name were empty they would test plain relative paths instead.
  const std::wstring deviceC = deviceOf(L"C:");
  ASSERT_FALSE(deviceC.empty());
  const Conversion cases[] = {
      {L"\\??\\C:\\x", L"C:\\x"},
      {L"\\??\\UNC\\server\\share", L"UNC\\server\\share"},
      {L"\\??\\", L""},
      {L"\\??", L"\\??"},
      {L"\\??\\c:\\X", L"c:\\X"},
      {L"\\SystemRoot\\System32\\a.dll", windowsFolder() + L"\\System32\\a.dll"},
      {L"\\systemroot\\System32\\a.dll", windowsFolder() + L"\\System32\\a.dll"},
      {L"\\Device\\Mup\\server\\share\\a", L"\\\\server\\share\\a"},
      {L"\\device\\mup\\server\\share\\a", L"\\\\server\\share\\a"},
      // A mapped drive's program, named by its redirector: its share.
      {L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\server\\share\\a.exe", L"\\\\server\\share\\a.exe"},
      {L"\\Device\\Mup\\;LanmanRedirector\\;Q:0000000000012345\\server\\share\\a", L"\\\\server\\share\\a"},
      {L"\\Device\\Mup\\server", L"\\Device\\Mup\\server"},  // a server alone names no share
      {L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\server", L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\server"},
      {deviceC + L"\\Program Files\\App.exe", L"C:\\Program Files\\App.exe"},
      {toLower(deviceC) + L"\\x", L"C:\\x"},
      {L"\\Device\\HarddiskVolume987\\x", L"\\Device\\HarddiskVolume987\\x"},
      {deviceC + L"0\\x", deviceC + L"0\\x"},  // volume 1 is not a prefix of volume 10
      {deviceC, deviceC},                      // no backslash after the device: not a path on it
      {L"C:\\already\\dos", L"C:\\already\\dos"},
      {L"relative\\path", L"relative\\path"},
      {L"", L""},
      {L"\\unknown\\root", L"\\unknown\\root"},
  };
  expectConversions(cases, ntPathToDosPath);
}

// A redirector's device path reads as its share, as QueryDosDeviceW gives a mapped drive's target
// and a program on a share is named; a ";" component of any other device is a name like another.
TEST(PathsTest, OnlyARedirectorsDevicePathReadsAsAShare) {
  const Conversion cases[] = {
      {L"\\Device\\Mup\\server\\share\\a.exe", L"\\\\server\\share\\a.exe"},
      {L"\\Device\\Mup\\server\\share", L"\\\\server\\share"},
      {L"\\Device\\Mup\\;LanmanRedirector\\;Q:0000000000012345\\server\\share\\a", L"\\\\server\\share\\a"},
      {L"\\Device\\Mup\\;WebDavRedirector\\;W:0000000000012345\\server@SSL\\DavWWWRoot\\a", L"\\\\server@SSL\\DavWWWRoot\\a"},
      {L"\\Device\\Mup\\;RdpDr\\;:2\\tsclient\\C\\a", L"\\\\tsclient\\C\\a"},
      {L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\server\\share\\a.exe", L"\\\\server\\share\\a.exe"},
      {L"\\device\\lanmanredirector\\;q:0000000000012345\\server\\share", L"\\\\server\\share"},
      {L"\\Device\\WebDavRedirector\\;W:0000000000012345\\server\\DavWWWRoot\\a", L"\\\\server\\DavWWWRoot\\a"},
      {L"\\Device\\RdpDr\\;T:2\\tsclient\\C\\a", L"\\\\tsclient\\C\\a"},
      // No share: a server alone, an empty component where the server or share goes.
      {L"\\Device\\Mup\\server", L""},
      {L"\\Device\\Mup", L""},
      {L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\server", L""},
      {L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\\\share", L""},
      {L"\\Device\\RdpDr\\;T:2", L""},
      // A redirector's device names its drives by a ";" component first.
      {L"\\Device\\LanmanRedirector\\server\\share", L""},
      // Any other device, with ";" components or not.
      {L"\\Device\\HarddiskVolume9\\;odd\\sub\\x.exe", L""},
      {L"\\Device\\HarddiskVolume9\\;a\\;b\\server\\share", L""},
      {L"\\Device\\CdRom0\\;Q:0000000000012345\\server\\share", L""},
      {L"\\Device\\MupLike\\;LanmanRedirector\\;Q:1\\server\\share", L""},
      {L"\\Device\\LanmanRedirectorX\\;Q:1\\server\\share", L""},
      {L"\\Device\\\\;Q:1\\server\\share", L""},
      {L"\\Device\\HarddiskVolume9\\x.exe", L""},
      {L"\\??\\UNC\\server\\share", L""},
      {L"C:\\;odd\\sub\\x.exe", L""},
      {L"", L""},
  };
  expectConversions(cases, redirectorUncPath);
  // The path a volume's device leaves as it is, with its ";" component.
  EXPECT_EQ(ntPathToDosPath(L"\\Device\\HarddiskVolume987\\;odd\\sub\\x.exe"), L"\\Device\\HarddiskVolume987\\;odd\\sub\\x.exe");
}

// Atomic because the reader threads may call the clock while the test advances it.
std::atomic<std::uint64_t> deviceMapTick{0};
std::uint64_t deviceMapClock() { return deviceMapTick.load(); }

TEST(PathsTest, DeviceMapIsRebuiltOnAMissAtMostEvery2000Ms) {
  deviceMapTick.store(GetTickCount64() + 1000000);  // past any rebuild the real clock allowed
  auto* previous = test_seams::setDeviceMapClock(&deviceMapClock);
  ntPathToDosPath(deviceOf(L"C:") + L"\\warm");  // the map exists from here on
  // Moves a full gap past any rebuild the warming call may have done, so the next miss is free to
  // rebuild.
  deviceMapTick += 2000;
  const unsigned start = test_seams::deviceMapRebuilds();
  EXPECT_EQ(ntPathToDosPath(L"\\Device\\HarddiskVolume987\\a"), L"\\Device\\HarddiskVolume987\\a");
  EXPECT_EQ(test_seams::deviceMapRebuilds(), start + 1);  // a miss rebuilds once
  // If the last rebuild was at tick T, it is now T + 1999, one short of the gap. The single step
  // further down reaches T + 2000, and the miss after it raises the count to start + 2.
  deviceMapTick += 1999;
  ntPathToDosPath(L"\\Device\\HarddiskVolume987\\b");
  EXPECT_EQ(test_seams::deviceMapRebuilds(), start + 1);  // a second miss within the gap does not
  ntPathToDosPath(deviceOf(L"C:") + L"\\hit");
  EXPECT_EQ(test_seams::deviceMapRebuilds(), start + 1);  // hits never rebuild
  deviceMapTick += 1;
  ntPathToDosPath(L"\\Device\\HarddiskVolume987\\c");
  EXPECT_EQ(test_seams::deviceMapRebuilds(), start + 2);
  // The clock is process-wide, so later tests would otherwise go on reading this counter.
  test_seams::setDeviceMapClock(previous);
}

// Conversions on several threads while misses rebuild the map: every reader keeps a whole snapshot.
TEST(PathsTest, DeviceMapConversionsHoldWhileItIsRebuilt) {
  // Further ahead than the 1000000 of the test above, so when that one ran first, its last rebuild
  // already lies more than 2000 ms back.
  deviceMapTick.store(GetTickCount64() + 5000000);
  auto* previous = test_seams::setDeviceMapClock(&deviceMapClock);
  const std::wstring deviceC = deviceOf(L"C:");
  ASSERT_FALSE(deviceC.empty());
  std::atomic<int> wrong{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // The device is a known one, so these calls are hits and add nothing to the rebuild count.
        // Failures go into a counter that is checked once, after the join.
        if (ntPathToDosPath(deviceC + L"\\x\\y.txt") != L"C:\\x\\y.txt") ++wrong;
      }
    });
  }
  const unsigned start = test_seams::deviceMapRebuilds();
  for (int i = 0; i < 50; ++i) {
    // Each step is exactly the gap, so each of the 50 misses may rebuild and the count grows by
    // 50; with steps of 1999 some would not.
    deviceMapTick += 2000;
    ntPathToDosPath(L"\\Device\\HarddiskVolume987\\miss");
  }
  // The readers use locals of this test and the replaced clock, so they must end before the
  // results are read and the clock is restored.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(test_seams::deviceMapRebuilds(), start + 50);
  test_seams::setDeviceMapClock(previous);
}

TEST(PathsTest, PathKey) {
  const std::wstring deviceC = deviceOf(L"C:");
  ASSERT_FALSE(deviceC.empty());
  // In the second row the outer blanks and quotes go, the slashes turn into backslashes and the
  // letters become lower case. In the quoted device row the quote hides the device prefix from the
  // conversion, so the key keeps the device name. Environment variables, ".." parts, a trailing
  // backslash and a lone quote stay as they are.
  const Conversion cases[] = {
      {deviceC + L"\\Program Files\\Tool\\App.EXE", L"c:\\program files\\tool\\app.exe"},
      {L"  \"C:/Program Files/TOOL/app.exe\"\t", L"c:\\program files\\tool\\app.exe"},
      {L"\\??\\C:\\Windows\\Explorer.EXE", L"c:\\windows\\explorer.exe"},
      {L"\"" + deviceC + L"\\x\"", toLower(deviceC) + L"\\x"},  // quotes go only after the conversion
      {L"\\\\Server\\Share\\A.txt", L"\\\\server\\share\\a.txt"},
      {L"C:\\Dir\\", L"c:\\dir\\"},
      {L"%SystemRoot%\\..\\X", L"%systemroot%\\..\\x"},
      {L"C:\\NoSuch\\LONGNA~1.TXT", L"c:\\nosuch\\longna~1.txt"},  // no long form: kept
      {L"\"", L"\""},
      {L"", L""},
      {L"\u00c4PFEL.exe", L"\u00e4pfel.exe"},
  };
  expectConversions(cases, pathKey);
}

TEST(PathsTest, PathKeyLengthensShortNames) {
  TempFolder root;
  const std::wstring longPath = root.child(L"A Rather Long Folder Name");
  ASSERT_TRUE(CreateDirectoryW(longPath.c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(longPath + L"\\Some Long File Name.txt", "x"));
  wchar_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW((longPath + L"\\Some Long File Name.txt").c_str(), shortPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::wstring shortText(shortPath, n);
  // Short names can be turned off for a volume; the path then comes back without a tilde and there
  // is nothing to lengthen.
  if (shortText.find(L'~') == std::wstring::npos) GTEST_SKIP() << "no short names on this volume";
  EXPECT_EQ(pathKey(shortText), pathKey(longPath + L"\\Some Long File Name.txt"));
  // Equal keys would also result if both kept a short part, for example in the path of the
  // temporary folder, so the key must be free of tildes too.
  EXPECT_EQ(pathKey(shortText).find(L'~'), std::wstring::npos) << pathKey(shortText);
}

}  // namespace
}  // namespace corvantis
