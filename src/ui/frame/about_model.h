// The About and updates panel's record: the program's version and build date, the three actions the
// panel asks of the window, its own copy of the theme and DPI and of the update state. The panel's
// window, painting and buttons are the About page's; the View owns the record.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/update_state.h"
#include "ui/frame/canvas.h"

namespace corvantis {

// The update state as the panel shows it: the host's record with the window's install facts.
struct PanelUpdateState {
  UpdateState update;
  bool installedInProgramFiles = false;
  bool elevated = false;
  bool checksOff = false;  // [Updates] Check is not 1
};

struct AboutPanel {
  struct Callbacks {
    std::function<void()> checkForUpdates;
    std::function<void()> installUpdate;
    std::function<void()> openSettings;
  };

  // Makes the record; no window is made until the panel is first shown.
  static std::unique_ptr<AboutPanel> make(HWND parent, int controlId, Callbacks callbacks);
  AboutPanel(HWND parent, int controlId, Callbacks callbacks, const char* buildDateText);
  ~AboutPanel();
  AboutPanel(const AboutPanel&) = delete;
  AboutPanel& operator=(const AboutPanel&) = delete;

  // The About page's operations on the panel (its window and painting).
  void show(const Palette& palette, int dpi, const PanelUpdateState& state);
  void place(const RECT& rect, bool visible);
  void setTheme(const Palette& palette);
  void setDpi(int newDpi);
  void setUpdateState(const PanelUpdateState& state);

  HWND parent = nullptr;
  HWND window = nullptr;
  HWND licenceBox = nullptr;
  int controlId = 0;
  Callbacks callbacks;
  Palette colors{true};
  int dpi = 96;
  PanelUpdateState update;
  HBRUSH licenceBrush = nullptr;
  std::map<int, HWND> children;
  std::map<int, RECT> parts;
  std::wstring versionText;
  std::wstring buildDate;
  std::wstring buildYear;  // the first four characters of buildDate, empty when shorter
};

// The build date stored in the program (yyyy-mm-dd).
extern const char kBuildDate[];

}  // namespace corvantis
