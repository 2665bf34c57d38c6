// A service run in this process over a data folder, switch keys and a service name of its own,
// which the tests and benchmarks that flood it set up alike. No test framework: tools use it too.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "service/machine_switches.h"
#include "service/service.h"
#include "service/service_install.h"

namespace corvantis::test {

// Points the data folder, the switch keys and the service name at the scratch ones while it lives
// (the watchdog switched off) and puts the previous ones back after, the scratch keys deleted, the
// log file let go and the folder removed.
class ScratchServicePlace {
 public:
  ScratchServicePlace(std::wstring folder, std::wstring keysBase, const std::wstring& name)
      : folder_(std::move(folder)), keysBase_(std::move(keysBase)) {
    hadData_ = GetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", previousData_, MAX_PATH) > 0;
    SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder_.c_str());
    test_seams::resetDataDir();
    service::SwitchKeys keys;
    keys.switchKey = keysBase_;
    keys.secureKey = keysBase_ + L"\\Secure";
    previousKeys_ = service::test_seams::setSwitchKeys(keys);
    previousName_ = service::test_seams::setServiceName(name);
    service::setWatchdog(false);
  }
  ~ScratchServicePlace() {
    service::test_seams::setServiceName(previousName_);
    service::test_seams::setSwitchKeys(previousKeys_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, keysBase_.c_str());
    SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", hadData_ ? previousData_ : nullptr);
    test_seams::resetDataDir();
    Log::instance().setPath(L"");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScratchServicePlace(const ScratchServicePlace&) = delete;
  ScratchServicePlace& operator=(const ScratchServicePlace&) = delete;

 private:
  std::wstring folder_;
  std::wstring keysBase_;
  wchar_t previousData_[MAX_PATH] = {};
  bool hadData_ = false;
  service::SwitchKeys previousKeys_;
  std::wstring previousName_;
};

// The setup of a service over the folder with its own name and pipe. Wine keeps no owners, so the
// folder's owner test is taken as passed; the process keeps its protection as it is.
inline ServiceSetup scratchServiceSetup(const std::wstring& name, const std::wstring& pipeName,
                                        const std::wstring& folder) {
  ServiceSetup setup;
  setup.serviceName = name;
  setup.pipeName = pipeName;
  setup.dataFolder = folder;
  setup.folderOps.elevated = [] { return true; };
  setup.folderOps.ownerAccepted = [](HANDLE) { return true; };
  setup.folderOps.aclProtected = [](HANDLE) { return true; };
  setup.folderOps.protect = [](HANDLE) { return true; };
  setup.protectProcess = [](bool) { return true; };
  return setup;
}

}  // namespace corvantis::test
