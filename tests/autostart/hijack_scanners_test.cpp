// The generic hijack scanners and the scanners of Image File Execution Options, Winlogon and user
// values, LSA, providers, Winsock, Session Manager and Terminal Server, each run for real on
// registry fixtures under the scratch roots.
#include "autostart/hijacks/scanners.h"

#include <gtest/gtest.h>

#include "autostart/hijacks/hijack_registry.h"
#include "autostart/registry.h"
#include "hijack_fixture.h"

namespace corvantis::autostart {
namespace {

using test::HijackRegistryTest;
using test::kUserSid;
using test::ScratchRegistryRoots;

const HKEY M = HKEY_LOCAL_MACHINE;
const HKEY U = HKEY_USERS;
const wchar_t kNt[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The 32-bit programs' copy of the key above, written out as a path, so the fixtures can fill it
// without opening another registry view.
const wchar_t kNt32[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kIfeo[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
const wchar_t kSm[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kLsa[] = L"SYSTEM\\CurrentControlSet\\Control\\Lsa";

// Adds a ready-made pattern for the tests of single values. The fixture beneath it supplies the
// scan context and the helpers set, find and all.
class HijackScannerTest : public HijackRegistryTest {
 protected:
  // With a null windowsDefault, no text counts as Windows' normal setting, so whatever is found
  // gets listed.
  HijackPattern valuePattern(const wchar_t* windowsDefault = nullptr) {
    HijackPattern pattern;
    pattern.tag = L"Winlogon_VMApplet";
    pattern.item = L"VMApplet";
    pattern.group = L"Winlogon";
    pattern.windowsDefault = windowsDefault;
    pattern.describe = says(L"Runs ", L" here");
    return pattern;
  }
};

// Runs scanValue on one value in its live and its switched-off form. The live value decides when
// it exists, even if blank; the copy is looked at when there is no live value.
TEST_F(HijackScannerTest, OneValueWithDefaultAndSwitchedOffForm) {
  const std::wstring key = L"SOFTWARE\\Values";
  struct Case {
    const wchar_t* live;      // null: absent
    const wchar_t* off;       // the "Corvantis.Disabled." copy; null: absent
    bool listed;
    std::uint32_t flags;      // of the listed entry, masked with 0x1f
  };
  // The first row equals the default but for case and outer blanks, so nothing is listed. The
  // third comes from the copy alone and carries 0x1 on top of the 0x4 of the live one. In the last
  // row both exist, and the live one is listed.
  const Case cases[] = {
      {L" systempropertiesperformance.EXE /PAGEFILE ", nullptr, false, 0},
      {L"evil.exe /x", nullptr, true, 0x4},
      {nullptr, L"evil.exe", true, 0x5},
      {L"   ", L"evil.exe", false, 0},  // an empty live value hides its copy
      {L"live.exe", L"old.exe", true, 0x4},
  };
  for (const Case& c : cases) {
    // Every row needs a fresh context and an empty key; otherwise the entries and values of the
    // row before would be found again.
    ctx_.reset();
    current_.reset();
    RegDeleteTreeW(M, key.c_str());
    if (c.live) ASSERT_TRUE(set(M, key, L"VMApplet", c.live));
    if (c.off) ASSERT_TRUE(set(M, key, L"Corvantis.Disabled.VMApplet", c.off));
    scanValue(ctx(), M, key, KEY_WOW64_64KEY, L"VMApplet", machineScope(false),
              valuePattern(L"SystemPropertiesPerformance.exe /pagefile"));
    const Entry* entry = find(L"Winlogon_VMApplet", L"VMApplet");
    ASSERT_EQ(entry != nullptr, c.listed) << (c.live ? c.live : L"-");
    if (!entry) continue;
    EXPECT_EQ(entry->flags & 0x1f, c.flags);
    EXPECT_EQ(entry->location, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Values");
    EXPECT_EQ(entry->user, L"Machine");
    // The description is the pattern's two texts around the entry's target, for example "Runs
    // evil.exe here".
    EXPECT_EQ(entry->detail, L"Runs " + entryTarget(*entry) + L" here");
  }
}

// The pattern's own test says yes to both values, yet just the live one under A ends with 0x1c.
// The switched-off one under B keeps nothing but 0x1, so it is shown as something that was
// disabled and not as a part of Windows.
TEST_F(HijackScannerTest, WindowsOwnTestNeverMarksTheSwitchedOffForm) {
  HijackPattern pattern = valuePattern();
  pattern.isWindowsOwn = [](const Entry&) { return true; };
  ASSERT_TRUE(set(M, L"SOFTWARE\\A", L"VMApplet", L"x.exe"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\B", L"Corvantis.Disabled.VMApplet", L"x.exe"));
  scanValue(ctx(), M, L"SOFTWARE\\A", KEY_WOW64_64KEY, L"VMApplet", machineScope(false), pattern);
  scanValue(ctx(), M, L"SOFTWARE\\B", KEY_WOW64_64KEY, L"VMApplet", machineScope(false), pattern);
  ASSERT_EQ(ctx().entries.size(), 2u);
  EXPECT_EQ(ctx().entries[0].flags & 0x1f, 0x1cu);
  EXPECT_EQ(ctx().entries[1].flags & 0x1f, 0x1u);
}

// A list value gives one entry for each item, the live list first and then the switched-off copy,
// with items compared without regard to case across both.
TEST_F(HijackScannerTest, ListValueItemsOnceEachWithTheirSwitchedOffCopy) {
  // Of these five, "ONE" repeats the trimmed "one", the pair of quotes is empty and "own" belongs
  // to Windows, so two entries remain. From the copy below just "two" is new.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, L"SOFTWARE\\L", L"List",
                                                   {L" one ", L"ONE", L"\"\"", L"\"quoted item\"", L"own"}));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, L"SOFTWARE\\L", L"Corvantis.Disabled.List",
                                                   {L"one", L"two", L"own"}));
  ListPattern pattern;
  pattern.tag = L"BootExecute";
  pattern.group = L"G";
  pattern.isWindowsItem = [](const std::wstring& item) { return item == L"own"; };
  // The scanner fills in the common fields and leaves to this function what depends on the kind of
  // list, such as the command.
  pattern.complete = [](Entry& entry, const std::wstring& item) { entry.command = L"cmd:" + item; };
  scanListValue(ctx(), M, L"SOFTWARE\\L", L"List", machineScope(false), pattern);
  ASSERT_EQ(ctx().entries.size(), 3u);
  EXPECT_EQ(ctx().entries[0].key, L"one");
  EXPECT_EQ(ctx().entries[0].name, L"List: one");
  EXPECT_EQ(ctx().entries[0].command, L"cmd:one");
  EXPECT_EQ(ctx().entries[0].flags & 0x1, 0u);
  // The quotes stay in the key, so the entry can be matched with the item as it stands in the
  // registry.
  EXPECT_EQ(ctx().entries[1].key, L"\"quoted item\"");
  EXPECT_EQ(ctx().entries[2].key, L"two");
  EXPECT_EQ(ctx().entries[2].flags & 0x1, 0x1u);
  // One text split at a separator: empty pieces are dropped.
  ctx_.reset();
  current_.reset();
  ASSERT_TRUE(set(M, L"SOFTWARE\\T", L"Programs", L"a,,b, ,c"));
  // With a separator set, a single string is split into items; the text above gives a, b and c, as
  // one piece is empty and one is blank.
  pattern.separator = L',';
  scanListValue(ctx(), M, L"SOFTWARE\\T", L"Programs", machineScope(false), pattern);
  EXPECT_EQ(ctx().entries.size(), 3u);
}

// scanKeyValues hands each value to a step function together with its switched-off state. Here the
// switched-off values sit in a subkey "Corvantis.Disabled" under their old names, not beside the
// live ones with a prefix.
TEST_F(HijackScannerTest, KeyValuesInBothModes) {
  const std::wstring key = L"SOFTWARE\\Values";
  const std::wstring guid = L"{11111111-2222-3333-4444-555555555555}";
  // Binary data under a GUID name: the first mode passes over it because it is not text, the
  // second takes it for its name.
  ASSERT_TRUE(ScratchRegistryRoots::setValue(M, key, guid, REG_BINARY, {1}));
  ASSERT_TRUE(set(M, key, L"Named", L"x.dll"));
  ASSERT_TRUE(set(M, key, L"Blank", L"  "));
  // The same name as the live "Named" but for case, so the live value hides it.
  ASSERT_TRUE(set(M, key + L"\\Corvantis.Disabled", L"NAMED", L"old.dll"));
  ASSERT_TRUE(set(M, key + L"\\Corvantis.Disabled", L"Other", L"o.dll"));
  std::vector<std::tuple<std::wstring, std::wstring, bool>> seen;
  const ValueStep step = [&](const std::wstring& name, const std::wstring& text, bool off) {
    seen.emplace_back(name, text, off);
  };
  // With false as the last argument the values are read as text; the blank one is dropped, and the
  // switched-off "Other" follows after the live ones.
  scanKeyValues(ctx(), M, key, KEY_WOW64_64KEY, L"4|x|", step, false);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::wstring, std::wstring, bool>>{{L"Named", L"x.dll", false},
                                                                              {L"Other", L"o.dll", true}}));
  seen.clear();
  // With true the names are what counts: GUID names are taken whatever their type, with empty text
  // when the data is not a string, and ordinary names are skipped.
  scanKeyValues(ctx(), M, key, KEY_WOW64_64KEY, L"4|x|", step, true);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::wstring, std::wstring, bool>>{{guid, L"", false}}));
  EXPECT_TRUE(ctx().complete);
}

// Each subkey of Monitors is one print monitor with its DLL in Driver. The five cover a bare
// Windows name, a full Windows path, a Windows name in a foreign folder, a switched-off one and a
// refused key.
TEST_F(HijackScannerTest, ProviderKeysSkipWindowsOwnAndReportDeniedSubkeys) {
  const std::wstring monitors = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
  ASSERT_TRUE(set(M, monitors + L"\\Local Port", L"Driver", L"localspl.dll"));
  // The variable has to be expanded before the folder is compared, or Windows' own monitor would
  // be listed.
  ASSERT_TRUE(set(M, monitors + L"\\Sys", L"Driver", L"%SystemRoot%\\System32\\tcpmon.dll"));
  ASSERT_TRUE(set(M, monitors + L"\\Elsewhere", L"Driver", L"C:\\Tools\\tcpmon.dll"));
  // A Windows DLL again, but switched off: it must stay visible so that it can be switched on
  // again.
  ASSERT_TRUE(set(M, monitors + L"\\Off", L"Corvantis.Disabled.Driver", L"localspl.dll"));
  ASSERT_TRUE(set(M, monitors + L"\\Locked", L"Driver", L"x.dll"));
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(M, monitors + L"\\Locked"));
  scanPrintAndNetwork(ctx());
  // Access is given back straight after the scan, before the ASSERT lines, because a failing one
  // leaves the test at once and the key would stay locked.
  ScratchRegistryRoots::allowAccess(M, monitors + L"\\Locked");
  const auto entries = all(L"PrintMonitor");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->key, L"Elsewhere");
  EXPECT_EQ(entries[0]->flags & 0x1f, 0x4u);
  EXPECT_EQ(entries[0]->detail, L"Print monitor: the print spooler (SYSTEM) loads tcpmon.dll");
  EXPECT_EQ(entries[1]->key, L"Off");
  EXPECT_EQ(entries[1]->flags & 0x1f, 0x5u);
  EXPECT_EQ(ctx().error, L"HKEY_LOCAL_MACHINE\\" + monitors + L"\\Locked: Windows refused: access denied.");
  // The mark names just the refused subkey, in lower case. The other monitors were read and must
  // not count as unknown.
  EXPECT_EQ(ctx().unread, (std::vector<std::wstring>{L"4|printmonitor||locked"}));
}

