// frozen.journal: the list of processes the engine holds suspended, so that nothing stays
// suspended for good when the program ends abnormally. ASCII text with CR LF lines, one TAB
// between fields:
//   intent:    <pid> TAB <creation time> TAB "freezing" [TAB <thread id> TAB <suspend count>] CR LF
//   hold:      <pid> TAB <creation time> CR LF
//   releasing: <pid> TAB <creation time> TAB "releasing" TAB <thread id> TAB <suspend count> CR LF
//   release:   <pid> TAB <creation time> TAB "released" CR LF
// A hold line says that one suspension of ours was made, and a release line takes one back; an
// intent line says a suspension is about to be made and counts for nothing by itself. Every freeze
// appends its intent line before the process is suspended (or the suspension is not made) and its
// hold line once the suspension worked (or takes it back); every release appends a release line.
// Larger changes rewrite the file from the engine's held set: hold lines, one per suspension,
// sorted, then the intents of suspensions under way; with nothing to list the file is deleted. While
// the file cannot be replaced (another program has it open without sharing its deletion), the
// rewrite cuts it instead to its shortest beginning that says what the whole file says. The
// next engine, the service at its start, the --release command and the last resort resume each
// listed process once for every suspension the file says was made, never "until it runs": a process
// its parent created suspended keeps its parent's suspension and runs when its parent lets it. An
// intent without its hold line (the program ended between the two) is not resumed: whether the
// suspension was made cannot be told, and a resume of one that was not would take back somebody
// else's (its parent's); such a process is named in the log when it is found suspended.
// Between a system call and the line that records it there is always a moment in which the program
// may be ended hard (terminated, a fail-fast), so the line written before each suspension and each
// resume records a thread of the process and its suspend count just before (ThreadProbe): an intent
// no hold line followed was made when that thread's count, once settled, says so (IntentTelling),
// and of the releasing lines no release line followed, one per resume, as many were made as it
// counts less (all of them when the thread ended: the process ran). A reader after an end tells
// those from the processes (tellFromProcesses) before it resumes anything.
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
#include "engine/process_control.h"

