// The deck of alert cards and the pieces every card kind shares: placement, bringing a card to the
// front, a card lying behind, path lines, icons, the file-line menu and the VirusTotal text.
#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <string_view>

#include "core/shell.h"
#include "core/text.h"
#include "net/virustotal.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// A static inside the function is built at its first use, so the clock can be set or read during
// start-up whatever the order of initialisation.
std::function<std::uint64_t()>& tickClockSlot() {
  static std::function<std::uint64_t()> clock;
  return clock;
}

int px(int length, std::uint32_t dpi) { return MulDiv(length, static_cast<int>(dpi), 96); }

}  // namespace

// Accepts exactly 64 hex digits in either case. fileMenu depends on it before it builds a link
// from the text.
bool isSha256Hex(const std::wstring& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  });
}

// Compares the start time and the path rather than the id, because Windows gives the id of an
// ended process to a new one. Case is ignored, as in Windows paths.
bool sameProcess(const ProcessRow& a, const ProcessRow& b) {
  return a.started == b.started && equalsNoCase(a.path, b.path);
}

bool isHeldUnanswered(const ProcessRow& row) {
  return row.status == ProcessStatus::Suspended && !row.exited && row.allowedBy.empty();
}

// Passes on pointers into rows without copying a row; they are used only during this call.
int heldCopies(const ProcessRow& row, const std::vector<ProcessRow>& rows) {
  std::vector<const ProcessRow*> pointers;
  pointers.reserve(rows.size());
  for (const ProcessRow& other : rows) pointers.push_back(&other);
  return heldCopies(row, pointers);
}

// Counts the held, unanswered rows that are this row or share its hash. The row counts itself if
// it is in the list and still held, so three held copies of one file give 3.
int heldCopies(const ProcessRow& row, const std::vector<const ProcessRow*>& rows) {
  int count = 0;
  for (const ProcessRow* other : rows) {
    if (!isHeldUnanswered(*other)) continue;
    // The test for an empty hash matters: without it, all rows whose hash is not known yet would
    // count as copies of each other.
    if (other->id == row.id || (!row.sha256.empty() && other->sha256 == row.sha256)) ++count;
  }
  return count;
}

std::wstring virusTotalStatusText(const VirusTotalResult& result) {
  switch (result.kind) {
    case VirusTotalResult::pending:
      return L"VirusTotal checking";
    case VirusTotalResult::found:
      return L"VirusTotal " + result.text();
    case VirusTotalResult::notFound:
      return L"Unknown to VirusTotal";
    case VirusTotalResult::queued:
      return L"VirusTotal queued";
    case VirusTotalResult::error:
      return L"VirusTotal error";
    default:
      return L"VirusTotal not checked";
  }
}

