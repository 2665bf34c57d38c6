// The engine's records and the free functions around them: program keys and row grouping, row id
// bases, status figures, and the answer codes of the engine interface.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/process_row.h"
#include "engine/row_grouping.h"

namespace corvantis {
namespace {

// The strings come in by value and are moved into the row. Every other field keeps its default, so
// the rows in these tests differ only in id, hash and path.
ProcessRow row(std::uint64_t id, std::wstring sha256, std::wstring path) {
  ProcessRow r;
  r.id = id;
  r.sha256 = std::move(sha256);
  r.path = std::move(path);
  return r;
}

// Row 2 has no hash, but its path equals row 1's apart from case, so it takes the key H. Row 7 has
// neither hash nor path and falls back to its id. That makes two distinct keys for three rows.
TEST(RowGroupingTest, KeysGroupUnhashedRowsWithHashedRowsOfTheSamePath) {
  std::vector<ProcessRow> rows{row(1, L"H", L"C:\\A.exe"), row(2, L"", L"c:\\a.EXE"), row(7, L"", L"")};
  EXPECT_EQ(programKeys(rows), (std::vector<std::wstring>{L"H", L"H", L"row:7"}));
  EXPECT_EQ(countDistinctPrograms(rows), 2u);

  // Collapsing works in place: the first row of each program stays, in the old order, and
  // counts[i] belongs to rows[i]. Ids 1, 2, 7 become 1, 7 with counts 2 and 1.
  std::vector<std::int32_t> counts = collapseRowsByProgram(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[1].id, 7u);
  EXPECT_EQ(counts, (std::vector<std::int32_t>{2, 1}));
}

// A row's key is its own hash, else the hash of the first hashed row with the same path, else
// "path:" with the lowercased path, else "row:" with the id. The lending row may come later in the
// list: row 1 below takes H1 from row 2, while row 3 keeps its own H2.
TEST(RowGroupingTest, KeyCases) {
  struct Case {
    const char* what;
    std::vector<ProcessRow> rows;
    std::vector<std::wstring> keys;
    std::uint64_t distinct;
  } cases[] = {
      {"no hash, no hashed row of the path", {row(3, L"", L"C:\\Tools\\X.exe")}, {L"path:c:\\tools\\x.exe"}, 1},
      {"the first hashed row of a path lends its hash",
       {row(1, L"", L"C:\\a.exe"), row(2, L"H1", L"C:\\a.exe"), row(3, L"H2", L"C:\\A.exe")},
       {L"H1", L"H1", L"H2"},
       2},
      {"a hash without path lends nothing", {row(1, L"H", L""), row(2, L"", L"C:\\b.exe")}, {L"H", L"path:c:\\b.exe"}, 2},
      {"the same hash at two paths is one program",
       {row(1, L"H", L"C:\\a.exe"), row(2, L"H", L"D:\\b.exe")},
       {L"H", L"H"},
       1},
      {"rows without anything stay apart", {row(5, L"", L""), row(6, L"", L"")}, {L"row:5", L"row:6"}, 2},
      {"no rows", {}, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(programKeys(c.rows), c.keys);
    EXPECT_EQ(countDistinctPrograms(c.rows), c.distinct);
    // Collapsing shrinks its argument, so it gets a copy; the size of c.rows is still needed for
    // the sum below.
    std::vector<ProcessRow> collapsed = c.rows;
    std::vector<std::int32_t> counts = collapseRowsByProgram(collapsed);
    EXPECT_EQ(collapsed.size(), c.distinct);
    ASSERT_EQ(counts.size(), collapsed.size());
    std::int32_t total = 0;
    for (std::int32_t n : counts) total += n;
    // The counts must add up to the rows put in, so no row is lost or counted twice: keys H1, H1,
    // H2 give 2 + 1 = 3.
    EXPECT_EQ(static_cast<std::size_t>(total), c.rows.size());
  }
}

// The last base is remembered between calls, so these checks use lower bounds and differences
// instead of fixed values.
TEST(RowIdTest, BasesNeverRepeat) {
  // A clock before 2024 gives no time part: every engine still gets a base 65536 above the last.
  std::uint64_t first = takeRowIdBase(0);
  EXPECT_GE(first, 65536u);
  EXPECT_EQ(takeRowIdBase(0), first + 65536);

  // Two engines built in the same millisecond.
  const std::uint64_t now = nowFileTime();
  // Both calls get the same reading of the clock; two readings could fall in different
  // milliseconds, and the exact step of 65536 would no longer be certain.
  std::uint64_t a = takeRowIdBase(now);
  std::uint64_t b = takeRowIdBase(now);
  // File times count 100 ns units, so dividing by 10000 gives whole milliseconds, each worth 65536
  // ids: 3 ms past the start point gives 196608. It is a lower bound because an earlier call may
  // already have pushed the base higher.
  EXPECT_GE(a, (now - 133485408000000000ull) / 10000 * 65536);
  EXPECT_EQ(b, a + 65536);
  // A clock that went back still gives a larger base.
  EXPECT_GT(takeRowIdBase(now - 10000000), b);
}

// A figure without samples is -1, which keeps it apart from a measured 0. One status goes through
// all the calls, so each must set the figures anew.
TEST(EngineStatusTest, SampleFigures) {
  EngineStatus status;
  applySampleFigures(status, {}, {});
  EXPECT_EQ(status.lastDetectionMs, -1);
  EXPECT_EQ(status.meanDetectionMs, -1);
  EXPECT_EQ(status.minDetectionMs, -1);
  EXPECT_EQ(status.meanFreezeMs, -1);

  applySampleFigures(status, {3.5}, {});
  EXPECT_EQ(status.meanDetectionMs, 3.5);
  EXPECT_EQ(status.minDetectionMs, 3.5);
  EXPECT_EQ(status.meanFreezeMs, -1);

  // The detection mean is (4 + 2 + 6) / 3 = 4, and the smallest sample sits in the middle, so
  // taking the first or last would fail. The freeze mean is (1 + 2) / 2 = 1.5.
  applySampleFigures(status, {4, 2, 6}, {1, 2});
  EXPECT_EQ(status.meanDetectionMs, 4);
  EXPECT_EQ(status.minDetectionMs, 2);
  EXPECT_EQ(status.meanFreezeMs, 1.5);

  std::vector<double> window;
  // A full window drops its oldest sample for each new one, so after pushing 0 to 299 it ends in
  // 299. The checks need kSampleWindow to be at most 300; a larger one needs more pushes here.
  for (int i = 0; i < 300; ++i) pushSample(window, i, kSampleWindow);
  ASSERT_EQ(window.size(), kSampleWindow);
  EXPECT_EQ(window.front(), 300 - static_cast<double>(kSampleWindow));
  EXPECT_EQ(window.back(), 299);

  VirusTotalStatus vt;
  EXPECT_EQ(vt.hourlyUsed, -1);
  EXPECT_EQ(vt.monthlyAllowed, -1);
  EXPECT_EQ(vt.quotaTime, 0u);
  EXPECT_FALSE(vt.keyRejected || vt.quotaExhausted || vt.quotaFailed);
}

// The values differ from each other so that a mixed-up field shows. What the event does not carry
// keeps its default: not frozen, freezeMs -1, and an empty pathKey even though the image is set.
TEST(ProcessEventTest, CheckItemTakesTheEventFields) {
  ProcessEvent event;
  event.started = true;
  event.pid = 100;
  event.parentPid = 8;
  event.createTime = 42;
  event.image = L"C:\\x.exe";
  event.source = CaptureSource::poll;
  event.seenAt = 12.5;
  event.latencyMs = 3;
  CheckItem item = CheckItem::fromEvent(event);
  EXPECT_TRUE(item.started);
  EXPECT_EQ(item.pid, 100u);
  EXPECT_EQ(item.parentPid, 8u);
  EXPECT_EQ(item.createTime, 42u);
  EXPECT_EQ(item.image, L"C:\\x.exe");
  EXPECT_EQ(item.source, CaptureSource::poll);
  EXPECT_EQ(item.seenAt, 12.5);
  EXPECT_EQ(item.latencyMs, 3);
  EXPECT_FALSE(item.frozen);
  EXPECT_EQ(item.freezeMs, -1);
  EXPECT_TRUE(item.pathKey.empty());
  EXPECT_EQ(ProcessEvent{}.latencyMs, -1);
}

// Records which slot each call reached.
class RecordingEngine : public EngineApi {
 public:
  std::vector<std::pair<std::string, std::uint64_t>> calls;
  bool lastPermanent = false;
  bool lastTree = false;
  // Starts at a value no test passes, so an action that never arrived cannot look like a real one.
  std::uint8_t lastAction = 0xFF;

  // The queries and the other empty overrides record nothing; a code sent to one of them would
  // leave calls empty and fail the size check.
  bool isRunning() override { return false; }
  std::uint64_t revision() override { return 0; }
  std::vector<ProcessRow> processRows() override { return {}; }
  std::vector<AutorunRow> autorunRows() override { return {}; }
  EngineStatus status() override { return {}; }
  VirusTotalStatus virusTotalStatus() override { return {}; }
  void refreshVirusTotalQuota(bool) override {}
  void suspend(std::uint64_t id) override { calls.emplace_back("suspend", id); }
  void allowOnce(std::uint64_t id) override { calls.emplace_back("allowOnce", id); }
  void trust(std::uint64_t id) override { calls.emplace_back("trust", id); }
  void trustTree(std::uint64_t id) override { calls.emplace_back("trustTree", id); }
  void addToSuspendList(std::uint64_t id) override { calls.emplace_back("addToSuspendList", id); }
  void neutral(std::uint64_t id) override { calls.emplace_back("neutral", id); }
  void ignoreForSession(std::uint64_t id) override { calls.emplace_back("ignoreForSession", id); }
  void ignorePermanently(std::uint64_t id) override { calls.emplace_back("ignorePermanently", id); }
  void terminate(std::uint64_t id) override { calls.emplace_back("terminate", id); }
  // Keeps both flags, since two neighbouring bools can be swapped without a compile error.
  void ignoreParent(std::uint64_t id, bool permanent, bool tree) override {
    calls.emplace_back("ignoreParent", id);
    lastPermanent = permanent;
    lastTree = tree;
  }
  void allowForSession(std::uint64_t id) override { calls.emplace_back("allowForSession", id); }
  void trustAndReleaseCopies(std::uint64_t id) override { calls.emplace_back("trustAndReleaseCopies", id); }
  void terminateHeldCopies(std::uint64_t id) override { calls.emplace_back("terminateHeldCopies", id); }
  void trustParent(std::uint64_t id) override { calls.emplace_back("trustParent", id); }
  void block(std::uint64_t id) override { calls.emplace_back("block", id); }
  void blockParent(std::uint64_t id) override { calls.emplace_back("blockParent", id); }
  void clearActivity() override {}
  bool changeAutostart(std::uint64_t id, std::uint8_t action, std::wstring& message) override {
    calls.emplace_back("changeAutostart", id);
    lastAction = action;
    message = L"done";
    return true;
  }
  void prepareAutorunBatch(const std::vector<std::uint64_t>&, std::uint8_t) override {}
  void rescanAutoruns() override {}
};

// The position in byCode is the answer code, so the order of the names is the contract: a name put
// in the middle would shift every later code.
TEST(EngineApiTest, AnswerCodesReachTheirSlots) {
  const char* byCode[] = {"suspend",          "allowOnce",         "trust",           "addToSuspendList",
                          "neutral",          "ignoreForSession",  "ignorePermanently", "terminate",
                          "ignoreParent",     "allowForSession",   "trustAndReleaseCopies", "terminateHeldCopies",
                          "trustTree",        "trustParent",       "block",           "blockParent"};
  for (std::int32_t code = 0; code < 16; ++code) {
    // A new engine for each code makes a size of 1 mean exactly one call.
    RecordingEngine engine;
    ASSERT_TRUE(dispatchAnswer(engine, code, 1000 + code, true, false)) << code;
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].first, byCode[code]) << code;
    EXPECT_EQ(engine.calls[0].second, static_cast<std::uint64_t>(1000 + code));
  }
  RecordingEngine engine;
  // The flags differ, so passing them on in the wrong order fails both checks.
  dispatchAnswer(engine, static_cast<std::int32_t>(AnswerCode::ignoreParent), 5, false, true);
  EXPECT_FALSE(engine.lastPermanent);
  EXPECT_TRUE(engine.lastTree);

  // -1 and 16 lie just outside the valid codes 0 to 15; such a code returns false and reaches no
  // slot.
  for (std::int32_t unknown : {-1, 16, 99}) {
    RecordingEngine none;
    EXPECT_FALSE(dispatchAnswer(none, unknown, 1, false, false)) << unknown;
    EXPECT_TRUE(none.calls.empty());
  }
}

// RecordingEngine does not define deleteAutorun, so the base class's own runs and forwards to
// changeAutostart with action 2.
TEST(EngineApiTest, DeleteAutorunIsTheDeleteAction) {
  RecordingEngine engine;
  EngineApi& api = engine;
  api.deleteAutorun(77);
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0], (std::pair<std::string, std::uint64_t>{"changeAutostart", 77}));
  EXPECT_EQ(engine.lastAction, 2);
}

}  // namespace
}  // namespace corvantis
