// Config: load, merge-on-save, the published snapshot, and the settings text of a restore.
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "config/secret_text.h"
#include "config/settings_test_support.h"
#include "core/log.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::contains;
using test::fileIndex;
using test::fileText;
using test::logLinesWith;
using test::readFileBytes;
using test::utf16le;
using test::writeFileBytes;

// Drives Config against real files in a data folder and judges it by what lands on disk and what a
// second Config reads back. The usual round is to put bytes at path, load, change fields of
// settings, save, then compare the file's text, its identity or a fresh load. A Config acts as the
// service when secretsPath is set before load, and hands its bytes to a callback when writer is
// set. Log checks compare counts from before and after, because the log is shared by the tests of
// one process. The backupSection cases need no file and compare the resulting text directly.
class ConfigTest : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from data.path().
  test::ScopedDataDir data;
  std::wstring path = data.path() + L"\\settings.ini";
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndFirstSaveWritesEveryKey) {
  Config config(path);
  // Counted before load, so that the later comparison shows that a missing file adds no line to
  // the log.
  std::size_t linesBefore = Log::instance().snapshot().size();
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.readFailed);
  EXPECT_FALSE(config.damaged);
  EXPECT_EQ(Log::instance().snapshot().size(), linesBefore);  // no message
  EXPECT_EQ(Settings::matchingMode(*config.current()), ProtectionMode::Normal);

  config.settings.extensionSets = {{L"Scripts", {L".js"}}};
  ASSERT_TRUE(config.save());
  std::string bytes = readFileBytes(path);
  ASSERT_FALSE(bytes.empty());
  // FF FE is the UTF-16LE byte order mark. Text that is wholly ASCII has to be stored in single
  // bytes, which the loop below checks byte by byte.
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE");
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80u);

  IniDocument document = Config::parseIni(bytes);
  std::vector<std::wstring> headers;
  std::wstring lastGeneralKey;
  for (const IniEntry& e : document.entries) {
    if (e.type == kIniHeader) headers.push_back(e.section);
    // Overwritten at each key line of the section, so after the loop it holds the last one.
    if (e.type == kIniKeyLine && e.section == L"General") lastGeneralKey = e.line;
  }
  // Compares order as well as content: a section that is added, dropped or moved in the written
  // file has to be changed here too.
  EXPECT_EQ(headers, (std::vector<std::wstring>{L"General", L"Updates", L"Monitoring", L"Suspend", L"Reputation",
                                                L"View", L"Files", L"Autoruns", L"ExtensionSets", L"Activity",
                                                L"Backup", L"Telegram", L"Window"}));
  EXPECT_EQ(lastGeneralKey, L"TextEscaped=1");
  // Every line ends in CR LF.
  std::size_t lf = 0, crlf = 0;
  // Counts line feeds, and those with a carriage return right before them; equal counts mean that
  // no line feed stands alone. The i > 0 test keeps the look back inside the string.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++lf;
      if (i > 0 && bytes[i - 1] == '\r') ++crlf;
    }
  }
  EXPECT_EQ(lf, crlf);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// In the service the secrets live in a file of their own: settings.ini, which every user may read,
// says only that one is set; backups of settings.ini carry none.
TEST_F(ConfigTest, TheServiceKeepsSecretsInAFileOfItsOwn) {
  const std::wstring secrets = data.path() + L"\\secrets.ini";
  const std::wstring key(64, L'b');
  {
    Config service(path);
    // Has to be set before load, because load decides where secrets are read from. The Config
    // named window below leaves it empty and gets no key from the same settings.ini.
    service.secretsPath = secrets;
    ASSERT_TRUE(service.load(true));
    service.settings.virusTotalKey = key;
    service.settings.botToken = L"123:token";
    ASSERT_TRUE(service.save());
  }
  const std::string shared = readFileBytes(path);
  EXPECT_EQ(shared.find(toUtf8(key)), std::string::npos);
  EXPECT_EQ(shared.find("123:token"), std::string::npos);
  EXPECT_EQ(shared.find("dpapi:"), std::string::npos) << "not even in protected form";
  EXPECT_NE(shared.find(toUtf8(std::wstring(L"VirusTotalKey=") + kSecretHeldMark)), std::string::npos);
  const std::string held = readFileBytes(secrets);
  EXPECT_NE(held.find("dpapi:"), std::string::npos);
  EXPECT_EQ(held.find(toUtf8(key)), std::string::npos);
  EXPECT_EQ(Config::backupSection(shared, Settings()).find("dpapi:"), std::string::npos);

  // The service reads them back; a reader of settings.ini alone learns only that they are set.
  Config again(path);
  again.secretsPath = secrets;
  ASSERT_TRUE(again.load(true));
  EXPECT_EQ(again.settings.virusTotalKey, key);
  EXPECT_EQ(again.settings.botToken, L"123:token");
  EXPECT_FALSE(again.secretsInClear);
  ASSERT_TRUE(again.save());
  EXPECT_EQ(readFileBytes(secrets), held) << "unchanged secrets are not written again";
  // Without secretsPath the mark must not be taken for a value: the key reads as empty, not as the
  // text of the mark.
  Config window(path);
  ASSERT_TRUE(window.load(true));
  EXPECT_TRUE(window.settings.virusTotalKey.empty());

  // A secret found in settings.ini (an older file, a restored backup) is used and moved.
  std::string older = shared;
  const std::string mark = toUtf8(std::wstring(L"BotToken=") + kSecretHeldMark);
  // Only the BotToken mark is replaced. The mark of VirusTotalKey stays, so that key still has to
  // come from the secrets file, which the last load of this part checks.
  older.replace(older.find(mark), mark.size(), "BotToken=456:older");
  ASSERT_TRUE(writeFileBytes(path, older));
  Config moved(path);
  moved.secretsPath = secrets;
  ASSERT_TRUE(moved.load(true));
  // The secrets file still holds 123:token at this point, so this shows that a value in
  // settings.ini wins over the held one.
  EXPECT_EQ(moved.settings.botToken, L"456:older");
  EXPECT_TRUE(moved.secretsInClear);
  ASSERT_TRUE(moved.save());
  EXPECT_EQ(readFileBytes(path).find("456:older"), std::string::npos);
  Config last(path);
  last.secretsPath = secrets;
  ASSERT_TRUE(last.load(true));
  EXPECT_EQ(last.settings.botToken, L"456:older");
  EXPECT_EQ(last.settings.virusTotalKey, key);

  // A fresh start's settings.ini names no secret: none is in use, whatever the service's file holds.
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nTextEscaped=1\r\n"));
  Config fresh(path);
  fresh.secretsPath = secrets;
  ASSERT_TRUE(fresh.load(true));
  EXPECT_TRUE(fresh.settings.virusTotalKey.empty());
  EXPECT_TRUE(fresh.settings.botToken.empty());
}

