/*
 * Runs the window's engine against a fake service on a named pipe: RemoteEngine sends requests
 * through a ServiceLink, a handler given to service.answer() builds the replies, and the tests
 * compare the engine's state with the recorded payloads. The first tests follow snapshots, where
 * the revisions sent with a request decide which lists come back. Later ones read the fields of
 * answers and passwords, then the round in which a refused action is tried again with an approved
 * token. The fixture connects before a test body runs.
 */
#include "app/remote_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fake_service.h"
#include "core/log.h"
#include "engine/activity_rows.h"
#include "service/pipe_test_support.h"
#include "service/request_test_double.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using pipe::testing_support::testPipeName;
using proto::Request;

ProcessRow rowWithId(std::uint64_t id) {
  ProcessRow row;
  row.id = id;
  row.name = L"p" + std::to_wstring(id) + L".exe";
  return row;
}

// The order of the members matters: engine is built on link, so link is declared first and
// destroyed after it. The constructor checks with EXPECT_TRUE because the ASSERT macros return
// from their function and cannot stand in a constructor.
struct EngineFixture : ::testing::Test {
  EngineFixture() : service(testPipeName()), engine(link) {
    EXPECT_TRUE(service.startAndConnect(link));
    engine.passwordSource = [] { return std::wstring(L"pw"); };
    service.forget();
  }

  // Answers the snapshot request with these lists (each only when the window's revision differs).
  void serveSnapshots(std::uint64_t processRevision, std::vector<ProcessRow> rows, std::uint64_t autorunRevision,
                      std::vector<AutorunRow> autoruns) {
    // Captured by value because the handler runs during later sync() calls, when the parameters of
    // this function are gone.
    service.answer([=](std::uint32_t kind, proto::Reader& request) {
      if (kind != static_cast<std::uint32_t>(Request::Snapshot)) return proto::success();
      proto::Snapshot snapshot;
      snapshot.processRevision = processRevision;
      // The request holds the process revision first and the autorun revision second, so the two
      // reads must keep this order. With the service at 10, a request with 10 gets no rows and one
      // with 0 gets the list.
      snapshot.processRowsChanged = request.readU64() != processRevision;
      if (snapshot.processRowsChanged) snapshot.processRows = rows;
      snapshot.autorunRevision = autorunRevision;
      snapshot.autorunRowsChanged = request.readU64() != autorunRevision;
      if (snapshot.autorunRowsChanged) snapshot.autorunRows = autoruns;
      snapshot.status.checks = 41;
      snapshot.virusTotal.requests = 3;
      snapshot.running = true;
      proto::Bytes payload;
      proto::writeSnapshot(payload, snapshot);
      return proto::success(payload);
    });
  }

  // The revisions the window sent with each snapshot request.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> askedRevisions() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const proto::Bytes& payload : service.payloadsOf(Request::Snapshot)) {
      proto::Reader reader(payload);
      // Read in a statement of its own: C++ leaves open the order in which the arguments of one
      // call are evaluated, so two reads inside emplace_back could come out swapped.
      const std::uint64_t process = reader.readU64();
      out.emplace_back(process, reader.readU64());
    }
    return out;
  }

  test::FakeService service;
  ServiceLink link;
  RemoteEngine engine;
};

// The revision counts changed lists, not syncs: two lists on the first sync give 2, equal
// revisions leave it at 2, the reset makes it 3, and the sync after that adds two more for 5.
TEST_F(EngineFixture, SyncMovesTheRevisionOnlyForChangedLists) {
  AutorunRow autorun;
  autorun.id = 5;
  serveSnapshots(10, {rowWithId(1), rowWithId(2)}, 20, {autorun});
  ASSERT_TRUE(engine.sync());
  EXPECT_EQ(engine.revision(), 2u) << "both lists changed";
  EXPECT_EQ(engine.processRows().size(), 2u);
  EXPECT_EQ(engine.autorunRows().size(), 1u);
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(engine.status().checks, 41u);

  // The lists are empty on purpose: the engine asks with 10 and 20, both flags come back false,
  // and it must keep its two rows instead of taking over an empty list.
  serveSnapshots(10, {}, 20, {});
  ASSERT_TRUE(engine.sync());
  EXPECT_EQ(engine.revision(), 2u) << "nothing changed";
  EXPECT_EQ(engine.processRows().size(), 2u);

  engine.reset();
  EXPECT_EQ(engine.revision(), 3u);
  EXPECT_TRUE(engine.processRows().empty());
  EXPECT_EQ(engine.status().meanDetectionMs, -1.0);
  EXPECT_EQ(engine.virusTotalStatus().dailyUsed, -1);
  serveSnapshots(11, {rowWithId(3)}, 20, {});
  ASSERT_TRUE(engine.sync());
  // The autorun list counts here although the service is still at 20 and has no rows for it: after
  // the reset the engine asks with 0, so the list is reported as changed.
  EXPECT_EQ(engine.revision(), 5u);
  const auto asked = askedRevisions();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(asked[1], std::make_pair(std::uint64_t{10}, std::uint64_t{20}));
  EXPECT_EQ(asked[2], std::make_pair(std::uint64_t{0}, std::uint64_t{0})) << "after the reset";
}

