/*
 * Tests the password record, a text of algorithm, iterations, salt and key split by dollar signs,
 * from its derivation to its storage, and the handover of such a record as a file. Records from
 * cheapRecord or hashWatchdogPassword go to the verifying functions whole, altered or cut. The
 * stored check points the registry keys at a test key and puts the old ones back. The handover
 * cases write a file with handedOver, give it to takeHandedOverFile and see whether it was taken
 * and deleted or refused and kept.
 */
#include "service/watchdog_password.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "service/machine_switches.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

std::wstring hex(const std::vector<unsigned char>& bytes) { return hexText(bytes.data(), bytes.size()); }

// A record made with few iterations, so that the format cases stay cheap.
std::wstring cheapRecord(const std::wstring& password, std::uint32_t iterations = 1000) {
  // The salt is fixed so that the same password gives the same record, and its digits hold letters
  // (89abcdef) so that upper() really changes the field.
  std::vector<unsigned char> salt = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  unsigned char key[32];
  EXPECT_TRUE(pbkdf2Sha256(password, salt, iterations, key));
  return L"pbkdf2-sha256$" + std::to_wstring(iterations) + L"$" + hex(salt) + L"$" + hexText(key, sizeof(key));
}

// Raises only a to f, the letters that hexadecimal digits can hold: "ab01" becomes "AB01".
std::wstring upper(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

TEST(WatchdogPassword, DerivationMatchesKnownVectors) {
  // PBKDF2-HMAC-SHA256 of "password" with the salt "salt" (RFC 7914 style vectors).
  std::vector<unsigned char> salt = {'s', 'a', 'l', 't'};
  unsigned char key[32];
  ASSERT_TRUE(pbkdf2Sha256(L"password", salt, 1, key));
  EXPECT_EQ(hexText(key, 32), L"120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  ASSERT_TRUE(pbkdf2Sha256(L"password", salt, 2, key));
  EXPECT_EQ(hexText(key, 32), L"ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

TEST(WatchdogPassword, FreshRecords) {
  std::wstring first = hashWatchdogPassword(L"Tr0ub4dor&3");
  std::wstring second = hashWatchdogPassword(L"Tr0ub4dor&3");
  // 13 characters of algorithm, 6 of iterations, 32 of salt, 64 of key and 3 separators make 118.
  // Asserted first because the substr calls below rely on the length.
  ASSERT_EQ(first.size(), 118u);
  EXPECT_EQ(first.rfind(L"pbkdf2-sha256$200000$", 0), 0u);
  EXPECT_NE(first, second) << "every record has its own salt";
  // The salt starts after the 21 characters of the prefix and has 32 digits, 16 bytes. Compared
  // alone, it shows that the salts differ and not only the keys.
  EXPECT_NE(first.substr(21, 32), second.substr(21, 32));
  EXPECT_TRUE(verifyWatchdogPassword(first, L"Tr0ub4dor&3"));
  EXPECT_FALSE(verifyWatchdogPassword(first, L"tr0ub4dor&3"));
}

TEST(WatchdogPassword, EmptyAndNonAsciiPasswords) {
  std::wstring empty = cheapRecord(L"");
  EXPECT_TRUE(verifyWatchdogPassword(empty, L""));
  EXPECT_FALSE(verifyWatchdogPassword(empty, L" "));
  std::wstring umlaut = cheapRecord(L"Gr\u00fc\u00dfe");
  EXPECT_TRUE(verifyWatchdogPassword(umlaut, L"Gr\u00fc\u00dfe"));
  // The plain letters must not pass for the umlaut and the sharp s.
  EXPECT_FALSE(verifyWatchdogPassword(umlaut, L"Grusse"));
}

TEST(WatchdogPassword, RecordFormat) {
  const std::wstring good = cheapRecord(L"pw");
  std::vector<std::wstring> fields;
  // Splits at each dollar sign. For the record of "pw" the cuts fall at 13, 18 and 35; the last
  // find gives npos, which takes the rest as the key and ends the loop.
  for (std::size_t start = 0;;) {
    std::size_t end = good.find(L'$', start);
    fields.push_back(good.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  // The cases below index all four fields, so a record of another shape has to stop the test here.
  ASSERT_EQ(fields.size(), 4u);
  auto join = [](const std::wstring& a, const std::wstring& b, const std::wstring& c, const std::wstring& d) {
    return a + L"$" + b + L"$" + c + L"$" + d;
  };
  struct Case {
    const char* name;
    std::wstring record;
    bool accepted;
  };
  // The password given is right in each case, so a refusal is owed to the form. 4294968296 is 2^32
  // + 1000 and would pass as 1000 if cut to 32 bits; taking off or adding two digits turns the
  // key's 64 into 62 or 66.
  const Case cases[] = {
      {"as made", good, true},
      {"upper-case digits", join(fields[0], fields[1], upper(fields[2]), upper(fields[3])), true},
      {"algorithm in capitals", join(L"PBKDF2-SHA256", fields[1], fields[2], fields[3]), false},
      {"999 iterations", join(fields[0], L"999", fields[2], fields[3]), false},
      {"10000001 iterations", join(fields[0], L"10000001", fields[2], fields[3]), false},
      {"iterations with a sign", join(fields[0], L"+1000", fields[2], fields[3]), false},
      {"iterations with a blank", join(fields[0], L" 1000", fields[2], fields[3]), false},
      {"huge iterations", join(fields[0], L"4294968296", fields[2], fields[3]), false},
      {"key of 31 bytes", join(fields[0], fields[1], fields[2], fields[3].substr(2)), false},
      {"key of 33 bytes", join(fields[0], fields[1], fields[2], fields[3] + L"00"), false},
      {"odd-length salt", join(fields[0], fields[1], fields[2] + L"0", fields[3]), false},
      {"empty salt", join(fields[0], fields[1], L"", fields[3]), false},
      {"salt not hexadecimal", join(fields[0], fields[1], L"zz" + fields[2].substr(2), fields[3]), false},
      {"a fifth field", good + L"$", false},
      {"three fields", fields[0] + L"$" + fields[1] + L"$" + fields[2], false},
      {"empty text", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyWatchdogPassword(c.record, L"pw"), c.accepted);
    EXPECT_EQ(isWatchdogPasswordRecord(c.record), c.accepted) << "the form alone decides";
  }
  EXPECT_TRUE(isWatchdogPasswordRecord(join(fields[0], L"1001", fields[2], fields[3])));
  // A well-formed record too long to be stored is no record the machine can keep.
  const std::wstring longSalt(kMaxRecordLength, L'a');
  // The salt alone has kMaxRecordLength characters, so the record is over the limit whatever the
  // other fields take. The letter a is a hexadecimal digit, so the characters are no reason to
  // refuse.
  EXPECT_FALSE(isWatchdogPasswordRecord(join(fields[0], fields[1], longSalt, fields[3])));
  // The same key with 1000 iterations claimed as 1001 derives another key.
  EXPECT_FALSE(verifyWatchdogPassword(join(fields[0], L"1001", fields[2], fields[3]), L"pw"));
}

TEST(WatchdogPassword, HexDecode) {
  struct Case {
    std::wstring text;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {L"00ff10", true, {0x00, 0xff, 0x10}},
      {L"ABcd", true, {0xab, 0xcd}},
      {L"", false, {}},
      {L"abc", false, {}},
      {L"0g", false, {}},
      {L"0 ", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Filled beforehand to show that hexDecode replaces the content: a refused text leaves the
    // vector empty, not with the two nines.
    std::vector<unsigned char> bytes = {9, 9};
    EXPECT_EQ(hexDecode(c.text, bytes), c.ok);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(WatchdogPassword, CheckAgainstTheStoredRecord) {
  // The process ID keeps two test runs at the same time from sharing one registry key.
  std::wstring base = L"SOFTWARE\\CorvantisTest\\password-" + std::to_wstring(GetCurrentProcessId());
  SwitchKeys keys;
  keys.switchKey = base;
  keys.secureKey = base + L"\\Secure";
  SwitchKeys previous = test_seams::setSwitchKeys(keys);

  // Nothing is stored yet, and without a record no password passes, not even the empty one.
  EXPECT_FALSE(checkWatchdogPassword(L""));
  EXPECT_FALSE(checkWatchdogPassword(L"anything"));
  ASSERT_TRUE(setWatchdogPassword(cheapRecord(L"right")));
  EXPECT_TRUE(checkWatchdogPassword(L"right"));
  EXPECT_FALSE(checkWatchdogPassword(L"wrong"));
  // setWatchdogPassword stores this text although its salt is not hexadecimal, so the refusal has
  // to come from the check.
  ASSERT_TRUE(setWatchdogPassword(L"pbkdf2-sha256$1000$zz$00"));
  EXPECT_FALSE(checkWatchdogPassword(L"right")) << "a damaged record fails every check";

  test_seams::setSwitchKeys(previous);
  // The Secure key lies below base, so deleting the tree removes both.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str());
}

// A record file of the handover in the folder, as a window of this user leaves it.
std::wstring handedOver(const std::wstring& folder, const std::string& bytes = "pbkdf2-sha256$1000$00$00") {
  // Counts over the whole run, so each call names a new file and one left by a case cannot serve
  // the next.
  static int made = 0;
  const std::wstring path = folder + L"\\corvantis-password-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++made) + L".rec";
  EXPECT_TRUE(test::writeFileBytes(path, bytes));
  return path;
}

// True for folders as well; any failure to read the attributes counts as not there.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(PasswordHandover, OnlyTheUsersOwnPlainFileInItsTemporaryFolderIsTakenAndDeleted) {
  test::TempFolder temporary(L"cvho");
  test::TempFolder elsewhere(L"cvhe");
  HandoverChecks checks;
  checks.folder = temporary.path();
  // Wine gives every file one owner and makes no links: the tests say what the file system would.
  HandoverChecks foreign = checks;
  foreign.ownerTest = [](HANDLE) { return false; };
  HandoverChecks link = checks;
  // Reads the real attributes first, then marks files but not folders as symbolic links, so the
  // link case can run on a plain file.
  link.seam.attributeTag = [](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
    if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
    }
    return true;
  };
  struct Case {
    const char* name;
    // Called inside the loop, so the file, its second name or the open handle comes into being
    // just before its own case.
    std::function<std::wstring()> make;  // the path handed over
    HandoverChecks checks;
    const wchar_t* problem;              // empty: taken
  };
  // Declared outside the cases because the handle opened by the last one has to stay open after
  // make() returns, until takeHandedOverFile is done.
  Handle writer;
  const Case cases[] = {
      {"a plain file of the user", [&] { return handedOver(temporary.path()); }, checks, L""},
      {"the folder spelled in another case", [&] { return toLower(handedOver(temporary.path())); }, checks, L""},
      {"another folder", [&] { return handedOver(elsewhere.path()); }, checks, L"it is not in your temporary folder"},
      {"a folder below it", [&] {
         // The file has to lie directly in the folder; a subfolder counts as elsewhere.
         CreateDirectoryW(temporary.child(L"below").c_str(), nullptr);
         return handedOver(temporary.child(L"below"));
       }, checks, L"it is not in your temporary folder"},
      {"another user's file", [&] { return handedOver(temporary.path()); }, foreign, L"it is not your file"},
      {"a link", [&] { return handedOver(temporary.path()); }, link, L"it is a link"},
      {"a second name elsewhere", [&] {
         const std::wstring path = handedOver(temporary.path());
         // Hard links join names on one volume only, so both temporary folders have to be on the
         // same one.
         EXPECT_TRUE(CreateHardLinkW(elsewhere.child(L"second").c_str(), path.c_str(), nullptr));
         return path;
       }, checks, L"it has more than one name"},
      {"too large", [&] { return handedOver(temporary.path(), std::string(2000, 'x')); }, checks,
       L"it cannot be read whole"},
      {"open for writing elsewhere", [&] {
         const std::wstring path = handedOver(temporary.path());
         // Shares reading, writing and deleting, so nothing on the writer's side blocks the take;
         // the refusal comes from the taking side.
         writer.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
         EXPECT_TRUE(writer.valid());
         return path;
       }, checks, L"another program has it open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = c.make();
    std::string bytes;
    std::wstring problem;
    // The limit is 1024 bytes: the record fits, the 2000 bytes of the "too large" case do not.
    const bool taken = takeHandedOverFile(path, 1024, bytes, problem, c.checks);
    // Closed before the clean-up, since DeleteFileW may only mark a file for deletion while a
    // handle to it is open.
    writer.reset();
    if (std::wstring(c.problem).empty()) {
      EXPECT_TRUE(taken) << toUtf8(problem);
      EXPECT_EQ(bytes, "pbkdf2-sha256$1000$00$00");
      EXPECT_FALSE(exists(path)) << "taken files are deleted";
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(problem.find(c.problem), std::wstring::npos) << toUtf8(problem);
      EXPECT_TRUE(bytes.empty());
      EXPECT_TRUE(exists(path)) << "a file that is not taken is left alone";
      DeleteFileW(path.c_str());
    }
  }
  // The real checks: the user's temporary folder and the user as owner.
  wchar_t buffer[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, buffer), 0u);
  // GetTempPathW ends its path with a backslash and handedOver adds its own, so the trailing one
  // comes off first.
  const std::wstring mine = handedOver(stripTrailingSlashes(buffer));
  std::string bytes;
  std::wstring problem;
  EXPECT_TRUE(takeHandedOverFile(mine, 1024, bytes, problem)) << toUtf8(problem);
  EXPECT_FALSE(exists(mine));
  const std::wstring foreignFolder = handedOver(elsewhere.path());
  EXPECT_FALSE(takeHandedOverFile(foreignFolder, 1024, bytes, problem));
  EXPECT_TRUE(exists(foreignFolder));
}

}  // namespace
}  // namespace corvantis::service
