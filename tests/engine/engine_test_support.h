// Test support for the engine tests: what the log said since a point, a resume that fails on
// purpose (the platform gives no way to provoke a refused resume of a running process), and the
// check of what the activity row list keeps against a full pass over its rows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/text.h"
#include "engine/activity_rows.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"

namespace corvantis::test {

// Log lines written since the object was made.
class LogWatch {
 public:
  LogWatch() {
    std::uint64_t first = 0;
    Log::instance().linesSince(0, first, next_);
  }
  // Lines that contain the text (and have the level, when one is given).
  std::size_t count(const std::wstring& text, const Level* level = nullptr) const {
    std::uint64_t first = 0, next = 0;
    std::size_t found = 0;
    for (const LogLine& line : Log::instance().linesSince(next_, first, next)) {
      if (line.text.find(text) != std::wstring::npos && (level == nullptr || line.level == *level)) ++found;
    }
    return found;
  }
  std::size_t count(const std::wstring& text, Level level) const { return count(text, &level); }
  // Waits up to ms for a line with the text.
  bool waitFor(const std::wstring& text, DWORD ms) const {
    for (DWORD waited = 0; waited < ms; waited += 20) {
      if (count(text) > 0) return true;
      Sleep(20);
    }
    return count(text) > 0;
  }

 private:
  std::uint64_t next_ = 0;
};

// Polls the condition every 10 ms for up to `ms`; its last answer.
template <typename Predicate>
bool waitUntil(Predicate predicate, DWORD ms = 5000) {
  for (DWORD waited = 0; waited < ms && !predicate(); waited += 10) Sleep(10);
  return predicate();
}

// Makes the resume by identity of listed processes (test_seams::replaceJournalResume) fail with
// access denied for the given pids while the object lives.
class FailingResume {
 public:
  explicit FailingResume(std::set<std::uint32_t> pids) {
    test_seams::replaceJournalResume([pids](std::uint32_t pid, std::uint64_t createTime) {
      if (pids.count(pid) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      return resumeProcess(pid, createTime);
    });
  }
  ~FailingResume() { test_seams::replaceJournalResume(nullptr); }
  FailingResume(const FailingResume&) = delete;
  FailingResume& operator=(const FailingResume&) = delete;
};

// The fingerprint, the rows a time-out may act on and the count of rows not frozen, as the list
// keeps them, equal a full pass over its rows (the caller holds whatever lock guards the list).
inline void expectKeptRowFiguresMatch(const ActivityRows& rows) {
  EXPECT_EQ(rows.fingerprint(), rowsFingerprint(rows.all()));
  std::set<std::uint64_t> timed;
  std::size_t unfrozen = 0;
  for (const ProcessRow& row : rows) {
    if (rowMayTimeOut(row)) timed.insert(row.id);
    if (!row.frozen) ++unfrozen;
  }
  EXPECT_EQ(rows.mayTimeOut(), timed);
  EXPECT_EQ(rows.unfrozenCount(), unfrozen);
  // The rows each owner may see, as the list files them by owner.
  std::map<std::pair<std::uint32_t, std::wstring>, std::size_t> owned;
  for (const ProcessRow& row : rows) {
    if (rowOwnedBy(row, RowOwner{row.session, row.userSid})) ++owned[{row.session, toLower(row.userSid)}];
  }
  for (const auto& [owner, count] : owned) {
    EXPECT_EQ(rows.ownedCount(RowOwner{owner.first, owner.second}), count) << owner.first;
  }
}

}  // namespace corvantis::test
