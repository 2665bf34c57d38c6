// The short texts the controls show and their tooltips: the navigation badges, the version button's
// label, the labels of tabs and toggles when their full text does not fit, whether a push button
// falls back to its icon, and the tooltip of any control that is shortened or carries a hint.
#include <windows.h>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "ui/frame/cue_banner.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Chooses texts from the program's state and the room a control has. The fitting functions go from
// the full label to a short one and then to an empty string, which means that the icon stands
// alone. tooltipText asks the same functions with the control's present width, so label and
// tooltip agree on whether something was left out. Badges and the version text are put together
// from the current state at each call.
int clientWidth(HWND window) {
  RECT r{};
  if (window) GetClientRect(window, &r);
  return r.right - r.left;
}

// The text before "  ▾", with its first two blanks made " · ".
std::wstring cleanedText(std::wstring text) {
  // The mark goes first, because its own two blanks could otherwise be taken for the gap: "All  12
  // ▾" becomes "All  12" and then "All · 12".
  const std::size_t mark = text.find(L"  \u25BE");
  if (mark != std::wstring::npos) text.resize(mark);
  const std::size_t gap = text.find(L"  ");
  if (gap != std::wstring::npos) text.replace(gap, 2, L" \u00B7 ");
  return text;
}

// A segment's short form: what follows its first two blanks (empty when it has none).
std::wstring shortForm(const std::wstring& text) {
  const std::size_t gap = text.find(L"  ");
  return gap == std::wstring::npos ? std::wstring() : text.substr(gap + 2);
}

}  // namespace

// Zero takes the plural: "0 rules", "1 rule", "2 rules".
std::wstring View::Impl::countWithNoun(std::uint64_t count, const std::wstring& singular, const std::wstring& plural) {
  return formatCount(count) + L" " + (count == 1 ? singular : plural);
}

// layout() measures this text to size the version button, so its length decides where the button
// starts.
std::wstring View::Impl::versionButtonText() const {
  switch (updatePhase) {
    case 1:
      return L"Checking for updates\u2026";
    case 2:
      return L"Update to v" + updateVersion;
    case 3:
      return L"Downloading v" + updateVersion + L"  " + std::to_wstring(std::clamp(updatePercent, 0, 100)) + L"%";
    case 4:
      return L"Installing v" + updateVersion + L"\u2026";
    default:
      return std::wstring(L"v") + programVersion();
  }
}

std::wstring View::Impl::navBadgeText(int row, COLORREF& colour) {
  // Set before the switch, so a case assigns the colour only where it differs from muted text.
  colour = palette[pal::mutedText];
  const EngineStatus& s = engineStatus;
  switch (row) {
    case page::overview: {
      const MonitoringStatus status = monitoringStatusText();
      colour = status.colour;
      return status.title;
    }
    case page::activity:
      if (heldCount > 0) {
        colour = palette[pal::warning];
        return formatCount(static_cast<std::uint64_t>(heldCount)) + L" held now";
      }
      return formatCount(s.startsHandled) + L" caught";
    case page::rules: {
      std::uint64_t total = 0;
      for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                            ListKind::IgnoreTree}) {
        total += rules->countOfKind(kind);
      }
      return total > 0 ? countWithNoun(total, L"rule", L"rules") : L"No rules yet";
    }
    case page::autoruns: {
      std::uint64_t shown = 0;
      for (const AutorunRow& r : autorunRows) {
        // Counts the rows that are shown and are neither deleted nor backups.
        if (!autorun_row::isDeletedOrBackup(r) && autorun_row::isShown(r)) ++shown;
      }
      return countWithNoun(shown, L"entry", L"entries");
    }
    case page::logs: {
      std::uint64_t first = 0, next = 0;
      // The lines themselves are not used here; the distance between the two returned numbers is
      // the count.
      Log::instance().linesSince(~0ull, first, next);
      return countWithNoun(next - first, L"entry", L"entries");
    }
    case page::protection:
      // Training mode is reported first, whether or not the engine runs.
      if (config->settings.trainingMode) {
        colour = palette[pal::violet];
        return L"Training mode";
      }
      if (s.running) return s.kernelTracing ? L"Kernel tracing" : L"Snapshot capture";
      return L"Not monitoring";
    case page::settings:
      return L"Theme, backup, alerts";
    case page::about:
      if (updatePhase == 2) {
        colour = palette[pal::accent];
        return L"Update to v" + updateVersion;
      }
      if (updatePhase == 3 || updatePhase == 4) {
        colour = palette[pal::accent];
        return L"Updating\u2026";
      }
      return L"Updates and licences";
    default:
      return L"";
  }
}