namespace AlertWindow {

// Setting an empty function brings back the system clock, since tickNow falls back to
// GetTickCount64. Click guards are set and checked through tickNow, so a replaced clock governs
// both.
void setTickClock(std::function<std::uint64_t()> clock) { tickClockSlot() = std::move(clock); }

std::uint64_t tickNow() {
  const auto& clock = tickClockSlot();
  return clock ? clock() : GetTickCount64();
}

// The order is the order of the deck, with the front card first. stackCards derives depth and
// position from it, and WM_DESTROY takes a window out.
std::vector<HWND>& openCards() {
  static std::vector<HWND> cards;
  return cards;
}

// Places all cards from the order in openCards. It can be called at any time and is needed after
// each change to that order, to the front card's size or to the work area. Windows without a card
// header are passed over.
void stackCards() {
  struct Kept {
    HWND window;
    CardHeader* header;
  };
  std::vector<Kept> kept;
  for (HWND window : openCards()) {
    if (CardHeader* header = cardHeaderOf(window)) kept.push_back({window, header});
  }
  if (kept.empty()) return;
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The front card sets the measure for the whole deck: its dpi, width and height apply to the
  // cards behind as well, whatever their own layout says.
  const std::uint32_t dpi = kept.front().header->dpi;
  const int W = kept.front().header->width;
  const int H = kept.front().header->height;
  const int margin = px(12, dpi);
  // At least 1, because room divides by it.
  const int step = std::max(1, px(10, dpi));
  const int baseLeft = work.right - margin - W;
  const int baseTop = work.bottom - H - margin;
  // The number of steps that fit above the front card. With 25 pixels free and a step of 10 it is
  // 2, so a card at depth 3 is lifted only twice and stays inside the work area.
  const int room = std::max(0, (baseTop - static_cast<int>(work.top)) / step);
  HWND after = HWND_TOPMOST;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // From the fourth card on, all share depth 3 and lie in the same place, so a large deck does
    // not climb up the screen.
    const int depth = std::min(static_cast<int>(i), 3);
    const int lift = std::min(room, depth);
    const int left = baseLeft + lift * step;
    const int top = baseTop - lift * step;
    // Each step moves the left edge in and takes two steps off the width, which keeps the cards
    // centred. With a front card 440 wide and a step of 10, the next ones are 420, 400 and 380
    // wide.
    const int width = W - 2 * lift * step;
    HWND window = kept[i].window;
    CardHeader& header = *kept[i].header;
    RECT current{};
    GetWindowRect(window, &current);
    // The old size has to be read before SetWindowPos; afterwards the two would always be equal
    // and the region would keep its old shape.
    const bool resized = current.right - current.left != width || current.bottom - current.top != H;
    // Each window is placed directly below the one before it, starting from the topmost position,
    // so the z-order follows the list. The card takes no focus from the program in use.
    SetWindowPos(window, after, left, top, width, H, SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    if (resized) {
      setCardRegion(window, width, H, header.dpi);
      // A resize repaints only the part it uncovers; the part it keeps would go on showing the
      // picture of the old size (border, band, buttons all follow the size).
      InvalidateRect(window, nullptr, FALSE);
    }
    after = window;
    if (header.stackDepth != depth) {
      // A card that has just come to the front ignores presses for half a second, so a click meant
      // for the card that was there does not hit one of its buttons.
      if (depth == 0) header.clickGuardUntil = tickNow() + 500;
      header.stackDepth = depth;
      header.hoverTarget = -1;
      InvalidateRect(window, nullptr, FALSE);
    }
  }
}

// Moves the card to the head of the list and leaves the others in order: A, B, C with C chosen
// becomes C, A, B. A card already in front returns early, and so does a window that is not in the
// deck.
void bringCardToFront(HWND card) {
  auto& cards = openCards();
  auto it = std::find(cards.begin(), cards.end(), card);
  if (it == cards.end() || it == cards.begin()) return;
  cards.erase(it);
  cards.insert(cards.begin(), card);
  stackCards();
}

void paintCardBehind(Canvas& canvas, const RECT& client, const Palette& palette, COLORREF tone, int depth, int dpi) {
  canvas.fillRect(client, palette[pal::surface]);
  const RECT band{0, 0, client.right, MulDiv(24, dpi, 96)};
  // The share grows with depth, 22, 44 and 66, so cards further back have a fainter band.
  canvas.fillRect(band, blendColor(tone, palette[pal::surface], depth * 22));
  canvas.strokeRoundRect(client, MulDiv(12, dpi, 96), palette[pal::border], 1.0f);
}

// Returns the path in at most two lines and breaks only after a backslash. The first line takes as
// many leading folders as fit; the second takes the rest, or an ellipsis and as many trailing
// parts as fit, so the file name is kept.
std::vector<std::wstring> splitPathLines(Canvas& canvas, const std::wstring& path, int maxWidth) {
  constexpr int kFont = 12;
  if (canvas.measureText(path, kFont) <= maxWidth) return {path};
  std::vector<std::wstring> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == L'\\') {
      segments.push_back(path.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < path.size()) segments.push_back(path.substr(start));
  auto join = [&](std::size_t from, std::size_t to) {
    std::wstring text;
    for (std::size_t i = from; i < to; ++i) text += segments[i];
    return text;
  };
  std::size_t firstCount = 1;
  while (firstCount < segments.size() && canvas.measureText(join(0, firstCount + 1), kFont) <= maxWidth) ++firstCount;
  const std::wstring line1 = join(0, firstCount);
  const std::wstring rest = join(firstCount, segments.size());
  if (canvas.measureText(rest, kFont) <= maxWidth) return {line1, rest};
  const std::wstring lead = L"\u2026\\";
  // Starts with the last part and adds folders backwards while they fit. The last part is taken
  // even if it is too wide by itself; paintPathBox then cuts it with an ellipsis.
  std::size_t from = segments.size() - 1;
  while (from > firstCount &&
         canvas.measureText(lead + join(from - 1, segments.size()), kFont) <= maxWidth) {
    --from;
  }
  return {line1, lead + join(from, segments.size())};
}

// Cuts the text into pieces that end at a newline or at one of the breakAfter characters, then
// fills lines with whole pieces. A null breakAfter leaves newlines as the only such places, and a
// piece too wide for a line is cut between characters. A maxLines of 0 means no limit.
std::vector<std::wstring> breakValueLines(Canvas& canvas, const std::wstring& text, int font, int width, int maxLines,
                                          const wchar_t* breakAfter) {
  const auto fits = [&](const std::wstring& line) { return canvas.measureText(line, font) <= width; };
  const std::wstring_view breaks(breakAfter ? breakAfter : L"");
  std::vector<std::wstring> pieces;  // each ends where a line may break
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' || breaks.find(text[i]) != std::wstring_view::npos) {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  std::vector<std::wstring> lines;
  std::wstring line;
  for (std::wstring piece : pieces) {
    const bool hardBreak = !piece.empty() && piece.back() == L'\n';
    if (hardBreak) piece.pop_back();
    // The piece moves whole to the next line if it does not fit behind what is there, so a break
    // falls inside a piece only when the piece is wider than a line.
    if (!fits(line + piece) && !line.empty()) {
      lines.push_back(line);
      line.clear();
    }
    // A run that fits no line is cut where the line is full.
    for (wchar_t c : piece) {
      // The test for an empty line lets each line take at least one character, even when the width
      // is smaller than that character.
      if (!line.empty() && !fits(line + c)) {
        lines.push_back(line);
        line.clear();
      }
      line += c;
    }
    if (hardBreak) {
      // Pushed even when empty, so a blank line in the text survives: "a", newline, newline, "b"
      // gives three lines.
      lines.push_back(line);
      line.clear();
    }
  }
  // Empty text still gives one empty line, so callers can count on at least one. A newline at the
  // very end adds no extra line.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) {
    // Characters are dropped from the last kept line until it fits together with the ellipsis,
    // which shows that text was left out.
    std::wstring last = lines[maxLines - 1];
    lines.resize(maxLines);
    while (!last.empty() && !fits(last + L"\u2026")) last.pop_back();
    lines.back() = last + L"\u2026";
  }
  return lines;
}