// A secret settings.ini holds of its own in the service (an older file, a restored backup, a hand
// edit) leaves it at the first save: the mark takes its place, so the key a window sends later,
// which goes to the service's file, is the one in use from then on.
TEST_F(ConfigTest, TheServiceMovesASecretOfSettingsIniToItsOwnFile) {
  // Pointers to members let one loop body run for both secrets. The field named other is the
  // secret that is not being moved; it is checked at the end, so that moving one cannot quietly
  // lose the other.
  struct Secret {
    const wchar_t* section;
    const wchar_t* key;
    std::wstring Settings::*field;
    std::wstring Settings::*other;
  };
  const Secret secretKeys[] = {
      {L"Reputation", L"VirusTotalKey", &Settings::virusTotalKey, &Settings::botToken},
      {L"Telegram", L"BotToken", &Settings::botToken, &Settings::virusTotalKey},
  };
  const std::wstring fromFile = L"from-settings-ini";
  std::wstring protectedForm;
  std::wstring reason;
  // The protected form is made here and not written as a literal, because the service has to be
  // able to turn it back into the clear text when it loads the file.
  ASSERT_TRUE(protectSecret(fromFile, protectedForm, reason)) << toUtf8(reason);
  // One way in which settings.ini can hold a secret's text. The text goes right after "key=", and
  // {key} stands for the key's name wherever the lines need it again.
  struct Form {
    const char* name;
    std::wstring lines;  // what stands in settings.ini in place of the mark
    bool fileValueRead;  // the value in use is settings.ini's, not the service file's
  };
  const Form forms[] = {
      {"clear", fromFile, true},
      {"protected", protectedForm, true},
      // A later duplicate is never read, but still holds its text.
      {"duplicate after the mark", std::wstring(kSecretHeldMark) + L"\r\n{key}=" + fromFile, false},
  };
  // The held value, the file's value and the other secret all differ, so a failed comparison tells
  // which source was used.
  const std::wstring held = L"held-by-the-service";
  const std::wstring otherHeld = L"the-other-secret";
  int n = 0;
  for (const Secret& secret : secretKeys) {
    for (const Form& form : forms) {
      SCOPED_TRACE(toUtf8(secret.key) + ", " + form.name);
      // Gives each combination its own pair of files, from 1-settings.ini to 6-secrets.ini for two
      // secrets times three forms, so no round sees what an earlier one left.
      const std::wstring prefix = data.path() + L"\\" + std::to_wstring(++n);
      const std::wstring settingsPath = prefix + L"-settings.ini";
      const std::wstring secretsPath = prefix + L"-secrets.ini";
      // Starts the service anew: a fresh Config that knows only what the two files hold. It uses
      // EXPECT_TRUE because the ASSERT macros return without a value, which does not compile in a
      // lambda that returns one.
      auto service = [&] {
        auto config = std::make_unique<Config>(settingsPath);
        config->secretsPath = secretsPath;
        EXPECT_TRUE(config->load(true));
        return config;
      };
      {
        auto first = service();
        first->settings.*secret.field = held;
        first->settings.*secret.other = otherHeld;
        // An ordinary setting beside the secrets; the check for Theme=dark further down shows that
        // the move leaves it in place.
        first->settings.theme = 2;
        ASSERT_TRUE(first->save());
      }
      std::string text = readFileBytes(settingsPath);
      const std::string markLine = toUtf8(std::wstring(secret.key) + L"=" + kSecretHeldMark);
      // Has to be an ASSERT: if the mark were absent, find would give npos and the replace below
      // would throw.
      ASSERT_NE(text.find(markLine), std::string::npos);
      std::wstring lines = form.lines;
      if (const std::size_t at = lines.find(L"{key}"); at != std::wstring::npos) lines.replace(at, 5, secret.key);
      // For BotToken, the duplicate form turns the one mark line into two lines: BotToken with the
      // mark, then BotToken=from-settings-ini. The other two forms leave a single line with the
      // value in place of the mark.
      text.replace(text.find(markLine), markLine.size(), toUtf8(std::wstring(secret.key) + L"=" + lines));
      // A replaced length of 0 makes this an insertion. The note goes before the closing line, so
      // the file still ends as a complete one.
      text.replace(text.find("; end"), 0, "; my own note\r\nMine=kept\r\n");
      ASSERT_TRUE(writeFileBytes(settingsPath, text));

      const std::wstring inUse = form.fileValueRead ? fromFile : held;
      {
        auto restored = service();
        EXPECT_EQ(restored->settings.*secret.field, inUse);
        // Holds for all three forms, also for the protected one and for the duplicate whose value
        // is not in use: what counts is that settings.ini holds a secret's text at all.
        EXPECT_TRUE(restored->secretsInClear);
        ASSERT_TRUE(restored->save());
      }
      const std::wstring saved = fileText(settingsPath);
      EXPECT_FALSE(contains(saved, fromFile));
      EXPECT_FALSE(contains(saved, L"dpapi:")) << "not even in protected form";
      const IniDocument document = Config::parseIni(toUtf8(saved));
      std::size_t keyLines = 0;
      for (const IniEntry& entry : document.entries) {
        // The conditional covers the whole && chain, so each matching key line adds 1. A result of
        // 1 means that the duplicate is gone and the mark is there once.
        keyLines += entry.type == kIniKeyLine && entry.section == secret.section && entry.key == secret.key ? 1 : 0;
      }
      EXPECT_EQ(keyLines, 1u);
      // Stops the test before the next line dereferences the result of find.
      ASSERT_TRUE(document.hasKey(secret.section, secret.key));
      EXPECT_EQ(document.find(secret.section, secret.key)->value, kSecretHeldMark);
      EXPECT_TRUE(contains(saved, L"; my own note\r\nMine=kept\r\n"));
      EXPECT_TRUE(contains(saved, L"Theme=dark"));

      {
        auto moved = service();
        EXPECT_EQ(moved->settings.*secret.field, inUse);
        EXPECT_EQ(moved->settings.*secret.other, otherHeld);
        EXPECT_FALSE(moved->secretsInClear);
        // The identity is compared, not just the text: a settings.ini replaced by a new file with
        // equal bytes would show up here.
        const std::uint64_t identity = fileIndex(settingsPath);
        ASSERT_TRUE(moved->save());
        EXPECT_EQ(fileIndex(settingsPath), identity) << "a settings.ini without a secret is left alone";
        // A window's new key is the one in use from now on.
        moved->settings.*secret.field = L"sent-by-a-window";
        ASSERT_TRUE(moved->save());
      }
      // Had the old value stayed in settings.ini, it would win over the secrets file on this load
      // and the key sent by the window would be lost.
      auto later = service();
      EXPECT_EQ(later->settings.*secret.field, L"sent-by-a-window");
      EXPECT_EQ(later->settings.*secret.other, otherHeld);
    }
  }
}

