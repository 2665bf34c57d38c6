// The state of the main window's contents behind the View facade: one record for the frame, the
// views and the pages. The frame (drawing, controls, layout, page switching, commands, painting,
// notifications) is implemented in ui/frame and ui/dialogs; the views (alert cards, list rows and
// texts, trees, menus, picker, rule jobs) in ui/cards, ui/lists, ui/menus and ui/picker; the pages
// (overview, protection, backup, notifications, connectors, files, about, export) in ui/pages.
//
// UI thread only, except where a member says otherwise.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/log.h"
#include "engine/engine_api.h"
#include "files/file_monitor.h"
#include "host/update_state.h"
#include "ui/cards/alert_cards.h"
#include "ui/dialogs/dialog.h"
#include "ui/frame/about_model.h"
#include "ui/frame/canvas.h"
#include "ui/lists/activity_list_rows.h"
#include "ui/lists/activity_tree_items.h"
#include "ui/view.h"

namespace corvantis {

// The hint under the Backup page's list (it wraps).
extern const wchar_t kBackupHint[];

// Pages in navigation order.
namespace page {
inline constexpr int overview = 0;
inline constexpr int activity = 1;
inline constexpr int rules = 2;
inline constexpr int autoruns = 3;
inline constexpr int files = 4;
inline constexpr int logs = 5;
inline constexpr int protection = 6;
inline constexpr int settings = 7;
inline constexpr int about = 8;
inline constexpr int backup = 9;
inline constexpr int notifications = 10;
inline constexpr int connectors = 11;
inline constexpr int count = 12;
}  // namespace page

// Kinds of registered child controls (`Control::type`).
enum ControlType : std::int32_t {
  kPushButton = 0,    // owner-drawn push button
  kCheckButton = 1,   // owner-drawn switch row
  kEditField = 3,
  kListView = 4,
  kTreeView = 5,
  kNeverShown = 6,    // hidden choice holders and the navigation entries kept out of the column
};

// How the painter draws an owner-drawn button (`Control::look`).
enum Look : std::int32_t {
  kLookPrimary = 0,         // filled accent button
  kLookPositive = 1,        // filled green button
  kLookDanger = 2,
  kLookSecondary = 3,       // the default
  kLookQuiet = 4,           // without frame
  kLookNavEntry = 5,
  kLookSegment = 6,         // segment of a segmented group
  kLookTrainingToggle = 7,  // the header's training-mode pill
  kLookPageTab = 8,         // underline tab
  kLookCheckBox = 9,        // the Protection page's option chips
  kLookTile = 10,           // the overview's tiles
  kLookChip = 11,           // status chip
};

// Posted to the main window when a list's selection changed: the toolbar follows it once.
inline constexpr UINT kToolbarSyncMessage = WM_APP + 43;

// Tests answer popup menus and dialogs without a person: `menu` gives the command a popup menu
// would return (0 none); `dialog` is called once a themed dialog shows and drives it with
// messages. Empty members mean the real TrackPopupMenu and a person.
struct Chooser {
  std::function<UINT(HMENU menu, POINT at)> menu;
  DialogDriver dialog;
  // The files an open-file dialog would return (empty: cancelled).
  std::function<std::vector<std::wstring>()> files;
  // The path a save dialog would return for the default name (empty: cancelled).
  std::function<std::wstring(const std::wstring& defaultName)> saveFile;
  // Called once a modal window of the pages (the files settings) shows, to drive it with messages.
  std::function<void(HWND window)> modalWindow;
  // The folders a folder picker would return for its title (empty: cancelled; a one-folder picker takes
  // the first).
  std::function<std::vector<std::wstring>(const std::wstring& title)> folders;
};

// The monitoring state as the header, the overview and the Overview badge show it.
struct MonitoringStatus {
  std::wstring title;
  std::wstring detail;
  COLORREF colour = 0;
  std::int32_t icon = 0;
};

// One row of the Rules list: the rule and what the window learned of its program file.
struct RuleRow : Rule {
  std::wstring sizeText = L"-";
  std::wstring pidText = L"-";
  std::wstring parentName = L"-";
  std::wstring parentPath;
  std::wstring virusTotalText = L"-";
  std::wstring verificationText = L"-";
  bool parentGuessed = false;  // parentPath was found by name in the system folders
};

// One row of the Backup list; the pinned "Fresh start" row stands for the factory file.
struct BackupRow {
  std::wstring file;
  std::wstring created;
  std::uint64_t time = 0;  // FILETIME (UTC) of the last write
  std::uint64_t size = 0;
  std::wstring note;
  bool freshStart = false;
};

// The record the add-folder search shares with its worker thread.
// An export being formatted and written on a worker. The worker and the window share it; the window
// reads the outcome only after the worker has posted that it is done.
struct ExportJob {
  bool filesView = false;
  bool csv = false;
  std::wstring path;
  std::wstring filter;
  std::wstring capture;
  std::vector<FileEvent> files;        // the listed rows, copied on the UI thread
  std::vector<ProcessRow> processes;
  std::atomic<bool> cancelled{false};  // the window is closing
  std::atomic<int> percent{0};
  bool written = false;                // set by the worker before it posts that it is done

  static void run(std::shared_ptr<ExportJob> job, HWND window);
};
inline constexpr UINT kExportProgressMessage = WM_APP + 63;
inline constexpr UINT kExportDoneMessage = WM_APP + 64;

struct FolderWalk {
  std::mutex mutex;
  std::atomic<std::uint64_t> generation{0};
  bool done = false;                // guarded by mutex
  ListKind kind = ListKind::Trust;  // guarded by mutex
  std::wstring root;                // guarded by mutex
  std::wstring message;             // guarded by mutex; why the walk stopped early, empty when it did not
  std::vector<std::wstring> found;  // guarded by mutex

