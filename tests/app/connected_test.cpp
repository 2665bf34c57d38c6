// A window's link to the real service, end to end: this test program registers itself as a service
// of its own name (see service/service_run.h), and the test connects to it with the window's own
// parts: the service link (with its real trust test), the remote engine, files, log and rules.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/remote_backups.h"
#include "app/remote_engine.h"
#include "app/remote_files.h"
#include "app/remote_log.h"
#include "app/remote_rules.h"
#include "app/service_link.h"
#include "core/log.h"
#include "host/backup_files.h"
#include "service/proto_events.h"
#include "service/request_dispatch.h"
#include "service/service_run.h"
#include "service/watchdog_password.h"

namespace corvantis {
namespace {

using test::CountingProgram;
using test::within;

class ConnectedWindow : public test::ServiceRun {
 protected:
  ConnectedWindow() : test::ServiceRun(L"AppE2E", L"app_connected.exe") {}

  void SetUp() override {
    test::ServiceRun::SetUp();
    link.pipeName = config_.pipe;
    link.onEvent = [this](std::uint32_t kind, proto::Bytes payload) {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(kind, std::move(payload));
    };
    link.onLost = [this] { ++losses; };
  }

  bool connect(proto::Welcome& welcome) {
    std::wstring reason;
    const bool connected = link.connect(30000, proto::Hello{L"2.1.128", proto::protocolVersion, {}}, welcome, reason);
    if (!connected) ADD_FAILURE() << toUtf8(reason);
    return connected;
  }

  // The held alert of the process, once it arrived.
  bool heldAlert(std::uint32_t pid, ProcessRow& row) {
    return within(30000, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [kind, payload] : events) {
        if (kind != static_cast<std::uint32_t>(proto::Event::HeldAlert)) continue;
        proto::Reader reader(payload);
        ProcessRow candidate = proto::readProcessRow(reader);
        if (candidate.pid != pid) continue;
        row = candidate;
        return true;
      }
      return false;
    });
  }

  static const ProcessRow* rowOf(const std::vector<ProcessRow>& rows, std::uint64_t id) {
    for (const ProcessRow& row : rows) {
      if (row.id == id) return &row;
    }
    return nullptr;
  }

  static bool ringHolds(const std::wstring& text) {
    for (const LogLine& line : Log::instance().snapshot()) {
      if (line.text.find(text) != std::wstring::npos) return true;
    }
    return false;
  }

  ServiceLink link;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, proto::Bytes>> events;
  std::atomic<int> losses{0};
};

