/*
 * Answers which address to use for each outside service: the built-in one, unless a test has set a
 * replacement. The getters and the test setters share one record behind one mutex, and the getters
 * return copies, so a later change does not reach an address already handed out.
 */
#include "net/endpoints.h"

#include <mutex>

namespace corvantis::endpoints {

namespace {

const wchar_t kDownloadsBaseUrl[] = L"https://downloads.corvantis.com/";
const wchar_t kVirusTotalHost[] = L"www.virustotal.com";
const wchar_t kTelegramHost[] = L"api.telegram.org";

// Read at the start of each request, replaced only by tests.
struct Overrides {
  std::mutex mutex;
  std::wstring downloadsBaseUrl;
  Endpoint virusTotal;
  Endpoint telegram;
};

// Created on first use; C++ makes that initialisation thread-safe.
Overrides& overrides() {
  static Overrides instance;
  return instance;
}

// A replacement counts as a whole, with its own port and HTTPS choice; an empty host selects the
// built-in one on 443 with HTTPS. Callers hold the mutex, since `replacement` refers into the
// shared record.
Endpoint chosen(const Endpoint& replacement, const wchar_t* builtInHost) {
  if (!replacement.host.empty()) return replacement;
  return Endpoint{builtInHost, 443, true};
}

}  // namespace

std::wstring downloadsBaseUrl() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return o.downloadsBaseUrl.empty() ? std::wstring(kDownloadsBaseUrl) : o.downloadsBaseUrl;
}

Endpoint virusTotal() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return chosen(o.virusTotal, kVirusTotalHost);
}

Endpoint telegram() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  return chosen(o.telegram, kTelegramHost);
}

namespace test_seams {

void setDownloadsBaseUrl(const std::wstring& url) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.downloadsBaseUrl = url;
}

void setVirusTotal(const Endpoint& endpoint) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.virusTotal = endpoint;
}

void setTelegram(const Endpoint& endpoint) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.telegram = endpoint;
}

void reset() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.downloadsBaseUrl.clear();
  o.virusTotal = Endpoint{};
  o.telegram = Endpoint{};
}

}  // namespace test_seams

}  // namespace corvantis::endpoints
