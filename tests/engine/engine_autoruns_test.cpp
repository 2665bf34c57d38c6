// The engine's autostart side: report handling through its own monitor (scans and the kind's
// actions given by the test), the rows it builds, the actions on rows, the marks and the watched
// programs that the start path and the decision consult.
#include <gtest/gtest.h>

#include <mutex>

#include "autostart/autorun_rules.h"
#include "autostart/backup_store.h"
#include "autostart/scan_step.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using autostart::Entry;
using autostart::Kind;
using autostart::Mark;
using autostart::MarkType;
using test::LogWatch;
using F = AutorunRowFlag;
using EF = autostart::EntryFlag;

// What the test kind's action answers, and what it was asked.
std::mutex gActionMutex;
// The answer and the record live outside the fixture because testAction is a free function with no
// fixture to reach. They outlast a test, so the fixture's constructor puts them back each time.
bool gActionSucceeds = true;
std::wstring gActionMessage;
std::vector<std::pair<std::wstring, autostart::Action>> gActions;

// Records the request before answering, so a refused action counts in actions() just like one that
// succeeds. It changes nothing in the scanned entries: an entry that was "disabled" comes back
// enabled in the next scan unless the test alters it.
bool testAction(const Entry& entry, autostart::Action action, std::wstring& message) {
  std::lock_guard<std::mutex> lock(gActionMutex);
  message = gActionMessage;
  gActions.emplace_back(entry.key, action);
  return gActionSucceeds;
}

// Drives a real engine with made-up scan results. A test calls make(), then scan() with the
// entries that should exist now; the monitor fetches them through the scan seam, the engine
// handles the report, and the test reads the cards, the row list, the marks and the log. The first
// scan of a kind becomes the baseline, so a test about new entries needs an earlier scan, if only
// of an empty list.
class EngineAutorunsTest : public ::testing::Test {
 protected:
  EngineAutorunsTest() {
    {
      std::lock_guard<std::mutex> lock(gActionMutex);
      gActionSucceeds = true;
      gActionMessage.clear();
      gActions.clear();
    }
    autostart::KindModule module;
    module.action = testAction;
    // Swaps the module for login items alone and holds the swap for as long as this object lives,
    // which is why the tests that act on entries use that kind.
    kindModule = std::make_unique<autostart::test_seams::ScopedKindModule>(Kind::LoginItems, module);
    config.settings.alertRemoved = true;
    config.publish();
  }
  ~EngineAutorunsTest() override {
    // make() sets `running` by hand, so it is cleared by hand too. The engine can be null here,
    // since a test may have ended it itself.
    if (engine) engine->running.store(false);
    // A rescan asked for may still run on the monitor's thread and read `entries` under
    // `scanMutex`: the engine ends it before those members go.
    engine.reset();
  }

  // Tests that call scan() or act on rows keep `running` true. Those that call the engine's
  // methods directly, or place marks and rows by hand, pass false.
  Engine& make(bool running = true) {
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    // Kinds other than login items get an empty result, so nothing installed on the machine
    // running the test can show up as a row. The entries are copied under the lock because a
    // rescan may call this from the monitor's thread.
    seams.autostartScan = [this](Kind kind) {
      std::lock_guard<std::mutex> lock(scanMutex);
      autostart::ScanResult result;
      if (kind == Kind::LoginItems) result.entries = entries;
      return result;
    };
    seams.autostartWatchList = [](Kind) { return autostart::WatchList(); };
    engine = std::make_unique<Engine>(config, rules, seams);
    // Set before `running` becomes true, so no card raised by a running engine is missed. A report
    // handled on the monitor's thread can land here while the test reads the cards, hence the
    // lock.
    engine->onAutorunRow = [this](const AutorunRow& row) {
      std::lock_guard<std::mutex> lock(cardMutex);
      cards.push_back(row);
    };
    // Acting needs monitoring to run; capture and workers play no part here.
    engine->running.store(running);
    return *engine;
  }

