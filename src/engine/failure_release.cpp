#include "engine/failure_release.h"

#include <winternl.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/handle.h"
#include "core/started_thread.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/control_gate.h"

namespace corvantis {

namespace {

constexpr std::size_t kReadStep = 65536;
// Room for the lines of one append: a line is a pid of 10 digits at most, a creation time of 20, a
// thread id and a count of 10 each, and what the journal puts between and after them.
constexpr std::size_t kLinesBytes = 65536;
constexpr std::size_t kLineRoom = 96;

// Where a listed process stands, taken with Interlocked calls: the runs (the first and a spare)
// claim it before they resume it, and its release lines are written last.
enum Claim : LONG { kUnclaimed = 0, kClaimed = 1, kResumed = 2, kWritten = 3 };

bool inTime(std::uint64_t until) { return GetTickCount64() < until; }

DWORD msUntil(std::uint64_t until) {
  const std::uint64_t now = GetTickCount64();
  return now >= until ? 0 : static_cast<DWORD>(std::min<std::uint64_t>(until - now, INFINITE - 1));
}

// The number in decimal at `at`; how many digits it took.
std::size_t writeDecimal(char* at, std::uint64_t value) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < count; ++i) at[i] = digits[count - 1 - i];
  return count;
}

}  // namespace

// While the file is read, one line of it: its place among the read's lines in `count` (from 1), its
// kind in `state` (a SortedLine) and what a releasing line or an intent read of a thread; or, once
// folded, a process whose lines so far hold `taken` suspensions, with the release under way and
// the intent waiting for its hold line they leave (`count` 0, before every line read after it;
// `state` kFolded). Once sorted, one listed process: the suspensions its lines hold in `count`, its
// Claim in `state`, and how many of them were taken back.
struct FailureRelease::Listed {
  std::uint64_t createTime;
  std::uint32_t pid;
  std::uint32_t count;
  LONG state;
  std::uint32_t taken;
  ThreadProbe releasing;  // what the releasing lines since the last release line read
  ThreadProbe intent;
  std::uint32_t releasingLines;
  // Once sorted: the process as its releasing lines' probe opened it, for its resume (none yet, or
  // taken by the run that resumes it).
  HANDLE opened;
};

struct FailureRelease::QueuedRelease {
  std::uint64_t createTime;
  std::uint32_t pid;
  std::uint32_t times;
  Listed* listed;     // its table entry, marked once its release lines are written; none for releasing lines
  ThreadProbe probe;  // known for releasing lines, which announce the resumes
};

