// A recording engine host for tests of the service object: the service runs for real (loop,
// control, pipe, watchdog), and the host underneath notes what was asked of it. `raise` sends a
// host event the way the real host does: posted to the service's loop, then into the sink.
#pragma once

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/host_port.h"
#include "service/request_test_double.h"

namespace corvantis::test {

// Outlives the host (which the service destroys when it stops), so a test can read it afterwards.
struct HostJournal {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Locks because the service runs for real underneath and notes can arrive while a test is
  // reading. Code that reads `calls` directly, without `has` or `before`, has to take `mutex`
  // itself.
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  bool has(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  }
  // Whether both were noted, the first before the second.
  bool before(const std::string& first, const std::string& second) {
    std::lock_guard<std::mutex> lock(mutex);
    // Compares first occurrences only. With the calls "prepare", "launch", "prepare", asking for
    // "launch" before "prepare" gives false, since the first "prepare" stands at 0 and "launch" at
    // 1. The same text given twice is false as well.
    const auto a = std::find(calls.begin(), calls.end(), first);
    const auto b = std::find(calls.begin(), calls.end(), second);
    return a != calls.end() && b != calls.end() && a < b;
  }
};

// Overrides either note their call, give a fixed answer, or both. The public fields are the test's
// controls: set them before the service reaches the call they steer.
class RecordingHostPort : public HostPort {
 public:
  std::shared_ptr<HostJournal> journal;
  // Has to be declared before `engineDouble`, which is constructed from it: members are
  // initialised in the order of declaration. Unlike the journal, this list goes away with the
  // host.
  std::vector<std::string> engineCalls;
  RecordingEngine engineDouble{engineCalls};
  RuleStore ruleStore;
  Post post;
  EventSink sink;
  HANDLE prepareGate = nullptr;  // when set, prepare waits for it (not owned)
  UpdateState update;
  bool throwInRestore = false;
  DWORD shutdownMs = 0;  // how long shutdown takes
  std::wstring settingsText;

  RecordingHostPort(std::shared_ptr<HostJournal> calls, const std::wstring& folder)
      : journal(std::move(calls)), ruleStore(folder) {}

  // Raises a host event from any thread, as the host does: through its post function.
  void raise(ServiceEvent event) {
    // The job captures a copy of the sink and not `this`, so it touches no member of the host when
    // the loop gets to it later. `attach` must have run first, as it sets both `post` and `sink`.
    EventSink to = sink;
    post([to, event] { to(event); });
  }

  void attach(Post postJob, EventSink eventSink) override {
    post = std::move(postJob);
    sink = std::move(eventSink);
    journal->note("attach");
  }
  void prepare() override {
    // The wait is bounded, so a gate that is never signalled delays the test by 20 seconds instead
    // of hanging it. The result is not looked at: "prepare" is noted after a timeout too.
    if (prepareGate != nullptr) WaitForSingleObject(prepareGate, 20000);
    journal->note("prepare");
  }
  void launch() override { journal->note("launch"); }
  void tick() override {}
  void stopAndRelease() override { journal->note("stopAndRelease"); }
  void shutdown() override {
    // Sleeping first means that "shutdown" in the journal marks the end of the shutdown, not its
    // beginning.
    Sleep(shutdownMs);
    journal->note("shutdown");
  }
  EngineApi& engine() override { return engineDouble; }
  std::uint64_t autorunRevision() override { return 1; }
  bool autorunRowOwnerSid(std::uint64_t, std::wstring&) override { return false; }
  void addRiskyFolders(const std::wstring&, const std::vector<std::wstring>& folders) override {
    // Only the number of folders is kept: three folders are noted as "addRiskyFolders 3", whatever
    // their paths.
    journal->note("addRiskyFolders " + std::to_string(folders.size()));
  }
  void refreshRiskyFolderDefaults() override { journal->note("refreshRiskyFolderDefaults"); }
  RuleStore& rules() override { return ruleStore; }
  // Echoes the caller's own number, so the sequence never moves on from what the caller has.
  void fileChanges(std::uint64_t since, bool, proto::FilesReply& reply) override { reply.sequence = since; }
  void clearFiles() override { journal->note("clearFiles"); }
  telegram::Notifier::Status telegramState() override { return {}; }
  bool settingsFileMissing() override { return true; }
  void startMonitoring() override { journal->note("startMonitoring"); }
  void stopMonitoring() override { journal->note("stopMonitoring"); }
  void setPaused(bool paused) override { journal->note(paused ? "setPaused 1" : "setPaused 0"); }
  void setTraining(bool on) override { journal->note(on ? "setTraining 1" : "setTraining 0"); }
  void prepareSettings(const std::wstring& text, PreparedSettings& prepared) override {
    // Starts from a fresh value so that nothing from an earlier use of `prepared` survives. The
    // text is carried along unparsed, and `base` is default settings whatever the text says.
    prepared = PreparedSettings();
    prepared.text = text;
    prepared.base = std::make_shared<const Settings>();
  }
  bool writeSettings(const PreparedSettings& prepared, bool, std::wstring&) override {
    // Keeps the last text written, for a later look by the test; nothing goes to disk.
    settingsText = prepared.text;
    journal->note("writeSettings");
    return true;
  }
  void settingsChanged() override { journal->note("settingsChanged"); }
  void filesSettingsChanged() override { journal->note("filesSettingsChanged"); }
  void reloadAll() override { journal->note("reloadAll"); }
  bool backupNow(std::wstring& message) override {
    message = L"Backup saved.";
    return true;
  }
  bool restoreFiles(const std::wstring&, RestoreStep&) override { return true; }
  bool finishRestore(const RestoreStep&, std::wstring& message) override {
    // Thrown before `message` is set, so a test can tell this path from a restore that returns
    // normally.
    if (throwInRestore) throw std::runtime_error("settings vanished");
    message = L"Restored.";
    return true;
  }
  std::wstring backupsFolder() override {
    journal->note("backupsFolder");
    return L"C:\\backups";
  }
  bool setBackupNote(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring&) override {
    journal->note("setBackupNote");
    return true;
  }
  std::vector<std::wstring> deleteBackups(const std::wstring&, const std::vector<std::wstring>& backups,
                                          std::vector<std::wstring>&) override {
    journal->note("deleteBackups");
    return backups;
  }
  bool telegramTest() override { return false; }
  void checkForUpdate(bool, bool) override { journal->note("checkForUpdate"); }
  void installUpdate() override { journal->note("installUpdate"); }
  UpdateState updateState() override { return update; }
  void saveTrainingAccepted() override { journal->note("saveTrainingAccepted"); }
  void sessionEnding() override { journal->note("sessionEnding"); }
  void postNotice(int which, const Notice& notice) override {
    // The number and topic become part of the text: 2 with the topic "update" is noted as
    // "postNotice 2 update". The topic is copied character by character without any encoding
    // conversion, so keep test topics plain ASCII.
    journal->note("postNotice " + std::to_string(which) + " " + std::string(notice.topic.begin(), notice.topic.end()));
  }
  // The noted text is shorter than the method's name; `has` compares whole strings, so a test must
  // ask for exactly "rescanAutoruns".
  void rescanAutorunsAfterSessionChange() override { journal->note("rescanAutoruns"); }
};

}  // namespace corvantis::test
