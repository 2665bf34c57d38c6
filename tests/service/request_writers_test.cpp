// Every request the window's parts write (the link, the remote engine, files, log, rules and
// backups, the approval command) reaches a stand-in service, which keeps it whole: each is laid out
// as its kind's entry says, field for field, within every bound, so the service's gate reads it as
// the window meant it. A writer that adds, drops or reorders a field, or a table entry that changes
// without its writer, fails here rather than being refused as malformed by the service.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/admin_commands.h"
#include "app/approval_dialog.h"
#include "app/fake_service.h"
#include "app/remote_backups.h"
#include "app/remote_engine.h"
#include "app/remote_files.h"
#include "app/remote_log.h"
#include "app/remote_rules.h"
#include "app/service_link.h"
#include "config/rule_store.h"
#include "core/log.h"
#include "service/approvals.h"
#include "service/pipe_test_support.h"
#include "service/request_bodies.h"
#include "service/request_dispatch.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using proto::Request;

// A stand-in service that answers each kind as far as its writer needs to go on: an autostart
// change needs an approval, an approval's details name one entry, everything else succeeds.
struct Writers : ::testing::Test {
  // The administrator says yes to the approval dialog once it shows.
  static void CALLBACK approveShown(HWND dialog, UINT, UINT_PTR timer, DWORD) {
    KillTimer(dialog, timer);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDYES)));
  }

  Writers() : service(pipe::testing_support::testPipeName()) {
    previousPipe = test_seams::setServicePipeName(service.pipeName());
    previousElevation = test_seams::setElevation([] { return true; });
    previousDialog = test_seams::setApprovalDialogDriver([](HWND dialog) { SetTimer(dialog, 1, 100, approveShown); });
    service.answer([](std::uint32_t kind, proto::Reader&) {
      switch (static_cast<Request>(kind)) {
        case Request::AutorunAction:
          return proto::errorReply(kApprovalNeededText);
        case Request::RequestApproval: {
          proto::Bytes payload;
          proto::writeText(payload, L"token");
          return proto::success(payload);
        }
        case Request::ApprovalDetails: {
          proto::Bytes payload;
          proto::writeU8(payload, 0);
          proto::writeU32(payload, 4321);
          proto::writeText(payload, L"C:\\Program Files\\Corvantis\\Corvantis.exe");
          proto::writeTextList(payload, {L"Updater (Login items) in HKCU\\Run: C:\\u.exe"});
          proto::writeU32(payload, 1);
          return proto::success(payload);
        }
        default:
          return proto::success();
      }
    });
  }
  ~Writers() override {
    test_seams::setApprovalDialogDriver(previousDialog);
    test_seams::setElevation(previousElevation);
    test_seams::setServicePipeName(previousPipe);
  }

  test::ScopedDataDir data;
  test::FakeService service;
  std::wstring previousPipe;
  test_seams::ElevationCheck previousElevation;
  test_seams::ApprovalDialogDriver previousDialog;
};

