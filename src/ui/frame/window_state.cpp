// The window state record: construction, the registry of child controls with the factory that
// creates them, the operations that place them, the light and dark theme and the window procedure
// every control gets in front of its own.
#include <windows.h>
#include <commctrl.h>
#include <dwmapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "ui/frame/control_theme.h"
#include "ui/frame/cue_banner.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The procedure each control had before ours, and its window. The procedure is chained directly:
// the common controls' subclass asks the window's property list for every message, which under Wine
// is a round trip to the server, and a long list sends itself thousands of messages on a click.
// One table serves every thread, under a lock held only to look up or change an entry: a table of a
// thread's own would be destroyed as the thread ends, after this toolchain has freed its
// thread_local storage. It is never destroyed, so no window outlives it.
struct ControlHook {
  // Stays null in a default ControlHook, which is how controlProc recognises a window without an
  // entry.
  WNDPROC previous = nullptr;
  View::Impl* impl = nullptr;
};
// Guards the table below. The mutex is not recursive and controlProc locks it for every message,
// so a call that sends a message to a control must not be made while it is held.
std::mutex controlHooksMutex;
std::unordered_map<HWND, ControlHook>& controlHooks() {
  static auto* hooks = new std::unordered_map<HWND, ControlHook>();
  return *hooks;
}

// The mouse messages a tooltip control acts on when they are relayed to it; controlProc tests this
// before building the relayed message.
bool isMouseMessage(UINT message) {
  return message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
         message == WM_RBUTTONDOWN || message == WM_RBUTTONUP || message == WM_MBUTTONDOWN || message == WM_MBUTTONUP;
}

// Attribute numbers for DwmSetWindowAttribute, used in applyTheme.
constexpr DWORD kDwmDarkMode = 20;
constexpr DWORD kDwmCornerPreference = 33;
constexpr DWORD kDwmBorderColour = 34;
constexpr DWORD kDwmCaptionColour = 35;
constexpr DWORD kDwmTextColour = 36;

bool readsLightTheme() {
  DWORD value = 1;
  DWORD size = sizeof(value);
  // A missing or unreadable value counts as light, so the program does not turn dark on a Windows
  // without this setting.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return true;
  }
  return value != 0;
}

}  // namespace

// Positive distances shrink the rectangle on all four sides, negative ones enlarge it. Nothing
// stops it from turning inside out when it is smaller than twice the distance.
RECT insetRect(const RECT& rect, int dx, int dy) {
  return {rect.left + dx, rect.top + dy, rect.right - dx, rect.bottom - dy};
}

std::wstring formatMilliseconds(double milliseconds) {
  if (milliseconds < 0) return L"\u2014";
  wchar_t buffer[48];
  if (milliseconds < 10) {
    swprintf(buffer, 48, L"%.2f ms", milliseconds);
  } else if (milliseconds < 1000) {
    swprintf(buffer, 48, L"%.0f ms", milliseconds);
  } else {
    swprintf(buffer, 48, L"%.1f s", milliseconds / 1000.0);
  }
  return buffer;
}

