// The autostart backup store on real registry keys (under a scratch HKEY_CURRENT_USER), real files
// in a private data folder, and records written by hand where a damaged one is the point.
#include "autostart/backup_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "autostart/registry_link.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/engine_test_support.h"
#include "support/scratch_current_user.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using autostart::Entry;
using autostart::Kind;
using Status = AutorunBackupStore::ReadStatus;

std::string narrow(const std::wstring& text) { return toUtf8(text); }

// The key doubles as the display name and the program's file name, so one string identifies an
// entry in every check. There is no SID and no per-user flag, which makes the store count its
// backups with the machine's and not with a user's.
Entry loginEntry(const std::wstring& key) {
  Entry entry;
  entry.kind = Kind::LoginItems;
  entry.source = L"HKCU_Run";
  entry.key = key;
  entry.name = key;
  entry.command = L"C:\\x\\" + key + L".exe";
  return entry;
}

class BackupStoreTest : public ::testing::Test {
 protected:
  // The scratch hive must be in place before the first registry call. Without that check,
  // HKEY_CURRENT_USER would still mean the real account's hive, and the tests would create and
  // delete keys there.
  void SetUp() override {
    ASSERT_TRUE(user.ready());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSubkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
  }
  // The protection hooks are global. Clearing them here works even when a test stops early at a
  // failed assertion, so the next test does not inherit them.
  void TearDown() override { test_seams::setBackupProtection({}); }

  std::wstring folder() const { return data.path() + L"\\AutorunBackup"; }
  std::wstring recordPath(const std::wstring& id) const { return folder() + L"\\" + id + L".json"; }
  // The result of CreateDirectoryW is ignored because the folder often exists already. A failed
  // ASSERT in a helper leaves only the helper: it marks the test as failed, but the caller goes
  // on.
  void writeRecord(const std::wstring& id, const std::string& text) {
    CreateDirectoryW(folder().c_str(), nullptr);
    ASSERT_TRUE(test::writeFileBytes(recordPath(id), text));
  }
  // A whole, valid record of a text backup with the given time; a user's own entry when `sid` is set.
  static std::string textRecord(const std::wstring& id, std::uint64_t time, const std::wstring& name,
                                const std::wstring& sid = L"") {
    Entry entry = loginEntry(name);
    if (!sid.empty()) {
      // Sets the SID and the per-user flag together, the pairing under which entryOwnerSid names
      // an owner for an HKCU_Run entry. The per-owner bounds rest on that answer.
      entry.sid = sid;
      entry.flags |= autostart::EntryFlag::perUser;
    }
    // The time is written as a quoted string: readBackup treats a JSON number as no time at all,
    // which would sort the record as the oldest. A double could not hold a present-day file time
    // exactly either, as it is above 2^53.
    return "{\"format\":1,\"id\":\"" + narrow(id) + "\",\"time\":\"" + std::to_string(time) +
           "\",\"entry\":" + AutorunBackupStore::entryToJson(entry) +
           ",\"data\":{\"type\":\"text\",\"format\":\"list-item\",\"text\":\"x\"}}\n";
  }
  void setValue(const wchar_t* name, const std::wstring& text) {
    // The size is in bytes and includes the terminating null, as REG_SZ expects: "ab" is stored as
    // (2 + 1) * 2 = 6 bytes.
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // Returns an empty string both for a missing value and for one that is not text, so comparing
  // with a non-empty string also proves that the value exists.
  std::wstring valueText(const wchar_t* name) {
    RegValue value;
    std::wstring text;
    if (regQueryValue(key.get(), name, value) == ERROR_SUCCESS) value.asText(text);
    return text;
  }
  // Moves the last write time back by twice kDamagedAge, clearly past the age at which list()
  // removes damaged files. Call it after the content is written, since a later write would make
  // the file young again.
  static void setOldTime(const std::wstring& path) {
    Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    ULARGE_INTEGER old;
    old.QuadPart = nowFileTime() - 2 * AutorunBackupStore::kDamagedAge;
    FILETIME time{old.LowPart, old.HighPart};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &time));
  }

  static constexpr const wchar_t* kSubkey = L"Software\\BackupTest";
  test::ScopedDataDir data;
  test::ScratchCurrentUser user{L"backup"};
  // Declared last so that it is destroyed first: members go in reverse order, and the key must be
  // closed before the scratch hive behind it is taken down.
  RegKey key;
};

