#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "autostart/entry.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/acting_session.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "support/temp_folder.h"
#include "service/request_bodies.h"
#include "service/request_test_double.h"

namespace corvantis {
namespace {

using proto::Bytes;
using proto::Request;
using test::RecordingHost;

const std::wstring kSha(64, L'a');

Bytes kindOnly(Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

struct Fixture : ::testing::Test {
  // Refusals answer at once here; the tests of a limit's pause set their own.
  Fixture() { context.windowLog.refusalPauseMs = 0; }

  test::ScopedDataDir dataDir;
  RecordingHost host{dataDir.path()};
  PasswordGuard guard;
  Approvals approvals;
  RequestContext context{host, guard, approvals};
  pipe::ClientInfo client{4242, 3, L"S-1-5-21-1-2-3-1001", false, true};

  Bytes send(const Bytes& request) { return dispatchRequest(context, client, request); }

  // The reply's error text, or empty for a success.
  std::wstring errorOf(const Bytes& reply) {
    proto::Reader reader;
    std::wstring reason;
    return proto::readReply(reply, reader, reason) ? std::wstring() : reason;
  }

  // Sends the request and points the reader at the reply's payload; the reply outlives the reader.
  bool ask(const Bytes& request, Bytes& reply, proto::Reader& reader) {
    reply = send(request);
    std::wstring reason;
    return proto::readReply(reply, reader, reason);
  }

  // Rows 100, 101 and 102 (pids 500–502) captured in sessions 3 and 1 as the client's user; 102's
  // session could not be read.
  void threeRowsOfSessions() {
    host.engineDouble.rows.resize(3);
    for (std::size_t i = 0; i < 3; ++i) {
      host.engineDouble.rows[i].id = 100 + i;
      host.engineDouble.rows[i].pid = static_cast<std::uint32_t>(500 + i);
      host.engineDouble.rows[i].userSid = client.userSid;
    }
    host.engineDouble.rows[0].session = 3;
    host.engineDouble.rows[1].session = 1;
  }

  // One of the client's own rows: its session and user.
  void ownRow(std::size_t count = 1) {
    host.engineDouble.rows.assign(count, ProcessRow{});
    host.engineDouble.rows[0].id = 9;
    host.engineDouble.rows[0].pid = 77;
    host.engineDouble.rows[0].session = client.session;
    host.engineDouble.rows[0].userSid = client.userSid;
  }

  // A snapshot request: the process revision the window holds, no autostart revision, and the
  // rows' change number when the window sends one.
  static Bytes snapshotRequest(std::uint64_t processRevision, std::optional<std::uint64_t> rowsNumber) {
    Bytes request = kindOnly(Request::Snapshot);
    proto::writeU64(request, processRevision);
    proto::writeU64(request, 0);
    if (rowsNumber) proto::writeU64(request, *rowsNumber);
    return request;
  }
  // The snapshot the service answers, read to its end.
  proto::Snapshot snapshotOf(const Bytes& request) {
    Bytes reply;
    proto::Reader reader;
    EXPECT_TRUE(ask(request, reply, reader)) << toUtf8(errorOf(reply));
    proto::Snapshot snapshot = proto::readSnapshot(reader);
    EXPECT_TRUE(reader.complete());
    return snapshot;
  }

  bool called(const std::string& what) const {
    return std::find(host.calls.begin(), host.calls.end(), what) != host.calls.end();
  }

  void watchdogWith(bool menu, bool window) {
    host.watchdog = true;
    host.switches = service::ProtectFlags{true, menu, window};
  }

  void addSuspendRule(const std::wstring& path) {
    FileHashes hashes{kSha, L"", 1, true};
    ASSERT_TRUE(host.ruleStore.add(ListKind::Suspend, path, &hashes, L""));
  }
};

Bytes answerRequest(std::uint8_t code, std::uint64_t row, const std::wstring& password) {
  Bytes out = kindOnly(Request::Answer);
  proto::writeU8(out, code);
  proto::writeU64(out, row);
  proto::writeBool(out, true);
  proto::writeBool(out, false);
  proto::writeText(out, password);
  return out;
}

Bytes settingsRequest(Request kind, const std::wstring& text, const std::wstring& password) {
  Bytes out = kindOnly(kind);
  proto::writeText(out, text);
  proto::writeText(out, password);
  return out;
}

Bytes removeRequest(const std::wstring& path, bool oneList, std::uint8_t list, const std::wstring& password) {
  Bytes out = kindOnly(Request::RulesRemove);
  proto::writeText(out, path);
  proto::writeBool(out, oneList);
  proto::writeU8(out, list);
  proto::writeText(out, password);
  return out;
}

Bytes withPassword(Request kind, const std::function<void(Bytes&)>& fields, const std::wstring& password) {
  Bytes out = kindOnly(kind);
  if (fields) fields(out);
  proto::writeText(out, password);
  return out;
}

// A rule for the path with given hashes (a SHA-256 of "a"s).
Bytes rulesAddRequest(std::uint8_t list, const std::wstring& path, const std::wstring& password) {
  return withPassword(Request::RulesAdd, [&](Bytes& b) {
    proto::writeU8(b, list);
    proto::writeText(b, path);
    proto::writeText(b, L"");
    proto::writeBool(b, true);
    proto::writeText(b, kSha);
    proto::writeText(b, L"");
    proto::writeU64(b, 1);
  }, password);
}

TEST_F(Fixture, RefusesUnknownShortAndOverlongRequests) {
  for (std::uint32_t kind : {0u, 2u, 44u, 0xFFFFFFFFu}) {
    EXPECT_EQ(errorOf(send(proto::begin(kind))), L"Unknown request.") << kind;
  }
  EXPECT_EQ(errorOf(send(Bytes("\x03\x00\x00", 3))), L"Malformed request.");
  EXPECT_EQ(errorOf(send(Bytes())), L"Malformed request.");
  Bytes status = kindOnly(Request::Status);
  status.push_back('\0');
  EXPECT_EQ(errorOf(send(status)), L"Malformed request.");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Fixture, HelloChecksTheRaisedProtocolFirst) {
  proto::Hello old{L"2.1.100", 11, {}};
  Bytes request = kindOnly(Request::Hello);
  proto::writeHello(request, old);
  request += "junk";  // the protocol refusal comes before the size check
  EXPECT_NE(errorOf(send(request)).find(L"do not speak the same protocol"), std::wstring::npos);
  EXPECT_TRUE(host.calls.empty());

  EXPECT_EQ(proto::protocolVersion, 18u);
  Bytes current = kindOnly(Request::Hello);
  proto::writeHello(current, proto::Hello{L"2.1.128", proto::protocolVersion, {L"C:\\Temp"}});
  EXPECT_EQ(errorOf(send(current)), L"");
  EXPECT_TRUE(called("addUserFolders 1"));
  EXPECT_TRUE(called("welcome"));
  const auto lines = host.logDouble.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, L"Window 2.1.128 connected from session 3");

  host.loopRuns = false;
  EXPECT_EQ(errorOf(send(current)), L"The service is stopping.");
}

// A hello of another protocol, or of a window too old to send its version or protocol, is answered
// with the text that tells the user what to do, naming the version it sent (empty when none).
TEST_F(Fixture, AHelloOfAnotherProtocolOrOfNoFieldsIsToldToInstallTheSameVersion) {
  const auto hello = [](const std::function<void(Bytes&)>& fields) {
    Bytes out = kindOnly(Request::Hello);
    if (fields) fields(out);
    return out;
  };
  struct Case {
    const char* name;
    Bytes request;
    std::wstring version;
  };
  const Case cases[] = {
      {"only its kind", hello(nullptr), L""},
      {"only a version", hello([](Bytes& b) { proto::writeText(b, L"1.0.3"); }), L"1.0.3"},
      {"another protocol",
       hello([](Bytes& b) { proto::writeHello(b, proto::Hello{L"2.1.100", 11, {L"C:\\Temp"}}); }), L"2.1.100"},
      {"another protocol with its own layout after it",
       hello([](Bytes& b) {
         proto::writeText(b, L"3.0.1");
         proto::writeU32(b, proto::protocolVersion + 1);
         b += "laid out as the next protocol";
       }),
       L"3.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.tick += 60000;  // the request's budget
    EXPECT_EQ(test::requestLayoutFault(c.request), "") << "left to the handler";
    EXPECT_EQ(errorOf(send(c.request)), proto::protocolMismatchText(c.version, programVersion()));
    EXPECT_TRUE(host.calls.empty());
  }
  // A version cut short is no hello of any protocol.
  Bytes cut = kindOnly(Request::Hello);
  proto::writeU32(cut, 5);
  cut += "ab";
  EXPECT_EQ(errorOf(send(cut)), proto::kMalformedText);
}

// A hello of another protocol is refused from its version and protocol, before its folder list is
// read: one that names two million folders is refused in a small part of the time reading them takes.
TEST_F(Fixture, AHelloOfAnotherProtocolIsRefusedBeforeItsFoldersAreRead) {
  constexpr std::uint32_t kFolders = 2000000;
  Bytes request = kindOnly(Request::Hello);
  proto::writeText(request, L"2.1.100");
  proto::writeU32(request, 11);
  proto::writeU32(request, kFolders);
  request.append(static_cast<std::size_t>(kFolders) * 4, '\0');  // empty texts
  // The quickest of three runs, in milliseconds.
  const auto quickestMs = [](const std::function<void()>& run) {
    double quickest = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto began = std::chrono::steady_clock::now();
      run();
      quickest = std::min(quickest,
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    return quickest;
  };
  // What reading its folders takes.
  const double reading = quickestMs([&] {
    proto::Reader reader(request);
    reader.readU32();
    EXPECT_EQ(proto::readHello(reader).userFolders.size(), kFolders);
  });
  const double refusing = quickestMs([&] {
    host.tick += 60000;  // the request's budget
    EXPECT_EQ(errorOf(send(request)), proto::protocolMismatchText(L"2.1.100", programVersion()));
  });
  std::printf("a hello of %u folders: reading them %.1f ms, refusing it %.2f ms\n", kFolders, reading, refusing);
  EXPECT_LT(refusing, reading / 10) << "its folders were not read";
  EXPECT_TRUE(host.calls.empty());
}

// The service refuses a folder that is not the user's own: AddUserFolders says why, and a hello
// is welcomed all the same.
TEST_F(Fixture, UserFoldersTheServiceRefusesAreSaidToTheSenderOfAddUserFolders) {
  host.folderRefusal = L"Not taken as risky folders: c:\\ (not one of the user's own folders).";
  Bytes folders = kindOnly(Request::AddUserFolders);
  proto::writeTextList(folders, {L"C:\\"});
  EXPECT_EQ(errorOf(send(folders)), host.folderRefusal);
  EXPECT_TRUE(called("addUserFolders 1"));

  Bytes hello = kindOnly(Request::Hello);
  proto::writeHello(hello, proto::Hello{L"2.1.128", proto::protocolVersion, {L"C:\\"}});
  EXPECT_EQ(errorOf(send(hello)), L"");
  EXPECT_TRUE(called("welcome"));
}

// The VirusTotal marks are the key's: only an administrator's reset clears them; anyone else's
// asks for a refresh.
TEST_F(Fixture, OnlyAnAdministratorsVirusTotalResetResets) {
  struct Case {
    const char* name;
    bool admin;
    bool reset;
    const char* call;
  };
  const Case cases[] = {
      {"a standard user's reset", false, true, "vtquota 0"},
      {"a standard user's refresh", false, false, "vtquota 0"},
      {"an administrator's reset", true, true, "vtquota 1"},
      {"an administrator's refresh", true, false, "vtquota 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.calls.clear();
    client.isAdmin = c.admin;
    Bytes request = kindOnly(Request::RefreshVirusTotalQuota);
    proto::writeBool(request, c.reset);
    EXPECT_EQ(errorOf(send(request)), L"");
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call});
  }
}

// Which guarded request asks for the password under which switches.
TEST_F(Fixture, GuardedRequestsAskForThePasswordByTheirSwitch) {
  struct Case {
    const char* name;
    std::function<Bytes(const std::wstring&)> build;
    const char* operation;  // the host call the request makes once allowed
    bool menuOnly;          // needs the password with only the menu switch on
    bool windowOnly;        // needs the password with only the window switch on
  };
  const std::vector<Case> cases = {
      {"stop", [](auto& p) { return withPassword(Request::StopMonitoring, nullptr, p); }, "stopMonitoring", true, false},
      {"pause", [](auto& p) { return withPassword(Request::SetPaused, [](Bytes& b) { proto::writeBool(b, true); }, p); },
       "setPaused 1", true, false},
      {"resume", [](auto& p) { return withPassword(Request::SetPaused, [](Bytes& b) { proto::writeBool(b, false); }, p); },
       "setPaused 0", false, false},
      {"training on", [](auto& p) { return withPassword(Request::SetTraining, [](Bytes& b) { proto::writeBool(b, true); }, p); },
       "setTraining 1", true, false},
      {"training off", [](auto& p) { return withPassword(Request::SetTraining, [](Bytes& b) { proto::writeBool(b, false); }, p); },
       "setTraining 0", false, false},
      {"allow once", [](auto& p) { return answerRequest(1, 9, p); }, "allowOnce 9", false, true},
      {"terminate", [](auto& p) { return answerRequest(7, 9, p); }, "terminate 9", false, false},
      {"ignore parent", [](auto& p) { return answerRequest(8, 9, p); }, "ignoreParent 9 1 0", false, true},
      {"reload all", [](auto& p) { return withPassword(Request::ReloadAll, nullptr, p); }, "reloadAll", false, true},
      {"quit window", [](auto& p) { return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 2); }, p); },
       "windowQuit 3", true, false},
      {"settings", [](auto& p) { return settingsRequest(Request::SettingsChanged, L"[General]", p); }, "settingsChanged",
       false, true},
      {"files settings", [](auto& p) { return settingsRequest(Request::FilesSettingsChanged, L"[Files]", p); },
       "filesSettingsChanged", false, true},
  };
  struct Switches {
    bool watchdog, menu, window;
  };
  for (const Case& one : cases) {
    for (const Switches s : {Switches{false, true, true}, Switches{true, true, false}, Switches{true, false, true}}) {
      const bool needed = s.watchdog && ((s.menu && one.menuOnly) || (s.window && one.windowOnly));
      SCOPED_TRACE(std::string(one.name) + " watchdog " + std::to_string(s.watchdog) + " menu " +
                   std::to_string(s.menu) + " window " + std::to_string(s.window));
      host.watchdog = s.watchdog;
      host.switches = service::ProtectFlags{true, s.menu, s.window};
      ownRow();

      host.calls.clear();
      const std::wstring wrong = errorOf(send(one.build(L"wrong")));
      EXPECT_EQ(wrong.empty(), !needed) << std::wstring(wrong);
      EXPECT_EQ(called(one.operation), !needed);
      EXPECT_EQ(called("verifyPassword"), needed);

      host.calls.clear();
      guard.forget(client.userSid, client.session);
      EXPECT_EQ(errorOf(send(one.build(L"right"))), L"");
      EXPECT_TRUE(called(one.operation));
    }
  }
}