std::wstring windowText(HWND window) {
  if (!window) return {};
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One character more than the length, because GetWindowTextW also writes the closing zero. The
  // resize then cuts the string to what was really copied, which can be less than the length
  // reported.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

// The view keeps only the addresses of the config, rules, engine and files and does not own them,
// so they must outlive it. The callbacks are moved in and belong to the view.
View::Impl::Impl(HWND window_, Config& config_, RuleStore& rules_, EngineApi& engine_, FilesApi& files_,
                 ViewCallbacks callbacks_)
    : window(window_),
      config(&config_),
      rules(&rules_),
      engine(&engine_),
      files(&files_),
      callbacks(std::move(callbacks_)) {
  palette.dark = 1;
  virusTotalStatus = VirusTotalStatus();
  engineStatus = EngineStatus();
}

View::Impl::~Impl() {
  // The hooks go first, so that a message reaching a control while the workers stop is not looked
  // up in a view that is being taken down.
  releaseControls();
  stopWorkers();
  if (rowImages) ImageList_Destroy(rowImages);
}

// The controls may outlive the view (their window is destroyed after it): each gets its own
// procedure back, so none calls into the ended view.
void View::Impl::releaseControls() {
  // The entries are collected and removed under the lock, and the window calls follow once it is
  // released.
  std::vector<std::pair<HWND, WNDPROC>> released;
  {
    std::lock_guard<std::mutex> lock(controlHooksMutex);
    for (auto it = controlHooks().begin(); it != controlHooks().end();) {
      if (it->second.impl == this) {
        released.emplace_back(it->first, it->second.previous);
        // erase returns the next entry, so the iterator is advanced by hand only when nothing was
        // removed.
        it = controlHooks().erase(it);
      } else {
        ++it;
      }
    }
  }
  const auto ours = reinterpret_cast<LONG_PTR>(&View::Impl::controlProc);
  for (const auto& [child, previous] : released) {
    // If something else has put its procedure on the control since, it is left alone: writing the
    // old one back would cut that other procedure off.
    if (GetWindowLongPtrW(child, GWLP_WNDPROC) == ours) {
      SetWindowLongPtrW(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    }
  }
}

// MulDiv rounds to the nearest pixel: 10 at 120 dpi is 12.5 and becomes 13. Scaled parts can
// therefore differ by a pixel from their scaled sum. scalef keeps the 12.5 for drawing calls that
// take fractions.
int View::Impl::scale(int length) const { return MulDiv(length, dpi, 96); }

float View::Impl::scalef(float length) const { return length * static_cast<float>(dpi) / 96.0f; }

// Creates the child window, puts controlProc in front of its procedure and fills a fresh record
// under the id. The id is also the child's dialog id, which is how controlProc finds the record
// again. WS_VISIBLE is not added here, and the 10 by 10 size is only a start until placeControl is
// called.
View::Impl::Control& View::Impl::createControl(int id, int type, int page_, const wchar_t* className, DWORD style,
                                               const std::wstring& text) {
  HWND child = CreateWindowExW(0, className, text.c_str(), style | WS_CHILD, 0, 0, 10, 10, window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (child) {
    {
      std::lock_guard<std::mutex> lock(controlHooksMutex);
      // The entry must exist before the procedure is swapped below, or the first message would
      // find no previous procedure and go to DefWindowProcW.
      controlHooks()[child] = ControlHook{reinterpret_cast<WNDPROC>(GetWindowLongPtrW(child, GWLP_WNDPROC)), this};
    }
    SetWindowLongPtrW(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&View::Impl::controlProc));
    // This already runs through controlProc, while the record below is not filled yet; controlProc
    // therefore has to cope with a control it cannot find.
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(Canvas::instance().gdiFont(3)), FALSE);
  }
  Control& control = controls[id];
  // Resets the record, so nothing is left over when an id is created again. It is filled even when
  // the window could not be created: window is then null, and callers test it before use.
  control = Control();
  control.id = id;
  control.type = type;
  control.look = kLookSecondary;
  control.window = child;
  control.page = page_;
  control.text = text;
  return control;
}

// BS_OWNERDRAW leaves the drawing to the view. The kPushButton type is what makes controlProc
// handle the erasing, the hand cursor and the hover state.
View::Impl::Control& View::Impl::createButton(int id, int page_, const std::wstring& text, int icon, int look,
                                              int tone) {
  Control& control = createControl(id, kPushButton, page_, L"BUTTON", BS_OWNERDRAW | WS_TABSTOP, text);
  control.icon = icon;
  control.look = look;
  control.tone = tone;
  return control;
}

View::Impl::Control& View::Impl::createCheckButton(int id, int page_, const std::wstring& text,
                                                   const std::wstring& detail, int icon, int tone) {
  // The window style is the same as a push button's, so Windows keeps no check state. It lives in
  // control.checked, which setChecked changes and onSwitchClick reads.
  Control& control = createControl(id, kCheckButton, page_, L"BUTTON", BS_OWNERDRAW | WS_TABSTOP, text);
  control.detail = detail;
  control.icon = icon;
  control.tone = tone;
  control.onCard = true;
  return control;
}

// One segment of a choice group. group is also the id of the combo box that holds the group's
// selection, and index is this segment's place in it; see selectInGroup.
View::Impl::Control& View::Impl::createTabButton(int id, int page_, int group, int index, const std::wstring& text,
                                                 int icon) {
  Control& control = createControl(id, kPushButton, page_, L"BUTTON", BS_OWNERDRAW | WS_TABSTOP, text);
  control.look = kLookSegment;
  control.tone = 0;
  control.group = group;
  control.index = index;
  control.icon = icon;
  return control;
}

View::Impl::Control& View::Impl::createCombo(int id, int page_, const std::vector<std::wstring>& choices) {
  // The combo box is never shown: it serves as the store for a group's selection, written by
  // selectInGroup and read by comboSelection. It starts at the first choice.
  Control& control = createControl(id, kNeverShown, page_, L"COMBOBOX", CBS_DROPDOWNLIST, L"");
  if (control.window) {
    for (const auto& choice : choices) SendMessageW(control.window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(choice.c_str()));
    SendMessageW(control.window, CB_SETCURSEL, 0, 0);
  }
  return control;
}

// With ownerData the list stores no rows and asks for each one when it draws it. Column widths are
// given for 96 dpi and scaled once, here.
HWND View::Impl::createList(int id, int page_, const std::vector<Column>& columns, bool ownerData) {
  DWORD style = LVS_REPORT | LVS_SHOWSELALWAYS | WS_TABSTOP;
  if (ownerData) style |= LVS_OWNERDATA;
  Control& control = createControl(id, kListView, page_, WC_LISTVIEWW, style, L"");
  HWND list = control.window;
  if (!list) return nullptr;
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_SUBITEMIMAGES | LVS_EX_DOUBLEBUFFER);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    // The structure wants a writable pointer because it also serves for reading columns; inserting
    // one only reads the text.
    column.pszText = const_cast<wchar_t*>(columns[i].title.c_str());
    column.cx = scale(columns[i].width);
    column.iSubItem = static_cast<int>(i);
    SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
  return list;
}