TEST(BackupStoreFormat, IdsAndHex) {
  struct IdCase {
    std::wstring id;
    bool valid;
  };
  // An id becomes a file name, so only digits and hyphens pass, in a length of 1 to 64. Refusing
  // dots and letters keeps out anything that could form another path or extension.
  const IdCase ids[] = {{L"20240102-030405-0001", true}, {std::wstring(64, L'1'), true}, {std::wstring(65, L'1'), false},
                        {L"", false}, {L"2024.01", false}, {L"2024a", false}};
  for (const IdCase& c : ids) EXPECT_EQ(AutorunBackupStore::isValidId(c.id), c.valid) << narrow(c.id);

  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 1;
  t.wDay = 2;
  t.wHour = 3;
  t.wMinute = 4;
  t.wSecond = 5;
  EXPECT_EQ(AutorunBackupStore::formatId(t, 1), L"20240102-030405-0001");
  // The number is padded to four digits but not cut to them: 1 becomes 0001, and 10000 simply
  // takes a fifth digit.
  EXPECT_EQ(AutorunBackupStore::formatId(t, 10000), L"20240102-030405-10000");

  struct HexCase {
    std::string hex;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const HexCase hexes[] = {{"", true, {}}, {"00ff7A", true, {0, 255, 0x7a}}, {"abc", false, {}}, {"zz", false, {}},
                           {"0g", false, {}}};
  for (const HexCase& c : hexes) {
    // The output starts with two bytes in it to show that hexDecode replaces the old content.
    // After a failure the vector must be empty, not half filled and not still holding 1 and 2.
    std::vector<unsigned char> bytes{1, 2};
    EXPECT_EQ(AutorunBackupStore::hexDecode(c.hex, bytes), c.ok) << c.hex;
    EXPECT_EQ(bytes, c.bytes) << c.hex;
  }
  const unsigned char raw[] = {0x41, 0x00, 0xab};
  EXPECT_EQ(AutorunBackupStore::hexEncode(raw, 3), "4100ab");
  // Root names are matched without regard to case, but only in their long form; the short HKLM is
  // not known and gives null.
  EXPECT_EQ(AutorunBackupStore::rootFromName(L"hkey_users"), HKEY_USERS);
  EXPECT_EQ(AutorunBackupStore::rootFromName(L"HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT);
  EXPECT_EQ(AutorunBackupStore::rootFromName(L"HKLM"), nullptr);
}

TEST(BackupStoreFormat, EntryJsonKeepsEveryFieldAndPrefersTheCompanion) {
  Entry entry = loginEntry(L"A");
  entry.sid = L"S-1-5-21-1-2-3-1001";
  entry.detail = L"tab\there \"quoted\"";
  entry.flags = 0x80001;
  const std::string text = AutorunBackupStore::entryToJson(entry);
  // The companion holds the UTF-16 code units with the low byte first: "A" is 0x0041 and is
  // written as 41 00.
  EXPECT_NE(text.find("\"key\":\"A\",\"keyHex\":\"4100\""), std::string::npos) << text;
  json::Value value;
  ASSERT_TRUE(json::parse(text, value));
  Entry back;
  ASSERT_TRUE(AutorunBackupStore::entryFromJson(value, back));
  EXPECT_EQ(back, entry);

  // An unpaired surrogate comes back through the companion, whatever "key" holds.
  Entry odd = loginEntry(std::wstring(L"x") + wchar_t(0xD800));
  // UTF-8 has no valid form for a lone surrogate, so the plain key could not bring this one back.
  // The companion keeps the raw units, here the bytes 78 00 00 d8.
  ASSERT_TRUE(json::parse(AutorunBackupStore::entryToJson(odd), value));
  ASSERT_TRUE(AutorunBackupStore::entryFromJson(value, back));
  EXPECT_EQ(back.key, odd.key);

  struct Case {
    std::string json;
    bool ok;
    unsigned kind;
    std::wstring key;
  };
  // A fractional kind is cut, not rounded: 2.9 becomes 2. Kinds run from 0 to 4, so 5 and -1 are
  // refused, as are a kind written as a string, an empty source and anything but an object. A
  // companion that does not decode is no error: the plain key is used in its place.
  const Case cases[] = {
      {R"({"kind":2.9,"source":"s","key":"k","keyHex":"410"})", true, 2, L"k"},   // odd companion: plain key
      {R"({"kind":0,"source":"s","key":"k","keyHex":"zz00"})", true, 0, L"k"},
      {R"({"kind":5,"source":"s"})", false, 0, L""},
      {R"({"kind":-1,"source":"s"})", false, 0, L""},
      {R"({"kind":"1","source":"s"})", false, 0, L""},
      {R"({"kind":1,"source":""})", false, 0, L""},
      {R"([1])", false, 0, L""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(json::parse(c.json, value)) << c.json;
    EXPECT_EQ(AutorunBackupStore::entryFromJson(value, back), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(static_cast<unsigned>(back.kind), c.kind);
      EXPECT_EQ(back.key, c.key);
    }
  }
}

TEST_F(BackupStoreTest, ReadingClassifiesDamagedRecords) {
  struct Case {
    std::wstring id;
    std::string text;
    Status status;
  };
  const std::string entry = AutorunBackupStore::entryToJson(loginEntry(L"k"));
  // The cases climb through the stages of reading: no content, text that does not parse, JSON of
  // the wrong shape, and a whole record. "data" must be an object, and the entry must be one that
  // entryFromJson accepts. The two good records carry no format or id, so neither is required.
  const Case cases[] = {
      {L"1-1-1", "", Status::unreadable},
      {L"1-1-2", "{", Status::notJson},
      {L"1-1-3", "[]", Status::badShape},
      {L"1-1-4", "{\"entry\":" + entry + ",\"data\":\"x\"}", Status::badShape},
      {L"1-1-5", R"({"entry":{"kind":1,"source":""},"data":{}})", Status::badShape},
      {L"1-1-6", "{\"time\":123,\"entry\":" + entry + ",\"data\":{}}\n", Status::ok},
      {L"1-1-7", "{\"time\":\"77\",\"entry\":" + entry + ",\"data\":{}}", Status::ok},
  };
  for (const Case& c : cases) {
    writeRecord(c.id, c.text);
    AutorunBackupStore::BackupFile file;
    EXPECT_EQ(AutorunBackupStore::readBackup(c.id, file), c.status) << c.text;
  }
  AutorunBackupStore::BackupFile file;
  ASSERT_EQ(AutorunBackupStore::readBackup(L"1-1-6", file), Status::ok);
  EXPECT_EQ(file.time, 0u) << "a time written as a number is no time";
  // The record has no id field, so the id must come from the name of the file.
  EXPECT_EQ(file.id, L"1-1-6");
  ASSERT_EQ(AutorunBackupStore::readBackup(L"1-1-7", file), Status::ok);
  EXPECT_EQ(file.time, 77u);
}

TEST_F(BackupStoreTest, ValueBackupRestoresOnceAndNeverWritesOver) {
  setValue(L"Updater", L"C:\\u.exe");
  setValue(L"", L"default text");
  // The entry only labels the backup. What is saved is the value named by the separate arguments,
  // which is why one entry serves for both backups here.
  const Entry entry = loginEntry(L"Updater");
  std::wstring error;
  const std::wstring id = AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, kSubkey, 0, L"Updater", error);
  ASSERT_FALSE(id.empty()) << narrow(error);
  // An empty value name means the key's default value. The record must keep the name empty,
  // because "(Default)" is only how messages show it; stored as a name, it would be restored as an
  // ordinary value called that.
  const std::wstring defaultId = AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, kSubkey, 0, L"", error);
  ASSERT_FALSE(defaultId.empty()) << narrow(error);
  EXPECT_NE(test::readFileBytes(recordPath(defaultId)).find("\"name\":\"\""), std::string::npos);
  EXPECT_TRUE(AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, kSubkey, 0, L"Missing", error).empty());
  EXPECT_EQ(error, L"The entry is no longer there: nothing to delete.");

  // Saving leaves the value in place, and deleting it is a separate step for the caller. It has to
  // be gone before the restore, which refuses to write over an existing value.
  ASSERT_EQ(RegDeleteValueW(key.get(), L"Updater"), ERROR_SUCCESS);
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  EXPECT_EQ(valueText(L"Updater"), L"C:\\u.exe");
  // A successful restore uses up its backup, so the second attempt finds no record.
  EXPECT_FALSE(AutorunBackupStore::restore(id, error));
  EXPECT_EQ(error, L"This backup no longer exists.");

  setValue(L"", L"something new");
  // The default value was never deleted and now holds other text. The refusal must leave both the
  // value and the backup untouched; the one backup listed below is this one.
  EXPECT_FALSE(AutorunBackupStore::restore(defaultId, error));
  EXPECT_EQ(error, L"\"(Default)\" already exists in HKEY_CURRENT_USER\\Software\\BackupTest: restoring would overwrite it.");
  EXPECT_EQ(valueText(L""), L"something new");
  EXPECT_EQ(AutorunBackupStore::list().size(), 1u) << "a refused restore keeps the backup";
}

// Ignores the entry and compares trimmed text, so white space around the default does not turn it
// into a foreign value.
bool holdsDefaultText(const Entry&, const std::wstring& text) { return trim(text) == L"default text"; }

TEST_F(BackupStoreTest, AHijackValueHoldingItsWindowsDefaultIsWrittenOver) {
  // Restoring normally refuses an existing value. The hijack module's holdsWindowsDefault is the
  // exception: if it recognises the present text as the Windows default, nothing of the user's is
  // lost by writing over it. The entry must be of the hijack kind for this module to be asked.
  autostart::KindModule hijacks;
  hijacks.holdsWindowsDefault = holdsDefaultText;
  autostart::test_seams::ScopedKindModule scoped(Kind::Hijacks, hijacks);
  Entry entry = loginEntry(L"Shell");
  entry.kind = Kind::Hijacks;
  setValue(L"Shell", L"evil.exe");
  std::wstring error;
  const std::wstring id = AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, kSubkey, 0, L"Shell", error);
  ASSERT_FALSE(id.empty());
  // A second backup of the same value, taken before the first is used. Once the first restore has
  // put the old text back, the value no longer holds the default, and this one must be refused.
  const std::wstring again = AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, kSubkey, 0, L"Shell", error);
  setValue(L"Shell", L"default text");
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  EXPECT_EQ(valueText(L"Shell"), L"evil.exe");
  // Anything but the default stays.
  EXPECT_FALSE(AutorunBackupStore::restore(again, error));
  EXPECT_NE(error.find(L"already exists in"), std::wstring::npos);
}

