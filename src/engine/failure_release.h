// The freeze journal's release when the process ends without its stop (an exception no code caught,
// a fault, a stop past its deadline). It runs on a thread that may hold any lock: the program's, the
// heap's or the loader's, and the heap itself may be broken. So everything it needs is reserved when
// it is made (the journal's path as the system's file call takes it, pages for the file, for its
// lines and for the release lines it writes, the addresses of the system calls, the thread that
// reads and appends to the file), and the release itself allocates nothing, takes no lock and makes
// no call that waits for the loader.
//
// What it takes back it writes down: before the resumes of a process a releasing line per resume,
// with what its first thread counts, and a release line per suspension taken back right after the
// resume worked, so that whatever reads the journal next (the restarted service's engine,
// --release) does not take it back again, even after an end of this process between the two (the
// system ended it meanwhile): a process its parent created suspended would run before its parent
// let it. What it could not take back stays listed.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/handle.h"
#include "engine/frozen_journal.h"

namespace corvantis {

// Tests only: a file system that does not answer, or a thread that stops halfway.
struct FailureReleaseSeams {
  void (*beforeRead)() noexcept = nullptr;    // on the file thread before each read
  void (*beforeAppend)() noexcept = nullptr;  // on the file thread before each append
  // On the releasing thread before each listed process it takes on, with how many it took on
  // before in this run.
  void (*beforeProcess)(std::uint32_t taken) noexcept = nullptr;
  // On the releasing thread after each step of its release: its releasing lines written, each
  // process's resumes, its release lines written.
  void (*step)(ReleaseStep step) noexcept = nullptr;
};

class FailureRelease {
 public:
  // Room for the lines the read counts, folded into one entry per process still held whenever it
  // fills. Should the processes still held fill three quarters of it, the lines of any other
  // process are passed over: those processes are not resumed and stay listed for the next start,
  // which reads the file with the heap.
  static constexpr std::size_t kTableLines = 65536;
  // The journal is read through pages of this size, a piece at a time; a line longer than them
  // names nothing.
  static constexpr std::size_t kReadPages = 1048576;
  // The suspensions under way when the release shuts the gate get this long to end before the read.
  static constexpr DWORD kSuspensionsSettleMs = 200;
  // Release lines waiting for the file thread at most; one beyond is not written (the file thread is
  // stuck: a file system that does not answer).
  static constexpr std::size_t kQueuedReleases = 4096;
  // Processes whose resumes one append announces, at most, before they are made.
  static constexpr std::size_t kAnnouncedAtOnce = kQueuedReleases / 4;
  // How long the resumes wait for the lines that announce them at most (then they go on: a file
  // system that does not answer), and never past half the budget left.
  static constexpr DWORD kAnnouncedLinesWaitMs = 500;
  // How long a spare run waits for the first run to finish sorting the table it has begun.
  static constexpr DWORD kTableSortWaitMs = 1000;
  // How long it watches the counts of intents that one look cannot tell (IntentTelling), at most,
  // and never past a quarter of the budget left: it must spare the time for the resumes.
  static constexpr DWORD kIntentSettleMs = 400;
  // How long it looks at the handles of parents after that (parentMayStillResume), at most, and
  // never past another quarter of the budget left; what it did not finish stays listed.
  static constexpr DWORD kParentHandlesLookMs = 400;

  using TestSeams = FailureReleaseSeams;

  // Reserves what the release of the journal in `folder` needs and starts its file thread;
  // `tableLines` and `seams` for tests. Throws std::bad_alloc when the pages cannot be had,
  // std::runtime_error when a system call is missing or the thread cannot be started.
  explicit FailureRelease(const std::wstring& folder, std::size_t tableLines = kTableLines, TestSeams seams = {});
  ~FailureRelease();
  FailureRelease(const FailureRelease&) = delete;
  FailureRelease& operator=(const FailureRelease&) = delete;

  // Shuts this process's control gate for good (engine/control_gate.h) and gives the
  // suspensions under way their moment, so that the journal read next names every process this
  // process suspended and nothing is suspended after it. Then reads the journal once and takes back
  // every suspension it lists of a process with a creation time: as many as that process's whole
  // hold lines hold, less its release lines, less the resumes under way that its thread says were
  // made, and one more for an intent that its thread says was made while nothing else is held
  // (no other line counts; a NUL byte ends the text: a file made longer ahead of its lines), each
  // process checked by its identity, never resumed "until it runs". The resumes are announced
  // first (releasing lines, kAnnouncedAtOnce processes an append), and each suspension taken back
  // gets its release line at the file's end (a line cut short there is closed first), written by
  // the file thread while the resumes go on. The read is given the budget: one that does not
  // finish in it resumes nothing. No resume begins once `budgetMs`
  // have passed, and the release lines not written by then are given up: what is left stays in
  // the file for the next start. Returns how many processes were resumed. One thread at a time.
  std::uint32_t run(DWORD budgetMs) noexcept;

  // The spare's run, when `first` (over the same journal) did not finish: it goes on with the
  // first's sorted table, resuming only the processes no run has taken on yet, and writes the
  // release lines of those resumed but not written yet (the first's file thread may be stuck: an
  // extra release line takes nothing back). When the first has no table (its read never finished),
  // it reads and releases on its own, as run() does; the first then gives up the table it might
  // still sort. Returns how many processes it resumed.
  std::uint32_t runAfter(FailureRelease& first, DWORD budgetMs) noexcept;

  // A listed process of the sorted table, or one line of a read while the table is sorted.
  struct Listed;
  // One release to write: the process, how many release lines, its table entry (or none).
  struct QueuedRelease;