// Tries the fonts in the order given and takes the first in which the name stays within that
// font's line limit. The last font is always accepted, and only there can the name be cut.
NameBlock fitName(Canvas& canvas, const std::wstring& name, int width, std::initializer_list<NameFont> fonts) {
  NameBlock block;
  for (const NameFont& choice : fonts) {
    // Found by address, so choice has to stay a reference into the list; a copy would never match.
    // Fonts before the last are broken without a limit, because a cut list would always seem to
    // fit.
    const bool last = &choice == fonts.end() - 1;
    const std::vector<std::wstring> lines =
        breakValueLines(canvas, name, choice.font, width, last ? choice.maxLines : 0, L" ._-\\/");
    if (!last && static_cast<int>(lines.size()) > choice.maxLines) continue;
    block = NameBlock{};
    block.font = choice.font;
    for (const std::wstring& line : lines) {
      block.text += (block.text.empty() ? L"" : L"\n") + line;
      block.widest = std::max(block.widest, canvas.measureText(line, choice.font));
    }
    // An empty name is measured as "Ag", so the block still has the height of one line.
    block.height = canvas.textHeight(block.text.empty() ? std::wstring(L"Ag") : block.text, choice.font, width);
    break;
  }
  return block;
}

// A block that fits the row is centred on middle; a taller one starts at the row's top and grows
// downwards. With middle 57 and a row of 34, a height of 20 starts at 47, and a height of 60 runs
// from 40 to 100.
RECT placeName(const NameBlock& block, int left, int width, int middle, int rowHeight) {
  const int top = block.height <= rowHeight ? middle - block.height / 2 : middle - rowHeight / 2;
  return RECT{left, top, left + width, top + block.height};
}

void drawName(Canvas& canvas, const NameBlock& block, const RECT& rect, COLORREF colour) {
  canvas.drawText(block.text, rect, block.font, colour, textflag::wrap);
}

// Text without a backslash comes back whole, and a path that ends in one gives an empty string.
std::wstring lastPathPart(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring folderText(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash == 0) return path;
  return path.substr(0, slash);
}