// Covers the three ways a program's key here can bring in foreign code: a debugger started in its
// place, verifier DLLs, and debuggers in filter subkeys that hold for one full path.
TEST_F(HijackScannerTest, ImageFileExecutionOptions) {
  const std::wstring ifeo = kIfeo;
  ASSERT_TRUE(set(M, ifeo + L"\\notepad.exe", L"Debugger", L"C:\\evil\\dbg.exe -x"));
  ASSERT_TRUE(set(M, ifeo + L"\\calc.exe", L"Corvantis.Disabled.Debugger", L"C:\\evil\\off.exe"));
  // A blank live debugger starts nothing, but it still hides the switched-off copy, so this
  // program gives no entry at all.
  ASSERT_TRUE(set(M, ifeo + L"\\blank.exe", L"Debugger", L"   "));
  ASSERT_TRUE(set(M, ifeo + L"\\blank.exe", L"Corvantis.Disabled.Debugger", L"hidden.exe"));
  // Bit 0x100 turns the verifier on. Without it the DLL names have no effect, which is why
  // quiet.exe below is not listed.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, ifeo + L"\\app.exe", L"GlobalFlag", 0x100));
  ASSERT_TRUE(set(M, ifeo + L"\\app.exe", L"VerifierDlls", L"vrf other.dll"));
  ASSERT_TRUE(set(M, ifeo + L"\\quiet.exe", L"VerifierDlls", L"vrf.dll"));  // no GlobalFlag 0x100
  // The filter subkeys matter because UseFilter is 1; f1 names the full path it applies to, and
  // f2, which has none, is skipped.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, ifeo + L"\\filtered.exe", L"UseFilter", 1));
  ASSERT_TRUE(set(M, ifeo + L"\\filtered.exe\\f1", L"FilterFullPath", L" C:\\app\\filtered.exe "));
  ASSERT_TRUE(set(M, ifeo + L"\\filtered.exe\\f1", L"Debugger", L"C:\\evil\\f.exe"));
  ASSERT_TRUE(set(M, ifeo + L"\\filtered.exe\\f2", L"Debugger", L"C:\\evil\\g.exe"));  // no FilterFullPath
  ASSERT_TRUE(set(M, ifeo + L"\\locked.exe", L"Debugger", L"x.exe"));
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(M, ifeo + L"\\locked.exe"));
  scanImageFileOptions(ctx(), false);
  ScratchRegistryRoots::allowAccess(M, ifeo + L"\\locked.exe");

  const Entry* notepad = find(L"IFEO_Debugger", L"notepad.exe");
  ASSERT_NE(notepad, nullptr);
  EXPECT_EQ(notepad->command, L"C:\\evil\\dbg.exe -x");
  // The image is the program cut out of the command line, so the file can be checked without the
  // argument -x.
  EXPECT_EQ(notepad->image, L"C:\\evil\\dbg.exe");
  EXPECT_EQ(notepad->detail, L"Runs dbg.exe instead of notepad.exe");
  EXPECT_EQ(notepad->group, L"Image File Execution Options");
  EXPECT_EQ(notepad->flags & EntryFlag::missingFile, EntryFlag::missingFile);
  const Entry* calc = find(L"IFEO_Debugger", L"calc.exe");
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->flags & 0x1, 0x1u);
  EXPECT_EQ(find(L"IFEO_Debugger", L"blank.exe"), nullptr);
  const Entry* verifier = find(L"IFEO_Verifier", L"app.exe");
  ASSERT_NE(verifier, nullptr);
  // The image is the first name in the list, completed with ".dll" and the system folder, while
  // the command keeps the whole list.
  EXPECT_EQ(verifier->image, ctx().system32Dir + L"\\vrf.dll");
  EXPECT_EQ(verifier->command, L"vrf other.dll");
  EXPECT_EQ(verifier->detail, L"Loads vrf other.dll into app.exe as an application verifier");
  EXPECT_EQ(find(L"IFEO_Verifier", L"quiet.exe"), nullptr);
  const auto filters = all(L"IFEO_FilterDebugger");
  ASSERT_EQ(filters.size(), 1u);
  // Several filters can exist for one program, so the key holds the subkey too, and the shown name
  // stays the program's.
  EXPECT_EQ(filters[0]->key, L"filtered.exe\\f1");
  EXPECT_EQ(filters[0]->name, L"filtered.exe");
  EXPECT_EQ(filters[0]->detail, L"Runs f.exe instead of C:\\app\\filtered.exe");
  EXPECT_EQ(filters[0]->location, L"HKEY_LOCAL_MACHINE\\" + ifeo + L"\\filtered.exe\\f1");
  EXPECT_EQ(ctx().error, L"HKEY_LOCAL_MACHINE\\" + ifeo + L"\\locked.exe: Windows refused: access denied.");
  // One refused program key hides three kinds of entries, so three places are marked. The last
  // ends with a backslash because filter entries have keys like "filtered.exe\f1", and the mark
  // has to cover whatever lies below the program.
  EXPECT_EQ(ctx().unread, (std::vector<std::wstring>{L"4|ifeo_debugger||locked.exe", L"4|ifeo_verifier||locked.exe",
                                                     L"4|ifeo_filterdebugger||locked.exe\\"}));
}