TEST_F(ConfigTest, SaveWithoutChangesLeavesTheFileAlone) {
  Config config(path);
  ASSERT_TRUE(config.load(true));
  ASSERT_TRUE(config.save());
  std::string before = readFileBytes(path);
  // Equal bytes alone would not show a needless rewrite; the file index also tells whether it is
  // still the same file.
  std::uint64_t identity = fileIndex(path);
  ASSERT_TRUE(config.save());
  EXPECT_EQ(readFileBytes(path), before);
  EXPECT_EQ(fileIndex(path), identity);

  Config other(path);  // a second reader of the same file changes nothing either
  ASSERT_TRUE(other.load(true));
  ASSERT_TRUE(other.save());
  EXPECT_EQ(fileIndex(path), identity);
}

TEST_F(ConfigTest, MergeKeepsHandEditsCommentsAndUnknownLines) {
  Config config(path);
  ASSERT_TRUE(config.load(true));
  ASSERT_TRUE(config.save());

  // Someone edits the file while the program runs.
  std::wstring text = fileText(path);
  text = L"; my notes\r\n" + text;
  // 12 is the length of Theme=system. The Config in memory still has the system theme and is not
  // loaded again before it saves.
  text.replace(text.find(L"Theme=system"), 12, L"Theme=dark");
  text += L"[Mine]\r\nSecretSauce=42\r\n";
  // 14 is the length of the header with its CR LF. The unknown key and the comment go right below
  // it, ahead of the section's known keys.
  text.replace(text.find(L"[Monitoring]\r\n"), 14, L"[Monitoring]\r\nFutureKey=yes\r\n; keep me\r\n");
  // Narrowing character by character is sound only because the text is pure ASCII here; anything
  // else would lose bits.
  ASSERT_TRUE(writeFileBytes(path, Config::parseIni(std::string(text.begin(), text.end())).toBytes()));

  // The only value changed since the last save. The save has to take this one from memory and the
  // rest from the edited file; writing all values from memory would turn Theme=dark back into
  // Theme=system.
  config.settings.pollIntervalMs = 99;
  ASSERT_TRUE(config.save());
  std::wstring after = fileText(path);
  EXPECT_TRUE(contains(after, L"; my notes\r\n[General]"));
  EXPECT_TRUE(contains(after, L"Theme=dark"));          // not changed by the program: the edit stays
  EXPECT_TRUE(contains(after, L"PollIntervalMs=99"));   // changed by the program
  EXPECT_TRUE(contains(after, L"FutureKey=yes\r\n; keep me"));
  EXPECT_TRUE(contains(after, L"[Mine]\r\nSecretSauce=42"));
  // The lines added after the closing line were read; the save puts the closing line last again.
  EXPECT_EQ(after.substr(after.size() - 23), L"SecretSauce=42\r\n; end\r\n");
  // find gives the first match, so a first match 7 characters before the end means that the
  // closing line stands in the file just once.
  EXPECT_EQ(after.find(L"; end\r\n"), after.size() - 7);
}