namespace {

using Listed = FailureRelease::Listed;

// The kinds of entry the table holds while the file is read.
enum SortedLine : LONG { kHoldLine = 0, kReleaseLine = 1, kFolded = 2, kReleasingLine = 3, kIntentLine = 4 };

bool sameProcess(const Listed& a, const Listed& b) { return a.pid == b.pid && a.createTime == b.createTime; }

bool processBefore(const Listed& a, const Listed& b) {
  return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
}

bool lineBefore(const Listed& a, const Listed& b) {
  if (!sameProcess(a, b)) return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  return a.count < b.count;
}

LONG claimOf(Listed& listed) { return InterlockedCompareExchange(&listed.state, kUnclaimed, kUnclaimed); }

// A hold adds and a release takes back; a releasing line or an intent with its probe may, once the
// process is asked (tellFromProcesses); any other line (one that does not parse, or a kind that
// lists no suspension of ours) counts for nothing. The line's entry in the table.
bool countedLine(std::string_view line, Listed& counted) {
  JournalEntry entry;
  ThreadProbe probe;
  counted = Listed{};
  switch (parseJournalLine(line, entry, &probe)) {
    case JournalLine::hold:
      counted.state = kHoldLine;
      break;
    case JournalLine::release:
      counted.state = kReleaseLine;
      break;
    case JournalLine::releasing:
      counted.state = kReleasingLine;
      counted.releasing = probe;
      break;
    case JournalLine::intent:
      if (!probe.known()) return false;
      counted.state = kIntentLine;
      counted.intent = probe;
      break;
    case JournalLine::invalid:
      return false;
  }
  counted.pid = entry.pid;
  counted.createTime = entry.createTime;
  return entry.createTime != 0;
}

// Adds one line (or a folded entry) of the process to what its lines so far left in `into`, as the
// engine's readers count them: holds add, releases take back (a release of nothing held does
// nothing), and the releases under way of one held and the last intent no hold followed stay to
// be told from the process.
void foldLine(const Listed& line, Listed& into) {
  switch (line.state) {
    case kFolded:
      into.taken += line.taken;
      into.releasing = line.releasing;
      into.releasingLines = line.releasingLines;
      into.intent = line.intent;
      break;
    case kHoldLine:
      ++into.taken;
      into.intent = ThreadProbe();
      break;
    case kReleaseLine:
      if (into.taken > 0) --into.taken;
      into.releasing = ThreadProbe();
      into.releasingLines = 0;
      break;
    case kReleasingLine:
      if (into.taken > 0) addReleasingLine(line.releasing, into.releasing, into.releasingLines);
      break;
    default:
      into.intent = line.intent;
      break;
  }
}

// The suspensions of ours the folded lines of a process hold, as far as its releases under way go:
// each resume that its thread says was made takes one back. An intent waiting where nothing else is
// held is told afterwards (IntentTelling), with the others.
std::uint32_t heldAfterItsReleases(const Listed& folded) {
  const JournalEntry entry{folded.pid, folded.createTime};
  const std::uint32_t held = folded.taken;
  if (held == 0) return 0;
  return held - std::min(held, resumesMade(ProbedEntry{entry, folded.releasing}, folded.releasingLines));
}

}  // namespace

void FailureRelease::PagesRelease::operator()(void* pages) const noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

FailureRelease::FailureRelease(const std::wstring& folder, std::size_t tableLines, TestSeams seams)
    : capacity_(tableLines), seams_(seams) {
  // Committed now, touched only by a release: pages nobody writes cost no memory until then.
  const auto reserve = [](std::size_t bytes) {
    Pages pages(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!pages) throw std::bad_alloc();
    return pages;
  };
  text_ = reserve(kReadPages);
  table_ = reserve(std::max<std::size_t>(capacity_, 1) * sizeof(Listed));
  tellings_ = reserve(std::max<std::size_t>(capacity_, 1) * sizeof(IntentTelling));
  queue_ = reserve(kQueuedReleases * sizeof(QueuedRelease));
  lines_ = reserve(kLinesBytes);

  // The lines as the journal writes them, checked on the longest numbers.
  constexpr std::uint32_t kLongest = 0xFFFFFFFFu;
  constexpr std::uint64_t kLongestTime = ~0ull;
  const QueuedRelease longestRelease{kLongestTime, kLongest, 1, nullptr, {}};
  const QueuedRelease longestReleasing{kLongestTime, kLongest, 1, nullptr, {kLongest, kLongest}};
  char longest[kLineRoom];
  if (!releaseForm_.make(journalReleaseLine(1, 2), 2) || !releasingForm_.make(journalReleasingLine(1, 2, {3, 4}), 4) ||
      std::string_view(longest, formatLine(longest, longestRelease)) != journalReleaseLine(kLongest, kLongestTime) ||
      std::string_view(longest, formatLine(longest, longestReleasing)) !=
          journalReleasingLine(kLongest, kLongestTime, longestReleasing.probe)) {
    throw std::runtime_error("the freeze journal's release lines cannot be written ahead");
  }
  // The probes' system calls are looked up now, not by the release.
  probeFirstThread(nullptr);

  // The form CreateFileW makes of a path, with the heap: made now, the release opens the file
  // without it.
  UNICODE_STRING ntName{};
  if (!RtlDosPathNameToNtPathName_U(freezeJournalPath(folder).c_str(), &ntName, nullptr, nullptr)) {
    throw std::runtime_error("the freeze journal's path cannot be used");
  }
  ntPath_.assign(ntName.Buffer, ntName.Length / sizeof(wchar_t));
  RtlFreeUnicodeString(&ntName);

  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr) resume_ = reinterpret_cast<ProcessCall>(GetProcAddress(ntdll, "NtResumeProcess"));
  if (resume_ == nullptr) throw std::runtime_error("NtResumeProcess is missing");

  work_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  readDone_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  linesWritten_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (work_ && readDone_ && linesWritten_) {
    fileThread_ = startThreadThroughItsStart(&FailureRelease::fileThreadMain, this, kThreadStartBoundMs);
  }
  if (!fileThread_) throw std::runtime_error("the freeze journal's file thread could not be started");
}

