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
#include "ui/view.h"

namespace corvantis {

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
  // The folder a folder picker would return for its title (empty: cancelled).
  std::function<std::wstring(const std::wstring& title)> folder;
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
  std::uint64_t size = 0;
  std::wstring note;
  bool freshStart = false;
};

// The record the add-folder search shares with its worker thread.
struct FolderWalk {
  std::mutex mutex;
  std::atomic<std::uint64_t> generation{0};
  bool done = false;                // guarded by mutex
  ListKind kind = ListKind::Trust;  // guarded by mutex
  std::wstring root;                // guarded by mutex
  std::wstring message;             // guarded by mutex
  std::vector<std::wstring> found;  // guarded by mutex

  // What one search thread gets.
  struct Task {
    std::shared_ptr<FolderWalk> walk;
    std::uint64_t generation = 0;
    std::wstring root;
    HWND window = nullptr;
  };
  // The body of a search thread: collects the .exe files under the root and, while its search is
  // still the newest, publishes them and posts WM_APP+62 (lParam the generation) to the window.
  static void run(Task task);
};
using FolderWalkTask = FolderWalk::Task;

// Facts about autostart rows that the frame reads (the row predicates of the Autoruns views).
namespace autorun_row {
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
  };

  // One painted card of a card page (the painter draws it as an info row).
  struct Card {
    std::int32_t page = 0;
    RECT rect{};
    std::wstring title;
    std::int32_t icon = 0;
    std::int32_t tone = 0;
    std::wstring subtitle;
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
  HWND createEdit(int id, int page, DWORD extraStyle, const std::wstring& cue);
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
  static LRESULT CALLBACK buttonSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                             UINT_PTR subclassId, DWORD_PTR refData);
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
  void trimIconCache();
  void purgeRetiredMenuBitmaps();
  void setMenuRowIcon(HMENU menu, UINT item, bool byPosition, int imageIndex);
  void setMenuIcon(HMENU menu, UINT item, const std::wstring& moduleName, int iconIndex, bool byPosition);
  void setMenuGlyph(HMENU menu, UINT itemId, int iconId);
  void setMenuBitmap(HMENU menu, UINT itemId, int answerIndex);
  void fitNumberColumn(int listId, std::uint64_t count);
  void fitIconColumn(int listId, std::uint64_t count);
  int textWidth(HWND list, HDC dc, const std::wstring& text);

  // ---- Frame: status chips ----------------------------------------------------------------------
  void createStatusChips();
  void updateStatusChips();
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
  bool saveSettings(bool notify);
  void removeSelectedRules();
  void clearRuleList();
  void onSwitchClick(Control& control);
  void onSettingsGroupClick(Control& control);
  void saveVirusTotalKey();
  void restoreDefaults();
  UINT showMenu(HMENU menu, POINT at);
  // The themed dialog over the main window, answered by the chooser in tests.
  int runDialog(const DialogSpec& spec, bool* toggleOut = nullptr, std::wstring* passwordOut = nullptr);

  // ---- Frame: painting -----------------------------------------------------------------------------
  void paint();
  MonitoringStatus monitoringStatusText();
  void paintBrand(Canvas& canvas, const RECT& client);
  void paintPageHeader(Canvas& canvas);
  void paintPagePanels(Canvas& canvas);
  void paintEditFrames(Canvas& canvas);
  void paintScrollBar(Canvas& canvas, int trackTop, int trackBottom, int position, int range);
  void onDrawItem(const DRAWITEMSTRUCT& item);
  void drawItem(Canvas& canvas, const Control& control, const RECT& rect, UINT state);
  void drawSwitchRow(Canvas& canvas, const Control& control, const RECT& rect, UINT state);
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
  std::wstring virusTotalUsageLine(bool keySaved) const;

  // ---- Frame: list notifications -----------------------------------------------------------------
  bool onListViewNotify(NMHDR* header, LRESULT& result);
  COLORREF rowTextColor(int listId, int row);
  void paintListCell(HWND list, int listId, int row, int column, HDC dc, COLORREF textColour);
  LRESULT onHeaderCustomDraw(NMCUSTOMDRAW* draw);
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
  void raiseSuspendAlert(const ProcessRow& row, const std::vector<ProcessRow>& rows, bool reask);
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
  void buildProcessRows();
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
  int autorunKind();
  int autorunFilter();
  std::wstring autorunTabsKey();
  void addFolderPrograms(bool folderMode);
  void startFolderSearch(ListKind kind, const std::wstring& folder);
  void pickRunningPrograms();
  void rebuildTree(int treeId);
  // The small dialogs.
  int showMessage(const std::wstring& title, const std::wstring& text, const std::wstring& okText,
                  const std::wstring& cancelText, bool warn, int icon);
  bool confirm(const std::wstring& title, const std::wstring& text, const std::wstring& okText, bool warn);
  std::optional<std::wstring> promptPassword(const std::wstring& title, const std::wstring& text,
                                             const std::wstring& okText, bool confirmTwice, bool danger,
                                             const std::wstring& errorText);
  bool askUpdateChecks();
  std::wstring pickFolder(const std::wstring& title);
  void chooseArchiveFolder();
  void stopWorkers();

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
  void createVirusTotalKeyControls();
  void layoutVirusTotalCard();
  void paintVirusTotalFacts(Canvas& canvas);
  void focusVirusTotalKey(bool select);
  bool onSecretFieldChange(int id, int code);
  void maskSecretField(int id, bool stored);
  std::optional<std::wstring> editedSecretField(int id);
  void filesPageCommand(int id, int code);
  void exportRows(int listId);
  bool columnNeedsPostPaint(int listId, int column) const;
  void offerUpdate(const update::Release& release);
  void setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent);
  void switchProtectionMode(ProtectionMode mode);
  void onSaveTimer();
  void onUpdateOfferTimer();

  // ==== State =======================================================================================
  // 1. Bindings.
  HWND window = nullptr;
  Config* config = nullptr;
  RuleStore* rules = nullptr;
  EngineApi* engine = nullptr;
  FilesApi* files = nullptr;
  ViewCallbacks callbacks;

  // 2. Theme and registry.
  Palette palette;  // dark flag 1, every colour 0 until the theme is applied
  bool dark = true;
  int dpi = 96;
  int page = page::overview;
  bool wideNav = false;
  std::map<int, Control> controls;
  std::map<COLORREF, HBRUSH> brushes;

  // 3. Image lists and menu pictures.
  HIMAGELIST rowImages = nullptr;
  std::array<HBITMAP, 4> answerBitmaps{};
  std::map<std::wstring, HBITMAP> menuBitmaps;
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
  int driveIconIndex = -1;   // the trees' drive and folder icons (loadFolderIcons)
  int folderIconIndex = -1;

  // 4. Layout results (rectangles in client pixels; navWidth in 96-DPI units).
  int navWidth = 76;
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
  bool laidOutOnce = false;

  // 5. Status chips.
  bool chipsCompact = false;
  std::array<bool, 6> chipShown{};
  bool telegramChipWanted = false;
  std::wstring chipsKey;
  std::int64_t heldKey = -1;
  std::int64_t heldCount = 0;
  std::vector<std::wstring> heldNames;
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

  // 6. Views and pages.
  std::vector<ProcessRow> processRowsShown;  // the Activity list's rows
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

  // 7. Scrolling and cards.
  int settingsScroll = 0;
  int settingsScrollMax = 0;
  int settingsClipTop = 0;
  std::vector<Card> cards;
  std::vector<SegmentFrame> segmentFrames;
  int protectionScroll = 0;
  int protectionScrollMax = 0;
  int protectionVisibleBottom = 0;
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

  // 11. Change keys.
  std::wstring statusKey;
  std::wstring navBadgesKey;
  std::wstring statusDetailText;

  // 12. Update display state.
  std::int32_t updatePhase = 0;  // 0 idle, 1 checking, 2 update available, 3 downloading, 4 installing
  std::wstring updateVersion;
  std::int32_t updatePercent = 0;
  UpdateInfo updateInfo;
  update::Release offeredRelease;

  // 13. Service facts.
  bool installedInProgramFiles = false;
  bool elevated = false;
  bool serviceMode = false;
  bool watchdogOn = false;
  bool trayPassword = false;
  bool windowPassword = false;
  bool serviceUnreachable = false;
  bool serviceRefused = false;

  // 14. About panel, header and tooltips.
  std::unique_ptr<AboutPanel> aboutPanel;
  bool activityFilterCollapsed = false;
  bool filesFilterCollapsed = false;
  int trainingPillLeft = 0;
  bool headerDetailShown = true;
  HWND tooltips = nullptr;

  // 15. Connectors card and secret fields.
  RECT vtStateRect{};
  std::array<RECT, 3> vtTiles{};
  RECT vtRunLine{};
  RECT vtUsageLine{};
  std::array<RECT, 6> factLayout{};
  std::array<bool, 2> secretEdited{};  // [0] field 719, [1] field 1008
  bool secretGuard = false;

  // 15a. List rebuilds (selection kept by row identity).
  std::vector<std::int32_t> processCopyCounts;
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
  std::set<std::wstring> unresolvedProgramNames;
  std::uint64_t autorunFingerprint = 0;           // names no system folder holds
  std::shared_ptr<std::atomic<bool>> fileStateJobBusy = std::make_shared<std::atomic<bool>>(false);

  // 15b. Suspend alerts: answers given and not yet forgotten, shared with each answer's end guard.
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

  // 15c. Autostart alerts: the cards raised in this window (at most once per entry by the missed-card
  // scan) and the newest first-seen time the scan has covered.
  std::set<std::wstring> raisedAutorunCards;
  std::uint64_t autorunCardsSeenMark = 0;
  bool autorunCardsSeenLoaded = false;
  std::uint64_t lastMissedCardScan = 0;

  // 16. Workers.
  std::shared_ptr<FolderWalk> folderWalk;
  std::vector<std::wstring> folderSearchPaths;  // programs a search found and the user accepted
  ListKind folderSearchKind = ListKind::Trust;
  std::thread fileStateJobThread;
  std::vector<std::jthread> workers;
  std::vector<std::shared_ptr<std::atomic<bool>>> workerDone;  // one per worker: its job has ended
};

}  // namespace corvantis
