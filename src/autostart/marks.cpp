/*
 * Turns the marks into tab-separated text and back, and guards a marks file that is there but
 * cannot be read. load reads the file and, on such a failure, opens a queue for its path; from
 * then on writeAtomically refuses and notePendingChange collects changes. retryRead lifts the
 * refusal once a read ends otherwise, and mergeFromFile has to follow it, since that takes the
 * queue and replays it onto the file's marks. Both registries share one mutex, which is not held
 * while the file is read or written.
 */
#include "autostart/marks.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "autostart/data_files.h"
#include "config/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr char kHeader[] = "# Corvantis autostart marks 1";
// The header opens the file as before; the line after it tells a file that must end with the
// closing line from one an older version wrote.
constexpr FileEnds kMarksEnds{"# Corvantis autostart marks 1\n# whole when its last line is: # end\n", "# end", "\n"};
constexpr std::uint64_t kMarksLimit = 0x4000000;  // 64 MiB
// Indexed by the value of MarkType, both when writing and when reading, so the order here must
// stay that of the enum.
constexpr const wchar_t* kTypeWords[] = {L"flagged", L"quarantined", L"watch", L"trusted"};

// The two process-wide registries of files that exist but cannot be read, under one mutex.
std::mutex gRegistryMutex;
std::set<std::wstring> gUnreadable;                          // lower-cased paths
// A path has a queue from the moment it becomes unreadable until mergeFromFile takes it or
// setUnreadable clears it. The queue therefore outlives the path's place in gUnreadable between
// retryRead and the merge.
std::map<std::wstring, std::deque<MarkChange>> gPending;     // lower-cased path -> changes in order

// Drops from the front, so a mark's place in the list decides, not its time: of 520 marks the
// first 8 go.
void keepLast(std::vector<Mark>& marks) {
  if (marks.size() > Marks::kMaxMarks) marks.erase(marks.begin(), marks.end() - Marks::kMaxMarks);
}


