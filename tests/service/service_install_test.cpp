/*
 * Installs, starts, stops and removes a real Windows service through the Service Control Manager,
 * with a small probe program in place of the product. The fixture first redirects the service
 * name, the registry switches and the test for an installed copy to values of its own, and puts
 * them back after removing the service. The tests read the outcome from state(), the stored
 * configuration and the switches. A mode file beside the probe selects how it behaves, so it is
 * written before the service starts. Creating services and writing under HKEY_LOCAL_MACHINE need
 * administrator rights.
 */
#include "service/service_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "service/machine_switches.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

TEST(ErrorText, SystemTextWithCodeOrFallback) {
  std::wstring known = errorText(ERROR_FILE_NOT_FOUND);
  EXPECT_GT(known.size(), 4u);
  // The suffix " (2)" is four characters long, so the last character of the system text sits at
  // size - 5, where the line break test below looks.
  EXPECT_EQ(known.substr(known.size() - 4), L" (2)");
  EXPECT_NE(known.rfind(L"error ", 0), 0u);
  EXPECT_NE(known[known.size() - 5], L'\n') << "the system text is trimmed";
  // A customer code (bit 29) has no system text.
  EXPECT_EQ(errorText(0x20000001u), L"error 536870913");
}

// Two conditions must hold together: the file to register is the running one, and the running one
// is the installed copy. Paths are compared without regard to case or surrounding quotes, and an
// empty running path matches nothing.
TEST(MayRegister, OnlyTheRunningInstalledCopy) {
  const std::wstring running = L"C:\\Program Files\\Corvantis\\Corvantis.exe";
  struct Case {
    const char* name;
    std::wstring executable;
    std::wstring running;
    bool installedCopy;
    bool allowed;
  };
  const Case cases[] = {
      {"the installed copy itself", running, running, true, true},
      {"same path, other case and quotes", L"\"c:\\program files\\corvantis\\CORVANTIS.EXE\"", running, true, true},
      {"another file", L"C:\\Users\\u\\Downloads\\Corvantis.exe", running, true, false},
      {"a copy that runs outside Program Files", running, running, false, false},
      {"running path unknown", running, L"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayRegister(c.executable, c.running, c.installedCopy), c.allowed);
  }
}

// Registers the tiny test service beside the tests under a name of this process, with the
// switches in scratch keys; everything is removed again at the end.
class ServiceControl : public ::testing::Test {
 protected:
  // The process id in the service name and the registry key keeps test programs that run at the
  // same time apart. Each setter returns the value it replaces, which is kept for TearDown.
  void SetUp() override {
    std::wstring pid = std::to_wstring(GetCurrentProcessId());
    name_ = L"CorvantisTest-" + pid;
    previousName_ = test_seams::setServiceName(name_);
    base_ = L"SOFTWARE\\CorvantisTest\\install-" + pid;
    SwitchKeys keys;
    keys.switchKey = base_;
    keys.secureKey = base_ + L"\\Secure";
    previousKeys_ = test_seams::setSwitchKeys(keys);
    // The test program does not run from an installed copy, so without this install() would refuse
    // in every case.
    test_seams::setInstallableCheck([](const std::wstring&) { return true; });
    probe_ = moduleFolder() + L"\\service_probe.exe";
    // A mode file left by an earlier run that broke off would change how the probe behaves.
    DeleteFileW(modeFile().c_str());
  }
  void TearDown() override {
    // Goes first: with the mode "nostop" still in force the probe would refuse the stop that the
    // removal needs.
    DeleteFileW(modeFile().c_str());
    // Must come before the name is restored, or it would act on the service with the previous
    // name. A service that is already gone counts as success.
    EXPECT_EQ(uninstall(), L"");
    test_seams::setInstallableCheck({});
    test_seams::setServiceName(previousName_);
    test_seams::setSwitchKeys(previousKeys_);
    setDataFolderRefusedMessage({});
    // Deletes the scratch key together with its Secure subkey.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
  }

  std::wstring modeFile() const { return probe_ + L".mode"; }
  void setMode(const std::string& mode) { ASSERT_TRUE(test::writeFileBytes(modeFile(), mode)); }

  // Returns -1 when the value is missing, cannot be read or is not a DWORD. The wider type keeps
  // that apart from the whole DWORD range.
  long long switchValue(const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, base_.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
      return -1;
    return value;
  }
  // The counterpart of switchValue: a negative value deletes the entry. The result of the deletion
  // is ignored, since the entry may not exist.
  void setSwitch(const std::wstring& name, long long value) {
    if (value < 0) {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, base_.c_str(), name.c_str());
      return;
    }
    ASSERT_TRUE(writeDword(name, static_cast<DWORD>(value), HKEY_LOCAL_MACHINE, base_));
  }

  struct Config {
    std::wstring binary;
    std::wstring display;
    DWORD startType = 0;
    DWORD type = 0;
    std::wstring description;
  };
  bool readConfig(Config& config) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(OpenServiceW(manager.get(), name_.c_str(), SERVICE_QUERY_CONFIG));
    // A failed manager open ends here too, because OpenServiceW cannot succeed without a valid
    // manager handle.
    if (!service) return false;
    DWORD needed = 0;
    // This call has no buffer and is meant to fail; it only reports the size needed. The strings
    // found by the second call lie inside that buffer, so they are copied before it goes.
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed + 16);
    auto* raw = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), raw, static_cast<DWORD>(buffer.size()), &needed)) return false;
    config.binary = raw->lpBinaryPathName ? raw->lpBinaryPathName : L"";
    config.display = raw->lpDisplayName ? raw->lpDisplayName : L"";
    config.startType = raw->dwStartType;
    config.type = raw->dwServiceType;
    needed = 0;
    QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> more(needed + 16);
    // A failed description query leaves the field empty and the function still returns true, so a
    // test must compare the text itself.
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, more.data(), static_cast<DWORD>(more.size()),
                             &needed)) {
      auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(more.data());
      if (description->lpDescription) config.description = description->lpDescription;
    }
    return true;
  }

  std::wstring name_;
  std::wstring previousName_;
  std::wstring base_;
  SwitchKeys previousKeys_;
  std::wstring probe_;
};

