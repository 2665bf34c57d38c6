/*
 * Sets a group of options from a numbered preset and works back from a set of options to the
 * preset it equals. applyMode copies a row of the table into the settings, and matchingMode
 * compares the settings with each row in turn. The comparison skips options that have no effect
 * under a preset, so changing one of those does not turn the mode into Custom. An option compared
 * in matches must also be set by applyMode, or a mode just applied could be reported as Custom.
 */
#include "config/protection_mode.h"

#include <tuple>

#include "config/program_groups.h"
#include "config/settings.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr const wchar_t* kCustomName = L"Custom";
constexpr const wchar_t* kCustomDescription =
    L"Your own mix: the options below match no mode. Pick one to set them all at once.";

// The values are positional: they must follow the field order of ModePreset, and the rows must
// follow the mode numbers, because the number is used as the index.
constexpr ModePreset kPresets[kProtectionModeCount] = {
    // name, description,
    // training, any, location, dropped, holdExcludedOn, holdSystemFolders, unknown, detections,
    // size limit MB, size rules, signedChildren, alerts, alertTabs, alertLevel, alertRemoved,
    // disableFlagged, quarantine, holdNew, scanSeconds, catchMode, archive
    {L"Training", L"Trusts every new unsigned program; only hijacks alert. For a clean PC's first days.",
     true, false, false, false, false, false, false, 0,
     0, 31, false, true, 16, 0, false,
     false, false, false, 60, 1, false},
    {L"Silent",
     L"Holds small unsigned programs (under 5 MB) from risky folders unless a signed app started them, and "
     L"what VirusTotal flags (10+). New unsigned startup entries are switched off quietly, with no pop-up.",
     false, false, true, false, true, false, false, 10,
     5, 15, true, false, 23, 1, false,
     true, true, false, 60, 1, false},
    {L"Normal",
     L"Holds unsigned programs under 5 MB from risky folders, dropped ones, and ones VirusTotal doesn't know "
     L"or flags, unless a signed app started them. New unsigned startup entries alert, and their program "
     L"waits at its first run.",
     false, false, true, true, true, false, true, 6,
     5, 15, true, true, 31, 0, false,
     true, false, true, 60, 1, false},
    {L"Pro",
     L"Holds every unsigned program, but not in Windows and Program Files (folders there that users can "
     L"write to still count). VirusTotal 3+. Removed startup entries alert. Keeps evidence.",
     false, true, true, true, true, true, true, 3,
     0, 31, false, true, 31, 0, true,
     true, false, true, 30, 0, true},
    {L"Paranoid",
     L"Holds every unsigned program in every folder. VirusTotal 1+. New unsigned startup entries stay off "
     L"until you allow them.",
     false, true, true, true, false, false, true, 1,
     0, 31, false, true, 31, 0, true,
     true, true, true, 15, 0, true},
};

// Guards each index into kPresets that comes from a caller. Custom is 5 and so fails here, as do
// negative numbers.
bool isPresetMode(std::int32_t mode) { return mode >= 0 && mode < kProtectionModeCount; }

bool matches(const Settings& s, const ModePreset& p) {
  if (s.trainingMode != p.trainingMode) return false;
  if (s.any != p.any) return false;
  // With any on, location and dropped are not compared: settings that equal Pro except for
  // location being off still match Pro.
  if (!p.any && (s.location != p.location || s.dropped != p.dropped)) return false;
  // Silent asks for a limit that is on, in MB, with value 5 and rules 15. Pro has 0 here, so the
  // limit just has to be off, whatever value and unit are stored.
  if (p.sizeLimitMb > 0) {
    if (!s.sizeLimit || !s.sizeLimitMb || s.sizeLimitValue != p.sizeLimitMb ||
        s.sizeLimitRules != p.sizeLimitRules) {
      return false;
    }
  } else if (s.sizeLimit) {
    return false;
  }
  if (s.signedChildren != p.signedChildren) return false;
  // A preset that holds nothing has no use for excluded folders.
  bool holdsSomething = p.any || p.location || p.dropped || p.unknown;
  // Training has all four flags off, so both folder options are ignored for it. Paranoid has
  // holdExcludedOn off, so holdSystemFolders is ignored there.
  if (holdsSomething) {
    if (s.holdExcludedOn != p.holdExcludedOn) return false;
    if (p.holdExcludedOn && s.holdSystemFolders != p.holdSystemFolders) return false;
  }
  if (s.unknown != p.unknown || s.detections != p.detections) return false;
  if (s.autorunAlerts != p.autorunAlerts) return false;
  // Silent has alerts off, so its tabs, level and removed values are set by applyMode but not
  // compared.
  if (p.autorunAlerts &&
      (s.alertTabs != p.alertTabs || s.alertLevel != p.alertLevel || s.alertRemoved != p.alertRemoved)) {
    return false;
  }
  if (s.disableFlagged != p.disableFlagged || s.quarantine != p.quarantine || s.holdNew != p.holdNew ||
      s.scanSeconds != p.scanSeconds || s.catchMode != p.catchMode) {
    return false;
  }
  // These two are not in the table: each mode needs them on, and applyMode switches them on.
  if (!s.instantFreeze || !s.popupAlerts) return false;
  return s.archiveEnabled == p.archive && s.archiveFiles == p.archive;
}

}  // namespace