  // A program file of its own (its own SHA-256).
  std::wstring program(const std::wstring& name) {
    // The name is part of the contents, so two names give two hashes, while writing the same name
    // again gives the same one. Use programs.child() for the path alone.
    const std::wstring path = programs.child(name);
    EXPECT_TRUE(test::writeFileBytes(path, "MZ " + toUtf8(name)));
    return path;
  }
  // Key and name are the same text, so a test can look a row up by the key it gave. The image goes
  // into the command in quotes, with the payload after a space: C:\g.exe and /x give "C:\g.exe"
  // /x.
  static Entry entry(const std::wstring& key, const std::wstring& image, const std::wstring& payload = L"") {
    Entry e;
    e.kind = Kind::LoginItems;
    e.source = L"HKLM_Run";
    e.key = key;
    e.name = key;
    e.location = L"HKEY_LOCAL_MACHINE\\Run";
    e.command = L"\"" + image + L"\"" + (payload.empty() ? L"" : L" " + payload);
    e.image = image;
    e.payload = payload;
    return e;
  }
  // The monitor scans login items with these entries and the engine handles the report.
  void scan(std::vector<Entry> now) {
    {
      // The lock ends with this block, before the scan is requested: the scan seam takes the same
      // mutex, and holding it while waiting for the scan would block both sides.
      std::lock_guard<std::mutex> lock(scanMutex);
      entries = std::move(now);
    }
    // The tests read cards and rows straight after this, with no wait of their own, so they count
    // on the request returning after the report has been handled.
    engine->autostartMonitor->requestScan(1, 30000);
  }
  std::vector<AutorunRow> takeCards() {
    std::lock_guard<std::mutex> lock(cardMutex);
    // Leaves the list empty, so each call gives the cards raised since the one before. An
    // expectation of one card also fails when an earlier step left a card untaken.
    return std::exchange(cards, {});
  }
  // Returns a copy of the first row with exactly this name. `deleted` keeps rows that come from
  // backups apart from those of live entries, which can have the same name.
  std::optional<AutorunRow> rowNamed(const std::wstring& name, bool deleted = false) {
    for (const AutorunRow& row : engine->autorunRows()) {
      if (row.name == name && row.deleted == deleted) return row;
    }
    return std::nullopt;
  }
  // Unlike takeCards(), this gives the whole record since the test began and does not clear it, so
  // a count of 1 at the end proves that nothing was asked again later.
  std::vector<std::pair<std::wstring, autostart::Action>> actions() {
    std::lock_guard<std::mutex> lock(gActionMutex);
    return gActions;
  }
  // A failure with an empty message makes the engine supply its own text, "Windows refused the
  // change.", which several tests look for.
  static void setActionAnswer(bool succeeds, const std::wstring& message) {
    std::lock_guard<std::mutex> lock(gActionMutex);
    gActionSucceeds = succeeds;
    gActionMessage = message;
  }
  // Publishing after the change is part of the step: tests also use this while the engine is
  // already running and expect the new values to count from then on.
  void settings(const std::function<void(Settings&)>& change) {
    change(config.settings);
    config.publish();
  }

  // The order of these members matters. `config` and `rules` are built from data.path(), and the
  // engine is given both, so the folder must come first and go last.
  test::ScopedDataDir data;
  test::TempFolder programs;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::unique_ptr<autostart::test_seams::ScopedKindModule> kindModule;
  std::unique_ptr<Engine> engine;
  std::mutex scanMutex;
  std::vector<Entry> entries;
  std::mutex cardMutex;
  std::vector<AutorunRow> cards;
};

TEST_F(EngineAutorunsTest, NewEntryRaisesACardAndIdsStayWithTheirKeys) {
  settings([](Settings& s) { s.holdNew = false; });
  make();
  LogWatch log;
  const std::wstring a = program(L"a.exe");
  scan({entry(L"A", a)});
  EXPECT_EQ(log.count(L"Autostart baseline: 1 Login items entries recorded (what was there already never alerts)"), 1u);
  // The entry was there at the first scan, so it is baseline: it gets a row but no card.
  EXPECT_TRUE(takeCards().empty());
  const std::optional<AutorunRow> first = rowNamed(L"A");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sha256, hashFileAtPath(a).sha256);
  // Bit n of `allowed` stands for action number n as changeAutostart takes it. 0x5 is bits 0 and
  // 2: Disable and Delete.
  EXPECT_EQ(first->allowed, 0x5u);

  // Read after the baseline scan, so the checks below measure just what the later scans add.
  const std::uint64_t revision = engine->autorunRevision.load();
  scan({entry(L"A", a), entry(L"B", program(L"b.exe"))});
  const std::vector<AutorunRow> cards = takeCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, L"B");
  EXPECT_NE(cards[0].flags & F::newEntry, 0u);
  EXPECT_FALSE(cards[0].firstSeenText.empty());
  // The second report builds the rows anew, yet A keeps its id. An action names its row by id, so
  // a changed id would make a list already on screen point at nothing.
  EXPECT_EQ(rowNamed(L"A")->id, first->id);
  EXPECT_EQ(engine->autorunRevision.load(), revision + 1);
  EXPECT_EQ(engine->status().newStartupEntries, 1u);
  EXPECT_EQ(log.count(L"NEW autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\B", Level::Action), 1u);

  // Nothing changed: no new revision.
  scan({entry(L"A", a), entry(L"B", programs.child(L"b.exe"))});
  EXPECT_EQ(engine->autorunRevision.load(), revision + 1);

  // Removed: a card without actions, unless removals are quiet.
  scan({entry(L"A", a)});
  const std::vector<AutorunRow> removed = takeCards();
  // The fixture turned alertRemoved on; this card depends on it.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].flags & F::removed, 0u);
  EXPECT_EQ(removed[0].flags & F::newEntry, 0u);
  EXPECT_EQ(removed[0].allowed, 0u);
  EXPECT_EQ(log.count(L"Autostart entry removed: [Login items] HKEY_LOCAL_MACHINE\\Run\\B", Level::Warning), 1u);
  EXPECT_EQ(log.count(L"REMOVED autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\B (not by Corvantis)"), 1u);
}

