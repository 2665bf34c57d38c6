// The engine of a window connected to the service. Reads are answered from a cache that the
// window's refresh step fills with one snapshot request, which brings the process rows that changed
// since the last one (the first brings them all); every command is one request on the link:
// the answers on a held row, clearing the activity list, and autostart actions, for which the
// service may ask an administrator's approval that one elevated run grants for a whole batch.
// UI thread only; the link's request client serialises the requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service_link.h"
#include "engine/activity_rows.h"
#include "engine/engine_api.h"
#include "service/proto_records.h"

namespace corvantis {

class RemoteEngine : public EngineApi {
 public:
  explicit RemoteEngine(ServiceLink& serviceLink) : link(&serviceLink) {}

  // The window's current watchdog password; may be empty.
  std::function<std::wstring()> passwordSource;
  // Shows a refusal of the service to the user; may be empty.
  std::function<void(const std::wstring& reason)> onRefused;
  // Runs the elevated approval of a token; true when an administrator approved it. May be empty.
  std::function<bool(const std::wstring& token)> authorizer;

  std::vector<std::uint64_t> batchIds;
  std::uint8_t batchAction = 0;
  std::wstring approvalToken;
  std::uint8_t approvalAction = 0;
  std::vector<std::uint64_t> approvalIds;
  ServiceLink* link;
  std::uint64_t processRevision = 0;  // as the service numbers them
  std::uint64_t autorunRevision = 0;
  std::uint64_t revisionCount = 0;    // the window's own change counter
  std::uint64_t processRowsThrough = 0;  // the service's row change number the cache is up to date with
  bool running = false;
  ActivityRows processRowCache;       // numbers its own changes for the window
  std::vector<AutorunRow> autorunRowCache;
  EngineStatus statusCache;
  VirusTotalStatus virusTotalCache;

  // One snapshot request and the cache update; false when the reply did not come or was unreadable.
  bool sync();
  // Back to empty caches, so that the next sync receives both lists whole.
  void reset();
  // Brings the row cache up to date with a snapshot's process rows (changes or the whole list).
  void applyRowChanges(proto::Snapshot& snapshot);
  // One request 10: the answer code on the row, and the password unless the answer makes things
  // stricter.
  void sendAnswer(std::uint8_t code, std::uint64_t rowId, bool first, bool second);
  // One request 36; `needsApproval` tells that the service wants an administrator's approval.
  bool tryAutorunAction(std::uint64_t rowId, std::uint8_t action, const std::wstring& token, std::wstring& message,
                        bool& needsApproval);

  bool isRunning() override { return running; }
  std::uint64_t revision() override { return revisionCount; }
  std::vector<ProcessRow> processRows() override { return processRowCache.all(); }
  RowChanges processRowChanges(std::uint64_t since) override { return processRowCache.changesSince(since); }
  std::vector<AutorunRow> autorunRows() override { return autorunRowCache; }
  EngineStatus status() override { return statusCache; }
  VirusTotalStatus virusTotalStatus() override { return virusTotalCache; }
  void refreshVirusTotalQuota(bool reset) override;
  void suspend(std::uint64_t rowId) override;
  void allowOnce(std::uint64_t rowId) override;
  void trust(std::uint64_t rowId) override;
  void trustTree(std::uint64_t rowId) override;
  void addToSuspendList(std::uint64_t rowId) override;
  void neutral(std::uint64_t rowId) override;
  void ignoreForSession(std::uint64_t rowId) override;
  void ignorePermanently(std::uint64_t rowId) override;
  void terminate(std::uint64_t rowId) override;
  void ignoreParent(std::uint64_t rowId, bool permanent, bool tree) override;
  void allowForSession(std::uint64_t rowId) override;
  void trustAndReleaseCopies(std::uint64_t rowId) override;
  void terminateHeldCopies(std::uint64_t rowId) override;
  void trustParent(std::uint64_t rowId) override;
  void block(std::uint64_t rowId) override;
  void blockParent(std::uint64_t rowId) override;
  void clearActivity() override;
  bool changeAutostart(std::uint64_t rowId, std::uint8_t action, std::wstring& message) override;
  void prepareAutorunBatch(const std::vector<std::uint64_t>& rowIds, std::uint8_t action) override;
  void rescanAutoruns() override;
};

// A remote engine on the link with empty caches and no functions set.
std::unique_ptr<RemoteEngine> makeRemoteEngine(ServiceLink& link);

}  // namespace corvantis