// The 32-bit copies get sources of their own, ending in "32". On systems where the copy is just a
// link to the 64-bit key, reading both would list the same debugger twice.
TEST_F(HijackScannerTest, ThirtyTwoBitCopyUnlessItIsALink) {
  const std::wstring ifeo32 = std::wstring(kNt32) + L"\\Image File Execution Options";
  ASSERT_TRUE(set(M, ifeo32 + L"\\a.exe", L"Debugger", L"b.exe"));
  ASSERT_TRUE(set(M, std::wstring(kNt32) + L"\\SilentProcessExit\\a.exe", L"MonitorProcess", L"m.exe"));
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, std::wstring(kNt32) + L"\\SilentProcessExit\\a.exe", L"ReportingMode", 1));
  scanImageFileOptions(ctx(), true);
  scanSilentExit(ctx(), true);
  const Entry* debugger = find(L"IFEO_Debugger32", L"a.exe");
  ASSERT_NE(debugger, nullptr);
  EXPECT_EQ(debugger->user, L"Machine (32-bit)");
  EXPECT_EQ(debugger->flags & EntryFlag::perUser, 0u);
  ASSERT_NE(find(L"SilentExit32", L"a.exe"), nullptr);

  // The 32-bit copy as a link to the 64-bit key is read once, as the 64-bit key.
  ctx_.reset();
  current_.reset();
  // The ordinary key has to go first, since the link is made at the same path.
  RegDeleteTreeW(M, ifeo32.c_str());
  ASSERT_TRUE(set(M, std::wstring(kIfeo) + L"\\a.exe", L"Debugger", L"b.exe"));
  ASSERT_TRUE(roots_->createLink(M, ifeo32, M, kIfeo));
  EXPECT_TRUE(isRegistryLinkKey(M, ifeo32, KEY_WOW64_64KEY));
  EXPECT_FALSE(isRegistryLinkKey(M, kIfeo, KEY_WOW64_64KEY));
  // The 32-bit pass stops at the link without an entry and without an unread mark; the 64-bit pass
  // on the same context then finds the value once.
  scanImageFileOptions(ctx(), true);
  EXPECT_TRUE(ctx().entries.empty());
  EXPECT_TRUE(ctx().unread.empty());
  scanImageFileOptions(ctx(), false);
  EXPECT_NE(find(L"IFEO_Debugger", L"a.exe"), nullptr);
}

