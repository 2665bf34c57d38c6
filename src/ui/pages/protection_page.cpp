// The Protection page: its controls and commands, the number field's save debounce, the enabling,
// visibility and sync rules, the protection modes, the seven cards with their collapsible parts,
// scrolling and painting, and the two folder-rule lists.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "config/program_groups.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/archive_look.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The position in this array is the index used for kToggleLabels, protectionExpanded and
// protectionParts. layoutProtectionPage writes protectionParts with literal numbers (0 for 1063, 4
// for 1076, 5 for 1087), so reordering these ids means changing those numbers too.
constexpr int kToggles[6] = {1063, 1067, 1068, 1070, 1076, 1087};
struct ToggleLabels {
  const wchar_t* collapsed;
  const wchar_t* expanded;
};
// Same order as kToggles. The text names what the next click does, so an open part carries the
// "Hide" wording.
constexpr ToggleLabels kToggleLabels[6] = {
    {L"Show folders", L"Hide folders"},
    {L"Show size and rules", L"Hide size and rules"},
    {L"Show programs", L"Hide programs"},
    {L"Show folders", L"Hide folders"},
    {L"Show the rules it covers", L"Hide the rules it covers"},
    {L"Show what alerts", L"Hide what alerts"},
};
// Has to stay in rising order, because detectionPosition takes the first step that is high enough.
// The labels of group 708 in createProtectionPage repeat these values by position.
constexpr int kDetectionSteps6[6] = {1, 3, 6, 10, 20, 40};
// Indexed by the position of the clicked segment in group 1100. The way back, from seconds to
// position, is Settings::intervalChoiceIndex, so the two have to agree.
constexpr int kScanSeconds[6] = {15, 30, 60, 300, 900, 3600};
// Rows whose clicks onProtectionCommand handles in its shared last part. Rows such as 700, 704,
// 705, 722 and 807 are created on this page but not listed, so their commands come back as false
// for the caller to deal with.
constexpr int kCheckRows[] = {701, 702, 703, 721, 723, 1026, 1061, 1062, 1069, 1096, 1097, 1098, 1099};
constexpr int kPageButtons[] = {724, 725, 726, 1065, 1066, 1072, 1073, 1074};

// Picked by the alert level clamped to 0 or 1. Each text has to fit in 200 characters with its
// terminator. The two differ in length, so a change of level needs a new layout.
constexpr wchar_t kLevelText[2][200] = {
    L"Entries that start an unsigned program, a script or code of their own, and hijacks. Signed programs and the "
    L"programs you trust never alert.",
    L"Only unsigned entries with a warning sign (a folder users can write to, code in the command, a hidden window, "
    L"a Windows lookalike name, a missing file, VirusTotal detections), and hijacks."};


// The archive folder inside a picked folder.
std::wstring archiveFolderNamedIn(const std::wstring& folder) {
  // A drive root already ends in a slash: "D:\" gives "D:\Corvantis Archive", and "D:\Data" gives
  // "D:\Data\Corvantis Archive". An empty folder would give a path starting with a backslash, so
  // pickArchiveFolder tests for that first.
  const bool slash = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
  return folder + (slash ? L"" : L"\\") + L"Corvantis Archive";
}

// Position of the first detection step not below the level (the last when above 20).
int detectionPosition(int level) {
  // Rounds up to a step the page can show: level 4 passes over 1 and 3 and stops at 6, position 2.
  // Zero or a negative level gives position 0.
  for (int i = 0; i < 6; ++i) {
    if (kDetectionSteps6[i] >= level) return i;
  }
  return 5;
}

// The pointer leads into the caller's Settings, so writing through it changes the live setting.
// Row 1062 gets nullptr because its state is a number, s.detections, which the caller sets itself.
bool* checkRowField(Settings& s, int id) {
  switch (id) {
    case 701: return &s.any;
    case 702: return &s.unknown;
    case 703: return &s.location;
    case 721: return &s.dropped;
    case 723: return &s.signedChildren;
    case 1026: return &s.sizeLimit;
    case 1061: return &s.autorunAlerts;
    case 1069: return &s.holdExcludedOn;
    case 1096: return &s.alertRemoved;
    case 1097: return &s.disableFlagged;
    case 1098: return &s.quarantine;
    case 1099: return &s.holdNew;
    default: return nullptr;
  }
}

// The collapsible part a rule opens when it is turned on.
int partOfRow(int id) {
  // 0 means the rule has no part to open. Row 701 is left out on purpose of its logic: turning it
  // on closes part 1076 instead, which onProtectionCommand does separately.
  switch (id) {
    case 703: return 1063;
    case 723: return 1068;
    case 1026: return 1067;
    case 1061: return 1087;
    case 1069: return 1070;
    default: return 0;
  }
}

}  // namespace

// The -1 result doubles as the test for "not a toggle" in the command handler and in the section
// methods.
int toggleIndex(int id) {
  for (int i = 0; i < 6; ++i) {
    if (kToggles[i] == id) return i;
  }
  return -1;
}

// Shared by creation, sync and typing in the number field, so the row's hint reads the same
// whichever of them wrote it last.
std::wstring sizeLimitHint(const Settings& s) {
  return L"Programs of " + s.sizeLimitText() + L" or more are not held by the ticked rules.";
}

// The mode is tried on a copy, which shows what it would add while the real settings stay
// untouched. With 12 programs on signedSkip now and 15 in the copy, the text says that 3 launchers
// are added.
std::wstring modeSwitchText(const Settings& s, ProtectionMode mode) {
  Settings copy = s;
  Settings::applyMode(copy, mode);
  // The sizes are unsigned, so they are made signed before subtracting. Otherwise a shorter list
  // in the copy would wrap to a huge count instead of being raised to 0.
  const long long n = std::max<long long>(0, static_cast<long long>(copy.signedSkip.size()) -
                                                 static_cast<long long>(s.signedSkip.size()));
  std::wstring text = Settings::modeDescription(mode) + L"\n\nIt sets every option on this page.";
  if (n > 0) {
    text += L" " + std::to_wstring(n) + (n == 1 ? L" launcher is" : L" launchers are") +
            L" added to the signed programs that don't get the pass (command lines, script hosts, browsers and the "
            L"like); what is on that list stays. Your folder lists and the archive folder stay as they are.";
  } else {
    text += L" Your folder lists, the signed programs that don't get the pass and the archive folder stay as they are.";
  }
  return text;
}

