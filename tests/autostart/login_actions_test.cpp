// Actions on login items over real registry keys and files the test creates (a scratch machine key,
// a fixture user, temp Startup folders), with backups in the test's own data folder.
#include <algorithm>
#include <cstring>

#include "autostart/backup_store.h"
#include "autostart/hijacks/list_items.h"
#include "autostart/login/login_actions.h"
#include "autostart/login/login_items.h"
#include "autostart/login/login_readers.h"
#include "core/text.h"
#include "login_fixture.h"
#include "registry_link.h"

namespace corvantis::autostart {
namespace {

using corvantis::test::readRegBytes;
using corvantis::test::readRegText;
using corvantis::test::regKeyExists;
using corvantis::test::regValueExists;
using corvantis::test::setRegBytes;
using corvantis::test::setRegDword;
using corvantis::test::setRegText;
using corvantis::test::writeFileBytes;

// Begins with a backslash because it is appended to a live key's path: values switched off by
// moving go into a subkey of the key they came from.
constexpr wchar_t kAside[] = L"\\Corvantis.Disabled";

// Drives the login handlers and looks at the registry and the disk afterwards. A new fixture
// object, with its own data folder, is made for each test, so the tests can check absolute backup
// counts.
class LoginActionsTest : public test::LoginPlacesTest {
 protected:
  // The scanned entry of a source and key, as a window would hand it back.
  Entry scanned(const std::wstring& source, const std::wstring& key) {
    // Each call scans afresh and returns a copy. An entry a test keeps therefore holds the flags
    // of that moment, and several tests pass such an old entry to a later action on purpose.
    for (const Entry& entry : scanLoginItems().entries) {
      if (entry.source == source && entry.key == key) return entry;
    }
    // This records a failure but does not stop the test, so the caller goes on with a blank entry
    // and may report further failures after this one.
    ADD_FAILURE() << "no entry " << toUtf8(source) << " " << toUtf8(key);
    return Entry{};
  }
  bool act(const Entry& entry, Action action) { return loginItemsAction(entry, action, message_); }
  std::vector<unsigned char> machineBytes(const std::wstring& path, const std::wstring& name) {
    DWORD type = 0;
    std::vector<unsigned char> bytes;
    // The read's result and the type are dropped, so a test that depends on the value being there
    // checks the size of the bytes. The flag selects the 64-bit view, and 32-bit keys are reached
    // through their own path from machineKey32.
    readRegBytes(HKEY_LOCAL_MACHINE, machineKey(path), name, type, bytes, KEY_WOW64_64KEY);
    return bytes;
  }
  bool machineHas(const std::wstring& path, const std::wstring& name) {
    return regValueExists(HKEY_LOCAL_MACHINE, machineKey(path), name, KEY_WOW64_64KEY);
  }
  bool userHas(const std::wstring& path, const std::wstring& name) {
    return regValueExists(HKEY_USERS, userKey(path), name);
  }

