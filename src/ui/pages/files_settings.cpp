// The files settings dialog: its window, controls, message loop, saving and painting.
#include "ui/pages/files_settings.h"

#include <dwmapi.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windowsx.h>

#include <algorithm>

#include "core/handle.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/frame/control_theme.h"

namespace corvantis {

namespace {

// Runs the files settings dialog as a modal window that paints itself. show creates the window,
// disables the owner and pumps messages until the window is destroyed; buildControls fills it from
// the settings. Changes stay in the dialog's own state (checks, ageIndex, rowsIndex, folders and
// the extension box) until save calls writeSettings, so Cancel only has to destroy the window.
// Saved extension sets are the exception and are stored at once. Buttons are owner-drawn through
// drawItem, while paint draws the cards, labels and the frames around the edit boxes and the list.
constexpr const wchar_t* kClassName = L"Corvantis.FilesConfig";

// One menu row and the number it stores: minutes in kAges, a row count in kRows. 0 switches that
// limit off.
struct AgeChoice {
  const wchar_t* label;
  int value;
};
// choiceIndex needs the values in rising order, and "Off" must stay first, as index 0 is shown as
// inactive. The length, 9, is repeated in autoCleanMenu, writeSettings and drawDropdown.
constexpr AgeChoice kAges[] = {{L"Off", 0},     {L"10 minutes", 10}, {L"30 minutes", 30},
                               {L"1 hour", 60}, {L"3 hours", 180},   {L"12 hours", 720},
                               {L"1 day", 1440}, {L"3 days", 4320},  {L"1 week", 10080}};
// The same rules hold here, with a length of 10 that those three methods repeat.
constexpr AgeChoice kRows[] = {{L"Off", 0},           {L"100 rows", 100},       {L"250 rows", 250},
                               {L"500 rows", 500},     {L"1,000 rows", 1000},    {L"2,500 rows", 2500},
                               {L"5,000 rows", 5000},  {L"10,000 rows", 10000},  {L"25,000 rows", 25000},
                               {L"50,000 rows", 50000}};

// The first row whose value is not below the stored one, the last when every value is.
template <std::size_t N>
int choiceIndex(const AgeChoice (&table)[N], int stored) {
  // A stored 45 minutes selects "1 hour", and saving then stores 60. A stored 20000 selects "1
  // week", the last row.
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].value >= stored) return static_cast<int>(i);
  }
  return static_cast<int>(N) - 1;
}

int rectWidth(const RECT& r) { return r.right - r.left; }
int rectHeight(const RECT& r) { return r.bottom - r.top; }

}  // namespace

// ---- Free helpers ---------------------------------------------------------------------------------

