/*
 * Shows a modal dialog and returns how it was left: 0 for closed, 1 for the primary button, 2 for
 * the second. One DialogState on showDialog's stack carries the design, the rectangles, hover,
 * focus and result; the window procedure reaches it through the window's user data. showDialog
 * lays out, creates the window and its edit controls, disables the owner, presents the first
 * picture and then pumps messages until the window is gone. Input changes the state and redraws
 * the whole picture, or ends in finish, which stores the result before destroying the window.
 * Hover and focus share one numbering: 1 primary button, 2 second button, 3 switch row, with hover
 * 0 for none.
 */
#include "ui/dialogs/dialog.h"

#include <windows.h>
#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "core/handle.h"
#include "core/text.h"
#include "ui/frame/control_theme.h"

namespace corvantis {

namespace {

constexpr wchar_t kDialogClass[] = L"Corvantis.Dialog";
constexpr int kWidth = 468;
constexpr int kFirstEdit = 100;

// Counts the showDialog loops now running on this thread; a dialog opened from within another
// raises it to 2.
thread_local int gModalDepth = 0;

// MulDiv rounds to the nearest whole pixel while scaledf keeps the fraction: at 120 dpi a length
// of 10 gives 13 here and 12.5 there.
int scaled(int length, int dpi) { return MulDiv(length, dpi, 96); }
float scaledf(float length, int dpi) { return length * static_cast<float>(dpi) / 96.0f; }

// PtInRect leaves out the right and bottom edges, so an empty rectangle contains no point.
bool inside(const RECT& r, POINT p) { return PtInRect(&r, p) != FALSE; }

RECT grown(const RECT& r, int by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

// Null until WM_NCCREATE has stored the pointer and again after WM_NCDESTROY, so callers have to
// test it.
DialogState* stateOf(HWND window) { return reinterpret_cast<DialogState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// The edit controls' text is overwritten with blanks before it is emptied, so the controls' own
// buffers no longer hold what was typed.
void wipeEdits(DialogState& state) {
  // An entry is null when its control could not be created, and both are null once WM_DESTROY has
  // run.
  for (HWND edit : state.edits) {
    if (!edit) continue;
    const int length = GetWindowTextLengthW(edit);
    if (length > 0) {
      std::wstring blanks(static_cast<std::size_t>(length), L' ');
      SetWindowTextW(edit, blanks.c_str());
    }
    SetWindowTextW(edit, L"");
  }
}

std::wstring editText(HWND edit) {
  const int length = GetWindowTextLengthW(edit);
  // GetWindowTextW counts the terminator in the size it is given, hence one extra character; the
  // resize below cuts the string back to what was really read. A null or empty control gives an
  // empty string.
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  const int read = GetWindowTextW(edit, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(read, 0)));
  return text;
}

// The result goes in first because DestroyWindow runs WM_DESTROY before it returns. The state
// itself outlives the window, as it belongs to showDialog, whose loop then ends when IsWindow
// fails.
void finish(HWND window, DialogState& state, int result) {
  state.result = result;
  DestroyWindow(window);
}

void presentDialog(HWND window, DialogState& state);

// A layered window shows only the picture it was last given: every change hands it a new one.
void repaint(HWND window) {
  if (DialogState* state = stateOf(window)) presentDialog(window, *state);
}

void registerClass() {
  // A failed registration leaves this false, so the next dialog tries again; a class that already
  // exists counts as success.
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DROPSHADOW;
  wc.lpfnWndProc = dialogWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kDialogClass;
  if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) registered = true;
}

// The password fields as the dialog shows them: the edit controls take the keys, but a layered
// window's children are not drawn, so their bullets, cue and caret are drawn here.
void drawPasswordField(Canvas& canvas, const DialogState& state, int i, bool focused) {
  HWND edit = state.edits[i];
  if (!edit) return;
  const int dpi = state.dpi;
  const Palette& p = state.palette;
  const RECT& f = state.fieldRects[i];
  // The insets of 12 and 10 match the place showDialog gives the edit control, which starts 12 in
  // and is 22 narrower than the field. Change both together, or clicks will land beside the drawn
  // bullets.
  const RECT text{f.left + scaled(12, dpi), f.top, f.right - scaled(10, dpi), f.bottom};
  const int length = GetWindowTextLengthW(edit);
  if (length <= 0) {
    if (!focused) {
      // The cue depends on the field's index first and then on the count: index 1 is the repeat
      // field, and index 0 asks for a new password only when there are two fields.
      const wchar_t* cue = i == 1 ? L"Type it again" : (state.design.passwordFields == 2 ? L"New password" : L"Password");
      canvas.drawText(cue, text, 3, p[pal::mutedText], textflag::middle | textflag::ellipsis);
    }
  } else {
    canvas.drawText(std::wstring(static_cast<std::size_t>(length), L'\u2022'), text, 3, p[pal::text], textflag::middle);
  }
  if (focused) {
    // The end of the selection serves as the caret position. It is limited to the text length,
    // turned into a width by measuring that many bullets, and held at the right edge when the
    // bullets run past the field. With the selection ending at 3, the caret stands three bullets
    // in from the left.
    DWORD end = 0;
    SendMessageW(edit, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&end));
    const int before = std::min<int>(static_cast<int>(end), length);
    const int x = std::min<int>(text.left + (before > 0 ? canvas.measureText(std::wstring(before, L'\u2022'), 3) : 0),
                                static_cast<int>(text.right));
    const float middle = static_cast<float>(f.top + f.bottom) / 2.0f;
    // The half pixel puts the one-pixel line on the middle of a pixel column.
    canvas.drawLine(static_cast<float>(x) + 0.5f, middle - scaledf(8, dpi), static_cast<float>(x) + 0.5f,
                    middle + scaledf(8, dpi), p[pal::text], 1.0f);
  }
}

// Draws the whole dialog into a device context of the client's size.
void drawDialog(DialogState& state, HDC dc, const RECT& client) {
  const int dpi = state.dpi;
  const Palette& p = state.palette;
  const bool darkSet = p.dark != 0;
  Canvas& canvas = Canvas::instance();
  // The canvas is one shared instance, so its dpi is set for this dialog and put back at the end;
  // otherwise later drawing elsewhere would use the dialog's scale.
  const int savedDpi = canvas.dpi();
  canvas.setDpi(dpi);
  {
    canvas.begin(dc, client, POINT{0, 0});
    canvas.background = p[pal::surface];
    // Zero means no colour of its own, so pure black, which is also zero as a COLORREF, falls back
    // to the accent.
    const COLORREF iconColour = state.design.iconColor ? state.design.iconColor : p[pal::accent];
    canvas.fillRect(client, p[pal::surface]);
    RECT band{0, 0, client.right, scaled(96, dpi)};
    canvas.fillRoundRectGradient(band, scaledf(14, dpi), blendColor(p[pal::surface], iconColour, darkSet ? 16 : 10),
                                 p[pal::surface], true);
    canvas.strokeRoundRect(client, scaledf(14, dpi), p[pal::border], 1.0f);
    canvas.fillCircle(scaledf(46, dpi), scaledf(46, dpi), scaledf(22, dpi),
                      blendColor(p[pal::surface], iconColour, darkSet ? 24 : 16));
    canvas.drawIcon(state.design.icon, RECT{scaled(35, dpi), scaled(35, dpi), scaled(57, dpi), scaled(57, dpi)},
                    iconColour, 2.1f);
    canvas.drawText(state.design.title, RECT{scaled(84, dpi), scaled(24, dpi), client.right - scaled(24, dpi), scaled(50, dpi)},
                    6, p[pal::text], textflag::middle | textflag::ellipsis);
    canvas.drawText(state.design.text, state.textRect, 3, p[pal::secondaryText], textflag::wrap | textflag::ellipsis);
    // Switch row.
    if (!state.design.toggleLabel.empty()) {
      const RECT& row = state.toggleRect;
      if (state.hover == 3) canvas.fillRoundRect(row, scaledf(12, dpi), p[pal::raised]);
      const int middle = (row.top + row.bottom) / 2;
      // The track is 42 by 24 and ends 12 short of the row. At 96 dpi the row ends at 444, so the
      // track runs from 390 to 432 and the knob's centre sits at 420 when on and 402 when off, 12
      // in from either end.
      RECT track{row.right - scaled(12, dpi) - scaled(42, dpi), middle - scaled(12, dpi), row.right - scaled(12, dpi),
                 middle + scaled(12, dpi)};
      const int textRight = track.left - scaled(12, dpi);
      canvas.drawText(state.design.toggleLabel, RECT{row.left + scaled(10, dpi), middle - scaled(20, dpi), textRight, middle},
                      4, p[pal::text], textflag::bottom | textflag::ellipsis);
      canvas.drawText(state.design.toggleDetail, RECT{row.left + scaled(10, dpi), middle + scaled(2, dpi), textRight, row.bottom},
                      1, p[pal::mutedText], textflag::ellipsis);
      if (state.toggleOn) {
        canvas.fillRoundRectGradient(track, scaledf(12, dpi), p[pal::accent], p[pal::accentSky], false);
      } else {
        canvas.fillRoundRect(track, scaledf(12, dpi), p[pal::border]);
      }
      const float knobX = static_cast<float>(state.toggleOn ? track.right - scaled(12, dpi) : track.left + scaled(12, dpi));
      const float knobY = static_cast<float>(middle);
      // The faint black circle one unit lower is the knob's shadow and has to be drawn before the
      // knob.
      canvas.fillCircle(knobX, knobY + scaledf(1, dpi), scaledf(9, dpi), RGB(0, 0, 0), 0.18f);
      canvas.fillCircle(knobX, knobY, scaledf(9, dpi), RGB(255, 255, 255));
      if (state.focus == 3) canvas.strokeRoundRect(row, scaledf(12, dpi), p[pal::accent], 1.5f, 0.35f);
    }
    // Password fields.
    const int fields = state.design.passwordFields;
    for (int i = 0; i < fields; ++i) {
      // GetFocus returns null when no window of this thread has the focus, which would match a
      // missing edit control without the second test.
      const bool focused = GetFocus() == state.edits[i] && state.edits[i];
      canvas.fillRoundRect(state.fieldRects[i], scaledf(10, dpi), p[pal::field]);
      canvas.strokeRoundRect(state.fieldRects[i], scaledf(10, dpi), focused ? p[pal::accent] : p[pal::hairline],
                             focused ? 1.6f : 1.0f);
      drawPasswordField(canvas, state, i, focused);
    }
    if (fields > 0 && !state.design.error.empty()) {
      canvas.drawText(state.design.error, state.errorRect, 1, p[pal::danger], textflag::middle | textflag::ellipsis);
    }
    // Buttons: the second, then the primary.
    const float radius = scaledf(10, dpi);
    if (!state.design.cancelText.empty()) {
      const COLORREF fill = state.hover == 2 ? blendColor(p[pal::raised], p[pal::text], 6) : p[pal::raised];
      canvas.fillRoundRect(state.cancelRect, radius, fill);
      canvas.strokeRoundRect(state.cancelRect, radius, p[pal::hairline], 1.0f);
      canvas.drawText(state.design.cancelText, state.cancelRect, 4, p[pal::text],
                      textflag::centre | textflag::middle | textflag::ellipsis);
    }
    // Danger takes precedence over the dark and light gradients; hover then lightens whichever
    // pair was chosen.
    COLORREF first = 0, second = 0;
    if (state.design.danger) {
      first = p[pal::danger];
      second = blendColor(p[pal::danger], RGB(0, 0, 0), 18);
    } else if (darkSet) {
      first = RGB(0x7C, 0x5C, 0xF6);
      second = RGB(0x4F, 0x6D, 0xF5);
    } else {
      first = RGB(0x6D, 0x5D, 0xF6);
      second = RGB(0x4F, 0x46, 0xE5);
    }
    if (state.hover == 1) {
      first = blendColor(first, RGB(255, 255, 255), 10);
      second = blendColor(second, RGB(255, 255, 255), 10);
    }
    canvas.fillRoundRectGradient(state.okRect, radius, first, second, false);
    canvas.drawText(state.design.okText, state.okRect, 4, RGB(255, 255, 255),
                    textflag::centre | textflag::middle | textflag::ellipsis);
    // Focus ring.
    const RECT* focused = state.focus == 1 ? &state.okRect : (state.focus == 2 ? &state.cancelRect : nullptr);
    if (focused && !(state.focus == 2 && state.design.cancelText.empty())) {
      canvas.strokeRoundRect(grown(*focused, scaled(3, dpi)), radius + 3.0f, p[pal::accent], 1.5f, 0.35f);
    }
    canvas.end();
  }
  canvas.setDpi(savedDpi);
}

// Hands the window its whole picture. The dialog is a layered window: an ordinary popup lying
// wholly over the main window reached the X screen of Wine as a black box although it had drawn
// itself, while the picture of a layered window is shown as given, on Windows as under Wine.
void presentDialog(HWND window, DialogState& state) {
  RECT client{};
  GetClientRect(window, &client);
  // An empty client area has no picture to build, so it ends here, before a device context is
  // taken.
  if (client.right <= 0 || client.bottom <= 0) return;
  HDC screen = GetDC(nullptr);
  {
    // Locals end in reverse order, so the selection goes before the bitmap and the bitmap before
    // its device context. The enclosing braces end all three before the screen context is
    // released.
    MemoryDc memory(CreateCompatibleDC(screen));
    void* bits = nullptr;
    GdiBitmap picture(createDibSection(screen, client.right, client.bottom, &bits));
    if (memory && picture) {
      SelectedObject selected(memory.get(), picture.get());
      drawDialog(state, memory.get(), client);
      // GDI may still hold drawing calls in its batch; they must reach the bitmap before its
      // pixels are changed directly below.
      GdiFlush();
      // Opaque everywhere; the window region rounds the corners.
      auto* pixel = static_cast<std::uint32_t*>(bits);
      // GDI drawing commonly leaves the alpha byte at zero, which AC_SRC_ALPHA would show as
      // transparent. Setting it turns 0x00112233 into 0xFF112233, and at full alpha the
      // premultiplied colour equals the plain one. Rows of 32-bit pixels need no padding, so the
      // bitmap can be walked as one run.
      for (std::size_t i = 0, n = static_cast<std::size_t>(client.right) * client.bottom; i < n; ++i) {
        pixel[i] |= 0xFF000000u;
      }
      POINT origin{0, 0};
      SIZE size{client.right, client.bottom};
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      // The null position leaves the window where it is, so a dialog the user has dragged stays
      // put when it is redrawn.
      UpdateLayeredWindow(window, screen, nullptr, &size, memory.get(), &origin, 0, &blend, ULW_ALPHA);
    }
  }
  ReleaseDC(nullptr, screen);
}

}  // namespace