  corvantis::test::ScopedDataDir data_;
  std::wstring message_;
};

// Builds an entry without a scan, so a test can name items that do not exist or leave out flags a
// scan would set. The handlers have to find the real state themselves.
Entry loginEntry(const std::wstring& source, const std::wstring& sid, const std::wstring& key, std::uint32_t flags = 0) {
  Entry entry;
  entry.kind = Kind::LoginItems;
  entry.source = source;
  entry.sid = sid;
  entry.key = key;
  entry.flags = flags;
  return entry;
}

TEST_F(LoginActionsTest, RefusalsBeforeAnythingIsTouched) {
  const std::wstring user = user_.sid();
  Entry task = loginEntry(L"HKLM_Run", L"", L"x");
  task.kind = Kind::ScheduledTasks;
  struct Case {
    Entry entry;
    Action action;
    std::wstring message;
  };
  // Rows differ in one respect from an acceptable request, and the message tells which rule caught
  // it. Source names are compared with their case, so hklm_run is unknown. A user source needs a
  // signed-in user's SID, for which S-1-5-18 does not pass, and a machine source must come with
  // none.
  const Case cases[] = {
      {task, Action::Delete, L"This is not a Login item."},
      {loginEntry(L"HKLM_Run", L"", L"x"), Action::Run, L"Run is not possible for a Login item."},
      {loginEntry(L"HKLM_Run", L"", L"x"), Action::Restore, L"Restore is not possible for a Login item."},
      {loginEntry(L"HKLM_Run", L"", L"x"), Action::StartDisabled, L"Start disabled is not possible for a Login item."},
      {loginEntry(L"Winlogon_Shell", L"", L"x", EntryFlag::windowsOwn | EntryFlag::fixedState), Action::Delete,
       L"This is Windows' own sign-in program: Corvantis leaves it alone."},
      {loginEntry(L"HKLM_RunOnceEx", L"", L"a\\b", EntryFlag::fixedState), Action::Disable,
       L"This entry cannot be switched off or on here."},
      {loginEntry(L"AppStartup", user, L"F_x\\t", EntryFlag::undeletable), Action::Delete,
       L"This entry cannot be deleted here."},
      {loginEntry(L"Startup_All", L"", std::wstring(L"a\0b", 3)), Action::Delete,
       L"The value's name holds a NUL character, which Windows' registry functions cannot handle."},
      {loginEntry(L"HKU_Run", L"S-1-5-18", L"x"), Action::Disable, L"The entry names no signed-in user."},
      {loginEntry(L"HKLM_Run", user, L"x"), Action::Disable, L"A machine-wide entry names a user."},
      {loginEntry(L"ActiveSetup32", user, L"x"), Action::Disable, L"A machine-wide entry names a user."},
      {loginEntry(L"Startup_All", user, L"x"), Action::Disable, L"A machine-wide entry names a user."},
      {loginEntry(L"Startup_User", L"", L"x"), Action::Disable, L"The entry names no signed-in user."},
      {loginEntry(L"AppStartup", L"S-1-5-18", L"F_x\\t"), Action::Disable, L"The entry names no signed-in user."},
      {loginEntry(L"hklm_run", L"", L"x"), Action::Disable, L"Unknown Login item source: hklm_run."},
      {loginEntry(L"", L"", L"x"), Action::Disable, L"Unknown Login item source: ."},
  };
  for (const Case& c : cases) {
    // Old text is put in first, so a refusal that forgot to write its message would be noticed.
    message_ = L"stale";
    EXPECT_FALSE(act(c.entry, c.action)) << toUtf8(c.message);
    EXPECT_EQ(message_, c.message);
  }
  // Only a fixed state, and deletable: Delete reaches the handler.
  EXPECT_FALSE(act(loginEntry(L"HKLM_RunServices", L"", L"gone", EntryFlag::fixedState), Action::Delete));
  EXPECT_EQ(message_, kEntryGone);
}

TEST_F(LoginActionsTest, RunValuesSwitchThroughStartupApproved) {
  ASSERT_TRUE(setMachine(test::kRun, L"Updater", L"C:\\Tools\\updater.exe"));
  const Entry updater = scanned(L"HKLM_Run", L"Updater");
  ASSERT_TRUE(act(updater, Action::Disable)) << message_;
  // Switching off a Run value leaves the value itself in place; what changes is the record in
  // StartupApproved.
  EXPECT_TRUE(machineHas(test::kRun, L"Updater"));
  std::vector<unsigned char> record = machineBytes(test::kApprovedRun, L"Updater");
  // The record is a four-byte state followed by an eight-byte time. State 3 means switched off,
  // and the time must then be set.
  ASSERT_EQ(record.size(), 12u);
  EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + 4), (std::vector<unsigned char>{3, 0, 0, 0}));
  std::uint64_t time = 0;
  // Copied rather than cast, because offset 4 does not guarantee the alignment of a 64-bit number.
  std::memcpy(&time, record.data() + 4, 8);
  EXPECT_NE(time, 0u);
  EXPECT_EQ(scanned(L"HKLM_Run", L"Updater").flags & EntryFlag::disabled, EntryFlag::disabled);

  // The entry still carries its flags from before the Disable, so Enable has to go by the registry
  // and not by what the entry says.
  ASSERT_TRUE(act(updater, Action::Enable)) << message_;
  record = machineBytes(test::kApprovedRun, L"Updater");
  // Enable rewrites the record with state 2 and a zero time instead of removing it.
  EXPECT_EQ(record, (std::vector<unsigned char>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A user's value without a record: Enable has nothing to write.
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\Tools\\mine.exe"));
  ASSERT_TRUE(act(scanned(L"HKU_Run", L"Mine"), Action::Enable)) << message_;
  // Without a record the value is already on, so not even the key may be created.
  EXPECT_FALSE(regKeyExists(HKEY_USERS, userKey(test::kApprovedRun)));

  // A value found only set aside is brought back before Windows' record is written.
  ASSERT_TRUE(setUser(test::kRun + std::wstring(kAside), L"Old", L"C:\\Tools\\old.exe"));
  // The scan lists a value that exists only in the set-aside key under its normal source, which is
  // why HKU_Run finds it here.
  ASSERT_TRUE(act(scanned(L"HKU_Run", L"Old"), Action::Enable)) << message_;
  EXPECT_TRUE(userHas(test::kRun, L"Old"));
  // Moving the last value out also removes the set-aside key, so no empty key is left behind.
  EXPECT_FALSE(regKeyExists(HKEY_USERS, userKey(test::kRun + std::wstring(kAside))));

  // The source is known but the name is in neither the live nor the set-aside key, which gives the
  // message for a vanished entry.
  EXPECT_FALSE(act(loginEntry(L"HKLM_Run", L"", L"Missing"), Action::Disable));
  EXPECT_EQ(message_, kEntryGone);
}

TEST_F(LoginActionsTest, OtherRunValuesMoveIntoTheSetAsideKey) {
  // An expandable value is used because the move has to keep the type: stored as plain text,
  // %TEMP% would no longer be expanded.
  ASSERT_TRUE(setMachine(test::kRunOnce, L"Once", L"%TEMP%\\once.exe", REG_EXPAND_SZ));
  const Entry once = scanned(L"HKLM_RunOnce", L"Once");
  ASSERT_TRUE(act(once, Action::Disable)) << message_;
  // Unlike Run, RunOnce is switched off by taking the value out of the live key, so the key's own
  // reader no longer finds it.
  EXPECT_FALSE(machineHas(test::kRunOnce, L"Once"));
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(readRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce + std::wstring(kAside)), L"Once", type, bytes,
                           KEY_WOW64_64KEY));
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_TRUE(act(once, Action::Disable)) << message_;  // already off: nothing to do

