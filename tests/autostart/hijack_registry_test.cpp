// The scan context's problem rules and the registry readers and text rules the hijack scanners
// share, on keys the tests write under the scratch roots.
#include "autostart/hijacks/hijack_registry.h"

#include <gtest/gtest.h>

#include "autostart/hijacks/generic_scanners.h"
#include "autostart/registry.h"
#include "hijack_fixture.h"

namespace corvantis::autostart {
namespace {

using test::HijackRegistryTest;
using test::ScratchRegistryRoots;

// The scratch key that the registry tests below share under HKEY_LOCAL_MACHINE. The last test
// expects its full path spelled out inside an error message, so a change here has to be repeated
// there.
const wchar_t kKey[] = L"SOFTWARE\\Fixture";

// A problem has two effects: its text "where: what" joins the error, and the current locations are
// marked unread. The two are kept free of duplicates separately, so a repeated line can still mark
// new locations.
TEST_F(HijackRegistryTest, ProblemsMarkCurrentLocationsOnce) {
  Ctx& c = ctx();
  // No location scope is open here, so the problem falls on the general mark "4|" and not on one
  // place.
  c.addProblem(L"X", L"failed.");
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.error, L"X: failed.");
  ASSERT_EQ(c.unread.size(), 1u);
  EXPECT_EQ(c.unread[0], L"4|");
  {
    // A scope replaces the current locations while it lives and puts the former ones back when it
    // ends. The inner problem therefore marks only "4|c|", which is why that mark comes before
    // "4|a|" and "4|b|" in the final list.
    Ctx::LocationScope outer(c, {L"4|a|", L"4|b|"});
    {
      Ctx::LocationScope inner(c, {L"4|c|"});
      c.addProblem(L"X", L"failed.");  // the same line shows once
    }
    EXPECT_EQ(c.currentLocations, (std::vector<std::wstring>{L"4|a|", L"4|b|"}));
    // The new line is looked for inside the text gathered so far: "X: fail" is part of "X:
    // failed.", so the error stays as it is.
    c.addProblem(L"X", L"fail");  // a substring of an earlier line is not added
    c.addProblem(L"Y", L"other.");
  }
  EXPECT_TRUE(c.currentLocations.empty());
  EXPECT_EQ(c.error, L"X: failed. Y: other.");
  // The marks stand in the order in which they were first made, and the vector comparison checks
  // that order too.
  EXPECT_EQ(c.unread, (std::vector<std::wstring>{L"4|", L"4|c|", L"4|a|", L"4|b|"}));
}

// The error text stops growing near 2000 characters. From 1996 the message still goes in whole,
// 1996 + 1 + 4 = 2001; the next one would give 2001 + 1 + 4 = 2006 and is left out completely, not
// cut to fit.
TEST_F(HijackRegistryTest, ErrorTextBound) {
  Ctx& c = ctx();
  c.error = std::wstring(1996, L'e');  // 1996 + " " + "a: b" reaches 2001
  c.addProblem(L"a", L"b");
  EXPECT_EQ(c.error.size(), 2001u);
  c.addProblem(L"c", L"d");
  EXPECT_EQ(c.error.size(), 2001u);
  EXPECT_EQ(c.error.find(L"c: d"), std::wstring::npos);
}

// reportReadError takes no context; it works on the scan that is current on the calling thread.
// The first call has to stand before ctx(), which makes that scan, or the text "outside" would
// land in the error checked at the end.
TEST_F(HijackRegistryTest, ReportReadErrorOnlyForRealFailuresInAScan) {
  reportReadError(L"outside", ERROR_ACCESS_DENIED);  // no scan on this thread yet
  Ctx& c = ctx();
  // Success, file not found and path not found are normal answers while looking for optional keys,
  // so they must not make the scan incomplete.
  for (std::uint32_t quiet : {0u, 2u, 3u}) reportReadError(L"quiet", quiet);
  EXPECT_TRUE(c.complete);
  reportReadError(L"one", 1);
  reportReadError(L"five", 5);
  EXPECT_FALSE(c.complete);
  EXPECT_NE(c.error.find(L"five: Windows refused: access denied."), std::wstring::npos);
  // Just the fixed beginning is compared, because the rest of the sentence depends on the error
  // code.
  EXPECT_NE(c.error.find(L"one: Windows refused: "), std::wstring::npos);
  EXPECT_EQ(c.error.find(L"outside"), std::wstring::npos);
}

TEST_F(HijackRegistryTest, ContextFoldersAndScopes) {
  Ctx& c = ctx();
  EXPECT_EQ(c.system32Dir, c.windowsDir + L"\\System32");
  EXPECT_EQ(c.sysWow64Dir, c.windowsDir + L"\\SysWOW64");
  EXPECT_EQ(c.windowsDir, windowsFolder());
  EXPECT_EQ(machineScope(false).user, L"Machine");
  // The 32-bit view differs from the 64-bit one in the shown user name, and the machine has no SID
  // in either case.
  EXPECT_EQ(machineScope(true).user, L"Machine (32-bit)");
  EXPECT_TRUE(machineScope(true).sid.empty());
  // A hive without an account name is shown under its SID, so the user column is not left blank.
  userenv::UserHive unnamed;
  unnamed.sid = L"S-1-5-21-1-1-1-1";
  EXPECT_EQ(userScope(unnamed).user, L"S-1-5-21-1-1-1-1");
}

// One key holds a value of each kind, and the readers are tried against them in turn. They tell by
// their return value whether the type suits them, and an unsuitable type is an ordinary false, not
// a problem of the scan.
TEST_F(HijackRegistryTest, TextAndNumberValues) {
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"sz", L"abc"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"expand", L"%x%\\y", REG_EXPAND_SZ));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(HKEY_LOCAL_MACHINE, kKey, L"multi", {L"a", L"b c"}));
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(HKEY_LOCAL_MACHINE, kKey, L"dword", 0x1234));
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"hexText", L" 0x200 "));
  ASSERT_TRUE(ScratchRegistryRoots::setValue(HKEY_LOCAL_MACHINE, kKey, L"binary", REG_BINARY, {1, 2, 3}));
  // The context must exist before the reads, since read errors are reported to the scan current on
  // this thread; without it the check of complete at the end would prove nothing.
  ctx();
  RegKey key;
  ASSERT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, 0), 0);
  std::wstring text;
  EXPECT_TRUE(readTextValue(key.get(), L"sz", text));
  EXPECT_EQ(text, L"abc");
  EXPECT_TRUE(readTextValue(key.get(), L"expand", text));
  // The variable comes back unexpanded although the type is REG_EXPAND_SZ; expansion is left to
  // later steps such as resolveDllPath.
  EXPECT_EQ(text, L"%x%\\y");
  EXPECT_TRUE(readTextValue(key.get(), L"multi", text));
  // As text, the items are joined with a space, so "a" and "b c" can no longer be told apart.
  // Callers that need the borders use readMultiStringItems, checked further down.
  EXPECT_EQ(text, L"a b c");
  EXPECT_FALSE(readTextValue(key.get(), L"binary", text));
  EXPECT_FALSE(readTextValue(key.get(), L"missing", text));
  std::uint32_t number = 7;
  EXPECT_TRUE(readNumberValue(key.get(), L"dword", number));
  EXPECT_EQ(number, 0x1234u);
  EXPECT_TRUE(readNumberValue(key.get(), L"hexText", number));
  EXPECT_EQ(number, 0x200u);
  EXPECT_FALSE(readNumberValue(key.get(), L"binary", number));
  // A failed read clears the number: it held 0x200 from the line before and must not survive as if
  // it had been read.
  EXPECT_EQ(number, 0u);
  std::vector<std::wstring> items;
  EXPECT_TRUE(readMultiStringItems(key.get(), L"multi", items));
  EXPECT_EQ(items, (std::vector<std::wstring>{L"a", L"b c"}));
  // A plain string counts as a list of one item, so a list value stored with the wrong string type
  // is still read.
  EXPECT_TRUE(readMultiStringItems(key.get(), L"sz", items));
  EXPECT_EQ(items, (std::vector<std::wstring>{L"abc"}));
  EXPECT_TRUE(ctx().complete);  // missing values and other types are no problems
}