FailureRelease::~FailureRelease() {
  // A run is the process's last act, so the file thread is idle here, or ends a test's job.
  quit_.store(true);
  SetEvent(work_.get());
  WaitForSingleObject(fileThread_.get(), INFINITE);
  if (tableState_.load() == Table::sorted) closeLeftOpen();
}

void FailureRelease::closeLeftOpen() noexcept {
  Listed* const table = static_cast<Listed*>(table_.get());
  for (std::size_t i = 0; i < listedCount_; ++i) {
    Handle left(static_cast<HANDLE>(InterlockedExchangePointer(&table[i].opened, nullptr)));
  }
}

DWORD WINAPI FailureRelease::fileThreadMain(void* self) noexcept {
  FailureRelease& release = *static_cast<FailureRelease*>(self);
  for (;;) {
    WaitForSingleObject(release.work_.get(), INFINITE);
    if (release.quit_.load()) return 0;
    if (release.readAsked_.exchange(false)) {
      if (release.seams_.beforeRead != nullptr) release.seams_.beforeRead();
      release.readIntoPages();
      SetEvent(release.readDone_.get());
    }
    release.writeQueued();
  }
}

std::uint32_t FailureRelease::run(DWORD budgetMs) noexcept {
  const std::uint64_t until = GetTickCount64() + budgetMs;
  beginRun(budgetMs);
  // An earlier run's table (a test's) gives way to this run's read.
  Table sorted = Table::sorted;
  if (tableState_.compare_exchange_strong(sorted, Table::none)) closeLeftOpen();
  if (!readInTime(until) || !sortRead(until)) return 0;
  const std::uint32_t resumed = releaseListed(*this, until);
  waitForTheLines(until);
  stepReached(ReleaseStep::written);
  return resumed;
}

std::uint32_t FailureRelease::runAfter(FailureRelease& first, DWORD budgetMs) noexcept {
  const std::uint64_t until = GetTickCount64() + budgetMs;
  beginRun(budgetMs);
  std::uint32_t resumed = 0;
  if (goesOnWith(first, until)) {
    resumed = releaseListed(first, until);
  } else if (readInTime(until) && sortRead(until)) {
    resumed = releaseListed(*this, until);
  }
  waitForTheLines(until);
  stepReached(ReleaseStep::written);
  return resumed;
}

void FailureRelease::beginRun(DWORD budgetMs) noexcept {
  runs_.fetch_add(1);
  takenOn_ = 0;
  // Nothing is suspended from now on; what was under way ends before the read, so the read sees
  // its line and its resume comes after its suspension.
  closeControlGate(std::min(budgetMs, kSuspensionsSettleMs));
}

bool FailureRelease::goesOnWith(FailureRelease& first, std::uint64_t until) noexcept {
  Table state = Table::none;
  // No table yet: the first's read never finished, and it gives up what it might still read.
  if (first.tableState_.compare_exchange_strong(state, Table::givenUp)) return false;
  const std::uint64_t sortedBy = std::min(until, GetTickCount64() + kTableSortWaitMs);
  while (state == Table::sorting && inTime(sortedBy)) {
    Sleep(1);
    state = first.tableState_.load();
  }
  // Sorting takes moments: a first still at it has stopped for good.
  if (state == Table::sorting && first.tableState_.compare_exchange_strong(state, Table::givenUp)) return false;
  return state == Table::sorted;
}