  // The worker: every .exe under the folder, links to folders not followed; stores its result and
  // posts WM_APP+62 with the token only while its search is still the newest.
  static void run(std::shared_ptr<FolderWalk> walk, std::uint64_t token, std::wstring folder, HWND window);
};

// One entry of the overview's "Needs you" list (code: the link its button opens) or of its
// "Recent" list (action: the time text; code: 2 process, 3 startup entry, 5 file).
struct OverviewItem {
  std::int32_t icon = 0;
  COLORREF colour = 0;
  std::wstring title;
  std::wstring detail;
  std::wstring action;
  std::int32_t code = 0;
  std::uint64_t time = 0;  // FILETIME (UTC) of a recent event; 0 for "Needs you"
};

// One status chip of the overview's status card.
struct OverviewChip {
  std::wstring label;
  std::wstring value;
  COLORREF colour = 0;
};

// The DPI a window takes on a DPI change: what WM_DPICHANGED offers when it lies in 48 to 960, else
// (out of range, or WM_DPICHANGED_AFTERPARENT) the window's own, 96 when that is unknown.
int changedDpi(HWND window, UINT message, WPARAM wParam);

// The overview's relative time: "just now", "<m> min ago", "<h> h ago", "<d> days ago".
std::wstring formatAgo(std::uint64_t then, std::uint64_t now);
// A recent event's time: local "hh:mm" on the day of `now`, else "Mon d hh:mm"; empty for 0.
std::wstring eventTimeText(std::uint64_t time, std::uint64_t now);
// Programs of the default signed-skip groups that no SignedSkip entry covers (the shell aside).
std::vector<std::wstring> unskippedSignedPrograms(const std::vector<std::wstring>& signedSkip);

// What the window says while monitoring catches programs by snapshots only: why kernel tracing is
// off and what the user can do, for a window on its own or connected to the service, with the
// "Needs you" button and the link it opens.
struct SnapshotOnlyText {
  std::wstring title;
  std::wstring detail;
  std::wstring action;
  std::int32_t link = 0;
};
SnapshotOnlyText snapshotOnlyText(const EngineStatus& status, bool connected);

// Position of a Protection page toggle (1063, 1067, 1068, 1070, 1076, 1087), -1 for other ids.
int toggleIndex(int id);
// "Programs of <limit> or more are not held by the ticked rules."
std::wstring sizeLimitHint(const Settings& settings);
// The Files page's note of events the kernel trace lost; empty when it lost none.
std::wstring fileLossNote(const FileStatus& status);
// The body of the question before switching to a protection mode.
std::wstring modeSwitchText(const Settings& settings, ProtectionMode mode);

// Whether [Suspend] SignedSkip already covers a bare program name or a program path (Explorer
// always counts as covered).
bool signedSkipCovers(const std::vector<std::wstring>& signedSkip, const std::wstring& program);
// The full paths in a multi-select open-file dialog's result buffer.
std::vector<std::wstring> splitOpenFileNames(const wchar_t* buffer);

// One never-hold folder as the Protection page lists it, with what its folder check found.
struct NeverHoldRow {
  std::wstring folder;
  bool usersCanWrite = false;
  bool builtIn = false;
  bool answered = false;  // the check finished
  bool pending = false;   // a check runs
  bool noMatch = false;   // begins with a %NAME% no variable expands
};

// A folder check's answer for one never-hold folder.
struct FolderAnswer {
  std::wstring folder;
  bool usersCanWrite = false;
};

// Shared by the Protection page and its folder-check workers; each worker keeps it alive.
struct HoldAnswers {
  std::mutex mutex;
  std::uint64_t generation = 0;       // guarded by mutex; the newest check
  bool done = false;                  // guarded by mutex
  std::vector<FolderAnswer> results;  // guarded by mutex
};

// Facts about autostart rows that the frame reads (the row predicates of the Autoruns views).
namespace autorun_row {
// Marked new by the scan that found it, with the time it was first seen.
bool isNew(const AutorunRow& row);
bool hasLocalFile(const AutorunRow& row);
bool isQuiet(const AutorunRow& row);
bool isShown(const AutorunRow& row);
bool isDeletedOrBackup(const AutorunRow& row);
bool canAlert(const AutorunRow& row);
// 0 nothing to open, 1 registry editor, 2 Task Scheduler, 3 Services console, 4 Explorer.
std::int32_t openKind(const AutorunRow& row);
}  // namespace autorun_row

// The identity of an autostart entry: kind, source, sid and key (case ignored); a deleted or backup
// row adds its backup's name.
std::wstring autorunRowKey(const AutorunRow& row);
// The entry's full place (a task's scheduler path, a file entry's file, a readable registry path).
std::wstring autorunEntryPath(const AutorunRow& row, const std::wstring& sid);
// The entry's place as the Location column and the card show it.
std::wstring autorunLocationText(const AutorunRow& row, const std::wstring& sid);
// The path starts with a registry root's long or short name (HKEY_LOCAL_MACHINE or HKLM, ...),
// ignoring case, followed by the end or "\".
bool isRegistryPath(const std::wstring& path);
// A registry path with its short root written out, and the SID's own branches under HKEY_USERS
// (its classes hive too) shown as HKEY_CURRENT_USER.
std::wstring registryLocationText(const std::wstring& path, const std::wstring& sid);
// registryLocationText with its root in short form (HKLM, HKCU, HKU, HKCR, HKCC).
std::wstring shortRegistryLocation(const std::wstring& path, const std::wstring& sid);
// The Publisher column: "✓ " and the signer of a valid signature, else "File not found", or the
// publisher with the signature state ("Acme  (not signed)").
std::wstring autorunPublisherText(const AutorunRow& row);
// The Image path column: the payload "  via " the host program's file name, else the image, else
// the command.
std::wstring autorunImageText(const AutorunRow& row);
// "disable", "enable", ... as the messages about an autostart action say it.
std::wstring autorunActionVerb(int action);
// The row's group, else its kind's tab name.
std::wstring autorunGroupLabel(const AutorunRow& row);
// The rows of each kind 0-4 that match the filter.
std::array<std::uint64_t, 5> countAutorunsByKind(const std::vector<AutorunRow>& rows, int filter);
namespace autorun_row {
bool raisesAlert(const AutorunRow& row);
bool matchesFilter(const AutorunRow& row, int filter);
bool matchesSearch(const AutorunRow& row, const std::wstring& lowerSearch);
}  // namespace autorun_row

// The SID text of the user the window runs as (empty when the token cannot be read); the cached
// form reads it once per process.
std::wstring currentUserSid();
std::wstring cachedCurrentUserSid();

// The archive folder inside a chosen folder: "Corvantis Archive" joined with one backslash.
std::wstring archiveFolderIn(const std::wstring& folder);

// A letter, ":" and "\" on a drive that is not a network drive (after an optional "\\?\").
bool isLocalDrivePath(const std::wstring& path);
// {left + dx, top + dy, right - dx, bottom - dy}
RECT insetRect(const RECT& rect, int dx, int dy);
// "—" for a negative value, "%.2f ms" below 10, "%.0f ms" below 1000, else "%.1f s".
std::wstring formatMilliseconds(double milliseconds);
// The navigation table: tone, icon and title of row 0-11 (0, 0 and empty outside).
std::int32_t navTone(int row);
std::int32_t navIcon(int row);
std::wstring navTitle(int row);
// The page-header subtitle of a page (empty outside 0-11).
std::wstring navSubtitle(int row);
// The page whose navigation entry and header stand for this page: 4 counts as 1, 9-11 as 7.
int sectionOf(int page);
// 1 for the process list 310, 2 for the rules list 509, 4 for the files list 962, 3 otherwise.
std::int32_t listTreeKind(int listId);
// A top-down 32-bit DIB of size x size with the icon drawn at (0, 0); null when it cannot be made.
HBITMAP iconToBitmap(HICON icon, int size);
// The control's window text.
std::wstring windowText(HWND window);
// A UTC FILETIME as local "yyyy-mm-dd hh:mm"; empty when it cannot be converted.
std::wstring formatFileTime(std::uint64_t utc);
// The window's text without white space around it.
std::wstring trimmedWindowText(HWND window);

struct MenuTargets;
struct Picker;

struct View::Impl {
  Impl(HWND window, Config& config, RuleStore& rules, EngineApi& engine, FilesApi& files, ViewCallbacks callbacks);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  struct Control {
    std::int32_t id = 0;
    std::int32_t type = kPushButton;
    std::int32_t look = kLookSecondary;
    HWND window = nullptr;
    std::int32_t page = 0;  // -1 on every page
    std::int32_t icon = 0;
    std::int32_t tone = 0;
    std::wstring text;
    std::wstring detail;     // second line of a switch; count of a tab; tooltip of a chip
    std::wstring shortText;  // compact label of a chip
    bool checked = false;
    bool hovered = false;
    std::int32_t group = 0;  // segment: holder id; navigation entry and page tab: its page
    std::int32_t index = 0;  // position in the group
    RECT frame{};            // painted frame of an edit field, main window client coordinates
    COLORREF background = 0;
    bool onCard = false;
    std::vector<std::wstring> cueForms;  // an edit field's placeholder, longest form first
  };