// The monitor is set in one key, but the switch that makes it work, GlobalFlag 0x200, lies in the
// program's Image File Execution Options key, so the scanner has to look at both.
TEST_F(HijackScannerTest, SilentProcessExit) {
  const std::wstring silent = std::wstring(kNt) + L"\\SilentProcessExit";
  struct Case {
    const wchar_t* program;
    std::uint32_t reportingMode;
    std::uint32_t globalFlag;  // 0: no IFEO key
    const wchar_t* detail;     // null: no entry
  };
  // The first row has the monitor but not the flag: it is still listed, with a note that it is
  // inactive, since setting the flag later would wake it. The last has ReportingMode 0 and gives
  // no entry.
  const Case cases[] = {
      {L"a.exe", 1, 0, L"Runs mon.exe whenever a.exe exits (inactive: its GlobalFlag lacks 0x200)"},
      {L"b.exe", 1, 0x200, L"Runs mon.exe whenever b.exe exits"},
      {L"c.exe", 0, 0x200, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set(M, silent + L"\\" + c.program, L"MonitorProcess", L"C:\\m\\mon.exe"));
    ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, silent + L"\\" + c.program, L"ReportingMode", c.reportingMode));
    // Zero leaves the key out altogether, so the first row tests a missing key and not a flag of
    // 0.
    if (c.globalFlag) {
      ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, std::wstring(kIfeo) + L"\\" + c.program, L"GlobalFlag", c.globalFlag));
    }
  }
  // A single scan covers the three programs, so an entry made for one must not depend on what was
  // read for another.
  scanSilentExit(ctx(), false);
  for (const Case& c : cases) {
    const Entry* entry = find(L"SilentExit", c.program);
    ASSERT_EQ(entry != nullptr, c.detail != nullptr) << c.program;
    if (entry) EXPECT_EQ(entry->detail, c.detail);
  }
}

// Single values are compared with Windows' defaults, while notification packages are subkeys, each
// with its DLL in DllName.
TEST_F(HijackScannerTest, WinlogonValuesAndNotifyPackages) {
  const std::wstring winlogon = std::wstring(kNt) + L"\\Winlogon";
  // Equal to the normal value after trimming and without regard to case, so it is not listed.
  ASSERT_TRUE(set(M, winlogon, L"ShellInfrastructure", L" SIHOST.exe "));
  ASSERT_TRUE(set(M, winlogon, L"Taskman", L"C:\\t\\tm.exe"));
  ASSERT_TRUE(set(M, winlogon, L"GinaDLL", L"mygina"));
  ASSERT_TRUE(set(M, winlogon + L"\\Notify\\pkg", L"DllName", L"C:\\n\\pkg.dll"));
  // A package is switched off by renaming its subkey. The entry goes by the old name "old", with
  // the prefix removed and 0x1 set.
  ASSERT_TRUE(set(M, winlogon + L"\\Notify\\Corvantis.Disabled.old", L"DllName", L"old.dll"));
  // A package without a DLL name loads nothing and is left out.
  ASSERT_TRUE(set(M, winlogon + L"\\Notify\\empty", L"DllName", L""));
  scanWinlogon(ctx());
  EXPECT_EQ(find(L"Winlogon_ShellInfrastructure", L"ShellInfrastructure"), nullptr);
  const Entry* taskman = find(L"Winlogon_Taskman", L"Taskman");
  ASSERT_NE(taskman, nullptr);
  EXPECT_EQ(taskman->detail, L"Runs tm.exe as the task manager when the shell starts");
  EXPECT_EQ(taskman->flags & 0x4, 0u);
  const Entry* gina = find(L"Winlogon_GinaDLL", L"GinaDLL");
  ASSERT_NE(gina, nullptr);
  EXPECT_EQ(gina->image, ctx().system32Dir + L"\\mygina");  // no ".dll" added
  const Entry* pkg = find(L"Winlogon_Notify", L"pkg");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->detail, L"Winlogon notification package: loads pkg.dll into the sign-in process");
  EXPECT_EQ(pkg->flags & 0x1f, 0x4u);
  const Entry* old = find(L"Winlogon_Notify", L"old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->name, L"old");
  EXPECT_EQ(old->flags & 0x1f, 0x5u);
  EXPECT_EQ(find(L"Winlogon_Notify", L"empty"), nullptr);
}