bool FailureRelease::readInTime(std::uint64_t until) noexcept {
  // A read an earlier run gave up on is waited for first: the pages are the file thread's until then.
  if (readPending_) {
    if (WaitForSingleObject(readDone_.get(), msUntil(until)) != WAIT_OBJECT_0) return false;
    readPending_ = false;
  }
  ResetEvent(readDone_.get());
  readPending_ = true;
  readAsked_.store(true);
  SetEvent(work_.get());
  if (WaitForSingleObject(readDone_.get(), msUntil(until)) != WAIT_OBJECT_0) return false;
  readPending_ = false;
  return true;
}

HANDLE FailureRelease::openJournal(ACCESS_MASK access) noexcept {
  UNICODE_STRING name{};
  name.Buffer = ntPath_.data();
  name.Length = static_cast<USHORT>(ntPath_.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE opened = nullptr;
  // Shared with every other reader and with the engine's appends, which may still run.
  if (NtOpenFile(&opened, access, &attributes, &status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE) < 0) {
    return nullptr;
  }
  return opened;
}

void FailureRelease::readIntoPages() noexcept {
  tableUsed_ = 0;
  lineNumber_ = 1;
  tableFull_ = false;
  Handle file(openJournal(FILE_GENERIC_READ));
  if (!file) return;
  char* const bytes = static_cast<char*>(text_.get());
  std::size_t kept = 0;    // the beginning of a line the last piece cut, at the pages' start
  bool overlong = false;   // the line under way did not fit the pages: it names nothing
  for (;;) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min(kReadPages - kept, kReadStep));
    if (!ReadFile(file.get(), bytes + kept, want, &read, nullptr)) {
      // What the rest of the file says cannot be told: a release there would be missed.
      tableUsed_ = 0;
      return;
    }
    if (read == 0) break;
    // A NUL byte ends the text: the file was made longer ahead of its lines.
    const char* const stop = bytes + kept + read;
    const char* const end = std::find(static_cast<const char*>(bytes + kept), stop, '\0');
    const char* at = bytes;
    for (const char* feed = std::find(at, end, '\n'); feed != end; feed = std::find(at, end, '\n')) {
      if (!overlong) countLine(std::string_view(at, static_cast<std::size_t>(feed - at)));
      overlong = false;
      at = feed + 1;
    }
    kept = static_cast<std::size_t>(end - at);
    std::copy(at, end, bytes);
    if (kept == kReadPages) {
      overlong = true;
      kept = 0;
    }
    if (end != stop) break;
  }
  // What follows the last line feed is a line cut short: it names no process for sure.
}

void FailureRelease::countLine(std::string_view line) noexcept {
  Listed counted;
  if (!countedLine(line, counted)) return;
  Listed* const table = static_cast<Listed*>(table_.get());
  if (!tableFull_ && tableUsed_ == capacity_) {
    foldTable();
    tableFull_ = capacity_ - tableUsed_ < std::max<std::size_t>(1, capacity_ / 4);
  }
  if (tableFull_) {
    // Only the processes in the table are followed: each of their lines counts.
    Listed* const found = std::lower_bound(table, table + tableUsed_, counted, processBefore);
    if (found == table + tableUsed_ || !sameProcess(*found, counted)) return;
    foldLine(counted, *found);
    return;
  }
  counted.count = lineNumber_++;
  table[tableUsed_++] = counted;
}

