/*
 * Checks the window's copy of the recorded file changes, first the pure list and status functions,
 * then RemoteFiles over a link to a fake service. A sync asks for the changes after the service's
 * number in since, merges the batches it gets and raises a sequence of the window's own when
 * something changed. The page asks with that own sequence, so the two numbers must not be mixed
 * up. The fixture answers from a queue that a test fills before it calls sync().
 */
#include "app/remote_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fake_service.h"
#include "core/log.h"
#include "service/pipe_test_support.h"

namespace corvantis {
namespace {

using pipe::testing_support::testPipeName;
using proto::Request;

bool logged(const std::wstring& text) {
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text == text) return true;
  }
  return false;
}

// Without a path the event gets one made from its id, C:\f7 for id 7, so events stay
// distinguishable without naming paths in the tests.
FileEvent event(std::uint64_t id, const std::wstring& path = L"") {
  FileEvent e;
  e.id = id;
  e.path = path.empty() ? L"C:\\f" + std::to_wstring(id) : path;
  return e;
}

std::vector<std::uint64_t> ids(const std::vector<FileEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const FileEvent& e : events) out.push_back(e.id);
  return out;
}

FileChanges batch(std::vector<FileEvent> events, std::uint64_t firstId, bool reset = false) {
  FileChanges changes;
  changes.firstId = firstId;
  changes.reset = reset;
  changes.events = std::move(events);
  return changes;
}

TEST(FileEventListTest, BatchesAreAppendedMergedAndTrimmed) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> before;
    FileChanges changes;
    std::vector<std::uint64_t> after;
  };
  // firstId is the oldest id still kept: with 3, the list 1, 2, 3, 4 shrinks to 3, 4, and with 50
  // nothing of 1, 2 is left. A reset empties the list before the batch goes in, so old and new
  // events do not mix.
  const Case cases[] = {
      {"newer ids are appended", {1, 2}, batch({event(3), event(4)}, 1), {1, 2, 3, 4}},
      {"into an empty list", {}, batch({event(7)}, 7), {7}},
      {"interleaved ids are merged", {1, 4, 6}, batch({event(2), event(5), event(8)}, 1), {1, 2, 4, 5, 6, 8}},
      {"a reset empties first, even without events", {1, 2, 3}, batch({}, 0, true), {}},
      {"a reset with events", {1, 2, 3}, batch({event(9)}, 9, true), {9}},
      {"older ids than the oldest kept go", {1, 2, 3, 4}, batch({}, 3), {3, 4}},
      {"an oldest kept id beyond every id empties the list", {1, 2}, batch({}, 50), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEvent> list;
    for (std::uint64_t id : c.before) list.push_back(event(id));
    FileEventList::applyChanges(list, c.changes);
    EXPECT_EQ(ids(list), c.after);
  }
  // A repeated id replaces the event where it stands.
  std::vector<FileEvent> list = {event(1), event(2, L"C:\\old"), event(3)};
  FileEventList::applyChanges(list, batch({event(2, L"C:\\new")}, 1));
  ASSERT_EQ(ids(list), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(list[1].path, L"C:\\new");
}

TEST(FileEventListTest, SameStatusComparesCountersAndTheNewestEvents) {
  FileStatus a;
  a.eventCount = 3;
  a.latest = {event(5)};
  FileStatus b = a;
  EXPECT_TRUE(sameFileStatus(a, b));
  b.latest[0].archivedCopy = L"C:\\archive\\x";
  EXPECT_FALSE(sameFileStatus(a, b));
  b = a;
  b.latest[0].process = L"other.exe";  // not compared
  EXPECT_TRUE(sameFileStatus(a, b));
  // The other process name from the step before is still in b, but it does not count, so the
  // difference found here comes from this counter.
  b.unsignedPrograms = 1;
  EXPECT_FALSE(sameFileStatus(a, b));
  b = a;
  b.eventsLost = 4;
  EXPECT_FALSE(sameFileStatus(a, b)) << "a loss of the kernel trace is news for the window";
  b = a;
  b.buffersLost = 1;
  EXPECT_FALSE(sameFileStatus(a, b));
}

// The service's answers to request 6, one after the other.
struct FilesFixture : ::testing::Test {
  // The handler reads replies and clearRefusal, which are declared after files. It is set in the
  // body of the constructor, when all members already exist.
  FilesFixture() : service(testPipeName()), files(link) {
    EXPECT_TRUE(service.startAndConnect(link));
    service.answer([this](std::uint32_t kind, proto::Reader&) {
      if (kind == static_cast<std::uint32_t>(Request::FilesClear) && !clearRefusal.empty()) {
        return proto::errorReply(clearRefusal);
      }
      // With the queue used up the service answers success without a payload, so a test has to
      // queue as many replies as the sync will fetch.
      if (kind != static_cast<std::uint32_t>(Request::FileChanges) || replies.empty()) return proto::success();
      proto::Bytes payload;
      proto::writeFileChanges(payload, replies.front());
      replies.erase(replies.begin());
      return proto::success(payload);
    });
    service.forget();
  }
  // The event count is 10 whatever the ids are, so two replies made here have equal statuses and a
  // test can vary the events alone. firstId 1 keeps the trimming out of the way.
  static proto::FilesReply reply(std::uint64_t sequence, std::vector<std::uint64_t> eventIds, bool more) {
    proto::FilesReply r;
    r.sequence = sequence;
    r.kernelTracing = true;
    r.hasChanges = !eventIds.empty();
    r.status.eventCount = 10;
    r.firstId = 1;
    r.more = more;
    for (std::uint64_t id : eventIds) r.events.push_back(event(id));
    return r;
  }
  std::vector<std::pair<std::uint64_t, bool>> asked() {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const proto::Bytes& payload : service.payloadsOf(Request::FileChanges)) {
      proto::Reader reader(payload);
      const std::uint64_t since = reader.readU64();
      out.emplace_back(since, reader.readBool());
    }
    return out;
  }

  test::FakeService service;
  ServiceLink link;
  RemoteFiles files;
  std::vector<proto::FilesReply> replies;
  std::wstring clearRefusal;  // the service's answer to request 16; empty: cleared
};

