// List cell texts: the text of one cell of any list, and the two paths of a row.
//
// Provisional form for the frame: the main columns of each list with plain texts (issue 15
// replaces this unit with the views' cell texts and file states).
#include <windows.h>

#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

std::wstring View::Impl::cellText(int listId, int row, int column) {
  if (row < 0) return {};
  const auto index = static_cast<std::size_t>(row);
  const std::wstring number = std::to_wstring(row + 1);
  switch (listId) {
    case 310: {
      if (index >= processRowsShown.size()) return {};
      const ProcessRow& r = processRowsShown[index];
      switch (column) {
        case 1: return number;
        case 3: return r.name;
        case 4: return std::to_wstring(r.pid);
        case 5: return r.size ? formatSize(r.size) : L"";
        case 6: return r.parentName;
        case 7: return r.virusTotal.text();
        case 8: return r.path;
        case 9: return processStatusName(r.status);
        default: return {};
      }
    }
    case 404: {
      if (index >= autorunRowsShown.size()) return {};
      const AutorunRow& r = autorunRowsShown[index];
      switch (column) {
        case 1: return number;
        case 3: return r.name;
        case 4: return r.publisher;
        case 5: return r.virusTotal.text();
        case 6: return r.location;
        case 7: return r.image;
        case 8: return r.user;
        case 9: return (r.flags & 0x1) ? L"Disabled" : L"Enabled";
        case 10: return r.detail;
        case 11: return r.firstSeenText;
        default: return {};
      }
    }
    case 509: {
      if (index >= ruleRows.size()) return {};
      const RuleRow& r = ruleRows[index];
      switch (column) {
        case 1: return number;
        case 3: return fileNameOf(r.path);
        case 8: return r.path;
        case 9: return RuleStore::listName(r.kind);
        case 10: return r.tree ? L"Yes" : L"";
        default: return {};
      }
    }
    case 962: {
      if (index >= fileEventsShown.size()) return {};
      const FileEvent& e = fileEventsShown[index];
      switch (column) {
        case 1: return number;
        case 3: return changeKindName(e.kind);
        case 4: return fileNameOf(e.path);
        case 5: return e.size ? formatSize(e.size) : L"";
        case 6: return e.process;
        case 7: return e.pid ? std::to_wstring(e.pid) : L"";
        case 8: return e.signature.signer;
        case 9: return e.path;
        default: return {};
      }
    }
    case 603: {
      if (index >= logRowsShown.size()) return {};
      const LogLine& line = logRowsShown[index];
      static const wchar_t* kLevels[4] = {L"info", L"success", L"warning", L"alert"};
      switch (column) {
        case 0: return line.time;
        case 1: return kLevels[static_cast<int>(line.level) & 3];
        case 2: return line.text;
        default: return {};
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
  if (listId == 404 && index < autorunRowsShown.size()) return autorunRowsShown[index].programFile();
  return {};
}

std::wstring View::Impl::secondPath(int listId, int row) {
  const auto index = static_cast<std::size_t>(row);
  if (row < 0) return {};
  if (listId == 310 && index < processRowsShown.size()) return processRowsShown[index].parentPath;
  if (listId == 962 && index < fileEventsShown.size()) return fileEventsShown[index].processPath;
  return {};
}

}  // namespace corvantis
