// What changed in an activity list after a change number the caller saw: the answer that lets a
// reader (the window, a connected window through the service) keep its copy of the rows up to date
// by the rows that changed instead of reading every row again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/process_row.h"

namespace corvantis {

// A row as a list keeps it when it lends it out: never changed once lent (a change makes a new row),
// so a reader in the same process holds it without a copy and without a lock.
using SharedRow = std::shared_ptr<const ProcessRow>;

struct RowChanges {
  std::uint64_t through = 0;           // the change number the caller has now seen
  bool whole = false;                  // drop what you hold: `rows` is the whole list
  std::vector<ProcessRow> rows;        // rows added or changed since, in list order
  // The same rows lent instead of copied, when the reader asked for them so (RowShare::lend);
  // `rows` is then empty.
  std::vector<SharedRow> shared;
  std::vector<std::uint64_t> removed;  // ids of rows that left since (none when whole)
  // The reader may not have what was due now (RowShare::allowRows): nothing else is set, and
  // `through` is the number the reader asked with.
  bool withheld = false;
};

}  // namespace corvantis
