/*
 * Exercises the table of approval requests and the checks built on it. A request enters by create,
 * which ties a token to a process, an action and a list of rows; show can narrow the rows, approve
 * makes the token count, and grants then uses the rows up one by one until the request disappears.
 * Two fixtures share this: one drives the table directly, the other goes through requestApproval,
 * approveRequest and approvalGranted with a made-up row owner. Tokens come from an injected maker
 * in the table tests and times are plain tick counts, so limits and expiry are tested without
 * waiting.
 */
#include "service/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The users differ in their last number. The row owner that Check hands out spells the first one
// in lower case, so an owner's own row is found only if the SIDs are compared without regard to
// case.
constexpr wchar_t kUserA[] = L"S-1-5-21-1-2-3-1001";
constexpr wchar_t kUserB[] = L"S-1-5-21-1-2-3-1002";
// Two different actions, so that a test can show an approval for one of them not serving the
// other.
constexpr std::uint8_t kDisable = 0;
constexpr std::uint8_t kDelete = 2;

// Tokens that say in which order they were made, so a test can name the one it expects gone.
class Table : public ::testing::Test {
 protected:
  // Requests made here are for Disable on row 1, so a test varies just the process, user, session
  // and time. An empty token alone does not say why nothing was made; refusedOut tells a limit
  // from a missing random token.
  std::wstring create(std::uint32_t pid, const std::wstring& sid, std::uint64_t now, bool* refusedOut = nullptr,
                     std::uint32_t session = 1) {
    bool refused = false;
    std::wstring token = approvals_.create(pid, session, sid, kDisable, {1}, now, refused);
    if (refusedOut) *refusedOut = refused;
    return token;
  }
  // Looking changes the table: a waiting token found here is approved afterwards. now_ stays at
  // 1000 in this fixture, so a token made at now_ + 10 is looked up at a time before its creation
  // and must still count as unexpired.
  bool present(const std::wstring& token) {
    // An approval succeeds exactly while the token is in the table.
    return approvals_.approve(token, now_);
  }

  int next_ = 0;
  std::uint64_t now_ = 1000;
  // The maker reads next_ through this at the time of the call, so the first token is t100 and the
  // next t101.
  Approvals approvals_{[this] { return L"t" + std::to_wstring(100 + next_++); }};
};

TEST(RandomToken, Is32LowerHexDigitsAndDiffers) {
  const std::wstring a = randomToken();
  const std::wstring b = randomToken();
  // Asserted first, because the loop below would pass without a single check on an empty token.
  ASSERT_EQ(a.size(), 32u);
  for (wchar_t c : a) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << a;
  EXPECT_NE(a, b);
}

