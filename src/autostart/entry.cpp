/*
 * Routes scans, watch lists and actions on autostart entries to the module of the entry's kind,
 * looked up by kind number in a constant table. A test can lay its own module over a slot through
 * an atomic pointer, and the lookups here go through kindModule, so they all see it. performAction
 * first asks allowedActions what the entry's flags and kind permit, then calls the module's
 * handler. The identity keys built here are lower-cased fields joined with bars, so a plain prefix
 * comparison tells which source and user a key belongs to.
 */
#include "autostart/entry.h"

#include <atomic>

#include "autostart/contextmenu/context_menu.h"
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijacks.h"
#include "autostart/login/login_items.h"
#include "autostart/services/services.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Kind modules in kind order. A kind whose module is not built in stays empty: the monitor scans
// it as an empty, complete kind and the actions refuse it.
const KindModule kModules[5] = {
    {scanLoginItems, loginItemsWatchList, loginItemsAction, L"list-item", restoreListItemBackup, reapplySwitchedOff},
    {scanScheduledTasks, scheduledTasksWatchList, scheduledTaskAction, L"task-xml", restoreScheduledTaskBackup},
    {scanServices, servicesWatchList, serviceAction},
    {scanContextMenu, contextMenuWatchList, contextMenuAction, nullptr, nullptr, contextMenuAfterRestore},
    {scanHijacks, hijacksWatchList, hijackAction, L"wmi", restoreHijackBackup, nullptr, holdsHijackDefault,
     hijackLocationFlagsOf},  // hijacks
};

// Returned by reference for a kind outside the table, so callers test a member for null and not
// the module itself.
const KindModule kNoModule{};

// Modules a test put in place of a built-in one; null for none.
std::atomic<const KindModule*> gReplaced[5] = {};

constexpr std::uint32_t kTwinIn32BitView = 0x8;
constexpr std::uint32_t kAlwaysWarns = 0x10;

}  // namespace

const wchar_t* actionName(Action action) {
  switch (action) {
    case Action::Disable:
      return L"Disable";
    case Action::Enable:
      return L"Enable";
    case Action::Delete:
      return L"Delete";
    case Action::Restore:
      return L"Restore";
    case Action::Run:
      return L"Run";
    case Action::Stop:
      return L"Stop";
    case Action::AutomaticStart:
      return L"Automatic start";
    case Action::ManualStart:
      return L"Manual start";
    case Action::StartDisabled:
      return L"Start disabled";
    case Action::DiscardBackup:
      return L"Discard backup";
  }
  return L"";
}

std::wstring entryKeyPrefix(Kind kind, const std::wstring& source) {
  return toLower(std::to_wstring(static_cast<unsigned>(kind)) + L'|' + source + L'|');
}

// Kind 0, source HKLM_Run and no SID give "0|hklm_run||". The empty field keeps its bar, so a
// machine key does not fall under the prefix of a user.
std::wstring entryKey(Kind kind, const std::wstring& source, const std::wstring& sid) {
  return entryKeyPrefix(kind, source) + toLower(sid) + L'|';
}

std::wstring identityKey(const Entry& entry) {
  return entryKey(entry.kind, entry.source, entry.sid) + toLower(entry.key);
}

// Compares case-sensitively, so both sides must come lower-cased. The test of the last character
// stops a prefix that ends inside a field: "0|hklm_run" does not cover "0|hklm_runonce||x", while
// "0|hklm_run|" covers "0|hklm_run||x".
bool keyCoveredBy(const std::wstring& key, const std::wstring& prefix) {
  if (prefix.empty() || key.size() < prefix.size()) return false;
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  if (key.size() == prefix.size()) return true;
  const wchar_t last = prefix.back();
  return last == L'|' || last == L'\\';
}

std::uint32_t allowedActions(const Entry& entry) {
  const std::uint32_t flags = entry.flags;
  if (flags & EntryFlag::backup) return actionBit(Action::Restore) | actionBit(Action::DiscardBackup);
  const bool disabled = (flags & EntryFlag::disabled) != 0;
  const bool fixed = (flags & EntryFlag::fixedState) != 0;
  std::uint32_t mask = 0;
  if (!fixed) mask |= disabled ? actionBit(Action::Enable) : actionBit(Action::Disable);
  if (!(flags & EntryFlag::undeletable) && entry.kind != Kind::Services) mask |= actionBit(Action::Delete);
  if (entry.kind == Kind::ScheduledTasks && !fixed) {
    if (!disabled) mask |= actionBit(Action::Run);
    if (flags & EntryFlag::running) mask |= actionBit(Action::Stop);
  }
  // 0x1E0 is bits 5 to 8: Stop and the three start types. 0x1D0 is bits 4, 6, 7 and 8: Run in
  // place of Stop. They come on top of the Enable or Disable bit set above.
  if (entry.kind == Kind::Services && !fixed) mask |= (flags & EntryFlag::running) ? 0x1E0u : 0x1D0u;
  return mask;
}

