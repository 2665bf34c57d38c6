// The running-program picker of the Rules page: signed programs never show in Activity, so here
// the user picks running programs for the trust, suspend or ignore list. It runs its own modal loop
// on the UI thread; signatures are checked on a worker that shares only `CheckResults` with it.
#include <windows.h>
#include <commctrl.h>
#include <dwmapi.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include "core/text.h"
#include "ui/frame/control_theme.h"
#include "ui/picker/picker.h"

namespace corvantis {

namespace {

// Shows a modal window of running programs and turns the user's choice into a background rule job.
// pickRunningPrograms creates the window, has build fill it, runs a message loop until the window
// is gone and then starts the job. The filter, the list and the drawing code work through shown,
// which maps list items to rows, so an item number must go through shown before it is used on
// rows. The Picker is a local of pickRunningPrograms, and the window and button procedures hold
// plain pointers to it.
constexpr int kFilterId = 10;
constexpr int kListId = 11;
constexpr wchar_t kClassName[] = L"Corvantis.Programs";

// The id is also the command number that pickerWindowProc switches on, and syncButtons knows
// Cancel by its 16, so a changed id has to change there too.
struct ButtonDesign {
  int id;
  const wchar_t* text;
  int width;  // DIP
  int icon;
  bool primary;
};
// Right to left along the bottom.
constexpr ButtonDesign kButtons[] = {
    {16, L"Cancel", 96, 0, false},   {15, L"Ignore", 100, 21, false}, {14, L"Suspend", 112, 64, false},
    {13, L"Trust", 100, 7, false},   {12, L"Trust + whole tree", 188, 63, true},
};

// Null until WM_NCCREATE has stored the pointer, so the caller must test it.
Picker* pickerOf(HWND window) { return reinterpret_cast<Picker*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// Scales by the main window's dpi: at 144 dpi, 16 DIP become 24 pixels.
int px(const Picker& picker, int dip) { return MulDiv(dip, picker.impl->dpi, 96); }

// Each edge is scaled by itself, so boxes that share an edge in DIP share it in pixels too.
RECT dipRect(const Picker& picker, int left, int top, int right, int bottom) {
  return RECT{px(picker, left), px(picker, top), px(picker, right), px(picker, bottom)};
}

// The box is grown by 2 pixels on each side because the focus outline is stroked along its edge
// and would otherwise leave traces.
void invalidateBox(Picker& picker, const RECT& box) {
  RECT grown = insetRect(box, -2, -2);
  InvalidateRect(picker.window, &grown, FALSE);
}

// Rebuilds shown from the filter text. keepSelection is for new check results: the same programs
// stay selected although their item numbers may change, and the list does not scroll. After
// typing, the selection is dropped instead.
void applyPickerFilter(Picker& picker, bool keepSelection) {
  const std::wstring filter = toLower(trim(windowText(picker.filterEdit)));
  std::vector<std::size_t> keptRows;
  if (keepSelection) {
    // Item numbers become row numbers while shown still holds the old mapping; after the clear
    // below they could no longer be translated.
    for (int item : picker.selectedRows()) keptRows.push_back(picker.shown[static_cast<std::size_t>(item)]);
  }
  picker.shown.clear();
  for (std::size_t i = 0; i < picker.rows.size(); ++i) {
    const PickerRow& row = picker.rows[i];
    // The fields are joined with spaces and searched as one text, so a filter can also match
    // across the end of a name and the start of its path.
    if (filter.empty() ||
        toLower(row.name + L" " + row.path + L" " + row.checkText + L" " + row.ruleState).find(filter) != std::wstring::npos) {
      picker.shown.push_back(i);
    }
  }
  // The list keeps its selection by item number; left alone, it would pass to whatever programs
  // now stand at those places.
  ListView_SetItemState(picker.list, -1, 0, LVIS_SELECTED);
  ListView_SetItemCountEx(picker.list, static_cast<int>(picker.shown.size()), keepSelection ? LVSICF_NOSCROLL : 0);
  if (keepSelection) {
    // A selected row that the filter now hides has no item any more and loses its selection.
    for (std::size_t item = 0; item < picker.shown.size(); ++item) {
      if (std::find(keptRows.begin(), keptRows.end(), picker.shown[item]) != keptRows.end()) {
        ListView_SetItemState(picker.list, static_cast<int>(item), LVIS_SELECTED, LVIS_SELECTED);
      }
    }
  }
  InvalidateRect(picker.list, nullptr, FALSE);
  invalidateBox(picker, picker.cardRect);
  picker.syncButtons();
}

// Copies the paths out before the window and its list are destroyed, which also ends the modal
// loop; pickRunningPrograms then reads the chosen fields. With nothing selected the picker stays
// open.
void choosePickerList(Picker& picker, ListKind kind, bool tree) {
  picker.chosenPaths.clear();
  for (int item : picker.selectedRows()) picker.chosenPaths.push_back(picker.rows[picker.shown[static_cast<std::size_t>(item)]].path);
  if (picker.chosenPaths.empty()) return;
  picker.chosenKind = kind;
  picker.chosenTree = tree;
  picker.chosen = true;
  DestroyWindow(picker.window);
}

// Offers the same four choices as the buttons, after a double-click or Enter. TrackPopupMenu gives
// 0 when the menu is closed without a choice, which ends in the default case.
void pickerAddMenu(Picker& picker, POINT at) {
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, 1, L"Trust + whole tree (allow what it starts, never list it)");
  AppendMenuW(menu, MF_STRING, 2, L"Trust (add to trust list)");
  AppendMenuW(menu, MF_STRING, 3, L"Suspend list");
  AppendMenuW(menu, MF_STRING, 4, L"Ignore list");
  View::Impl& impl = *picker.impl;
  impl.setMenuIcon(menu, 1, L"shell32.dll", 18, false);
  impl.setMenuBitmap(menu, 2, 2);
  impl.setMenuBitmap(menu, 3, 1);
  impl.setMenuBitmap(menu, 4, 0);
  // Tests answer through the window's chooser, like every other popup menu.
  const UINT chosen = impl.chooser.menu ? impl.chooser.menu(menu, at)
                                        : static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x,
                                                                           at.y, 0, picker.window, nullptr));
  switch (chosen) {
    case 1: choosePickerList(picker, ListKind::Trust, true); break;
    case 2: choosePickerList(picker, ListKind::Trust, false); break;
    case 3: choosePickerList(picker, ListKind::Suspend, false); break;
    case 4: choosePickerList(picker, ListKind::Ignore, false); break;
    default: break;
  }
}

