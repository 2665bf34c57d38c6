// List cell texts: the text of one cell of any list, and the two paths of a row.
#include <windows.h>

#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// "Overwritten", "Overwritten ×3", "Written ×4", else the kind of change.
std::wstring fileActionText(const FileEvent& e) {
  // Overwrites outrank the kind: a Written event with one overwrite and five writes reads
  // "Overwritten", and its write count is not shown.
  if (e.overwrites == 1) return L"Overwritten";
  if (e.overwrites > 1) return L"Overwritten \u00D7" + std::to_wstring(e.overwrites);
  if (e.kind == FileChangeKind::Written && e.writes > 1) return L"Written \u00D7" + std::to_wstring(e.writes);
  return changeKindName(e.kind);
}

// What the check of a written file found: nothing for a file that is no program (unless archived),
// "Checking…" while it runs, else the signature with where the file came from.
std::wstring fileCheckText(const FileEvent& e) {
  // The tests run from least known to most known, and each later one relies on the earlier ones:
  // the signature is read only for a program whose check has ended and was not skipped.
  if (!e.program) return e.archivedCopy.empty() ? std::wstring() : L"Archived";
  if (!e.checked) return e.kind == FileChangeKind::Deleted ? std::wstring() : L"Checking\u2026";
  if (e.notChecked) return L"Not checked";
  // Here the check is already marked as done, so a status still Pending means it ended without a
  // verdict.
  if (e.signature.status == SignatureStatus::Pending) return L"Gone before the check";
  std::wstring text = signatureStatusName(e.signature.status);
  // The parts are appended in a fixed order: status name, signer, origin, archive. The signer is
  // added only for status Signed, so a name left in another result does not show beside it.
  if (e.signature.status == SignatureStatus::Signed && !e.signature.signer.empty()) text += L" \u00B7 " + e.signature.signer;
  if (e.fromInternet) text += L" \u00B7 from the internet";
  if (!e.archivedCopy.empty()) text += L" \u00B7 archived";
  return text;
}

}  // namespace

