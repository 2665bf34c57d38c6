// The real engine host behind the service's HostPort, and the service's process entry.
#include <windows.h>

#include <memory>
#include <utility>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "host/host.h"
#include "service/machine_switches.h"
#include "service/service.h"

namespace corvantis {

namespace {

constexpr std::uint64_t kFileChangesPerReply = 5000;

ServiceEvent serviceEventOf(const HostEvent& event) {
  ServiceEvent out;
  out.kind = static_cast<std::int32_t>(event.kind);
  switch (event.kind) {
    case HostEventKind::alert:
      out.row = event.alert;
      break;
    case HostEventKind::updateOffer:
      out.offer.kind = event.check.state;
      out.offer.version = event.check.release.version;
      out.offer.sha256 = event.check.release.sha256;
      out.offer.file = event.check.release.file;
      out.offer.required = event.check.release.required;
      out.offer.message = event.check.message;
      out.offer.userAsked = event.manual;
      out.offer.announce = event.offer;
      break;
    case HostEventKind::updateHandover:
      out.restartWindows = event.handedOver;
      out.text = event.text;
      break;
    case HostEventKind::autorunRow:
      out.autorun = event.autorun;
      break;
    default:
      break;
  }
  return out;
}

class HostAdapter : public HostPort {
 public:
  explicit HostAdapter(const std::function<void(Host& host)>& adjust) {
    host_.serviceMode = true;
    // The machine-wide switches live with the service; the host reads them through these.
    host_.machine.watchdogOn = [] { return service::watchdogOn(); };
    host_.machine.menuPasswordOn = [] {
      const service::ProtectFlags flags = service::readProtectFlags();
      return flags.passwordSet && flags.menu;
    };
    host_.machine.trainingAccepted = [](bool fallback) { return service::trainingAccepted(fallback); };
    host_.machine.setTrainingAccepted = [](bool on) { service::setTrainingAccepted(on); };
    if (adjust) adjust(host_);
  }

  void attach(Post post, EventSink sink) override {
    host_.post = std::move(post);
    host_.eventSink = [sink = std::move(sink)](const HostEvent& event) { sink(serviceEventOf(event)); };
  }
  void prepare() override { host_.prepare(); }
  void launch() override { host_.launch(); }
  void tick() override { host_.tick(); }
  void stopAndRelease() override { host_.stopAndRelease(); }
  void shutdown() override { host_.shutdown(); }

  EngineApi& engine() override { return *host_.engine; }
  std::uint64_t autorunRevision() override { return host_.engine ? host_.engine->autorunRevision.load() : 0; }
  bool autorunRowOwnerSid(std::uint64_t rowId, std::wstring& ownerSid) override {
    return host_.engine && host_.engine->autorunRowOwnerSid(rowId, ownerSid);
  }
  // A window's user folders join the folders whose programs count as risky.
  void addRiskyFolders(const std::wstring& userSid, const std::vector<std::wstring>& folders) override {
    if (host_.engine) host_.engine->addRiskyFolders(userSid, folders);
  }
  void refreshRiskyFolderDefaults() override {
    if (host_.engine) host_.engine->refreshRiskyFolderDefaults();
  }
  RuleStore& rules() override { return host_.rules; }

  void fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) override {
    FileMonitor& files = *host_.files;
    reply.kernelTracing = files.kernelTracingActive();
    const FileStatus status = files.status();
    reply.status.eventCount = status.eventCount;
    reply.status.unsignedPrograms = status.unsignedPrograms;
    reply.status.archived = status.archived;
    reply.status.latest = status.latest;
    reply.status.eventsLost = status.eventsLost;
    reply.status.buffersLost = status.buffersLost;
    reply.sequence = since;
    reply.hasChanges = false;
    if (!wanted) return;
    FileChanges changes = files.changesSince(since, kFileChangesPerReply);
    reply.hasChanges = changes.reset || changes.sequence != since || !changes.events.empty();
    reply.sequence = changes.sequence;
    reply.firstId = changes.firstId;
    reply.reset = changes.reset;
    reply.more = changes.more;
    reply.events = std::move(changes.events);
  }
  void clearFiles() override { host_.files->clear(); }
  telegram::Notifier::Status telegramState() override { return host_.telegramState(); }
  bool settingsFileMissing() override { return GetFileAttributesW(host_.config.path.c_str()) == INVALID_FILE_ATTRIBUTES; }

  void startMonitoring() override { host_.startMonitoring(); }
  void stopMonitoring() override { host_.stopMonitoring(); }
  void setPaused(bool paused) override { host_.setPaused(paused); }
  void setTraining(bool on) override { host_.setTraining(on); }

