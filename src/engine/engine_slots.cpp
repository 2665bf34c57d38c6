// The engine's answers to the window's reads (EngineApi slots that only copy state), and the
// autostart side, which answers as with no startup entries until it is built.
#include "engine/engine.h"

namespace corvantis {

bool Engine::isRunning() { return running.load(); }

std::uint64_t Engine::revision() { return revisionCount.load(); }

std::vector<ProcessRow> Engine::processRows() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return rows;
}

std::vector<AutorunRow> Engine::autorunRows() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return autorunRowList;
}

EngineStatus Engine::status() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  EngineStatus result = statusRecord;
  result.running = running.load();
  result.paused = paused.load();
  result.heldNow = startFrozen.size();
  applySampleFigures(result, latencySamples, freezeSamples);
  result.startsPerSecond.assign(startsPerSecondSeries.begin(), startsPerSecondSeries.end());
  return result;
}

VirusTotalStatus Engine::virusTotalStatus() { return vtQueue->status(); }

void Engine::refreshVirusTotalQuota(bool reset) { vtQueue->refreshQuota(reset); }

bool Engine::changeAutostart(std::uint64_t, std::uint8_t, std::wstring& message) {
  message = L"Startup entries are not available.";
  return false;
}

// Only a connected window's engine needs an approval for autostart actions.
void Engine::prepareAutorunBatch(const std::vector<std::uint64_t>&, std::uint8_t) {}

void Engine::rescanAutoruns() {}

std::vector<std::wstring> Engine::unreadableFiles() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  return unreadableFileList;
}

bool Engine::autorunSetContains(const std::wstring&) { return false; }

std::optional<AutostartFirstRun> Engine::noteAutostartProgramStart(const std::wstring&, const std::wstring&,
                                                                   std::uint32_t) {
  return std::nullopt;
}

void Engine::rememberAllowedProgram(const std::wstring&, const std::wstring&, const std::wstring&,
                                    const std::wstring&) {}

void Engine::trustWatchedPrograms() {}

void Engine::releaseWatchedProgram(std::uint64_t) {}

void Engine::rebuildAutorunRows() {}

}  // namespace corvantis
