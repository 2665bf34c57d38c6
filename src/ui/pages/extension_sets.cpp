// The files settings dialog's presets and saved extension sets. The sets live in the working
// settings and are saved at once through the window's one settings path, apart from the dialog's
// own Save and Cancel.
#include <windows.h>

#include "core/log.h"
#include "core/text.h"
#include "ui/pages/files_settings.h"

namespace corvantis {

namespace {

// Keeps the named extension sets of the files settings dialog and the built-in presets that fill
// its extension box. The box holds the current list as text, and selectedSet is the index of the
// set it came from, or -1. setsMenu loads, updates and deletes sets, while beginNameEdit,
// setNameMode and commitName swap the dropdown for a name box to save or rename one. Each change
// edits the working settings first and then goes through saveSetsNow. Because selectedSet is an
// index, it must be set again whenever the list of sets or the box is replaced.
constexpr const wchar_t* kPresets[3] = {
    L".exe .dll .bat .cmd .vbs .ps1 .js .scr .sys .msi .reg",
    L".exe .dll .sys .msi .msp .msix .appx .cab .inf .cat .drv .ocx .cpl .scr .com",
    L".doc .docx .xls .xlsx .ppt .pptx .pdf .rtf .zip .rar .7z .iso .lnk",
};

std::wstring quoted(const std::wstring& name) { return L"\u201C" + name + L"\u201D"; }

}  // namespace

// Gives the index of the first set with the box's extensions, or -1. Of two sets with equal lists,
// the earlier one wins.
int ConfigDialog::matchingSet() {
  const std::vector<std::wstring> box = boxExtensions();
  const auto& sets = owner->config->settings.extensionSets;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (Settings::sameExtensions(sets[i].extensions, box)) return static_cast<int>(i);
  }
  return -1;
}

// False when no set is selected, so callers need no check of their own before they show "edited"
// or offer an update.
bool ConfigDialog::boxDiffersFromSet() {
  const auto& sets = owner->config->settings.extensionSets;
  if (selectedSet < 0 || selectedSet >= static_cast<int>(sets.size())) return false;
  return !Settings::sameExtensions(sets[selectedSet].extensions, boxExtensions());
}

// Buttons 14, 15 and 16 map to presets 0, 1 and 2; another id would read outside the table.
void ConfigDialog::usePreset(int id) {
  SetWindowTextW(controlWindow(13), kPresets[id - 14]);
  // A multi-line edit box sends no EN_CHANGE when its text is set by code, so the selection is
  // worked out here. Unlike typing, a preset that matches no set clears it.
  selectedSet = matchingSet();
  InvalidateRect(controlWindow(29), nullptr, FALSE);
  setExtensionMode(true);
}

// Mode 1 names a new set and starts empty; mode 2 renames the selected set and starts with its
// name. With nothing to save or rename, the name box never opens.
void ConfigDialog::beginNameEdit(int mode) {
  HWND nameBox = controlWindow(31);
  if (mode == 1) {
    if (boxExtensions().empty()) {
      showMessage(L"Nothing to save yet", L"Type some extensions or pick a preset first, then save them as a set.",
                  L"Close", L"", false);
      return;
    }
    SetWindowTextW(nameBox, L"");
  } else {
    const auto& sets = owner->config->settings.extensionSets;
    if (selectedSet < 0 || selectedSet >= static_cast<int>(sets.size())) return;
    SetWindowTextW(nameBox, sets[selectedSet].name.c_str());
  }
  setNameMode(mode);
  // The text is selected after setNameMode has shown and focused the box, so typing replaces the
  // old name at once.
  SendMessageW(nameBox, EM_SETSEL, 0, -1);
}

