/*
 * Finds out whether the published release is newer than the running program. check fetches a short
 * text, checkResult turns the outcome into a state and a sentence, and parseReleaseInfo lets a
 * release through only when each of its four fields passes its test. The skipped version is kept
 * in the registry, and the schedule functions judge only the values handed to them. Shared state
 * is the stop flag, which makes resetHttp leave a cancel in place once shutdownHttp has set it,
 * and the registry key override under keyMutex.
 */
#include "net/update_check.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "core/handle.h"
#include "core/text.h"
#include "core/version.h"
#include "net/endpoints.h"
#include "net/http.h"

namespace corvantis::update {

namespace {

// A valid first line needs at most 260 bytes without a byte-order mark: 32 for the version, 1 for
// the flag, 64 for the hash, 160 for the file name and three colons.
constexpr std::uint64_t kReleaseInfoLimit = 65536;
constexpr std::uint32_t kTwelveHoursMs = 43200000;
const wchar_t kDefaultKey[] = L"Software\\Corvantis";
const wchar_t kSkippedValue[] = L"SkippedVersion";

std::atomic<bool> stopFlag{false};

std::mutex keyMutex;
std::wstring keyOverride;  // guarded by keyMutex

// Returns a copy, so the mutex is not held during the registry calls.
std::wstring skippedVersionKey() {
  std::lock_guard lock(keyMutex);
  return keyOverride.empty() ? std::wstring(kDefaultKey) : keyOverride;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct VersionNumbers {
  std::uint64_t part[3] = {0, 0, 0};
};

VersionNumbers readVersion(const std::string& text) {
  VersionNumbers v;
  // A text that passes has exactly two dots, so index below never goes past 2.
  if (!isVersionText(text)) return v;
  int index = 0;
  for (char c : text) {
    if (c == '.') {
      ++index;
      continue;
    }
    std::uint64_t& n = v.part[index];
    // Capping after each digit keeps a long run of digits from overflowing; two parts above
    // 1000000000 therefore compare as equal.
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), 1000000000);
  }
  return v;
}

}  // namespace

std::string ownVersion() { return toUtf8(programVersion()); }

std::wstring versionText(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  // Without the step through unsigned char, a byte such as 0xE9 would be sign-extended to 0xFFE9
  // where char is signed.
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

bool isVersionText(const std::string& text) {
  if (text.empty() || text.size() > 32) return false;
  int dots = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      // Each dot needs a digit before it, which refuses ".1.2" and "1..2"; the last line of the
      // function refuses "1.2.".
      if (i == 0 || !isDigit(text[i - 1])) return false;
      ++dots;
    } else if (!isDigit(c)) {
      return false;
    }
  }
  return dots == 2 && isDigit(text.back());
}

// Accepts both cases, so a hash has to go through lowerAscii before it is compared as text.
bool isSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!isHexDigit(c)) return false;
  return true;
}