  // One painted card of a card page (the painter draws it as an info row).
  struct Card {
    std::int32_t page = 0;
    RECT rect{};
    std::wstring title;
    std::int32_t icon = 0;
    std::int32_t tone = 0;
    std::wstring subtitle;
    // The subtitle had no room beside the title when the card was laid out: it is drawn below it,
    // wrapped, and the card's content starts below it.
    bool subtitleBelow = false;
  };

  // The painted frame of one segmented group; page -2 stands for the page header's groups, which
  // show on pages 1-4. A frame on a card is drawn plain (window background).
  struct SegmentFrame {
    std::int32_t page = 0;
    RECT rect{};
    bool onCard = false;
    std::int32_t firstId = 0;
  };

  // ---- Frame: controls and theme -------------------------------------------------------------
  Control& createControl(int id, int type, int page, const wchar_t* className, DWORD style, const std::wstring& text);
  Control& createButton(int id, int page, const std::wstring& text, int icon, int look, int tone);
  Control& createCheckButton(int id, int page, const std::wstring& text, const std::wstring& detail, int icon,
                             int tone);
  Control& createTabButton(int id, int page, int group, int index, const std::wstring& text, int icon);
  Control& createCombo(int id, int page, const std::vector<std::wstring>& choices);
  struct Column {
    std::wstring title;
    int width = 0;  // 96-DPI units
  };
  HWND createList(int id, int page, const std::vector<Column>& columns, bool ownerData);
  HWND createTree(int id, int page);
  // `cues`: the placeholder's forms, longest first; the field shows the longest that fits it.
  HWND createEdit(int id, int page, DWORD extraStyle, std::vector<std::wstring> cues);
  // No margins inside the edit fields: their painted frames hold the room around the text.
  void clearEditMargins();
  Control* findControl(int id);
  HWND controlWindow(int id);
  void placeControl(int id, int x, int y, int width, int height);
  void placeText(int id, int x, int y, int width, int height);
  void selectInGroup(int group, int index);
  void invalidateGroup(int group);
  int comboSelection(int id);
  COLORREF themeColor(int tone) const;
  HBRUSH brushFor(COLORREF colour);
  void applyTheme();
  bool hasVisibleFirstColumn(int listId) const;
  // The procedure in front of every control's own (owner-drawn looks, hover, tooltips, list headers).
  static LRESULT CALLBACK controlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Whether the control has a tooltip (check buttons, and push buttons with an icon).
  static bool hasTooltip(const Control& control);
  // Hands the window's mouse moves to the tooltip, whose tool of the window stands for the disabled
  // control with a tooltip under the mouse (disabledTipControl, 0 for none).
  void relayToDisabledControl(LPARAM point);
  static constexpr UINT_PTR kDisabledTipId = 0xD15A;
  int disabledTipControl = 0;
  int scale(int length) const;
  float scalef(float length) const;
  void invalidateControl(int id, bool erase = false);
  // Sets a control's text when it differs, and repaints it.
  void setControlText(int id, const std::wstring& text);
  void setEnabled(int id, bool enabled);

  // ---- Frame: creation, layout, pages ----------------------------------------------------------
  void create();
  void createTooltips();
  void alignListColumns(int listId);
  void layout();
  // The collapsed navigation column's width in 96-DPI units: wide enough for every entry's title.
  int narrowNavWidth();
  void layoutHeader();
  struct ButtonWidth {
    int id = 0;
    int width = 0;  // 96-DPI units
  };
  void layoutFilterRow(int editId, int editWidth, int firstSegmentId, int dropdownId,
                       const std::vector<ButtonWidth>& buttons, int y, bool& collapsed);
  void layoutRulesToolbar(int y);
  void layoutAutorunFilterRow(int y);
  void layoutAutorunKindTabs(int y);
  void layoutAutorunToolbar(int y);
  void placeSegments(int page, int firstId, int count, int x, int y, int width, bool onCard);
  int placeButtonRow(const std::vector<ButtonWidth>& buttons, int left, int right, int y, bool fromRight);
  // Adds a card of a card page; returns where its content starts, below its header (the title, and
  // the subtitle wrapped below it where it has no room beside it).
  int addCard(int page, const RECT& rect, const std::wstring& title, int icon, int tone, const std::wstring& subtitle);
  void layoutSettings();
  void showPage(int newPage);
  void refreshFromEngine(bool force);
  void syncToolbar();
  void syncSettingsControls();
  void syncAutorunToolbar();
  void updateNavBadges();
  void syncViewToggles();
  int detailLevel(int forPage) const;
  void scrollSettingsPage(int delta);
  void scrollProtectionPage(int delta);
  void scrollOverviewPage(int delta);
  // Moves a page that scrolls under its header by delta, within 0..range, and lays it out again.
  void scrollUnderHeader(int& position, int range, int delta);
  int rowTone(int listId, int row);
  bool autorunButtonShown(int id);
  void setChecked(int id, bool checked);

  // ---- Frame: image lists and menu pictures -----------------------------------------------------
  void rebuildImageLists();
  int iconIndexFor(const std::wstring& path);
  int fileIconIndex(const std::wstring& path);
  int autorunIconIndex(const AutorunRow& row);
  int defaultProgramIcon();
  int addRowIcon(HICON icon);
  // Draws a row image list icon as ImageList_Draw with ILD_TRANSPARENT would, from a bitmap kept per icon.
  void drawRowIcon(HDC dc, int index, int x, int y);
  void trimIconCache();
  void purgeRetiredMenuBitmaps();
  void setMenuRowIcon(HMENU menu, UINT item, bool byPosition, int imageIndex);
  void setMenuIcon(HMENU menu, UINT item, const std::wstring& moduleName, int iconIndex, bool byPosition);
  void setMenuGlyph(HMENU menu, UINT itemId, int iconId);
  // The icon as a premultiplied 32-bit bitmap of size x size (kept with the menu pictures).
  HBITMAP glyphBitmap(int iconId, int size, COLORREF colour);
  void setMenuBitmap(HMENU menu, UINT itemId, int answerIndex);
  void fitNumberColumn(int listId, std::uint64_t count);
  void fitIconColumn(int listId, std::uint64_t count);
  // The Activity list's Process column, fitted to the texts its rows show.
  void fitProcessNameColumn();
  // Column 3 as wide as the widest text with the row icon beside it.
  void setNameColumnWidth(HWND list, int widestText);
  int textWidth(HWND list, HDC dc, const std::wstring& text);

  // ---- Frame: status chips ----------------------------------------------------------------------
  void createStatusChips();
  void updateStatusChips();
  // Counts the held rows again when the engine's revision moved; true when it did.
  bool countHeldRows();
  void layoutStatusChips();
  void onChipClick(int id);
  void setChip(int id, const std::wstring& text, const std::wstring& shortText, int tone, const std::wstring& detail);
  int chipsWidth(bool compact, const std::array<bool, 6>& shown);
  static std::wstring chipListText(const std::vector<std::wstring>& names, std::int64_t total);

