// Disable, Enable and Delete on hijack entries, each source type on real registry fixtures, files
// and the in-memory WMI, with the real backup store in a private data folder; and the restores of
// what Delete kept.
#include "autostart/hijacks/hijacks.h"

#include <gtest/gtest.h>

#include "autostart/backup_store.h"
#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/link_safe.h"
#include "fake_wmi.h"
#include "hijack_fixture.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::FakeWmi;
using test::entryOf;
using test::HijackRegistryTest;
using test::kUserSid;
using test::ScopedFakeWmi;
using test::ScratchRegistryRoots;
using corvantis::test::ScopedDataDir;
using corvantis::test::TempFolder;
using corvantis::test::writeFileBytes;

// Runs hijackAction on hand-built entries, then compares the returned bool, the text in message_
// and the state left behind. An entry holds little more than a source tag, an item name, flags and
// sometimes a user, so each test first creates the values, keys, files or WMI objects that the tag
// and name lead to. Delete puts its copy in the backup store, and the tests bring it back through
// the same store. The steps inside a test build on one another: a collision planted by one line is
// what the next call must refuse, so their order matters.
const HKEY M = HKEY_LOCAL_MACHINE;
const HKEY U = HKEY_USERS;
const wchar_t kIfeo[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
const wchar_t kWinlogon[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const wchar_t kSm[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kNoLongerThere[] = L"The entry is no longer there.";

// GoogleTest builds a new fixture for each test, so the backup count starts at zero and a test may
// compare it with exact numbers. The store and the fake WMI stay in place until the fixture is
// destroyed after the test body.
class HijackActionTest : public HijackRegistryTest {
 protected:
  // Every call shares message_, so a text has to be checked before the next act or restore
  // replaces it.
  bool act(const Entry& entry, Action action) { return hijackAction(entry, action, message_); }
  static std::size_t backups() { return AutorunBackupStore::list().size(); }
  // Restores the newest backup through the store, as the window's Restore does.
  bool restoreNewest() {
    // Relies on the store listing its newest backup first. A test that makes several backups
    // therefore gets back the one from its last successful Delete or saveText.
    const auto list = AutorunBackupStore::list();
    // front() on an empty list is undefined, so an empty store becomes an ordinary failure with
    // its own text for the assertion output.
    if (list.empty()) {
      message_ = L"no backup";
      return false;
    }
    return AutorunBackupStore::restore(list.front().id, message_);
  }
  // Looks for one exact value name. A switched-off value counts as absent here when it is asked
  // for under its live name.
  static bool exists(HKEY root, const std::wstring& path, const std::wstring& name) {
    return ScratchRegistryRoots::valueExists(root, path, name);
  }

  // No test names this member; its lifetime does the work, by keeping the store inside a private
  // data folder.
  ScopedDataDir data_;
  ScopedFakeWmi wmi_;
  std::wstring message_;
};

// The IFEO and print monitor values are created first, so that those refusals cannot be explained
// by a missing entry. The end of the test checks that the IFEO value is still there and that no
// backup was made on the way.
TEST_F(HijackActionTest, RefusalsComeFirst) {
  ASSERT_TRUE(set(M, std::wstring(kIfeo) + L"\\a.exe", L"Debugger", L"x.exe"));
  ASSERT_TRUE(set(M, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Local Port", L"Driver", L"localspl.dll"));
  Entry other = entryOf(L"IFEO_Debugger", L"a.exe");
  // The tag still says IFEO while the kind now says login item. That contradiction alone must stop
  // the action.
  other.kind = Kind::LoginItems;
  struct Case {
    Entry entry;
    Action action;
    const wchar_t* message;
  };
  // The third argument of entryOf holds flags: 0x10 marks Windows' own entry, 0x8 rules out
  // Delete, and 0x4 rules out Disable while Delete stays possible. VMApplet is refused Disable
  // without that flag, so its source is enough to decide. The name a\b fails because a backslash
  // would reach one key deeper than an IFEO item lies.
  const Case cases[] = {
      {entryOf(L"IFEO_Debugger", L"a.exe"), Action::Restore, L"Restore is not possible for this entry."},
      {other, Action::Disable, L"The entry does not match its source: nothing was changed."},
      {entryOf(L"IFEO_Debugger", L"a.exe", 0x10), Action::Disable, L"This is Windows' own entry: Corvantis leaves it alone."},
      {entryOf(L"IFEO_Debugger", L"a.exe", 0x8), Action::Delete, L"This entry cannot be deleted."},
      {entryOf(L"IFEO_Debugger", L"a\\b"), Action::Delete, L"The entry does not match its source: nothing was changed."},
      {entryOf(L"IFEO_Debugger", L"a.exe", 0x4), Action::Disable,
       L"This entry cannot be switched off and on: Delete removes it and keeps a backup."},
      {entryOf(L"Winlogon_VMApplet", L"VMApplet"), Action::Disable,
       L"This entry cannot be switched off and on: Delete removes it and keeps a backup."},
      {entryOf(L"PrintMonitor", L"Local Port"), Action::Delete,
       L"This is one of Windows' own components: Corvantis leaves it alone."},
      {entryOf(L"Accessibility", L"sethc.exe"), Action::Delete,
       L"Windows protects its accessibility tools: put Windows' own file back with sfc /scannow."},
  };
  // EXPECT lets the remaining rows run after one fails, and the streamed source tag tells which
  // row it was.
  for (const Case& c : cases) {
    EXPECT_FALSE(act(c.entry, c.action)) << c.entry.source;
    EXPECT_EQ(message_, c.message) << c.entry.source;
  }
  EXPECT_TRUE(exists(M, std::wstring(kIfeo) + L"\\a.exe", L"Debugger"));
  // A refusal has to come before the backup step; otherwise the store would fill with copies of
  // entries that were not deleted.
  EXPECT_EQ(backups(), 0u);
}

// For a source with a single value, switching off is a rename inside the same key: Debugger
// becomes Corvantis.Disabled.Debugger and keeps its data x.exe. Disable and Enable make no backup,
// which is why the first count further down is 1.
TEST_F(HijackActionTest, OneValueSwitchesAndDeletes) {
  const std::wstring key = std::wstring(kIfeo) + L"\\a.exe";
  ASSERT_TRUE(set(M, key, L"Debugger", L"x.exe"));
  const Entry entry = entryOf(L"IFEO_Debugger", L"a.exe");
  ASSERT_TRUE(act(entry, Action::Disable)) << message_;
  EXPECT_FALSE(exists(M, key, L"Debugger"));
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"Corvantis.Disabled.Debugger"), L"x.exe");
  EXPECT_TRUE(act(entry, Action::Disable));  // already off: nothing to do
  // Flag 0x1 says that the entry is in its switched-off form, so the action starts from the
  // prefixed name.
  EXPECT_TRUE(act(entryOf(L"IFEO_Debugger", L"a.exe", 0x1), Action::Enable)) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"Debugger"), L"x.exe");
  EXPECT_TRUE(act(entry, Action::Enable));  // already on
  // An earlier switched-off copy has no backup: Disable refuses to write over it.
  ASSERT_TRUE(set(M, key, L"Corvantis.Disabled.Debugger", L"older.exe"));
  // Both names exist now, x.exe live and older.exe switched off. Renaming would destroy older.exe,
  // so the call fails and the next lines check that its data is untouched.
  EXPECT_FALSE(act(entry, Action::Disable));
  EXPECT_EQ(message_, L"\"Corvantis.Disabled.Debugger\" is there too: delete one of the two first.");
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"Corvantis.Disabled.Debugger"), L"older.exe");
  // The same collision from the other side: Enable would overwrite the live value, so the message
  // names Debugger instead of the prefixed name.
  EXPECT_FALSE(act(entryOf(L"IFEO_Debugger", L"a.exe", 0x1), Action::Enable));
  EXPECT_EQ(message_, L"\"Debugger\" is set again: delete one of the two first.");
  // Delete of the switched-off form removes that name only, with a backup.
  ASSERT_TRUE(act(entryOf(L"IFEO_Debugger", L"a.exe", 0x1), Action::Delete)) << message_;
  EXPECT_FALSE(exists(M, key, L"Corvantis.Disabled.Debugger"));
  EXPECT_TRUE(exists(M, key, L"Debugger"));
  EXPECT_EQ(backups(), 1u);
  // Without 0x1 the live name is the one deleted, and this second Delete adds a second backup.
  ASSERT_TRUE(act(entry, Action::Delete)) << message_;
  EXPECT_FALSE(exists(M, key, L"Debugger"));
  EXPECT_EQ(backups(), 2u);
  // Repeating a Disable or Enable succeeds, but repeating a Delete fails, because there is nothing
  // left to back up or remove.
  EXPECT_FALSE(act(entry, Action::Delete));
  EXPECT_EQ(message_, kNoLongerThere);
  // The newest backup is that of the live value, so Debugger returns with x.exe and not with
  // older.exe from the earlier Delete.
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"Debugger"), L"x.exe");
}