// One pill at the right edge, which then moves left past it.
void drawPickerChip(Picker& picker, Canvas& canvas, int& right, int middle, std::wstring text, COLORREF colour, int icon) {
  // A text of 40 characters becomes 33 plus the ellipsis, 34 in all, so that a long signer name
  // leaves room for the program.
  if (text.size() > 34) text = text.substr(0, 33) + L"\u2026";
  View::Impl& impl = *picker.impl;
  // The 40 DIP are 10 before the icon, 14 for it, 6 behind it and 10 after the text; without an
  // icon, 15 before and 10 after the text leave 5 spare.
  const int width = px(picker, icon ? 40 : 30) + canvas.measureText(text, 1);
  RECT pill{right - width, middle - px(picker, 11), right, middle + px(picker, 11)};
  canvas.fillRoundRect(pill, static_cast<float>(pill.bottom - pill.top) / 2, impl.tint(colour, impl.palette[pal::field]));
  int textLeft = pill.left + px(picker, 15);
  if (icon) {
    RECT iconRect{pill.left + px(picker, 10), middle - px(picker, 7), pill.left + px(picker, 24), middle + px(picker, 7)};
    canvas.drawIcon(icon, iconRect, colour, 1.6f);
    textLeft = iconRect.right + px(picker, 6);
  }
  canvas.drawText(text, RECT{textLeft, pill.top, pill.right - px(picker, 10), pill.bottom}, 1, colour,
                  textflag::middle | textflag::ellipsis);
  // The next chip, and at last the title and path, end at this new edge, 8 DIP left of the pill.
  right = pill.left - px(picker, 8);
}

