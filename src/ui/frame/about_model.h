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
  // Moves the page by delta within 0..scrollMax; returns whether it moved.
  bool scrollBy(int delta);
  // The panel window's own work.
  void create();
  void layout();
  void paint(HDC dc);
  void syncButton();
  void onCommand(int id, int code);
  void openLink(const std::wstring& address);
  void applyEditTheme();
  void drawButton(const DRAWITEMSTRUCT& item);
  HWND createChild(int id, const std::wstring& text);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  int scale(int value) const { return MulDiv(value, dpi, 96); }
  int hotId = 0;

  HWND parent = nullptr;
  HWND window = nullptr;
  HWND licenceBox = nullptr;
  int controlId = 0;
  Callbacks callbacks;
  Palette colors{true};
  int dpi = 96;
  PanelUpdateState update;
  GdiBrush licenceBrush;
  std::map<int, HWND> children;
  std::map<int, RECT> parts;  // cards, logo, texts; 8 is the wrapped description
  // The page scrolls where the licence card, at its smallest, has no room below the other cards.
  int scroll = 0;
  int scrollMax = 0;
  std::wstring versionText;
  std::wstring buildDate;
  std::wstring buildYear;  // the first four characters of buildDate, empty when shorter
};

// The build date stored in the program (yyyy-mm-dd).
extern const char kBuildDate[];

// The line under the program's name.
extern const wchar_t kAboutDescription[];

// The maker's addresses shown and opened by the panel.
extern const wchar_t kMakerName[];
extern const wchar_t kMakerDomain[];
extern const wchar_t kMakerSite[];
extern const wchar_t kSupportAddress[];
extern const wchar_t kDownloadPage[];  // the site followed by "/downloads/corvantis/"

// What the panel shows for an update state, in the panel's own terms.
struct UpdateButtonText {
  std::wstring label;
  bool enabled = true;
  bool primary = false;
  int icon = 4;
};
struct UpdateStatusText {
  std::wstring text;
  int colour = 8;  // palette index
  int icon = 14;
};
UpdateButtonText updateButtonText(const PanelUpdateState& state);
UpdateStatusText updateStatusText(const PanelUpdateState& state, const std::wstring& ownVersion);
// "Checked " and the hour and minute of a full check time; empty before the first check.
std::wstring checkedText(const std::wstring& lastChecked);
// "13 Dec 2026" for "2026-12-13"; any other text unchanged.
std::wstring formatBuildDate(const std::wstring& date);
// The licence resource's UTF-8 text with hard-wrapped paragraphs joined into lines and blank lines
// kept as one paragraph break.
std::wstring reflowLicence(const std::string& utf8);
// The header of the licence box and the reflowed licence resource (or a note that it is missing).
std::wstring licenceBoxText(const std::wstring& buildYear);
// Only the maker's site, the support mail link and addresses on the download page are opened.
bool isAllowedLink(const std::wstring& address);

}  // namespace corvantis
