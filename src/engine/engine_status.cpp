/*
 * Bounds the engine's sample series and turns them into the mean and minimum figures of a status
 * record; both functions work only on what the caller passes in.
 */
#include "engine/engine_status.h"

#include <algorithm>
#include <numeric>

namespace corvantis {

void pushSample(std::vector<double>& series, double value, std::size_t cap) {
  series.push_back(value);
  // Erases from the front, so the series stays oldest first: with cap 3 and four values, one goes.
  if (series.size() > cap) series.erase(series.begin(), series.begin() + (series.size() - cap));
}

void applySampleFigures(EngineStatus& status, const std::vector<double>& latencySamples,
                        const std::vector<double>& freezeSamples) {
  if (!latencySamples.empty()) {
    double sum = std::accumulate(latencySamples.begin(), latencySamples.end(), 0.0);
    status.meanDetectionMs = sum / static_cast<double>(latencySamples.size());
    status.minDetectionMs = *std::min_element(latencySamples.begin(), latencySamples.end());
  }
  if (!freezeSamples.empty()) {
    double sum = std::accumulate(freezeSamples.begin(), freezeSamples.end(), 0.0);
    status.meanFreezeMs = sum / static_cast<double>(freezeSamples.size());
  }
}

}  // namespace corvantis