TEST_F(ConfigTest, AFileCutShortIsSetAsideByItsOwnerAndLeftToItByAWindow) {
  {
    Config config(path);
    ASSERT_TRUE(config.load(true));
    config.settings.pollIntervalMs = 250;
    config.settings.theme = 2;
    ASSERT_TRUE(config.save());
  }
  const std::string whole = readFileBytes(path);
  // The offset 17 is the length of PollIntervalMs=25, so the cut falls between the 5 and the 0 of
  // 250. What is left looks like a valid number; only the missing rest of the file gives the cut
  // away.
  const std::string cut = whole.substr(0, whole.find("PollIntervalMs=25") + 17);  // 250 read as 25
  ASSERT_TRUE(writeFileBytes(path, cut));

  // A window reads the service's file: it keeps what it has and leaves the file where it is.
  Config window(path);
  // The writer is what makes this Config a window: the owner below loads the same bytes without
  // one and sets the file aside.
  window.writer = [](const std::string&) -> DWORD { return ERROR_SUCCESS; };
  // Differs from the 25 in the cut file, so the check after the load shows that nothing was taken
  // from it.
  window.settings.pollIntervalMs = 40;
  EXPECT_FALSE(window.load(true));
  EXPECT_TRUE(window.readFailed);
  EXPECT_EQ(window.settings.pollIntervalMs, 40);
  EXPECT_TRUE(contains(window.lastError, L"incomplete")) << window.lastError;
  EXPECT_EQ(readFileBytes(path), cut);

  // The owner sets it aside and starts as without it.
  Config owner(path);
  const std::wstring notice =
      L"It was set aside as settings.ini.incomplete and is not used; the defaults are in use, as without the file.";
  const std::size_t before = logLinesWith(notice);
  // Succeeds, unlike the window's load: once the file is set aside, the owner is in the same state
  // as with no file.
  ASSERT_TRUE(owner.load(true));
  EXPECT_FALSE(owner.readFailed);
  EXPECT_FALSE(owner.damaged);
  EXPECT_EQ(owner.settings.pollIntervalMs, Settings().pollIntervalMs);
  EXPECT_EQ(owner.settings.theme, Settings().theme);
  EXPECT_EQ(logLinesWith(notice), before + 1);
  EXPECT_EQ(readFileBytes(path + L".incomplete"), cut);
  // The file was moved and not copied: nothing is left under its old name.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);

  // A save that finds a cut file writes the settings in use whole instead of merging into it.
  ASSERT_TRUE(writeFileBytes(path, cut));
  owner.settings.theme = 1;
  ASSERT_TRUE(owner.save());
  // The first set-aside file still has its name, so the second one gets a number and does not
  // overwrite it.
  EXPECT_EQ(readFileBytes(path + L".incomplete-2"), cut);
  Config again(path);
  ASSERT_TRUE(again.load(true));
  EXPECT_EQ(again.settings.theme, 1);
  // The default and not 25: nothing of the cut file was merged into the new one.
  EXPECT_EQ(again.settings.pollIntervalMs, Settings().pollIntervalMs);
}

TEST_F(ConfigTest, UnreadableValueStaysUntilTheProgramChangesIt) {
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nRunElevated=maybe\r\n"));
  Config config(path);
  std::wstring message = L"settings.ini: [General] RunElevated=maybe is neither on nor off; on is used.";
  std::size_t before = logLinesWith(message);
  ASSERT_TRUE(config.load(true));
  // A second load of the same file must not log the same complaint again.
  ASSERT_TRUE(config.load(true));
  EXPECT_EQ(logLinesWith(message), before + 1);  // once per Config
  EXPECT_TRUE(config.settings.runElevated);

  // Changes another setting, so that the save has something to write. RunElevated is still the
  // value that load put in place of maybe, so it counts as unchanged and its line stays as typed.
  config.settings.theme = 1;
  ASSERT_TRUE(config.save());
  EXPECT_TRUE(contains(fileText(path), L"RunElevated=maybe"));
  // Now the value differs from the one in use after the load, so the unreadable text gives way to
  // 0.
  config.settings.runElevated = false;
  ASSERT_TRUE(config.save());
  EXPECT_TRUE(contains(fileText(path), L"RunElevated=0"));
}

