// Backup files: names, the exact file layout, secrets in backups, reading and verifying, listing,
// the factory baseline, deleting, notes, the stable read, and the service's owner check.
#include "host/backup_files.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "config/secret_text.h"
#include "core/base64.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/registry_texts.h"
#include "core/shell.h"
#include "core/text.h"
#include "host/backup_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::setModified;
using test::writeFileBytes;

// Runs the backup file calls on a scratch data folder and its backups subfolder, then checks the
// messages returned and the bytes left on disk. The main path goes from write, which renders the
// data files as JSON text, through create or createAt, which store the text under a new name, to
// read, which verifies and decodes it. Listing, deleting and notes work on the same folder, with
// the notes in one shared file beside the backups. For write, create, read, remove and copyOut an
// empty message means success. Some tests put in links, a pause hook or an owner test to force
// cases that are hard to set up for real.
constexpr std::uint64_t kMinute = 600000000ull;

// Seconds stay zero, and the conversion ignores the unset day of the week, so a minute maps to one
// exact value that createAt and setModified can be given.
std::uint64_t utcFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME utc{};
  utc.wYear = year;
  utc.wMonth = month;
  utc.wDay = day;
  utc.wHour = hour;
  utc.wMinute = minute;
  FILETIME time{};
  SystemTimeToFileTime(&utc, &time);
  // FILETIME comes in two 32-bit halves; the high one must be widened before the shift, or its
  // bits would be lost.
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The line feed that ends the last line adds no empty entry, so the count equals the number of
// lines written. A carriage return would stay in its line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// True for a folder as well as for a file.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class BackupFilesTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  // Built from `data`, so it has to be declared after it.
  std::wstring folder = data.path() + L"\\backups";

  void SetUp() override { CreateDirectoryW(folder.c_str(), nullptr); }

  // A backup file with the given files section lines (already JSON), named `name`.
  std::wstring plantBackup(const std::wstring& name, const std::string& body) {
    std::wstring path = folder + L"\\" + name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the path.
    EXPECT_TRUE(writeFileBytes(path, body));
    return path;
  }
};

TEST(BackupNamesTest, NameRules) {
  struct Case {
    std::wstring name;
    bool backup;
    bool factory;
  };
  // Prefix and suffix take 22 characters, so the accepted lengths run from 23 to 120. Separators,
  // a colon and two dots are refused because a name is joined to the folder path and could
  // otherwise point elsewhere; a tab is refused too, and it is what parts name and note in the
  // notes file.
  const Case cases[] = {
      {L"corvantis-backup-2025-01-31_08-05.json", true, false},
      {L"corvantis-backup-2025-01-31_08-05_2.json", true, false},
      {L"corvantis-backup-factory.json", true, true},
      {L"CORVANTIS-BACKUP-FACTORY.JSON", false, true},  // the prefix is case-sensitive, the factory test not
      {L"Corvantis-backup-x.json", false, false},
      {L"corvantis-backup-.json", false, false},  // 22 characters: nothing between prefix and suffix
      {L"corvantis-backup-a.json", true, false},  // 23 characters
      {L"corvantis-backup-a.JSON", false, false},
      {L"corvantis-backup-a..b.json", false, false},
      {L"corvantis-backup-a\\b.json", false, false},
      {L"corvantis-backup-a/b.json", false, false},
      {L"corvantis-backup-C:x.json", false, false},
      {L"corvantis-backup-a\tb.json", false, false},
      {L"corvantis-backup-" + std::wstring(98, L'x') + L".json", true, false},   // 120
      {L"corvantis-backup-" + std::wstring(99, L'x') + L".json", false, false},  // 121
      {L"", false, false},
  };
  // Both tests run on each name because they are independent: the name in capitals is a factory
  // name without being a backup name.
  for (const Case& c : cases) {
    EXPECT_EQ(Backups::isBackupName(c.name), c.backup) << c.name;
    EXPECT_EQ(Backups::isFactoryName(c.name), c.factory) << c.name;
  }
}

TEST_F(BackupFilesTest, WriteLaysOutTheFileExactlyAndReadsBack) {
  const std::string settings = "[General]\r\nTheme=dark\r\n";
  const std::string rules = "trust\tC:\\a.exe\t" + std::string(64, 'a') + "\r\n";
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\settings.ini", settings));
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\rules.tsv", rules));

  std::string text;
  ASSERT_EQ(Backups::write(data.path(), text), L"");
  std::vector<std::string> lines = linesOf(text);
  // Six opening lines, one line for each of the two data files, and two closing lines.
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"corvantis_backup\": 1,");
  EXPECT_EQ(lines[2], "  \"app_version\": \"2.1.128\",");
  // The time differs from run to run, so just its length, its opening and its closing "Z" are
  // compared.
  ASSERT_EQ(lines[3].size(), std::string("  \"created_utc\": \"2025-01-31T08:05:12Z\",").size());
  EXPECT_EQ(lines[3].substr(0, 18), "  \"created_utc\": \"");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 3), "Z\",");
  EXPECT_EQ(lines[4], "  \"pc\": " + json::quote(toUtf8(computerName())) + ",");
  EXPECT_EQ(lines[5], "  \"files\": {");
  // Size and hash are those of the file's raw bytes, not of the base64 text. A comma follows this
  // entry because another comes after it; the last one has none.
  EXPECT_EQ(lines[6], "    \"settings.ini\": {\"bytes\": " + std::to_string(settings.size()) + ", \"sha256\": \"" +
                          toUtf8(hashBuffer(settings)) + "\", \"base64\": \"" + base64Encode(settings) + "\"},");
  EXPECT_EQ(lines[7], "    \"rules.tsv\": {\"bytes\": " + std::to_string(rules.size()) + ", \"sha256\": \"" +
                          toUtf8(hashBuffer(rules)) + "\", \"base64\": \"" + base64Encode(rules) + "\"}");
  EXPECT_EQ(lines[8], "  }");
  EXPECT_EQ(lines[9], "}");

  std::wstring name;
  ASSERT_EQ(Backups::create(folder, text, name), L"");
  EXPECT_EQ(readFileBytes(folder + L"\\" + name), text);
  BackupContents contents;
  ASSERT_EQ(Backups::read(folder, name, contents), L"");
  EXPECT_FALSE(contents.factory);
  EXPECT_EQ(contents.appVersion, L"2.1.128");
  // The text before the time takes 18 characters, two spaces included, and a time such as
  // 2025-01-31T08:05:12Z takes 20.
  EXPECT_EQ(contents.createdUtc, fromUtf8(lines[3].substr(18, 20)));
  // The files come back in the order in which they were written, settings.ini first, which other
  // tests rely on when they take files.at(0).
  ASSERT_EQ(contents.files.size(), 2u);
  EXPECT_EQ(contents.files[0], (std::pair<std::wstring, std::string>{L"settings.ini", settings}));
  EXPECT_EQ(contents.files[1], (std::pair<std::wstring, std::string>{L"rules.tsv", rules}));
}

