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
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/signature.h"
#include "engine/process_row.h"
#include "ui/frame/canvas.h"

namespace corvantis {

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
  int chipWidth = 0;
  int chipsLeft = 0;
  std::int32_t programRule = 0;
  std::int32_t parentRule = 0;
  HICON programIcon = nullptr;
  HICON parentIcon = nullptr;
  SignatureInfo parentSignature;
  bool parentSignatureKnown = false;
  std::uint64_t parentRequest = 0;
  std::wstring message;

  bool choiceAllowed(bool parentRow, RuleChoice choice) const;
  void clearCopyTargets() { copyTargets.clear(); }
};

// Exactly 64 hex digits: the only hash text a VirusTotal report address is built from.
bool isSha256Hex(const std::wstring& text);
// Two rows stand for the same process: equal creation times and image paths equal ignoring case.
bool sameProcess(const ProcessRow& a, const ProcessRow& b);
// Held (Suspended), not exited and not answered (no allowed-by text).
bool isHeldUnanswered(const ProcessRow& row);
// The held copies of the row in the list: held rows with its id or with its non-empty SHA-256.
int heldCopies(const ProcessRow& row, const std::vector<ProcessRow>& rows);

namespace AlertWindow {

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
std::wstring lastPathPart(const std::wstring& path);
// The text before the last backslash when that is not the first character; else the path.
std::wstring folderText(const std::wstring& path);
// The large shell icon of a local program, else the generic program icon; owned by the caller.
HICON programIcon(const std::wstring& path);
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

}  // namespace AlertWindow

// "VirusTotal checking", "VirusTotal 3/72", "Unknown to VirusTotal", ...
std::wstring virusTotalStatusText(const VirusTotalResult& result);

}  // namespace corvantis
