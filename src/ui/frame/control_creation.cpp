// Creation of every child control of the main window, once, right after the window exists; the
// navigation table and its lookups.
#include <windows.h>
#include <commctrl.h>

#include "autostart/autorun_row.h"
#include "core/version.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Builds the child controls from tables of ids, texts, icons and tones, and answers lookups of a
// page's title, subtitle, icon, tone and section. The ids tie the parts together: the command
// dispatch and the page layouts find controls by the numbers given here, and a group's segments
// take the ids right after their holder. create() runs in a fixed order: scale, controls, then the
// steps that walk or fill them (image lists, column alignment, tooltips, settings, theme), then
// the About panel, and last the layout and the first page.
struct NavRow {
  const wchar_t* title;
  std::int32_t icon;
  std::int32_t tone;
  const wchar_t* subtitle;
};

// The rows follow the page numbers, since the lookups index by page and create() derives each
// entry's id from its row. A page added without a row would leave a zeroed last entry, whose null
// title cannot be made into a string.
constexpr NavRow kNavigation[page::count] = {
    {L"Overview", 22, 1, L"Real-time process guard"},
    {L"Activity", 41, 2, L"Unsigned and listed programs caught at launch"},
    {L"Rules", 10, 5, L"Trust, suspend and ignore lists"},
    {L"Autoruns", 34, 3, L"Programs set to start with Windows"},
    {L"Files", 55, 10, L"Every file written to disk, and which program wrote it"},
    {L"Logs", 11, 4, L"Everything that happened this session"},
    {L"Protection", 7, 7, L"What gets held and why"},
    {L"Settings", 13, 6, L"Appearance, startup, connectors, notifications and backups"},
    {L"About", 14, 4, L"Version, updates, licences and support"},
    {L"Backup", 42, 6, L"Settings and rules saved on a schedule, and restored from here"},
    {L"Notifications", 47, 6, L"Telegram messages about what Corvantis does"},
    {L"Connectors", 54, 6, L"Services Corvantis asks about files, and their keys"},
};

struct ButtonDesign {
  int id;
  const wchar_t* text;
  int icon;
  int look;
  int tone;
};

struct SwitchDesign {
  int id;
  const wchar_t* text;
  const wchar_t* detail;
  int icon;
  int tone;
};

// A holder with its segments: ids holder + 1 ... in order.
struct GroupDesign {
  // The ids after the holder must be free, one for each text. Group 301 has six texts and uses 302
  // to 307, and 308 is already the next button.
  int holder;
  int page;
  std::vector<std::wstring> texts;
  // When not empty, it needs as many entries as texts, because both are read with the same index.
  std::vector<int> icons;  // empty: no icons
};

using Column = View::Impl::Column;

}  // namespace

// These four lookups accept out-of-range numbers, such as -1 for no page, and answer 0 or an empty
// string instead of reading past the table.
std::int32_t navTone(int row) { return (row >= 0 && row < page::count) ? kNavigation[row].tone : 0; }
std::int32_t navIcon(int row) { return (row >= 0 && row < page::count) ? kNavigation[row].icon : 0; }
std::wstring navTitle(int row) { return (row >= 0 && row < page::count) ? kNavigation[row].title : L""; }
std::wstring navSubtitle(int row) { return (row >= 0 && row < page::count) ? kNavigation[row].subtitle : L""; }

// Maps a page without a navigation entry of its own to the one it belongs under. It has to agree
// with create(), which hides the entries of these same four pages.
int sectionOf(int p) {
  if (p == page::files) return page::activity;
  if (p == page::backup || p == page::notifications || p == page::connectors) return page::settings;
  return p;
}