std::wstring joinWith(const std::vector<std::wstring>& parts, const std::wstring& separator) {
  std::wstring text;
  for (const std::wstring& part : parts) {
    // The separator depends on the text so far, not on the position, so empty parts at the start
    // leave no separator behind.
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Menus take a single & as the mark of an access key. Doubled, "R&D" becomes "R&&D" and is shown
// as "R&D".
std::wstring escapeMenuText(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// Makes a typed or pasted name fit for one line: control characters such as tabs and line breaks
// become spaces, and surrounding quotes go.
std::wstring cleanSetName(const std::wstring& text) {
  std::wstring name = text;
  for (wchar_t& c : name) {
    if (c < 32) c = L' ';
  }
  name = trim(name);
  // Repeats for nested pairs, so "'Tools'" in double quotes ends as Tools. The length test keeps a
  // lone quote from counting as its own pair and stops size() - 2 from wrapping round.
  while (name.size() > 1 && (name.front() == L'"' || name.front() == L'\'') && name.back() == name.front()) {
    name = trim(name.substr(1, name.size() - 2));
  }
  // The same limit as the name box's own, for text that reaches this function another way.
  if (name.size() > 60) name.resize(60);
  return name;
}

// Gives a folder one spelling: "D:/Dev/build", with or without quotes, becomes D:\Dev\build\.
// Empty text stays empty and does not become a lone backslash.
std::wstring normaliseFolderText(const std::wstring& text) {
  std::wstring path = trim(text);
  if (path.size() > 1 && path.front() == L'"' && path.back() == L'"') path = trim(path.substr(1, path.size() - 2));
  std::replace(path.begin(), path.end(), L'/', L'\\');
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

bool hasWildcard(const std::wstring& text) { return text.find(L'*') != std::wstring::npos; }

std::wstring folderPatternProblem(const std::wstring& text) {
  const std::size_t star = text.find(L'*');
  const std::wstring prefix = star == std::wstring::npos ? text : text.substr(0, star);
  const bool driveFolder = prefix.size() >= 3 && iswalpha(prefix[0]) && prefix[1] == L':' && prefix[2] == L'\\';
  bool share = false;
  if (prefix.size() > 2 && prefix[0] == L'\\' && prefix[1] == L'\\') {
    const std::size_t serverEnd = prefix.find(L'\\', 2);
    if (serverEnd != std::wstring::npos && serverEnd > 2) {
      const std::size_t shareEnd = prefix.find(L'\\', serverEnd + 1);
      share = shareEnd != std::wstring::npos && shareEnd > serverEnd + 1;
    }
  }
  if (driveFolder || share) return {};
  if (star == 0) {
    return L"Not taken: \u201C*\u201D first would cover every folder, and nothing would be recorded. Start with a "
           L"drive: D:\\Dev\\*\\build\\";
  }
  return L"Not taken: a folder starts with a drive or a share, like D:\\Dev\\*\\build\\ or \\\\server\\share\\";
}

// Returns the chosen paths, or none on cancel or failure. Interface pointers are raw here, so each
// path through the function has to release what it obtained.
std::vector<std::wstring> pickFolders(View::Impl& owner, HWND window, const std::wstring& startFolder, bool several) {
  const std::wstring title = several ? L"Folders not to record" : L"Folder not to record";
  if (owner.chooser.folders) return owner.chooser.folders(title);
  std::vector<std::wstring> picked;
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) return picked;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // FOS_FORCEFILESYSTEM limits the choice to items with a real path, which the SIGDN_FILESYSPATH
  // request below depends on.
  options |= FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | (several ? static_cast<FILEOPENDIALOGOPTIONS>(FOS_ALLOWMULTISELECT) : 0u);
  dialog->SetOptions(options);
  dialog->SetTitle(title.c_str());
  if (!startFolder.empty()) {
    IShellItem* start = nullptr;
    if (SUCCEEDED(SHCreateItemFromParsingName(startFolder.c_str(), nullptr, IID_PPV_ARGS(&start)))) {
      dialog->SetFolder(start);
      start->Release();
    }
  }
  IShellItemArray* items = nullptr;
  if (SUCCEEDED(dialog->Show(window)) && SUCCEEDED(dialog->GetResults(&items))) {
    DWORD count = 0;
    items->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      IShellItem* item = nullptr;
      // An item that cannot be read is skipped, and the other folders are still returned.
      if (FAILED(items->GetItemAt(i, &item))) continue;
      wchar_t* path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
        picked.emplace_back(path);
        // The path was allocated by the shell for the caller, who frees it once it is copied.
        CoTaskMemFree(path);
      }
      item->Release();
    }
    items->Release();
  }
  dialog->Release();
  return picked;
}

// ---- Painters shared with the main window's palette ------------------------------------------------

void View::Impl::drawRadio(Canvas& canvas, const RECT& rect, const std::wstring& text, bool chosen, bool hot,
                           UINT state) {
  if (hot) canvas.fillRoundRect(rect, scalef(8), palette[pal::raised]);
  const float diameter = scalef(18);
  const float cx = rect.left + scalef(6) + diameter / 2;
  const float cy = (rect.top + rect.bottom) / 2.0f;
  if (chosen) {
    canvas.fillCircle(cx, cy, diameter / 2, palette[pal::accent]);
    canvas.fillCircle(cx, cy, scalef(3.5f), RGB(255, 255, 255));
  } else {
    canvas.fillCircle(cx, cy, diameter / 2, palette[pal::field]);
    // With the stroke centred on its path, radius 8.25 plus half of 1.5 is 9, so the ring ends
    // exactly at the edge of the 18-wide disc.
    canvas.strokeCircle(cx, cy, scalef(8.25f), scalef(1.5f), hot ? palette[pal::accent] : palette[pal::border]);
  }
  const int textLeft = static_cast<int>(cx + diameter / 2) + scale(8);
  canvas.drawText(text, RECT{textLeft, rect.top, rect.right - scale(4), rect.bottom}, 3, palette[pal::text],
                  textflag::middle | textflag::ellipsis);
  drawFocusRing(canvas, rect, state, scalef(8));
}

void View::Impl::drawSwitch(Canvas& canvas, const RECT& rect, bool on, bool hot, UINT state) {
  // The dialog's 50 by 28 switch leaves a pill of 46 by 24, so the radius of 12 rounds its ends
  // fully and the knob of radius 9 keeps 3 on each side.
  const RECT pill = insetRect(rect, scale(2), scale(2));
  const float cy = (pill.top + pill.bottom) / 2.0f;
  float cx = 0;
  if (on) {
    canvas.fillRoundRectGradient(pill, scalef(12), palette[pal::accent], palette[pal::accentSky], true);
    cx = pill.right - scalef(12);
  } else {
    const COLORREF fill = hot ? blendColor(palette[pal::border], palette[pal::text], 12) : palette[pal::border];
    canvas.fillRoundRect(pill, scalef(12), fill);
    cx = pill.left + scalef(12);
  }
  // A faint black disc one unit lower is the knob's shadow; it has to be drawn before the knob
  // covers it.
  canvas.fillCircle(cx, cy + scalef(1), scalef(9), RGB(0, 0, 0), 0.18f);
  canvas.fillCircle(cx, cy, scalef(9), RGB(255, 255, 255));
  drawFocusRing(canvas, rect, state, scalef(14));
}

void View::Impl::drawCheckChip(Canvas& canvas, const RECT& rect, const std::wstring& text, bool checked, bool hot,
                               UINT state) {
  const float radius = rectHeight(rect) / 2.0f;
  const RECT box = insetRect(rect, 1, 1);
  if (checked) {
    // The tint is stronger on a dark palette and under the mouse: 12 percent at rest in light
    // mode, 26 when hovered in dark mode.
    const int percent = (dark ? 18 : 12) + (hot ? 8 : 0);
    canvas.fillRoundRect(box, radius, blendColor(palette[pal::surface], palette[pal::accent], percent));
    canvas.strokeRoundRect(box, radius, palette[pal::accent], 1.0f, 0.45f);
  } else {
    canvas.fillRoundRect(box, radius, hot ? palette[pal::raised] : palette[pal::surface]);
    canvas.strokeRoundRect(box, radius, hot ? palette[pal::border] : palette[pal::hairline], 1.0f);
  }
  const int indicator = scale(14);
  const int textWidth = canvas.measureText(text, 2);
  const int group = indicator + scale(6) + textWidth;
  // Mark, gap and text are centred as one group. Text too wide for the chip starts at its left
  // edge and is cut with an ellipsis.
  const int left = rect.left + std::max(0, (rectWidth(rect) - group) / 2);
  const int middle = (rect.top + rect.bottom) / 2;
  // The bottom is the top plus the full size, not the middle plus half of it, so an odd size does
  // not lose a pixel to rounding.
  const RECT mark{left, middle - indicator / 2, left + indicator, middle - indicator / 2 + indicator};
  if (checked) {
    canvas.drawIcon(17, mark, palette[pal::accent], 2.6f);
  } else {
    canvas.strokeCircle((mark.left + mark.right) / 2.0f, middle, scalef(5.5f), 1.4f, palette[pal::border]);
  }
  canvas.drawText(text, RECT{mark.right + scale(6), rect.top, rect.right, rect.bottom}, 2,
                  checked ? palette[pal::accent] : palette[pal::secondaryText], textflag::middle | textflag::ellipsis);
  drawFocusRing(canvas, rect, state, radius);
}

// ---- Opening and the message loop ---------------------------------------------------------------

void ConfigDialog::show(View::Impl& owner) {
  // A static local runs the registration only once per process, as a second one under the same
  // name would fail.
  static const bool registered = [] {
    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = &ConfigDialog::wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;

  // The window keeps a pointer to this local object, so the window must be gone before this
  // function returns. The message loop below ensures that.
  ConfigDialog d;
  d.owner = &owner;
  // The client area is 640 by 688 at 96 dpi, for example 960 by 1032 at 144. The frame is added
  // around it, so the fixed layout in buildControls always fits.
  RECT size{0, 0, MulDiv(640, owner.dpi, 96), MulDiv(688, owner.dpi, 96)};
  AdjustWindowRectExForDpi(&size, WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME, static_cast<UINT>(owner.dpi));
  const int width = rectWidth(size);
  const int height = rectHeight(size);
  RECT ownerRect{};
  GetWindowRect(owner.window, &ownerRect);
  MONITORINFO monitor{sizeof(monitor)};
  GetMonitorInfoW(MonitorFromWindow(owner.window, MONITOR_DEFAULTTONEAREST), &monitor);
  const int left = ownerRect.left + (rectWidth(ownerRect) - width) / 2;
  int top = ownerRect.top + (rectHeight(ownerRect) - height) / 3;
  // The bottom limit is applied first and the top limit last. If the dialog is taller than the
  // work area, its title bar stays on screen and the lower end runs over.
  top = std::max(std::min(top, static_cast<int>(monitor.rcWork.bottom) - height), static_cast<int>(monitor.rcWork.top));

  // Dropped folders arrive only from processes of this window's integrity or above: the message
  // filter stays as it is, so a program running without elevation cannot feed drops to an elevated
  // window. Folders are still added with "Add".
  d.hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_ACCEPTFILES, kClassName, L"Files settings",
                           WS_POPUP | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU, left, top, width, height,
                           owner.window, nullptr, GetModuleHandleW(nullptr), &d);
  if (!d.hwnd) return;
  const BOOL darkMode = owner.dark ? TRUE : FALSE;
  DwmSetWindowAttribute(d.hwnd, 20, &darkMode, sizeof(darkMode));

  // The controls are made while the window is still hidden, so it appears complete.
  d.buildControls();
  // This is what makes the dialog modal: the main window still paints but takes no mouse or
  // keyboard input.
  EnableWindow(owner.window, FALSE);
  ShowWindow(d.hwnd, SW_SHOW);
  if (owner.chooser.modalWindow) owner.chooser.modalWindow(d.hwnd);

  MSG message;
  // Save, Cancel and the close box all destroy the window, and that alone ends the loop.
  while (IsWindow(d.hwnd)) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      DestroyWindow(d.hwnd);
      // WM_QUIT was meant for the program's main loop and has been taken off the queue, so it is
      // posted again for that loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (got == -1) {
      DestroyWindow(d.hwnd);
      break;
    }
    // Enter and Escape are sorted out before IsDialogMessageW, which would turn them into OK and
    // Cancel for the whole dialog.
    if (message.message == WM_KEYDOWN && (message.wParam == VK_RETURN || message.wParam == VK_ESCAPE)) {
      if (message.hwnd == d.controlWindow(31)) {
        if (message.wParam == VK_RETURN) {
          d.commitName();
        } else {
          // Escape in the name box only leaves the naming; the dialog stays open.
          d.setNameMode(0);
        }
        continue;
      }
      HWND list = d.controlWindow(17);
      // While a folder's text is edited in the list, both keys belong to that small edit box,
      // where they accept or drop the edit.
      if (list && ListView_GetEditControl(list)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
        continue;
      }
      // Enter in the multi-line extension box saves, the same on every system: the dialog loop of
      // some systems gives a multi-line box's Enter to nobody.
      if (message.hwnd == d.controlWindow(13)) {
        SendMessageW(d.hwnd, WM_COMMAND, message.wParam == VK_RETURN ? IDOK : IDCANCEL, 0);
        continue;
      }
    }
    if (!IsDialogMessageW(d.hwnd, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // The list was created with LVS_SHAREIMAGELISTS and does not free its image list, so it is freed
  // here, after the window is gone. systemImages belongs to the shell and is left alone.
  if (d.rowImages) ImageList_Destroy(d.rowImages);
  EnableWindow(owner.window, TRUE);
  // The dialog was destroyed while its owner was still disabled, so Windows may have activated
  // some other window. This brings the owner back to the front.
  SetForegroundWindow(owner.window);
  // Set only by save(). Extension sets stored along the way do not count, as they do not change
  // what is recorded.
  if (!d.saved) return;
  if (owner.callbacks.filesSettingsChanged) owner.callbacks.filesSettingsChanged();
  logInfo(L"Files settings saved");
  owner.syncToolbar();
  owner.lastFilesSequence = ~0ull;
  owner.refreshPage(false);
}

// Scales the edges and not the width, so rectangles that share an edge in the design still share
// it after rounding. At 120 dpi, x 16 with width 608 runs from 20 to 780.
RECT ConfigDialog::scaledRect(int x, int y, int w, int h) const {
  const int dpi = owner->dpi;
  return RECT{MulDiv(x, dpi, 96), MulDiv(y, dpi, 96), MulDiv(x + w, dpi, 96), MulDiv(y + h, dpi, 96)};
}

// The type decides what is created: 3 is an edit box, 7 a list view and the rest owner-drawn
// buttons, which drawItem paints as push button (0, 1), radio (2), switch (4), chip (5) or
// dropdown (6). Positions are in 96-dpi units. If the window cannot be created, the entry is still
// stored with a null window.
ConfigDialog::Control& ConfigDialog::addControl(int id, int type, const std::wstring& text, int icon, int x, int y,
                                                int w, int h, bool onCard, DWORD extraStyle) {
  Control control;
  control.id = id;
  control.type = type;
  control.icon = icon;
  control.onCard = onCard;
  control.frame = scaledRect(x, y, w, h);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // For a child window the menu argument carries the control id, which comes back in WM_COMMAND
  // and WM_DRAWITEM.
  const HMENU menuId = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
  const RECT& f = control.frame;
  if (type == 3) {
    // The edit window is smaller than its frame. The dialog paints the rounded border in the space
    // between, so the system's own border is not needed.
    const RECT r{f.left + owner->scale(10), f.top + owner->scale(7), f.right - owner->scale(4), f.bottom - owner->scale(4)};
    control.window = CreateWindowExW(0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | extraStyle, r.left,
                                     r.top, rectWidth(r), rectHeight(r), hwnd, menuId, instance, nullptr);
  } else if (type == 7) {
    const RECT r{f.left + owner->scale(5), f.top + owner->scale(6), f.right - owner->scale(5), f.bottom - owner->scale(6)};
    control.window = CreateWindowExW(0, WC_LISTVIEWW, L"",
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS |
                                         LVS_SHAREIMAGELISTS | LVS_EDITLABELS | LVS_NOCOLUMNHEADER | extraStyle,
                                     r.left, r.top, rectWidth(r), rectHeight(r), hwnd, menuId, instance, nullptr);
  } else {
    control.text = text;
    // The button window gets no text of its own; drawItem takes it from the control entry, so a
    // change there needs only a repaint.
    control.window = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, f.left, f.top,
                                     rectWidth(f), rectHeight(f), hwnd, menuId, instance, nullptr);
    if (control.window) SetWindowSubclass(control.window, &ConfigDialog::buttonSubclassProc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  if (control.window) {
    SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(Canvas::instance().gdiFont(3)), FALSE);
    if (type == 3 || type == 7) applyControlTheme(control.window, owner->dark);
  }
  controls.push_back(std::move(control));
  return controls.back();
}

// Labels are not windows. They are kept as text and position, and paint draws them.
void ConfigDialog::addLabel(const std::wstring& text, int x, int y, int w, int h, int font, bool dim) {
  labels.push_back(Label{scaledRect(x, y, w, h), text, font, dim});
}

// Null for an unknown id. controlWindow passes that on, so a hotId of 0, meaning no button, gives
// no window.
ConfigDialog::Control* ConfigDialog::findControl(int id) {
  for (Control& control : controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

HWND ConfigDialog::controlWindow(int id) {
  const Control* control = findControl(id);
  return control ? control->window : nullptr;
}

void ConfigDialog::buildControls() {
  // Comes before the controls, since their fonts are taken from the canvas at its current scale.
  Canvas::instance().setDpi(owner->dpi);
  const Settings& s = owner->config->settings;
  // The order of the cards matters: paint writes its hints on cards 0 and 2 by index, and
  // onCommand repaints card 0 for the switch.
  cards.push_back(Card{scaledRect(16, 16, 608, 148), 41, L"Recording", 2});
  addControl(10, 4, L"", 0, 554, 31, 50, 28, true, 0);
  addLabel(L"Events", 36, 72, 76, 32, 2, false);
  const wchar_t* kinds[] = {L"Created", L"Written", L"Renamed", L"Deleted"};
  // Ids 21 to 24 follow the names and are read back in that order by writeSettings. The chips
  // start at 120, 232, 344 and 456.
  for (int i = 0; i < 4; ++i) addControl(21 + i, 5, kinds[i], 0, 120 + 112 * i, 72, 104, 32, true, 0);
  addLabel(L"Auto-clean", 36, 114, 76, 32, 2, false);
  addControl(27, 6, L"", 29, 120, 114, 150, 32, true, 0);
  addControl(28, 6, L"", 62, 278, 114, 150, 32, true, 0);
  addLabel(L"Whichever comes first.", 440, 114, 164, 32, 1, true);
  cards.push_back(Card{scaledRect(16, 176, 608, 218), 73, L"Extensions", 1});
  addControl(11, 2, L"All", 0, 388, 189, 70, 30, true, 0);
  addControl(12, 2, L"Only these", 0, 466, 189, 138, 30, true, 0);
  addControl(13, 3, joinWith(s.extensions, L" "), 0, 36, 232, 568, 56, true, ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL);
  addControl(14, 0, L"Executables & scripts", 11, 36, 298, 184, 34, true, 0);
  addControl(15, 0, L"Installers & drivers", 58, 228, 298, 184, 34, true, 0);
  addControl(16, 0, L"Documents & archives", 55, 420, 298, 184, 34, true, 0);
  addControl(29, 6, L"", 28, 36, 342, 426, 34, true, 0);
  // Shares its place with dropdown 29: the name box and button 32 cover the same strip, and
  // setNameMode shows one or the other.
  addControl(31, 3, L"", 0, 36, 342, 384, 34, true, ES_AUTOHSCROLL);
  addControl(32, 0, L"", 18, 428, 342, 34, 34, true, 0);
  addControl(30, 0, L"Save as set\u2026", 20, 470, 342, 134, 34, true, 0);
  cards.push_back(Card{scaledRect(16, 406, 608, 216), 15, L"Excluded folders", 4});
  addControl(18, 0, L"Add", 59, 322, 418, 84, 32, true, 0);
  addControl(19, 0, L"Edit", 75, 414, 418, 84, 32, true, 0);
  addControl(20, 0, L"Remove", 19, 506, 418, 98, 32, true, 0);
  addControl(17, 7, L"", 0, 36, 462, 568, 126, true, 0);
  statusRect = scaledRect(36, 594, 568, 20);
  footerRect = scaledRect(40, 636, 356, 36);
  addControl(25, 1, L"Save", 17, 416, 636, 100, 36, false, 0);
  addControl(26, 0, L"Cancel", 0, 524, 636, 100, 36, false, 0);

  // The set-name box: one line of its font, centred in its frame.
  if (Control* nameBox = findControl(31)) {
    // TRUE keeps the hint visible while the empty box has the focus, which is when it is needed,
    // as the box is focused whenever it opens.
    SendMessageW(nameBox->window, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Name for this list, then Enter"));
    SendMessageW(nameBox->window, EM_LIMITTEXT, 60, 0);
    // Used only if the font cannot be measured.
    int textHeight = owner->scale(18);
    if (HDC dc = GetDC(nameBox->window)) {
      SelectedObject font(dc, Canvas::instance().gdiFont(3));
      TEXTMETRICW metrics{};
      if (GetTextMetricsW(dc, &metrics)) textHeight = metrics.tmHeight;
      ReleaseDC(nameBox->window, dc);
    }
    const RECT& f = nameBox->frame;
    const int h = textHeight + owner->scale(2);
    // An edit box draws its single line at the top, so the window itself is made one line high and
    // centred. With a text height of 17 in a frame of 34, the box is 19 high and starts 7 below
    // the frame's top.
    SetWindowPos(nameBox->window, nullptr, f.left + owner->scale(10), (f.top + f.bottom - h) / 2,
                 rectWidth(f) - owner->scale(16), h, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(nameBox->window, SW_HIDE);
  }
  ShowWindow(controlWindow(32), SW_HIDE);
  selectedSet = matchingSet();
  checks.clear();
  // The control ids are the keys. 11 and 12 are the two halves of one choice, and setExtensionMode
  // keeps them opposite.
  checks[10] = s.recording;
  checks[11] = s.allExtensions;
  checks[12] = !s.allExtensions;
  checks[21] = s.recordCreated;
  checks[22] = s.recordWritten;
  checks[23] = s.recordRenamed;
  checks[24] = s.recordDeleted;
  EnableWindow(controlWindow(13), !s.allExtensions);
  ageIndex = choiceIndex(kAges, s.filesAutoCleanMinutes);
  rowsIndex = choiceIndex(kRows, s.filesAutoCleanRows);

  // The folder list.
  HWND list = controlWindow(17);
  // The rest only concerns the folder list, so without it the other controls still work.
  if (!list) return;
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT);
  SHFILEINFOW info{};
  systemImages = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(L"C:\\", 0, &info, sizeof(info), SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  // An image list without images, wanted for its size: a report list makes its rows at least as
  // high as its small images, here 32 units.
  rowImages = ImageList_Create(GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(owner->dpi)), owner->scale(32),
                               ILC_COLOR32, 0, 1);
  if (rowImages) ListView_SetImageList(list, rowImages, LVSIL_SMALL);
  ListView_SetBkColor(list, owner->palette[pal::field]);
  ListView_SetTextBkColor(list, owner->palette[pal::field]);
  ListView_SetTextColor(list, owner->palette[pal::text]);
  SetWindowSubclass(list, &ConfigDialog::listSubclassProc, 2, reinterpret_cast<DWORD_PTR>(this));
  RECT client{};
  GetClientRect(list, &client);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  // Room for the vertical scroll bar is left free from the start, so its appearance does not bring
  // a horizontal one with it.
  column.cx = rectWidth(client) - GetSystemMetricsForDpi(SM_CXVSCROLL, static_cast<UINT>(owner->dpi));
  ListView_InsertColumn(list, 0, &column);
  // Kind 0 is taken from the excluded folders and kind 1 from those not archived. A folder in both
  // lists is met first as kind 0 and stays only that, and the next save writes it so.
  for (int kind = 0; kind < 2; ++kind) {
    for (const std::wstring& entry : kind == 0 ? s.excluded : s.notArchived) {
      const std::wstring path = normaliseFolderText(entry);
      if (path.empty() || indexOfFolder(path) >= 0) continue;
      folders.push_back(FolderRow{path, kind});
    }
  }
  refillFolders({});
}

// ---- Small operations ---------------------------------------------------------------------------

int ConfigDialog::showMessage(const std::wstring& title, const std::wstring& text, const std::wstring& first,
                              const std::wstring& second, bool warning) {
  // Returns 1 for the first button and 0 for anything else, so callers compare with 1 and a closed
  // box counts as a refusal. The parent is this dialog, not the main window.
  DialogDesign design;
  design.title = title;
  design.text = text;
  design.okText = first;
  design.cancelText = second;
  design.danger = warning;
  design.icon = warning ? 43 : 14;
  design.iconColor = warning ? owner->palette[pal::danger] : owner->palette[pal::accent];
  return showDialog(hwnd, owner->palette, owner->dpi, design, nullptr, nullptr, owner->chooser.dialog) == 1 ? 1 : 0;
}

UINT ConfigDialog::trackMenu(HMENU menu, POINT at) {
  if (owner->chooser.menu) return owner->chooser.menu(menu, at);
  // TPM_RETURNCMD hands the id back, 0 on dismissal, and sends no WM_COMMAND. That matters because
  // menu ids 1 and 2 equal IDOK and IDCANCEL, which would save or close the dialog.
  return static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr));
}

bool ConfigDialog::isChecked(int id) const {
  const auto found = checks.find(id);
  // An id that was never set counts as off.
  return found != checks.end() && found->second;
}

// Keeps the two radio buttons opposite and the box enabled only when its list is used. The text
// stays in the box under "All", so switching back brings it into use again.
void ConfigDialog::setExtensionMode(bool onlyThese) {
  checks[11] = !onlyThese;
  checks[12] = onlyThese;
  EnableWindow(controlWindow(13), onlyThese ? TRUE : FALSE);
  InvalidateRect(controlWindow(11), nullptr, FALSE);
  InvalidateRect(controlWindow(12), nullptr, FALSE);
  // The frame's fill depends on whether the box is enabled and is painted by the dialog, so
  // repainting the box alone would leave the old colour around it.
  invalidateFrame(13);
}

// Splits the box's text anew on each call; no parsed copy is kept that could fall behind the
// typing.
std::vector<std::wstring> ConfigDialog::boxExtensions() { return splitExtensions(windowText(controlWindow(13))); }

void ConfigDialog::invalidateFrame(int id) {
  if (const Control* control = findControl(id)) {
    // Two pixels more on each side take in the border, whose line is centred on the frame's edge
    // and up to 1.6 wide.
    RECT r = insetRect(control->frame, -2, -2);
    InvalidateRect(hwnd, &r, FALSE);
  }
}

void ConfigDialog::autoCleanMenu(int id) {
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  const bool age = id == 27;
  const int count = age ? 9 : 10;
  const int current = age ? ageIndex : rowsIndex;
  for (int row = 0; row < count; ++row) {
    // The id is the row plus 1, so 0 stays free for a dismissed menu and the separator after "Off"
    // shifts nothing. Choosing "30 minutes" gives 3 and stores index 2.
    AppendMenuW(menu, MF_STRING | (row == current ? MF_CHECKED : 0), row + 1, age ? kAges[row].label : kRows[row].label);
    if (row == 0) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  const Control* control = findControl(id);
  POINT at{control->frame.left, control->frame.bottom + owner->scale(2)};
  ClientToScreen(hwnd, &at);
  const UINT chosen = trackMenu(menu, at);
  if (chosen < 1 || static_cast<int>(chosen) > count) return;
  (age ? ageIndex : rowsIndex) = static_cast<int>(chosen) - 1;
  // Only the dialog's index has changed; the setting itself follows in writeSettings.
  InvalidateRect(controlWindow(id), nullptr, FALSE);
}

// ---- Commands and saving --------------------------------------------------------------------------

void ConfigDialog::onCommand(int id, int code) {
  if (id == 13 && code == EN_CHANGE) {
    const int found = matchingSet();
    // Typing that no longer matches any set keeps the selection, which lets the dropdown show the
    // set's name with "edited" beside it. Typing that matches another set moves the selection
    // there.
    if (found >= 0) selectedSet = found;
    InvalidateRect(controlWindow(29), nullptr, FALSE);
    return;
  }
  if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
    invalidateFrame(id);
    return;
  }
  // Clicks have code 0, and so do the IDOK and IDCANCEL that the message loop and IsDialogMessageW
  // send.
  if (code != 0) return;
  switch (id) {
    case IDOK:
    case 25:
      save();
      return;
    case IDCANCEL:
    case 26:
      // Nothing was copied into the settings yet, so there is nothing to take back.
      DestroyWindow(hwnd);
      return;
    case 10: {
      checks[10] = !isChecked(10);
      InvalidateRect(controlWindow(10), nullptr, FALSE);
      // The card's "on" or "off" text is drawn by the dialog and not by the switch, so the card is
      // repainted as well.
      RECT card = cards[0].rect;
      InvalidateRect(hwnd, &card, FALSE);
      return;
    }
    case 11:
    case 12:
      setExtensionMode(id == 12);
      return;
    case 14:
    case 15:
    case 16:
      usePreset(id);
      return;
    case 18:
      addFolders(pickFolders(*owner, hwnd, L"", true), 0);
      return;
    case 19:
      editSelectedFolder();
      return;
    case 20:
      removeFolders(selectedUserRows());
      return;
    case 21:
    case 22:
    case 23:
    case 24:
      checks[id] = !isChecked(id);
      InvalidateRect(controlWindow(id), nullptr, FALSE);
      return;
    case 27:
    case 28:
      autoCleanMenu(id);
      return;
    case 29:
      setsMenu();
      return;
    case 30:
      // While a name is being typed this button confirms it, for a rename as well as for a new
      // set.
      if (nameMode != 0) {
        commitName();
      } else {
        beginNameEdit(1);
      }
      return;
    case 32:
      setNameMode(0);
      return;
    default:
      return;
  }
}

void ConfigDialog::save() {
  // A name still being typed is committed first, and a refusal stops the whole save. A name box
  // left empty is ignored, so it does not hold up the other settings.
  if (nameMode != 0 && !cleanSetName(windowText(controlWindow(31))).empty() && !commitName()) return;
  if (isChecked(12) && boxExtensions().empty()) {
    showMessage(L"No extensions yet",
                L"\u201COnly these\u201D is chosen, but the box is empty: no file would be recorded. Type some "
                L"extensions, pick a preset, or choose \u201CAll\u201D.",
                L"Close", L"", false);
    // The dialog may have been destroyed while the message was open, for instance when the program
    // was ending.
    if (IsWindow(hwnd)) SetFocus(controlWindow(13));
    return;
  }
  // After a failed save the dialog stays open with everything the user entered.
  if (!writeSettings()) return;
  // Set before the window goes, since show looks at it as soon as its loop ends.
  saved = true;
  DestroyWindow(hwnd);
}

bool ConfigDialog::writeSettings() {
  Settings& s = owner->config->settings;
  s.recording = isChecked(10);
  s.allExtensions = isChecked(11);
  s.extensions = boxExtensions();
  // Both lists are rebuilt from the rows, so a removed folder disappears and one whose kind has
  // changed moves to the other list.
  s.excluded.clear();
  s.notArchived.clear();
  for (const FolderRow& row : folders) (row.kind == 1 ? s.notArchived : s.excluded).push_back(row.path);
  s.recordCreated = isChecked(21);
  s.recordWritten = isChecked(22);
  s.recordRenamed = isChecked(23);
  s.recordDeleted = isChecked(24);
  // The indexes are held inside the tables before use: 0 to 8 for the ages and 0 to 9 for the row
  // counts.
  s.filesAutoCleanMinutes = kAges[std::clamp(ageIndex, 0, 8)].value;
  s.filesAutoCleanRows = kRows[std::clamp(rowsIndex, 0, 9)].value;
  // During this one save a failure is reported above this dialog. The earlier handler is put back
  // either way, as the new one refers to an object that ends with the dialog.
  auto previous = std::move(owner->saveFailureSink);
  owner->saveFailureSink = [this](const std::wstring& reason) {
    showMessage(L"Settings not saved",
                L"Corvantis could not save these settings, so they are not in force.\n\n" + reason, L"Close", L"",
                true);
  };
  const bool written = owner->saveSettings(false);
  owner->saveFailureSink = std::move(previous);
  return written;
}

// ---- Window procedure ----------------------------------------------------------------------------

LRESULT CALLBACK ConfigDialog::wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<ConfigDialog*>(create->lpCreateParams);
    // The handle is stored this early because CreateWindowExW has not returned yet, while messages
    // that need it already arrive.
    self->hwnd = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* self = reinterpret_cast<ConfigDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Some messages come before WM_NCCREATE or after WM_NCDESTROY, when no object is attached; they
  // get the default handling.
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_PAINT:
      self->paint();
      return 0;
    case WM_ERASEBKGND:
      // Claims that the background is erased. paint covers the whole client area in one copy, and
      // a separate erase would only flicker.
      return 1;
    case WM_DRAWITEM:
      self->drawItem(*reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
      return 1;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header->idFrom == 17) return self->onFolderListNotify(header);
      break;
    }
    case WM_CONTEXTMENU:
      if (reinterpret_cast<HWND>(wParam) == self->controlWindow(17)) {
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Coordinates of -1, -1 mean the menu was asked for with the keyboard, so there is no
        // mouse position to open it at.
        self->folderMenu(at, at.x == -1 && at.y == -1);
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      const HWND control = reinterpret_cast<HWND>(lParam);
      // A disabled edit box asks for its colours through WM_CTLCOLORSTATIC, so both messages come
      // here. The fill must equal the one paint uses for the frame, or the box would stand out
      // inside it.
      const bool enabled = IsWindowEnabled(control) != FALSE;
      const Palette& p = self->owner->palette;
      const COLORREF fill = enabled ? p[pal::field] : p[pal::raised];
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, enabled ? p[pal::text] : p[pal::mutedText]);
      SetBkColor(dc, fill);
      return reinterpret_cast<LRESULT>(self->owner->brushFor(fill));
    }
    case WM_DROPFILES:
      self->onDropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_APP + 1:
      // Rebuilds the list from a message of its own and not from within the code that asked for
      // it, then selects the path left in selectPath.
      self->refillFolders({self->selectPath});
      return 0;
    case WM_APP + 2: {
      const int row = self->reeditRow;
      // Cleared before use, so a second message of this kind does nothing. The row is checked
      // against the list, which may have changed since the message was posted.
      self->reeditRow = -1;
      HWND list = self->controlWindow(17);
      if (row >= 0 && row < static_cast<int>(self->folders.size()) && list) {
        SetFocus(list);
        if (HWND edit = ListView_EditLabel(list, row)) {
          // The editor opens with the row's stored text; this puts back what the user had typed,
          // selected for correction.
          SetWindowTextW(edit, self->reeditText.c_str());
          SendMessageW(edit, EM_SETSEL, 0, -1);
        }
      }
      return 0;
    }
    case WM_COMMAND:
      self->onCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Tracks which button is under the mouse, as owner-drawn buttons have no hover state of their own.
// hotId holds one id for the whole dialog, and drawItem reads it.
LRESULT CALLBACK ConfigDialog::buttonSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                  DWORD_PTR data) {
  auto* self = reinterpret_cast<ConfigDialog*>(data);
  const int id = GetDlgCtrlID(window);
  if (message == WM_MOUSEMOVE && self->hotId != id) {
    TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
    // A leave notice is sent once per request, so it is asked for again each time the mouse enters
    // a button.
    TrackMouseEvent(&track);
    if (HWND previous = self->controlWindow(self->hotId)) InvalidateRect(previous, nullptr, FALSE);
    self->hotId = id;
    InvalidateRect(window, nullptr, FALSE);
  } else if (message == WM_MOUSELEAVE && self->hotId == id) {
    // Clears the mark only if it is still this button's. When the mouse has gone straight to a
    // neighbour, a late leave notice must not remove the neighbour's highlight.
    self->hotId = 0;
    InvalidateRect(window, nullptr, FALSE);
  } else if (message == WM_NCDESTROY) {
    // A subclass has to be removed before its window is gone, and this is the last message the
    // window gets.
    RemoveWindowSubclass(window, &ConfigDialog::buttonSubclassProc, 1);
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

// ---- Painting -------------------------------------------------------------------------------------

void ConfigDialog::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  const int w = rectWidth(client);
  const int h = rectHeight(client);
  MemoryDc memory(CreateCompatibleDC(dc));
  void* bits = nullptr;
  // The picture is drawn in memory and copied in one step, which avoids flicker. An empty client
  // area gets no bitmap and leaves through the check below.
  GdiBitmap bitmap(w > 0 && h > 0 ? createDibSection(dc, w, h, &bits) : nullptr);
  if (!memory || !bitmap) {
    // EndPaint is needed on this way out too; otherwise the area would stay invalid and WM_PAINT
    // would come again without end.
    EndPaint(hwnd, &ps);
    return;
  }
  View::Impl& o = *owner;
  const Palette& p = o.palette;
  {
    // Declared after the bitmap and inside its own block, so the bitmap is deselected before it is
    // deleted.
    SelectedObject selected(memory.get(), bitmap.get());
    Canvas& canvas = Canvas::instance();
    canvas.setDpi(o.dpi);
    canvas.begin(memory.get(), client, POINT{0, 0});
    canvas.background = p[pal::windowBackground];
    canvas.fillRect(client, p[pal::windowBackground]);
    for (std::size_t i = 0; i < cards.size(); ++i) {
      std::wstring hint;
      if (i == 0) hint = isChecked(10) ? L"on" : L"off";
      if (i == 2) {
        const std::size_t n = folders.size();
        hint = n == 0 ? std::wstring(L"none of your own yet") : std::to_wstring(n) + (n == 1 ? L" folder" : L" folders");
      }
      o.paintInfoRow(canvas, cards[i].rect, cards[i].icon, cards[i].title, o.themeColor(cards[i].colour), hint, false);
    }
    canvas.background = p[pal::surface];
    const HWND focus = GetFocus();
    for (const Control& control : controls) {
      // Only edit boxes and the list have a frame painted here; the other types draw their own.
      // The hidden name box must be skipped, or its frame would show around the dropdown.
      if ((control.type != 3 && control.type != 7) || !IsWindowVisible(control.window)) continue;
      const bool enabled = IsWindowEnabled(control.window) != FALSE;
      // The edit box for a folder's text is a child of the list, so the list's frame stays marked
      // as focused during such an edit.
      const bool focused = focus && (focus == control.window || IsChild(control.window, focus));
      canvas.fillRoundRect(control.frame, o.scalef(10), enabled ? p[pal::field] : p[pal::raised]);
      canvas.strokeRoundRect(control.frame, o.scalef(10), focused ? p[pal::accent] : p[pal::border],
                             focused ? 1.6f : 1.0f);
    }
    for (const Label& label : labels) {
      canvas.drawText(label.text, label.rect, label.font, label.dim ? p[pal::mutedText] : p[pal::secondaryText],
                      textflag::middle | textflag::ellipsis);
    }
    // An error takes the place of the usage hint until statusError is empty again.
    if (!statusError.empty()) {
      canvas.drawText(statusError, statusRect, 1, p[pal::danger], textflag::middle | textflag::ellipsis);
    } else {
      canvas.drawText(L"Right-click for more  \u00B7  F2 edits (* = any folders)  \u00B7  Delete removes  \u00B7  drop "
                      L"folders here",
                      statusRect, 1, p[pal::mutedText], textflag::middle | textflag::ellipsis);
    }
    canvas.background = p[pal::windowBackground];
    const int middle = (footerRect.top + footerRect.bottom) / 2;
    canvas.drawIcon(14,
                    RECT{footerRect.left - o.scale(24), middle - o.scale(8), footerRect.left - o.scale(8),
                         middle + o.scale(8)},
                    p[pal::mutedText], 2.0f);
    canvas.drawText(o.files->kernelTracingActive()
                        ? L"Kernel tracing: shows which program wrote each file."
                        : L"Folder watch: run as administrator to see which program wrote each file.",
                    footerRect, 1, p[pal::mutedText], textflag::wrap | textflag::middle);
    canvas.end();
    BitBlt(dc, 0, 0, w, h, memory.get(), 0, 0, SRCCOPY);
  }
  EndPaint(hwnd, &ps);
}

void ConfigDialog::drawItem(const DRAWITEMSTRUCT& item) {
  const Control* control = findControl(static_cast<int>(item.CtlID));
  if (!control) return;
  View::Impl& o = *owner;
  RECT rect{};
  GetClientRect(item.hwndItem, &rect);
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(o.dpi);
  canvas.begin(item.hDC, rect, POINT{0, 0});
  // The corners outside a rounded button show this colour, so it has to match what lies behind it:
  // a card or the bare window.
  const COLORREF background = control->onCard ? o.palette[pal::surface] : o.palette[pal::windowBackground];
  canvas.background = background;
  canvas.fillRect(rect, background);
  const bool hot = hotId == control->id && (item.itemState & ODS_DISABLED) == 0;
  switch (control->type) {
    case 0:
    case 1: {
      // A temporary control of the main window's kind is filled in, so push buttons here are drawn
      // by the same code as those in the main window.
      View::Impl::Control button;
      button.id = control->id;
      button.look = control->type == 1 ? kLookPrimary : kLookSecondary;
      button.icon = control->icon;
      button.text = control->text;
      button.hovered = hot;
      button.background = background;
      o.drawItem(canvas, button, rect, item.itemState);
      break;
    }
    case 2:
      o.drawRadio(canvas, rect, control->text, isChecked(control->id), hot, item.itemState);
      break;
    case 4:
      o.drawSwitch(canvas, rect, isChecked(control->id), hot, item.itemState);
      break;
    case 5:
      o.drawCheckChip(canvas, rect, control->text, isChecked(control->id), hot, item.itemState);
      break;
    case 6:
      drawDropdown(canvas, *control, rect, item.itemState);
      break;
    default:
      break;
  }
  canvas.end();
}

void ConfigDialog::drawDropdown(Canvas& canvas, const Control& control, const RECT& rect, UINT state) {
  View::Impl& o = *owner;
  const Palette& p = o.palette;
  const bool hot = hotId == control.id && (state & ODS_DISABLED) == 0;
  std::wstring text;
  std::wstring second;
  bool active = false;
  if (control.id == 27) {
    text = kAges[std::clamp(ageIndex, 0, 8)].label;
    // Index 0 is "Off", shown in the muted colours; a limit in force gets the accent colour on its
    // icon.
    active = ageIndex != 0;
  } else if (control.id == 28) {
    text = kRows[std::clamp(rowsIndex, 0, 9)].label;
    active = rowsIndex != 0;
  } else {
    const auto& sets = o.config->settings.extensionSets;
    if (selectedSet >= 0 && selectedSet < static_cast<int>(sets.size())) {
      text = sets[selectedSet].name;
      active = true;
      // The box is compared at each repaint, which is why changes to it invalidate control 29.
      if (boxDiffersFromSet()) second = L"edited";
    } else {
      text = sets.empty() ? std::wstring(L"No saved sets yet") : L"Saved sets (" + std::to_wstring(sets.size()) + L")";
    }
  }
  const RECT box = insetRect(rect, 1, 1);
  canvas.fillRoundRect(box, o.scalef(9), hot ? p[pal::raised] : p[pal::field]);
  canvas.strokeRoundRect(box, o.scalef(9), hot ? p[pal::border] : p[pal::hairline], 1.0f);
  const int middle = (rect.top + rect.bottom) / 2;
  const int side = o.scale(15);
  canvas.drawIcon(control.icon,
                  RECT{rect.left + o.scale(10), middle - side / 2, rect.left + o.scale(10) + side, middle - side / 2 + side},
                  active ? p[pal::accent] : p[pal::mutedText], 2.0f);
  const int textLeft = rect.left + o.scale(33);
  const int chevronLeft = rect.right - o.scale(24);
  // The text gets its own width, but must end before the arrow. In the 150-wide dropdowns at 96
  // dpi that leaves 126 - 33 - 4 = 89, and longer text is cut with an ellipsis.
  const int mainWidth = std::min(canvas.measureText(text, 3), chevronLeft - textLeft - o.scale(4));
  canvas.drawText(text, RECT{textLeft, rect.top, textLeft + mainWidth, rect.bottom}, 3,
                  active ? p[pal::text] : p[pal::secondaryText], textflag::middle | textflag::ellipsis);
  if (!second.empty()) {
    canvas.drawText(second, RECT{textLeft + mainWidth + o.scale(10), rect.top, chevronLeft, rect.bottom}, 1,
                    p[pal::mutedText], textflag::middle | textflag::ellipsis);
  }
  canvas.drawIcon(27, RECT{chevronLeft, middle - o.scale(7), rect.right - o.scale(10), middle + o.scale(7)},
                  p[pal::mutedText], 2.0f);
  o.drawFocusRing(canvas, rect, state, o.scalef(9));
}

}  // namespace corvantis
