/*
 * Checks the value logic of the settings: how free numbers map to fixed choices, how bit masks and
 * their texts convert, when the size limit applies, and how the skip and extension lists match.
 * Each test calls free or static functions or builds its own Settings, so the tests share no state
 * and can run in any order. The defaults of a new Settings are part of what is checked, so
 * changing one can break several cases here.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config/program_groups.h"

namespace corvantis {
namespace {

TEST(Settings, DetectionStepAndIntervalChoice) {
  struct Case {
    std::int32_t in, out;
  };
  // A value between two steps goes up to the next one: 2 gives 3, 7 gives 10, 11 gives 20. Both
  // ends clamp: 41 stays at 40, and 0 and -5 give 1.
  for (Case c : {Case{7, 10}, {40, 40}, {41, 40}, {0, 1}, {-5, 1}, {1, 1}, {2, 3}, {11, 20}}) {
    EXPECT_EQ(detectionStep(c.in), c.out) << c.in;
  }
  // The result is an index, not an interval. 15 still belongs to choice 0 and 16 opens choice 1;
  // anything past the last choice stays at 5.
  for (Case c : {Case{61, 3}, {3600, 5}, {100000, 5}, {1, 0}, {15, 0}, {16, 1}, {900, 4}}) {
    EXPECT_EQ(Settings::intervalChoiceIndex(c.in), c.out) << c.in;
  }
}

TEST(Settings, NameTables) {
  EXPECT_EQ(themeName(1), L"light");
  EXPECT_EQ(themeName(2), L"dark");
  EXPECT_EQ(themeName(0), L"system");
  EXPECT_EQ(themeName(9), L"system");
  // 21 is 1 + 4 + 16, one bit for each name. The unknown bit 64 below adds no text.
  EXPECT_EQ(alertTabsText(21), L"login,services,hijacks");
  EXPECT_EQ(alertTabsText(0), L"");
  EXPECT_EQ(alertTabsText(31 | 64), L"login,tasks,services,menu,hijacks");
  // 1 for login plus 8 for menu; case and blanks do not matter, and the unknown "x" adds nothing.
  EXPECT_EQ(parseAlertTabs(L" Login ,menu,x"), 9);
  EXPECT_EQ(parseAlertTabs(L""), 0);
  EXPECT_EQ(sizeLimitRulesText(15), L"any,location,dropped,unknown");
  EXPECT_EQ(sizeLimitRulesText(0), L"");
  EXPECT_EQ(parseSizeLimitRules(L"DETECTIONS, any ,bogus"), 17);
  EXPECT_EQ(parseSizeLimitRules(sizeLimitRulesText(31)), 31);
}

TEST(Settings, SizeLimit) {
  const std::uint64_t mb5 = 5242880;
  Settings s;  // limit 5 MB, rules 15
  // The limit is inclusive: a file of exactly 5 MB exceeds it, one byte less does not.
  EXPECT_TRUE(s.exceedsHoldSize(mb5));
  EXPECT_FALSE(s.exceedsHoldSize(mb5 - 1));
  s.virusTotalKey = L"key";
  EXPECT_FALSE(s.exceedsHoldSize(mb5));  // detections 6 is on and the rules lack "detections"
  s.sizeLimitRules = 31;
  EXPECT_TRUE(s.exceedsHoldSize(mb5));

  Settings d;
  EXPECT_TRUE(d.sizeLimitCovers(kSizeRuleUnknown, 10 * 1048576ull));
  EXPECT_FALSE(d.sizeLimitCovers(kSizeRuleDetections, 10 * 1048576ull));
  EXPECT_FALSE(d.sizeLimitCovers(kSizeRuleUnknown, mb5 - 1));
  d.sizeLimit = false;
  EXPECT_FALSE(d.sizeLimitCovers(kSizeRuleUnknown, 10 * 1048576ull));
  EXPECT_FALSE(d.exceedsHoldSize(10 * 1048576ull));

  Settings any;
  any.any = true;
  any.sizeLimitRules = 14;  // "any" is not covered: every unsigned program can still be held
  EXPECT_FALSE(any.exceedsHoldSize(mb5));

  Settings clamp;
  // A limit of 0 acts as 1 KB, though the text still shows the stored 0. The same holds at the
  // top: 5000000 MB acts as 999999 MB.
  clamp.sizeLimitValue = 0;
  clamp.sizeLimitMb = false;
  EXPECT_TRUE(clamp.sizeLimitCovers(kSizeRuleAny, 1024));
  EXPECT_FALSE(clamp.sizeLimitCovers(kSizeRuleAny, 1023));
  EXPECT_EQ(clamp.sizeLimitText(), L"0 KB");
  clamp.sizeLimitValue = 5000000;
  clamp.sizeLimitMb = true;
  EXPECT_TRUE(clamp.sizeLimitCovers(kSizeRuleAny, 999999ull * 1048576ull));
  EXPECT_FALSE(clamp.sizeLimitCovers(kSizeRuleAny, 999999ull * 1048576ull - 1));
  EXPECT_EQ(clamp.sizeLimitText(), L"5000000 MB");
}

TEST(Settings, SignedSkip) {
  Settings s;
  s.signedSkip.clear();
  EXPECT_TRUE(s.isSignedSkip(L"C:\\Windows\\explorer.exe"));
  EXPECT_TRUE(s.isSignedSkip(L"C:\\Windows\\EXPLORER.EXE"));
  EXPECT_FALSE(s.isSignedSkip(L"D:\\Tools\\CMD.EXE"));
  // An entry without a folder matches that file name anywhere; one with a path must match the
  // whole path, whatever its case or slashes.
  s.signedSkip = {L"cmd.exe", L"C:\\Tools\\run.exe"};
  EXPECT_TRUE(s.isSignedSkip(L"D:\\Tools\\CMD.EXE"));
  EXPECT_FALSE(s.isSignedSkip(L"D:\\Tools\\run.exe"));
  EXPECT_TRUE(s.isSignedSkip(L"c:\\tools\\RUN.exe"));
  EXPECT_TRUE(s.isSignedSkip(L"C:/Tools/run.exe"));
  EXPECT_FALSE(s.isSignedSkip(L"C:\\Tools\\cmd.exe.bak"));
}

TEST(Settings, Extensions) {
  EXPECT_EQ(splitExtensions(L"EXE, *.Dll;;.exe"), (std::vector<std::wstring>{L".exe", L".dll"}));
  EXPECT_EQ(splitExtensions(L"ps1|\t*.*.JS\r\n*.  ."), (std::vector<std::wstring>{L".ps1", L".js"}));
  EXPECT_TRUE(splitExtensions(L" ,;* . ").empty());
  // Compared as sets: order and repeats do not count, but case does.
  EXPECT_TRUE(Settings::sameExtensions({L".exe", L".dll", L".exe"}, {L".dll", L".exe"}));
  EXPECT_FALSE(Settings::sameExtensions({L".EXE"}, {L".exe"}));
  std::vector<ExtensionSet> sets = {{L"Programs", {L".exe"}}, {L"Scripts", {L".js"}}};
  EXPECT_EQ(findExtensionSet(sets, L"  scripts "), 1);
  EXPECT_EQ(findExtensionSet(sets, L"other"), -1);
}

TEST(Settings, DefaultsOfListsAndCopies) {
  Settings s;
  EXPECT_EQ(s.signedSkip, defaultSignedSkip());
  EXPECT_EQ(s.extensions, (std::vector<std::wstring>{L".exe", L".dll", L".bat", L".cmd", L".vbs", L".ps1", L".js",
                                                     L".scr", L".sys", L".msi", L".reg"}));
  Settings copy = s;
  copy.signedSkip.push_back(L"x.exe");
  EXPECT_EQ(s.signedSkip.size() + 1, copy.signedSkip.size());
}

}  // namespace
}  // namespace corvantis