int modalDepth() { return gModalDepth; }

// Stacks text, switch row, fields, error line and buttons from the top. At 96 dpi, text 40 high
// with neither switch nor fields gives a height of 182: text from 58 to 98, buttons from 122 to
// 160. Two fields add 128, placing them at 112 to 152 and 162 to 202, the error line at 202 to 226
// and the buttons at 250. A new block must be added both to the height sum and to the positions.
DialogLayout layoutDialog(const DialogDesign& design, int dpi) {
  DialogLayout l;
  Canvas& canvas = Canvas::instance();
  // Text is measured at the canvas's current dpi, so the dialog's dpi must be set before the first
  // measurement and the old one restored on the way out.
  const int saved = canvas.dpi();
  canvas.setDpi(dpi);
  const int W = scaled(kWidth, dpi);
  // The measuring width equals that of textRect, 360 at 96 dpi, so the wrapping agrees with the
  // drawing. Text taller than the upper limit is cut with an ellipsis when drawn.
  const int textHeight = std::clamp(canvas.textHeight(design.text, 3, W - scaled(84, dpi) - scaled(24, dpi)) + scaled(4, dpi),
                                    scaled(20, dpi), scaled(320, dpi));
  const int toggleHeight = design.toggleLabel.empty() ? 0 : scaled(46, dpi) + scaled(12, dpi);
  // This function can be called without showDialog, which does its own clamping, so the count is
  // limited here too before it indexes the field rectangles.
  const int n = std::clamp(design.passwordFields, 0, 2);
  const int passwordHeight =
      n == 0 ? 0 : scaled(14, dpi) + n * scaled(40, dpi) + (n - 1) * scaled(10, dpi) + scaled(24, dpi);
  l.width = W;
  l.height = scaled(24, dpi) + textHeight + scaled(22, dpi) + scaled(58, dpi) + passwordHeight + toggleHeight +
             scaled(38, dpi);
  l.textRect = {scaled(84, dpi), scaled(58, dpi), W - scaled(24, dpi), scaled(58, dpi) + textHeight};
  const int B = l.textRect.bottom;
  if (!design.toggleLabel.empty()) l.toggleRect = {scaled(24, dpi), B + scaled(12, dpi), W - scaled(24, dpi), B + scaled(58, dpi)};
  int fieldTop = B + toggleHeight + scaled(14, dpi);
  for (int i = 0; i < n; ++i) {
    l.fieldRects[i] = {scaled(84, dpi), fieldTop, W - scaled(24, dpi), fieldTop + scaled(40, dpi)};
    // Overwritten on each pass, so the error line ends up under the last field.
    l.errorRect = {scaled(84, dpi), l.fieldRects[i].bottom, W - scaled(24, dpi), l.fieldRects[i].bottom + scaled(24, dpi)};
    fieldTop += scaled(40, dpi) + scaled(10, dpi);
  }
  const int buttonBottom = l.height - scaled(22, dpi);
  // The button widens for long text: at 96 dpi a label of 60 keeps the minimum of 118, one of 100
  // gives 140. Its right edge is fixed, so it grows leftwards and the second button, placed from
  // its left edge, moves with it.
  const int okWidth = std::max(scaled(118, dpi), canvas.measureText(design.okText, 4) + scaled(40, dpi));
  l.okRect = {W - scaled(24, dpi) - okWidth, buttonBottom - scaled(38, dpi), W - scaled(24, dpi), buttonBottom};
  if (!design.cancelText.empty()) {
    const int cancelWidth = std::max(scaled(104, dpi), canvas.measureText(design.cancelText, 4) + scaled(36, dpi));
    l.cancelRect = {l.okRect.left - scaled(10, dpi) - cancelWidth, l.okRect.top, l.okRect.left - scaled(10, dpi),
                    buttonBottom};
  }
  canvas.setDpi(saved);
  return l;
}