// Renaming a value again and again leaves no ids behind: the engine keeps the ids of the rows it
// lists, and those stay with their entries.
TEST_F(EngineAutorunsTest, IdsOfEntriesGoneForGoodAreForgotten) {
  settings([](Settings& s) { s.holdNew = false; });
  make();
  const std::wstring a = program(L"a.exe");
  scan({entry(L"Stay", a), entry(L"Renamed", a)});
  const std::uint64_t stay = rowNamed(L"Stay")->id;
  std::uint64_t previous = rowNamed(L"Renamed")->id;
  for (int i = 0; i < 60; ++i) {
    const std::wstring name = L"Renamed " + std::to_wstring(i);
    scan({entry(L"Stay", a), entry(name, a)});
    const std::optional<AutorunRow> renamed = rowNamed(name);
    ASSERT_TRUE(renamed.has_value()) << i;
    EXPECT_GT(renamed->id, previous) << "an id is never given twice";
    previous = renamed->id;
    ASSERT_EQ(rowNamed(L"Stay")->id, stay) << i;
  }
  std::lock_guard<std::mutex> lock(engine->rowsMutex);
  // The engine has seen 62 names by now: Stay, Renamed, and Renamed 0 to Renamed 59. Two are still
  // listed, Stay and Renamed 59, so two ids may remain. The lock is needed because the map is read
  // directly.
  EXPECT_EQ(engine->autorunRowIds.size(), 2u);
}

// A name holding a line break or an escape sequence reaches the log escaped: it cannot write a
// line of its own ("entry removed") into the log.
TEST_F(EngineAutorunsTest, NamesAndCommandsAreEscapedInLogLines) {
  settings([](Settings& s) { s.holdNew = false; });
  make();
  const std::wstring a = program(L"a.exe");
  scan({entry(L"A", a)});
  // After the line break the name continues in the shape of a genuine log line, which is what
  // would appear if the break were written as it is.
  const std::wstring forged = L"x\r\n20250131080512 ! Autostart entry removed: [Login items] HKLM\\Run\\Defender";
  Entry evil = entry(forged, a);
  // The command gets a line feed and an escape character, so the command's path into the log is
  // tested apart from the name's. The bracket is no hex digit and therefore ends the \x1b escape
  // in the source.
  evil.command += L"\n\x1b[2K";
  LogWatch log;
  scan({entry(L"A", a), evil});
  // Dropping the entry sends the same name through the two removal messages as well.
  scan({entry(L"A", a)});
  // The expected text holds a backslash and a letter where the name held the control character:
  // the two characters \r for a carriage return, \n for a line feed.
  const std::wstring shown = L"x\\r\\n20250131080512 ! Autostart entry removed: [Login items] HKLM\\Run\\Defender";
  EXPECT_EQ(log.count(L"NEW autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\" + shown + L": \"" + a +
                      L"\"\\n\\x1b[2K"),
            1u);
  EXPECT_EQ(log.count(L"Autostart entry removed: [Login items] HKEY_LOCAL_MACHINE\\Run\\" + shown), 1u);
  EXPECT_EQ(log.count(L"REMOVED autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\" + shown), 1u);
  EXPECT_EQ(log.count(L"\n"), 0u);
  EXPECT_EQ(log.count(L"\r"), 0u);
  EXPECT_EQ(log.count(L"\x1b"), 0u);
}

// A user rewrites their own Run values again and again with 4,000-character commands: each line
// shows the command cut, and the user's lines stop at the user's hourly amount (with one line of the
// service's saying so), while the machine's entry is logged every time.
TEST_F(EngineAutorunsTest, AUsersOwnEntriesWriteTheirHourOfLinesWithCommandsCut) {
  settings([](Settings& s) { s.holdNew = false; });
  make();
  const std::wstring a = program(L"a.exe");
  const std::wstring sid = L"S-1-5-21-7-7-7-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring run = L"HKEY_USERS\\" + sid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const auto round = [&](int r) {
    std::vector<Entry> now{entry(L"Machine", a, L"/round " + std::to_wstring(r))};
    for (int i = 0; i < 200; ++i) {
      // The round number at the start of the payload makes each command differ from that of the
      // round before. An unchanged command would give the engine nothing to log.
      Entry own = entry(L"Own" + std::to_wstring(i), a, std::to_wstring(r) + std::wstring(4000, L'x'));
      own.source = L"HKU_Run";
      own.sid = sid;
      // The SID, the perUser flag and the location under HKEY_USERS make these the user's entries.
      // The Machine entry keeps the defaults and has none of them.
      own.flags = EF::perUser;
      own.location = run;
      now.push_back(std::move(own));
    }
    return now;
  };
  // Round 0 becomes the baseline before the log is watched, so the counts below come from the 12
  // rounds that follow.
  scan(round(0));
  LogWatch log;
  constexpr int kRounds = 12;
  for (int r = 1; r <= kRounds; ++r) scan(round(r));

  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::size_t userLines = 0;
  std::uint64_t userUnits = 0;
  for (const LogLine& line : Log::instance().linesSince(0, first, next)) {
    // linesSince(0) starts at the beginning of the log, so other tests' lines may be among them.
    // The location holds this test's own SID and picks out its entries; the notice about the
    // amount lacks the rest of the path and is not counted here.
    if (line.text.find(run) == std::wstring::npos) continue;
    ++userLines;
    userUnits += line.text.size();
    // The number after the ellipsis is the length of the whole command, not of the part left out:
    // at least one x is shown, so fewer than 4,000 of them were cut, while the path, the quotes
    // and the round number bring the whole to a little over 4,000.
    EXPECT_NE(line.text.find(L"x\u2026(4,0"), std::wstring::npos) << toUtf8(line.text.substr(0, 200));
    // Room for the cut command, the location, and 100 characters for the fixed words and the
    // entry's name.
    EXPECT_LT(line.text.size(), kLogCommandChars + run.size() + 100);
  }
  EXPECT_GT(userLines, 0u);
  // Without the limit there would be 200 lines in each of 12 rounds, 2,400 in all.
  EXPECT_LT(userLines, 200u * kRounds) << "the user's lines stopped at its amount";
  EXPECT_LE(userUnits, Log::kCauseUnitsPerHour);
  EXPECT_EQ(log.count(L"Log: user " + sid + L" has caused "), 1u);
  EXPECT_EQ(log.count(L"autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\Machine: "), static_cast<std::size_t>(kRounds));
}

TEST_F(EngineAutorunsTest, QuarantineSwitchesANewEntryOffAndHoldNewWatchesWhenItCannot) {
  settings([](Settings& s) {
    s.quarantine = true;
    s.holdNew = true;
  });
  make();
  // An empty baseline. Without it B would count as already there and be left alone.
  scan({});
  LogWatch log;
  const std::wstring b = program(L"b.exe");
  scan({entry(L"B", b)});
  std::vector<AutorunRow> cards = takeCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].flags & (EF::disabled | F::quarantined), EF::disabled | F::quarantined);
  // 0x6 is bits 1 and 2: Enable takes the place of Disable, and Delete stays.
  EXPECT_EQ(cards[0].allowed, 0x6u) << "the card offers Enable";
  // The mark's key is made from the entry in lower case: source HKLM_Run and key B give hklm_run
  // and b.
  EXPECT_TRUE(engine->hasAutorunMark(MarkType::quarantined, L"0|hklm_run||b", L""));
  EXPECT_FALSE(engine->autorunSetContains(pathKey(b))) << "switched off, not watched";
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0].second, autostart::Action::Disable);
  EXPECT_EQ(log.count(L"NEW autostart entry disabled until it is allowed (not signed): [Login items]", Level::Action),
            1u);

  setActionAnswer(false, L"");
  const std::wstring c = program(L"c.exe");
  // B is listed as enabled again, as the test's action changed nothing, but it is no longer new.
  // The single card below is therefore C's.
  scan({entry(L"B", b), entry(L"C", c)});
  cards = takeCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_NE(cards[0].flags & F::watched, 0u);
  EXPECT_EQ(log.count(L"Could not disable the new autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\C: Windows "
                      L"refused the change.",
                      Level::Warning),
            1u);
  EXPECT_TRUE(engine->autorunSetContains(pathKey(c)));
  EXPECT_TRUE(engine->freezesWatchedStartupProgram(pathKey(c)));
  // The watch is also written to the marks file, not just held in memory.
  EXPECT_NE(test::readFileBytes(data.path() + L"\\autorun_marks.tsv").find("watch\t0\t"), std::string::npos);
}