HWND View::Impl::createTree(int id, int page_) {
  Control& control =
      createControl(id, kTreeView, page_, WC_TREEVIEWW,
                    TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | TVS_INFOTIP | WS_TABSTOP, L"");
  if (control.window) {
    // The first value is the mask and the second the new bits, so other extended styles stay as
    // they are.
    SendMessageW(control.window, TVM_SETEXTENDEDSTYLE, TVS_EX_DOUBLEBUFFER, TVS_EX_DOUBLEBUFFER);
    SendMessageW(control.window, TVM_SETITEMHEIGHT, scale(24), 0);
  }
  return control.window;
}

// cues holds several wordings of the same hint with the longest first. placeText later hands them
// to fitCueBanner once the field has its width.
HWND View::Impl::createEdit(int id, int page_, DWORD extraStyle, std::vector<std::wstring> cues) {
  Control& control = createControl(id, kEditField, page_, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL | extraStyle, L"");
  control.cueForms = std::move(cues);
  // The longest form until the field is placed.
  if (control.window && !control.cueForms.empty()) {
    // TRUE keeps the hint visible while the empty field has the focus.
    SendMessageW(control.window, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(control.cueForms.front().c_str()));
  }
  return control.window;
}

void View::Impl::clearEditMargins() {
  for (auto& [id, control] : controls) {
    if (control.type == kEditField && control.window) {
      // One zero covers both margins, since the value holds the left and the right one in its two
      // halves. The space around the text comes from placeText instead.
      SendMessageW(control.window, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    }
  }
}

// The pointer leads to the record inside controls. Null means that no control was created under
// the id, which callers have to expect.
View::Impl::Control* View::Impl::findControl(int id) {
  auto found = controls.find(id);
  return found == controls.end() ? nullptr : &found->second;
}

HWND View::Impl::controlWindow(int id) {
  Control* control = findControl(id);
  return control ? control->window : nullptr;
}

// Moves the child only when its place or size really changes, so a layout can be run often without
// flicker. Sizes below 1 are raised to 1.
void View::Impl::placeControl(int id, int x, int y, int width, int height) {
  HWND child = controlWindow(id);
  if (!child) return;
  width = std::max(1, width);
  height = std::max(1, height);
  RECT current{};
  GetWindowRect(child, &current);
  // GetWindowRect answers in screen coordinates while x and y belong to the parent's client area.
  // The two points converted are the rectangle's corners.
  MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&current), 2);
  if (current.left == x && current.top == y && current.right - current.left == width &&
      current.bottom - current.top == height) {
    return;
  }
  // SWP_NOCOPYBITS drops the old picture instead of moving it along, so the control is drawn
  // afresh at its new place.
  SetWindowPos(child, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  InvalidateRect(child, nullptr, FALSE);
}