TEST_F(Table, FifthOfOneProcessReplacesItsOldest) {
  std::vector<std::wstring> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(create(7, kUserA, now_ + i));
  create(8, kUserA, now_);  // another process keeps its own
  bool refused = true;
  // Process 7 holds t100 to t103, made at 1000 to 1003, and process 8 holds t104. The fifth
  // request of process 7 pushes out t100, its oldest, which leaves 4 + 1 = 5 in the table.
  const std::wstring fifth = create(7, kUserA, now_ + 10, &refused);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fifth.empty());
  EXPECT_EQ(approvals_.size(), 5u);
  EXPECT_FALSE(present(tokens[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(present(tokens[i]));
  EXPECT_TRUE(present(fifth));
}

TEST_F(Table, SixteenthOfOneUserDropsFromTheBusiestProcess) {
  // pid 3 holds 4, pids 10..21 hold one each: 16 of user A.
  std::vector<std::wstring> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(create(3, kUserA, now_ + i));
  for (std::uint32_t pid = 10; pid < 22; ++pid) create(pid, kUserA, now_ + 5);
  ASSERT_EQ(approvals_.size(), 16u);
  bool refused = true;
  // Process 50 holds nothing it could give up itself, so room comes from process 3 with its four.
  // One goes and one comes, and the count stays at 16.
  EXPECT_FALSE(create(50, kUserA, now_ + 6, &refused).empty());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(present(busy[0]));
  EXPECT_TRUE(present(busy[1]));
  EXPECT_EQ(approvals_.size(), 16u);
}

TEST_F(Table, UserWithOneRequestPerProcessIsRefused) {
  // Processes 10 to 25 hold one request each, so no process is busier than another and none gives
  // way. The refused request below comes from session 3 instead of 1, which shows the user's limit
  // holding across sessions.
  for (std::uint32_t pid = 10; pid < 26; ++pid) create(pid, kUserA, now_);
  bool refused = false;
  EXPECT_TRUE(create(50, kUserA, now_, &refused, 3).empty()) << "in another session as well";
  EXPECT_TRUE(refused);
  // Another user, in a session of their own, still has room.
  EXPECT_FALSE(create(51, kUserB, now_, &refused, 2).empty());
  EXPECT_FALSE(refused);
}

// Clients whose user is unknown (any process can connect so that it cannot be identified) are
// held to their session: they neither fill the table nor take another session's room.
TEST_F(Table, ClientsWithoutAUserCannotFillTheTableForOtherSessions) {
  struct Case {
    const char* name;
    std::uint32_t processes;
    std::uint32_t each;
    // Expected outcome of the last create in the case; the flag is written anew by the calls, so
    // earlier outcomes are not looked at.
    bool lastRefused;
  };
  const Case cases[] = {
      {"8 processes asking 4 times: the busiest give way", 8, 4, false},
      {"16 processes asking once: the 17th is refused", 17, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Approvals approvals{[n = 0]() mutable { return L"t" + std::to_wstring(n++); }};
    bool refused = false;
    for (std::uint32_t pid = 10; pid < 10 + c.processes; ++pid) {
      // The empty SID puts these requests under the session's limit. The first case makes 8 * 4 =
      // 32 requests in session 1, twice what it may hold, and still ends without a refusal.
      for (std::uint32_t i = 0; i < c.each; ++i) approvals.create(pid, 1, L"", kDisable, {1}, now_ + i, refused);
    }
    EXPECT_EQ(refused, c.lastRefused);
    EXPECT_LE(approvals.size(), Approvals::kPerSession);
    // A window in another session, whether its user is known or not, still gets its approval.
    EXPECT_FALSE(approvals.create(90, 2, L"", kDisable, {1}, now_, refused).empty());
    EXPECT_FALSE(approvals.create(91, 3, kUserB, kDisable, {1}, now_, refused).empty());
  }
}

TEST_F(Table, FullTableRefuses) {
  bool refused = false;
  // Two sessions with 16 each.
  for (std::uint32_t pid = 10; pid < 42; ++pid) {
    // Processes 10 to 41 split by parity into 16 requests for session 0 and 16 for session 1. That
    // fills the table without either session going over its own limit on the way.
    ASSERT_FALSE(create(pid, L"", now_, &refused, pid % 2).empty());
  }
  // Session 5 has no requests of its own, so this refusal comes from the total of 32 and not from
  // a session's share.
  EXPECT_TRUE(create(99, L"", now_, &refused, 5).empty());
  EXPECT_TRUE(refused);
  // Once they expire there is room again.
  EXPECT_FALSE(create(99, L"", now_ + Approvals::kLifetimeMs + 1, &refused, 5).empty());
  // The 32 old requests were cleared by the create itself; no separate clean-up call is needed
  // before asking again.
  EXPECT_EQ(approvals_.size(), 1u);
}

TEST(Approvals, NoRandomTokenMakesNothingAndIsNotARefusal) {
  Approvals approvals{[] { return std::wstring(); }};
  // Starts as true so the check below proves that create clears the flag, and does not merely
  // leave it alone.
  bool refused = true;
  EXPECT_TRUE(approvals.create(7, 1, kUserA, kDisable, {1}, 1000, refused).empty());
  EXPECT_FALSE(refused);
  EXPECT_EQ(approvals.size(), 0u);
}

TEST_F(Table, ExpiresAfterItsLifetimeApprovedOrNot) {
  bool refused = false;
  const std::wstring approved = approvals_.create(7, 1, kUserA, kDisable, {1, 2}, now_, refused);
  const std::wstring waiting = create(8, kUserA, now_);
  ASSERT_TRUE(approvals_.approve(approved, now_ + 1));
  // The lifetime's last millisecond still counts: a grant at exactly kLifetimeMs after creation
  // succeeds, while FullTableRefuses shows the request gone one millisecond later.
  EXPECT_TRUE(approvals_.grants(approved, 7, kDisable, 1, now_ + Approvals::kLifetimeMs));
  // Asks for row 2 because row 1 was used up just above; the refusal is therefore due to age and
  // not to use.
  EXPECT_FALSE(approvals_.grants(approved, 7, kDisable, 2, now_ + 121000));
  EXPECT_FALSE(approvals_.approve(waiting, now_ + 121000));
  // Expired requests leave the table during the calls above, whether they had been approved or
  // not.
  EXPECT_EQ(approvals_.size(), 0u);
}

// Rows 1 and 2, Disable, approved for pid 7.
TEST(Approvals, GrantsOnlyTheRowsActionAndProcessAskedFor) {
  Approvals approvals{[] { return std::wstring(L"tok"); }};
  bool refused = false;
  const std::wstring token = approvals.create(7, 1, kUserA, kDisable, {1, 2}, 1000, refused);
  ASSERT_EQ(token, L"tok");
  // A try before the approval must not use the row up: the same row 2 is granted further down.
  EXPECT_FALSE(approvals.grants(token, 7, kDisable, 2, 1000)) << "not yet approved";
  ASSERT_TRUE(approvals.approve(token, 1000));
  struct Case {
    const wchar_t* token;
    std::uint32_t pid;
    std::uint8_t action;
    std::uint64_t row;
    bool granted;
  };
  // The refused tries come first and the matching ones last, since a grant takes its row away. Row
  // 2 must survive five wrong tries, among them one with the token in another case, before it is
  // granted.
  const Case cases[] = {
      {L"tok", 7, kDelete, 2, false}, {L"tok", 7, kDisable, 3, false}, {L"tok", 8, kDisable, 2, false},
      {L"TOK", 7, kDisable, 2, false}, {L"other", 7, kDisable, 2, false}, {L"tok", 7, kDisable, 2, true},
      {L"tok", 7, kDisable, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvals.grants(c.token, c.pid, c.action, c.row, 2000), c.granted)
        << c.pid << " " << int(c.action) << " " << c.row;
  }
}

// An approval serves each of its rows once: an entry the administrator switched back on cannot be
// switched off again with the same token.
TEST(Approvals, AGrantUsesItsRowUp) {
  Approvals approvals{[] { return std::wstring(L"tok"); }};
  bool refused = false;
  const std::wstring token = approvals.create(7, 1, kUserA, kDisable, {2, 1, 2}, 1000, refused);
  ASSERT_TRUE(approvals.approve(token, 1000));
  EXPECT_TRUE(approvals.grants(token, 7, kDisable, 2, 2000));
  EXPECT_FALSE(approvals.grants(token, 7, kDisable, 2, 2001)) << "a row listed twice serves once";
  EXPECT_EQ(approvals.size(), 1u) << "row 1 is still to come";
  EXPECT_TRUE(approvals.grants(token, 7, kDisable, 1, 2002));
  EXPECT_FALSE(approvals.grants(token, 7, kDisable, 1, 2003));
  EXPECT_EQ(approvals.size(), 0u) << "the request goes with its last row";
  EXPECT_FALSE(approvals.approve(token, 2004));
}

// What an administrator is shown is what the approval covers: rows the engine did not list then
// (ids that may only later name an entry) are dropped from it.
TEST(Approvals, ShowingKeepsOnlyTheListedRows) {
  Approvals approvals{[] { return std::wstring(L"tok"); }};
  bool refused = false;
  const std::wstring token = approvals.create(7, 1, kUserA, kDisable, {5, 900, 3}, 1000, refused);
  Approvals::Approval shown;
  EXPECT_FALSE(approvals.show(L"other", 1000, {3, 5}, shown));
  // Of the rows 5, 900 and 3 asked for, 5 and 3 are in this list and stay; 900 is dropped from the
  // request although the copy in shown still names it.
  ASSERT_TRUE(approvals.show(token, 1000, {1, 3, 5, 7}, shown));
  EXPECT_EQ(shown.rowIds, (std::vector<std::uint64_t>{5, 900, 3})) << "shown as asked, the unknown one included";
  EXPECT_EQ(shown.pid, 7u);
  EXPECT_EQ(shown.action, kDisable);
  ASSERT_TRUE(approvals.approve(token, 1000));
  EXPECT_FALSE(approvals.grants(token, 7, kDisable, 900, 1000));
  EXPECT_TRUE(approvals.grants(token, 7, kDisable, 5, 1000));
  EXPECT_TRUE(approvals.grants(token, 7, kDisable, 3, 1000));
  // The request is gone after rows 5 and 3, with 900 never granted. Had 900 stayed in it, the
  // request would still be waiting for that row.
  EXPECT_FALSE(approvals.show(token, 1000, {3, 5}, shown)) << "used up";
}

TEST(ApprovalEntryLine, NamesAreEscapedAndUnknownRowsSaidSo) {
  AutorunRow row;
  row.id = 4;
  row.kind = autostart::Kind::LoginItems;
  // Printed raw, these line breaks would make one entry look like a list of its own; the expected
  // text keeps them visible as escapes on a single line.
  row.name = L"Updater\r\n\r\nEntries (1):\n  Harmless";
  row.key = L"Updater";
  row.location = L"HKLM\\Run";
  row.command = L"C:\\u.exe\x1b[2J";
  EXPECT_EQ(approvalEntryLine(&row, 4),
            L"Updater\\r\\n\\r\\nEntries (1):\\n  Harmless (Login items) in HKLM\\Run: C:\\u.exe\\x1b[2J");
  // With no name the key stands in, so the line still says which entry is meant.
  row.name.clear();
  EXPECT_EQ(approvalEntryLine(&row, 4), L"Updater (Login items) in HKLM\\Run: C:\\u.exe\\x1b[2J");
  EXPECT_EQ(approvalEntryLine(nullptr, 9), L"Entry 9, which Corvantis no longer lists");
}

// The check as requests 12 and 36 run it: owners of rows from a table, an injected clock.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result and the owner say different things: true with an empty owner is a machine-wide
    // row, which an approval can open, while false is an unknown row, which stays refused even
    // with one.
    checks_.rowOwner = [this](std::uint64_t row, std::wstring& owner) {
      ++ownerQueries_;
      if (row == 1) { owner = L"s-1-5-21-1-2-3-1001"; return true; }  // user A's own, other case
      if (row == 2) { owner.clear(); return true; }                    // machine-wide
      return false;                                                    // unknown
    };
    // Reads the fixture's now_ on every call, so a test moves the clock for approvalGranted by
    // changing that field.
    checks_.tickCount = [this] { return now_; };
    client_.pid = 7;
    client_.userSid = kUserA;
  }
  corvantis::test::ScopedDataDir dataDir_;  // the approval writes a log line
  ApprovalChecks checks_;
  pipe::ClientInfo client_;
  std::uint64_t now_ = 5000;
  int ownerQueries_ = 0;
  // The token is the same text every time, so a test that makes a second request has to use up the
  // first one before it.
  Approvals approvals_{[] { return std::wstring(L"tok"); }};
};

TEST_F(Check, WhoNeedsNoToken) {
  EXPECT_TRUE(approvalGranted(approvals_, checks_, client_, 1, kDelete, L"")) << "own per-user row";
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 9, kDelete, L"")) << "unknown row";
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDelete, L"")) << "machine-wide row";
  pipe::ClientInfo other = client_;
  other.userSid = kUserB;
  EXPECT_FALSE(approvalGranted(approvals_, checks_, other, 1, kDisable, L"")) << "another user's row";
  other.userSid.clear();
  // Here the client's SID and the row's owner are both empty. Comparing them as plain text would
  // find them equal and take a machine-wide row for the client's own.
  EXPECT_FALSE(approvalGranted(approvals_, checks_, other, 2, kDisable, L"")) << "no SID, machine-wide row";
  other.isAdmin = true;
  const int before = ownerQueries_;
  EXPECT_TRUE(approvalGranted(approvals_, checks_, other, 2, kDisable, L""));
  EXPECT_EQ(ownerQueries_, before) << "an administrator needs no look-up";
}