// Here the switched-off name is the bare prefix with nothing after its dot. The live value has no
// name to print, so the message has to call it (Default).
TEST_F(HijackActionTest, EnableQuotesTheDefaultValue) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Office test\\Special\\Perf";
  ASSERT_TRUE(set(M, key, L"", L"new.dll"));
  ASSERT_TRUE(set(M, key, L"Corvantis.Disabled.", L"old.dll"));
  EXPECT_FALSE(act(entryOf(L"OfficeTest", L"Perf", 0x1), Action::Enable));
  EXPECT_EQ(message_, L"\"(Default)\" is set again: delete one of the two first.");
}

// For some values Delete does not remove the name but writes Windows' own text in its place. The
// backup still keeps what was there before, and the restore brings that back.
TEST_F(HijackActionTest, DeleteWritesTheWindowsDefaultBack) {
  // Stored as REG_EXPAND_SZ on purpose, so that the type check below shows whether the rewrite
  // kept the type or fell back to plain text.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, kWinlogon, L"VMApplet", L"evil.exe", REG_EXPAND_SZ));
  ASSERT_TRUE(act(entryOf(L"Winlogon_VMApplet", L"VMApplet", 0x4), Action::Delete)) << message_;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  // Reads the raw value because comparing the text alone would not reveal a changed type.
  ASSERT_TRUE(ScratchRegistryRoots::readValue(M, kWinlogon, L"VMApplet", type, bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(ScratchRegistryRoots::readString(M, kWinlogon, L"VMApplet"), L"SystemPropertiesPerformance.exe /pagefile");
  // The value now holds Windows' default, so its restore may write over it.
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readString(M, kWinlogon, L"VMApplet"), L"evil.exe");
  const std::wstring rdp = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
  ASSERT_TRUE(set(M, rdp, L"InitialProgram", L"shell.exe"));
  ASSERT_TRUE(act(entryOf(L"TS_InitialProgram", L"InitialProgram", 0x4), Action::Delete)) << message_;
  ASSERT_TRUE(ScratchRegistryRoots::readValue(M, rdp, L"InitialProgram", type, bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The default here is an empty text, and the value stays in the key. Its data is one UTF-16
  // terminator, two zero bytes, not data of length zero.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0}));
}

// One ClrProfiler entry stands for several values in the Environment key. They are switched,
// deleted and restored as a group, although the entry is named after COR_PROFILER alone.
TEST_F(HijackActionTest, ValueGroupsMoveTogether) {
  const std::wstring env = std::wstring(kSm) + L"\\Environment";
  ASSERT_TRUE(set(M, env, L"COR_ENABLE_PROFILING", L"1"));
  ASSERT_TRUE(set(M, env, L"COR_PROFILER", L"{11111111-2222-3333-4444-555555555555}"));
  ASSERT_TRUE(set(M, env, L"COR_PROFILER_PATH_64", L"C:\\p\\p.dll"));
  const Entry entry = entryOf(L"ClrProfiler", L"COR_PROFILER");
  ASSERT_TRUE(act(entry, Action::Disable)) << message_;
  // Comparing the complete list of names also proves that no member of the group stayed behind
  // under its live name.
  EXPECT_EQ(ScratchRegistryRoots::valueNames(M, env),
            (std::vector<std::wstring>{L"Corvantis.Disabled.COR_ENABLE_PROFILING", L"Corvantis.Disabled.COR_PROFILER",
                                       L"Corvantis.Disabled.COR_PROFILER_PATH_64"}));
  // One live member is enough to block the group. COR_PROFILER now exists in both forms while the
  // other two do not, and both Enable and Disable must refuse and name that value.
  ASSERT_TRUE(set(M, env, L"COR_PROFILER", L"{again}"));
  EXPECT_FALSE(act(entryOf(L"ClrProfiler", L"COR_PROFILER", 0x1), Action::Enable));
  EXPECT_EQ(message_, L"\"COR_PROFILER\" is set again: delete one of the two first.");
  EXPECT_FALSE(act(entry, Action::Disable));
  EXPECT_EQ(message_, L"\"Corvantis.Disabled.COR_PROFILER\" is there too: delete one of the two first.");
  // Takes the planted collision away, so that the key holds just the three switched-off values and
  // must be empty after Delete.
  ASSERT_EQ(RegDeleteKeyValueW(M, env.c_str(), L"COR_PROFILER"), ERROR_SUCCESS);
  // Deleting the switched-off group keeps its three values in one text backup.
  ASSERT_TRUE(act(entryOf(L"ClrProfiler", L"COR_PROFILER", 0x1), Action::Delete)) << message_;
  EXPECT_TRUE(ScratchRegistryRoots::valueNames(M, env).empty());
  const auto list = AutorunBackupStore::list();
  ASSERT_EQ(list.size(), 1u);
  AutorunBackupStore::BackupFile file;
  // Reads the backup file itself, so the test sees what Delete wrote and does not depend on the
  // restore to judge it.
  ASSERT_EQ(AutorunBackupStore::readBackup(list[0].id, file), AutorunBackupStore::ReadStatus::ok);
  std::vector<SavedValue> saved;
  ASSERT_TRUE(parseHijackValuesText(AutorunBackupStore::jsonWide(file.data.member("text")), saved));
  EXPECT_EQ(saved.size(), 3u);
  // They come back switched off, under their saved names.
  ASSERT_TRUE(restoreNewest()) << message_;
  // Three names come back, the same number that was saved. The next line checks that the prefix is
  // still on one of them.
  EXPECT_EQ(ScratchRegistryRoots::valueNames(M, env).size(), 3u);
  EXPECT_TRUE(exists(M, env, L"Corvantis.Disabled.COR_PROFILER"));
}

// Saves backup texts by hand, so that a restore meets contents that do not fit the entry or the
// present registry. Values, list items and WMI subscriptions are all saved under the kind "wmi" in
// these tests, so that argument cannot tell them apart.
TEST_F(HijackActionTest, ValuesRestoreRefusals) {
  const std::wstring env = std::wstring(kSm) + L"\\Environment";
  const Entry entry = entryOf(L"ClrProfiler", L"COR_PROFILER");
  std::wstring error;
  // Path could lie in the same Environment key, but it is not one of the profiler values. The
  // bytes 41 00 00 00 are the UTF-16 letter A and its terminator.
  const std::wstring foreign = AutorunBackupStore::saveText(
      entry, L"wmi", hijackValuesText({{L"Path", REG_SZ, {0x41, 0, 0, 0}}}), error);
  EXPECT_FALSE(AutorunBackupStore::restore(foreign, message_));
  EXPECT_EQ(message_, L"The backup names a value that does not belong to this entry.");
  // The name fits the entry this time, but the Environment key has not been created yet.
  const std::wstring gone = AutorunBackupStore::saveText(
      entry, L"wmi", hijackValuesText({{L"COR_PROFILER", REG_SZ, {0x41, 0, 0, 0}}}), error);
  EXPECT_FALSE(AutorunBackupStore::restore(gone, message_));
  EXPECT_EQ(message_, L"The key these values were in is gone.");
  // The refused restore must not leave a newly made key behind.
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, env));
  // With the key in place the same backup gets further and now meets a value that is set, which it
  // must not overwrite.
  ASSERT_TRUE(set(M, env, L"COR_PROFILER", L"now"));
  EXPECT_FALSE(AutorunBackupStore::restore(gone, message_));
  EXPECT_EQ(message_, L"\"COR_PROFILER\" is set again: restoring would overwrite it.");
  EXPECT_EQ(ScratchRegistryRoots::readString(M, env, L"COR_PROFILER"), L"now");
  // BootExecute is a list source, so a text of whole values does not fit it, even though the value
  // name is right.
  const std::wstring wrongType = AutorunBackupStore::saveText(
      entryOf(L"BootExecute", L"x.exe"), L"wmi", hijackValuesText({{L"BootExecute", REG_SZ, {}}}), error);
  EXPECT_FALSE(AutorunBackupStore::restore(wrongType, message_));
  EXPECT_EQ(message_, L"The entry does not match its source: nothing was changed.");
}

// Under AppCertDlls each value is an entry of its own. Switching one off moves it, with its name
// unchanged, into the subkey Corvantis.Disabled, and enabling it moves it back.
TEST_F(HijackActionTest, ValuePerItemMovesIntoTheDisabledSubkey) {
  const std::wstring key = std::wstring(kSm) + L"\\AppCertDlls";
  ASSERT_TRUE(set(M, key, L"cert", L"c.dll"));
  ASSERT_TRUE(set(M, key, L"other", L"o.dll"));
  const Entry entry = entryOf(L"AppCert", L"cert");
  ASSERT_TRUE(act(entry, Action::Disable)) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key + L"\\Corvantis.Disabled", L"cert"), L"c.dll");
  ASSERT_TRUE(act(entryOf(L"AppCert", L"cert", 0x1), Action::Enable)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, key + L"\\Corvantis.Disabled"));  // left empty: removed
  // Puts two values in the subkey. Enabling one of them must then leave the subkey standing,
  // unlike the case just above.
  ASSERT_TRUE(act(entryOf(L"AppCert", L"other"), Action::Disable));
  ASSERT_TRUE(act(entry, Action::Disable));
  ASSERT_TRUE(act(entryOf(L"AppCert", L"cert", 0x1), Action::Enable));
  EXPECT_TRUE(ScratchRegistryRoots::keyExists(M, key + L"\\Corvantis.Disabled"));  // still holds "other"
  // Sets "other" live again while its switched-off copy is in the subkey. A Disable would now have
  // to overwrite that copy.
  ASSERT_TRUE(set(M, key, L"other", L"new.dll"));
  EXPECT_FALSE(act(entryOf(L"AppCert", L"other"), Action::Disable));
  EXPECT_EQ(message_, L"\"other\" is there too: delete one of the two first.");
  // Flag 0x1 directs the Delete to the copy in the subkey. It was the last value there, so the
  // subkey goes too, while the live new.dll stays.
  ASSERT_TRUE(act(entryOf(L"AppCert", L"other", 0x1), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, key + L"\\Corvantis.Disabled"));
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"other"), L"new.dll");
  ASSERT_TRUE(restoreNewest()) << message_;  // the value comes back into the re-created subkey
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key + L"\\Corvantis.Disabled", L"other"), L"o.dll");
  // A disabled subkey that is a registry link is never written through.
  RegDeleteTreeW(M, (key + L"\\Corvantis.Disabled").c_str());
  // A real key serves as the link's target, so a move through the link could succeed and the
  // refusal has to come from noticing the link.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SOFTWARE\\Elsewhere"));
  ASSERT_TRUE(roots_->createLink(M, key + L"\\Corvantis.Disabled", M, L"SOFTWARE\\Elsewhere"));
  EXPECT_FALSE(act(entry, Action::Disable));
  EXPECT_EQ(message_, L"The key is a registry link: Corvantis does not follow it.");
  // The value "cert" was last enabled, so it is live, and it must still be live after the refused
  // move.
  EXPECT_TRUE(exists(M, key, L"cert"));
}

