// What the autostart monitor hands the engine after scanning one kind and comparing it with the
// baseline: every entry to list with what happened to it, and the entries that disappeared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/entry.h"

namespace corvantis::autoruns {

struct KindReportItem {
  static constexpr std::uint8_t unchanged = 0;
  static constexpr std::uint8_t newEntry = 1;
  static constexpr std::uint8_t changed = 2;
  static constexpr std::uint8_t switchedOff = 3;

  autostart::Entry entry;
  std::uint8_t status = unchanged;
  std::uint64_t firstSeen = 0;  // FILETIME from the baseline; 0 for an entry recorded without an alert
};

// A baseline entry carried over to a new identity key.
struct KeyMove {
  std::wstring from;
  std::wstring to;
};

struct KindReport {
  autostart::Kind kind = autostart::Kind::LoginItems;
  // The scanned entries in scan order, then entries of the last report kept as they were.
  std::vector<KindReportItem> items;
  // Entries that disappeared since the last report and left the baseline.
  std::vector<autostart::Entry> removed;
  bool rowsChanged = false;       // the list differs from the last report
  bool baselineChanged = false;   // the baseline copy changed and is saved when the report is accepted
  bool baselineRecorded = false;  // the kind was recorded for the first time: nothing in it is new
  bool complete = true;           // the scan's `complete`
  std::wstring error;             // the scan's `error`
  std::vector<KeyMove> keyMoves;
};

}  // namespace corvantis::autoruns
