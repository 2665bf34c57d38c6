/*
 * Answers the scanner's questions about what it may read now from a thread-local pointer to the
 * innermost ScanStep. The constructor remembers the step it displaces and the destructor puts it
 * back, so steps may nest but must end on the thread that made them, in reverse order. The free
 * functions consult that pointer, and with none set they allow everything. Allowances charge a
 * user step's budget and count what is cut; the entry builders at the end turn such findings into
 * rows.
 */
#include "autostart/scan_step.h"

#include <algorithm>

#include "core/give_way.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

thread_local ScanStep* stepInForce = nullptr;

// Bounds only the list of names: notChecked_ goes on counting cuts in later places.
constexpr std::size_t kCutPlacesKept = 3;

// A key that cannot be queried counts as empty, so it is granted no items and adds nothing to the
// unchecked count.
std::size_t countOf(HKEY key, bool values) {
  DWORD subkeys = 0;
  DWORD valueCount = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &valueCount, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return 0;
  }
  return values ? valueCount : subkeys;
}

}  // namespace

ScanStep::ScanStep(ScanPart part, std::wstring sid, const std::atomic<bool>* stop)
    : part_(part), sid_(std::move(sid)), stop_(stop), previous_(stepInForce) {
  stepInForce = this;
}

ScanStep::~ScanStep() { stepInForce = previous_; }

// The budget is charged when items are granted, not when they are read, so a caller should ask
// once per pass over a key. With read_ at 4800 and a total of 1500, 200 are left: 200 are allowed,
// read_ becomes 5000 and 1300 are counted as not checked. The next key of the step gets 0.
std::size_t ScanStep::allowUserItems(std::size_t total, const std::wstring& place) {
  if (part_ != ScanPart::user) return total;
  // Both operands are unsigned, so the comparison keeps the subtraction from wrapping to a huge
  // allowance.
  const std::size_t left = read_ < kUserItemsPerStep ? kUserItemsPerStep - read_ : 0;
  const std::size_t allowed = std::min({total, kUserItemsPerKey, left});
  read_ += allowed;
  if (allowed < total) {
    notChecked_ += total - allowed;
    if (cutPlaces_.size() < kCutPlacesKept) cutPlaces_.push_back(place);
  }
  return allowed;
}

ScanStep* currentScanStep() { return stepInForce; }

bool scanWantsMachine() { return stepInForce == nullptr || stepInForce->part() != ScanPart::user; }

bool scanWantsUser(const std::wstring& sid) {
  if (stepInForce == nullptr || stepInForce->part() == ScanPart::whole) return true;
  // A machine step ends up here too and gets false for every SID.
  return stepInForce->part() == ScanPart::user && equalsNoCase(stepInForce->sid(), sid);
}

bool scanLeavesUsersToSteps() { return stepInForce != nullptr && stepInForce->part() == ScanPart::machine; }

bool scanStopped() {
  if (stepInForce == nullptr) return false;
  giveWay();  // between two items: the thread's more urgent work elsewhere may go first
  // Read after giving way, so that a stop raised in the meantime is seen by this same call.
  return stepInForce->stopped();
}

std::size_t userItemAllowance(std::size_t total, const std::wstring& place) {
  return stepInForce == nullptr ? total : stepInForce->allowUserItems(total, place);
}

// Outside a user step the key is not even queried, and SIZE_MAX stands for no limit: use the
// result as an upper bound, not as the number of values.
std::size_t userValueAllowance(HKEY key, const std::wstring& place) {
  if (stepInForce == nullptr || stepInForce->part() != ScanPart::user) return SIZE_MAX;
  return stepInForce->allowUserItems(countOf(key, true), place);
}

std::size_t userSubkeyAllowance(HKEY key, const std::wstring& place) {
  if (stepInForce == nullptr || stepInForce->part() != ScanPart::user) return SIZE_MAX;
  return stepInForce->allowUserItems(countOf(key, false), place);
}

Entry scanProblemEntry(Kind kind, const std::wstring& sid, const std::wstring& user, const std::wstring& key,
                       const std::wstring& name, const std::wstring& location, const std::wstring& detail) {
  Entry entry;
  entry.kind = kind;
  entry.source = kScanProblemSource;
  entry.sid = sid;
  entry.user = user;
  entry.key = key;
  entry.name = name;
  entry.location = location;
  entry.detail = detail;
  entry.group = L"Scan problems";
  entry.flags = EntryFlag::scanProblem | EntryFlag::fixedState | EntryFlag::undeletable;
  // The flag follows the SID, so a problem that belongs to no user must be passed with an empty
  // one.
  if (!sid.empty()) entry.flags |= EntryFlag::perUser;
  return entry;
}

Entry registryLinkEntry(Kind kind, const std::wstring& sid, const std::wstring& user, const std::wstring& location) {
  // The location is part of the key, which keeps several links of one user apart.
  return scanProblemEntry(kind, sid, user, L"link|" + location, L"Registry link", location,
                          L"This key is a registry link to another place: what it leads to is not read as " + user +
                              L"'s entries");
}

// The key is the same text whatever the count, so a changed number does not give the row a new
// key. The first place becomes the location, and all places passed in are joined in the detail.
Entry notCheckedEntry(Kind kind, const std::wstring& sid, const std::wstring& user, std::uint64_t count,
                      const std::vector<std::wstring>& places) {
  std::wstring where;
  for (const std::wstring& place : places) where += (where.empty() ? L"" : L", ") + place;
  return scanProblemEntry(kind, sid, user, L"not checked", L"Entries not checked",
                          places.empty() ? std::wstring() : places.front(),
                          std::to_wstring(count) + (count == 1 ? L" entry" : L" entries") + L" of " + user +
                              L" were not checked: a scan reads at most " + std::to_wstring(kUserItemsPerKey) +
                              L" items of one key or folder of a user and " + std::to_wstring(kUserItemsPerStep) +
                              L" in all, and lists at most " + std::to_wstring(kUserEntriesPerStep) +
                              L" entries of a user (" + where + L")");
}

}  // namespace corvantis::autostart