// The service's side for real: the request dispatcher over an engine whose rows number their
// changes, so the test sees what a connected window fetches after a change.
struct ChangingRowsEngine : test::RecordingEngine {
  using RecordingEngine::RecordingEngine;
  ActivityRows list;
  std::vector<ProcessRow> processRows() override { return list.all(); }
  RowChanges processRowChanges(std::uint64_t since) override { return list.changesSince(since); }
};

// Follows a change over the whole way: the test edits the rows of the host's engine,
// dispatchRequest encodes the reply, and the remote engine brings its own list up to date from it.
TEST_F(EngineFixture, ASyncAfterAChangeFetchesOnlyTheChangedRows) {
  test::ScopedDataDir dataDir;
  struct Host : test::RecordingHost {
    using RecordingHost::RecordingHost;
    ChangingRowsEngine rowsEngine{calls};
    EngineApi& engine() override { return rowsEngine; }
  } host(dataDir.path());
  PasswordGuard guard;
  Approvals approvals;
  RequestContext context{host, guard, approvals};
  pipe::ClientInfo admin{4242, 1, L"S-1-5-21-1-2-3-500", true, true};
  std::vector<std::size_t> rowsSent;
  service.answer([&](std::uint32_t kind, proto::Reader& payload) {
    // The handler gets the kind and a reader for the rest, while dispatchRequest takes a whole
    // request. So the start is built again with begin() and the unread bytes are appended.
    proto::Bytes request = proto::begin(kind);
    request.append(payload.cursor, payload.remaining());
    proto::Bytes reply = dispatchRequest(context, admin, request);
    proto::Reader reader;
    std::wstring reason;
    // Counted in the encoded reply, not in the engine's list: a full resend would leave the same
    // list at the end and go unnoticed.
    if (kind == static_cast<std::uint32_t>(Request::Snapshot) && proto::readReply(reply, reader, reason)) {
      rowsSent.push_back(proto::readSnapshot(reader).processRows.size());
    }
    return reply;
  });
  ActivityRows& rows = host.rowsEngine.list;
  for (std::uint64_t id = 1; id <= 300; ++id) rows.add(rowWithId(id));
  ASSERT_TRUE(engine.sync());
  // What the window's list reads of the remote engine: first everything, then the changes.
  RowChanges seen = engine.processRowChanges(0);
  EXPECT_TRUE(seen.whole);
  EXPECT_EQ(seen.rows.size(), 300u);

  // An edit, an addition and a removal: the list holds 300 rows again afterwards, so comparing
  // sizes would prove nothing, and the contents are compared below.
  rows.edit(7)->status = ProcessStatus::Suspended;
  rows.add(rowWithId(301));
  rows.removeIf([](const ProcessRow& row) { return row.id == 1; });
  ++host.rowsEngine.rev;
  ASSERT_TRUE(engine.sync());
  ASSERT_EQ(rowsSent.size(), 2u);
  EXPECT_EQ(rowsSent[0], 300u);
  // The removed row 1 is not counted here: it reaches the window as an id, seen below in
  // seen.removed.
  EXPECT_EQ(rowsSent[1], 2u) << "the changed row and the new one";
  EXPECT_EQ(engine.processRows(), rows.all());
  seen = engine.processRowChanges(seen.through);
  EXPECT_FALSE(seen.whole);
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.rows[0].id, 7u);
  EXPECT_EQ(seen.rows[1].id, 301u);
  EXPECT_EQ(seen.removed, std::vector<std::uint64_t>{1});

  // Nothing changed: no rows; after a reset (a new connection) everything again.
  ASSERT_TRUE(engine.sync());
  // The reset forgets the rows on the window's side alone. The service still has its 300, and they
  // arrive in full as entry 3, after the 0 of the sync without a change.
  engine.reset();
  ++host.rowsEngine.rev;
  ASSERT_TRUE(engine.sync());
  ASSERT_EQ(rowsSent.size(), 4u);
  EXPECT_EQ(rowsSent[2], 0u);
  EXPECT_EQ(rowsSent[3], 300u);
  EXPECT_EQ(engine.processRows(), rows.all());
}