// Needs the window to exist already, since its DPI is read and the controls become its children.
void View::Impl::create() {
  // DPI and the first palette.
  dpi = static_cast<int>(GetDpiForWindow(window));
  // GetDpiForWindow returns 0 on failure; 96 is the Windows value for 100 percent scaling.
  if (dpi <= 0) dpi = 96;
  Canvas::instance().setDpi(dpi);
  palette = Palette(true);

  auto buttons = [this](int pageNumber, std::initializer_list<ButtonDesign> designs) {
    for (const ButtonDesign& b : designs) createButton(b.id, pageNumber, b.text, b.icon, b.look, b.tone);
  };
  auto switches = [this](int pageNumber, std::initializer_list<SwitchDesign> designs) {
    for (const SwitchDesign& s : designs) createCheckButton(s.id, pageNumber, s.text, s.detail, s.icon, s.tone);
  };
  // Creates the holder first, then one button for each text. A button's index is also its entry's
  // position in the holder, which is how a selection and its segment find each other.
  auto group = [this](const GroupDesign& g) {
    createCombo(g.holder, g.page, g.texts);
    for (std::size_t i = 0; i < g.texts.size(); ++i) {
      createTabButton(g.holder + 1 + static_cast<int>(i), g.page, g.holder, static_cast<int>(i), g.texts[i],
                      g.icons.empty() ? 0 : g.icons[i]);
    }
  };
  // Backup and Notifications holders keep only the index; their entries are index digits.
  auto valueGroup = [this](int holder, int pageNumber, const std::vector<std::wstring>& labels) {
    // In group 979, for example, the label 25 is the fourth, so its entry is the digit 3 and its
    // button is 983.
    std::vector<std::wstring> digits;
    for (std::size_t i = 0; i < labels.size(); ++i) digits.push_back(std::to_wstring(i));
    createCombo(holder, pageNumber, digits);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      createTabButton(holder + 1 + static_cast<int>(i), pageNumber, holder, static_cast<int>(i), labels[i], 0);
    }
  };

  // Navigation entries.
  for (int row = 0; row < page::count; ++row) {
    // The dispatch takes 100 off this id to get the page number back.
    Control& entry = createButton(100 + row, -1, kNavigation[row].title, kNavigation[row].icon, kLookNavEntry,
                                  kNavigation[row].tone);
    entry.group = row;
    // The hidden entries are still created, so ids 100 and up stay in step with the page numbers.
    // The second test relies on Backup, Notifications and Connectors being the last pages; a page
    // added after them would be hidden as well.
    if (row == page::files || row >= page::backup) entry.type = kNeverShown;
  }

  // Page tabs, the training pill and the version label.
  auto pageTab = [this](int id, int pageNumber, const wchar_t* text, int icon, int opens) {
    // For a page tab, group holds the page it opens, not a segment holder. The dispatch reads it
    // for the settings tabs.
    createButton(id, pageNumber, text, icon, kLookPageTab, 0).group = opens;
  };
  pageTab(965, page::activity, L"Processes", 41, page::activity);
  pageTab(966, page::activity, L"Files", 55, page::files);
  pageTab(970, page::settings, L"General", 13, page::settings);
  pageTab(1075, page::settings, L"Connectors", 54, page::connectors);
  pageTab(972, page::settings, L"Notifications", 47, page::notifications);
  pageTab(971, page::settings, L"Backup", 42, page::backup);
  createButton(812, -1, L"Training mode", 28, kLookTrainingToggle, 1);
  createButton(141, -1, std::wstring(L"v") + programVersion(), 58, kLookQuiet, 0);

  // Status chips.
  createStatusChips();

  // Header view toggles and the trees.
  group({900, -1, {L"List", L"Tree"}, {60, 15}});
  group({903, -1, {L"Full", L"Lite", L"Off"}, {}});
  createTree(907, page::activity);
  createTree(908, page::rules);
  createTree(909, page::autoruns);
  createTree(963, page::files);
  if (HWND tree = controlWindow(909)) {
    if (HWND tips = reinterpret_cast<HWND>(SendMessageW(tree, TVM_GETTOOLTIPS, 0, 0))) {
      // A maximum width lets a tooltip break into lines; without one a long text runs on in a
      // single line.
      SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, scale(560));
    }
  }

  // Overview.
  buttons(page::overview, {{200, L"Start monitoring", 2, kLookPositive, 0}, {201, L"Pause", 64, kLookSecondary, 0}});
  createOverviewTabs();

  // Activity.
  createEdit(300, page::activity, 0,
             {L"Filter by name, path, PID or status", L"Name, path, PID or status", L"Name, path or PID", L"Name or PID",
              L"Filter"});
  group({301, page::activity, {L"All", L"Held", L"Running", L"Flagged", L"Trusted", L"Unique"}, {10, 52, 41, 43, 7, 62}});
  // Button 1038 is the drop-down form of group 301. Its first text matches the first segment, and
  // syncDropdownLabel replaces it when the selection changes.
  buttons(page::activity, {{1038, L"All  \u25BE", 10, kLookSecondary, 0},
                           {308, L"All time  \u25BE", 29, kLookSecondary, 0},
                           {969, L"Auto-clean  \u25BE", 38, kLookSecondary, 0},
                           {309, L"Clear", 19, kLookQuiet, 0},
                           {967, L"Export", 58, kLookSecondary, 0}});
  // Column 2 is the flag column: the header draws the flag icon as its title.
  const std::vector<Column> processColumns = {{L"", 0},          {L"#", 44},          {L"", 34},
                                              {L"Process", 180}, {L"PID", 100},       {L"Size", 90},
                                              {L"Parent Proc", 120}, {L"VT", 64},     {L"Path", 420},
                                              {L"Verification", 120}};
  createList(310, page::activity, processColumns, true);

  // Autoruns.
  const int kindIcons[5] = {56, 71, 33, 73, 69};
  for (int kind = 0; kind < 5; ++kind) {
    Control& tab = createButton(1042 + kind, page::autoruns, autostart::tabName(static_cast<autostart::Kind>(kind)),
                                kindIcons[kind], kLookPageTab, 0);
    // These tabs switch the list inside one page, so they name no page to open; index carries the
    // kind.
    tab.group = -1;
    tab.index = kind;
  }
  createEdit(1047, page::autoruns, 0,
             {L"Filter by name, command, path, publisher or user", L"Name, command, path, publisher or user",
              L"Name, command, path or publisher", L"Name, command or path", L"Name or command", L"Name or path",
              L"Filter"});
  // The position of the choice is what gets stored in autorunsShow, so reordering the texts
  // changes the meaning of a saved setting. A sixth choice would run into id 1054 and past the
  // clamp to 0 to 4 in setAutorunFilter.
  group({1048, page::autoruns, {L"All", L"New", L"Risky", L"Disabled", L"Deleted"}, {10, 29, 43, 68, 19}});
  buttons(page::autoruns, {{1054, L"All  \u25BE", 10, kLookSecondary, 0},
                           {1055, L"Refresh", 4, kLookSecondary, 0},
                           {1056, L"Disable", 68, kLookSecondary, 0},
                           {400, L"Delete", 19, kLookDanger, 9},
                           {1057, L"Restore", 5, kLookSecondary, 7},
                           {1058, L"Run", 2, kLookSecondary, 0},
                           {1059, L"Stop", 3, kLookSecondary, 0},
                           {1060, L"Start type  \u25BE", 38, kLookSecondary, 0},
                           {401, L"Open location", 67, kLookSecondary, 0},
                           {402, L"File location", 15, kLookSecondary, 0},
                           {403, L"Trust file", 7, kLookSecondary, 7}});
  if (HWND list = createList(404, page::autoruns,
                             {{L"", 0}, {L"#", 44}, {L"", 34}, {L"Entry", 200}, {L"Publisher", 190},
                              {L"VT", 64}, {L"Location", 330}, {L"Image path", 380}, {L"User", 110},
                              {L"State", 80}, {L"Detail", 260}, {L"Time", 110}},
                             true)) {
    // The flag is passed as mask and as value, so this one style is added and the list's other
    // extended styles stay as they were.
    ListView_SetExtendedListViewStyleEx(list, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
    if (HWND tips = ListView_GetToolTips(list)) SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, scale(560));
  }

  // Rules.
  group({500, page::rules, {L"All", L"Trust", L"Suspend", L"Ignore"}, {10, 7, 64, 21}});
  createEdit(511, page::rules, 0, {L"Search rules", L"Search"});
  buttons(page::rules, {{510, L"Running program", 65, kLookSecondary, 0},
                        {505, L"Add file", 59, kLookPrimary, 0},
                        {506, L"Add folder", 15, kLookSecondary, 0},
                        {507, L"Remove", 19, kLookSecondary, 0},
                        {508, L"Clear list", 45, kLookDanger, 9}});
  // The tree column is appended, so indexes 0 to 9 mean the same in the rules list as in the
  // activity list.
  std::vector<Column> ruleColumns = processColumns;
  ruleColumns.push_back({L"Tree", 64});
  if (HWND list = createList(509, page::rules, ruleColumns, true)) {
    // Shows column 10, the tree column, between Process and PID without changing its index. The
    // array must name each column once and its length must match the count passed, so a column
    // added to processColumns needs a change here too.
    int order[11] = {0, 1, 2, 3, 10, 4, 5, 6, 7, 8, 9};
    ListView_SetColumnOrderArray(list, 11, order);
  }

  // Logs and Files.
  buttons(page::logs, {{600, L"Log folder", 15, kLookSecondary, 0},
                       {601, L"Copy", 16, kLookSecondary, 0},
                       {602, L"Clear view", 19, kLookQuiet, 0}});
  createList(603, page::logs, {{L"Time", 110}, {L"Level", 90}, {L"Message", 900}}, true);
  createEdit(950, page::files, 0,
             {L"Filter by file, folder or process", L"File, folder or process", L"File or folder", L"Filter"});
  // The six segments take 952 to 957, and 958 is a toolbar button. The loop in onDropdownCommand
  // stops there because that button is not a segment.
  group({951, page::files, {L"All", L"Created", L"Written", L"Renamed", L"Deleted", L"Unsigned"}, {10, 59, 20, 31, 19, 43}});
  buttons(page::files, {{1039, L"All  \u25BE", 10, kLookSecondary, 0},
                        {1024, L"All types  \u25BE", 61, kLookSecondary, 0},
                        {958, L"All time  \u25BE", 29, kLookSecondary, 0},
                        {959, L"Recording", 64, kLookSecondary, 7},
                        {968, L"Export", 58, kLookSecondary, 0},
                        {964, L"By folder", 15, kLookSecondary, 0},
                        {960, L"Configure", 13, kLookSecondary, 0},
                        {961, L"Clear", 19, kLookQuiet, 0}});
  createList(962, page::files,
             {{L"", 0}, {L"#", 44}, {L"Time", 96}, {L"Action", 108}, {L"File", 210}, {L"Size", 90},
              {L"Process", 160}, {L"PID", 70}, {L"Signature", 200}, {L"Path", 480}},
             true);

  // The Protection page and the VirusTotal key controls.
  createProtectionPage();
  createVirusTotalKeyControls();

  // Settings, Backup, Notifications.
  group({800, page::settings, {L"System", L"Light", L"Dark"}, {50, 48, 49}});
  // The rights switches are created for both modes. The layout counts 806 outside service mode and
  // 1036, 1040 and 1041 inside it, so none of them may be left out here.
  switches(page::settings, {{805, L"Run at Windows sign-in", L"Starts in the tray, elevated when possible.", 1, 1},
                            {1037, L"Install service", L"Monitors as SYSTEM from Windows start-up.", 33, 5},
                            {804, L"Start monitoring on launch", L"Begin protecting as soon as Corvantis opens.", 2, 7},
                            {808, L"Close to tray", L"Keeps protecting when the window is closed.", 57, 2},
                            {806, L"Run as administrator", L"Faster capture; can hold elevated programs.", 35, 4},
                            {1036, L"Watchdog", L"Can't be stopped; comes back when ended.", 7, 9},
                            {1040, L"Password for the tray menu", L"Stop, pause, training and quit ask for it.", 66, 4},
                            {1041, L"Password for this window", L"Asked every time Corvantis opens.", 35, 1}});
  buttons(page::settings, {{811, L"Run as admin", 35, kLookPrimary, 0}});
  switches(page::settings, {{1025, L"Check for updates", L"Off: the update server is never contacted.", 58, 10}});
  buttons(page::settings, {{809, L"Data folder", 15, kLookSecondary, 0}, {810, L"Restore defaults", 5, kLookDanger, 9}});

  switches(page::backup, {{973, L"Automatic backups", L"Settings and rules saved as one file on a schedule.", 42, 5}});
  // The four backup groups are packed without a gap: 975 to 978, 980 to 985, 987 to 991 and 993 to
  // 998, with 999 the next button. One more choice in any of them would take an id already in use.
  // The layout repeats each first id and count, so it has to change along with them.
  valueGroup(974, page::backup, {L"Hourly", L"Daily", L"Weekly", L"Monthly"});
  valueGroup(979, page::backup, {L"Off", L"5", L"10", L"25", L"50", L"100"});
  valueGroup(986, page::backup, {L"Off", L"7 days", L"30 days", L"90 days", L"1 year"});
  valueGroup(992, page::backup, {L"Off", L"10 MB", L"50 MB", L"100 MB", L"500 MB", L"1 GB"});
  buttons(page::backup, {{999, L"Choose folder", 15, kLookSecondary, 0},
                         {1000, L"Default", 5, kLookQuiet, 0},
                         {1001, L"Back up now", 20, kLookPrimary, 0},
                         {1002, L"Restore", 5, kLookSecondary, 0},
                         {1003, L"Save a copy", 58, kLookSecondary, 0},
                         {1004, L"Delete", 19, kLookDanger, 9},
                         {1005, L"Open folder", 15, kLookQuiet, 0}});
  createList(1006, page::backup, {{L"Created", 150}, {L"Backup", 320}, {L"Size", 90}, {L"Note", 420}}, true);
  createBackupControls();

  switches(page::notifications,
           {{1007, L"Telegram notifications", L"Messages go to your own bot, in the chat you choose.", 70, 10}});
  // ES_PASSWORD makes the edit show a mask character in place of the token.
  createEdit(1008, page::notifications, ES_PASSWORD,
             {L"123456789:ABC... from @BotFather", L"Token from @BotFather", L"Bot token"});
  createEdit(1009, page::notifications, 0, {L"Your chat ID, e.g. 123456789", L"Chat ID, e.g. 123456789", L"Chat ID"});
  buttons(page::notifications, {{1010, L"Save", 20, kLookPrimary, 0}, {1011, L"Send test", 70, kLookSecondary, 0}});
  // The five segments are 1013 to 1017, directly before the first switch below, so this group
  // cannot grow either without new ids.
  valueGroup(1012, page::notifications, {L"Off", L"1 min", L"5 min", L"15 min", L"1 hour"});
  switches(page::notifications,
           {{1018, L"Held programs", L"A program was suspended and waits for your decision.", 52, 2},
            {1019, L"Protection changes", L"Monitoring stopped or paused, training mode, the VirusTotal key.", 7, 7},
            {1020, L"Corvantis start and close", L"Corvantis started or closed, Windows shutting down.", 1, 1},
            {1021, L"Updates", L"A new version is available, or an update failed.", 58, 10},
            {1022, L"Backups", L"An automatic backup failed, or settings were restored.", 42, 5},
            {1023, L"New autoruns", L"Startup entries that alert, or that Corvantis disabled.", 34, 3}});

  rebuildImageLists();
  // The log and backup lists, 603 and 1006, are left out and keep the alignment they were created
  // with.
  for (int listId : {310, 404, 509, 962}) alignListColumns(listId);
  clearEditMargins();
  // Has to come after the controls, because the message passes the state on to the child windows
  // that exist. It sets whether focus marks and access key underlines are hidden, according to
  // whether the last input came from the mouse or the keyboard.
  SendMessageW(window, WM_UPDATEUISTATE, MAKEWPARAM(UIS_INITIALIZE, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);

  // Walks the finished set of controls, so a control created after this call gets no tooltip from
  // it.
  createTooltips();
  syncSettingsControls();
  // The status is taken before the chips are updated, so they start from the engine's present
  // state.
  engineStatus = engine->status();
  updateStatusChips();
  applyTheme();

  // The About panel.
  AboutPanel::Callbacks actions;
  // The panel's actions test each callback before the call, because calling an empty std::function
  // throws. They capture this, so the panel may run them only while this object lives.
  actions.checkForUpdates = [this] {
    if (callbacks.checkForUpdate) callbacks.checkForUpdate(false);
  };
  actions.installUpdate = [this] {
    if (callbacks.installUpdate) callbacks.installUpdate();
  };
  actions.openSettings = [this] { showPage(page::settings); };
  aboutPanel = AboutPanel::make(window, 140, std::move(actions));
  aboutPanel->show(palette, dpi, panelUpdateState());

  // The controls get their places before the first page is shown.
  layout();
  showPage(page::overview);
}

