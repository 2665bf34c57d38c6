/*
 * Exercises the short hold on file deletions: noteDelete holds one back, and a later flush records
 * it, places it before a newer creation, or drops it if the file is still there. A creation can
 * also claim a held deletion through takePendingDelete. The hooks connect the code under test to a
 * small event list, and both sides share one mutex. The fixture tests move a clock by hand and
 * flush themselves, while the last test runs the real loop on a thread in real time.
 */
#include "files/deferred_deletions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// One millisecond in the clock's units of 100 ns.
constexpr std::uint64_t kMs = 10000;

// The part of the monitor's event list the held deletions touch: kinds, paths and ids in order.
struct EventList {
  // An id is the event's place in the list plus 1. moveDeletedBefore finds events by that rule, so
  // a test that adds events itself has to keep to it.
  struct Event {
    std::uint64_t id;
    std::wstring kind;
    std::wstring path;
    std::uint32_t pid;
    std::uint64_t eventTime;
  };
  // Must be set before a hook runs. recordDeleted locks it and so cannot be called with it held;
  // the other two hooks touch the events without locking.
  std::mutex* lock = nullptr;
  std::vector<Event> events;

  // The hooks point back to this list, so it has to stay in place as long as they are used. With a
  // null clock no clock hook is set and real time applies.
  DeletionHooks hooks(std::uint64_t* clock) {
    DeletionHooks h;
    h.recordDeleted = [this](const std::wstring& path, std::uint32_t pid) {
      std::lock_guard<std::mutex> hold(*lock);
      events.push_back({events.size() + 1, L"Deleted", path, pid, 0});
    };
    // The newest event of the path decides. If that is a Deleted, the answer is no even when an
    // older Created exists, and id and time stay untouched.
    h.newestCreated = [this](const std::wstring& key, std::uint64_t& id, std::uint64_t& time) {
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (toLower(it->path) != key) continue;
        if (it->kind != L"Created") return false;
        id = it->id;
        time = it->eventTime;
        return true;
      }
      return false;
    };
    // Swaps the creation with the newest Deleted of that path after it, then swaps the ids back so
    // that they stay in order. From 1 Created, 2 Deleted it makes 1 Deleted, 2 Created.
    h.moveDeletedBefore = [this](const std::wstring& key, std::uint64_t id) {
      Event& created = events[id - 1];
      for (auto it = events.rbegin(); it != events.rend() && it->id != id; ++it) {
        if (it->kind == L"Deleted" && toLower(it->path) == key) {
          std::swap(created, *it);
          std::swap(created.id, it->id);
          return;
        }
      }
    };
    if (clock) h.clock = [clock] { return *clock; };
    return h;
  }
  std::vector<std::wstring> kinds() const {
    std::vector<std::wstring> out;
    for (const auto& e : events) out.push_back(e.kind + L" " + std::to_wstring(e.pid));
    return out;
  }
};

class DeferredDeletionsTest : public ::testing::Test {
 protected:
  // The comma expression sets the list's lock before the hooks are handed over. It relies on
  // deletions_ being declared last, after the mutex, clock and list it uses.
  DeferredDeletionsTest() : deletions_(lock_, (list_.lock = &lock_, list_.hooks(&now_))) {}

  // Time counts from start_, not from the previous call, so 249 and then 250 are one millisecond
  // apart.
  std::vector<std::wstring> kindsAfterFlushAt(std::uint64_t elapsedMs) {
    now_ = start_ + elapsedMs * kMs;
    deletions_.flushPendingDeletes();
    return list_.kinds();
  }

  test::ScopedDataDir data_;
  test::TempFolder folder_;
  std::mutex lock_;
  std::uint64_t start_ = 133000000000000000ull;
  std::uint64_t now_ = start_;
  EventList list_;
  DeferredDeletions deletions_;
};

using Kinds = std::vector<std::wstring>;

// A path whose folder does not exist, or where a folder now stands, counts as a file that is gone.
// The deletion is held at 249 ms, recorded at 250 ms and not recorded again at 600 ms.
TEST_F(DeferredDeletionsTest, AGoneFileIsRecordedAfterTheWait) {
  const std::wstring missingFolder = folder_.child(L"no-such-folder\\a.txt");
  const std::wstring nowFolder = folder_.child(L"became-folder");
  ASSERT_TRUE(CreateDirectoryW(nowFolder.c_str(), nullptr));
  for (const std::wstring& path : {folder_.child(L"gone.txt"), missingFolder, nowFolder}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    list_.events.clear();
    now_ = start_;
    deletions_.noteDelete(path, 42, 1000);
    EXPECT_EQ(kindsAfterFlushAt(249), Kinds{});
    EXPECT_EQ(kindsAfterFlushAt(250), Kinds{L"Deleted 42"});
    EXPECT_EQ(kindsAfterFlushAt(600), Kinds{L"Deleted 42"});
    EXPECT_EQ(deletions_.pendingCount(), 0u);
  }
}