// Mode 0 shows the dropdown; modes 1 and 2 show the name box and its leave button in the same
// place. Button 30 opens the naming in mode 0 and confirms it in the others, so its look and text
// change along.
void ConfigDialog::setNameMode(int mode) {
  nameMode = mode;
  if (Control* button = findControl(30)) {
    button->type = mode == 0 ? 0 : 1;
    button->icon = mode == 0 ? 20 : 17;
    button->text = mode == 0 ? L"Save as set\u2026" : (mode == 1 ? L"Save set" : L"Rename");
    InvalidateRect(button->window, nullptr, FALSE);
  }
  HWND dropdown = controlWindow(29);
  HWND nameBox = controlWindow(31);
  HWND leave = controlWindow(32);
  if (mode != 0) {
    ShowWindow(dropdown, SW_HIDE);
    ShowWindow(nameBox, SW_SHOW);
    ShowWindow(leave, SW_SHOW);
    SetFocus(nameBox);
  } else {
    ShowWindow(dropdown, SW_SHOW);
    const HWND focus = GetFocus();
    // Focus moves on before its window is hidden, or the keyboard would be left on an invisible
    // control. Focus that is elsewhere in the dialog stays there.
    if (focus == nameBox || focus == leave) SetFocus(dropdown);
    ShowWindow(nameBox, SW_HIDE);
    ShowWindow(leave, SW_HIDE);
  }
  // The name box's border is painted by the dialog, not by the box. The dropdown's frame covers
  // both the name box and the leave button, so one repaint draws or removes it.
  invalidateFrame(29);
}

// True means the naming is over, false that the box stays open with its text selected for another
// try. save() relies on this to stop when a name is refused.
bool ConfigDialog::commitName() {
  HWND nameBox = controlWindow(31);
  const auto refuse = [&] {
    SetFocus(nameBox);
    SendMessageW(nameBox, EM_SETSEL, 0, -1);
    return false;
  };
  const std::wstring name = cleanSetName(windowText(nameBox));
  if (name.empty()) {
    MessageBeep(MB_ICONEXCLAMATION);
    return refuse();
  }
  auto& sets = owner->config->settings.extensionSets;
  int found = findExtensionSet(sets, name);
  if (nameMode != 2) {
    const std::vector<std::wstring> list = boxExtensions();
    if (list.empty()) {
      showMessage(L"Nothing to save yet", L"Type some extensions or pick a preset first, then save them as a set.",
                  L"Close", L"", false);
      return refuse();
    }
    if (found < 0) {
      sets.push_back(ExtensionSet{name, list});
      found = static_cast<int>(sets.size()) - 1;
    } else {
      // Asks only if something would be lost: a set that already holds the same extensions is
      // overwritten without a question.
      if (!Settings::sameExtensions(sets[found].extensions, list) &&
          showMessage(L"Replace " + quoted(sets[found].name) + L"?",
                      L"A saved set already has this name. Its extensions are replaced by the ones in the box.",
                      L"Replace", L"Cancel", true) != 1) {
        return refuse();
      }
      sets[found] = ExtensionSet{name, list};
    }
    selectedSet = found;
    setNameMode(0);
    saveSetsNow(L"Extension set saved: " + name);
    return true;
  }
  // With no valid selection there is nothing left to rename, so the naming just closes.
  if (selectedSet < 0 || selectedSet >= static_cast<int>(sets.size())) {
    setNameMode(0);
    return true;
  }
  // Finding the selected set itself is no clash. Confirming an unchanged name closes the box, and
  // the comparison below then skips the save.
  if (found >= 0 && found != selectedSet) {
    showMessage(L"That name is taken",
                L"Another saved set is called " + quoted(sets[found].name) + L". Choose another name.", L"Close", L"",
                false);
    return refuse();
  }
  const std::wstring old = sets[selectedSet].name;
  sets[selectedSet].name = name;
  setNameMode(0);
  if (old != name) saveSetsNow(L"Extension set renamed: " + old + L" -> " + name);
  return true;
}