void FailureRelease::foldTable() noexcept {
  Listed* const table = static_cast<Listed*>(table_.get());
  Listed* const end = table + tableUsed_;
  std::sort(table, end, lineBefore);
  // One entry a process, in place: its lines, taken in order (a folded entry first), folded.
  Listed* folded = table;
  for (Listed* group = table; group != end;) {
    Listed process{group->createTime, group->pid, 0, kFolded, 0, {}, {}, 0, nullptr};
    Listed* next = group;
    for (; next != end && sameProcess(*next, *group); ++next) foldLine(*next, process);
    if (process.taken > 0 || process.intent.known()) *folded++ = process;
    group = next;
  }
  tableUsed_ = static_cast<std::size_t>(folded - table);
  lineNumber_ = 1;
}

bool FailureRelease::sortRead(std::uint64_t until) noexcept {
  Table state = Table::none;
  if (!tableState_.compare_exchange_strong(state, Table::sorting)) return false;
  foldTable();
  Listed* const table = static_cast<Listed*>(table_.get());
  IntentTelling* const tellings = static_cast<IntentTelling*>(tellings_.get());
  for (std::size_t i = 0; i < tableUsed_; ++i) {
    table[i].count = heldAfterItsReleases(table[i]);
    tellings[i] = IntentTelling{ProbedEntry{{table[i].pid, table[i].createTime}, table[i].intent}};
    if (table[i].count == 0 && table[i].intent.known()) lookAtIntent(tellings[i]);
  }
  // Counts one look cannot tell get a short watch, and the parents' handles a look, within the
  // budget; those still untold then stay listed for the next start, which watches them longer and
  // looks at every handle.
  const std::uint64_t now = GetTickCount64();
  const std::uint64_t left = until > now ? until - now : 0;
  const auto settleMs = static_cast<DWORD>(std::min<std::uint64_t>(left / 4, FailureRelease::kIntentSettleMs));
  const std::uint64_t lookMs = std::min<std::uint64_t>(left / 4, FailureRelease::kParentHandlesLookMs);
  // No room for the list of a parent's handles: each handle value is probed, allocating nothing.
  settleIntents(tellings, tableUsed_, settleMs, HandleLook{now + settleMs + lookMs});
  std::size_t listed = 0;
  for (std::size_t i = 0; i < tableUsed_; ++i) {
    const std::uint32_t held = table[i].count + (tellings[i].verdict == IntentVerdict::made ? 1 : 0);
    if (held > 0) table[listed++] = Listed{table[i].createTime, table[i].pid, held, kUnclaimed, 0, {}, {}, 0, nullptr};
  }
  listedCount_ = listed;
  state = Table::sorting;
  // A spare that gave the table up goes on alone.
  return tableState_.compare_exchange_strong(state, Table::sorted);
}

std::uint32_t FailureRelease::releaseListed(FailureRelease& owner, std::uint64_t until) noexcept {
  Listed* const table = static_cast<Listed*>(owner.table_.get());
  std::uint32_t resumed = 0;
  bool outOfTime = false;
  for (std::size_t from = 0; from < owner.listedCount_ && !outOfTime; from += kAnnouncedAtOnce) {
    const std::size_t to = std::min(owner.listedCount_, from + kAnnouncedAtOnce);
    announce(table + from, table + to, until);
    for (std::size_t i = from; i < to; ++i) {
      Listed& process = table[i];
      const LONG claim = claimOf(process);
      if (claim == kResumed) {
        // Taken back by a run whose file thread has not written it down (yet): written here too.
        queueLines(QueuedRelease{process.createTime, process.pid, process.taken, &process, {}});
        continue;
      }
      if (claim != kUnclaimed) continue;
      if (!inTime(until)) {
        outOfTime = true;
        break;
      }
      beforeProcess();
      if (InterlockedCompareExchange(&process.state, kClaimed, kUnclaimed) != kUnclaimed) continue;
      process.taken = resumeListed(process, process.count);
      if (process.taken == process.count) ++resumed;
      if (process.taken == 0) {
        InterlockedExchange(&process.state, kWritten);  // nothing to write down: it stays listed
        continue;
      }
      InterlockedExchange(&process.state, kResumed);
      stepReached(ReleaseStep::resumed);
      queueLines(QueuedRelease{process.createTime, process.pid, process.taken, &process, {}});
    }
  }
  return resumed;
}