// The file exists, but its creation at 2000 is later than the deletion at 1000, so the deletion
// was real. It is added behind the creation and then moved in front of it.
TEST_F(DeferredDeletionsTest, AFileCreatedAgainAfterTheDeletionGetsTheDeletedBeforeIt) {
  const std::wstring path = folder_.child(L"Doc.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "new"));
  deletions_.noteDelete(path, 7, 1000);
  list_.events.push_back({1, L"Created", toLower(path), 8, 2000});  // the plain create came first
  EXPECT_EQ(kindsAfterFlushAt(300), (Kinds{L"Deleted 7", L"Created 8"}));
  EXPECT_EQ(list_.events[0].id, 1u);  // each place keeps its id
  EXPECT_EQ(deletions_.pendingCount(), 0u);
}

// In these cases the times cannot show that the file was deleted and then made again: the creation
// is older, or one time is 0. The deletion stays held at 4900 ms and is given up at 5000 ms
// without an event.
TEST_F(DeferredDeletionsTest, AFileStillThereIsCheckedForFiveSecondsThenDropped) {
  const std::wstring path = folder_.child(L"kept.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "still here"));
  const struct {
    const char* name;
    std::uint64_t deletionTime;
    std::uint64_t createdTime;
  } cases[] = {
      {"created before the deletion", 3000, 2000},
      {"deletion without a time", 0, 2000},
      {"created without a time", 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list_.events = {{1, L"Created", path, 8, c.createdTime}};
    now_ = start_;
    deletions_.noteDelete(path, 7, c.deletionTime);
    EXPECT_EQ(kindsAfterFlushAt(300), Kinds{L"Created 8"});
    EXPECT_EQ(kindsAfterFlushAt(4900), Kinds{L"Created 8"});
    EXPECT_EQ(deletions_.pendingCount(), 1u);
    EXPECT_EQ(kindsAfterFlushAt(5000), Kinds{L"Created 8"});
    EXPECT_EQ(deletions_.pendingCount(), 0u);
  }
}

// Paths match regardless of case, and each take removes one deletion, oldest first. The step of 1
// ms gives the two different ages.
TEST_F(DeferredDeletionsTest, ACreationTakesTheOldestPendingDeletion) {
  const std::wstring path = folder_.child(L"Save.txt");
  deletions_.noteDelete(path, 1, 10);
  now_ += kMs;
  deletions_.noteDelete(toLower(path), 2, 20);
  std::uint32_t pid = 0;
  EXPECT_TRUE(deletions_.takePendingDelete(path, pid));
  EXPECT_EQ(pid, 1u);
  EXPECT_TRUE(deletions_.takePendingDelete(path, pid));
  EXPECT_EQ(pid, 2u);
  EXPECT_FALSE(deletions_.takePendingDelete(path, pid));
  EXPECT_EQ(kindsAfterFlushAt(1000), Kinds{});  // nothing left for the loop
}

TEST_F(DeferredDeletionsTest, PathsOffADriveAreRecordedAtOnceAndOverflowEmptiesTheHold) {
  deletions_.noteDelete(L"\\\\server\\share\\a.txt", 5, 10);
  EXPECT_EQ(list_.kinds(), Kinds{L"Deleted 5"});
  EXPECT_EQ(deletions_.pendingCount(), 0u);

  // Makes kMaxPending + 2 calls with different paths. A single one is left, so overflow clears the
  // whole hold and not just its oldest entry.
  for (std::size_t i = 0; i <= DeferredDeletions::kMaxPending + 1; ++i) {
    deletions_.noteDelete(L"C:\\x\\" + std::to_wstring(i), 1, 0);
  }
  EXPECT_EQ(deletions_.pendingCount(), 1u);
}

TEST(DeferredDeletionsLoopTest, RecordsAGoneFileSoonAndStopsWhenWoken) {
  test::ScopedDataDir data;
  test::TempFolder folder;
  std::mutex lock;
  EventList list;
  list.lock = &lock;
  DeletionHooks hooks = list.hooks(nullptr);
  std::atomic<int> unpinRetries{0};
  hooks.retryUnpins = [&] { ++unpinRetries; };
  DeferredDeletions deletions(lock, hooks);
  std::atomic<bool> running{true};
  std::condition_variable wake;

  std::thread loop([&] { deletions.pendingDeleteLoop(running, wake); });
  auto started = std::chrono::steady_clock::now();
  deletions.noteDelete(folder.child(L"gone.txt"), 9, 1);
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
    // Sleeps before taking the lock, so the loop's thread can get it to record the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> hold(lock);
    recorded = !list.events.empty();
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(recorded);
  // The hold is 250 ms; the bound sits slightly lower to leave room for coarse timers.
  EXPECT_GE(took, std::chrono::milliseconds(240));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(unpinRetries.load(), 1);

  auto stopping = std::chrono::steady_clock::now();
  {
    // The flag changes and the wake-up goes out with the mutex held, so neither can slip between a
    // check of the flag and a wait made under that mutex.
    std::lock_guard<std::mutex> hold(lock);
    running = false;
    wake.notify_all();
  }
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
  EXPECT_EQ(list.kinds(), Kinds{L"Deleted 9"});
}

}  // namespace
}  // namespace corvantis