// The first reply says there is more, so the same sync asks again from its sequence: 0, then 5,
// which leaves since at 8. The window's own sequence moves once for both batches, and the flag
// given to sync() goes out with both requests.
TEST_F(FilesFixture, ASyncFollowsMoreBatchesAndCountsOnce) {
  replies = {reply(5, {1, 2}, true), reply(8, {3}, false)};
  ASSERT_TRUE(files.sync(true));
  EXPECT_EQ(ids(files.events()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(files.sequence(), 1u);
  EXPECT_EQ(files.since, 8u);
  EXPECT_TRUE(files.kernelTracingActive());
  EXPECT_EQ(files.status().eventCount, 10u);
  EXPECT_EQ(asked(), (std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {5, true}}));
}

TEST_F(FilesFixture, AnUnchangedStatusWithoutChangesKeepsTheSequence) {
  replies = {reply(5, {1}, false)};
  ASSERT_TRUE(files.sync(true));
  proto::FilesReply quiet = reply(5, {}, false);
  quiet.kernelTracing = false;
  replies = {quiet};
  ASSERT_TRUE(files.sync(false));
  EXPECT_EQ(files.sequence(), 1u);
  EXPECT_FALSE(files.kernelTracingActive()) << "the flag is taken over all the same";
  EXPECT_EQ(asked().back(), std::make_pair(std::uint64_t{5}, false));
}

TEST_F(FilesFixture, TheWindowsOwnSequenceTellsThePageToRebuild) {
  replies = {reply(5, {1, 2}, false)};
  ASSERT_TRUE(files.sync(true));
  const FileChanges none = files.changesSince(files.sequence(), 10);
  EXPECT_FALSE(none.reset);
  EXPECT_TRUE(none.events.empty());
  // A page that starts at 0 gets the whole list marked as a reset. The limit of 1 does not cut it,
  // since a page that rebuilds from part of the list would miss the rest.
  const FileChanges whole = files.changesSince(0, 1);
  EXPECT_TRUE(whole.reset);
  EXPECT_EQ(ids(whole.events), (std::vector<std::uint64_t>{1, 2})) << "no limit applies";
  EXPECT_EQ(whole.firstId, 1u);
  EXPECT_EQ(whole.sequence, files.sequence());
}

TEST_F(FilesFixture, AClearEmptiesTheCacheOnlyWhenTheServiceCleared) {
  replies = {reply(5, {1, 2}, false)};
  ASSERT_TRUE(files.sync(true));
  clearRefusal = L"Wrong password.";
  EXPECT_FALSE(files.clear());
  EXPECT_EQ(ids(files.events()), (std::vector<std::uint64_t>{1, 2})) << "nothing was cleared";
  EXPECT_EQ(files.status().eventCount, 10u);
  EXPECT_EQ(files.sequence(), 1u);
  EXPECT_TRUE(logged(L"Files: the recorded file changes were not cleared (Wrong password.)."));
  clearRefusal.clear();
  EXPECT_TRUE(files.clear());
  EXPECT_TRUE(files.events().empty());
  EXPECT_EQ(files.status().eventCount, 0u);
  // The accepted clear counts as a change, from 1 to 2, while the refused one before it left the
  // number alone; otherwise the page would rebuild for nothing.
  EXPECT_EQ(files.sequence(), 2u);
  const auto sent = service.payloadsOf(Request::FilesClear);
  ASSERT_EQ(sent.size(), 2u);
  proto::Reader reader(sent[1]);
  EXPECT_EQ(reader.readText(), L"") << "the link's current password goes along";
  // The window's own sender is used when there is one.
  std::vector<proto::Bytes> handed;
  // The sender gets the bare request and returns whether the service cleared. Returning false here
  // must leave the sequence at 2, just as a refusal does.
  files.sendClear = [&](const proto::Bytes& request, std::wstring& reason) {
    handed.push_back(request);
    reason = L"the watchdog password was not given";
    return false;
  };
  EXPECT_FALSE(files.clear());
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], proto::begin(static_cast<std::uint32_t>(Request::FilesClear))) << "no password in it";
  EXPECT_EQ(files.sequence(), 2u);
}

TEST_F(FilesFixture, ResetStartsAgainAndAFailedSyncChangesNothing) {
  replies = {reply(5, {1, 2}, false)};
  ASSERT_TRUE(files.sync(true));
  service.stop();
  EXPECT_FALSE(files.sync(true));
  EXPECT_EQ(files.sequence(), 1u) << "a failed sync changes nothing";
  // The service's number goes back to 0, so the next sync asks for everything, but the window's
  // own sequence goes on to 2: the page must see a change to drop its rows.
  files.reset();
  EXPECT_EQ(files.since, 0u);
  EXPECT_TRUE(files.events().empty());
  EXPECT_EQ(files.sequence(), 2u);
}

}  // namespace
}  // namespace corvantis
