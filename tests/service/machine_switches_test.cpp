/*
 * Checks how the watchdog, password, data folder and training switches are stored in the registry
 * and read back. The fixture points the switch functions at a scratch key under HKEY_LOCAL_MACHINE
 * before each test, and restores the old locations and deletes the key afterwards. The tests set a
 * switch through its function and look at the raw value, or write a raw value and ask the
 * function, so both the stored form and its reading are held. Creating keys there needs an
 * elevated process.
 */
#include "service/machine_switches.h"

#include <gtest/gtest.h>

#include <string>

#include "service/service_install.h"

namespace corvantis::service {
namespace {

// Moves the switches to scratch keys of this test process and removes them afterwards.
class MachineSwitches : public ::testing::Test {
 protected:
  // The process id in the key and service names keeps two test processes running at once from
  // sharing state. The setters return the former values, which TearDown needs.
  void SetUp() override {
    base_ = L"SOFTWARE\\CorvantisTest\\switches-" + std::to_wstring(GetCurrentProcessId());
    SwitchKeys keys;
    keys.root = HKEY_LOCAL_MACHINE;
    keys.switchKey = base_;
    keys.secureKey = base_ + L"\\Secure";
    previous_ = test_seams::setSwitchKeys(keys);
    // dataFolderRefused also depends on the service, so the name must be one that no installed
    // service has.
    previousName_ = test_seams::setServiceName(L"CorvantisTestNone-" + std::to_wstring(GetCurrentProcessId()));
  }
  void TearDown() override {
    test_seams::setSwitchKeys(previous_);
    test_seams::setServiceName(previousName_);
    // Deletes the secure subkey and everything else below the base as well; base_ is the fixture's
    // own copy, so restoring the switch keys first does not change what is deleted.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
  }

  std::wstring secure() const { return base_ + L"\\Secure"; }

