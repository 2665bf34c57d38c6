// Test support: the entry of a scan with a given key.
#pragma once

#include <string>
#include <vector>

#include "autostart/entry.h"

namespace corvantis::autostart::test {

inline const Entry* findEntry(const std::vector<Entry>& entries, const std::wstring& key) {
  for (const Entry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

inline const Entry* findEntry(const ScanResult& result, const std::wstring& key) {
  return findEntry(result.entries, key);
}

}  // namespace corvantis::autostart::test