// Draws a whole list row and returns CDRF_SKIPDEFAULT so that the list adds nothing of its own.
// The first call, for the list as a whole, must be answered with CDRF_NOTIFYITEMDRAW, or no calls
// for the rows would follow.
LRESULT drawPickerRow(Picker& picker, NMLVCUSTOMDRAW* draw) {
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  const auto item = static_cast<std::size_t>(draw->nmcd.dwItemSpec);
  // The filter changes shown a moment before the list learns its new count, so an item past the
  // end is possible and is passed over.
  if (draw->nmcd.dwDrawStage != CDDS_ITEMPREPAINT || item >= picker.shown.size()) return 0;
  View::Impl& impl = *picker.impl;
  const Palette& palette = impl.palette;
  const PickerRow& row = picker.rows[picker.shown[item]];
  RECT bounds{};
  ListView_GetItemRect(picker.list, static_cast<int>(item), &bounds, LVIR_BOUNDS);
  RECT client{};
  GetClientRect(picker.list, &client);
  // The height comes from the item but the width from the client area, because the column is
  // narrower by a scroll bar.
  RECT rect{client.left, bounds.top, client.right, bounds.bottom};
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(impl.dpi);
  canvas.begin(draw->nmcd.hdc, rect, POINT{0, 0});
  const COLORREF field = palette[pal::field];
  canvas.background = field;
  canvas.fillRect(rect, field);
  // The list is asked directly because CDIS_SELECTED is not reliable with LVS_SHOWSELALWAYS.
  const bool selected = ListView_GetItemState(picker.list, static_cast<int>(item), LVIS_SELECTED) != 0;
  const bool focused = GetFocus() == picker.list;
  // The field colour doubles as "no highlight". Selection wins over hover, and without the focus
  // it takes a neutral tint instead of the accent.
  COLORREF highlight = field;
  if (selected && focused) {
    highlight = blendColor(field, palette[pal::accent], impl.dark ? 18 : 12);
  } else if (selected) {
    highlight = blendColor(field, palette[pal::text], impl.dark ? 10 : 6);
  } else if (draw->nmcd.uItemState & CDIS_HOT) {
    highlight = blendColor(field, palette[pal::text], impl.dark ? 6 : 4);
  }
  if (highlight != field) {
    canvas.fillRoundRect(RECT{rect.left + px(picker, 3), rect.top + px(picker, 2), rect.right - px(picker, 3),
                              rect.bottom - px(picker, 2)},
                         impl.scalef(7), highlight);
  }
  const int middle = (rect.top + rect.bottom) / 2;
  // The row is laid out from the right: the check result, then the rule state. Each chip moves
  // this edge left, and the texts stop at it.
  int right = rect.right - px(picker, 10);
  if (!row.checked) {
    drawPickerChip(picker, canvas, right, middle, L"checking\u2026", palette[pal::mutedText], 0);
  } else if (row.isSigned) {
    drawPickerChip(picker, canvas, right, middle, row.checkText, palette[pal::success], 7);
  } else {
    drawPickerChip(picker, canvas, right, middle, row.checkText, palette[pal::warning], 43);
  }
  if (!row.ruleState.empty()) {
    // rfind at position 0 is a starts-with test, so "trusted · tree" counts as trusted, while
    // "blocked" and "suspend list" fall through to the danger colour. The words are those
    // fillPickerRows sets and must change with them.
    const COLORREF colour = row.ruleState.rfind(L"trusted", 0) == 0 ? palette[pal::success]
                            : row.ruleState == L"ignored"           ? palette[pal::mutedText]
                                                                    : palette[pal::danger];
    drawPickerChip(picker, canvas, right, middle, row.ruleState, colour, 0);
  }
  const int iconSize = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(impl.dpi));
  const int textLeft = rect.left + px(picker, 12) + iconSize + px(picker, 10);
  const std::wstring title = row.count >= 2 ? row.name + L"  \u00D7" + std::to_wstring(row.count) : row.name;
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  canvas.drawText(title, RECT{textLeft, rect.top + px(picker, 4), right, middle + px(picker, 1)}, 4, palette[pal::text],
                  oneLine);
  canvas.drawText(row.path, RECT{textLeft, middle, right, rect.bottom - px(picker, 4)}, 1, palette[pal::mutedText],
                  oneLine);
  canvas.end();
  // Drawn to the device context itself once the canvas has ended, so the icon lies on top of the
  // row's background.
  if (picker.systemIcons) {
    ImageList_Draw(picker.systemIcons, row.icon, draw->nmcd.hdc, rect.left + px(picker, 12), middle - iconSize / 2,
                   ILD_TRANSPARENT);
  }
  return CDRF_SKIPDEFAULT;
}

