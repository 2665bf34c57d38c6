// The one themed modal dialog of the window: a rounded, custom-painted popup with an icon disc, a
// title, a wrapped text, one or two buttons and, on request, a switch row and one or two password
// fields. The window never uses the system message box. UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/handle.h"
#include "ui/frame/canvas.h"

namespace corvantis {

struct DialogDesign {
  std::wstring title;
  std::wstring text;
  std::wstring okText = L"OK";
  std::wstring cancelText;  // empty: no second button
  bool danger = false;      // danger-coloured primary button; the second button takes the focus
  std::int32_t icon = 14;   // the information sign
  COLORREF iconColor = 0;   // 0: the accent colour
  std::wstring toggleLabel; // empty: no switch row
  std::wstring toggleDetail;
  std::int32_t passwordFields = 0;  // 0, 1, or 2 (a new password and its repetition)
  std::wstring error;       // shown under the password fields when the dialog opens
};

// Called once a dialog shows, with its window: tests answer the dialog through messages (keys,
// clicks) without blocking. Empty: a person answers.
using DialogDriver = std::function<void(HWND dialog, const DialogDesign& design)>;

// What the dialog window keeps while it lives (its user data).
struct DialogState {
  DialogDesign design;
  Palette palette;
  std::int32_t dpi = 96;
  std::int32_t result = 0;
  std::int32_t hover = 0;  // 0 none, 1 primary button, 2 second button, 3 switch row
  std::int32_t focus = 1;
  RECT okRect{};
  RECT cancelRect{};
  RECT textRect{};
  RECT toggleRect{};
  bool toggleOn = false;
  HWND edits[2] = {nullptr, nullptr};
  RECT fieldRects[2] = {};
  RECT errorRect{};
  GdiBrush editBrush;
  std::wstring password;
};

// Shows the dialog and returns 1 (primary button, after the password checks), 2 (second button)
// or 0 (closed otherwise, or the window could not be made). `toggleOut` gets the switch state
// whatever the result; `passwordOut` the first field's text only for result 1.
int showDialog(HWND owner, const Palette& palette, int dpi, DialogDesign design, bool* toggleOut,
               std::wstring* passwordOut, const DialogDriver& driver = {});
// Dialogs open on the calling thread.
int modalDepth();
LRESULT CALLBACK dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The accept step: the password checks, then result 1 and the window destroyed.
void checkNewPassword(HWND dialog, DialogState& state);

// The dialog's layout for a design (96-DPI units scaled to `dpi`): its size and the parts' places.
struct DialogLayout {
  int width = 0;
  int height = 0;
  RECT textRect{};
  RECT toggleRect{};
  RECT fieldRects[2] = {};
  RECT errorRect{};
  RECT okRect{};
  RECT cancelRect{};
};
DialogLayout layoutDialog(const DialogDesign& design, int dpi);

}  // namespace corvantis