TEST_F(EngineAutorunsTest, TrainingModeAndAPausedEngineActOnNothing) {
  settings([](Settings& s) {
    s.quarantine = true;
    // Training mode wins over quarantine: with both on, the new entry is neither switched off nor
    // watched, and no card is raised.
    s.trainingMode = true;
  });
  make();
  scan({});
  LogWatch log;
  scan({entry(L"T", program(L"t.exe"))});
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(takeCards().empty());
  EXPECT_EQ(log.count(L"(training mode: joins the baseline quietly)"), 1u);
  EXPECT_EQ(engine->watchMarkCount.load(), 0);
}

TEST_F(EngineAutorunsTest, AProgramWithAnOriginIsLeftAloneAndRemembered) {
  make();
  scan({});
  const std::wstring t = program(L"t.exe");
  const std::wstring sha256 = hashFileAtPath(t).sha256;
  // Stands for an earlier run of this very file that was allowed because of its parent. The entry
  // below is new all the same; what spares it is this remembered origin.
  engine->rememberAllowedProgram(t, sha256, L"setup.exe", L"");
  LogWatch log;
  scan({entry(L"T", t)});
  EXPECT_TRUE(takeCards().empty());
  EXPECT_EQ(log.count(L"New autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\T: \"" + t +
                      L"\" (its program ran allowed by setup.exe (signed parent))"),
            1u);
  // The mark carries the file's hash as well as the entry's key, so it speaks for these contents
  // under this entry.
  EXPECT_TRUE(engine->hasAutorunMark(MarkType::trusted, L"0|hklm_run||t", sha256));
  EXPECT_FALSE(engine->autorunSetContains(pathKey(t))) << "no watch for a program with an origin";
  // The row from the scan above was built before the mark existed. The rescan that corrects it
  // runs on the monitor's thread, so the test has to poll.
  EXPECT_TRUE(test::waitUntil([&] { return (rowNamed(L"T")->flags & F::trusted) != 0; }))
      << "the rescan asked for after the mark shows it";

  // The allowance counts only while its reason holds.
  EXPECT_EQ(engine->allowedByText(pathKey(t), sha256), L"setup.exe (signed parent)");
  settings([](Settings& s) { s.signedChildren = false; });
  // The allowance is still remembered, but its reason is checked against the settings at the time
  // of the question: with signedChildren off, a signed parent no longer counts.
  EXPECT_EQ(engine->allowedByText(pathKey(t), sha256), L"");
}

