// The VirusTotal key and the Telegram bot token are kept in settings.ini only in protected form.
#include "config/secret_text.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "config/settings_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::contains;
using test::fileIndex;
using test::fileText;
using test::logLinesWith;
using test::readFileBytes;
using test::writeFileBytes;

// These tests follow two secrets between memory and settings.ini. Saving turns them into marked,
// protected text, and loading turns that text back. Plain text in the file is still read, but it
// sets a flag that makes the next save replace it. A value that cannot be unprotected is empty in
// memory and stays in the file until a new secret is set. The last tests put backup text through
// the same conversion, and several checks look for the plain text in the file or the log.
const std::wstring kKey = L"3f1c0ffee0ddba11vtkey";
// The last letter is outside ASCII, so a round trip also shows that such characters survive.
// Searches for leaks use only the ASCII part before it.
const std::wstring kToken = L"123456:AAH-token\u00e4";

// The stored value of a key as the file holds it.
std::wstring storedValue(const std::wstring& path, const wchar_t* section, const wchar_t* key) {
  // Parses the bytes on disk instead of loading a Config, which would hand back the unprotected
  // secret.
  IniDocument document = Config::parseIni(readFileBytes(path));
  const IniEntry* entry = document.find(section, key);
  // A key that is absent gives a text no test stores, so it cannot be mistaken for a key with an
  // empty value.
  return entry == nullptr ? L"<missing>" : entry->value;
}

// The values planted in clear text share the prefix "plain-old", so one search covers them. A new
// test value needs that prefix to be covered as well.
void expectLogFreeOfSecrets() {
  for (const LogLine& line : Log::instance().snapshot()) {
    EXPECT_FALSE(contains(line.text, kKey)) << "log line holds the key";
    EXPECT_FALSE(contains(line.text, L"123456:AAH")) << "log line holds the token";
    EXPECT_FALSE(contains(line.text, L"plain-old")) << "log line holds a secret";
  }
}

TEST(SecretText, ProtectAndUnprotect) {
  for (const std::wstring& plain : {kKey, kToken, std::wstring(L"x")}) {
    std::wstring stored, reason;
    ASSERT_TRUE(protectSecret(plain, stored, reason)) << reason;
    EXPECT_TRUE(isProtectedSecret(stored));
    // A search limited to position 0 is a test for the beginning of the text: the marker must come
    // first.
    EXPECT_EQ(stored.rfind(kProtectedSecretMarker, 0), 0u);
    if (plain.size() > 3) {  // a single letter may well occur in Base64
      EXPECT_FALSE(contains(stored, plain));
    }
    // The range 0x21 to 0x7E leaves out spaces, control characters and line ends, so the value
    // fits on one line of the file.
    for (wchar_t c : stored) ASSERT_TRUE(c > 0x20 && c < 0x7F);  // one printable ASCII value
    std::wstring back;
    ASSERT_TRUE(unprotectSecret(stored, back, reason)) << reason;
    EXPECT_EQ(back, plain);
  }
}

TEST(SecretText, DamagedOrUnmarkedValuesAreRefused) {
  // In turn: a marker with nothing after it, characters that are not Base64, good Base64 that is
  // no protected data, and two texts without the marker.
  for (const wchar_t* stored : {L"dpapi:", L"dpapi:!!!!", L"dpapi:AAAAAAAA", L"plain", L""}) {
    std::wstring plain = L"unchanged", reason;
    EXPECT_FALSE(unprotectSecret(stored, plain, reason)) << stored;
    EXPECT_FALSE(reason.empty());
  }
  std::wstring plain, reason;
  // This is the lenient reader: text without the marker is taken as it stands, where
  // unprotectSecret refuses it.
  ASSERT_TRUE(readStoredSecret(L"plain-old-value", plain, reason));  // an older file's value
  EXPECT_EQ(plain, L"plain-old-value");
  // The marker decides. A marked value that fails must not fall back to being used as plain text.
  EXPECT_FALSE(readStoredSecret(L"dpapi:AAAAAAAA", plain, reason));
}

TEST(SecretText, StoredFormIsStableForAnUnchangedSecret) {
  std::wstring first, second;
  ASSERT_TRUE(storedSecretOf(kKey, first));
  ASSERT_TRUE(storedSecretOf(kKey, second));
  // DPAPI gives different bytes each time it protects the same text, so the stored form has to be
  // remembered. Otherwise every save would see a change and write the file again.
  EXPECT_EQ(first, second);
  ASSERT_TRUE(storedSecretOf(L"", first));
  // An empty secret is stored empty, without a marker, and overwrites what the variable held.
  EXPECT_EQ(first, L"");
}

class SecretSettings : public ::testing::Test {
 protected:
  // Must stay above path, since members are set up in the order of declaration and path is built
  // from it.
  test::ScopedDataDir data;
  std::wstring path = data.path() + L"\\settings.ini";
};

