// Whether a newer release is published: the release-information file on the update server, the
// version rules, the skipped version, the schedule predicates of automatic checks and the switches
// with which the update code controls the HTTP layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::update {

// A published release; a value copied freely.
struct Release {
  std::string version;  // "major.minor.patch" (isVersionText)
  std::string sha256;   // of the installer, 64 lower-case hexadecimal characters
  std::string file;     // the installer's file name on the server and in the update folder
  bool required = false;
};

struct CheckResult {
  std::int32_t state = 0;  // 0 failed or nothing usable, 1 up to date, 2 a newer release
  Release release;         // parsed for states 1 and 2
  std::wstring message;    // the sentence for the user
};

// Fetches "<downloads base URL>Corvantis.txt" and judges it. Blocks for one HTTP exchange.
CheckResult check(const std::atomic<bool>* cancel);
// The second half of check: the outcome of the exchange turned into a result.
CheckResult checkResult(const std::wstring& error, std::int32_t status, const std::string& body);
// "version:required:sha256:file" on the first line, an optional UTF-8 byte-order mark in front.
// Fills release only on success.
bool parseReleaseInfo(std::string body, Release& release);

// The program's own version, "2.1.128" (the build's version).
std::string ownVersion();
// Each byte widened to one character.
std::wstring versionText(const std::string& text);
bool isVersionText(const std::string& text);
bool isSha256Text(const std::string& text);
// ASCII letters, digits, ".", "-" and "_", 1 to 160 characters, no "..": it stays in its folder.
bool isFileNameText(const std::string& text);
// -1, 0 or 1, numerically by major, minor, patch; a text that fails the grammar reads as 0.0.0.
int compareVersions(const std::string& a, const std::string& b);
bool sameRelease(bool known, const Release& a, const Release& b);

// Narrow text helpers of the update files: split at every separator (empty fields stay), and
// lower-case the ASCII letters only.
std::vector<std::string> splitFields(const std::string& text, char separator);
std::string lowerAscii(std::string text);

// HKCU\Software\Corvantis SkippedVersion; empty when missing or not a version.
std::string skippedVersion();
void setSkippedVersion(const std::string& version);

// The wait before the next automatic check after `failures` failed checks in a row.
std::uint32_t checkPeriodMs(std::int32_t failures);
bool autoCheckDue(bool enabled, std::int32_t state, bool busy, std::uint64_t now, std::uint64_t due);
bool tenMinutesPassed(std::uint64_t then, std::uint64_t now);

// Control of the process-wide cancel group of the HTTP layer.
void resetHttp();     // clears the cancel unless the program is shutting down
void abortHttp();     // cancels the running requests; the next resetHttp undoes it
void shutdownHttp();  // sets the stop flag for good, then cancels
bool httpStopped();

namespace test_seams {
// Tests only: clear the stop flag that shutdownHttp sets for good.
void clearHttpStop();
// Tests only: keep the skipped version under this HKCU subkey instead of Software\Corvantis
// (an empty text restores it).
void setSkippedVersionKey(const std::wstring& subkey);
}  // namespace test_seams

}  // namespace corvantis::update
