// Alert cards: small top-most popups near the bottom-right corner of the primary monitor, shown as
// a deck (one front card, up to three behind it). The suspend card asks about a held program; the
// pieces here are shared by every card kind.
//
// UI thread only, except the parent-signature check, which runs on a thread of its own and reaches
// the card only through a posted message and the shared signature state.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "core/signature.h"
#include "engine/process_row.h"
#include "ui/frame/canvas.h"

namespace corvantis {

// A name broken into the lines a card shows it in.
struct NameBlock {
  std::wstring text;  // the lines, each ended by '\n' but the last
  std::int32_t font = 0;
  std::int32_t widest = 0;  // the widest line's width in pixels
  std::int32_t height = 0;  // the lines' height in pixels
};

// The first fields of every card record.
struct CardHeader {
  std::uint32_t dpi = 96;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stackDepth = -1;   // 0 front, 1-3 behind; -1 until placed
  std::int32_t hoverTarget = -1;
  std::uint64_t clickGuardUntil = 0;  // a press before this tick does not count
  bool pressed = false;
};

enum class RuleChoice : std::int32_t { Ask = 0, Trust = 1, Block = 2 };

namespace AlertAction {
inline constexpr std::int32_t Allow = 1;
inline constexpr std::int32_t Kill = 2;
inline constexpr std::int32_t Dismiss = 3;
}  // namespace AlertAction

// What the user answered on a suspend card. A Trust rule goes out only with Allow, a Block rule only
// with Kill.
struct AlertDecision {
  std::int32_t action = 0;
  std::int32_t programRule = 0;
  std::int32_t parentRule = 0;
};

struct AlertOutcome {
  bool done = true;       // the card closes
  std::wstring message;   // shown on the card when not done
};

using SuspendAnswer = std::function<AlertOutcome(const ProcessRow&, const AlertDecision&)>;
// Answers a popup menu in tests; empty means TrackPopupMenu.
using CardMenuChooser = std::function<UINT(HMENU menu, POINT at)>;

struct SuspendCard {
  CardHeader header;
  ProcessRow row;
  Palette palette;
  SuspendAnswer answer;
  CardMenuChooser menuChooser;
  std::int32_t heldCount = 1;
  std::int32_t copiedTarget = -1;  // 4 copy-folder button, 100 + i copy target i
  std::vector<std::wstring> folderLines;
  std::vector<std::pair<RECT, std::wstring>> copyTargets;
  RECT allowButton{}, killButton{}, closeCross{}, folderBox{}, copyFolderButton{}, programMenuButton{},
      parentMenuButton{};
  RECT chips[2][3]{};  // [program, parent][Ask, Trust, Block]
  RECT programName{}, infoLine{}, parentName{}, parentDetail{}, separator{}, messageArea{};
  NameBlock programText;  // the program's and the parent's names as the card shows them, whole
  NameBlock parentText;
  std::int32_t parentTop = 0;  // the top of the parent's row
  int chipWidth = 0;
  int chipsLeft = 0;
  std::int32_t programRule = 0;
  std::int32_t parentRule = 0;
  IconHandle programIcon;
  IconHandle parentIcon;
  SignatureInfo parentSignature;
  bool parentSignatureKnown = false;
  std::uint64_t parentRequest = 0;
  std::wstring message;