bool View::Impl::isIconOnly(const Control& control, int width) {
  if (control.icon == 0) return false;
  switch (control.look) {
    case kLookSegment:
      return fitTabLabel(control, width).empty();
    case kLookTrainingToggle:
      return trainingToggleLabel(width).empty();
    case kLookNavEntry:
    case kLookPageTab:
    case kLookCheckBox:
    case kLookTile:
    case kLookChip:
      return false;
    default:
      // The toolbars' compact width of 42 lies below this limit and their narrowest full width,
      // 90, above it. Control 141 is sized from its text and so keeps it at any width.
      return control.id != 141 && width < scale(60);
  }
}

// All segments of a group that have icons decide together, so full and short labels do not mix: if
// one of them lacks room for its full text, none shows it. The other segments' widths are read
// from their windows, so the answer settles once the whole group has been placed. A control
// without an icon keeps its text.
std::wstring View::Impl::fitTabLabel(const Control& control, int width) {
  if (control.icon == 0) return control.text;
  Canvas& canvas = Canvas::instance();
  bool allFull = true;
  bool allShort = true;
  for (auto& [id, other] : controls) {
    if (other.look != kLookSegment || other.group != control.group || other.icon == 0) continue;
    const int w = other.id == control.id ? width : clientWidth(other.window);
    if (w < scale(40) + canvas.measureText(other.text, 2)) allFull = false;
    const std::wstring brief = shortForm(other.text);
    // One segment without a short form rules the short form out for the whole group, which then
    // shows icons.
    if (brief.empty() || w < scale(40) + canvas.measureText(brief, 2)) allShort = false;
  }
  if (allFull) return control.text;
  if (allShort) return shortForm(control.text);
  return L"";
}

// Follows the level that layoutAutorunKindTabs chose. The short words must match the ones it
// measured, or a tab's text would not fit its width.
std::wstring View::Impl::underlineTabLabel(const Control& control) const {
  if (control.id >= 1042 && control.id <= 1046) {
    static const wchar_t* kShort[5] = {L"Logon", L"Tasks", L"Services", L"Menu", L"Hijacks"};
    if (autorunTabLevel == 0) return control.text;
    if (autorunTabLevel == 1) return kShort[control.id - 1042];
    return L"";
  }
  return control.text;
}

std::wstring View::Impl::trainingToggleLabel(int width) {
  const bool on = config->settings.trainingMode;
  const std::wstring full = on ? L"Training mode \u00B7 ON" : L"Training mode \u00B7 OFF";
  Canvas& canvas = Canvas::instance();
  if (width >= scale(48) + canvas.measureText(full, 2)) return full;
  // Measured with "OFF" in both states, as the longer word, so switching the mode does not change
  // the form.
  if (width >= scale(44) + canvas.measureText(L"OFF", 2)) return on ? L"ON" : L"OFF";
  return L"";
}

// The first matching case wins, and a text about the backup goes before all others. An empty
// result means no tooltip.
std::wstring View::Impl::tooltipText(const Control& control) {
  if (std::wstring why = backupTooltipText(control); !why.empty()) return why;
  const int W = clientWidth(control.window);
  if (control.type == kEditField) {
    // The whole placeholder where the field shows a shorter form.
    return !control.cueForms.empty() && shownCue(control.window) != control.cueForms.front() ? control.cueForms.front()
                                                                                               : L"";
  }
  if (control.look == kLookTrainingToggle && control.type == kPushButton) {
    // Compared with the label as text, so the wording must be the same as in trainingToggleLabel.
    const std::wstring full = config->settings.trainingMode ? L"Training mode \u00B7 ON" : L"Training mode \u00B7 OFF";
    return trainingToggleLabel(W) != full ? full : L"";
  }
  if ((control.look == kLookCheckBox || control.look == kLookChip) && control.type == kPushButton) {
    return control.detail;
  }
  if (control.look == kLookPageTab && control.type == kPushButton) {
    return underlineTabLabel(control) != control.text ? control.text : L"";
  }
  if (control.type == kCheckButton) {
    // The room left for the detail text after 56 and 66 units of the control; the tooltip appears
    // only when the text is wider than that.
    const int room = W - scale(56) - scale(66);
    return room < Canvas::instance().measureText(control.detail, 1) ? control.detail : L"";
  }
  if (control.id == 1024 && selectedExtensions.size() > 1) {
    std::wstring list;
    for (const auto& extension : selectedExtensions) {
      if (!list.empty()) list += L", ";
      list += extension.empty() ? L"no extension" : extension;
    }
    return list;
  }
  if (control.look == kLookSegment) {
    // Segments do not go by isIconOnly, because a segment reduced to its short form needs the
    // tooltip too.
    return fitTabLabel(control, W) == control.text ? L"" : cleanedText(control.text);
  }
  return isIconOnly(control, W) ? cleanedText(control.text) : L"";
}

}  // namespace corvantis