TEST_F(BackupFilesTest, MissingDataFilesAreLeftOut) {
  std::string text;
  ASSERT_EQ(Backups::write(data.path(), text), L"");
  std::vector<std::string> lines = linesOf(text);
  // Without data files the section is opened and closed with nothing between: ten lines less the
  // two entries.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "  \"files\": {");
  EXPECT_EQ(lines[6], "  }");
  std::wstring name;
  ASSERT_EQ(Backups::create(folder, text, name), L"");
  BackupContents contents;
  // Writing and storing such a backup succeeds; it is the read that refuses it, since there are no
  // settings to restore.
  EXPECT_EQ(Backups::read(folder, name, contents), name + L" holds no settings.");
  EXPECT_TRUE(contents.files.empty());

  // One data file adds one line, which is first and last at once.
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\settings.ini", "[General]\r\n"));
  ASSERT_EQ(Backups::write(data.path(), text), L"");
  lines = linesOf(text);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6].substr(0, 20), "    \"settings.ini\": ");
  EXPECT_EQ(lines[6].back(), '}');  // the only line: no comma
  ASSERT_EQ(Backups::create(folder, text, name), L"");
  ASSERT_EQ(Backups::read(folder, name, contents), L"");
  ASSERT_EQ(contents.files.size(), 1u);
  EXPECT_EQ(contents.files[0].first, L"settings.ini");
}

// The VirusTotal key and the bot token reach a backup only in settings.ini's protected form, even
// when settings.ini itself still holds them in the clear (an older file or a hand edit).
TEST_F(BackupFilesTest, SecretsInTheClearAreProtectedInTheBackup) {
  const std::string plainKey = "vt-key-0123456789abcdef";
  const std::string plainToken = "123456:bot-token-secret";
  const std::string settings = "[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=" + plainKey +
                               "\r\n[Telegram]\r\nBotToken=" + plainToken + "\r\nChatId=42\r\n";
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\settings.ini", settings));
  std::string text;
  ASSERT_EQ(Backups::write(data.path(), text), L"");
  std::wstring name;
  ASSERT_EQ(Backups::create(folder, text, name), L"");
  std::string stored = readFileBytes(folder + L"\\" + name);
  BackupContents contents;
  ASSERT_EQ(Backups::read(folder, name, contents), L"");
  const std::string saved = contents.files.at(0).second;
  // The stored text holds the settings as base64, where a plain secret would not be found even if
  // it were there. The decoded settings are therefore searched as well.
  for (const std::string& secret : {plainKey, plainToken}) {
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(saved.find(secret), std::string::npos);
  }
  IniDocument document = Config::parseIni(saved);
  ASSERT_NE(document.find(L"Reputation", L"VirusTotalKey"), nullptr);
  std::wstring key = document.find(L"Reputation", L"VirusTotalKey")->value;
  std::wstring token = document.find(L"Telegram", L"BotToken")->value;
  ASSERT_TRUE(isProtectedSecret(key));
  ASSERT_TRUE(isProtectedSecret(token));
  std::wstring plain, reason;
  // Finding no plain text is not enough, as a damaged secret would pass that too. Undoing the
  // protection has to give back the original value.
  ASSERT_TRUE(unprotectSecret(key, plain, reason));
  EXPECT_EQ(plain, fromUtf8(plainKey));
  ASSERT_TRUE(unprotectSecret(token, plain, reason));
  EXPECT_EQ(plain, fromUtf8(plainToken));
  // An ordinary value in the same section is left as it was.
  EXPECT_EQ(document.find(L"Telegram", L"ChatId")->value, L"42");

  // A settings file whose secrets are already protected is carried byte for byte.
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\settings.ini", saved));
  ASSERT_EQ(Backups::write(data.path(), text), L"");
  ASSERT_EQ(Backups::create(folder, text, name), L"");
  ASSERT_EQ(Backups::read(folder, name, contents), L"");
  // If the protected values were protected once more, the bytes would differ here.
  EXPECT_EQ(contents.files.at(0).second, saved);
}