void setCardRegion(HWND window, int width, int height, std::uint32_t dpi) {
  // CreateRoundRectRgn leaves out the right and bottom edge, hence the added 1. It takes the
  // corner's full diameter, so 24 here matches the radius of 12 used for the border.
  GdiRegion region(CreateRoundRectRgn(0, 0, width + 1, height + 1, px(24, dpi), px(24, dpi)));
  // Windows owns the region only if SetWindowRgn succeeds. After a failure release() is not
  // called, and the handle stays with the GdiRegion object.
  if (region && SetWindowRgn(window, region.get(), TRUE)) region.release();  // the window owns it now
}

// The caller owns the returned icon and must destroy it. Paths that are not on a local drive are
// not looked up, so a slow network location cannot hold up the card. The fallback asks for the
// general .exe icon by attributes, which needs no such file on disk.
HICON programIcon(const std::wstring& path) {
  SHFILEINFOW info{};
  if (!path.empty() && isLocalDrivePath(path) && SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_ICON) &&
      info.hIcon) {
    return info.hIcon;
  }
  info = SHFILEINFOW{};
  SHGetFileInfoW(L".exe", FILE_ATTRIBUTE_NORMAL, &info, sizeof(info), SHGFI_ICON | SHGFI_USEFILEATTRIBUTES);
  return info.hIcon;
}

void fileMenu(HWND owner, const RECT& anchor, const std::wstring& pathIn, const std::wstring& shaIn, bool hashItems,
              bool fileIsLocal, const CardMenuChooser& chooser) {
  // Own copies: the card may go while a command runs.
  const std::wstring path = pathIn;
  const std::wstring sha256 = shaIn;
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  // Copying needs only a path, while opening the folder or the properties also needs the file to
  // be local, so the two groups are greyed separately.
  const UINT noPath = path.empty() ? MF_GRAYED : 0;
  const UINT notLocal = (path.empty() || !fileIsLocal) ? MF_GRAYED : 0;
  // The report page is opened only for a real SHA-256; anything else would be an address built
  // from unchecked text.
  const UINT noHash = isSha256Hex(sha256) ? 0 : MF_GRAYED;
  AppendMenuW(menu, MF_STRING | notLocal, 1, L"Open file location");
  AppendMenuW(menu, MF_STRING | notLocal, 2, L"File properties");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | noPath, 3, L"Copy full path");
  AppendMenuW(menu, MF_STRING | noPath, 4, L"Copy file name");
  if (hashItems) {
    AppendMenuW(menu, MF_STRING | (sha256.empty() ? MF_GRAYED : 0), 5, L"Copy SHA-256");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | noHash, 6, L"Look it up on VirusTotal");
  }
  POINT at{anchor.right, anchor.bottom};
  ClientToScreen(owner, &at);
  UINT command = 0;
  if (chooser) {
    command = chooser(menu, at);
  } else {
    // TrackPopupMenu needs its owner in the foreground; otherwise the menu would stay open when
    // the user clicks elsewhere.
    SetForegroundWindow(owner);
    command = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, owner, nullptr));
  }
  // A chooser may pick a greyed item; the real menu never returns one.
  const UINT state = command ? GetMenuState(menu, command, MF_BYCOMMAND) : 0;
  // GetMenuState answers 0xFFFFFFFF for an id that is not in the menu, and that value has the
  // greyed bit set too, so it is tested first. Such an id goes on to the switch, where the default
  // does nothing.
  if (command == 0 || (state != 0xFFFFFFFF && (state & MF_GRAYED))) return;
  // Messages run while the menu is open, so the card's window may be gone by now.
  HWND clipboardOwner = IsWindow(owner) ? owner : nullptr;
  switch (command) {
    case 1:
      openFolderAndSelect(path);
      break;
    case 2:
      showFileProperties(path);
      break;
    case 3:
      copyToClipboard(clipboardOwner, path);
      break;
    case 4:
      copyToClipboard(clipboardOwner, lastPathPart(path));
      break;
    case 5:
      copyToClipboard(clipboardOwner, sha256);
      break;
    case 6:
      shellOpen(virusTotalFileLink(sha256));
      break;
    default:
      break;
  }
}

// Takes the system's answer only from 48 to 960 dpi, which is 50 to 1000 percent scaling;
// otherwise the caller's fallback is used.
int primaryMonitorDpi(int fallback) {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  UINT x = 0, y = 0;
  if (monitor && GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y) == S_OK && x >= 48 && x <= 960) {
    return static_cast<int>(x);
  }
  return fallback;
}