  bool choiceAllowed(bool parentRow, RuleChoice choice) const;
  void clearCopyTargets() { copyTargets.clear(); }
};

// The answer on an autostart card.
enum class AutorunAlertChoice : std::int32_t { Keep = 0, Disable = 1, Delete = 2, TrustFile = 3, Enable = 4 };

using AutorunAnswer = std::function<void(const AutorunRow&, AutorunAlertChoice)>;

// One labelled line of an autostart card.
struct CardDetailRow {
  std::wstring label;
  std::wstring display;  // the value, or "—" when it is empty
  std::wstring copy;     // the value unchanged (nothing is copied when empty)
  COLORREF colour = 0;
  std::int32_t font = 1;
  bool mayWrap = false;
  RECT labelRect{};
  RECT valueRect{};
};

struct CardReasonLine {
  std::wstring text;
  COLORREF colour = 0;
  RECT rect{};
};

// A warning or state sentence; level 0 information, 1 warning, 2 danger.
struct CardReason {
  std::wstring text;
  std::int32_t level = 0;
};

struct AutorunCard {
  CardHeader header;
  AutorunRow row;
  Palette palette;
  AutorunAnswer answer;
  CardMenuChooser menuChooser;
  std::int32_t copiedTarget = -1;  // 12 the path, otherwise an index into copyTargets
  std::wstring title;              // band text: title, "  ·  " and the kind's tab name
  std::wstring caption;            // the title alone (the window's text)
  std::wstring subtitle;
  std::wstring filePath;
  std::wstring locationText;  // the LOCATION line's value, kept to lay the card out again
  bool fileIsLocal = false;
  COLORREF bandColor = 0;
  COLORREF bandTextColor = 0;
  std::vector<std::wstring> pathLines;
  std::vector<CardDetailRow> detailRows;
  std::vector<CardReasonLine> reasonLines;
  std::vector<std::pair<RECT, std::wstring>> copyTargets;
  std::int32_t buttonCount = 4;
  std::wstring buttonLabels[4] = {L"Keep", L"Disable", L"Delete", L"Trust file"};
  AutorunAlertChoice buttonChoices[4] = {AutorunAlertChoice::Keep, AutorunAlertChoice::Disable,
                                         AutorunAlertChoice::Delete, AutorunAlertChoice::TrustFile};
  // 0-3 buttons, 4 close cross, 5 path box, 6 copy-path button, 7 file-menu button, 8 name line,
  // 9 subtitle line.
  RECT targetRects[10]{};
  RECT separatorRect{};
  bool buttonEnabled[4] = {true, false, false, false};
  std::int32_t headerHeight = 0;
  NameBlock nameText;  // the entry's name as the card shows it, whole
  IconHandle icon;
};

// A point inside a rectangle that is not empty.
inline bool rectHas(const RECT& rect, POINT point) {
  return rect.right > rect.left && rect.bottom > rect.top && PtInRect(&rect, point);
}

// Exactly 64 hex digits: the only hash text a VirusTotal report address is built from.
bool isSha256Hex(const std::wstring& text);
// Two rows stand for the same process: equal creation times and image paths equal ignoring case.
bool sameProcess(const ProcessRow& a, const ProcessRow& b);
// Held (Suspended), not exited and not answered (no allowed-by text).
bool isHeldUnanswered(const ProcessRow& row);
// The held copies of the row in the list: held rows with its id or with its non-empty SHA-256.
int heldCopies(const ProcessRow& row, const std::vector<ProcessRow>& rows);
int heldCopies(const ProcessRow& row, const std::vector<const ProcessRow*>& rows);

namespace AlertWindow {

// Sets the canvas DPI for a scope and puts the previous one back.
class CanvasDpi {
 public:
  CanvasDpi(Canvas& canvas, int dpi) : canvas_(canvas), previous_(canvas.dpi()) { canvas_.setDpi(dpi); }
  ~CanvasDpi() { canvas_.setDpi(previous_); }
  CanvasDpi(const CanvasDpi&) = delete;
  CanvasDpi& operator=(const CanvasDpi&) = delete;

 private:
  Canvas& canvas_;
  int previous_;
};

// The effective DPI of the primary monitor; the fallback when it is unknown or outside 48-960.
int primaryMonitorDpi(int fallback);
// Registers a card window class (drop shadow, arrow cursor) once; false when it cannot be.
bool registerCardClass(const wchar_t* className, WNDPROC procedure);

// What both card procedures do alike: erase, cursor, dragging by the header, hover, the click
// guard, bringing a card behind to the front, the copied mark's timer, a DPI change and re-stacking.
// `hit` maps a client point to a target (-1 none); `click` runs a counted click on the front card;
// `enabled` says whether a target answers (the cursor shows "no" otherwise); `layout` lays the card
// out again at its header's DPI (width and height included); `dragBottom` is the height from the top
// within which a point on no target drags the card.
struct CardHooks {
  std::function<int(POINT)> hit;
  std::function<void(int target)> click;
  std::function<bool(int target)> enabled;
  std::function<void()> layout;
  std::int32_t* copiedTarget = nullptr;
  int dragBottom = 0;
  LPCWSTR disabledCursor = IDC_ARROW;
};
// True when the message was handled (result set).
bool handleCardMessage(HWND window, CardHeader& header, const CardHooks& hooks, UINT message, WPARAM wParam,
                       LPARAM lParam, LRESULT& result);

// A card record has one owner at every step of its window's creation: the creator until the card's
// procedure takes it at WM_NCCREATE, the window from then on (its procedure frees it at
// WM_NCDESTROY, which also comes when WM_NCCREATE or WM_CREATE is refused after that). So a window
// refused before WM_NCCREATE leaves the record with the creator, and one refused later frees it once.
//
// The card record of a card window: at WM_NCCREATE it is taken from the creator (the creation
// parameter is the creator's unique_ptr) and stored in the window's user data, and null is returned
// so the message goes on to the default.
template <class Card>
Card* cardRecord(HWND window, UINT message, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* creator = static_cast<std::unique_ptr<Card>*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    if (creator) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creator->release()));
    return nullptr;
  }
  return reinterpret_cast<Card*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}