TEST_F(BackupFilesTest, NamesOfOneMinuteGetNumbersAndNoneIsReplaced) {
  // One fixed time puts all three backups in the same minute, so the names must differ by number:
  // none, _2, _3.
  const std::uint64_t time = utcFileTime(2025, 1, 31, 8, 5);
  std::vector<std::wstring> names;
  for (int i = 0; i < 3; ++i) {
    std::wstring name;
    ASSERT_EQ(Backups::createAt(folder, "backup " + std::to_string(i), time, name), L"");
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"corvantis-backup-2025-01-31_08-05.json",
                                              L"corvantis-backup-2025-01-31_08-05_2.json",
                                              L"corvantis-backup-2025-01-31_08-05_3.json"}));
  // The content shows that the second call took a new name and did not write over the first file.
  EXPECT_EQ(readFileBytes(folder + L"\\" + names[1]), "backup 1");

  // A folder in the way takes a name too.
  CreateDirectoryW((folder + L"\\corvantis-backup-2025-01-31_08-06.json").c_str(), nullptr);
  std::wstring name;
  // The plain name for 08-06 belongs to a folder, so the file gets _2 although no backup of that
  // minute exists.
  ASSERT_EQ(Backups::createAt(folder, "x", time + kMinute, name), L"");
  EXPECT_EQ(name, L"corvantis-backup-2025-01-31_08-06_2.json");

  // Fills the numbers that are left: with the plain name, _2 and _3 already there, all 99 names of
  // the minute are now taken.
  for (int n = 4; n <= 99; ++n) {
    ASSERT_TRUE(writeFileBytes(folder + L"\\corvantis-backup-2025-01-31_08-05_" + std::to_wstring(n) + L".json",
                               "old " + std::to_string(n)));
  }
  std::wstring error = Backups::createAt(folder, "new", time, name);
  EXPECT_NE(error, L"");
  // `name` still held the 08-06 name from the call before, so the empty value shows that a failure
  // clears it.
  EXPECT_EQ(name, L"");
  EXPECT_EQ(readFileBytes(folder + L"\\corvantis-backup-2025-01-31_08-05_99.json"), "old 99");
  EXPECT_EQ(readFileBytes(folder + L"\\" + names[0]), "backup 0");
}

TEST_F(BackupFilesTest, CreateNeedsAFolder) {
  std::wstring file = data.path() + L"\\not-a-folder";
  // A file stands where the folder should be, so the folder can neither be opened nor created.
  ASSERT_TRUE(writeFileBytes(file, "x"));
  std::wstring name;
  EXPECT_EQ(Backups::create(file, "text", name), L"The backup folder " + file + L" is not available.");
  // A missing folder is created with its parents.
  std::wstring deep = data.path() + L"\\a\\b\\c";
  EXPECT_EQ(Backups::create(deep, "text", name), L"");
  EXPECT_EQ(readFileBytes(deep + L"\\" + name), "text");
}