  ASSERT_TRUE(act(once, Action::Enable)) << message_;
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce), L"Once", KEY_WOW64_64KEY), L"%TEMP%\\once.exe");
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce + std::wstring(kAside)), KEY_WOW64_64KEY));

  // A value that reappeared in the live key wins; the set-aside copy goes, its key stays while it
  // holds anything else.
  ASSERT_TRUE(setUser(test::kPolicyRun, L"P", L"C:\\live.exe"));
  ASSERT_TRUE(setUser(test::kPolicyRun + std::wstring(kAside), L"P", L"C:\\aside.exe"));
  ASSERT_TRUE(setUser(test::kPolicyRun + std::wstring(kAside), L"Q", L"C:\\q.exe"));
  // Both copies exist at this point. Overwriting the live one would undo whatever put it back, so
  // Enable only drops the older copy.
  ASSERT_TRUE(act(loginEntry(L"HKU_PolicyRun", user_.sid(), L"P"), Action::Enable)) << message_;
  EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kPolicyRun), L"P"), L"C:\\live.exe");
  EXPECT_FALSE(userHas(test::kPolicyRun + std::wstring(kAside), L"P"));
  EXPECT_TRUE(userHas(test::kPolicyRun + std::wstring(kAside), L"Q"));
  ASSERT_TRUE(act(loginEntry(L"HKU_PolicyRun", user_.sid(), L"Q"), Action::Disable)) << message_;  // only set aside
  EXPECT_TRUE(userHas(test::kPolicyRun + std::wstring(kAside), L"Q"));
}

TEST_F(LoginActionsTest, DeleteRunValuesBehindBackups) {
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(test::kRun), L"Wow", L"C:\\wow.exe", REG_SZ, KEY_WOW64_64KEY));
  // A record of the single byte 3 is enough to count as switched off: this value is one of the two
  // disabled backups counted below.
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun32), L"Wow", REG_BINARY, {3},
                          KEY_WOW64_64KEY));
  ASSERT_TRUE(act(scanned(L"HKLM_Run32", L"Wow"), Action::Delete)) << message_;
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, machineKey32(test::kRun), L"Wow", KEY_WOW64_64KEY));
  EXPECT_FALSE(machineHas(test::kApprovedRun32, L"Wow"));
  // The value and its StartupApproved record are both gone, yet they share one backup.
  EXPECT_EQ(AutorunBackupStore::list().size(), 1u);

  // A value both live and set aside loses both copies, each with a backup of its own.
  ASSERT_TRUE(setMachine(test::kRunOnce, L"Both", L"C:\\live.exe"));
  ASSERT_TRUE(setMachine(test::kRunOnce + std::wstring(kAside), L"Both", L"C:\\aside.exe"));
  ASSERT_TRUE(act(scanned(L"HKLM_RunOnce", L"Both"), Action::Delete)) << message_;
  // Both places must be emptied: if the set-aside copy stayed, the next scan would list the entry
  // again.
  EXPECT_FALSE(machineHas(test::kRunOnce, L"Both"));
  EXPECT_FALSE(machineHas(test::kRunOnce + std::wstring(kAside), L"Both"));
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce + std::wstring(kAside)), KEY_WOW64_64KEY));
  const auto backups = AutorunBackupStore::list();
  // One backup from the Run32 value plus two from Both, live and set aside, makes three.
  ASSERT_EQ(backups.size(), 3u);
  // The switched-off Run32 value and the set-aside copy come back switched off.
  EXPECT_EQ(std::count_if(backups.begin(), backups.end(),
                          [](const auto& b) { return (b.entry.flags & EntryFlag::disabled) != 0; }),
            2);
  // The two copies of Both have the same source and name, so each backup must find its own place
  // again, and restoring one must not sweep the other away.
  for (const auto& backup : backups) ASSERT_TRUE(AutorunBackupStore::restore(backup.id, message_)) << message_;
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce), L"Both", KEY_WOW64_64KEY), L"C:\\live.exe");
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kRunOnce + std::wstring(kAside)), L"Both", KEY_WOW64_64KEY),
            L"C:\\aside.exe");
}

TEST_F(LoginActionsTest, RestoringASwitchedOffValueSwitchesItOffAgain) {
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\mine.exe"));
  ASSERT_TRUE(act(scanned(L"HKU_Run", L"Mine"), Action::Disable)) << message_;
  ASSERT_TRUE(act(scanned(L"HKU_Run", L"Mine"), Action::Delete)) << message_;
  // Delete clears the record too, so the switched-off state seen after the restore can only have
  // come from the backup.
  EXPECT_FALSE(userHas(test::kApprovedRun, L"Mine"));
  const auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message_)) << message_;
  EXPECT_EQ(scanned(L"HKU_Run", L"Mine").flags & EntryFlag::disabled, EntryFlag::disabled);

  // RunOnce has no StartupApproved list: restoring it writes no record.
  Entry once = loginEntry(L"HKLM_RunOnce", L"", L"Once", EntryFlag::disabled);
  reapplySwitchedOff(once);
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun), KEY_WOW64_64KEY));
  Entry on = loginEntry(L"HKLM_Run", L"", L"On");
  // Here it is the other way round: Run has a list, but the entry is not flagged as disabled, so
  // again no key appears.
  reapplySwitchedOff(on);
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun), KEY_WOW64_64KEY));
}