TEST_F(ServiceControl, RefusedOutsideTheInstalledCopy) {
  test_seams::setInstallableCheck({});  // the real test: this test program is no installed copy
  std::wstring result = install(probe_);
  EXPECT_EQ(result.rfind(L"The service is installed only for the copy of Corvantis that its setup put in Program Files",
                         0),
            0u)
      << std::string(result.begin(), result.end());
  EXPECT_FALSE(isInstalled());
  EXPECT_EQ(state(), State::NotInstalled);
  EXPECT_EQ(switchValue(L"Watchdog"), -1) << "a refused install changes no switch";
}

// Follows one service through its whole life. install() also starts it, and stopping or removing a
// service that is not there must succeed.
TEST_F(ServiceControl, InstallStartStopRemove) {
  ASSERT_FALSE(isInstalled());
  EXPECT_EQ(state(), State::NotInstalled);
  EXPECT_EQ(stop(), L"") << "nothing to stop";

  ASSERT_EQ(install(probe_), L"");
  EXPECT_TRUE(isInstalled());
  EXPECT_EQ(state(), State::Running);
  Config config;
  ASSERT_TRUE(readConfig(config));
  // The path is quoted because it may contain spaces, and the switch stays outside the quotes.
  EXPECT_EQ(config.binary, L"\"" + probe_ + L"\" --service");
  EXPECT_EQ(config.display, name_);
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  // The type may carry further bits, so only those of an own-process service are compared.
  EXPECT_EQ(config.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.description.rfind(L"Real-time process guard", 0), 0u);
  EXPECT_EQ(switchValue(L"Watchdog"), 1) << "a first installation turns the watchdog on";

  // Repeats the installation without a stop, so it has to cope with a registered service whose
  // program is in use.
  EXPECT_EQ(install(probe_), L"") << "installing over the running service";
  EXPECT_EQ(state(), State::Running);

  EXPECT_EQ(stop(), L"");
  EXPECT_EQ(state(), State::Stopped);
  EXPECT_EQ(start(), L"");
  EXPECT_EQ(state(), State::Running);

  EXPECT_EQ(uninstall(), L"");
  EXPECT_FALSE(isInstalled());
  EXPECT_EQ(state(), State::NotInstalled);
  EXPECT_EQ(uninstall(), L"") << "removing a missing service";
  EXPECT_EQ(switchValue(L"Watchdog"), 1) << "removal leaves the switches";
}

