// Restore and fresh start: the safety backup, the files written, the roll-back when a write fails,
// what is reloaded and in which order, the Telegram notices, and the service's owner check.
#include "host/restore.h"

#include <gtest/gtest.h>

#include "config/rules_file.h"
#include "config/secret_text.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/registry_texts.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::writeFileBytes;

// A SHA-256 in hex has 64 digits, and both a and b are hex digits, so these are two distinct,
// well-formed hashes.
const std::wstring kHashA(64, L'a');
const std::wstring kHashB(64, L'b');

// Builds one rules.tsv line of five tab-separated columns: the word trust, the hash, an empty
// column, the path and an empty last column, closed by CRLF.
std::string ruleLine(const std::wstring& sha256, const std::wstring& path) {
  return "trust\t" + toUtf8(sha256) + "\t\t" + toUtf8(path) + "\t\r\n";
}

// Each test gets its own data folder, and the hooks only write down what they were asked to do, so
// a test can compare the whole sequence of calls with an expected list. The backups folder is not
// created here; a test that puts a file into it by hand must create it first.
class RestoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths, config and rules below are initialised from
  // data.path(), and members are built in declaration order and destroyed in reverse.
  test::ScopedDataDir data;
  std::wstring settingsPath = data.path() + L"\\settings.ini";
  std::wstring rulesPath = data.path() + L"\\rules.tsv";
  std::wstring folder = data.path() + L"\\backups";
  Config config{settingsPath};
  RuleStore rules{data.path()};
  RestoreTarget target;
  RestoreHooks hooks;
  // One entry per hook call, in call order, so comparing the vector checks both which hooks ran
  // and their sequence.
  std::vector<std::string> calls;
  // The bool is the force argument the notice was posted with.
  std::vector<std::pair<Notice, bool>> posted;
  // What the data files held when a notice was posted.
  std::vector<std::string> rulesWhenPosted;

  void SetUp() override {
    target.dataFolder = data.path();
    config.load(true);
    rules.load();
    // Turns a label into a hook that appends it to calls. The inner lambda keeps the bare pointer,
    // which is fine for string literals because they live as long as the program.
    auto record = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    hooks.enforceWatchdogTraining = record("watchdog");
    hooks.postNotice = [this](const Notice& notice, bool force) {
      calls.push_back("post " + toUtf8(notice.key));
      posted.emplace_back(notice, force);
      // Reads the file at the moment of posting, which lets a test tell whether the rules had
      // already been replaced by then.
      rulesWhenPosted.push_back(readFileBytes(rulesPath));
      return true;
    };
    // Reports an idle notifier at once and records the time limit, so a limit of 4000 shows up as
    // "wait 4000" without any delay.
    hooks.waitNotifierIdle = [this](std::uint32_t ms) {
      calls.push_back("wait " + std::to_string(ms));
      return true;
    };
    hooks.refreshVirusTotalQuota = record("quota");
    hooks.reapplyRules = record("reapply");
    hooks.applyFileOptions = [this](const Settings&) { calls.push_back("files"); };
    // The entry depends on the settings handed over, so it also shows whether Telegram was on in
    // the settings being applied.
    hooks.configureNotifier = [this](const Settings& s) { calls.push_back(s.telegramEnabled ? "notifier on" : "notifier off"); };
    hooks.pruneBackups = record("prune");
    hooks.applyUpdateChecks = record("updates");
    hooks.settingsChanged = record("settingsChanged");
    hooks.rulesChanged = record("rulesChanged");
    hooks.backupsChanged = record("backupsChanged");
  }

  // Saves the present settings and rules as a backup and returns its name.
  std::wstring backUpNow() {
    // The backup is made from the files in the data folder, so settings changed in memory have to
    // be saved first. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(config.save());
    std::wstring name;
    EXPECT_EQ(Backups::backUp(data.path(), folder, name), L"");
    return name;
  }

  // Writes the file and loads it again, so that the disk and the rule store agree before a restore
  // starts.
  void setRules(const std::string& text) {
    ASSERT_TRUE(writeFileBytes(rulesPath, text));
    ASSERT_TRUE(rules.load());
  }

  std::vector<std::wstring> ruleHashes() const {
    std::vector<std::wstring> hashes;
    for (const Rule& rule : rules.listOfKind(ListKind::Trust)) hashes.push_back(rule.sha256);
    return hashes;
  }

  // The safety backup: the one backup whose note begins with "Before".
  std::wstring safetyBackup() const {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Backups from backUpNow() are made without such a note and are passed over; with no match the
    // result is an empty name.
    for (const auto& [name, note] : Backups::readNotes(folder)) {
      if (note.rfind(L"Before", 0) == 0) return name;
    }
    return {};
  }

  // The reload sequence shared by successful and failed restores. "watchdog" is left out because
  // its place varies, and "notifier off" fits because Telegram is off after the restore in the
  // tests that use this list.
  const std::vector<std::string> kReload = {"quota",   "reapply",         "files",        "notifier off",
                                            "prune",   "updates",         "settingsChanged", "rulesChanged",
                                            "backupsChanged"};
};