TEST_F(ConfigTest, FileFromBeforeEscapingIsRewrittenEscaped) {
  // There is no TextEscaped line, so backslashes stand for themselves. If the values were read as
  // escaped, the pair in front of nas would shrink to a single backslash.
  ASSERT_TRUE(writeFileBytes(path,
                             "[General]\r\nTheme=dark\r\n[Monitoring]\r\nArchiveDirectory=C:\\Arch\\x\r\n"
                             "[Backup]\r\nFolder=\\\\nas\\b\r\n[Files]\r\nExcluded=C:\\Temp|D:\\\r\n"));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  EXPECT_EQ(config.settings.archiveDirectory, L"C:\\Arch\\x");
  EXPECT_EQ(config.settings.backupFolder, L"\\\\nas\\b");
  EXPECT_EQ(config.settings.excluded, (std::vector<std::wstring>{L"C:\\Temp", L"D:\\"}));
  ASSERT_TRUE(config.save());
  std::wstring text = fileText(path);
  // The first save doubles the backslashes and adds TextEscaped=1. Both have to happen in the same
  // save: either one alone would make the next load read other paths.
  EXPECT_TRUE(contains(text, L"ArchiveDirectory=C:\\\\Arch\\\\x\r\n"));
  EXPECT_TRUE(contains(text, L"Excluded=C:\\\\Temp|D:\\\\\r\n"));
  EXPECT_TRUE(contains(text, L"TextEscaped=1"));

  Config again(path);
  ASSERT_TRUE(again.load(true));
  EXPECT_EQ(again.settings.archiveDirectory, L"C:\\Arch\\x");
  EXPECT_EQ(again.settings.backupFolder, L"\\\\nas\\b");
  EXPECT_EQ(again.settings.excluded, config.settings.excluded);
  EXPECT_EQ(again.settings.theme, 2);
}

TEST_F(ConfigTest, HandWrittenNonAsciiBecomesEscapesInEveryEncoding) {
  // The same two characters in three encodings: U+00F6 is C3 B6 in UTF-8 and U+6587 is E6 96 87.
  // The single backslash before J begins no escape and is read as itself, though the file is
  // marked as escaped.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE", utf16le(L"[General]\r\nTextEscaped=1\r\n[Backup]\r\nFolder=D:\\J\u00f6rg\u6587\r\n")},
      {"UTF-8 with mark", "\xEF\xBB\xBF[General]\r\nTextEscaped=1\r\n[Backup]\r\nFolder=D:\\J\xC3\xB6rg\xE6\x96\x87\r\n"},
      {"UTF-8 without mark", "[General]\r\nTextEscaped=1\r\n[Backup]\r\nFolder=D:\\J\xC3\xB6rg\xE6\x96\x87\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileBytes(path, c.bytes));
    Config config(path);
    ASSERT_TRUE(config.load(true));
    EXPECT_EQ(config.settings.backupFolder, L"D:\\J\u00f6rg\u6587");
    ASSERT_TRUE(config.save());
    std::string bytes = readFileBytes(path);
    // With both characters written as escapes the file is pure ASCII, so it needs no UTF-16, even
    // where it was UTF-16 before.
    EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_NE(bytes.find("Folder=D:\\\\J\\u00F6rg\\u6587\r\n"), std::string::npos);
    Config again(path);
    ASSERT_TRUE(again.load(true));
    EXPECT_EQ(again.settings.backupFolder, L"D:\\J\u00f6rg\u6587");
  }
}

TEST_F(ConfigTest, NonAsciiCommentMakesTheFileUtf16AndReadsBack) {
  ASSERT_TRUE(writeFileBytes(path, utf16le(L"; Gr\u00fc\u00dfe\r\n[General]\r\nTheme=light\r\n")));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  // Three items of 2000 characters do not fit in one line, so the list runs on into SignedSkip.2
  // and SignedSkip.3.
  config.settings.signedSkip = {std::wstring(2000, L'a'), std::wstring(2000, L'b') + L"\u00e4",
                                std::wstring(2000, L'c')};
  ASSERT_TRUE(config.save());
  std::string bytes = readFileBytes(path);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::wstring text = fileText(path);
  EXPECT_TRUE(contains(text, L"; Gr\u00fc\u00dfe\r\n"));
  EXPECT_TRUE(contains(text, L"SignedSkip.2="));
  EXPECT_TRUE(contains(text, L"SignedSkip.3="));
  EXPECT_TRUE(contains(text, L"\\u00E4"));

  Config again(path);
  ASSERT_TRUE(again.load(true));
  EXPECT_EQ(again.settings.signedSkip, config.settings.signedSkip);
  EXPECT_EQ(again.settings.theme, 1);

  // The shorter list needs one line. If the old continuation keys stayed, the next load would
  // append their items to one.exe.
  again.settings.signedSkip = {L"one.exe"};
  ASSERT_TRUE(again.save());
  text = fileText(path);
  EXPECT_FALSE(contains(text, L"SignedSkip.2="));
  EXPECT_FALSE(contains(text, L"SignedSkip.3="));
  EXPECT_TRUE(contains(text, L"SignedSkip=one.exe\r\n"));
}

