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

// A window's settings text as the service takes it: read, then written.
bool writeText(HostPort& port, const std::wstring& text, bool holdingAllowed, std::wstring& reason) {
  PreparedSettings prepared;
  port.prepareSettings(text, prepared);
  return port.writeSettings(prepared, holdingAllowed, reason);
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
  const std::wstring user = L"S-1-5-21-7-7-7-1001";
  EXPECT_FALSE(host_->engine->runsFromRiskyFolder(program, user));
  port->addRiskyFolders(user, {folder});
  EXPECT_TRUE(host_->engine->runsFromRiskyFolder(program, user));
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
  ASSERT_TRUE(writeText(*port,
                        L"[General]\r\nStartMonitoringOnLaunch=off\r\n[Reputation]\r\nVirusTotalKey=" + key + L"\r\n",
                        true, reason))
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

// A window's settings text is laid over the stored settings: keys it lacks keep their values, the
// secrets an administrator set among them; folders the service would write into are checked.
TEST_F(HostPortTest, ASettingsTextChangesOnlyTheKeysItHas) {
  ASSERT_TRUE(service::setWatchdog(false));
  test::TempFolder storedFolder{L"cvstored"};
  test::TempFolder userFolder{L"cvuser"};
  bool userFolderAdminsOnly = false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const auto nameOf = [](HANDLE handle) {
    wchar_t path[MAX_PATH] = {};
    GetFinalPathNameByHandleW(handle, path, MAX_PATH, 0);
    return fileNameOf(path);
  };
  auto port = makeServiceHostPort([&](Host& host) {
    host_ = &host;
    host.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    // Wine keeps no owners or access lists: the stored folder passes, the user's as each case says.
    host.seams.serviceFolderTest = [&](HANDLE handle) {
      return nameOf(handle) == fileNameOf(storedFolder.path()) || userFolderAdminsOnly;
    };
    host.seams.serviceFolderSeam.attributeTag = [&](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
      if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) return false;
      if (nameOf(handle) == fileNameOf(userFolder.path())) {
        info.FileAttributes |= tag.FileAttributes;
        info.ReparseTag = tag.ReparseTag;
      }
      return true;
    };
  });
  port->attach([this](std::function<void()> job) { jobs_.push_back(std::move(job)); }, [](const ServiceEvent&) {});
  port->prepare();
  const std::wstring key(64, L'a');
  host_->config.settings.virusTotalKey = key;
  host_->config.settings.botToken = L"123:token";
  host_->config.settings.chatId = L"4242";
  host_->config.settings.backupFolder = storedFolder.path();
  ASSERT_TRUE(host_->config.save());

  std::wstring reason;
  ASSERT_TRUE(writeText(*port, L"[General]\r\nPopupAlerts=off\r\n", true, reason)) << reason;
  port->settingsChanged();
  EXPECT_FALSE(host_->config.settings.popupAlerts);
  EXPECT_EQ(host_->config.settings.virusTotalKey, key);
  EXPECT_EQ(host_->config.settings.botToken, L"123:token");
  EXPECT_EQ(host_->config.settings.chatId, L"4242");
  EXPECT_EQ(host_->config.settings.backupFolder, storedFolder.path());

  // How programs are held: refused without the right to change it, told apart from other keys.
  PreparedSettings prepared;
  port->prepareSettings(L"[General]\r\nTheme=dark\r\n[Monitoring]\r\nTrainingMode=on\r\n", prepared);
  EXPECT_TRUE(prepared.changesHolding);
  port->prepareSettings(L"[General]\r\nTheme=dark\r\n", prepared);
  EXPECT_FALSE(prepared.changesHolding);
  EXPECT_FALSE(writeText(*port, L"[General]\r\nTheme=dark\r\n[Suspend]\r\nUnknown=off\r\n", false, reason));
  EXPECT_NE(reason.find(L"menu password"), std::wstring::npos);
  port->settingsChanged();
  EXPECT_TRUE(host_->config.settings.unknown);

  // Folder keys the service writes into.
  struct Case {
    const char* name;
    bool adminsOnly;
    DWORD reparseTag;
    bool taken;
  };
  const Case cases[] = {
      {"a folder users may change", false, 0, false},
      {"a junction in its place", true, IO_REPARSE_TAG_MOUNT_POINT, false},
      {"a folder only SYSTEM and Administrators change", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userFolderAdminsOnly = c.adminsOnly;
    tag.FileAttributes = c.reparseTag != 0 ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
    tag.ReparseTag = c.reparseTag;
    reason.clear();
    ASSERT_TRUE(writeText(*port,
                          L"[General]\r\nTheme=dark\r\n[Backup]\r\nFolder=" + userFolder.path() +
                              L"\r\n[Monitoring]\r\nArchiveDirectory=" + userFolder.path() + L"\r\n",
                          true, reason));
    port->settingsChanged();
    EXPECT_EQ(host_->config.settings.theme, 2) << "the other keys are written";
    EXPECT_EQ(host_->config.settings.backupFolder, c.taken ? userFolder.path() : storedFolder.path());
    EXPECT_EQ(host_->config.settings.archiveDirectory.empty(), !c.taken);
    EXPECT_EQ(reason.empty(), c.taken) << std::string(reason.begin(), reason.end());
  }

  // A folder in the file that the service may no longer take (a hand edit) is not used.
  userFolderAdminsOnly = false;
  port->settingsChanged();
  EXPECT_TRUE(host_->config.settings.backupFolder.empty());
  EXPECT_TRUE(host_->config.settings.archiveDirectory.empty());
  port->shutdown();
}

// A text is read off the loop against the settings in use then; written after another text changed
// them, it is read again against those, so the change made meanwhile is kept.
TEST_F(HostPortTest, ATextReadBeforeAnotherChangeKeepsThatChange) {
  ASSERT_TRUE(service::setWatchdog(false));
  auto port = makePort();
  port->prepare();
  PreparedSettings early;
  port->prepareSettings(L"[General]\r\nTheme=dark\r\n", early);
  std::wstring reason;
  ASSERT_TRUE(writeText(*port, L"[General]\r\nPopupAlerts=off\r\n", true, reason)) << reason;
  port->settingsChanged();
  ASSERT_FALSE(host_->config.settings.popupAlerts);
  ASSERT_TRUE(port->writeSettings(early, true, reason)) << reason;
  port->settingsChanged();
  EXPECT_EQ(host_->config.settings.theme, 2);
  EXPECT_FALSE(host_->config.settings.popupAlerts) << "the change made meanwhile was undone";
  port->shutdown();
}

}  // namespace
}  // namespace corvantis