TEST_F(Fixture, UnlockWatchdogOffAsksWhenEitherSwitchIsOn) {
  const auto unlock3 = [](const std::wstring& p) {
    return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 3); }, p);
  };
  watchdogWith(false, false);
  EXPECT_EQ(errorOf(send(unlock3(L"wrong"))), L"");
  for (const auto& [menu, window] : {std::pair{true, false}, std::pair{false, true}}) {
    watchdogWith(menu, window);
    EXPECT_EQ(errorOf(send(unlock3(L"wrong"))), L"Wrong password.");
  }
}

TEST_F(Fixture, MalformedGuardedRequestsDoNothing) {
  watchdogWith(true, true);
  host.engineDouble.rows = {ProcessRow{}};
  const std::vector<Bytes> requests = {
      answerRequest(16, 0, L"right"),
      withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 4); }, L"right"),
      withPassword(Request::SetSecureSwitch, [](Bytes& b) { proto::writeU8(b, 2); proto::writeBool(b, true); }, L"right"),
      removeRequest(L"C:\\a.exe", true, 5, L"right"),
      withPassword(Request::RulesClear, [](Bytes& b) { proto::writeU8(b, 9); }, L"right"),
      settingsRequest(Request::SettingsChanged, L"x", L"right") + "!",
      withPassword(Request::LogWrite, [](Bytes& b) { proto::writeU8(b, 4); }, L"text"),
      withPassword(Request::DeleteBackups, [](Bytes& b) { proto::writeText(b, L"not a list"); }, L"right"),
  };
  for (const Bytes& request : requests) {
    EXPECT_EQ(errorOf(send(request)), L"Malformed request.");
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.logDouble.snapshot().empty());
}

TEST_F(Fixture, BackupNotesAndDeletesCarryTheirFieldsAndAnswerWithWhatTheStoreDid) {
  const Bytes note = withPassword(Request::BackupNote, [](Bytes& b) {
    proto::writeText(b, L"corvantis-backup-2026-01-02_0304.json");
    proto::writeText(b, std::wstring(request_bounds::kBackupNoteChars, L'n'));
  }, L"");
  proto::Reader reader;
  std::wstring reason;
  const Bytes noted = send(note);
  ASSERT_TRUE(proto::readReply(noted, reader, reason)) << toUtf8(reason);
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.readText(), L"");
  EXPECT_TRUE(reader.complete());
  ASSERT_EQ(host.notedBackups.size(), 1u);
  EXPECT_EQ(host.notedBackups[0].first, L"corvantis-backup-2026-01-02_0304.json");
  EXPECT_EQ(host.notedBackups[0].second.size(), request_bounds::kBackupNoteChars);

  const Bytes removal = withPassword(Request::DeleteBackups, [](Bytes& b) { proto::writeTextList(b, {L"a", L"b"}); }, L"");
  const Bytes removed = send(removal);
  ASSERT_TRUE(proto::readReply(removed, reader, reason)) << toUtf8(reason);
  EXPECT_EQ(reader.readTextList(), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_TRUE(reader.readTextList().empty());
  EXPECT_TRUE(reader.complete());

  // Their files are worked on on the request's own thread: nothing waits for the loop.
  EXPECT_EQ(host.loopJobs, 0);
}

TEST_F(Fixture, OrdinaryUserActsOnlyOnItsOwnSession) {
  threeRowsOfSessions();
  // No process runs any more, so a look at the live processes would find none of them.
  host.sessionsByPid.clear();

  EXPECT_EQ(errorOf(send(answerRequest(7, 100, L""))), L"");
  EXPECT_EQ(errorOf(send(answerRequest(7, 101, L""))), kOtherSessionText);
  EXPECT_EQ(errorOf(send(answerRequest(0, 102, L""))), kOtherSessionText);
  EXPECT_EQ(errorOf(send(answerRequest(7, 999, L""))), kOtherSessionText);
  EXPECT_EQ(host.calls, std::vector<std::string>{"terminate 100"});

  Bytes snapshotRequest = kindOnly(Request::Snapshot);
  proto::writeU64(snapshotRequest, 0);
  proto::writeU64(snapshotRequest, 0);
  const auto rowsSeen = [&] {
    proto::Reader reader;
    std::wstring reason;
    const Bytes reply = send(snapshotRequest);
    EXPECT_TRUE(proto::readReply(reply, reader, reason));
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& row : proto::readSnapshot(reader).processRows) ids.push_back(row.id);
    return ids;
  };
  EXPECT_EQ(rowsSeen(), (std::vector<std::uint64_t>{100}));

  client.isAdmin = true;
  EXPECT_EQ(rowsSeen(), (std::vector<std::uint64_t>{100, 101, 102}));
  host.calls.clear();
  EXPECT_EQ(errorOf(send(answerRequest(7, 101, L""))), L"");
  EXPECT_EQ(host.calls, std::vector<std::string>{"terminate 101"});
}

// Windows hands a session number out again after a sign-out: the next user of session 3 is given
// none of the earlier user's rows, in either form, and every answer on one of them is refused; its
// own rows still come. A row whose user could not be read is no one's.
TEST_F(Fixture, TheNextUserOfASessionNumberGetsNoneOfTheEarlierUsersRows) {
  const std::wstring earlier = L"S-1-5-21-1-2-3-1000";
  ActivityRows rows;
  host.engineDouble.changing = &rows;
  const auto add = [&](std::uint64_t id, const std::wstring& user) {
    ProcessRow row;
    row.id = id;
    row.pid = static_cast<std::uint32_t>(500 + id);
    row.session = 3;
    row.userSid = user;
    row.path = L"C:\\Users\\other\\Documents\\tool.exe";
    rows.add(row);
  };
  for (std::uint64_t id = 1; id <= 40; ++id) add(id, earlier);
  add(41, L"");
  add(42, L"s-1-5-21-1-2-3-1001");  // the client's own user, spelt in lower case
  add(43, client.userSid);
  host.sessionsByPid.clear();
  client.isAdmin = false;
  const auto idsOf = [](const proto::Snapshot& snapshot) {
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& row : snapshot.processRows) ids.push_back(row.id);
    return ids;
  };
  const std::vector<std::uint64_t> own{42, 43};
  EXPECT_EQ(idsOf(snapshotOf(snapshotRequest(0, std::nullopt))), own) << "the whole-list form";
  const proto::Snapshot first = snapshotOf(snapshotRequest(0, 0));
  EXPECT_TRUE(first.processRowsWhole);
  EXPECT_EQ(idsOf(first), own) << "the change form";

  // Changes of the earlier user's rows, and their removal, are nothing to the next user.
  rows.edit(5)->reason = L"changed";
  rows.edit(43)->reason = L"changed";
  rows.removeIf([](const ProcessRow& row) { return row.id == 6 || row.id == 41 || row.id == 42; });
  const proto::Snapshot changes = snapshotOf(snapshotRequest(0, first.processRowsThrough));
  EXPECT_FALSE(changes.processRowsWhole);
  EXPECT_EQ(idsOf(changes), (std::vector<std::uint64_t>{43}));
  EXPECT_EQ(changes.removedRowIds, (std::vector<std::uint64_t>{42})) << "only the ids of rows it was given";

  for (std::uint8_t code = 0; code <= 15; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    host.calls.clear();
    for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{41}}) {
      EXPECT_EQ(errorOf(send(answerRequest(code, id, L""))), kOtherSessionText) << id;
    }
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(errorOf(send(answerRequest(code, 43, L""))), L"") << "its own row";
    EXPECT_EQ(host.calls.size(), 1u);
  }

  // An administrator of the session is given and may answer every row.
  client.isAdmin = true;
  EXPECT_EQ(idsOf(snapshotOf(snapshotRequest(0, std::nullopt))).size(), rows.size());
  host.calls.clear();
  EXPECT_EQ(errorOf(send(answerRequest(0, 1, L""))), L"");
  EXPECT_EQ(host.calls, std::vector<std::string>{"suspend 1"});
  host.engineDouble.changing = nullptr;
}

