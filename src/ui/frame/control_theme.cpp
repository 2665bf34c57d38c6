// The light and dark visual style of the standard controls, and the dark-mode switches of uxtheme.
#include "ui/frame/control_theme.h"

#include <uxtheme.h>
#include <winternl.h>

namespace corvantis {

namespace {

constexpr wchar_t kDarkTheme[] = L"DarkMode_Explorer";
constexpr wchar_t kLightTheme[] = L"Explorer";
constexpr wchar_t kThemeProperty[] = L"Corvantis.ControlTheme";

// The switches exist from Windows 10 1809 (build 17763) on; before it the ordinals may be other
// functions. RtlGetVersion tells the real build whatever the manifest says.
bool hasDarkModeSwitches() {
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionCall>(
                                reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                          : nullptr;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!getVersion || getVersion(&version) != 0) return false;
  return version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber >= 17763);
}

FARPROC uxthemeOrdinal(WORD ordinal) {
  static const HMODULE uxtheme =
      hasDarkModeSwitches() ? LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : nullptr;
  return uxtheme ? GetProcAddress(uxtheme, MAKEINTRESOURCEA(ordinal)) : nullptr;
}

// AllowDarkModeForWindow (ordinal 133).
void platformAllowForWindow(HWND window, bool allow) {
  using Call = BOOL(WINAPI*)(HWND, BOOL);
  static const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(uxthemeOrdinal(133)));
  if (call) call(window, allow ? TRUE : FALSE);
}

// Ordinal 135: AllowDarkModeForApp(BOOL) in 1809, SetPreferredAppMode(mode) from 1903 on; 1 is
// TRUE for the one and "allow dark" for the other. Allowed, only the windows that allow dark mode
// themselves follow it: the window's own menus keep their look.
void platformAllowForApp() {
  using Call = int(WINAPI*)(int);
  static const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(uxthemeOrdinal(135)));
  if (call) call(1);
}

DarkModeSwitches& switches() {
  static DarkModeSwitches current{platformAllowForWindow, platformAllowForApp};
  return current;
}

}  // namespace

void applyControlTheme(HWND control, bool dark) {
  if (!control) return;
  // Allowing it again costs a call and nothing else.
  if (switches().allowForApp) switches().allowForApp();
  if (switches().allowForWindow) switches().allowForWindow(control, dark);
  SetWindowTheme(control, dark ? kDarkTheme : kLightTheme, nullptr);
  SetPropW(control, kThemeProperty, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(dark ? 2 : 1)));
  RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
}

const wchar_t* appliedControlTheme(HWND control) {
  switch (reinterpret_cast<INT_PTR>(GetPropW(control, kThemeProperty))) {
    case 2:
      return kDarkTheme;
    case 1:
      return kLightTheme;
    default:
      return nullptr;
  }
}

namespace test_seams {

DarkModeSwitches setDarkModeSwitches(DarkModeSwitches replacement) {
  const DarkModeSwitches previous = switches();
  switches() = replacement;
  return previous;
}

}  // namespace test_seams

}  // namespace corvantis