TEST_F(RestoreTest, RestoresABackupAndKeepsThePresentUpdateChoiceAndFolder) {
  config.settings.theme = 2;
  config.settings.chatId = L"111";
  config.settings.updateCheck = 1;
  config.settings.notifyBackups = true;
  setRules(ruleLine(kHashA, L"C:\\a.exe"));
  const std::wstring saved = backUpNow();

  // These changes stay in memory. The safety backup can hold ChatId=222, as checked below, only if
  // the restore saves the settings before backing them up.
  config.settings.theme = 1;
  config.settings.chatId = L"222";
  config.settings.updateCheck = 2;
  // Set after the backup was made, so the backup does not carry this value and finding it after
  // the restore proves that the present folder was kept.
  config.settings.backupFolder = folder;
  setRules(ruleLine(kHashB, L"C:\\b.exe"));

  std::wstring message;
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, saved, message)) << message;
  const std::wstring safety = safetyBackup();
  ASSERT_FALSE(safety.empty());
  EXPECT_NE(safety, saved);
  EXPECT_EQ(Backups::readNotes(folder).at(safety), L"Before restoring " + saved);
  EXPECT_EQ(message, L"Restored settings and rules from " + saved + L" (the previous ones are in " + folder + L"\\" +
                         safety + L")");

  EXPECT_EQ(config.settings.theme, 2);
  EXPECT_EQ(config.settings.chatId, L"111");
  EXPECT_EQ(config.settings.updateCheck, 2);       // the present choice
  EXPECT_EQ(config.settings.backupFolder, folder);  // the present folder
  EXPECT_EQ(ruleHashes(), std::vector<std::wstring>{kHashA});

  // The safety backup holds what was there before.
  BackupContents before;
  ASSERT_EQ(Backups::read(folder, safety, before), L"");
  // In the backup contents entry 0 is settings.ini and entry 1 is rules.tsv.
  EXPECT_EQ(before.files.at(1).second, ruleLine(kHashB, L"C:\\b.exe"));
  EXPECT_NE(before.files.at(0).second.find("ChatId=222"), std::string::npos);

  std::vector<std::string> expected = kReload;
  // In a plain restore the watchdog step comes first and the notice last, after the notifier has
  // been given the restored settings.
  expected.insert(expected.begin(), "watchdog");
  expected.push_back("post restore:" + toUtf8(saved));
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].second);
}

TEST_F(RestoreTest, NoNoticeWhenTheRestoredSettingsSwitchItOff) {
  config.settings.notifyBackups = false;
  const std::wstring saved = backUpNow();
  // The backup holds false and memory now holds true. No notice may go out, which shows that the
  // restored value decides and not the one in force when the restore began.
  config.settings.notifyBackups = true;
  std::wstring message;
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, saved, message)) << message;
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(config.settings.notifyBackups);
}