// Creates the controls without positions; layoutProtectionPage places them and
// protectionControlShown decides which are visible. Most states are set later by
// syncProtectionControls. The settings have to be loaded before this runs, since the size hint and
// the state of part 1076 are read from them here.
void View::Impl::createProtectionPage() {
  const int P = page::protection;
  auto row = [&](int id, const wchar_t* text, const wchar_t* hint, int icon, int tone) {
    createCheckButton(id, P, text, hint, icon, tone);
  };
  // The label and icon 26 match what setToggleState uses for a closed part. That method skips its
  // update when both already agree, so the starting look has to be the closed one.
  auto toggle = [&](int id) {
    Control& t = createButton(id, P, kToggleLabels[toggleIndex(id)].collapsed, 26, kLookQuiet, 0);
    t.detail = L"";
  };
  auto chip = [&](int id, const std::wstring& text, const std::wstring& hint) {
    Control& c = createButton(id, P, text, 17, kLookCheckBox, 0);
    c.detail = hint;
  };
  // A group is a combo that holds the choice plus one segment button per label, numbered from
  // holder + 1: 708 owns 709 to 714. The id ranges touch: 1028 owns 1029 and 1030 while 1031 is a
  // chip, and 1100 owns 1101 to 1106 while 1107 is the mode button. One more value in those groups
  // would collide.
  auto group = [&](int holder, const std::vector<std::wstring>& values, const std::vector<std::wstring>& labels,
                   const std::vector<int>& icons) {
    createCombo(holder, P, values);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      createTabButton(holder + 1 + static_cast<int>(i), P, holder, static_cast<int>(i), labels[i],
                      icons.empty() ? 0 : icons[i]);
    }
  };
  // The text is a placeholder until syncModeButton writes the name of the mode that matches the
  // settings.
  createButton(1107, P, L"Normal  \u25BE", 38, kLookSecondary, 0);
  row(701, L"Every unsigned program", L"Strictest: each one waits for your decision.", 68, 9);
  toggle(1076);
  row(703, L"Started from risky folders", L"AppData, Temp, Downloads, Desktop, ProgramData\u2026", 37, 4);
  toggle(1063);
  createButton(1065, P, L"Add folder", 15, kLookSecondary, 0);
  createButton(1066, P, L"Remove", 19, kLookSecondary, 0);
  createList(1064, P, {{L"Folder", 260}, {L"Kind", 110}}, true);
  row(721, L"Dropped by another program", L"Written by a program just before it ran.", 58, 3);
  row(1026, L"Only hold small programs", sizeLimitHint(config->settings).c_str(), 40, 10);
  toggle(1067);
  // Six digits allow up to 999999, the same upper bound that onSizeFieldCommand checks.
  if (HWND field = createEdit(1027, P, ES_NUMBER, {})) SendMessageW(field, EM_SETLIMITTEXT, 6, 0);
  group(1028, {L"KB", L"MB"}, {L"KB", L"MB"}, {});
  // The order is the bit order of sizeLimitRules: chip 1031 + i stands for bit i. Moving an entry
  // would change the meaning of saved settings.
  const wchar_t* ruleChips[5][2] = {{L"Every unsigned", L"Every unsigned program"},
                                    {L"Risky folders", L"Started from risky folders"},
                                    {L"Dropped", L"Dropped by another program"},
                                    {L"Unknown to VirusTotal", L"Hold when unknown to VirusTotal"},
                                    {L"VirusTotal flags", L"Hold when engines flag it"}};
  for (int i = 0; i < 5; ++i) chip(1031 + i, ruleChips[i][0], ruleChips[i][1]);
  row(723, L"Let signed programs start unsigned ones",
      L"Shown as allowed, never listed. Explorer never gets this pass.", 63, 4);
  toggle(1068);
  createButton(724, P, L"Groups", 10, kLookSecondary, 0);
  createButton(725, P, L"Add program", 59, kLookSecondary, 0);
  createButton(726, P, L"Remove", 19, kLookSecondary, 0);
  createList(727, P, {{L"Program", 190}, {L"Group", 170}, {L"Where", 300}}, true);
  row(1069, L"Never hold in these folders", L"VirusTotal detections and the Suspend list still apply.", 15, 5);
  toggle(1070);
  chip(1114, L"Windows and Program Files (built in)",
       L"%ProgramFiles%, %ProgramFiles(x86)% and %SystemRoot%: only admins can put programs there.");
  createButton(1072, P, L"Add folder", 15, kLookSecondary, 0);
  createButton(1073, P, L"Remove", 19, kLookSecondary, 0);
  createList(1071, P, {{L"Folder", 260}, {L"Users can write", 140}}, true);
  row(1061, L"Autostart alerts", L"Card when an unsigned program is set to start. Off: still listed.", 34, 3);
  toggle(1087);
  // The number of the kind is both the offset of the chip's id and its bit in alertTabs.
  for (int k = 0; k < 5; ++k) chip(1088 + k, autostart::tabName(static_cast<autostart::Kind>(k)), L"");
  group(1093, {L"Unsigned", L"Risky"}, {L"Every unsigned", L"Risky only"}, {});
  row(1096, L"Alert when an entry is removed", L"Malware often removes a security program's entry.", 45, 4);
  row(1097, L"Disable entries VirusTotal flags", L"At the count picked under Third-party protection.", 43, 9);
  row(1098, L"Disable new unsigned entries", L"Off until you enable them, on their card or on Autoruns.", 68, 8);
  row(1099, L"Hold a new entry's program", L"Unsigned, the first time it runs. Allow or Trust ends it.", 52, 2);
  // Positions have to match kScanSeconds, because the command handler looks the seconds up there
  // and not in these strings.
  group(1100, {L"15", L"30", L"60", L"300", L"900", L"3600"}, {L"15 s", L"30 s", L"1 min", L"5 min", L"15 min", L"1 h"},
        {});
  createButton(1074, P, L"Add it in Settings \u203A Connectors", 66, kLookQuiet, 0);
  row(702, L"Hold when unknown to VirusTotal", L"No record of the file; offline counts too.", 44, 8);
  row(1062, L"Hold when engines flag it", L"This many antivirus engines or more call it malicious.", 43, 9);
  group(708, {L"1", L"3", L"6", L"10", L"20", L"40"}, {L"1+", L"3+", L"6+", L"10+", L"20+", L"40+"}, {});
  row(700, L"Instant freeze", L"Paused at launch until analysis clears it.", 52, 2);
  row(807, L"Suspension alerts", L"Allow / Trust / Terminate card. Off: still held.", 47, 3);
  group(716, {L"All", L"Newest"}, {L"Existing + new", L"New only"}, {10, 34});
  row(704, L"Training mode", L"Trusts new unsigned programs. Clean PC only.", 28, 1);
  row(705, L"Archive suspicious programs", L"A .bin copy of each flagged program.", 42, 5);
  row(722, L"Archive suspicious files", L"Each unsigned file the Files tab records.", 55, 5);
  createButton(706, P, L"Choose folder", 15, kLookSecondary, 0);
  // Every part starts closed, then 1076 is opened unless the strictest rule is on, since that rule
  // already covers the ones inside. The loop has to come first or it would close 1076 again.
  for (bool& expanded : protectionExpanded) expanded = false;
  setToggleState(1076, !config->settings.any);
}

// Stores the state and updates the button but moves nothing, so callers run layout() afterwards.
// The state is stored before the control is looked up, so layout sees it even if the button is not
// found.
void View::Impl::setToggleState(int id, bool expanded) {
  const int index = toggleIndex(id);
  if (index < 0) return;
  protectionExpanded[index] = expanded;
  Control* toggle = findControl(id);
  if (!toggle) return;
  const std::wstring label = expanded ? kToggleLabels[index].expanded : kToggleLabels[index].collapsed;
  const int icon = expanded ? 27 : 26;
  // Leaves early when the button already looks right, which spares a repaint on repeated syncs.
  if (toggle->text == label && toggle->icon == icon) return;
  toggle->icon = icon;
  setControlText(id, label);
  invalidateControl(id);
}

bool View::Impl::toggleExpanded(int id) const {
  const int index = toggleIndex(id);
  return index >= 0 && protectionExpanded[index];
}