// The permitted characters need no escaping in a URL or inside a quoted command line, and
// runInstall puts the name into both.
bool isFileNameText(const std::string& text) {
  if (text.empty() || text.size() > 160) return false;
  if (text.find("..") != std::string::npos) return false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !isDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Comparing numbers puts 2.1.9 before 2.1.10, which a text comparison would reverse.
int compareVersions(const std::string& a, const std::string& b) {
  VersionNumbers x = readVersion(a), y = readVersion(b);
  for (int i = 0; i < 3; ++i) {
    if (x.part[i] > y.part[i]) return 1;
    if (x.part[i] < y.part[i]) return -1;
  }
  return 0;
}

bool sameRelease(bool known, const Release& a, const Release& b) {
  return known && a.version == b.version && a.sha256 == b.sha256 && a.file == b.file && a.required == b.required;
}

// There is one field more than there are separators: "a::b" gives "a", an empty field and "b", and
// an empty text gives one empty field.
std::vector<std::string> splitFields(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool parseReleaseInfo(std::string body, Release& release) {
  // The mark has to go first, or it would count as part of the version and fail isVersionText.
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  std::size_t lineEnd = body.find_first_of("\r\n");
  if (lineEnd != std::string::npos) body.resize(lineEnd);
  std::vector<std::string> fields = splitFields(body, ':');
  // No valid field can contain a colon, so a surplus one always makes the line invalid.
  if (fields.size() != 4) return false;
  fields[2] = lowerAscii(fields[2]);
  if (fields[1] != "0" && fields[1] != "1") return false;
  if (!isVersionText(fields[0]) || !isSha256Text(fields[2]) || !isFileNameText(fields[3])) return false;
  release.version = fields[0];
  release.required = fields[1] == "1";
  release.sha256 = fields[2];
  release.file = fields[3];
  return true;
}

CheckResult checkResult(const std::wstring& error, std::int32_t status, const std::string& body) {
  CheckResult result;
  // The transport error is judged before the status, which check starts at 0 and which means
  // nothing without an answer. These early returns leave state at 0.
  if (!error.empty()) {
    result.message = L"Could not reach the update server: " + error;
    return result;
  }
  if (status == 404) {
    result.message = L"No release is published on the update server yet.";
    return result;
  }
  if (status != 200) {
    result.message = L"The update server answered HTTP " + std::to_wstring(status) + L".";
    return result;
  }
  Release release;
  if (!parseReleaseInfo(body, release)) {
    result.message = L"The update information on the server is not valid.";
    return result;
  }
  std::wstring own = versionText(ownVersion());
  result.release = release;
  // An equal or older published version counts as up to date: with 2.1.128 running, 2.1.99 gives
  // state 1.
  if (compareVersions(release.version, ownVersion()) == 1) {
    result.state = 2;
    result.message = L"Version " + versionText(release.version) + L" is available (you have " + own + L").";
  } else {
    result.state = 1;
    result.message = L"You have the latest version (" + own + L").";
  }
  return result;
}

CheckResult check(const std::atomic<bool>* cancel) {
  // The changing time makes each URL different, so a cache on the way does not answer with an
  // older copy.
  std::wstring url = endpoints::downloadsBaseUrl() + L"Corvantis.txt?nocache=" + std::to_wstring(nowFileTime());
  std::string body;
  std::int32_t status = 0;
  std::wstring error = http::get(url, kReleaseInfoLimit, body, status, cancel);
  return checkResult(error, status, body);
}

std::string skippedVersion() {
  wchar_t buffer[64] = {};
  DWORD size = sizeof buffer;
  std::wstring key = skippedVersionKey();
  // A value too long for the buffer makes the call fail and reads as no skipped version; a valid
  // one has at most 32 characters.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), kSkippedValue, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return {};
  std::string narrow;
  // The "?" put in for a non-ASCII character makes isVersionText refuse the whole value.
  for (const wchar_t* p = buffer; *p; ++p) narrow.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  return isVersionText(narrow) ? narrow : std::string();
}

// The text is not checked here but when it is read back, so writing an empty one removes the skip.
// A registry failure is not reported.
void setSkippedVersion(const std::string& version) {
  RegKey key;
  std::wstring path = skippedVersionKey();
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS)
    return;
  std::wstring text = versionText(version);
  RegSetValueExW(key.get(), kSkippedValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// One, five and thirty minutes after the first three failures; no failure, or four and more, gives
// twelve hours.
std::uint32_t checkPeriodMs(std::int32_t failures) {
  switch (failures) {
    case 1: return 60000;
    case 2: return 300000;
    case 3: return 1800000;
    default: return kTwelveHoursMs;
  }
}

bool autoCheckDue(bool enabled, std::int32_t state, bool busy, std::uint64_t now, std::uint64_t due) {
  return enabled && !busy && (state == 0 || state == 2) && now >= due;
}

// Times are in milliseconds and 0 means there is no earlier time. A clock set back gives false,
// and testing that first keeps the subtraction from wrapping.
bool tenMinutesPassed(std::uint64_t then, std::uint64_t now) {
  return then != 0 && now >= then && now - then > 599999;
}

void resetHttp() {
  if (!stopFlag.load()) http::resetCancel(http::cancelGroup());
}

void abortHttp() { http::cancelAll(http::cancelGroup()); }

void shutdownHttp() {
  // The flag is set before the cancel, so a resetHttp that starts afterwards cannot undo it.
  stopFlag.exchange(true);
  http::cancelAll(http::cancelGroup());
}

bool httpStopped() { return stopFlag.load(); }

namespace test_seams {

void clearHttpStop() { stopFlag.store(false); }

void setSkippedVersionKey(const std::wstring& subkey) {
  std::lock_guard lock(keyMutex);
  keyOverride = subkey;
}

}  // namespace test_seams

}  // namespace corvantis::update
