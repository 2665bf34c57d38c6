// The About and updates panel's window: three cards (the program and its maker, the update check
// with its one button, the licences), made when first shown, placed over the content area on page
// 8 and painted in the window's theme. The panel only shows the update state it is given and asks
// the window for every action.
#include <windows.h>
#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "core/shell.h"
#include "core/text.h"
#include "ui/frame/control_theme.h"
#include "ui/frame/licences.h"
#include "ui/view_impl.h"

namespace corvantis {

// Draws a scrolling panel of three cards and runs its update button, links and licence box. Free
// functions turn a PanelUpdateState into wording, colour and icon, and measuring and painting both
// call them, so the two agree. show stores colours, dpi and state before create makes the window;
// panelProc ties window and object together; layout fills parts and places the children; paint
// draws into those same rectangles. A new state runs syncButton, then layout, then a repaint.
// Actions leave through callbacks or openLink.
const wchar_t kMakerName[] = L"Olmarix";
const wchar_t kMakerDomain[] = L"olmarix.com";
const wchar_t kMakerSite[] = L"https://olmarix.com";
const wchar_t kSupportAddress[] = L"support@olmarix.com";
// The closing slash matters: isAllowedLink accepts whatever starts with this text, and the slash
// keeps the match from running on into a longer folder name.
const wchar_t kDownloadPage[] = L"https://olmarix.com/downloads/corvantis/";
const wchar_t kAboutDescription[] =
    L"Catches every new process as it starts and holds unsigned programs until you allow them.";

namespace {

constexpr wchar_t kPanelClass[] = L"Corvantis.AboutPanel";
// These ids are the keys of children and arrive in WM_COMMAND and WM_DRAWITEM. None may be 0,
// which in hotId means no button.
constexpr int kUpdateButton = 300;
constexpr int kSiteLink = 301;
constexpr int kMailLink = 302;
constexpr int kLicenceBox = 303;

std::wstring mailLink() { return std::wstring(L"mailto:") + kSupportAddress; }

// The object passed to CreateWindowExW arrives with WM_NCCREATE and is kept in the window's user
// data for the messages after it. A message that comes earlier finds no pointer and gets the
// default handling.
LRESULT CALLBACK panelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* panel = reinterpret_cast<AboutPanel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    panel = static_cast<AboutPanel*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(panel));
    // Set this early because handleMessage uses the member, and messages reach it before
    // CreateWindowExW has returned.
    if (panel) panel->window = window;
  }
  if (!panel) return DefWindowProcW(window, message, wParam, lParam);
  return panel->handleMessage(message, wParam, lParam);
}

// Shared by the three buttons: it adds the hand cursor and keeps hotId, which drawButton reads for
// the hover look. data is the panel given in createChild, so the panel must outlive its buttons.
LRESULT CALLBACK buttonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
  auto* panel = reinterpret_cast<AboutPanel*>(data);
  const int id = GetDlgCtrlID(button);
  switch (message) {
    case WM_SETCURSOR:
      if (IsWindowEnabled(button)) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_ERASEBKGND:
      // Claims the erase as done: drawButton fills the whole rectangle, and erasing before that
      // would flicker.
      return 1;
    case WM_MOUSEMOVE:
      // Runs on entering a button, not on every move over it. The button that was hot is repainted
      // too, or it would keep its highlight until its own leave message.
      if (panel->hotId != id) {
        const int previous = panel->hotId;
        panel->hotId = id;
        if (HWND old = panel->children.count(previous) ? panel->children[previous] : nullptr) {
          InvalidateRect(old, nullptr, FALSE);
        }
        // Windows sends WM_MOUSELEAVE once per request, so it is asked for again at each entry.
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      // The leave message can come after another button has become hot; clearing only its own id
      // keeps that one's highlight.
      if (panel->hotId == id) panel->hotId = 0;
      InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_NCDESTROY:
      // A subclass has to be taken off before its window is gone, and this is the last message the
      // window gets.
      RemoveWindowSubclass(button, buttonProc, 0);
      break;
    default:
      break;
  }
  return DefSubclassProc(button, message, wParam, lParam);
}

}  // namespace

// ---- What the panel shows --------------------------------------------------------------------------