  // ---- Frame: commands, switches, dialogs ---------------------------------------------------------
  void onCommand(int id, int code);
  void onDropdownCommand(int id);
  void syncDropdownLabel(int id);
  void setAutorunKind(int kind);
  void setAutorunFilter(int filter);
  // The one way the window's settings are stored: settings.ini standalone, the service's requests
  // when connected. `files`: the file monitor takes the new file settings too.
  bool saveSettings(bool notify, bool files = false);
  // The window's own view choices (a tab, a filter): stored without a question; a failure leaves
  // the choice in this window only.
  void saveViewChoice();
  // A save now may have to ask for the watchdog password, so a timer must not start one.
  bool saveMayAskPassword() const;
  void removeSelectedRules();
  void clearRuleList();
  void onSwitchClick(Control& control);
  void onSettingsGroupClick(Control& control);
  void saveVirusTotalKey();
  void restoreDefaults();
  UINT showMenu(HMENU menu, POINT at);
  // The themed dialog over the main window, answered by the chooser in tests.
  int runDialog(const DialogDesign& design, bool* toggleOut = nullptr, std::wstring* passwordOut = nullptr);

  // ---- Frame: painting -----------------------------------------------------------------------------
  void paint();
  MonitoringStatus monitoringStatusText();
  void paintBrand(Canvas& canvas, const RECT& client);
  void paintPageHeader(Canvas& canvas);
  struct HeaderSubtitle {
    std::wstring firstText;  // beside the header's controls
    RECT first;
    std::wstring restText;  // below them, across the page; empty when the first line holds it all
    RECT rest;
  };
  // Where the page header draws the page's subtitle: in one line beside the header's controls, or
  // broken at a space and continued below them.
  HeaderSubtitle headerSubtitle();
  void paintPagePanels(Canvas& canvas);
  void paintEditFrames(Canvas& canvas);
  void paintScrollBar(Canvas& canvas, int trackTop, int trackBottom, int position, int range);
  void onDrawItem(const DRAWITEMSTRUCT& item);
  void drawItem(Canvas& canvas, const Control& control, const RECT& rect, UINT state);
  void drawSwitchRow(Canvas& canvas, const Control& control, const RECT& rect, UINT state);
  struct SwitchRowText {
    RECT title;
    RECT detail;
  };
  // Where a switch row of that rectangle (its own coordinates) draws its title and description:
  // each wrapped to the text column between the icon and the switch, the title above the
  // description, the pair centred on the row as far as the row leaves room.
  SwitchRowText switchRowText(const Control& control, const RECT& rect);
  // The height a switch row of that width needs to show its whole title and description: 52, or
  // more for the lines they wrap to.
  int switchRowHeight(const Control& control, int rowWidth);
  // Whether switch rows of that width keep each title and each description to two lines; a page
  // whose rows do not gives them its whole width instead of a column.
  bool switchRowsReadWell(std::initializer_list<int> ids, int rowWidth);
  // Places a switch row as high as its texts need (switchRowHeight); returns that height.
  int placeSwitchRow(int id, int x, int y, int rowWidth);
  void drawVersionButton(Canvas& canvas, const Control& control, const RECT& rect, UINT state);
  void drawIconAndText(Canvas& canvas, const RECT& rect, int icon, const std::wstring& text, COLORREF iconColour,
                       COLORREF textColour, int font);
  bool drawFocusRing(Canvas& canvas, const RECT& rect, UINT state, float radius);
  COLORREF tint(COLORREF colour, COLORREF base) const;

  // ---- Frame: labels, badges, tooltips -----------------------------------------------------------
  std::wstring navBadgeText(int page, COLORREF& colour);
  static std::wstring countWithNoun(std::uint64_t count, const std::wstring& singular, const std::wstring& plural);
  std::wstring versionButtonText() const;
  bool isIconOnly(const Control& control, int width);
  std::wstring fitTabLabel(const Control& control, int width);
  std::wstring underlineTabLabel(const Control& control) const;
  std::wstring trainingToggleLabel(int width);
  std::wstring tooltipText(const Control& control);

  // ---- Frame: VirusTotal connector card ----------------------------------------------------------
  void paintVirusTotalCard(Canvas& canvas);
  std::wstring quotaTileText(std::int64_t used, std::int64_t allowed, bool keySaved) const;
  static std::wstring shortCount(std::int64_t count);
  static std::wstring timeToUtcMidnight();
  static std::wstring timeToUtcMidnight(const SYSTEMTIME& utc);
  // The card's one-line texts for the window's VirusTotal copy; `colour` is a palette index.
  struct CardLine {
    std::wstring text;
    int colour = 0;
  };
  CardLine virusTotalStateLine(bool keySaved) const;
  CardLine virusTotalRunLine(bool keySaved) const;
  // The three tiles' texts: label, value and, for a tile without a quota bar, its caption.
  struct VirusTotalTile {
    std::wstring label;
    std::wstring value;
    std::wstring caption;
    bool hasQuota = false;
    std::int64_t used = 0;
    std::int64_t allowed = 0;
  };
  std::array<VirusTotalTile, 3> virusTotalTiles(bool keySaved) const;
  std::wstring virusTotalUsageLine(bool keySaved) const;

  // ---- Frame: list notifications -----------------------------------------------------------------
  bool onListViewNotify(NMHDR* header, LRESULT& result);
  COLORREF rowTextColor(int listId, int row);
  void paintListCell(HWND list, int listId, int row, int column, HDC dc, COLORREF textColour);
  LRESULT onHeaderCustomDraw(NMCUSTOMDRAW* draw);
  void drawHeaderIcon(HDC dc, const RECT& cell, int iconId);
  bool isSecondaryList(int listId) const;

  // ---- View facade routing -------------------------------------------------------------------------
  bool handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void onDpiChanged(UINT message, WPARAM wParam);
  void rescaleLists(int previousDpi);
  void syncAboutPanel();
  PanelUpdateState panelUpdateState() const;
  void bumpGeneration();
  bool laidOut() const { return laidOutOnce; }