const ModePreset (&modePresets())[kProtectionModeCount] { return kPresets; }

void Settings::applyMode(Settings& s, std::int32_t mode) {
  // Custom or an unknown number leaves the settings as they are.
  if (!isPresetMode(mode)) return;
  const ModePreset& p = kPresets[mode];
  s.trainingMode = p.trainingMode;
  s.any = p.any;
  s.location = p.location;
  s.dropped = p.dropped;
  s.holdExcludedOn = p.holdExcludedOn;
  s.holdSystemFolders = p.holdSystemFolders;
  s.unknown = p.unknown;
  // A preset without a size limit keeps the user's value, unit and rules for the next time.
  s.sizeLimit = p.sizeLimitMb > 0;
  if (s.sizeLimit) {
    s.sizeLimitValue = p.sizeLimitMb;
    s.sizeLimitMb = true;
    s.sizeLimitRules = p.sizeLimitRules;
  }
  s.detections = p.detections;
  // Training has 0 detections; the user's level is then kept, as with the size limit.
  if (p.detections > 0) s.detectionsLevel = p.detections;
  s.signedChildren = p.signedChildren;
  if (p.signedChildren) {
    // Adds just the default programs that are missing, so the user's own entries stay and applying
    // the mode twice adds nothing. matches does not look at this list, so editing it keeps the
    // mode.
    for (const std::wstring& program : defaultSignedSkip()) {
      bool listed = false;
      for (const std::wstring& entry : s.signedSkip) {
        if (equalsNoCase(entry, program)) {
          listed = true;
          break;
        }
      }
      if (!listed) s.signedSkip.push_back(program);
    }
  }
  s.autorunAlerts = p.autorunAlerts;
  s.alertTabs = p.alertTabs;
  s.alertLevel = p.alertLevel;
  s.alertRemoved = p.alertRemoved;
  s.disableFlagged = p.disableFlagged;
  s.quarantine = p.quarantine;
  s.holdNew = p.holdNew;
  s.scanSeconds = p.scanSeconds;
  s.catchMode = p.catchMode;
  s.archiveEnabled = p.archive;
  s.archiveFiles = p.archive;
  s.instantFreeze = true;
  s.popupAlerts = true;
}

std::int32_t Settings::matchingMode(const Settings& settings) {
  // The lowest matching mode number is returned if more than one row fits.
  for (std::int32_t mode = 0; mode < kProtectionModeCount; ++mode) {
    if (matches(settings, kPresets[mode])) return mode;
  }
  return ProtectionMode::Custom;
}

std::wstring Settings::modeName(std::int32_t mode) {
  return isPresetMode(mode) ? kPresets[mode].name : kCustomName;
}

std::wstring Settings::modeDescription(std::int32_t mode) {
  return isPresetMode(mode) ? kPresets[mode].description : kCustomDescription;
}

// Compares the listed options through tuples of references, without copying them. Alert options,
// scanSeconds and detectionsLevel are left out, so a change to those alone still gives true. A new
// option that affects holding has to be added to the tuple, or its change goes unnoticed here.
bool Settings::sameHolding(const Settings& a, const Settings& b) {
  const auto holding = [](const Settings& s) {
    return std::tie(s.catchMode, s.instantFreeze, s.pollIntervalMs, s.trainingMode, s.archiveEnabled,
                    s.archiveDirectory, s.archiveFiles, s.any, s.detections, s.unknown, s.location, s.dropped,
                    s.riskyExtra, s.holdExcludedOn, s.holdExcluded, s.holdSystemFolders, s.signedChildren,
                    s.signedSkip, s.unsignedOnly, s.sizeLimit, s.sizeLimitValue, s.sizeLimitMb, s.sizeLimitRules,
                    s.disableFlagged, s.quarantine, s.holdNew);
  };
  return holding(a) == holding(b);
}

}  // namespace corvantis