// Reads values that exist for the machine and for each user, in both views where they have them,
// and checks that each entry tells whose it is.
TEST_F(HijackScannerTest, UserValuesAndScreenSavers) {
  ScratchRegistryRoots::addUser(kUserSid, false);
  const std::wstring user = kUserSid;
  ASSERT_TRUE(set(M, L"SOFTWARE\\WOW6432Node\\Microsoft\\Command Processor", L"AutoRun", L"C:\\x\\auto.cmd"));
  // Just the default value of Perf counts. This one has a name, so the machine gives no entry and
  // the find below can return the user's alone.
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Office test\\Special\\Perf", L"Other", L"not the default"));
  // An empty value name means the key's default value. Since that has no name to show, the entry
  // takes "Perf", the last part of the key.
  ASSERT_TRUE(set(U, user + L"\\Software\\Microsoft\\Office test\\Special\\Perf", L"", L"C:\\o\\office.dll"));
  // Quotes, forward slashes and odd case must not keep a screen saver of Windows from being
  // recognised; it gets the full 0x1c below.
  ASSERT_TRUE(set(U, user + L"\\Control Panel\\Desktop", L"SCRNSAVE.EXE", L"\"" + windowsFolder() + L"/System32/Ribbons.SCR\""));
  // The same file name in another folder: the policy's saver must not gain the mark of Windows'
  // own, which the missing 0x10 shows.
  ASSERT_TRUE(set(U, user + L"\\Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop", L"SCRNSAVE.EXE",
                  L"C:\\Savers\\ribbons.scr"));
  ASSERT_TRUE(set(U, user + L"\\Environment", L"UserInitMprLogonScript", L"C:\\s\\logon.bat"));
  scanUserValues(ctx());
  const Entry* autoRun = find(L"CmdAutoRun32", L"AutoRun");
  ASSERT_NE(autoRun, nullptr);
  EXPECT_EQ(autoRun->user, L"Machine (32-bit)");
  EXPECT_EQ(find(L"OfficeTest", L"Perf") != nullptr, true);  // the user's one
  const Entry* office = find(L"OfficeTest", L"Perf");
  EXPECT_EQ(office->sid, user);
  EXPECT_EQ(office->name, L"Perf");
  EXPECT_EQ(office->flags & EntryFlag::perUser, EntryFlag::perUser);
  const Entry* saver = find(L"Screensaver", L"SCRNSAVE.EXE");
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(saver->flags & 0x1c, 0x1cu);
  const Entry* policySaver = find(L"Screensaver_Policy", L"SCRNSAVE.EXE");
  ASSERT_NE(policySaver, nullptr);
  EXPECT_EQ(policySaver->flags & 0x10, 0u);
  EXPECT_EQ(policySaver->detail, L"Policy: runs ribbons.scr as the screen saver");
  const Entry* logon = find(L"LogonScript", L"UserInitMprLogonScript");
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(logon->user, user);  // no account name: the SID
  EXPECT_EQ(logon->location, L"HKEY_USERS\\" + user + L"\\Environment");
  // Both system folders are accepted, but the file has to lie directly in one of them: the Windows
  // folder itself and a subfolder of System32 are refused.
  EXPECT_TRUE(isWindowsScreenSaver(L"C:\\W\\SysWOW64\\bubbles.scr", L"C:\\W\\System32", L"C:\\W\\SysWOW64"));
  EXPECT_FALSE(isWindowsScreenSaver(L"C:\\W\\bubbles.scr", L"C:\\W\\System32", L"C:\\W\\SysWOW64"));
  EXPECT_FALSE(isWindowsScreenSaver(L"C:\\W\\System32\\sub\\bubbles.scr", L"C:\\W\\System32", L"C:\\W\\SysWOW64"));
}

// Each of the LSA lists has its own set of Windows names, and an item is judged by the set of the
// list it stands in.
TEST_F(HijackScannerTest, LsaPackages) {
  // "MSV1_0" is known here in any case of letters, but the name with ".dll" is not the same item.
  // "rassfm" is normal among the notification packages below and foreign here.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kLsa, L"Authentication Packages",
                                                   {L"MSV1_0", L"msv1_0.dll", L"rassfm"}));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kLsa, L"Notification Packages", {L"scecli", L"RASSFM", L"evil"}));
  // The pair of quotes is an empty entry and kerberos belongs to Windows, which leaves one item.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kLsa, L"Security Packages", {L"\"\"", L"kerberos", L"mine"}));
  // A list with just an empty item gives no entry.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, std::wstring(kLsa) + L"\\OSConfig", L"Security Packages", {L""}));
  scanLsa(ctx());
  EXPECT_EQ(find(L"LSA_Authentication", L"msv1_0"), nullptr);
  EXPECT_NE(find(L"LSA_Authentication", L"msv1_0.dll"), nullptr);
  EXPECT_NE(find(L"LSA_Authentication", L"rassfm"), nullptr);
  EXPECT_EQ(all(L"LSA_Notification").size(), 1u);
  const Entry* mine = find(L"LSA_Security", L"mine");
  ASSERT_NE(mine, nullptr);
  // The packages are stored without an extension, so ".dll" is added before the file is looked for
  // in the system folder.
  EXPECT_EQ(mine->image, ctx().system32Dir + L"\\mine.dll");
  EXPECT_EQ(mine->detail, L"LSA loads mine.dll as a security package (it sees every password)");
  EXPECT_EQ(mine->name, L"Security Packages: mine");
  EXPECT_EQ(all(L"LSA_Security").size(), 1u);
  EXPECT_TRUE(all(L"LSA_OSConfig").empty());
}

