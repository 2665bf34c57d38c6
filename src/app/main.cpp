/*
 * Hands the arguments to runProgram and passes the window in as a callback that only window mode
 * calls.
 */
#include <windows.h>

#include "app/command_line.h"
#include "app/process_entry.h"
#include "app/window_entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  const std::wstring commandLine = corvantis::processArguments();
  return corvantis::runProgram(commandLine, [&] { return corvantis::runWindow(commandLine, show); });
}
