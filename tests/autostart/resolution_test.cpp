// Program and payload resolution and the two analysis variants (service paths, task actions with
// a working folder) on the described sample machine.
#include "autostart/cmdline/resolution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "autostart/cmdline/command_analysis.h"
#include "fake_machine.h"

namespace corvantis::cmdline {
namespace {

using test::FakeMachine;
using test::kAlice;

// Feeds command lines and paths, as services, Run values and scheduled tasks hold them, to the
// resolver and checks which program, arguments, payload and flags come out. File lookups are
// answered by the sample machine in machine_, so a test adds files, drives or short names there
// before it resolves anything. The other shared state is activeSearchNote, a pointer that changes
// how the search works: it can supply a working folder or ask for every prefix to be probed. Early
// tests set it by hand around a local note and clear it again; later ones go through analyseNoting
// and analyseInFolder, which leave it null when they return.
class ResolutionTest : public test::SampleMachineTest {
 protected:
  void TearDown() override {
    SampleMachineTest::TearDown();
    // A failed ASSERT leaves a test body before its own reset, and the pointer would then still
    // name a note on a stack frame that is gone. Clearing it here keeps the next test from reading
    // it.
    activeSearchNote = nullptr;
  }
};

TEST(Extensions, ExtensionOfAndFriends) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\A\\B.JS", L".js"}, {L"C:\\dir.d\\file", L""}, {L"name.", L""},       {L"name", L""},
      {L"a.tar.GZ", L".gz"},    {L"C:/x.y/z", L""},         {L"C:\\x\\.bat", L".bat"}, {L"", L""},
  };
  // The dot must come after the last separator of either kind, so C:\dir.d\file and C:/x.y/z have
  // no extension. A trailing dot gives none either, while a name that is all extension, such as
  // .bat, gives itself. Results are in lower case.
  for (const auto& [path, expected] : cases) EXPECT_EQ(extensionOf(path), expected) << path;
  EXPECT_TRUE(hasExtensionIn(L"C:\\a.PS1", {L".psm1", L".ps1"}));
  // An empty string in the list does not match a file without an extension.
  EXPECT_FALSE(hasExtensionIn(L"C:\\a", {L""}));
  EXPECT_TRUE(endsWithFolded(L"RUNDLL32.EXE", L".exe"));
  // The text is shorter than the suffix here, so the comparison must not reach back before its
  // start.
  EXPECT_FALSE(endsWithFolded(L"xe", L".exe"));
}

TEST(MapSystemFolders, RewritesSystemFolderForms) {
  const std::wstring w = L"C:\\Windows";
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"\\SystemRoot\\System32\\drivers\\a.sys", L"C:\\Windows\\System32\\drivers\\a.sys"},
      {L"%systemroot%\\System32\\drivers\\a.sys", L"C:\\Windows\\System32\\drivers\\a.sys"},
      {L"System32\\svchost.exe", L"C:\\Windows\\System32\\svchost.exe"},
      {L"syswow64\\a.exe", L"C:\\Windows\\syswow64\\a.exe"},
      {L"C:\\WINDOWS\\Sysnative\\cmd.exe", L"C:\\Windows\\System32\\cmd.exe"},
      {L"\\??\\C:\\x\\a.exe", L"C:\\x\\a.exe"},
      {L"\\\\?\\C:\\x\\a.exe", L"C:\\x\\a.exe"},
      {L"\\\\.\\C:\\x\\a.exe", L"C:\\x\\a.exe"},
      {L"\\\\?\\UNC\\server\\share\\a.exe", L"\\\\?\\UNC\\server\\share\\a.exe"},
      {L"  C:\\x\\a.exe  ", L"C:\\x\\a.exe"},
      {L"\\??\\\\SystemRoot\\x", L"\\??\\\\SystemRoot\\x"},
  };
  // Matching ignores case, but the Windows folder is written as passed in w: C:\WINDOWS\Sysnative
  // becomes C:\Windows\System32. The UNC form keeps its prefix, because without it
  // UNC\server\share would read as a relative path.
  for (const auto& [text, expected] : cases) EXPECT_EQ(mapSystemFolders(text, w), expected) << text;
  // Without a Windows folder the Sysnative form is left alone.
  EXPECT_EQ(mapSystemFolders(L"C:\\Windows\\Sysnative\\cmd.exe", L""), L"C:\\Windows\\Sysnative\\cmd.exe");
}