namespace corvantis {

// One listed process, named by its identity.
struct JournalEntry {
  std::uint32_t pid = 0;
  std::uint64_t createTime = 0;  // FILETIME number; 0 when unknown
  bool operator==(const JournalEntry&) const = default;
};

// A listed process with what its line read of one of its threads (unknown for an older line).
struct ProbedEntry {
  JournalEntry entry;
  ThreadProbe probe;
  bool operator==(const ProbedEntry&) const = default;
};

// One journal line taken from the held set's queue: its number there (numbers rise in the queue's
// order), its text, and the process whose hold it writes (pid 0 for any other line).
struct QueuedLine {
  std::uint64_t number = 0;
  std::string text;
  JournalEntry holdOf;
};
using QueuedLines = std::vector<QueuedLine>;

// What a rewrite lists: one entry per suspension, the suspensions under way (their intents), the
// releases under way (of entries listed), and the number of the last queued line whose change they
// already contain (0: none).
struct JournalSnapshot {
  JournalSnapshot() = default;
  JournalSnapshot(std::vector<JournalEntry> listed, std::uint64_t covered = 0)  // NOLINT: a list alone covers nothing
      : entries(std::move(listed)), coveredLines(covered) {}
  std::vector<JournalEntry> entries;
  std::vector<ProbedEntry> intents;
  std::vector<ProbedEntry> releasing;
  std::uint64_t coveredLines = 0;
};

inline constexpr const wchar_t* kFreezeJournalName = L"frozen.journal";

// The journal's path in the folder.
std::wstring freezeJournalPath(const std::wstring& folder);

std::string journalIntentLine(std::uint32_t pid, std::uint64_t createTime, const ThreadProbe& probe = {});
std::string journalHoldLine(std::uint32_t pid, std::uint64_t createTime);
std::string journalReleasingLine(std::uint32_t pid, std::uint64_t createTime, const ThreadProbe& probe);
std::string journalReleaseLine(std::uint32_t pid, std::uint64_t createTime);

// The rewritten file's text: one hold line per entry, sorted by pid and creation time (an entry
// given twice, two suspensions, is listed twice), then one intent line per suspension under way and
// one releasing line per release under way (with a known probe). Empty for no entries.
std::string renderFreezeJournal(std::vector<JournalEntry> entries, std::vector<ProbedEntry> intents = {},
                                std::vector<ProbedEntry> releasing = {});

// What an append writes first to a file whose last line was cut short: it ends that line, which no
// reader then takes for an entry (nothing may follow a line's last field but blanks).
inline constexpr std::string_view kTornLineEnd = "\ttorn\r\n";

// What one line says (its line feed left out): an intent, a hold, a release under way or a release
// of the process it names, or nothing (a line that does not parse, pids 0 to 4, a releasing line
// without its probe). `probe` (when given) gets what an intent or a releasing line read of the
// thread, unknown otherwise. Allocates nothing.
enum class JournalLine { invalid, intent, hold, releasing, release };
JournalLine parseJournalLine(std::string_view line, JournalEntry& entry, ThreadProbe* probe = nullptr);

// What the whole lines of a journal say.
struct JournalListing {
  // The suspensions made, in the order of their hold lines: each hold line adds an entry (a process
  // held twice is there twice), a release line takes the last one of its process back (a release
  // of nothing listed does nothing).
  std::vector<JournalEntry> held;
  // Each process with an intent that no hold line followed, once, unless the file holds it, with
  // what the intent read of its thread: whether it was suspended the file cannot tell.
  std::vector<ProbedEntry> unconfirmed;
  // Of the held, the releases that began (a releasing line) since their process's last release
  // line, one per releasing line, with what it read of the thread: whether the resumes were made
  // the file cannot tell.
  std::vector<ProbedEntry> releasing;
};

// Reads a journal line by line as parseJournalListing reads the whole text, for a file read in
// pieces: every line counts, however long the file.
class JournalListingReader {
 public:
  // One whole line, its line feed left out.
  void add(std::string_view line);
  // What the lines so far say.
  JournalListing listing() const;
  // Whether the lines so far leave the same suspensions, the same intents waiting for their hold
  // line and the same releases under way as `other`'s, whatever their order: any lines that follow
  // then say the same after either.
  bool sameState(const JournalListingReader& other) const;