  // ---- Views (alert cards, list rows, trees, menus, picker, rule jobs) ------------------------------
  void raiseSuspendAlert(const ProcessRow& row);
  // `held`: the held rows that wait for an answer.
  void raiseSuspendAlert(const ProcessRow& row, const std::vector<const ProcessRow*>& held, bool reask);
  void syncSuspendCards();
  AlertOutcome suspendAlertAnswer(const ProcessRow& row, const AlertDecision& decision);
  static std::wstring processCardKey(const ProcessRow& row);
  static std::wstring programCardKey(const ProcessRow& row);
  void raiseAutorunAlert(const AutorunRow& row);
  void showMissedAutorunCards(bool force);
  // An answer on an autostart card, checked against the entry's current row; then the engine side.
  void autorunAlertChoice(const AutorunRow& row, AutorunAlertChoice choice);
  void runAutorunAlertAction(const AutorunRow& row, AutorunAlertChoice choice);
  void refreshPage(bool force);
  // Brings the Activity list's rows up to date with the engine's changes and the filter.
  void buildProcessRows(RowChanges changes);
  // The process section of the page refresh: the rows brought up to date (with the changes
  // `taken` when the caller has them, else asked for), and the list refilled with the selection
  // and focus carried over by row identity when it shows (or `force`).
  void refreshProcessRows(bool force, RowChanges* taken = nullptr);
  // The window's copy of the engine's process rows, with the engine's changes taken in first.
  const ActivityListRows& currentProcessRows();
  ActivityFilter activityFilter();
  void buildRuleRows();
  void refreshAutoruns(bool refill, bool force);
  std::vector<std::uint64_t> selectedRowIds(int listId);
  void setListCount(int listId, std::size_t count);
  void applySelection(int listId, const std::vector<int>& current, const std::vector<int>& wanted, int focus);
  int focusedRow(int listId);
  static std::wstring ruleRowKey(const RuleRow& row);
  void addKnownPath(const std::wstring& path);
  std::wstring resolveProgramPath(const std::wstring& name, bool& guessed);
  void startFileStateJob(std::vector<std::wstring> paths);
  std::wstring formatDateTime(std::uint64_t fileTime) const;
  std::vector<int> selectedRows(int listId);
  void setControlCount(int id, std::uint64_t count);
  std::wstring cellText(int listId, int row, int column);
  std::wstring secondPath(int listId, int row);
  std::wstring rowPath(int listId, int row);
  COLORREF levelColor(ProcessStatus status) const;
  bool onActivityNotify(NMHDR* header, LRESULT& result);
  void loadFolderIcons();
  void timeRangeMenu();
  void processRetentionMenu();
  void copySelectedRows(int listId);
  void processMenu(POINT at);
  void rulesMenu(POINT at);
  std::wstring ruleAddFailureReason(const std::wstring& path);
  void startWorker(std::function<void(std::stop_token)> job);
  void addRulesInBackground(ListKind kind, std::vector<std::wstring> paths, bool tree, std::wstring what);
  void fileMenu(POINT at);
  void autostartMenu(POINT at);
  std::vector<AutorunRow> selectedAutorunRows();
  void confirmDeleteEntries(const std::vector<AutorunRow>& rows);
  void confirmDiscardBackups(const std::vector<AutorunRow>& rows);
  void runAutostartActions(const std::vector<AutorunRow>& rows, std::uint8_t action);
  void trustAutorunFiles(const std::vector<AutorunRow>& rows);
  void openInTool(const AutorunRow& row);
  void autorunToolbarCommand(int id);
  std::wstring autorunRiskText(int row);
  // The text of a cell of the Autoruns list (row index into autorunRowsShown).
  std::wstring autorunCellText(int row, int column) const;
  int autorunKind();
  int autorunFilter();
  std::wstring autorunTabsKey();
  void addFolderPrograms(bool folderMode);
  void pickRunningPrograms();
  // The small dialogs.
  int showMessage(const std::wstring& title, const std::wstring& text, const std::wstring& okText,
                  const std::wstring& cancelText, bool warn, int icon);
  bool confirm(const std::wstring& title, const std::wstring& text, const std::wstring& okText, bool warn);
  std::optional<std::wstring> promptPassword(const std::wstring& title, const std::wstring& text,
                                             const std::wstring& okText, bool confirmTwice, bool danger,
                                             const std::wstring& errorText);
  bool askUpdateChecks();
  std::wstring pickFolder(const std::wstring& title);
  // Programs chosen in a multi-select open dialog (the chooser's files in tests); empty when cancelled.
  std::vector<std::wstring> pickProgramFiles(const wchar_t* filter);
  void chooseArchiveFolder();
  void stopWorkers();
  void releaseControls();  // the controls' own procedures back, their hooks dropped

  // ---- Pages (overview, protection, backup, notifications, connectors, files, about, export) --------
  void createOverviewTabs();
  void layoutOverview();
  std::wstring buildOverview();
  void paintOverview(Canvas& canvas);
  void paintInfoRow(Canvas& canvas, const RECT& rect, int icon, const std::wstring& title, COLORREF colour,
                    const std::wstring& detail, bool flag);
  void overviewMoreMenu();
  void openOverviewLink(int link);
  int overviewItemLink(int item);
  void createProtectionPage();
  void layoutProtectionPage();
  void syncProtectionControls();
  void enableProtectionControls();
  bool protectionControlShown(int id, bool shownSoFar);
  bool onProtectionCommand(int id, int code);
  void paintProtectionPage(Canvas& canvas);
  void recheckFoldersIfDue();
  void onFolderChecksDone(LPARAM lParam);
  void onFolderSearchDone(LPARAM lParam);
  void startFolderSearch(ListKind kind, const std::wstring& folder);
  COLORREF folderRowColor(int listId, int row);
  void removeSignedParents();
  void createBackupControls();
  void refreshBackups();
  std::wstring backupSummaryText();
  void editBackupNote(bool commit);
  void beginNoteEdit(int row);
  void backupMenu(POINT at);
  void onBackupCommand(int id);
  void paintBackupSettings(Canvas& canvas);
  std::pair<std::wstring, COLORREF> telegramStatusText();
  // ---- Backup page and Telegram settings (the rest) ----
  // The list keeps room for this many rows under its header; the page scrolls where it has none.
  static constexpr int kBackupListRows = 4;
  bool backupChangesAllowed() const;  // notes and deletes: standalone, or the service takes them from us
  std::wstring backupChangesRefusal() const;  // why they are off; empty when they are not
  std::wstring backupTooltipText(const Control& control);  // the Delete button's reason when it is off
  std::wstring currentBackupFolder() const;
  std::wstring backupRowText(int row, int column);
  static LRESULT CALLBACK noteEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
  void restoreBackup(int row);
  bool saveBackupCopy(const std::wstring& name, const std::wstring& path);
  void deleteSelectedBackups();
  std::wstring chooseBackupCopyPath(const std::wstring& name);
  void saveTelegramSettings();
  void sendTelegramTest();
  std::wstring backupFolder;           // the folder listed at the last refresh
  HWND backupNoteEditor = nullptr;     // the in-place note editor, null when none
  int backupNoteRow = -1;              // the row it edits
  bool closingNoteEditor = false;      // set while the editor is destroyed (its focus loss commits nothing)
  std::string pendingOffer;            // the update version waiting to be offered (empty: none)
  void createVirusTotalKeyControls();
  void layoutVirusTotalCard();
  void paintVirusTotalFacts(Canvas& canvas);
  void focusVirusTotalKey(bool select);
  bool onSecretFieldChange(int id, int code);
  void maskSecretField(int id, bool stored);
  std::optional<std::wstring> editedSecretField(int id);
  void filesPageCommand(int id, int code);
  void exportRows(int listId);
  void onExportProgress(int percent);
  void onExportDone();
  bool columnNeedsPostPaint(int listId, int column) const;
  void offerUpdate(const update::Release& release);
  void setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent);
  void switchProtectionMode(ProtectionMode mode);
  void onSaveTimer();
  void onUpdateOfferTimer();