TEST_F(ResolutionTest, NormalisedPath) {
  // Stands in for the file system's expansion of an 8.3 short name, so that both spellings of the
  // path compare equal.
  machine_.longNames[FakeMachine::key(L"C:\\PROGRA~1\\App\\app.exe")] = L"C:\\Program Files\\App\\app.exe";
  EXPECT_EQ(normalisedPath(L"C:/Users/X/../Y/a.exe"), L"c:\\users\\y\\a.exe");
  EXPECT_EQ(normalisedPath(L"\"C:\\PROGRA~1\\App\\app.exe\""), L"c:\\program files\\app\\app.exe");
  EXPECT_EQ(normalisedPath(L"\\SystemRoot\\System32\\A.DLL"), L"c:\\windows\\system32\\a.dll");
  // A share, a path on Z: and a bare name all give an empty string, so two empty results do not
  // mean the same file.
  EXPECT_EQ(normalisedPath(L"\\\\server\\share\\a.exe"), L"");
  EXPECT_EQ(normalisedPath(L"Z:\\a.exe"), L"");
  EXPECT_EQ(normalisedPath(L"a.exe"), L"");
}

TEST_F(ResolutionTest, SplitProgram) {
  struct Case {
    const wchar_t* command;
    const wchar_t* program;
    const wchar_t* arguments;
  };
  // An unclosed quote takes everything to the end, so -a becomes part of the program. A command
  // that begins with an option has no program and is all arguments. For files that do not exist,
  // words are joined until one ends in a program extension, which is how the path to thing.cmd
  // keeps its spaces. The runner row shows .exe being added to a file that exists, with a tab as
  // the separator.
  const Case cases[] = {
      {L"  \"C:\\Program Files\\App\\app.exe\"  -a  -b ", L"C:\\Program Files\\App\\app.exe", L"-a  -b"},
      {L"\"C:\\Program Files\\App\\app.exe -a", L"C:\\Program Files\\App\\app.exe -a", L""},
      {L"-a b", L"", L"-a b"},
      {L"notepad.exe  /x", L"notepad.exe", L"/x"},
      {L"notepad", L"notepad", L""},
      {L"C:\\Program Files\\App\\app.exe -x", L"C:\\Program Files\\App\\app.exe", L"-x"},
      {L"C:\\Program Files\\Missing\\sub dir\\thing.cmd /q", L"C:\\Program Files\\Missing\\sub dir\\thing.cmd", L"/q"},
      // No word with a program extension before an option: the first word is the program.
      {L"C:\\Missing\\thing /q x.exe", L"C:\\Missing\\thing", L"/q x.exe"},
      {L"C:\\Missing\\a b \"c.exe\"", L"C:\\Missing\\a", L"b \"c.exe\""},
      {L"C:\\Tools\\runner\t-x", L"C:\\Tools\\runner.exe", L"-x"},
      {L"\\SystemRoot\\System32\\svchost.exe -k x", L"C:\\Windows\\System32\\svchost.exe", L"-k x"},
  };
  for (const Case& c : cases) {
    const ProgramSplit split = splitProgram(c.command);
    EXPECT_EQ(split.program, c.program) << c.command;
    EXPECT_EQ(split.arguments, c.arguments) << c.command;
  }
}

TEST_F(ResolutionTest, ProbingIsBoundedAndLocalOnly) {
  int probes = 0;
  autostart::AnalysisPlatform counting = machine_.platform();
  // The capture copies the earlier function before the assignment replaces it; a reference would
  // make the lambda call itself without end.
  counting.fileAttributes = [&probes, inner = counting.fileAttributes](const std::wstring& path) {
    ++probes;
    return inner(path);
  };
  autostart::ScopedAnalysisPlatform scope(counting);
  std::wstring many = L"C:\\Missing\\x";
  // Makes 201 possible prefixes, from C:\Missing\x alone to the one with all 200 words. The
  // expected 64 counts attribute reads, so a long command cannot cause a read for each word.
  for (int i = 0; i < 200; ++i) many += L" w";
  ProgramSplit split;
  EXPECT_FALSE(probeUnquotedProgram(many, split));
  EXPECT_EQ(probes, 64);

  probes = 0;
  // At 4101 characters the text is turned down before the first attribute read, not after 64 of
  // them.
  EXPECT_FALSE(probeUnquotedProgram(L"C:\\x " + std::wstring(4096, L'a'), split));
  EXPECT_EQ(probes, 0);
  // The count stays at zero for Z: and for the share: asking for attributes there could wait on
  // another computer.
  EXPECT_FALSE(probeUnquotedProgram(L"Z:\\tools\\a.exe -x", split));
  EXPECT_FALSE(probeUnquotedProgram(L"\\\\server\\share\\a.exe -x", split));
  EXPECT_EQ(probes, 0);
}