TEST_F(BackupStoreTest, KeyTreeBackupRestoresWholeAndRefusesWhatExists) {
  RegKey child;
  // One call creates the whole path, so Inner exists without any value of its own and the tree has
  // a level that only leads to the next.
  ASSERT_EQ(RegCreateKeyExW(key.get(), L"Tree\\Inner\\Deepest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(),
                            nullptr),
            ERROR_SUCCESS);
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(child.get(), L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  // A value without data is easily lost by code that treats zero bytes as nothing read. It must
  // come back as an existing, empty value.
  ASSERT_EQ(RegSetValueExW(child.get(), L"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  child.reset();
  const std::wstring tree = std::wstring(kSubkey) + L"\\Tree";
  std::wstring error;
  const std::wstring id =
      AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Tree"), HKEY_CURRENT_USER, tree, 0, error);
  ASSERT_FALSE(id.empty()) << narrow(error);
  const std::string record = test::readFileBytes(recordPath(id));
  // Paths in the record are relative to the saved key. The backslash is doubled in the file
  // because JSON escapes it.
  EXPECT_NE(record.find("\"path\":\"Inner\\\\Deepest\""), std::string::npos) << record;

  // The key exists: refused, nothing changed.
  EXPECT_FALSE(AutorunBackupStore::restore(id, error));
  EXPECT_EQ(error, L"HKEY_CURRENT_USER\\" + tree + L" already exists: restoring would overwrite it.");

  ASSERT_EQ(RegDeleteTreeW(key.get(), L"Tree"), ERROR_SUCCESS);
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  RegKey restored;
  ASSERT_EQ(RegOpenKeyExW(key.get(), L"Tree\\Inner\\Deepest", 0, KEY_READ, restored.put()), ERROR_SUCCESS);
  RegValue value;
  ASSERT_EQ(regQueryValue(restored.get(), L"n", value), ERROR_SUCCESS);
  // Type and raw bytes are checked separately: the DWORD 7 is stored as 07 00 00 00, low byte
  // first.
  EXPECT_EQ(value.type, static_cast<std::uint32_t>(REG_DWORD));
  EXPECT_EQ(value.data, std::vector<unsigned char>({7, 0, 0, 0}));
  ASSERT_EQ(regQueryValue(restored.get(), L"empty", value), ERROR_SUCCESS);
  EXPECT_TRUE(value.data.empty());
}

TEST_F(BackupStoreTest, KeyTreeLimitsAndLinks) {
  std::wstring deep = L"Deep";
  // Builds Deep\L1\...\L16, which puts the last key exactly 16 levels below the saved one, the
  // deepest that is still accepted. Adding L17 below it then crosses the limit by one.
  for (int level = 1; level <= 16; ++level) deep += L"\\L" + std::to_wstring(level);
  RegKey deepest;
  ASSERT_EQ(RegCreateKeyExW(key.get(), deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, deepest.put(), nullptr),
            ERROR_SUCCESS);
  std::wstring error;
  EXPECT_FALSE(AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Deep"), HKEY_CURRENT_USER,
                                                            std::wstring(kSubkey) + L"\\Deep", 0, error)
                   .empty())
      << "16 levels below the saved key are kept";
  RegKey tooDeep;
  ASSERT_EQ(RegCreateKeyExW(deepest.get(), L"L17", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, tooDeep.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Deep"), HKEY_CURRENT_USER,
                                                           std::wstring(kSubkey) + L"\\Deep", 0, error)
                  .empty());
  EXPECT_EQ(error, L"The key is nested too deeply to keep a backup (over 16 levels).");

  RegKey many;
  RegKey second;
  ASSERT_EQ(RegCreateKeyExW(key.get(), L"Many\\Second", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, second.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(key.get(), L"Many", 0, KEY_ALL_ACCESS, many.put()), ERROR_SUCCESS);
  // The values are split over two keys, 2000 in Many and 2096 in Second. Neither key reaches the
  // limit alone, so the refusal after one more value, the 4097th, shows that the count runs over
  // the whole tree.
  for (int i = 0; i < 4096; ++i) {
    const DWORD v = static_cast<DWORD>(i);
    ASSERT_EQ(RegSetValueExW(i < 2000 ? many.get() : second.get(), (L"v" + std::to_wstring(i)).c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }
  const std::wstring manyPath = std::wstring(kSubkey) + L"\\Many";
  EXPECT_FALSE(AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Many"), HKEY_CURRENT_USER, manyPath, 0, error)
                   .empty());
  const DWORD v = 1;
  ASSERT_EQ(RegSetValueExW(second.get(), L"one-more", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
            ERROR_SUCCESS);
  EXPECT_TRUE(AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Many"), HKEY_CURRENT_USER, manyPath, 0, error)
                  .empty());
  EXPECT_EQ(error, L"The key holds too many values to keep a backup (over 4096).");

  RegKey holder;
  ASSERT_EQ(RegCreateKeyExW(key.get(), L"Holder\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, holder.put(), nullptr),
            ERROR_SUCCESS);
  // The link lies in Holder\Sub, a level below the key being saved, so checking only the top key
  // would miss it. Following it would copy the machine's Software key into a user's backup.
  ASSERT_TRUE(test::makeRegistryLink(holder.get(), L"link", L"\\Registry\\Machine\\Software"));
  EXPECT_TRUE(AutorunBackupStore::saveRegistryKeyForDelete(loginEntry(L"Holder"), HKEY_CURRENT_USER,
                                                           std::wstring(kSubkey) + L"\\Holder", 0, error)
                  .empty());
  EXPECT_EQ(error, L"The key holds a registry link: Corvantis does not follow it.");
  test::deleteRegistryLink(holder.get(), L"link");
  // The two that remain are the saves at the limits: the tree of 16 levels and the 4096 values.
  EXPECT_TRUE(AutorunBackupStore::list().size() == 2u) << "failed saves leave no backup behind";
}

TEST_F(BackupStoreTest, DamagedKeyRecordsAndAFailedRestoreLeaveNoTrace) {
  const std::string entry = AutorunBackupStore::entryToJson(loginEntry(L"k"));
  // Leaves out format, id and time, which readBackup does not require, so that each record fails
  // in its data and nowhere else.
  auto record = [&](const std::string& data) { return "{\"entry\":" + entry + ",\"data\":" + data + "}"; };
  // Ends after a comma with the object still open; each case supplies the remaining members and
  // the closing brace.
  const std::string header = R"({"type":"registry-key","root":"HKEY_CURRENT_USER","subkey":"Software\\BackupTest\\New",)";
  struct Case {
    std::wstring id;
    std::string data;
  };
  // Each record parses and has a usable entry, so the fault shows up only when the data is
  // restored: a view that is not accepted, an empty key list, bytes that are not hex, a path
  // starting with a backslash, an unknown root, an unknown type. All of them end in the same
  // message.
  const Case cases[] = {
      {L"2-1", header + R"("view":768,"keys":[{"path":"","values":[]}]})"},
      {L"2-2", header + R"("view":0,"keys":[]})"},
      {L"2-3", header + R"("keys":[{"path":"","values":[{"name":"a","type":1,"bytes":"6100"}]},)"
                        R"({"path":"Sub","values":[{"name":"b","type":4,"bytes":"zz"}]}]})"},
      {L"2-4", header + R"("keys":[{"path":"\\Sub","values":[]}]})"},
      {L"2-5", R"({"type":"registry-value","root":"HKEY_NOWHERE","subkey":"x","value":{"name":"","type":1,"bytes":""}})"},
      {L"2-6", R"({"type":"something"})"},
  };
  for (const Case& c : cases) {
    writeRecord(c.id, record(c.data));
    std::wstring error;
    EXPECT_FALSE(AutorunBackupStore::restore(c.id, error)) << c.data;
    EXPECT_EQ(error, L"The backup file is damaged.") << c.data;
  }
  // The record 2-3 is the one that matters here: its first key object is whole and the bad bytes
  // come in the second. A leftover New key would also block the next restore, which refuses a key
  // that already exists.
  RegKey left;
  EXPECT_EQ(RegOpenKeyExW(key.get(), L"New", 0, KEY_READ, left.put()), ERROR_FILE_NOT_FOUND)
      << "the first key object of a failed restore is removed again";
  // A missing view means the default view.
  writeRecord(L"2-7", record(header + R"("keys":[{"path":"","values":[]}]})"));
  std::wstring error;
  EXPECT_TRUE(AutorunBackupStore::restore(L"2-7", error)) << narrow(error);
}

TEST_F(BackupStoreTest, RestoreOpensPerUserTargetsWithoutFollowingLinks) {
  ASSERT_TRUE(test::makeRegistryLink(key.get(), L"link", L"\\Registry\\Machine\\Software"));
  const std::string entry = AutorunBackupStore::entryToJson(loginEntry(L"k"));
  // Both targets pass through a link in the user's hive that leads to the machine's Software key.
  // Value and key backups are tried separately, since each type has to open its target without
  // following the link.
  writeRecord(L"3-1", "{\"entry\":" + entry +
                          R"(,"data":{"type":"registry-value","root":"HKEY_CURRENT_USER","subkey":"Software\\BackupTest\\link\\CorvantisPlanted","view":0,)"
                          R"("value":{"name":"v","type":1,"bytes":"7800"}}})");
  writeRecord(L"3-2", "{\"entry\":" + entry +
                          R"(,"data":{"type":"registry-key","root":"HKEY_CURRENT_USER","subkey":"Software\\BackupTest\\link\\CorvantisPlanted","view":0,)"
                          R"("keys":[{"path":"","values":[]}]}})");
  for (const wchar_t* id : {L"3-1", L"3-2"}) {
    std::wstring error;
    EXPECT_FALSE(AutorunBackupStore::restore(id, error));
    EXPECT_EQ(error, L"The key holds a registry link: Corvantis does not follow it.");
  }
  RegKey through;
  // Looks from the other side as well: an error message alone would not prove that nothing was
  // created behind the link.
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\CorvantisPlanted", 0, KEY_READ, through.put()), ERROR_SUCCESS);
  test::deleteRegistryLink(key.get(), L"link");
}

TEST_F(BackupStoreTest, RegistryRestoreOfAUserWhoIsNotSignedIn) {
  const std::string entry = AutorunBackupStore::entryToJson(loginEntry(L"k"));
  // A user's hive appears under HKEY_USERS only while it is loaded, and this made-up SID has none.
  // The answer must name that cause and not call the backup damaged.
  writeRecord(L"4-1", "{\"entry\":" + entry +
                          R"(,"data":{"type":"registry-value","root":"HKEY_USERS","subkey":"S-1-5-21-9-9-9-9999\\Software","view":0,)"
                          R"("value":{"name":"v","type":1,"bytes":"7800"}}})");
  std::wstring error;
  EXPECT_FALSE(AutorunBackupStore::restore(L"4-1", error));
  EXPECT_EQ(error, L"That user's registry is not loaded: restore it while they are signed in.");
  // The backup must survive the refusal, because the same restore can succeed once the user is
  // signed in.
  EXPECT_EQ(AutorunBackupStore::list().size(), 1u);
}

// The module's hooks are set here as plain functions that cannot capture the fixture, so what they
// saw is passed to the test through these globals.
bool gRestoredText = false;
Entry gAfterRestore;

// Returning false without filling in `error` makes the store supply its general message. The
// success branch compares the entry's key and both lines of the text, which shows that the line
// break survived the record.
bool restoreListItem(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& error) {
  if (text == L"refuse") return false;  // no reason given
  gRestoredText = backup.entry.key == L"Item" && text == L"line one\nline two";
  return true;
}

void noteAfterRestore(const Entry& entry) { gAfterRestore = entry; }

TEST_F(BackupStoreTest, TextBackupsGoToTheKindThatWroteThem) {
  std::wstring error;
  // The format decides which kind restores the text later, so a backup without one could never be
  // matched and is refused when saving.
  EXPECT_TRUE(AutorunBackupStore::saveText(loginEntry(L"Item"), L"", L"x", error).empty());
  EXPECT_EQ(error, L"The backup needs a format.");
  const std::wstring id = AutorunBackupStore::saveText(loginEntry(L"Item"), L"list-item", L"line one\nline two", error);
  const std::wstring refused = AutorunBackupStore::saveText(loginEntry(L"Item"), L"list-item", L"refuse", error);
  // A format no built-in kind restores ("wmi" belongs to the hijack kind).
  const std::wstring empty = AutorunBackupStore::saveText(loginEntry(L"Item"), L"no-such-format", L"", error);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(empty.empty()) << "an empty text is kept";

  EXPECT_FALSE(AutorunBackupStore::restore(empty, error));
  EXPECT_EQ(error, L"This backup holds a kind of data this version cannot restore (no-such-format).");

  // The module is registered only after the backups were written. The format is looked up at
  // restore time, so a backup can be restored as long as some kind claims its format by then.
  autostart::KindModule logins;
  logins.textBackupFormat = L"list-item";
  logins.restoreTextBackup = restoreListItem;
  logins.afterRestore = noteAfterRestore;
  autostart::test_seams::ScopedKindModule scoped(Kind::LoginItems, logins);
  EXPECT_FALSE(AutorunBackupStore::restore(refused, error));
  EXPECT_EQ(error, L"The entry could not be restored.");
  // Success has three effects: the module receives the text, afterRestore receives the entry, and
  // the record is deleted.
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  EXPECT_TRUE(gRestoredText);
  EXPECT_EQ(gAfterRestore.key, L"Item");
  EXPECT_EQ(GetFileAttributesW(recordPath(id).c_str()), INVALID_FILE_ATTRIBUTES) << "used up";
}

TEST_F(BackupStoreTest, FileBackupRestoresContentAndAttributesAndRefusesWhatExists) {
  test::TempFolder place(L"cvt-file");
  const std::wstring path = place.child(L"start.cmd");
  ASSERT_TRUE(test::writeFileBytes(path, "echo hello\r\n"));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), 0x27));
  std::wstring error;
  std::wstring id;
  {
    // Sharing does not include deletion, so this handle must be closed before DeleteFileW below
    // can succeed; the inner block takes care of that.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    // The path exists, but without an open handle there is nothing to save: the content is taken
    // through the handle the caller holds, and the path alone is not enough.
    EXPECT_TRUE(AutorunBackupStore::saveFile(loginEntry(L"start"), path, nullptr, error).empty());
    EXPECT_EQ(error, L"The entry names no file.");
    id = AutorunBackupStore::saveFile(loginEntry(L"start"), path, file.get(), error);
    ASSERT_FALSE(id.empty()) << narrow(error);
  }
  EXPECT_NE(test::readFileBytes(recordPath(id)).find("\"binSha256\":\""), std::string::npos);

  EXPECT_FALSE(AutorunBackupStore::restore(id, error));
  EXPECT_EQ(error, L"\"" + path + L"\" already exists: restoring would overwrite it.");
  // DeleteFileW refuses a read-only file, so the attributes are reset before deleting, and again
  // at the end so that the temporary folder can be removed.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  EXPECT_EQ(test::readFileBytes(path), "echo hello\r\n");
  // Masked because the file system may report further attributes of its own; only the ones that
  // were set have to come back.
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & 0x27, 0x27u);
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(BackupStoreTest, FileBackupWhoseCopyChangedRestoresNothing) {
  test::TempFolder place(L"cvt-file");
  const std::wstring path = place.child(L"a.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ original"));
  std::wstring error;
  std::wstring id;
  {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    id = AutorunBackupStore::saveFile(loginEntry(L"a"), path, file.get(), error);
    ASSERT_FALSE(id.empty()) << narrow(error);
  }
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  const std::wstring copy = folder() + L"\\" + id + L".bin";
  // The new content has the same length as the old, 11 bytes, so a comparison of sizes cannot
  // notice the change and only the hash can.
  ASSERT_TRUE(test::writeFileBytes(copy, "MZ tampered"));
  EXPECT_FALSE(AutorunBackupStore::restore(id, error));
  EXPECT_EQ(error, L"The backup's copy of the file is damaged (it is not what was saved): nothing was restored.");
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);

  // Without "binSha256" only the size is compared.
  std::string record = test::readFileBytes(recordPath(id));
  const std::size_t at = record.find(",\"binSha256\"");
  ASSERT_NE(at, std::string::npos);
  // Cuts the record from the hash up to the entry and leaves valid JSON, as the comma before
  // "entry" stays. With no hash to compare, 11 bytes against 11 bytes pass and the changed content
  // is restored.
  record.erase(at, record.find(",\"entry\"") - at);
  ASSERT_TRUE(test::writeFileBytes(recordPath(id), record));
  ASSERT_TRUE(AutorunBackupStore::restore(id, error)) << narrow(error);
  EXPECT_EQ(test::readFileBytes(path), "MZ tampered");

  DeleteFileW(copy.c_str());
  // Writes the record again under a new id, since the restore used up the old one, and this time
  // without a copy. The target still exists from the restore before, yet the error names the
  // missing copy: the copy is checked ahead of the target.
  writeRecord(L"5-1", record);
  EXPECT_FALSE(AutorunBackupStore::restore(L"5-1", error));
  EXPECT_EQ(error, L"The backup's copy of the file is missing.");
}

TEST_F(BackupStoreTest, FileLimitIsCheckedBeforeAnythingIsWritten) {
  test::TempFolder place(L"cvt-file");
  const std::wstring path = place.child(L"big.bin");
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  LARGE_INTEGER size;
  // One byte over the limit, the smallest size that must be refused. SetEndOfFile gives the file
  // its length without the test writing 256 MB of content.
  size.QuadPart = static_cast<LONGLONG>(AutorunBackupStore::kFileLimit) + 1;
  ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.get()));
  std::wstring error;
  EXPECT_TRUE(AutorunBackupStore::saveFile(loginEntry(L"big"), path, file.get(), error).empty());
  EXPECT_EQ(error, L"The file is too large to keep a backup (over 256 MB).");
  // The size is known from the handle before copying starts, so a refusal must leave no record.
  EXPECT_TRUE(AutorunBackupStore::list().empty());
}

