// The change watches: registry and folder notifications of the kinds' places and of the list of
// user hives, merged, armed and waited on in groups of at most 63 by threads of their own.
#include <system_error>
#include <unordered_map>

#include "autostart/autostart_monitor.h"
#include "autostart/cmdline/locations.h"
#include "core/log.h"
#include "core/text.h"

#ifndef REG_NOTIFY_THREAD_AGNOSTIC
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L
#endif

namespace corvantis {

namespace {

constexpr std::size_t kGroupLimit = 63;  // with the stop event, 64 handles: the wait's limit
constexpr DWORD kFolderFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Watches are armed on the thread that runs buildWatches but waited on by the group threads.
// Without REG_NOTIFY_THREAD_AGNOSTIC a registry notification ends with the thread that asked for
// it. namesOnly leaves out value changes, so just added or removed subkeys signal.
DWORD keyFilter(const AutostartMonitor::WatchPlace& place) {
  return place.namesOnly ? (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_THREAD_AGNOSTIC)
                        : (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC);
}

// A registry notification is used up by one signal, and a folder handle stays signalled until
// FindNextChangeNotification is called, so each needs this step before the next wait.
bool rearm(AutostartMonitor::ArmedWatch& watch) {
  if (watch.place.isFolder) return FindNextChangeNotification(watch.change.get()) != FALSE;
  return RegNotifyChangeKeyValue(watch.key.get(), watch.place.subtree, keyFilter(watch.place), watch.event.get(), TRUE) ==
         ERROR_SUCCESS;
}

}  // namespace

std::vector<AutostartMonitor::WatchPlace> AutostartMonitor::collectWatchPlaces(
    const std::function<autostart::WatchList(autostart::Kind)>& listOf) {
  std::vector<WatchPlace> places;
  WatchPlace users;
  users.root = HKEY_USERS;
  users.namesOnly = true;
  // The user list goes in first and stays out of byText, so a kind that watches the same key gets
  // a place of its own and does not inherit namesOnly.
  places.push_back(users);

  std::unordered_map<std::wstring, std::size_t> byText;
  auto add = [&](WatchPlace place, const std::wstring& mergeText) {
    const auto found = byText.find(mergeText);
    if (found != byText.end()) {
      // Equal places share one watch and collect their kinds as bits: kinds 1 and 3 on the same
      // key give 2 | 8 = 10.
      places[found->second].kinds |= place.kinds;
      return;
    }
    byText.emplace(mergeText, places.size());
    places.push_back(std::move(place));
  };
  for (unsigned k = 0; k < 5; ++k) {
    const auto kind = static_cast<autostart::Kind>(k);
    autostart::WatchList list;
    try {
      list = listOf(kind);
    } catch (...) {
      // A kind whose list throws loses its own places for this build; the other kinds are still
      // watched.
      logError(L"Autostart: the watch list of " + std::wstring(autostart::tabName(kind)) + L" failed");
      continue;
    }
    for (const autostart::KeyWatch& key : list.keys) {
      WatchPlace place;
      place.root = key.root;
      place.path = key.subkey;
      place.view = key.view;
      place.subtree = key.subtree;
      place.kinds = 1u << static_cast<unsigned>(key.kind);
      // View and subtree belong to the text because they change what a watch reports: the same key
      // with and without its subtree stays two places. The path is lower-cased since registry
      // names ignore case.
      const std::wstring text = L"key|" + std::to_wstring(reinterpret_cast<std::uintptr_t>(key.root)) + L"|" +
                                toLower(key.subkey) + L"|" + std::to_wstring(key.view) + (key.subtree ? L"|1" : L"|0");
      add(std::move(place), text);
    }
    for (const autostart::FolderWatch& folder : list.folders) {
      if (folder.path.empty() || cmdline::isRemotePath(folder.path)) continue;
      WatchPlace place;
      place.path = folder.path;
      place.subtree = folder.subtree;
      place.isFolder = true;
      place.kinds = 1u << static_cast<unsigned>(folder.kind);
      add(std::move(place), L"folder|" + toLower(folder.path) + (folder.subtree ? L"|1" : L"|0"));
    }
  }
  return places;
}

bool AutostartMonitor::armWatch(ArmedWatch& watch) {
  const WatchPlace& place = watch.place;
  if (place.isFolder) {
    watch.change.reset(FindFirstChangeNotificationW(place.path.c_str(), place.subtree, kFolderFilter));
    return watch.change.valid();
  }
  if (RegOpenKeyExW(place.root, place.path.empty() ? nullptr : place.path.c_str(), 0, place.view | KEY_NOTIFY,
                    watch.key.put()) != ERROR_SUCCESS) {
    watch.key.reset();
    return false;
  }
  // An auto-reset event: the wait that sees the signal also clears it, so the re-armed watch
  // starts unsignalled. It has to exist before RegNotifyChangeKeyValue, whose last argument TRUE
  // makes the call return at once and signal the event later.
  watch.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!watch.event || RegNotifyChangeKeyValue(watch.key.get(), place.subtree, keyFilter(place), watch.event.get(), TRUE) !=
                          ERROR_SUCCESS) {
    watch.event.reset();
    watch.key.reset();
    return false;
  }
  return true;
}

std::set<std::wstring> AutostartMonitor::loadedUserHives() {
  std::set<std::wstring> hives;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    const LONG status = RegEnumKeyExW(HKEY_USERS, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // The name did not fit into the buffer; the entry is skipped and the listing goes on with the
    // next index.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    hives.insert(toLower(std::wstring(name, length)));
  }
  return hives;
}

