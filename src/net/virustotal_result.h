// What VirusTotal knows of one file: the record every process row and autostart row carries, and
// its short text for cards, lists and messages.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis {

struct VirusTotalResult {
  // Values of `kind`. Any other value reads as `none`.
  enum Kind : std::int32_t {
    none = 0,      // not checked: no key, or no lookup made
    pending = 1,   // a lookup for this file is under way (set by the engine)
    found = 2,     // the service has a report
    notFound = 3,  // the service does not know the file (HTTP 404)
    queued = 4,    // waiting for its turn; also the answer to HTTP 429
    error = 5,     // no usable answer
  };

  std::int32_t kind = none;
  std::int32_t malicious = 0;  // engines that flag the file (found only)
  std::int32_t engines = 0;    // engines counted in the report (found only)

  // "—" none, "…" pending, "3/71" found, "not found", "queued", "error".
  std::wstring text() const {
    switch (kind) {
      case pending:
        return L"\u2026";
      case found:
        return std::to_wstring(malicious) + L"/" + std::to_wstring(engines);
      case notFound:
        return L"not found";
      case queued:
        return L"queued";
      case error:
        return L"error";
      default:
        return L"\u2014";
    }
  }

  bool operator==(const VirusTotalResult&) const = default;
};

}  // namespace corvantis
