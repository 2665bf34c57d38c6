#include <windows.h>

#include "core/version.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return corvantis::programVersion()[0] ? 0 : 1;
}