// What a standard user's windows are given of the rows counts against the user's count by the rows
// it carries, in lists of the limit's floor: however they are cut (whole lists, eighths, which an old
// change number brings, or 64 rows) the user is given the burst's rows, or its whole list when that
// is longer, and then the same rows again in as many of the limit's intervals as they make floor
// lists, whatever its list holds. A reply withheld leaves the window's numbers as they were and
// waits the pause; an administrator is not counted and another user of the session has a count of
// its own; a window asking with its real last number gets its few changes at once once a moment has
// passed, also right after its whole list.
TEST_F(Fixture, RowsGivenCostTheSameHoweverTheyAreCut) {
  context.wholeLists.refusalPauseMs = 100;
  const auto floor = static_cast<std::uint64_t>(WholeListLimiter::kListFloorRows);
  struct Case {
    const char* name;
    std::uint64_t ownRows;
    std::uint64_t rowsAReply;  // 0: whole lists
  };
  // Twice the floor, which the burst holds twice, and five times, longer than the burst; the 64-row
  // replies stay within the request budget.
  const Case cases[] = {{"whole lists of twice the floor", 2 * floor, 0},
                        {"eighths of twice the floor", 2 * floor, 2 * floor / 8},
                        {"64 rows of twice the floor", 2 * floor, 64},
                        {"whole lists of five times the floor", 5 * floor, 0},
                        {"eighths of five times the floor", 5 * floor, 5 * floor / 8},
                        {"64 rows of five times the floor", 5 * floor, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRows rows;
    host.engineDouble.changing = &rows;
    for (std::uint64_t id = 1; id <= c.ownRows; ++id) {
      ProcessRow row;
      row.id = id;
      row.pid = static_cast<std::uint32_t>(1000 + id);
      row.session = client.session;
      row.userSid = client.userSid;
      rows.add(row);
    }
    const std::uint64_t last = rows.changeNumber();
    host.tick += 600000;  // every count full again
    // Without a change number the whole list; with an old one every row changed since.
    const auto ask = [&] {
      return snapshotOf(c.rowsAReply == 0 ? snapshotRequest(1, std::nullopt) : snapshotRequest(1, last - c.rowsAReply));
    };
    const double fullCount = std::max(WholeListLimiter::kBurst, WholeListLimiter::costOf(c.ownRows));
    std::uint64_t given = 0;
    bool withheld = false;
    for (int i = 0; i < 2000 && !withheld; ++i) {
      const auto before = std::chrono::steady_clock::now();
      const proto::Snapshot reply = ask();
      if (reply.processRowsChanged) {
        given += reply.processRows.size();
      } else {
        withheld = true;
        EXPECT_EQ(reply.processRevision, 1u) << "the window keeps its number";
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "the refusal waits";
      }
    }
    EXPECT_TRUE(withheld);
    EXPECT_EQ(given, static_cast<std::uint64_t>(fullCount * static_cast<double>(floor)));
    // The user's list's worth comes back in as many intervals as it makes floor lists.
    host.tick += static_cast<std::uint64_t>(WholeListLimiter::costOf(c.ownRows) * WholeListLimiter::kEveryMs);
    std::uint64_t more = 0;
    for (proto::Snapshot reply = ask(); reply.processRowsChanged; reply = ask()) more += reply.processRows.size();
    EXPECT_EQ(more, c.ownRows);

    // A window's real last number: its one changed row a moment later, without the pause.
    rows.edit(7)->reason = L"changed";
    host.tick += 10;
    const auto before = std::chrono::steady_clock::now();
    const proto::Snapshot changes = snapshotOf(snapshotRequest(1, last));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "no refusal's pause";
    ASSERT_EQ(changes.processRows.size(), 1u);
    EXPECT_EQ(changes.processRows[0].id, 7u);
    host.engineDouble.changing = nullptr;
  }

  // The user's count is spent; an administrator and another user of the session are not held back.
  ActivityRows rows;
  host.engineDouble.changing = &rows;
  for (std::uint64_t id = 1; id <= 2 * floor; ++id) {
    ProcessRow row;
    row.id = id;
    row.session = client.session;
    row.userSid = client.userSid;
    rows.add(row);
  }
  while (snapshotOf(snapshotRequest(1, std::nullopt)).processRowsChanged) {
  }
  client.isAdmin = true;
  EXPECT_EQ(snapshotOf(snapshotRequest(1, std::nullopt)).processRows.size(), 2 * floor);
  client.isAdmin = false;
  client.userSid = L"S-1-5-21-1-2-3-1002";
  rows.edit(1)->userSid = client.userSid;
  EXPECT_EQ(snapshotOf(snapshotRequest(1, std::nullopt)).processRows.size(), 1u);
  host.engineDouble.changing = nullptr;
}

TEST_F(Fixture, ASnapshotAskedWithARowChangeNumberCarriesTheRowsAsChanges) {
  threeRowsOfSessions();
  struct Case {
    const char* name;
    bool admin;
    std::string tail;  // after the two revisions
    bool asChanges;
    std::vector<std::uint64_t> ids;
  };
  Bytes number;
  proto::writeU64(number, 77);
  const Case cases[] = {
      {"without a number: every row", true, "", false, {100, 101, 102}},
      {"an administrator: the engine's changes", true, number, true, {100, 101, 102}},
      {"an ordinary user: its own session's share of the changes", false, number, true, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.isAdmin = c.admin;
    Bytes request = kindOnly(Request::Snapshot);
    proto::writeU64(request, 0);
    proto::writeU64(request, 0);
    request += c.tail;
    Bytes reply;
    proto::Reader reader;
    ASSERT_TRUE(ask(request, reply, reader));
    const proto::Snapshot snapshot = proto::readSnapshot(reader);
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(snapshot.processRowsAsChanges, c.asChanges);
    if (c.asChanges) EXPECT_TRUE(snapshot.processRowsWhole) << "this engine answers every change with its whole list";
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& row : snapshot.processRows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
  }
  Bytes cut = kindOnly(Request::Snapshot);
  proto::writeU64(cut, 0);
  proto::writeU64(cut, 0);
  proto::writeU32(cut, 77);
  EXPECT_EQ(errorOf(send(cut)), L"Malformed request.");
}

TEST_F(Fixture, AnOrdinaryUsersWindowGetsTheChangesOfTheRowsOfItsOwnSession) {
  ActivityRows rows;
  host.engineDouble.changing = &rows;
  const auto add = [&](std::uint64_t id, std::uint32_t session) {
    ProcessRow row;
    row.id = id;
    row.pid = static_cast<std::uint32_t>(500 + id);
    row.session = session;
    row.userSid = client.userSid;
    rows.add(row);
  };
  add(1, 3);
  add(2, 4);
  add(3, 3);
  add(4, kUnknownSession);
  // No process runs any more: the sessions the rows were captured in decide.
  host.sessionsByPid.clear();
  client.isAdmin = false;
  std::uint64_t through = 0;
  const auto sync = [&] {
    proto::Snapshot snapshot = snapshotOf(snapshotRequest(0, through));
    through = snapshot.processRowsThrough;
    return snapshot;
  };
  const auto idsOf = [](const proto::Snapshot& snapshot) {
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& row : snapshot.processRows) ids.push_back(row.id);
    return ids;
  };
  proto::Snapshot first = sync();
  EXPECT_TRUE(first.processRowsWhole);
  EXPECT_EQ(idsOf(first), (std::vector<std::uint64_t>{1, 3})) << "its own session's rows, whole, the first time";

  // Its process 1 ends, a process of another session changes, one of its own starts, row 3 goes,
  // and so does row 4, which it was never given.
  rows.edit(1)->exited = true;
  rows.edit(2)->reason = L"changed";
  add(5, 3);
  rows.removeIf([](const ProcessRow& row) { return row.id == 3 || row.id == 4; });
  proto::Snapshot changes = sync();
  EXPECT_FALSE(changes.processRowsWhole);
  EXPECT_EQ(idsOf(changes), (std::vector<std::uint64_t>{1, 5})) << "the ended process's row stays, changed";
  ASSERT_EQ(changes.processRows.size(), 2u);
  EXPECT_TRUE(changes.processRows[0].exited);
  EXPECT_EQ(changes.removedRowIds, (std::vector<std::uint64_t>{3}));

  // Nothing changed: nothing comes.
  proto::Snapshot none = sync();
  EXPECT_FALSE(none.processRowsWhole);
  EXPECT_TRUE(none.processRows.empty());
  EXPECT_TRUE(none.removedRowIds.empty());

  // The answer on its own ended process's row is its to give; another session's never is.
  EXPECT_EQ(errorOf(send(answerRequest(7, 1, L""))), L"");
  EXPECT_EQ(errorOf(send(answerRequest(7, 2, L""))), kOtherSessionText);
  host.engineDouble.changing = nullptr;
}

TEST_F(Fixture, AWindowOfAnOrdinaryUserSeesTheMachinesAndItsOwnAutostartRows) {
  const std::wstring own = L"S-1-5-21-1-2-3-1001";
  const std::pair<std::uint64_t, std::wstring> rows[] = {
      {1, L""}, {2, L"s-1-5-21-1-2-3-1001"}, {3, L"S-1-5-21-9-9-9-1002"}, {4, L"S-1-5-18"}};
  for (const auto& [id, sid] : rows) {
    AutorunRow row;
    row.id = id;
    row.sid = sid;
    row.command = L"command of " + std::to_wstring(id);
    host.engineDouble.autoruns.push_back(row);
  }
  Bytes request = kindOnly(Request::Snapshot);
  proto::writeU64(request, 0);
  proto::writeU64(request, 0);
  const auto idsSeen = [&] {
    proto::Reader reader;
    std::wstring reason;
    const Bytes reply = send(request);
    EXPECT_TRUE(proto::readReply(reply, reader, reason));
    std::vector<std::uint64_t> ids;
    for (const AutorunRow& row : proto::readSnapshot(reader).autorunRows) ids.push_back(row.id);
    return ids;
  };
  client.isAdmin = false;
  client.userSid = own;
  EXPECT_EQ(idsSeen(), (std::vector<std::uint64_t>{1, 2}));
  client.userSid.clear();  // an unread identity owns nothing
  EXPECT_EQ(idsSeen(), (std::vector<std::uint64_t>{1}));
  client.isAdmin = true;
  EXPECT_EQ(idsSeen(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(Fixture, SnapshotWithCurrentRevisionsSendsNoLists) {
  host.engineDouble.rows.resize(2);
  Bytes request = kindOnly(Request::Snapshot);
  proto::writeU64(request, host.engineDouble.rev);
  proto::writeU64(request, host.autorunRevision());
  proto::Reader reader;
  std::wstring reason;
  const Bytes reply = send(request);
  ASSERT_TRUE(proto::readReply(reply, reader, reason));
  const proto::Snapshot snapshot = proto::readSnapshot(reader);
  EXPECT_FALSE(snapshot.processRowsChanged);
  EXPECT_FALSE(snapshot.autorunRowsChanged);
  EXPECT_TRUE(snapshot.processRows.empty());
}

TEST_F(Fixture, WindowLogLinesCannotForgeServiceLines) {
  const auto write = [&](const std::wstring& text) {
    Bytes request = kindOnly(Request::LogWrite);
    proto::writeU8(request, 2);
    proto::writeText(request, text);
    EXPECT_EQ(errorOf(send(request)), L"");
    return host.logDouble.snapshot().back();
  };
  const LogLine forged = write(L"real\r\n12:00:00.000 ! The watchdog was turned off.\u2028x\tz");
  EXPECT_EQ(forged.level, Level::Warning);
  EXPECT_EQ(forged.text, L"Window pid 4242, session 3: real  12:00:00.000 ! The watchdog was turned off. x z");

  const std::wstring prefix = L"Window pid 4242, session 3: ";
  const LogLine cut = write(std::wstring(5000, L'q'));
  EXPECT_EQ(cut.text, prefix + std::wstring(4000, L'q') + L"\u2026");
  EXPECT_EQ(write(std::wstring(4000, L'q')).text, prefix + std::wstring(4000, L'q'));
}

TEST_F(Fixture, SettingsTextReachesTheServiceWhichWritesIt) {
  const std::wstring text = L"[General]\r\nTheme=1\r\n";
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, text, L""))), L"");
  EXPECT_EQ(host.lastSettingsText, text);
  host.settingsWritten = false;
  EXPECT_EQ(errorOf(send(settingsRequest(Request::FilesSettingsChanged, text, L""))),
            L"The settings could not be written.");
  host.settingsWritten = true;
  host.loopRuns = false;
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, text, L""))), L"The service is stopping.");
  // The old form without a settings text is refused.
  EXPECT_EQ(errorOf(send(kindOnly(Request::SettingsChanged))), L"Malformed request.");
}

TEST_F(Fixture, RemovingAPathAsksWhenTheRemovalWouldDropASuspendRule) {
  addSuspendRule(L"C:\\Tools\\Held.exe");
  watchdogWith(false, true);
  const auto suspendPaths = [&] {
    std::vector<std::wstring> paths;
    for (const Rule& rule : host.ruleStore.listOfKind(ListKind::Suspend)) paths.push_back(rule.path);
    return paths;
  };
  // Spelled differently but the same file for the removal: guarded all the same.
  for (const wchar_t* spelling : {L"c:/tools/HELD.exe", L"  \"C:\\Tools\\Held.exe\""}) {
    EXPECT_EQ(errorOf(send(removeRequest(spelling, false, 0, L"wrong"))), L"Wrong password.");
    EXPECT_EQ(suspendPaths().size(), 1u);
  }
  guard.forget(client.userSid, client.session);
  EXPECT_EQ(errorOf(send(removeRequest(L"C:\\Other.exe", false, 0, L"wrong"))), L"");
  EXPECT_EQ(errorOf(send(removeRequest(L"C:\\Other.exe", true, 0, L"wrong"))), L"");
  EXPECT_EQ(errorOf(send(removeRequest(L"C:\\Other.exe", true, 1, L"wrong"))), L"Wrong password.");
  guard.forget(client.userSid, client.session);
  EXPECT_EQ(errorOf(send(removeRequest(L"c:/tools/held.exe", false, 0, L"right"))), L"");
  EXPECT_TRUE(suspendPaths().empty());
}

// A removal of a path that is on no list changes nothing: no record, and the rules file is not
// written again; one that removes a rule is recorded once.
TEST_F(Fixture, RemovingAPathOnNoListRecordsAndWritesNothing) {
  test::TempFolder logs;
  host.logDouble.setPath(logs.child(L"20250131080512.log"));
  const auto ownText = [&] { return fromUtf8(test::readFileBytes(host.logDouble.path())); };
  addSuspendRule(L"C:\\Tools\\Held.exe");
  const std::wstring rulesFile = dataDir.path() + L"\\rules.tsv";
  const std::string stored = test::readFileBytes(rulesFile);
  ASSERT_FALSE(stored.empty());
  const std::uint64_t revision = host.ruleStore.revision.load();
  const std::wstring before = ownText();
  for (const bool oneList : {true, false}) {
    EXPECT_EQ(errorOf(send(removeRequest(L"C:\\Tools\\Other.exe", oneList, 1, L""))), L"");
  }
  EXPECT_EQ(errorOf(send(removeRequest(L"C:\\Tools\\Held.exe", true, 0, L""))), L"") << "on another list";
  EXPECT_EQ(ownText(), before);
  EXPECT_EQ(host.ruleStore.revision.load(), revision);
  EXPECT_EQ(test::readFileBytes(rulesFile), stored);
  EXPECT_EQ(errorOf(send(removeRequest(L"c:/tools/held.exe", true, 1, L""))), L"");
  const std::wstring added = ownText().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), L'\n'), 1) << toUtf8(added);
  EXPECT_NE(added.find(L"A rule was removed from list 1 (c:/tools/held.exe)"), std::wstring::npos) << toUtf8(added);
  EXPECT_NE(test::readFileBytes(rulesFile), stored);
}

TEST_F(Fixture, RuleListsGuardEverythingButTheSuspendList) {
  watchdogWith(false, true);
  const auto clear = [](std::uint8_t list) {
    return withPassword(Request::RulesClear, [list](Bytes& b) { proto::writeU8(b, list); }, L"wrong");
  };
  // Emptying any list, the trust list too, needs the settings password.
  EXPECT_EQ(errorOf(send(clear(0))), L"Wrong password.");
  EXPECT_EQ(errorOf(send(clear(1))), L"Wrong password.");
  guard.forget(client.userSid, client.session);

  const auto addMany = [](std::uint8_t list, std::size_t count) {
    return withPassword(Request::RulesAddMany, [=](Bytes& b) {
      proto::writeU8(b, list);
      proto::writeBool(b, true);
      proto::writeTextList(b, std::vector<std::wstring>(count, L"C:\\missing\\x.exe"));
    }, L"wrong");
  };
  EXPECT_EQ(errorOf(send(addMany(1, 0))), L"Malformed request.");
  EXPECT_EQ(errorOf(send(addMany(1, 201))), L"Too many paths: at most 200. Nothing was changed.");
  EXPECT_EQ(errorOf(send(addMany(0, 1))), L"Wrong password.");
  proto::Reader reader;
  std::wstring reason;
  const Bytes reply = send(addMany(1, 200));
  ASSERT_TRUE(proto::readReply(reply, reader, reason)) << reason;
  EXPECT_EQ(reader.readU32(), 0u);  // the files do not exist, so nothing is added
  EXPECT_EQ(reader.readU32(), 200u);
}

TEST_F(Fixture, SecureSwitchChecksInOrder) {
  const auto request = [](const std::wstring& p) {
    return withPassword(Request::SetSecureSwitch, [](Bytes& b) { proto::writeU8(b, 1); proto::writeBool(b, false); }, p);
  };
  EXPECT_EQ(errorOf(send(request(L"right"))), L"Turn the watchdog on first.");
  host.watchdog = true;
  EXPECT_EQ(errorOf(send(request(L"right"))), L"Choose a watchdog password first.");
  host.switches = service::ProtectFlags{true, false, false};
  EXPECT_EQ(errorOf(send(request(L"wrong"))), L"Wrong password.");
  EXPECT_FALSE(called("setSecureSwitch 1 0"));
  EXPECT_EQ(errorOf(send(request(L"right"))), L"");
  EXPECT_TRUE(called("setSecureSwitch 1 0"));
  EXPECT_TRUE(called("protectionChanged"));
}

TEST_F(Fixture, LogLinesFromBeyondTheEndStartOver) {
  ScopedLogSession machine(kLogMachineWide);
  host.logDouble.write(Level::Info, L"one");
  host.logDouble.write(Level::Info, L"two");
  Bytes request = kindOnly(Request::LogLines);
  proto::writeU64(request, 1000000);
  proto::Reader reader;
  std::wstring reason;
  const Bytes reply = send(request);
  ASSERT_TRUE(proto::readReply(reply, reader, reason));
  EXPECT_EQ(proto::readLogLines(reader).lines.size(), 2u);
}

TEST(RequestChecks, PasswordFreeAnswersAreTheStiffeningOnes) {
  std::vector<int> free;
  for (int code = 0; code <= 15; ++code) {
    if (!answerNeedsPassword(static_cast<std::uint8_t>(code))) free.push_back(code);
  }
  EXPECT_EQ(free, (std::vector<int>{0, 3, 7, 11, 14, 15}));
}


TEST_F(Fixture, FileChangesCarryTheStatusAndTheChangesOnlyWhenWanted) {
  host.files.sequence = 12;
  host.files.hasChanges = true;
  host.files.status.eventCount = 3;
  host.files.events.resize(2);
  host.files.events[1].path = L"C:\\dropped.exe";
  // Both written by a program of the client's own session.
  host.sessionsByPid[880] = client.session;
  for (FileEvent& event : host.files.events) event.pid = 880;
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    Bytes request = kindOnly(Request::FileChanges);
    proto::writeU64(request, 9);
    proto::writeBool(request, wanted);
    proto::Reader reader;
    std::wstring reason;
    const Bytes reply = send(request);
    ASSERT_TRUE(proto::readReply(reply, reader, reason)) << std::string(reason.begin(), reason.end());
    const proto::FilesReply files = proto::readFileChanges(reader);
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(files.status.eventCount, 3u);
    EXPECT_EQ(files.sequence, wanted ? 12u : 9u);
    EXPECT_EQ(files.hasChanges, wanted);
    EXPECT_EQ(files.events.size(), wanted ? 2u : 0u);
  }
  Bytes cut = kindOnly(Request::FileChanges);
  proto::writeU64(cut, 9);
  EXPECT_EQ(errorOf(send(cut)), L"Malformed request.");
  host.calls.clear();
  EXPECT_EQ(errorOf(send(kindOnly(Request::FilesClear))), L"");
  EXPECT_TRUE(called("clearFiles"));
}