TEST_F(HijackRegistryTest, OversizedValueIsAProblem) {
  // The data is 16 MiB plus one wide character, just past the size that is read.
  ASSERT_TRUE(ScratchRegistryRoots::setValue(HKEY_LOCAL_MACHINE, kKey, L"big", REG_SZ,
                                             std::vector<unsigned char>(16777216 + 2, 'a')));
  Ctx& c = ctx();
  RegKey key;
  ASSERT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, 0), 0);
  std::wstring text;
  EXPECT_FALSE(readTextValue(key.get(), L"big", text));
  // The return value is the same as for a missing value; the difference lies in the error, which
  // names the value and gives the reason, so the scan does not pass for complete.
  EXPECT_NE(c.error.find(L"the value \"big\": " + windowsRefusedText(ERROR_FILE_TOO_LARGE)), std::wstring::npos)
      << c.error;
}

// Disabling keeps a value under the name "Corvantis.Disabled." plus its old name. The reader asks
// for the live value first and turns to the copy when the live one is absent or not text.
TEST_F(HijackRegistryTest, SwitchedOffCopyOnlyWhenTheValueIsNotText) {
  // A number under the live name is not text, so the copy "off.exe" is returned and off becomes
  // true.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(HKEY_LOCAL_MACHINE, kKey, L"Debugger", 1));
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"Corvantis.Disabled.Debugger", L"off.exe"));
  // An empty string is still text. It wins over its copy, so "hidden.exe" must not show up, and
  // off has to go back from true to false.
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"Empty", L""));
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kKey, L"Corvantis.Disabled.Empty", L"hidden.exe"));
  RegKey key;
  ASSERT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, 0), 0);
  std::wstring text;
  bool off = false;
  EXPECT_TRUE(readValueOrSwitchedOff(key.get(), L"Debugger", text, off));
  EXPECT_TRUE(off);
  EXPECT_EQ(text, L"off.exe");
  EXPECT_TRUE(readValueOrSwitchedOff(key.get(), L"Empty", text, off));
  EXPECT_FALSE(off);
  EXPECT_EQ(text, L"");
  EXPECT_FALSE(readValueOrSwitchedOff(key.get(), L"None", text, off));
}

