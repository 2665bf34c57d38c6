// The engine's autostart marks (autorun_marks.tsv) and the watched programs that the start path
// and the decision consult: the program of a new startup entry is held the first time it runs.
#include <set>

#include "autostart/autorun_rules.h"
#include "autostart/command_match.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_control.h"

namespace corvantis {

using autostart::Mark;
using autostart::MarkType;

// Keeps the marks in memory, the marks file and the lookup sets for program starts in step. A
// change edits autorunMarks under marksLock, releases it and then calls loadOrSaveAutorunMarks,
// which merges the file in, rebuilds the sets and writes the result. That call takes marksFileLock
// and then marksLock, so it must not be made with marksLock held. On a start,
// noteAutostartProgramStart finds the mark that applies, and releaseWatchedProgram or
// trustWatchedPrograms later ends the watch.
std::wstring Engine::autorunMarksPath() { return childPath(dataDir(), L"autorun_marks.tsv"); }

// Takes no lock itself: the caller must hold marksLock. Both sets are rebuilt from nothing, so a
// dropped mark leaves no path behind.
void Engine::rebuildWatchedPrograms() {
  watchedPrograms.clear();
  watchedHostPrograms.clear();
  std::int64_t count = 0;
  for (const Mark& mark : autorunMarks) {
    if (mark.type != MarkType::watch) continue;
    ++count;
    // With a host, the process that starts is the host and not the payload, so the host's path is
    // what a start must be compared with.
    const std::wstring& program = mark.host.empty() ? mark.program : mark.host;
    watchedPrograms.insert(program);
    // For these paths a match alone does not say which program runs; the command line has to be
    // read as well.
    if (!mark.host.empty() || autostart::isHostProgramName(fileNameOf(program))) watchedHostPrograms.insert(program);
  }
  // Lets the start path return without taking marksLock when nothing is watched.
  watchMarkCount.store(count);
}

bool Engine::autorunSetContains(const std::wstring& pathKey) {
  if (watchMarkCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(marksLock);
  return watchedPrograms.count(pathKey) != 0;
}

// True only where the path alone settles the matter. A watched host returns false, since freezing
// it would catch starts that have nothing to do with the entry.
bool Engine::freezesWatchedStartupProgram(const std::wstring& pathKey) {
  if (watchMarkCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(marksLock);
  return watchedPrograms.count(pathKey) != 0 && watchedHostPrograms.count(pathKey) == 0;
}

// Finds the watch mark that a starting process fulfils. Marks without a host are compared by path
// or hash and end the search at once; marks with a host are collected and then judged by the
// command line.
std::optional<AutostartFirstRun> Engine::noteAutostartProgramStart(const std::wstring& pathKey,
                                                                   const std::wstring& sha256, std::uint32_t pid) {
  if (watchMarkCount.load() == 0) return std::nullopt;
  auto firstRun = [](const Mark& mark) {
    return AutostartFirstRun{static_cast<std::uint8_t>(mark.kind), mark.key, mark.name};
  };
  // Holds copies, not pointers, because the marks may change once the lock is released for reading
  // the command line.
  std::vector<Mark> candidates;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    for (const Mark& mark : autorunMarks) {
      if (mark.type != MarkType::watch) continue;
      if (mark.host.empty()) {
        // A host program named alone is never matched by its path: every start of it would be held.
        if (autostart::isHostProgramName(fileNameOf(mark.program))) continue;
        // The hash also catches a watched file that was moved or renamed. The test for empty keeps
        // a start without a hash from matching marks without one.
        if (mark.program == pathKey || (!sha256.empty() && mark.sha256 == sha256)) return firstRun(mark);
      } else if (mark.host == pathKey) {
        candidates.push_back(mark);
      }
    }
  }
  if (candidates.empty()) return std::nullopt;
  const std::wstring commandLine = processCommandLine(pid);
  const Mark* byName = nullptr;
  for (const Mark& candidate : candidates) {
    // Grade 2 wins at once and grade 1, a match by file name, is only remembered. So if the first
    // candidate gives 1 and the second 2, the second is returned.
    const int grade = autostart::commandNamesProgram(commandLine, candidate.program);
    if (grade == 2) return firstRun(candidate);
    if (grade == 1 && byName == nullptr) byName = &candidate;
  }
  if (byName == nullptr) return std::nullopt;
  AutostartFirstRun result = firstRun(*byName);
  // With an empty key, releaseWatchedProgram leaves the watch in place: a bare file name does not
  // prove that the watched file ran.
  result.entryKey.clear();  // the match rests on a file name only
  return result;
}

void Engine::addAutorunMark(Mark mark) {
  {
    std::lock_guard<std::mutex> lock(marksLock);
    // An entry has at most one mark of each type. The new one goes to the end, which keeps the
    // newest last for the trimming below.
    std::erase_if(autorunMarks, [&](const Mark& m) { return m.type == mark.type && m.key == mark.key; });
    autorunMarks.push_back(std::move(mark));
    if (autorunMarks.size() > autostart::Marks::kMaxMarks) {
      // Drops from the front, so the marks added longest ago go first.
      autorunMarks.erase(autorunMarks.begin(), autorunMarks.end() - autostart::Marks::kMaxMarks);
    }
  }
  loadOrSaveAutorunMarks();
}

// An empty sha256 means any hash will do; otherwise the mark must have been made for exactly this
// file content.
bool Engine::hasAutorunMark(MarkType type, const std::wstring& key, const std::wstring& sha256) {
  std::lock_guard<std::mutex> lock(marksLock);
  for (const Mark& mark : autorunMarks) {
    if (mark.type == type && mark.key == key && (sha256.empty() || mark.sha256 == sha256)) return true;
  }
  return false;
}

void Engine::updateAutorunMarks(const std::wstring& key, std::uint32_t typeMask) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    // Noted under the same lock as the removal and even if no mark in memory matches; the file is
    // saved only when something was removed.
    autostart::Marks::notePendingChange(autorunMarksPath(),
                                        {autostart::MarkChange::dropMarks, key, typeMask, 0, std::wstring()});
    removed = std::erase_if(autorunMarks, [&](const Mark& m) {
                return m.key == key && (typeMask & autostart::markTypeBit(m.type)) != 0;
              }) != 0;
  }
  if (removed) loadOrSaveAutorunMarks();
}

