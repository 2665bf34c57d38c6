// The picker's rows (one per running program file, with its rule state and icon) and the worker
// that checks their signatures while the picker is open.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <map>

#include "core/paths.h"
#include "core/signature.h"
#include "core/text.h"
#include "engine/process_control.h"
#include "ui/picker/picker.h"

namespace corvantis {

namespace {

// Turns the running processes into picker rows and checks each row's file in the background. The
// paths from runningProgramPaths go to fillPickerRows, which groups them, looks up their rule
// states and sorts; checkPickerSignatures then walks the row paths on a worker and leaves its
// findings in CheckResults, from where applyCheckResults moves them into the rows. A result names
// its row by index, so the rows must keep their order once the check has started. systemSmallIcon
// gives -1 on failure, because 0 is a valid icon index.
int systemSmallIcon(const std::wstring& path, DWORD attributes, UINT extraFlags) {
  SHFILEINFOW info{};
  const DWORD_PTR ok = SHGetFileInfoW(path.c_str(), attributes, &info, sizeof(info),
                                      SHGFI_SYSICONINDEX | SHGFI_SMALLICON | extraFlags);
  return ok ? info.iIcon : -1;
}

}  // namespace

std::vector<std::wstring> runningProgramPaths() {
  std::vector<std::wstring> paths;
  std::vector<ProcessSnapshot::Entry> entries;
  if (!ProcessSnapshot::take(entries)) return paths;
  for (const ProcessSnapshot::Entry& entry : entries) {
    if (entry.pid <= 4) continue;
    std::wstring path = processImagePath(entry.pid);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

bool comparePickerRows(const PickerRow& a, const PickerRow& b) {
  const std::wstring nameA = toLower(a.name), nameB = toLower(b.name);
  if (nameA != nameB) return nameA < nameB;
  return toLower(a.path) < toLower(b.path);
}

std::vector<PickerRow> fillPickerRows(const std::vector<std::wstring>& paths, const RuleStore& rules) {
  std::map<std::wstring, PickerRow> byKey;
  for (const std::wstring& path : paths) {
    // operator[] creates an empty row at first sight, so an empty path marks a new program; later
    // paths that differ only in case just raise the count.
    PickerRow& row = byKey[toLower(path)];
    if (row.path.empty()) {
      row.path = path;
      row.name = fileNameOf(path);
    }
    ++row.count;
  }
  // Later kinds win: ignore over suspend over trust.
  std::map<std::wstring, std::wstring> states;
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore}) {
    for (const Rule& rule : rules.listOfKind(kind)) {
      const std::wstring text = kind == ListKind::Trust     ? (rule.tree ? L"trusted \u00B7 tree" : L"trusted")
                                : kind == ListKind::Suspend ? (rule.kill ? L"blocked" : L"suspend list")
                                                            : L"ignored";
      states[toLower(pathKey(rule.path))] = text;
    }
  }
  // With SHGFI_USEFILEATTRIBUTES the shell goes by the extension and touches no file, so this icon
  // can stand in for a row whose own icon is not asked for or not found.
  const int exeIcon = systemSmallIcon(L".exe", FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES);
  std::vector<PickerRow> rows;
  rows.reserve(byKey.size());
  for (auto& [key, row] : byKey) {
    std::wstring lookup = key;
    row.icon = exeIcon;
    // Only a local file is asked for its own icon: a share may not answer.
    if (isLocalDrivePath(row.path)) {
      // The states are stored under path keys, so a local path is brought to the same form;
      // another path is looked up by its plain lower-case text.
      lookup = toLower(pathKey(row.path));
      const int own = systemSmallIcon(row.path, 0, 0);
      if (own >= 0) row.icon = own;
    }
    auto state = states.find(lookup);
    if (state != states.end()) row.ruleState = state->second;
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), comparePickerRows);
  return rows;
}

void checkPickerSignatures(std::stop_token stop, std::shared_ptr<CheckResults> results, std::vector<std::wstring> paths) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (stop.stop_requested()) break;
    {
      std::lock_guard lock(results->mutex);
      if (!results->target) break;
    }
    // The slow read runs without the lock; a share is never opened.
    const bool local = isLocalDrivePath(paths[i]);
    SignatureInfo info;
    if (local) info = readSignature(paths[i]);
    const bool isSigned = local && info.status == SignatureStatus::Signed;
    // Locked again because the picker may have closed during the read, so the target is tested
    // afresh before anything is stored.
    std::lock_guard lock(results->mutex);
    if (!results->target) break;
    std::wstring text = !local     ? std::wstring(L"Not checked (network)")
                        : isSigned ? (info.signer.empty() ? std::wstring(L"Signed") : info.signer)
                                   : std::wstring(signatureStatusName(info.status));
    results->pending.push_back({i, isSigned, std::move(text)});
    // Posted under the lock: nothing reaches a picker that has cleared its target.
    if (i % 6 == 5 || i + 1 == paths.size()) PostMessageW(results->target, kPickerChecksMessage, 0, 0);
  }
  // Each successful CoInitializeEx, S_FALSE included, needs its CoUninitialize; a failed one must
  // not get it.
  if (SUCCEEDED(com)) CoUninitialize();
}

void Picker::applyCheckResults() {
  std::vector<CheckResult> taken;
  {
    std::lock_guard lock(results->mutex);
    // The swap holds the lock only for a moment, so the check thread need not wait while the rows
    // are filled.
    taken.swap(results->pending);
  }
  for (CheckResult& result : taken) {
    if (result.row >= rows.size()) continue;
    PickerRow& row = rows[result.row];
    row.checked = true;
    row.isSigned = result.isSigned;
    row.checkText = std::move(result.text);
  }
}

}  // namespace corvantis