void AutostartMonitor::buildWatches() {
  // Collected before watchLock_ is taken, so slow or failing kinds do not hold up others who need
  // that lock.
  const std::vector<WatchPlace> places = collectWatchPlaces(
      callbacks_.watchListOverride ? callbacks_.watchListOverride
                                   : std::function<autostart::WatchList(autostart::Kind)>(autostart::watchListOf));
  std::vector<WatchPlace> failed;
  std::size_t armed = 0;
  {
    std::lock_guard<std::mutex> watchLock(watchLock_);
    // The old threads are joined while watchLock_ is held, so watchLoop and what it calls must not
    // wait for that lock. They do take failedLock_, which this method locks only further down.
    stopWatches();
    {
      std::lock_guard<std::mutex> lock(lock_);
      // A stop, or a forced rescan that rebuilds them later: no watch until the next build.
      if (stopping.load() || fullRescanAt_ != 0) return;
    }
    for (const WatchPlace& place : places) {
      ArmedWatch watch;
      watch.place = place;
      if (!armWatch(watch)) {
        failed.push_back(place);
        continue;
      }
      // A full group is followed by a new one: 130 armed watches make groups of 63, 63 and 4.
      if (watchGroups_.empty() || watchGroups_.back()->watches.size() >= kGroupLimit) {
        auto group = std::make_unique<WatchGroup>();
        group->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!group->stop) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        watchGroups_.push_back(std::move(group));
      }
      watchGroups_.back()->watches.push_back(std::move(watch));
      ++armed;
    }
    for (auto& group : watchGroups_) {
      // Threads start once all groups are filled, because watchLoop reads and shrinks its group's
      // watches without a lock. The size is noted before that for watchGroupSizes.
      group->armedAtBuild = group->watches.size();
      WatchGroup* raw = group.get();
      group->thread = std::thread([this, raw] { watchLoop(raw); });
    }
  }
  {
    std::lock_guard<std::mutex> lock(failedLock_);
    failedWatches_ = std::move(failed);
  }
  hivesAtWatchBuild_ = loadedUserHives();
  if (!watchCountLogged_) {
    watchCountLogged_ = true;
    logInfo(L"Autostart: watching " + std::to_wstring(armed) + L" keys and folders for changes");
  }
}

void AutostartMonitor::stopWatches() {
  // All stop events are set before the first join, so the groups wind down side by side. The
  // groups may be destroyed only after the joins, as each thread works on a raw pointer to its
  // group.
  for (auto& group : watchGroups_) {
    if (group->stop) SetEvent(group->stop.get());
  }
  for (auto& group : watchGroups_) {
    if (group->thread.joinable()) group->thread.join();
  }
  watchGroups_.clear();
}

void AutostartMonitor::watchLoop(WatchGroup* group) {
  for (;;) {
    // Rebuilt each round because a watch may have been erased. The stop event comes first: when
    // several handles are signalled the wait returns the lowest index, so a stop wins over
    // changes.
    std::vector<HANDLE> handles;
    handles.reserve(group->watches.size() + 1);
    handles.push_back(group->stop.get());
    for (const ArmedWatch& watch : group->watches) handles.push_back(watch.waitable());
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    // Ends the thread on the stop event and on WAIT_FAILED, which lies above the valid range.
    // Otherwise the stop event's slot is subtracted: WAIT_OBJECT_0 + 3 means watches[2].
    if (result <= WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + handles.size()) return;
    const std::size_t index = result - WAIT_OBJECT_0 - 1;
    ArmedWatch& watch = group->watches[index];
    // Copied now, because after the erase below the reference no longer names this watch.
    const std::uint32_t kinds = watch.place.kinds;
    const bool namesOnly = watch.place.namesOnly;
    // Re-armed before the change is reported, so a change during the handling signals again. If
    // that fails, for example because the key was deleted, the place moves to the failed list and
    // this last change is still reported.
    if (!rearm(watch)) {
      {
        std::lock_guard<std::mutex> lock(failedLock_);
        failedWatches_.push_back(watch.place);
      }
      group->watches.erase(group->watches.begin() + static_cast<std::ptrdiff_t>(index));
    }
    markChanged(kinds, namesOnly);
  }
}

bool AutostartMonitor::failedWatchArmable() {
  std::vector<WatchPlace> failed;
  {
    std::lock_guard<std::mutex> lock(failedLock_);
    // Probed from a copy, so watch threads can add failures meanwhile. A success just tells that a
    // rebuild is worthwhile: the probe is dropped and the place stays on the list until
    // buildWatches replaces it.
    failed = failedWatches_;
  }
  for (const WatchPlace& place : failed) {
    ArmedWatch probe;
    probe.place = place;
    if (armWatch(probe)) return true;  // closed again as it goes
  }
  return false;
}

std::vector<std::size_t> AutostartMonitor::watchGroupSizes() {
  std::lock_guard<std::mutex> lock(watchLock_);
  std::vector<std::size_t> sizes;
  for (const auto& group : watchGroups_) sizes.push_back(group->armedAtBuild);
  return sizes;
}

std::size_t AutostartMonitor::failedWatchCount() {
  std::lock_guard<std::mutex> lock(failedLock_);
  return failedWatches_.size();
}

}  // namespace corvantis
