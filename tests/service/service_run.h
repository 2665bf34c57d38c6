// A real service run by a test: the test program registers itself with the Service Control Manager
// under a name of its own, and the manager starts it again with "--service" (configured from a file
// beside the executable). The service runs the real engine host over a data folder of the test's
// own, with the switches in scratch keys, acting only on programs started from the test's folder; the
// test reaches it over a pipe of its own name from another process.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "host/freeze_fault.h"
#include "host/host.h"
#include "service/counting_program.h"
#include "service/machine_switches.h"
#include "service/service.h"
#include "service/service_install.h"
#include "support/temp_folder.h"

namespace corvantis::test {

// What the service run reads from the file beside the executable, one value a line.
struct RunConfig {
  std::wstring name;
  std::wstring pipe;
  std::wstring dataFolder;
  std::wstring switchKey;
  std::wstring watchFolder;  // the engine acts only on programs started from here
  bool refuseFolder = false;
  // What goes wrong in one of the service's threads: "" (nothing), "throw" (an exception leaves a
  // thread as its stop begins), "fault" (an access violation in a thread as its stop begins) or
  // "freeze" (an access violation in a thread while the capture freezes a start, once the engine
  // holds another program: the capture goes on with its suspension once the last resort has
  // resumed that one, as a capture busy on another core would).
  std::wstring stopFault;
};

// Where the service run keeps its standard error: what the C++ runtime or the platform says when
// they end the process is all there is of an end the service did not plan.
inline std::wstring serviceStderrPath() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, length) + L".stderr";
}

inline std::wstring configPath() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, length) + L".service";
}

inline bool writeConfig(const RunConfig& config) {
  const std::wstring text = config.name + L"\n" + config.pipe + L"\n" + config.dataFolder + L"\n" + config.switchKey +
                            L"\n" + config.watchFolder + L"\n" + (config.refuseFolder ? L"refuse" : L"accept") + L"\n" +
                            config.stopFault + L"\n";
  return writeFileBytes(configPath(), toUtf8(text));
}

inline bool readConfig(RunConfig& config) {
  const std::string bytes = readFileBytes(configPath());
  std::vector<std::wstring> lines;
  std::wstring line;
  for (wchar_t c : fromUtf8(bytes)) {
    if (c == L'\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (lines.size() < 6) return false;
  config = {lines[0], lines[1], lines[2], lines[3], lines[4], lines[5] == L"refuse",
            lines.size() > 6 ? lines[6] : std::wstring()};
  return true;
}

// The service run of this executable: the real Service and Host, within the test's folders.
inline int runAsService() {
  RunConfig config;
  if (!readConfig(config)) return 2;
  // The manager starts the service without a standard error of its own.
  HANDLE errors = CreateFileW(serviceStderrPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                              FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (errors != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_ERROR_HANDLE, errors);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(errors), _O_APPEND);
    if (fd >= 0 && fd != 2) _dup2(fd, 2);
  }
  service::SwitchKeys keys;
  keys.switchKey = config.switchKey;
  keys.secureKey = config.switchKey + L"\\Secure";
  service::test_seams::setSwitchKeys(keys);
  service::test_seams::setServiceName(config.name);
  // A test run: trace sessions and pin folders take test names, and the installed program's start-up
  // steps are left out.
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", config.dataFolder.c_str());

  ServiceSetup setup;
  setup.serviceName = config.name;
  setup.pipeName = config.pipe;
  setup.dataFolder = config.dataFolder;
  setup.folderAttempts = 2;
  // Wine keeps no owners: the owner test of the folder check always refuses there.
  const bool accept = !config.refuseFolder;
  setup.folderOps.elevated = [] { return true; };
  setup.folderOps.ownerAccepted = [accept](HANDLE) { return accept; };
  setup.folderOps.aclProtected = [accept](HANDLE) { return accept; };
  setup.folderOps.protect = [accept](HANDLE) { return accept; };
  const std::wstring watch = pathKey(config.watchFolder) + L"\\";
  setup.adjustHost = [watch, folder = config.watchFolder](Host& host) {
    // On a shared machine the engine must act only on what this test starts.
    host.seams.engine.eventFilter = [watch](const ProcessEvent& event) {
      return pathKey(event.image).rfind(watch, 0) == 0;
    };
    host.seams.files.watchRoots = {folder};
  };
  if (config.stopFault == L"freeze") {
    setup.adjustHost = [folder = config.watchFolder](Host& host) {
      faultAtTheFreezeAfterAHold(host, folder);
      host.seams.files.watchRoots = {folder};
    };
  } else if (config.stopFault == L"throw") {
    setup.stopBegun = [] { std::thread([] { throw std::runtime_error("a test's failure mid-stop"); }).join(); };
  } else if (config.stopFault == L"fault") {
    setup.stopBegun = [] {
      std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).join();
    };
  }
  return runService(std::move(setup));
}

template <typename Condition>
bool within(std::uint32_t ms, Condition condition) {
  const std::uint64_t until = GetTickCount64() + ms;
  while (!condition()) {
    if (GetTickCount64() > until) return false;
    Sleep(50);
  }
  return true;
}

// The test's side: the service's name, pipe, folders and scratch switch keys, set up before each
// test and taken down after it (the service removed).
class ServiceRun : public ::testing::Test {
 protected:
  ServiceRun(const std::wstring& tag, const std::wstring& executableName) : tag_(tag), executableName_(executableName) {}

  void SetUp() override {
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    config_.name = L"Corvantis" + tag_ + L"-" + pid;
    config_.pipe = L"\\\\.\\pipe\\Corvantis." + tag_ + L"." + pid;
    config_.dataFolder = data_.path();
    config_.switchKey = L"SOFTWARE\\CorvantisTest\\" + tag_ + L"-" + pid;
    config_.watchFolder = programs_.path();
    service::SwitchKeys keys;
    keys.switchKey = config_.switchKey;
    keys.secureKey = config_.switchKey + L"\\Secure";
    previousKeys_ = service::test_seams::setSwitchKeys(keys);
    previousName_ = service::test_seams::setServiceName(config_.name);
    service::test_seams::setInstallableCheck([](const std::wstring&) { return true; });
    executable_ = moduleFolder() + L"\\" + executableName_;
  }
  void TearDown() override {
    service::setWatchdog(false);
    EXPECT_EQ(service::uninstall(), L"");
    DeleteFileW(configPath().c_str());
    DeleteFileW(serviceStderrPath().c_str());
    service::test_seams::setInstallableCheck({});
    service::test_seams::setServiceName(previousName_);
    service::test_seams::setSwitchKeys(previousKeys_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, config_.switchKey.c_str());
  }

  std::wstring tag_;
  std::wstring executableName_;
  RunConfig config_;
  TempFolder data_{L"cvse2e"};
  TempFolder programs_{L"cvsprog"};
  service::SwitchKeys previousKeys_;
  std::wstring previousName_;
  std::wstring executable_;
};

// The main of such a test program: the service run when the manager starts it, else the tests.
inline int serviceOrTests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--service") return runAsService();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace corvantis::test
