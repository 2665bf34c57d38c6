// The keys of settings.ini: every default, every clamp and word, the messages for unreadable
// values, and a round trip of every field.
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "config/program_groups.h"

namespace corvantis {
namespace {

struct Parsed {
  Settings settings;
  // In the order the reader reported them; the tests index into this list.
  std::vector<std::wstring> messages;
};

// Takes ini text through the whole reading path: lines, then the escape marker, then the fields.
// Fields the text does not set keep their defaults, so a test needs to name only the keys it is
// about.
Parsed parseIniText(const std::string& ini) {
  Parsed result;
  IniDocument document = Config::parseIni(ini);
  // The marker is looked up in the document before any value is read, because it decides how paths
  // and some lists are unescaped. The callback refers to result, which stays alive until parse has
  // finished.
  Config::Reader reader{document, [&result](const std::wstring& m) { result.messages.push_back(m); },
                        Config::isTextEscaped(document)};
  Config::parse(reader, result.settings);
  return result;
}

// The rows follow the order in which render returns its items, so a new or moved key needs its row
// at the same position here.
TEST(SettingsKeys, EveryDefaultInWrittenOrder) {
  struct Row {
    const wchar_t* section;
    const wchar_t* key;
    // A null pointer skips the comparison of the value; section and key are still checked.
    const wchar_t* written;
  } rows[] = {
      {L"General", L"Theme", L"system"},
      {L"General", L"StartMonitoringOnLaunch", L"1"},
      {L"General", L"LaunchAtStartup", L"0"},
      {L"General", L"RunElevated", L"1"},
      {L"General", L"PopupAlerts", L"1"},
      {L"General", L"MinimizeToTray", L"1"},
      {L"Updates", L"Check", L"ask"},
      {L"Monitoring", L"CatchMode", L"newest"},
      {L"Monitoring", L"InstantFreeze", L"1"},
      {L"Monitoring", L"PollIntervalMs", L"10"},
      {L"Monitoring", L"TrainingMode", L"0"},
      {L"Monitoring", L"ArchiveEnabled", L"0"},
      {L"Monitoring", L"ArchiveDirectory", L""},
      {L"Monitoring", L"ArchiveFiles", L"0"},
      {L"Suspend", L"Any", L"0"},
      {L"Suspend", L"Detections", L"6"},
      {L"Suspend", L"DetectionsLevel", L"6"},
      {L"Suspend", L"Unknown", L"1"},
      {L"Suspend", L"Location", L"1"},
      {L"Suspend", L"Dropped", L"1"},
      {L"Suspend", L"RiskyExtra", L""},
      {L"Suspend", L"HoldExcludedOn", L"1"},
      {L"Suspend", L"HoldSystemFolders", L"0"},
      {L"Suspend", L"HoldExcluded", L""},
      {L"Suspend", L"SignedChildren", L"1"},
      {L"Suspend", L"SignedSkip", nullptr},  // the default groups' programs, checked below
      {L"Suspend", L"UnsignedOnly", L"1"},
      {L"Suspend", L"SizeLimit", L"1"},
      {L"Suspend", L"SizeLimitValue", L"5"},
      {L"Suspend", L"SizeLimitUnit", L"MB"},
      {L"Suspend", L"SizeLimitRules", L"any,location,dropped,unknown"},
      {L"Reputation", L"VirusTotalKey", L""},
      {L"View", L"ActivityMode", L"list"},
      {L"View", L"ActivityDetail", L"0"},
      {L"View", L"RulesMode", L"list"},
      {L"View", L"RulesDetail", L"0"},
      {L"View", L"AutorunsMode", L"list"},
      {L"View", L"AutorunsDetail", L"0"},
      {L"View", L"FilesMode", L"list"},
      {L"View", L"FilesDetail", L"0"},
      {L"Files", L"Recording", L"1"},
      {L"Files", L"GroupByProgram", L"0"},
      {L"View", L"ActivityTab", L"0"},
      {L"View", L"AutorunsTab", L"0"},
      {L"View", L"AutorunsShow", L"all"},
      {L"Autoruns", L"Alerts", L"1"},
      {L"Autoruns", L"ScanSeconds", L"60"},
      {L"Autoruns", L"AlertTabs", L"login,tasks,services,menu,hijacks"},
      {L"Autoruns", L"AlertLevel", L"unsigned"},
      {L"Autoruns", L"AlertRemoved", L"0"},
      {L"Autoruns", L"DisableFlagged", L"1"},
      {L"Autoruns", L"Quarantine", L"0"},
      {L"Autoruns", L"HoldNew", L"1"},
      {L"Files", L"AllExtensions", L"0"},
      {L"Files", L"Extensions", L".exe|.dll|.bat|.cmd|.vbs|.ps1|.js|.scr|.sys|.msi|.reg"},
      {L"Files", L"Excluded", L""},
      {L"Files", L"NotArchived", L""},
      {L"ExtensionSets", L"*", L""},
      {L"Files", L"Created", L"1"},
      {L"Files", L"Written", L"1"},
      {L"Files", L"Renamed", L"1"},
      {L"Files", L"Deleted", L"1"},
      {L"Files", L"AutoCleanMinutes", L"0"},
      {L"Files", L"AutoCleanRows", L"0"},
      {L"Activity", L"AutoCleanMinutes", L"0"},
      {L"Activity", L"AutoCleanRows", L"0"},
      {L"Backup", L"Enabled", L"0"},
      {L"Backup", L"Folder", L""},
      {L"Backup", L"Schedule", L"daily"},
      {L"Backup", L"KeepCount", L"10"},
      {L"Backup", L"MaxAgeDays", L"30"},
      {L"Backup", L"MaxSizeMb", L"0"},
      {L"Telegram", L"Enabled", L"0"},
      {L"Telegram", L"BotToken", L""},
      {L"Telegram", L"ChatId", L""},
      {L"Telegram", L"CooldownSeconds", L"60"},
      {L"Telegram", L"Held", L"1"},
      {L"Telegram", L"Protection", L"1"},
      {L"Telegram", L"App", L"1"},
      {L"Telegram", L"Updates", L"1"},
      {L"Telegram", L"Backups", L"1"},
      {L"Telegram", L"Autoruns", L"1"},
      {L"Files", L"ImportedBrel", L"0"},
      {L"Window", L"X", L"-1"},
      {L"Window", L"Y", L"-1"},
      {L"Window", L"Width", L"1180"},
      {L"Window", L"Height", L"760"},
      {L"Window", L"Maximized", L"0"},
  };
  // With empty text every key is missing. A missing key takes its default silently, unlike a key
  // that is present but cannot be read.
  Parsed parsed = parseIniText("");
  EXPECT_TRUE(parsed.messages.empty());
  std::vector<IniItem> items = Config::render(parsed.settings);
  // Must stop the test on a mismatch, since the loop uses one index for both items and rows.
  ASSERT_EQ(items.size(), std::size(rows));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].key);
    EXPECT_EQ(items[i].section, rows[i].section);
    EXPECT_EQ(items[i].key, rows[i].key);
    if (rows[i].written != nullptr) {
      EXPECT_EQ(items[i].value, rows[i].written);
    }
  }
  std::wstring skip;
  for (const std::wstring& name : defaultSignedSkip()) skip += (skip.empty() ? L"" : L"|") + name;
  // 25 is the position of the SignedSkip row counted from zero, and moves when a row is added
  // above it. render returns the list as one joined value; splitting it over continuation keys
  // happens later, in put.
  EXPECT_EQ(items[25].value, skip);
  // The defaults of the record and of a missing file are the same.
  EXPECT_EQ(Config::toMap(items), Config::toMap(Config::render(Settings())));
}