// Op 1 on one list: the key's other marks go, its unstamped watch marks get the time (1 for 0).
bool stamp(std::vector<Mark>& marks, const std::wstring& key, std::uint64_t time) {
  const std::size_t before = marks.size();
  std::erase_if(marks, [&](const Mark& m) { return m.key == key && m.type != MarkType::watch; });
  bool changed = marks.size() != before;
  for (Mark& m : marks) {
    // A watch mark that already has a time keeps it, so a second removal of the same entry does
    // not start the ten minutes of dropExpired again.
    if (m.key == key && m.type == MarkType::watch && m.removedAt == 0) {
      m.removedAt = time == 0 ? 1 : time;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::string Marks::render(const std::vector<Mark>& marks) {
  std::wstring text;
  for (const Mark& m : marks) {
    const auto type = static_cast<unsigned>(m.type);
    text += type < 4 ? kTypeWords[type] : L"";
    text += L"\t" + std::to_wstring(static_cast<unsigned>(m.kind)) + L"\t" + std::to_wstring(m.time) + L"\t" +
            escapeTsvField(m.key) + L"\t" + escapeTsvField(m.sha256) + L"\t" + escapeTsvField(m.program) + L"\t" +
            escapeTsvField(m.host) + L"\t" + escapeTsvField(m.name);
    // The ninth field is written only for a stamped watch mark; the other lines have eight, and
    // parse accepts both counts.
    if (m.type == MarkType::watch && m.removedAt != 0) text += L"\t" + std::to_wstring(m.removedAt);
    text += L"\n";
  }
  return framedFileText(kMarksEnds, toUtf8(text));
}

std::vector<Mark> Marks::parse(const std::string& text) {
  std::vector<Mark> marks;
  if (completenessOf(text, kMarksEnds) == FileCompleteness::cutShort) return {};
  const std::vector<std::string> lines = splitDataFileLines(text);
  if (lines.empty() || lines[0] != kHeader) return {};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::vector<std::wstring> fields = split(fromUtf8(line), L'\t');
    // The header's second line and the closing line contain no tab and drop out here too. A
    // damaged line costs only its own mark, not the rest of the file.
    if (fields.size() != 8 && fields.size() != 9) continue;
    int type = -1;
    for (int t = 0; t < 4; ++t) {
      if (fields[0] == kTypeWords[t]) type = t;
    }
    const int kind = _wtoi(fields[1].c_str());
    if (type < 0 || kind < 0 || kind > 4 || fields[3].empty()) continue;
    Mark m;
    m.type = static_cast<MarkType>(type);
    m.kind = static_cast<Kind>(kind);
    m.time = _wcstoui64(fields[2].c_str(), nullptr, 10);
    m.key = unescapeTsvField(fields[3]);
    m.sha256 = unescapeTsvField(fields[4]);
    m.program = unescapeTsvField(fields[5]);
    m.host = unescapeTsvField(fields[6]);
    m.name = unescapeTsvField(fields[7]);
    if (fields.size() == 9 && m.type == MarkType::watch) m.removedAt = _wcstoui64(fields[8].c_str(), nullptr, 10);
    marks.push_back(std::move(m));
  }
  keepLast(marks);
  return marks;
}

int Marks::readFile(const std::wstring& path, std::vector<Mark>& marks) {
  marks.clear();
  std::string bytes;
  switch (readOwnedFile(path, bytes, ownerCheckRequired(path), kMarksLimit)) {
    case OwnedRead::setAside:
      return setAside;
    case OwnedRead::notOpened: {
      // A failed open alone does not tell a missing file from a locked one. If the attributes can
      // be read the file is there and must not be written over; if not, it counts as no file yet.
      WIN32_FILE_ATTRIBUTE_DATA data{};
      return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ? unreadable : readOk;
    }
    case OwnedRead::unreadable:
      return unreadable;
    case OwnedRead::accepted:
      break;
  }
  if (completenessOf(bytes, kMarksEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"the Watch and Quarantined marks start empty, as without the file.");
    // Answers readOk with no marks, so the path does not become unreadable and the next save may
    // write it.
    return readOk;
  }
  marks = parse(bytes);
  return readOk;
}

std::vector<Mark> Marks::load(const std::wstring& path, bool* setAsideOut) {
  std::vector<Mark> marks;
  const int result = readFile(path, marks);
  if (setAsideOut != nullptr) *setAsideOut = result == setAside;
  // Must come before the returns below: for an unreadable file it opens the queue of changes, and
  // for any other result it clears what an earlier load left for the path.
  setUnreadable(path, result == unreadable);
  const std::wstring name = fileNameOf(path);
  if (result == setAside) {
    logError(L"Autostart: " + name + L" was not written by Corvantis (its owner is neither SYSTEM nor Administrators). " +
             L"It was set aside as " + name + L".untrusted; the Watch and Quarantined marks start empty.");
    return {};
  }
  if (result == unreadable) {
    logError(L"Autostart: " + name + L" is there but could not be read. Its marks do not count until it is; " +
             L"it is not written over meanwhile.");
    return {};
  }
  // Saving the marks just read gives the file its protection. A failure is only logged, and the
  // marks still count.
  if (dataFilesNeedProtection(path) && !writeAtomically(path, marks)) {
    logError(L"Autostart: the marks could not be saved to " + path);
  }
  return marks;
}

bool Marks::writeAtomically(const std::wstring& path, const std::vector<Mark>& marks) {
  if (isUnreadable(path)) return false;
  return writeDataFileAtomically(path, render(marks), dataFilesNeedProtection(path));
}

bool Marks::retryRead(const std::wstring& path, std::vector<Mark>& marks) {
  marks.clear();
  // A path that was not unreadable answers true with no marks, so "true" alone does not mean that
  // the file was read.
  if (!isUnreadable(path)) return true;
  const int result = readFile(path, marks);
  if (result == unreadable) return false;
  if (result == setAside) {
    const std::wstring name = fileNameOf(path);
    logError(L"Autostart: " + name + L" was not written by Corvantis: set aside as " + name + L".untrusted.");
  }
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  // Only the refusal to write ends here. The queue stays, so that changes keep being collected
  // until mergeFromFile replays them.
  gUnreadable.erase(toLower(path));
  return true;
}

void Marks::mergeFromFile(const std::wstring& path, std::vector<Mark>& engineMarks, std::vector<Mark> fileMarks) {
  std::deque<MarkChange> changes;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    const auto found = gPending.find(toLower(path));
    if (found != gPending.end()) {
      // The queue is moved out and closed under the lock, and the replay then works on the private
      // copy without it.
      changes = std::move(found->second);
      gPending.erase(found);
    }
  }
  // The order matters: after a move from key A to key B, a drop for B must also hit the mark the
  // file still has under A. Replayed the other way round, that mark would survive.
  for (const MarkChange& change : changes) {
    if (change.op == MarkChange::dropMarks) {
      std::erase_if(fileMarks, [&](const Mark& m) {
        return m.key == change.key && (change.typeMask & markTypeBit(m.type)) != 0;
      });
    } else if (change.op == MarkChange::entryRemoved) {
      stamp(fileMarks, change.key, change.time);
    } else {
      for (Mark& m : fileMarks) {
        if (m.key == change.key) m.key = change.newKey;
      }
    }
  }
  // For the same type and key the engine's mark wins over the file's.
  std::erase_if(fileMarks, [&](const Mark& m) {
    return std::any_of(engineMarks.begin(), engineMarks.end(),
                       [&](const Mark& own) { return own.type == m.type && own.key == m.key; });
  });
  // The file's marks go in front, so keepLast gives them up first: 500 from the file and 20 of the
  // engine's make 520, and the file's first 8 go.
  engineMarks.insert(engineMarks.begin(), std::make_move_iterator(fileMarks.begin()),
                     std::make_move_iterator(fileMarks.end()));
  keepLast(engineMarks);
}

void Marks::setUnreadable(const std::wstring& path, bool unreadableNow) {
  const std::wstring key = toLower(path);
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  if (unreadableNow) {
    gUnreadable.insert(key);
    // Creates the queue if there is none, and its existence is what makes notePendingChange
    // record; changes left from before are discarded.
    gPending[key].clear();
  } else {
    gUnreadable.erase(key);
    gPending.erase(key);
  }
}

bool Marks::isUnreadable(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  return gUnreadable.count(toLower(path)) != 0;
}

void Marks::notePendingChange(const std::wstring& path, const MarkChange& change) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  const auto found = gPending.find(toLower(path));
  if (found == gPending.end()) return;
  if (found->second.size() >= kMaxPendingChanges) found->second.pop_front();
  found->second.push_back(change);
}

}  // namespace corvantis::autostart

namespace corvantis {

bool AutorunMarks::dropExpired(std::vector<autostart::Mark>& marks, std::uint64_t now) {
  constexpr std::uint64_t kTenMinutes = 6000000000ull;
  const std::size_t before = marks.size();
  std::erase_if(marks, [&](const autostart::Mark& m) {
    // The limit is 600 seconds in FILETIME's steps of 100 nanoseconds, and a mark exactly ten
    // minutes old goes too. A time ahead of now, as after the clock was set back, counts as
    // expired before the unsigned subtraction is reached.
    return m.type == autostart::MarkType::watch && m.removedAt != 0 &&
           (m.removedAt > now || now - m.removedAt >= kTenMinutes);
  });
  return marks.size() != before;
}

// Runs the same code that mergeFromFile replays for a removal, so a remembered removal and one
// made here change a list alike.
bool AutorunMarks::stampKey(std::vector<autostart::Mark>& marks, const std::wstring& key, std::uint64_t time) {
  return autostart::stamp(marks, key, time);
}

}  // namespace corvantis
