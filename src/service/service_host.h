// What the request dispatcher needs of the service. The dispatcher decides where a request's work
// runs (its kind's entry): operations marked "loop" run only on the service's loop, inside a job
// the dispatcher hands to runOnLoop or postToLoop; the others answer on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/rule_store.h"
#include "core/log.h"
#include "engine/engine_api.h"
#include "net/telegram_notifier.h"
#include "service/host_port.h"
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
  // The folders a client's window sends as its user's: those that are the user's own go to the
  // user's share of the risky folders. The refusal of the others (empty when none was refused).
  virtual std::wstring addUserFolders(const pipe::ClientInfo& client, const std::vector<std::wstring>& folders) = 0;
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

  // Runs the job as one job on the loop and waits for it; false when it did not run (the service
  // is stopping). The lines it writes have the caller's cause.
  virtual bool runOnLoop(std::function<void()> job) = 0;
  // Queues the job on the loop without waiting; false when the loop no longer takes jobs.
  virtual bool postToLoop(std::function<void()> job) = 0;

  // The parts of a window's welcome that need no loop (caller), and those that do (loop).
  virtual void welcomeFacts(const pipe::ClientInfo& client, proto::Welcome& welcome) = 0;
  virtual void welcomeState(proto::Welcome& welcome) = 0;                              // loop
  // The state as the loop last left it (kept after every job and tick): no hop onto the loop.
  virtual bool readStatus(proto::Status& status) = 0;
  virtual void startMonitoring() = 0;                                                 // loop
  virtual void stopMonitoring() = 0;                                                  // loop
  virtual void setPaused(bool paused) = 0;                                            // loop
  virtual void setTraining(bool on) = 0;                                              // loop
  virtual void windowQuit(std::uint32_t session) = 0;                                 // loop
  virtual void protectionChanged() = 0;                                               // loop
  // A window sends its settings text; the service writes its own settings file from it (a client
  // never writes the service's files) and applies it. The text is read on the caller's thread,
  // against the settings in use (`prepareSettings`, false when the service is stopping); it is
  // written and applied on the loop (`applySettings`), read again there first when the settings in
  // use changed meanwhile. `written` false comes with a reason; `holdingAllowed` false: a text
  // that changes how programs are held is refused; `reason` may be set with `written` true: a
  // folder key was refused and kept, the rest was written.
  virtual bool prepareSettings(const std::wstring& settingsText, PreparedSettings& prepared) = 0;
  virtual void applySettings(const PreparedSettings& prepared, bool files, bool holdingAllowed, bool& written,
                             std::wstring& reason) = 0;                               // loop
  // The settings read again and applied, with the rules rules() read before (on any thread).
  virtual void reloadAll() = 0;                                                       // loop
  virtual bool backupNow(std::wstring& message) = 0;
  // A restore: its files on the caller's thread (false: nothing was done, the step says why), the
  // settings and everything that follows them on the loop.
  virtual bool restoreFiles(const std::wstring& backup, RestoreStep& step) = 0;
  virtual bool finishRestore(const RestoreStep& step, std::wstring& message) = 0;     // loop
  // Notes and deletes work on the backups folder's files on the caller's thread. `deleted` the
  // names deleted, spelt as the folder spells them; `errors` one reason for each that was not.
  virtual bool setBackupNote(const std::wstring& backup, const std::wstring& note, std::wstring& message) = 0;
  virtual void deleteBackups(const std::vector<std::wstring>& backups, std::vector<std::wstring>& deleted,
                             std::vector<std::wstring>& errors) = 0;
  virtual bool telegramTest() = 0;                                                    // loop
  virtual void checkForUpdate(bool userAsked, bool announce) = 0;                     // loop
  virtual void installUpdate() = 0;                                                   // loop
  virtual void reloadWatchdog() = 0;                                                  // loop
};

}  // namespace corvantis
