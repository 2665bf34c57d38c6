// The addresses of the outside services the program talks to. They are values of the build; tests
// point them at a server they start on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis::endpoints {

// One API host.
struct Endpoint {
  std::wstring host;
  std::uint16_t port = 443;
  bool secure = true;  // HTTPS; only tests against a local server turn it off
};

// HTTPS address of the folder on the update server that holds the release-information file and
// the installers; it ends with "/".
std::wstring downloadsBaseUrl();
// The VirusTotal API host (its web report pages live on the same host).
Endpoint virusTotal();
// The Telegram Bot API host.
Endpoint telegram();

namespace test_seams {
// Tests only: replace one address until reset (an empty URL or host restores the built-in one).
void setDownloadsBaseUrl(const std::wstring& url);
void setVirusTotal(const Endpoint& endpoint);
void setTelegram(const Endpoint& endpoint);
void reset();
}  // namespace test_seams

}  // namespace corvantis::endpoints