// The parser reads as many leading digits as it can and turns what it cannot use into 0, without a
// separate error.
TEST(HijackText, ParseRegNumber) {
  struct Case {
    const wchar_t* text;
    std::uint32_t value;
  };
  // "12abc" stops at the first letter and gives 12, and "-1" wraps to 0xFFFFFFFF. 4294967295 is
  // the largest number that fits; one more gives 0 and is not clamped to the maximum.
  const Case cases[] = {{L"0x10", 16},    {L"0X10", 16}, {L"12abc", 12},       {L"abc", 0},  {L"", 0},
                        {L"99999999999", 0}, {L" 7 ", 7},  {L"-1", 0xFFFFFFFFu}, {L"+5", 5},   {L"0xff", 255},
                        {L"4294967295", 0xFFFFFFFFu}, {L"4294967296", 0}};
  for (const Case& c : cases) EXPECT_EQ(parseRegNumber(c.text), c.value) << c.text;
}

TEST(HijackText, ListsUnquotingAndNames) {
  // Pieces are trimmed, and both blank pieces and a bare pair of quotes are dropped, which leaves
  // three of the six.
  EXPECT_EQ(splitListText(L"a, b ,,\"\" ,c", L','), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  // Quotes around a piece with content stay on it; removing them is a separate step.
  EXPECT_EQ(splitListText(L" \"x y\" ", L','), (std::vector<std::wstring>{L"\"x y\""}));
  // The outer blanks go, then one pair of quotes, then the blanks inside it, which leaves "a"
  // still in its own quotes. unquoteAll repeats this until no pair is left and gives the bare
  // letter.
  EXPECT_EQ(unquoteOnce(L" \" \"a\" \" "), L"\"a\"");
  EXPECT_EQ(unquoteAll(L" \" \"a\" \" "), L"a");
  // A single quote mark is not a pair and stays.
  EXPECT_EQ(unquoteAll(L"\""), L"\"");
  EXPECT_TRUE(inNameList(L"\"MSV1_0\"", {L"msv1_0"}));
  // Names are compared unquoted and without regard to case, but an extension is not stripped, so
  // the same name with ".dll" is a different one.
  EXPECT_FALSE(inNameList(L"msv1_0.dll", {L"msv1_0"}));
  struct FileCase {
    const wchar_t* name;
    bool off;
    const wchar_t* on;
  };
  // The suffix is matched without regard to case. A file named by the suffix alone would have no
  // name left once switched on, so it does not count as switched off.
  const FileCase files[] = {
      {L"profile.ps1.Corvantis-disabled", true, L"profile.ps1"},
      {L"A.CORVANTIS-DISABLED", true, L"A"},
      {L".Corvantis-disabled", false, L".Corvantis-disabled"},
      {L"profile.ps1", false, L"profile.ps1"},
  };
  for (const FileCase& c : files) {
    EXPECT_EQ(isSwitchedOffFileName(c.name), c.off) << c.name;
    EXPECT_EQ(switchedOnFileName(c.name), c.on) << c.name;
  }
  EXPECT_TRUE(isSwitchedOffValueName(L"corvantis.disabled.Debugger"));
  // The mark for values ends with a dot and the old name; without them the text is an ordinary
  // value name.
  EXPECT_FALSE(isSwitchedOffValueName(L"Corvantis.Disabled"));
}

// A DLL counts as Windows' own when its name is on the list and it is either given bare or lies in
// an accepted system folder. The name alone is not enough: a copy in C:\Temp is refused.
TEST(HijackText, WindowsProviderDlls) {
  const std::vector<std::wstring> names = {L"localspl.dll"};
  const std::wstring sys32 = L"C:\\Windows\\System32";
  const std::wstring wow = L"C:\\Windows\\SysWOW64";
  EXPECT_TRUE(isWindowsProviderDll(L"LocalSpl.dll", names, sys32, L""));
  // Quotes, forward slashes and case are evened out before the folder is compared.
  EXPECT_TRUE(isWindowsProviderDll(L"\"c:/windows/system32/localspl.dll\"", names, sys32, L""));
  EXPECT_FALSE(isWindowsProviderDll(L"C:\\Temp\\localspl.dll", names, sys32, L""));
  EXPECT_FALSE(isWindowsProviderDll(L"C:\\Windows\\SysWOW64\\localspl.dll", names, sys32, L""));
  // The SysWOW64 folder is accepted just when the caller passes it; with an empty last argument
  // the same path is refused above.
  EXPECT_TRUE(isWindowsProviderDll(L"C:\\Windows\\SysWOW64\\localspl.dll", names, sys32, wow));
  EXPECT_FALSE(isWindowsProviderDll(L"other.dll", names, sys32, L""));
}

TEST(HijackText, LocateDll) {
  const std::wstring sys32 = L"C:\\Windows\\System32";
  const std::wstring wow = L"C:\\Windows\\SysWOW64";
  struct Case {
    const wchar_t* path;
    bool view32;
    const wchar_t* expected;
  };
  // With view32 set, a System32 path is turned into the SysWOW64 file that a 32-bit program would
  // really get. The subfolders drivers\etc and spool are exempt from that redirection in Windows,
  // so these two rows keep their path.
  const Case cases[] = {
      {L"x.dll", false, L"C:\\Windows\\System32\\x.dll"},
      {L"x.dll", true, L"C:\\Windows\\SysWOW64\\x.dll"},
      {L"C:\\Windows\\System32\\x.dll", false, L"C:\\Windows\\System32\\x.dll"},
      {L"c:\\windows\\system32\\x.dll", true, L"C:\\Windows\\SysWOW64\\x.dll"},
      {L"C:/Windows/System32/sub/x.dll", true, L"C:\\Windows\\SysWOW64\\sub\\x.dll"},
      {L"C:\\Windows\\System32\\drivers\\etc\\x", true, L"C:\\Windows\\System32\\drivers\\etc\\x"},
      {L"C:\\Windows\\System32\\spool\\x.dll", true, L"C:\\Windows\\System32\\spool\\x.dll"},
      {L"D:\\x.dll", true, L"D:\\x.dll"},
      {L"", true, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(locateDll(c.path, c.view32, sys32, wow), c.expected) << c.path;
}

TEST_F(HijackRegistryTest, ResolveDllPathAndTargets) {
  Ctx& c = ctx();
  // A name without a dot gets ".dll" and the system folder, while "a.b" below keeps its ending.
  EXPECT_EQ(resolveDllPath(c, L"kerberos", L"", true, false), c.system32Dir + L"\\kerberos.dll");
  EXPECT_EQ(resolveDllPath(c, L"a.b", L"", true, false), c.system32Dir + L"\\a.b");
  EXPECT_EQ(resolveDllPath(c, L"\"%SystemRoot%\\x.dll\"", L"", false, false), c.windowsDir + L"\\x.dll");
  // A blank name must give an empty path, not the system folder itself.
  EXPECT_EQ(resolveDllPath(c, L"  ", L"", true, false), L"");
  Entry entry;
  // The target for the description is the payload's file name, else the image's, else the trimmed
  // command. The lines below fill these fields from the weakest to the strongest; with none of
  // them set, the two fixed texts simply meet.
  EXPECT_EQ(says(L"Runs ", L" now")(entry), L"Runs  now");
  entry.command = L"  cmd  ";
  EXPECT_EQ(entryTarget(entry), L"cmd");
  entry.image = L"C:\\a\\b.exe";
  EXPECT_EQ(entryTarget(entry), L"b.exe");
  entry.payload = L"C:\\c\\d.ps1";
  EXPECT_EQ(says(L"Runs ", L" now")(entry), L"Runs d.ps1 now");
}

TEST_F(HijackRegistryTest, LocationFlags) {
  EXPECT_EQ(locationFlags(L"", L""), 0u);
  // A network path is marked remote and nothing more: missingFile is not set although no such
  // server exists.
  EXPECT_EQ(locationFlags(L"\\\\server\\share\\x.dll", L""), EntryFlag::remote);
  EXPECT_EQ(locationFlags(L"C:\\no\\such\\file.dll", L"") & EntryFlag::missingFile, EntryFlag::missingFile);
  EXPECT_EQ(locationFlags(windowsFolder(), L"") & EntryFlag::missingFile, EntryFlag::missingFile);  // a folder
  EXPECT_EQ(locationFlags(windowsFolder() + L"\\System32\\notepad.exe", L""), 0u);
}

// A read refused for lack of rights is tried once more in backup mode, with the backup privilege
// switched on for the calling thread during that one call. The replaced reopen function counts the
// calls and looks at the thread's token while it runs.
TEST_F(HijackRegistryTest, RefusedReadIsRetriedInBackupModeOnThisThreadOnly) {
  ASSERT_TRUE(ScratchRegistryRoots::createKey(HKEY_LOCAL_MACHINE, kKey));
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(HKEY_LOCAL_MACHINE, kKey));
  int calls = 0;
  bool privilegeDuringCall = false;
  auto threadHasBackupPrivilege = [] {
    HANDLE raw = nullptr;
    // This fails when the thread has no token of its own, which is the normal state. So true means
    // that the thread itself, not just the process, holds the privilege at this moment.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) return false;
    Handle token(raw);
    LUID luid{};
    LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &luid);
    PRIVILEGE_SET set{1, PRIVILEGE_SET_ALL_NECESSARY, {{luid, 0}}};
    BOOL held = FALSE;
    return PrivilegeCheck(token.get(), &set, &held) && held;
  };
  const BackupReopen previous = setBackupReopen(
      [&](HKEY root, const std::wstring& subkey, REGSAM access, HKEY* out) {
        ++calls;
        privilegeDuringCall = threadHasBackupPrivilege();
        // A plain open keeps the key refused, so openKey has to hand the refusal on after its
        // retry.
        return RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, out) == ERROR_SUCCESS
                   ? ERROR_SUCCESS
                   : ERROR_ACCESS_DENIED;
      });
  RegKey key;
  EXPECT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(privilegeDuringCall);
  EXPECT_FALSE(threadHasBackupPrivilege());  // gone again once the open returned
  EXPECT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ | KEY_SET_VALUE, KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, REG_OPTION_OPEN_LINK),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(calls, 1);  // write access and other options are never retried
  // The function installed above refers to local variables of this test, so it has to be taken out
  // before they go.
  setBackupReopen(previous);
  // Without the seam the real backup-mode open runs (Wine refuses it as well).
  EXPECT_EQ(openKey(key, HKEY_LOCAL_MACHINE, kKey, KEY_READ, KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(key.valid());
  ScratchRegistryRoots::allowAccess(HKEY_LOCAL_MACHINE, kKey);
}

TEST_F(HijackRegistryTest, OpenForScanReportsOnlyRealFailures) {
  ASSERT_TRUE(ScratchRegistryRoots::createKey(HKEY_LOCAL_MACHINE, kKey));
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(HKEY_LOCAL_MACHINE, kKey));
  Ctx& c = ctx();
  RegKey key;
  // Both opens return false. Just the context tells them apart: the missing key leaves the scan
  // complete, the refused one adds its full path and the reason.
  EXPECT_FALSE(c.openKeyOrReport(key, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", KEY_WOW64_64KEY));
  EXPECT_TRUE(c.complete);
  EXPECT_FALSE(c.openKeyOrReport(key, HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_64KEY));
  EXPECT_EQ(c.error, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture: Windows refused: access denied.");
  ScratchRegistryRoots::allowAccess(HKEY_LOCAL_MACHINE, kKey);
}

}  // namespace
}  // namespace corvantis::autostart