void ConfigDialog::setsMenu() {
  auto& sets = owner->config->settings.extensionSets;
  // An index past the end is dropped first, as the code below uses selectedSet after testing only
  // that it is not negative.
  if (selectedSet >= static_cast<int>(sets.size())) selectedSet = -1;
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::size_t n = sets[i].extensions.size();
    // The first nine sets get the access keys 1 to 9; later ones are only indented to line up.
    std::wstring text = i < 9 ? L"&" + std::to_wstring(i + 1) + L"   " : std::wstring(L"     ");
    text += escapeMenuText(sets[i].name) + L"\t" + std::to_wstring(n) + (n == 1 ? L" extension" : L" extensions");
    // Sets use ids from 100 and commands 1 to 4, so the two ranges cannot meet: the third set is
    // 102.
    AppendMenuW(menu, MF_STRING | (static_cast<int>(i) == selectedSet ? MF_CHECKED : 0), 100 + i, text.c_str());
  }
  if (!sets.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 1, L"Save the list as a new set\u2026");
  if (selectedSet >= 0) {
    const std::wstring q = quoted(escapeMenuText(sets[selectedSet].name));
    // Updating is greyed out when the lists already agree, and when the box is empty, which would
    // leave a set without extensions.
    const bool canUpdate = boxDiffersFromSet() && !boxExtensions().empty();
    AppendMenuW(menu, MF_STRING | (canUpdate ? 0 : MF_GRAYED), 2, (L"Update " + q + L" to the list").c_str());
    AppendMenuW(menu, MF_STRING, 3, (L"Rename " + q + L"\u2026").c_str());
    AppendMenuW(menu, MF_STRING, 4, (L"Delete " + q).c_str());
    owner->setMenuIcon(menu, 3, L"imageres.dll", 246, false);
    owner->setMenuIcon(menu, 4, L"imageres.dll", 84, false);
  }
  const Control* dropdown = findControl(29);
  POINT at{dropdown->frame.left, dropdown->frame.bottom + owner->scale(2)};
  ClientToScreen(hwnd, &at);
  const UINT chosen = trackMenu(menu, at);
  if (chosen >= 100 && chosen - 100 < sets.size()) {
    const int index = static_cast<int>(chosen) - 100;
    SetWindowTextW(controlWindow(13), joinWith(sets[index].extensions, L" ").c_str());
    // Set by hand, since filling the multi-line box from code sends no EN_CHANGE.
    selectedSet = index;
    setExtensionMode(true);
    InvalidateRect(controlWindow(29), nullptr, FALSE);
    return;
  }
  if (chosen == 1) {
    beginNameEdit(1);
  } else if (chosen == 3) {
    beginNameEdit(2);
  } else if (chosen == 2 && selectedSet >= 0) {
    sets[selectedSet].extensions = boxExtensions();
    saveSetsNow(L"Extension set updated: " + sets[selectedSet].name);
  } else if (chosen == 4 && selectedSet >= 0) {
    // Copied, because the log line still needs the name after the set is erased.
    const std::wstring name = sets[selectedSet].name;
    if (showMessage(L"Delete " + quoted(name) + L"?",
                    L"Only the saved set goes: the extensions in the box stay as they are.", L"Delete", L"Cancel",
                    true) != 1) {
      return;
    }
    sets.erase(sets.begin() + selectedSet);
    // Erasing shifts the later indexes. The box is unchanged and may still equal another set, so
    // the match is searched anew.
    selectedSet = matchingSet();
    saveSetsNow(L"Extension set deleted: " + name);
  }
}

void ConfigDialog::saveSetsNow(const std::wstring& logText) {
  // The window's one save path: a connected window's settings go to the service from there. Only
  // the sets differ from what is stored, as the dialog's other values are copied in on Save.
  auto previous = std::move(owner->saveFailureSink);
  std::wstring failure;
  // This handler refers to a local variable, so the earlier one must be put back before the
  // function returns, whether or not the save worked.
  owner->saveFailureSink = [&failure](const std::wstring& reason) { failure = reason.empty() ? L" " : reason; };
  const auto sets = owner->config->settings.extensionSets;
  const bool written = owner->saveSettings(false);
  owner->saveFailureSink = std::move(previous);
  if (written) {
    logInfo(logText);
  } else {
    // The failed save read settings.ini again; the change stays in the working settings, so the next
    // successful save writes it.
    owner->config->settings.extensionSets = sets;
    showMessage(L"Extension sets not saved",
                L"Corvantis could not write its settings, so this change is lost when Corvantis closes.\n\n" +
                    trim(failure),
                L"Close", L"", true);
  }
  InvalidateRect(controlWindow(29), nullptr, FALSE);
}

}  // namespace corvantis