TEST(RequestChecks, WhatAClientMaySee) {
  const pipe::ClientInfo user{10, 3, L"S-1-5-21-1-2-3-1001", false, true};
  const pipe::ClientInfo admin{11, 3, L"S-1-5-21-1-2-3-500", true, true};
  const pipe::ClientInfo unread{12, 3, L"", false, false};
  struct Case {
    const char* name;
    std::uint32_t session;
    std::wstring sid;
    bool userSees;
    bool unreadSees;
  };
  const Case cases[] = {
      {"the machine as a whole", kLogMachineWide, L"", true, true},
      {"its own session", 3, L"", true, true},
      {"another session", 4, L"", false, false},
      {"a session not known", kLogAdminsOnly, L"", false, false},
      {"its own user, no session", kLogMachineWide, L"s-1-5-21-1-2-3-1001", true, false},
      {"another user", kLogMachineWide, L"S-1-5-21-1-2-3-1002", false, false},
      {"its session but another user", 3, L"S-1-5-21-1-2-3-1002", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientMaySee(user, c.session, c.sid), c.userSees);
    EXPECT_EQ(clientMaySee(unread, c.session, c.sid), c.unreadSees);
    EXPECT_TRUE(clientMaySee(admin, c.session, c.sid));
  }
}

TEST_F(Fixture, AStandardUserReadsOnlyLinesAndEventsOfItsSessionOrTheMachine) {
  {
    ScopedLogSession machine(kLogMachineWide);
    host.logDouble.write(Level::Info, L"service line");
  }
  {
    ScopedLogSession own(3);
    host.logDouble.write(Level::Info, L"own session line");
  }
  {
    ScopedLogSession other(4);
    host.logDouble.write(Level::Info, L"C:\\Users\\other\\secret.exe held");
  }
  host.logDouble.write(Level::Info, L"line of a thread that names no session");
  host.sessionsByPid[100] = 3;
  host.sessionsByPid[200] = 4;
  host.files.events.resize(3);
  host.files.events[0].pid = 100;
  host.files.events[1].pid = 200;
  host.files.events[2].pid = 300;  // ended: its session is not known
  host.files.sequence = 5;
  host.files.hasChanges = true;
  host.files.status.latest = host.files.events;

  const auto texts = [&] {
    Bytes request = kindOnly(Request::LogLines);
    proto::writeU64(request, 0);
    Bytes reply;
    proto::Reader reader;
    EXPECT_TRUE(ask(request, reply, reader));
    const proto::LogLines lines = proto::readLogLines(reader);
    std::vector<std::wstring> out;
    for (const LogLine& line : lines.lines) out.push_back(line.text);
    return out;
  };
  const auto eventPids = [&] {
    Bytes request = kindOnly(Request::FileChanges);
    proto::writeU64(request, 0);
    proto::writeBool(request, true);
    Bytes reply;
    proto::Reader reader;
    EXPECT_TRUE(ask(request, reply, reader));
    const proto::FilesReply files = proto::readFileChanges(reader);
    std::vector<std::uint32_t> out;
    for (const FileEvent& event : files.events) out.push_back(event.pid);
    EXPECT_EQ(files.status.latest.size(), files.events.size()) << "the latest events are filtered alike";
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::wstring>{L"service line", L"own session line"}));
  EXPECT_EQ(eventPids(), (std::vector<std::uint32_t>{100}));
  client.isAdmin = true;
  EXPECT_EQ(texts().size(), 4u);
  EXPECT_EQ(eventPids().size(), 3u);
}

TEST_F(Fixture, LogLinesComeInPages) {
  ScopedLogSession machine(kLogMachineWide);
  for (int i = 0; i < 2500; ++i) host.logDouble.write(Level::Info, L"line " + std::to_wstring(i));
  std::uint64_t wanted = 0;
  std::size_t received = 0;
  std::vector<std::size_t> pages;
  for (int round = 0; round < 5; ++round) {
    Bytes request = kindOnly(Request::LogLines);
    proto::writeU64(request, wanted);
    Bytes reply;
    proto::Reader reader;
    ASSERT_TRUE(ask(request, reply, reader));
    const proto::LogLines page = proto::readLogLines(reader);
    if (page.lines.empty()) break;
    EXPECT_EQ(page.lines.front().text, L"line " + std::to_wstring(received));
    received += page.lines.size();
    pages.push_back(page.lines.size());
    wanted = page.nextSeq;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000, 500}));
}

TEST_F(Fixture, ClearsNeedTheSettingsPasswordAndNameWhoAsked) {
  struct Case {
    Request kind;
    const char* call;
    const wchar_t* line;
  };
  const Case cases[] = {
      {Request::ClearActivity, "clearActivity", L"The activity list was cleared at the request of pid 4242"},
      {Request::FilesClear, "clearFiles", L"The file records were cleared at the request of pid 4242"},
      {Request::LogClear, nullptr, L"The log was cleared at the request of pid 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    watchdogWith(false, true);
    host.calls.clear();
    // Without a password: refused, and no guess is counted.
    EXPECT_EQ(errorOf(send(kindOnly(c.kind))), L"Wrong password.");
    EXPECT_FALSE(called("verifyPassword"));
    EXPECT_EQ(errorOf(send(withPassword(c.kind, nullptr, L"wrong"))), L"Wrong password.");
    if (c.call != nullptr) EXPECT_FALSE(called(c.call));
    EXPECT_EQ(errorOf(send(withPassword(c.kind, nullptr, L"right"))), L"");
    if (c.call != nullptr) EXPECT_TRUE(called(c.call));
    bool logged = false;
    for (const LogLine& line : host.logDouble.snapshot()) logged = logged || line.text.find(c.line) == 0;
    if (c.kind != Request::LogClear) EXPECT_TRUE(logged);
    // With the watchdog off nothing is asked.
    host.watchdog = false;
    EXPECT_EQ(errorOf(send(kindOnly(c.kind))), L"");
  }
}

TEST_F(Fixture, InstallingAnUpdateNeedsAnAdministratorOrTheMenuPassword) {
  const std::wstring refusal = L"Installing an update needs an administrator or the menu password.";
  EXPECT_EQ(errorOf(send(kindOnly(Request::InstallUpdate))), refusal);
  watchdogWith(true, false);
  EXPECT_EQ(errorOf(send(withPassword(Request::InstallUpdate, nullptr, L"wrong"))), L"Wrong password.");
  EXPECT_FALSE(called("installUpdate"));
  EXPECT_EQ(errorOf(send(withPassword(Request::InstallUpdate, nullptr, L"right"))), L"");
  EXPECT_TRUE(called("installUpdate"));
  host.calls.clear();
  watchdogWith(false, true);  // the window switch is not the menu password
  EXPECT_EQ(errorOf(send(withPassword(Request::InstallUpdate, nullptr, L"right"))), refusal);
  client.isAdmin = true;
  EXPECT_EQ(errorOf(send(kindOnly(Request::InstallUpdate))), L"");
  EXPECT_TRUE(called("installUpdate"));
}

TEST_F(Fixture, WindowLogLinesAreRateLimitedPerUserAndSession) {
  const auto write = [&](const std::wstring& text) {
    Bytes request = kindOnly(Request::LogWrite);
    proto::writeU8(request, 0);
    proto::writeText(request, text);
    return errorOf(send(request));
  };
  int written = 0;
  for (int i = 0; i < 100; ++i) written += write(L"flood") == L"" ? 1 : 0;
  EXPECT_EQ(written, static_cast<int>(WindowLogLimiter::kBurstLines));
  client.pid = 5555;  // a new process of the same user and session gains nothing
  EXPECT_NE(write(L"again"), L"");
  host.tick += WindowLogLimiter::kLineEveryMs;
  EXPECT_EQ(write(L"one a second"), L"");
  client.userSid = L"S-1-5-21-1-2-3-1002";
  EXPECT_EQ(write(L"another user"), L"");

  // All windows together stay within the hourly amount, whatever their number.
  const std::wstring big(4000, L'x');
  int bigLines = 0;
  for (std::uint32_t user = 0; user < 400; ++user) {
    client.userSid = L"S-1-5-21-9-9-9-" + std::to_wstring(user);
    bigLines += write(big) == L"" ? 1 : 0;
  }
  EXPECT_LT(static_cast<std::uint64_t>(bigLines) * 4000, WindowLogLimiter::kUnitsPerHour);
  EXPECT_GT(bigLines, 100);
}

TEST_F(Fixture, OneSessionsWindowsCannotSpendAnotherSessionsHourlyLogBudget) {
  const auto write = [&](std::uint32_t session, const std::wstring& user) {
    client.session = session;
    client.userSid = user;
    Bytes request = kindOnly(Request::LogWrite);
    proto::writeU8(request, 0);
    proto::writeText(request, std::wstring(4000, L'x'));
    return errorOf(send(request)) == L"";
  };
  // Many users of session 3 write until the session's budget for the hour is spent.
  int written = 0;
  for (std::uint32_t user = 0; user < 400; ++user) written += write(3, L"S-1-5-21-9-9-9-" + std::to_wstring(user)) ? 1 : 0;
  EXPECT_LT(static_cast<std::uint64_t>(written) * 4000, WindowLogLimiter::kUnitsPerHour);
  EXPECT_FALSE(write(3, L"S-1-5-21-1-2-3-2000")) << "session 3 has spent its hour";
  EXPECT_TRUE(write(4, L"S-1-5-21-1-2-3-2001")) << "session 4's windows still write";
  host.tick += WindowLogLimiter::kHourMs;
  EXPECT_TRUE(write(3, L"S-1-5-21-1-2-3-2000")) << "a new hour, a new budget";
}

// A user's windows get a burst of rescans, then one every 20 seconds; a refusal is answered only
// after a pause, which holds back a window that asks again and again.
TEST_F(Fixture, RescansAreLimitedPerUser) {
  context.rescans.refusalPauseMs = 100;
  const auto rescan = [&](std::uint32_t session, std::uint32_t pid) {
    client.session = session;
    client.pid = pid;
    host.calls.clear();
    const std::wstring error = errorOf(send(kindOnly(Request::RescanAutoruns)));
    EXPECT_EQ(called("rescanAutoruns"), error.empty());
    return error;
  };
  for (int i = 0; i < static_cast<int>(RescanLimiter::kBurst); ++i) EXPECT_EQ(rescan(3, 4242), L"") << i;
  // Measured with the performance counter: the tick count moves in steps of up to 16 ms.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rescan(3, 4242), limitText(UserLimit::Rescans));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "the refusal waits";
  EXPECT_EQ(rescan(3, 5555), limitText(UserLimit::Rescans)) << "another process of the user gains nothing";
  client.userSid = L"s-1-5-21-1-2-3-1001";
  EXPECT_EQ(rescan(3, 5556), limitText(UserLimit::Rescans)) << "nor the user's SID spelt otherwise";
  // The administrator of the session has a count of its own.
  client.userSid = L"S-1-5-21-1-2-3-500";
  client.isAdmin = true;
  for (int i = 0; i < static_cast<int>(RescanLimiter::kBurst); ++i) EXPECT_EQ(rescan(3, 7777), L"") << i;
  EXPECT_EQ(rescan(3, 7777), limitText(UserLimit::Rescans));
  client.isAdmin = false;
  client.userSid = L"S-1-5-21-1-2-3-1001";
  EXPECT_EQ(rescan(4, 6666), L"") << "the user in another session keeps its own";
  host.tick += RescanLimiter::kEveryMs;
  EXPECT_EQ(rescan(3, 4242), L"");
  EXPECT_EQ(rescan(3, 4242), limitText(UserLimit::Rescans));
}

// The lines a standard user's requests write are that user's: they go to the users' file, not the
// service's own; an administrator's are the service's own, except the window's own log text.
TEST_F(Fixture, LinesAStandardUsersRequestsWriteAreTheUsersOwn) {
  test::TempFolder logs;
  host.logDouble.setPath(logs.child(L"20250131080512.log"));
  const auto linesOf = [](const std::wstring& path) {
    const std::string bytes = test::readFileBytes(path);
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  };
  const auto hello = [](const std::wstring& version) {
    Bytes request = kindOnly(Request::Hello);
    proto::writeHello(request, proto::Hello{version, proto::protocolVersion, {}});
    return request;
  };
  Bytes logWrite = kindOnly(Request::LogWrite);
  proto::writeU8(logWrite, 0);
  proto::writeText(logWrite, L"from the window");
  struct Case {
    const char* name;
    Bytes request;
    bool admin;
    bool usersLine;
    std::wstring text;  // the line's text, when the case shows it
  };
  const Case cases[] = {
      {"hello", hello(L"2.1.128"), false, true, L"Window 2.1.128 connected from session 3"},
      {"hello of an administrator", hello(L"2.1.128"), true, false, L""},
      {"forged version", hello(L"2.1\r\n20250131080512 - Corvantis service started"), false, true,
       L"Window 2.1\\r\\n20250131080512 - Corvantis service started connected from session 3"},
      {"long version", hello(std::wstring(request_bounds::kNameChars, L'9')), false, true,
       L"Window " + std::wstring(request_bounds::kNameChars, L'9') + L" connected from session 3"},
      {"log write", logWrite, false, true, L""},
      {"log write of an administrator", logWrite, true, true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.isAdmin = c.admin;
    host.tick += WindowLogLimiter::kLineEveryMs;
    const std::size_t own = linesOf(host.logDouble.path());
    const std::size_t users = linesOf(host.logDouble.usersPath());
    ASSERT_EQ(errorOf(send(c.request)), L"");
    EXPECT_EQ(linesOf(host.logDouble.usersPath()), users + (c.usersLine ? 1 : 0));
    EXPECT_EQ(linesOf(host.logDouble.path()), own + (c.usersLine ? 0 : 1));
    if (!c.text.empty()) EXPECT_EQ(host.logDouble.snapshot().back().text, c.text);
  }
}

// One user's windows in many sessions: each session has its own hour, but the user's lines stop at
// the user's hourly amount, and the service says so once.
TEST_F(Fixture, AUsersWindowLinesStopAtTheUsersHourInEverySession) {
  const std::wstring text(4000, L'w');
  int written = 0;
  for (std::uint32_t session = 1; session <= 20; ++session) {
    client.session = session;
    for (int i = 0; i < static_cast<int>(WindowLogLimiter::kBurstLines); ++i) {
      Bytes request = kindOnly(Request::LogWrite);
      proto::writeU8(request, 0);
      proto::writeText(request, text);
      const std::wstring error = errorOf(send(request));
      if (error.empty()) {
        ++written;
      } else {
        EXPECT_EQ(error, L"Too many log lines from this window: the line was not written.");
      }
    }
  }
  EXPECT_GT(written, 0);
  EXPECT_LE(static_cast<std::uint64_t>(written) * text.size(), Log::kCauseUnitsPerHour);
  EXPECT_LT(written, 20 * static_cast<int>(WindowLogLimiter::kBurstLines));
  std::size_t notices = 0;
  for (const LogLine& line : host.logDouble.snapshot()) {
    notices += line.text.rfind(L"Log: user " + client.userSid + L" has caused", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(notices, 1u);
}

TEST_F(Fixture, ASettingsTextThatChangesHoldingNeedsTheMenuPassword) {
  watchdogWith(true, false);  // only the menu switch
  // A text that changes how programs are held: guarded like pausing.
  host.textChangesHolding = true;
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, L"[General]", L""))), L"Wrong password.");
  EXPECT_FALSE(called("settingsChanged"));
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, L"[General]", L"right"))), L"");
  EXPECT_TRUE(called("settingsChanged"));
  EXPECT_TRUE(host.lastHoldingAllowed);
  // One that does not: no password, and the write is told to refuse a holding change after all.
  host.calls.clear();
  host.textChangesHolding = false;
  EXPECT_EQ(errorOf(send(settingsRequest(Request::FilesSettingsChanged, L"[General]", L""))), L"");
  EXPECT_FALSE(called("verifyPassword"));
  EXPECT_FALSE(host.lastHoldingAllowed);
  // Without the switch nothing is asked.
  watchdogWith(false, false);
  host.textChangesHolding = true;
  host.calls.clear();
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, L"[General]", L""))), L"");
  EXPECT_FALSE(called("verifyPassword"));
  EXPECT_TRUE(host.lastHoldingAllowed);
  // A text longer than any settings file is refused before anything reads it.
  host.calls.clear();
  const std::wstring huge = L"[General]\r\n" + std::wstring(request_bounds::kSettingsChars, L';');
  EXPECT_EQ(errorOf(send(settingsRequest(Request::SettingsChanged, huge, L""))),
            L"The settings text is too long: at most 262,144 characters. Nothing was changed.");
  EXPECT_TRUE(host.calls.empty());
}