UpdateButtonText updateButtonText(const PanelUpdateState& s) {
  // Each result is label, enabled, primary look and icon. States 1 to 4 are checking, available,
  // downloading and installing; any other value counts as idle.
  switch (s.update.state) {
    case 1:
      return {L"Checking\u2026", false, false, 4};
    case 2:
      // A copy in Program Files updates itself, but the button works only with administrator
      // rights. Any other copy is offered the setup, and only if the state brings a link.
      if (s.installedInProgramFiles) return {L"Update now", s.elevated, true, 58};
      return {L"Download setup", !s.update.link.empty(), true, 58};
    case 3:
      return {L"Downloading\u2026", false, false, 58};
    case 4:
      return {L"Installing\u2026", false, false, 58};
    default:
      // Checks being off goes before an earlier failure, since trying again would not help while
      // they are off.
      if (s.checksOff) return {L"Turn on in Settings", true, false, 13};
      if (s.update.failed) return {L"Try again", true, false, 4};
      return {L"Check for updates", true, false, 4};
  }
}

// The colour is an index into the palette and not a colour, so the same result suits either theme.
// ownVersion appears only where an update can be installed at once.
UpdateStatusText updateStatusText(const PanelUpdateState& s, const std::wstring& ownVersion) {
  const UpdateState& u = s.update;
  switch (u.state) {
    case 1:
      return {std::wstring(L"Checking ") + kMakerDomain + L" for a newer version\u2026", pal::accent, 29};
    case 2:
      // A failed attempt shows its message here while the button goes on offering the update.
      if (u.failed) return {u.message, pal::danger, 44};
      // Place of installation first, then rights: the same order as in updateButtonText, so text
      // and button tell the same story.
      if (!s.installedInProgramFiles) {
        return {L"Version " + u.version + L" is available. Install Corvantis with its setup to get updates.",
                pal::accent, 58};
      }
      if (s.elevated) {
        return {L"Version " + u.version + L" is available (you have " + ownVersion + L").", pal::accent, 58};
      }
      return {L"Version " + u.version + L" is available. Run Corvantis as administrator to install it.", pal::accent,
              58};
    case 3:
      // The clamp keeps the text in range: 130 reads as 100%.
      return {L"Downloading version " + u.version + L"\u2026  " + std::to_wstring(std::clamp(u.percent, 0, 100)) + L"%",
              pal::accent, 29};
    case 4:
      return {L"Installing version " + u.version + L". Corvantis closes and starts again by itself.", pal::accent, 29};
    default:
      // Idle wording goes by priority: checks off, failed, up to date, checked with another
      // result, never checked. The last two are told apart by an empty checkTime.
      if (s.checksOff) {
        return {L"Update checks are off: Corvantis never contacts the update server. Turn them on in Settings "
                L"\u203A General.",
                pal::secondaryText, 14};
      }
      if (u.failed) return {u.message, pal::danger, 44};
      if (!u.checkTime.empty() && u.upToDate) return {u.message, pal::success, 46};
      if (!u.checkTime.empty()) return {u.message, pal::secondaryText, 14};
      return {L"Not checked yet.", pal::secondaryText, 14};
  }
}

// Drops the first 11 characters, the date and the space after it: "YYYY-MM-DD HH:MM" leaves
// "HH:MM". A text under 12 characters stays whole, and an empty one gives an empty result, which
// makes paint leave the mark out.
std::wstring checkedText(const std::wstring& lastChecked) {
  if (lastChecked.empty()) return {};
  return L"Checked " + (lastChecked.size() >= 12 ? lastChecked.substr(11) : lastChecked);
}

// Turns YYYY-MM-DD into day, short month name and year, with no leading zero on the day. A text
// that fails one of the checks comes back unchanged, so the caller always has something to show.
std::wstring formatBuildDate(const std::wstring& date) {
  static const wchar_t* kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                       L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  if (date.size() != 10 || date[4] != L'-' || date[7] != L'-') return date;
  // The positions left out, 4 and 7, are the hyphens tested above.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < L'0' || date[i] > L'9') return date;
  }
  // The digits "0" and "9" make 9, and kMonths[8] is Sep.
  const int month = (date[5] - L'0') * 10 + (date[6] - L'0');
  const int day = (date[8] - L'0') * 10 + (date[9] - L'0');
  // The month must pass before it serves as an index. The day is held to 1 to 31 whatever the
  // month.
  if (month < 1 || month > 12 || day < 1 || day > 31) return date;
  return std::to_wstring(day) + L" " + kMonths[month - 1] + L" " + date.substr(0, 4);
}