TEST_F(Writers, EveryRequestAWindowWritesIsLaidOutAsItsKindsEntrySays) {
  ASSERT_TRUE(service.start());
  ServiceLink link;
  link.pipeName = service.pipeName();
  link.passwordSource = [] { return std::wstring(L"typed password"); };
  RemoteEngine engine(link);
  engine.passwordSource = link.passwordSource;
  RemoteFiles files(link);
  Log windowLog;
  RemoteLog remoteLog(link, windowLog);
  RuleStore rules(data.path());
  attachRemoteRules(rules, link);
  std::wstring reason;
  std::wstring message;
  const FileHashes hashes{std::wstring(64, L'a'), std::wstring(32, L'b'), 4096, true};
  const std::wstring program = L"C:\\Tools\\tool.exe";

  struct Case {
    const char* writer;
    Request kind;  // a request of it is among those the writer sent
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the approval command's look at the token", Request::ApprovalDetails, [&] { approveAutoruns(L"token"); }},
      {"the approval command's approval", Request::Approve, [&] { EXPECT_EQ(approveAutoruns(L"token"), 0); }},
      {"the link's hello with the user's folders", Request::Hello,
       [&] {
         proto::Welcome welcome;
         ASSERT_TRUE(link.connect(5000, proto::Hello{L"2.1.128", proto::protocolVersion, {L"C:\\Users\\u\\Downloads"}},
                                  welcome, reason))
             << toUtf8(reason);
       }},
      {"the link's clear with a password", Request::LogClear,
       [&] { link.requestClear(Request::LogClear, nullptr, reason); }},
      {"the link's reload", Request::ReloadAll, [&] { link.reloadAll(reason); }},
      {"the engine's sync", Request::Snapshot, [&] { engine.sync(); }},
      {"the engine's answer that needs a password", Request::Answer, [&] { engine.allowOnce(9); }},
      {"the engine's answer with both flags", Request::Answer, [&] { engine.ignoreParent(9, true, true); }},
      {"the engine's answer without a password", Request::Answer, [&] { engine.blockParent(9); }},
      {"the engine's quota refresh", Request::RefreshVirusTotalQuota, [&] { engine.refreshVirusTotalQuota(true); }},
      {"the engine's clear", Request::ClearActivity, [&] { engine.clearActivity(); }},
      {"the engine's autostart change", Request::AutorunAction, [&] { engine.changeAutostart(5, 1, message); }},
      {"the engine's approval request for a batch", Request::RequestApproval,
       [&] {
         engine.prepareAutorunBatch({5, 6, 7}, 1);
         engine.changeAutostart(6, 1, message);
       }},
      {"the engine's rescan", Request::RescanAutoruns, [&] { engine.rescanAutoruns(); }},
      {"the files' sync", Request::FileChanges, [&] { files.sync(true); }},
      {"the files' clear", Request::FilesClear, [&] { files.clear(); }},
      {"the log's lines", Request::LogLines, [&] { remoteLog.sync(); }},
      {"a line of the window's log", Request::LogWrite,
       [&] {
         remoteLog.attach();
         windowLog.write(Level::Action, L"a line the window writes");
         remoteLog.detach();
       }},
      {"the rules' add with hashes", Request::RulesAdd, [&] { rules.add(ListKind::Trust, program, &hashes, L"a note"); }},
      {"the rules' add of many", Request::RulesAddMany,
       [&] { rules.addMany(ListKind::Trust, {program, L"C:\\Tools\\other.exe"}, true, nullptr); }},
      {"the rules' remove from one list", Request::RulesRemove, [&] { rules.remove(program, ListKind::Suspend); }},
      {"the rules' remove from every list", Request::RulesRemove, [&] { rules.remove(program); }},
      {"the rules' clear", Request::RulesClear, [&] { rules.clear(ListKind::Ignore); }},
      {"the rules' parent notes", Request::RulesSetParents,
       [&] { rules.setParents({{program, L"C:\\Windows\\explorer.exe"}, {L"C:\\Tools\\b.exe", L""}}); }},
      {"the rules' children switch", Request::RulesSetFlag, [&] { rules.setTree(program, true); }},
      {"a rule job's add", Request::RulesAdd,
       [&] {
         RuleWorker worker(service.pipeName(), L"typed password");
         worker.add(ListKind::Suspend, program, L"", reason, std::stop_token());
       }},
      {"a rule job's add of many", Request::RulesAddMany,
       [&] {
         RuleWorker worker(service.pipeName(), L"typed password");
         std::vector<bool> added;
         worker.addMany(ListKind::Trust, {program}, false, added, reason, std::stop_token());
       }},
      {"a backup's note", Request::BackupNote, [&] { sendBackupNote(link, L"backup-1.json", L"kept", message); }},
      {"a choice of backups deleted", Request::DeleteBackups,
       [&] {
         std::vector<std::wstring> errors;
         sendBackupDeletes(link, {L"backup-1.json", L"backup-2.json"}, errors);
       }},
      {"the watchdog switches' reload", Request::ReloadWatchdog, [&] { notifyWatchdogReload(); }},
  };
  std::set<Request> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    service.forget();
    c.write();
    const std::vector<proto::Bytes> requests = service.requests();
    bool sent = false;
    for (const proto::Bytes& request : requests) {
      EXPECT_EQ(test::requestLayoutFault(request), "");
      const auto kind = static_cast<Request>(test::FakeService::kindOf(request));
      sent = sent || kind == c.kind;
      written.insert(kind);
    }
    EXPECT_TRUE(sent) << "the writer sent no request of its kind";
  }
  // The kinds these parts do not write: the window's own commands (its settings, its guarded
  // switches, backups, updates, the Telegram test), covered where the window is, and those no
  // window sends (a status, folders after the hello, an autostart entry's delete without action).
  std::set<Request> others;
  for (const RequestKind& entry : kRequestKinds) {
    if (entry.sender != SenderRule::PipeServer && !written.contains(entry.kind)) others.insert(entry.kind);
  }
  EXPECT_EQ(others, (std::set<Request>{Request::Status, Request::StartMonitoring, Request::StopMonitoring, Request::SetPaused,
                                       Request::DeleteAutorun, Request::SettingsChanged,
                                       Request::FilesSettingsChanged, Request::BackupNow, Request::Restore,
                                       Request::TelegramTest, Request::TelegramStatus, Request::CheckForUpdate,
                                       Request::InstallUpdate, Request::AddUserFolders, Request::SetTraining,
                                       Request::Unlock, Request::SetSecureSwitch}));
  link.disconnect();
}

}  // namespace
}  // namespace corvantis