TEST_F(BackupFilesTest, ReadChecksWhatWasSaved) {
  const std::string settings = "[General]\r\n";
  const std::string b64 = base64Encode(settings);
  const std::string sha = toUtf8(hashBuffer(settings));
  // The hash is written in lower case; a backup that holds it in capitals must still match.
  std::string upperSha = sha;
  for (char& c : upperSha) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto body = [&](const std::string& marker, const std::string& member) {
    return "{\"corvantis_backup\": " + marker + ", \"files\": {\"settings.ini\": {" + member + "}}}";
  };
  // Size and hash can be given wrong values while the base64 stays right, so a case breaks one
  // check at a time.
  auto ok = [&](std::size_t bytes, const std::string& hash) {
    return "\"bytes\": " + std::to_string(bytes) + ", \"sha256\": \"" + hash + "\", \"base64\": \"" + b64 + "\"";
  };
  struct Case {
    const char* what;
    std::string text;
    std::wstring errorTail;  // after the name; empty: success
  };
  // Size and hash are checked when present, and an empty hash counts as absent. The base64 has to
  // be a string that decodes. The marker has to be a number, but which one does not matter: 0 and
  // 2 pass, the string "1" does not.
  const Case cases[] = {
      {"plain", body("1", ok(settings.size(), sha)), L""},
      {"upper-case hash", body("1", ok(settings.size(), upperSha)), L""},
      {"format 2", body("2", ok(settings.size(), sha)), L""},
      {"format 0", body("0", ok(settings.size(), sha)), L""},
      {"no checks", body("1", "\"base64\": \"" + b64 + "\""), L""},
      {"empty hash skips", body("1", "\"sha256\": \"\", \"base64\": \"" + b64 + "\""), L""},
      {"marker is text", body("\"1\"", ok(settings.size(), sha)), L" is not a Corvantis backup."},
      {"not json", "{\"corvantis_backup\": 1,", L" is not a Corvantis backup."},
      {"size one off", body("1", ok(settings.size() + 1, sha)),
       L" is damaged (settings.ini is not what was saved in it)."},
      {"wrong hash", body("1", ok(settings.size(), std::string(64, '0'))),
       L" is damaged (settings.ini is not what was saved in it)."},
      {"bad base64", body("1", "\"base64\": \"@@@@\""), L" is damaged (settings.ini)."},
      {"base64 not text", body("1", "\"base64\": 5"), L" is damaged (settings.ini)."},
      {"no settings", "{\"corvantis_backup\": 1, \"files\": {\"rules.tsv\": {\"base64\": \"\"}}}",
       L" holds no settings."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name of its own for each case, so that no case reads the file of another.
    std::wstring name = L"corvantis-backup-case" + std::to_wstring(++n) + L".json";
    plantBackup(name, c.text);
    BackupContents contents;
    std::wstring error = Backups::read(folder, name, contents);
    if (c.errorTail.empty()) {
      EXPECT_EQ(error, L"") << c.what;
      ASSERT_EQ(contents.files.size(), 1u) << c.what;
      EXPECT_EQ(contents.files[0].second, settings) << c.what;
    } else {
      EXPECT_EQ(error, name + c.errorTail) << c.what;
      // A refused backup hands out no files, not even ones that decoded before the check failed.
      EXPECT_TRUE(contents.files.empty()) << c.what;
    }
  }

  BackupContents contents;
  // The name is refused before it becomes a path; joined to the folder, it would lead to the real
  // settings.ini one level up.
  EXPECT_EQ(Backups::read(folder, L"..\\settings.ini", contents), L"Not a backup file name.");
  std::wstring missing = L"corvantis-backup-missing.json";
  std::wstring error = Backups::read(folder, missing, contents);
  // The rest of the message is Windows' own text, so just the start is compared.
  EXPECT_EQ(error.rfind(L"Cannot read " + folder + L"\\" + missing + L": ", 0), 0u) << error;
}

TEST_F(BackupFilesTest, FactoryNameIsAFreshStartWithoutOpeningAFile) {
  for (const wchar_t* name :
       {L"corvantis-backup-factory.json", L"corvantis-backup-FACTORY.json", L"CORVANTIS-BACKUP-FACTORY.JSON"}) {
    BackupContents contents;
    // Leftover content from an earlier read, which a fresh start has to clear or the caller would
    // restore it.
    contents.files.push_back({L"x", "y"});
    // In this case-sensitive name test the capitals fail: they are not a backup name at all.
    std::wstring error = Backups::read(folder, name, contents);
    // The first two names pass: their prefix and suffix are in lower case and the capitals stand
    // between them. The third fails on its prefix.
    if (Backups::isBackupName(name)) {
      EXPECT_EQ(error, L"");
      EXPECT_TRUE(contents.factory);
      EXPECT_TRUE(contents.files.empty());
    } else {
      EXPECT_EQ(error, L"Not a backup file name.");
    }
  }
  // The file itself never matters, not even one that says something else.
  plantBackup(Backups::kFactoryName, "not json");
  BackupContents contents;
  EXPECT_EQ(Backups::read(folder, Backups::kFactoryName, contents), L"");
  EXPECT_TRUE(contents.factory);
  // A backup that says it is a fresh start is one.
  plantBackup(L"corvantis-backup-fresh.json", factoryBackupText);
  EXPECT_EQ(Backups::read(folder, L"corvantis-backup-fresh.json", contents), L"");
  EXPECT_TRUE(contents.factory);
}

TEST_F(BackupFilesTest, ScanListsRegularBackupsNewestFirst) {
  const std::uint64_t base = utcFileTime(2025, 3, 1, 12, 0);
  // The names that must not be listed carry the latest dates, so a wrongly listed one would come
  // first and fail the checks below. The others are not in date order, so sorting is needed to
  // pass.
  const std::pair<const wchar_t*, std::uint64_t> files[] = {
      {L"corvantis-backup-b.json", base + 2 * kMinute},
      {L"corvantis-backup-a.json", base + 5 * kMinute},
      {L"corvantis-backup-c.json", base},
      {L"corvantis-backup-factory.json", base + 9 * kMinute},
      {L"corvantis-backup-d.json.tmp", base + 9 * kMinute},
      {L"other.json", base + 9 * kMinute},
  };
  for (const auto& [name, time] : files) {
    // Not valid JSON, and it is listed all the same: scan goes by name and file data and does not
    // look inside.
    plantBackup(name, "12345");
    setModified(folder + L"\\" + name, time);
  }
  // A folder with a proper backup name must be left out as well.
  CreateDirectoryW((folder + L"\\corvantis-backup-dir.json").c_str(), nullptr);

  std::vector<BackupEntry> rows = Backups::scan(folder);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, L"corvantis-backup-a.json");
  EXPECT_EQ(rows[0].modified, base + 5 * kMinute);
  EXPECT_EQ(rows[0].size, 5u);
  EXPECT_FALSE(rows[0].factory);
  EXPECT_EQ(rows[1].name, L"corvantis-backup-b.json");
  EXPECT_EQ(rows[2].name, L"corvantis-backup-c.json");
  // A missing folder gives an empty list and not an error.
  EXPECT_TRUE(Backups::scan(folder + L"\\missing").empty());
}

TEST_F(BackupFilesTest, EnsureFactoryKeepsTheBaselineExact) {
  ASSERT_EQ(factoryBackupText.size(), 62u);
  const std::wstring factory = folder + L"\\corvantis-backup-factory.json";
  std::wstring fresh = data.path() + L"\\fresh";
  // The folder does not exist yet; the call creates it together with the baseline.
  std::vector<BackupEntry> rows = Backups::ensureFactory(fresh);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].factory);
  EXPECT_EQ(rows[0].name, L"corvantis-backup-factory.json");
  EXPECT_EQ(rows[0].size, 62u);
  EXPECT_EQ(readFileBytes(fresh + L"\\corvantis-backup-factory.json"), factoryBackupText);

  std::string changed = factoryBackupText;
  changed[10] = 'X';
  // One content has the wrong size and the other the right size with one byte changed, so
  // comparing sizes alone would miss the second.
  for (const std::string& content : {std::string(2000, ' '), changed}) {
    ASSERT_TRUE(writeFileBytes(factory, content));
    plantBackup(L"corvantis-backup-one.json", "x");
    rows = Backups::ensureFactory(folder);
    EXPECT_EQ(readFileBytes(factory), factoryBackupText);
    ASSERT_EQ(rows.size(), 2u);
    // The baseline leads the list, and the ordinary backups follow it.
    EXPECT_TRUE(rows[0].factory);
    EXPECT_EQ(rows[1].name, L"corvantis-backup-one.json");
  }
}