void View::Impl::placeText(int id, int x, int y, int width, int height) {
  Control* control = findControl(id);
  if (!control) return;
  // The frame is the whole field as it appears; the edit window is only one text line high and
  // sits centred inside it.
  control->frame = {x, y, x + width, y + height};
  Canvas& canvas = Canvas::instance();
  const int lineHeight = canvas.textHeight(L"Ag", 3, scale(200)) + 2;
  const bool search = id == 300 || id == 511 || id == 950 || id == 1047;
  // At 96 dpi, a field at x 100 that is 300 wide puts its edit window at 112 with a width of 278.
  // For the four search ids it starts at 138 and is 252 wide.
  const int left = scale(search ? 38 : 12);
  const int right = scale(10);
  placeControl(id, x + left, y + (height - lineHeight) / 2, std::max(1, width - left - right),
               std::max(1, lineHeight));
  // Done after placing, because the choice of hint depends on the width the window has now.
  if (control->type == kEditField && !control->cueForms.empty()) fitCueBanner(control->window, control->cueForms);
}

// CB_SETCURSEL sent by the program causes no selection notice to the parent, so the caller does
// the follow-up work itself. All segments are repainted, as the old choice changes its look along
// with the new one.
void View::Impl::selectInGroup(int group, int index) {
  if (HWND holder = controlWindow(group)) SendMessageW(holder, CB_SETCURSEL, index, 0);
  invalidateGroup(group);
}

void View::Impl::invalidateGroup(int group) {
  for (auto& [id, control] : controls) {
    if (control.look == kLookSegment && control.group == group && control.window) {
      InvalidateRect(control.window, nullptr, FALSE);
    }
  }
}

int View::Impl::comboSelection(int id) {
  HWND holder = controlWindow(id);
  if (!holder) return 0;
  // Gives -1 when the combo box has no selection, but 0 when there is no such control.
  return static_cast<int>(SendMessageW(holder, CB_GETCURSEL, 0, 0));
}

// Tones 1 to 6 are counted from violet and 7 to 10 from success, so tone 8 is the entry right
// after success. This relies on those palette entries staying together and in order. Tone 0 and
// everything else give the accent colour.
COLORREF View::Impl::themeColor(int tone) const {
  if (tone >= 1 && tone <= 6) return palette[pal::violet + tone - 1];
  if (tone >= 7 && tone <= 10) return palette[pal::success + tone - 7];
  return palette[pal::accent];
}

