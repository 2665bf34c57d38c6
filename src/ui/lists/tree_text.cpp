// The trees' leaf texts (one line per row, as much as the page's Detail level asks for) and the
// pure pieces of the tree model: cutting paths into folders and labelling program groups.
#include <windows.h>

#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "ui/lists/tree_model.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

const wchar_t kDash[] = L"\u2014";
const wchar_t kDot[] = L"  \u00B7  ";
const wchar_t kBar[] = L"  |  ";
const wchar_t kGap[] = L"     ";

}  // namespace

// The last part is whatever the path ends with, a file name included: "c:/Users/a.txt" gives root
// "C:" and the parts "Users" and "a.txt".
void groupFilesByFolder(const std::wstring& path, std::wstring& root, std::vector<std::wstring>& parts) {
  std::wstring text = path;
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  std::wstring rest;
  parts.clear();
  if (text.size() >= 2 && text[1] == L':') {
    root = text.substr(0, 2);
    // One case for the drive letter, so that "c:" and "C:" end up under the same root.
    root[0] = static_cast<wchar_t>(towupper(root[0]));
    rest = text.substr(2);
  } else if (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') {
    // Empty fields are dropped first, so doubled separators do not shift server and share.
    // "\\srv\share\docs" gives the root "\\srv\share" and the part "docs".
    std::vector<std::wstring> fields;
    for (std::wstring& field : split(text.substr(2), L'\\')) {
      if (!field.empty()) fields.push_back(std::move(field));
    }
    std::size_t first = 0;
    if (fields.size() < 2) {
      // A server without a share cannot form a root. Since first stays 0, "\\srv" becomes the part
      // "srv" below "Network paths".
      root = L"Network paths";
    } else {
      root = L"\\\\" + fields[0] + L"\\" + fields[1];
      first = 2;
    }
    for (std::size_t i = first; i < fields.size(); ++i) rest += L"\\" + fields[i];
  } else {
    // Neither a drive nor a network path: the whole text is cut into parts. An empty path gives a
    // root and no parts.
    root = text.empty() ? L"Unknown paths" : L"Other paths";
    rest = text;
  }
  for (std::wstring& part : split(rest, L'\\')) {
    // The rest usually starts with a backslash, so split yields an empty field in front that must
    // not become a folder.
    if (!part.empty()) parts.push_back(std::move(part));
  }
}

void capTreeDepth(std::vector<std::wstring>& parts, std::size_t limit) {
  // A limit of 0 means no cap. With limit 2, the parts a, b, c, d become a and "b\c\d", so no text
  // of the path is lost.
  if (limit == 0 || parts.size() <= limit) return;
  std::wstring& last = parts[limit - 1];
  for (std::size_t i = limit; i < parts.size(); ++i) last += L"\\" + parts[i];
  parts.resize(limit);
}

// Counts that say nothing are left out. Two processes, three files and one unsigned program read
// "2 processes  ·  3 files  ·  1 program, 1 unsigned" after the label; the file count is there
// even when it is 0.
std::wstring programGroupLabel(const ProgramGroup& group) {
  std::wstring text = group.label + kGap;
  if (group.processIds.size() > 1) text += std::to_wstring(group.processIds.size()) + L" processes" + kDot;
  text += std::to_wstring(group.files) + (group.files == 1 ? L" file" : L" files");
  if (group.programs != 0) {
    text += kDot + std::to_wstring(group.programs) + (group.programs == 1 ? L" program" : L" programs");
    if (group.unsignedPrograms != 0) text += L", " + std::to_wstring(group.unsignedPrograms) + L" unsigned";
  }
  if (group.fromInternet != 0) text += kDot + std::to_wstring(group.fromInternet) + L" from the internet";
  return text;
}

std::wstring joinLabeledValues(const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  std::wstring text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += kDot;
    text += pairs[i].first + L": " + (pairs[i].second.empty() ? std::wstring(kDash) : pairs[i].second);
  }
  return text;
}

