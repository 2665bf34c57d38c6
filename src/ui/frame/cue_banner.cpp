#include "ui/frame/cue_banner.h"

#include <commctrl.h>

#include <iterator>

#include "core/handle.h"

namespace corvantis {

namespace {

// A window's device context for as long as it lives.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
  ~WindowDc() {
    if (dc_) ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// How wide the edit's font draws the text, in pixels.
int editTextWidth(HWND edit, const std::wstring& text) {
  if (!edit || text.empty()) return 0;
  WindowDc dc(edit);
  if (!dc.get()) return 0;
  SelectedObject font(dc.get(), reinterpret_cast<HGDIOBJ>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// The room the edit draws its text and placeholder in: its formatting rectangle's width.
int editTextRoom(HWND edit) {
  RECT format{};
  if (!edit) return 0;
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  return format.right - format.left;
}

// The first of the forms that fits; empty when none does.
std::wstring fittingCue(HWND edit, const std::vector<std::wstring>& forms) {
  const int room = editTextRoom(edit);
  for (const std::wstring& form : forms) {
    if (editTextWidth(edit, form) <= room) return form;
  }
  return {};
}

}  // namespace

std::wstring shownCue(HWND edit) {
  wchar_t cue[256] = {};
  if (!edit || !SendMessageW(edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), static_cast<LPARAM>(std::size(cue)))) {
    return {};
  }
  return cue;
}

std::wstring fitCueBanner(HWND edit, const std::vector<std::wstring>& forms) {
  std::wstring cue = fittingCue(edit, forms);
  if (edit && cue != shownCue(edit)) {
    SendMessageW(edit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
    InvalidateRect(edit, nullptr, TRUE);
  }
  return cue;
}

}  // namespace corvantis