// The order matters: layout reads the new state, and scrollIntoView needs the rectangle that
// layout has just written to protectionParts. Closing a part does not scroll to it; layout pulls
// the scroll position back if the page became too short.
void View::Impl::setSectionExpanded(int id, bool expanded) {
  if (toggleIndex(id) < 0) return;
  setToggleState(id, expanded);
  layout();
  if (expanded) scrollIntoView(protectionParts[toggleIndex(id)]);
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// Passes true rather than flipping the state, so a part that is already open stays open and is
// still scrolled into view.
void View::Impl::openProtectionSection(int toggleId) {
  showPage(page::protection);
  setSectionExpanded(toggleId, true);
}

// A positive delta scrolls down. With a view from 100 to 700, a part at 650 to 850 moves by 150.
// One at 300 to 1000 is taller than the view: 300 would push its top to 0, so the delta becomes
// 200 and its top lands at 100. The top wins over the bottom.
void View::Impl::scrollIntoView(const RECT& r) {
  const int top = contentRect.top;
  const int bottom = protectionVisibleBottom;
  int delta = 0;
  if (r.bottom > bottom) delta = r.bottom - bottom;
  if (r.top - delta < top) delta = r.top - top;
  if (delta != 0) scrollProtectionPage(delta);
}

// Returns true when the id belongs to this method, even if the notification is then ignored, and
// false to leave it to the caller. Settings are changed in memory first and then saved.
bool View::Impl::onProtectionCommand(int id, int code) {
  Settings& s = config->settings;
  // These two ids come before the general test because the number field reports through non-zero
  // codes, which the code check further down would swallow.
  if (id == 1107) {
    if (code == 0) showModeMenu();
    return true;
  }
  if (id == 1027) {
    onSizeFieldCommand(code);
    return true;
  }
  Control* control = findControl(id);
  const bool checkRow = std::find(std::begin(kCheckRows), std::end(kCheckRows), id) != std::end(kCheckRows);
  const bool button = std::find(std::begin(kPageButtons), std::end(kPageButtons), id) != std::end(kPageButtons);
  // Segments are recognised by their group, not by id. Groups 1028 and 716 are not named here, so
  // their clicks return false.
  const bool segment = control && control->look == kLookSegment &&
                       (control->group == 708 || control->group == 1093 || control->group == 1100);
  const bool chip = (id >= 1031 && id <= 1035) || (id >= 1088 && id <= 1092) || id == 1114;
  if (!checkRow && !button && !segment && !chip && toggleIndex(id) < 0) return false;
  // Code 0 is a click. Other notifications from this page's controls, such as focus changes, end
  // here.
  if (code != 0) return true;
  if (segment) {
    const int position = control->index;
    selectInGroup(control->group, position);
    // detections is the working threshold, with 0 meaning off, while detectionsLevel remembers the
    // choice. Picking 10 with the rule off changes only the remembered level, and switching row
    // 1062 on later applies it.
    if (control->group == 708) {
      s.detectionsLevel = kDetectionSteps6[std::clamp(position, 0, 5)];
      if (s.detections > 0) s.detections = s.detectionsLevel;
      saveSettings(true);
    } else if (control->group == 1093) {
      s.alertLevel = position;
      saveSettings(true);
      // The explanation under the segments comes from kLevelText and may wrap to another number of
      // lines, which moves everything below it.
      layout();
    } else {
      s.scanSeconds = kScanSeconds[std::clamp(position, 0, 5)];
      saveSettings(true);
    }
    InvalidateRect(window, nullptr, FALSE);
    return true;
  }
  // Has to stand before the general chip branch. 1114 counts as a chip as well, and there it would
  // be taken for bit 26 of alertTabs (1114 - 1088).
  if (id == 1114) {
    const bool on = !control->checked;
    s.holdSystemFolders = on;
    // The tick and the log line follow only after a successful save, so neither announces a change
    // that was not stored.
    if (saveSettings(true)) {
      setChecked(1114, on);
      logInfo(on ? L"Never hold: Windows and Program Files (built in) on; what users can write to inside them is still "
                   L"held"
                 : L"Never hold: Windows and Program Files (built in) off");
    }
    refillFolderLists();
    invalidateControl(1114);
    return true;
  }
  if (chip) {
    const bool on = !control->checked;
    // Ids up to 1035 are the size rules, the rest are the Autostart tabs. Unticking 1033 with
    // sizeLimitRules at 23 clears bit 2 (value 4) and leaves 19; the other bits are untouched.
    if (id <= 1035) {
      const std::int32_t bit = 1 << (id - 1031);
      s.sizeLimitRules = on ? (s.sizeLimitRules | bit) : (s.sizeLimitRules & ~bit);
    } else {
      const std::int32_t bit = 1 << (id - 1088);
      s.alertTabs = on ? (s.alertTabs | bit) : (s.alertTabs & ~bit);
    }
    if (saveSettings(true)) setChecked(id, on);
    invalidateControl(id);
    return true;
  }
  if (toggleIndex(id) >= 0) {
    setSectionExpanded(id, !toggleExpanded(id));
    return true;
  }
  switch (id) {
    case 724:
      signedParentGroupMenu();
      return true;
    case 725:
      addSignedParentPrograms();
      return true;
    case 726:
      removeSignedParents();
      return true;
    case 1065:
    case 1072:
      // One call serves both lists: the button's id picks the risky folders (1064) or the folders
      // that are never held (1071).
      addFolderRule(id == 1065 ? 1064 : 1071);
      return true;
    case 1066:
    case 1073:
      removeFolderRules(id == 1066 ? 1064 : 1071);
      return true;
    case 1074:
      focusVirusTotalKey(s.virusTotalKey.empty());
      return true;
    default:
      break;
  }
  // Check rows.
  const bool on = !control->checked;
  // The question comes before anything is changed, so answering no leaves both the row and the
  // setting as they were. Turning the rule off asks nothing.
  if (id == 701 && on &&
      !confirm(L"Suspend every unsigned program?",
               L"Nothing unsigned will run until you allow it from the alert or the Activity page.", L"Enable", false)) {
    return true;
  }
  if (id == 1098 && on &&
      !confirm(L"Disable new unsigned entries?",
               L"Every new startup entry whose file is not signed is switched off until you allow it on its card "
               L"(Enable or Trust file). Installing programs raises a card for each of their entries.",
               L"Enable", false)) {
    return true;
  }
  setChecked(id, on);
  // A level from the settings that is not one of the steps is rounded up first, so that the stored
  // value and the marked segment agree: 8 becomes 10, position 3. Turning the row off sets the
  // threshold to 0 but keeps the level.
  if (id == 1062) {
    s.detectionsLevel = kDetectionSteps6[detectionPosition(s.detectionsLevel)];
    s.detections = on ? s.detectionsLevel : 0;
    selectInGroup(708, detectionPosition(s.detectionsLevel));
  } else if (bool* field = checkRowField(s, id)) {
    *field = on;
  }
  if (saveSettings(true)) {
    if (id == 723) {
      logInfo(on ? L"Signed programs may start unsigned ones: those run unheld, shown as allowed, never listed (the "
                   L"Suspend list still holds). Explorer and the programs on the list below do not get this."
                 : L"Programs started by signed ones are checked again like any other.");
    }
    // Rule 701 includes 703 and 721, so both are shown ticked while it is on. Their own settings
    // are not touched, and turning 701 off brings back the ticks they had.
    if (id == 701) {
      setChecked(703, s.any || s.location);
      setChecked(721, s.any || s.dropped);
      // Works the opposite way to other rules: on closes the part with the covered rules, off
      // opens it. Layout runs before the scroll because it writes the part's new rectangle.
      setToggleState(1076, !on);
      layout();
      if (!on) scrollIntoView(protectionParts[toggleIndex(1076)]);
    }
    // Only turning a rule on opens its part, so the user sees the options that now count. Turning
    // it off leaves the part as it is.
    if (on && partOfRow(id) != 0) setSectionExpanded(partOfRow(id), true);
    syncToolbar();
  }
  InvalidateRect(window, nullptr, FALSE);
  return true;
}

// A valid number goes into the settings at each keystroke, but saving waits until typing pauses
// for 400 ms or the field loses focus. sizeSavePending links this method with onSaveTimer, so
// whichever comes first does the save and the other finds nothing to do.
void View::Impl::onSizeFieldCommand(int code) {
  Settings& s = config->settings;
  if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
    // The field's frame is larger than the edit window, so the page itself has to repaint it, with
    // a small margin, when the focus comes or goes.
    if (const Control* edit = findControl(1027)) {
      RECT r = insetRect(edit->frame, -scale(4), -scale(4));
      InvalidateRect(window, &r, FALSE);
    }
  }
  if (code != EN_CHANGE && code != EN_KILLFOCUS) return;
  std::wstring text = windowText(controlWindow(1027));
  // The edit's length limit applies to typing, not to text set by code. Cutting at 15 digits keeps
  // the sum below far from overflowing a long long; text over 9 characters is refused as a number
  // anyway.
  if (text.size() > 15) text.resize(15);
  long long value = 0;
  bool number = !text.empty() && text.size() <= 9;
  for (wchar_t ch : text) {
    // ES_NUMBER blocks letters as they are typed, but pasted text can still contain them.
    if (ch < L'0' || ch > L'9') {
      number = false;
      break;
    }
    value = value * 10 + (ch - L'0');
  }
  // While the user types, an empty or out-of-range field is left alone, since the number may be
  // unfinished. On leaving, the last accepted value is put back, which also tidies "007" to "7".
  // Setting the text raises EN_CHANGE again, but the value then equals the setting, so nothing is
  // scheduled.
  if (!number || value < 1 || value > 999999 || value == s.sizeLimitValue) {
    if (code == EN_KILLFOCUS && text != std::to_wstring(s.sizeLimitValue)) {
      SetWindowTextW(controlWindow(1027), std::to_wstring(s.sizeLimitValue).c_str());
    }
  } else {
    s.sizeLimitValue = static_cast<std::int32_t>(value);
    sizeSavePending = true;
    // Setting a timer with the same id replaces the running one, so each accepted change starts
    // the 400 ms again. Typing 2, 5, 0 quickly leads to one save, with 250.
    SetTimer(window, 0x3D01, 400, nullptr);
    if (Control* row = findControl(1026)) {
      row->detail = sizeLimitHint(s);
      invalidateControl(1026);
    }
  }
  // Leaving the field saves at once. The timer is stopped first so that it doesn't fire for a
  // change already stored.
  if (code == EN_KILLFOCUS) {
    KillTimer(window, 0x3D01);
    if (sizeSavePending) {
      sizeSavePending = false;
      saveSettings(true);
    }
  }
}