 private:
  std::vector<JournalEntry> held_;
  std::vector<ProbedEntry> pending_;    // intents no hold line followed yet, one per intent
  std::vector<ProbedEntry> releasing_;  // releases under way of those held, one per releasing line
};

// The listing of the text's whole lines; lines that do not parse and pids 0 to 4 are ignored. What
// follows the last line feed is a line cut short: it counts for nothing and goes to `torn` when
// that is given.
JournalListing parseJournalListing(std::string_view text, std::string* torn = nullptr);
// Its suspensions made.
std::vector<JournalEntry> parseFreezeJournal(std::string_view text, std::string* torn = nullptr);

// Reads the whole file, in pieces, and parses it; a last line cut short is logged. A missing file
// lists nothing; `readError` (when given) is set to the Windows error of a file that exists but
// could not be read, else 0.
JournalListing readJournalListing(const std::wstring& path, DWORD* readError = nullptr);
// Its suspensions made.
std::vector<JournalEntry> readFreezeJournal(const std::wstring& path, DWORD* readError = nullptr);

// What it asks of one process: how many of the resumes that `lines` releasing lines announced were
// made (`release` with the probe addReleasingLine made of them). Allocates nothing (the last
// resort asks it).
std::uint32_t resumesMade(const ProbedEntry& release, std::uint32_t lines) noexcept;

// Whether the suspension an intent announced was made, told from its probed thread. One look is not
// enough where another party moves the same count: a parent that resumes the child it created
// suspended takes one away (before our suspension or after it, the count then reads what it read
// before), another program's suspension adds one. So a count that does not say at once is watched:
// a count below the intent's says a resume came that had nothing of ours to take (not made); a
// count that stays above it, where another program's suspension of a moment would have come
// down again, says ours (made); one that comes back to the intent's own is ours with a resume of
// its parent's already come, or no suspension of ours with that resume still to come. A parent
// resumes such a child through the handle to its first thread that the creation gave it, and a
// prompt one closes it then: once the parent has ended, or holds no handle to the thread any more,
// no resume of its can come, so it is ours (made); while it holds one it cannot be told (untold,
// left as it is; parentMayStillResume). Allocate nothing (the last resort tells them).
enum class IntentVerdict : LONG { notMade, made, watching, untold };
struct IntentTelling {
  ProbedEntry intent;
  int lowest = -1;  // the lowest count its thread read since the first look
  IntentVerdict verdict = IntentVerdict::notMade;
};
// How long a reader with the heap (the next engine, --release) watches the counts one look did not
// tell, and how often it looks.
inline constexpr DWORD kIntentSettleMs = 1500;
inline constexpr DWORD kIntentSettleStepMs = 20;
// The room such a reader gives the list of a parent's handles (HandleLook): about 6,500 of them.
inline constexpr std::size_t kHandleListBytes = 262144;
// The first look: a verdict, or watching.
void lookAtIntent(IntentTelling& telling) noexcept;
// Watches those `watching` among `count` for up to `ms`, and gives each its verdict, the handles of
// parents looked at as `look` says (untold when its time came first); returns at once when none is
// watching.
void settleIntents(IntentTelling* tellings, std::size_t count, DWORD ms, const HandleLook& look = {}) noexcept;

// What the file could not say, told from the processes themselves, for a reader after an end of the
// program that wrote it: of the releases under way of a process, as many were made as its probed
// thread counts less now than they read (all of them when it ended, or the process did), and as
// many suspensions leave `held`; an intent that its thread's count, once settled (IntentTelling),
// says was made joins `held`. Both lists are empty afterwards but for the unconfirmed intents not
// told made. Waits up to `settleMs` when some count cannot be told at one look, not at all else.
void tellFromProcesses(JournalListing& listing, DWORD settleMs = kIntentSettleMs);

// Adds a releasing line's probe to what the process's earlier ones since its last release line
// read (`lines` of them, their probe in `probe`).
void addReleasingLine(const ThreadProbe& line, ThreadProbe& probe, std::uint32_t& lines) noexcept;

// Logs the processes of unconfirmed intents that still run with every thread suspended, each with
// the suspensions it still counts: whether the program that ended had suspended them cannot be
// told, so they were left as they are.
void reportUnconfirmedFreezes(const std::vector<ProbedEntry>& unconfirmed);

// Where a release of many stands, for a test that ends the program there: the releasing lines are
// in the file, one resume was made (each reports), the release lines are in the file.
enum class ReleaseStep { announced, resumed, written };

// Replaces the file atomically with the text, or deletes it (and a left-over "<path>.tmp") for an
// empty text; a replacement or a delete refused while someone has the file open is tried again a
// few times. False with the Windows error as last error when that failed, or when the last resort
// has shut the gate (engine/control_gate.h).
bool writeJournalFile(const std::wstring& path, const std::string& text);

// The journal as the engine owns it: appends, rewrites and the marks that tie them together.
// Lock order: a rewrite's own lock, then the journal lock, then the engine's rows lock and its held
// set; the journal lock is held only for an append (a write to the open file, never a flush) and a
// rewrite's last step, so a freeze that waits for it waits for no flush. Appends keep the file open
// while keepOpen is on; a rewrite's move closes it first.
class FrozenJournal {
 public:
  // Collects what the file must list: the engine's held set and the entries a previous run left
  // that could not be resumed, with the number of the last queued line they cover. Called without
  // the journal lock; it takes the rows lock itself.
  using Collect = std::function<JournalSnapshot()>;
  // Told, under the journal lock, the taken lines that are in the file now.
  using Listed = std::function<void(const QueuedLines& lines)>;
  // Told, under the journal lock, that the file now says what a snapshot covering the queued
  // lines up to the number listed.
  using Covered = std::function<void(std::uint64_t coveredLines)>;

