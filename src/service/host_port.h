// The engine host as the service drives it: everything the service does to or asks of its host,
// in one interface, so that the service's loop, control and pipe can be run and tested on their
// own. The service's own adapter wraps the real `Host`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "config/rule_store.h"
#include "config/settings.h"
#include "core/notice.h"
#include "engine/engine_api.h"
#include "engine/process_row.h"
#include "host/restore.h"
#include "host/update_state.h"
#include "net/telegram_notifier.h"
#include "service/proto_records.h"

namespace corvantis {

// One host event as the service forwards it to the windows; only the part of its kind is filled.
struct ServiceEvent {
  std::int32_t kind = 0;         // the host's event kind: 0 engine changed ... 9 autostart row
  ProcessRow row;                // 1 alert: the held program's row
  proto::UpdateOffer offer;      // 7 update offer
  bool restartWindows = false;   // 8 update hand-over: the setup was started
  std::wstring text;             // 8 update hand-over: its result
  AutorunRow autorun;            // 9 autostart row
};

// A window's settings text as the service read it, over the settings in use then.
struct PreparedSettings {
  std::wstring text;                      // as sent
  std::shared_ptr<const Settings> base;   // the settings in use it was laid over
  Settings settings;                      // the text laid over them; valid when `reason` is empty
  std::wstring reason;                    // why the text cannot be taken; empty when it can
  std::wstring refused;                   // folders not taken, said to the window
  bool changesHolding = false;            // it changes how programs are held
};

class HostPort {
 public:
  using Post = std::function<void(std::function<void()> job)>;
  using EventSink = std::function<void(const ServiceEvent& event)>;

  virtual ~HostPort() = default;

  // Before `prepare`: service mode, the function that runs a job on the service's loop and the
  // sink of the host's events (called on the loop thread).
  virtual void attach(Post post, EventSink sink) = 0;
  virtual void prepare() = 0;
  virtual void launch() = 0;
  virtual void tick() = 0;
  // The first step of the service's stop: monitoring ends and every held program runs again at
  // once, before the slower steps (Host::stopAndRelease).
  virtual void stopAndRelease() = 0;
  virtual void shutdown() = 0;

  // Any thread, once prepared: the host's objects lock for themselves.
  virtual EngineApi& engine() = 0;
  virtual std::uint64_t autorunRevision() = 0;
  virtual bool autorunRowOwnerSid(std::uint64_t rowId, std::wstring& ownerSid) = 0;
  // A user's own folders, checked by the service, into that user's share of the risky folders.
  virtual void addRiskyFolders(const std::wstring& userSid, const std::vector<std::wstring>& folders) = 0;
  // The default risky folders read again: a user signed in, whose profile may be new.
  virtual void refreshRiskyFolderDefaults() = 0;
  virtual RuleStore& rules() = 0;
  virtual void fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) = 0;
  virtual void clearFiles() = 0;
  virtual telegram::Notifier::Status telegramState() = 0;
  virtual bool settingsFileMissing() = 0;
  // Reads a window's settings text laid over the settings in use now, from any thread: what the
  // text sets and whether it changes how programs are held (Settings::sameHolding).
  virtual void prepareSettings(const std::wstring& text, PreparedSettings& prepared) = 0;
  // The note and the deletes on the folder backupsFolder gave: only that folder's files, ordered
  // with the other backup work by the backup files' own lock, so they never hold the loop.
  virtual bool setBackupNote(const std::wstring& folder, const std::wstring& backup, const std::wstring& note,
                             std::wstring& message) = 0;
  virtual std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& backups,
                                                  std::vector<std::wstring>& errors) = 0;

  // Loop thread only.
  virtual void startMonitoring() = 0;
  virtual void stopMonitoring() = 0;
  virtual void setPaused(bool paused) = 0;
  virtual void setTraining(bool on) = 0;
  // Writes settings.ini from a window's settings text as prepareSettings read it (the service's
  // folder is not the window's to write), read again first when the settings in use changed since;
  // false with a reason when the text is no settings file, changes how programs are held without
  // `holdingAllowed`, or the file cannot be written. A folder key the service would write into that
  // is refused keeps its stored value: true, with a reason.
  virtual bool writeSettings(const PreparedSettings& prepared, bool holdingAllowed, std::wstring& reason) = 0;
  virtual void settingsChanged() = 0;
  virtual void filesSettingsChanged() = 0;
  // The settings file read again and applied, with the rules the rule store read (from any
  // thread, before this).
  virtual void reloadAll() = 0;
  // A backup of the service's files into the backups folder of the settings in use, from any
  // thread: ordered with the other backup work by the backup files' own lock.
  virtual bool backupNow(std::wstring& message) = 0;
  // A restore in its two halves: the files' half from any thread (false: nothing was done, the
  // step says why), then the rest on the loop.
  virtual bool restoreFiles(const std::wstring& backup, RestoreStep& step) = 0;
  virtual bool finishRestore(const RestoreStep& step, std::wstring& message) = 0;
  // The backups folder of the settings in use, from any thread.
  virtual std::wstring backupsFolder() = 0;
  virtual bool telegramTest() = 0;
  virtual void checkForUpdate(bool userAsked, bool announce) = 0;
  virtual void installUpdate() = 0;
  virtual UpdateState updateState() = 0;
  virtual void saveTrainingAccepted() = 0;
  // Windows signs out or shuts down: the notice, then the engine stops.
  virtual void sessionEnding() = 0;
  // Sends the notice to Telegram when its switch (0 held programs, 1 protection, ...) is on.
  virtual void postNotice(int which, const Notice& notice) = 0;
  virtual void rescanAutorunsAfterSessionChange() = 0;
};

}  // namespace corvantis