// Copies the settings to the controls and saves nothing, so it can run after any change made
// elsewhere. Layout comes last, and only when something that alters the page's shape has changed
// since the previous layout.
void View::Impl::syncProtectionControls() {
  const Settings& s = config->settings;
  // 1-4.
  setChecked(701, s.any);
  // Shown ticked when the strictest rule covers it, whatever its own setting says; the handler for
  // row 701 uses the same formula.
  setChecked(703, s.any || s.location);
  setChecked(721, s.any || s.dropped);
  setChecked(1026, s.sizeLimit);
  if (Control* row = findControl(1026)) {
    const std::wstring hint = sizeLimitHint(s);
    if (row->detail != hint) {
      row->detail = hint;
      invalidateControl(1026);
    }
  }
  setChecked(723, s.signedChildren);
  setChecked(1069, s.holdExcludedOn);
  setChecked(1114, s.holdSystemFolders);
  setChecked(702, s.unknown);
  setChecked(1062, s.detections > 0);
  for (int i = 0; i < 5; ++i) setChecked(1031 + i, (s.sizeLimitRules & (1 << i)) != 0);
  selectInGroup(1028, s.sizeLimitMb ? 1 : 0);
  if (HWND field = controlWindow(1027)) {
    const std::wstring value = std::to_wstring(s.sizeLimitValue);
    // A field being edited is not overwritten, or the user would lose the number half typed. The
    // comparison avoids needless change notifications.
    if (GetFocus() != field && windowText(field) != value) SetWindowTextW(field, value.c_str());
  }
  // 6-8.
  selectInGroup(708, detectionPosition(s.detectionsLevel));
  setChecked(1061, s.autorunAlerts);
  for (int i = 0; i < 5; ++i) setChecked(1088 + i, (s.alertTabs & (1 << i)) != 0);
  setChecked(1096, s.alertRemoved);
  setChecked(1097, s.disableFlagged);
  setChecked(1098, s.quarantine);
  setChecked(1099, s.holdNew);
  // A saved level outside 0 and 1 is shown as the nearest valid one. Layout clamps the same way,
  // so the segment and the text under it match.
  selectInGroup(1093, std::clamp(s.alertLevel, 0, 1));
  selectInGroup(1100, Settings::intervalChoiceIndex(s.scanSeconds));
  syncModeButton();
  buildSignedParentRows();
  refillFolderLists();
  // Before the first layout the laidOut values describe nothing, so there is nothing to compare
  // with.
  if (!protectionLaidOut) return;
  // The part is moved only when rule 701 changed since the last layout. Any other sync keeps it
  // open or closed as the user left it.
  if (s.any != laidOutAny) setToggleState(1076, !s.any);
  // The key test compares "is empty" with "was saved", so equality means a change: an empty key
  // now and a saved one at the last layout are both true.
  if (s.any != laidOutAny || s.virusTotalKey.empty() == laidOutKeySaved ||
      std::clamp(s.alertLevel, 0, 1) != laidOutAlertLevel) {
    layout();
  }
}