 private:
  using ProcessCall = LONG(NTAPI*)(HANDLE process);
  struct PagesRelease {
    void operator()(void* pages) const noexcept;
  };
  using Pages = std::unique_ptr<void, PagesRelease>;
  // Whether a run's table may be gone on with: a run sorts it once it has read (sorting, then
  // sorted); a spare that finds none, or one that stays being sorted, gives it up.
  enum class Table : int { none, sorting, sorted, givenUp };

  static DWORD WINAPI fileThreadMain(void* self) noexcept;
  // What both runs do first: the gate shut, the run counted.
  void beginRun(DWORD budgetMs) noexcept;
  // Whether the spare goes on with `first`'s table; false when it gave it up.
  bool goesOnWith(FailureRelease& first, std::uint64_t until) noexcept;
  // Has the file thread read the file, waiting until `until` at most; false when it did not finish.
  bool readInTime(std::uint64_t until) noexcept;
  HANDLE openJournal(ACCESS_MASK access) noexcept;
  // Reads the whole journal through the reserved pages, on the file thread, counting each whole
  // line in the table as it comes (a line two pieces cut is kept whole at the pages' start).
  void readIntoPages() noexcept;
  // One whole line of the read, into the table.
  void countLine(std::string_view line) noexcept;
  // Folds the table's lines into one entry per process still held, sorted (on the file thread
  // while it reads, then by sortRead).
  void foldTable() noexcept;
  // Sorts the read's lines into the table of listed processes, telling what the file cannot say
  // from the processes by `until`; false when a spare took over.
  bool sortRead(std::uint64_t until) noexcept;
  // Takes back what `owner`'s table lists, this release's file thread writing it down; how many
  // processes were resumed.
  std::uint32_t releaseListed(FailureRelease& owner, std::uint64_t until) noexcept;
  // Writes the releasing lines of the processes no run has taken on yet among those listed from
  // `first` to `last`, before their resumes.
  void announce(Listed* first, Listed* last, std::uint64_t until) noexcept;
  void beforeProcess() noexcept;
  // Closes what the announces of an earlier run opened and no resume took (it ran out of time).
  void closeLeftOpen() noexcept;
  void stepReached(ReleaseStep step) const noexcept;
  // Resumes the process up to `times` times, by its identity (through the handle its announce
  // opened, which it closes); how many resumes worked.
  std::uint32_t resumeListed(Listed& listed, std::uint32_t times) const noexcept;
  // Hands the lines to the file thread; false when its queue is full.
  bool queueLines(const QueuedRelease& lines) noexcept;
  // Waits until the file thread is done with every queued release, or until `until`.
  void waitForTheLines(std::uint64_t until) noexcept;
  // One of the lines at `at` (room for the longest); its length.
  std::size_t formatLine(char* at, const QueuedRelease& lines) const noexcept;
  // On the file thread: writes what is queued, and marks the table's processes whose lines it wrote.
  void writeQueued() noexcept;
  // On the file thread: appends the bytes at the file's end, opening the file when it is not open
  // and closing a line cut short there at a run's first append.
  bool append(const char* bytes, std::size_t size) noexcept;
  bool fileEndsWhole() noexcept;

  std::wstring ntPath_;  // the journal's path in the object manager's form
  Pages text_;           // kReadPages bytes the file is read through
  Pages table_;          // room for `capacity_` lines of one read, sorted into listed processes
  Pages tellings_;       // room for what the processes of the table tell of their intents
  std::size_t capacity_ = 0;
  std::size_t listedCount_ = 0;
  // While the file thread reads: the table's entries, the number of the next line, and whether
  // the processes still held fill it (the lines of others are passed over).
  std::size_t tableUsed_ = 0;
  std::uint32_t lineNumber_ = 0;
  bool tableFull_ = false;
  std::atomic<Table> tableState_{Table::none};
  ProcessCall resume_ = nullptr;
  TestSeams seams_;
  std::uint32_t takenOn_ = 0;  // processes this run took on, for the seam

  // A line with numbers as the journal writes it, made ahead from its text for the numbers 1, 2, ...
  // (one digit each): the parts of text around the numbers, one after another.
  struct LineForm {
    char text[32] = {};
    std::size_t ends[5] = {};  // where each part ends
    std::size_t numbers = 0;
    bool make(std::string_view sample, std::size_t count) noexcept;
    std::size_t format(char* at, const std::uint64_t* values) const noexcept;
  };
  LineForm releaseForm_;    // pid, creation time
  LineForm releasingForm_;  // pid, creation time, thread, count
  // The releases for the file thread, a ring of kQueuedReleases: filled by the releasing thread,
  // emptied by the file thread, which formats their lines in `lines_`.
  Pages queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> written_{0};  // queued releases the file thread is done with
  Pages lines_;
  // The file thread's: the lines of the release at written_ in earlier appends, and whether they
  // all reached the file; the journal opened for appends; the run whose file end it checked.
  std::uint32_t headLines_ = 0;
  bool headWhole_ = true;
  Handle appendFile_;
  std::atomic<std::uint32_t> runs_{0};
  std::uint32_t endCheckedFor_ = 0;

  // The file thread: work_ says a read was asked for (readAsked_) or releases were queued;
  // readDone_ that the read is over, linesWritten_ that queued releases were written.
  Handle work_;
  Handle readDone_;
  Handle linesWritten_;
  std::atomic<bool> readAsked_{false};
  bool readPending_ = false;  // a read was asked for and has not been seen done
  std::atomic<bool> quit_{false};
  Handle fileThread_;  // last: started once the rest is in place
};

}  // namespace corvantis