// Here the entry is a whole subkey. Disable renames command to Corvantis.Disabled.command under
// the same parent, so everything inside it goes along.
TEST_F(HijackActionTest, KeysAreRenamedOrDeletedWithoutFollowingLinks) {
  ScratchRegistryRoots::addUser(kUserSid, true);
  // Per-user classes lie under HKEY_USERS in a key named after the user's SID with _Classes added,
  // which is why the entry needs the SID.
  const std::wstring open = std::wstring(kUserSid) + L"_Classes\\exefile\\shell\\open";
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, open + L"\\command", L"", L"wrap.exe"));
  const Entry entry = entryOf(L"Assoc_User", L"exefile", 0x1000, kUserSid);
  ASSERT_TRUE(act(entry, Action::Disable)) << message_;
  EXPECT_TRUE(ScratchRegistryRoots::keyExists(U, open + L"\\Corvantis.Disabled.command"));
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(U, open + L"\\command"));
  // Makes a new live key beside the renamed one. Enable would need that name, so it has to refuse.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(U, open + L"\\command"));
  EXPECT_FALSE(act(entryOf(L"Assoc_User", L"exefile", 0x1001, kUserSid), Action::Enable));
  EXPECT_EQ(message_, L"\"command\" is there too: delete one of the two first.");
  // 0x1001 is the flag of the live entry, 0x1000, together with 0x1. Delete therefore takes the
  // renamed key and leaves the new command key alone.
  ASSERT_TRUE(act(entryOf(L"Assoc_User", L"exefile", 0x1001, kUserSid), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(U, open + L"\\Corvantis.Disabled.command"));
  EXPECT_EQ(backups(), 1u);
  // A tree with a registry link in it is refused before its backup.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(U, L"S-1-5-21-7-7-7-1001\\Target"));
  // The link lies one level inside the key to be deleted, so looking at the top key alone would
  // miss it.
  ASSERT_TRUE(roots_->createLink(U, open + L"\\command\\inner", U, L"S-1-5-21-7-7-7-1001\\Target"));
  EXPECT_FALSE(act(entry, Action::Delete));
  EXPECT_EQ(message_, L"The key holds a registry link: Corvantis does not follow it.");
  // The count is still the 1 from the earlier Delete: the search for links runs before anything is
  // saved.
  EXPECT_EQ(backups(), 1u);
  EXPECT_TRUE(ScratchRegistryRoots::keyExists(U, L"S-1-5-21-7-7-7-1001\\Target"));
  // The subkey itself as a link is refused too.
  const std::wstring bho = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
  const std::wstring clsid = L"{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SOFTWARE\\Target"));
  // Now the item key itself is the link, and the message differs: "is a registry link" instead of
  // "holds" one.
  ASSERT_TRUE(roots_->createLink(M, bho + L"\\" + clsid, M, L"SOFTWARE\\Target"));
  EXPECT_FALSE(act(entryOf(L"Explorer_BHO", clsid, 0x4), Action::Delete));
  EXPECT_EQ(message_, L"The key is a registry link: Corvantis does not follow it.");
}