// Numbers outside their range are mostly pulled to the nearest limit: ScanSeconds=5 becomes 15 and
// 7200 becomes 3600. ActivityTab=2 goes back to 0 instead, while AutorunsTab=9 stops at 4.
TEST(SettingsKeys, ReadingAndClamps) {
  struct Case {
    const char* ini;
    // Returns a wide integer so that numbers, switches and list sizes fit one table. Some cases
    // pack two fields into one number: Detections=7 reads as 10 and, with no DetectionsLevel
    // given, the level follows, so 10 * 100 + 10 is 1010. Detections=-3 reads as 0 and leaves the
    // level at its default, giving 6.
    std::function<std::int64_t(const Settings&)> field;
    // Whether case matters depends on the key: Theme=Dark is not recognised and gives 0, while
    // Check=ON works. Word lists add up as bits, so login, hijacks is 1 + 16 = 17. Numbers use
    // their leading digits, 12abc being 12, and stop at 2147483647 in either direction when they
    // are too large.
    std::int64_t expected;
    // Only a number without digits or a switch that is neither on nor off is reported. Clamped
    // numbers and unknown words are replaced without a message.
    bool message;
  } cases[] = {
      {"[Suspend]\nDetections=7", [](const Settings& s) { return s.detections * 100 + s.detectionsLevel; }, 1010, false},
      {"[Suspend]\nDetections=0\nDetectionsLevel=20", [](const Settings& s) { return s.detections * 100 + s.detectionsLevel; }, 20, false},
      {"[Suspend]\nDetections=-3", [](const Settings& s) { return s.detections * 100 + s.detectionsLevel; }, 6, false},
      {"[Suspend]\nDetections=99", [](const Settings& s) { return s.detections * 100 + s.detectionsLevel; }, 4040, false},
      {"[Monitoring]\nPollIntervalMs=0", [](const Settings& s) { return s.pollIntervalMs; }, 1, false},
      {"[Monitoring]\nPollIntervalMs=5000", [](const Settings& s) { return s.pollIntervalMs; }, 1000, false},
      {"[Suspend]\nSizeLimitValue=0", [](const Settings& s) { return s.sizeLimitValue; }, 1, false},
      {"[Suspend]\nSizeLimitValue=1000000", [](const Settings& s) { return s.sizeLimitValue; }, 999999, false},
      {"[Autoruns]\nScanSeconds=5", [](const Settings& s) { return s.scanSeconds; }, 15, false},
      {"[Autoruns]\nScanSeconds=7200", [](const Settings& s) { return s.scanSeconds; }, 3600, false},
      {"[View]\nAutorunsTab=9", [](const Settings& s) { return s.autorunsTab; }, 4, false},
      {"[View]\nActivityTab=2", [](const Settings& s) { return s.activityTab; }, 0, false},
      {"[View]\nActivityTab=1", [](const Settings& s) { return s.activityTab; }, 1, false},
      {"[Backup]\nKeepCount=-4", [](const Settings& s) { return s.backupKeepCount; }, 0, false},
      {"[Backup]\nMaxAgeDays=0", [](const Settings& s) { return s.backupMaxAgeDays; }, 0, false},
      {"[Telegram]\nCooldownSeconds=-1", [](const Settings& s) { return s.cooldownSeconds; }, 0, false},
      {"[Files]\nAutoCleanRows=-9", [](const Settings& s) { return s.filesAutoCleanRows; }, 0, false},
      {"[Activity]\nAutoCleanMinutes=30", [](const Settings& s) { return s.activityAutoCleanMinutes; }, 30, false},
      {"[Window]\nX=-200", [](const Settings& s) { return s.windowX; }, -200, false},
      // numbers
      {"[Window]\nWidth=12abc", [](const Settings& s) { return s.windowWidth; }, 12, false},
      {"[Window]\nWidth=+7", [](const Settings& s) { return s.windowWidth; }, 7, false},
      {"[Window]\nWidth=99999999999", [](const Settings& s) { return s.windowWidth; }, 2147483647, false},
      {"[Window]\nWidth=-99999999999", [](const Settings& s) { return s.windowWidth; }, -2147483647, false},
      {"[Window]\nWidth=abc", [](const Settings& s) { return s.windowWidth; }, 1180, true},
      {"[Window]\nWidth=", [](const Settings& s) { return s.windowWidth; }, 1180, true},
      {"[Window]\nWidth=-", [](const Settings& s) { return s.windowWidth; }, 1180, true},
      // bools
      {"[General]\nLaunchAtStartup=Yes", [](const Settings& s) { return s.launchAtStartup; }, 1, false},
      {"[General]\nLaunchAtStartup=ON", [](const Settings& s) { return s.launchAtStartup; }, 1, false},
      {"[General]\nLaunchAtStartup=2", [](const Settings& s) { return s.launchAtStartup; }, 1, false},
      {"[General]\nRunElevated=0", [](const Settings& s) { return s.runElevated; }, 0, false},
      {"[General]\nRunElevated=false", [](const Settings& s) { return s.runElevated; }, 0, false},
      {"[General]\nRunElevated=maybe", [](const Settings& s) { return s.runElevated; }, 1, true},
      {"[General]\nRunElevated=", [](const Settings& s) { return s.runElevated; }, 1, true},
      {"[General]\nRunElevated=-x", [](const Settings& s) { return s.runElevated; }, 1, true},
      // words
      {"[General]\nTheme=Dark", [](const Settings& s) { return s.theme; }, 0, false},
      {"[General]\nTheme=dark", [](const Settings& s) { return s.theme; }, 2, false},
      {"[General]\nTheme=light", [](const Settings& s) { return s.theme; }, 1, false},
      {"[Updates]\nCheck=ON", [](const Settings& s) { return s.updateCheck; }, 1, false},
      {"[Updates]\nCheck=off", [](const Settings& s) { return s.updateCheck; }, 2, false},
      {"[Updates]\nCheck=later", [](const Settings& s) { return s.updateCheck; }, 0, false},
      {"[Monitoring]\nCatchMode=all", [](const Settings& s) { return s.catchMode; }, 0, false},
      {"[Monitoring]\nCatchMode=All", [](const Settings& s) { return s.catchMode; }, 1, false},
      {"[Backup]\nSchedule=Weekly", [](const Settings& s) { return s.backupSchedule; }, 1, false},
      {"[Backup]\nSchedule=weekly", [](const Settings& s) { return s.backupSchedule; }, 2, false},
      {"[Backup]\nSchedule=hourly", [](const Settings& s) { return s.backupSchedule; }, 0, false},
      {"[Backup]\nSchedule=monthly", [](const Settings& s) { return s.backupSchedule; }, 3, false},
      {"[View]\nAutorunsShow=\"  Risky \"", [](const Settings& s) { return s.autorunsShow; }, 2, false},
      {"[View]\nAutorunsShow=deleted", [](const Settings& s) { return s.autorunsShow; }, 4, false},
      {"[View]\nAutorunsShow=odd", [](const Settings& s) { return s.autorunsShow; }, 0, false},
      {"[Autoruns]\nAlertLevel= RISKY", [](const Settings& s) { return s.alertLevel; }, 1, false},
      {"[Autoruns]\nAlertTabs=login, hijacks", [](const Settings& s) { return s.alertTabs; }, 17, false},
      {"[Autoruns]\nAlertTabs=", [](const Settings& s) { return s.alertTabs; }, 0, false},
      {"[Suspend]\nSizeLimitUnit=kb", [](const Settings& s) { return s.sizeLimitMb; }, 0, false},
      {"[Suspend]\nSizeLimitUnit=KB", [](const Settings& s) { return s.sizeLimitMb; }, 0, false},
      {"[Suspend]\nSizeLimitUnit=bytes", [](const Settings& s) { return s.sizeLimitMb; }, 1, false},
      {"[Suspend]\nSizeLimitRules=detections", [](const Settings& s) { return s.sizeLimitRules; }, 16, false},
      // views
      {"[View]\nMode=tree\nRulesMode=list", [](const Settings& s) { return s.viewTree[0] * 10 + s.viewTree[1]; }, 10, false},
      {"[View]\nTreeDetail=2\nFilesDetail=7", [](const Settings& s) { return s.viewDetail[0] * 10 + s.viewDetail[3]; }, 20, false},
      {"[View]\nActivityMode=Tree", [](const Settings& s) { return s.viewTree[0]; }, 0, false},
      // files lists
      {"[Files]\nExtensions=", [](const Settings& s) { return s.extensions.size() * 10 + s.allExtensions; }, 1, false},
      {"[Files]\nAllExtensions=0", [](const Settings& s) { return s.extensions.size() * 10 + s.allExtensions; }, 110, false},
      {"[Files]\nExtensions=.exe", [](const Settings& s) { return s.extensions.size() * 10 + s.allExtensions; }, 10, false},
      // extension sets
      {"[ExtensionSets]\nCount=3\nName1=A\nExtensions1=exe\nName3=C", [](const Settings& s) { return s.extensionSets.size(); }, 1, false},
      {"[ExtensionSets]\nCount=2\nName1=Scripts\nName2=scripts", [](const Settings& s) { return s.extensionSets.size(); }, 1, false},
      {"[ExtensionSets]\nCount=2\nName1=  \nName2=B", [](const Settings& s) { return s.extensionSets.size(); }, 1, false},
      {"[ExtensionSets]\nCount=-2\nName1=A", [](const Settings& s) { return s.extensionSets.size(); }, 0, false},
  };
  // Some keys act on others. Mode=tree applies to each view without a mode of its own, so with
  // RulesMode=list the result is 1 * 10 + 0. An empty Extensions without AllExtensions turns all
  // extensions on. Sets are read up to the first missing name: with Name2 absent, Name3 is not
  // reached although Count is 3. A blank name is passed over, and names differing only in case
  // count once.
  for (const Case& c : cases) {
    Parsed parsed = parseIniText(c.ini);
    // Extension cases combine size and switch: the 11 default extensions with AllExtensions off
    // give 11 * 10 + 0 = 110.
    EXPECT_EQ(c.field(parsed.settings), c.expected) << c.ini;
    EXPECT_EQ(!parsed.messages.empty(), c.message) << c.ini;
  }
}

