// The Files page's toolbar commands: search, time range, recording, grouping, clearing, export and
// the file-type filter.
#include <windows.h>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "ui/pages/files_settings.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Carries out the Files page's toolbar commands and keeps its note about lost events up to date.
// filesPageCommand sorts the control notifications: it changes a filter, a setting or the recorded
// list, then refreshes the page. The file-type filter has its own menu loop in fileTypeMenu, which
// works on selectedExtensions, where an empty string stands for files without an extension.
// Filters change only what is listed, while recording and grouping are settings and are saved.
constexpr const wchar_t* kTimeRanges[9] = {L"10 minutes", L"30 minutes", L"1 hour", L"3 hours", L"12 hours",
                                           L"1 day",      L"3 days",     L"1 week", L"All time"};

}  // namespace

// An index out of range is pulled to the nearest entry: -1 gives "10 minutes" and 12 gives "All
// time".
std::wstring timeRangeLabel(int index) { return kTimeRanges[std::clamp(index, 0, 8)]; }

// Empty when nothing was lost. One event and two buffers give "1 file event and 2 trace buffers
// lost"; three buffers alone give "3 trace buffers of file events lost", each followed by the
// reason in brackets.
std::wstring fileLossNote(const FileStatus& status) {
  if (status.eventsLost == 0 && status.buffersLost == 0) return {};
  std::wstring what;
  if (status.eventsLost > 0) {
    what = formatCount(status.eventsLost) + (status.eventsLost == 1 ? L" file event" : L" file events");
  }
  if (status.buffersLost > 0) {
    // A lost buffer held an unknown number of events.
    if (!what.empty()) what += L" and ";
    what += formatCount(status.buffersLost) + (status.buffersLost == 1 ? L" trace buffer" : L" trace buffers");
    if (status.eventsLost == 0) what += L" of file events";
  }
  return what + L" lost (the system's trace was too busy)";
}

void View::Impl::refreshFilesNote() {
  const std::wstring note = fileLossNote(files->status());
  if (note == filesNote) return;
  // The page is laid out again only when the note appears or goes away. A changed count keeps its
  // room and needs just a repaint.
  const bool roomChanged = note.empty() != filesNote.empty();
  filesNote = note;
  if (roomChanged && laidOutOnce) layout();
  InvalidateRect(window, &filesNoteRect, FALSE);
}

std::wstring View::Impl::fileTypeLabel() const {
  if (selectedExtensions.empty()) return L"All types";
  const std::wstring& first = *selectedExtensions.begin();
  std::wstring label = first.empty() ? std::wstring(L"No extension") : first;
  if (selectedExtensions.size() > 1) label += L" +" + std::to_wstring(selectedExtensions.size() - 1);
  return label;
}