TEST_F(LoginActionsTest, RunOnceExValues) {
  const std::wstring base = L"Microsoft\\Windows\\CurrentVersion\\RunOnceEx";
  // An entry's key is the section, then the value's name, with Depend between them for values in
  // that subkey: 0001\Depend\Setup is the value Setup in 0001\Depend.
  ASSERT_TRUE(setMachine(base + L"\\0001\\Depend", L"Setup", L"C:\\pre.dll"));
  ASSERT_TRUE(setMachine(base + L"\\0002", L"Depend\\Setup", L"C:\\odd.exe"));
  ASSERT_TRUE(setMachine(base + L"\\0002\\Depend", L"Setup", L"C:\\kept.dll"));
  const Entry first = loginEntry(L"HKLM_RunOnceEx", L"", L"0001\\Depend\\Setup", EntryFlag::fixedState);
  EXPECT_FALSE(act(first, Action::Disable));  // refused by the lock before the handler
  // Called directly, past the check of the fixed-state flag, to reach the handler's own refusal
  // and its text.
  EXPECT_FALSE(runOnceExAction(first, runOnceExSources()[0], Action::Disable, message_));
  EXPECT_EQ(message_, L"A RunOnceEx entry cannot be switched off: Delete keeps a backup that Restore puts back.");
  ASSERT_TRUE(act(first, Action::Delete)) << message_;
  EXPECT_FALSE(machineHas(base + L"\\0001\\Depend", L"Setup"));
  // Only the value goes. The key that held it stays even when that leaves it empty, unlike the
  // set-aside keys.
  EXPECT_TRUE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(base + L"\\0001\\Depend"), KEY_WOW64_64KEY));

  // A value named like the Depend path in the section itself is the one meant.
  ASSERT_TRUE(act(loginEntry(L"HKLM_RunOnceEx", L"", L"0002\\Depend\\Setup"), Action::Delete)) << message_;
  EXPECT_FALSE(machineHas(base + L"\\0002", L"Depend\\Setup"));
  EXPECT_TRUE(machineHas(base + L"\\0002\\Depend", L"Setup"));

  // A key needs text on both sides of a backslash. These are refused for their form, while the
  // well-formed 0003\x below is looked up and reported as gone.
  for (const wchar_t* key : {L"NoSlash", L"\\lead", L"trail\\"}) {
    EXPECT_FALSE(act(loginEntry(L"HKLM_RunOnceEx", L"", key), Action::Delete)) << key;
    EXPECT_EQ(message_, kNameDoesNotFit) << key;
  }
  EXPECT_FALSE(act(loginEntry(L"HKLM_RunOnceEx", L"", L"0003\\x"), Action::Delete));
  EXPECT_EQ(message_, kEntryGone);
}

TEST_F(LoginActionsTest, ProgramListItems) {
  // The real Windows folder is used because Windows' own program is recognised by its full path.
  const std::wstring windows = systemWindowsDirectory();
  const std::wstring userinit = windows + L"\\system32\\userinit.exe";
  // The list ends in a comma, and that comma has to survive the removal: what is left is
  // userinit.exe with its comma, not the bare path.
  ASSERT_TRUE(setMachine(test::kWinlogon, L"Userinit", userinit + L",C:\\x\\tool.exe,", REG_EXPAND_SZ));
  ASSERT_TRUE(act(scanned(L"Winlogon_Userinit", L"C:\\x\\tool.exe"), Action::Disable)) << message_;
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kWinlogon), L"Userinit", KEY_WOW64_64KEY), userinit + L",");
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  // The removed program goes into a twin value beside the live one, created with the live value's
  // type.
  ASSERT_TRUE(readRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kWinlogon), L"Corvantis.Disabled.Userinit", type, bytes,
                           KEY_WOW64_64KEY));
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kWinlogon), L"Corvantis.Disabled.Userinit", KEY_WOW64_64KEY),
            L"C:\\x\\tool.exe");

  // Windows' own program is never touched, flag or no flag.
  EXPECT_FALSE(act(loginEntry(L"Winlogon_Userinit", L"", windows + L"\\System32\\USERINIT.EXE"), Action::Delete));
  EXPECT_EQ(message_, kWindowsOwnSignIn);

  ASSERT_TRUE(setMachine(test::kWinlogon, L"Shell", L"C:\\Shells\\mine.exe"));
  // Disable would take out the only program in Shell. The check comes before the write, so the
  // value is unchanged afterwards.
  EXPECT_FALSE(act(scanned(L"Winlogon_Shell", L"C:\\Shells\\mine.exe"), Action::Disable));
  EXPECT_EQ(message_, L"Shell would be empty and nobody could sign in: Corvantis leaves its last program in place.");
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey(test::kWinlogon), L"Shell", KEY_WOW64_64KEY),
            L"C:\\Shells\\mine.exe");

  // A user's list may become empty: the value goes.
  ASSERT_TRUE(setUser(test::kWindows, L"Load", L"only.exe"));
  ASSERT_TRUE(act(scanned(L"HKU_WinLoad", L"only.exe"), Action::Disable)) << message_;
  // An emptied list is removed as a value and not stored as an empty text.
  EXPECT_FALSE(userHas(test::kWindows, L"Load"));
  // Enable with the live value gone: it comes back with the twin's type; the empty twin goes.
  ASSERT_TRUE(act(scanned(L"HKU_WinLoad", L"only.exe"), Action::Enable)) << message_;
  EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kWindows), L"Load"), L"only.exe");
  EXPECT_FALSE(userHas(test::kWindows, L"Corvantis.Disabled.Load"));
}