TEST_F(BackupFilesTest, RemoveAndCopyOut) {
  plantBackup(L"corvantis-backup-one.json", "one");
  plantBackup(L"corvantis-backup-two.json", "two");
  Backups::setNote(folder, L"corvantis-backup-one.json", L"first");
  Backups::setNote(folder, L"corvantis-backup-two.json", L"second");
  Backups::ensureFactory(folder);

  EXPECT_EQ(Backups::remove(folder, L"corvantis-backup-factory.json"), L"The fresh-start baseline can't be deleted.");
  // A real file of the data folder has this name; the refusal rests on the name rule alone.
  EXPECT_EQ(Backups::remove(folder, L"settings.ini"), L"Not a backup file name.");
  EXPECT_EQ(Backups::remove(folder, L"corvantis-backup-one.json"), L"");
  EXPECT_EQ(GetFileAttributesW((folder + L"\\corvantis-backup-one.json").c_str()), INVALID_FILE_ATTRIBUTES);
  // The deleted backup's note is gone and the other one's is left.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-two.json\tsecond\r\n"));
  std::wstring error = Backups::remove(folder, L"corvantis-backup-one.json");
  EXPECT_EQ(error.rfind(L"Cannot delete corvantis-backup-one.json: ", 0), 0u) << error;

  std::wstring target = data.path() + L"\\copy.json";
  // An older file at the target is there to be replaced, not to make the copy fail.
  ASSERT_TRUE(writeFileBytes(target, "old"));
  EXPECT_EQ(Backups::copyOut(folder, L"corvantis-backup-two.json", target), L"");
  EXPECT_EQ(readFileBytes(target), "two");
  // Unlike deleting, copying the baseline out is allowed.
  EXPECT_EQ(Backups::copyOut(folder, L"corvantis-backup-factory.json", target), L"");
  EXPECT_EQ(readFileBytes(target), factoryBackupText);
  EXPECT_EQ(Backups::copyOut(folder, L"x.json", target), L"Not a backup file name.");
  error = Backups::copyOut(folder, L"corvantis-backup-gone.json", target);
  EXPECT_EQ(error.rfind(L"Cannot copy corvantis-backup-gone.json: ", 0), 0u) << error;
}

TEST_F(BackupFilesTest, NotesReadAndWrite) {
  // Lines as a hand edit may leave them: no frame, mixed line endings, an empty line, one without
  // a tab, a name that leads out of the folder, a repeated name, and a last line that is not
  // ended.
  ASSERT_TRUE(writeFileBytes(folder + L"\\backup-notes.tsv",
                             "corvantis-backup-a.json\tone\r\n"
                             "\r\n"
                             "corvantis-backup-b.json\ttwo\n"
                             "no tab here\n"
                             "..\\evil.json\tthree\r\n"
                             "corvantis-backup-a.json\tlater wins\r\n"
                             "corvantis-backup-c.json\t\xc3\xa9t\xc3\xa9"));
  // Unusable lines are skipped without giving up the rest, the later of two notes for a name wins,
  // and the unended last line counts.
  std::map<std::wstring, std::wstring> notes = Backups::readNotes(folder);
  EXPECT_EQ(notes, (std::map<std::wstring, std::wstring>{{L"corvantis-backup-a.json", L"later wins"},
                                                         {L"corvantis-backup-b.json", L"two"},
                                                         {L"corvantis-backup-c.json", L"\u00e9t\u00e9"}}));

  // Outer spaces go, and the tab, CR and LF become one space apiece, so "words\r\nhere" is stored
  // as "words  here" with two spaces.
  Backups::setNote(folder, L"corvantis-backup-b.json", L"  two\twords\r\nhere  ");
  // A note of nothing but spaces removes the entry.
  Backups::setNote(folder, L"corvantis-backup-a.json", L"   ");
  Backups::setNote(folder, L"corvantis-backup-factory.json", L"never");
  Backups::setNote(folder, L"bad.json", L"never");
  // The rewritten file has a frame and CRLF throughout. The two refused names left no line, and
  // the lines that could not be used before are gone.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-b.json\ttwo words  here\r\n"
                                                    "corvantis-backup-c.json\t\xc3\xa9t\xc3\xa9\r\n"));
  EXPECT_TRUE(Backups::readNotes(folder + L"\\missing").empty());
}

// A note is one line of plain text in the file and in the list: what would break or hide it there is
// stored as a space, and a lone surrogate as the U+FFFD the file's UTF-8 keeps; the reply says the
// note was stored, and the note read back is what the window was told.
TEST_F(BackupFilesTest, NotesAreStoredAndShownAsOneLineOfPlainText) {
  plantBackup(L"corvantis-backup-a.json", "a");
  // Several literals are split after an escape because \x takes in every hex digit that follows:
  // "\x07b" would be the single character 0x7b.
  const struct {
    const char* what;
    std::wstring typed;
    std::wstring stored;
  } cases[] = {
      {"NUL", std::wstring(L"a\0b", 3), L"a b"},
      {"ESC", L"a\x1b[31mred", L"a [31mred"},
      {"BEL, VT and FF", L"a\x07" L"b\x0b" L"c\x0c" L"d", L"a b c d"},
      {"DEL", L"a\x7f" L"b", L"a b"},
      {"NEL", L"a\x85" L"b", L"a b"},
      {"line and paragraph separators", L"a\u2028" L"b\u2029" L"c", L"a b c"},
      {"TAB, CR and LF", L"a\tb\r\nc", L"a b  c"},
      {"a lone high surrogate", L"a\xd800" L"b", L"a\xfffd" L"b"},
      {"a lone low surrogate at the end", L"a\xdc00", L"a\xfffd"},
      {"a surrogate pair", L"smile \xd83d\xde00", L"smile \xd83d\xde00"},
      {"controls only", L"\x1b\x07", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // storedNote tells in advance what will be kept, and the read back below has to give the same
    // text.
    EXPECT_EQ(Backups::storedNote(c.typed), c.stored);
    EXPECT_EQ(Backups::writeNote(folder, L"corvantis-backup-a.json", c.typed), L"");
    const std::map<std::wstring, std::wstring> notes = Backups::readNotes(folder);
    const auto found = notes.find(L"corvantis-backup-a.json");
    // An empty note leaves no entry, so a missing name counts as empty text. The last case gets
    // there: its two controls turn into spaces, which are then trimmed.
    EXPECT_EQ(found == notes.end() ? std::wstring() : found->second, c.stored);
    const std::string bytes = readFileBytes(folder + L"\\backup-notes.tsv");
    // Leaves out the closing line of the file, so the checks look at what comes before it.
    const std::string line = bytes.substr(0, bytes.rfind("\r\n# end"));
    for (char byte : line) {
      // Tab, CR and LF are allowed because the file itself uses them between name and note and
      // between lines.
      EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 || byte == '\t' || byte == '\r' || byte == '\n')
          << "raw control byte " << static_cast<int>(byte);
    }
    // In UTF-8 the next-line character and the line separator are made of bytes above 0x20, which
    // the loop lets through, so they are searched for as sequences.
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos);
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
  }
}

