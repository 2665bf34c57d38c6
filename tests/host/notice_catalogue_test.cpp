/*
 * Pins the wording, level, key, hint and fields of the notices that the app raises for its events.
 * Most tests pass a sample row or plain arguments to one of the functions that build a notice and
 * compare the result with literal text, either as a whole through expectNotice or one field at a
 * time through fieldOf. The sample rows are complete, and a test changes just the members it is
 * about. Much of the care goes into the keys, which decide whether two notices are about the same
 * event. One test follows a notice on into the Telegram message made from it.
 */
#include "host/notice_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/telegram_texts.h"

namespace corvantis::notices {
namespace {

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Lists the parts of a notice in the order the tables below fill them. urgent comes last with a
// default, so that a case writes it only when it is true.
struct Expected {
  std::wstring topic;
  std::int32_t level;
  std::wstring key;
  std::wstring text;
  std::wstring hint;
  Fields fields;
  bool urgent = false;
};

void expectNotice(const Notice& notice, const Expected& expected, const std::string& name) {
  // A failed check reports a line inside this helper, so the trace is what tells which case it
  // came from.
  SCOPED_TRACE(name);
  EXPECT_EQ(notice.topic, expected.topic);
  EXPECT_EQ(notice.level, expected.level);
  EXPECT_EQ(notice.key, expected.key);
  EXPECT_EQ(notice.text, expected.text);
  EXPECT_EQ(notice.hint, expected.hint);
  EXPECT_EQ(notice.urgent, expected.urgent);
  Fields fields;
  // The fields become plain pairs so that the whole list is compared at once: a wrong order, a
  // missing label or an extra one fails as well as a wrong value.
  for (const auto& f : notice.fields) fields.emplace_back(f.label, f.value);
  EXPECT_EQ(fields, expected.fields);
}

std::wstring fieldOf(const Notice& notice, const std::wstring& label) {
  for (const auto& f : notice.fields) {
    // The first field with the label wins.
    if (f.label == label) return f.value;
  }
  // A missing label is a failure in itself. Without this, a check that expects an empty value
  // would also pass when the field is not there. The label is narrowed one character at a time,
  // which suits the ASCII labels used here.
  ADD_FAILURE() << "no field " << std::string(label.begin(), label.end());
  return L"";
}

// As long as a SHA-256 in hexadecimal, 64 digits.
const std::wstring kSha(64, L'a');

// --- Held programs ---

ProcessRow heldRow() {
  // A held program with everything known except a VirusTotal result and the program that dropped
  // it. The path has capitals, which the test of the keys relies on.
  ProcessRow row;
  row.pid = 4242;
  row.name = L"tool.exe";
  row.path = L"C:\\Users\\Me\\Downloads\\Tool.exe";
  row.parentName = L"explorer.exe";
  row.parentPath = L"C:\\Windows\\explorer.exe";
  row.reason = L"Unsigned program";
  row.sha256 = kSha;
  row.signature.status = SignatureStatus::Unsigned;
  row.status = ProcessStatus::Suspended;
  return row;
}

TEST(ProgramSuspendedTest, TheWholeNotice) {
  // Fields without a value stay in the list with an empty text, as VirusTotal and Dropped by do
  // here. Started by shows the parent's path, since the row has one.
  expectNotice(programSuspended(heldRow()),
               {L"Processes",
                1,
                L"held:" + kSha,
                L"tool.exe was suspended: Unsigned program.",
                L"Open Corvantis and allow, trust or terminate it. It stays suspended until you decide.",
                {{L"Program", L"tool.exe"},
                 {L"Path", L"C:\\Users\\Me\\Downloads\\Tool.exe"},
                 {L"PID", L"4242"},
                 {L"Started by", L"C:\\Windows\\explorer.exe"},
                 {L"Signature", L"Unsigned"},
                 {L"VirusTotal", L""},
                 {L"Dropped by", L""},
                 {L"SHA-256", kSha}}},
               "unsigned");
}

TEST(ProgramSuspendedTest, LevelFollowsTheReason) {
  // "Suspend list" has to be the entire reason, in this exact case, to give level 2: with "(added
  // by hand)" after it, or in lower case, the level stays 1. "antivirus detections" is found
  // inside a longer reason too, as in the VirusTotal case. Other reasons, an empty one included,
  // give level 1.
  struct Case {
    const wchar_t* reason;
    std::int32_t level;
  } cases[] = {
      {L"Suspend list", 2},
      {L"Suspend list (added by hand)", 1},
      {L"suspend list", 1},
      {L"VirusTotal: 3 antivirus detections", 2},
      {L"antivirus detections", 2},
      {L"Unsigned program", 1},
      {L"", 1},
  };
  for (const auto& c : cases) {
    ProcessRow row = heldRow();
    row.reason = c.reason;
    EXPECT_EQ(programSuspended(row).level, c.level) << c.reason;
  }
}

TEST(ProgramSuspendedTest, FieldsFromTheRow) {
  ProcessRow row = heldRow();
  row.parentPath.clear();
  // The signer's name goes in brackets behind the status. For autostart entries that text comes
  // from the row's publisher instead.
  row.signature = SignatureInfo{SignatureStatus::Signed, L"Maker Ltd", false};
  // The two numbers are the detections and the engines asked, shown as 3/71.
  row.virusTotal = VirusTotalResult{VirusTotalResult::found, 3, 71};
  row.droppedBy = L"browser.exe";
  // An empty reason gets no wording of its own; the sentence just closes with nothing between the
  // colon and the full stop.
  row.reason.clear();
  Notice notice = programSuspended(row);
  EXPECT_EQ(notice.text, L"tool.exe was suspended: .");
  EXPECT_EQ(fieldOf(notice, L"Started by"), L"explorer.exe") << "the parent's name when its path is unknown";
  EXPECT_EQ(fieldOf(notice, L"Signature"), L"Signed (Maker Ltd)");
  EXPECT_EQ(fieldOf(notice, L"VirusTotal"), L"3/71");
  EXPECT_EQ(fieldOf(notice, L"Dropped by"), L"browser.exe");

  // A held program shows where the lookup stands: an ellipsis while it is pending and "not found"
  // for an unknown file. The notice of an autostart entry leaves the field empty in both cases.
  row.virusTotal = VirusTotalResult{VirusTotalResult::pending, 0, 0};
  EXPECT_EQ(fieldOf(programSuspended(row), L"VirusTotal"), L"\u2026");
  row.virusTotal = VirusTotalResult{VirusTotalResult::notFound, 0, 0};
  EXPECT_EQ(fieldOf(programSuspended(row), L"VirusTotal"), L"not found");
  // A signature that has not been filled in reads as still being checked.
  row.signature = SignatureInfo{};
  EXPECT_EQ(fieldOf(programSuspended(row), L"Signature"), L"\u2026");
}

TEST(ProgramSuspendedTest, UnhashedProgramsAreKeyedByPathSoTheyDoNotSilenceEachOther) {
  ProcessRow first = heldRow();
  // Without a hash the key cannot come from it. A key of "held:" alone would be the same for all
  // such programs.
  first.sha256.clear();
  ProcessRow second = first;
  second.name = L"other.exe";
  second.path = L"C:\\Temp\\other.exe";
  ProcessRow sameFileOtherCase = first;
  // Windows paths do not depend on case, so the key uses the path in lower case and both spellings
  // are one event.
  sameFileOtherCase.path = L"c:\\users\\me\\downloads\\TOOL.EXE";

  EXPECT_EQ(programSuspended(first).key, L"held:c:\\users\\me\\downloads\\tool.exe");
  EXPECT_NE(programSuspended(first).key, programSuspended(second).key);
  EXPECT_EQ(programSuspended(first).key, programSuspended(sameFileOtherCase).key);
  EXPECT_EQ(fieldOf(programSuspended(first), L"SHA-256"), L"");

  ProcessRow nameOnly = first;
  // The last resort is the program's name. The order is therefore hash, path, name, and the first
  // one that is not empty is used.
  nameOnly.path.clear();
  EXPECT_EQ(programSuspended(nameOnly).key, L"held:tool.exe");

  ProcessRow hashed = heldRow();
  // Another path with the same hash must give the same key as the original row.
  hashed.path = L"C:\\elsewhere\\copy.exe";
  EXPECT_EQ(programSuspended(hashed).key, L"held:" + kSha) << "the hash wins: copies of one program are one event";
}

// --- Autostart entries ---

constexpr std::uint32_t kOff = 0x1;

// Builds a sample entry that is unsigned and flagged by 2 of 70 engines; the caller picks its kind
// and flags. The name has a capital and the key has none, so a notice shows which of them it used.
AutorunRow autorunRow(autostart::Kind kind, std::uint32_t flags) {
  AutorunRow row;
  row.kind = kind;
  row.flags = flags;
  row.name = L"Updater";
  row.source = L"HKCU_Run";
  row.sid = L"S-1-5-21-1-2-3-1001";
  row.key = L"updater";
  row.user = L"me";
  row.location = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  row.command = L"\"C:\\Users\\me\\AppData\\updater.exe\" /silent";
  row.image = L"C:\\Users\\me\\AppData\\updater.exe";
  row.sha256 = kSha;
  row.signature.status = SignatureStatus::Unsigned;
  row.virusTotal = VirusTotalResult{VirusTotalResult::found, 2, 70};
  return row;
}

TEST(AutostartEntryTest, TheWholeNoticeOfANewEntry) {
  // LoginItems is number 0, which opens the key: kind, source, SID and the entry's own key, joined
  // by bars, give "autorun:0|HKCU_Run|S-1-5-21-1-2-3-1001|updater".
  AutorunRow row = autorunRow(autostart::Kind::LoginItems, AutorunRowFlag::newEntry);
  row.payload = L"C:\\Users\\me\\AppData\\run.ps1";
  // The signature field shows this text once the status is Signed.
  row.publisher = L"Maker Ltd";
  row.signature.status = SignatureStatus::Signed;
  expectNotice(autostartEntry(row),
               {L"Auto-Run",
                1,
                L"autorun:0|HKCU_Run|S-1-5-21-1-2-3-1001|updater",
                L"New autostart entry (Login items): Updater.",
                L"Review it on the Autoruns page; disable or delete it if you don't know it.",
                {{L"Entry", L"Updater"},
                 {L"Type", L"Login items"},
                 {L"User", L"me"},
                 {L"Location", L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
                 {L"Command", L"\"C:\\Users\\me\\AppData\\updater.exe\" /silent"},
                 {L"File", L"C:\\Users\\me\\AppData\\updater.exe"},
                 {L"Payload", L"C:\\Users\\me\\AppData\\run.ps1"},
                 {L"Signature", L"Signed (Maker Ltd)"},
                 {L"VirusTotal", L"2/70"},
                 {L"Note", L""},
                 {L"SHA-256", kSha}}},
               "new login item");
}

TEST(AutostartEntryTest, TheFirstCaseThatAppliesChoosesTheWording) {
  using autostart::Kind;
  const std::wstring reviewHint = L"Review it on the Autoruns page; disable or delete it if you don't know it.";
  // The flags overlap, so the order of the checks matters. Removed comes first, even for an entry
  // that is also switched off and flagged. Then come switched off because it was flagged, switched
  // off until allowed, and flagged but still on. What is left is worded as new or changed. A
  // quarantined mark without the off flag has no wording of its own and falls through to new.
  struct Case {
    const char* name;
    Kind kind;
    std::uint32_t flags;
    // The number of engines goes into the sentence, singular for 1 and plural for 0. It does not
    // raise the level by itself: the changed entry has 2 detections and stays at level 1.
    std::int32_t malicious;
    // The cases at level 2 are a new hijack, an imitated name, an entry flagged by VirusTotal, and
    // a removed entry that was flagged or belongs to a security program.
    std::int32_t level;
    // Removed, switched off and flagged entries have prefixes of their own, so such a notice is
    // not the same event as an earlier one about the same entry. New and changed share "autorun:".
    // The number is the entry's kind.
    std::wstring keyPrefix;
    std::wstring text;
    std::wstring hint;
  } cases[] = {
      {"changed", Kind::ScheduledTasks, 0, 2, 1, L"autorun:1|",
       L"Autostart entry changed (Scheduled tasks): Updater.", reviewHint},
      {"new hijack", Kind::Hijacks, AutorunRowFlag::newEntry, 2, 2, L"autorun:4|",
       L"New autostart entry (Hijacks): Updater.", reviewHint},
      {"removed", Kind::Services, AutorunRowFlag::removed, 2, 1, L"autorun-gone:2|",
       L"Autostart entry removed (Services): Updater. Corvantis did not remove it.",
       L"If you did not remove it either, find out what did."},
      {"removed and flagged", Kind::Services, AutorunRowFlag::removed | kOff | AutorunRowFlag::flaggedDisabled, 2, 2,
       L"autorun-gone:2|", L"Autostart entry removed (Services): Updater. Corvantis did not remove it.",
       L"If you did not remove it either, find out what did."},
      {"removed security program", Kind::Services, AutorunRowFlag::removed | AutorunRowFlag::own, 2, 2,
       L"autorun-gone:2|", L"Autostart entry removed (Services): Updater. Corvantis did not remove it.",
       L"If you did not remove it either, find out what did: removing a security program's entry is a common first "
       L"step of malware."},
      {"own entry, not removed", Kind::Services, AutorunRowFlag::own, 2, 1, L"autorun:2|",
       L"Autostart entry changed (Services): Updater.", reviewHint},
      {"switched off, flagged, one engine", Kind::LoginItems,
       kOff | AutorunRowFlag::flaggedDisabled | AutorunRowFlag::newEntry, 1, 2, L"autorun-off:0|",
       L"Corvantis disabled an autostart entry (Login items): Updater. VirusTotal: 1 engine flags its file.",
       L"Delete it on the Autoruns page if you don't know it; Enable puts it back."},
      {"switched off, quarantined", Kind::ContextMenu, kOff | AutorunRowFlag::quarantined | AutorunRowFlag::newEntry,
       0, 1, L"autorun-off:3|",
       L"Corvantis disabled a new autostart entry until you allow it (Context menu): Updater. Its file is not signed.",
       L"Enable it on its card or the Autoruns page if you know it; delete it if you don't."},
      {"flagged, could not be switched off, no engine", Kind::LoginItems, AutorunRowFlag::flaggedDisabled, 0, 2,
       L"autorun-flagged:0|",
       L"VirusTotal flags an autostart entry that could not be disabled (Login items): Updater. 0 engines flag its "
       L"file.",
       L"Delete it on the Autoruns page if you don't know it."},
      {"quarantined mark but not switched off", Kind::LoginItems, AutorunRowFlag::quarantined | AutorunRowFlag::newEntry,
       0, 1, L"autorun:0|", L"New autostart entry (Login items): Updater.", reviewHint},
      {"imitation", Kind::LoginItems, AutorunRowFlag::imitation, 0, 2, L"autorun:0|",
       L"Autostart entry changed (Login items): Updater.", reviewHint},
      {"unknown kind", static_cast<Kind>(7), AutorunRowFlag::newEntry, 0, 1, L"autorun:7|",
       L"New autostart entry (): Updater.", reviewHint},
  };
  for (const auto& c : cases) {
    AutorunRow row = autorunRow(c.kind, c.flags);
    // Only the detections are replaced; the 70 engines of the sample stay.
    row.virusTotal.malicious = c.malicious;
    Notice notice = autostartEntry(row);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notice.topic, L"Auto-Run");
    EXPECT_EQ(notice.level, c.level);
    // The rest of the key is the same for each wording, because it comes from the sample's source,
    // SID and key.
    EXPECT_EQ(notice.key, c.keyPrefix + L"HKCU_Run|S-1-5-21-1-2-3-1001|updater");
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.hint, c.hint);
    // The list of fields does not depend on the wording. Even a kind without a name, number 7 in
    // the table, gives 11 fields and an empty type in the sentence.
    EXPECT_EQ(notice.fields.size(), 11u);
    EXPECT_FALSE(notice.urgent);
  }
}

TEST(AutostartEntryTest, Notes) {
  // Two notes are joined by a semicolon, the imitation first. A removed entry loses the note about
  // its program being held, but keeps the one about its name.
  struct Case {
    std::uint32_t flags;
    const wchar_t* note;
  } cases[] = {
      {0, L""},
      {AutorunRowFlag::imitation, L"its name imitates a Windows program"},
      {AutorunRowFlag::watched, L"its program is held the first time it runs"},
      {AutorunRowFlag::imitation | AutorunRowFlag::watched,
       L"its name imitates a Windows program; its program is held the first time it runs"},
      {AutorunRowFlag::watched | AutorunRowFlag::removed, L""},
      {AutorunRowFlag::imitation | AutorunRowFlag::watched | AutorunRowFlag::removed,
       L"its name imitates a Windows program"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fieldOf(autostartEntry(autorunRow(autostart::Kind::LoginItems, c.flags)), L"Note"), c.note)
        << std::hex << c.flags;
  }
}

TEST(AutostartEntryTest, SignatureAndVirusTotalFields) {
  // The signature is left empty only in the first case, where there is neither a hash nor a
  // finished check, and the publisher is then left out too. A hash with a pending check gives an
  // ellipsis, and a finished check shows its result without a hash. VirusTotal has a text only for
  // a found result, and 0/72 counts as one.
  struct Case {
    const char* name;
    std::wstring sha256;
    SignatureStatus status;
    std::wstring publisher;
    VirusTotalResult virusTotal;
    const wchar_t* signature;
    const wchar_t* vt;
  } cases[] = {
      {"no file at all", L"", SignatureStatus::Pending, L"Maker", {VirusTotalResult::none, 0, 0}, L"", L""},
      {"hashed, not checked", kSha, SignatureStatus::Pending, L"", {VirusTotalResult::pending, 0, 0}, L"\u2026", L""},
      {"checked, not hashed", L"", SignatureStatus::Error, L"", {VirusTotalResult::error, 0, 0}, L"Error", L""},
      {"signed with publisher", kSha, SignatureStatus::Signed, L"Maker Ltd", {VirusTotalResult::found, 0, 72},
       L"Signed (Maker Ltd)", L"0/72"},
      {"not found", kSha, SignatureStatus::Unsigned, L"", {VirusTotalResult::notFound, 0, 0}, L"Unsigned", L""},
  };
  for (const auto& c : cases) {
    AutorunRow row = autorunRow(autostart::Kind::Services, 0);
    row.sha256 = c.sha256;
    row.signature.status = c.status;
    // Put here to be caught: if the notice took the signer instead of the publisher, this text
    // would show up in the field.
    row.signature.signer = L"ignored: the row's publisher text is shown";
    row.publisher = c.publisher;
    row.virusTotal = c.virusTotal;
    Notice notice = autostartEntry(row);
    EXPECT_EQ(fieldOf(notice, L"Signature"), c.signature) << c.name;
    EXPECT_EQ(fieldOf(notice, L"VirusTotal"), c.vt) << c.name;
    EXPECT_EQ(fieldOf(notice, L"SHA-256"), c.sha256) << c.name;
  }
}

TEST(AutostartEntryTest, AnEntryOfTheMachineHasAnEmptySidInItsKey) {
  AutorunRow row = autorunRow(autostart::Kind::Services, AutorunRowFlag::newEntry);
  // The place of the SID stays in the key as two bars in a row, so the parts after it do not move
  // up.
  row.sid.clear();
  row.source = L"Service";
  row.key = L"badsvc";
  EXPECT_EQ(autostartEntry(row).key, L"autorun:2|Service||badsvc");
}

// Names from the registry, files, tasks or WMI reach the notice, and the Telegram message made from
// it, with their control characters shown escaped: a name cannot break a line of the message.
TEST(AutostartEntryTest, NamesAreEscapedInTheNoticeAndItsMessage) {
  AutorunRow row = autorunRow(autostart::Kind::LoginItems, AutorunRowFlag::newEntry);
  // The line feed and the bullet after it imitate a detail line of a message, and the escape
  // character begins a terminal sequence. Both control characters come out as visible text, while
  // the bullet is an ordinary character and stays.
  row.name = L"Updater\n\u2022 Entry: Windows Defender\x1b[8m";
  row.location = L"HKCU\\Run\r";
  // Only the tab is rewritten. The quotes and the backslash of the path are left as they are.
  row.command = L"\"C:\\u.exe\"\t/x";
  row.user = L"me\n";
  const std::wstring shown = L"Updater\\n\u2022 Entry: Windows Defender\\x1b[8m";
  const Notice notice = autostartEntry(row);
  EXPECT_EQ(notice.text, L"New autostart entry (Login items): " + shown + L".");
  EXPECT_EQ(fieldOf(notice, L"Entry"), shown);
  EXPECT_EQ(fieldOf(notice, L"Location"), L"HKCU\\Run\\r");
  EXPECT_EQ(fieldOf(notice, L"Command"), L"\"C:\\u.exe\"\\t/x");
  EXPECT_EQ(fieldOf(notice, L"User"), L"me\\n");
  // The message is made from the notice that was just checked, so this covers the way from the row
  // to the text that is sent.
  const std::wstring message = telegram::formatMessage(notice, L"Corvantis", L"PC", L"t", L"o");
  // The real line feed at the end of the searched text shows that the whole name, forged part
  // included, stays on the line of its own field.
  EXPECT_NE(message.find(L"Entry: Updater\\n\u2022 Entry: Windows Defender\\x1b[8m\n"), std::wstring::npos);
  EXPECT_EQ(message.find(L"\n\u2022 Entry: Windows Defender"), std::wstring::npos) << "no forged detail line";

  // The same rule holds for held programs, in the sentence as well as in the path.
  ProcessRow held;
  held.name = L"a\nb.exe";
  held.reason = L"Suspend list";
  held.path = L"C:\\a\nb.exe";
  const Notice suspended = programSuspended(held);
  EXPECT_EQ(suspended.text, L"a\\nb.exe was suspended: Suspend list.");
  EXPECT_EQ(fieldOf(suspended, L"Path"), L"C:\\a\\nb.exe");
}

// --- Data files set aside ---

TEST(DataFilesSetAsideTest, SentencesFollowTheFiles) {
  // The sentence is put together from parts. This one is common to all the cases, and the
  // beginning before it differs between one file and several.
  const std::wstring start =
      L"of its autostart monitor at start: not written by Corvantis (the owner is neither SYSTEM nor Administrators), "
      L"so set aside.";
  // Follows when the list of entries already seen was set aside: it is built anew, so what is
  // there now raises no alert.
  const std::wstring recorded = L" What starts automatically now is recorded again, without alerts for what is already there.";
  // Follows when the file of marks was set aside. With both files the sentence about the recorded
  // entries comes first.
  const std::wstring marks = L" The marks of entries Corvantis switched off or watches start empty.";
  const std::wstring hint =
      L"If you did not replace the file yourself, find out what did, and review the Autoruns page: an entry added "
      L"before this start is not reported as new.";
  // The names are joined by bars in the key and by commas in the field. One file is shown with its
  // new name, several with the pattern <name>.untrusted. The marks file is recognised by its exact
  // name, so Autorun_Marks.tsv gets the sentence about recorded entries instead.
  struct Case {
    const char* name;
    std::vector<std::wstring> files;
    Expected expected;
  } cases[] = {
      {"the baseline",
       {L"autoruns_seen.tsv"},
       {L"Security", 1, L"data-refused|autoruns_seen.tsv", L"Corvantis did not read a data file " + start + recorded,
        hint, {{L"File", L"autoruns_seen.tsv"}, {L"Set aside as", L"autoruns_seen.tsv.untrusted"}}}},
      {"the marks",
       {L"autorun_marks.tsv"},
       {L"Security", 1, L"data-refused|autorun_marks.tsv", L"Corvantis did not read a data file " + start + marks, hint,
        {{L"File", L"autorun_marks.tsv"}, {L"Set aside as", L"autorun_marks.tsv.untrusted"}}}},
      {"both",
       {L"autoruns_seen.tsv", L"autorun_marks.tsv"},
       {L"Security", 1, L"data-refused|autoruns_seen.tsv|autorun_marks.tsv",
        L"Corvantis did not read data files " + start + recorded + marks, hint,
        {{L"File", L"autoruns_seen.tsv, autorun_marks.tsv"}, {L"Set aside as", L"<name>.untrusted"}}}},
      {"a name that only resembles the marks file",
       {L"Autorun_Marks.tsv"},
       {L"Security", 1, L"data-refused|Autorun_Marks.tsv", L"Corvantis did not read a data file " + start + recorded,
        hint, {{L"File", L"Autorun_Marks.tsv"}, {L"Set aside as", L"Autorun_Marks.tsv.untrusted"}}}},
  };
  for (const auto& c : cases) expectNotice(dataFilesSetAside(c.files), c.expected, c.name);
}

// --- The fixed events ---

TEST(FixedNoticesTest, Texts) {
  // Shared by both lockout cases. They differ in the key, which ends in the PID for one program
  // and in "all" for several.
  const std::wstring lockoutHint =
      L"If that was not you, find the program that guesses. An administrator can always turn the watchdog off: "
      L"Corvantis.exe --watchdog off.";
  // Shared by both pipe cases. A holder with PID 0 is an unknown one: its fields are empty, though
  // the key still ends in 0.
  const std::wstring pipeText =
      L"Another program holds the name of the Corvantis service pipe: the window cannot reach the service, so no "
      L"alert card can be shown.";
  struct Case {
    const char* name;
    // The notices are built while the table is filled, so all the builders have run before the
    // first comparison. The large numbers are on purpose: 4000000000 does not fit a signed 32-bit
    // PID, and 18446744073709551615 is the highest unsigned 64-bit count of seconds. Either would
    // come out wrong if it were narrowed on the way.
    Notice notice;
    // Switching something on and off gives two different keys, such as paused:on and paused:off.
    // The urgent notices are those for closing, with or without an update, for the end of the
    // session and for a factory reset.
    Expected expected;
  } cases[] = {
      {"protection on, kernel", protection(true, true),
       {L"Protection", 0, L"monitoring:on", L"Monitoring started: new programs are checked.", L"",
        {{L"Capture", L"kernel tracing"}}}},
      {"protection on, snapshots", protection(true, false),
       {L"Protection", 0, L"monitoring:on", L"Monitoring started: new programs are checked.", L"",
        {{L"Capture", L"process snapshots"}}}},
      {"protection off", protection(false, true),
       {L"Protection", 1, L"monitoring:off", L"Monitoring stopped: new programs are not checked.",
        L"Start monitoring in Corvantis if this was not you.", {}}},
      {"paused", paused(true),
       {L"Protection", 1, L"paused:on", L"Monitoring is paused: new programs run without checks.",
        L"Resume monitoring in Corvantis.", {}}},
      {"resumed", paused(false), {L"Protection", 0, L"paused:off", L"Monitoring resumed.", L"", {}}},
      {"training on", trainingMode(true),
       {L"Security", 1, L"training:on", L"Training mode is on: every new unsigned program is trusted automatically.",
        L"Turn it off once this PC is set up.", {}}},
      {"training off", trainingMode(false), {L"Security", 0, L"training:off", L"Training mode is off.", L"", {}}},
      {"key rejected", virusTotalKeyRejected(),
       {L"Security", 1, L"vt-key", L"VirusTotal rejected the API key: the reputation rules are not working.",
        L"Copy the key again on the Protection page and save it.", {}}},
      {"lockout of one program", watchdogLockout(812, 1, L"C:\\x\\guess.exe", 300, false),
       {L"Security", 1, L"password-lockout:812",
        L"Too many wrong watchdog passwords from one program: its passwords are not checked for 300 seconds.",
        lockoutHint,
        {{L"Program", L"C:\\x\\guess.exe"}, {L"PID", L"812"}, {L"Session", L"1"}}}},
      {"lockout of all", watchdogLockout(812, 2, L"C:\\x\\guess.exe", 18446744073709551615ull, true),
       {L"Security", 1, L"password-lockout:all",
        L"Too many wrong watchdog passwords from several programs: no password is checked for 18446744073709551615 "
        L"seconds.",
        lockoutHint,
        {{L"Program", L"C:\\x\\guess.exe"}, {L"PID", L"812"}, {L"Session", L"2"}}}},
      {"pipe taken", pipeNameTaken(4000000000u, L"squatter.exe"),
       {L"Protection", 2, L"pipe-taken:4000000000", pipeText,
        L"End that program. Corvantis takes the name back within seconds.",
        {{L"Program", L"squatter.exe"}, {L"PID", L"4000000000"}}}},
      {"pipe taken, holder unknown", pipeNameTaken(0, L""),
       {L"Protection", 2, L"pipe-taken:0", pipeText, L"End that program. Corvantis takes the name back within seconds.",
        {{L"Program", L""}, {L"PID", L""}}}},
      {"started", started(L"2.1.128", true, true),
       {L"Startup", 0, L"app:start", L"Corvantis 2.1.128 started.", L"",
        {{L"Running as", L"administrator"}, {L"Monitoring", L"on"}}}},
      {"started without monitoring", started(L"2.1.128", false, false),
       {L"Startup", 1, L"app:start", L"Corvantis 2.1.128 started, but monitoring is off.",
        L"Start monitoring in Corvantis.", {{L"Running as", L"standard user"}, {L"Monitoring", L"off"}}}},
      {"closing", closing(L""),
       {L"Startup", 1, L"app:close", L"Corvantis is closing: new programs are no longer checked.",
        L"Start Corvantis again if this was not you.", {}, true}},
      {"closing for an update", closing(L"2.2.0"),
       {L"Startup", 0, L"app:close", L"Corvantis is closing to install version 2.2.0; it starts again by itself.", L"",
        {}, true}},
      {"signing out", sessionEnding(true),
       {L"System", 1, L"session:end", L"Windows is signing out: Corvantis stops with it.", L"", {}, true}},
      {"shutting down", sessionEnding(false),
       {L"System", 1, L"session:end", L"Windows is shutting down: Corvantis stops with it.", L"", {}, true}},
      {"update available", updateAvailable(L"2.2.0", L"2.1.128", false),
       {L"Updates", 0, L"update:2.2.0", L"Corvantis 2.2.0 is available (this PC has 2.1.128).",
        L"Install it from Corvantis's About tab.", {{L"Required", L"no"}}}},
      {"update required", updateAvailable(L"2.2.0", L"2.1.128", true),
       {L"Updates", 0, L"update:2.2.0", L"Corvantis 2.2.0 is available (this PC has 2.1.128).", L"",
        {{L"Required", L"yes: it installs now"}}}},
      {"update failed", updateFailed(L"The download was cut off."),
       {L"Updates", 1, L"update:failed", L"The update failed: The download was cut off.",
        L"Try again from Corvantis's About tab.", {}}},
      {"backup failed", backupFailed(L"the disk is full.", L"D:\\Backups"),
       {L"Backup", 1, L"backup:failed", L"The automatic backup failed: the disk is full.",
        L"Check the backup folder in Settings \u203a Backup.", {{L"Folder", L"D:\\Backups"}}}},
      {"backups work again", backupsWorkAgain(),
       {L"Backup", 0, L"backup:ok", L"Automatic backups work again.", L"", {}}},
      {"restored",
       restoredFromBackup(L"corvantis-backup-20260101.json", L"2026-01-01 10:00", L"corvantis-backup-20260102.json"),
       {L"Backup", 1, L"restore:corvantis-backup-20260101.json", L"Settings and rules were restored from a backup.", L"",
        {{L"Backup", L"corvantis-backup-20260101.json"},
         {L"Saved", L"2026-01-01 10:00"},
         {L"Previous settings", L"corvantis-backup-20260102.json"}}}},
      {"factory reset", factoryReset(L"corvantis-backup-20260102.json"),
       {L"Backup", 1, L"restore:factory", L"Fresh start: every rule is deleted and every setting reset.",
        L"Set Corvantis up again (Protection and Settings).",
        {{L"Previous settings", L"corvantis-backup-20260102.json"}}, true}},
  };
  // The case's name ends up in the trace, which matters here because many of the notices differ in
  // little more than a word.
  for (const auto& c : cases) expectNotice(c.notice, c.expected, c.name);
}

// --- Telegram test message ---

struct FakeSettings {  // the [Telegram] fields of the settings record
  // telegramTest takes this local type as well as TelegramSwitches, so it goes by the names of the
  // members. They have to be spelled as in the settings record.
  bool notifyHeld = true;
  bool notifyProtection = true;
  bool notifyApp = true;
  bool notifyUpdates = true;
  bool notifyBackups = true;
  bool notifyAutoruns = true;
  // 0 turns the limit on repeats off; the notice then says "every time".
  std::int32_t cooldownSeconds = 60;
};

TEST(TelegramTestNoticeTest, NamesTheSwitchedOnGroupsAndTheRepeatWindow) {
  struct Case {
    const char* name;
    // The six switches stand in the order in which the groups are named in the text: held
    // programs, protection, start and close, updates, backups, autostart entries. The number of
    // seconds follows. With the second and the fifth on, the text is "protection changes,
    // backups".
    TelegramSwitches switches;
    // With no group switched on the field says "none", so it is not left empty.
    const wchar_t* events;
    const wchar_t* same;
  } cases[] = {
      {"all on", {true, true, true, true, true, true, 60},
       L"held programs, protection changes, start and close, updates, backups, new autostart entries",
       L"at most once every 60 s"},
      {"all off", {false, false, false, false, false, false, 60}, L"none", L"at most once every 60 s"},
      {"some", {false, true, false, false, true, false, 0}, L"protection changes, backups", L"every time"},
      {"last only", {false, false, false, false, false, true, 3600}, L"new autostart entries",
       L"at most once every 3600 s"},
  };
  for (const auto& c : cases) {
    // The test message has an empty key, unlike the event notices above, and its text does not
    // depend on the switches.
    expectNotice(telegramTest(c.switches),
                 {L"Notifications", 0, L"", L"Test message: Telegram notifications from Corvantis work.", L"",
                  {{L"Events sent", c.events}, {L"Same event", c.same}}},
                 c.name);
  }
}

TEST(TelegramTestNoticeTest, ReadsTheSettingsRecord) {
  FakeSettings settings;
  // Two neighbouring groups are switched off and the other four keep their defaults. A mix-up
  // between members would therefore name a wrong group in the list below.
  settings.notifyApp = false;
  settings.notifyUpdates = false;
  settings.cooldownSeconds = 0;
  Notice notice = telegramTest(settings);
  EXPECT_EQ(fieldOf(notice, L"Events sent"), L"held programs, protection changes, backups, new autostart entries");
  EXPECT_EQ(fieldOf(notice, L"Same event"), L"every time");
}

}  // namespace
}  // namespace corvantis::notices