TEST_F(Check, MachineWideRowWithApprovedToken) {
  std::wstring failure;
  std::atomic<std::uint64_t> lastLine{0};
  const std::wstring token = requestApproval(approvals_, lastLine, client_, kDisable, {2}, now_, failure);
  ASSERT_EQ(token, L"tok");
  EXPECT_TRUE(failure.empty());
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDisable, token)) << "waiting";

  pipe::ClientInfo approver;
  // The approver is a different process from the one that asked. The approval still belongs to
  // process 7, which is the one granted below.
  approver.pid = 40;
  EXPECT_EQ(approveRequest(approvals_, approver, token, now_), kApprovalNeededText);
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDisable, token)) << "still waiting";

  approver.isAdmin = true;
  // An empty text means the approval went through; otherwise the text is the reason to show.
  EXPECT_EQ(approveRequest(approvals_, approver, token, now_), L"");
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDelete, L"")) << "delete passes no token";
  EXPECT_TRUE(approvalGranted(approvals_, checks_, client_, 2, kDisable, token));
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDisable, token)) << "used up";

  // An unknown row is refused even with an approval that lists it.
  const std::wstring unknown = requestApproval(approvals_, lastLine, client_, kDisable, {9, 2}, now_, failure);
  EXPECT_EQ(approveRequest(approvals_, approver, unknown, now_), L"");
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 9, kDisable, unknown));

  now_ += 121000;
  // Row 2 of this second request was never used, so its age of 121000 ms is what refuses it.
  EXPECT_FALSE(approvalGranted(approvals_, checks_, client_, 2, kDisable, unknown));
  EXPECT_EQ(approveRequest(approvals_, approver, unknown, now_), kApprovalExpiredText);
}

