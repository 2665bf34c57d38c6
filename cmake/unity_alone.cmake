# Library sources that the unity build compiles on their own: each defines a name of its file's own
# scope (an unnamed namespace, a static function) that another source of its batch defines too, or
# includes a header that cannot share a unit with another's (<wininet.h> and <winhttp.h>). A
# "redefinition" or "conflicting declaration" in CMakeFiles/<library>.dir/Unity/unity_<n>_cxx.cxx
# after a source was added names the file that belongs here.
set(CORVANTIS_UNITY_ALONE
  src/app/remote_engine.cpp
  src/app/remote_rules.cpp
  src/autostart/cmdline/shell_parsers.cpp
  src/autostart/hijacks/list_items.cpp
  src/autostart/hijacks/restore.cpp
  src/autostart/hijacks/scan_terminal_server.cpp
  src/autostart/hijacks/wmi_subscription.cpp
  src/autostart/login/component_actions.cpp
  src/engine/archive_store.cpp
  src/host/host.cpp
  src/host/restore.cpp
  src/net/http.cpp
  src/service/sessions.cpp
  src/service/unplanned_end.cpp
  src/ui/cards/suspend_card.cpp
  src/ui/cards/suspend_card_paint.cpp
  src/ui/dialogs/dialog.cpp
  src/ui/frame/icons.cpp
  src/ui/lists/activity_tree_follow.cpp
  src/ui/lists/autorun_rows.cpp
  src/ui/lists/autorun_texts.cpp
  src/ui/menus/autostart_menu.cpp
  src/ui/picker/running_programs.cpp
)
