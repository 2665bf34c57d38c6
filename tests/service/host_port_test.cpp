// The service's adapter over the real Host: the machine-wide switches reach the host, and a
// window user's folders reach the engine.
#include <gtest/gtest.h>

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/paths.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "host/host.h"
#include "service/machine_switches.h"
#include "service/service.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

class HostPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = L"SOFTWARE\\CorvantisTest\\port-" + std::to_wstring(GetCurrentProcessId());
    service::SwitchKeys keys;
    keys.switchKey = base_;
    keys.secureKey = base_ + L"\\Secure";
    previous_ = service::test_seams::setSwitchKeys(keys);
  }
  void TearDown() override {
    service::test_seams::setSwitchKeys(previous_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CorvantisTest", KEY_WOW64_64KEY, 0);
  }

  // A port over a host whose posted jobs are only queued (nothing here needs them run).
  std::unique_ptr<HostPort> makePort() {
    auto port = makeServiceHostPort([this](Host& host) {
      host_ = &host;
      host.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    });
    port->attach([this](std::function<void()> job) { jobs_.push_back(std::move(job)); },
                 [](const ServiceEvent&) {});
    return port;
  }

  test::ScopedDataDir data_;
  std::wstring base_;
  service::SwitchKeys previous_;
  Host* host_ = nullptr;
  std::deque<std::function<void()>> jobs_;
};

TEST_F(HostPortTest, TheHostReadsTheServiceSwitches) {
  auto port = makePort();
  ASSERT_NE(host_, nullptr);
  ASSERT_TRUE(service::setWatchdog(false));
  EXPECT_FALSE(host_->watchdogOn());
  ASSERT_TRUE(service::setWatchdog(true));
  EXPECT_TRUE(host_->watchdogOn());

  ASSERT_TRUE(host_->machine.setTrainingAccepted);
  host_->machine.setTrainingAccepted(true);
  EXPECT_TRUE(service::trainingAccepted(false));
  host_->machine.setTrainingAccepted(false);
  EXPECT_FALSE(host_->machine.trainingAccepted(true));

  // The menu switch counts only while a password is stored.
  ASSERT_TRUE(service::setProtectFlag(0, true));
  EXPECT_FALSE(host_->machine.menuPasswordOn());
}

TEST_F(HostPortTest, AWindowUsersFoldersBecomeRiskyFolders) {
  ASSERT_TRUE(service::setWatchdog(false));
  auto port = makePort();
  port->prepare();
  // Outside the temporary folders, which count as risky anyway.
  const std::wstring folder = L"C:\\CorvantisPortTest-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring program = pathKey(folder + L"\\tool.exe");
  ASSERT_NE(host_->engine, nullptr);
  EXPECT_FALSE(host_->engine->runsFromRiskyFolder(program));
  port->addRiskyFolders({folder});
  EXPECT_TRUE(host_->engine->runsFromRiskyFolder(program));
  port->shutdown();
  RemoveDirectoryW(folder.c_str());
}

// Settings a window sends with a new VirusTotal key: the engine asks for that key's quota at once.
TEST_F(HostPortTest, ANewVirusTotalKeyFromAWindowIsPutToUse) {
  test::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.setDefaultReply(test::HttpReply::json(404, R"({"error":{"code":"NotFoundError"}})"));
  endpoints::test_seams::setVirusTotal({L"127.0.0.1", server.port(), false});
  ASSERT_TRUE(service::setWatchdog(false));
  auto port = makePort();
  port->prepare();
  const std::wstring key = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::wstring reason;
  ASSERT_TRUE(port->writeSettings(
      L"[General]\r\nStartMonitoringOnLaunch=off\r\n[Reputation]\r\nVirusTotalKey=" + key + L"\r\n", reason))
      << reason;
  port->settingsChanged();
  EXPECT_EQ(host_->config.settings.virusTotalKey, key);
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  EXPECT_EQ(server.lastRequest().header("x-apikey"), toUtf8(key));
  port->shutdown();
  endpoints::test_seams::reset();
}

TEST_F(HostPortTest, AutostartRowsReachTheServiceThroughTheEngine) {
  auto port = makePort();
  EXPECT_EQ(port->autorunRevision(), 0u) << "no engine before prepare";
  std::wstring sid;
  EXPECT_FALSE(port->autorunRowOwnerSid(1, sid));
  port->rescanAutorunsAfterSessionChange();  // nothing to do yet, and no harm
  port->prepare();
  ASSERT_TRUE(host_->engine);
  {
    std::lock_guard<std::mutex> lock(host_->engine->rowsMutex);
    AutorunRow row;
    row.id = 42;
    row.kind = autostart::Kind::LoginItems;
    row.source = L"HKCU_Run";
    row.sid = L"S-1-5-21-1-2-3-1001";
    row.flags = autostart::EntryFlag::perUser;
    host_->engine->autorunRowList.push_back(row);
  }
  ++host_->engine->autorunRevision;
  EXPECT_EQ(port->autorunRevision(), 1u);
  EXPECT_TRUE(port->autorunRowOwnerSid(42, sid));
  EXPECT_EQ(sid, L"S-1-5-21-1-2-3-1001");
  EXPECT_FALSE(port->autorunRowOwnerSid(43, sid));
}

}  // namespace
}  // namespace corvantis