// Registers one tool for each control that has a window and a tip, and two more for the main
// window itself, which are told apart by their ids.
void View::Impl::createTooltips() {
  tooltips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  // Without a tooltip window the controls still work and simply have no tips.
  if (!tooltips) return;
  SendMessageW(tooltips, WM_SETFONT, reinterpret_cast<WPARAM>(Canvas::instance().gdiFont(1)), FALSE);
  SendMessageW(tooltips, TTM_SETMAXTIPWIDTH, 0, scale(420));
  for (auto& [id, control] : controls) {
    if (!control.window) continue;
    if (!hasTooltip(control)) continue;
    TTTOOLINFOW info{};
    info.cbSize = sizeof(info);
    // The control's procedure relays the mouse to the tooltip.
    info.uFlags = TTF_IDISHWND;
    info.hwnd = window;
    info.uId = reinterpret_cast<UINT_PTR>(control.window);
    // The text is requested from the main window each time a tip is about to show, so a changed
    // label needs no update of the tool.
    info.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  }
  // The window's own tool, for a disabled control under the mouse (relayToDisabledControl).
  TTTOOLINFOW disabled{};
  disabled.cbSize = sizeof(disabled);
  disabled.hwnd = window;
  // No rectangle is set, so the tool covers nothing at first. Without TTF_IDISHWND the id is a
  // plain number, and it must differ from kRecentTipId because window and id together identify a
  // tool.
  disabled.uId = kDisabledTipId;
  disabled.lpszText = LPSTR_TEXTCALLBACKW;
  SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&disabled));
  disabledTipControl = 0;
  // And one for a "Recent" row whose title is cut (followRecentTip).
  TTTOOLINFOW recent = disabled;
  recent.uId = kRecentTipId;
  SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&recent));
  // Row 0 is a real row, so -1 stands for none.
  recentTipRow = -1;
  recentTipRect = {};
}

// Chooses the alignment by the column's title: Path is in the set and goes left, PID is not and is
// centred. A column renamed in create() has to be renamed in the set as well, or it turns centred.
void View::Impl::alignListColumns(int listId) {
  HWND list = controlWindow(listId);
  if (!list) return;
  HWND header = ListView_GetHeader(list);
  // A list without a header counts as having no columns, so the loop does not run.
  const int count = header ? Header_GetItemCount(header) : 0;
  static const std::set<std::wstring> kLeft = {L"Path",     L"Process",  L"Parent Proc", L"File",  L"Entry",
                                                L"Publisher", L"Location", L"Image path",  L"Detail"};
  // Starts at 1 because a list view keeps its first column left-aligned whatever format is set.
  for (int i = 1; i < count; ++i) {
    wchar_t title[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 64;
    if (!ListView_GetColumn(list, i, &column)) continue;
    // The mask is narrowed to the format, so writing the column back leaves its title and width
    // alone.
    column.mask = LVCF_FMT;
    column.fmt = kLeft.count(title) ? LVCFMT_LEFT : LVCFMT_CENTER;
    ListView_SetColumn(list, i, &column);
  }
}

}  // namespace corvantis