// A settings.ini as earlier versions wrote it: UTF-16LE, escaped values, a list over continuation
// keys, a quoted value, a comment and a key this version does not know.
TEST_F(ConfigTest, FileOfAnEarlierVersionReadsExactly) {
  // The C++ literal doubles each backslash of the file once more. ArchiveDirectory has three in
  // the file before u00dc: the first two are one escaped backslash, the third begins the escape
  // for the letter. Hex digits are lower case here and must be read as well as the upper case ones
  // that save writes.
  std::wstring text =
      L"; Corvantis settings \u2013 edited\r\n"
      L"[General]\r\nTheme=dark\r\nRunElevated=0\r\nTextEscaped=1\r\n"
      L"[Monitoring]\r\nArchiveDirectory=E:\\\\Beweise\\\\\\u00dcbersicht\r\nPollIntervalMs=25\r\n"
      L"[Suspend]\r\nSignedSkip=cmd.exe|C:\\\\Program Files\\\\T\\u00f6ol\\\\t.exe\r\n"
      L"SignedSkip.2=wscript.exe|\"mshta.exe\"\r\nSignedSkip.3=x.exe\r\n"
      L"RiskyExtra=\" C:\\\\Users\\\\Public | D:\\\\Drop \"\r\nDetections=0\r\nDetectionsLevel=3\r\n"
      L"SizeLimitUnit=KB\r\nSizeLimitRules=any,detections\r\nOldOption=1\r\n"
      L"[Files]\r\nExtensions=.exe|.\\u00e4bc\r\nAutoCleanRows=200\r\n"
      L"[ExtensionSets]\r\nCount=1\r\nName1=Skripte \\u00e4\r\nExtensions1=.js|.vbs\r\n"
      L"[Window]\r\nX=-8\r\nMaximized=yes\r\n";
  ASSERT_TRUE(writeFileBytes(path, utf16le(text)));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  const Settings& s = config.settings;
  EXPECT_FALSE(config.damaged);
  EXPECT_EQ(s.theme, 2);
  EXPECT_FALSE(s.runElevated);
  EXPECT_EQ(s.archiveDirectory, L"E:\\Beweise\\\u00dcbersicht");
  EXPECT_EQ(s.pollIntervalMs, 25);
  // The items of SignedSkip, .2 and .3 are joined in that order, 2 + 2 + 1 = 5, and the quotes
  // around mshta.exe are dropped.
  EXPECT_EQ(s.signedSkip, (std::vector<std::wstring>{L"cmd.exe", L"C:\\Program Files\\T\u00f6ol\\t.exe",
                                                     L"wscript.exe", L"mshta.exe", L"x.exe"}));
  // The quotes around the whole value go, and so do the spaces around each item.
  EXPECT_EQ(s.riskyExtra, (std::vector<std::wstring>{L"C:\\Users\\Public", L"D:\\Drop"}));
  EXPECT_EQ(s.detections, 0);
  EXPECT_EQ(s.detectionsLevel, 3);
  EXPECT_FALSE(s.sizeLimitMb);
  // Each name in the list sets one bit: 17 is 16 + 1 for the two names.
  EXPECT_EQ(s.sizeLimitRules, 17);
  EXPECT_EQ(s.extensions, (std::vector<std::wstring>{L".exe", L".\u00e4bc"}));
  EXPECT_EQ(s.filesAutoCleanRows, 200);
  ASSERT_EQ(s.extensionSets.size(), 1u);
  EXPECT_EQ(s.extensionSets[0].name, L"Skripte \u00e4");
  EXPECT_EQ(s.extensionSets[0].extensions, (std::vector<std::wstring>{L".js", L".vbs"}));
  EXPECT_EQ(s.windowX, -8);
  EXPECT_TRUE(s.windowMaximized);

  // Saved and read again, nothing moves; the comment and the unknown key stay.
  Settings loaded = config.settings;
  ASSERT_TRUE(config.save());
  Config again(path);
  ASSERT_TRUE(again.load(true));
  // Compares every rendered key and value, so a setting that changes on its way through the file
  // shows up even if no check above names it.
  EXPECT_EQ(Config::toMap(Config::render(again.settings)), Config::toMap(Config::render(loaded)));
  std::wstring after = fileText(path);
  EXPECT_TRUE(contains(after, L"; Corvantis settings \u2013 edited\r\n"));
  EXPECT_TRUE(contains(after, L"OldOption=1"));
}