TEST_F(EngineAutorunsTest, VirusTotalFlagsSwitchAnEntryOffOnce) {
  settings([](Settings& s) {
    s.virusTotalKey = L"key";
    s.detectionsLevel = 3;
    s.disableFlagged = true;
    s.holdNew = false;
  });
  make();
  const std::wstring v = program(L"v.exe");
  scan({entry(L"V", v)});
  std::optional<AutorunRow> row = rowNamed(L"V");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->virusTotal.kind, VirusTotalResult::pending);
  // The verdict arrives for the row's file; the next scan of the unchanged entry acts on it.
  engine->applyVtResult(row->sha256, {VirusTotalResult::found, 3, 70}, true);
  LogWatch log;
  scan({entry(L"V", v)});
  // V was in the baseline, so this card comes from the verdict and not from the entry being new.
  std::vector<AutorunRow> cards = takeCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].flags & (F::flaggedDisabled | EF::disabled), F::flaggedDisabled | EF::disabled);
  EXPECT_EQ(log.count(L"Disabled autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\V (VirusTotal: 3 engines flag its "
                      L"file): \"" + v + L"\"",
                      Level::Action),
            1u);
  EXPECT_TRUE(engine->hasAutorunMark(MarkType::flagged, L"0|hklm_run||v", row->sha256));
  // The scan still shows V enabled with the same flagged file. The mark for this key and hash is
  // what keeps the engine from disabling it a second time.
  scan({entry(L"V", v)});
  EXPECT_TRUE(takeCards().empty()) << "handled once";
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(EngineAutorunsTest, RowsOfTheProgramItselfIgnoredFilesAndHosts) {
  settings([](Settings& s) { s.virusTotalKey = L"key"; });
  make(false);
  const std::wstring ignored = program(L"ignored.exe");
  FileHashes hashes = hashFileAtPath(ignored);
  ASSERT_TRUE(rules.add(ListKind::Ignore, ignored, &hashes, L""));
  const std::wstring own = test::testBinaryFolder() + L"\\engine_engine_autoruns.exe";
  // Has no image, so the engine must know it as its own by kind and name. With no file to look up,
  // its VirusTotal state is none instead of pending.
  Entry service = entry(L"CORVANTIS", L"");
  service.kind = Kind::Services;
  service.source = L"Service";
  Entry hosted = entry(L"Hosted", program(L"host.exe"), programs.child(L"payload.dll"));
  ASSERT_TRUE(test::writeFileBytes(programs.child(L"payload.dll"), "MZ payload"));
  // Bits in `set` must all be present and bits in `clear` all absent; other flags are not checked.
  // When `skip` is expected, the row's contents are not looked at.
  struct Case {
    Entry entry;
    bool skip;
    std::uint32_t set;
    std::uint32_t clear;
    std::uint32_t allowed;
    std::int32_t vt;
  };
  // svch0st.exe has the digit zero where the Windows program svchost.exe has the letter o, which
  // earns it the imitation flag. Of the two rows marked as own, the login item allows no action,
  // while the service allows bits 4 and 6 (0x50).
  const Case cases[] = {
      {entry(L"Own", own), false, F::own, 0, 0, VirusTotalResult::pending},
      {service, false, F::own, 0, 0x50, VirusTotalResult::none},
      {entry(L"Ignored", ignored), true, 0, 0, 0, 0},
      {hosted, false, 0, F::signedFile, 0x5, VirusTotalResult::pending},
      {entry(L"svch0st", program(L"svch0st.exe")), false, F::imitation, 0, 0x5, VirusTotalResult::pending},
  };
  for (const Case& c : cases) {
    bool skip = false;
    const AutorunRow row = engine->makeAutorunRow(c.entry, 0, nullptr, skip);
    EXPECT_EQ(skip, c.skip) << toUtf8(c.entry.key);
    if (c.skip) continue;
    EXPECT_EQ(row.flags & c.set, c.set) << toUtf8(c.entry.key);
    EXPECT_EQ(row.flags & c.clear, 0u) << toUtf8(c.entry.key);
    EXPECT_EQ(row.allowed, c.allowed) << toUtf8(c.entry.key);
    EXPECT_EQ(row.virusTotal.kind, c.vt) << toUtf8(c.entry.key);
  }
  bool skip = false;
  const AutorunRow hostedRow = engine->makeAutorunRow(hosted, 0, nullptr, skip);
  EXPECT_EQ(hostedRow.sha256, hashFileAtPath(programs.child(L"payload.dll")).sha256) << "the payload is the program";
  // A previous row's verdict stays while the file is the same.
  AutorunRow previous = hostedRow;
  previous.virusTotal = {VirusTotalResult::found, 2, 60};
  EXPECT_EQ(engine->makeAutorunRow(hosted, 0, &previous, skip).virusTotal.malicious, 2);
  // With another hash the old verdict belongs to another file, so it is dropped and the row waits
  // for a new one.
  previous.sha256 = L"other";
  EXPECT_EQ(engine->makeAutorunRow(hosted, 0, &previous, skip).virusTotal.kind, VirusTotalResult::pending);
}