TEST_F(SecretSettings, SavedProtectedAndReadBack) {
  Config config(path);
  // The file does not exist yet, and loading must still succeed.
  ASSERT_TRUE(config.load(true));
  config.settings.virusTotalKey = kKey;
  config.settings.botToken = kToken;
  config.settings.chatId = L"-100200";
  ASSERT_TRUE(config.save());

  std::wstring text = fileText(path);
  EXPECT_FALSE(contains(text, kKey));
  EXPECT_FALSE(contains(text, L"123456:AAH"));
  EXPECT_TRUE(contains(text, L"ChatId=-100200"));  // not a secret
  std::wstring storedKey = storedValue(path, L"Reputation", L"VirusTotalKey");
  std::wstring storedToken = storedValue(path, L"Telegram", L"BotToken");
  ASSERT_TRUE(isProtectedSecret(storedKey));
  ASSERT_TRUE(isProtectedSecret(storedToken));
  std::wstring plain, reason;
  ASSERT_TRUE(unprotectSecret(storedKey, plain, reason));
  EXPECT_EQ(plain, kKey);
  ASSERT_TRUE(unprotectSecret(storedToken, plain, reason));
  EXPECT_EQ(plain, kToken);

  // Unchanged secrets do not make the file be written again.
  std::uint64_t identity = fileIndex(path);
  ASSERT_TRUE(config.save());
  // A second Config has only the file to go by, so its save must arrive at the same stored text to
  // leave the file alone.
  Config reader(path);
  ASSERT_TRUE(reader.load(true));
  EXPECT_EQ(reader.settings.virusTotalKey, kKey);
  EXPECT_EQ(reader.settings.botToken, kToken);
  ASSERT_TRUE(reader.save());
  // The index belongs to the file itself, not to its name, so a save that put a new file in place
  // would change it.
  EXPECT_EQ(fileIndex(path), identity);

  // A changed key is protected anew; an emptied token is written empty.
  reader.settings.virusTotalKey = L"another-key";
  reader.settings.botToken.clear();
  ASSERT_TRUE(reader.save());
  ASSERT_TRUE(unprotectSecret(storedValue(path, L"Reputation", L"VirusTotalKey"), plain, reason));
  EXPECT_EQ(plain, L"another-key");
  // Empty, not missing: the key keeps its line in the file.
  EXPECT_EQ(storedValue(path, L"Telegram", L"BotToken"), L"");
  expectLogFreeOfSecrets();
}

TEST_F(SecretSettings, PlainValuesOfAnOlderFileAreReadAndProtectedByTheNextSave) {
  // BotToken appears twice. The first one counts, without its quotes, while the duplicate is never
  // used but still holds a secret in the clear.
  ASSERT_TRUE(writeFileBytes(path,
                             "[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=plain-old-key\r\n"
                             "[Telegram]\r\nBotToken=\"plain-old-token\"\r\nChatId=5\r\nBotToken=plain-old-dup\r\n"));
  Config config(path);
  ASSERT_TRUE(config.load(true));
  EXPECT_EQ(config.settings.virusTotalKey, L"plain-old-key");
  EXPECT_EQ(config.settings.botToken, L"plain-old-token");
  EXPECT_TRUE(config.secretsInClear);
  ASSERT_TRUE(config.save());  // nothing changed, yet the clear values must go

  std::wstring text = fileText(path);
  // This covers the duplicate too: protecting only the value in use would leave the other readable
  // in the file.
  EXPECT_FALSE(contains(text, L"plain-old"));
  std::wstring plain, reason;
  ASSERT_TRUE(unprotectSecret(storedValue(path, L"Reputation", L"VirusTotalKey"), plain, reason));
  EXPECT_EQ(plain, L"plain-old-key");
  ASSERT_TRUE(unprotectSecret(storedValue(path, L"Telegram", L"BotToken"), plain, reason));
  EXPECT_EQ(plain, L"plain-old-token");
  EXPECT_TRUE(contains(text, L"ChatId=5"));
  ASSERT_TRUE(config.load(true));
  // The flag is worked out again at each load, so it clears once the file holds only protected
  // values.
  EXPECT_FALSE(config.secretsInClear);
  expectLogFreeOfSecrets();
}

TEST_F(SecretSettings, HandEditedPlainKeyKeepsTheEditInProtectedForm) {
  Config config(path);
  ASSERT_TRUE(config.load(true));
  config.settings.virusTotalKey = kKey;
  ASSERT_TRUE(config.save());
  std::wstring text = fileText(path);
  std::size_t at = text.find(L"VirusTotalKey=");
  std::size_t end = text.find(L"\r\n", at);
  // Replaces up to the line end but not the line end itself, so the next line stays separate.
  text.replace(at, end - at, L"VirusTotalKey=plain-old-edited");
  // Cuts each wide character to one byte, which is right only for ASCII text.
  ASSERT_TRUE(writeFileBytes(path, std::string(text.begin(), text.end())));

  config.settings.theme = 2;  // some other change, made before the edit was read
  ASSERT_TRUE(config.save());
  EXPECT_FALSE(contains(fileText(path), L"plain-old-edited"));
  std::wstring plain, reason;
  ASSERT_TRUE(unprotectSecret(storedValue(path, L"Reputation", L"VirusTotalKey"), plain, reason));
  // Memory still holds kKey, which this Config did not change since its last save, so the newer
  // value in the file wins and is protected on the way.
  EXPECT_EQ(plain, L"plain-old-edited");
}

