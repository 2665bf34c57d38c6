// The whole configuration of the program in one plain value record: one field per key of
// settings.ini, each with its built-in default. Config owns the working copy and publishes
// immutable snapshots of it; every other thread reads only a snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/protection_mode.h"

namespace corvantis {

// A saved extension list: the name is trimmed and unique among the sets ignoring case; the
// extensions are lower case with one leading "." and no duplicates.
struct ExtensionSet {
  std::wstring name;
  std::vector<std::wstring> extensions;
  bool operator==(const ExtensionSet&) const = default;
};

// Hold reasons, as bits of sizeLimitRules.
enum SizeLimitRule : std::int32_t {
  kSizeRuleAny = 1,
  kSizeRuleLocation = 2,
  kSizeRuleDropped = 4,
  kSizeRuleUnknown = 8,
  kSizeRuleDetections = 16,
};

inline constexpr int kViewCount = 4;  // Activity, Rules, Autoruns, Files

struct Settings {
  Settings();
  bool operator==(const Settings&) const = default;

  // [General]
  std::int32_t theme = 0;  // 0 system, 1 light, 2 dark
  bool startMonitoringOnLaunch = true;
  bool launchAtStartup = false;
  bool runElevated = true;
  bool popupAlerts = true;
  bool minimizeToTray = true;
  // [Updates]
  std::int32_t updateCheck = 0;  // 0 ask, 1 on, 2 off
  // [Monitoring]
  std::int32_t catchMode = 1;  // 1 newest, 0 all
  bool instantFreeze = true;
  std::int32_t pollIntervalMs = 10;
  bool trainingMode = false;
  bool archiveEnabled = false;
  std::wstring archiveDirectory;
  bool archiveFiles = false;
  // [Suspend]
  bool any = false;
  std::int32_t detections = 6;       // 0 off; else one of the detection steps
  std::int32_t detectionsLevel = 6;  // the last level in use, kept while detections is 0
  bool unknown = true;
  bool location = true;
  bool dropped = true;
  std::vector<std::wstring> riskyExtra;
  bool holdExcludedOn = true;
  std::vector<std::wstring> holdExcluded;
  bool holdSystemFolders = false;
  bool signedChildren = true;
  std::vector<std::wstring> signedSkip;  // bare file names or full paths
  bool unsignedOnly = true;
  bool sizeLimit = true;
  std::int32_t sizeLimitValue = 5;
  bool sizeLimitMb = true;  // true MB, false KB
  std::int32_t sizeLimitRules = 15;
  // [Reputation]
  std::wstring virusTotalKey;  // stored protected in settings.ini
  // [View]
  std::array<bool, kViewCount> viewTree{};           // tree (true) or list, per view
  std::array<std::int32_t, kViewCount> viewDetail{};  // 0 to 2
  // [Files]
  bool recording = true;
  bool groupByProgram = false;
  // [View]
  std::int32_t activityTab = 0;
  std::int32_t autorunsTab = 0;
  std::int32_t autorunsShow = 0;
  // [Autoruns]
  bool autorunAlerts = true;
  std::int32_t scanSeconds = 60;
  std::int32_t alertTabs = 31;
  std::int32_t alertLevel = 0;  // 0 unsigned, 1 risky
  bool alertRemoved = false;
  bool disableFlagged = true;
  bool quarantine = false;
  bool holdNew = true;
  // [Files]
  bool allExtensions = false;
  std::vector<std::wstring> extensions;
  std::vector<ExtensionSet> extensionSets;  // [ExtensionSets]
  std::vector<std::wstring> excluded;
  std::vector<std::wstring> notArchived;
  bool recordCreated = true;
  bool recordWritten = true;
  bool recordRenamed = true;
  bool recordDeleted = true;
  std::int32_t filesAutoCleanMinutes = 0;
  std::int32_t filesAutoCleanRows = 0;
  bool importedBrel = false;
  std::wstring brelConfig;
  // [Activity]
  std::int32_t activityAutoCleanMinutes = 0;
  std::int32_t activityAutoCleanRows = 0;
  // [Backup]
  bool backupEnabled = false;
  std::wstring backupFolder;
  std::int32_t backupSchedule = 1;  // 0 hourly, 1 daily, 2 weekly, 3 monthly
  std::int32_t backupKeepCount = 10;
  std::int32_t backupMaxAgeDays = 30;
  std::int32_t backupMaxSizeMb = 0;
  // [Telegram]
  bool telegramEnabled = false;
  std::wstring botToken;  // stored protected in settings.ini
  std::wstring chatId;
  std::int32_t cooldownSeconds = 60;
  bool notifyHeld = true;
  bool notifyProtection = true;
  bool notifyApp = true;
  bool notifyUpdates = true;
  bool notifyBackups = true;
  bool notifyAutoruns = true;
  // [Window]
  std::int32_t windowX = -1;
  std::int32_t windowY = -1;
  std::int32_t windowWidth = 1180;
  std::int32_t windowHeight = 760;
  bool windowMaximized = false;

