// The rules that judge an autorun row, and the conversions between rows and entries.
#include "autostart/autorun_rules.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/text.h"

namespace corvantis {
namespace {

using F = AutorunRowFlag;
using EF = autostart::EntryFlag;
using autostart::Kind;

// The hash is filled in because shouldHoldFirstRun refuses a row without one. Tests change the
// source afterwards where the location decides the outcome.
AutorunRow row(Kind kind, std::uint32_t flags, const std::wstring& image = L"C:\\p\\a.exe",
               const std::wstring& payload = L"") {
  AutorunRow r;
  r.kind = kind;
  r.flags = flags;
  r.image = image;
  r.payload = payload;
  r.sha256 = std::wstring(64, L'a');
  r.source = L"HKCU_Run";
  return r;
}

// Gives the hijack kind a small table of its own. Returning true with flags 0 means a known
// location without special flags; returning false means an unknown tag and leaves `flags`
// untouched.
bool locationFlags(const std::wstring& tag, std::uint32_t& flags) {
  if (tag == L"IFEO_Debugger") flags = 0x18;
  else if (tag == L"PrintMonitors") flags = 0;
  else return false;
  return true;
}

// Replaces the hijack module for the length of one test. GoogleTest builds a new fixture for each
// test, so changes to `settings` do not carry over. The key is set because virusTotalFlags reports
// nothing while it is empty.
class AutorunRulesTest : public ::testing::Test {
 protected:
  AutorunRulesTest() {
    autostart::KindModule hijacks;
    hijacks.locationFlags = locationFlags;
    scoped = std::make_unique<autostart::test_seams::ScopedKindModule>(Kind::Hijacks, hijacks);
    settings.virusTotalKey = L"key";
  }
  std::unique_ptr<autostart::test_seams::ScopedKindModule> scoped;
  Settings settings;
};

TEST_F(AutorunRulesTest, ReasonsInTheirOrder) {
  // Two signed hijack rows that differ in their source only: the first location has flags in
  // locationFlags and gives a reason despite the signature, the second has none and stays quiet.
  AutorunRow signedHijack = row(Kind::Hijacks, F::signedFile);
  signedHijack.source = L"IFEO_Debugger";
  AutorunRow monitor = signedHijack;
  monitor.source = L"PrintMonitors";
  AutorunRow flagged = row(Kind::LoginItems, F::signedFile);
  flagged.virusTotal = {VirusTotalResult::found, 3, 70};
  AutorunRow oneEngine = flagged;
  oneEngine.virusTotal.malicious = 1;
  struct Case {
    AutorunRow row;
    std::vector<std::wstring> reasons;
  };
  // Comparing whole vectors checks the order of the reasons as well as their wording. The row with
  // five reasons is unsigned too, but gets no line for that, since being unsigned counts here only
  // together with a folder any program can write to.
  const Case cases[] = {
      {row(Kind::LoginItems, F::signedFile | EF::codeInCommand),
       {L"Code in the command (a script or web address, not a file)"}},
      {signedHijack, {L"A hijack: it changes what Windows itself starts"}},
      {monitor, {}},
      {row(Kind::LoginItems, EF::userWritable), {L"Unsigned, in a folder any program can write to (AppData, Temp, Downloads \u2026)"}},
      {row(Kind::LoginItems, EF::userWritable | F::signedFile), {}},
      {row(Kind::LoginItems, EF::hostAnalysed | EF::hiddenWindow | F::imitation | EF::missingFile | EF::remote),
       {L"A launcher (rundll32, powershell, wscript \u2026) whose target file is unknown",
        L"Starts with a hidden or minimized window", L"Its name imitates Windows, outside System32",
        L"The file it starts is missing", L"Starts from a network location"}},
      {flagged, {L"VirusTotal: 3 engines flag its file"}},
      {oneEngine, {L"VirusTotal: 1 engine flags its file"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutorunRow::reasons(c.row), c.reasons) << c.row.flags;
    // The alert decision must agree with the list: a card without a reason, or a reason without a
    // card, would be a contradiction.
    EXPECT_EQ(AutorunRow::raisesAlert(c.row), !c.reasons.empty()) << c.row.flags;
  }
  EXPECT_TRUE(AutorunRow::atAlwaysWarnLocation(signedHijack));
  // locationFlags does not know the tag ending in 32, so the expected answer can come only from
  // treating it as the location without that ending.
  AutorunRow twin = signedHijack;
  twin.source = L"IFEO_Debugger32";
  EXPECT_TRUE(AutorunRow::atAlwaysWarnLocation(twin));
  EXPECT_EQ(AutorunRow::quietReason(monitor, false, settings), std::wstring(L" (signed)"));
}

TEST_F(AutorunRulesTest, VirusTotalLevels) {
  AutorunRow r = row(Kind::LoginItems, 0);
  r.virusTotal = {VirusTotalResult::found, 3, 70};
  // The level is an inclusive threshold: with 6, three detections are too few and six are enough.
  settings.detectionsLevel = 6;
  EXPECT_FALSE(AutorunRow::virusTotalFlags(r, settings));
  r.virusTotal.malicious = 6;
  EXPECT_TRUE(AutorunRow::virusTotalFlags(r, settings));
  settings.detectionsLevel = 0;
  r.virusTotal.malicious = 1;
  EXPECT_TRUE(AutorunRow::virusTotalFlags(r, settings)) << "a level below 2 counts as 1";
  // A stored result stops counting once there is no key, even though the row still holds its
  // detection.
  settings.virusTotalKey.clear();
  EXPECT_FALSE(AutorunRow::virusTotalFlags(r, settings));
}

TEST_F(AutorunRulesTest, QuarantineAndHoldNew) {
  settings.quarantine = true;
  settings.holdNew = true;
  // An empty image means there is no program to judge, so a service is left on even with
  // quarantine set. The hijack further down has an empty image as well and is still switched off.
  AutorunRow service = row(Kind::Services, 0, L"");
  EXPECT_TRUE(AutorunRow::namesNoProgram(service));
  EXPECT_FALSE(AutorunRow::shouldAutoDisable(service, settings));
  EXPECT_EQ(AutorunRow::quietReason(service, false, settings), std::wstring(L" (it names no program)"));
  EXPECT_TRUE(AutorunRow::shouldAutoDisable(row(Kind::LoginItems, 0), settings));
  EXPECT_FALSE(AutorunRow::shouldAutoDisable(row(Kind::LoginItems, F::signedFile), settings));
  EXPECT_FALSE(AutorunRow::shouldAutoDisable(row(Kind::LoginItems, F::own), settings));
  EXPECT_TRUE(AutorunRow::shouldAutoDisable(row(Kind::Hijacks, 0, L""), settings)) << "a hijack always qualifies";

  struct Hold {
    AutorunRow row;
    bool held;
  };
  // An empty hash means the file's content is not known, and holding a first run depends on it.
  AutorunRow unread = row(Kind::LoginItems, 0);
  unread.sha256.clear();
  // The image must end in .exe or .scr in any letter case, with a name before the extension. A DLL
  // in the payload does not prevent the hold when the image is RunDll32.exe, but does for
  // other.exe. Signed, remote, missing and Windows' own files are not held.
  const Hold holds[] = {
      {row(Kind::LoginItems, 0), true},
      {row(Kind::LoginItems, 0, L"C:\\p\\a.dll"), false},
      {row(Kind::LoginItems, 0, L"C:\\Windows\\System32\\RunDll32.exe", L"C:\\p\\x.dll"), true},
      {row(Kind::LoginItems, 0, L"C:\\p\\other.exe", L"C:\\p\\x.dll"), false},
      {row(Kind::LoginItems, F::signedFile), false},
      {row(Kind::LoginItems, EF::remote), false},
      {row(Kind::LoginItems, EF::missingFile), false},
      {row(Kind::LoginItems, EF::windowsOwn), false},
      {row(Kind::LoginItems, 0, L"C:\\p\\.exe"), false},  // nothing before the extension
      {row(Kind::LoginItems, 0, L"C:\\p\\saver.SCR"), true},
      {unread, false},
  };
  for (const Hold& h : holds) EXPECT_EQ(AutorunRow::shouldHoldFirstRun(h.row, settings), h.held) << toUtf8(h.row.image);
  settings.holdNew = false;
  EXPECT_FALSE(AutorunRow::shouldHoldFirstRun(row(Kind::LoginItems, 0), settings));
}

TEST_F(AutorunRulesTest, QuietReasons) {
  struct Case {
    AutorunRow row;
    bool trusted;
    bool training;
    std::int32_t level;
    std::int32_t tabs;
    const wchar_t* reason;
  };
  // A null reason means that the alert is shown. The tabs are a bit mask: 31 is binary 11111, and
  // 30 clears bit 0, the one for login items. At level 0 an unsigned row alerts without a warning
  // sign; at level 1 it needs one, such as the hidden window. Training mode does not silence a
  // hijack.
  const Case cases[] = {
      {row(Kind::LoginItems, F::own), false, false, 0, 31, L" (Corvantis's own)"},
      {row(Kind::LoginItems, EF::windowsOwn), false, false, 0, 31, L" (Windows' default)"},
      {row(Kind::LoginItems, 0), true, false, 0, 31, L" (its program is trusted)"},
      {row(Kind::LoginItems, 0), false, true, 0, 31, L" (training mode: joins the baseline quietly)"},
      {row(Kind::Hijacks, 0), false, true, 0, 31, nullptr},
      {row(Kind::LoginItems, 0), false, false, 0, 30, L" (alerts are off for this tab)"},
      {row(Kind::LoginItems, F::signedFile), false, false, 0, 31, L" (signed)"},
      {row(Kind::LoginItems, 0), false, false, 0, 31, nullptr},
      {row(Kind::LoginItems, 0), false, false, 1, 31, L" (no warning sign)"},
      {row(Kind::LoginItems, EF::hiddenWindow), false, false, 1, 31, nullptr},
  };
  for (const Case& c : cases) {
    settings.trainingMode = c.training;
    settings.alertLevel = c.level;
    settings.alertTabs = c.tabs;
    const wchar_t* reason = AutorunRow::quietReason(c.row, c.trusted, settings);
    // Null is turned into a word first, because building a std::wstring from a null pointer is
    // undefined.
    EXPECT_EQ(reason == nullptr ? std::wstring(L"none") : std::wstring(reason),
              c.reason == nullptr ? std::wstring(L"none") : std::wstring(c.reason));
  }
  // Starts again from the defaults, since the loop above leaves the level, tabs and training mode
  // of its last case behind.
  settings = Settings();
  settings.alertRemoved = false;
  EXPECT_EQ(std::wstring(AutorunRow::quietRemovedReason(row(Kind::LoginItems, F::own), settings)),
            L" (removed entries do not alert)");
  settings.alertRemoved = true;
  // The program's own entry alerts when it is removed, although quietReason keeps it silent when
  // it appears.
  EXPECT_EQ(AutorunRow::quietRemovedReason(row(Kind::LoginItems, F::own), settings), nullptr);
  EXPECT_EQ(std::wstring(AutorunRow::quietRemovedReason(row(Kind::LoginItems, F::signedFile | F::microsoft), settings)),
            L" (Microsoft)");
  EXPECT_EQ(AutorunRow::quietRemovedReason(row(Kind::LoginItems, 0), settings), nullptr);
  settings.alertLevel = 1;
  EXPECT_EQ(std::wstring(AutorunRow::quietRemovedReason(row(Kind::LoginItems, 0), settings)), L" (not a hijack)");
}

TEST_F(AutorunRulesTest, RowsAndEntries) {
  AutorunRow r = row(Kind::LoginItems, EF::perUser | F::newEntry | F::backup);
  r.allowed = 0x5;
  r.key = L"Key";
  r.name = L"Name";
  r.location = L"HKCU\\Run";
  const autostart::Entry entry = autostart::entryFromRow(r);
  EXPECT_EQ(entry.flags, EF::perUser) << "row bits never reach the entry";
  // The key joins the kind's number, the source and the key with bars. Source and key are
  // lower-cased, so two spellings that differ in case name the same row.
  EXPECT_EQ(autostart::rowIdentityKey(r), L"0|hkcu_run||key");
  AutorunRow off = row(Kind::LoginItems, 0);
  off.allowed = 0x5;
  // Disabling swaps the two lowest bits of `allowed` and keeps the rest: 0x5 is binary 101 and
  // becomes 110, which is 0x6. The flag passed in is added next to the disabled bit.
  off = autostart::asDisabledRow(off, F::quarantined);
  EXPECT_EQ(off.allowed, 0x6u);
  EXPECT_EQ(off.flags, EF::disabled | F::quarantined);
  EXPECT_EQ(AutorunRow::describe(r), L"[Login items] HKCU\\Run\\Name");
  AutorunRow other = r;
  EXPECT_TRUE(AutorunRow::sameAs(r, other));
  // VirusTotal's figures take part in the comparison, so a new result makes a row count as
  // changed.
  other.virusTotal.engines = 9;
  EXPECT_FALSE(AutorunRow::sameAs(r, other));
  EXPECT_FALSE(sameAutorunRows({r}, {r, r}));
  EXPECT_TRUE(autorunRowIsPlain(row(Kind::LoginItems, 0)));
  AutorunRow deleted = row(Kind::LoginItems, 0);
  deleted.deleted = true;
  EXPECT_FALSE(autorunRowIsPlain(deleted));
  EXPECT_TRUE(autostart::isHostProgramName(L"PowerShell.EXE"));
  EXPECT_FALSE(autostart::isHostProgramName(L"notepad.exe"));
}

// The lines about a scheduled task run as a person's account are that user's, as the lines about a
// Run value in the user's hive are; the task still is no entry the user may change as its owner.
TEST_F(AutorunRulesTest, TasksRunAsAUserAreThatUsersForTheLog) {
  const std::wstring user = L"S-1-5-21-1-2-3-1001";
  struct Case {
    Kind kind;
    const wchar_t* source;
    std::wstring sid;
    std::uint32_t flags;
    std::wstring owner;
    std::wstring logSid;
  };
  // Only SIDs of accounts, starting here with S-1-5-21 or S-1-12-1, give a task a log user; the
  // service accounts and the group give none. A task has no owner even with the per-user flag. For
  // the Run value both answers are the user, while the policy source yields neither.
  const Case cases[] = {
      {Kind::ScheduledTasks, L"Task", user, 0, L"", user},
      {Kind::ScheduledTasks, L"Task", user, EF::perUser, L"", user},
      {Kind::ScheduledTasks, L"Task", L"S-1-12-1-4-5-6-7", 0, L"", L"S-1-12-1-4-5-6-7"},  // a cloud account
      {Kind::ScheduledTasks, L"Task", L"S-1-5-18", 0, L"", L""},                          // SYSTEM
      {Kind::ScheduledTasks, L"Task", L"S-1-5-19", 0, L"", L""},                          // LOCAL SERVICE
      {Kind::ScheduledTasks, L"Task", L"S-1-5-32-545", 0, L"", L""},                      // the Users group
      {Kind::ScheduledTasks, L"Task", L"", 0, L"", L""},
      {Kind::LoginItems, L"HKCU_Run", user, EF::perUser, user, user},
      {Kind::LoginItems, L"HKU_PolicyRun", user, EF::perUser, L"", L""},
      {Kind::LoginItems, L"HKLM_Run", user, 0, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(std::wstring(c.source) + L" " + c.sid));
    AutorunRow r = row(c.kind, c.flags);
    r.source = c.source;
    r.sid = c.sid;
    EXPECT_EQ(autostart::rowOwnerSid(r), c.owner);
    EXPECT_EQ(autostart::rowLogSid(r), c.logSid);
    // The entry overloads are asked the same questions, so the conversion must keep the source,
    // SID and per-user flag that the answers depend on.
    const autostart::Entry entry = autostart::entryFromRow(r);
    EXPECT_EQ(autostart::entryOwnerSid(entry), c.owner);
    EXPECT_EQ(autostart::entryLogSid(entry), c.logSid);
  }
}

// A problem of the scan (what the limits left unread, a registry link) is shown as a row that always
// raises its card while the tab's alerts are on, says what happened as its reason, is never switched
// off, and goes quietly.
TEST_F(AutorunRulesTest, ScanProblemRowsAlwaysRaiseTheirCard) {
  for (const Kind kind : {Kind::LoginItems, Kind::ContextMenu, Kind::Hijacks}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AutorunRow problem = row(kind, EF::scanProblem | EF::fixedState | EF::undeletable | EF::perUser, L"");
    problem.sha256.clear();
    problem.source = L"ScanProblem";
    problem.detail = L"19800 entries of tester were not checked";
    // Turns on everything that would quieten or switch off an ordinary row: training mode, the
    // level that wants a warning sign, and quarantine.
    Settings quiet = settings;
    quiet.trainingMode = true;
    quiet.alertLevel = 1;
    quiet.quarantine = true;
    EXPECT_EQ(AutorunRow::quietReason(problem, false, quiet), nullptr);
    EXPECT_EQ(AutorunRow::reasons(problem), std::vector<std::wstring>{problem.detail});
    EXPECT_TRUE(AutorunRow::raisesAlert(problem));
    EXPECT_FALSE(AutorunRow::shouldAutoDisable(problem, quiet));
    EXPECT_NE(AutorunRow::quietRemovedReason(problem, quiet), nullptr);
    // The tab's own switch is stronger than the exception for scan problems, so clearing all its
    // bits must bring a quiet reason back.
    quiet.alertTabs = 0;
    EXPECT_NE(AutorunRow::quietReason(problem, false, quiet), nullptr) << "alerts off for the tab stay off";
  }
}

}  // namespace
}  // namespace corvantis