  explicit FrozenJournal(const std::wstring& folder);
  FrozenJournal(const FrozenJournal&) = delete;
  FrozenJournal& operator=(const FrozenJournal&) = delete;

  const std::wstring& path() const { return path_; }

  // Lines outside the queue (tests and tools write journals with them): appended at once.
  void appendHold(std::uint32_t pid, std::uint64_t createTime);
  void appendRelease(std::uint32_t pid, std::uint64_t createTime);
  // Takes the lines `take` gives under the journal lock and appends them, so lines taken from a
  // queue are never overtaken by other lines; lines a rewrite wrote already (numbers it covered)
  // are left out. True when every taken line is in the file: `listed` was then told so before the
  // lock went, so a thread that waits for the lock after this one finds its line listed. A
  // failure drops the lines, keeps the error (lastWriteError) and makes a rewrite due.
  bool appendTaken(const std::function<QueuedLines()>& take, const Listed& listed = {});
  // While on (the engine's journal writer runs), appends keep the file open between lines;
  // turning it off closes the file.
  void keepOpen(bool on);

  // Appends and rewrites pass the gate (engine/control_gate.h): once the last resort has shut it,
  // the file is left to it.
  // Rewrites the file from what `collect` lists; skips the write when the text equals what is
  // known to be in the file. The new file is written and flushed without the journal lock; lines
  // appended meanwhile go to the old file and, those the snapshot does not cover, to the new one
  // before it replaces the old (under the lock). A replacement refused while someone has the file
  // open is tried again a few times; a rewrite that fails stays due (rewriteDue) so the next tick
  // tries again until one works, and is logged once until then. While the replacement stays
  // refused, the file is cut in place to what it says (cutToWhatItSays) instead.
  void rewrite(const Collect& collect, const Covered& covered = {});

  // Rewrites now when an append missed the file, else marks a rewrite as due for the next tick.
  void requestWrite(const Collect& collect, const Covered& covered = {});

  // Whether the tick has a rewrite to make: one was requested, one failed, or an append missed the
  // file.
  bool rewriteDue() const { return rewriteRequested_.load() || dirty_.load(); }

  // The Windows error of the last write that failed (0 when none has).
  DWORD lastWriteError() const { return lastWriteError_.load(); }

  // Reads the file for the restore after a restart, under the journal lock; the next rewrite then
  // writes the file in full. A file that exists but cannot be read (`readError`, when given, gets
  // the Windows error) is not replaced by any rewrite until a later read of it works: what it lists
  // was not read, and a rewrite from the held set would drop it. Appends go on meanwhile.
  JournalListing readForRestore(DWORD* readError = nullptr);
  // Whether the last read for the restore failed, so the file waits for another.
  bool unread() const { return unread_.load(); }

 private:
  // Writes the text at the end of the file, opening it when it is not open; the journal lock held.
  bool writeLocked(const std::string& text);
  // Appends lines and notes them for a rewrite under way; the journal lock held.
  bool appendLocked(const QueuedLines& lines);
  // The rewrite's work; false with `error` (0 when nothing was tried) when the file was not replaced.
  bool replaceFile(const Collect& collect, const Covered& told, DWORD& error);
  // While the file cannot be replaced (someone has it open without delete sharing), cuts it in
  // place to its shortest beginning that says what the whole file says, so that appends do not
  // make it grow for as long as that lasts.
  void cutToWhatItSays();