// Can be called repeatedly: a class that already exists counts as success and keeps the window
// procedure it was first registered with.
bool registerCardClass(const wchar_t* className, WNDPROC procedure) {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(GetModuleHandleW(nullptr), className, &existing)) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DROPSHADOW;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The pointer leads into the card itself, so it is valid only as long as that card. Null means
// that the window belongs to neither kind of card.
CardHeader* cardHeaderOf(HWND window) {
  if (SuspendCard* card = suspendCardOf(window)) return &card->header;
  if (AutorunCard* card = autorunCardOf(window)) return &card->header;
  return nullptr;
}

// Handles the messages that all kinds of card treat alike. True means that result holds the
// answer; false leaves the message to the caller. The hooks supply what differs by card: hit
// testing, clicks, layout and the enabled state.
bool handleCardMessage(HWND window, CardHeader& header, const CardHooks& hooks, UINT message, WPARAM wParam,
                       LPARAM lParam, LRESULT& result) {
  const bool front = header.stackDepth == 0;
  // The halves are read as signed, since coordinates can be negative. This suits only messages
  // with client coordinates; WM_NCHITTEST brings screen coordinates and converts them itself.
  auto clientPoint = [&] { return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}; };
  result = 0;
  switch (message) {
    case WM_ERASEBKGND:
      result = 1;
      return true;
    case WM_SETCURSOR:
      if (!front) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
      } else if (header.hoverTarget == -1) {
        return false;
      } else {
        const bool enabled = !hooks.enabled || hooks.enabled(header.hoverTarget);
        SetCursor(LoadCursorW(nullptr, enabled ? IDC_HAND : hooks.disabledCursor));
      }
      result = TRUE;
      return true;
    case WM_NCHITTEST: {
      POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      ScreenToClient(window, &point);
      // Empty parts of the front card above dragBottom are reported as a title bar, so Windows
      // lets the user drag the card there. Targets in that area stay clickable because hit is
      // asked first.
      result = front && point.y < hooks.dragBottom && hooks.hit(point) == -1 ? HTCAPTION : HTCLIENT;
      return true;
    }
    case WM_MOUSEMOVE: {
      if (!front) return true;
      const int target = hooks.hit(clientPoint());
      if (target != header.hoverTarget) {
        header.hoverTarget = target;
        InvalidateRect(window, nullptr, FALSE);
      }
      TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
      // Windows reports the pointer leaving only once per request, so it is asked for again at
      // each move.
      TrackMouseEvent(&track);
      return true;
    }
    case WM_MOUSELEAVE:
      // Leaving the card cancels a press, so a button held down outside and released after coming
      // back is not a click.
      header.pressed = false;
      if (header.hoverTarget != -1) {
        header.hoverTarget = -1;
        InvalidateRect(window, nullptr, FALSE);
      }
      return true;
    case WM_LBUTTONDOWN:
      header.pressed = front && tickNow() >= header.clickGuardUntil;
      return true;
    case WM_LBUTTONUP:
      if (!front) {
        bringCardToFront(window);
      } else if (header.pressed) {
        // Cleared before the click runs, because the click may close the card; header must not be
        // touched after that call.
        header.pressed = false;
        hooks.click(hooks.hit(clientPoint()));
      }
      return true;
    case WM_TIMER:
      if (wParam != 1) return false;
      // Timer 1 is the one that copyWithMark starts. It is stopped here because a Windows timer
      // repeats until it is killed.
      KillTimer(window, 1);
      if (hooks.copiedTarget) *hooks.copiedTarget = -1;
      InvalidateRect(window, nullptr, FALSE);
      return true;
    case WM_SETTINGCHANGE:
      if (wParam != SPI_SETWORKAREA) return false;
      stackCards();
      return true;
    case WM_DISPLAYCHANGE:
      stackCards();
      return true;
    case WM_DPICHANGED: {
      // The card takes its monitor's new scale: laid out again, then re-stacked at its new size.
      const int dpi = changedDpi(window, message, wParam);
      if (static_cast<std::uint32_t>(dpi) != header.dpi) {
        header.dpi = static_cast<std::uint32_t>(dpi);
        header.hoverTarget = -1;
        if (hooks.layout) hooks.layout();
        InvalidateRect(window, nullptr, FALSE);
      }
      stackCards();
      return true;
    }
    case WM_DESTROY: {
      KillTimer(window, 1);
      auto& cards = openCards();
      // The window leaves the list before the deck is stacked again, so the next card moves to the
      // front and gets its click guard.
      cards.erase(std::remove(cards.begin(), cards.end(), window), cards.end());
      stackCards();
      return true;
    }
    default:
      return false;
  }
}