TEST_F(ConfigTest, UnreadableFileIsNeverWrittenOver) {
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nTheme=dark\r\n[Mine]\r\nKeep=1\r\n"));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  {
    // Share mode 0 makes other attempts to open the file fail until the handle closes at the end
    // of this block.
    Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(locked.valid());
    std::size_t before = logLinesWith(L"The settings in use stay as they are.");
    EXPECT_FALSE(config.load(true));
    EXPECT_TRUE(config.readFailed);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(config.lastError.rfind(L"Cannot read " + path + L": ", 0), 0u);
    EXPECT_EQ(config.settings.theme, 2);  // the settings in use stay
    EXPECT_EQ(logLinesWith(L"The settings in use stay as they are."), before + 1);

    config.settings.theme = 1;
    // A save reads the file first in order to merge into it. Without that text it would drop
    // [Mine] and other lines it does not know, so it fails instead.
    EXPECT_FALSE(config.save());
    EXPECT_EQ(config.lastError.rfind(L"Cannot read " + path + L" (", 0), 0u);
    EXPECT_TRUE(contains(config.lastError, L"), so nothing was written over it."));
    EXPECT_EQ(config.current()->theme, 1);  // published, though not on disk
  }
  EXPECT_EQ(readFileBytes(path), "[General]\r\nTheme=dark\r\n[Mine]\r\nKeep=1\r\n");
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.readFailed);
  EXPECT_TRUE(config.lastError.empty());
  // The unsaved 1 is gone: a load that succeeds replaces the settings in use with what the file
  // holds.
  EXPECT_EQ(config.settings.theme, 2);
}

TEST_F(ConfigTest, WriteFailureKeepsTheOldFileAndSaysSo) {
  // The folder does not exist, so the load finds nothing to read and the save has nowhere to
  // write.
  Config config(data.path() + L"\\no-such-folder\\settings.ini");
  ASSERT_TRUE(config.load(true));  // a missing folder is a missing file
  config.settings.theme = 2;
  EXPECT_FALSE(config.save());
  EXPECT_EQ(config.lastError.rfind(L"Cannot write ", 0), 0u);
  EXPECT_GE(logLinesWith(L"Settings not saved. Cannot write "), 1u);
}

TEST_F(ConfigTest, AWriterTakesTheFilesContentsInsteadOfTheFile) {
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nTheme=1\r\n"));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  std::string handed;
  DWORD answer = ERROR_ACCESS_DENIED;
  // Captures by reference, so the test can change the answer between two saves and look at the
  // bytes last handed over.
  config.writer = [&](const std::string& bytes) {
    handed = bytes;
    return answer;
  };
  config.settings.theme = 2;
  EXPECT_FALSE(config.save()) << "the writer's failure is the save's";
  EXPECT_EQ(config.lastError.rfind(L"Cannot write ", 0), 0u);
  answer = ERROR_SUCCESS;
  // Nothing was changed since the failed save, yet the bytes are handed over again: a value counts
  // as saved only after the writer reports success.
  ASSERT_TRUE(config.save());
  EXPECT_NE(handed.find("Theme=dark"), std::string::npos) << handed;
  EXPECT_EQ(readFileBytes(path), "[General]\r\nTheme=1\r\n") << "the file itself is left alone";
}

TEST_F(ConfigTest, DamagedTextKeepsDefaults) {
  ASSERT_TRUE(writeFileBytes(path, "\x01\x02garbage without any section\r\nTheme=dark\r\n"));
  Config config(path);
  // Damage does not make load fail; it sets damaged and leaves the defaults. Theme=dark stands
  // under no section, so it is not used.
  ASSERT_TRUE(config.load(true));
  EXPECT_TRUE(config.damaged);
  EXPECT_EQ(config.settings.theme, 0);
  // A single section header, here in lower case, is enough for the text to count as settings, and
  // the same Config clears its flag on the next load.
  ASSERT_TRUE(writeFileBytes(path, "[general]\r\n"));
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.damaged);
  ASSERT_TRUE(writeFileBytes(path, " \r\n\r\n"));
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.damaged);  // blank is not damaged
}

TEST_F(ConfigTest, RetiredKeysRemovedOnSave) {
  // AutorunsFilter stands here twice, so the save has to remove each line of a retired key and not
  // just the first.
  ASSERT_TRUE(writeFileBytes(path,
                             "[View]\r\nAutorunsFilter=x\r\nMode=tree\r\nAutorunsFilter=y\r\n"
                             "[Autoruns]\r\nPublishersOn=1\r\nPublishers=a|b\r\nHoldLevel=2\r\n"));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  EXPECT_TRUE(config.settings.viewTree[2]);  // [View] Mode is only read
  ASSERT_TRUE(config.save());
  std::wstring text = fileText(path);
  for (const wchar_t* key : {L"AutorunsFilter", L"PublishersOn", L"Publishers=", L"HoldLevel"}) {
    EXPECT_FALSE(contains(text, key)) << key;
  }
  EXPECT_TRUE(contains(text, L"Mode=tree"));
}

TEST_F(ConfigTest, ChangedFlagAndAdjust) {
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nTheme=dark\r\n[Monitoring]\r\nTrainingMode=1\r\n"));
  Config config(path);
  int adjusted = 0;
  // Runs on the loaded settings before they are published, so current() shows its result and not
  // the file's value.
  config.adjust = [&adjusted](Settings& s) {
    ++adjusted;
    s.trainingMode = false;
  };
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.changed);  // the first load has nothing to differ from
  EXPECT_EQ(adjusted, 1);
  EXPECT_FALSE(config.current()->trainingMode);
  // The file still says TrainingMode=1, but the comparison uses the adjusted settings, so the same
  // file loaded again is no change.
  ASSERT_TRUE(config.load(true));
  EXPECT_FALSE(config.changed);

  // The value adjust changed counts as changed, so the save writes it.
  ASSERT_TRUE(config.save());
  EXPECT_TRUE(contains(fileText(path), L"TrainingMode=0"));

  std::wstring text = fileText(path);
  // 10 is the length of Theme=dark. An edit that alters a value in use is what sets changed on the
  // next load.
  text.replace(text.find(L"Theme=dark"), 10, L"Theme=light");
  ASSERT_TRUE(writeFileBytes(path, std::string(text.begin(), text.end())));
  ASSERT_TRUE(config.load(true));
  EXPECT_TRUE(config.changed);
  EXPECT_EQ(config.current()->theme, 1);
}