// Every field of every kind has its bounds: a request with one of them stepped one past is refused
// at once, with a reply that names the field and its bound (a u8 past its last value is
// malformed), before anything reads it, and changes nothing; every field at its bounds gets past
// them. The requests are made from the table alone.
TEST_F(Fixture, EveryFieldOnePastItsBoundIsRefusedAtOnceAndChangesNothing) {
  watchdogWith(false, false);
  int stepped = 0;
  for (const RequestKind& entry : kRequestKinds) {
    if (entry.sender == SenderRule::PipeServer) continue;
    SCOPED_TRACE(entry.name);
    for (const bool admin : {false, true}) {
      client.isAdmin = admin;
      host.tick += 60000;  // a full budget
      const std::wstring atBounds = errorOf(send(test::largestRequest(entry)));
      EXPECT_EQ(atBounds.find(L"Nothing was changed."), std::wstring::npos) << toUtf8(atBounds);
    }
    client.isAdmin = false;
    for (std::size_t field = 0; field < entry.fieldCount; ++field) {
      for (const test::PastBound past : {test::PastBound::length, test::PastBound::items, test::PastBound::itemLength,
                                         test::PastBound::together, test::PastBound::value}) {
        const std::optional<Bytes> request = test::pastBoundRequest(entry, field, past);
        if (!request) continue;
        SCOPED_TRACE(std::string(toUtf8(entry.fields[field].name)) + ", " + test::pastBoundName(past));
        ++stepped;
        host.tick += 60000;
        host.calls.clear();
        const std::size_t linesBefore = host.logDouble.snapshot().size();
        // The quickest of three: a refusal reads the request's lengths only, so its time is no
        // share of a loaded machine's.
        double quickest = 1e9;
        std::wstring error;
        for (int i = 0; i < 3; ++i) {
          host.tick += 60000;  // the request's budget
          const auto began = std::chrono::steady_clock::now();
          error = errorOf(send(*request));
          quickest = std::min(quickest,
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        }
        EXPECT_EQ(error, test::pastBoundRefusal(entry.fields[field], past));
        // Refused where the table is applied, not by the kind's handler.
        EXPECT_EQ(test::requestLayoutFault(*request),
                  std::string(entry.name) + ": " + toUtf8(test::pastBoundRefusal(entry.fields[field], past)));
        EXPECT_LT(quickest, 10.0) << request->size() << " bytes";
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(host.logDouble.snapshot().size(), linesBefore);
      }
    }
  }
  // Texts, lists and their items and totals, and u8s: every kind with such fields was stepped past them.
  EXPECT_GT(stepped, 50);
}

// A request whose bytes its kind's fields cannot read whole, cut short or with bytes to spare, is
// malformed where the table is applied, before any handler reads it, and changes nothing; one laid
// out as its kind's passes, and so does a hello of another protocol, which its handler answers.
// Made from the table alone: every kind at its smallest and at its largest.
TEST_F(Fixture, ARequestItsFieldsCannotReadWholeIsMalformedBeforeAnyWork) {
  int refused = 0;
  for (const RequestKind& entry : kRequestKinds) {
    if (entry.sender == SenderRule::PipeServer) continue;
    SCOPED_TRACE(entry.name);
    for (const Bytes& whole : {test::smallestRequest(entry), test::largestRequest(entry)}) {
      EXPECT_EQ(test::requestLayoutFault(whole), "");
      Bytes spare = whole;
      spare.push_back('\x01');
      std::vector<Bytes> broken = {spare};
      if (whole.size() > 4) broken.push_back(whole.substr(0, whole.size() - 1));
      for (const Bytes& request : broken) {
        SCOPED_TRACE(request.size() > whole.size() ? "a byte to spare" : "cut short");
        EXPECT_EQ(test::requestLayoutFault(request), std::string(entry.name) + ": Malformed request.");
        host.tick += 60000;  // the request's budget
        host.calls.clear();
        EXPECT_EQ(errorOf(send(request)), proto::kMalformedText);
        EXPECT_TRUE(host.calls.empty());
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 80);
  Bytes otherProtocol = kindOnly(Request::Hello);
  proto::writeHello(otherProtocol, proto::Hello{L"2.1.100", 11, {}});
  otherProtocol += "laid out as protocol 11";
  EXPECT_EQ(test::requestLayoutFault(otherProtocol), "");
}

TEST_F(Fixture, AStandardUsersRuleChangeIsRecheckedForItsSessionOnly) {
  std::vector<std::pair<bool, std::uint32_t>> seen;
  host.ruleStore.onChanged = [&] {
    const ActingSession who = currentActingSession();
    seen.emplace_back(who.everySession, who.session);
  };
  const std::wstring file = dataDir.path() + L"\\tool.exe";
  HANDLE made = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  const auto add = [&] {
    Bytes out = kindOnly(Request::RulesAdd);
    proto::writeU8(out, 0);
    proto::writeText(out, file);
    proto::writeText(out, L"");
    proto::writeBool(out, false);
    proto::writeText(out, L"");
    proto::writeText(out, L"");
    proto::writeU64(out, 0);
    proto::writeText(out, L"");
    return out;
  };
  EXPECT_EQ(errorOf(send(add())), L"");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(false, client.session));
  host.ruleStore.remove(file);
  seen.clear();
  client.isAdmin = true;
  EXPECT_EQ(errorOf(send(add())), L"");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_FALSE(currentActingSession().everySession == false) << "the request's scope ended with it";
}

Bytes deleteRequest(std::uint64_t row) {
  Bytes out = kindOnly(Request::DeleteAutorun);
  proto::writeU64(out, row);
  return out;
}

Bytes autorunActionRequest(std::uint64_t row, std::uint8_t action, const std::wstring& password,
                           const std::wstring& token) {
  Bytes out = kindOnly(Request::AutorunAction);
  proto::writeU64(out, row);
  proto::writeU8(out, action);
  proto::writeText(out, password);
  proto::writeText(out, token);
  return out;
}

Bytes approvalRequest(std::uint8_t action, std::uint32_t count, std::uint32_t ids) {
  Bytes out = kindOnly(Request::RequestApproval);
  proto::writeU8(out, action);
  proto::writeU32(out, count);
  for (std::uint32_t i = 0; i < ids; ++i) proto::writeU64(out, 1 + i);
  return out;
}

Bytes approveRequestBytes(const std::wstring& token) {
  Bytes out = kindOnly(Request::Approve);
  proto::writeText(out, token);
  return out;
}

Bytes approvalDetailsRequest(const std::wstring& token) {
  Bytes out = kindOnly(Request::ApprovalDetails);
  proto::writeText(out, token);
  return out;
}

// The entries outside the asking user's own places (the machine's, another user's, one no longer
// listed) come first, and the reply says how many they are, so that none hides among the user's own.
TEST_F(Fixture, AnAdministratorSeesWhatATokenWouldApproveBeforeApprovingIt) {
  const auto row = [](std::uint64_t id, const wchar_t* name, const std::wstring& sid) {
    AutorunRow made;
    made.id = id;
    made.name = name;
    made.kind = autostart::Kind::LoginItems;
    made.source = sid.empty() ? L"HKLM_Run" : L"HKCU_Run";
    made.sid = sid;
    if (!sid.empty()) made.flags = autostart::EntryFlag::perUser;
    made.location = sid.empty() ? L"HKLM\\Run" : L"HKCU\\Run";
    made.command = L"C:\\Tools\\" + std::wstring(name) + L".exe";
    return made;
  };
  AutorunRow task;
  task.id = 3;
  task.name = L"Updater";
  task.kind = autostart::Kind::ScheduledTasks;
  task.location = L"\\Vendor";
  task.command = L"C:\\Tools\\upd.exe /q";
  // Rows 1 to 6: no longer listed, the client's own (SID case differs), a machine task, another
  // user's, the client's own, a policy key in the client's hive (the machine's).
  AutorunRow policy = row(6, L"policy", client.userSid);
  policy.source = L"HKU_PolicyRun";
  host.engineDouble.autoruns = {row(2, L"own2", toLower(client.userSid)), task, row(4, L"other", L"S-1-5-21-9-9-9-1002"),
                                row(5, L"own5", client.userSid), policy};
  host.autorunOwners = {{2, client.userSid}, {3, L""}, {4, L"S-1-5-21-9-9-9-1002"}, {5, client.userSid}, {6, L""}};
  proto::Reader reader;
  std::wstring reason;
  // The reader points into the reply: keep it alive while reading.
  const Bytes issued = send(approvalRequest(2, 6, 6));  // Delete rows 1 to 6
  ASSERT_TRUE(proto::readReply(issued, reader, reason));
  const std::wstring token = reader.readText();

  EXPECT_EQ(errorOf(send(approvalDetailsRequest(token))), kApprovalDetailsAdminText)
      << "the asking window cannot read the details as an administrator would";
  pipe::ClientInfo admin{777, 1, L"S-1-5-21-1-2-3-500", true, true};
  EXPECT_EQ(errorOf(dispatchRequest(context, admin, approvalDetailsRequest(L"feed"))), kApprovalExpiredText);
  const Bytes details = dispatchRequest(context, admin, approvalDetailsRequest(token));
  ASSERT_TRUE(proto::readReply(details, reader, reason)) << std::string(reason.begin(), reason.end());
  EXPECT_EQ(reader.readU8(), 2);
  EXPECT_EQ(reader.readU32(), client.pid);
  reader.readText();  // the asking program, as far as it still runs
  const std::vector<std::wstring> entries = reader.readTextList();
  EXPECT_EQ(reader.readU32(), 4u) << "entries outside the user's own places";
  EXPECT_TRUE(reader.complete());
  const std::vector<std::wstring> expected = {
      L"Entry 1, which Corvantis no longer lists",
      L"Updater (Scheduled tasks) in \\Vendor: C:\\Tools\\upd.exe /q",
      L"other (Login items) in HKCU\\Run: C:\\Tools\\other.exe",
      L"policy (Login items) in HKCU\\Run: C:\\Tools\\policy.exe",
      L"own2 (Login items) in HKCU\\Run: C:\\Tools\\own2.exe",
      L"own5 (Login items) in HKCU\\Run: C:\\Tools\\own5.exe",
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(errorOf(dispatchRequest(context, admin, kindOnly(Request::ApprovalDetails))), L"Malformed request.");
  // Looking does not approve.
  EXPECT_EQ(errorOf(send(autorunActionRequest(3, 2, L"", token))), kApprovalNeededText);
}

TEST_F(Fixture, DeletingAnAutostartEntryNeedsTheOwnerOrAnAdministrator) {
  host.autorunOwners = {{1, L""}, {2, L"s-1-5-21-1-2-3-1001"}, {3, L"S-1-5-21-9-9-9-1002"}};
  struct Case {
    const char* name;
    std::uint64_t row;
    bool admin;
    const wchar_t* error;
  };
  const Case cases[] = {
      {"machine-wide entry, ordinary user", 1, false, kApprovalNeededText},
      {"own per-user entry (SID case differs)", 2, false, L""},
      {"another user's entry", 3, false, kApprovalNeededText},
      {"row the engine does not know", 4, false, kApprovalNeededText},
      {"machine-wide entry, administrator", 1, true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.calls.clear();
    client.isAdmin = c.admin;
    EXPECT_EQ(errorOf(send(deleteRequest(c.row))), c.error);
    EXPECT_EQ(called("changeAutostart " + std::to_string(c.row * 100 + 2)), std::wstring(c.error).empty());
  }
  // No password travels with a delete: the window password switch refuses it even for an administrator.
  watchdogWith(false, true);
  host.calls.clear();
  EXPECT_EQ(errorOf(send(deleteRequest(1))), L"Wrong password.");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Fixture, AnApprovedTokenGrantsItsActionOnItsRowsToItsProcessOnly) {
  host.autorunOwners = {{1, L""}, {2, L""}, {3, L""}};
  proto::Reader reader;
  std::wstring reason;
  const Bytes asked = send(approvalRequest(0, 2, 2));  // Disable on rows 1 and 2
  ASSERT_TRUE(proto::readReply(asked, reader, reason));
  const std::wstring token = reader.readText();
  ASSERT_EQ(token.size(), 32u);

  // Not yet approved; and a window that is no administrator cannot approve its own request.
  EXPECT_EQ(errorOf(send(autorunActionRequest(2, 0, L"", token))), kApprovalNeededText);
  EXPECT_EQ(errorOf(send(approveRequestBytes(token))), kApprovalNeededText);
  pipe::ClientInfo admin{777, 1, L"S-1-5-21-1-2-3-500", true, true};
  EXPECT_EQ(errorOf(dispatchRequest(context, admin, approveRequestBytes(L"0123"))),
            L"This approval request expired: try again.");
  EXPECT_EQ(errorOf(dispatchRequest(context, admin, approveRequestBytes(token))), L"");

  host.calls.clear();
  const Bytes done = send(autorunActionRequest(2, 0, L"", token));
  ASSERT_TRUE(proto::readReply(done, reader, reason));
  EXPECT_TRUE(reader.readBool());
  EXPECT_TRUE(called("changeAutostart 200"));
  EXPECT_EQ(errorOf(send(autorunActionRequest(2, 0, L"", token))), kApprovalNeededText) << "used up";
  EXPECT_EQ(errorOf(send(autorunActionRequest(1, 2, L"", token))), kApprovalNeededText) << "another action";
  EXPECT_EQ(errorOf(send(autorunActionRequest(3, 0, L"", token))), kApprovalNeededText) << "another row";
  pipe::ClientInfo otherProcess = client;
  otherProcess.pid = client.pid + 1;
  EXPECT_EQ(errorOf(dispatchRequest(context, otherProcess, autorunActionRequest(1, 0, L"", token))),
            kApprovalNeededText);
  // Two minutes on, the approval is gone, also for the row it did not serve yet.
  host.tick += Approvals::kLifetimeMs + 1000;
  EXPECT_EQ(errorOf(send(autorunActionRequest(1, 0, L"", token))), kApprovalNeededText);
}

TEST_F(Fixture, AutorunActionAsksForTheWindowPasswordFirst) {
  host.autorunOwners = {{5, L""}};
  client.isAdmin = true;
  watchdogWith(false, true);
  EXPECT_EQ(errorOf(send(autorunActionRequest(5, 1, L"wrong", L""))), L"Wrong password.");
  EXPECT_FALSE(called("changeAutostart 501"));
  EXPECT_EQ(errorOf(send(autorunActionRequest(5, 1, L"right", L""))), L"");
  EXPECT_TRUE(called("changeAutostart 501"));
  host.calls.clear();
  EXPECT_EQ(errorOf(send(autorunActionRequest(5, 10, L"right", L""))), L"Malformed request.");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Fixture, ApprovalRequestsAreBoundedInSize) {
  struct Case {
    const char* name;
    std::uint8_t action;
    std::uint32_t count;
    std::uint32_t ids;
    const wchar_t* error;
  };
  const Case cases[] = {
      {"no ids", 0, 0, 0, L"Malformed request."},
      {"4096 ids", 1, 4096, 4096, L""},
      {"4097 ids", 1, 4097, 4097, L"Too many rows: at most 4,096. Nothing was changed."},
      {"count above the ids present", 1, 3, 2, L"Malformed request."},
      {"action 10", 10, 1, 1, L"Malformed request."},
      {"action 9", 9, 1, 1, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(send(approvalRequest(c.action, c.count, c.ids))), c.error);
  }
  // A count near 2^32 with few bytes is refused without reserving anything.
  EXPECT_EQ(errorOf(send(approvalRequest(0, 0xFFFFFFFFu, 1))), L"Malformed request.");
}

// The approvals a user may leave waiting are the kind's limit, applied before the request's work: a
// request for which the table has no room (the user's share held by as many processes) is refused
// with the limit's text after its pause and counted as the kind's refusal, and the table keeps what
// it held; another user of another session still has room.
TEST_F(Fixture, ApprovalRequestsBeyondTheTablesRoomAreRefusedAsTheKindsLimit) {
  context.waitingApprovals.refusalPauseMs = 100;
  const std::size_t kind = requestKindIndex(Request::RequestApproval);
  const auto ask = [&](std::uint32_t pid) {
    client.pid = pid;
    host.tick += 1000;  // the request budget's share
    return errorOf(send(approvalRequest(0, 1, 1)));
  };
  for (std::uint32_t pid = 100; pid < 100 + Approvals::kPerUser; ++pid) ASSERT_EQ(ask(pid), L"") << pid;
  ASSERT_EQ(approvals.size(), Approvals::kPerUser);
  const std::uint64_t refusalsBefore = context.refusals[kind];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(900), limitText(UserLimit::WaitingApprovals));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "the refusal waits";
  EXPECT_EQ(context.refusals[kind], refusalsBefore + 1);
  EXPECT_EQ(approvals.size(), Approvals::kPerUser);
  client.userSid = L"S-1-5-21-1-2-3-1002";
  client.session = 4;
  EXPECT_EQ(ask(901), L"");
  EXPECT_EQ(approvals.size(), Approvals::kPerUser + 1);
}

// Every request kind, for a standard user and an administrator, with the watchdog off and with each
// setting of the two password switches: which kinds a wrong password (or none) leaves undone, and
// which the right password lets through.
TEST_F(Fixture, EveryRequestKindFollowsItsRuleInEverySwitchState) {
  struct Case {
    const char* name;
    Request kind;
    std::function<Bytes(const std::wstring&)> build;
    const char* operation;  // the host call the request makes once allowed; null: none to see
    SenderRule rule;  // the rule this request of the kind follows
  };
  const auto kindWithPassword = [](Request kind) {
    return [kind](const std::wstring& p) { return withPassword(kind, nullptr, p); };
  };
  const auto plain = [](Request kind, std::function<void(Bytes&)> fields = nullptr) {
    return [kind, fields](const std::wstring&) {
      Bytes out = kindOnly(kind);
      if (fields) fields(out);
      return out;
    };
  };
  // Tokens of another process, made afresh for each request that approves or reads one.
  const auto freshToken = [&] {
    bool refused = false;
    return approvals.create(999, 2, L"S-1-5-21-1-2-3-1009", 0, {1}, host.tick, refused);
  };
  const std::wstring rulePath = dataDir.path() + L"\\rule.exe";
  const std::vector<Case> cases = {
      {"hello", Request::Hello, plain(Request::Hello, [](Bytes& b) {
         proto::writeHello(b, proto::Hello{L"2.1.128", proto::protocolVersion, {}});
       }), "welcome", SenderRule::Anyone},
      {"subscribe", Request::Subscribe, plain(Request::Subscribe), nullptr, SenderRule::PipeServer},
      {"status", Request::Status, plain(Request::Status), "readStatus", SenderRule::Anyone},
      {"snapshot", Request::Snapshot, plain(Request::Snapshot, [](Bytes& b) {
         proto::writeU64(b, 0);
         proto::writeU64(b, 0);
       }), nullptr, SenderRule::Anyone},
      {"log lines", Request::LogLines, plain(Request::LogLines, [](Bytes& b) { proto::writeU64(b, 0); }), nullptr,
       SenderRule::Anyone},
      {"file changes", Request::FileChanges, plain(Request::FileChanges, [](Bytes& b) {
         proto::writeU64(b, 0);
         proto::writeBool(b, false);
       }), "fileChanges 0 0", SenderRule::Anyone},
      {"start monitoring", Request::StartMonitoring, plain(Request::StartMonitoring), "startMonitoring",
       SenderRule::Anyone},
      {"stop monitoring", Request::StopMonitoring, kindWithPassword(Request::StopMonitoring), "stopMonitoring",
       SenderRule::Menu},
      {"pause", Request::SetPaused,
       [](auto& p) { return withPassword(Request::SetPaused, [](Bytes& b) { proto::writeBool(b, true); }, p); },
       "setPaused 1", SenderRule::Menu},
      {"allow once", Request::Answer, [](auto& p) { return answerRequest(1, 9, p); }, "allowOnce 9",
       SenderRule::Window},
      {"terminate", Request::Answer, [](auto& p) { return answerRequest(7, 9, p); }, "terminate 9", SenderRule::Anyone},
      {"clear activity", Request::ClearActivity, kindWithPassword(Request::ClearActivity), "clearActivity",
       SenderRule::Window},
      {"delete autostart entry", Request::DeleteAutorun, plain(Request::DeleteAutorun, [](Bytes& b) {
         proto::writeU64(b, 1);
       }), "changeAutostart 102", SenderRule::NotUnderWindow},
      {"VirusTotal quota", Request::RefreshVirusTotalQuota,
       plain(Request::RefreshVirusTotalQuota, [](Bytes& b) { proto::writeBool(b, false); }), "vtquota 0",
       SenderRule::Anyone},
      {"log write", Request::LogWrite, plain(Request::LogWrite, [](Bytes& b) {
         proto::writeU8(b, 0);
         proto::writeText(b, L"line");
       }), nullptr, SenderRule::Anyone},
      {"log clear", Request::LogClear, kindWithPassword(Request::LogClear), nullptr, SenderRule::Window},
      {"files clear", Request::FilesClear, kindWithPassword(Request::FilesClear), "clearFiles", SenderRule::Window},
      {"settings", Request::SettingsChanged,
       [](auto& p) { return settingsRequest(Request::SettingsChanged, L"[General]", p); }, "settingsChanged",
       SenderRule::Window},
      {"files settings", Request::FilesSettingsChanged,
       [](auto& p) { return settingsRequest(Request::FilesSettingsChanged, L"[General]", p); },
       "filesSettingsChanged", SenderRule::Window},
      {"reload all", Request::ReloadAll, kindWithPassword(Request::ReloadAll), "reloadAll", SenderRule::Window},
      {"add a trust rule", Request::RulesAdd, [&](auto& p) { return rulesAddRequest(0, rulePath, p); }, nullptr,
       SenderRule::Window},
      {"remove from the suspend list", Request::RulesRemove,
       [&](auto& p) { return removeRequest(rulePath, true, 1, p); }, nullptr, SenderRule::Window},
      {"clear a rule list", Request::RulesClear,
       [](auto& p) { return withPassword(Request::RulesClear, [](Bytes& b) { proto::writeU8(b, 0); }, p); }, nullptr,
       SenderRule::Window},
      {"parent notes", Request::RulesSetParents, plain(Request::RulesSetParents, [&](Bytes& b) {
         proto::writeText(b, rulePath);
         proto::writeText(b, L"note");
       }), nullptr, SenderRule::Anyone},
      {"backup now", Request::BackupNow, kindWithPassword(Request::BackupNow), "backupNow", SenderRule::Window},
      {"restore", Request::Restore,
       [](auto& p) { return withPassword(Request::Restore, [](Bytes& b) { proto::writeText(b, L"backup"); }, p); },
       "restore", SenderRule::Window},
      {"backup note", Request::BackupNote, [](auto& p) {
         return withPassword(Request::BackupNote, [](Bytes& b) {
           proto::writeText(b, L"backup");
           proto::writeText(b, L"note");
         }, p);
       }, "setBackupNote", SenderRule::Window},
      {"delete backups", Request::DeleteBackups, [](auto& p) {
         return withPassword(Request::DeleteBackups, [](Bytes& b) { proto::writeTextList(b, {L"a", L"b"}); }, p);
       }, "deleteBackups", SenderRule::Window},
      {"Telegram test", Request::TelegramTest, kindWithPassword(Request::TelegramTest), "telegramTest",
       SenderRule::Window},
      {"Telegram status", Request::TelegramStatus, plain(Request::TelegramStatus), nullptr, SenderRule::Anyone},
      {"check for update", Request::CheckForUpdate, plain(Request::CheckForUpdate, [](Bytes& b) {
         proto::writeBool(b, true);
         proto::writeBool(b, false);
       }), "checkForUpdate", SenderRule::Anyone},
      {"install update", Request::InstallUpdate, kindWithPassword(Request::InstallUpdate), "installUpdate",
       SenderRule::AdminOrMenu},
      {"reload watchdog", Request::ReloadWatchdog, plain(Request::ReloadWatchdog), "reloadWatchdog",
       SenderRule::Admin},
      {"user folders", Request::AddUserFolders, plain(Request::AddUserFolders, [](Bytes& b) {
         proto::writeTextList(b, {L"C:\\Users\\u\\Downloads"});
       }), "addUserFolders 1", SenderRule::Anyone},
      {"training on", Request::SetTraining,
       [](auto& p) { return withPassword(Request::SetTraining, [](Bytes& b) { proto::writeBool(b, true); }, p); },
       "setTraining 1", SenderRule::Menu},
      {"open the window", Request::Unlock,
       [](auto& p) { return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 0); }, p); }, nullptr,
       SenderRule::Window},
      {"let a held program run", Request::Unlock,
       [](auto& p) { return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 1); }, p); }, nullptr,
       SenderRule::Window},
      {"quit the window", Request::Unlock,
       [](auto& p) { return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 2); }, p); },
       "windowQuit 3", SenderRule::Menu},
      {"turn the watchdog off", Request::Unlock,
       [](auto& p) { return withPassword(Request::Unlock, [](Bytes& b) { proto::writeU8(b, 3); }, p); }, nullptr,
       SenderRule::MenuOrWindow},
      {"password switch", Request::SetSecureSwitch, [](auto& p) {
         return withPassword(Request::SetSecureSwitch, [](Bytes& b) {
           proto::writeU8(b, 1);
           proto::writeBool(b, false);
         }, p);
       }, "setSecureSwitch 1 0", SenderRule::Password},
      {"tree flag", Request::RulesSetFlag, [&](auto& p) {
         return withPassword(Request::RulesSetFlag, [&](Bytes& b) {
           proto::writeText(b, rulePath);
           proto::writeBool(b, true);
         }, p);
       }, nullptr, SenderRule::Window},
      {"autostart action", Request::AutorunAction, [](auto& p) { return autorunActionRequest(5, 1, p, L""); },
       "changeAutostart 501", SenderRule::Window},
      {"rescan autostart entries", Request::RescanAutoruns, kindWithPassword(Request::RescanAutoruns),
       "rescanAutoruns", SenderRule::Window},
      {"ask for an approval", Request::RequestApproval, [](auto& p) {
         Bytes out = approvalRequest(0, 1, 1);
         proto::writeText(out, p);
         return out;
       }, nullptr, SenderRule::Window},
      {"approve", Request::Approve, [&](auto&) { return approveRequestBytes(freshToken()); }, nullptr,
       SenderRule::Admin},
      {"add many trust rules", Request::RulesAddMany, [&](auto& p) {
         return withPassword(Request::RulesAddMany, [&](Bytes& b) {
           proto::writeU8(b, 0);
           proto::writeBool(b, false);
           proto::writeTextList(b, {rulePath});
         }, p);
       }, nullptr, SenderRule::Window},
      {"approval details", Request::ApprovalDetails, [&](auto&) { return approvalDetailsRequest(freshToken()); },
       nullptr, SenderRule::Admin},
  };
  // Every kind of the protocol has a row, and its entry says the rule its requests follow: every
  // request of the kind, or one at least where the payload picks a looser rule for others.
  for (const RequestKind& entry : kRequestKinds) {
    SCOPED_TRACE(entry.name);
    const auto ofKind = [&](const Case& one) { return one.kind == entry.kind; };
    const auto followsEntry = [&](const Case& one) { return one.kind == entry.kind && one.rule == entry.sender; };
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), ofKind)) << "no row in the table";
    if (entry.guards == GuardReach::All) {
      EXPECT_EQ(std::count_if(cases.begin(), cases.end(), ofKind),
                std::count_if(cases.begin(), cases.end(), followsEntry));
    } else {
      EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), followsEntry));
    }
  }

  struct State {
    const char* name;
    bool watchdog, menu, window;
  };
  const State states[] = {{"watchdog off", false, true, true},
                          {"no switch", true, false, false},
                          {"menu switch", true, true, false},
                          {"window switch", true, false, true}};
  // Whether a request with a wrong password, and one with the right password, is served.
  const auto expected = [](SenderRule rule, const State& s, bool admin) -> std::pair<bool, bool> {
    const bool menu = s.watchdog && s.menu;
    const bool window = s.watchdog && s.window;
    switch (rule) {
      case SenderRule::Anyone: return {true, true};
      case SenderRule::PipeServer: return {false, false};
      case SenderRule::Menu: return {!menu, true};
      case SenderRule::Window: return {!window, true};
      case SenderRule::MenuOrWindow: return {!menu && !window, true};
      case SenderRule::Password: return {false, s.watchdog};
      case SenderRule::NotUnderWindow: return {!window, !window};
      case SenderRule::Admin: return {admin, admin};
      case SenderRule::AdminOrMenu: return {admin, admin || menu};
    }
    return {false, false};
  };
  ownRow();
  // The autostart rows the table changes are the client's own, so no administrator's approval is asked.
  host.autorunOwners = {{1, client.userSid}, {5, client.userSid}};
  for (const bool admin : {false, true}) {
    client.isAdmin = admin;
    for (const State& s : states) {
      host.watchdog = s.watchdog;
      host.switches = service::ProtectFlags{true, s.menu, s.window};
      for (const Case& one : cases) {
        SCOPED_TRACE(std::string(one.name) + ", " + s.name + (admin ? ", administrator" : ", standard user"));
        const auto [servedWrong, servedRight] = expected(one.rule, s, admin);
        for (const auto& [password, served] : {std::pair{L"wrong", servedWrong}, std::pair{L"right", servedRight}}) {
          host.calls.clear();
          // No earlier wrong password of the table locks this one out.
          host.tick += PasswordGuard::kWindowMs;
          guard.forget(client.userSid, client.session);
          const std::wstring error = errorOf(send(one.build(password)));
          EXPECT_EQ(error.empty(), served) << "password " << (password == std::wstring(L"right") ? "right" : "wrong")
                                           << ": " << std::string(error.begin(), error.end());
          if (one.operation != nullptr) {
            EXPECT_EQ(called(one.operation), served);
          }
        }
      }
    }
  }
}