  // ---- Trees of the list pages (ui/lists/activity_tree.cpp, tree_notify.cpp, tree_text.cpp) -------
  void rebuildTree(int listId, std::uint64_t rowCount, bool force);
  static int treeViewOf(int listId);
  std::wstring treeLeafKey(int listId, int row);
  std::wstring treeItemKey(int listId, int treeId, LPARAM param);
  // The list row of a leaf item's lParam; -1 when the row is gone.
  int treeLeafRow(int listId, LPARAM param);
  // Brings the Activity tree up to date by the rows that came, changed and left; false when a
  // refill is needed (or cheaper) instead.
  bool followActivityRows(HWND tree, const std::wstring& inputs);
  ActivityTreeGroup* addActivityLeaf(HWND tree, std::size_t index, std::vector<ActivityTreeGroup*>& created);
  void removeActivityLeaf(HWND tree, ActivityTreeLeaf* leaf);
  void nameActivityGroup(HWND tree, ActivityTreeGroup& group);
  void renumberActivityLeaves();
  LPARAM newTreeGroupParam(int treeId, const std::wstring& key, const std::wstring& iconPath);
  int rowIconIndex(int listId, int row);
  void selectListRow(int listId, int row);
  std::wstring fillDetails(int listId, int row);
  bool isSignedPath(const std::wstring& path);
  struct ImageListDeleter {
    void operator()(HIMAGELIST list) const { ImageList_Destroy(list); }
  };
  std::map<int, std::wstring> treeInputKeys;
  std::set<std::wstring> collapsedTreeKeys;  // one set for all four trees
  std::map<int, std::wstring> selectedTreeKeys;
  std::map<int, std::vector<std::wstring>> treeItemKeys;   // group items by index (lParam ~index)
  std::map<int, std::vector<std::wstring>> treeItemPaths;  // their icon programs
  bool treeRebuilding = false;
  ActivityTreeItems activityTreeItems;  // the items of tree 907 (its leaves' lParam index its leafIds)
  std::unique_ptr<std::remove_pointer_t<HIMAGELIST>, ImageListDeleter> treeStateImages;
  std::map<std::wstring, bool> signedPathCache;  // emptied by every tree rebuild

  // ---- Shared menu pieces (ui/menus/menu_pieces.cpp) ------------------------------------------------
  void appendOpenMenu(HMENU menu, const MenuTargets& targets);
  void appendCopyMenu(HMENU menu, const MenuTargets& targets);
  // Commands 200, 201, 210-219 and 240; false for any other.
  bool runMenuCommand(UINT command, const MenuTargets& targets);
  // The popup that picks a rule list, below the given control; none when dismissed.
  std::optional<ListKind> addToListMenu(int controlId);
  // The list the Rules page's filter shows (combobox 500); none for "All" or without the control.
  std::optional<ListKind> rulesListFilter();
  // A page can be opened: a real SHA-256, or a local file that a worker can hash first.
  static bool canLookUpOnVirusTotal(const std::wstring& sha256, const std::wstring& path);
  // Opens the file's VirusTotal page; without a real SHA-256 the file is hashed on a worker first.
  void lookUpOnVirusTotal(const std::wstring& sha256, const std::wstring& path);
  // The file menu's add: at once with the event's hashes, else on a worker (ui/menus/file_menu.cpp).
  void addFileRule(ListKind kind, const FileEvent& event);
  // Appends the folder to [Files] Excluded (or NotArchived) and saves.
  void excludeFolder(bool archiveOnly, const std::wstring& folder);

  // ---- Running-program picker (ui/picker/running_programs.cpp) -------------------------------------
  // Tests drive the modal picker: called once it shows, on the UI thread, before its loop runs.
  std::function<void(Picker& picker)> pickerDriver;

  // ---- Overview model and page ------------------------------------------------------------------
  void setOverviewChip(int index, const std::wstring& label, const std::wstring& value, COLORREF colour);
  void addOverviewItem(int icon, COLORREF colour, const std::wstring& title, const std::wstring& detail,
                       const std::wstring& action, int code);
  // A tile's value and caption, with the caption's short form for a tile too narrow for it.
  void setTileTexts(int id, const std::wstring& value, const std::wstring& caption, const std::wstring& shortCaption);
  // Chooses how the tiles stand in a page of that width from their measured titles, captions and
  // values: four in a row with title and caption beside the badge, else above the value across the
  // tile, there with short captions where the full ones do not fit; the same in two rows of two
  // when four in a row cannot show them. Gives each tile its caption; true when the rows changed.
  bool arrangeTiles(int pageWidth);
  struct TileText {
    RECT badge;
    RECT title;
    RECT caption;
    RECT value;
    RECT chevron;  // shown while the pointer is over the tile; empty when the tile has no room for it
  };
  // Where a tile of that rectangle (its own coordinates) draws its parts, with its title and
  // caption beside the badge or above it.
  TileText tileText(const RECT& rect, bool stacked);
  void paintTile(Canvas& canvas, const Control& control, const RECT& rect, UINT state, bool hover);
  void updateMoreButton();
  struct NeedsRowText {
    RECT title;
    RECT detail;
    RECT button;
    int height;  // what the row needs
  };
  // Where a "Needs you" row of that rectangle (window coordinates) draws the item's title and
  // detail, each wrapped, and places its button: beside the texts, or below them in a narrow panel.
  NeedsRowText needsRowText(const OverviewItem& item, const RECT& row);
  // The "Needs you" rows, each as high as its item's texts, the buttons beside them, how many the
  // panel holds, and how far the page scrolls so that at least the first row shows.
  void placeNeedsRows();
  struct RecentRowText {
    RECT title;
    RECT detail;
    RECT time;
    bool timeBeside;         // right of the title's line, else on a line of its own below the detail
    std::wstring shownTitle;  // the title, or its first two lines ending in "..." where it needs more
    int height;              // what the row needs
  };
  // Where a "Recent" row starting at top draws the event's title and detail, each wrapped, and its
  // time: the title beside the time where it fits there in one line, else across the row.
  RecentRowText recentRowText(const OverviewItem& event, int top);
  // The "Recent" row under a point of the window and its rectangle; -1 (and an empty one) for none.
  int recentRowAt(POINT at, RECT& row);
  // Moves the window's tooltip tool of a cut "Recent" title to the row under the mouse (or away).
  void followRecentTip(LPARAM point);
  static constexpr UINT_PTR kRecentTipId = 0xD15B;
  int recentTipRow = -1;  // the row the tool stands over, -1 for none
  RECT recentTipRect{};
  // The line below the status title: the protection summary while monitoring runs, else what the status means.
  std::wstring statusLineText();
  // How much a card panel's header grows when its hint has no room beside the title and goes below it (0 if it has).
  int panelHintBelow(const RECT& rect, const std::wstring& title, const std::wstring& hint);
  void paintChip(Canvas& canvas, const RECT& rect, const std::wstring& text, COLORREF colour, COLORREF background,
                 int icon);
  int chipWidth(Canvas& canvas, const std::wstring& text, bool withIcon);
  // Opens one foldable part of the Protection page (toggle 1068 or 1070) and scrolls it into view.
  void openProtectionSection(int toggleId);

  // ---- Protection page ------------------------------------------------------------------------------
  struct ProtectionText {
    RECT rect{};
    std::wstring text;
    int font = 1;
    int tone = pal::mutedText;  // palette index
  };
  void setToggleState(int id, bool expanded);
  bool toggleExpanded(int id) const;
  void setSectionExpanded(int id, bool expanded);
  void scrollIntoView(const RECT& rect);
  void onSizeFieldCommand(int code);
  void syncModeButton();
  void showModeMenu();
  std::wstring pickArchiveFolder();
  // Places a switch row (and its part's toggle) as high as its description needs; returns the
  // distance to the next row.
  int placeCheckRow(int id, int toggle, int left, int top, int rowWidth, int indent);
  // The width of such a row in a card of that width: the card's margins and the toggle's column off.
  int checkRowWidth(int cardWidth, int indent) const { return cardWidth - scale(24 + 36 + 4) - indent; }
  int flowChips(const std::vector<int>& ids, int left, int right, int top);
  void addProtectionText(const RECT& rect, const std::wstring& text, int font, int tone);
  void refillFolderLists();
  std::wstring folderRowText(int listId, int row, int column);
  std::wstring foldKnownFolders(const std::wstring& path);
  static int classifyNeverHoldFolder(const std::wstring& folder);
  void startFolderChecks();
  void fitFolderColumns();
  std::wstring protectionCellText(int listId, int row, int column);
  void addFolderRule(int listId);
  void removeFolderRules(int listId);
  void buildSignedParentRows();
  void signedParentGroupMenu();
  void addSignedParentPrograms();

