// Protection modes: named presets that set, in one step, every option that decides what the
// engine holds and how the autostart places are watched. Settings that match none of them are
// the mode "Custom". The operations live on Settings (applyMode, matchingMode, modeName,
// modeDescription); this header holds the mode numbers and the preset table.
#pragma once

#include <cstdint>

namespace corvantis {

// Unscoped inside its own namespace: ProtectionMode::Pro reads like a scoped name, and a mode
// still passes as the 32-bit number that the pipe and the pages carry.
namespace protection {
enum Mode : std::int32_t {
  Training = 0,
  Silent = 1,
  Normal = 2,
  Pro = 3,
  Paranoid = 4,
  Custom = 5,  // the settings match no preset
};
}  // namespace protection
using ProtectionMode = protection::Mode;

inline constexpr std::int32_t kProtectionModeCount = 5;

// One preset: what applyMode sets and matchingMode compares.
struct ModePreset {
  const wchar_t* name;
  const wchar_t* description;
  bool trainingMode;
  bool any;
  bool location;
  bool dropped;
  bool holdExcludedOn;
  bool holdSystemFolders;
  bool unknown;
  std::int32_t detections;
  std::int32_t sizeLimitMb;     // 0: no size limit
  std::int32_t sizeLimitRules;  // applies only with a size limit
  bool signedChildren;
  bool autorunAlerts;
  std::int32_t alertTabs;
  std::int32_t alertLevel;
  bool alertRemoved;
  bool disableFlagged;
  bool quarantine;
  bool holdNew;
  std::int32_t scanSeconds;
  std::int32_t catchMode;
  bool archive;  // archiveEnabled and archiveFiles
};

// The five presets, indexed by mode 0 to 4.
const ModePreset (&modePresets())[kProtectionModeCount];

}  // namespace corvantis