// What a request changes or removes of what the service holds is recorded in the service's own
// file, also once the user has spent its hour of lines and also for an administrator; what only
// reads or asks is not. A user's repeats of one kind are folded into one line a minute. Every kind
// of the protocol has a row, and its entry says whether its requests are recorded and whether they
// run on the service's loop.
TEST_F(Fixture, ChangesToWhatTheServiceHoldsAreRecordedInItsOwnFile) {
  test::TempFolder logs;
  std::uint64_t now = 5000;
  host.logDouble.setClock([&now] { return now; });
  host.logDouble.setPath(logs.child(L"20250131080512.log"));
  const auto ownText = [&] { return fromUtf8(test::readFileBytes(host.logDouble.path())); };
  // The user has spent its hour.
  {
    ScopedLogCause cause(requestLogCause(client));
    while (host.logDouble.write(Level::Info, std::wstring(4000, L'x'))) {
    }
  }
  const std::wstring rulePath = dataDir.path() + L"\\recorded.exe";
  ASSERT_TRUE(test::writeFileBytes(rulePath + L"2", "MZ trusted"));  // a trust rule is made of the file's hash
  const auto withList = [&](Request kind, std::uint8_t list) {
    return withPassword(kind, [list](Bytes& b) { proto::writeU8(b, list); }, L"");
  };
  const auto withBool = [&](Request kind, bool on) {
    return withPassword(kind, [on](Bytes& b) { proto::writeBool(b, on); }, L"");
  };
  Bytes addRule = rulesAddRequest(1, rulePath, L"");
  Bytes addMany = withPassword(Request::RulesAddMany, [&](Bytes& b) {
    proto::writeU8(b, 0);
    proto::writeBool(b, false);
    proto::writeTextList(b, {rulePath + L"2"});
  }, L"");
  Bytes treeFlag = withPassword(Request::RulesSetFlag, [&](Bytes& b) {
    proto::writeText(b, rulePath + L"2");
    proto::writeBool(b, true);
  }, L"");
  Bytes parents = kindOnly(Request::RulesSetParents);
  proto::writeText(parents, rulePath);
  proto::writeText(parents, L"note");
  Bytes vtReset = kindOnly(Request::RefreshVirusTotalQuota);
  proto::writeBool(vtReset, true);
  Bytes vtRefresh = kindOnly(Request::RefreshVirusTotalQuota);
  proto::writeBool(vtRefresh, false);
  Bytes deleteEntry = kindOnly(Request::DeleteAutorun);
  proto::writeU64(deleteEntry, 1);
  Bytes status = kindOnly(Request::Status);
  Bytes snapshot = kindOnly(Request::Snapshot);
  proto::writeU64(snapshot, 0);
  proto::writeU64(snapshot, 0);
  Bytes hello = kindOnly(Request::Hello);
  proto::writeHello(hello, proto::Hello{L"2.1.128", proto::protocolVersion, {}});
  Bytes logLines = kindOnly(Request::LogLines);
  proto::writeU64(logLines, 0);
  Bytes fileChanges = kindOnly(Request::FileChanges);
  proto::writeU64(fileChanges, 0);
  proto::writeBool(fileChanges, true);
  Bytes logWrite = kindOnly(Request::LogWrite);
  proto::writeU8(logWrite, 0);
  proto::writeText(logWrite, L"a window's line");
  Bytes updateCheck = kindOnly(Request::CheckForUpdate);
  proto::writeBool(updateCheck, true);
  proto::writeBool(updateCheck, false);
  Bytes folders = kindOnly(Request::AddUserFolders);
  proto::writeTextList(folders, {L"C:\\Users\\u\\Downloads"});
  Bytes askApproval = approvalRequest(0, 1, 1);
  proto::writeText(askApproval, L"");
  const auto freshToken = [&] {
    bool refused = false;
    return approvals.create(999, 2, L"S-1-5-21-1-2-3-1009", 0, {1}, host.tick, refused);
  };
  Bytes windowPasswordOff = withPassword(Request::SetSecureSwitch, [](Bytes& b) {
    proto::writeU8(b, 1);
    proto::writeBool(b, false);
  }, L"right");
  Bytes note = withPassword(Request::BackupNote, [](Bytes& b) {
    proto::writeText(b, L"b1");
    proto::writeText(b, L"kept");
  }, L"");
  Bytes deleteTwo =
      withPassword(Request::DeleteBackups, [](Bytes& b) { proto::writeTextList(b, {L"b1", L"b2"}); }, L"");
  struct Case {
    const char* name;
    Bytes request;
    const wchar_t* record;  // the start of the line the service's own file gains; null: none
    bool admin = false;
    bool watchdog = false;  // the watchdog is on with a password and no switch
    const wchar_t* error = L"";  // the reply's error text
  };
  const std::vector<Case> cases = {
      {"start monitoring", kindOnly(Request::StartMonitoring), L"Monitoring was started at the request of pid 4242"},
      {"stop monitoring", withPassword(Request::StopMonitoring, nullptr, L""),
       L"Monitoring was stopped at the request"},
      {"pause", withBool(Request::SetPaused, true), L"Monitoring was paused at the request"},
      {"resume", withBool(Request::SetPaused, false), L"Monitoring was resumed at the request"},
      {"answer", answerRequest(7, 9, L""), L"A held program was answered (answer 7, row 9, remembered) at the request"},
      {"clear activity", kindOnly(Request::ClearActivity),
       L"The activity list was cleared at the request of pid 4242 (session 3, user S-1-5-21-1-2-3-1001)."},
      {"clear the log", kindOnly(Request::LogClear), L"The log was cleared at the request"},
      {"clear file records", kindOnly(Request::FilesClear), L"The file records were cleared at the request"},
      {"clear a rule list", withList(Request::RulesClear, 2), L"Rule list 2 cleared at the request"},
      {"settings", settingsRequest(Request::SettingsChanged, L"[General]", L""), L"The settings were changed at the"},
      {"files settings", settingsRequest(Request::FilesSettingsChanged, L"[General]", L""),
       L"The file monitor settings were changed at the"},
      {"reload", withPassword(Request::ReloadAll, nullptr, L""), L"The rules and settings were read again at the"},
      {"add a rule", addRule, L"A rule was added to list 1 ("},
      {"parent notes", parents, L"The parent notes of rules were set (1) at the"},
      {"add rules", addMany, L"Rules were added to list 0 (1) at the"},
      {"tree flag", treeFlag, L"A rule's children switch was set ("},
      {"remove a rule", removeRequest(rulePath, true, 1, L""), L"A rule was removed from list 1 ("},
      {"training off", withBool(Request::SetTraining, false), L"Training mode was turned off at the"},
      {"quit the window", withList(Request::Unlock, 2), L"The window was let quit (session 3) at the"},
      {"delete an entry", deleteEntry, L"An autostart entry was deleted (row 1) at the"},
      {"change an entry", autorunActionRequest(5, 1, L"", L""), L"An autostart entry was changed (row 5, action 1)"},
      {"backup", withPassword(Request::BackupNow, nullptr, L""), L"A backup was made at the"},
      {"restore", withPassword(Request::Restore, [](Bytes& b) { proto::writeText(b, L"b1"); }, L""),
       L"A backup was restored (b1) at the"},
      {"an administrator's VirusTotal quota reset", vtReset, L"The VirusTotal quota count was reset at the", true},
      {"a standard user's VirusTotal quota reset, a refresh", vtReset, nullptr},
      {"an administrator's clear", kindOnly(Request::ClearActivity),
       L"The activity list was cleared at the request of pid 4242", true},
      {"VirusTotal quota refresh", vtRefresh, nullptr},
      {"status", status, nullptr},
      {"snapshot", snapshot, nullptr},
      {"rescan", kindOnly(Request::RescanAutoruns), nullptr},
      {"telegram test", withPassword(Request::TelegramTest, nullptr, L""), nullptr},
      {"hello", hello, nullptr},
      {"subscribe", kindOnly(Request::Subscribe), nullptr, false, false, proto::kUnknownRequestText},
      {"log lines", logLines, nullptr},
      {"file changes", fileChanges, nullptr},
      {"log write", logWrite, nullptr},  // the user's own line, not a record
      {"telegram status", kindOnly(Request::TelegramStatus), nullptr},
      {"check for update", updateCheck, nullptr},
      {"install update", withPassword(Request::InstallUpdate, nullptr, L""),
       L"An update install was asked for at the request of pid 4242", true},
      {"reload the watchdog", kindOnly(Request::ReloadWatchdog), nullptr, true},
      {"user folders", folders, nullptr},
      {"open the window", withList(Request::Unlock, 0), nullptr},
      {"password switch", windowPasswordOff, L"The window password was turned off at the", false, true},
      {"ask for an approval", askApproval,
       L"An approval of an autostart change was asked for (action 0, 1 row) at the request of pid 4242"},
      {"approve", approveRequestBytes(freshToken()), L"An autostart change was approved at the request of pid 4242",
       true},
      {"approval details", approvalDetailsRequest(freshToken()), nullptr, true},
      {"backup note", note, L"A backup's note was written (b1: \"kept\") at the request of pid 4242"},
      {"delete backups", deleteTwo, L"Backups were deleted (b1, b2) at the request of pid 4242"},
  };
  // What the kinds' requests did: a record, a job on the loop, a job posted to it.
  std::map<Request, bool> recorded, onLoop, posted;
  host.engineDouble.rows = {ProcessRow{}};
  host.engineDouble.rows[0].id = 9;
  host.engineDouble.rows[0].session = client.session;
  host.engineDouble.rows[0].userSid = client.userSid;
  host.autorunOwners = {{1, client.userSid}, {5, client.userSid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.isAdmin = c.admin;
    if (c.watchdog) watchdogWith(false, false);
    now += ActionRecord::kMinuteMs;  // a minute of its own
    host.logDouble.settleBudgets();
    const std::wstring before = ownText();
    host.calls.clear();
    const int jobsBefore = host.loopJobs;
    ASSERT_EQ(errorOf(send(c.request)), c.error);
    host.watchdog = false;
    const std::wstring added = ownText().substr(before.size());
    if (c.record == nullptr) {
      EXPECT_EQ(added, L"");
    } else {
      EXPECT_EQ(std::count(added.begin(), added.end(), L'\n'), 1) << toUtf8(added);
      EXPECT_NE(added.find(std::wstring(L" - ") + c.record), std::wstring::npos) << toUtf8(added);
    }
    proto::Reader reader(c.request);
    const auto kind = static_cast<Request>(reader.readU32());
    recorded[kind] = recorded[kind] || c.record != nullptr;
    onLoop[kind] = onLoop[kind] || host.loopJobs != jobsBefore;
    posted[kind] = posted[kind] || called("reloadWatchdog");
  }
  for (const RequestKind& entry : kRequestKinds) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(recorded.contains(entry.kind)) << "no row in the table";
    EXPECT_EQ(recorded[entry.kind], entry.record == RecordRule::Changes);
    EXPECT_EQ(onLoop[entry.kind], entry.loop == LoopUse::Job);
    EXPECT_EQ(posted[entry.kind], entry.loop == LoopUse::Posted);
  }

  // Fifty clears in a minute: one line at once, the other 49 in one line when the minute ends.
  client.isAdmin = false;
  now += ActionRecord::kMinuteMs;
  host.tick += ActionRecord::kMinuteMs;  // a full request budget
  host.logDouble.settleBudgets();
  const std::size_t before = ownText().size();
  host.calls.clear();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(errorOf(send(kindOnly(Request::FilesClear))), L"");
    now += 1000;
    host.tick += 1000;
  }
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "clearFiles"), 50);
  now += ActionRecord::kMinuteMs - 50000;
  host.logDouble.settleBudgets();
  const std::wstring added = ownText().substr(before);
  EXPECT_EQ(std::count(added.begin(), added.end(), L'\n'), 2) << toUtf8(added);
  EXPECT_NE(added.find(L"The file records were cleared at the request of user S-1-5-21-1-2-3-1001: 49 more times in "
                       L"the last minute."),
            std::wstring::npos)
      << toUtf8(added);
  EXPECT_EQ(fromUtf8(test::readFileBytes(host.logDouble.usersPath())).find(L"cleared"), std::wstring::npos);
}