void View::Impl::filesPageCommand(int id, int code) {
  if (id == 950) {
    if (code == EN_CHANGE) {
      std::wstring text = windowText(controlWindow(950));
      // The text is cut to 255 characters before it is trimmed and put in lower case.
      if (text.size() > 255) text.resize(255);
      filesSearch = toLower(trim(text));
      lastFilesSequence = ~0ull;
      refreshPage(false);
    } else if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
      if (const Control* edit = findControl(950)) {
        // Negative insets enlarge the rectangle, so the focus border that the page draws around
        // the edit box is repainted too.
        RECT r = insetRect(edit->frame, -scale(4), -scale(4));
        InvalidateRect(window, &r, FALSE);
      }
    }
    return;
  }
  // From here on only plain clicks count, which arrive with code 0.
  if (code != 0) return;
  Settings& s = config->settings;
  switch (id) {
    case 958: {
      const MenuHandle popup(CreatePopupMenu());
      HMENU menu = popup.get();
      if (!menu) return;
      for (int i = 0; i < 9; ++i) {
        // Ids start at 1 because 0 means the menu was dismissed; "1 hour" at index 2 has id 3.
        AppendMenuW(menu, MF_STRING | (i == filesTimeRange ? MF_CHECKED : 0), i + 1, kTimeRanges[i]);
      }
      RECT button{};
      GetWindowRect(controlWindow(958), &button);
      const UINT chosen = showMenu(menu, POINT{button.left, button.bottom});
      if (chosen < 1 || chosen > 9) return;
      filesTimeRange = static_cast<int>(chosen) - 1;
      setControlText(958, std::wstring(kTimeRanges[filesTimeRange]) + L"  \u25BE");
      lastFilesSequence = ~0ull;
      refreshPage(false);
      return;
    }
    case 959:
      s.recording = !s.recording;
      // When the save fails, nobody is told of a change and nothing is logged.
      if (!saveSettings(false)) return;
      if (callbacks.filesSettingsChanged) callbacks.filesSettingsChanged();
      logInfo(s.recording ? L"Files: recording" : L"Files: recording paused");
      syncToolbar();
      return;
    case 960:
      ConfigDialog::show(*this);
      return;
    case 961: {
      // Erasing every recorded change cannot be undone: ask with the count, and say it in the log.
      const std::uint64_t count = fileEventsShown.size();
      // Clearing removes everything recorded, not just the rows the filters let through, so the
      // question and the log use this total.
      const std::uint64_t all = files->events().size();
      if (all == 0) return;
      if (!confirm(L"Clear the recorded file changes?",
                   L"All " + formatCount(all) + (all == 1 ? L" recorded file change is" : L" recorded file changes are") +
                       L" removed from the list. Archived copies stay.",
                   L"Clear", true)) {
        return;
      }
      // A refusal was reported where it was decided (the service's answer, the password prompt).
      if (!files->clear()) return;
      logInfo(L"Files: cleared " + formatCount(all) + L" recorded file change(s)");
      (void)count;
      lastFilesSequence = ~0ull;
      refreshPage(true);
      return;
    }
    case 964:
      // The grouping is a view choice; it is saved like every other setting of the page.
      s.groupByProgram = !s.groupByProgram;
      saveSettings(false);
      treeContentKeys.clear();
      syncToolbar();
      refreshPage(true);
      return;
    case 968:
      exportRows(962);
      return;
    case 1024:
      fileTypeMenu();
      return;
    default:
      return;
  }
}

void View::Impl::fileTypeMenu() {
  // The menu opens again after each tick, so several types can be chosen in one go. Dismissing it
  // or choosing "All types" ends the loop.
  for (;;) {
    const MenuHandle popup(CreatePopupMenu());
    HMENU menu = popup.get();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING | (selectedExtensions.empty() ? MF_CHECKED : 0), 1, L"All types");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    if (extensionCounts.empty()) AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"No files listed yet");
    HMENU more = nullptr;
    for (std::size_t i = 0; i < extensionCounts.size(); ++i) {
      const auto& [extension, count] = extensionCounts[i];
      const std::wstring text =
          (extension.empty() ? std::wstring(L"(no extension)") : extension) + L"\t" + formatCount(count);
      const UINT flags = MF_STRING | (selectedExtensions.count(extension) ? MF_CHECKED : 0);
      if (i < 25) {
        // Id 1 is "All types", so entry i has id i + 2. With 30 types, ids 2 to 26 are in the main
        // menu and 27 to 31 in the submenu, titled "More types (5)".
        AppendMenuW(menu, flags, i + 2, text.c_str());
      } else {
        if (!more) more = CreatePopupMenu();
        if (more) AppendMenuW(more, flags, i + 2, text.c_str());
      }
    }
    if (more) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      const std::wstring title = L"More types (" + std::to_wstring(extensionCounts.size() - 25) + L")";
      // Once attached, the submenu belongs to the main menu and is destroyed with it.
      AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(more), title.c_str());
    }
    RECT button{};
    GetWindowRect(controlWindow(1024), &button);
    const UINT chosen = showMenu(menu, POINT{button.left, button.bottom});
    if (chosen == 0) return;
    if (chosen == 1) {
      selectedExtensions.clear();
    } else {
      const std::size_t index = chosen - 2;
      if (index >= extensionCounts.size()) return;
      const std::wstring& extension = extensionCounts[index].first;
      // Works as a toggle: erase returns 0 when the type was not selected, and only then is it
      // added.
      if (!selectedExtensions.erase(extension)) selectedExtensions.insert(extension);
    }
    if (Control* button1024 = findControl(1024)) button1024->tone = selectedExtensions.empty() ? 0 : 10;
    setControlText(1024, fileTypeLabel() + L"  \u25BE");
    invalidateControl(1024);
    lastFilesSequence = ~0ull;
    refreshPage(false);
    if (chosen == 1) return;
  }
}

}  // namespace corvantis