  void prepareSettings(const std::wstring& text, PreparedSettings& prepared) override {
    prepared = PreparedSettings();
    prepared.text = text;
    prepared.base = host_.config.current();
    if (!settingsFromText(text, *prepared.base, prepared.settings, prepared.reason)) return;
    // Folders the service writes into are taken only when nobody but SYSTEM and Administrators
    // can change them; a refused one keeps its stored value.
    keepRefusedFolder(prepared.settings.backupFolder, prepared.base->backupFolder, L"backup folder", prepared.refused);
    keepRefusedFolder(prepared.settings.archiveDirectory, prepared.base->archiveDirectory, L"archive folder",
                      prepared.refused);
    prepared.changesHolding = !Settings::sameHolding(prepared.settings, *prepared.base);
  }
  bool writeSettings(const PreparedSettings& sent, bool holdingAllowed, std::wstring& reason) override {
    // Read against settings that are no longer in use, the text is read again against these.
    PreparedSettings again;
    const bool stale = *sent.base != host_.config.settings;
    if (stale) prepareSettings(sent.text, again);
    const PreparedSettings& prepared = stale ? again : sent;
    if (!prepared.reason.empty()) {
      reason = prepared.reason;
      return false;
    }
    Settings settings = prepared.settings;
    if (host_.config.adjust) host_.config.adjust(settings);
    if (!holdingAllowed && !Settings::sameHolding(settings, host_.config.settings)) {
      reason = L"Changing how programs are held needs the menu password. Nothing was changed.";
      return false;
    }
    const Settings previous = host_.config.settings;
    host_.config.settings = settings;
    const bool saved = host_.config.save();
    // The reload that follows reads the file and compares it with the settings in use (a new
    // VirusTotal key resets the quota), so those stay in use until then.
    host_.config.settings = previous;
    if (!saved) {
      reason = L"The settings could not be written: " + host_.config.lastError;
      return false;
    }
    if (!prepared.refused.empty()) reason = prepared.refused + L" The other settings were saved.";
    return true;
  }
  void settingsChanged() override { host_.settingsChanged(); }
  void filesSettingsChanged() override {
    host_.config.load(true);
    host_.filesSettingsChanged();
  }
  void reloadAll() override { host_.reloadAll(true); }
  bool backupNow(std::wstring& message) override { return host_.backupNowIn(host_.backupsFolderInUse(), message); }
  bool restoreFiles(const std::wstring& backup, RestoreStep& step) override { return host_.restoreFilesIn(backup, step); }
  bool finishRestore(const RestoreStep& step, std::wstring& message) override {
    return host_.finishRestoreOf(step, message);
  }
  std::wstring backupsFolder() override { return host_.backupsFolderInUse(); }
  bool setBackupNote(const std::wstring& folder, const std::wstring& backup, const std::wstring& note,
                     std::wstring& message) override {
    return host_.setBackupNoteIn(folder, backup, note, message);
  }
  std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& backups,
                                          std::vector<std::wstring>& errors) override {
    return host_.deleteBackupsIn(folder, backups, errors);
  }
  bool telegramTest() override { return host_.telegramTest(); }
  void checkForUpdate(bool userAsked, bool announce) override { host_.checkForUpdate(userAsked, announce); }
  void installUpdate() override { host_.installUpdate(); }
  UpdateState updateState() override { return host_.updateState; }
  void saveTrainingAccepted() override { host_.saveTrainingAccepted(); }
  void sessionEnding() override { host_.sessionEnding(false); }
  void postNotice(int which, const Notice& notice) override { host_.postNotice(which, notice); }
  // A user signed off: a full rescan with rebuilt watches 15 s later.
  void rescanAutorunsAfterSessionChange() override {
    if (host_.engine) host_.engine->rescanAutorunsAfterSessionChange();
  }

 private:
  // The settings a window's text gives: the stored ones with the text laid over them, so keys the
  // text lacks keep their stored values. Only known keys with valid values reach the record.
  static bool settingsFromText(const std::wstring& text, const Settings& stored, Settings& settings,
                               std::wstring& reason) {
    const IniDocument sent = Config::parseIni(toUtf8(text));
    if (sent.keysOf(L"General").empty()) {
      reason = L"The window sent settings without a [General] section. Nothing was changed.";
      return false;
    }
    const auto report = [](const std::wstring& line) { logError(L"Settings from a window: " + line); };
    // Both sides in the form the service writes, so the text's own escaping never meets the
    // stored file's: the text read on its own terms, then only the keys it has laid over the
    // settings in use.
    Settings fromText;
    Config::parse(Config::Reader{sent, report, Config::isTextEscaped(sent)}, fromText);
    const IniDocument merged =
        overlaySettings(Config::renderDocument(stored, nullptr), Config::renderDocument(fromText, &sent));
    Config::parse(Config::Reader{merged, report, true}, settings);
    // Secrets travel only towards the service: a text without one, or with the mark that one is
    // set, keeps the stored one; a text with its own value replaces it (empty: none).
    if (!textGivesSecret(sent, L"Reputation", L"VirusTotalKey")) settings.virusTotalKey = stored.virusTotalKey;
    if (!textGivesSecret(sent, L"Telegram", L"BotToken")) settings.botToken = stored.botToken;
    return true;
  }

  void keepRefusedFolder(std::wstring& wanted, const std::wstring& stored, const wchar_t* what,
                         std::wstring& refused) const {
    if (wanted.empty() || equalsNoCase(wanted, stored)) return;
    std::wstring problem;
    if (host_.serviceWritableFolder(wanted, problem)) return;
    const std::wstring line = std::wstring(L"The ") + what + L" " + wanted + L" was not taken: " + problem + L".";
    logError(L"Settings from a window: " + line);
    refused += (refused.empty() ? L"" : L" ") + line;
    wanted = stored;
  }

  Host host_;
};

ServiceSetup* pendingSetup = nullptr;  // handed from runService to serviceMain

void WINAPI serviceMain(DWORD, wchar_t**) {
  Service service(std::move(*pendingSetup));
  service.serve(true);
}

}  // namespace

std::unique_ptr<HostPort> makeServiceHostPort(const std::function<void(Host& host)>& adjust) {
  return std::make_unique<HostAdapter>(adjust);
}

int runService(ServiceSetup setup) {
  pendingSetup = &setup;
  std::wstring name = setup.serviceName;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD error = ok ? 0 : GetLastError();
  pendingSetup = nullptr;
  return static_cast<int>(error);
}

int runService() { return runService(ServiceSetup{}); }

}  // namespace corvantis