// The same SysWOW64 path stands in both views. It is normal for 32-bit helpers and foreign in the
// 64-bit key, so just the 64-bit entry is listed.
TEST_F(HijackScannerTest, NetShHelpersInBothViews) {
  const std::wstring sysWow = windowsFolder() + L"\\SysWOW64";
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\NetSh", L"ifmon", L"ifmon.dll"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\NetSh", L"wow", sysWow + L"\\ifmon.dll"));
  // Windows' own helper, but switched off, so it is listed like other disabled values.
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\NetSh\\Corvantis.Disabled", L"offOwn", L"ifmon.dll"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\WOW6432Node\\Microsoft\\NetSh", L"wow", sysWow + L"\\ifmon.dll"));
  scanPrintAndNetwork(ctx());
  EXPECT_EQ(find(L"NetSh", L"ifmon"), nullptr);
  EXPECT_NE(find(L"NetSh", L"wow"), nullptr);
  const Entry* off = find(L"NetSh", L"offOwn");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->flags & 0x1, 0x1u);
  EXPECT_EQ(off->detail, L"NetSh helper: netsh.exe loads ifmon.dll every time it runs");
  EXPECT_EQ(find(L"NetSh32", L"wow"), nullptr);
}

// The packed record starts with the DLL path in single-byte characters, in a field of 260 bytes,
// and has the display name in wide characters from byte 376 on. The record may be shorter, so each
// part is read as far as it is there.
TEST(HijackWinsock, PackedCatalogItems) {
  std::vector<unsigned char> item(300, 0);
  const std::string dll = "C:\\lsp\\layer.dll";
  std::copy(dll.begin(), dll.end(), item.begin());
  std::string path;
  std::wstring name;
  EXPECT_TRUE(parsePackedCatalogItem(item, path, name));
  EXPECT_EQ(path, dll);
  EXPECT_EQ(name, L"");  // 300 bytes hold no display name
  item.assign(900, 0);
  std::copy(dll.begin(), dll.end(), item.begin());
  const std::wstring display = L"My Layer";
  // Writes just the low byte of each character; the high bytes are already zero, which gives
  // little-endian UTF-16 for this plain text.
  for (std::size_t i = 0; i < display.size(); ++i) item[376 + 2 * i] = static_cast<unsigned char>(display[i]);
  EXPECT_TRUE(parsePackedCatalogItem(item, path, name));
  EXPECT_EQ(name, display);
  // Without a path the record is useless, even though the display name is still in it.
  item[0] = 0;
  EXPECT_FALSE(parsePackedCatalogItem(item, path, name));
  EXPECT_FALSE(parsePackedCatalogItem({}, path, name));
  // A path that fills the whole field has no closing zero, so the reader has to stop at 260 by
  // itself.
  std::vector<unsigned char> full(260, 'a');
  EXPECT_TRUE(parsePackedCatalogItem(full, path, name));
  EXPECT_EQ(path.size(), 260u);
}

// Catalog_Entries64 feeds the sources without a suffix and Catalog_Entries those ending in "32".
// Protocol entries keep their path in a binary record, name space entries in a text value.
TEST_F(HijackScannerTest, WinsockCatalogs) {
  const std::wstring base = L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
  std::vector<unsigned char> item(300, 0);
  const std::string dll = "C:\\lsp\\layer.dll";
  std::copy(dll.begin(), dll.end(), item.begin());
  ASSERT_TRUE(ScratchRegistryRoots::setValue(M, base + L"\\Protocol_Catalog9\\Catalog_Entries64\\000000000001",
                                             L"PackedCatalogItem", REG_BINARY, item));
  // Text in place of the binary record cannot be unpacked, so this entry is skipped.
  ASSERT_TRUE(set(M, base + L"\\Protocol_Catalog9\\Catalog_Entries64\\000000000002", L"PackedCatalogItem", L"text"));
  // After expansion the file lies in SysWOW64, the normal place for the 32-bit catalog, so it is
  // not listed.
  ASSERT_TRUE(set(M, base + L"\\NameSpace_Catalog5\\Catalog_Entries\\000000000001", L"LibraryPath",
                  L"%SystemRoot%\\SysWOW64\\own.dll"));
  ASSERT_TRUE(set(M, base + L"\\NameSpace_Catalog5\\Catalog_Entries\\000000000002", L"LibraryPath", L"bare.dll"));
  // The display text is a reference to a resource, not a readable name, so the entry is shown
  // under the DLL's file name.
  ASSERT_TRUE(set(M, base + L"\\NameSpace_Catalog5\\Catalog_Entries\\000000000002", L"DisplayString", L"@res,-1"));
  scanWinsock(ctx());
  const Entry* layer = find(L"Winsock_Protocol", L"000000000001");
  ASSERT_NE(layer, nullptr);
  // The record of 300 bytes is too short for a display name, so the file name stands in here as
  // well.
  EXPECT_EQ(layer->name, L"layer.dll");
  EXPECT_EQ(layer->flags & 0xc, 0xcu);
  EXPECT_EQ(layer->detail,
            L"Network layer (LSP): every program that uses the network loads layer.dll (remove it with its program, or "
            L"with netsh winsock reset)");
  EXPECT_EQ(find(L"Winsock_Protocol", L"000000000002"), nullptr);
  EXPECT_EQ(find(L"Winsock_NameSpace32", L"000000000001"), nullptr);
  const Entry* bare = find(L"Winsock_NameSpace32", L"000000000002");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->name, L"bare.dll");
  EXPECT_EQ(bare->user, L"Machine (32-bit)");
  EXPECT_TRUE(ctx().complete);  // missing catalogs are no problem
}