// Every request of a standard user spends from the user's budget: its kind's cost, and what it
// carries and what its reply gives by the 16 KiB. Once spent, every kind is refused with the
// budget's text after its pause (longer for a larger request) and does nothing, while another user
// and an administrator go on; the budget comes back with time.
TEST_F(Fixture, EveryKindSpendsFromTheUsersRequestBudget) {
  context.budget.refusalPauseMs = 100;
  const Bytes status = kindOnly(Request::Status);
  const auto spendAll = [&] {
    int served = 0;
    while (errorOf(send(status)).empty() && served < 10000) ++served;
    return served;
  };
  host.tick += 60000;
  const auto statusCost = kRequestKinds[requestKindIndex(Request::Status)].cost;
  EXPECT_EQ(spendAll(), static_cast<int>(RequestBudget::kBurst / statusCost));

  // Spent: every kind is refused at once, after the pause, and does nothing.
  for (const RequestKind& entry : kRequestKinds) {
    if (entry.sender == SenderRule::PipeServer) continue;
    SCOPED_TRACE(entry.name);
    host.calls.clear();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(send(test::smallestRequest(entry))), kRequestBudgetText);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "the refusal waits";
    EXPECT_TRUE(host.calls.empty());
  }
  // A refused request that carried more waits longer, up to the longest pause: otherwise the
  // user's connections could have the service read the largest requests back to back only to
  // refuse them.
  {
    const Bytes largest = test::largestRequest(kRequestKinds[requestKindIndex(Request::RulesSetParents)]);
    const double cost = RequestBudget::costOf(kRequestKinds[requestKindIndex(Request::RulesSetParents)], largest.size());
    ASSERT_GT(cost * RequestBudget::kEveryMs, RequestBudget::kLongestRefusalPauseMs) << "a request the longest pause caps";
    const auto longest = std::chrono::milliseconds(context.budget.refusalPauseMs * RequestBudget::kLongestRefusalPauseMs /
                                                   RequestBudget::kRefusalPauseMs);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(send(largest)), kRequestBudgetText);
    EXPECT_GE(std::chrono::steady_clock::now() - before, longest - std::chrono::milliseconds(10));
  }
  const pipe::ClientInfo standard = client;
  client.userSid = L"S-1-5-21-1-2-3-1002";
  EXPECT_EQ(errorOf(send(status)), L"") << "another user has a budget of its own";
  client = standard;
  client.isAdmin = true;
  EXPECT_EQ(errorOf(send(status)), L"") << "an administrator";
  client = standard;
  host.tick += RequestBudget::kEveryMs * statusCost;
  EXPECT_EQ(errorOf(send(status)), L"") << "one more with time";

  // What a request carries: a long log line costs its bytes as well.
  host.tick += 60000;
  Bytes longLine = kindOnly(Request::LogWrite);
  proto::writeU8(longLine, 0);
  proto::writeText(longLine, std::wstring(request_bounds::kLogWriteChars, L'x'));
  const double lineCost = RequestBudget::costOf(kRequestKinds[requestKindIndex(Request::LogWrite)], longLine.size());
  ASSERT_GT(lineCost, 2.0);
  ASSERT_EQ(errorOf(send(longLine)), L"");
  EXPECT_EQ(spendAll(), static_cast<int>((RequestBudget::kBurst - lineCost) / statusCost));

  // What a reply gives: a page of log lines costs its bytes once answered.
  {
    ScopedLogSession lineTag(client.session);  // lines the user may read
    for (int i = 0; i < 1000; ++i) host.logDouble.write(Level::Info, std::wstring(200, L'l'));
  }
  host.tick += 60000;
  Bytes page = kindOnly(Request::LogLines);
  proto::writeU64(page, 0);
  const Bytes pageReply = send(page);
  ASSERT_EQ(errorOf(pageReply), L"");
  const double pageCost = RequestBudget::costOf(kRequestKinds[requestKindIndex(Request::LogLines)], page.size()) +
                          RequestBudget::costOf(pageReply.size());
  ASSERT_GT(pageCost, 10.0);
  EXPECT_EQ(spendAll(), static_cast<int>((RequestBudget::kBurst - pageCost) / statusCost));
}