TEST_F(ConnectedWindow, SeesAnswersAndFollowsTheServiceAndFindsItAgainAfterAStop) {
  ASSERT_TRUE(test::writeConfig(config_));
  ASSERT_EQ(service::install(executable_), L"");
  proto::Welcome welcome;
  ASSERT_TRUE(connect(welcome)) << "the real trust test accepts the installed service";
  EXPECT_TRUE(welcome.status.running);
  RemoteEngine engine(link);
  RemoteFiles files(link);
  RemoteLog remoteLog(link);

  // A real unsigned program is held by the service; the window gets the alert and lists the row.
  CountingProgram program(config_.watchFolder, L"held_by_service.exe");
  ASSERT_TRUE(program.start());
  ProcessRow alerted;
  ASSERT_TRUE(heldAlert(program.pid(), alerted));
  EXPECT_EQ(alerted.status, ProcessStatus::Suspended);
  EXPECT_TRUE(program.suspended());
  ASSERT_TRUE(engine.sync());
  const ProcessRow* listed = rowOf(engine.processRows(), alerted.id);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->status, ProcessStatus::Suspended);

  // The answer goes through the pipe: the program runs, and the service's row says so.
  engine.allowOnce(alerted.id);
  EXPECT_TRUE(within(5000, [&] {
    engine.sync();
    const ProcessRow* row = rowOf(engine.processRows(), alerted.id);
    return row != nullptr && row->status == ProcessStatus::Allowed;
  }));
  EXPECT_TRUE(program.runs());

  // Rule changes through the store's hooks land in the service's rules.tsv.
  RuleStore rules(config_.dataFolder);
  attachRemoteRules(rules, link);
  rules.load();
  const std::wstring ruled = config_.watchFolder + L"\\held_by_service.exe";
  ASSERT_TRUE(rules.add(ListKind::Trust, ruled, nullptr, L"from the window"));
  const std::string tsv = test::readFileBytes(config_.dataFolder + L"\\rules.tsv");
  EXPECT_NE(tsv.find("held_by_service.exe"), std::string::npos) << tsv;
  EXPECT_EQ(rules.countOfKind(ListKind::Trust), 1u) << "the store read the service's file again";
  rules.remove(ruled);
  EXPECT_EQ(test::readFileBytes(config_.dataFolder + L"\\rules.tsv").find("held_by_service.exe"), std::string::npos);
  EXPECT_EQ(rules.countOfKind(ListKind::Trust), 0u);

  // A file written in the watched folder comes through the file sync.
  const std::wstring folder = config_.watchFolder + L"\\made-later";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  Sleep(500);
  ASSERT_TRUE(test::writeFileBytes(folder + L"\\dropped.exe", "MZ"));
  EXPECT_TRUE(within(20000, [&] {
    files.sync(true);
    for (const FileEvent& event : files.events()) {
      if (event.path.find(L"dropped.exe") != std::wstring::npos) return true;
    }
    return false;
  }));

  // A window's saved settings reach the service's settings.ini only through request 17.
  proto::Bytes save = proto::begin(static_cast<std::uint32_t>(proto::Request::SettingsChanged));
  proto::writeText(save, L"[General]\r\nTextEscaped=1\r\n[Backup]\r\nKeepCount=25\r\n");
  link.appendPassword(save);
  std::wstring saveReason;
  ASSERT_TRUE(link.request(save, saveReason)) << toUtf8(saveReason);
  EXPECT_NE(test::readFileBytes(config_.dataFolder + L"\\settings.ini").find("KeepCount=25"), std::string::npos);
  // Clearing the file changes carries the password field and is logged by the service.
  files.clear();
  EXPECT_TRUE(files.events().empty());

  // The service's log fills the window's ring; the window's own lines go to the service's log.
  ASSERT_TRUE(remoteLog.sync());
  EXPECT_TRUE(ringHolds(L"Window 2.1.128 connected from session"));
  EXPECT_TRUE(ringHolds(L"The file records were cleared at the request of"));
  remoteLog.attach();
  const std::wstring mark = L"a window line " + std::to_wstring(GetTickCount64());
  logInfo(mark);
  EXPECT_TRUE(within(5000, [&] { return remoteLog.sync() && ringHolds(mark); }));
  remoteLog.detach();

  // The service stops: the loss is announced once; it starts again and the link finds it.
  ASSERT_TRUE(service::setWatchdog(false));
  ASSERT_TRUE(within(5000, [&] { return service::stop().empty(); }));
  ASSERT_TRUE(within(10000, [&] { return losses.load() == 1; }));
  std::wstring reason;
  EXPECT_FALSE(link.sendWithError(3, reason));
  EXPECT_EQ(reason, L"The Corvantis service is not reachable.");
  EXPECT_EQ(service::start(), L"");
  ASSERT_TRUE(connect(welcome));
  engine.reset();
  files.reset();
  EXPECT_TRUE(engine.sync());
  EXPECT_TRUE(files.sync(false));
  EXPECT_EQ(losses.load(), 1);
}

// The notes and names the Backup page lists: the folder's backups, newest first, with their notes.
std::vector<std::pair<std::wstring, std::wstring>> listedBackups(const std::wstring& folder) {
  const std::map<std::wstring, std::wstring> notes = Backups::readNotes(folder);
  std::vector<std::pair<std::wstring, std::wstring>> listed;
  for (const BackupEntry& entry : Backups::scan(folder)) {
    const auto note = notes.find(entry.name);
    listed.emplace_back(entry.name, note == notes.end() ? std::wstring() : note->second);
  }
  return listed;
}