TEST_F(LoginActionsTest, ProgramListSeparators) {
  // The separator for the rewritten list is chosen from the old text: with spaces alone it stays a
  // space, and with a comma anywhere it becomes a comma, so a.exe,b.exe c.exe turns into
  // a.exe,c.exe.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"a.exe b.exe c.exe", L"a.exe c.exe"},
      {L"a.exe,b.exe c.exe", L"a.exe,c.exe"},
  };
  for (const auto& [before, after] : cases) {
    ASSERT_TRUE(setUser(test::kWindows, L"Run", before));
    ASSERT_TRUE(act(loginEntry(L"HKU_WinRun", user_.sid(), L"b.exe"), Action::Disable)) << message_;
    EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kWindows), L"Run"), after);
    EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Run"), L"b.exe");
    // Emptied between the cases so that each starts with nothing switched off. An empty text
    // counts as an empty list.
    ASSERT_TRUE(corvantis::test::setRegText(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Run", L""));
  }
}

TEST_F(LoginActionsTest, AListValueThatHoldsNoTextIsNeverRewritten) {
  ASSERT_TRUE(setUser(test::kWindows, L"Load", L"a.exe"));
  // Five bytes of binary data, an odd number that cannot be whole UTF-16 characters.
  const std::vector<unsigned char> binary{1, 2, 3, 4, 5};
  ASSERT_TRUE(setRegBytes(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Load", REG_BINARY, binary));
  // Disable changes two values, and the twin is the one that cannot be written. The live list must
  // still hold a.exe afterwards, or the program would be lost from both.
  EXPECT_FALSE(act(loginEntry(L"HKU_WinLoad", user_.sid(), L"a.exe"), Action::Disable));
  EXPECT_EQ(message_, L"The value Corvantis.Disabled.Load holds no text (registry type 3): Corvantis leaves it as it is.");
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(readRegBytes(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Load", type, bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(bytes, binary);
  EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kWindows), L"Load"), L"a.exe");

  // The same rule for the live value, here with a DWORD, which is registry type 4 where binary
  // data is type 3.
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, machineKey(test::kWinlogon), L"Userinit", 7, KEY_WOW64_64KEY));
  std::wstring message;
  // The editor is called directly with the first program list source, which is the Userinit one,
  // to try the restore into the live list.
  EXPECT_FALSE(editProgramList(programListSources()[0], loginEntry(L"Winlogon_Userinit", L"", L"x.exe"),
                               L"x.exe", ProgramListOp::restoreLive, message, 0));
  EXPECT_EQ(message, L"The value Userinit holds no text (registry type 4): Corvantis leaves it as it is.");
}

TEST_F(LoginActionsTest, DeleteAndRestoreAProgramListItem) {
  ASSERT_TRUE(setUser(test::kWindows, L"Load", L"a.exe b.exe"));
  ASSERT_TRUE(setUser(test::kWindows, L"Corvantis.Disabled.Load", L"c.exe"));
  // The program stands only in the twin, so Delete has to look there as well, and the backup
  // records that it was switched off.
  ASSERT_TRUE(act(scanned(L"HKU_WinLoad", L"c.exe"), Action::Delete)) << message_;
  EXPECT_FALSE(userHas(test::kWindows, L"Corvantis.Disabled.Load"));
  auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].entry.flags & EntryFlag::disabled, EntryFlag::disabled);

  // Back into the twin, as it was; a second time it is already there.
  ASSERT_TRUE(setUser(test::kWindows, L"Corvantis.Disabled.Load", L"c.exe"));
  // The copy already there is in the twin, but the message names Load, the list as the user knows
  // it. A refused restore keeps its backup, since the same id is used again below.
  EXPECT_FALSE(AutorunBackupStore::restore(backups[0].id, message_));
  EXPECT_EQ(message_, L"\"c.exe\" is in Load again: restoring would add it twice.");
  ASSERT_TRUE(corvantis::test::setRegText(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Load", L""));
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message_)) << message_;
  EXPECT_EQ(readRegText(HKEY_USERS, userKey(test::kWindows), L"Corvantis.Disabled.Load"), L"c.exe");

  // The backup text is well formed; it is the entry's source that does not belong to a program
  // list.
  EXPECT_FALSE(restoreListItem(loginEntry(L"HKLM_Run", L"", L"x"), listItemBackupText(L"x", 1), message_));
  EXPECT_EQ(message_, L"This backup does not belong to a program list.");
  // No hive is loaded for this SID, so there is nowhere to write. The refusal tells the user when
  // it can work.
  EXPECT_FALSE(restoreListItem(loginEntry(L"HKU_WinLoad", L"S-1-5-21-9-9-9-404", L"x"), L"x", message_));
  EXPECT_EQ(message_, L"That user's registry is not loaded: restore it while they are signed in.");
}