LRESULT onPickerListNotify(Picker& picker, NMHDR* header) {
  switch (header->code) {
    // Type-ahead: an owner-data list holds no texts, so it asks its parent. The search starts at
    // iStart and wraps round once; with 5 items and a start of 3 the order is 3, 4, 0, 1, 2. The
    // answer is -1 when no name begins with the typed text.
    case LVN_ODFINDITEMW: {
      auto* find = reinterpret_cast<NMLVFINDITEMW*>(header);
      if (!(find->lvfi.flags & (LVFI_STRING | LVFI_PARTIAL)) || !find->lvfi.psz || picker.shown.empty()) return -1;
      const std::wstring typed = toLower(find->lvfi.psz);
      const std::size_t count = picker.shown.size();
      // shown is not empty here, so the modulo cannot divide by zero.
      const std::size_t start = static_cast<std::size_t>(std::max(0, find->iStart)) % count;
      for (std::size_t n = 0; n < count; ++n) {
        const std::size_t item = (start + n) % count;
        if (toLower(picker.rows[picker.shown[item]].name).rfind(typed, 0) == 0) return static_cast<LRESULT>(item);
      }
      return -1;
    }
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
      const auto item = static_cast<std::size_t>(info->item.iItem);
      // drawPickerRow paints the rows, so this serves requests for the plain text; the name is cut
      // to the caller's buffer.
      if ((info->item.mask & LVIF_TEXT) && item < picker.shown.size() && info->item.pszText && info->item.cchTextMax > 0) {
        wcsncpy_s(info->item.pszText, static_cast<std::size_t>(info->item.cchTextMax),
                  picker.rows[picker.shown[item]].name.c_str(), _TRUNCATE);
      }
      return 0;
    }
    case LVN_KEYDOWN:
      if (reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey == 'A' && (GetKeyState(VK_CONTROL) & 0x8000)) {
        // Index -1 applies the state to all items, which here means the programs that pass the
        // filter.
        ListView_SetItemState(picker.list, -1, LVIS_SELECTED, LVIS_SELECTED);
      }
      return 0;
    // An owner-data list can report a range selected with Shift as one LVN_ODSTATECHANGED, so both
    // notifications are needed to keep the buttons right.
    case LVN_ITEMCHANGED:
    case LVN_ODSTATECHANGED:
      picker.syncButtons();
      return 0;
    case NM_CUSTOMDRAW:
      return drawPickerRow(picker, reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    case NM_SETFOCUS:
    case NM_KILLFOCUS:
      // Focus shows in two places: the outline, painted by the picker window, and the colour of
      // selected rows, painted in the list. Both need a repaint.
      invalidateBox(picker, picker.listBox);
      InvalidateRect(picker.list, nullptr, FALSE);
      return 0;
    case NM_DBLCLK:
      if (!picker.selectedRows().empty()) {
        POINT at{};
        GetCursorPos(&at);
        pickerAddMenu(picker, at);
      }
      return 0;
    default:
      return 0;
  }
}