TEST_F(BackupStoreTest, IdsCountUpWithinASecondAndSkipTakenNames) {
  // Names another process took for this second and the next are skipped.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  CreateDirectoryW(folder().c_str(), nullptr);
  std::vector<std::wstring> taken;
  // Takes number 1 in two successive seconds, because the clock may move on between reading it
  // here and the first save.
  for (int second = 0; second < 2; ++second) {
    SYSTEMTIME t = now;
    FILETIME ft;
    SystemTimeToFileTime(&t, &ft);
    ULARGE_INTEGER n{{ft.dwLowDateTime, ft.dwHighDateTime}};
    // File times count units of 100 ns, so 10,000,000 of them are one second. Adding in this form
    // lets second 59 carry over into the next minute, hour or day, which raising wSecond would not
    // do.
    n.QuadPart += static_cast<std::uint64_t>(second) * 10000000ull;
    ft = {n.LowPart, n.HighPart};
    FileTimeToSystemTime(&ft, &t);
    taken.push_back(AutorunBackupStore::formatId(t, 1));
    ASSERT_TRUE(test::writeFileBytes(recordPath(taken.back()), "stale"));
  }
  std::vector<std::wstring> ids;
  for (int i = 0; i < 3; ++i) {
    std::wstring error;
    ids.push_back(AutorunBackupStore::saveText(loginEntry(L"n"), L"list-item", L"x", error));
    ASSERT_FALSE(ids.back().empty()) << narrow(error);
  }
  for (const std::wstring& id : ids) {
    EXPECT_EQ(std::find(taken.begin(), taken.end(), id), taken.end()) << narrow(id);
  }
  // Within one second the numbers count up by one; a new second starts again low.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // The first 15 characters are date and time, as in 20240102-030405. The number starts at
    // position 16, after the hyphen. Pairs on both sides of a change of second are left out, as
    // counting starts anew there.
    if (ids[i - 1].substr(0, 15) != ids[i].substr(0, 15)) continue;
    EXPECT_EQ(std::stoul(ids[i].substr(16)), std::stoul(ids[i - 1].substr(16)) + 1) << narrow(ids[i]);
  }
}

