// What the request dispatcher needs of the service. Operations marked "loop" run their work as one
// job on the service's loop and return false when that job did not run (the service is stopping);
// their out-parameters are valid only when they return true. The others answer on the caller's
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/rule_store.h"
#include "core/log.h"
#include "engine/engine_api.h"
#include "net/telegram_notifier.h"
#include "service/machine_switches.h"
#include "service/pipe_server.h"
#include "service/proto_records.h"

namespace corvantis {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  virtual EngineApi& engine() = 0;
  virtual std::uint64_t autorunRevision() = 0;
  // False when no such row; for a per-user row the owner's SID, else empty.
  virtual bool autostartLocationQuery(std::uint64_t rowId, std::wstring& ownerSid) = 0;
  virtual void addUserFolders(const std::vector<std::wstring>& folders) = 0;
  virtual RuleStore& rules() = 0;
  // The file monitor's answer to a window that has events up to `since`: its status always, and
  // with `wanted` the changes after `since` (at most 5000 a reply).
  virtual void fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) = 0;
  virtual void clearFiles() = 0;
  virtual Log& log() = 0;
  virtual telegram::Notifier::Status telegramState() = 0;

  virtual bool watchdogOn() = 0;
  virtual service::ProtectFlags secureSwitches() = 0;
  virtual bool passwordSet() = 0;
  virtual bool verifyPassword(const std::wstring& password) = 0;
  virtual bool setSecureSwitch(std::int32_t which, bool on) = 0;  // 1 window, anything else menu
  virtual std::uint64_t tickCount() = 0;
  virtual void lockedOut(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) = 0;
  virtual bool isOwnWindow(const pipe::ClientInfo& client) = 0;
  // The session a running process belongs to; false when it cannot be read (the process ended).
  virtual bool processSession(std::uint32_t pid, std::uint32_t& session) = 0;

  virtual bool welcome(const pipe::ClientInfo& client, proto::Welcome& welcome) = 0;  // loop
  // The state as the loop last left it (kept after every job and tick): no hop onto the loop.
  virtual bool readStatus(proto::Status& status) = 0;
  virtual bool startMonitoring() = 0;                                                 // loop
  virtual bool stopMonitoring() = 0;                                                  // loop
  virtual bool setPaused(bool paused) = 0;                                            // loop
  virtual bool setTraining(bool on) = 0;                                              // loop
  virtual bool windowQuit(std::uint32_t session) = 0;                                 // loop
  virtual bool protectionChanged() = 0;                                               // loop
  // The window sends its settings text; the service writes its own settings file from it (a
  // client never writes the service's files) and applies it. `written` false comes with a reason.
  // `holdingAllowed` false: a text that changes how programs are held is refused. `reason` may be
  // set with `written` true: a folder key was refused and kept, the rest was written.
  virtual bool settingsChanged(const std::wstring& settingsText, bool holdingAllowed, bool& written,
                               std::wstring& reason) = 0;                               // loop
  virtual bool filesSettingsChanged(const std::wstring& settingsText, bool holdingAllowed, bool& written,
                                    std::wstring& reason) = 0;                        // loop
  virtual bool settingsTextChangesHolding(const std::wstring& settingsText, bool& changes) = 0;  // loop
  virtual bool reloadAll() = 0;                                                       // loop
  virtual bool backupNow(bool& ok, std::wstring& message) = 0;                        // loop
  virtual bool restore(const std::wstring& backup, bool& ok, std::wstring& message) = 0;  // loop
  // The note and the deletes read the backups folder on the loop and work on its files on the
  // caller's thread. `deleted` the names deleted, `errors` one reason for each that was not.
  virtual bool setBackupNote(const std::wstring& backup, const std::wstring& note, bool& ok,
                             std::wstring& message) = 0;                              // loop, then caller
  virtual bool deleteBackups(const std::vector<std::wstring>& backups, std::vector<std::wstring>& deleted,
                             std::vector<std::wstring>& errors) = 0;                  // loop, then caller
  virtual bool telegramTest(bool& queued) = 0;                                        // loop
  virtual bool checkForUpdate(bool userAsked, bool announce) = 0;                     // loop
  virtual bool installUpdate() = 0;                                                   // loop
  virtual void reloadWatchdog() = 0;                                                  // posted, not waited for
};

}  // namespace corvantis
