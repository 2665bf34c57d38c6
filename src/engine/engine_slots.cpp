// The engine's answers to the window's reads (EngineApi slots that only copy state).
#include "engine/engine.h"

namespace corvantis {

bool Engine::isRunning() { return running.load(); }

// Also rises without a change callback: handleEnd adds one when an ended process leaves the held
// set or `unreleasable`.
std::uint64_t Engine::revision() { return revisionCount.load(); }

// The caller gets its own vector, so it can read the rows after rowsMutex is released.
std::vector<ProcessRow> Engine::processRows() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return rows.all();
}

RowChanges Engine::processRowChanges(std::uint64_t since) { return processRowChangesFor(since, {}); }

RowChanges Engine::processRowChangesFor(std::uint64_t since, const RowShare& share) {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return rows.changesSince(since, share);
}

std::vector<AutorunRow> Engine::autorunRows() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return autorunRowList;
}

// One hold of rowsMutex covers the whole answer, so the trace fields that setTraceState writes
// together are never seen half updated.
EngineStatus Engine::status() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  // The live values below go into this copy; statusRecord itself stays unchanged.
  EngineStatus result = statusRecord;
  result.running = running.load();
  result.paused = paused.load();
  // Counts the held set only: processes in `unreleasable` are not included.
  result.heldNow = startFrozen.size();
  // triageStart adds to both sample sets under this same lock.
  applySampleFigures(result, latencySamples, freezeSamples);
  result.startsPerSecond.assign(startsPerSecondSeries.begin(), startsPerSecondSeries.end());
  return result;
}

VirusTotalStatus Engine::virusTotalStatus() { return vtQueue->status(); }

void Engine::refreshVirusTotalQuota(bool reset) { vtQueue->refreshQuota(reset); }

// Only a connected window's engine needs an approval for autostart actions.
void Engine::prepareAutorunBatch(const std::vector<std::uint64_t>&, std::uint8_t) {}

std::vector<std::wstring> Engine::unreadableFiles() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return unreadableFileList;
}

}  // namespace corvantis