TEST_F(EngineAutorunsTest, ActionsOnRowsAndTheirRefusals) {
  make();
  const std::wstring own = test::testBinaryFolder() + L"\\engine_engine_autoruns.exe";
  scan({entry(L"A", program(L"a.exe")), entry(L"Own", own)});
  const AutorunRow a = *rowNamed(L"A");
  const AutorunRow ownRow = *rowNamed(L"Own");
  std::wstring message;
  struct Refusal {
    std::uint64_t id;
    std::uint8_t action;
    std::wstring message;
  };
  // These are turned down before the kind's action is called, as the empty record below shows. Id
  // 0 is in no row, Run (4) is not in A's 0x5, and number 12 has no name, so its message starts
  // with the blank.
  const Refusal refusals[] = {
      {0, 0, L"This entry is no longer listed. Refresh the list and try again."},
      {a.id, 4, L"Run is not possible for this entry."},
      {a.id, 12, L" is not possible for this entry."},
      {ownRow.id, 0, L"Disable is not possible for this entry: it is Corvantis's own."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(engine->changeAutostart(r.id, r.action, message));
    EXPECT_EQ(message, r.message);
  }
  EXPECT_TRUE(actions().empty());

  LogWatch log;
  setActionAnswer(false, L"");
  EXPECT_FALSE(engine->changeAutostart(a.id, 2, message));
  EXPECT_EQ(message, L"Windows refused the change.");
  EXPECT_EQ(log.count(L"Could not delete autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\A: Windows refused "
                      L"the change.",
                      Level::Warning),
            1u);
  setActionAnswer(true, L"");
  EXPECT_TRUE(engine->changeAutostart(a.id, 0, message));
  EXPECT_EQ(message, L"Disabled A.");
  EXPECT_EQ(log.count(L"Autostart entry [Login items] HKEY_LOCAL_MACHINE\\Run\\A: Disabled A.", Level::Success), 1u);

  // Backup rows: listed from the store; a discarded backup's row goes, a vanished one cannot be restored.
  std::wstring error;
  // Both backups go straight into the store, so the engine lists them only after the rescan below.
  const std::wstring kept = AutorunBackupStore::saveText(entry(L"Gone", L"C:\\g.exe"), L"list-item", L"x", error);
  const std::wstring vanished = AutorunBackupStore::saveText(entry(L"Vanished", L"C:\\v.exe"), L"list-item", L"y", error);
  engine->rescanAutoruns();
  const std::optional<AutorunRow> backup = rowNamed(L"Gone", true);
  ASSERT_TRUE(backup.has_value());
  // 0x208 is bits 3 and 9: Restore, and Discard for the backup itself.
  EXPECT_EQ(backup->allowed, 0x208u);
  EXPECT_EQ(backup->backupId, kept);
  EXPECT_FALSE(backup->firstSeenText.empty());
  EXPECT_TRUE(engine->changeAutostart(backup->id, 9, message));
  EXPECT_EQ(message, L"Discarded the backup of Gone. It can no longer be restored.");
  // The row is gone without another rescan.
  EXPECT_FALSE(rowNamed(L"Gone", true).has_value());
  const AutorunRow vanishedRow = *rowNamed(L"Vanished", true);
  // Removed behind the engine's back: its row list still offers the backup, so the restore has to
  // find out for itself. The failed attempt also drops the stale row.
  ASSERT_TRUE(AutorunBackupStore::discard(vanished));
  EXPECT_FALSE(engine->changeAutostart(vanishedRow.id, 3, message));
  EXPECT_EQ(message, L"This backup no longer exists.");
  EXPECT_EQ(log.count(L"Could not restore autostart entry [Login items]", Level::Warning), 1u);
  EXPECT_FALSE(rowNamed(L"Vanished", true).has_value());
}

TEST_F(EngineAutorunsTest, OwnerSidsOfRows) {
  make(false);
  const std::wstring user = L"S-1-5-21-1-2-3-1001";
  struct Case {
    Kind kind;
    std::wstring source;
    std::wstring sid;
    std::uint32_t flags;
    std::wstring owner;
  };
  // Three rows carry the user's SID and the perUser flag, but just the one from HKCU_Run names the
  // user as owner. For the policy value and the scheduled task the answer is an empty SID.
  const Case cases[] = {
      {Kind::LoginItems, L"HKCU_Run", user, EF::perUser, user},
      {Kind::LoginItems, L"HKU_PolicyRun", user, EF::perUser, L""},
      {Kind::ScheduledTasks, L"Task", user, EF::perUser, L""},
      {Kind::LoginItems, L"HKLM_Run", L"", 0, L""},
  };
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    std::uint64_t id = 100;
    for (const Case& c : cases) {
      AutorunRow row;
      row.id = id++;
      row.kind = c.kind;
      row.source = c.source;
      row.sid = c.sid;
      row.flags = c.flags;
      engine->autorunRowList.push_back(row);
    }
  }
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    // Starts with a text that is no valid answer, so an empty result proves that the call wrote
    // it. The call returns true for a listed row even when it has no owner, and false for an
    // unknown id.
    std::wstring sid = L"unset";
    EXPECT_TRUE(engine->autorunRowOwnerSid(id++, sid));
    EXPECT_EQ(sid, c.owner) << toUtf8(c.source);
  }
  std::wstring sid;
  EXPECT_FALSE(engine->autorunRowOwnerSid(7, sid));
}