void FailureRelease::announce(Listed* first, Listed* last, std::uint64_t until) noexcept {
  std::size_t announced = 0;
  for (Listed* process = first; process != last && inTime(until); ++process) {
    if (claimOf(*process) != kUnclaimed) continue;
    Handle opened = openProcessChecked(process->pid, PROCESS_QUERY_INFORMATION | PROCESS_SUSPEND_RESUME,
                                       process->createTime);
    if (!opened) continue;
    // One line per resume it is about to make, with what the first thread counts before them.
    const ThreadProbe probe = probeFirstThread(opened.get());
    if (probe.known() && queueLines(QueuedRelease{process->createTime, process->pid, process->count, nullptr, probe})) {
      ++announced;
    }
    // Kept for the resume (another run's announce may have been first).
    if (InterlockedCompareExchangePointer(&process->opened, opened.get(), nullptr) == nullptr) opened.release();
  }
  if (announced == 0) return;
  // The resumes wait for their lines, so that an end of the program between a resume and its
  // release line leaves a file that says which were under way; but not for long: a file system
  // that does not answer must not keep the programs frozen.
  const std::uint64_t now = GetTickCount64();
  const std::uint64_t left = until > now ? until - now : 0;
  waitForTheLines(now + std::min<std::uint64_t>(left / 2, kAnnouncedLinesWaitMs));
  stepReached(ReleaseStep::announced);
}

void FailureRelease::stepReached(ReleaseStep step) const noexcept {
  if (seams_.step != nullptr) seams_.step(step);
}

void FailureRelease::beforeProcess() noexcept {
  if (seams_.beforeProcess != nullptr) seams_.beforeProcess(takenOn_);
  ++takenOn_;
}

std::uint32_t FailureRelease::resumeListed(Listed& listed, std::uint32_t times) const noexcept {
  Handle process(static_cast<HANDLE>(InterlockedExchangePointer(&listed.opened, nullptr)));
  if (!process) process = openProcessChecked(listed.pid, PROCESS_SUSPEND_RESUME, listed.createTime);
  if (!process) return 0;
  std::uint32_t worked = 0;
  for (std::uint32_t i = 0; i < times; ++i) {
    if (resume_(process.get()) >= 0) ++worked;
  }
  return worked;
}

bool FailureRelease::queueLines(const QueuedRelease& lines) noexcept {
  const std::size_t at = queued_.load();
  if (lines.times == 0 || at - written_.load() >= kQueuedReleases) return false;
  static_cast<QueuedRelease*>(queue_.get())[at % kQueuedReleases] = lines;
  queued_.store(at + 1);
  SetEvent(work_.get());
  return true;
}

void FailureRelease::waitForTheLines(std::uint64_t until) noexcept {
  while (written_.load() != queued_.load()) {
    const DWORD left = msUntil(until);
    if (left == 0) return;
    WaitForSingleObject(linesWritten_.get(), left);
  }
}

bool FailureRelease::LineForm::make(std::string_view sample, std::size_t count) noexcept {
  std::size_t at = 0;
  std::size_t size = 0;
  numbers = 0;
  for (std::size_t part = 0; part <= count; ++part) {
    const std::size_t digit = part == count ? sample.size() : sample.find(static_cast<char>('1' + part), at);
    if (digit == std::string_view::npos || size + (digit - at) > sizeof(text)) return false;
    size += sample.copy(text + size, digit - at, at);
    ends[part] = size;
    at = digit + 1;
  }
  numbers = count;
  return true;
}

std::size_t FailureRelease::LineForm::format(char* at, const std::uint64_t* values) const noexcept {
  std::size_t size = 0;
  for (std::size_t part = 0; part <= numbers; ++part) {
    const std::size_t begin = part == 0 ? 0 : ends[part - 1];
    std::copy(text + begin, text + ends[part], at + size);
    size += ends[part] - begin;
    if (part < numbers) size += writeDecimal(at + size, values[part]);
  }
  return size;
}

