// One step of an autostart scan as the monitor runs it: everything at once, the machine's places,
// or one signed-in user's. The monitor puts the step in force on its thread for the scanner to
// read; a scanner called outside the monitor (an action, a test, a tool) finds none and reads
// everything at once, without limits.
//
// A user's places are read with limits, so that no user can make a scan long for everyone: at most
// kUserItemsPerKey values, subkeys or files of one key or folder, and kUserItemsPerStep in one
// step; of what they hold, the monitor lists at most kUserEntriesPerStep entries (the engine judges
// each new one). What the limits leave is counted; the monitor lists it as one problem row of the
// step. The stop the monitor hands in is looked at between any two items. While a step is in
// force the command analysis keeps its answers (cmdline::analyse).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "autostart/entry.h"

namespace corvantis::autostart {

enum class ScanPart : std::uint8_t {
  whole = 0,    // every place
  machine = 1,  // the machine's places; the users are named in ScanResult::userSteps
  user = 2,     // one user's places
};

inline constexpr std::size_t kUserItemsPerKey = 1000;
inline constexpr std::size_t kUserItemsPerStep = 5000;
inline constexpr std::size_t kUserEntriesPerStep = 200;

class ScanStep {
 public:
  // In force on this thread while it lives; `sid` names the user of a user step. `stop` may be null.
  ScanStep(ScanPart part, std::wstring sid, const std::atomic<bool>* stop);
  ~ScanStep();
  ScanStep(const ScanStep&) = delete;
  ScanStep& operator=(const ScanStep&) = delete;

  ScanPart part() const { return part_; }
  const std::wstring& sid() const { return sid_; }
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

  // How many of `total` items of a user's key or folder may be read now (`place` names it); the
  // rest are counted as not checked. Every item outside a user step.
  std::size_t allowUserItems(std::size_t total, const std::wstring& place);
  std::uint64_t notChecked() const { return notChecked_; }
  // The places the limits cut short, in the order met (at most a few are kept).
  const std::vector<std::wstring>& cutPlaces() const { return cutPlaces_; }

 private:
  ScanPart part_;
  std::wstring sid_;
  const std::atomic<bool>* stop_;
  std::size_t read_ = 0;
  std::uint64_t notChecked_ = 0;
  std::vector<std::wstring> cutPlaces_;
  ScanStep* previous_;
};

// The step in force on this thread; null outside the monitor's scans.
ScanStep* currentScanStep();
// The scanner reads the machine's places now (a whole scan or the machine step).
bool scanWantsMachine();
// The scanner reads this user's places now (a whole scan, or the user step of this SID).
bool scanWantsUser(const std::wstring& sid);
// The machine step: users are left to steps of their own (listed in ScanResult::userSteps).
bool scanLeavesUsersToSteps();
// A stop was asked for while the step runs. Scanners ask between any two items, so it is also
// where a step gives way (giveWay) to the thread's more urgent work elsewhere.
bool scanStopped();
// ScanStep::allowUserItems of the step in force; `total` outside a step.
std::size_t userItemAllowance(std::size_t total, const std::wstring& place);
// The same for the values (or subkeys) an open key of a user holds.
std::size_t userValueAllowance(HKEY key, const std::wstring& place);
std::size_t userSubkeyAllowance(HKEY key, const std::wstring& place);

// Problems of a scan shown as rows of their own: no program, no action, a card when first seen.
inline constexpr wchar_t kScanProblemSource[] = L"ScanProblem";
Entry scanProblemEntry(Kind kind, const std::wstring& sid, const std::wstring& user, const std::wstring& key,
                       const std::wstring& name, const std::wstring& location, const std::wstring& detail);
// A registry link met in a user's hive: the scan does not follow it.
Entry registryLinkEntry(Kind kind, const std::wstring& sid, const std::wstring& user, const std::wstring& location);
// What the limits of a user's step left unread.
Entry notCheckedEntry(Kind kind, const std::wstring& sid, const std::wstring& user, std::uint64_t count,
                      const std::vector<std::wstring>& places);

}  // namespace corvantis::autostart