// The way to result 1 for mouse and keyboard alike. Without password fields it finishes at once;
// otherwise it checks the entries and either keeps the dialog open with an error or stores the
// password and finishes. The window may be gone when it returns, though the state is still valid.
void checkNewPassword(HWND dialog, DialogState& state) {
  const int n = state.design.passwordFields;
  if (n > 0) {
    std::wstring first = state.edits[0] ? editText(state.edits[0]) : std::wstring();
    std::wstring second = (n == 2 && state.edits[1]) ? editText(state.edits[1]) : std::wstring();
    std::wstring failure;
    HWND target = state.edits[0];
    // A single field only has to be filled in, since it asks for an existing password. Two fields
    // need at least 4 UTF-16 units and equal text: "abc" fails on length, while "abcd" against
    // "abce" fails on the comparison and sends the focus to the second field.
    if (n == 1) {
      if (first.empty()) failure = L"Type the password.";
    } else if (first.size() < 4) {
      failure = L"Use at least 4 characters.";
    } else if (first != second) {
      failure = L"The two passwords are not the same.";
      target = state.edits[1];
    }
    // Both local copies are wiped on either way out; the second is not needed after the
    // comparison.
    wipeString(second);
    if (!failure.empty()) {
      wipeString(first);
      state.design.error = failure;
      repaint(dialog);
      if (target) {
        SetFocus(target);
        // Selecting the whole entry lets the next key replace it. That edit raises EN_CHANGE,
        // which clears the error again.
        SendMessageW(target, EM_SETSEL, 0, -1);
      }
      return;
    }
    // The password has to be copied into the state before finish, because the edit controls are
    // destroyed with the window.
    state.password = first;
    wipeString(first);
    wipeEdits(state);
  }
  finish(dialog, state, 1);
}

