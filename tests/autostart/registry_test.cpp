// The registry readers and error texts, on keys the test writes under HKEY_CURRENT_USER.
#include "autostart/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/handle.h"
#include "autostart/registry_link.h"

namespace corvantis {
namespace {

// Checks how registry data is turned into text, how names and SIDs are judged, how errors are
// worded, and how keys are read, listed and opened. Pure text cases run on values built in memory
// by this helper, which stores each character low byte first and adds no terminator, so "ab"
// becomes 61 00 62 00. The other cases go through a fixture that gives each test a fresh scratch
// key, and they write with the plain Windows calls before reading back through the tested
// functions.
RegValue valueOf(DWORD type, const std::wstring& characters) {
  RegValue value;
  value.type = type;
  for (wchar_t c : characters) {
    value.data.push_back(static_cast<unsigned char>(c & 0xFF));
    value.data.push_back(static_cast<unsigned char>(c >> 8));
  }
  return value;
}

// A fresh key under HKCU\Software\CorvantisTests, removed at the end.
class RegistryTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time out of each other's keys. Deleting
  // first clears what an earlier run with the same id may have left; its result is ignored because
  // the key normally does not exist.
  void SetUp() override {
    subkey_ = L"Software\\CorvantisTests\\registry-" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The handle is closed before the tree is deleted, since a deleted key lingers until its last
    // handle is closed.
    key_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
  }
  // The size is in bytes, and for text the caller includes the terminator. A failed assertion here
  // leaves only this helper, not the calling test.
  void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }

  std::wstring subkey_;
  RegKey key_;
};

TEST(RegValueText, TextTypes) {
  struct Case {
    RegValue value;
    bool ok;
    const wchar_t* text;
  };
  // Explicit lengths keep the embedded nulls in the strings. REG_SZ ends at the first null.
  // REG_MULTI_SZ joins its strings with "|" and ends at the first empty one, so a, null, null, b
  // gives just "a", while a last string without a terminator is still taken. A number type yields
  // no text.
  const Case cases[] = {
      {valueOf(REG_SZ, std::wstring(L"abc\0def", 7)), true, L"abc"},
      {valueOf(REG_EXPAND_SZ, L"%x%\\y"), true, L"%x%\\y"},
      {valueOf(REG_MULTI_SZ, std::wstring(L"a\0b\0\0", 5)), true, L"a|b"},
      {valueOf(REG_MULTI_SZ, std::wstring(L"a\0\0b\0\0", 6)), true, L"a"},
      {valueOf(REG_MULTI_SZ, std::wstring(L"a\0bc", 4)), true, L"a|bc"},
      {valueOf(REG_MULTI_SZ, L""), true, L""},
      {valueOf(REG_DWORD, L"xy"), false, L""},
  };
  for (const Case& c : cases) {
    // The old content shows that asText overwrites its output even when it returns false.
    std::wstring text = L"old";
    EXPECT_EQ(c.value.asText(text), c.ok);
    EXPECT_EQ(text, c.text);
  }
  RegValue odd = valueOf(REG_SZ, L"ab");
  odd.data.push_back('c');  // an odd last byte is ignored
  std::wstring text;
  EXPECT_TRUE(odd.asText(text));
  EXPECT_EQ(text, L"ab");
}

TEST(UserSids, OnlyOrdinaryAccounts) {
  for (const wchar_t* sid : {L"S-1-5-21-1-2-3-1001", L"S-1-12-1-1-2-3-4", L"S-1-5-21-0-0-0-1000"}) {
    EXPECT_TRUE(isUserSid(sid)) << sid;
  }
  // These are a system account, two bare prefixes, a letter among the digits, a lower-case s, an
  // empty string, a classes hive with its suffix and the default hive.
  for (const wchar_t* sid : {L"S-1-5-18", L"S-1-5-21-", L"S-1-12-1-", L"S-1-5-21-12a", L"s-1-5-21-1-2", L"",
                             L"S-1-5-21-1-2-3-1001_Classes", L".DEFAULT"}) {
    EXPECT_FALSE(isUserSid(sid)) << sid;
  }
  // The prefix has 9 characters, so 111 digits make 120, the longest accepted length, and one more
  // digit is refused.
  EXPECT_TRUE(isUserSid(L"S-1-5-21-" + std::wstring(111, L'1')));
  EXPECT_FALSE(isUserSid(L"S-1-5-21-" + std::wstring(112, L'1')));
}