// Paints the card, the two box outlines and the hint. The edit and the list are child windows
// inside their boxes, and WS_CLIPCHILDREN keeps the fill of the whole client area off them.
void paintPicker(Picker& picker) {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(picker.window, &paint);
  View::Impl& impl = *picker.impl;
  const Palette& palette = impl.palette;
  RECT client{};
  GetClientRect(picker.window, &client);
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(impl.dpi);
  canvas.begin(dc, client, POINT{0, 0});
  canvas.background = palette[pal::windowBackground];
  canvas.fillRect(client, palette[pal::windowBackground]);
  impl.paintInfoRow(canvas, picker.cardRect, 65, L"Running programs", impl.themeColor(10), picker.countText(), false);
  for (const auto& [box, control] : {std::pair{picker.filterBox, picker.filterEdit}, std::pair{picker.listBox, picker.list}}) {
    const bool focused = GetFocus() == control;
    canvas.fillRoundRect(box, impl.scalef(10), palette[pal::field]);
    canvas.strokeRoundRect(box, impl.scalef(10), focused ? palette[pal::accent] : palette[pal::hairline],
                           focused ? impl.scalef(1.6f) : 1.0f);
  }
  canvas.drawText(L"Signed programs never show in Activity: pick them here (Ctrl and Shift pick several). Trust + whole "
                  L"tree: whatever it starts runs, shown in Activity as \u201Callowed by\u201D, and is never listed.",
                  picker.hintRect, 1, palette[pal::mutedText], textflag::wrap | textflag::middle);
  canvas.end();
  EndPaint(picker.window, &paint);
}

// Wraps the button in a temporary View::Impl::Control so that drawItem can paint it like a control
// of the main window. A disabled button is not drawn as hovered, even if the mouse was on it when
// it was disabled.
void drawPickerButton(Picker& picker, const DRAWITEMSTRUCT& item) {
  const PickerButton* button = nullptr;
  for (const PickerButton& b : picker.buttons) {
    if (b.id == static_cast<int>(item.CtlID)) button = &b;
  }
  if (!button) return;
  View::Impl& impl = *picker.impl;
  View::Impl::Control control;
  control.id = button->id;
  control.window = button->window;
  control.text = button->text;
  control.icon = button->icon;
  control.look = button->primary ? kLookPrimary : kLookSecondary;
  control.hovered = picker.hoverId == button->id && !(item.itemState & ODS_DISABLED);
  control.background = impl.palette[pal::windowBackground];
  RECT rect{};
  GetClientRect(item.hwndItem, &rect);
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(impl.dpi);
  canvas.begin(item.hDC, rect, POINT{0, 0});
  canvas.background = control.background;
  canvas.fillRect(rect, control.background);
  impl.drawItem(canvas, control, rect, item.itemState);
  canvas.end();
}