TEST(ProgramListTexts, BackupTextsAndJoins) {
  std::wstring item;
  // Preset to a value no case expects, so the checks show that the parser sets it.
  DWORD type = 9;
  // The item comes back without its outer spaces, and the type travels with it in the text.
  parseListItemBackup(listItemBackupText(L"  C:\\a.exe ", REG_EXPAND_SZ), item, type);
  EXPECT_EQ(item, L"C:\\a.exe");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // Text without the heading is taken whole as the item. Type 0 then stands for a type that is not
  // known.
  parseListItemBackup(L"plain item", item, type);
  EXPECT_EQ(item, L"plain item");
  EXPECT_EQ(type, 0u);
  // An unreadable type line does not cost the item: the type falls back to 0 and the third line is
  // still read.
  parseListItemBackup(L"Corvantis list item 1\nx\nC:\\b.exe", item, type);
  EXPECT_EQ(item, L"C:\\b.exe");
  EXPECT_EQ(type, 0u);
  // The last argument asks for a closing separator, as Userinit has. An empty list gets none, so
  // it stays recognisable as empty.
  EXPECT_EQ(joinProgramList({L"a", L"b"}, L",", true), L"a,b,");
  EXPECT_EQ(joinProgramList({}, L",", true), L"");
  std::vector<std::wstring> list{L"A.exe", L"b.exe", L"a.EXE"};
  // Comparison ignores case and outer spaces, and removal takes out each match: A.exe and a.EXE
  // both go, leaving b.exe.
  EXPECT_TRUE(listContains(list, L" a.exe "));
  EXPECT_TRUE(listRemove(list, L"a.exe"));
  EXPECT_EQ(list, std::vector<std::wstring>{L"b.exe"});
  // Text is stored as little-endian UTF-16 with its terminator, so two letters make six bytes.
  EXPECT_EQ(textValueData(L"ab", REG_SZ).data, (std::vector<unsigned char>{'a', 0, 'b', 0, 0, 0}));
}

TEST_F(LoginActionsTest, ActiveSetupComponents) {
  const std::wstring base = L"Microsoft\\Active Setup\\Installed Components\\";
  // The component is created under the 32-bit path, so each step below also checks that
  // ActiveSetup32 does not touch the 64-bit key.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"StubPath", L"C:\\c.exe", REG_EXPAND_SZ,
                         KEY_WOW64_64KEY));
  const Entry component = scanned(L"ActiveSetup32", L"{C}");
  ASSERT_TRUE(act(component, Action::Disable)) << message_;
  // A component is switched off by moving its StubPath to another value name in the same key; the
  // key and its other contents stay.
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"Corvantis.Disabled.StubPath",
                        KEY_WOW64_64KEY),
            L"C:\\c.exe");
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"StubPath", KEY_WOW64_64KEY));
  // Puts a new live command beside the set-aside one, as an installer might. As with the Run keys,
  // the live value wins.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"StubPath", L"C:\\new.exe", REG_SZ,
                         KEY_WOW64_64KEY));
  ASSERT_TRUE(act(component, Action::Enable)) << message_;  // both there: the set-aside copy goes
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"StubPath", KEY_WOW64_64KEY), L"C:\\new.exe");
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), L"Corvantis.Disabled.StubPath",
                              KEY_WOW64_64KEY));

  // A subkey is added because Delete removes the component's whole tree, and the backup has to
  // bring back more than the top key's values.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}\\Sub"), L"x", L"y", REG_SZ, KEY_WOW64_64KEY));
  ASSERT_TRUE(act(component, Action::Delete)) << message_;
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}"), KEY_WOW64_64KEY));
  const auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message_)) << message_;
  EXPECT_EQ(readRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{C}\\Sub"), L"x", KEY_WOW64_64KEY), L"y");

  EXPECT_FALSE(act(loginEntry(L"ActiveSetup", L"", L"{Gone}"), Action::Delete));
  EXPECT_EQ(message_, kEntryGone);
  // Zero for two reasons: a successful restore uses up its backup, and the failed Delete of a
  // component that does not exist must not leave one.
  EXPECT_EQ(AutorunBackupStore::list().size(), 0u);
  // The key becomes part of a registry path, so it has to be a single name: no slash of either
  // kind, not empty, not two dots, and at most the 255 characters Windows allows for a key name.
  for (const std::wstring& key : {std::wstring(256, L'k'), std::wstring(L"a\\b"), std::wstring(L"a/b"),
                                  std::wstring(L".."), std::wstring()}) {
    EXPECT_FALSE(act(loginEntry(L"ActiveSetup", L"", key), Action::Disable));
    EXPECT_EQ(message_, kNameDoesNotFit);
  }
  // A single dot passes the name check here and is then simply not found. The Startup folder
  // refuses it, because in a file path it would mean the folder itself.
  EXPECT_FALSE(act(loginEntry(L"ActiveSetup", L"", L"."), Action::Disable));
  EXPECT_EQ(message_, kEntryGone);
}