// Brushes are made once per colour and belong to the cache: callers must not delete them, nor keep
// them past applyTheme, which empties it. A brush that could not be created is not stored, so the
// next call tries again.
HBRUSH View::Impl::brushFor(COLORREF colour) {
  auto found = brushes.find(colour);
  if (found != brushes.end()) return found->second.get();
  GdiBrush brush(CreateSolidBrush(colour));
  if (!brush) return nullptr;
  return brushes.emplace(colour, std::move(brush)).first->second.get();
}

// In lists other than these, controlProc refuses to let the first column be resized.
bool View::Impl::hasVisibleFirstColumn(int listId) const {
  return listId == 603 || listId == 727 || listId == 1006 || listId == 1064 || listId == 1071;
}

void View::Impl::invalidateControl(int id, bool erase) {
  if (HWND child = controlWindow(id)) InvalidateRect(child, nullptr, erase ? TRUE : FALSE);
}

void View::Impl::setControlText(int id, const std::wstring& text) {
  Control* control = findControl(id);
  // Compares with the text last recorded, not with what the window holds, so text typed into a
  // field is not noticed here.
  if (!control || control->text == text) return;
  control->text = text;
  if (control->window) {
    SetWindowTextW(control->window, text.c_str());
    InvalidateRect(control->window, nullptr, FALSE);
  }
}

void View::Impl::setEnabled(int id, bool enabled) {
  HWND child = controlWindow(id);
  if (!child) return;
  // IsWindowEnabled may return any nonzero number, so it is turned into a bool before comparing.
  // Equal states cause no repaint.
  if ((IsWindowEnabled(child) != FALSE) != enabled) {
    EnableWindow(child, enabled ? TRUE : FALSE);
    InvalidateRect(child, nullptr, FALSE);
  }
}

// Changes only the record and the drawing; no setting is written and no callback runs.
void View::Impl::setChecked(int id, bool checked) {
  Control* control = findControl(id);
  if (!control || control->checked == checked) return;
  control->checked = checked;
  if (control->window) InvalidateRect(control->window, nullptr, FALSE);
}