// A notes file an older version or a hand edit left with control characters shows them as spaces.
TEST_F(BackupFilesTest, ControlCharactersInAnOlderNotesFileAreShownAsSpaces) {
  // The NUL is added as a string of its own, because inside the literal it would end the text
  // there.
  ASSERT_TRUE(writeFileBytes(folder + L"\\backup-notes.tsv",
                             "corvantis-backup-a.json\tx\x1b[2Jy\x07z\r\n"
                             "corvantis-backup-b.json\tp\xc2\x85q\xe2\x80\xa9r" + std::string(1, '\0') +
                                 "s\r\n"));
  // One character gives one space, whether it took one byte or three in the file: p, next line, q,
  // line separator, r, NUL, s reads as "p q r s".
  EXPECT_EQ(Backups::readNotes(folder),
            (std::map<std::wstring, std::wstring>{{L"corvantis-backup-a.json", L"x [2Jy z"},
                                                  {L"corvantis-backup-b.json", L"p q r s"}}));
}

// A backup named in another spelling is the file Windows opens for it: its note is written under
// the file's own name, and deleting it takes its note along, so a later file of that name shows none.
TEST_F(BackupFilesTest, NamesMatchTheFilesAsWindowsMatchesThem) {
  plantBackup(L"corvantis-backup-Mine.json", "mine");
  plantBackup(L"corvantis-backup-other.json", "other");
  Backups::setNote(folder, L"corvantis-backup-Mine.json", L"first");
  Backups::setNote(folder, L"corvantis-backup-other.json", L"kept");
  // The spelling asked for differs from the file's in case; the changed note must replace the one
  // under "Mine" and not add a second entry.
  EXPECT_EQ(Backups::writeNote(folder, L"corvantis-backup-MINE.json", L"changed"), L"");
  EXPECT_EQ(Backups::readNotes(folder), (std::map<std::wstring, std::wstring>{
                                            {L"corvantis-backup-Mine.json", L"changed"},
                                            {L"corvantis-backup-other.json", L"kept"}}));
  // A note kept under another spelling (by an older version) is replaced, not left beside it.
  Backups::setNote(folder, L"corvantis-backup-mine.json", L"stale");
  EXPECT_EQ(Backups::writeNote(folder, L"corvantis-backup-Mine.json", L"fresh"), L"");
  EXPECT_EQ(Backups::readNotes(folder).count(L"corvantis-backup-mine.json"), 0u);

  EXPECT_EQ(Backups::remove(folder, L"corvantis-backup-mINE.json"), L"");
  EXPECT_FALSE(exists(folder + L"\\corvantis-backup-Mine.json"));
  // The name was given in a third spelling, and still the file and its note both went.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-other.json\tkept\r\n"));
  // A new file takes the deleted one's name. A note left behind would now show up as belonging to
  // it.
  plantBackup(L"corvantis-backup-Mine.json", "again");
  EXPECT_EQ(Backups::readNotes(folder).count(L"corvantis-backup-Mine.json"), 0u);
}

// One request's deletes: the files there go (by their own names, their notes with them), and every
// other name gets its reason; a name asked twice is deleted once.
TEST_F(BackupFilesTest, ADeleteOfManyNamesSaysWhyEachOtherWasNotDeleted) {
  plantBackup(L"corvantis-backup-a.json", "a");
  plantBackup(L"corvantis-backup-B.json", "b");
  plantBackup(L"corvantis-backup-c.json", "c");
  Backups::setNote(folder, L"corvantis-backup-a.json", L"one");
  Backups::setNote(folder, L"corvantis-backup-B.json", L"two");
  Backups::setNote(folder, L"corvantis-backup-c.json", L"three");
  Backups::ensureFactory(folder);
  // In turn: a backup that is there, one spelled differently from its file, a name that is not a
  // backup's, the baseline, and the first one again.
  std::vector<std::wstring> names{L"corvantis-backup-a.json", L"corvantis-backup-b.json", L"settings.ini",
                                  L"corvantis-backup-factory.json", L"corvantis-backup-a.json"};
  // Thousands of names without a file, to show that the reasons are complete even for a very long
  // request.
  for (int i = 0; i < 4096; ++i) names.push_back(L"corvantis-backup-gone-" + std::to_wstring(i) + L".json");
  std::vector<std::wstring> errors;
  // The result carries the files' own names: "b" was asked for and "B" is returned.
  EXPECT_EQ(Backups::deleteBackups(folder, names, errors),
            (std::vector<std::wstring>{L"corvantis-backup-a.json", L"corvantis-backup-B.json"}));
  // The three others are the refused name, the baseline and the second request for a, which finds
  // its file already deleted. Reasons keep the order of the request.
  ASSERT_EQ(errors.size(), 4096u + 3u);
  EXPECT_EQ(errors[0], L"Not a backup file name.");
  EXPECT_EQ(errors[1], L"The fresh-start baseline can't be deleted.");
  EXPECT_EQ(errors[2], L"Cannot delete corvantis-backup-a.json: there is no such backup in the backup folder.");
  EXPECT_EQ(errors.back(),
            L"Cannot delete corvantis-backup-gone-4095.json: there is no such backup in the backup folder.");
  EXPECT_TRUE(exists(folder + L"\\corvantis-backup-c.json"));
  EXPECT_TRUE(exists(folder + L"\\corvantis-backup-factory.json"));
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-c.json\tthree\r\n"));

  // In a folder that is not there, each name says so.
  errors.clear();
  EXPECT_TRUE(Backups::deleteBackups(folder + L"\\gone", {L"corvantis-backup-c.json"}, errors).empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"Cannot delete corvantis-backup-c.json: the backup folder ", 0), 0u) << toUtf8(errors[0]);
}