TEST_F(BackupStoreTest, ListingSortsRemovesDamagedFilesAndPrunes) {
  const std::uint64_t now = nowFileTime();
  // All times are close to the present. The order is newest first, and on equal times the larger
  // id comes first, which puts 6-3 ahead of 6-2.
  writeRecord(L"6-1", textRecord(L"6-1", now - 10, L"older"));
  writeRecord(L"6-2", textRecord(L"6-2", now, L"same time, smaller id"));
  writeRecord(L"6-3", textRecord(L"6-3", now, L"same time, larger id"));
  writeRecord(L"6-4", "");            // a write that ended half way, young
  writeRecord(L"6-5", "");            // the same, a day old
  setOldTime(recordPath(L"6-5"));
  // The copy belongs to the damaged record 6-5 and must disappear with it. Its own time is recent,
  // so its age is not what removes it.
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\6-5.bin", "copy"));
  writeRecord(L"6-6", "[]");          // bad shape: never listed, never removed
  setOldTime(recordPath(L"6-6"));
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\6-7.bin", "orphan, old"));
  setOldTime(folder() + L"\\6-7.bin");
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\6-8.bin", "orphan, young"));
  // Neither name counts as a record: one has its extension in upper case, the other has a letter
  // in its id. Both hold valid content, which shows that the name alone decides and that foreign
  // files are left where they are.
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\6-9.JSON", textRecord(L"6-9", now, L"upper case")));
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\x6.json", textRecord(L"x6", now, L"not an id")));

  const std::vector<AutorunBackup> listed = AutorunBackupStore::list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, L"6-3");
  EXPECT_EQ(listed[1].id, L"6-2");
  EXPECT_EQ(listed[2].id, L"6-1");
  EXPECT_EQ(listed[2].entry.name, L"older");
  struct Kept {
    const wchar_t* name;
    bool kept;
  };
  // Damaged records go only when they are empty and old; a record of the wrong shape stays even
  // when old. A copy without a record goes by its age in the same way.
  const Kept files[] = {{L"6-4.json", true},  {L"6-5.json", false}, {L"6-5.bin", false}, {L"6-6.json", true},
                        {L"6-7.bin", false},  {L"6-8.bin", true},   {L"6-9.JSON", true}, {L"x6.json", true}};
  for (const Kept& f : files) {
    EXPECT_EQ(GetFileAttributesW((folder() + L"\\" + f.name).c_str()) != INVALID_FILE_ATTRIBUTES, f.kept)
        << narrow(f.name);
  }

  // A changed record is read again; an unchanged one comes from the cache.
  writeRecord(L"6-1", textRecord(L"6-1", now - 10, L"renamed"));
  EXPECT_EQ(AutorunBackupStore::list()[2].entry.name, L"renamed");

  // 501 backups: the oldest goes, with one line naming it.
  for (int i = 0; i < 498; ++i) {
    const std::wstring id = L"7-" + std::to_wstring(1000 + i);
    writeRecord(id, textRecord(id, now - 1000 - static_cast<std::uint64_t>(i), L"n"));
  }
  // Created after the earlier listings, so that only messages from this pruning are counted.
  test::LogWatch log;
  const std::vector<AutorunBackup> pruned = AutorunBackupStore::list();
  EXPECT_EQ(pruned.size(), 500u);
  EXPECT_EQ(log.count(L"Autostart backups: the oldest one (7-1497, n) was removed to keep the store within 500 "
                      L"backups and 2048 MB."),
            1u);
  EXPECT_EQ(GetFileAttributesW(recordPath(L"7-1497").c_str()), INVALID_FILE_ATTRIBUTES);
}

