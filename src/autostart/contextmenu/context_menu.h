// The context-menu kind as the autostart monitor reaches it: its scanner, watch list and action.
#pragma once

#include "autostart/contextmenu/menu_actions.h"
#include "autostart/contextmenu/menu_scan.h"
#include "autostart/contextmenu/menu_watch.h"