TEST_F(ConfigTest, SnapshotsAreImmutableAndPublishedOnlyOnPublish) {
  Config config(path);
  // A snapshot is there even before the first load. Holding the pointer keeps this record alive
  // when later ones replace it.
  std::shared_ptr<const Settings> first = config.current();
  ASSERT_NE(first, nullptr);
  config.settings.windowX = 5;
  EXPECT_EQ(config.current()->windowX, -1);  // not published yet
  config.publish();
  EXPECT_EQ(config.current()->windowX, 5);
  EXPECT_EQ(first->windowX, -1);  // an older snapshot stays as it was
  config.settings.extensionSets = {{L"A", {L".a"}}};
  // Also publishes: current() shows the defaults below without a call to publish in between.
  config.resetToDefaults();
  EXPECT_EQ(config.current()->windowX, -1);
  EXPECT_TRUE(config.settings.extensionSets.empty());

  // Readers on other threads always see one whole record.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Takes the snapshot once per round. Calling current() for each field could mix two records
      // and count a tear that is none.
      auto s = config.current();
      if (s->windowX != s->windowY) ++torn;
    }
  });
  // Between the two assignments settings holds X = i and Y = i - 1. The reader must not see that
  // state, so only publish hands the record over.
  for (int i = 0; i < 2000; ++i) {
    config.settings.windowX = i;
    config.settings.windowY = i;
    config.publish();
  }
  // Has to come before join, as the reader loops until it is set.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(ConfigBackupSection, CarriesPresentCheckAndFolder) {
  Settings present;
  present.updateCheck = 1;
  // An empty backup still gives a complete text, with the escape marker first. No Folder line is
  // written, as neither the backup nor the present settings have one.
  EXPECT_EQ(Config::backupSection("", present), "[General]\r\nTextEscaped=1\r\n[Updates]\r\nCheck=on\r\n");
  present.backupFolder = L"D:\\Backups";
  EXPECT_EQ(Config::backupSection("", present),
            "[General]\r\nTextEscaped=1\r\n[Updates]\r\nCheck=on\r\n[Backup]\r\nFolder=D:\\\\Backups\r\n");

  // A backup from before the escaped marker gets the folder as it is.
  std::string old = Config::backupSection("[General]\r\nTheme=dark\r\n[Backup]\r\nFolder=E:\\Old\r\n", present);
  // The folder keeps single backslashes and TextEscaped=1 is not added: the marker would change
  // how every other value of the old text is read. The missing [Updates] section goes to the end.
  EXPECT_EQ(old, "[General]\r\nTheme=dark\r\n[Backup]\r\nFolder=D:\\Backups\r\n[Updates]\r\nCheck=on\r\n");

  Settings ask;  // update check "ask", no folder
  std::string restored = Config::backupSection(
      "; note\r\n[General]\r\nTextEscaped=1\r\nUnknown=keep me\r\n[Updates]\r\nCheck=off\r\n"
      "[Backup]\r\nFolder=E:\\\\Elsewhere\r\n\r\n\r\n",
      ask);
  // The backup's own folder is emptied, not kept, because the present settings have none. Unknown
  // keys and the comment stay, and the blank lines at the end go.
  EXPECT_EQ(restored,
            "; note\r\n[General]\r\nTextEscaped=1\r\nUnknown=keep me\r\n[Updates]\r\nCheck=ask\r\n"
            "[Backup]\r\nFolder=\r\n");

  // Any bytes at all give a settings text.
  std::string junk = Config::backupSection(std::string("\x00\xFF\x01", 3), ask);
  // The explicit length 3 above keeps the leading zero byte in the text; as a plain C string it
  // would end there.
  EXPECT_TRUE(contains(Config::decodeText(junk), L"[Updates]\r\nCheck=ask\r\n"));
}

TEST_F(ConfigTest, RestoreThenLoadGivesDefaultsButTheCarriedValues) {
  Settings present;
  present.updateCheck = 2;
  // Has backslashes and a non-ASCII letter, so the value only comes back intact if backupSection
  // and load agree on the escaping.
  present.backupFolder = L"\\\\nas\\b\u00e4ckups";
  ASSERT_TRUE(writeFileBytes(path, Config::backupSection("", present)));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  EXPECT_EQ(config.settings.updateCheck, 2);
  EXPECT_EQ(config.settings.backupFolder, present.backupFolder);
  // Starts from the defaults and sets just the two carried values; comparing the rendered maps
  // shows that no other setting moved.
  Settings expected;
  expected.updateCheck = 2;
  expected.backupFolder = present.backupFolder;
  EXPECT_EQ(Config::toMap(Config::render(config.settings)), Config::toMap(Config::render(expected)));
}

}  // namespace
}  // namespace corvantis
