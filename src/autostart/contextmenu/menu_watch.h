// The registry keys whose changes call for a new context-menu scan: the menu keys of every
// Classes hive and the block lists, at most 40 of them, only keys that exist now.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "autostart/contextmenu/menu_classes.h"
#include "autostart/entry.h"

namespace corvantis::autostart {

inline constexpr std::size_t kMaxContextMenuWatches = 40;

WatchList contextMenuWatchList();
// The "shellex\ContextMenuHandlers" and "shell" keys of the nine classes of one hive.
void addClassesHiveWatches(WatchList& list, const ClassesHive& hive);
// One watch, while the list holds fewer than 40 and the key opens for change notices.
void addKeyWatch(WatchList& list, HKEY root, const std::wstring& path, std::uint32_t view, bool subtree);

}  // namespace corvantis::autostart
