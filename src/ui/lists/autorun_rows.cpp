// The Autoruns page's rows: which autostart rows are listed under each kind tab, filter and search,
// their counts, their order, and the list refill that keeps the selection by entry identity.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr std::uint32_t kSwitchedOff = 0x1;
constexpr std::uint32_t kFileEntry = 0x2;
constexpr std::uint32_t kRemote = 0x400;

std::uint64_t fnv1a(const std::wstring& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : text) {
    for (int shift : {0, 8}) {
      hash ^= static_cast<std::uint8_t>((static_cast<std::uint16_t>(c) >> shift) & 0xFF);
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

std::wstring autorunFingerprintText(const std::vector<AutorunRow>& rows) {
  std::wstring text;
  for (const AutorunRow& r : rows) {
    for (const std::wstring* field : {&r.key, &r.name, &r.command, &r.image, &r.payload, &r.location, &r.group,
                                      &r.publisher, &r.signature.signer, &r.user, &r.detail, &r.firstSeenText,
                                      &r.sha256}) {
      text += *field;
      text += L'\x1F';
    }
    for (std::uint64_t n : {r.id, static_cast<std::uint64_t>(r.flags), static_cast<std::uint64_t>(r.allowed),
                            static_cast<std::uint64_t>(r.virusTotal.kind), static_cast<std::uint64_t>(r.virusTotal.malicious),
                            static_cast<std::uint64_t>(r.virusTotal.engines),
                            static_cast<std::uint64_t>(r.signature.status), r.firstSeen}) {
      text += std::to_wstring(n) + L",";
    }
    text += L'\x1E';
  }
  return text;
}

}  // namespace

namespace autorun_row {

bool isNew(const AutorunRow& row) { return (row.flags & AutorunRowFlag::newEntry) != 0 && row.firstSeen != 0; }

bool hasLocalFile(const AutorunRow& row) { return (row.flags & kRemote) == 0 && isLocalDrivePath(row.programFile()); }

bool isQuiet(const AutorunRow& row) { return AutorunRow::isQuiet(row); }

bool isDeletedOrBackup(const AutorunRow& row) { return row.deleted || (row.flags & AutorunRowFlag::backup) != 0; }

bool isShown(const AutorunRow& row) {
  if (isDeletedOrBackup(row)) return true;
  if (!AutorunRow::isSignedPlain(row)) return !AutorunRow::namesNoProgram(row);
  // A signed, plain entry is listed only while it is new at a hijack location where any value
  // changes what Windows itself starts.
  return AutorunRow::atAlwaysWarnLocation(row) && isNew(row);
}

bool raisesAlert(const AutorunRow& row) { return AutorunRow::raisesAlert(row); }

bool canAlert(const AutorunRow& row) { return !isDeletedOrBackup(row) && raisesAlert(row); }

bool matchesFilter(const AutorunRow& row, int filter) {
  if (!isShown(row)) return false;
  const bool gone = isDeletedOrBackup(row);
  switch (filter) {
    case 1: return !gone && isNew(row);
    case 2: return !gone && raisesAlert(row);
    case 3: return !gone && (row.flags & kSwitchedOff) != 0;
    case 4: return gone;
    default: return !gone;
  }
}

bool matchesSearch(const AutorunRow& row, const std::wstring& search) {
  if (search.empty()) return true;
  const std::wstring text = row.name + L"\n" + row.command + L"\n" + row.image + L"\n" + row.payload + L"\n" +
                            row.location + L"\n" + row.key + L"\n" + row.group + L"\n" + row.publisher + L"\n" +
                            row.user + L"\n" + row.detail;
  return toLower(text).find(search) != std::wstring::npos;
}

// 1 registry editor, 2 Task Scheduler, 3 Services console, 4 Explorer, 0 nothing.
std::int32_t openKind(const AutorunRow& row) {
  if (row.kind == autostart::Kind::ScheduledTasks) return 2;
  // A driver's place is its key under the machine's services; any other service opens the console.
  if (row.kind == autostart::Kind::Services && !(equalsNoCase(row.source, L"Driver") && isRegistryPath(row.location))) {
    return 3;
  }
  const bool localLocation = isLocalDrivePath(row.location);
  if ((row.flags & kFileEntry) || row.startupFile) return localLocation && (row.flags & kRemote) == 0 ? 4 : 0;
  if (isRegistryPath(row.location)) return 1;
  return localLocation ? 4 : 0;
}

}  // namespace autorun_row

std::array<std::uint64_t, 5> countAutorunsByKind(const std::vector<AutorunRow>& rows, int filter) {
  std::array<std::uint64_t, 5> counts{};
  for (const AutorunRow& row : rows) {
    const auto kind = static_cast<std::size_t>(row.kind);
    if (kind < 5 && autorun_row::matchesFilter(row, filter)) ++counts[kind];
  }
  return counts;
}

int View::Impl::autorunKind() { return std::clamp(config->settings.autorunsTab, 0, 4); }

int View::Impl::autorunFilter() { return std::clamp(config->settings.autorunsShow, 0, 4); }

void View::Impl::refreshAutoruns(bool refill, bool force) {
  autorunRows = engine->autorunRows();
  const int kind = autorunKind();
  const int filter = autorunFilter();
  const auto byKind = countAutorunsByKind(autorunRows, filter);
  for (int k = 0; k < 5; ++k) setControlCount(1042 + k, byKind[k]);
  static const wchar_t* kFilterWords[5] = {L"All", L"New", L"Risky", L"Disabled", L"Deleted"};
  std::uint64_t filterCounts[5] = {};
  for (const AutorunRow& row : autorunRows) {
    if (static_cast<int>(row.kind) != kind) continue;
    for (int f = 0; f < 5; ++f) {
      if (autorun_row::matchesFilter(row, f)) ++filterCounts[f];
    }
  }
  bool relabelled = false;
  for (int f = 0; f < 5; ++f) {
    const std::wstring label = std::wstring(kFilterWords[f]) + L"  " + formatCount(filterCounts[f]);
    Control* button = findControl(1049 + f);
    if (!button || button->text == label) continue;
    button->text = label;
    if (button->window) SetWindowTextW(button->window, label.c_str());
    relabelled = true;
  }
  if (relabelled) invalidateGroup(1048);
  syncDropdownLabel(1054);
  if (refill) {
    std::vector<AutorunRow> candidates;
    for (const AutorunRow& row : autorunRows) {
      if (static_cast<int>(row.kind) == kind && autorun_row::matchesFilter(row, filter) &&
          autorun_row::matchesSearch(row, autorunSearch)) {
        candidates.push_back(row);
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const AutorunRow& a, const AutorunRow& b) {
      const int byGroup = CompareStringOrdinal(a.group.c_str(), -1, b.group.c_str(), -1, TRUE);
      if (byGroup != CSTR_EQUAL) return byGroup == CSTR_LESS_THAN;
      return CompareStringOrdinal(a.name.c_str(), -1, b.name.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    const std::uint64_t fingerprint = fnv1a(autorunFingerprintText(candidates));
    if (force || fingerprint != autorunFingerprint || candidates.size() != autorunRowsShown.size()) {
      autorunFingerprint = fingerprint;
      const std::vector<int> current = selectedRows(404);
      std::set<std::wstring> keys;
      for (int row : current) {
        if (static_cast<std::size_t>(row) < autorunRowsShown.size()) keys.insert(autorunRowKey(autorunRowsShown[row]));
      }
      autorunRowsShown = std::move(candidates);
      ++rowsGeneration[404];
      std::vector<int> wanted;
      if (!keys.empty()) {
        for (std::size_t i = 0; i < autorunRowsShown.size(); ++i) {
          if (keys.count(autorunRowKey(autorunRowsShown[i]))) wanted.push_back(static_cast<int>(i));
        }
      }
      if (HWND list = controlWindow(404)) {
        ListView_SetItemCountEx(list, static_cast<int>(autorunRowsShown.size()), LVSICF_NOSCROLL);
        if (wanted != current) {
          selectionSyncing = true;
          ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
          for (int row : wanted) ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
          selectionSyncing = false;
          syncToolbar();
        }
        fitNumberColumn(404, autorunRowsShown.size());
        fitIconColumn(404, autorunRowsShown.size());
        InvalidateRect(list, nullptr, FALSE);
      }
    }
  }
  if (!cards.empty()) {
    const std::wstring key = autorunTabsKey();
    if (key != autorunTabsKeyLaidOut) layout();
  }
}

std::wstring View::Impl::autorunTabsKey() {
  std::wstring key;
  for (int id = 1042; id <= 1046; ++id) {
    if (const Control* tab = findControl(id)) key += std::to_wstring(tab->detail.size()) + L",";
  }
  for (int id = 1049; id <= 1053; ++id) {
    if (const Control* button = findControl(id)) key += std::to_wstring(button->text.size()) + L",";
  }
  return key;
}

// The info tip of an autostart row: what makes it worth a look.
std::wstring View::Impl::autorunRiskText(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= autorunRowsShown.size()) return {};
  const AutorunRow& r = autorunRowsShown[row];
  std::vector<std::wstring> reasons;
  if ((r.flags & AutorunRowFlag::signedFile) == 0) reasons.push_back(L"its program is not signed");
  if (r.flags & AutorunRowFlag::suspiciousCommand) reasons.push_back(L"its command runs code");
  if (r.flags & AutorunRowFlag::imitation) reasons.push_back(L"it imitates a Windows component");
  if (autorun_row::isNew(r)) reasons.push_back(L"it is new since " + r.firstSeenText);
  if (reasons.empty()) return {};
  std::wstring text = r.name + L": ";
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? L"; " : L"") + reasons[i];
  return text + L".";
}

}  // namespace corvantis