TEST(ErrorTexts, SentencesWithFallbacks) {
  const std::wstring found = systemErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), L'.');
  EXPECT_EQ(found.find(L'\n'), std::wstring::npos);
  EXPECT_EQ(found.find(L"Error "), std::wstring::npos);
  EXPECT_EQ(refusedText(ERROR_FILE_NOT_FOUND), L"Windows refused: " + found);
  // A code without a system message is printed as a signed number, so 0xFFFFFF00 reads -256. The
  // scmErrorText fallback below prints the same kind of code unsigned.
  EXPECT_EQ(systemErrorText(0xFFFFFFFFu), L"Error -1.");
  EXPECT_EQ(systemErrorText(0xFFFFFF00u), L"Error -256.");
  EXPECT_EQ(autostart::scmErrorText(0xFFFFFFFFu), L"Windows error 4294967295.");
  const std::wstring scm = autostart::scmErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(scm.empty());
  EXPECT_NE(scm.back(), L'\n');
}

TEST(RegistryTexts, RootNamesAndPaths) {
  EXPECT_EQ(regRootName(HKEY_LOCAL_MACHINE), L"HKEY_LOCAL_MACHINE");
  EXPECT_EQ(regRootName(HKEY_CLASSES_ROOT), L"HKEY_CLASSES_ROOT");
  EXPECT_EQ(regRootName(HKEY_CURRENT_USER), L"HKEY_CURRENT_USER");
  EXPECT_EQ(regRootName(HKEY_CURRENT_CONFIG), L"HKEY_CURRENT_CONFIG");
  EXPECT_EQ(regRootName(HKEY_PERFORMANCE_DATA), L"");
  EXPECT_EQ(regPathText(HKEY_USERS, L"S-1-5-21-1-2-3-1001\\Software"), L"HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software");
  EXPECT_EQ(regPathText(HKEY_USERS, L""), L"HKEY_USERS");
  // An unknown root has an empty name, but the separator stays. An empty subkey, as in the case
  // above, adds no separator.
  EXPECT_EQ(regPathText(reinterpret_cast<HKEY>(0x1234), L"Run"), L"\\Run");
  EXPECT_EQ(regPathText(HKEY_LOCAL_MACHINE, L" a\\B "), L"HKEY_LOCAL_MACHINE\\ a\\B ");
}

TEST(SystemFolder, WindowsDirectory) {
  const std::wstring folder = systemWindowsDirectory();
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(folder[1], L':');
  EXPECT_NE(folder.back(), L'\\');
}

