# The project headers that most test files of a folder include, with what they include, take a
# third to a half of those tests' compile time: each folder listed here parses its own once, in a
# precompiled header of its tests beside <windows.h> and gtest. The other folders' tests include
# little beyond their own layer and share the support library's header (for the autostart and app
# tests a header of their own saves less than it costs to make). A header listed is seen by every
# test of its folder, so it must be one that any of them can include first.
set(CORVANTIS_TEST_PCH_ui
  <ui/view_impl.h> <support/view_harness.h> <support/screen_capture.h> <core/text.h> <core/log.h>)
set(CORVANTIS_TEST_PCH_service
  <service/request_dispatch.h> <service/service.h> <host/host.h> <support/temp_folder.h> <core/handle.h>
  <core/text.h> <core/paths.h> <core/log.h>)
set(CORVANTIS_TEST_PCH_engine
  <engine/engine.h> <engine/process_control.h> <engine/child_process.h> <support/temp_folder.h>
  <core/text.h> <core/paths.h> <core/log.h>)
set(CORVANTIS_TEST_PCH_host
  <host/host.h> <core/protected_files.h> <support/temp_folder.h> <core/text.h> <core/paths.h> <core/log.h>)