// Every kind whose entry names a limit the dispatcher counts is limited per user: a burst, then a
// refusal that waits its pause, another user and (unless the limit counts administrators too) an
// administrator unhindered, and again one after the limit's interval. A kind without such a limit
// is never refused by one.
TEST_F(Fixture, EveryLimitedKindIsLimitedPerUser) {
  struct Limited {
    std::uint32_t& pauseMs;
    double burst;
    std::uint64_t everyMs;
    const wchar_t* text;
  };
  std::map<UserLimit, Limited> limits = {
      {UserLimit::WindowLog,
       {context.windowLog.refusalPauseMs, WindowLogLimiter::kBurstLines, WindowLogLimiter::kLineEveryMs,
        limitText(UserLimit::WindowLog)}},
      {UserLimit::Rescans, {context.rescans.refusalPauseMs, RescanLimiter::kBurst, RescanLimiter::kEveryMs, limitText(UserLimit::Rescans)}},
      {UserLimit::BackupChanges,
       {context.backupChanges.refusalPauseMs, BackupChangeLimiter::kBurst, BackupChangeLimiter::kEveryMs, limitText(UserLimit::BackupChanges)}},
      {UserLimit::TelegramTests,
       {context.telegramTests.refusalPauseMs, TelegramTestLimiter::kBurst, TelegramTestLimiter::kEveryMs, limitText(UserLimit::TelegramTests)}},
  };
  for (auto& [limit, limited] : limits) limited.pauseMs = 100;
  const std::map<Request, Bytes> samples = {
      {Request::RescanAutoruns, withPassword(Request::RescanAutoruns, nullptr, L"")},
      {Request::BackupNote, withPassword(Request::BackupNote, [](Bytes& b) {
         proto::writeText(b, L"b1");
         proto::writeText(b, L"note");
       }, L"")},
      {Request::DeleteBackups,
       withPassword(Request::DeleteBackups, [](Bytes& b) { proto::writeTextList(b, {L"b1"}); }, L"")},
      {Request::TelegramTest, withPassword(Request::TelegramTest, nullptr, L"")},
      {Request::Restore, withPassword(Request::Restore, [](Bytes& b) { proto::writeText(b, L"b1"); }, L"")},
      {Request::LogWrite, [] {
         Bytes out = kindOnly(Request::LogWrite);
         proto::writeU8(out, 0);
         proto::writeText(out, L"a line");
         return out;
       }()},
  };
  const pipe::ClientInfo standard = client;
  const pipe::ClientInfo admin{7777, 3, L"S-1-5-21-1-2-3-500", true, true};
  const pipe::ClientInfo otherUser{5151, 3, L"S-1-5-21-1-2-3-1002", false, true};
  const auto errorFor = [&](const pipe::ClientInfo& who, const Bytes& request) {
    return errorOf(dispatchRequest(context, who, request));
  };
  for (const RequestKind& entry : kRequestKinds) {
    SCOPED_TRACE(entry.name);
    const auto limited = limits.find(entry.limit);
    if (limited == limits.end()) continue;
    const auto sample = samples.find(entry.kind);
    ASSERT_NE(sample, samples.end()) << "a limited kind with no sample request";
    const Limited& l = limited->second;
    host.tick += static_cast<std::uint64_t>(l.burst) * l.everyMs;  // every count full again
    for (int i = 0; i < static_cast<int>(l.burst); ++i) EXPECT_EQ(errorFor(standard, sample->second), L"") << i;
    host.calls.clear();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(errorFor(standard, sample->second), l.text);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90)) << "the refusal waits";
    EXPECT_TRUE(host.calls.empty()) << "a refused request does nothing";
    EXPECT_EQ(errorFor(otherUser, sample->second), L"") << "another user keeps its own count";
    for (int i = 0; i <= static_cast<int>(l.burst); ++i) {
      EXPECT_EQ(errorFor(admin, sample->second) == L"", i < l.burst || !limitsAdministrators(entry.limit)) << i;
    }
    host.tick += l.everyMs;
    EXPECT_EQ(errorFor(standard, sample->second), L"");
    EXPECT_EQ(errorFor(standard, sample->second), l.text);
  }
  // The kinds of one limit share the user's count: notes spend what deletes may still ask.
  host.tick += static_cast<std::uint64_t>(BackupChangeLimiter::kBurst) * BackupChangeLimiter::kEveryMs;
  for (int i = 0; i < static_cast<int>(BackupChangeLimiter::kBurst); ++i) {
    EXPECT_EQ(errorFor(standard, samples.at(Request::BackupNote)), L"");
  }
  EXPECT_EQ(errorFor(standard, samples.at(Request::DeleteBackups)), limitText(UserLimit::BackupChanges));
}

// A standard user's notes and deletes are recorded in the service's own file with the backups they
// concern, what was done and what the store refused; a delete of thousands of names names a few and
// counts the rest; a flood of them folds as the other records do.
TEST_F(Fixture, BackupNotesAndDeletesAreRecordedInTheServicesOwnFile) {
  test::TempFolder logs;
  std::uint64_t now = 5000;
  host.logDouble.setClock([&now] { return now; });
  host.logDouble.setPath(logs.child(L"20250131080512.log"));
  const auto ownText = [&] { return fromUtf8(test::readFileBytes(host.logDouble.path())); };
  const auto noteRequest = [](const std::wstring& backup, const std::wstring& note) {
    return withPassword(Request::BackupNote, [&](Bytes& b) {
      proto::writeText(b, backup);
      proto::writeText(b, note);
    }, L"");
  };
  const auto deleteRequest = [](const std::vector<std::wstring>& backups) {
    return withPassword(Request::DeleteBackups, [&](Bytes& b) { proto::writeTextList(b, backups); }, L"");
  };
  const std::wstring who = L" at the request of pid 4242 (session 3, user S-1-5-21-1-2-3-1001).";
  host.refusedBackups = {L"in use"};
  struct Case {
    const char* name;
    Bytes request;
    std::wstring line;  // the line the service's own file gains
  };
  const std::vector<Case> cases = {
      {"a note", noteRequest(L"20250131-0805", L"before the update"),
       L"A backup's note was written (20250131-0805: \"before the update\")" + who},
      {"another note", noteRequest(L"20250201-0900", L""), L"A backup's note was written (20250201-0900: \"\")" + who},
      {"a delete of two", deleteRequest({L"20250131-0805", L"20250201-0900"}),
       L"Backups were deleted (20250131-0805, 20250201-0900)" + who},
      {"a delete the store refuses in part", deleteRequest({L"a", L"in use", L"b"}),
       L"Backups were deleted (a, b; refused in use)" + who},
      {"a delete the store refuses", deleteRequest({L"in use"}), L"No backup was deleted (refused in use)" + who},
      {"a name that would break the line", deleteRequest({L"x\r\n12:00:00 [Info] forged"}),
       L"Backups were deleted (x\\r\\n12:00:00 [Info] forged)" + who},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += ActionRecord::kMinuteMs;
    host.tick += BackupChangeLimiter::kEveryMs;
    host.logDouble.settleBudgets();
    const std::wstring before = ownText();
    ASSERT_EQ(errorOf(send(c.request)), L"");
    const std::wstring added = ownText().substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), L'\n'), 1) << toUtf8(added);
    EXPECT_NE(added.find(L" - " + c.line + L"\r\n"), std::wstring::npos) << toUtf8(added);
  }
  EXPECT_EQ(fromUtf8(test::readFileBytes(host.logDouble.usersPath())).find(L"20250131-0805"), std::wstring::npos);

  // 4,096 long names: the line names four and counts the others.
  now += ActionRecord::kMinuteMs;
  host.tick += BackupChangeLimiter::kEveryMs;
  host.logDouble.settleBudgets();
  std::vector<std::wstring> many;
  for (std::size_t i = 0; i < request_bounds::kBackupNames; ++i) many.push_back(std::to_wstring(i) + std::wstring(56, L'n'));
  std::wstring before = ownText();
  ASSERT_EQ(errorOf(send(deleteRequest(many))), L"");
  std::wstring added = ownText().substr(before.size());
  EXPECT_LT(added.size(), 2000u) << toUtf8(added);
  EXPECT_NE(added.find(L"3" + std::wstring(56, L'n') + L" and 4,092 more)"), std::wstring::npos) << toUtf8(added);

  // A flood within a minute: one line at once, the rest in one line when the minute is over.
  now += ActionRecord::kMinuteMs;
  host.logDouble.settleBudgets();
  before = ownText();
  for (int i = 0; i < 30; ++i) {
    host.tick += BackupChangeLimiter::kEveryMs;  // the limit lets each one through
    ASSERT_EQ(errorOf(send(deleteRequest({L"b" + std::to_wstring(i)}))), L"") << i;
    now += 1000;
  }
  now += ActionRecord::kMinuteMs;
  host.logDouble.settleBudgets();
  added = ownText().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), L'\n'), 2) << toUtf8(added);
  EXPECT_NE(added.find(L"Backups were deleted (b0)" + who), std::wstring::npos) << toUtf8(added);
  std::wstring folded = L"Backups were deleted at the request of user S-1-5-21-1-2-3-1001: 29 more times in the last "
                        L"minute (b1";
  for (int i = 2; i < 30; ++i) folded += L", b" + std::to_wstring(i);
  EXPECT_NE(added.find(folded + L")."), std::wstring::npos) << toUtf8(added);

  // The names the reply gives: the folder's spelling of what was deleted, and only what was not.
  now += ActionRecord::kMinuteMs;
  host.tick += BackupChangeLimiter::kEveryMs;
  host.logDouble.settleBudgets();
  host.spelledOnDisk = {{L"corvantis-backup-weekly.json", L"corvantis-backup-Weekly.json"}};
  before = ownText();
  ASSERT_EQ(errorOf(send(deleteRequest({L"corvantis-backup-weekly.json"}))), L"");
  added = ownText().substr(before.size());
  EXPECT_NE(added.find(L" - Backups were deleted (corvantis-backup-Weekly.json)" + who), std::wstring::npos)
      << toUtf8(added);
  EXPECT_EQ(added.find(L"refused"), std::wstring::npos) << toUtf8(added);
}

}  // namespace
}  // namespace corvantis
