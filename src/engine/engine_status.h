// The engine's reports about itself: its status record, and the counters and quota of its
// VirusTotal lookup queue. Value records, copied by value to the window and over the pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

struct EngineStatus {
  bool running = false;
  bool paused = false;                 // starts are counted, not checked
  bool kernelTracing = false;          // the kernel process trace delivers starts
  bool fastFlush = false;              // the trace runs with its 1 ms flush timer
  bool elevated = false;               // read once when the engine is built
  std::wstring traceProblem;           // why kernel tracing is unavailable; empty while it runs
  std::uint64_t checks = 0;
  std::uint64_t startsHandled = 0;     // rows made and starts passed by a list ("caught")
  std::uint64_t learnedKnownGood = 0;
  std::uint64_t unsignedFlagged = 0;
  std::uint64_t holds = 0;             // since the engine was built
  std::uint64_t heldNow = 0;           // size of the held set
  std::uint64_t newStartupEntries = 0; // kept by the autostart side
  double lastDetectionMs = -1;         // -1 before the first start
  double meanDetectionMs = -1;
  double minDetectionMs = -1;
  double meanFreezeMs = -1;
  std::vector<float> startsPerSecond;  // the last 90 seconds, oldest first
  std::vector<std::wstring> scanProblems;  // one per autostart kind; empty when its scan was complete
};

// Sample windows of the start path keep this many values; the per-second series this many.
inline constexpr std::size_t kSampleWindow = 256;
inline constexpr std::size_t kStartsPerSecondSeconds = 90;

// Appends the value and drops the oldest ones beyond the cap.
void pushSample(std::vector<double>& series, double value, std::size_t cap);

// Sets the mean and minimum detection time from the latency samples and the mean freeze time
// from the freeze samples; a figure without samples is left as it is (-1 in a fresh record).
void applySampleFigures(EngineStatus& status, const std::vector<double>& latencySamples,
                        const std::vector<double>& freezeSamples);

// What the VirusTotal lookup queue reports. Quota numbers are -1 while no answer gave them.
struct VirusTotalStatus {
  std::int64_t requests = 0;      // lookups sent
  std::int64_t found = 0;         // answers with a report
  std::int64_t notFound = 0;
  std::int64_t flagged = 0;       // reports with at least one malicious detection
  std::int64_t rateLimited = 0;   // HTTP 429
  std::int64_t errors = 0;        // every other result
  std::int64_t cacheHits = 0;     // hashes not queued because the cache held a fresh answer
  std::int64_t queued = 0;        // queue length when the copy was taken
  std::int64_t hourlyUsed = -1;
  std::int64_t hourlyAllowed = -1;
  std::int64_t dailyUsed = -1;
  std::int64_t dailyAllowed = -1;
  std::int64_t monthlyUsed = -1;
  std::int64_t monthlyAllowed = -1;
  std::uint64_t quotaTime = 0;    // FILETIME when the quota numbers were stored; 0 when never
  bool quotaFailed = false;       // the last quota query did not give the numbers
  bool keyRejected = false;       // HTTP 401 or 403
  bool quotaExhausted = false;    // error code "QuotaExceededError"
};

}  // namespace corvantis