LRESULT CALLBACK dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The create parameter is the address of showDialog's state. Messages that arrive earlier find
  // no state and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  DialogState* state = stateOf(window);
  if (!state) return DefWindowProcW(window, message, wParam, lParam);
  const bool hasCancel = !state->design.cancelText.empty();
  const bool hasToggle = !state->design.toggleLabel.empty();
  // Redraws only on a real change, as each redraw builds a full-size bitmap.
  auto setFocusItem = [&](int item) {
    if (state->focus != item) {
      state->focus = item;
      repaint(window);
    }
  };
  auto toggle = [&]() {
    state->toggleOn = !state->toggleOn;
    repaint(window);
  };
  switch (message) {
    case WM_NCDESTROY:
      // Messages arriving after this no longer find the state and take the default path.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_DESTROY:
      // A parent receives WM_DESTROY before its children are destroyed, so the edit controls can
      // still be blanked here, whichever way the dialog closes. Clearing the handles afterwards
      // stops the message loop from matching them.
      wipeEdits(*state);
      state->edits[0] = state->edits[1] = nullptr;
      return 0;
    case WM_CLOSE:
      finish(window, *state, 0);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The empty pair marks the window as painted; without it Windows would keep sending
      // WM_PAINT. The picture itself goes through presentDialog, not through this device context.
      BeginPaint(window, &ps);
      EndPaint(window, &ps);
      presentDialog(window, *state);
      return 0;
    }
    case WM_PRINTCLIENT: {
      RECT client{};
      GetClientRect(window, &client);
      drawDialog(*state, reinterpret_cast<HDC>(wParam), client);
      return 0;
    }
    case WM_KEYDOWN:
      switch (wParam) {
        case VK_ESCAPE:
          finish(window, *state, 0);
          return 0;
        case VK_RETURN:
          // Return presses the second button only when that has the focus; from the switch row it
          // still confirms, whereas Space there flips the switch.
          if (state->focus == 2 && hasCancel) {
            finish(window, *state, 2);
          } else {
            checkNewPassword(window, *state);
          }
          return 0;
        case VK_SPACE:
          if (state->focus == 3) {
            toggle();
          } else if (state->focus == 2 && hasCancel) {
            finish(window, *state, 2);
          } else {
            checkNewPassword(window, *state);
          }
          return 0;
        case VK_TAB:
          if (hasToggle) {
            // With a switch the order is 1, 2, 3 and back to 1, or 1, 3, 1 when there is no second
            // button. Without a switch it alternates between the two buttons.
            setFocusItem(state->focus == 1 ? (hasCancel ? 2 : 3) : (state->focus == 2 ? 3 : 1));
          } else if (hasCancel) {
            setFocusItem(state->focus == 1 ? 2 : 1);
          }
          return 0;
        case VK_LEFT:
        case VK_RIGHT:
          // From the switch row either arrow leads to the primary button.
          if (hasCancel) setFocusItem(state->focus == 1 ? 2 : 1);
          return 0;
        default:
          break;
      }
      break;
    case WM_MOUSEMOVE: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      int hover = 0;
      if (inside(state->okRect, p)) {
        hover = 1;
      } else if (hasCancel && inside(state->cancelRect, p)) {
        hover = 2;
      } else if (hasToggle && inside(state->toggleRect, p)) {
        hover = 3;
      }
      if (hover != state->hover) {
        state->hover = hover;
        repaint(window);
      }
      // The leave request is used up once it has fired, so it is renewed on each move; without it
      // the hover colour would stay after the pointer had left.
      TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
      TrackMouseEvent(&track);
      return 0;
    }
    case WM_MOUSELEAVE:
      if (state->hover != 0) {
        state->hover = 0;
        repaint(window);
      }
      return 0;
    case WM_LBUTTONUP: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (inside(state->okRect, p)) {
        checkNewPassword(window, *state);
      } else if (hasCancel && inside(state->cancelRect, p)) {
        finish(window, *state, 2);
      } else if (hasToggle && inside(state->toggleRect, p)) {
        toggle();
      }
      return 0;
    }
    case WM_SETCURSOR:
      // Returning TRUE keeps DefWindowProcW from setting the arrow back.
      if (state->hover != 0) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_NCHITTEST: {
      // Hit-test coordinates are relative to the screen. The top 84 units act as a caption, so the
      // borderless window can be dragged there. At 96 dpi the switch row starts at 90 at the
      // earliest and the buttons at 102, so no control falls inside the strip and loses its
      // clicks.
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ScreenToClient(window, &p);
      return p.y < scaled(84, state->dpi) ? HTCAPTION : HTCLIENT;
    }
    case WM_COMMAND: {
      const int code = HIWORD(wParam);
      // Typing removes the previous error. Focus changes need a redraw too, because the field's
      // border, cue and caret depend on the focus.
      if (code == EN_CHANGE) state->design.error.clear();
      if (code == EN_CHANGE || code == EN_SETFOCUS || code == EN_KILLFOCUS) repaint(window);
      return 0;
    }
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, state->palette[pal::text]);
      SetBkColor(dc, state->palette[pal::field]);
      // The control uses this brush without taking ownership, so the state keeps it for as long as
      // the window lives.
      return reinterpret_cast<LRESULT>(state->editBrush.get());
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Returns 0 without touching the outputs if the window cannot be created. Otherwise toggleOut
// receives the switch's position for any result, even a closed dialog, while passwordOut is
// written only for result 1. The design is taken by value, so errors set while it is open do not
// reach the caller's copy.
int showDialog(HWND owner, const Palette& palette, int dpi, DialogDesign design, bool* toggleOut, std::wstring* passwordOut,
               const DialogDriver& driver) {
  registerClass();
  // Clamped before the design is copied, so the state, the layout and the creation loop agree on
  // the count.
  design.passwordFields = std::clamp(design.passwordFields, 0, 2);
  DialogState state;
  state.design = design;
  state.palette = palette;
  state.dpi = dpi > 0 ? dpi : 96;
  const DialogLayout l = layoutDialog(design, state.dpi);
  state.textRect = l.textRect;
  state.toggleRect = l.toggleRect;
  state.fieldRects[0] = l.fieldRects[0];
  state.fieldRects[1] = l.fieldRects[1];
  state.errorRect = l.errorRect;
  state.okRect = l.okRect;
  state.cancelRect = l.cancelRect;
  // A dangerous action starts on the second button, so Return or Space in the dialog window gives
  // 2 rather than 1. Inside a password field, Return goes to checkNewPassword whatever this value
  // is.
  state.focus = (design.danger && !design.cancelText.empty()) ? 2 : 1;

  RECT reference{};
  if (owner && IsWindowVisible(owner)) {
    GetWindowRect(owner, &reference);
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &reference, 0);
  }
  // Centred across the owner or work area, with a third of the spare height above: a dialog 180
  // high in an area of 1080 sits 300 below its top.
  const int x = reference.left + (reference.right - reference.left - l.width) / 2;
  const int y = reference.top + (reference.bottom - reference.top - l.height) / 3;
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED, kDialogClass, design.title.c_str(),
                                WS_POPUP | WS_CLIPCHILDREN, x, y, l.width, l.height, owner, nullptr,
                                GetModuleHandleW(nullptr), &state);
  if (!window) return 0;
  // The corner ellipse of 28 matches the border's radius of 14. The extra pixel makes up for the
  // right and bottom edges that CreateRoundRectRgn leaves out.
  GdiRegion region(CreateRoundRectRgn(0, 0, l.width + 1, l.height + 1, scaled(28, state.dpi), scaled(28, state.dpi)));
  if (region && SetWindowRgn(window, region.get(), FALSE)) region.release();  // the window owns it now

  if (design.passwordFields > 0) {
    // Made before the edit controls, which ask for it through WM_CTLCOLOREDIT.
    state.editBrush.reset(CreateSolidBrush(palette[pal::field]));
    Canvas& canvas = Canvas::instance();
    const int saved = canvas.dpi();
    // Line height and font must both come from the dialog's dpi, or the hidden edit's text would
    // not line up with the bullets drawn over it.
    canvas.setDpi(state.dpi);
    const int lineHeight = canvas.textHeight(L"Ag", 3, scaled(200, state.dpi)) + 2;
    HFONT font = canvas.gdiFont(3);
    canvas.setDpi(saved);
    for (int i = 0; i < design.passwordFields; ++i) {
      const RECT& f = state.fieldRects[i];
      HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL,
                                  f.left + scaled(12, state.dpi), f.top + (f.bottom - f.top - lineHeight) / 2,
                                  f.right - f.left - scaled(22, state.dpi), lineHeight, window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstEdit + i)),
                                  GetModuleHandleW(nullptr), nullptr);
      // Stored even when creation failed; the code that uses the handles tests for null.
      state.edits[i] = edit;
      if (!edit) continue;
      SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
      SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
      SendMessageW(edit, EM_SETLIMITTEXT, 128, 0);
      const wchar_t* cue = i == 1 ? L"Type it again" : (design.passwordFields == 2 ? L"New password" : L"Password");
      SendMessageW(edit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue));
      applyControlTheme(edit, palette.dark);
    }
  }

  // An owner that is already disabled, for instance by an outer dialog, must stay so afterwards;
  // only one that was enabled here is enabled again.
  const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  HWND focusBefore = GetFocus();
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  ++gModalDepth;
  // A layered window has nothing to show until its first picture, so that is handed over before
  // the window appears.
  presentDialog(window, state);
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  if (state.edits[0]) {
    SetFocus(state.edits[0]);
  } else {
    SetFocus(window);
  }
  // Runs once, with the window visible and before the loop starts. If it closes the dialog, the
  // loop is not entered.
  if (driver) driver(window, state.design);
  MSG msg;
  while (IsWindow(window)) {
    // No window filter, so the thread's other windows keep getting their messages while the dialog
    // is open.
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      DestroyWindow(window);
      // WM_QUIT was meant for the whole thread, so it is posted again for the loop outside, with
      // the same exit code.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got == -1) {
      DestroyWindow(window);
      break;
    }
    // With the focus in an edit control these keys would not reach the dialog's own procedure, so
    // they are caught here. Skipping TranslateMessage also means the control gets no character for
    // them.
    if (msg.message == WM_KEYDOWN && (msg.hwnd == state.edits[0] || (msg.hwnd == state.edits[1] && msg.hwnd))) {
      if (msg.wParam == VK_RETURN) {
        checkNewPassword(window, state);
        continue;
      }
      if (msg.wParam == VK_ESCAPE) {
        finish(window, state, 0);
        continue;
      }
      if (msg.wParam == VK_TAB) {
        // Tab swaps between two fields; with a single one it is swallowed.
        if (state.edits[0] && state.edits[1]) SetFocus(msg.hwnd == state.edits[0] ? state.edits[1] : state.edits[0]);
        continue;
      }
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    // A key or click in a field may move its caret, which only this window draws.
    const bool input = (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
                       (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST);
    // The dispatched message may have closed the dialog, so the window is tested again before
    // drawing.
    if (input && msg.hwnd && (msg.hwnd == state.edits[0] || msg.hwnd == state.edits[1]) && IsWindow(window)) {
      presentDialog(window, state);
    }
  }
  --gModalDepth;
  if (ownerWasEnabled) {
    EnableWindow(owner, TRUE);
    // The dialog was destroyed while its owner was still disabled, so Windows may have activated
    // another window; the owner is brought forward explicitly. The earlier focus window may have
    // vanished or been disabled in the meantime, hence the tests.
    SetForegroundWindow(owner);
    if (focusBefore && IsWindow(focusBefore) && IsWindowEnabled(focusBefore)) SetFocus(focusBefore);
  } else if (owner) {
    // The owner was disabled beforehand, so the activation goes to an enabled popup it owns, such
    // as an outer dialog, if there is one.
    HWND popup = GetWindow(owner, GW_ENABLEDPOPUP);
    if (popup && popup != window) SetForegroundWindow(popup);
  }
  if (toggleOut) *toggleOut = state.toggleOn;
  if (state.result == 1 && passwordOut) *passwordOut = state.password;
  // Has to follow the copy to the caller, and runs for every result once the loop has ended.
  wipeString(state.password);
  return state.result;
}

}  // namespace corvantis