// Returns a separate list, so the caller can close the cards it finds even though closing one
// changes openCards.
std::vector<HWND> openCardsWhere(const std::function<bool(HWND)>& test) {
  std::vector<HWND> found;
  for (HWND window : openCards()) {
    if (test(window)) found.push_back(window);
  }
  return found;
}

// The mark appears only if the copy succeeded. Setting the timer again under the same id restarts
// it, so a second copy gets its full 1.5 seconds.
void copyWithMark(HWND window, const std::wstring& text, std::int32_t& copiedTarget, std::int32_t mark) {
  if (text.empty() || !copyToClipboard(window, text)) return;
  copiedTarget = mark;
  InvalidateRect(window, nullptr, FALSE);
  SetTimer(window, 1, 1500, nullptr);
}

void paintMenuDots(Canvas& canvas, const RECT& b, const Palette& p, bool hovered, int dpi) {
  if (hovered) canvas.fillRoundRect(b, 8.0f * dpi / 96.0f, blendColor(p[pal::surface], p[pal::text], 9));
  const float cx = (b.left + b.right) / 2.0f;
  const float cy = (b.top + b.bottom) / 2.0f;
  // Halved first and then doubled plus one, so each dot has an odd size and a true centre pixel: 5
  // pixels at 96 dpi and 9 at 192.
  const int half = px(4, static_cast<std::uint32_t>(dpi)) / 2;
  for (int i = -1; i <= 1; ++i) {
    const float y = cy + i * (7.0f * dpi / 96.0f);
    const RECT dot{static_cast<LONG>(cx - half), static_cast<LONG>(y - half), static_cast<LONG>(cx - half) + 2 * half + 1,
                   static_cast<LONG>(y - half) + 2 * half + 1};
    canvas.fillRoundRect(dot, static_cast<float>(half + 1), hovered ? p[pal::text] : p[pal::secondaryText]);
  }
}

void paintCopyButton(Canvas& canvas, const RECT& button, const Palette& p, bool hovered, bool copied, int dpi,
                     float stroke) {
  if (hovered) canvas.fillRoundRect(button, 6.0f * dpi / 96.0f, blendColor(p[pal::raised], p[pal::text], 8));
  RECT inner = button;
  const int inset = px(5, static_cast<std::uint32_t>(dpi));
  InflateRect(&inner, -inset, -inset);
  // The copied state wins over hovering, as the pointer is usually still on the button just after
  // a click.
  canvas.drawIcon(copied ? 17 : 16, inner, copied ? p[pal::success] : hovered ? p[pal::text] : p[pal::mutedText], stroke);
}

void paintPathBox(Canvas& canvas, const RECT& box, const RECT& copyButton, const std::vector<std::wstring>& lines,
                  const Palette& p, bool highlighted, int icon, int dpi, float stroke) {
  const auto s = [dpi](int length) { return px(length, static_cast<std::uint32_t>(dpi)); };
  const float radius = 8.0f * dpi / 96.0f;
  if (highlighted) {
    canvas.fillRoundRectOutlined(box, radius, blendColor(p[pal::raised], p[pal::accent], p.dark ? 10 : 6),
                                 blendColor(p[pal::hairline], p[pal::accent], 60));
  } else {
    canvas.fillRoundRectOutlined(box, radius, p[pal::raised], p[pal::hairline]);
  }
  const int middle = (box.top + box.bottom) / 2;
  canvas.drawIcon(icon, RECT{box.left + s(10), middle - s(8), box.left + s(26), middle + s(8)},
                  highlighted ? p[pal::accent] : p[pal::mutedText], stroke);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines start 8 below the top and follow every 17, which matches the box height from
    // autorunDetails: with two lines they cover 8 to 42 of 50, leaving 8 below. Each ends 4 before
    // the copy button.
    const int top = box.top + s(8) + s(17) * static_cast<int>(i);
    canvas.drawText(lines[i], RECT{box.left + s(34), top, copyButton.left - s(4), top + s(17)}, 12,
                    highlighted ? p[pal::accent] : p[pal::secondaryText], textflag::middle | textflag::ellipsis);
  }
}

}  // namespace AlertWindow

}  // namespace corvantis