void Engine::loadOrSaveAutorunMarks() {
  // Covers reading, merging and writing as one step, so two threads saving at once cannot
  // overwrite each other's result.
  std::lock_guard<std::mutex> fileLock(marksFileLock);
  const std::wstring path = autorunMarksPath();
  std::vector<Mark> fileMarks;
  // The disk is read before marksLock is taken, and the write below uses a copy, so program starts
  // do not wait for the file.
  const bool readable = autostart::Marks::retryRead(path, fileMarks);
  std::vector<Mark> copy;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    if (readable) autostart::Marks::mergeFromFile(path, autorunMarks, std::move(fileMarks));
    // The merge can push the list over the limit again. Trimming comes before the rebuild so that
    // the sets match what is written.
    if (autorunMarks.size() > autostart::Marks::kMaxMarks) {
      autorunMarks.erase(autorunMarks.begin(), autorunMarks.end() - autostart::Marks::kMaxMarks);
    }
    rebuildWatchedPrograms();
    copy = autorunMarks;
  }
  if (!readable) {
    logError(L"Autostart: autorun_marks.tsv still cannot be read: the marks are kept in memory and the file is not "
             L"written over");
  } else if (!autostart::Marks::writeAtomically(path, copy)) {
    logError(L"Autostart: the marks could not be saved to autorun_marks.tsv");
  }
}

void Engine::releaseWatchedProgram(std::uint64_t rowId) {
  std::wstring key;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    const auto found = heldFirstRuns.find(rowId);
    if (found == heldFirstRuns.end()) return;
    key = found->second;
    // Erased under the lock, so a second release of the same row finds nothing and returns.
    heldFirstRuns.erase(found);
  }
  if (key.empty()) {
    logInfo(L"Autostart: allowed a program that was held because its command line names a watched file by name "
            L"only; the watch stays until that file runs by its full path");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(marksLock);
    const bool watched = std::any_of(autorunMarks.begin(), autorunMarks.end(), [&](const Mark& m) {
      return m.type == MarkType::watch && m.key == key;
    });
    // The watch may have ended another way since the program was held; then there is nothing to
    // drop or log.
    if (!watched) return;
  }
  updateAutorunMarks(key, autostart::markTypeBit(MarkType::watch));
  logInfo(L"Autostart: the watch on " + logExcerpt(key, kLogCommandChars) +
          L" ended (allowed or trusted at its first run)");
}

void Engine::trustWatchedPrograms() {
  std::set<std::wstring> hashes;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    for (const Mark& mark : autorunMarks) {
      if (mark.type == MarkType::watch && !mark.sha256.empty()) hashes.insert(mark.sha256);
    }
  }
  std::set<std::wstring> trusted;
  // The list lookups run on a copied set of hashes, outside marksLock. A hash shared by several
  // marks is looked up once.
  for (const std::wstring& sha256 : hashes) {
    if (rules.find(sha256) == ListKind::Trust) trusted.insert(sha256);
  }
  if (trusted.empty()) return;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    std::erase_if(autorunMarks, [&](const Mark& m) {
      // Takes every watch mark with a trusted hash, whichever entry it belongs to; marks of other
      // types stay.
      if (m.type != MarkType::watch || trusted.count(m.sha256) == 0) return false;
      autostart::Marks::notePendingChange(
          autorunMarksPath(), {autostart::MarkChange::dropMarks, m.key, autostart::markTypeBit(MarkType::watch), 0, {}});
      return true;
    });
  }
  logInfo(L"Autostart: " + std::to_wstring(trusted.size()) +
          L" watched program(s) went on the Trust list: no longer held at their first run");
  loadOrSaveAutorunMarks();
}

}  // namespace corvantis