TEST_F(RegistryTest, EmptyKeyListsNothing) {
  // Both lists start filled, so the test also proves that the readers clear them.
  std::vector<std::wstring> names{L"stale"};
  std::vector<NamedRegValue> values(1);
  EXPECT_EQ(regSubkeyNames(key_.get(), names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(regValues(key_.get(), values), ERROR_SUCCESS);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, ReadsSubkeysAndValuesAsStored) {
  for (const wchar_t* name : {L"First", L"second key"}) {
    RegKey child;
    ASSERT_EQ(RegCreateKeyExW(key_.get(), name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr),
              ERROR_SUCCESS);
  }
  const wchar_t text[] = L"C:\\a b";
  const DWORD number = 7;
  // The literal's own terminator follows the written one, which gives the double null that ends a
  // REG_MULTI_SZ.
  const wchar_t multi[] = L"x\0y\0";
  set(L"", REG_SZ, text, sizeof(text));
  set(L"Number", REG_DWORD, &number, sizeof(number));
  set(L"Multi", REG_MULTI_SZ, multi, sizeof(multi));
  set(L"Empty", REG_BINARY, nullptr, 0);
  // With its terminator this is 10,002 bytes, which the value listing must return whole.
  std::wstring big(5000, L'z');
  set(L"Big", REG_SZ, big.c_str(), static_cast<DWORD>((big.size() + 1) * sizeof(wchar_t)));

  std::vector<std::wstring> names;
  ASSERT_EQ(regSubkeyNames(key_.get(), names), ERROR_SUCCESS);
  // The registry promises no order of enumeration, so names are sorted here and values are looked
  // up by name below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"First", L"second key"}));

  std::vector<NamedRegValue> values;
  ASSERT_EQ(regValues(key_.get(), values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 5u);
  std::map<std::wstring, RegValue> byName;
  for (const NamedRegValue& v : values) byName[v.name] = v.value;
  EXPECT_EQ(byName[L""].type, static_cast<std::uint32_t>(REG_SZ));
  // Data is returned as stored, terminator included: 7 characters, 14 bytes.
  EXPECT_EQ(byName[L""].data.size(), sizeof(text));
  EXPECT_EQ(byName[L"Number"].data, (std::vector<unsigned char>{7, 0, 0, 0}));
  EXPECT_TRUE(byName[L"Empty"].data.empty());
  EXPECT_EQ(byName[L"Big"].data.size(), (big.size() + 1) * sizeof(wchar_t));

  RegValue value;
  ASSERT_EQ(regQueryValue(key_.get(), L"Multi", value), ERROR_SUCCESS);
  std::wstring joined;
  EXPECT_TRUE(value.asText(joined));
  EXPECT_EQ(joined, L"x|y");
  // The same object is used again, so the type and data left from Multi must both be replaced.
  ASSERT_EQ(regQueryValue(key_.get(), L"Empty", value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, static_cast<std::uint32_t>(REG_BINARY));
  EXPECT_TRUE(value.data.empty());

  // A failed query leaves its output alone: the 4 characters of "keep" are still 8 bytes.
  RegValue untouched = valueOf(REG_SZ, L"keep");
  EXPECT_EQ(regQueryValue(key_.get(), L"Missing", untouched), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(untouched.data.size(), 8u);

  std::wstring out = L"old";
  EXPECT_TRUE(readRegString(HKEY_CURRENT_USER, subkey_, 0, L"", out));
  EXPECT_EQ(out, L"C:\\a b");
  EXPECT_TRUE(readRegString(HKEY_CURRENT_USER, subkey_, 0, L"Multi", out));
  EXPECT_EQ(out, L"x|y");
  // Unlike regQueryValue on a missing value, readRegString empties its output when the value is
  // not text.
  EXPECT_FALSE(readRegString(HKEY_CURRENT_USER, subkey_, 0, L"Number", out));
  EXPECT_EQ(out, L"");
  EXPECT_FALSE(readRegString(HKEY_CURRENT_USER, subkey_ + L"\\Nope", 0, L"", out));
  EXPECT_FALSE(readRegString(HKEY_CURRENT_USER, subkey_, 0, L"Missing", out));
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

TEST(KindTextHelpers, GuidsKeyNamesAndRefusals) {
  const std::wstring guid = L"{0123abcd-4567-89EF-abcd-0123456789ab}";
  EXPECT_TRUE(isGuidString(guid));
  EXPECT_FALSE(isGuidString(L" " + guid));
  // Cuts off both braces, which are required.
  EXPECT_FALSE(isGuidString(guid.substr(1, 36)));
  std::wstring g = guid;
  g[2] = L'g';
  EXPECT_FALSE(isGuidString(g));

  EXPECT_FALSE(isValidKeyName(L""));
  // The limit is 255 characters; a backslash or an embedded null is refused at any length.
  EXPECT_TRUE(isValidKeyName(std::wstring(255, L'a')));
  EXPECT_FALSE(isValidKeyName(std::wstring(256, L'a')));
  EXPECT_FALSE(isValidKeyName(L"a\\b"));
  EXPECT_FALSE(isValidKeyName(std::wstring(L"a\0b", 3)));

  EXPECT_EQ(windowsRefusedText(5), L"Windows refused: access denied.");
  // Bit 29 is set, which marks an application-defined code, so the number is given in decimal
  // instead of words.
  EXPECT_EQ(windowsRefusedText(0x2AFFFFFF), L"Windows refused: error 721420287.");
}

TEST_F(RegistryTest, SubkeyListingStopsAtTheCap) {
  // Exactly as many subkeys as the cap must still count as a complete listing.
  for (int i = 0; i < 64; ++i) {
    RegKey child;
    ASSERT_EQ(RegCreateKeyExW(key_.get(), (L"k" + std::to_wstring(i)).c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              child.put(), nullptr),
              ERROR_SUCCESS);
  }
  std::vector<std::wstring> names;
  EXPECT_EQ(enumSubkeyNames(key_.get(), names, 64), ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 64u);
  RegKey extra;
  ASSERT_EQ(RegCreateKeyExW(key_.get(), L"k64", 0, nullptr, 0, KEY_READ, nullptr, extra.put(), nullptr),
            ERROR_SUCCESS);
  // The 65th subkey turns the result into ERROR_MORE_DATA, and the list stays at 64 names.
  EXPECT_EQ(enumSubkeyNames(key_.get(), names, 64), ERROR_MORE_DATA);
  EXPECT_EQ(names.size(), 64u);
}

TEST_F(RegistryTest, OpeningWithoutLinksRefusesEveryLinkOnTheWay) {
  ASSERT_TRUE(test::makeRegistryLink(key_.get(), L"link", L"\\Registry\\Machine\\Software"));
  RegKey followed;  // an ordinary open goes through the link
  // Proves that the link works; otherwise the refusals below could come from a broken link.
  ASSERT_EQ(RegOpenKeyExW(key_.get(), L"link\\Microsoft", 0, KEY_READ, followed.put()), ERROR_SUCCESS);
  RegKey plain;
  ASSERT_EQ(RegCreateKeyExW(key_.get(), L"plain\\inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, plain.put(), nullptr),
            ERROR_SUCCESS);
  struct Case {
    std::wstring path;
    bool create;
    LONG status;
  };
  // A link is refused as the last part of the path, in the middle, and when a key is to be created
  // below it. Creating also makes missing levels in between, as with new\deeper. A doubled
  // backslash or an empty path is an invalid name.
  const Case cases[] = {
      {subkey_ + L"\\plain\\inner", false, ERROR_SUCCESS},
      {subkey_ + L"\\plain\\new\\deeper", true, ERROR_SUCCESS},
      {subkey_ + L"\\plain\\missing", false, ERROR_FILE_NOT_FOUND},
      {subkey_ + L"\\link", false, kRegistryLinkRefused},
      {subkey_ + L"\\link\\Microsoft", false, kRegistryLinkRefused},
      {subkey_ + L"\\link\\CorvantisNew", true, kRegistryLinkRefused},
      {subkey_ + L"\\plain\\\\inner", false, ERROR_INVALID_NAME},
      {L"", false, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    RegKey out;
    EXPECT_EQ(openKeyWithoutLinks(HKEY_CURRENT_USER, c.path, KEY_SET_VALUE, c.create, out), c.status)
        << std::string(c.path.begin(), c.path.end());
    // The output holds a key exactly when the call succeeds.
    EXPECT_EQ(out.valid(), c.status == ERROR_SUCCESS);
  }
  // Nothing was created through the link.
  RegKey through;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\CorvantisNew", 0, KEY_READ, through.put()), ERROR_SUCCESS);
  // The per-user opener takes the no-link road; another root opens as usual.
  RegKey viaTarget;
  EXPECT_EQ(openTargetKey(HKEY_CURRENT_USER, subkey_ + L"\\link", KEY_READ, false, viaTarget), kRegistryLinkRefused);
  EXPECT_TRUE(isPerUserRoot(HKEY_USERS));
  EXPECT_FALSE(isPerUserRoot(HKEY_LOCAL_MACHINE));
  // The link is removed first, so that TearDown's tree deletion meets only ordinary keys.
  test::deleteRegistryLink(key_.get(), L"link");
}

}  // namespace
}  // namespace corvantis