// These lists hold commands that run early at boot. An item is Windows' own by the rule of its
// value: autochk with a closing star is normal in BootExecute and is listed in Execute.
TEST_F(HijackScannerTest, SessionManagerLists) {
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(
      M, kSm, L"BootExecute", {L"autocheck autochk *", L"AUTOCHECK AUTOCHK /q *", L"autocheck autochk", L"autocheck chkx /r"}));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kSm, L"Execute", {L"autocheck autochk *"}));
  scanSessionManager(ctx());
  const auto boot = all(L"BootExecute");
  ASSERT_EQ(boot.size(), 2u);
  // Without the star the command is not the normal one, however close it looks, while "AUTOCHECK
  // AUTOCHK /q *" passes with its extra option.
  EXPECT_EQ(boot[0]->key, L"autocheck autochk");
  const Entry* chkx = find(L"BootExecute", L"autocheck chkx /r");
  ASSERT_NE(chkx, nullptr);
  EXPECT_EQ(chkx->command, L"autocheck chkx /r");
  // The first word "autocheck" is not the file that matters; the image comes from the second word,
  // completed with ".exe" and the system folder.
  EXPECT_EQ(chkx->image, ctx().system32Dir + L"\\chkx.exe");
  EXPECT_EQ(chkx->detail, L"Runs chkx.exe at boot, before Windows starts its services");
  EXPECT_NE(find(L"Execute", L"autocheck autochk *"), nullptr);
  struct Case {
    const wchar_t* value;
    const wchar_t* item;
    bool own;
  };
  // The same text can be normal in one value and foreign in another, as the pairs for autochk and
  // kerberos show. Quotes are removed before the comparison, but "rdpclip.exe" is not taken for
  // "rdpclip".
  const Case cases[] = {
      {L"BootExecute", L"autocheck autochk *", true},   {L"BootExecuteNoPnpSync", L"autocheck autochk x *", true},
      {L"SetupExecute", L"autocheck autochk *", false}, {L"StartupPrograms", L"\"RDPCLIP\"", true},
      {L"StartupPrograms", L"rdpclip.exe", false},      {L"Security Packages", L"kerberos", true},
      {L"Notification Packages", L"kerberos", false},   {L"Execute", L" \"\" ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isWindowsBootItem(c.value, c.item), c.own) << c.value << L" " << c.item;
}

TEST_F(HijackScannerTest, SetupCommandLine) {
  const std::wstring system32 = windowsFolder() + L"\\System32";
  EXPECT_TRUE(isWindowsSetupCommand(L"oobe\\windeploy.exe", system32));
  EXPECT_TRUE(isWindowsSetupCommand(L"\"" + windowsFolder() + L"/System32/oobe/setup.exe\" /x", system32));
  // A quote that is never closed is not read as a path, so the command is not accepted.
  EXPECT_FALSE(isWindowsSetupCommand(L"\"oobe\\setup.exe", system32));
  // A relative oobe path is taken from System32; the same folder name at the root of the drive is
  // another place.
  EXPECT_FALSE(isWindowsSetupCommand(L"C:\\oobe\\setup.exe", system32));
  ASSERT_TRUE(set(M, L"SYSTEM\\Setup", L"CmdLine", L"oobe\\windeploy.exe"));
  scanSessionManager(ctx());
  const Entry* plain = find(L"SetupCmdLine", L"CmdLine");
  ASSERT_NE(plain, nullptr);
  // The command is one of Windows' own, but it has no business here once setup is over, so it is
  // not marked as such.
  EXPECT_EQ(plain->flags & 0x1c, 0x4u);
  ctx_.reset();
  current_.reset();
  // With OOBEInProgress set to 1 the same command is expected, and the entry gets the full 0x1c.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, L"SYSTEM\\Setup", L"OOBEInProgress", 1));
  scanSessionManager(ctx());
  EXPECT_EQ(find(L"SetupCmdLine", L"CmdLine")->flags & 0x1c, 0x1cu);
}

// AppInit keeps several DLLs in one value and makes one entry of it, while each AppCert value is
// an entry of its own.
TEST_F(HijackScannerTest, AppCertAndAppInit) {
  ASSERT_TRUE(set(M, std::wstring(kSm) + L"\\AppCertDlls", L"cert", L"C:\\c\\cert.dll"));
  // The list is split at the comma to find the first file for the image; the command keeps the
  // full text.
  ASSERT_TRUE(set(M, std::wstring(kNt) + L"\\Windows", L"AppInit_DLLs", L"C:\\a\\one.dll,two.dll"));
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, std::wstring(kNt) + L"\\Windows", L"LoadAppInit_DLLs", 1));
  // The quotes hold a path with a blank in it together, so the first file is "C:\b c\x.dll" and
  // not "C:\b".
  ASSERT_TRUE(set(M, std::wstring(kNt32) + L"\\Windows", L"Corvantis.Disabled.AppInit_DLLs", L"\"C:\\b c\\x.dll\" y"));
  scanSessionManager(ctx());
  scanAppInit(ctx());
  const Entry* cert = find(L"AppCert", L"cert");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->detail, L"Loads cert.dll into every program that starts another program");
  const Entry* appInit = find(L"AppInit", L"AppInit_DLLs");
  ASSERT_NE(appInit, nullptr);
  EXPECT_EQ(appInit->image, L"C:\\a\\one.dll");
  EXPECT_EQ(appInit->command, L"C:\\a\\one.dll,two.dll");
  EXPECT_EQ(appInit->detail, L"Loads one.dll into every program that uses user32.dll");
  const Entry* appInit32 = find(L"AppInit32", L"AppInit_DLLs");
  ASSERT_NE(appInit32, nullptr);
  EXPECT_EQ(appInit32->image, L"C:\\b c\\x.dll");
  EXPECT_EQ(appInit32->flags & 0x1, 0x1u);
  // The 32-bit key has no LoadAppInit_DLLs value, so the note says the list has no effect; the
  // 64-bit entry above lacks the note because its switch is 1.
  EXPECT_EQ(appInit32->detail, L"Loads x.dll into every program that uses user32.dll (inactive: LoadAppInit_DLLs is not 1)");
}