std::size_t FailureRelease::formatLine(char* at, const QueuedRelease& lines) const noexcept {
  const std::uint64_t values[] = {lines.pid, lines.createTime, lines.probe.thread, lines.probe.count};
  return (lines.probe.known() ? releasingForm_ : releaseForm_).format(at, values);
}

void FailureRelease::writeQueued() noexcept {
  const QueuedRelease* const queue = static_cast<const QueuedRelease*>(queue_.get());
  char* const room = static_cast<char*>(lines_.get());
  for (;;) {
    const std::size_t from = written_.load();
    const std::size_t to = queued_.load();
    if (from == to) return;
    // As many lines as the room holds, the lines of one process together where they fit it (a
    // reader counts a process's releases under way until its release lines); those of a process
    // that does not fit go on in the next append.
    const bool earlierPartsWritten = headWhole_;
    std::size_t size = 0;
    std::size_t done = from;
    while (done < to && size + kLineRoom <= kLinesBytes) {
      const QueuedRelease& release = queue[done % kQueuedReleases];
      if (headLines_ == 0 && size > 0 && size + std::size_t{release.times} * kLineRoom > kLinesBytes) break;
      size += formatLine(room + size, release);
      if (++headLines_ < release.times) continue;
      headLines_ = 0;
      ++done;
    }
    const bool whole = append(room, size);
    for (std::size_t i = from; i < done; ++i) {
      Listed* const listed = queue[i % kQueuedReleases].listed;
      const bool allWritten = whole && (i != from || earlierPartsWritten);
      if (allWritten && listed != nullptr) InterlockedCompareExchange(&listed->state, kWritten, kResumed);
    }
    // A release whose lines go on in the next append is written down only if every part is.
    headWhole_ = headLines_ == 0 || (whole && (done != from || earlierPartsWritten));
    written_.store(done);
    SetEvent(linesWritten_.get());
  }
}

bool FailureRelease::append(const char* bytes, std::size_t size) noexcept {
  if (seams_.beforeAppend != nullptr) seams_.beforeAppend();
  // A journal that is gone lists nothing to write down.
  if (!appendFile_) appendFile_.reset(openJournal(FILE_APPEND_DATA | SYNCHRONIZE));
  if (!appendFile_) return false;
  const auto write = [&](const char* from, std::size_t count) {
    DWORD wrote = 0;
    const bool whole = WriteFile(appendFile_.get(), from, static_cast<DWORD>(count), &wrote, nullptr) && wrote == count;
    if (!whole) appendFile_.reset();  // opened again for the next append
    return whole;
  };
  // A line cut short by an earlier end is closed first, so the release lines do not join it; once
  // a run, as its own lines end whole.
  const std::uint32_t run = runs_.load();
  if (endCheckedFor_ != run) {
    if (!fileEndsWhole() && !write(kTornLineEnd.data(), kTornLineEnd.size())) return false;
    endCheckedFor_ = run;
  }
  return write(bytes, size);
}

bool FailureRelease::fileEndsWhole() noexcept {
  // The read may have stopped at a NUL byte, or the file grown since: the last byte is read where
  // the file ends now. A file that cannot be read is taken to end inside a line: a mark that closes
  // no line reads as nothing.
  Handle file(openJournal(FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size)) return false;
  if (size.QuadPart == 0) return true;
  ULARGE_INTEGER last{};
  last.QuadPart = static_cast<ULONGLONG>(size.QuadPart - 1);
  OVERLAPPED at{};
  at.Offset = last.LowPart;
  at.OffsetHigh = last.HighPart;
  char byte = 0;
  DWORD read = 0;
  return ReadFile(file.get(), &byte, 1, &read, &at) && read == 1 && byte == '\n';
}

}  // namespace corvantis