// The one value lies in a nested subkey, so it can come back only if the backup kept the whole
// tree and not just the top key.
TEST_F(HijackActionTest, KeyDeleteRestoresThroughTheStore) {
  const std::wstring bho = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
  const std::wstring clsid = L"{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(set(M, bho + L"\\" + clsid + L"\\sub", L"v", L"x"));
  ASSERT_TRUE(act(entryOf(L"Explorer_BHO", clsid, 0x4), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, bho + L"\\" + clsid));
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readString(M, bho + L"\\" + clsid + L"\\sub", L"v"), L"x");
}

// These items have no live Driver or Script value, only the prefixed one. Delete must still
// recognise them and remove the complete item key. Flag 0x5 is 0x1 for switched off together with
// 0x4.
TEST_F(HijackActionTest, SwitchedOffProvidersAndScriptsCanBeDeleted) {
  const std::wstring monitor = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Mine";
  ASSERT_TRUE(set(M, monitor, L"Corvantis.Disabled.Driver", L"mine.dll"));
  ASSERT_TRUE(act(entryOf(L"PrintMonitor", L"Mine", 0x5), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, monitor));
  const std::wstring script = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Startup\\0\\1";
  ASSERT_TRUE(set(M, script, L"Corvantis.Disabled.Script", L"s.cmd"));
  // A backslash is part of the name for this source: 0\1 is the path of the script's key below
  // Startup.
  ASSERT_TRUE(act(entryOf(L"GP_Startup", L"0\\1", 0x5), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, script));
  EXPECT_EQ(backups(), 2u);
  // A renamed Winlogon package is still deleted under its switched-off name.
  const std::wstring notify = std::wstring(kWinlogon) + L"\\Notify";
  ASSERT_TRUE(set(M, notify + L"\\Corvantis.Disabled.pkg", L"DllName", L"p.dll"));
  // The entry is called pkg, but the key on disk is Corvantis.Disabled.pkg. The 0x1 flag makes up
  // the difference.
  ASSERT_TRUE(act(entryOf(L"Winlogon_Notify", L"pkg", 0x5), Action::Delete)) << message_;
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, notify + L"\\Corvantis.Disabled.pkg"));
}