Mark watchMark(const std::wstring& key, const std::wstring& program, const std::wstring& host,
               const std::wstring& sha256 = L"") {
  Mark mark;
  mark.type = MarkType::watch;
  mark.key = key;
  // The name is what follows the last bar: 0|hklm_run||job gives job. For a key without a bar,
  // rfind returns npos, adding 1 wraps to 0, and the whole key is the name.
  mark.name = key.substr(key.rfind(L'|') + 1);
  mark.program = pathKey(program);
  // An empty host means the program is started directly. With a host, `program` is the file that
  // the host is told to run.
  mark.host = host.empty() ? std::wstring() : pathKey(host);
  mark.sha256 = sha256;
  return mark;
}

TEST_F(EngineAutorunsTest, WatchedHostProgramsAreMatchedByTheirCommandLine) {
  make(false);
  EXPECT_FALSE(engine->autorunSetContains(L"c:\\x.exe")) << "nothing watched";
  // exit_probe.exe stands for a host that runs a watched script.
  const std::wstring host = test::testBinaryFolder() + L"\\exit_probe.exe";
  const std::wstring script = programs.child(L"job.vbs");
  engine->addAutorunMark(watchMark(L"0|hklm_run||job", script, host));
  const std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
  engine->addAutorunMark(watchMark(L"0|hklm_run||bare", cmd, L""));
  EXPECT_TRUE(engine->autorunSetContains(pathKey(host)));
  EXPECT_FALSE(engine->freezesWatchedStartupProgram(pathKey(host))) << "a host is never frozen at its start";
  EXPECT_FALSE(engine->freezesWatchedStartupProgram(pathKey(cmd)));
  EXPECT_FALSE(engine->noteAutostartProgramStart(pathKey(cmd), L"", GetCurrentProcessId()).has_value())
      << "a host program named alone matches no start";

  struct Case {
    std::wstring arguments;
    bool matched;
    std::wstring key;
  };
  // The script's full path identifies the mark, so its key comes back. The bare name job.vbs
  // matches too, but with an empty key, since another file could have that name. other.vbs matches
  // nothing.
  const Case cases[] = {
      {L"0 5000 \"" + script + L"\"", true, L"0|hklm_run||job"},
      {L"0 5000 job.vbs", true, L""},
      {L"0 5000 other.vbs", false, L""},
  };
  for (const Case& c : cases) {
    test::ChildProcess child;
    ASSERT_TRUE(child.startHelper(L"exit_probe.exe", c.arguments));
    // Wine writes a new process's command line from inside it as it starts: matched once whole, as
    // it is on Windows before the process runs.
    for (int i = 0; i < 500 && !processCommandLine(child.pid()).ends_with(c.arguments); ++i) Sleep(10);
    const std::optional<AutostartFirstRun> mark = engine->noteAutostartProgramStart(pathKey(host), L"", child.pid());
    EXPECT_EQ(mark.has_value(), c.matched) << toUtf8(c.arguments) << "; its command line reads now: "
                                           << toUtf8(processCommandLine(child.pid()));
    if (mark) {
      EXPECT_EQ(mark->entryKey, c.key);
      EXPECT_EQ(mark->shownText, L"job");
    }
    child.end();
  }

  // Allowed at its first run: a full match ends the watch, a match by name keeps it.
  LogWatch log;
  {
    // noteHeldFirstRun is called with rowsMutex held; the block lets go of it before the releases
    // below. The empty key stands for a match by name, the other for a match by full path.
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->noteHeldFirstRun(501, L"");
    engine->noteHeldFirstRun(502, L"0|hklm_run||job");
  }
  // Released first on purpose: the second release ends the watch, after which nothing would show
  // that this one had kept it.
  engine->releaseWatchedProgram(501);
  EXPECT_EQ(log.count(L"Autostart: allowed a program that was held because its command line names a watched file by "
                      L"name only; the watch stays until that file runs by its full path"),
            1u);
  EXPECT_TRUE(engine->hasAutorunMark(MarkType::watch, L"0|hklm_run||job", L""));
  engine->releaseWatchedProgram(502);
  EXPECT_EQ(log.count(L"Autostart: the watch on 0|hklm_run||job ended (allowed or trusted at its first run)"), 1u);
  EXPECT_FALSE(engine->hasAutorunMark(MarkType::watch, L"0|hklm_run||job", L""));
}