TEST_F(RestoreTest, BackupWithoutRulesLeavesNoRules) {
  ASSERT_TRUE(config.save());
  // Makes sure the backup is taken with no rules.tsv present; backing up must still succeed.
  DeleteFileW(rulesPath.c_str());
  std::wstring name;
  ASSERT_EQ(Backups::backUp(data.path(), folder, name), L"");
  setRules(ruleLine(kHashA, L"C:\\a.exe"));
  std::wstring message;
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, name, message)) << message;
  // The file is not removed: it is written with the text of an empty rule list, and the rule set
  // above is gone.
  EXPECT_EQ(readFileBytes(rulesPath), framedFileText(kRulesFileEnds, ""));
  EXPECT_TRUE(ruleHashes().empty());
}

TEST_F(RestoreTest, FreshStartResetsEverythingButTheUpdateChoiceAndFolder) {
  config.settings.theme = 2;
  config.settings.updateCheck = 2;
  config.settings.backupFolder = folder;
  config.settings.backupKeepCount = 3;
  // Telegram is on before the reset and off after it, which is why the order of notice and reload
  // matters in this test.
  config.settings.telegramEnabled = true;
  config.settings.botToken = L"123:token";
  config.settings.chatId = L"42";
  setRules(ruleLine(kHashA, L"C:\\a.exe"));

  std::wstring message;
  // No file of this name exists in the backup folder; the name alone selects the fresh start.
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, L"corvantis-backup-FACTORY.json", message)) << message;
  const std::wstring safety = safetyBackup();
  ASSERT_FALSE(safety.empty());
  EXPECT_EQ(Backups::readNotes(folder).at(safety), L"Before the fresh start");
  EXPECT_EQ(message, L"Fresh start: every rule deleted and every setting reset (the previous ones are in " + folder +
                         L"\\" + safety + L")");

  Settings defaults;
  EXPECT_EQ(config.settings.updateCheck, 2);
  EXPECT_EQ(config.settings.backupFolder, folder);
  EXPECT_EQ(config.settings.theme, defaults.theme);
  EXPECT_EQ(config.settings.backupKeepCount, defaults.backupKeepCount);
  EXPECT_FALSE(config.settings.telegramEnabled);
  EXPECT_EQ(config.settings.botToken, L"");
  EXPECT_EQ(readFileBytes(rulesPath), framedFileText(kRulesFileEnds, ""));
  EXPECT_TRUE(ruleHashes().empty());
  // The defaults now in use were written out.
  Config reread(settingsPath);
  // A second Config reads the file from disk, so these checks do not depend on what the first one
  // holds in memory.
  ASSERT_TRUE(reread.load(false));
  EXPECT_EQ(reread.settings.theme, defaults.theme);
  EXPECT_EQ(reread.settings.updateCheck, 2);

  // The notice goes out after the reset happened, while the notifier still has the old settings,
  // and the reload waits until it has left.
  std::vector<std::string> expected = {"post restore:factory", "wait 4000", "watchdog"};
  expected.insert(expected.end(), kReload.begin(), kReload.end());
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(posted.size(), 1u);
  // The notice of a fresh start is forced, unlike that of a plain restore.
  EXPECT_TRUE(posted[0].second);
  // The first field names the safety backup, so the reader of the notice knows where the old state
  // is.
  EXPECT_EQ(posted[0].first.fields.at(0).value, safety);
  EXPECT_EQ(rulesWhenPosted.at(0), "");
}

