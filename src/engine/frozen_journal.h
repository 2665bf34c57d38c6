// frozen.journal: the list of processes the engine holds suspended, so that nothing stays
// suspended for good when the program ends abnormally. ASCII text with CR LF lines, one TAB
// between fields:
//   hold:    <pid> TAB <creation time> CR LF
//   release: <pid> TAB <creation time> TAB "released" CR LF
// Every hold appends its line before the process is suspended and every release a release line;
// a suspension that then fails or is given up takes its hold line back with a release line. Larger
// changes rewrite the file from the engine's held set (suspensions under way included) with hold
// lines only, sorted; with nothing to list the file is deleted. The next engine, the service at its
// start and the --release command resume what it lists: a listed process that was never suspended
// (the program ended between the line and the suspension) is resumed too, which changes nothing
// for a process that runs.
// Appends change the file in place, so a crash or a power cut may leave its last line cut short:
// only whole lines count, those that end in their line feed (each line is written in one call,
// its line feed last). A cut line could name another process (a creation time cut to its first
// digits), so it is never read as an entry but logged; an append to a file that ends inside a line
// first closes that line with a mark no reader takes for an entry, so the cut line cannot swallow
// the next one.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.h"

namespace corvantis {

// One listed process, named by its identity.
struct JournalEntry {
  std::uint32_t pid = 0;
  std::uint64_t createTime = 0;  // FILETIME number; 0 when unknown
  bool operator==(const JournalEntry&) const = default;
};

inline constexpr const wchar_t* kFreezeJournalName = L"frozen.journal";
inline constexpr std::size_t kFreezeJournalReadLimit = 1048576;

// The journal's path in the folder.
std::wstring freezeJournalPath(const std::wstring& folder);

std::string journalHoldLine(std::uint32_t pid, std::uint64_t createTime);
std::string journalReleaseLine(std::uint32_t pid, std::uint64_t createTime);

// The rewritten file's text: one hold line per entry, sorted by pid and creation time, without
// duplicates; empty for no entries.
std::string renderFreezeJournal(std::vector<JournalEntry> entries);

// What an append writes first to a file whose last line was cut short: it ends that line, which no
// reader then takes for an entry (nothing may follow a line's last field but blanks).
inline constexpr std::string_view kTornLineEnd = "\ttorn\r\n";

// What one line says (its line feed left out): a hold or a release of the process it names, or
// nothing (a line that does not parse, pids 0 to 4). Allocates nothing.
enum class JournalLine { invalid, hold, release };
JournalLine parseJournalLine(std::string_view line, JournalEntry& entry);

// The entries the whole lines of the text list, in order of first appearance: a release line takes
// its hold back; lines that do not parse and pids 0 to 4 are ignored. What follows the last line
// feed is a line cut short: it counts for nothing and goes to `torn` when that is given.
std::vector<JournalEntry> parseFreezeJournal(std::string_view text, std::string* torn = nullptr);

// Reads the file (its first MiB) and parses it; a last line cut short is logged. A missing file
// lists nothing; `readError` (when given) is set to the Windows error of a file that exists but
// could not be read, else 0.
std::vector<JournalEntry> readFreezeJournal(const std::wstring& path, DWORD* readError = nullptr);

// Replaces the file atomically with the text, or deletes it (and a left-over "<path>.tmp") for an
// empty text. False with the Windows error as last error when that failed.
bool writeJournalFile(const std::wstring& path, const std::string& text);

// The journal as the engine owns it: appends, rewrites and the marks that tie them together.
// Lock order: the journal lock is taken before the engine's rows lock and its held set, never
// after them. appendHold and appendRelease only try the journal lock and mark the file dirty when
// it is busy (the rewrite that holds it then repeats its pass); appendTaken, the journal writer's
// call, waits for it. Appends keep the file open; a rewrite closes it first.
class FrozenJournal {
 public:
  // Collects what the file must list: the engine's held set and the entries a previous run left
  // that could not be resumed. Called with the journal lock held; it takes the rows lock itself.
  using Collect = std::function<std::vector<JournalEntry>()>;

