/*
 * Checks the protection presets from both sides. applyMode writes the values of a mode into a
 * Settings object, and matchingMode goes the other way: it looks at the values and answers with
 * the mode they fit, or Custom. The tests apply presets over defaults, over each other and over
 * values changed by hand, then see which fields were overwritten, which were kept and which of
 * them matter for recognition. Each test builds its own Settings, so their order is free.
 */
#include "config/protection_mode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/program_groups.h"
#include "config/settings.h"

namespace corvantis {
namespace {

// Fresh settings are recognised by their values alone, without an earlier applyMode. The defaults
// and the Normal preset must therefore be changed together.
TEST(ProtectionMode, DefaultsAreNormal) {
  EXPECT_EQ(Settings::matchingMode(Settings()), ProtectionMode::Normal);
}

TEST(ProtectionMode, ApplyingEachModeIsRecognised) {
  // From every starting mode to every mode, so leftovers of the previous preset count too.
  for (std::int32_t from = 0; from < kProtectionModeCount; ++from) {
    for (std::int32_t to = 0; to < kProtectionModeCount; ++to) {
      Settings s;
      // Leaves the values of the first preset behind for the second to overwrite. Going from Pro
      // to Normal, for instance, must turn the size limit back on and the archive off.
      Settings::applyMode(s, from);
      Settings::applyMode(s, to);
      EXPECT_EQ(Settings::matchingMode(s), to) << "from " << from << " to " << to;
    }
  }
}

TEST(ProtectionMode, PresetValuesAsApplied) {
  // The rows are filled by position, so a field added or moved here must be moved in each row as
  // well.
  struct Row {
    std::int32_t mode;
    bool training, any, location, dropped, unknown;
    std::int32_t detections;
    bool sizeLimit, signedChildren, alerts;
    std::int32_t alertTabs, alertLevel;
    bool quarantine, holdNew;
    std::int32_t scanSeconds, catchMode;
    bool archive;
  } rows[] = {
      {ProtectionMode::Training, true, false, false, false, false, 0, false, false, true, 16, 0, false, false, 60, 1, false},
      {ProtectionMode::Silent, false, false, true, false, false, 10, true, true, false, 23, 1, true, false, 60, 1, false},
      {ProtectionMode::Normal, false, false, true, true, true, 6, true, true, true, 31, 0, false, true, 60, 1, false},
      {ProtectionMode::Pro, false, true, true, true, true, 3, false, false, true, 31, 0, false, true, 30, 0, true},
      {ProtectionMode::Paranoid, false, true, true, true, true, 1, false, false, true, 31, 0, true, true, 15, 0, true},
  };
  for (const Row& r : rows) {
    Settings s;
    // Both switches start off, so the two EXPECT_TRUE checks at the end show that each preset
    // turns them on.
    s.instantFreeze = false;
    s.popupAlerts = false;
    Settings::applyMode(s, r.mode);
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(s.trainingMode, r.training);
    EXPECT_EQ(s.any, r.any);
    EXPECT_EQ(s.location, r.location);
    EXPECT_EQ(s.dropped, r.dropped);
    EXPECT_EQ(s.unknown, r.unknown);
    EXPECT_EQ(s.detections, r.detections);
    EXPECT_EQ(s.sizeLimit, r.sizeLimit);
    EXPECT_EQ(s.signedChildren, r.signedChildren);
    EXPECT_EQ(s.autorunAlerts, r.alerts);
    EXPECT_EQ(s.alertTabs, r.alertTabs);
    EXPECT_EQ(s.alertLevel, r.alertLevel);
    EXPECT_EQ(s.quarantine, r.quarantine);
    EXPECT_EQ(s.holdNew, r.holdNew);
    EXPECT_EQ(s.scanSeconds, r.scanSeconds);
    EXPECT_EQ(s.catchMode, r.catchMode);
    // One column stands for both archive switches, which the presets set together.
    EXPECT_EQ(s.archiveEnabled, r.archive);
    EXPECT_EQ(s.archiveFiles, r.archive);
    EXPECT_TRUE(s.instantFreeze);
    EXPECT_TRUE(s.popupAlerts);
  }
}

TEST(ProtectionMode, SizeLimitKeptByPresetsWithoutOne) {
  Settings s;
  // 7 and false differ from Normal's 5 and true, so the test can tell a kept value from a
  // rewritten one: Pro only switches the limit off, and Normal then replaces both.
  s.sizeLimitValue = 7;
  s.sizeLimitMb = false;
  Settings::applyMode(s, ProtectionMode::Pro);
  EXPECT_FALSE(s.sizeLimit);
  EXPECT_EQ(s.sizeLimitValue, 7);
  EXPECT_FALSE(s.sizeLimitMb);
  EXPECT_EQ(s.sizeLimitRules, 15);
  Settings::applyMode(s, ProtectionMode::Normal);
  EXPECT_TRUE(s.sizeLimit);
  EXPECT_EQ(s.sizeLimitValue, 5);
  EXPECT_TRUE(s.sizeLimitMb);
  EXPECT_EQ(s.sizeLimitRules, 15);
}

// detections is the active threshold, with 0 for off, and detectionsLevel remembers the last
// number. Training gives 0 and leaves 20 in place; Silent writes 10 to both.
TEST(ProtectionMode, DetectionsLevelKeptWhenPresetSwitchesDetectionsOff) {
  Settings s;
  s.detectionsLevel = 20;
  Settings::applyMode(s, ProtectionMode::Training);
  EXPECT_EQ(s.detections, 0);
  EXPECT_EQ(s.detectionsLevel, 20);
  Settings::applyMode(s, ProtectionMode::Silent);
  EXPECT_EQ(s.detections, 10);
  EXPECT_EQ(s.detectionsLevel, 10);
}

TEST(ProtectionMode, SignedSkipGetsMissingDefaultsAppended) {
  Settings s;
  // Relies on cmd.exe being in the default list, since erase needs an iterator to a real element.
  s.signedSkip.erase(std::find(s.signedSkip.begin(), s.signedSkip.end(), L"cmd.exe"));
  s.signedSkip.push_back(L"mytool.exe");
  s.signedSkip.push_back(L"POWERSHELL.EXE");  // already there in another case: not added again
  std::vector<std::wstring> before = s.signedSkip;

  // A copy, so that Pro and Normal both start from the same edited list. Pro, which has
  // signedChildren off, leaves the list as it is.
  Settings pro = s;
  Settings::applyMode(pro, ProtectionMode::Pro);
  EXPECT_EQ(pro.signedSkip, before);

  Settings::applyMode(s, ProtectionMode::Normal);
  // Grows by exactly one: cmd.exe goes to the end and not back to its old place, and the user's
  // own entries stay.
  ASSERT_EQ(s.signedSkip.size(), before.size() + 1);
  EXPECT_EQ(s.signedSkip.back(), L"cmd.exe");
  EXPECT_NE(std::find(s.signedSkip.begin(), s.signedSkip.end(), L"mytool.exe"), s.signedSkip.end());
}

TEST(ProtectionMode, WhatMatchingIgnoresAndWhatItDoesNot) {
  struct Case {
    const char* what;
    std::int32_t mode;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each gets the
    // settings after the preset was applied.
    void (*change)(Settings&);
    std::int32_t expected;
  } cases[] = {
      {"Pro ignores location under any", ProtectionMode::Pro, [](Settings& s) { s.location = false; },
       ProtectionMode::Pro},
      {"Normal needs location", ProtectionMode::Normal, [](Settings& s) { s.location = false; },
       ProtectionMode::Custom},
      {"Silent ignores alert tabs with alerts off", ProtectionMode::Silent, [](Settings& s) { s.alertTabs = 3; },
       ProtectionMode::Silent},
      {"Normal needs its alert tabs", ProtectionMode::Normal, [](Settings& s) { s.alertTabs = 15; },
       ProtectionMode::Custom},
      {"popup alerts off", ProtectionMode::Normal, [](Settings& s) { s.popupAlerts = false; },
       ProtectionMode::Custom},
      {"instant freeze off", ProtectionMode::Paranoid, [](Settings& s) { s.instantFreeze = false; },
       ProtectionMode::Custom},
      {"Training ignores excluded folders", ProtectionMode::Training,
       [](Settings& s) { s.holdExcludedOn = true; s.holdSystemFolders = true; }, ProtectionMode::Training},
      {"Paranoid needs excluded folders off", ProtectionMode::Paranoid, [](Settings& s) { s.holdExcludedOn = true; },
       ProtectionMode::Custom},
      {"Paranoid ignores system folders while excluded is off", ProtectionMode::Paranoid,
       [](Settings& s) { s.holdSystemFolders = true; }, ProtectionMode::Paranoid},
      {"Normal with size in KB", ProtectionMode::Normal, [](Settings& s) { s.sizeLimitMb = false; },
       ProtectionMode::Custom},
      {"Pro ignores size value when off", ProtectionMode::Pro, [](Settings& s) { s.sizeLimitValue = 99; },
       ProtectionMode::Pro},
      {"detections level is not compared", ProtectionMode::Normal, [](Settings& s) { s.detectionsLevel = 40; },
       ProtectionMode::Normal},
      {"signed skip list is not compared", ProtectionMode::Normal, [](Settings& s) { s.signedSkip.clear(); },
       ProtectionMode::Normal},
      {"only one archive switch", ProtectionMode::Pro, [](Settings& s) { s.archiveFiles = false; },
       ProtectionMode::Custom},
  };
  for (const Case& c : cases) {
    Settings s;
    Settings::applyMode(s, c.mode);
    // One change on top of a clean preset, so the result depends on that field alone. With
    // location off, Normal turns into Custom, while Pro stays Pro because its any switch is on.
    c.change(s);
    EXPECT_EQ(Settings::matchingMode(s), c.expected) << c.what;
  }
}

TEST(ProtectionMode, NamesAndDescriptions) {
  // Indexed by the mode's number, so the order here must follow the numbering of the modes.
  const wchar_t* names[] = {L"Training", L"Silent", L"Normal", L"Pro", L"Paranoid"};
  for (std::int32_t mode = 0; mode < kProtectionModeCount; ++mode) {
    EXPECT_EQ(Settings::modeName(mode), names[mode]);
    EXPECT_FALSE(Settings::modeDescription(mode).empty());
  }
  EXPECT_EQ(Settings::modeName(7), L"Custom");
  EXPECT_EQ(Settings::modeName(ProtectionMode::Custom), L"Custom");
  EXPECT_EQ(Settings::modeDescription(-1),
            L"Your own mix: the options below match no mode. Pick one to set them all at once.");
  // 30 is the length of the expected beginning, including the space after the comma; it has to
  // change along with that text.
  EXPECT_EQ(Settings::modeDescription(ProtectionMode::Pro).substr(0, 30), L"Holds every unsigned program, ");
}

TEST(ProtectionMode, ModeOutsideRangeChangesNothing) {
  Settings s;
  // Differs from the default, so a bad mode number that fell back to Normal would be noticed. 5 is
  // the first number past the named modes and -1 lies below them.
  s.any = true;
  Settings before = s;
  Settings::applyMode(s, 5);
  Settings::applyMode(s, -1);
  EXPECT_EQ(s.any, before.any);
  EXPECT_EQ(s.detections, before.detections);
  EXPECT_EQ(s.signedSkip, before.signedSkip);
}

}  // namespace
}  // namespace corvantis