// Makes the hidden popup of a card whose class procedure takes its record through cardRecord. The
// window owns the record when one is returned; on null the record is freed (by the creator or by
// the window that took it).
template <class Card>
HWND createCardWindow(std::unique_ptr<Card> card, DWORD exStyle, const wchar_t* className, const wchar_t* title,
                      int width, int height, HWND owner) {
  HWND window = CreateWindowExW(exStyle, className, title, WS_POPUP, 0, 0, width, height, owner, nullptr,
                                GetModuleHandleW(nullptr), &card);
  if (window && card) {
    // Made without the card's procedure seeing WM_NCCREATE: no card, and the record stays ours.
    DestroyWindow(window);
    return nullptr;
  }
  return window;
}
// The record of a card window whose procedure is `procedure`; null for any other window.
template <class Card>
Card* recordOf(HWND window, WNDPROC procedure) {
  if (!window || !IsWindow(window)) return nullptr;
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)) != procedure) return nullptr;
  return reinterpret_cast<Card*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}
// The open card windows that pass the test, in deck order.
std::vector<HWND> openCardsWhere(const std::function<bool(HWND)>& test);
// Copies a non-empty text and, when that worked, shows the copied mark on `mark` for 1500 ms.
void copyWithMark(HWND window, const std::wstring& text, std::int32_t& copiedTarget, std::int32_t mark);

// Painting pieces both cards share: the three-dot menu button, the copy button, the path box.
void paintMenuDots(Canvas& canvas, const RECT& button, const Palette& p, bool hovered, int dpi);
void paintCopyButton(Canvas& canvas, const RECT& button, const Palette& p, bool hovered, bool copied, int dpi,
                     float stroke);
void paintPathBox(Canvas& canvas, const RECT& box, const RECT& copyButton, const std::vector<std::wstring>& lines,
                  const Palette& p, bool highlighted, int icon, int dpi, float stroke);

// Replaceable for tests: the tick the click guard reads (GetTickCount64 when empty).
void setTickClock(std::function<std::uint64_t()> clock);
std::uint64_t tickNow();

std::vector<HWND>& openCards();
void stackCards();
void bringCardToFront(HWND card);
CardHeader* cardHeaderOf(HWND window);
void paintCardBehind(Canvas& canvas, const RECT& client, const Palette& palette, COLORREF tone, int depth, int dpi);
// One or two display lines of the path, cut only after backslashes; font 12 of the canvas.
std::vector<std::wstring> splitPathLines(Canvas& canvas, const std::wstring& path, int maxWidth);
// A value in lines that each fit `width` in the font: broken after spaces and path separators (or
// the characters given), and inside a run no line holds; at most `maxLines` (0: any number), the
// last ending in "…" when the value is longer.
std::vector<std::wstring> breakValueLines(Canvas& canvas, const std::wstring& text, int font, int width, int maxLines,
                                          const wchar_t* breakAfter = L" \\/");