TEST_F(ResolutionTest, ShortestFirstNotesASecondExistingPrefix) {
  machine_.addFile(L"C:\\Program.exe");
  SearchNote note;
  // With probeAll the search starts at the shortest prefix and goes on after a hit to learn
  // whether a longer one exists too.
  note.probeAll = true;
  activeSearchNote = &note;
  ProgramSplit split;
  ASSERT_TRUE(probeUnquotedProgram(L"C:\\Program Files\\App\\app.exe -x", split));
  // The first prefix is C:\Program, which exists once .exe is added, so the text after that space
  // becomes the arguments. The full path to app.exe exists as well, and that second hit sets
  // ambiguous.
  EXPECT_EQ(split.program, L"C:\\Program.exe");
  EXPECT_EQ(split.arguments, L"Files\\App\\app.exe -x");
  EXPECT_TRUE(note.ambiguous);
  activeSearchNote = nullptr;

  // Longest first without a note: the real program.
  ASSERT_TRUE(probeUnquotedProgram(L"C:\\Program Files\\App\\app.exe -x", split));
  EXPECT_EQ(split.program, L"C:\\Program Files\\App\\app.exe");
}

TEST_F(ResolutionTest, BareNamesAndTheSearchFolders) {
  // The second argument is the extension given to a name that has none: cmd becomes cmd.exe, while
  // shell32.dll stays as it is.
  EXPECT_EQ(findOnSearchPath(L"cmd", L".exe"), L"C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(findOnSearchPath(L"shell32.dll", L".exe"), L"C:\\Windows\\System32\\shell32.dll");
  EXPECT_EQ(findOnSearchPath(L"node", L".exe"), L"C:\\Program Files\\nodejs\\node.exe");
  // With no default extension, cmd is looked up literally and not found. A name with a folder in
  // it is not searched for at all.
  EXPECT_EQ(findOnSearchPath(L"cmd", L""), L"");
  EXPECT_EQ(findOnSearchPath(L"sub\\cmd.exe", L""), L"");
  EXPECT_EQ(findOnSearchPath(std::wstring(261, L'a'), L".exe"), L"");
  // When nothing is found, resolveProgram returns its input unchanged, where findOnSearchPath
  // returns an empty string.
  EXPECT_EQ(resolveProgram(std::wstring(261, L'a')), std::wstring(261, L'a'));
  // A folder of the machine Path on another computer is never searched.
  machine_.addFile(L"\\\\server\\share\\bin\\remoteonly.exe");
  EXPECT_EQ(findOnSearchPath(L"remoteonly.exe", L""), L"");
  EXPECT_EQ(resolveProgram(L"remoteonly"), L"remoteonly");
}

TEST_F(ResolutionTest, WorkingFolderComesAfterSystem32) {
  machine_.addFile(L"D:\\work\\cmd.exe");
  SearchNote note;
  note.workingFolder = L"D:\\work\\";
  activeSearchNote = &note;
  // cmd.exe now exists in both folders and System32 wins, so a file in the working folder cannot
  // take the place of a system program.
  EXPECT_EQ(findOnSearchPath(L"cmd.exe", L""), L"C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(findOnSearchPath(L"tool", L".exe"), L"D:\\work\\tool.exe");
  // The join works on the text: slashes are turned, and D:\work with ..\x\.\b.js folds to
  // D:\x\b.js.
  EXPECT_EQ(inWorkingFolder(L"sub/b.js"), L"D:\\work\\sub\\b.js");
  EXPECT_EQ(inWorkingFolder(L"..\\x\\.\\b.js"), L"D:\\x\\b.js");
  EXPECT_EQ(resolvePayload(L"\"sub\\b.js\"", L""), L"D:\\work\\sub\\b.js");
  activeSearchNote = nullptr;
  // Without a note there is no folder to join, so resolvePayload keeps the relative text and
  // inWorkingFolder returns an empty string.
  EXPECT_EQ(resolvePayload(L"sub\\b.js", L""), L"sub\\b.js");
  EXPECT_EQ(inWorkingFolder(L"sub\\b.js"), L"");
}

TEST_F(ResolutionTest, DefaultExtensionOnlyForLocalFiles) {
  machine_.drives[L'y'] = DRIVE_REMOTE;
  machine_.addFile(L"Y:\\x\\a.dll");
  // Y:\x\a.dll exists, but the drive is remote, so the name comes back without the extension.
  EXPECT_EQ(resolvePayload(L"Y:\\x\\a", L".dll"), L"Y:\\x\\a");
  EXPECT_EQ(resolvePayload(L"C:\\Tools\\app", L".dll"), L"C:\\Tools\\app.dll");
  EXPECT_EQ(resolvePayload(L"C:\\Tools\\app", L""), L"C:\\Tools\\app");
  EXPECT_EQ(resolvePayload(L"C:\\Tools\\missing", L".dll"), L"C:\\Tools\\missing");
}

TEST_F(ResolutionTest, FileTests) {
  std::wstring path;
  EXPECT_TRUE(runnableFileArgument(L" \"C:\\Tools\\app.jar\" ", path));
  EXPECT_EQ(path, L"C:\\Tools\\app.jar");
  EXPECT_FALSE(runnableFileArgument(L"C:\\Tools\\doc.pdf", path));   // not a runnable extension
  EXPECT_FALSE(runnableFileArgument(L"C:\\Tools\\gone.exe", path));   // does not exist
  EXPECT_FALSE(runnableFileArgument(L"shell32.dll", path));           // not a drive path
  // System folder forms are rewritten before the test for a drive path, which is why this passes
  // and the bare shell32.dll does not.
  EXPECT_TRUE(runnableFileArgument(L"\\SystemRoot\\System32\\url.dll", path));
  EXPECT_EQ(path, L"C:\\Windows\\System32\\url.dll");

  EXPECT_TRUE(isTrustedInstallerFile(L"C:\\Windows\\System32\\cmd.exe"));
  EXPECT_TRUE(isTrustedInstallerFile(L"c:/windows/system32/CMD.EXE"));
  // Being under the Windows folder is not enough; the owner counts too, as the ti.exe case below
  // shows from the other side.
  EXPECT_FALSE(isTrustedInstallerFile(L"C:\\Windows\\admin-owned.exe"));
  EXPECT_FALSE(isTrustedInstallerFile(L"C:\\Windows"));
  EXPECT_FALSE(isTrustedInstallerFile(L"C:\\Windows\\System32"));  // a folder
  machine_.addFile(L"C:\\Tools\\ti.exe", test::kTrustedInstaller);
  EXPECT_FALSE(isTrustedInstallerFile(L"C:\\Tools\\ti.exe"));     // outside the Windows folder
  EXPECT_TRUE(isLocalFile(L"C:\\Tools\\runner.exe"));
  EXPECT_FALSE(isLocalFile(L"C:\\Tools"));
}

TEST_F(ResolutionTest, ServicePathsNoteAnAmbiguousUnquotedPath) {
  CommandAnalysis plain = analyseNoting(L"C:\\Program Files\\My App\\svc.exe -k");
  EXPECT_EQ(plain.program, L"C:\\Program Files\\My App\\svc.exe");
  EXPECT_EQ(plain.flags, 0u);
  EXPECT_EQ(activeSearchNote, nullptr);

  machine_.addFile(L"C:\\Program.exe");
  // Now C:\Program with .exe added is the first prefix that exists, so it becomes the program and
  // the rest of the real path turns into arguments.
  CommandAnalysis hijacked = analyseNoting(L"C:\\Program Files\\My App\\svc.exe -k");
  EXPECT_EQ(hijacked.program, L"C:\\Program.exe");
  EXPECT_EQ(hijacked.arguments, L"Files\\My App\\svc.exe -k");
  EXPECT_EQ(hijacked.flags, static_cast<std::uint32_t>(userWritable));
  // The same command as a Run value is not probed shortest first.
  EXPECT_EQ(analyse(L"C:\\Program Files\\My App\\svc.exe -k", L"").program, L"C:\\Program Files\\My App\\svc.exe");
  // Quoted, nothing is ambiguous.
  EXPECT_EQ(analyseNoting(L"\"C:\\Program Files\\My App\\svc.exe\" -k").flags, 0u);
}

TEST_F(ResolutionTest, TaskActionsUseTheirWorkingFolder) {
  // No folder: System32 serves, so a relative program resolves under it.
  machine_.addFile(L"C:\\Windows\\System32\\tools\\a.exe");
  CommandAnalysis relative = analyseInFolder(L"tools\\a.exe /x", L"", L"");
  EXPECT_EQ(relative.program, L"C:\\Windows\\System32\\tools\\a.exe");
  // A folder made of spaces counts as no folder.
  EXPECT_EQ(analyseInFolder(L"cmd.exe", L"", L"  ").program, L"C:\\Windows\\System32\\cmd.exe");

  // The folder text loses its quotes, and %USERPROFILE% is expanded for the user passed in, here
  // to C:\Users\alice.
  CommandAnalysis own = analyseInFolder(L"tool.exe", kAlice, L"\"%USERPROFILE%\\tools\\\"");
  EXPECT_EQ(own.program, L"C:\\Users\\alice\\tools\\tool.exe");
  EXPECT_EQ(own.flags, 0u);

  CommandAnalysis remote = analyseInFolder(L"setup.exe", L"", L"\\\\server\\share\\deploy");
  EXPECT_EQ(remote.program, L"\\\\server\\share\\deploy\\setup.exe");
  // The comparison is exact, so it also shows that a program on a share is not reported as
  // missing.
  EXPECT_EQ(remote.flags, static_cast<std::uint32_t>(remoteLocation));

  CommandAnalysis forward = analyseInFolder(L"tool.exe", L"", L"D:/work/");
  EXPECT_EQ(forward.program, L"D:\\work\\tool.exe");
  EXPECT_EQ(activeSearchNote, nullptr);
}

TEST_F(ResolutionTest, ScriptRuntimesNameRelativeScriptsByTheWorkingFolder) {
  CommandAnalysis inFolder = analyseInFolder(L"perl script.pl", L"", L"D:\\work");
  EXPECT_EQ(inFolder.payload, L"D:\\work\\script.pl");
  EXPECT_EQ(inFolder.flags, static_cast<std::uint32_t>(hostAnalysed));

  // With no folder, or with System32 or the Windows folder in any case or with a trailing
  // backslash, the script keeps its bare name and is flagged as missing, rather than being given a
  // path under Windows.
  for (const wchar_t* folder : {L"", L"C:\\Windows\\System32", L"c:\\windows\\"}) {
    CommandAnalysis bare = analyseInFolder(L"perl script.pl", L"", folder);
    EXPECT_EQ(bare.payload, L"script.pl") << folder;
    EXPECT_EQ(bare.flags, static_cast<std::uint32_t>(hostAnalysed | missingFile)) << folder;
  }
  // The leading slash does not make this an option: it is still taken as the script.
  CommandAnalysis noNote = analyse(L"perl /scripts/a.pl", L"");
  EXPECT_EQ(noNote.payload, L"/scripts/a.pl");
  EXPECT_EQ(noNote.flags, static_cast<std::uint32_t>(hostAnalysed | missingFile));
}

// Each thread has its own note: a task analysis on one scanner thread never lends its working
// folder to an analysis running on another.
TEST_F(ResolutionTest, SearchNotesStayOnTheirThread) {
  std::atomic<int> wrong{0};
  std::thread task([&wrong] {
    for (int i = 0; i < 300; ++i) {
      // Mismatches are counted in an atomic and checked once after both joins, so the threads make
      // no test assertions of their own.
      if (analyseInFolder(L"tool.exe", L"", L"D:\\work").program != L"D:\\work\\tool.exe") ++wrong;
    }
  });
  std::thread run([&wrong] {
    for (int i = 0; i < 300; ++i) {
      // No search folder holds tool.exe, so the name comes back unchanged. A note shared between
      // threads would show up here as D:\work\tool.exe.
      if (analyse(L"tool.exe", L"").program != L"tool.exe") ++wrong;
    }
  });
  task.join();
  run.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvantis::cmdline