// Greys controls out without moving them. A key that was added or removed is the exception: it
// swaps the banner for the key line and changes the card's height, so the page is laid out
// instead. That layout records the new key state, which lets later calls pass the test.
void View::Impl::enableProtectionControls() {
  const Settings& s = config->settings;
  const bool keySaved = !s.virusTotalKey.empty();
  if (protectionLaidOut && keySaved != laidOutKeySaved) {
    layout();
    return;
  }
  // 2-3.
  const std::vector<int> parents = selectedRows(727);
  // Row 0 cannot be removed, so selecting it alone leaves Remove grey.
  setEnabled(726, std::any_of(parents.begin(), parents.end(), [](int row) { return row > 0; }));
  const std::vector<int> risky = selectedRows(1064);
  // The first builtInRisky rows are not the user's. One own folder in the selection is enough to
  // enable Remove: with 5 built-in rows, selecting rows 2 and 6 enables it, row 2 alone does not.
  // List 1071 follows the same rule with its own count.
  setEnabled(1066, std::any_of(risky.begin(), risky.end(), [&](int row) { return row >= builtInRisky; }));
  const std::vector<int> never = selectedRows(1071);
  setEnabled(1073, std::any_of(never.begin(), never.end(), [&](int row) { return row >= builtInNeverHold; }));
  // 4-6.
  setEnabled(706, s.archiveEnabled || s.archiveFiles);
  // With every unsigned program held, these rules add nothing, so they can't be changed while 701
  // is on.
  for (int id : {703, 721, 1063}) setEnabled(id, !s.any);
  for (int id : {702, 1062, 1097}) setEnabled(id, keySaved);
  // The six threshold segments need both a key and row 1062 switched on, because a threshold of 0
  // means the rule is off.
  for (int id = 709; id <= 714; ++id) setEnabled(id, keySaved && s.detections > 0);
}

// Can only hide: a control the caller has already ruled out stays hidden. The conditions repeat
// those in layoutProtectionPage and have to change together with them, or a control would show at
// a place that layout never gave it. laidOutAny is used instead of the setting so that visibility
// fits the positions last computed.
bool View::Impl::protectionControlShown(int id, bool shownSoFar) {
  if (!shownSoFar) return false;
  const bool any = laidOutAny;
  // These combos only hold the choice of their group; the user sees the segment buttons.
  if (id == 708 || id == 716 || id == 1028 || id == 1093 || id == 1100) return false;
  if (id == 703 || id == 721 || id == 1063) return toggleExpanded(1076);
  // This part lies inside part 1076, so both have to be open.
  if (id == 1064 || id == 1065 || id == 1066) return toggleExpanded(1076) && toggleExpanded(1063) && !any;
  if (id >= 724 && id <= 727) return toggleExpanded(1068);
  if (id == 1027 || id == 1029 || id == 1030 || id == 1031 || id == 1034 || id == 1035) return toggleExpanded(1067);
  // The chips for risky folders and dropped programs disappear while 701 is on, and layout then
  // flows the other three without gaps.
  if (id == 1032 || id == 1033) return toggleExpanded(1067) && !any;
  if (id == 1071 || id == 1072 || id == 1073 || id == 1114) return toggleExpanded(1070);
  if ((id >= 1088 && id <= 1092) || id == 1094 || id == 1095 || id == 1096) return toggleExpanded(1087);
  return true;
}

// Windows timers repeat, so this one is stopped after its first tick. The flag is checked because
// a tick already in the queue can still arrive after leaving the field has saved and stopped the
// timer.
void View::Impl::onSaveTimer() {
  KillTimer(window, 0x3D01);
  if (!sizeSavePending) return;
  sizeSavePending = false;
  saveSettings(true);
}

// ---- Modes --------------------------------------------------------------------------------------

void View::Impl::syncModeButton() {
  // The mode is not read from a stored name but found by comparing the settings with each mode.
  // Painting calls this too, so changing a single option is enough to update the button.
  setControlText(1107, Settings::modeName(Settings::matchingMode(config->settings)) + L"  \u25BE");
}

void View::Impl::showModeMenu() {
  const std::int32_t current = Settings::matchingMode(config->settings);
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  for (int mode = 0; mode < kProtectionModeCount; ++mode) {
    std::wstring text = Settings::modeName(mode);
    if (mode == ProtectionMode::Normal) text += L"\trecommended";
    // Ids start at 1 because 0 has to mean that nothing was chosen.
    AppendMenuW(menu, MF_STRING | (mode == current ? MF_CHECKED : 0), static_cast<UINT_PTR>(mode + 1), text.c_str());
  }
  // Custom is a result and not a choice, so it appears only while it applies, greyed out, with an
  // id outside the range accepted below.
  if (current == ProtectionMode::Custom) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED | MF_CHECKED, 100, Settings::modeName(ProtectionMode::Custom).c_str());
  }
  RECT button{};
  GetWindowRect(controlWindow(1107), &button);
  const UINT chosen = showMenu(menu, POINT{button.left, button.bottom});
  // The ids 1 to 5 map back to modes 0 to 4. This bound and the loops up to 5 in
  // layoutProtectionPage are written as numbers, so they have to grow along with
  // kProtectionModeCount.
  if (chosen >= 1 && chosen <= 5) switchProtectionMode(static_cast<ProtectionMode>(chosen - 1));
}

std::wstring View::Impl::pickArchiveFolder() {
  const std::wstring folder = pickFolder(L"Folder for archived suspicious files");
  // An empty result means no folder was picked, and it is passed on unchanged so that callers can
  // test for it.
  return folder.empty() ? folder : archiveFolderNamedIn(folder);
}