  // ---- Files settings dialog painters ----------------------------------------------------------------
  void drawRadio(Canvas& canvas, const RECT& rect, const std::wstring& text, bool chosen, bool hot, UINT state);
  void drawSwitch(Canvas& canvas, const RECT& rect, bool on, bool hot, UINT state);
  void drawCheckChip(Canvas& canvas, const RECT& rect, const std::wstring& text, bool checked, bool hot, UINT state);

  // ---- Files page and export ------------------------------------------------------------------------
  std::wstring fileTypeLabel() const;
  void fileTypeMenu();
  // The Files page's note of what the kernel trace lost (set by refreshPage, empty when nothing).
  void refreshFilesNote();
  std::wstring chooseExportFile(HWND owner, const std::wstring& defaultName, bool& csv);
  void paintCardPanel(Canvas& canvas, const RECT& rect, int icon, const std::wstring& title, COLORREF colour,
                      const std::wstring& hint, int headerHeight, bool hintMayGoBelow = false);

  // ==== State =======================================================================================
  // Bindings.
  HWND window = nullptr;
  Config* config = nullptr;
  RuleStore* rules = nullptr;
  EngineApi* engine = nullptr;
  FilesApi* files = nullptr;
  ViewCallbacks callbacks;

  // Theme and registry.
  Palette palette;  // dark flag 1, every colour 0 until the theme is applied
  bool dark = true;
  int dpi = 96;
  int page = page::overview;
  bool wideNav = false;
  std::map<int, Control> controls;
  std::map<COLORREF, GdiBrush> brushes;

  // Image lists and menu pictures.
  HIMAGELIST rowImages = nullptr;
  std::array<GdiBitmap, 4> answerBitmaps;
  std::map<std::wstring, GdiBitmap> menuBitmaps;
  std::map<int, GdiBitmap> rowIconBitmaps;  // row image list index -> the icon blended once (drawRowIcon)
  std::map<std::wstring, int> pathIcons;
  std::map<std::wstring, int> extensionIcons;
  int genericIconIndex = -1;  // the generic program icon; -1 until made
  std::deque<std::wstring> pathOrder;
  std::set<int> ownedIcons;
  std::vector<int> freeIcons;
  int retiredCount = 0;
  std::map<std::wstring, int> textWidths;
  HFONT textWidthFont = nullptr;
  std::map<int, std::int64_t> fittedRevision;
  int trainingPillMode = -1;  // the training mode the pill (812) was last invalidated for
  std::int64_t processNameFit = -1;  // what the Process column was last fitted to, with which font
  HFONT processNameFitFont = nullptr;
  int driveIconIndex = -1;   // the trees' drive and folder icons (loadFolderIcons)
  int folderIconIndex = -1;

  // Layout results (rectangles in client pixels; navWidth in 96-DPI units).
  int navWidth = 76;
  std::pair<int, int> narrowNavFor{0, 76};  // the DPI the narrow width was measured at, and that width
  RECT contentRect{};
  RECT brandRect{};
  RECT headerStatusRect{};
  RECT versionRect{};
  RECT aboutRect{};
  RECT activityListCard{};  // Activity and Files
  RECT rulesListCard{};     // Rules and Logs
  RECT autorunsListCard{};
  RECT tabUnderline{};
  RECT autorunsNoteRect{};
  RECT filesNoteRect{};
  bool laidOutOnce = false;

  // Status chips.
  bool chipsCompact = false;
  std::array<bool, 6> chipShown{};
  bool telegramChipWanted = false;
  std::wstring chipsKey;
  // The programs held now, counted once from the window's copy of the rows for the chip, the
  // Overview's tile and its item (countHeldRows), at the engine revision they were counted at.
  std::uint64_t heldRevision = ~0ull;
  std::int64_t heldCount = 0;
  std::vector<std::wstring> heldNames;  // the first five, each once
  std::uint64_t startupCheckedAt = 0;
  std::uint64_t startupKey = ~0ull;
  std::int64_t startupCount = 0;
  std::int64_t startupHijacks = 0;
  std::int64_t startupDisabled = 0;
  std::int32_t startupKind = -1;
  std::vector<std::wstring> startupNames;
  // Replaceable for tests: GetTickCount64 and GetSystemTimePreciseAsFileTime.
  std::function<std::uint64_t()> tickClock;
  std::function<std::uint64_t()> fileTimeClock;

  // Views and pages.
  ActivityListRows processRowsShown;  // the Activity list's rows (and the window's copy of the engine's)
  std::vector<AutorunRow> autorunRows;        // every autostart row of the engine
  std::vector<AutorunRow> autorunRowsShown;   // the Autoruns list's rows
  std::vector<RuleRow> ruleRows;
  std::vector<FileEvent> fileEventsShown;
  std::vector<LogLine> logRowsShown;  // newest first
  std::vector<BackupRow> backupRows;
  std::map<int, std::int64_t> rowsGeneration;  // 310, 509, 404, 962: raised at every rebuild
  std::wstring activitySearch;
  std::wstring rulesSearch;
  std::wstring autorunSearch;
  std::wstring filesSearch;
  std::uint64_t lastEngineRevision = ~0ull;
  std::uint64_t rulesEngineRevision = ~0ull;
  std::uint64_t lastFilesSequence = ~0ull;
  std::uint64_t lastLogChanges = ~0ull;
  bool selectionSyncing = false;
  bool toolbarSyncPosted = false;
  std::wstring autorunsNote;
  std::wstring filesNote;
  std::wstring autorunTabsKeyLaidOut;
  std::set<std::wstring> keptAutorunEntries;
  std::map<int, std::wstring> treeContentKeys;
  std::set<std::wstring> selectedExtensions;
  std::vector<std::pair<std::wstring, std::uint64_t>> extensionCounts;
  int activityTimeRange = 8;  // "All time"
  int filesTimeRange = 8;
  std::function<void(const std::wstring& reason)> saveFailureSink;
  std::wstring heldTooltipText;  // keeps the TTN_GETDISPINFO text alive
  Chooser chooser;
  int overviewItemCount = 0;
  int overviewSlots = 0;
  bool overviewMoreFits = false;
  std::wstring overviewSummary;

  // Scrolling and cards.
  int settingsScroll = 0;
  int settingsScrollMax = 0;
  int settingsClipTop = 0;
  std::vector<Card> cards;
  std::vector<SegmentFrame> segmentFrames;
  int protectionScroll = 0;
  int protectionScrollMax = 0;
  int protectionVisibleBottom = 0;
  int overviewScroll = 0;  // the Overview scrolls only where its first "Needs you" row has no room
  int overviewScrollMax = 0;
  RECT settingsCardArea{};  // the Notifications page's card area (repainted on a Telegram change)
  // Rectangles the card pages record for their painters.
  std::vector<std::pair<RECT, std::wstring>> settingsCaptions;
  RECT backupStatusRect{};
  RECT telegramStatusRect{};
  RECT telegramHelpRect{};

  // 8-10. Engine copies and toolbar fitting.
  VirusTotalStatus virusTotalStatus;
  bool autorunFilterCollapsed = false;
  int autorunTabLevel = 0;
  EngineStatus engineStatus;