TEST(SettingsKeys, MessagesNameKeyValueAndDefault) {
  // Lower-case names in the text show that a message uses the program's own spelling. The value of
  // 60 characters is longer than a message quotes; it is cut to 40.
  Parsed parsed = parseIniText("[general]\nrunelevated=maybe\n[Window]\nWidth=" + std::string(60, 'x'));
  ASSERT_EQ(parsed.messages.size(), 2u);
  // The order is that of parsing, with [General] before [Window].
  EXPECT_EQ(parsed.messages[0], L"settings.ini: [General] RunElevated=maybe is neither on nor off; on is used.");
  EXPECT_EQ(parsed.messages[1],
            L"settings.ini: [Window] Width=" + std::wstring(40, L'x') + L" is not a number; 1180 is used.");
  // This switch is off by default, so the message has to name off; the one for RunElevated above
  // names on.
  Parsed off = parseIniText("[General]\nLaunchAtStartup=perhaps");
  ASSERT_EQ(off.messages.size(), 1u);
  EXPECT_NE(off.messages[0].find(L"; off is used."), std::wstring::npos);
}

// Pieces are trimmed and empty ones dropped. Quotes may enclose the whole line or single pieces.
// Continuation keys are followed only while their numbers run on: with .3 missing, .4 is ignored.
// SignedSkip is unescaped even without the marker.
TEST(SettingsKeys, Lists) {
  struct Case {
    const char* ini;
    std::vector<std::wstring> signedSkip;
  } cases[] = {
      {"[Suspend]\nSignedSkip=", {}},
      {"[Suspend]\nSignedSkip=\"a|b\"", {L"a", L"b"}},
      {"[Suspend]\nSignedSkip=\"a\" | \"b c\" | d", {L"a", L"b c", L"d"}},
      {"[Suspend]\nSignedSkip= a || b |", {L"a", L"b"}},
      {"[Suspend]\nSignedSkip=a\nSignedSkip.2=b\nSignedSkip.4=d", {L"a", L"b"}},
      {"[Suspend]\nSignedSkip=C:\\\\Tools\\\\x.exe|\\u00e4.exe", {L"C:\\Tools\\x.exe", L"\u00e4.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIniText(c.ini).settings.signedSkip, c.signedSkip) << c.ini;
  // The section exists but the key does not, so the default list applies; the first case above,
  // with the key present and empty, gives an empty list.
  EXPECT_EQ(parseIniText("[Suspend]\nAny=1").settings.signedSkip, defaultSignedSkip());

  // Files lists are unescaped only in a file that says its text is escaped.
  EXPECT_EQ(parseIniText("[Files]\nExcluded=C:\\\\a|D:\\b").settings.excluded,
            (std::vector<std::wstring>{L"C:\\\\a", L"D:\\b"}));
  // With the marker the double backslash in C:\\a becomes one. D:\b is unchanged, because \b is
  // not an escape this format knows.
  EXPECT_EQ(parseIniText("[General]\nTextEscaped=1\n[Files]\nExcluded=C:\\\\a|D:\\b").settings.excluded,
            (std::vector<std::wstring>{L"C:\\a", L"D:\\b"}));
}

TEST(SettingsKeys, EscapedTextFollowsTheMarker) {
  const char* body = "[Monitoring]\nArchiveDirectory=C:\\\\Arch\\u00e4\n[Backup]\nFolder=\\\\srv\\share\n";
  Settings plain = parseIniText(body).settings;
  // Without the marker the text is taken literally, so a file written before escaping or by hand
  // keeps its paths as typed.
  EXPECT_EQ(plain.archiveDirectory, L"C:\\\\Arch\\u00e4");
  Settings escaped = parseIniText(std::string("[General]\nTextEscaped=1\n") + body).settings;
  EXPECT_EQ(escaped.archiveDirectory, L"C:\\Arch\u00e4");
  // The leading double backslash is not halved even with the marker, which keeps the path a
  // network path.
  EXPECT_EQ(escaped.backupFolder, L"\\\\srv\\share");
}

// render must produce a word that parse accepts even when a field holds a number with no word.
// AutorunsShow stops at its last word, deleted, while the other three fall back to their default
// words.
TEST(SettingsKeys, WordsRenderedFromOutOfRangeValues) {
  Settings s;
  s.autorunsShow = 9;
  s.backupSchedule = -1;
  s.updateCheck = 5;
  s.theme = 4;
  // The map's keys are section and key joined by a newline. Neither part can contain one in a file
  // read line by line, so two different pairs cannot collide.
  auto map = Config::toMap(Config::render(s));
  EXPECT_EQ(map[L"View\nAutorunsShow"], L"deleted");
  EXPECT_EQ(map[L"Backup\nSchedule"], L"daily");
  EXPECT_EQ(map[L"Updates\nCheck"], L"ask");
  EXPECT_EQ(map[L"General\nTheme"], L"system");
  // An empty brelConfig yields no item at all, unlike other empty texts, which are written with an
  // empty value. count is used because operator[] would insert the key it looks for.
  EXPECT_EQ(map.count(L"Files\nBrelConfig"), 0u);
  s.brelConfig = L"C:\\brel.ini";
  // The doubled backslash shows that render already escapes; put receives text ready to be
  // written.
  EXPECT_EQ(Config::toMap(Config::render(s))[L"Files\nBrelConfig"], L"C:\\\\brel.ini");
}

// Every field away from its default survives render, write and parse.
TEST(SettingsKeys, EveryFieldRoundTrips) {
  // A value left at its default would pass even if its key were never written or read, so a new
  // setting needs a line here with a different value.
  Settings s;
  s.theme = 2;
  s.startMonitoringOnLaunch = false;
  s.launchAtStartup = true;
  s.runElevated = false;
  s.popupAlerts = false;
  s.minimizeToTray = false;
  s.updateCheck = 2;
  s.catchMode = 0;
  s.instantFreeze = false;
  s.pollIntervalMs = 250;
  s.trainingMode = true;
  s.archiveEnabled = true;
  // Mixes letters outside ASCII, a blank and a double backslash inside the path, so each kind of
  // escape has to be undone correctly.
  s.archiveDirectory = L"D:\\Archiv \u00e4\u6587 \\\\x";
  s.archiveFiles = true;
  s.any = true;
  // Zero lets the level be tested by itself: any other number would also set the level when
  // DetectionsLevel is missing, and could hide a key that was not written.
  s.detections = 0;
  s.detectionsLevel = 20;
  s.unknown = false;
  s.location = false;
  s.dropped = false;
  // The second path ends in a backslash, which must come back as exactly one after being doubled.
  s.riskyExtra = {L"C:\\Users\\J\u00f6rg\\Downloads", L"E:\\"};
  s.holdExcludedOn = false;
  // Escaped, the leading pair becomes four backslashes, which reading turns back into two.
  s.holdExcluded = {L"\\\\server\\share\\tools"};
  s.holdSystemFolders = true;
  s.signedChildren = false;
  s.signedSkip = {L"cmd.exe", L"C:\\Program Files\\X\\x.exe"};
  s.unsignedOnly = false;
  s.sizeLimit = false;
  s.sizeLimitValue = 750;
  s.sizeLimitMb = false;
  // 16, the value of detections, plus 1. The default rules leave detections out, so this also
  // covers the word that no default writes.
  s.sizeLimitRules = 17;
  s.virusTotalKey = L"vt-key-0123456789";
  // The elements stand for the activity, rules, autoruns and files views, in this order. The mixed
  // values would expose two views being swapped.
  s.viewTree = {true, false, true, true};
  s.viewDetail = {2, 1, 0, 2};
  s.recording = false;
  s.groupByProgram = true;
  s.activityTab = 1;
  s.autorunsTab = 3;
  s.autorunsShow = 4;
  s.autorunAlerts = false;
  s.scanSeconds = 900;
  // 8 plus 2, two separate words of the list, so a bit written under the wrong word would change
  // the result.
  s.alertTabs = 10;
  s.alertLevel = 1;
  s.alertRemoved = true;
  s.disableFlagged = false;
  s.quarantine = true;
  s.holdNew = false;
  // Set together with a list that is not empty, since reading turns this switch on by itself only
  // when the list is empty.
  s.allExtensions = true;
  s.extensions = {L".exe", L".\u00e4"};
  // Two sets are needed to check Count and the numbering of names. The accented name shows that
  // the pairs of a section written as a whole are escaped too.
  s.extensionSets = {{L"Scripts \u00e9", {L".js", L".vbs"}}, {L"Bin", {L".exe"}}};
  s.excluded = {L"C:\\Temp"};
  s.notArchived = {L"D:\\Builds", L"E:\\Out"};
  s.recordCreated = false;
  s.recordWritten = false;
  s.recordRenamed = false;
  s.recordDeleted = false;
  s.filesAutoCleanMinutes = 5;
  s.filesAutoCleanRows = 6;
  s.importedBrel = true;
  // The variable has to come back as written; neither render nor parse expands it.
  s.brelConfig = L"%APPDATA%\\brel.ini";
  s.activityAutoCleanMinutes = 7;
  s.activityAutoCleanRows = 8;
  s.backupEnabled = true;
  s.backupFolder = L"\\\\nas\\backups";
  s.backupSchedule = 3;
  s.backupKeepCount = 4;
  s.backupMaxAgeDays = 90;
  s.backupMaxSizeMb = 512;
  s.telegramEnabled = true;
  // The last letter is outside ASCII, so the plain-bytes check below also depends on this value
  // being escaped.
  s.botToken = L"123:ABC\u00e4";
  // Chat ids are kept as text, and the leading minus has to survive.
  s.chatId = L"-100200";
  s.cooldownSeconds = 15;
  s.notifyHeld = false;
  s.notifyProtection = false;
  s.notifyApp = false;
  s.notifyUpdates = false;
  s.notifyBackups = false;
  s.notifyAutoruns = false;
  // Negative positions are valid and must not be clamped or taken for the default of -1.
  s.windowX = -30;
  s.windowY = 40;
  s.windowWidth = 900;
  s.windowHeight = 600;
  s.windowMaximized = true;

  IniDocument document;
  for (const IniItem& item : Config::render(s)) document.put(item);
  // render returns no item for the marker, so it is set separately. Without it the paths would be
  // read literally and keep their doubled backslashes.
  document.set(L"General", L"TextEscaped", L"1");
  std::string bytes = document.toBytes();
  ASSERT_NE(bytes.substr(0, 2), "\xFF\xFE");  // every value is escaped: plain ASCII

  Parsed back = parseIniText(bytes);
  // A message here would mean that render wrote a value parse cannot read.
  EXPECT_TRUE(back.messages.empty());
  // Comparing rendered maps covers every key render writes without listing them. It cannot notice
  // a field that render leaves out, as that would be missing from both sides, so the values with
  // difficult characters are also compared directly below.
  EXPECT_EQ(Config::toMap(Config::render(back.settings)), Config::toMap(Config::render(s)));
  EXPECT_EQ(back.settings.archiveDirectory, s.archiveDirectory);
  EXPECT_EQ(back.settings.riskyExtra, s.riskyExtra);
  EXPECT_EQ(back.settings.holdExcluded, s.holdExcluded);
  EXPECT_EQ(back.settings.extensions, s.extensions);
  // Stops the test if a set was lost, before the first one is accessed.
  ASSERT_EQ(back.settings.extensionSets.size(), 2u);
  EXPECT_EQ(back.settings.extensionSets[0].name, L"Scripts \u00e9");
  EXPECT_EQ(back.settings.virusTotalKey, s.virusTotalKey);
  EXPECT_EQ(back.settings.botToken, s.botToken);
  EXPECT_EQ(back.settings.brelConfig, s.brelConfig);
  EXPECT_EQ(back.settings.backupFolder, s.backupFolder);
  // Both halves are checked separately: zero must stay zero, and the level must keep 20 instead of
  // returning to 6.
  EXPECT_EQ(back.settings.detections, 0);
  EXPECT_EQ(back.settings.detectionsLevel, 20);
}

}  // namespace
}  // namespace corvantis