// Works in three stages: ask every question, change and save the settings, then do what depends on
// the save (training, archive folder, controls). Leaving during the first stage changes nothing.
// Picking the mode that already matches is ignored.
void View::Impl::switchProtectionMode(ProtectionMode mode) {
  Settings& s = config->settings;
  if (mode < 0 || mode >= kProtectionModeCount || mode == Settings::matchingMode(s)) return;
  const std::wstring name = Settings::modeName(mode);
  const bool training = mode == ProtectionMode::Training;
  // Switching training on skips this question; without the setTraining callback, the training
  // question further down takes its place. If training is already on and only other options
  // differ, this one is asked.
  if (!(training && !s.trainingMode) &&
      !confirm(L"Switch to " + name + L" mode?", modeSwitchText(s, mode), L"Switch", false)) {
    return;
  }
  // 3-4.
  std::wstring picked;
  {
    // Trying the mode on a copy tells whether it would archive anything. Only then, and only when
    // no folder is set, does the user have to pick one.
    Settings copy = s;
    Settings::applyMode(copy, mode);
    if ((copy.archiveEnabled || copy.archiveFiles) && s.archiveDirectory.empty()) {
      picked = pickArchiveFolder();
      if (picked.empty()) {
        logInfo(L"Protection mode not changed: " + name + L" keeps evidence, and no archive folder was chosen.");
        return;
      }
    }
  }
  // The training question comes before anything changes; the switch itself comes last, after
  // the mode's other settings are saved, so a failed save leaves training as it was.
  const bool trainingBefore = s.trainingMode;
  const bool trainingChanges = training != trainingBefore;
  if (trainingChanges && !callbacks.setTraining && training &&
      !confirm(L"Enable training mode?",
               L"Every newly discovered unsigned program will be added to the trust list automatically. Use it only "
               L"on a system you know is clean.",
               L"Enable", true)) {
    return;
  }
  Settings::applyMode(s, mode);
  // applyMode can change the training flag as well. With a callback present the old value is put
  // back before saving, so that the callback makes the switch.
  if (callbacks.setTraining) s.trainingMode = trainingBefore;
  // Set after applyMode and before the save, so the mode and its folder are stored together.
  if (!picked.empty()) s.archiveDirectory = picked;
  if (!saveSettings(true)) {
    layout();
    return;
  }
  // The callback runs only if training has to change. If it reports failure, the mode's other
  // settings stay saved and the log says which part was not done.
  if (trainingChanges && callbacks.setTraining && !callbacks.setTraining(training)) {
    logError(L"Protection mode: " + name + L" set, but training mode was not switched " +
             (training ? L"on." : L"off."));
  } else {
    logGood(L"Protection mode: " + name + L". " + Settings::modeDescription(mode));
  }
  // Reached only after a successful save, so the picked folder isn't touched for a setting that
  // was not stored.
  if (!picked.empty()) {
    dressArchiveFolder(picked);
    if (callbacks.filesSettingsChanged) callbacks.filesSettingsChanged();
  }
  syncSettingsControls();
  layout();
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// ---- Layout and painting --------------------------------------------------------------------------

int View::Impl::placeCheckRow(int id, int toggle, int left, int top, int rowWidth, int indent) {
  // Returns the height used plus a gap of 4, so callers add the result to y to reach the next row.
  // A toggle of 0 means no button at the right. The width comes from checkRowWidth, the same
  // function that decides between one and two columns.
  const int height = placeSwitchRow(id, left + scale(12) + indent, top, checkRowWidth(rowWidth, indent));
  if (toggle != 0) {
    // Centred on the row: in a row 56 high, the 36 high button starts 10 below the top. Starting
    // 48 from the right edge leaves a margin of 12.
    placeControl(toggle, left + rowWidth - scale(48), top + (height - scale(36)) / 2, scale(36), scale(36));
    if (Control* t = findControl(toggle)) t->background = palette[pal::surface];
  }
  return height + scale(4);
}

int View::Impl::flowChips(const std::vector<int>& ids, int left, int right, int top) {
  Canvas& canvas = Canvas::instance();
  int x = left;
  int y = top;
  for (int id : ids) {
    Control* chip = findControl(id);
    if (!chip) continue;
    const int w = std::min(scale(40) + canvas.measureText(chip->text, 2), right - left);
    // The test for x > left keeps a chip as wide as the whole line from leaving an empty line
    // above it.
    if (x > left && x + w > right) {
      x = left;
      y += scale(36);
    }
    placeControl(id, x, y, w, scale(30));
    chip->background = palette[pal::surface];
    x += w + scale(6);
  }
  return y;
}

// Layout queues the texts and paintProtectionPage draws them. The tone is a palette index looked
// up while painting, so the colour is the one valid at that moment.
void View::Impl::addProtectionText(const RECT& r, const std::wstring& text, int font, int tone) {
  protectionTexts.push_back({r, text, font, tone});
}

// Places everything from the top down, each card starting below the one before, and records what
// it assumed in the laidOut fields for the sync, enabling and visibility methods. The second pass
// runs only if the scroll position turned out to be too large for the new height.
void View::Impl::layoutProtectionPage() {
  const Settings& s = config->settings;
  Canvas& canvas = Canvas::instance();
  const int P = page::protection;
  for (int pass = 0; pass < 2; ++pass) {
    // The card and segment lists are shared with other pages, so only this page's entries are
    // removed. Without this, each layout or second pass would add them again.
    cards.erase(std::remove_if(cards.begin(), cards.end(), [&](const Card& c) { return c.page == P; }), cards.end());
    segmentFrames.erase(std::remove_if(segmentFrames.begin(), segmentFrames.end(),
                                       [&](const SegmentFrame& f) { return f.page == P; }),
                        segmentFrames.end());
    protectionTexts.clear();
    const RECT& c = contentRect;
    // Two columns of cards, or one across the page where a column would squeeze the rows' texts.
    const int half = (c.right - c.left - scale(16)) / 2;
    // Names every switch row of the page and tests with the deepest indent, where the text has the
    // least room. A new row belongs in this list too. With 1000 to share, a column is (1000 - 16)
    // / 2 = 492 wide.
    const bool twoColumns = switchRowsReadWell({701, 702, 703, 721, 723, 1026, 1061, 1062, 1069, 1096, 1097, 1098,
                                                1099, 700, 807, 704, 705, 722},
                                               checkRowWidth(half, scale(18)));
    const int d = twoColumns ? half : c.right - c.left;
    const int L = c.left;
    const int Rx = twoColumns ? c.left + d + scale(16) : L;
    protectionVisibleBottom = c.bottom + scale(10);

    // Mode card.
    {
      // The one place where scrolling enters: the other positions follow from this top.
      const int top = c.top - protectionScroll;
      // Cards are added with no height, and their bottom is set once the content is placed.
      const RECT cardRect{c.left, top, c.right, top};
      const int content = addCard(P, cardRect, L"Protection mode", 7, 0, L"five ready sets of every option below");
      placeControl(1107, L + scale(20), content, scale(200), scale(38));
      if (Control* b = findControl(1107)) b->background = palette[pal::surface];
      const int room = c.right - c.left - scale(40 + 16 + 200);
      // Measures the texts of all modes, Custom included, and reserves room for the tallest. The
      // columns below therefore don't jump when the mode changes.
      int tallest = 0;
      for (int mode = 0; mode <= 5; ++mode) {
        tallest = std::max(tallest, canvas.textHeight(Settings::modeDescription(mode), 1, room));
      }
      const std::int32_t current = Settings::matchingMode(s);
      int bottom;
      // The description stands beside the button if at least 260 is left and it fits the button's
      // height of 38. Otherwise it goes below, across the card, 48 down: the button plus a gap of
      // 10.
      if (room >= scale(260) && tallest <= scale(38)) {
        const int x = L + scale(20 + 200 + 16);
        modeTextRect = {x, content + (scale(38) - tallest) / 2, c.right - scale(20),
                        content + (scale(38) - tallest) / 2 + tallest};
        bottom = content + scale(38);
      } else {
        const int inner = c.right - c.left - scale(40);
        int tall = 0;
        for (int mode = 0; mode <= 5; ++mode) tall = std::max(tall, canvas.textHeight(Settings::modeDescription(mode), 1, inner));
        modeTextRect = {L + scale(20), content + scale(48), c.right - scale(20), content + scale(48) + tall};
        bottom = modeTextRect.bottom;
      }
      addProtectionText(modeTextRect, Settings::modeDescription(current), 1,
                        current == ProtectionMode::Custom ? pal::mutedText : pal::secondaryText);
      cards.back().rect.bottom = bottom + scale(16);
    }
    const int columnTop = cards.back().rect.bottom + scale(16);

    // Left column: hold rules.
    int leftBottom;
    {
      laidOutAny = s.any;
      const int inner = L + scale(20);
      const int innerWidth = d - scale(40);
      // An index and not a reference, because adding more cards can move the vector's contents.
      const std::size_t index = cards.size();
      int y = addCard(P, RECT{L, columnTop, L + d, columnTop}, L"Self-protect",
                      6, 7, L"Corvantis's own rules \u00B7 unsigned programs only");
      // Taken before the row is placed, so the part's rectangle covers the row and what it opens,
      // and scrollIntoView brings both into view.
      const int part1076Top = y;
      y += placeCheckRow(701, 1076, L, y, d, 0);
      if (toggleExpanded(1076)) {
        const int part1063Top = y;
        y += placeCheckRow(703, 1063, L, y, d, scale(18));
        if (toggleExpanded(1063) && !s.any) {
          placeButtonRow({{1065, 130}, {1066, 112}}, inner, inner + innerWidth, y, false);
          placeControl(1064, inner, y + scale(46), innerWidth, scale(150));
          y += scale(46 + 150 + 6);
          const std::wstring note = L"Folders moved elsewhere (OneDrive, another drive) count too.";
          const int h = canvas.textHeight(note, 1, innerWidth);
          addProtectionText({inner, y, inner + innerWidth, y + h}, note, 1, pal::mutedText);
          y += h + scale(12);
        }
        protectionParts[0] = {L, part1063Top, L + d, y};
        y += placeCheckRow(721, 0, L, y, d, scale(18));
      }
      protectionParts[4] = {L, part1076Top, L + d, y};
      addProtectionText({inner, y + scale(6), inner + innerWidth, y + scale(26)}, L"Exceptions: may run anyway", 2,
                        pal::mutedText);
      y += scale(32);
      const int part1067Top = y;
      y += placeCheckRow(1026, 1067, L, y, d, 0);
      if (toggleExpanded(1067)) {
        // Both labels share the width of the wider one, so the number field and the chips begin at
        // the same x.
        const int labelWidth = std::max(canvas.measureText(L"Less than", 2), canvas.measureText(L"Applies to", 2)) +
                               scale(6);
        addProtectionText({inner, y, inner + labelWidth, y + scale(38)}, L"Less than", 2, pal::secondaryText);
        // 132 is the KB/MB pair (112) plus the gaps (20). With an inner width of 280 and labels of
        // 80, the field gets 68; wider cards stop at 84 and narrow ones at 60.
        const int fieldWidth = std::clamp(innerWidth - scale(132) - labelWidth, scale(60), scale(84));
        placeControl(1027, inner + labelWidth + scale(10), y + scale(7), fieldWidth, scale(24));
        // The edit window is 24 high, set 7 down inside a frame of 38, so the text sits in the
        // middle. onSizeFieldCommand uses this frame for its repaint.
        if (Control* field = findControl(1027)) {
          field->frame = {inner + labelWidth + scale(10) - scale(4), y, inner + labelWidth + scale(10) + fieldWidth + scale(4),
                          y + scale(38)};
        }
        placeSegments(P, 1029, 2, inner + labelWidth + scale(20) + fieldWidth, y, scale(112), true);
        const int chipsTop = y + scale(48);
        addProtectionText({inner, chipsTop, inner + labelWidth, chipsTop + scale(30)}, L"Applies to", 2,
                          pal::secondaryText);
        std::vector<int> chips = {1031, 1032, 1033, 1034, 1035};
        if (s.any) chips = {1031, 1034, 1035};
        const int lastLine = flowChips(chips, inner + labelWidth + scale(10), inner + innerWidth, chipsTop);
        // flowChips gives the top of the last line; 42 is the chip height of 30 plus a gap of 12.
        y = lastLine + scale(42);
      }
      protectionParts[1] = {L, part1067Top, L + d, y};
      const int part1068Top = y;
      y += placeCheckRow(723, 1068, L, y, d, 0);
      if (toggleExpanded(1068)) {
        placeButtonRow({{724, 112}, {725, 140}, {726, 112}}, inner, inner + innerWidth, y, false);
        placeControl(727, inner, y + scale(46), innerWidth, scale(150));
        y += scale(46 + 150 + 12);
      }
      protectionParts[2] = {L, part1068Top, L + d, y};
      const int part1070Top = y;
      y += placeCheckRow(1069, 1070, L, y, d, 0);
      if (toggleExpanded(1070)) {
        if (Control* chip = findControl(1114)) {
          placeControl(1114, inner, y, std::min(scale(40) + canvas.measureText(chip->text, 2), innerWidth), scale(30));
          chip->background = palette[pal::surface];
        }
        placeButtonRow({{1072, 130}, {1073, 112}}, inner, inner + innerWidth, y + scale(40), false);
        placeControl(1071, inner, y + scale(86), innerWidth, scale(150));
        y += scale(86 + 150 + 6);
        const std::wstring note =
            L"Inside a folder only admins can write to, a folder users can write to (like Windows\\Temp) is still held.";
        const int h = canvas.textHeight(note, 1, innerWidth);
        addProtectionText({inner, y, inner + innerWidth, y + h}, note, 1, pal::mutedText);
        y += h + scale(12);
      }
      protectionParts[3] = {L, part1070Top, L + d, y};
      cards[index].rect.bottom = y + scale(8);

      // Startup entries.
      laidOutAlertLevel = std::clamp(s.alertLevel, 0, 1);
      const int top2 = cards[index].rect.bottom + scale(16);
      const std::size_t index2 = cards.size();
      y = addCard(P, RECT{L, top2, L + d, top2}, L"Startup entries", 34, 3, L"registry, tasks, services \u00B7 unsigned only");
      const int part1087Top = y;
      y += placeCheckRow(1061, 1087, L, y, d, 0);
      if (toggleExpanded(1087)) {
        addProtectionText({inner, y, inner + innerWidth, y + scale(20)}, L"Tabs that alert", 2, pal::secondaryText);
        y = flowChips({1088, 1089, 1090, 1091, 1092}, inner, inner + innerWidth, y + scale(26)) + scale(30 + 14);
        addProtectionText({inner, y, inner + innerWidth, y + scale(20)}, L"Which entries", 2, pal::secondaryText);
        y += scale(26);
        placeSegments(P, 1094, 2, inner, y, innerWidth, true);
        y += scale(46);
        const std::wstring text = kLevelText[laidOutAlertLevel];
        const int h = canvas.textHeight(text, 1, innerWidth);
        addProtectionText({inner, y, inner + innerWidth, y + h}, text, 1, pal::mutedText);
        y += h + scale(8);
        y += placeCheckRow(1096, 0, L, y, d, scale(18));
      }
      protectionParts[5] = {L, part1087Top, L + d, y};
      addProtectionText({inner, y + scale(6), inner + innerWidth, y + scale(26)}, L"What Corvantis does on its own", 2,
                        pal::mutedText);
      y += scale(32);
      // These rows stand outside part 1087 and stay visible when it is closed.
      for (int id : {1097, 1098, 1099}) y += placeCheckRow(id, 0, L, y, d, 0);
      addProtectionText({inner, y + scale(8), inner + innerWidth, y + scale(28)}, L"Read everything again every", 2,
                        pal::secondaryText);
      y += scale(34);
      placeSegments(P, 1101, 6, inner, y, innerWidth, true);
      y += scale(46);
      const std::wstring note = L"Watched keys report a change within seconds; this pass is the safety net.";
      const int h = canvas.textHeight(note, 1, innerWidth);
      addProtectionText({inner, y, inner + innerWidth, y + h}, note, 1, pal::mutedText);
      cards[index2].rect.bottom = y + h + scale(14);
      leftBottom = cards[index2].rect.bottom;
    }

    // Right column.
    int rightBottom;
    {
      const bool keySaved = !s.virusTotalKey.empty();
      laidOutKeySaved = keySaved;
      const int inner = Rx + scale(20);
      const int innerWidth = d - scale(40);
      const std::size_t index = cards.size();
      // In a single column the cards of the right side continue below those of the left.
      const int rightTop = twoColumns ? columnTop : leftBottom + scale(16);
      int y = addCard(P, RECT{Rx, rightTop, Rx + d, rightTop}, L"Third-party protection", 8, 10,
                      L"VirusTotal \u00B7 hash lookups only");
      if (Control* link = findControl(1074)) {
        link->icon = keySaved ? 25 : 66;
        // The text has to be set before the width is measured from it.
        setControlText(1074, keySaved ? L"Connectors" : L"Add it in Settings \u203A Connectors");
        link->background = keySaved ? palette[pal::surface] : tint(palette[pal::warning], palette[pal::surface]);
        const int linkWidth = std::min(scale(48) + canvas.measureText(link->text, 4), innerWidth - scale(12));
        // Exactly one of keyLineRect and banner is filled and the other is emptied. Painting looks
        // at these rectangles to decide which to draw.
        if (keySaved) {
          placeControl(1074, inner + innerWidth - linkWidth, y, linkWidth, scale(36));
          keyLineRect = {inner, y, inner + innerWidth - linkWidth - scale(8), y + scale(36)};
          banner = {};
          y += scale(46);
        } else {
          // Compares the inner width with the icon, text, gaps and link side by side. If they
          // don't fit, the link goes to a second line and the banner is 84 high: the link starts
          // 40 down, is 36 high and leaves 8 below.
          const bool narrow =
              innerWidth < scale(38 + 12 + 6) + canvas.measureText(L"VirusTotal needs an API key.", 2) + linkWidth;
          banner = {inner, y, inner + innerWidth, y + scale(narrow ? 84 : 48)};
          keyLineRect = {};
          if (narrow) {
            placeControl(1074, banner.left + scale(4), banner.top + scale(40), linkWidth, scale(36));
          } else {
            placeControl(1074, banner.right - scale(6) - linkWidth, banner.top + scale(6), linkWidth, scale(36));
          }
          y = banner.bottom + scale(10);
        }
      }
      y += placeCheckRow(702, 0, Rx, y, d, 0);
      y += placeCheckRow(1062, 0, Rx, y, d, 0);
      placeSegments(P, 709, 6, inner, y, innerWidth, true);
      cards[index].rect.bottom = y + scale(52);
      // The other cards are as tall as their rows.
      auto card = [&](const wchar_t* title, int icon, int tone, const wchar_t* subtitle) {
        const int top = cards.back().rect.bottom + scale(16);
        return addCard(P, RECT{Rx, top, Rx + d, top}, title, icon, tone, subtitle);
      };
      y = card(L"How is it held?", 52, 2, L"timing and alerts");
      y += placeCheckRow(700, 0, Rx, y, d, 0);
      y += placeCheckRow(807, 0, Rx, y, d, 0);
      cards.back().rect.bottom = y + scale(6);
      y = card(L"What happens at start?", 2, 1, L"programs to analyze");
      placeSegments(P, 717, 2, Rx + scale(20), y, d - scale(40), true);
      y += scale(50);
      y += placeCheckRow(704, 0, Rx, y, d, 0);
      cards.back().rect.bottom = y + scale(6);
      y = card(L"What is kept as evidence?", 42, 5, L"copies in the archive");
      y += placeCheckRow(705, 0, Rx, y, d, 0);
      y += placeCheckRow(722, 0, Rx, y, d, 0);
      placeControl(706, Rx + scale(20), y - scale(2), scale(140), scale(36));
      if (Control* b = findControl(706)) b->background = palette[pal::surface];
      archiveTextRect = {Rx + scale(172), y - scale(2), Rx + d - scale(12), y + scale(34)};
      cards.back().rect.bottom = y + scale(50);
      rightBottom = cards.back().rect.bottom;
    }

    // Scrolling.
    const int maximum = std::max(leftBottom, rightBottom) + protectionScroll - protectionVisibleBottom;
    // The bottoms were placed with the scroll already taken off, so it is added back. With the
    // view ending at 710, a scroll of 190 and content now ending at 590, the maximum is 590 + 190
    // - 710 = 70. The scroll drops from 190 to 70 and the second pass places everything again.
    protectionScrollMax = maximum < 1 ? 0 : maximum;
    const int clamped = std::clamp(protectionScroll, 0, protectionScrollMax);
    if (clamped == protectionScroll) break;
    protectionScroll = clamped;
  }
  // From here on the laidOut values are valid, and the sync and enabling methods may compare with
  // them.
  protectionLaidOut = true;
  fitFolderColumns();
}

// Draws what is not a control, at the places layout has computed. The VirusTotal status and the
// archive path are read here, so a repaint is enough when they change.
void View::Impl::paintProtectionPage(Canvas& canvas) {
  syncModeButton();
  const Settings& s = config->settings;
  for (const ProtectionText& t : protectionTexts) {
    canvas.drawText(t.text, t.rect, t.font, palette[t.tone], textflag::wrap);
  }
  if (banner.bottom > banner.top) {
    const COLORREF amber = palette[pal::warning];
    canvas.fillRoundRect(banner, scalef(10), tint(amber, palette[pal::surface]));
    canvas.drawIcon(66, RECT{banner.left + scale(12), banner.top + scale(14), banner.left + scale(32), banner.top + scale(34)},
                    amber, 2.0f);
    canvas.drawText(L"VirusTotal needs an API key.",
                    RECT{banner.left + scale(38), banner.top, banner.right - scale(12), banner.top + scale(48)}, 2,
                    palette[pal::text], textflag::middle | textflag::ellipsis);
  } else if (keyLineRect.right > keyLineRect.left) {
    const VirusTotalStatus& v = virusTotalStatus;
    std::wstring line = L"Key saved";
    if (v.keyRejected) {
      line = L"Key refused by VirusTotal";
    } else if (v.dailyUsed >= 0 && v.dailyAllowed > 0) {
      line += L" \u00B7 " + formatCount(static_cast<std::uint64_t>(v.dailyUsed)) + L" of " +
              formatCount(static_cast<std::uint64_t>(v.dailyAllowed)) + L" lookups today";
    }
    canvas.drawIcon(v.keyRejected ? 66 : 46,
                    RECT{keyLineRect.left, keyLineRect.top + scale(9), keyLineRect.left + scale(18), keyLineRect.top + scale(27)},
                    v.keyRejected ? palette[pal::danger] : palette[pal::success], 2.0f);
    canvas.drawText(line, RECT{keyLineRect.left + scale(26), keyLineRect.top, keyLineRect.right, keyLineRect.bottom}, 2,
                    palette[pal::secondaryText], textflag::middle | textflag::ellipsis);
  }
  canvas.drawText(s.archiveDirectory.empty() ? std::wstring(L"No archive folder chosen") : s.archiveDirectory,
                  archiveTextRect, 1, palette[pal::mutedText], textflag::middle | textflag::ellipsis);
}

// A negative row, a row past the end of signedParentRows or an unknown list gives an empty text
// instead of reading outside the data.
std::wstring View::Impl::protectionCellText(int listId, int row, int column) {
  if (row < 0) return {};
  if (listId == 1064 || listId == 1071) return folderRowText(listId, row, column);
  if (listId == 727 && row < static_cast<int>(signedParentRows.size())) {
    const auto& r = signedParentRows[row];
    return column == 0 ? r[0] : (column == 1 ? r[1] : r[2]);
  }
  return {};
}

}  // namespace corvantis