// The reply is a success whose payload ends after one number. Had the 99 been taken over before
// the rest was read, processRevision would no longer be 10 and the next request would name a
// revision whose rows never arrived.
TEST_F(EngineFixture, AnUnreadableSnapshotChangesNothing) {
  serveSnapshots(10, {rowWithId(1)}, 20, {});
  ASSERT_TRUE(engine.sync());
  const std::uint64_t revision = engine.revision();
  service.answer([](std::uint32_t, proto::Reader&) {
    proto::Bytes payload;
    proto::writeU64(payload, 99);  // cut short after the first field
    return proto::success(payload);
  });
  EXPECT_FALSE(engine.sync());
  EXPECT_EQ(engine.revision(), revision);
  EXPECT_EQ(engine.processRows().size(), 1u);
  EXPECT_EQ(engine.processRevision, 10u);
}

TEST_F(EngineFixture, AnswersCarryTheirCodeAndThePasswordOnlyWhereTheyLoosen) {
  struct Case {
    const char* name;
    void (*answer)(EngineApi&, std::uint64_t);
    std::uint8_t code;
    bool password;
  };
  // Code 8 is absent because its call takes two flags and does not fit the function pointer; it is
  // sent on its own after the loop. Together they cover the codes 0 to 15.
  const Case cases[] = {
      {"suspend", [](EngineApi& e, std::uint64_t id) { e.suspend(id); }, 0, false},
      {"allow once", [](EngineApi& e, std::uint64_t id) { e.allowOnce(id); }, 1, true},
      {"trust", [](EngineApi& e, std::uint64_t id) { e.trust(id); }, 2, true},
      {"trust tree", [](EngineApi& e, std::uint64_t id) { e.trustTree(id); }, 12, true},
      {"suspend list", [](EngineApi& e, std::uint64_t id) { e.addToSuspendList(id); }, 3, false},
      {"neutral", [](EngineApi& e, std::uint64_t id) { e.neutral(id); }, 4, true},
      {"ignore for session", [](EngineApi& e, std::uint64_t id) { e.ignoreForSession(id); }, 5, true},
      {"ignore permanently", [](EngineApi& e, std::uint64_t id) { e.ignorePermanently(id); }, 6, true},
      {"terminate", [](EngineApi& e, std::uint64_t id) { e.terminate(id); }, 7, false},
      {"allow for session", [](EngineApi& e, std::uint64_t id) { e.allowForSession(id); }, 9, true},
      {"trust and release copies", [](EngineApi& e, std::uint64_t id) { e.trustAndReleaseCopies(id); }, 10, true},
      {"terminate held copies", [](EngineApi& e, std::uint64_t id) { e.terminateHeldCopies(id); }, 11, false},
      {"trust parent", [](EngineApi& e, std::uint64_t id) { e.trustParent(id); }, 13, true},
      {"block", [](EngineApi& e, std::uint64_t id) { e.block(id); }, 14, false},
      {"block parent", [](EngineApi& e, std::uint64_t id) { e.blockParent(id); }, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.forget();
    c.answer(engine, 4711);
    const auto payloads = service.payloadsOf(Request::Answer);
    ASSERT_EQ(payloads.size(), 1u);
    proto::Reader reader(payloads[0]);
    EXPECT_EQ(reader.readU8(), c.code);
    EXPECT_EQ(reader.readU64(), 4711u);
    EXPECT_FALSE(reader.readBool());
    EXPECT_FALSE(reader.readBool());
    // The password source returns pw throughout the loop, so an empty text shows that the engine
    // held the password back for this action.
    EXPECT_EQ(reader.readText(), c.password ? L"pw" : L"");
    EXPECT_TRUE(reader.complete());
  }
  service.forget();
  // The first argument is the row id, which here equals the action code, so both reads expect 8.
  // The true arrives as the first flag, the false as the second.
  engine.ignoreParent(8, true, false);
  proto::Reader reader(service.payloadOf(Request::Answer));
  EXPECT_EQ(reader.readU8(), 8);
  EXPECT_EQ(reader.readU64(), 8u);
  EXPECT_TRUE(reader.readBool());
  EXPECT_FALSE(reader.readBool());
  EXPECT_EQ(reader.readText(), L"pw");
}

TEST_F(EngineFixture, ARefusedAnswerIsLoggedAndShownAndALostLinkIsNot) {
  service.answer([](std::uint32_t, proto::Reader&) { return proto::errorReply(L"Wrong password."); });
  std::vector<std::wstring> shown;
  engine.onRefused = [&shown](const std::wstring& reason) { shown.push_back(reason); };
  // The log instance is shared by the whole test program, so the counter is compared with its
  // value before the call.
  const std::uint64_t before = Log::instance().changes.load();
  engine.allowOnce(3);
  ASSERT_EQ(shown, std::vector<std::wstring>{L"Wrong password."});
  EXPECT_GT(Log::instance().changes.load(), before);
  const auto lines = Log::instance().snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, L"The Corvantis service refused the action: Wrong password.");
  EXPECT_EQ(lines.back().level, Level::Warning);

  service.stop();
  engine.allowOnce(3);
  EXPECT_EQ(shown.size(), 1u) << "a broken link is announced by the link, not shown here";
}