TEST_F(LoginActionsTest, PackagedAppStartupTasks) {
  const std::wstring tasks = classesKey(std::wstring(kAppModelPath) + L"\\SystemAppData\\Vendor.App_x\\");
  // States 2 and 1 are on and off, 0 can still be switched on, and 3 and 4 are refused as set by
  // policy.
  const std::pair<const wchar_t*, DWORD> states[] = {{L"On", 2}, {L"Off", 1}, {L"Zero", 0}, {L"Policy", 3}, {L"Forced", 4}};
  for (const auto& [task, state] : states) ASSERT_TRUE(setRegDword(HKEY_USERS, tasks + task, L"State", state));
  // State has the right name but eight bytes instead of four, and such a task is treated as if it
  // were not there.
  ASSERT_TRUE(setRegBytes(HKEY_USERS, tasks + L"Wide", L"State", REG_QWORD, std::vector<unsigned char>(8, 0)));
  // Gives 0 for anything that is not four bytes, so a missing value looks like state 0. The checks
  // below expect 1 and 2, which cannot come from that fallback.
  auto state = [&](const wchar_t* task) {
    DWORD type = 0;
    std::vector<unsigned char> bytes;
    readRegBytes(HKEY_USERS, tasks + task, L"State", type, bytes);
    DWORD value = 0;
    if (bytes.size() == 4) std::memcpy(&value, bytes.data(), 4);
    return value;
  };
  const std::wstring sid = user_.sid();
  ASSERT_TRUE(act(loginEntry(L"AppStartup", sid, L"Vendor.App_x\\On"), Action::Disable)) << message_;
  EXPECT_EQ(state(L"On"), 1u);
  ASSERT_TRUE(act(loginEntry(L"AppStartup", sid, L"Vendor.App_x\\Zero"), Action::Enable)) << message_;
  EXPECT_EQ(state(L"Zero"), 2u);
  // Switching a task on also writes this marker beside State.
  EXPECT_TRUE(regValueExists(HKEY_USERS, tasks + L"Zero", L"UserEnabledStartupOnce"));
  // Already off, so nothing is to be done and no marker may appear.
  ASSERT_TRUE(act(loginEntry(L"AppStartup", sid, L"Vendor.App_x\\Off"), Action::Disable)) << message_;
  EXPECT_FALSE(regValueExists(HKEY_USERS, tasks + L"Off", L"UserEnabledStartupOnce"));

  struct Case {
    const wchar_t* key;
    Action action;
    std::wstring message;
  };
  // The rows also show the order of the checks: Delete is refused with its own reason even for a
  // task that does not exist. A key must be a package family containing an underscore, one
  // backslash, and a task name that is neither empty nor two dots.
  const Case cases[] = {
      {L"Vendor.App_x\\Policy", Action::Enable, L"Group Policy controls this startup task."},
      {L"Vendor.App_x\\Forced", Action::Disable, L"Group Policy controls this startup task."},
      {L"Vendor.App_x\\Wide", Action::Disable, kEntryGone},
      {L"Vendor.App_x\\Missing", Action::Disable, kEntryGone},
      {L"Vendor.App_x\\Missing", Action::Delete, L"A Store app's startup task goes away when the app is uninstalled."},
      {L"Family\\Task", Action::Disable, kNameDoesNotFit},
      {L"_x\\a\\b", Action::Disable, kNameDoesNotFit},
      {L"\\Task", Action::Disable, kNameDoesNotFit},
      {L"Family_x\\", Action::Disable, kNameDoesNotFit},
      {L"F_x\\..", Action::Disable, kNameDoesNotFit},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(startupTaskAction(loginEntry(L"AppStartup", sid, c.key), c.action, message_)) << c.key;
    EXPECT_EQ(message_, c.message) << c.key;
  }
  // The characters are all allowed; it is the length that fails. The task name alone has 509,
  // beyond the 255 of a registry key name, and the whole key has 513.
  EXPECT_FALSE(startupTaskAction(loginEntry(L"AppStartup", sid, L"F_x\\" + std::wstring(509, L't')), Action::Disable,
                                 message_));
  EXPECT_EQ(message_, kNameDoesNotFit);
}