TEST_F(SecretSettings, ValueThatCannotBeUnprotectedIsDroppedButNotDestroyed) {
  const std::string foreign = "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+s=";
  ASSERT_TRUE(writeFileBytes(path, "[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=" + foreign + "\r\n"));
  // The log is shared with the other tests in the process, so the check is for one more line, not
  // for a total.
  std::size_t before = logLinesWith(L"VirusTotalKey cannot be used");
  Config config(path);
  ASSERT_TRUE(config.load(true));
  EXPECT_TRUE(config.settings.virusTotalKey.empty());
  EXPECT_EQ(logLinesWith(L"VirusTotalKey cannot be used"), before + 1);
  EXPECT_EQ(logLinesWith(L"AQAAANCMnd8"), 0u);  // the message never quotes the stored value

  config.settings.theme = 1;
  ASSERT_TRUE(config.save());
  // The key is empty in memory only because it could not be read. Writing that emptiness would
  // destroy a value that may still be readable elsewhere, so the stored text must come back
  // unchanged.
  EXPECT_EQ(storedValue(path, L"Reputation", L"VirusTotalKey"), std::wstring(foreign.begin(), foreign.end()));

  // Setting a key is a real change, and only now is the unreadable value replaced.
  config.settings.virusTotalKey = L"fresh-key";
  ASSERT_TRUE(config.save());
  std::wstring plain, reason;
  ASSERT_TRUE(unprotectSecret(storedValue(path, L"Reputation", L"VirusTotalKey"), plain, reason));
  EXPECT_EQ(plain, L"fresh-key");
}

TEST(SecretBackup, RestoredTextCarriesSecretsOnlyProtected) {
  // These settings hold no secrets, so the key found below can only come from the backup text.
  Settings present;
  std::string restored = Config::backupSection(
      "[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=plain-old-backup\r\n"
      "[Telegram]\r\nBotToken=\r\n",
      present);
  std::wstring text = Config::decodeText(restored);
  EXPECT_FALSE(contains(text, L"plain-old-backup"));
  IniDocument document = Config::parseIni(restored);
  std::wstring plain, reason;
  ASSERT_TRUE(unprotectSecret(document.find(L"Reputation", L"VirusTotalKey")->value, plain, reason));
  EXPECT_EQ(plain, L"plain-old-backup");
  // The empty token stays empty and is not turned into a protected empty text.
  EXPECT_EQ(document.find(L"Telegram", L"BotToken")->value, L"");

  // Already protected values pass through unchanged.
  std::string again = Config::backupSection(restored, present);
  EXPECT_EQ(Config::parseIni(again).find(L"Reputation", L"VirusTotalKey")->value,
            document.find(L"Reputation", L"VirusTotalKey")->value);
}

// The mark that the service keeps a secret is no secret: a restored copy keeps it as it is, and a
// later duplicate (never read) does not survive in the clear.
TEST(SecretBackup, TheMarkThatTheServiceKeepsASecretStaysTheMark) {
  const std::wstring mark = kSecretHeldMark;
  const std::string restored = Config::backupSection(
      toUtf8(L"[General]\r\nTextEscaped=1\r\n[Reputation]\r\nVirusTotalKey=" + mark +
             L"\r\nVirusTotalKey=plain-old-key\r\n[Telegram]\r\nBotToken=" + mark +
             L"\r\nBotToken=plain-old-token\r\n"),
      Settings());
  const std::wstring text = Config::decodeText(restored);
  EXPECT_FALSE(contains(text, L"plain-old"));
  // The mark must not be protected like a secret, or it would no longer be recognised as the mark.
  EXPECT_FALSE(contains(text, L"dpapi:"));
  const IniDocument document = Config::parseIni(restored);
  for (const auto& [section, key] : {std::pair{L"Reputation", L"VirusTotalKey"}, std::pair{L"Telegram", L"BotToken"}}) {
    SCOPED_TRACE(toUtf8(key));
    ASSERT_NE(document.find(section, key), nullptr);
    EXPECT_EQ(document.find(section, key)->value, mark);
    // Exactly one entry per section shows that the duplicate was removed, not merely protected or
    // blanked.
    EXPECT_EQ(document.keysOf(section), std::vector<std::wstring>{key});
  }
}

}  // namespace
}  // namespace corvantis