TEST_F(BackupFilesTest, AHugeNotesFileIsNotReadWhole) {
  // Larger than any notes file the program writes: left unread, and a new note replaces it.
  std::string huge(Backups::kNotesSizeLimit + 1, 'x');
  // The replacement is exactly 30 characters long, so the size stays one byte over the limit. It
  // is a valid note line, which would show up if the start of the file were read.
  huge.replace(0, 30, "corvantis-backup-a.json\tfirst\n");
  ASSERT_TRUE(writeFileBytes(folder + L"\\backup-notes.tsv", huge));
  EXPECT_TRUE(Backups::readNotes(folder).empty());
  Backups::setNote(folder, L"corvantis-backup-b.json", L"new");
  // The planted note for a is gone: what was not read is not carried over into the new file.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-b.json\tnew\r\n"));
}

// Notes updated from several threads at once all survive: each update is a read-modify-write of
// the whole file.
TEST_F(BackupFilesTest, ConcurrentNoteUpdatesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while the threads run; a reference
    // would give several threads the same names.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        Backups::setNote(folder, L"corvantis-backup-" + std::to_wstring(t) + L"-" + std::to_wstring(i) + L".json",
                         L"note");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with ten names apiece, none shared. Two updates that read the same old file would
  // drop one another's note and leave fewer than 40.
  EXPECT_EQ(Backups::readNotes(folder).size(), 40u);
}