// Keeps hoverId, the id of the button under the mouse or 0, which drawPickerButton reads.
LRESULT CALLBACK pickerButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR subclassId,
                                  DWORD_PTR refData) {
  auto* picker = reinterpret_cast<Picker*>(refData);
  const int id = GetDlgCtrlID(button);
  switch (message) {
    case WM_MOUSEMOVE:
      if (picker->hoverId != id) {
        // A TME_LEAVE request is used up by the WM_MOUSELEAVE it brings, so it is made again each
        // time the mouse enters.
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
        // When the mouse goes straight to a neighbour, this message can come before the old
        // button's WM_MOUSELEAVE, so the old one is redrawn here; its late leave then fails the id
        // test and does not clear the new hover.
        if (HWND previous = GetDlgItem(picker->window, picker->hoverId)) InvalidateRect(previous, nullptr, FALSE);
        picker->hoverId = id;
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      if (picker->hoverId == id) {
        picker->hoverId = 0;
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_NCDESTROY:
      // A subclass procedure must be taken off before its window is gone; WM_NCDESTROY is the last
      // message that allows it.
      RemoveWindowSubclass(button, pickerButtonProc, subclassId);
      break;
    default:
      break;
  }
  return DefSubclassProc(button, message, wParam, lParam);
}

LRESULT CALLBACK pickerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The last argument of CreateWindowExW arrives here. Messages sent earlier, such as
  // WM_GETMINMAXINFO, find no Picker and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  Picker* picker = pickerOf(window);
  if (!picker) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header->idFrom == kListId) return onPickerListNotify(*picker, header);
      break;
    }
    case WM_PAINT:
      paintPicker(*picker);
      return 0;
    case WM_ERASEBKGND:
      // Reported as erased because paintPicker fills the client area itself; a separate erase
      // would flicker.
      return 1;
    case WM_DRAWITEM:
      drawPickerButton(*picker, *reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
      return 1;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, picker->impl->palette[pal::text]);
      SetBkColor(dc, picker->impl->palette[pal::field]);
      return reinterpret_cast<LRESULT>(picker->impl->brushFor(picker->impl->palette[pal::field]));
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      if (id == kFilterId && lParam) {
        if (code == EN_CHANGE) applyPickerFilter(*picker, false);
        if (code == EN_SETFOCUS || code == EN_KILLFOCUS) invalidateBox(*picker, picker->filterBox);
        return 0;
      }
      // Button clicks and the commands made by IsDialogMessageW carry code 0; other notifications,
      // such as a double-click on an owner-drawn button, end here.
      if (code != 0) return 0;
      switch (id) {
        // IsDialogMessageW turns Enter into IDOK and Esc into IDCANCEL. Enter does not choose a
        // list by itself: it opens the menu below the first selected row.
        case IDOK: {
          const std::vector<int> selected = picker->selectedRows();
          if (selected.empty()) return 0;
          RECT bounds{};
          ListView_GetItemRect(picker->list, selected.front(), &bounds, LVIR_BOUNDS);
          POINT at{bounds.left + px(*picker, 40), bounds.bottom};
          ClientToScreen(picker->list, &at);
          pickerAddMenu(*picker, at);
          return 0;
        }
        case IDCANCEL:
        case 16: DestroyWindow(window); return 0;
        case 12: choosePickerList(*picker, ListKind::Trust, true); return 0;
        case 13: choosePickerList(*picker, ListKind::Trust, false); return 0;
        case 14: choosePickerList(*picker, ListKind::Suspend, false); return 0;
        case 15: choosePickerList(*picker, ListKind::Ignore, false); return 0;
        default: return 0;
      }
    }
    case kPickerChecksMessage:
      if (picker->results) picker->applyCheckResults();
      // Without a filter the new texts cannot change which rows are shown, so a repaint is enough.
      if (trim(windowText(picker->filterEdit)).empty()) {
        InvalidateRect(picker->list, nullptr, FALSE);
      } else {
        // The check texts take part in the filter.
        applyPickerFilter(*picker, true);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Fills the window in an order that later steps rely on: the controls before applyPickerFilter,
// which reads the edit and updates the list and buttons, and the rows before the check, whose
// results refer to them by index. Positions are DIP in a client area of 780 by 620.
void build(Picker& picker) {
  View::Impl& impl = *picker.impl;
  picker.cardRect = dipRect(picker, 16, 16, 764, 548);
  picker.filterBox = dipRect(picker, 444, 26, 744, 60);
  picker.listBox = dipRect(picker, 36, 72, 744, 502);
  picker.hintRect = dipRect(picker, 36, 508, 744, 542);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HFONT font = Canvas::instance().gdiFont(3);
  Canvas::instance().setDpi(impl.dpi);
  // The edit has no border of its own: it is made one text line high and centred in the 34 DIP box
  // that paintPicker draws round it.
  const int editHeight = Canvas::instance().textHeight(L"Ag", 3, 1000) + px(picker, 2);
  const int editTop = (picker.filterBox.top + picker.filterBox.bottom - editHeight) / 2;
  picker.filterEdit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                                      picker.filterBox.left + px(picker, 10), editTop,
                                      picker.filterBox.right - px(picker, 8) - picker.filterBox.left - px(picker, 10),
                                      editHeight, picker.window, reinterpret_cast<HMENU>(kFilterId), instance, nullptr);
  SendMessageW(picker.filterEdit, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageW(picker.filterEdit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Filter by name, path or publisher"));
  const RECT listRect{picker.listBox.left + px(picker, 5), picker.listBox.top + px(picker, 6),
                      picker.listBox.right - px(picker, 5), picker.listBox.bottom - px(picker, 6)};
  // With LVS_OWNERDATA the list holds a count and asks for the rest by notification.
  // LVS_SHAREIMAGELISTS keeps it from destroying the image list, which the Picker's destructor
  // does.
  picker.list = CreateWindowExW(0, WC_LISTVIEWW, L"",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_NOCOLUMNHEADER |
                                    LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS,
                                listRect.left, listRect.top, listRect.right - listRect.left, listRect.bottom - listRect.top,
                                picker.window, reinterpret_cast<HMENU>(kListId), instance, nullptr);
  SendMessageW(picker.list, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  applyControlTheme(picker.filterEdit, impl.dark);
  applyControlTheme(picker.list, impl.dark);
  // Buttons start at the card's right edge: Cancel spans 668 to 764 DIP and, after a gap of 8,
  // Ignore spans 560 to 660.
  int right = px(picker, 764);
  for (const ButtonDesign& design : kButtons) {
    const int width = px(picker, design.width);
    HWND button = CreateWindowExW(0, L"BUTTON", design.text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW,
                                  right - width, px(picker, 566), width, px(picker, 36), picker.window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(design.id)), instance, nullptr);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SetWindowSubclass(button, pickerButtonProc, 1, reinterpret_cast<DWORD_PTR>(&picker));
    picker.buttons.push_back({design.id, button, design.text, design.icon, design.primary});
    right -= width + px(picker, 8);
  }
  ListView_SetExtendedListViewStyle(picker.list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  SHFILEINFOW info{};
  // With SHGFI_SYSICONINDEX the return value is the system image list, and the icon index in each
  // row is a position in it.
  picker.systemIcons = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(L"C:\\", 0, &info, sizeof(info), SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  const int iconWidth = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(impl.dpi));
  // A report list has no setting for its row height but makes room for its small images, so an
  // image list without images does the job.
  picker.rowHeightImages = ImageList_Create(iconWidth, px(picker, 46), ILC_COLOR32, 0, 1);
  ListView_SetImageList(picker.list, picker.rowHeightImages, LVSIL_SMALL);
  ListView_SetBkColor(picker.list, impl.palette[pal::field]);
  ListView_SetTextBkColor(picker.list, impl.palette[pal::field]);
  ListView_SetTextColor(picker.list, impl.palette[pal::text]);
  RECT listClient{};
  GetClientRect(picker.list, &listClient);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  // Room for a vertical scroll bar is left from the start, so that its appearance does not bring a
  // horizontal one with it.
  column.cx = listClient.right - GetSystemMetricsForDpi(SM_CXVSCROLL, static_cast<UINT>(impl.dpi));
  ListView_InsertColumn(picker.list, 0, &column);
  picker.rows = fillPickerRows(runningProgramPaths(), *impl.rules);
  applyPickerFilter(picker, false);
  picker.results = std::make_shared<CheckResults>();
  // Set before the worker starts: a null target means that the picker has closed, and the check
  // would end at its first program.
  picker.results->target = picker.window;
  std::vector<std::wstring> paths;
  // Same order as rows, since a result's row number is the index in this vector.
  for (const PickerRow& row : picker.rows) paths.push_back(row.path);
  // The worker may still be reading a file when the Picker is gone, so it gets a share of the
  // results and its own copy of the paths.
  impl.startWorker([results = picker.results, paths = std::move(paths)](std::stop_token stop) mutable {
    checkPickerSignatures(stop, std::move(results), std::move(paths));
  });
}

}  // namespace

Picker::~Picker() {
  if (rowHeightImages) ImageList_Destroy(rowHeightImages);
}

// Returns list items in ascending order, not indexes into rows. Items past the end of shown are
// dropped, so callers can look each one up there without a range check.
std::vector<int> Picker::selectedRows() const {
  std::vector<int> items;
  for (int i = ListView_GetNextItem(list, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(list, i, LVNI_SELECTED)) {
    if (static_cast<std::size_t>(i) < shown.size()) items.push_back(i);
  }
  return items;
}

void Picker::syncButtons() {
  const bool any = !selectedRows().empty();
  for (const PickerButton& button : buttons) {
    if (button.id == 16) continue;
    // This runs at each selection change, so a button is touched only when its state really
    // differs, which saves needless repaints.
    if ((IsWindowEnabled(button.window) != FALSE) != any) EnableWindow(button.window, any);
  }
}

// The modal loop asks this before IsDialogMessageW. With no rows shown it returns false and the
// key takes its usual way.
bool pickerLoopKey(Picker& picker, const MSG& message) {
  if (message.message != WM_KEYDOWN || message.hwnd != picker.filterEdit ||
      (message.wParam != VK_DOWN && message.wParam != VK_NEXT) || picker.shown.empty()) {
    return false;
  }
  SetFocus(picker.list);
  if (picker.selectedRows().empty()) {
    ListView_SetItemState(picker.list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  }
  return true;
}

std::wstring Picker::countText() const {
  const std::wstring all = std::to_wstring(rows.size());
  return shown.size() == rows.size() ? all + L" programs" : std::to_wstring(shown.size()) + L" of " + all + L" programs";
}

// Returns once the picker has closed; meanwhile the loop also dispatches messages for the thread's
// other windows, so the main window still paints.
void View::Impl::pickRunningPrograms() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW windowClass{sizeof(windowClass)};
    windowClass.lpfnWndProc = pickerWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kClassName;
    // A class that already exists is as good as a new one; after another failure, registration is
    // tried again at the next call.
    registered = RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    if (!registered) return;
  }
  Picker picker(*this);
  RECT frame{0, 0, scale(780), scale(620)};
  // The 780 by 620 DIP are the client area that build lays out; this adds the frame and the
  // caption.
  AdjustWindowRectExForDpi(&frame, WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME, static_cast<UINT>(dpi));
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT main{};
  GetWindowRect(window, &main);
  MONITORINFO monitor{sizeof(monitor)};
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const int x = main.left + ((main.right - main.left) - width) / 2;
  // A third of the spare height goes above: with a main window 900 high and a picker 660 high it
  // opens 80 below the main window's top.
  int y = main.top + ((main.bottom - main.top) - height) / 3;
  // The maximum is taken last, so on a screen lower than the picker the title bar stays in sight
  // and the bottom is cut off.
  y = std::max<int>(monitor.rcWork.top, std::min<int>(y, monitor.rcWork.bottom - height));
  picker.window = CreateWindowExW(WS_EX_DLGMODALFRAME, kClassName, L"Add a running program",
                                  WS_POPUP | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU, x, y, width, height, window,
                                  nullptr, GetModuleHandleW(nullptr), &picker);
  if (!picker.window) return;
  const BOOL darkTitle = dark ? TRUE : FALSE;
  DwmSetWindowAttribute(picker.window, 20 /* DWMWA_USE_IMMERSIVE_DARK_MODE */, &darkTitle, sizeof(darkTitle));
  build(picker);
  // Disabling the main window makes the picker modal; offerUpdate also sees this state and lets
  // its offer wait.
  EnableWindow(window, FALSE);
  ShowWindow(picker.window, SW_SHOW);
  SetFocus(picker.filterEdit);
  if (pickerDriver) pickerDriver(picker);
  MSG message{};
  while (IsWindow(picker.window)) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      DestroyWindow(picker.window);
      // This loop has swallowed the quit message, so it is posted again for the outer loop to end
      // as well.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (got == -1) break;
    if (pickerLoopKey(picker, message)) continue;
    if (!IsDialogMessageW(picker.window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (picker.results) {
    // The check thread stops at its next program and posts nothing more.
    std::lock_guard lock(picker.results->mutex);
    picker.results->target = nullptr;
  }
  // Enabled before it is brought to the front, because a disabled window cannot take the keyboard.
  EnableWindow(window, TRUE);
  SetForegroundWindow(window);
  // Started with the picker closed and the main window usable again, as the job may run for a
  // while.
  if (picker.chosen) addRulesInBackground(picker.chosenKind, picker.chosenPaths, picker.chosenTree, L"running program");
}

}  // namespace corvantis