TEST_F(EngineAutorunsTest, WatchedProgramsMatchByPathOrHashAndEndOnTheTrustList) {
  make(false);
  const std::wstring watched = program(L"w.exe");
  const FileHashes hashes = hashFileAtPath(watched);
  // Two entries start the same file, so there are two marks for one program. The message below
  // counts programs and says 1, while both marks have to go for the count to reach 0.
  engine->addAutorunMark(watchMark(L"0|hklm_run||one", watched, L"", hashes.sha256));
  engine->addAutorunMark(watchMark(L"0|hkcu_run||two", watched, L"", hashes.sha256));
  EXPECT_TRUE(engine->freezesWatchedStartupProgram(pathKey(watched)));
  EXPECT_TRUE(engine->noteAutostartProgramStart(pathKey(watched), L"", 1).has_value());
  EXPECT_TRUE(engine->noteAutostartProgramStart(L"c:\\copy\\w.exe", hashes.sha256, 1).has_value()) << "a copy, by hash";
  // Neither the path nor a hash is there to match: an unknown path with no hash is not held, even
  // though the file name is the same.
  EXPECT_FALSE(engine->noteAutostartProgramStart(L"c:\\copy\\w.exe", L"", 1).has_value());

  ASSERT_TRUE(rules.add(ListKind::Trust, watched, &hashes, L""));
  LogWatch log;
  // Adding the rule and ending the watches are separate steps; this call compares the watched
  // programs with the Trust list.
  engine->trustWatchedPrograms();
  EXPECT_EQ(log.count(L"Autostart: 1 watched program(s) went on the Trust list: no longer held at their first run"), 1u);
  EXPECT_EQ(engine->watchMarkCount.load(), 0);
  EXPECT_FALSE(engine->autorunSetContains(pathKey(watched)));
}

TEST_F(EngineAutorunsTest, MarksOfAnUnreadableFileTakeEffectAndWaitForTheFile) {
  const std::wstring path = data.path() + L"\\autorun_marks.tsv";
  ASSERT_TRUE(test::writeFileBytes(path, "# Corvantis autostart marks 1\nquarantined\t0\t1\told\t\t\t\tOld\n"));
  // Share mode 0 makes other attempts to open the file fail while this handle is open. It must be
  // taken before the engine is built, so that the engine's first read of the marks fails.
  Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked.valid());
  make(false);
  EXPECT_EQ(engine->unreadableFiles(), std::vector<std::wstring>({L"autorun_marks.tsv"}));
  LogWatch log;
  const std::wstring watched = program(L"w.exe");
  engine->addAutorunMark(watchMark(L"0|hklm_run||new", watched, L""));
  EXPECT_TRUE(engine->autorunSetContains(pathKey(watched))) << "in effect at once";
  EXPECT_EQ(log.count(L"Autostart: autorun_marks.tsv still cannot be read: the marks are kept in memory and the file "
                      L"is not written over",
                      Level::Warning),
            1u);
  locked.reset();
  engine->updateAutorunMarks(L"0|hklm_run||none", 0xF);  // nothing removed: no save
  // The first real change after the file is free again. It has to bring in the file's own marks
  // before saving, or the quarantined one would be lost, and it also writes the mark that waited
  // in memory.
  engine->addAutorunMark(watchMark(L"0|hklm_run||later", watched, L""));
  const std::string text = test::readFileBytes(path);
  EXPECT_NE(text.find("quarantined\t0\t1\told"), std::string::npos) << "the file's own marks come back first";
  EXPECT_NE(text.find("0|hklm_run||new"), std::string::npos);
  // The mark read late counts in the engine too, not just in the file.
  EXPECT_TRUE(engine->hasAutorunMark(MarkType::quarantined, L"old", L""));
}

// The scan is the engine's work aside: while a poll round looks for new processes it waits between
// its items (as at its start) at the gate, at most its budget plus as long as it has worked, and
// not at all while no round is under way.
TEST_F(EngineAutorunsTest, AScanWaitsBetweenItsItemsWhileARoundLooksForNewProcesses) {
  constexpr double kWorkPerItemMs = 40;
  for (const bool roundUnderWay : {false, true}) {
    SCOPED_TRACE(roundUnderWay ? "a round under way" : "no round");
    // A clock of the test's own, atomic because the scan may run on the monitor's thread.
    std::atomic<double> now{1000};
    std::atomic<double> waited{0};
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    seams.autostartWatchList = [](Kind) { return autostart::WatchList(); };
    seams.startGateClock.nowMs = [&] { return now.load(); };
    // Moves the clock instead of sleeping, so the test takes no real time and the waiting adds up
    // exactly.
    seams.startGateClock.sleepMs = [&](int ms) {
      now.fetch_add(ms);
      waited.fetch_add(ms);
    };
    // The scan needs the engine's gate, but the seams are handed over before the engine exists.
    // The pointer is filled in before the scan is requested.
    Engine* built = nullptr;
    seams.autostartScan = [&](Kind) {
      std::unique_ptr<StartGate::Looking> round;
      // The round counts as under way for as long as this object lives, here until the scan
      // returns.
      if (roundUnderWay) round = std::make_unique<StartGate::Looking>(built->startGate);
      for (int item = 0; item < 3; ++item) {
        now.fetch_add(kWorkPerItemMs);
        // The call made between items is also where the scan waits at the gate. False means that
        // it may go on.
        EXPECT_FALSE(autostart::scanStopped());
      }
      return autostart::ScanResult();
    };
    engine = std::make_unique<Engine>(config, rules, seams);
    built = engine.get();
    engine->autostartMonitor->requestScan(1, 30000);
    // Three items of 40 ms are 120 ms of work, so with a round under way the wait is the budget
    // plus 120 ms.
    EXPECT_DOUBLE_EQ(waited.load(), roundUnderWay ? StartGate::kCheckBudgetMs + 3 * kWorkPerItemMs : 0);
    // The seams hold references to this pass's clock, counter and pointer, so the engine must end
    // before they go out of scope.
    engine.reset();
  }
}

}  // namespace
}  // namespace corvantis