// False means "not known to be signed": a missing verdict, a missing file and a path off the local
// drives all give it. False answers are cached as well, so a verdict that arrives later counts
// only once the path has left signedPathCache.
bool View::Impl::isSignedPath(const std::wstring& path) {
  if (path.empty()) return false;
  auto found = signedPathCache.find(path);
  if (found != signedPathCache.end()) return found->second;
  bool isSigned = false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Only a local file is touched, and only the verdict cache is asked: nothing is hashed here.
  if (isLocalDrivePath(path) && GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const std::optional<FileVerdict> verdict = rules->cachedVerdict(pathKey(path));
    isSigned = verdict && verdict->signature.status == SignatureStatus::Signed;
  }
  signedPathCache.emplace(path, isSigned);
  return isSigned;
}

// Builds the text of one leaf from the list's own cells. Level 2 gives the name alone, level 1
// adds a few unlabelled values, and any other level gives the full labelled line.
std::wstring View::Impl::fillDetails(int listId, int row) {
  // listTreeKind counts from 1 and viewDetail from 0. A list without a tree kind must not get
  // here, as 0 - 1 would index far outside the array.
  const int level = config->settings.viewDetail[static_cast<std::size_t>(listTreeKind(listId) - 1)];
  auto cell = [&](int column) { return cellText(listId, row, column); };
  const auto index = static_cast<std::size_t>(row);
  if (listId == 962) {
    if (level == 2) return cell(4);
    if (level == 1) {
      // The event's full process path is preferred; the text of cell 6 stands in when the path is
      // empty or the row is out of range.
      const std::wstring writer = row >= 0 && index < fileEventsShown.size() && !fileEventsShown[index].processPath.empty()
                                      ? fileEventsShown[index].processPath
                                      : cell(6);
      return cell(4) + kBar + cell(5) + kBar + writer;
    }
    return cell(4) + kGap +
           joinLabeledValues({{L"Action", cell(3)}, {L"Size", cell(5)}, {L"Process", cell(6)}, {L"PID", cell(7)},
                              {L"Signature", cell(8)}, {L"Time", cell(2)}});
  }
  if (listId == 404) {
    const std::wstring name = cell(3) + kDot + cell(9);
    if (level == 2) return name;
    if (level == 1) return name + kBar + cell(4) + kBar + cell(7);
    return name + kGap +
           joinLabeledValues({{L"Publisher", cell(4)}, {L"VT", cell(5)}, {L"Image path", cell(7)}, {L"Location", cell(6)},
                              {L"Detail", cell(10)}, {L"Time", cell(11)}});
  }
  const std::wstring name = cell(3);
  if (level == 2) return name;
  // Fetched only after the level 2 return, so the shortest level costs no parent lookup and no
  // signature check.
  const std::wstring parentPath = secondPath(listId, row);
  const bool parentSigned = isSignedPath(parentPath);
  if (level == 1) {
    return name + kBar + cell(5) + kBar + (parentPath.empty() ? std::wstring(kDash) : parentPath) +
           (parentSigned ? L"  {signed}" : L"");
  }
  const std::wstring parent = cell(6) + (parentSigned ? L" (signed)" : L"");
  std::wstring dropper;
  // Null for other lists and for a row out of range; both the dropper text and the "Caught" value
  // below depend on it.
  const ProcessRow* process = listId == 310 && row >= 0 && index < processRowsShown.size() ? &processRowsShown[index] : nullptr;
  if (process && !process->droppedBy.empty()) {
    // Ends with its own separator, so that "Parent" can follow directly, and stays empty when no
    // dropper is known.
    dropper = L"Dropped by: " + process->droppedBy + L" (" + Engine::formatDuration(process->droppedMsBeforeRun) +
              L" before)" + kDot;
  }
  std::wstring text = name + kGap + dropper +
                      joinLabeledValues({{L"Parent", parent}, {L"Parent path", parentPath}, {L"PID", cell(4)},
                                         {L"Size", cell(5)}, {L"VT", cell(7)}, {L"Verification", cell(9)}});
  if (listId == 310) {
    // kDot is turned into a string first because a character array and a literal cannot be added.
    text += std::wstring(kDot) + L"Caught: " + (process ? process->timeText : std::wstring());
  } else if (listId == 509 && row >= 0 && index < ruleRows.size() && ruleRows[index].kind == ListKind::Trust) {
    text += std::wstring(kDot) + L"Tree: " + cell(10);
  }
  return text;
}

}  // namespace corvantis