TEST(RequestApproval, RefusalsAnswerAndLogOncePerMinute) {
  corvantis::test::ScopedDataDir dataDir;
  int n = 0;
  Approvals approvals{[&n] { return L"t" + std::to_wstring(n++); }};
  std::atomic<std::uint64_t> lastLine{0};
  std::wstring failure;
  pipe::ClientInfo client;
  for (std::uint32_t pid = 10; pid < 42; ++pid) {
    client.pid = pid;
    // Spread over two sessions so that all 32 requests fit; in a single session the 17th would
    // already be refused.
    client.session = pid % 2;
    ASSERT_FALSE(requestApproval(approvals, lastLine, client, kDisable, {1}, 1000, failure).empty());
  }
  client.pid = 99;
  EXPECT_TRUE(requestApproval(approvals, lastLine, client, kDisable, {1}, 1000, failure).empty());
  EXPECT_EQ(failure, kNoApprovalText);
  EXPECT_EQ(lastLine.load(), 1000u);
  // Only 29000 ms after the first refusal: the caller still gets no token, but the stamp stays at
  // 1000 because no new log line is claimed.
  EXPECT_TRUE(requestApproval(approvals, lastLine, client, kDisable, {1}, 30000, failure).empty());
  EXPECT_EQ(lastLine.load(), 1000u) << "a second line within the minute";
}

TEST(RefusalLine, OncePerMinute) {
  std::atomic<std::uint64_t> last{0};
  EXPECT_TRUE(claimRefusalLine(last, 0));
  EXPECT_NE(last.load(), 0u) << "a line at tick 0 must not read as never";
  EXPECT_FALSE(claimRefusalLine(last, 59000));
  // The failed claim at 59000 must not have moved the stamp, or this one would come just 2000 ms
  // after it. The stamp is now 61000, so 120000 is 59000 ms later and too early, while 121000 is
  // exactly 60000 ms later and allowed.
  EXPECT_TRUE(claimRefusalLine(last, 61000));
  EXPECT_FALSE(claimRefusalLine(last, 120000));
  EXPECT_TRUE(claimRefusalLine(last, 121000));
}

}  // namespace
}  // namespace corvantis