// The profiler variables of one family are gathered into a single entry, named after the family's
// main variable, with the paths listed in its command.
TEST_F(HijackScannerTest, ClrProfilerVariables) {
  ScratchRegistryRoots::addUser(kUserSid, false);
  const std::wstring env = std::wstring(kSm) + L"\\Environment";
  ASSERT_TRUE(set(M, env, L"COR_ENABLE_PROFILING", L"1"));  // alone: no entry
  // CORECLR_PROFILER itself is not set, but a path alone is enough for an entry under that key.
  ASSERT_TRUE(set(M, env, L"CORECLR_PROFILER_PATH", L"C:\\p\\a.dll"));
  ASSERT_TRUE(set(M, env, L"CORECLR_PROFILER_PATH_64", L" C:\\p\\b64.dll "));
  const std::wstring userEnv = std::wstring(kUserSid) + L"\\Environment";
  ASSERT_TRUE(set(U, userEnv, L"Corvantis.Disabled.COR_PROFILER", L"{11111111-2222-3333-4444-555555555555}"));
  scanSessionManager(ctx());
  EXPECT_EQ(all(L"ClrProfiler").size(), 2u);  // the machine's enable value alone makes no entry
  const Entry* core = find(L"ClrProfiler", L"CORECLR_PROFILER");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->command, L"CORECLR_PROFILER_PATH=C:\\p\\a.dll; CORECLR_PROFILER_PATH_64=C:\\p\\b64.dll");
  // When both paths are there, the one for 64-bit programs, trimmed, becomes the image, and the
  // description names the same file.
  EXPECT_EQ(core->image, L"C:\\p\\b64.dll");
  EXPECT_EQ(core->detail, L"Every .NET program loads b64.dll as a profiler (inactive: CORECLR_ENABLE_PROFILING is not 1)");
  const Entry* user = find(L"ClrProfiler", L"COR_PROFILER");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->sid, kUserSid);
  EXPECT_EQ(user->flags & 0x1, 0x1u);
  // This user has just the profiler's GUID and no path, so no file name can be given and the text
  // stays general.
  EXPECT_EQ(user->detail, L"Every .NET program loads this profiler");
}

// Covers the Run keys that a Remote Desktop server copies to its users, the programs started by
// the session service, and the program that replaces the desktop.
TEST_F(HijackScannerTest, TerminalServer) {
  const std::wstring install = std::wstring(kNt) + L"\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion";
  ASSERT_TRUE(set(M, install + L"\\Run", L"tool", L"C:\\t\\tool.exe"));
  // The same name as the live value but for case, so the live one hides it and one entry remains.
  ASSERT_TRUE(set(M, install + L"\\Run\\Corvantis.Disabled", L"TOOL", L"C:\\t\\other.exe"));
  // The default value of a section has no name: its key becomes the section with a backslash after
  // it, and the section's name is shown.
  ASSERT_TRUE(set(M, install + L"\\RunOnceEx\\0001", L"", L"Title text"));
  ASSERT_TRUE(set(M, install + L"\\RunOnceEx\\0001", L"step", L"C:\\t\\step.exe"));
  // This subkey is the store for switched-off items and not a section, so "x" must not appear
  // among the two entries counted below.
  ASSERT_TRUE(set(M, install + L"\\RunOnceEx\\Corvantis.Disabled", L"x", L"C:\\t\\x.exe"));
  // The first two items are Windows' own clipboard helper, one of them in quotes and capitals. The
  // third has an extension, is not the normal text and is listed.
  ASSERT_TRUE(set(M, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd", L"StartupPrograms",
                  L"rdpclip,\"RDPCLIP\",rdpclip.exe"));
  ASSERT_TRUE(set(M, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", L"InitialProgram",
                  L"C:\\t\\shell.exe"));
  scanTerminalServer(ctx());
  const auto run = all(L"TS_Run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]->flags & 0x1, 0u);
  EXPECT_EQ(run[0]->detail, L"Runs tool.exe at sign-in on a Remote Desktop server");
  const Entry* title = find(L"TS_RunOnceEx", L"0001\\");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->name, L"0001");
  EXPECT_EQ(title->command, L"Title text");
  EXPECT_NE(find(L"TS_RunOnceEx", L"0001\\step"), nullptr);
  EXPECT_EQ(all(L"TS_RunOnceEx").size(), 2u);
  const auto startup = all(L"TS_StartupPrograms");
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0]->key, L"rdpclip.exe");
  const Entry* initial = find(L"TS_InitialProgram", L"InitialProgram");
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->flags & 0x4, 0x4u);
  EXPECT_EQ(initial->detail, L"Runs shell.exe instead of the desktop in Remote Desktop sessions");
}

}  // namespace
}  // namespace corvantis::autostart