const KindModule& kindModule(Kind kind) {
  const auto index = static_cast<unsigned>(kind);
  if (index >= 5) return kNoModule;
  // The acquire pairs with the exchange in ScopedKindModule, so a thread that sees the pointer
  // also sees the module behind it filled in.
  const KindModule* replaced = gReplaced[index].load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : kModules[index];
}

std::uint32_t hijackLocationFlags(const std::wstring& source) {
  const KindModule& hijacks = kindModule(Kind::Hijacks);
  if (hijacks.locationFlags == nullptr) return 0;
  std::uint32_t flags = 0;
  if (hijacks.locationFlags(source, flags)) return flags;
  // A tag "Foo32" is retried as "Foo", which counts only if that location has bit 0x8. The exact
  // lookup goes first so that a location whose own tag ends in 32 is found as itself.
  if (source.size() > 2 && source.compare(source.size() - 2, 2, L"32") == 0 &&
      hijacks.locationFlags(source.substr(0, source.size() - 2), flags) && (flags & kTwinIn32BitView) != 0) {
    return flags;
  }
  return 0;
}

bool hijackLocationAlwaysWarns(const std::wstring& source) {
  return (hijackLocationFlags(source) & kAlwaysWarns) != 0;
}

bool entryInClassesHive(Kind kind, const std::wstring& source) {
  switch (kind) {
    case Kind::ContextMenu:
      return true;
    case Kind::LoginItems:
      return equalsNoCase(source, L"AppStartup");
    case Kind::Hijacks:
      for (const HijackLocation& row : locationCatalogue()) {
        if ((row.flags & HijackLocationFlag::UserClassesHive) == 0) continue;
        const std::wstring tag = row.tag;
        if (equalsNoCase(source, tag) || equalsNoCase(source, tag + L"32")) return true;
      }
      return false;
    default:
      return false;
  }
}

namespace test_seams {

ScopedKindModule::ScopedKindModule(Kind kind, const KindModule& module) : kind_(kind), module_(module) {
  const auto index = static_cast<unsigned>(kind_);
  // The slot gets the address of this object's own copy, so the caller's module may go away but
  // this object must outlive its use. Nested replacements of one kind have to end in reverse
  // order, because each destructor writes back the pointer it found.
  previous_ = index < 5 ? gReplaced[index].exchange(&module_) : nullptr;
}

ScopedKindModule::~ScopedKindModule() {
  const auto index = static_cast<unsigned>(kind_);
  if (index < 5) gReplaced[index].store(previous_);
}

}  // namespace test_seams

bool performAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  // allowedActions grants these two for a backup entry, so without this test they would reach the
  // module's action handler.
  if (action == Action::Restore || action == Action::DiscardBackup) {
    message = std::wstring(actionName(action)) + L" works on a deleted entry's backup.";
    return false;
  }
  const auto number = static_cast<unsigned>(action);
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  if (number > 9 || (allowedActions(entry) & (1u << number)) == 0) {
    message = std::wstring(actionName(action)) + L" is not possible for this entry.";
    return false;
  }
  const KindModule& module = kindModule(entry.kind);
  if (static_cast<unsigned>(entry.kind) >= 5) {
    message = L"Unknown entry kind.";
    return false;
  }
  if (module.action == nullptr) {
    message = std::wstring(tabName(entry.kind)) + L" cannot be changed by this build.";
    return false;
  }
  return module.action(entry, action, message);
}

ScanResult scanKindEntries(Kind kind) {
  const KindModule& module = kindModule(kind);
  return module.scan ? module.scan() : ScanResult{};
}

WatchList watchListOf(Kind kind) {
  const KindModule& module = kindModule(kind);
  return module.watchList ? module.watchList() : WatchList{};
}

}  // namespace corvantis::autostart