TEST_F(ConnectedWindow, BackupNotesAndDeletesAreTheServicesForTheWindowsThatMayRestore) {
  ASSERT_TRUE(test::writeConfig(config_));
  ASSERT_EQ(service::install(executable_), L"");
  proto::Welcome welcome;
  ASSERT_TRUE(connect(welcome));
  const std::wstring folder = config_.dataFolder + L"\\backups";
  // Three backups of the service's own making, each through the window's request.
  std::vector<std::wstring> names;
  for (int i = 0; i < 3; ++i) {
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    ASSERT_TRUE(link.transact(proto::begin(static_cast<std::uint32_t>(proto::Request::BackupNow)), reply, reader,
                              reason))
        << toUtf8(reason);
    ASSERT_TRUE(reader.readBool()) << toUtf8(reader.readText());
  }
  for (const auto& [name, note] : listedBackups(folder)) names.push_back(name);
  ASSERT_EQ(names.size(), 3u);
  ASSERT_TRUE(test::writeFileBytes(folder + L"\\" + Backups::kFactoryName, "{}"));

  // An administrator's window (every client is one under Wine) writes a note and deletes two.
  std::wstring message;
  EXPECT_TRUE(sendBackupNote(link, names[0], L"  before\tthe update ", message)) << toUtf8(message);
  EXPECT_TRUE(sendBackupNote(link, names[1], L"goes with its backup", message)) << toUtf8(message);
  EXPECT_NE(test::readFileBytes(folder + L"\\" + Backups::kNotesName).find("before the update"), std::string::npos);
  std::vector<std::wstring> errors;
  const std::vector<std::wstring> deleted = sendBackupDeletes(link, {names[1], names[2]}, errors);
  EXPECT_EQ(deleted, (std::vector<std::wstring>{names[1], names[2]}));
  EXPECT_TRUE(errors.empty()) << toUtf8(errors.empty() ? L"" : errors[0]);
  EXPECT_EQ(GetFileAttributesW((folder + L"\\" + names[1]).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW((folder + L"\\" + names[2]).c_str()), INVALID_FILE_ATTRIBUTES);
  const std::vector<std::pair<std::wstring, std::wstring>> kept{{names[0], L"before the update"}};
  EXPECT_EQ(listedBackups(folder), kept) << "the deleted backup's note went with it";
  EXPECT_EQ(test::readFileBytes(folder + L"\\" + Backups::kNotesName).find("goes with its backup"), std::string::npos);

  // The factory file is never deleted and takes no note; a name of no backup takes none either.
  errors.clear();
  EXPECT_TRUE(sendBackupDeletes(link, {Backups::kFactoryName}, errors).empty());
  EXPECT_EQ(errors, std::vector<std::wstring>{L"The fresh-start baseline can't be deleted."});
  EXPECT_NE(GetFileAttributesW((folder + L"\\" + Backups::kFactoryName).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(sendBackupNote(link, Backups::kFactoryName, L"mine", message));
  EXPECT_EQ(message, L"The fresh-start baseline has no note.");
  EXPECT_FALSE(sendBackupNote(link, L"corvantis-backup-1999-01-01_0000.json", L"mine", message));
  EXPECT_EQ(message, L"There is no backup corvantis-backup-1999-01-01_0000.json in the backup folder.");

  // Under the window password a client that may not restore (a wrong password) changes nothing.
  ASSERT_TRUE(service::setWatchdogPassword(service::hashWatchdogPassword(L"right horse")));
  ASSERT_TRUE(service::setProtectFlag(1, true));
  const std::string notesBefore = test::readFileBytes(folder + L"\\" + Backups::kNotesName);
  link.passwordSource = [] { return std::wstring(L"wrong"); };
  proto::Bytes restore = proto::begin(static_cast<std::uint32_t>(proto::Request::Restore));
  proto::writeText(restore, names[0]);
  link.appendPassword(restore);
  std::wstring refusal;
  EXPECT_FALSE(link.request(restore, refusal));
  EXPECT_EQ(refusal, L"Wrong password.") << "the restore is refused the same way";
  EXPECT_FALSE(sendBackupNote(link, names[0], L"changed", message));
  EXPECT_EQ(message, L"Wrong password.");
  errors.clear();
  EXPECT_TRUE(sendBackupDeletes(link, {names[0]}, errors).empty());
  EXPECT_EQ(errors, std::vector<std::wstring>{L"Wrong password."});
  EXPECT_EQ(listedBackups(folder), kept);
  EXPECT_EQ(test::readFileBytes(folder + L"\\" + Backups::kNotesName), notesBefore);
  // With the password it may restore, it may note too.
  link.passwordSource = [] { return std::wstring(L"right horse"); };
  EXPECT_TRUE(sendBackupNote(link, names[0], L"", message)) << toUtf8(message);
  EXPECT_EQ(listedBackups(folder), (std::vector<std::pair<std::wstring, std::wstring>>{{names[0], L""}}));
}

}  // namespace
}  // namespace corvantis

int main(int argc, char** argv) { return corvantis::test::serviceOrTests(argc, argv); }