void View::Impl::applyTheme() {
  const int theme = config->settings.theme;
  bool darkNow = false;
  // Theme 2 is dark and 0 follows the Windows setting; other values give light.
  if (theme == 2) {
    darkNow = true;
  } else if (theme == 0) {
    darkNow = !readsLightTheme();
  }
  dark = darkNow;
  palette = Palette(darkNow);
  // The brushes were made for the old palette. Clearing them here keeps the cache from growing
  // with each change of theme.
  brushes.clear();
  for (auto& [id, control] : controls) {
    if (!control.window) continue;
    // Only these types draw themselves and need the system's dark or light parts; the buttons are
    // drawn by the view from the palette.
    if (control.type == kListView || control.type == kTreeView || control.type == kEditField) {
      applyControlTheme(control.window, darkNow);
    }
    if (control.type == kListView) {
      // A list paints its background and the space behind its text separately, so both need the
      // same colour.
      ListView_SetBkColor(control.window, palette[pal::surface]);
      ListView_SetTextBkColor(control.window, palette[pal::surface]);
      ListView_SetTextColor(control.window, palette[pal::text]);
    } else if (control.type == kTreeView) {
      TreeView_SetBkColor(control.window, palette[pal::surface]);
      TreeView_SetTextColor(control.window, palette[pal::text]);
      TreeView_SetLineColor(control.window, palette[pal::border]);
    }
  }
  if (tooltips) SetWindowTheme(tooltips, darkNow ? L"DarkMode_Explorer" : L"Explorer", nullptr);
  // The result is not looked at: a Windows that does not know one of the attributes refuses it,
  // and the window keeps its usual look there.
  auto attribute = [this](DWORD name, DWORD value) { DwmSetWindowAttribute(window, name, &value, sizeof(value)); };
  attribute(kDwmDarkMode, darkNow ? 1 : 0);
  attribute(kDwmCaptionColour, palette[pal::navigation]);
  attribute(kDwmTextColour, palette[pal::text]);
  attribute(kDwmBorderColour, palette[pal::hairline]);
  attribute(kDwmCornerPreference, 2);
  if (aboutPanel) aboutPanel->setTheme(palette);
  layout();
  // The child windows are named explicitly, since the colours of every control change along with
  // those of the window.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Fields qualify only when they have a hint text, and push buttons only when they have an icon.
// Both the normal relay and the one for disabled controls ask here.
bool View::Impl::hasTooltip(const Control& control) {
  return control.type == kCheckButton || (control.type == kPushButton && control.icon != 0) ||
         (control.type == kEditField && !control.cueForms.empty());
}

void View::Impl::relayToDisabledControl(LPARAM point) {
  // A disabled control gets no mouse input and the tooltip finds no tool of its own there: the
  // window's tool takes the control's rectangle while the mouse is over it, so that the tooltip can
  // still say why the control is off.
  if (!tooltips) return;
  // The halves are read as signed numbers, because left of or above the client area the
  // coordinates are negative: 0xFFFB means -5, not 65531.
  POINT at{static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))};
  // Disabled children are deliberately not skipped, as they are the ones looked for.
  HWND child = ChildWindowFromPointEx(window, at, CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
  const Control* control =
      child && child != window && !IsWindowEnabled(child) ? findControl(GetDlgCtrlID(child)) : nullptr;
  // The id alone is not enough: the window under the mouse must be the very one recorded under it.
  if (control && (control->window != child || !hasTooltip(*control))) control = nullptr;
  const int id = control ? control->id : 0;
  // The tool's rectangle is changed only when the mouse reaches another control. Over no disabled
  // control the rectangle stays all zero, so the tool covers nothing.
  if (id != disabledTipControl) {
    disabledTipControl = id;
    TTTOOLINFOW info{};
    info.cbSize = sizeof(info);
    info.hwnd = window;
    info.uId = kDisabledTipId;
    if (control) {
      GetWindowRect(child, &info.rect);
      MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&info.rect), 2);
    }
    SendMessageW(tooltips, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&info));
  }
  // The move is relayed in the name of the parent window, which owns this tool and received the
  // mouse in place of the disabled child.
  MSG relayed{window, WM_MOUSEMOVE, 0, point, static_cast<DWORD>(GetMessageTime()), {}};
  GetCursorPos(&relayed.pt);
  SendMessageW(tooltips, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
}

