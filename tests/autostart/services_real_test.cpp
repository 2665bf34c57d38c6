// The services kind against Wine's real service manager, with a throw-away service run by the tiny
// test service beside the tests. The saved start types live in a scratch key.
#include <gtest/gtest.h>

#include "autostart/services/services.h"
#include "core/handle.h"
#include "core/paths.h"
#include "support/registry_fixtures.h"

namespace corvantis::autostart {
namespace {

// Creates a real service for each test, drives it through scanServices and serviceAction, and
// reads the outcome back from the service manager. Tests act on entry(), wait with waitFor because
// starting and stopping take time, and then look at startType() or a fresh scan. The service's
// name contains the process id, so parallel runs do not collide. TearDown has to stop and delete
// the service, as it would otherwise outlive the process.
class RealServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ServicePlaces places;
    // Only the saved start types are redirected; the manager and the services key keep their
    // defaults, since the real ones are under test.
    places.savedStartTypesKey = scratch_.path() + L"\\DisabledServices";
    scope_ = std::make_unique<ScopedServicePlaces>(std::move(places));
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_);
    // The quotes keep a folder name with blanks from being split into program and arguments.
    const std::wstring binary = L"\"" + moduleFolder() + L"\\service_probe.exe\"";
    service_.reset(CreateServiceW(manager_.get(), name_.c_str(), L"Corvantis test service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_) << GetLastError();
  }
  void TearDown() override {
    SERVICE_STATUS status{};
    // TearDown also runs after a failed ASSERT in SetUp, when there may be no service.
    if (service_) {
      ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
      // Waits before deleting, because a service that still runs is only marked for deletion and
      // stays until it stops.
      waitFor(SERVICE_STOPPED);
      DeleteService(service_.get());
    }
    scope_.reset();
  }

  // Polls 200 times with 50 ms between, so it gives up after about 10 seconds. A failed query
  // counts as not there yet.
  bool waitFor(DWORD state) {
    for (int i = 0; i < 200; ++i) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(service_.get(), &status) && status.dwCurrentState == state) return true;
      Sleep(50);
    }
    return false;
  }
  DWORD startType() {
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // 0xFFFFFFFF is no start type, so a failed query cannot pass for an expected value.
    return QueryServiceConfigW(service_.get(), config, 8192, &needed) ? config->dwStartType : 0xFFFFFFFF;
  }
  // The pointer leads into result.entries, so it is valid only until the same result is scanned
  // into again. Null means the service is not listed.
  const Entry* scanned(ScanResult& result) {
    result = scanServices();
    for (const Entry& entry : result.entries) {
      if (entry.key == name_) return &entry;
    }
    return nullptr;
  }
  // Carries just the kind and the key, so an action has to find the service's present state
  // itself.
  Entry entry() const {
    Entry e;
    e.kind = Kind::Services;
    e.key = name_;
    return e;
  }

  corvantis::test::ScratchMachineKey scratch_{L"services-real"};
  std::unique_ptr<ScopedServicePlaces> scope_;
  const std::wstring name_ = L"CorvantisTestSvc-" + std::to_wstring(GetCurrentProcessId());
  ServiceHandle manager_;
  ServiceHandle service_;
  std::wstring message_;
};

TEST_F(RealServices, ScanStartStopAndSwitch) {
  ScanResult result;
  const Entry* listed = scanned(result);
  EXPECT_TRUE(result.complete) << result.error;
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->name, L"Corvantis test service");
  EXPECT_EQ(listed->source, L"Service");
  EXPECT_EQ(listed->detail, L"Automatic");
  EXPECT_TRUE(pathKey(listed->image) == pathKey(moduleFolder() + L"\\service_probe.exe")) << listed->image;
  EXPECT_EQ(listed->flags & (EntryFlag::running | EntryFlag::undeletable), EntryFlag::undeletable);

  ASSERT_TRUE(serviceAction(entry(), Action::Run, message_)) << message_;
  // Run may return while the service is still starting; without the wait the next scan could miss
  // the running flag.
  ASSERT_TRUE(waitFor(SERVICE_RUNNING));
  listed = scanned(result);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->flags & EntryFlag::running, EntryFlag::running);
  EXPECT_TRUE(serviceAction(entry(), Action::Run, message_)) << message_;  // already running
  ASSERT_TRUE(serviceAction(entry(), Action::Stop, message_)) << message_;
  ASSERT_TRUE(waitFor(SERVICE_STOPPED));
  EXPECT_TRUE(serviceAction(entry(), Action::Stop, message_)) << message_;  // already stopped

  ASSERT_TRUE(serviceAction(entry(), Action::Disable, message_)) << message_;
  EXPECT_EQ(startType(), static_cast<DWORD>(SERVICE_DISABLED));
  std::uint32_t saved = 0;
  EXPECT_TRUE(readSavedStartType(name_, saved));
  // Disable must have saved the old type, 2 for SERVICE_AUTO_START, because Enable takes it from
  // there and then removes it.
  EXPECT_EQ(saved, 2u);
  listed = scanned(result);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(listed->detail, L"Disabled by Corvantis");
  EXPECT_FALSE(serviceAction(entry(), Action::Run, message_));
  EXPECT_EQ(message_, L"The service is disabled. Change its start type first.");

  ASSERT_TRUE(serviceAction(entry(), Action::Enable, message_)) << message_;
  EXPECT_EQ(startType(), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_FALSE(readSavedStartType(name_, saved));

  ASSERT_TRUE(serviceAction(entry(), Action::ManualStart, message_)) << message_;
  EXPECT_EQ(startType(), static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(scanned(result), nullptr);  // manual services are no autostart entries
}

TEST_F(RealServices, EnableOfADelayedServiceWhereWineHasNoDelay) {
  ASSERT_TRUE(serviceAction(entry(), Action::StartDisabled, message_)) << message_;
  // Replaces whatever was saved: start type 2 with 0x10000 on top, which stands for the delay.
  ASSERT_TRUE(saveStartType(name_, 0x10002));
  ASSERT_TRUE(serviceAction(entry(), Action::Enable, message_));
  EXPECT_EQ(startType(), static_cast<DWORD>(SERVICE_AUTO_START));
  // Enable still succeeds when only the delay is refused. The test compares just the start of the
  // message, as the system's error text follows it.
  EXPECT_EQ(message_.rfind(L"The service starts automatically again, but without its delay: Windows refused: ", 0), 0u)
      << message_;
  std::uint32_t saved = 0;
  EXPECT_FALSE(readSavedStartType(name_, saved));
}

}  // namespace
}  // namespace corvantis::autostart