TEST_F(LoginActionsTest, StartupFolderFiles) {
  // The bytes are not a real shortcut, so the scan has to list a file it cannot resolve.
  ASSERT_TRUE(writeFileBytes(common_.child(L"Tool.lnk"), "link bytes"));
  const Entry tool = scanned(L"Startup_All", L"Tool.lnk");
  ASSERT_TRUE(act(tool, Action::Enable)) << message_;  // no record: nothing written
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedFolder), KEY_WOW64_64KEY));
  ASSERT_TRUE(act(tool, Action::Disable)) << message_;
  EXPECT_EQ(machineBytes(test::kApprovedFolder, L"Tool.lnk")[0], 3);
  // Disable leaves the file where it is; only the record in StartupApproved says it is off.
  EXPECT_EQ(GetFileAttributesW(common_.child(L"Tool.lnk").c_str()) != INVALID_FILE_ATTRIBUTES, true);

  // Windows refuses to delete a read-only file, so the handler has to deal with the attribute
  // first.
  ASSERT_TRUE(SetFileAttributesW(common_.child(L"Tool.lnk").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(act(scanned(L"Startup_All", L"Tool.lnk"), Action::Delete)) << message_;
  EXPECT_EQ(GetFileAttributesW(common_.child(L"Tool.lnk").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(machineHas(test::kApprovedFolder, L"Tool.lnk"));
  const auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message_)) << message_;
  EXPECT_EQ(corvantis::test::readFileBytes(common_.child(L"Tool.lnk")), "link bytes");
  // The record was deleted with the file, so the restore has to write it again from the flag in
  // the backup.
  EXPECT_EQ(scanned(L"Startup_All", L"Tool.lnk").flags & EntryFlag::disabled, EntryFlag::disabled);

  // A folder with a shortcut's name is not a startup file, and both actions must answer as they do
  // for a name that is not there.
  ASSERT_TRUE(CreateDirectoryW(common_.child(L"Folder.lnk").c_str(), nullptr));
  for (Action action : {Action::Disable, Action::Delete}) {
    EXPECT_FALSE(act(loginEntry(L"Startup_All", L"", L"Folder.lnk"), action));
    EXPECT_EQ(message_, kEntryGone);
    EXPECT_FALSE(act(loginEntry(L"Startup_All", L"", L"Gone.lnk"), action));
    EXPECT_EQ(message_, kEntryGone);
  }
  // The key is joined to the folder's path, so it must be a plain file name. A colon would address
  // an alternate stream, a backslash or two dots would leave the folder, and 256 characters is one
  // more than a name may have.
  for (const std::wstring& key : {std::wstring(L"."), std::wstring(L".."), std::wstring(L"a:b"), std::wstring(L"a\x01"),
                                  std::wstring(256, L'n'), std::wstring(L"a\\b"), std::wstring()}) {
    EXPECT_FALSE(act(loginEntry(L"Startup_All", L"", key), Action::Disable));
    EXPECT_EQ(message_, kNameDoesNotFit);
  }
}

TEST_F(LoginActionsTest, AUsersStartupFileWithAnotherNameIsNotDeleted) {
  const std::wstring file = user_.startupFolder() + L"\\Mine.bat";
  ASSERT_TRUE(writeFileBytes(file, "@echo off\r\n"));
  corvantis::test::TempFolder elsewhere(L"cvt-elsewhere");
  // A hard link needs both names on one volume, so the temp folder and the user's Startup folder
  // have to share one.
  ASSERT_TRUE(CreateHardLinkW(elsewhere.child(L"other.bat").c_str(), file.c_str(), nullptr));
  const Entry mine = scanned(L"Startup_User", L"Mine.bat");
  EXPECT_FALSE(act(mine, Action::Delete));
  EXPECT_EQ(message_,
            L"This file has more than one name (a hard link): Corvantis does not back it up or delete it for the user.");
  EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  // The refusal comes before the backup is made, so nothing is left in the store.
  EXPECT_TRUE(AutorunBackupStore::list().empty());

  // With the second name gone the same entry can be deleted, which shows that the link count was
  // the only obstacle.
  ASSERT_TRUE(DeleteFileW(elsewhere.child(L"other.bat").c_str()));
  ASSERT_TRUE(act(mine, Action::Delete)) << message_;
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LoginActionsTest, AUserStartupFolderElsewhereIsRefused) {
  // The folder is passed in directly, so the test can offer places a fixture user's registry would
  // not name. A network path is refused by its form, before any attempt to open it.
  EXPECT_FALSE(startupFileAction(loginEntry(L"Startup_User", user_.sid(), L"x.lnk"), L"\\\\server\\share\\Startup", true,
                                 Action::Disable, message_));
  EXPECT_EQ(message_, L"The Startup folder is on another computer: Corvantis does not open it.");
  EXPECT_FALSE(startupFileAction(loginEntry(L"Startup_User", user_.sid(), L"x.lnk"), L"", true, Action::Delete, message_));
  EXPECT_EQ(message_, L"The Startup folder cannot be found.");
  corvantis::test::TempFolder elsewhere(L"cvt-elsewhere");
  // The file really exists in this folder, so the refusal is about where the folder lies and not
  // about a missing file.
  ASSERT_TRUE(writeFileBytes(elsewhere.child(L"x.lnk"), "x"));
  EXPECT_FALSE(startupFileAction(loginEntry(L"Startup_User", user_.sid(), L"x.lnk"), elsewhere.path(), true,
                                 Action::Delete, message_));
  // Only a fixed part of the message is compared, because the rest depends on the machine's paths.
  EXPECT_NE(message_.find(L"is neither in"), std::wstring::npos) << message_;
  EXPECT_NE(GetFileAttributesW(elsewhere.child(L"x.lnk").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LoginActionsTest, AWriteNeverFollowsALinkInTheUsersHive) {
  // The user's StartupApproved key is a registry link to a machine key: the record is not written
  // through it.
  const std::wstring explorer = userKey(L"Microsoft\\Windows\\CurrentVersion\\Explorer");
  ASSERT_TRUE(corvantis::test::createRegKey(HKEY_USERS, explorer));
  ASSERT_TRUE(corvantis::test::createRegKey(HKEY_LOCAL_MACHINE, machineKey(L"Target"), KEY_WOW64_64KEY));
  RegKey parent;
  // Stays open to the end of the test, because the link is both made and removed through this
  // parent key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, explorer.c_str(), 0, KEY_ALL_ACCESS, parent.put()), ERROR_SUCCESS);
  // A link's target is a kernel path, so the machine hive is written as \Registry\Machine.
  ASSERT_TRUE(corvantis::test::makeRegistryLink(parent.get(), L"StartupApproved",
                                                L"\\Registry\\Machine\\" + machineKey(L"Target")));
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\mine.exe"));
  // The value itself is real and the entry is valid, so what fails is the write of the record
  // below the linked key.
  EXPECT_FALSE(act(loginEntry(L"HKU_Run", user_.sid(), L"Mine"), Action::Disable));
  EXPECT_EQ(message_, refusedText(ERROR_CANT_ACCESS_FILE));
  // Had the write gone through the link, a Run key would now exist below Target.
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, machineKey(L"Target\\Run"), KEY_WOW64_64KEY));
  // The link has to be removed as a link, since opening its name in the usual way leads to the
  // target. This comes before the fixture clears the user's keys.
  corvantis::test::deleteRegistryLink(parent.get(), L"StartupApproved");
}

}  // namespace
}  // namespace corvantis::autostart