// Runs in front of each control's own procedure: it relays the mouse to the tooltip, takes over
// what the owner-drawn buttons, fields and lists need, and hands the rest to the previous
// procedure.
LRESULT CALLBACK View::Impl::controlProc(HWND child, UINT message, WPARAM wParam, LPARAM lParam) {
  ControlHook hook;
  {
    // The entry is copied and the lock released before anything else runs, because the calls below
    // can send further messages that come back into this function.
    std::lock_guard<std::mutex> lock(controlHooksMutex);
    auto found = controlHooks().find(child);
    if (found != controlHooks().end()) {
      hook = found->second;
      // The window ends with this message and Windows may give its handle to another one later,
      // which must not find the old entry.
      if (message == WM_NCDESTROY) controlHooks().erase(found);
    }
  }
  if (hook.previous == nullptr) return DefWindowProcW(child, message, wParam, lParam);
  // The last message goes straight on; neither the view nor the control's record is touched any
  // more.
  if (message == WM_NCDESTROY) return CallWindowProcW(hook.previous, child, message, wParam, lParam);
  View::Impl* impl = hook.impl;
  Control* control = impl->findControl(GetDlgCtrlID(child));
  // The tooltip sees the mouse over its tools through us (in place of a subclass of its own).
  if (isMouseMessage(message) && impl->tooltips && control && hasTooltip(*control)) {
    MSG relayed{child, message, wParam, lParam, static_cast<DWORD>(GetMessageTime()), {}};
    GetCursorPos(&relayed.pt);
    SendMessageW(impl->tooltips, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
  }
  // False also when no record was found, so the cases below may use control once this is true.
  const bool ownerDrawn = control && (control->type == kPushButton || control->type == kCheckButton);
  switch (message) {
    case WM_SETTEXT:
      // A button paints itself at once when its text is set; an owner-drawn one is drawn with the
      // window's next paint instead, once, however often its text changed before.
      if (ownerDrawn) {
        const LRESULT result = DefWindowProcW(child, message, wParam, lParam);
        InvalidateRect(child, nullptr, FALSE);
        return result;
      }
      break;
    case WM_ERASEBKGND:
      if (ownerDrawn) {
        RECT client;
        GetClientRect(child, &client);
        const HDC dc = reinterpret_cast<HDC>(wParam);
        const WindowRegionClip clip(child, dc);
        FillRect(dc, &client, impl->brushFor(control->background));
        // A nonzero answer tells Windows that the background is done.
        return 1;
      }
      break;
    case WM_SETCURSOR:
      if (ownerDrawn && IsWindowEnabled(child)) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        // TRUE ends the handling, so the button's own procedure cannot set the arrow again.
        // Disabled buttons fall through and keep the usual cursor.
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE:
      if (ownerDrawn) {
        if (!control->hovered) {
          control->hovered = true;
          InvalidateRect(child, nullptr, FALSE);
        }
        // Windows reports the leaving once per request, so it is asked for again with each move.
        // Without it the button would stay drawn as hovered.
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, child, 0};
        TrackMouseEvent(&track);
      }
      break;
    case WM_MOUSELEAVE:
      if (ownerDrawn && control->hovered) {
        control->hovered = false;
        InvalidateRect(child, nullptr, FALSE);
      }
      break;
    case WM_KEYDOWN:
      // A negative key state means the key is held down. 0 and -1 select the whole text, and
      // returning 0 keeps the key from the field's own procedure.
      if (control && control->type == kEditField && wParam == 'A' && GetKeyState(VK_CONTROL) < 0) {
        SendMessageW(child, EM_SETSEL, 0, -1);
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
      // A list is the parent of the field it opens for editing a label, so that field's colour
      // request arrives here. The text background and the returned brush have to be the same
      // colour; the brush remains in the cache.
      if (control && control->type == kListView) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, impl->palette[pal::text]);
        SetBkColor(dc, impl->palette[pal::field]);
        return reinterpret_cast<LRESULT>(impl->brushFor(impl->palette[pal::field]));
      }
      break;
    case WM_NOTIFY:
      if (control && control->type == kListView) {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        // The header is a child of the list and sends its notices there, so they can be caught
        // only in the list's procedure and not in the main window's.
        if (header->hwndFrom == ListView_GetHeader(child)) {
          if (header->code == NM_CUSTOMDRAW) {
            return impl->onHeaderCustomDraw(reinterpret_cast<NMCUSTOMDRAW*>(lParam));
          }
          // TRUE refuses the start of a drag. The double click on the divider is stopped as well,
          // since it would fit the column to its content. Both the wide and the narrow forms of
          // the notices are tested, as the header can send either.
          if ((header->code == HDN_BEGINTRACKW || header->code == HDN_BEGINTRACKA ||
               header->code == HDN_DIVIDERDBLCLICKW || header->code == HDN_DIVIDERDBLCLICKA) &&
              reinterpret_cast<NMHEADERW*>(lParam)->iItem == 0 && !impl->hasVisibleFirstColumn(control->id)) {
            return TRUE;
          }
        }
      }
      break;
    default:
      break;
  }
  return CallWindowProcW(hook.previous, child, message, wParam, lParam);
}

}  // namespace corvantis