// Row and column are zero-based list positions, and the list id picks the row source. A row past
// the end gives an empty text instead of a read outside the vector, which matters when the list
// still asks for rows that a rebuild has removed.
std::wstring View::Impl::cellText(int listId, int row, int column) {
  if (row < 0) return {};
  const auto index = static_cast<std::size_t>(row);
  const std::wstring number = std::to_wstring(row + 1);
  // These lists, like the backups and the autoruns, are answered by functions of their own, which
  // get the row as it came; the index tests below do not cover them.
  if (listId == 727 || listId == 1064 || listId == 1071) return protectionCellText(listId, row, column);
  if (listId == 1006) return backupRowText(row, column);
  switch (listId) {
    case 310: {
      if (index >= processRowsShown.size()) return {};
      const ProcessRow& r = processRowsShown[index];
      switch (column) {
        case 1: return number;
        case 3: return processNameText(r);
        case 4: {
          std::wstring text = std::to_wstring(r.pid);
          // The counts sit in a vector parallel to the rows and are bounds-checked separately. A
          // count of 3 for pid 4120 gives "4120 (+2)", because the row itself is one of the
          // copies.
          if (index < processCopyCounts.size() && processCopyCounts[index] > 1) {
            text += L" (+" + std::to_wstring(processCopyCounts[index] - 1) + L")";
          }
          return text;
        }
        case 5: return formatSize(r.size);
        case 6: return r.parentName;
        case 7:
          // The reason is compared as exact text, so rewording "Suspend list" where it is set
          // would change this cell too.
          if (r.status == ProcessStatus::Trusted || (r.status == ProcessStatus::Suspended && r.reason == L"Suspend list")) {
            return L"-";
          }
          // Only found and pending have their own texts here; the remaining kinds, queued among
          // them, show "!".
          return r.virusTotal.kind == VirusTotalResult::found     ? r.virusTotal.text()
                 : r.virusTotal.kind == VirusTotalResult::pending ? L"\u2026"
                                                                  : L"!";
        case 8: return r.path;
        // Columns 0 and 2 need their own empty case because the default is the signature column,
        // not an empty cell.
        case 0:
        case 2: return {};
        default: return signatureStatusName(r.signature.status);
      }
    }
    case 404:
      return autorunCellText(row, column);
    case 509: {
      if (index >= ruleRows.size()) return {};
      const RuleRow& r = ruleRows[index];
      switch (column) {
        case 1: return number;
        case 3: {
          std::wstring name = fileNameOf(r.path);
          // The ignore kinds are tested before the kill flag, so a rule with both shows only its
          // ignore suffix.
          if (r.kind == ListKind::IgnoreChildren) {
            name += L"  \u203A children";
          } else if (r.kind == ListKind::IgnoreTree) {
            name += L"  \u203A whole tree";
          } else if (r.kill) {
            name += L"  \u203A blocked (killed on start)";
          }
          return name;
        }
        case 4: return r.pidText;
        case 5: return r.sizeText;
        case 6: return r.parentName;
        case 7: return r.virusTotalText;
        case 8: return r.path;
        // The tree flag is shown for Trust rules only; other kinds get a dash whatever the flag
        // holds.
        case 10: return r.kind != ListKind::Trust ? L"\u2014" : r.tree ? L"Yes" : L"No";
        case 0:
        case 2: return {};
        default: return r.verificationText;
      }
    }
    case 962: {
      if (index >= fileEventsShown.size()) return {};
      const FileEvent& e = fileEventsShown[index];
      switch (column) {
        case 0: return {};
        case 1: return number;
        case 2: return formatDateTime(e.time);
        case 3: return fileActionText(e);
        case 4: return fileNameOf(e.path);
        case 5: return e.kind == FileChangeKind::Deleted ? L"\u2014" : formatSize(e.size);
        case 6:
          // For events not seen live, the source takes the place of the process name, even when a
          // name is stored.
          if (e.source == FileEventSource::closedTime) return L"While closed";
          if (e.source == FileEventSource::recovered) return L"Recovered";
          return e.process.empty() ? L"\u2014" : e.process;
        case 7: return e.pid ? std::to_wstring(e.pid) : L"\u2014";
        case 8: return fileCheckText(e);
        default:
          // A rename shows "old  →  new" when the old path is known; otherwise the current path
          // stands alone.
          return e.kind == FileChangeKind::Renamed && !e.oldPath.empty() ? e.oldPath + L"  \u2192  " + e.path : e.path;
      }
    }
    case 603: {
      if (index >= logRowsShown.size()) return {};
      const LogLine& line = logRowsShown[index];
      static const wchar_t* kLevels[4] = {L"info", L"ok", L"warning", L"alert"};
      const int level = static_cast<int>(line.level);
      switch (column) {
        case 0: return line.time;
        // The range test guards the four-entry table: level 2 reads "warning", while 4 or -1 reads
        // "?".
        case 1: return level >= 0 && level <= 3 ? kLevels[level] : L"?";
        default: return line.text;
      }
    }
    default:
      return {};
  }
}

std::wstring View::Impl::rowPath(int listId, int row) {
  const auto index = static_cast<std::size_t>(row);
  if (row < 0) return {};
  if (listId == 310 && index < processRowsShown.size()) return processRowsShown[index].path;
  if (listId == 509 && index < ruleRows.size()) return ruleRows[index].path;
  if (listId == 962 && index < fileEventsShown.size()) return fileEventsShown[index].path;
  // An autorun row stores no single path to return, so programFile() supplies it.
  if (listId == 404 && index < autorunRowsShown.size()) return autorunRowsShown[index].programFile();
  return {};
}

// The second path is the parent's for processes and rules and the acting process's for file
// events. Autoruns have none and get an empty text, as does a row out of range.
std::wstring View::Impl::secondPath(int listId, int row) {
  const auto index = static_cast<std::size_t>(row);
  if (row < 0) return {};
  if (listId == 310 && index < processRowsShown.size()) return processRowsShown[index].parentPath;
  if (listId == 509 && index < ruleRows.size()) return ruleRows[index].parentPath;
  if (listId == 962 && index < fileEventsShown.size()) return fileEventsShown[index].processPath;
  return {};
}

}  // namespace corvantis