  explicit FrozenJournal(const std::wstring& folder);
  FrozenJournal(const FrozenJournal&) = delete;
  FrozenJournal& operator=(const FrozenJournal&) = delete;

  const std::wstring& path() const { return path_; }

  void appendHold(std::uint32_t pid, std::uint64_t createTime);
  void appendRelease(std::uint32_t pid, std::uint64_t createTime);
  // Takes the lines `take` gives under the journal lock and appends them, so lines taken from a
  // queue are never overtaken by a rewrite. With `wait` false it only tries the lock and leaves
  // the lines queued when it is busy (the rewrite that holds it lists what they say).
  void appendTaken(const std::function<std::string()>& take, bool wait = true);
  // While on (the engine's journal writer runs), appends keep the file open between lines;
  // turning it off closes the file.
  void keepOpen(bool on);

  // Rewrites the file from what `collect` lists; skips the write when the text equals what is
  // known to be in the file. A failure is logged once until a rewrite succeeds again.
  void rewrite(const Collect& collect);

  // Rewrites now when an append missed the file, else marks a rewrite as due for the next tick.
  void requestWrite(const Collect& collect);

  // Whether the tick has a rewrite to make: one was requested or an append missed the file.
  bool rewriteDue() const { return rewriteRequested_.load() || dirty_.load(); }

  // Reads the file for the restore after a restart, under the journal lock; the next rewrite then
  // writes the file in full.
  std::vector<JournalEntry> readForRestore();

 private:
  void append(const std::string& line);
  // Writes the text at the end of the file, opening it when it is not open; the journal lock held.
  void writeLocked(const std::string& text);

  const std::wstring path_;
  std::mutex mutex_;  // the journal lock: the file, file_, text_, textValid_, errorReported_
  Handle file_;       // kept open for appends while keepOpen_; closed before a rewrite replaces the file
  bool keepOpen_ = false;
  std::string text_;  // what was last written or appended
  bool textValid_ = false;  // text_ equals the file
  bool errorReported_ = false;
  std::atomic<bool> dirty_{false};            // an append could not take the lock
  std::atomic<bool> rewriteRequested_{false};  // a rewrite is due at the next tick
};

// What became of one listed process when it was to be resumed.
enum class JournalResume {
  resumed,         // it runs again
  gone,            // it ended, or its id belongs to another process now
  stillSuspended,  // the resume failed and the process still runs: keep listing it
  notIdentified,   // no creation time: the id may name an unrelated process, so it is not touched
};

// Resumes the process by its identity and says what became of it.
JournalResume resumeJournalEntry(const JournalEntry& entry);

// Runs release(0) to release(count - 1) on a few threads at once (the caller's among them) and
// returns when all have run: a release waits on system calls most of its time, so many held
// processes run again in a fraction of the time one after the other takes. An exception leaving
// one call is dropped; the others still run.
void releaseInParallel(std::size_t count, const std::function<void(std::size_t index)>& release);

// resumeJournalEntry for every entry, in parallel; the outcomes in the order of the entries.
std::vector<JournalResume> resumeJournalEntries(const std::vector<JournalEntry>& entries);

// The --release command: resumes every process the folder's journal lists and returns how many
// were resumed. Processes that could not be resumed and still run stay listed; the journal (and
// its temporary file) is deleted when nothing is left. A journal that cannot be read is left as
// it is.
std::uint32_t releaseFromJournal(const std::wstring& folder);

// The service's start-up release: resumes every listed process with a creation time and returns
// how many were resumed; the file is not changed (the engine built next rewrites it).
std::uint32_t releaseAtServiceStart(const std::wstring& folder);

namespace test_seams {
// Tests only: replaces the resume of a listed process (to make it fail for a process that runs,
// which the platform does not allow to provoke); an empty function restores the real call.
// Returns the previous replacement.
std::function<bool(std::uint32_t pid, std::uint64_t createTime)> replaceJournalResume(
    std::function<bool(std::uint32_t pid, std::uint64_t createTime)> resume);
}  // namespace test_seams

}  // namespace corvantis