// Undoes hard line breaks so that the edit box can wrap to its own width. Lines of a paragraph are
// joined by a space, and a run of blank lines becomes one empty line: "a", "b", blank, blank, "c"
// gives "a b", an empty line, "c".
std::wstring reflowLicence(const std::string& utf8) {
  std::wstring text;
  // Dropping the carriage returns makes CRLF and LF text split alike; the breaks written below
  // bring CRLF back, which the edit control needs.
  for (wchar_t ch : fromUtf8(utf8)) {
    if (ch != L'\r') text.push_back(ch);
  }
  std::wstring out;
  bool afterBreak = true;  // the previous piece was a paragraph break (or nothing yet)
  bool previousBlank = false;
  std::size_t start = 0;
  // Equality is allowed because start can stand at the very end after a final newline. That last
  // piece is empty and counts as blank, and the break below ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    const bool blank = line.find_first_not_of(L" \t") == std::wstring::npos;
    if (!blank) {
      // A space goes only between two lines of one paragraph, not before its first line.
      if (!afterBreak && !(out.size() > 0 && out.back() == L'\n')) out += L' ';
      out += line;
      afterBreak = false;
    } else if (!previousBlank) {
      // Only the first blank line of a run gets here; previousBlank holds back the others.
      out += L"\r\n\r\n";
      afterBreak = true;
    }
    previousBlank = blank;
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::wstring licenceBoxText(const std::wstring& buildYear) {
  // Without a year its space goes too, so no double gap is left before the name.
  std::wstring text = L"Corvantis \u00A9 " + (buildYear.empty() ? std::wstring() : buildYear + L" ") + kMakerName +
                      L". All rights reserved.\r\n\r\nThird-party licences\r\n\r\n";
  const std::string resource = licenceBytes();
  // A note takes the place of the third-party text if the resource gives nothing.
  if (resource.empty()) return text + L"(The licence text is embedded in Corvantis.exe.)";
  return text + reflowLicence(resource);
}

// openLink passes every address through here. The site and the mail link must match exactly; a
// download link, which comes with the update state, must start with the download page. The
// comparison is case-sensitive.
bool isAllowedLink(const std::wstring& address) {
  const std::wstring prefix = kDownloadPage;
  return address == kMakerSite || address == mailLink() ||
         (address.size() >= prefix.size() && address.compare(0, prefix.size(), prefix) == 0);
}

// ---- The panel's window ------------------------------------------------------------------------------

void AboutPanel::show(const Palette& palette, int newDpi, const PanelUpdateState& state) {
  // Stored first because create already needs them for the brush, the font and the button. With a
  // window in place only the fields change here; setTheme, setDpi and setUpdateState are what
  // refresh it.
  colors = palette;
  dpi = newDpi;
  update = state;
  if (!window) create();
}

void AboutPanel::create() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = panelProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kPanelClass;
    // A class that already exists is as good as a new one. After any other failure registered
    // stays false, and the next call tries again.
    registered = RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    if (!registered) return;
  }
  // The 10 by 10 size is only a start: place gives the real rectangle and shows the window.
  // WS_EX_CONTROLPARENT lets the Tab key reach the controls inside.
  CreateWindowExW(WS_EX_CONTROLPARENT, kPanelClass, L"About", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 10, 10, parent,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId)), GetModuleHandleW(nullptr), this);
  // panelProc has filled the member by now, so the return value is not needed.
  if (!window) return;
  licenceBrush.reset(CreateSolidBrush(colors[pal::field]));
  createChild(kUpdateButton, L"Check for updates");
  createChild(kSiteLink, kMakerDomain);
  createChild(kMailLink, kSupportAddress);
  // Read-only, so the text can be selected and scrolled but not changed.
  licenceBox = CreateWindowExW(0, L"EDIT", licenceBoxText(buildYear).c_str(),
                               WS_CHILD | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0,
                               10, 10, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kLicenceBox)),
                               GetModuleHandleW(nullptr), nullptr);
  if (licenceBox) {
    children[kLicenceBox] = licenceBox;
    // No inner margins: layout already insets the box within its painted frame.
    SendMessageW(licenceBox, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    // The canvas is shared and may stand at another dpi, so it is set before a font is asked for.
    Canvas::instance().setDpi(dpi);
    SendMessageW(licenceBox, WM_SETFONT, reinterpret_cast<WPARAM>(Canvas::instance().gdiFont(12)), FALSE);
  }
  applyEditTheme();
  // Replaces the starting label and enabled state with those of the current update state.
  syncButton();
}