  // Creates the key with any missing parents, so a test can write before a setter ever ran. A
  // failed ASSERT here leaves only this helper, and the calling test runs on.
  void writeRaw(const std::wstring& subkey, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  void writeText(const std::wstring& subkey, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    // The size is in bytes and includes the terminating null: the text "0" is two characters, 4
    // bytes.
    writeRaw(subkey, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // -1 when missing or not a DWORD.
  long long readValue(const std::wstring& subkey, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    // Every type is let through and the type is checked afterwards. A QWORD does not fit the
    // 4-byte buffer, so the call itself fails and gives -1. The wide return type keeps -1 apart
    // from a stored 0xFFFFFFFF.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), name, RRF_RT_ANY, &type, &value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return -1;
    return value;
  }
  bool keyExists(const std::wstring& subkey) {
    RegKey key;
    // Any failure to open counts as missing, not just an absent key.
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) ==
           ERROR_SUCCESS;
  }

  std::wstring base_;
  SwitchKeys previous_;
  std::wstring previousName_;
};

// Being on and having a value are separate questions: with no value the watchdog is on, and only
// watchdogValueExists tells that default from a stored 1.
TEST_F(MachineSwitches, WatchdogDefaultsOnAndFollowsItsValue) {
  EXPECT_TRUE(watchdogOn());
  EXPECT_FALSE(watchdogValueExists());
  ASSERT_TRUE(setWatchdog(false));
  EXPECT_FALSE(watchdogOn());
  EXPECT_TRUE(watchdogValueExists());
  EXPECT_EQ(readValue(base_, L"Watchdog"), 0);
  ASSERT_TRUE(setWatchdog(true));
  EXPECT_TRUE(watchdogOn());
  EXPECT_TRUE(clearWatchdogValue());
  EXPECT_FALSE(watchdogValueExists());
  EXPECT_TRUE(clearWatchdogValue()) << "a value that is already gone counts as cleared";
}

// Both mistyped values hold zero, so a reader that converted them instead of checking the type
// would report the watchdog as off. Each write replaces the one before it under the same name.
TEST_F(MachineSwitches, MistypedWatchdogCountsAsOn) {
  writeText(base_, L"Watchdog", L"0");
  EXPECT_TRUE(watchdogOn());
  EXPECT_FALSE(watchdogValueExists());
  unsigned long long wide = 0;
  writeRaw(base_, L"Watchdog", REG_QWORD, &wide, sizeof(wide));
  EXPECT_TRUE(watchdogOn());
  DWORD seven = 7;
  writeRaw(base_, L"Watchdog", REG_DWORD, &seven, sizeof(seven));
  EXPECT_TRUE(watchdogOn()) << "any non-zero DWORD is on";
}

TEST_F(MachineSwitches, ResumeWatchdog) {
  struct Case {
    const char* name;
    long long resume;  // -1: missing
    bool written;
    long long resumeAfter;
    long long watchdogAfter;
  };
  const Case cases[] = {
      {"resume set", 1, true, -1, 1},
      {"resume of 0 is ignored and stays", 0, false, 0, 0},
      {"no resume", -1, false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key. The second leaves WatchdogResume at 0, which the third, expecting
    // no such value, would otherwise find.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
    ASSERT_TRUE(setWatchdog(false));
    if (c.resume >= 0) {
      DWORD value = static_cast<DWORD>(c.resume);
      writeRaw(base_, L"WatchdogResume", REG_DWORD, &value, sizeof(value));
    }
    // The result says whether Watchdog was written. With a resume of 1, Watchdog goes from 0 to 1
    // and the resume value is used up, so a second call would find nothing to do.
    EXPECT_EQ(resumeWatchdog(HKEY_LOCAL_MACHINE, base_), c.written);
    EXPECT_EQ(readValue(base_, L"WatchdogResume"), c.resumeAfter);
    EXPECT_EQ(readValue(base_, L"Watchdog"), c.watchdogAfter);
  }
}

TEST_F(MachineSwitches, WatchdogResumeSwitch) {
  EXPECT_TRUE(setWatchdogResume(false)) << "true even without the switch key";
  EXPECT_FALSE(keyExists(base_));
  ASSERT_TRUE(setWatchdogResume(true));
  EXPECT_EQ(readValue(base_, L"WatchdogResume"), 1);
  EXPECT_TRUE(setWatchdogResume(false));
  EXPECT_EQ(readValue(base_, L"WatchdogResume"), -1);
}

TEST_F(MachineSwitches, DataFolderRefusal) {
  EXPECT_FALSE(dataFolderRefused()) << "no value and no such service";
  EXPECT_TRUE(setDataFolderRefused(false, HKEY_LOCAL_MACHINE, base_)) << "nothing to delete is fine";
  // The setter gets root and path spelled out while dataFolderRefused reads the redirected keys,
  // so both must name the same scratch key for this to work.
  ASSERT_TRUE(setDataFolderRefused(true, HKEY_LOCAL_MACHINE, base_));
  EXPECT_EQ(readValue(base_, L"DataFolderRefused"), 1);
  EXPECT_TRUE(dataFolderRefused());
  EXPECT_TRUE(setDataFolderRefused(false, HKEY_LOCAL_MACHINE, base_));
  EXPECT_FALSE(dataFolderRefused());
  DWORD zero = 0;
  writeRaw(base_, L"DataFolderRefused", REG_DWORD, &zero, sizeof(zero));
  EXPECT_FALSE(dataFolderRefused()) << "a zero value is no refusal";
}

TEST_F(MachineSwitches, PasswordRecordAndSwitches) {
  EXPECT_EQ(readWatchdogPassword(), L"");
  EXPECT_FALSE(watchdogPasswordSet());
  EXPECT_TRUE(setWatchdogPassword(L"")) << "deleting a missing key succeeds";

  ASSERT_TRUE(setWatchdogPassword(L"pbkdf2-sha256$1000$00$11"));
  EXPECT_EQ(readWatchdogPassword(), L"pbkdf2-sha256$1000$00$11");
  // Switch 1 is the window one, so only flags.window may change here.
  ASSERT_TRUE(setProtectFlag(1, true));
  ProtectFlags flags = readProtectFlags();
  EXPECT_TRUE(flags.passwordSet);
  EXPECT_TRUE(flags.window);
  EXPECT_FALSE(flags.menu);
  ASSERT_TRUE(setProtectFlag(7, true)) << "any value but 1 is the menu switch";
  EXPECT_EQ(readValue(secure(), L"ProtectMenu"), 1);
  EXPECT_TRUE(readProtectFlags().menu);

  // Deleting the password takes the whole secure key, and the switches with it.
  ASSERT_TRUE(setWatchdogPassword(L""));
  EXPECT_FALSE(keyExists(secure()));
  flags = readProtectFlags();
  EXPECT_FALSE(flags.passwordSet);
  EXPECT_FALSE(flags.menu);
  EXPECT_FALSE(flags.window);
}

// The raw writes make a state in which both switches are 1 but no password is stored;
// readProtectFlags must then report them as off, since there would be nothing to check an entry
// against.
TEST_F(MachineSwitches, SwitchWithoutPasswordCountsAsOff) {
  DWORD one = 1;
  writeRaw(secure(), L"ProtectMenu", REG_DWORD, &one, sizeof(one));
  writeRaw(secure(), L"ProtectWindow", REG_DWORD, &one, sizeof(one));
  ProtectFlags flags = readProtectFlags();
  EXPECT_FALSE(flags.passwordSet);
  EXPECT_FALSE(flags.menu);
  EXPECT_FALSE(flags.window);
}

// The longest text read back has 255 characters, 256 with its terminating null. One more, another
// type or an empty text reads as no password, although the value is there.
TEST_F(MachineSwitches, PasswordValueLimits) {
  struct Case {
    const char* name;
    std::wstring text;
    DWORD type;
    bool read;
  };
  const Case cases[] = {
      {"255 characters", std::wstring(255, L'a'), REG_SZ, true},
      {"256 characters", std::wstring(256, L'a'), REG_SZ, false},
      {"expandable text", L"abc", REG_EXPAND_SZ, false},
      {"empty text", L"", REG_SZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(secure(), L"WatchdogPassword", c.text, c.type);
    EXPECT_EQ(readWatchdogPassword(), c.read ? c.text : L"");
    EXPECT_EQ(watchdogPasswordSet(), c.read);
  }
}

// The argument is the answer used while nothing is stored. Once a value is written it wins in both
// directions, which is why each later call passes the opposite of what it expects.
TEST_F(MachineSwitches, TrainingAccepted) {
  EXPECT_TRUE(trainingAccepted(true));
  EXPECT_FALSE(trainingAccepted(false));
  ASSERT_TRUE(setTrainingAccepted(true));
  EXPECT_TRUE(trainingAccepted(false));
  ASSERT_TRUE(setTrainingAccepted(false));
  EXPECT_FALSE(trainingAccepted(true));
}

TEST_F(MachineSwitches, WriteDwordCreatesTheKey) {
  // Neither the base key nor the two levels below it exist yet, so one write has to create all
  // three.
  std::wstring deeper = base_ + L"\\a\\b";
  ASSERT_TRUE(writeDword(L"Value", 42, HKEY_LOCAL_MACHINE, deeper));
  EXPECT_EQ(readValue(deeper, L"Value"), 42);
}

}  // namespace
}  // namespace corvantis::service