  // Index (0-5) of the first rescan interval choice that is at least `seconds`.
  static std::int32_t intervalChoiceIndex(std::int32_t seconds);
  // sizeLimitValue as stored, then " MB" or " KB".
  std::wstring sizeLimitText() const;
  // Whether a program of this size is outside the size limit for every hold reason in force.
  bool exceedsHoldSize(std::uint64_t size) const;
  // Whether the size limit exempts a program of this size from the hold reason `reasonBit`.
  bool sizeLimitCovers(std::int32_t reasonBit, std::uint64_t size) const;
  // The Windows shell, or a program listed in signedSkip: its unsigned children get no pass.
  bool isSignedSkip(const std::wstring& path) const;
  // Same entries once sorted and with repeats removed; exact comparison.
  static bool sameExtensions(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b);

  // Protection presets (defined with the preset table). A mode outside 0-4 changes nothing.
  static void applyMode(Settings& settings, std::int32_t mode);
  // The first preset the settings match, or ProtectionMode::Custom.
  static std::int32_t matchingMode(const Settings& settings);
  // Whether the two hold and end programs alike: every setting of what is held, frozen, trained on,
  // archived and done with new autostart entries is the same (the guard of a window's settings
  // text asks it: changing these weighs as much as pausing).
  static bool sameHolding(const Settings& a, const Settings& b);
  static std::wstring modeName(std::int32_t mode);
  static std::wstring modeDescription(std::int32_t mode);

  // Never-hold folders; defined by the engine with its folder classification.
  static bool isNeverHoldPath(const Settings& settings, const std::wstring& pathKey);
};

// Fixed name tables.
inline constexpr const wchar_t* kThemeNames[] = {L"system", L"light", L"dark"};
inline constexpr const wchar_t* kViewNames[kViewCount] = {L"Activity", L"Rules", L"Autoruns", L"Files"};
inline constexpr const wchar_t* kAutorunsShowNames[] = {L"all", L"new", L"risky", L"disabled", L"deleted"};
inline constexpr const wchar_t* kBackupScheduleNames[] = {L"hourly", L"daily", L"weekly", L"monthly"};
inline constexpr const wchar_t* kAlertTabNames[] = {L"login", L"tasks", L"services", L"menu", L"hijacks"};
inline constexpr const wchar_t* kSizeLimitRuleNames[] = {L"any", L"location", L"dropped", L"unknown",
                                                         L"detections"};
inline constexpr std::int32_t kDetectionSteps[] = {1, 3, 6, 10, 20, 40};
inline constexpr std::int32_t kIntervalChoices[] = {15, 30, 60, 300, 900, 3600};

// The first detection step that is at least `count` (40 above 40, 1 for 0 or less).
std::int32_t detectionStep(std::int32_t count);
// 1 "light", 2 "dark", anything else "system".
std::wstring themeName(std::int32_t theme);
// Names of the set bits 0-4 joined by "," ("login,services,hijacks").
std::wstring alertTabsText(std::int32_t bits);
std::int32_t parseAlertTabs(const std::wstring& text);
// Names of the set rules joined by "," ("any,location,dropped,unknown").
std::wstring sizeLimitRulesText(std::int32_t bits);
std::int32_t parseSizeLimitRules(const std::wstring& text);
// Index of the first set whose name equals the trimmed name ignoring case; -1 when none.
std::int32_t findExtensionSet(const std::vector<ExtensionSet>& sets, const std::wstring& name);
// "EXE, *.Dll;;.exe" gives .exe and .dll: split at blanks , ; | CR LF tab, lower-cased, leading
// "*" and "." removed, one "." put in front, repeats dropped.
std::vector<std::wstring> splitExtensions(const std::wstring& text);

}  // namespace corvantis