  // Change keys.
  std::wstring statusKey;
  std::wstring statusPillKey;  // the header pill's title and colour, last drawn
  std::vector<std::wstring> navBadgeKeys;  // per navigation entry, what its badge last showed
  std::wstring statusDetailText;

  // Update display state.
  std::int32_t updatePhase = 0;  // 0 idle, 1 checking, 2 update available, 3 downloading, 4 installing
  std::wstring updateVersion;
  std::int32_t updatePercent = 0;
  UpdateInfo updateInfo;
  update::Release offeredRelease;

  // Service facts.
  bool installedInProgramFiles = false;
  bool elevated = false;
  bool serviceMode = false;
  bool watchdogOn = false;
  bool trayPassword = false;
  bool windowPassword = false;
  bool serviceUnreachable = false;
  bool serviceRefused = false;

  // About panel, header and tooltips.
  std::unique_ptr<AboutPanel> aboutPanel;
  bool activityFilterCollapsed = false;
  bool filesFilterCollapsed = false;
  int trainingPillLeft = 0;
  bool headerDetailShown = true;
  HWND tooltips = nullptr;

  // Connectors card and secret fields.
  RECT vtStateRect{};
  // Each tile's box and, inside it, its label, value and the line below the value (quota bar or
  // caption), laid out from their measured texts; tiles stack where a row is too narrow.
  std::array<RECT, 3> vtTiles{};
  struct VirusTotalTileParts {
    RECT label{};
    RECT value{};
    RECT below{};
    int valueFont = 4;
  };
  std::array<VirusTotalTileParts, 3> vtTileParts{};
  int connectorsScroll = 0;  // the Connectors page scrolls where its cards have no room
  int connectorsScrollMax = 0;
  RECT vtRunLine{};
  RECT vtUsageLine{};
  std::array<RECT, 6> factLayout{};
  std::array<bool, 2> secretEdited{};  // [0] field 719, [1] field 1008
  bool secretGuard = false;

  // List rebuilds (selection kept by row identity).
  std::vector<std::int32_t> processCopyCounts;
  std::wstring processFilterKey;  // the filter the Activity rows were last filtered and counted with
  std::uint64_t lastTimedRefresh = 0;
  std::vector<std::uint64_t> savedProcessSelection;
  std::uint64_t savedProcessFocus = 0;
  bool processListStale = false;
  std::uint64_t lastRulesRevision = ~0ull;
  std::uint64_t lastRulesRefresh = 0;
  std::vector<std::uint64_t> savedFileSelection;
  std::uint64_t savedFileFocus = 0;
  bool fileListStale = false;
  std::map<std::wstring, std::wstring> knownProgramPaths;  // lower-case file name -> full path
  std::map<std::wstring, std::wstring> rebuildProgramPaths;  // the same, learned by the last rule rebuild
  bool rowProgramPathsRead = false;  // the process rows' paths are in knownProgramPaths since that rebuild
  std::set<std::wstring> unresolvedProgramNames;
  std::uint64_t autorunFingerprint = 0;           // names no system folder holds
  std::shared_ptr<std::atomic<bool>> fileStateJobBusy = std::make_shared<std::atomic<bool>>(false);

  // Suspend alerts: answers given and not yet forgotten, shared with each answer's end guard.
  struct AlertAnswer {
    std::int32_t action = 0;
    bool inFlight = false;
    std::uint64_t endTick = 0;
    std::wstring processKey;
    std::uint64_t sequence = 0;
  };
  using AlertAnswers = std::map<std::wstring, AlertAnswer>;
  std::set<std::wstring> closedCardKeys;
  std::shared_ptr<AlertAnswers> alertAnswers = std::make_shared<AlertAnswers>();
  std::uint64_t answerSequence = 0;
  std::uint64_t reaskDelayMs = 1500;
  std::uint64_t lastHoldCount = ~0ull;

  // Overview model and geometry.
  std::array<OverviewChip, 6> overviewChips{};
  std::vector<OverviewItem> needsYou;
  std::vector<OverviewItem> recentEvents;
  int newEntryKind = 0;
  int disabledEntryKind = 0;
  std::vector<NeverHoldRow> neverHoldRows;
  // What the overview keeps of the process rows and file status between rebuilds: they are copied
  // again only when the engine revision or the file sequence moved.
  std::uint64_t overviewRowsRevision = ~0ull;
  std::uint64_t overviewFilesSequence = ~0ull;
  std::vector<OverviewItem> overviewProcessEvents;
  FileStatus overviewFileStatus;
  RECT statusCard{};
  RECT statusRing{};
  std::array<RECT, 6> chipCells{};
  RECT needsPanel{};
  RECT recentPanel{};
  int panelHeader = 56;
  int needsHeader = 56;   // the "Needs you" panel's header, with the More button below the title where it must
  int recentHeader = 56;  // the "Recent" panel's header, with its hint below the title where it must
  RECT statusLine{};      // the status card's wrapped line below the title
  int rowPitch = 48;
  int recentRowHeight = 44;
  int recentRows = 0;
  std::array<RECT, 6> needsRows{};  // the "Needs you" rows that show (overviewSlots of them)
  bool compactOverview = false;
  bool wideOverview = true;
  int tileColumns = 4;                                        // 4, or 2 in two rows
  bool tilesStacked = false;                                  // title and caption above the badge
  std::array<std::pair<std::wstring, std::wstring>, 4> tileCaptions;  // full and short, 1077 to 1080

  // Protection page.
  std::array<bool, 6> protectionExpanded{};  // in the order 1063, 1067, 1068, 1070, 1076, 1087
  std::array<RECT, 6> protectionParts{};
  bool protectionLaidOut = false;
  bool laidOutAny = false;
  bool laidOutKeySaved = false;
  int laidOutAlertLevel = 0;
  bool sizeSavePending = false;
  std::vector<ProtectionText> protectionTexts;
  RECT modeTextRect{};
  RECT keyLineRect{};
  RECT banner{};
  RECT archiveTextRect{};
  std::vector<std::pair<std::wstring, std::wstring>> riskyRows;  // folder, kind
  int builtInRisky = 0;
  int builtInNeverHold = 0;
  std::vector<std::array<std::wstring, 3>> signedParentRows;  // program, group, where

  // Folder checks of the never-hold list.
  std::shared_ptr<HoldAnswers> holdAnswers;
  bool folderChecksRunning = false;
  std::uint64_t lastFolderCheck = 0;  // tick of the last start; 0 at window creation

  // Autostart alerts: the cards raised in this window (at most once per entry by the missed-card
  // scan) and the newest first-seen time the scan has covered.
  std::set<std::wstring> raisedAutorunCards;
  std::uint64_t autorunCardsSeenMark = 0;
  bool autorunCardsSeenLoaded = false;
  std::uint64_t lastMissedCardScan = 0;

  // Workers.
  std::shared_ptr<FolderWalk> folderWalk;
  std::shared_ptr<ExportJob> exportJob;  // the running export, if any
  std::thread exportThread;
  int exportButton = 0;                  // the button that shows its progress
  std::vector<std::wstring> folderSearchPaths;  // programs a search found and the user accepted
  ListKind folderSearchKind = ListKind::Trust;
  std::thread fileStateJobThread;
  std::vector<std::jthread> workers;
  std::vector<std::shared_ptr<std::atomic<bool>>> workerDone;  // one per worker: its job has ended
};

}  // namespace corvantis