// The entry is one string inside a REG_MULTI_SZ value that it shares with others. Delete and
// restore must edit the list around it, since writing an old copy of the value back would undo
// changes to the neighbours.
TEST_F(HijackActionTest, ListItemsDeleteAndRestoreOnlyTheirOwnItem) {
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kSm, L"BootExecute", {L"autocheck autochk *", L"evil.exe"}));
  EXPECT_FALSE(act(entryOf(L"BootExecute", L"autocheck autochk *"), Action::Delete));
  EXPECT_EQ(message_, L"This is one of Windows' own items: Corvantis leaves it alone.");
  EXPECT_EQ(backups(), 0u);
  // The backup holds the item, and the list is written again without it. One string of the two is
  // left.
  ASSERT_TRUE(act(entryOf(L"BootExecute", L"evil.exe"), Action::Delete)) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, kSm, L"BootExecute"),
            (std::vector<std::wstring>{L"autocheck autochk *"}));
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, kSm, L"BootExecute"),
            (std::vector<std::wstring>{L"autocheck autochk *", L"evil.exe"}));
  // A list-item text whose item is not the entry's own is never added to the list.
  std::wstring error;
  // The entry is named "mine" while the text carries "evil". The restore compares the two before
  // it touches the list, so not even the Security Packages value is created.
  const std::wstring planted = AutorunBackupStore::saveText(entryOf(L"LSA_Security", L"mine"), L"wmi",
                                                            hijackListItemText(L"evil"), error);
  EXPECT_FALSE(AutorunBackupStore::restore(planted, message_));
  EXPECT_EQ(message_, L"The backup names an item that does not belong to this entry.");
  EXPECT_FALSE(ScratchRegistryRoots::valueExists(M, L"SYSTEM\\CurrentControlSet\\Control\\Lsa", L"Security Packages"));
  // Switches the item off and then deletes that form, so the newest backup now belongs to a
  // switched-off item.
  ASSERT_TRUE(act(entryOf(L"BootExecute", L"evil.exe"), Action::Disable));
  ASSERT_TRUE(act(entryOf(L"BootExecute", L"evil.exe", 0x1), Action::Delete));
  // Puts the same item back in the live list by hand. The restore has to look there too, although
  // its own item came from the switched-off list.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, kSm, L"BootExecute", {L"evil.exe"}));
  EXPECT_FALSE(restoreNewest());
  EXPECT_EQ(message_, L"\"evil.exe\" is in the list again: restoring would add it twice.");
}