// What one user deletes of their own never pushes out the backups of the machine's entries or of
// another user: the store's bounds (500 backups, 2048 MB) hold per owner.
TEST_F(BackupStoreTest, EachOwnerKeepsItsOwnBackupsWithinTheBounds) {
  constexpr wchar_t kUserA[] = L"S-1-5-21-1-2-3-1001";
  constexpr wchar_t kUserB[] = L"S-1-5-21-1-2-3-1002";
  const std::uint64_t now = nowFileTime();
  writeRecord(L"1-1", textRecord(L"1-1", now - 100000, L"machine"));
  writeRecord(L"1-2", textRecord(L"1-2", now - 90000, L"user B", kUserB));
  // User A deletes 505 entries of their own hive, after the others (upper and lower case SIDs).
  for (int i = 0; i < 505; ++i) {
    const std::wstring id = L"2-" + std::to_wstring(1000 + i);
    writeRecord(id, textRecord(id, now - 1000 + static_cast<std::uint64_t>(i), L"a\n20250131080512 # forged",
                               i % 2 == 0 ? std::wstring(kUserA) : toLower(kUserA)));
  }
  test::LogWatch log;
  const std::vector<AutorunBackup> listed = AutorunBackupStore::list();
  // 505 of user A are cut to 500, and the machine's and user B's one each are added: 502. The two
  // others are the oldest of all, so a common bound would have removed them first.
  EXPECT_EQ(listed.size(), 502u);
  const auto listedId = [&listed](const std::wstring& id) {
    return std::any_of(listed.begin(), listed.end(), [&id](const AutorunBackup& b) { return b.id == id; });
  };
  EXPECT_TRUE(listedId(L"1-1")) << "the machine entry's backup stays";
  EXPECT_TRUE(listedId(L"1-2")) << "another user's backup stays";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(listedId(L"2-" + std::to_wstring(1000 + i))) << i;
  EXPECT_TRUE(listedId(L"2-1005"));
  // The line break in the name must appear as a visible \n. Written out raw, it would let an
  // entry's name start what looks like a log line of its own.
  EXPECT_EQ(log.count(L"Autostart backups: the oldest one (2-1000, a\\n20250131080512 # forged) was removed to keep "
                      L"the backups of one user's own entries within 500 backups and 256 MB."),
            1u);
  EXPECT_EQ(log.count(L"20250131080512 # forged) was removed"), 5u);

  // Bytes count per owner as well: user A's two big copies push out user A's older one only.
  for (const AutorunBackup& backup : listed) AutorunBackupStore::discard(backup.id);
  const auto bigCopy = [&](const std::wstring& id, std::int64_t bytes) {
    Handle file(CreateFileW((folder() + L"\\" + id + L".bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    LARGE_INTEGER size;
    size.QuadPart = bytes;
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
  };
  constexpr std::int64_t kGiB = 1073741824;
  // The machine's copy of 1.5 GiB fits its 2048 MB. User A's copies of 1 GiB each exceed the 256
  // MB of a user even alone, so the older goes, but the newest of an owner is kept although it is
  // over the bound.
  writeRecord(L"3-1", textRecord(L"3-1", now - 500, L"machine"));
  bigCopy(L"3-1", kGiB + kGiB / 2);
  writeRecord(L"3-2", textRecord(L"3-2", now - 400, L"user A older", kUserA));
  bigCopy(L"3-2", kGiB);
  writeRecord(L"3-3", textRecord(L"3-3", now - 300, L"user A newer", kUserA));
  bigCopy(L"3-3", kGiB);
  const std::vector<AutorunBackup> kept = AutorunBackupStore::list();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, L"3-3");
  EXPECT_EQ(kept[1].id, L"3-1");
}

// Any user may have the service keep copies of their own files by deleting their own entries: a
// user's own backups keep far fewer bytes than the machine's, whose bound stays.
TEST_F(BackupStoreTest, AUsersOwnBackupsKeepFewerBytesThanTheMachines) {
  constexpr std::int64_t kMiB = 1048576;
  const std::uint64_t now = nowFileTime();
  struct Case {
    const char* name;
    const wchar_t* sid;
    std::int64_t copyBytes;  // each of three backups, the oldest first
    std::size_t kept;
  };
  // The oldest is dropped until the sum fits. Machine: 300 MB fits in 2048, while 2400 does not
  // and 1600 does, so two stay. User, with 256 MB: 240 fits; 300 becomes 200 with two left; 600
  // and then 400 are too much, so one of 200 remains.
  const Case cases[] = {
      {"the machine's, 3 x 100 MB", L"", 100 * kMiB, 3},
      {"the machine's, 3 x 800 MB", L"", 800 * kMiB, 2},
      {"a user's own, 3 x 80 MB", L"S-1-5-21-1-2-3-1001", 80 * kMiB, 3},
      {"a user's own, 3 x 100 MB", L"S-1-5-21-1-2-3-1001", 100 * kMiB, 2},
      {"a user's own, 3 x 200 MB", L"S-1-5-21-1-2-3-1001", 200 * kMiB, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the round before would count towards the same owner's sum, so the store is
    // emptied first. The round number in the ids keeps the names of different rounds apart.
    for (const AutorunBackup& backup : AutorunBackupStore::list()) AutorunBackupStore::discard(backup.id);
    ++round;
    std::vector<std::wstring> ids;
    for (int i = 0; i < 3; ++i) {
      const std::wstring id = std::to_wstring(round) + L"-" + std::to_wstring(i);
      // Times rise with i, which makes ids[2] the newest. Listings run from new to old, hence the
      // comparison with ids[2 - i] at the end. Record and copy are both complete before list() is
      // called, as listing also prunes.
      writeRecord(id, textRecord(id, now - 100 + static_cast<std::uint64_t>(i), L"entry", c.sid));
      Handle file(CreateFileW((folder() + L"\\" + id + L".bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(file.valid());
      LARGE_INTEGER size;
      size.QuadPart = c.copyBytes;
      ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
      ASSERT_TRUE(SetEndOfFile(file.get()));
      ids.push_back(id);
    }
    const std::vector<AutorunBackup> listed = AutorunBackupStore::list();
    ASSERT_EQ(listed.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(listed[i].id, ids[2 - i]) << "the newest are kept";
  }
}

TEST_F(BackupStoreTest, DiscardDeletesTheRecordEvenWhenTheCopyStays) {
  std::wstring error;
  const std::wstring id = AutorunBackupStore::saveText(loginEntry(L"d"), L"list-item", L"x", error);
  ASSERT_FALSE(id.empty());
  // An id with a dot is not valid, so it is refused before any file name is built from it.
  EXPECT_FALSE(AutorunBackupStore::discard(L"1.2"));
  EXPECT_TRUE(AutorunBackupStore::discard(id));
  EXPECT_FALSE(AutorunBackupStore::discard(id)) << "already gone";
  // A copy that cannot be deleted (held open without delete sharing) does not fail the discard.
  writeRecord(L"8-1", textRecord(L"8-1", 1, L"held"));
  const std::wstring copy = folder() + L"\\8-1.bin";
  ASSERT_TRUE(test::writeFileBytes(copy, "held"));
  Handle held(CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  // The record is what makes a backup exist, so its deletion decides the result. The copy left
  // behind has no record any more and falls under the rule for old orphaned copies in list().
  EXPECT_TRUE(AutorunBackupStore::discard(L"8-1"));
  EXPECT_EQ(GetFileAttributesW(recordPath(L"8-1").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(BackupStoreTest, AnElevatedProcessProtectsOnlyTheMachineWideFolder) {
  // Every process is elevated here and the data folder is a private one: nothing is checked, so
  // the user's own backups stay theirs.
  std::wstring error;
  EXPECT_FALSE(AutorunBackupStore::folder().empty());
  const std::wstring id = AutorunBackupStore::saveText(loginEntry(L"p"), L"list-item", L"x", error);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(AutorunBackupStore::isTrusted(id));

  // Where protection applies, a folder that cannot be protected is not used, and said once.
  test::LogWatch log;
  // The first hook says whether protection applies, the second whether an opened folder or file
  // passes. Here it applies and everything fails, so the store must behave as if it had no folder:
  // saving is refused and the list is empty.
  test_seams::setBackupProtection({[] { return true; }, [](HANDLE) { return false; }});
  EXPECT_TRUE(AutorunBackupStore::folder().empty());
  EXPECT_TRUE(AutorunBackupStore::saveText(loginEntry(L"p"), L"list-item", L"x", error).empty());
  EXPECT_EQ(error, L"The backup folder cannot be used (see the log): nothing was deleted.");
  EXPECT_TRUE(AutorunBackupStore::list().empty());
  // Three operations ran into the refusal, but the warning is expected once, so repeated calls do
  // not fill the log.
  EXPECT_EQ(log.count(L"Backups are not read or written until this is put right.", Level::Warning), 1u);

  // A protected folder whose record passes but whose copy does not: the backup is not trusted.
  writeRecord(L"9-1", textRecord(L"9-1", 5, L"copy of another user"));
  ASSERT_TRUE(test::writeFileBytes(folder() + L"\\9-1.bin", "x"));
  test_seams::setBackupProtection({[] { return true; }, [](HANDLE object) {
                                     // Lets the folder and the records pass and fails only files
                                     // ending in .bin. The length is tested first because size() -
                                     // 4 would wrap around for a shorter path and make substr
                                     // throw.
                                     const std::wstring path = finalPathOfHandle(object);
                                     return path.size() < 4 || path.substr(path.size() - 4) != L".bin";
                                   }});
  // The first backup has a record and no copy, so all of its parts pass. For 9-1 the record passes
  // and the copy fails, and one failing part is enough to refuse the restore and to leave the
  // backup out of the list.
  EXPECT_TRUE(AutorunBackupStore::isTrusted(id));
  EXPECT_FALSE(AutorunBackupStore::isTrusted(L"9-1"));
  EXPECT_FALSE(AutorunBackupStore::restore(L"9-1", error));
  EXPECT_EQ(error, L"This backup was not written by Corvantis: it is not restored.");
  const std::vector<AutorunBackup> listed = AutorunBackupStore::list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
}

}  // namespace
}  // namespace corvantis