TEST_F(EngineFixture, ClearingEmptiesTheListWhateverTheServiceSays) {
  serveSnapshots(10, {rowWithId(1)}, 20, {});
  ASSERT_TRUE(engine.sync());
  const std::uint64_t revision = engine.revision();
  service.stop();
  engine.clearActivity();
  EXPECT_TRUE(engine.processRows().empty());
  EXPECT_EQ(engine.revision(), revision + 1);
}

TEST_F(EngineFixture, RequestsWhosePasswordIsOptionalCarryOneOnlyWhenThereIsOne) {
  struct Case {
    Request kind;
    std::function<void()> send;
  };
  const Case cases[] = {
      {Request::ClearActivity, [&] { engine.clearActivity(); }},
      {Request::RescanAutoruns, [&] { engine.rescanAutoruns(); }},
  };
  for (const Case& c : cases) {
    // With pw the payload is one text. With the empty password there must be no field at all, so
    // the reader has to be complete before anything is read from it.
    for (const wchar_t* password : {L"pw", L""}) {
      SCOPED_TRACE(static_cast<int>(c.kind));
      engine.passwordSource = [password] { return std::wstring(password); };
      service.forget();
      c.send();
      ASSERT_EQ(service.payloadsOf(c.kind).size(), 1u);
      proto::Reader reader(service.payloadOf(c.kind));
      if (*password != L'\0') EXPECT_EQ(reader.readText(), password);
      EXPECT_TRUE(reader.complete()) << "an empty password would count as a wrong guess";
    }
  }
}

// The service wants an approval for every row until the token it handed out is approved.
struct ApprovalFixture : EngineFixture {
  // Sets up a small approval service: it hands out tok1, tok2 and so on, and accepts an autorun
  // action only with the token approved last. The authorizer plays the person who is asked, with
  // grant as the answer.
  ApprovalFixture() {
    service.answer([this](std::uint32_t kind, proto::Reader& request) {
      if (kind == static_cast<std::uint32_t>(Request::RequestApproval)) {
        proto::Bytes payload;
        proto::writeText(payload, L"tok" + std::to_wstring(++tokens));
        return proto::success(payload);
      }
      if (kind != static_cast<std::uint32_t>(Request::AutorunAction)) return proto::success();
      const std::uint64_t row = request.readU64();
      request.readU8();
      request.readText();
      const std::wstring token = request.readText();
      // The check for an empty token is needed: approved is empty until the first approval, so an
      // empty token would equal it and pass.
      if (token.empty() || token != approved) return proto::errorReply(L"Administrator approval needed.");
      proto::Bytes payload;
      proto::writeBool(payload, true);
      proto::writeText(payload, L"Row " + std::to_wstring(row) + L" switched off.");
      return proto::success(payload);
    });
    engine.authorizer = [this](const std::wstring& token) {
      ++approvalRuns;
      if (!grant) return false;
      approved = token;
      return true;
    };
  }
  int tokens = 0;
  int approvalRuns = 0;
  bool grant = true;
  std::wstring approved;
};