// A start file is switched off by a rename in its own folder: profile.ps1 becomes
// profile.ps1.Corvantis-disabled. The name without the suffix is then free, and a new file there
// causes a collision.
TEST_F(HijackActionTest, StartFilesAreRenamedAndDeletedInTheirFolder) {
  TempFolder profile(L"profile");
  const std::wstring folder = profile.child(L"Documents\\WindowsPowerShell");
  // CreateDirectoryW makes only the last part of a path, so Documents must exist before the folder
  // inside it.
  ASSERT_TRUE(CreateDirectoryW(profile.child(L"Documents").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ScratchRegistryRoots::addUser(kUserSid, false, profile.path(), profile.child(L"Documents"));
  const std::wstring file = folder + L"\\profile.ps1";
  ASSERT_TRUE(writeFileBytes(file, "Write-Host hi"));
  const Entry entry = entryOf(L"PS_ProfileUser", L"profile.ps1", 0x1002, kUserSid);
  ASSERT_TRUE(act(entry, Action::Disable)) << message_;
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_NE(GetFileAttributesW((file + L".Corvantis-disabled").c_str()), INVALID_FILE_ATTRIBUTES);
  // Writes a second file under the live name. Enable may not rename over it and names it in the
  // message.
  ASSERT_TRUE(writeFileBytes(file, "new"));
  EXPECT_FALSE(act(entryOf(L"PS_ProfileUser", L"profile.ps1", 0x1003, kUserSid), Action::Enable));
  EXPECT_EQ(message_, L"\"profile.ps1\" is there too: delete one of the two first.");
  // A read-only file is deleted too, after its backup.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Deletes the new live file. The switched-off one beside it is a separate entry and is still
  // there at the end of the test.
  ASSERT_TRUE(act(entry, Action::Delete)) << message_;
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  // A file that is a link is never changed.
  setFileLinkSeams({[](HANDLE, FILE_ATTRIBUTE_TAG_INFO& info) {
                      // The seam replaces the facts read from the open handle, so an ordinary file
                      // appears as a symbolic link and no real link is needed.
                      info.FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
                      info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
                      return true;
                    },
                    nullptr});
  EXPECT_FALSE(act(entryOf(L"PS_ProfileUser", L"profile.ps1", 0x1003, kUserSid), Action::Delete));
  EXPECT_EQ(message_, L"The file is a link: Corvantis does not follow it.");
  // The seams are shared state and would otherwise stay set for later tests. The checks just above
  // use EXPECT, so a failed one does not skip this reset.
  setFileLinkSeams({});
  EXPECT_NE(GetFileAttributesW((file + L".Corvantis-disabled").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Two bindings share one consumer, and each has a filter of its own. Deleting a binding also
// removes the objects that no other binding uses, so the consumer has to survive the first Delete
// and go with the second.
TEST_F(HijackActionTest, WmiSubscriptionsAreDeletedWithTheirBackup) {
  FakeWmi& wmi = *wmi_.wmi;
  const std::wstring ns = L"root\\subscription";
  const std::wstring consumer = wmi.addConsumer(ns, L"CommandLineEventConsumer", L"Shared", {FakeWmi::text(L"CommandLineTemplate", L"x.exe")});
  const std::wstring filterA = wmi.addFilter(ns, L"A", L"qa");
  const std::wstring filterB = wmi.addFilter(ns, L"B", L"qb");
  const std::wstring first = wmi.addBinding(ns, consumer, filterA);
  const std::wstring second = wmi.addBinding(ns, consumer, filterB);
  // Flag 0x4 rules out switching off, so Delete is the one change open to this entry.
  EXPECT_FALSE(act(entryOf(L"WMI", first, 0x4), Action::Disable));
  ASSERT_TRUE(act(entryOf(L"WMI", first, 0x4), Action::Delete)) << message_;
  EXPECT_FALSE(wmi.holds(ns, first));
  EXPECT_FALSE(wmi.holds(ns, filterA));
  EXPECT_TRUE(wmi.holds(ns, consumer));  // the other binding still uses it
  ASSERT_TRUE(act(entryOf(L"WMI", second, 0x4), Action::Delete)) << message_;
  // Nothing refers to the consumer any more, so the binding, filter B and the consumer are all
  // gone.
  EXPECT_EQ(wmi.count(ns), 0u);
  EXPECT_EQ(backups(), 2u);
  // The newest backup is that of the second binding. It brings back three objects: binding,
  // consumer and filter B.
  ASSERT_TRUE(restoreNewest()) << message_;
  EXPECT_TRUE(wmi.holds(ns, second));
  EXPECT_TRUE(wmi.holds(ns, consumer));
  EXPECT_TRUE(wmi.holds(ns, filterB));
  EXPECT_FALSE(act(entryOf(L"WMI", first, 0x4), Action::Delete));
  EXPECT_EQ(message_, L"The WMI subscription is gone (0x80041002).");
  // Two backups less the one used up by the restore leaves one. The failed Delete of the missing
  // binding added none.
  EXPECT_EQ(backups(), 1u);
}

TEST_F(HijackActionTest, OrphanBindingsAndWmiRefusals) {
  FakeWmi& wmi = *wmi_.wmi;
  const std::wstring ns = L"root\\subscription";
  // The binding names a consumer that was not added, so just two objects exist: the binding and
  // its filter. Delete must cope with the missing third.
  const std::wstring orphan = wmi.addBinding(ns, L"CommandLineEventConsumer.Name=\"gone\"", wmi.addFilter(ns, L"F", L"q"));
  ASSERT_TRUE(act(entryOf(L"WMI", orphan, 0x4), Action::Delete)) << message_;
  EXPECT_EQ(wmi.count(ns), 0u);
  ASSERT_TRUE(restoreNewest()) << message_;  // what existed comes back
  EXPECT_TRUE(wmi.holds(ns, orphan));
  EXPECT_EQ(wmi.count(ns), 2u);

  // These two names mark the subscription as Windows' own, so it is refused before any backup. The
  // count of zero also shows that the restore above used up its backup.
  const std::wstring scm = wmi.addBinding(ns, wmi.addConsumer(ns, L"NTEventLogEventConsumer", L"SCM Event Log Consumer", {}),
                                          wmi.addFilter(ns, L"SCM Event Log Filter", L"q"));
  EXPECT_FALSE(act(entryOf(L"WMI", scm, 0x4), Action::Delete));
  EXPECT_EQ(message_, L"This is Windows' own subscription: Corvantis leaves it alone.");
  EXPECT_EQ(backups(), 0u);
  FakeWmi::Errors errors;
  // Makes the removal of the binding itself fail, after it was read and backed up. The key is the
  // lower-cased path.
  errors.remove[toLower(orphan)] = kWbemNotFound;
  wmi.setErrors(errors);
  EXPECT_FALSE(act(entryOf(L"WMI", orphan, 0x4), Action::Delete));
  EXPECT_EQ(message_, kNoLongerThere);
  EXPECT_EQ(backups(), 0u);  // the new backup was discarded
  // Starting from a new Errors object also clears the removal error, so the exception on
  // connecting is the only fault in play.
  errors = FakeWmi::Errors();
  errors.throwOnConnect = true;
  wmi.setErrors(errors);
  // The exception must not leave hijackAction: it is turned into false and a message.
  EXPECT_FALSE(act(entryOf(L"WMI", orphan, 0x4), Action::Delete));
  EXPECT_EQ(message_, L"The change stopped with an unexpected error: nothing more was done.");
  std::wstring error;
  // A minimal text with a header, a namespace and a binding line. The fake still throws on
  // connecting, and the restore reports that in words of its own, different from those of an
  // action.
  const std::wstring text = AutorunBackupStore::saveText(entryOf(L"WMI", orphan), L"wmi",
                                                         L"Corvantis WMI subscription 1\nnamespace\troot\\\\subscription\nbinding\t__FilterToConsumerBinding\n",
                                                         error);
  EXPECT_FALSE(AutorunBackupStore::restore(text, message_));
  EXPECT_EQ(message_, L"The restore stopped with an unexpected error: nothing more was done.");
}

}  // namespace
}  // namespace corvantis::autostart