// The button is owner-drawn, so its look comes from drawButton through WM_DRAWITEM. One that
// cannot be made is not entered in children, which is why the other methods test count before
// using an id.
HWND AboutPanel::createChild(int id, const std::wstring& text) {
  HWND button = CreateWindowExW(0, L"BUTTON", text.c_str(), WS_CHILD | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 10, 10, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (!button) return nullptr;
  SetWindowSubclass(button, buttonProc, 0, reinterpret_cast<DWORD_PTR>(this));
  children[id] = button;
  return button;
}

void AboutPanel::place(const RECT& rect, bool visible) {
  if (!window) return;
  // A changed size brings WM_SIZE, and with it layout, so nothing is arranged here.
  SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOZORDER | SWP_NOACTIVATE | (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

void AboutPanel::setTheme(const Palette& palette) {
  colors = palette;
  if (window) applyEditTheme();
}

// The window is left alone when the dpi is the same. Otherwise the box gets a font of the new
// size, and every part is measured again because all distances go through scale.
void AboutPanel::setDpi(int newDpi) {
  if (newDpi == dpi) return;
  dpi = newDpi;
  if (!window) return;
  if (licenceBox) {
    Canvas::instance().setDpi(dpi);
    SendMessageW(licenceBox, WM_SETFONT, reinterpret_cast<WPARAM>(Canvas::instance().gdiFont(12)), FALSE);
  }
  layout();
  // The children are included, since a button that keeps its size would not be sure to redraw
  // itself.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void AboutPanel::setUpdateState(const PanelUpdateState& state) {
  update = state;
  if (!window) return;
  // Label first, then layout: the new status text can change the height of its lines and so move
  // the button and the licence card.
  syncButton();
  layout();
  InvalidateRect(window, nullptr, FALSE);
}

void AboutPanel::applyEditTheme() {
  // The brush is what handleMessage returns for the box's background, so it has to be remade with
  // every change of colours.
  licenceBrush.reset(CreateSolidBrush(colors[pal::field]));
  applyControlTheme(licenceBox, colors.dark != 0);
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void AboutPanel::syncButton() {
  HWND button = children.count(kUpdateButton) ? children[kUpdateButton] : nullptr;
  if (!button) return;
  const UpdateButtonText b = updateButtonText(update);
  SetWindowTextW(button, b.label.c_str());
  // Focus moves before the button is disabled, because a disabled window that keeps it would leave
  // the keyboard with nowhere to go.
  if (!b.enabled && GetFocus() == button && children.count(kSiteLink)) SetFocus(children[kSiteLink]);
  EnableWindow(button, b.enabled);
  InvalidateRect(button, nullptr, FALSE);
}

// Works out every rectangle from client size, dpi, scroll and update state. In parts, 0 to 2 are
// the about card, logo and maker, 3 to 5 the updates card, status and progress bar, 6 and 7 the
// licence card and its frame, 8 the description. paint only reads them, so a change of text needs
// a layout before the repaint.
void AboutPanel::layout() {
  if (!window) return;
  RECT client{};
  GetClientRect(window, &client);
  const int W = client.right;
  const int B = client.bottom;
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(dpi);
  const int o = -scroll;  // every part moves up by the scroll
  // The description wraps; the links, the card and the cards below move down by its lines beyond one.
  const int textLeft = scale(78 + 16);
  // At least 1 wide, so a very narrow panel never asks for a zero or negative width.
  const int descriptionHeight = canvas.textHeight(kAboutDescription, 1, std::max(1, W - scale(6 + 20) - textLeft));
  parts[8] = {textLeft, o + scale(4 + 67), W - scale(26), o + scale(4 + 67) + std::max(descriptionHeight, scale(19))};
  // Only the height beyond one line of 19 units counts: a description 38 high moves everything
  // below it down by 19.
  const int extra = std::max(0, descriptionHeight - scale(19));
  parts[0] = {scale(6), o + scale(4), W - scale(6), o + scale(140) + extra};  // about card
  parts[1] = {scale(26), o + scale(26), scale(78), o + scale(78)};              // logo
  const int linksTop = o + scale(98) + extra;
  int x = textLeft;
  for (int id : {kSiteLink, kMailLink}) {
    const std::wstring text = id == kSiteLink ? kMakerDomain : kSupportAddress;
    // 20 units for the icon and its gap, then the text, then 4 to spare; drawButton starts its
    // text at the same 20.
    const int width = scale(20) + canvas.measureText(text, 1) + scale(4);
    if (children.count(id)) {
      SetWindowPos(children[id], nullptr, x, linksTop, width, scale(22), SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    }
    // x advances even if the button is missing, so the maker item keeps its place after both
    // links.
    x += width + scale(20);
  }
  parts[2] = {x, linksTop, W - scale(26), linksTop + scale(22)};  // maker item
  const int updatesTop = o + scale(156) + extra;
  const UpdateStatusText status = updateStatusText(update, versionText);
  // The 76 units are the margins of 26 on both sides plus 24 for the icon. The height stays
  // between 20 and 56 units, and paint ends a longer text in an ellipsis.
  const int statusHeight =
      std::clamp(canvas.textHeight(status.text, 1, W - scale(76)) + scale(4), scale(20), scale(56));
  parts[4] = {scale(26), updatesTop + scale(62), W - scale(26), updatesTop + scale(62) + statusHeight};
  int buttonTop = parts[4].bottom + scale(12);
  // Emptied each time, so the bar of a finished download does not stay behind.
  parts[5] = {};
  if (update.update.state == 3) {
    parts[5] = {scale(50), parts[4].bottom + scale(6), W - scale(26), parts[4].bottom + scale(12)};
    buttonTop = parts[5].bottom + scale(12);
  }
  const UpdateButtonText b = updateButtonText(update);
  // The 72 units are the icon's 16, the gap of 8 and 24 at either end; a short label still gets
  // 180.
  const int buttonWidth = std::max(scale(180), scale(72) + canvas.measureText(b.label, 4));
  if (children.count(kUpdateButton)) {
    SetWindowPos(children[kUpdateButton], nullptr, scale(26), buttonTop, buttonWidth, scale(36),
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  parts[3] = {scale(6), updatesTop, W - scale(6), buttonTop + scale(36) + scale(20)};  // updates card
  // The licence card takes the room left down to the bottom edge, but never less than its header
  // and a few lines of its box: where the panel is shorter than that, the page scrolls instead.
  const int licencesTop = parts[3].bottom + scale(16);
  // Of the 160 units 58 go to the header and 16 to the lower margin, which leaves 86 for the box's
  // frame.
  const int smallestBottom = licencesTop + scale(160);
  const int previousMax = scrollMax;
  // smallestBottom has moved up by scroll, so adding scroll back gives the full height wherever
  // the page stands. At 96 dpi, a full height of 700 in a panel of 600 gives 700 + 8 - 600 = 108.
  scrollMax = std::max(0, smallestBottom + scroll + scale(8) - B);
  // A panel that has grown can leave scroll too large. It is pulled back and everything is worked
  // out again, as each part depends on it; the second pass finds the same maximum and goes no
  // deeper.
  if (scroll > scrollMax) {
    scroll = scrollMax;
    layout();
    return;
  }
  if (scrollMax != previousMax) InvalidateRect(parent, nullptr, FALSE);  // the window draws the scroll bar
  // Spare height goes to the licence card, and so to its box.
  parts[6] = {scale(6), licencesTop, W - scale(6), std::max(B - scale(8), smallestBottom)};
  parts[7] = {scale(22), licencesTop + scale(58), W - scale(22), parts[6].bottom - scale(16)};  // licence box frame
  if (licenceBox) {
    const RECT& f = parts[7];
    SetWindowPos(licenceBox, nullptr, f.left + scale(12), f.top + scale(8), f.right - f.left - scale(24),
                 f.bottom - f.top - scale(16), SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
}

// Returns false if the page did not move, at either end or without a window, so the caller can
// tell whether the scroll was used. The children are moved by layout, and the painted parts follow
// with the repaint.
bool AboutPanel::scrollBy(int delta) {
  const int next = std::clamp(scroll + delta, 0, scrollMax);
  if (next == scroll || !window) return false;
  scroll = next;
  layout();
  InvalidateRect(window, nullptr, FALSE);
  return true;
}

namespace {

// right is where title and subtitle must end; beyond it they are cut with an ellipsis. The tile
// behind the icon is the surface colour with a little of the icon's own mixed in, more of it in
// the dark theme.
void cardHeader(Canvas& canvas, const Palette& colors, const RECT& card, int icon, COLORREF iconColour,
                const std::wstring& title, const std::wstring& subtitle, int right, int dpi) {
  auto s = [dpi](int v) { return MulDiv(v, dpi, 96); };
  const RECT tile{card.left + s(20), card.top + s(14), card.left + s(50), card.top + s(44)};
  canvas.fillRoundRect(tile, static_cast<float>(s(9)),
                       blendColor(colors[pal::surface], iconColour, colors.dark ? 18 : 12));
  canvas.drawIcon(icon, RECT{tile.left + s(7), tile.top + s(7), tile.right - s(7), tile.bottom - s(7)}, iconColour,
                  2.1f);
  const unsigned line = textflag::middle | textflag::ellipsis;
  canvas.drawText(title, RECT{tile.right + s(12), card.top + s(12), right, card.top + s(31)}, 5, colors[pal::text], line);
  canvas.drawText(subtitle, RECT{tile.right + s(12), card.top + s(31), right, card.top + s(47)}, 1,
                  colors[pal::mutedText], line);
}

// Returns the right edge of the drawn text, held to limit, so the caller can put the next item
// after it.
int iconText(Canvas& canvas, const Palette& colors, int icon, const std::wstring& text, int x, int centreY, int limit,
             COLORREF colour, int dpi) {
  auto s = [dpi](int v) { return MulDiv(v, dpi, 96); };
  canvas.drawIcon(icon, RECT{x, centreY - s(7), x + s(14), centreY + s(7)}, colour, 2.0f);
  const int right = std::min(limit, x + s(20) + canvas.measureText(text, 1));
  canvas.drawText(text, RECT{x + s(20), centreY - s(10), limit, centreY + s(10)}, 1, colour,
                  textflag::middle | textflag::ellipsis);
  (void)colors;
  return right;
}

}  // namespace

// Draws all but the child controls, which paint themselves. It changes no layout: the rectangles
// must already fit the current state. begin and end enclose the drawing.
void AboutPanel::paint(HDC dc) {
  RECT client{};
  GetClientRect(window, &client);
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(dpi);
  canvas.background = colors[pal::windowBackground];
  canvas.begin(dc, client, POINT{0, 0});
  canvas.fillRect(client, colors[pal::windowBackground]);
  for (int card : {0, 3, 6}) {
    canvas.drawShadow(parts[card], static_cast<float>(scale(14)), 3);
    canvas.fillRoundRectOutlined(parts[card], static_cast<float>(scale(14)), colors[pal::surface], colors[pal::hairline]);
  }
  const unsigned line = textflag::middle | textflag::ellipsis;
  // About card.
  const RECT& about = parts[0];
  canvas.fillRoundRectGradient(parts[1], static_cast<float>(scale(13)), colors[pal::accent], colors[pal::accentSky], true);
  canvas.drawIcon(7, RECT{parts[1].left + scale(11), parts[1].top + scale(11), parts[1].right - scale(11),
                          parts[1].bottom - scale(11)},
                  RGB(255, 255, 255), 2.2f);
  const int textLeft = parts[1].right + scale(16);
  canvas.drawText(L"Corvantis", RECT{textLeft, about.top + scale(16), about.right - scale(20), about.top + scale(44)}, 7,
                  colors[pal::text], line);
  // x is where the version text ends; the build date starts 20 units after it.
  int x = iconText(canvas, colors, 72, L"Version " + versionText, textLeft, about.top + scale(56), about.right - scale(20),
                   colors[pal::mutedText], dpi);
  if (!buildDate.empty()) {
    iconText(canvas, colors, 71, L"Built " + formatBuildDate(buildDate), x + scale(20), about.top + scale(56),
             about.right - scale(20), colors[pal::mutedText], dpi);
  }
  canvas.drawText(kAboutDescription, parts[8], 1, colors[pal::secondaryText], textflag::wrap);
  const std::wstring maker = buildYear.empty() ? std::wstring(kMakerName) : buildYear + L" " + kMakerName;
  iconText(canvas, colors, 74, maker, parts[2].left, (parts[2].top + parts[2].bottom) / 2, parts[2].right,
           colors[pal::mutedText], dpi);
  // Updates card.
  const RECT& updates = parts[3];
  int headerRight = updates.right - scale(20);
  const std::wstring checked = checkedText(update.update.checkTime);
  if (!checked.empty()) {
    const int width = scale(20) + canvas.measureText(checked, 1);
    const int left = updates.right - scale(20) - width;
    iconText(canvas, colors, 29, checked, left, updates.top + scale(29), updates.right - scale(20),
             colors[pal::mutedText], dpi);
    // The header has to stop short of the check time, or a long title would run into it.
    headerRight = left - scale(12);
  }
  cardHeader(canvas, colors, updates, 58, colors[pal::accentSky], L"Updates",
             std::wstring(L"New versions come from ") + kMakerDomain, headerRight, dpi);
  const UpdateStatusText status = updateStatusText(update, versionText);
  const RECT& s = parts[4];
  canvas.drawIcon(status.icon, RECT{s.left, s.top + scale(1), s.left + scale(16), s.top + scale(17)}, colors[status.colour],
                  2.0f);
  canvas.drawText(status.text, RECT{s.left + scale(24), s.top, s.right, s.bottom}, 1, colors[status.colour],
                  textflag::wrap | textflag::ellipsis);
  if (update.update.state == 3) {
    const RECT& track = parts[5];
    canvas.fillRoundRect(track, static_cast<float>(scale(3)), colors[pal::raised]);
    // Multiplying before dividing keeps the whole numbers useful: 400 wide at 45 percent gives
    // 180.
    const int filled = (track.right - track.left) * std::clamp(update.update.percent, 0, 100) / 100;
    // Two rounded ends of 3 units each need 6, so a smaller share leaves the track empty.
    if (filled > scale(6)) {
      canvas.fillRoundRectGradient(RECT{track.left, track.top, track.left + filled, track.bottom},
                                   static_cast<float>(scale(3)), colors[pal::accent], colors[pal::accentSky], false);
    }
  }
  // Licences card.
  cardHeader(canvas, colors, parts[6], 73, colors[pal::violet], L"Licence agreement",
             L"Copyright and third-party licences", parts[6].right - scale(20), dpi);
  canvas.fillRoundRectOutlined(parts[7], static_cast<float>(scale(10)), colors[pal::field], colors[pal::hairline]);
  canvas.end();
}

// Focus, pressed and disabled come from the item Windows passes in, hover from hotId, and the
// label from the update state.
void AboutPanel::drawButton(const DRAWITEMSTRUCT& item) {
  const int id = static_cast<int>(item.CtlID);
  RECT r = item.rcItem;
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(dpi);
  canvas.background = colors[pal::surface];
  canvas.begin(item.hDC, r, POINT{0, 0});
  canvas.fillRect(r, colors[pal::surface]);
  const bool hot = hotId == id;
  // Windows sets ODS_NOFOCUSRECT while keyboard cues are hidden, so no focus mark is drawn then.
  const bool focused = (item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT);
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  if (id == kSiteLink || id == kMailLink) {
    const std::wstring text = id == kSiteLink ? kMakerDomain : kSupportAddress;
    const COLORREF colour = hot ? colors[pal::accentSky] : colors[pal::accent];
    const int centre = (r.top + r.bottom) / 2;
    canvas.drawIcon(id == kSiteLink ? 8 : 70, RECT{r.left, centre - scale(7), r.left + scale(14), centre + scale(7)},
                    colour, 2.0f);
    canvas.drawText(text, RECT{r.left + scale(20), r.top, r.right, r.bottom}, 1, colour, textflag::middle);
    if (hot || focused) {
      const int width = canvas.measureText(text, 1);
      canvas.fillRect(RECT{r.left + scale(20), r.bottom - scale(3), r.left + scale(20) + width, r.bottom - scale(2)},
                      colour);
    }
  } else {
    const UpdateButtonText b = updateButtonText(update);
    const bool enabled = !(item.itemState & ODS_DISABLED);
    COLORREF ink = colors[pal::text];
    // A disabled primary button takes the plain look below with muted text, as "Update now" does
    // without administrator rights.
    if (b.primary && enabled) {
      COLORREF top = colors.dark ? RGB(0x7C, 0x5C, 0xF6) : RGB(0x6D, 0x5D, 0xF6);
      COLORREF bottom = colors.dark ? RGB(0x4F, 0x6D, 0xF5) : RGB(0x4F, 0x46, 0xE5);
      // Pressed is tested before hover, since a button being clicked is normally both.
      if (pressed) {
        top = blendColor(top, RGB(0, 0, 0), 12);
        bottom = blendColor(bottom, RGB(0, 0, 0), 12);
      } else if (hot) {
        top = blendColor(top, RGB(255, 255, 255), 10);
        bottom = blendColor(bottom, RGB(255, 255, 255), 10);
      }
      canvas.fillRoundRectGradient(r, static_cast<float>(scale(11)), top, bottom, true);
      ink = RGB(255, 255, 255);
    } else {
      COLORREF fill = hot ? colors[pal::raised] : colors[pal::surface];
      if (pressed) fill = blendColor(colors[pal::raised], colors[pal::text], 6);
      canvas.fillRoundRectOutlined(r, static_cast<float>(scale(11)), fill, hot ? colors[pal::border] : colors[pal::hairline]);
      if (!enabled) ink = colors[pal::mutedText];
    }
    const int labelWidth = canvas.measureText(b.label, 4);
    const int total = scale(16) + scale(8) + labelWidth;
    // Icon, gap and label are centred as one: in a button 200 wide a label of 96 makes 120, so the
    // icon starts at 40.
    const int left = (r.left + r.right - total) / 2;
    const int centre = (r.top + r.bottom) / 2;
    canvas.drawIcon(b.icon, RECT{left, centre - scale(8), left + scale(16), centre + scale(8)}, ink, 2.2f);
    canvas.drawText(b.label, RECT{left + scale(24), r.top, r.right, r.bottom}, 4, ink, textflag::middle);
    if (focused) {
      canvas.strokeRoundRect(RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, static_cast<float>(scale(10)),
                             colors[pal::accent], 1.5f);
    }
  }
  canvas.end();
}

void AboutPanel::openLink(const std::wstring& address) {
  if (isAllowedLink(address)) shellOpen(address);
}

// Follows the same conditions as updateButtonText, so the click does what the label says. In
// states 1, 3 and 4 no branch fits and a click does nothing. A callback that is not set is
// skipped.
void AboutPanel::onCommand(int id, int code) {
  if (code != BN_CLICKED) return;
  if (id == kUpdateButton) {
    if (update.update.state == 2) {
      if (!update.installedInProgramFiles) {
        openLink(update.update.link);
      } else if (update.elevated && callbacks.installUpdate) {
        callbacks.installUpdate();
      }
    } else if (update.update.state == 0 || update.update.state > 4) {
      if (update.checksOff) {
        if (callbacks.openSettings) callbacks.openSettings();
      } else if (callbacks.checkForUpdates) {
        callbacks.checkForUpdates();
      }
    }
  } else if (id == kSiteLink) {
    openLink(kMakerSite);
  } else if (id == kMailLink) {
    openLink(mailLink());
  }
}

LRESULT AboutPanel::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Kept aside because WM_NCDESTROY clears the member before DefWindowProcW gets its turn with the
  // handle.
  HWND self = window;
  switch (message) {
    case WM_SIZE:
      layout();
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      RECT client{};
      GetClientRect(window, &client);
      // An empty client area needs no bitmap, but BeginPaint and EndPaint still run, or Windows
      // would go on sending WM_PAINT.
      if (client.right > 0 && client.bottom > 0) {
        // Painted in memory and copied in one go, so no half-drawn panel shows. The objects go in
        // reverse order, so the selection ends before the bitmap and the DC are freed.
        MemoryDc memory(CreateCompatibleDC(dc));
        GdiBitmap bitmap(CreateCompatibleBitmap(dc, client.right, client.bottom));
        SelectedObject selected(memory.get(), bitmap.get());
        paint(memory.get());
        BitBlt(dc, 0, 0, client.right, client.bottom, memory.get(), 0, 0, SRCCOPY);
      }
      EndPaint(window, &ps);
      return 0;
    }
    case WM_DRAWITEM:
      drawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return 1;
    case WM_ERASEBKGND:
      // The copied bitmap covers the whole client area, so there is nothing to erase.
      return 1;
    case WM_COMMAND:
      onCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_CTLCOLOREDIT:
    // A read-only edit asks for its colours with this message and not with WM_CTLCOLOREDIT. The
    // brush stays with the panel, which must keep it while the box uses it.
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), colors[pal::secondaryText]);
      SetBkColor(reinterpret_cast<HDC>(wParam), colors[pal::field]);
      return reinterpret_cast<LRESULT>(licenceBrush.get());
    case WM_NCDESTROY:
      // With window cleared the setters only store values, and the next show makes a new panel.
      // The children go as well, since their handles are no longer valid.
      window = nullptr;
      licenceBox = nullptr;
      hotId = 0;
      children.clear();
      break;
    default:
      break;
  }
  return DefWindowProcW(self, message, wParam, lParam);
}

void View::Impl::setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent) {
  updatePhase = state;
  // An empty version keeps the last one, so a progress report need not repeat it.
  if (!version.empty()) updateVersion = version;
  updatePercent = std::clamp(percent, 0, 100);
  // The fields are set first, because the layout, the control, the panel and the badges refreshed
  // from here on are to show the new values.
  if (laidOut()) layout();
  invalidateControl(141);
  syncAboutPanel();
  updateNavBadges();
}

}  // namespace corvantis