TEST_F(ApprovalFixture, OneApprovalCoversTheWholeBatch) {
  engine.prepareAutorunBatch({31, 32, 33}, 0);
  std::wstring message;
  for (std::uint64_t row : {31u, 32u, 33u}) {
    EXPECT_TRUE(engine.changeAutostart(row, 0, message));
    EXPECT_EQ(message, L"Row " + std::to_wstring(row) + L" switched off.");
  }
  EXPECT_EQ(approvalRuns, 1);
  // The whole conversation: a refused try of row 31, the request for a token, row 31 again, then
  // rows 32 and 33, which succeed at once under the same token.
  EXPECT_EQ(service.kinds(), (std::vector<std::uint32_t>{36, 38, 36, 36, 36}));
  proto::Reader asked(service.payloadOf(Request::RequestApproval));
  EXPECT_EQ(asked.readU8(), 0);
  ASSERT_EQ(asked.readU32(), 3u);
  EXPECT_EQ(asked.readU64(), 31u);
  EXPECT_EQ(asked.readU64(), 32u);
  EXPECT_EQ(asked.readU64(), 33u);
  EXPECT_EQ(asked.readText(), L"pw") << "the request for an approval carries the password too";
  EXPECT_TRUE(asked.complete());
  // Every try of a row carries the password before the token.
  for (const proto::Bytes& payload : service.payloadsOf(Request::AutorunAction)) {
    proto::Reader reader(payload);
    reader.readU64();
    EXPECT_EQ(reader.readU8(), 0);
    EXPECT_EQ(reader.readText(), L"pw");
    // The token is read past without a comparison, because the first try went out before tok1
    // existed and the later ones carry it.
    reader.readText();
    EXPECT_TRUE(reader.complete());
  }
  // Another action on a row of the batch needs an approval of its own.
  service.forget();
  // Row 31 belongs to the approved batch, but that approval was for action 0, so action 2 is not
  // covered and a second token is requested.
  EXPECT_TRUE(engine.changeAutostart(31, 2, message));
  EXPECT_EQ(approvalRuns, 2);
  proto::Reader single(service.payloadOf(Request::RequestApproval));
  EXPECT_EQ(single.readU8(), 2);
  EXPECT_EQ(single.readU32(), 1u) << "the row alone";
}

TEST_F(ApprovalFixture, ACancelledApprovalLeavesTheApprovalAsItWas) {
  grant = false;
  std::wstring message;
  EXPECT_FALSE(engine.changeAutostart(40, 1, message));
  EXPECT_EQ(message, L"Administrator approval needed.");
  EXPECT_TRUE(engine.approvalToken.empty());
  EXPECT_TRUE(engine.approvalIds.empty());
  engine.authorizer = nullptr;
  EXPECT_FALSE(engine.changeAutostart(40, 1, message));
  EXPECT_EQ(message, L"Administrator approval needed.");
}

TEST_F(ApprovalFixture, DeletingIsTheDeleteAction) {
  approved = L"pre";
  // Sets by hand the state a granted approval leaves: the token the handler accepts, the action
  // and the row. The delete then needs a single request.
  engine.approvalToken = L"pre";
  engine.approvalAction = 2;
  engine.approvalIds = {9};
  engine.deleteAutorun(9);
  const auto payloads = service.payloadsOf(Request::AutorunAction);
  ASSERT_EQ(payloads.size(), 1u) << "the kept approval covers it";
  proto::Reader reader(payloads[0]);
  EXPECT_EQ(reader.readU64(), 9u);
  EXPECT_EQ(reader.readU8(), 2);
  reader.readText();
  EXPECT_EQ(reader.readText(), L"pre");
  EXPECT_EQ(approvalRuns, 0);
}

}  // namespace
}  // namespace corvantis