// A name the user decides about, shown whole: in the first of `fonts` ({font, most lines}) whose
// lines, each fitting `width`, are few enough; broken after spaces, dots, dashes and underscores
// where it can be. A name too long even for the last font's lines (longer than any real program
// name) ends in "…" there, so the card stays on the screen. Font indexes of the canvas, at its DPI.
struct NameFont {
  int font = 0;
  int maxLines = 1;
};
NameBlock fitName(Canvas& canvas, const std::wstring& name, int width, std::initializer_list<NameFont> fonts);
// The block's rectangle: left at `left`, centred on `middle` when it is no taller than `rowHeight`,
// else starting at the row's top.
RECT placeName(const NameBlock& block, int left, int width, int middle, int rowHeight);
// Draws the block's lines in the rectangle.
void drawName(Canvas& canvas, const NameBlock& block, const RECT& rect, COLORREF colour);
std::wstring lastPathPart(const std::wstring& path);
// The text before the last backslash when that is not the first character; else the path.
std::wstring folderText(const std::wstring& path);
// The large shell icon of a local program, else the generic program icon; owned by the caller.
HICON programIcon(const std::wstring& path);
// Rounds a card window's corners.
void setCardRegion(HWND window, int width, int height, std::uint32_t dpi);
// The menu of a card's file line: open location, properties, copy path, name, hash, VirusTotal.
void fileMenu(HWND owner, const RECT& anchor, const std::wstring& path, const std::wstring& sha256, bool hashItems,
              bool fileIsLocal, const CardMenuChooser& chooser);

// Suspend cards.
// Opens a card, or raises the count of the open card of the same program.
void createSuspendCard(HWND owner, const Palette& palette, int fallbackDpi, const ProcessRow& row,
                       SuspendAnswer answer, int heldCount, const std::wstring& message,
                       CardMenuChooser chooser = {});
bool hasSuspendCard();
SuspendCard* suspendCardOf(HWND window);
// The open suspend card windows in deck order.
std::vector<HWND> suspendCards();
void refreshSuspendCards(const std::vector<ProcessRow>& rows);
// Finds the card's process in the list; false with `close` set when the card is to close.
bool freshSuspendRow(const ProcessRow& cardRow, const std::vector<ProcessRow>& rows, ProcessRow& fresh, int& count);
int suspendCardHit(const SuspendCard& card, POINT point);
void submitSuspendAnswer(HWND window, SuspendCard& card, std::int32_t action);
void layoutSuspendCard(SuspendCard& card);
void splitSuspendButtons(SuspendCard& card);
void paintSuspendCard(HWND window, SuspendCard& card);
// The rule summary or message shown above the buttons, and the two button labels.
std::wstring suspendSummaryText(const SuspendCard& card);
std::wstring allowLabel(const SuspendCard& card);
std::wstring killLabel(const SuspendCard& card);

// The parent-signature requests of every card: each check thread shares ownership, so a thread
// that outlives the cards (or the process's statics) never touches freed state.
struct SignatureRequests {
  std::mutex mutex;
  std::uint64_t nextRequest = 1;
  std::set<std::uint64_t> pending;
  std::map<std::uint64_t, SignatureInfo> results;
};
std::shared_ptr<SignatureRequests> sharedState();

// Autostart cards.
// Opens a card for the row, or leaves the open card of the same entry in the same state.
void createAutorunCard(HWND owner, const Palette& palette, int fallbackDpi, const AutorunRow& row,
                       const std::wstring& locationText, AutorunAnswer answer, CardMenuChooser chooser = {});
AutorunCard* autorunCardOf(HWND window);
// The open autostart card windows in deck order.
std::vector<HWND> autorunCards();
int autorunCardHit(const AutorunCard& card, POINT point);
void submitAutorunAnswer(HWND window, AutorunCard& card, AutorunAlertChoice choice);
// Lays the card out and builds its lines; the card's height in pixels.
int autorunDetails(AutorunCard& card, const std::wstring& locationText);
void paintAutorunCard(HWND window, AutorunCard& card);
std::vector<CardReason> autorunReasonText(const AutorunRow& row);
void autorunCardTone(AutorunCard& card);
// The SIGNATURE line and its colour.
std::pair<std::wstring, COLORREF> signatureText(const AutorunCard& card);
// The VIRUSTOTAL line's colour for a result.
COLORREF virusTotalColour(const Palette& p, const VirusTotalResult& result);
// Same kind, and source, sid and key equal ignoring case.
bool sameAutorunEntry(const AutorunRow& a, const AutorunRow& b);
// Brings newer VirusTotal results of the live rows to the open autostart cards.
void refreshAutorunCardsVirusTotal(const std::vector<AutorunRow>& rows);

}  // namespace AlertWindow

// "VirusTotal checking", "VirusTotal 3/72", "Unknown to VirusTotal", ...
std::wstring virusTotalStatusText(const VirusTotalResult& result);

}  // namespace corvantis