// A fresh start that fails to replace the files must not tell Telegram that everything was reset.
TEST_F(RestoreTest, FailedFreshStartRollsBackAndSendsNoNotice) {
  config.settings.theme = 2;
  ASSERT_TRUE(config.save());
  // Taken after the save, so the bytes can be compared with the file once the roll-back is done.
  const std::string settingsBefore = readFileBytes(settingsPath);
  const std::string rulesBefore = ruleLine(kHashA, L"C:\\a.exe");
  setRules(rulesBefore);

  // rules.tsv stays readable but cannot be replaced while this handle is open without delete sharing.
  Handle lock(CreateFileW(rulesPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock.valid());
  std::wstring message;
  EXPECT_FALSE(restoreFromBackup(config, rules, target, hooks, Backups::kFactoryName, message));
  lock.reset();

  // Only the beginning is compared, because the text after the colon is the reason for the failure
  // and is not fixed by the test.
  EXPECT_EQ(message.rfind(L"Nothing was restored. Cannot write " + rulesPath + L": ", 0), 0u) << message;
  EXPECT_EQ(readFileBytes(settingsPath), settingsBefore);
  EXPECT_EQ(readFileBytes(rulesPath), rulesBefore);
  EXPECT_EQ(config.settings.theme, 2);
  EXPECT_EQ(ruleHashes(), std::vector<std::wstring>{kHashA});
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(safetyBackup().empty());  // the safety backup stays
  // The hooks run even though nothing was restored, but the list has neither a post nor a wait
  // entry.
  std::vector<std::string> expected = {"watchdog"};
  expected.insert(expected.end(), kReload.begin(), kReload.end());
  EXPECT_EQ(calls, expected);
}

TEST_F(RestoreTest, FileStepDeletesASettingsFileThatWasNotThere) {
  DeleteFileW(settingsPath.c_str());
  setRules(ruleLine(kHashA, L"C:\\a.exe"));
  Handle lock(CreateFileW(rulesPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock.valid());
  BackupContents contents;
  // The contents name only settings.ini, yet the expected error is about rules.tsv: the restore
  // replaces that file as well when the backup has none.
  contents.files.push_back({L"settings.ini", "[General]\r\n"});
  std::wstring error = Backups::restore(data.path(), contents);
  lock.reset();
  EXPECT_EQ(error.rfind(L"Nothing was restored. Cannot write " + rulesPath, 0), 0u) << error;
  // The state before was "no settings.ini", so rolling back means that no such file may remain,
  // not even an empty one.
  EXPECT_EQ(GetFileAttributesW(settingsPath.c_str()), INVALID_FILE_ATTRIBUTES);

  // Nothing is written when a present file cannot be read first.
  ASSERT_TRUE(writeFileBytes(settingsPath, "old"));
  // Share mode 0 refuses every other open, including for reading. The earlier handle allowed
  // reading and blocked only the replacement, so this one makes the restore fail a step sooner.
  Handle exclusive(CreateFileW(rulesPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(exclusive.valid());
  error = Backups::restore(data.path(), contents);
  exclusive.reset();
  EXPECT_EQ(error.rfind(L"Nothing was restored: " + rulesPath + L" could not be read first (", 0), 0u) << error;
  EXPECT_EQ(readFileBytes(settingsPath), "old");
}

TEST_F(RestoreTest, DamagedBackupChangesNothing) {
  ASSERT_TRUE(config.save());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring name = L"corvantis-backup-broken.json";
  // Valid JSON, but the marker is a string and there is no files entry; the last test uses the
  // number 1 together with files and is accepted.
  ASSERT_TRUE(writeFileBytes(folder + L"\\" + name, "{\"corvantis_backup\": \"1\"}"));
  const std::string settingsBefore = readFileBytes(settingsPath);
  std::wstring message;
  EXPECT_FALSE(restoreFromBackup(config, rules, target, hooks, name, message));
  EXPECT_EQ(message, name + L" is not a Corvantis backup.");
  EXPECT_EQ(Backups::scan(folder).size(), 1u);  // no safety backup
  EXPECT_EQ(readFileBytes(settingsPath), settingsBefore);
  // The backup is rejected before any hook runs, so not even the watchdog step is recorded.
  EXPECT_TRUE(calls.empty());
}

TEST_F(RestoreTest, UnavailableBackupFolderRestoresNothing) {
  const std::wstring file = data.path() + L"\\a-file";
  ASSERT_TRUE(writeFileBytes(file, "x"));
  // The path exists but is a plain file, so it can serve neither for writing the safety backup nor
  // for reading a backup.
  config.settings.backupFolder = file;
  std::wstring message;
  EXPECT_FALSE(restoreFromBackup(config, rules, target, hooks, Backups::kFactoryName, message));
  EXPECT_EQ(message, L"Nothing was restored: the current settings could not be backed up first. The backup folder " +
                         file + L" is not available.");
  // A named backup is read before the safety backup is attempted, hence a different message for
  // the same unusable folder.
  EXPECT_FALSE(restoreFromBackup(config, rules, target, hooks, L"corvantis-backup-x.json", message));
  EXPECT_EQ(message.rfind(L"Cannot read " + file + L"\\corvantis-backup-x.json: ", 0), 0u) << message;
  EXPECT_TRUE(posted.empty());
}

TEST_F(RestoreTest, StandaloneWindowMustSaveFirst) {
  Config broken(data.path());  // a folder is no file: saving fails
  std::wstring message;
  EXPECT_FALSE(restoreFromBackup(broken, rules, target, hooks, Backups::kFactoryName, message));
  EXPECT_EQ(message, L"Nothing was restored: the current settings could not be saved first. " + broken.lastError);
  EXPECT_TRUE(Backups::scan(folder).empty());
}

// In the service the settings file is read again instead of saved, and only a backup in a folder
// and a file of SYSTEM or Administrators is taken (tested through the owner seam: Wine has no
// real owners).
TEST_F(RestoreTest, ServiceReadsSettingsAgainAndRestoresOnlyTrustedBackups) {
  config.settings.chatId = L"on disk";
  const std::wstring saved = backUpNow();
  // Disk and memory now differ, so the value found after the call tells whether the file was read
  // again or overwritten.
  config.settings.chatId = L"only in memory";

  target.inService = true;
  bool trusted = false;
  // Captures trusted by reference, so changing the variable later changes the answer without
  // setting the hook again.
  target.ownerTest = [&trusted](HANDLE) { return trusted; };
  std::wstring message;
  EXPECT_FALSE(restoreFromBackup(config, rules, target, hooks, saved, message));
  EXPECT_NE(message.find(L"is not owned by SYSTEM or Administrators"), std::wstring::npos) << message;
  EXPECT_EQ(config.settings.chatId, L"on disk");  // read again, never saved
  EXPECT_EQ(Backups::scan(folder).size(), 1u);    // no safety backup
  // The watchdog step follows the second reading of the settings, so it is recorded although the
  // backup is then refused.
  EXPECT_EQ(calls, std::vector<std::string>{"watchdog"});

  trusted = true;
  calls.clear();
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, saved, message)) << message;
  EXPECT_EQ(calls.front(), "watchdog");
  // One call belongs to the settings read again at the start and one to the restored settings.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "watchdog"), 2);
}

// A backup from before secrets were protected never puts them into settings.ini in the clear.
TEST_F(RestoreTest, PlainSecretsOfAnOldBackupAreStoredProtected) {
  const std::string plain = "vt-plain-key-0123456789";
  // The key stands in the backup as readable text, as the settings file inside it would have held
  // it.
  const std::string settings = "[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=" + plain + "\r\n";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring name = L"corvantis-backup-old.json";
  ASSERT_TRUE(writeFileBytes(folder + L"\\" + name, "{\"corvantis_backup\": 1, \"files\": {\"settings.ini\": "
                                                    "{\"base64\": \"" + base64Encode(settings) + "\"}}}"));
  std::wstring message;
  ASSERT_TRUE(restoreFromBackup(config, rules, target, hooks, name, message)) << message;
  EXPECT_EQ(readFileBytes(settingsPath).find(plain), std::string::npos);
  // Together with the check above this shows that the key is stored in another form but not lost:
  // loading gives back the same text.
  EXPECT_EQ(config.settings.virusTotalKey, fromUtf8(plain));
}

}  // namespace
}  // namespace corvantis