TEST_F(ServiceControl, InstallUpdatesAnExistingRegistration) {
  {
    // The block closes both handles before install() runs. A handle kept open would also hold up
    // the later removal, since Windows deletes a service only after its last handle is closed.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    // The old registration differs in its argument, display name and start type, and install()
    // must correct all three.
    std::wstring old = L"\"" + probe_ + L"\" --old";
    ServiceHandle service(CreateServiceW(manager.get(), name_.c_str(), L"Old name", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         old.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service);
  }
  ASSERT_EQ(install(probe_), L"");
  Config config;
  ASSERT_TRUE(readConfig(config));
  EXPECT_EQ(config.binary, L"\"" + probe_ + L"\" --service");
  EXPECT_EQ(config.display, name_);
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
}

// The service stays installed from one row to the next, so all rows but the first install over an
// existing service. With Watchdog 0 and WatchdogResume 1 the result is Watchdog 1 and no resume
// value; with a resume of 0 both stay as they were.
TEST_F(ServiceControl, InstallSetsTheWatchdogSwitches) {
  struct Case {
    const char* name;
    long long watchdog, resume, refused;  // before; -1 missing
    long long watchdogAfter, resumeAfter;
  };
  const Case cases[] = {
      {"watchdog switched off stays off", 0, -1, -1, 0, -1},
      {"a maintenance stop is finished", 0, 1, -1, 1, -1},
      {"a resume of 0 changes nothing", 0, 0, -1, 0, 0},
      {"an old refusal is forgotten", 1, -1, 1, 1, -1},
      {"no switch at all", -1, -1, -1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three switches are set for each row, with -1 deleting, so that nothing from the previous
    // row leaks into this one.
    setSwitch(L"Watchdog", c.watchdog);
    setSwitch(L"WatchdogResume", c.resume);
    setSwitch(L"DataFolderRefused", c.refused);
    ASSERT_EQ(install(probe_), L"");
    EXPECT_EQ(switchValue(L"Watchdog"), c.watchdogAfter);
    EXPECT_EQ(switchValue(L"WatchdogResume"), c.resumeAfter);
    EXPECT_EQ(switchValue(L"DataFolderRefused"), -1);
  }
}

TEST_F(ServiceControl, RefusedDataFolderEndsTheWaitAtOnce) {
  setMode("refuse");
  setDataFolderRefusedMessage([] { return std::wstring(L"The data folder was refused."); });
  std::uint64_t before = GetTickCount64();
  EXPECT_EQ(install(probe_), L"The data folder was refused.");
  // The bound lies well under the full wait, so it shows that install() noticed the stopped
  // service and did not run into its time limit.
  EXPECT_LT(GetTickCount64() - before, 10000u) << "no wait for the 30 seconds";
  EXPECT_EQ(state(), State::Stopped);
  EXPECT_EQ(switchValue(L"DataFolderRefused"), -1);
  EXPECT_TRUE(dataFolderRefused()) << "the exit code stands in for the value";
  // A later start must give the same explanation, although the switch value is missing by then.
  EXPECT_EQ(start(), L"The data folder was refused.");

  // With no message function set, the built-in text is used.
  setDataFolderRefusedMessage({});
  std::wstring fallback = start();
  EXPECT_EQ(fallback.rfind(L"Corvantis's service cannot start: its data folder is not safe", 0), 0u);
}

TEST_F(ServiceControl, StartWaitsForAStopInProgress) {
  setMode("slowstop");
  ASSERT_EQ(install(probe_), L"");
  {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(OpenServiceW(manager.get(), name_.c_str(), SERVICE_STOP));
    SERVICE_STATUS ignored{};
    // The stop is sent directly and not through stop(), which waits for the service to end and
    // would leave nothing in progress.
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored));
  }
  // If the probe had already stopped, the next call would be an ordinary start and the test would
  // prove nothing.
  ASSERT_EQ(state(), State::StopPending);
  // Windows does not start a service that is still stopping, so start() has to wait for the stop
  // to finish first.
  EXPECT_EQ(start(), L"");
  EXPECT_EQ(state(), State::Running);
}

TEST_F(ServiceControl, RefusedStopGivesUpAfterFifteenSeconds) {
  setMode("nostop");
  ASSERT_EQ(install(probe_), L"");
  std::uint64_t before = GetTickCount64();
  EXPECT_EQ(stop(), L"The service did not accept the stop for 15 seconds. While its watchdog is on it refuses every "
                    L"stop; with the watchdog off it is busy: try again in a moment.");
  std::uint64_t took = GetTickCount64() - before;
  // The lower bound shows that the stop was retried for the full 15 seconds; the upper one leaves
  // 5 seconds for a slow machine.
  EXPECT_GE(took, 15000u);
  EXPECT_LT(took, 20000u);
  EXPECT_EQ(state(), State::Running);
  DeleteFileW(modeFile().c_str());  // the probe accepts the stop again
  // The earlier refusal leaves nothing behind: the same running service stops normally once it
  // accepts the request.
  EXPECT_EQ(stop(), L"");
  EXPECT_EQ(state(), State::Stopped);
}

}  // namespace
}  // namespace corvantis::service