  const std::wstring path_;
  std::mutex rewriteMutex_;  // one rewrite at a time: errorReported_
  std::mutex mutex_;  // the journal lock: the file, file_, text_, textValid_, coveredUpTo_, carrying_, carried_
  Handle file_;       // kept open for appends while keepOpen_; closed before a rewrite replaces the file
  bool keepOpen_ = false;
  std::string text_;  // what was last written or appended
  bool textValid_ = false;  // text_ equals the file
  // Queued lines up to this number are in the file through the last rewrite: not appended again.
  std::uint64_t coveredUpTo_ = 0;
  // While a rewrite runs: the lines appended to the old file since it began, for the new one.
  bool carrying_ = false;
  bool carryLost_ = false;  // one could not be noted: the rewrite leaves the old file
  QueuedLines carried_;
  bool errorReported_ = false;
  std::atomic<DWORD> lastWriteError_{0};
  std::atomic<bool> dirty_{false};             // an append could not write its lines
  std::atomic<bool> rewriteRequested_{false};  // a rewrite is due at the next tick
  std::atomic<bool> unread_{false};            // the restore could not read the file
};

// What became of one listed process when it was to be resumed.
enum class JournalResume {
  resumed,         // it runs again
  gone,            // it ended, or its id belongs to another process now
  stillSuspended,  // the resume failed and the process still runs: keep listing it
  notIdentified,   // no creation time: the id may name an unrelated process, so it is not touched
};

// Takes back one suspension of the process, by its identity (or through `opened`, the process
// opened by it with PROCESS_SUSPEND_RESUME), and says what became of it.
JournalResume resumeJournalEntry(const JournalEntry& entry, HANDLE opened = nullptr);

// Takes back one suspension of ours on a held process: the threads its record lists, or the whole
// process (by its identity when it has one) for a suspension made without a record, and says what
// became of it. What could not be taken back stays in the record. The test seam of
// resumeJournalEntry replaces it too.
JournalResume resumeSuspension(const JournalEntry& entry, Suspension& suspension);

// Runs release(0) to release(count - 1) on a few threads at once (the caller's among them) and
// returns when all have run: a release waits on system calls most of its time, so many held
// processes run again in a fraction of the time one after the other takes. An exception leaving
// one call is dropped; the others still run.
void releaseInParallel(std::size_t count, const std::function<void(std::size_t index)>& release);

// What a release of a listed process records before it is made: its first thread's count, and the
// process opened for the resume (empty, and the probe unknown, for one that cannot be opened or
// has no creation time).
struct ListedProbe {
  ThreadProbe probe;
  Handle process;
};
// The probes of the listed processes, read in parallel, and the releasing lines of those known.
std::vector<ListedProbe> probeListed(const std::vector<JournalEntry>& entries);
std::string releasingLines(const std::vector<JournalEntry>& entries, const std::vector<ListedProbe>& probed);

// resumeJournalEntry for every entry, in parallel, through the processes `probed` opened where it
// has them; the outcomes in the order of the entries, and (when given) the Windows error each left.
std::vector<JournalResume> resumeJournalEntries(const std::vector<JournalEntry>& entries,
                                                std::vector<DWORD>* errors = nullptr,
                                                const std::vector<ListedProbe>* probed = nullptr);

// Tells the test seam of the release steps where a release stands.
void releaseStepReached(ReleaseStep step);

// The --release command, and the service's start before its engine: resumes every process the
// folder's journal says was suspended, once for each of those suspensions, and returns how many
// resumes worked. Suspensions that could not be taken back from a process that still runs stay
// listed; the journal (and its temporary file) is deleted when nothing is left. A journal that
// cannot be read is left as it is.
std::uint32_t releaseFromJournal(const std::wstring& folder);

namespace test_seams {
// Tests only: called at each step of a release of many (the engine's, the restore's, --release's);
// an empty function ends that. Returns the previous one.
std::function<void(ReleaseStep)> replaceReleaseStep(std::function<void(ReleaseStep)> step);
// Tests only: replaces the resume of a listed process (to make it fail for a process that runs,
// which the platform does not allow to provoke); an empty function restores the real call.
// Returns the previous replacement.
std::function<bool(std::uint32_t pid, std::uint64_t createTime)> replaceJournalResume(
    std::function<bool(std::uint32_t pid, std::uint64_t createTime)> resume);
}  // namespace test_seams

}  // namespace corvantis