TEST_F(BackupFilesTest, StableReadWaitsForTwoEqualReads) {
  const std::wstring path = data.path() + L"\\settings.ini";
  // Old content in the caller's buffer, which a failed read has to clear so that it is not taken
  // for the file's.
  std::string bytes = "junk";
  // A missing file has its own code, apart from a missing folder below; write leaves out data
  // files that are not there.
  EXPECT_EQ(Backups::readFileRetrying(path, bytes), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(Backups::readFileRetrying(data.path() + L"\\no\\file", bytes), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  std::string big(200000, 'x');
  ASSERT_TRUE(writeFileBytes(path, big));
  EXPECT_EQ(Backups::readFileRetrying(path, bytes), 0u);
  EXPECT_EQ(bytes, big);

  // A file that changes between every two reads cannot be backed up: another writer changes it in
  // every pause between two reads.
  unsigned writes = 0;
  // The hook runs between two reads and keeps its place until the previous one is put back further
  // down, so the call to write meets the changing file too.
  auto previous = Backups::test_seams::setPauseBetweenReads([&] {
    // Shares reading, writing and deleting, so that the writer does not fail on a handle the
    // reader may hold, nor lock the reader out.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // The rising counter makes the content differ after each pause. Writing the same text again
    // would give two equal reads and end the retries with success.
    std::string text = "[General]\r\nCounter=" + std::to_string(++writes) + "\r\n";
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  });
  EXPECT_EQ(Backups::readFileRetrying(path, bytes), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(writes, 7u) << "eight reads, a change between each two";
  std::string text;
  // The same busy file fails the whole backup with a reason; settings that could not be read are
  // not treated like a missing file and left out.
  std::wstring error = Backups::write(data.path(), text);
  // Put back before the checks, so that later tests do not run with a hook that refers to
  // variables of this one.
  Backups::test_seams::setPauseBetweenReads(previous);
  EXPECT_EQ(error, L"No backup was made: " + path + L" could not be read (" + windowsErrorText(ERROR_BUSY) + L").");
  EXPECT_EQ(text, "");
}

// The service reads a backup only from a folder and a file that SYSTEM or Administrators own.
// Wine gives every file the same owner, so the test decides through the owner-test seam.
TEST_F(BackupFilesTest, OwnerCheckRefusesPlantedBackups) {
  const std::string settings = "[General]\r\n";
  const std::string body = "{\"corvantis_backup\": 1, \"files\": {\"settings.ini\": {\"base64\": \"" +
                           base64Encode(settings) + "\"}}}";
  const std::wstring name = L"corvantis-backup-planted.json";
  plantBackup(name, body);

  // The owner test captures these by reference, so changing one alters the answer for the calls
  // that follow.
  bool folderTrusted = true;
  bool fileTrusted = true;
  int folderTests = 0;
  BackupOwnerCheck check;
  check.required = true;
  // The test gets an open handle and not a path, so the attributes are asked from the handle to
  // tell the folder from the file. The folder calls are counted to show that it was checked at
  // all.
  check.ownerTest = [&](HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    bool isFolder = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (isFolder) ++folderTests;
    return isFolder ? folderTrusted : fileTrusted;
  };

  BackupContents contents;
  ASSERT_EQ(Backups::read(folder, name, contents, check), L"");
  EXPECT_EQ(contents.files.size(), 1u);
  // One read asks about the folder once.
  EXPECT_EQ(folderTests, 1);

  folderTrusted = false;
  std::wstring error = Backups::read(folder, name, contents, check);
  // The folder is refused although the file itself would pass: both have to be owned properly.
  EXPECT_EQ(error, name + L" was not read: the backup folder " + folder +
                       L" is not owned by SYSTEM or Administrators, so anyone could have put a backup there.");
  EXPECT_TRUE(contents.files.empty());
  EXPECT_EQ(readFileBytes(folder + L"\\" + name), body);  // the folder's fault: the file stays

  folderTrusted = true;
  fileTrusted = false;
  error = Backups::read(folder, name, contents, check);
  EXPECT_EQ(error.rfind(name + L" was not read: it is not owned by SYSTEM or Administrators", 0), 0u) << error;
  EXPECT_TRUE(contents.files.empty());
  // A refused file is moved aside under a name that ends in ".untrusted". It no longer counts as a
  // backup, but its content is kept.
  EXPECT_EQ(GetFileAttributesW((folder + L"\\" + name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(readFileBytes(folder + L"\\" + name + L".untrusted"), body);

  // Without the check (a standalone window) the owner does not matter.
  plantBackup(name, body);
  EXPECT_EQ(Backups::read(folder, name, contents), L"");
  // A fresh start opens nothing, so it needs no trusted folder.
  folderTrusted = false;
  EXPECT_EQ(Backups::read(folder, Backups::kFactoryName, contents, check), L"");
  EXPECT_TRUE(contents.factory);
  // A folder that is not there is reported as such.
  error = Backups::read(folder + L"\\gone", name, contents, check);
  // The folder test still says no here, yet the message is about reading and not about the owner,
  // since there is nothing whose owner could be asked.
  EXPECT_EQ(error.rfind(L"Cannot read ", 0), 0u) << error;
}

TEST_F(BackupFilesTest, AFolderSwappedForALinkIsNotWorkedIn) {
  const std::string body = "{\"corvantis_backup\": 1, \"files\": {\"settings.ini\": {\"base64\": \"" +
                           base64Encode("[General]\r\n") + "\"}}}";
  plantBackup(L"corvantis-backup-a.json", body);
  plantBackup(L"corvantis-backup-b.json", body);
  Backups::setNote(folder, L"corvantis-backup-a.json", L"kept");
  // Taken before the folder becomes a link, to compare with at the end.
  const std::string notes = readFileBytes(folder + L"\\backup-notes.tsv");
  // Holds to the end of the test, so all the calls below see the folder as a link.
  test::LinkedItems link({L"backups"});
  // Listing and reading notes have no message to return, so a link gives them an empty result,
  // although two backups and a note are there.
  EXPECT_TRUE(Backups::scan(folder).empty());
  EXPECT_TRUE(Backups::readNotes(folder).empty());
  const std::wstring removed = Backups::remove(folder, L"corvantis-backup-a.json");
  EXPECT_NE(removed.find(L"is a link to another place"), std::wstring::npos) << toUtf8(removed);
  EXPECT_TRUE(Backups::deleteBackups(folder, {L"corvantis-backup-a.json", L"corvantis-backup-b.json"}).empty());
  // These two return nothing that is checked here; the comparison of the notes file at the end
  // shows that neither wrote to it.
  Backups::setNote(folder, L"corvantis-backup-b.json", L"planted");
  Backups::dropNotes(folder, {L"corvantis-backup-a.json"});
  BackupContents contents;
  const std::wstring read = Backups::read(folder, L"corvantis-backup-a.json", contents);
  EXPECT_NE(read.find(L"is a link to another place"), std::wstring::npos) << toUtf8(read);
  std::wstring name;
  const std::wstring made = Backups::create(folder, body, name);
  EXPECT_NE(made.find(L"is a link to another place"), std::wstring::npos) << toUtf8(made);
  // No file was made, so no name is handed out either.
  EXPECT_TRUE(name.empty());
  // Nothing in it was touched.
  EXPECT_EQ(readFileBytes(folder + L"\\corvantis-backup-a.json"), body);
  EXPECT_EQ(readFileBytes(folder + L"\\corvantis-backup-b.json"), body);
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"), notes);
}

TEST_F(BackupFilesTest, ABackupThatIsALinkIsNotDeletedThroughIt) {
  plantBackup(L"corvantis-backup-a.json", "a");
  plantBackup(L"corvantis-backup-b.json", "b");
  Backups::setNote(folder, L"corvantis-backup-a.json", L"first");
  Backups::setNote(folder, L"corvantis-backup-b.json", L"second");
  test::LinkedItems link({L"corvantis-backup-a.json"});
  // One item that cannot be deleted does not stop the others: a is refused as a link and b goes.
  EXPECT_EQ(Backups::deleteBackups(folder, {L"corvantis-backup-a.json", L"corvantis-backup-b.json"}),
            std::vector<std::wstring>{L"corvantis-backup-b.json"});
  EXPECT_TRUE(exists(folder + L"\\corvantis-backup-a.json"));
  EXPECT_FALSE(exists(folder + L"\\corvantis-backup-b.json"));
  // A note goes when its file does. The link stayed, so it keeps its note, while b's is dropped.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-a.json\tfirst\r\n"));
  // Deleting the link on its own fails too, and here the caller gets the reason as text.
  const std::wstring error = Backups::remove(folder, L"corvantis-backup-a.json");
  EXPECT_EQ(error.rfind(L"Cannot delete corvantis-backup-a.json: ", 0), 0u) << toUtf8(error);
  EXPECT_TRUE(exists(folder + L"\\corvantis-backup-a.json"));
}

}  // namespace
}  // namespace corvantis
