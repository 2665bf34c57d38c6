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
// Room for the release lines of one append: a line is a pid of 10 digits at most, a creation time
// of 20, and what the journal puts between and after them.
constexpr std::size_t kLinesBytes = 65536;
constexpr std::size_t kLineRoom = 64;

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
  ThreadProbe releasing;
  ThreadProbe intent;
};

struct FailureRelease::QueuedRelease {
  std::uint64_t createTime;
  std::uint32_t pid;
  std::uint32_t times;
  Listed* listed;  // its table entry, marked once its lines are written; none past the table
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
// nothing), and the last release under way of one held and the last intent no hold followed stay
// to be told from the process.
void foldLine(const Listed& line, Listed& into) {
  switch (line.state) {
    case kFolded:
      into.taken += line.taken;
      into.releasing = line.releasing;
      into.intent = line.intent;
      break;
    case kHoldLine:
      ++into.taken;
      into.intent = ThreadProbe();
      break;
    case kReleaseLine:
      if (into.taken > 0) --into.taken;
      into.releasing = ThreadProbe();
      break;
    case kReleasingLine:
      if (into.taken > 0) into.releasing = line.releasing;
      break;
    default:
      into.intent = line.intent;
      break;
  }
}

// The suspensions of ours the folded lines of a process hold, once the process itself told what
// the file could not say: a release under way that its thread says was made takes one back, and
// an intent its thread says was made adds one where nothing else is held.
std::uint32_t toldFromTheProcess(const Listed& folded) {
  const JournalEntry entry{folded.pid, folded.createTime};
  std::uint32_t held = folded.taken;
  if (held > 0 && folded.releasing.known() && resumeWasMade(ProbedEntry{entry, folded.releasing})) --held;
  if (held == 0 && folded.intent.known() && suspensionWasMade(ProbedEntry{entry, folded.intent})) ++held;
  return held;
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
  queue_ = reserve(kQueuedReleases * sizeof(QueuedRelease));
  lines_ = reserve(kLinesBytes);

  // The release line as the journal writes it, "<pid><between><creation time><after>": the parts
  // around the numbers of its line for pid 0 and time 0, checked on the longest numbers.
  const std::string sample = journalReleaseLine(0, 0);
  const std::size_t time = sample.find('0', 1);
  if (sample.rfind('0', 0) == 0 && time != std::string::npos && time - 1 <= sizeof(between_) &&
      sample.size() - time - 1 <= sizeof(after_)) {
    betweenSize_ = sample.copy(between_, time - 1, 1);
    afterSize_ = sample.copy(after_, sample.size() - time - 1, time + 1);
  }
  constexpr std::uint32_t kLongestPid = 0xFFFFFFFFu;
  constexpr std::uint64_t kLongestTime = ~0ull;
  char longest[kLineRoom];
  if (betweenSize_ + afterSize_ + 30 > kLineRoom ||
      std::string_view(longest, formatReleaseLine(longest, kLongestPid, kLongestTime)) !=
          journalReleaseLine(kLongestPid, kLongestTime)) {
    throw std::runtime_error("the freeze journal's release line cannot be written ahead");
  }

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
  tableState_.compare_exchange_strong(sorted, Table::none);
  if (!readInTime(until) || !sortRead()) return 0;
  const std::uint32_t resumed = releaseListed(*this, until);
  waitForTheLines(until);
  return resumed;
}

std::uint32_t FailureRelease::runAfter(FailureRelease& first, DWORD budgetMs) noexcept {
  const std::uint64_t until = GetTickCount64() + budgetMs;
  beginRun(budgetMs);
  std::uint32_t resumed = 0;
  if (goesOnWith(first, until)) {
    resumed = releaseListed(first, until);
  } else if (readInTime(until) && sortRead()) {
    resumed = releaseListed(*this, until);
  }
  waitForTheLines(until);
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
    Listed process{group->createTime, group->pid, 0, kFolded, 0, {}, {}};
    Listed* next = group;
    for (; next != end && sameProcess(*next, *group); ++next) foldLine(*next, process);
    if (process.taken > 0 || process.intent.known()) *folded++ = process;
    group = next;
  }
  tableUsed_ = static_cast<std::size_t>(folded - table);
  lineNumber_ = 1;
}

bool FailureRelease::sortRead() noexcept {
  Table state = Table::none;
  if (!tableState_.compare_exchange_strong(state, Table::sorting)) return false;
  foldTable();
  Listed* const table = static_cast<Listed*>(table_.get());
  std::size_t listed = 0;
  for (std::size_t i = 0; i < tableUsed_; ++i) {
    const std::uint32_t held = toldFromTheProcess(table[i]);
    if (held > 0) table[listed++] = Listed{table[i].createTime, table[i].pid, held, kUnclaimed, 0, {}, {}};
  }
  listedCount_ = listed;
  state = Table::sorting;
  // A spare that gave the table up goes on alone.
  return tableState_.compare_exchange_strong(state, Table::sorted);
}

std::uint32_t FailureRelease::releaseListed(FailureRelease& owner, std::uint64_t until) noexcept {
  Listed* const table = static_cast<Listed*>(owner.table_.get());
  std::uint32_t resumed = 0;
  for (std::size_t i = 0; i < owner.listedCount_; ++i) {
    Listed& process = table[i];
    const LONG claim = claimOf(process);
    if (claim == kResumed) {
      // Taken back by a run whose file thread has not written it down (yet): written here too.
      queueRelease(process.pid, process.createTime, process.taken, &process);
      continue;
    }
    if (claim != kUnclaimed) continue;
    if (!inTime(until)) break;
    beforeProcess();
    if (InterlockedCompareExchange(&process.state, kClaimed, kUnclaimed) != kUnclaimed) continue;
    process.taken = resumeListed(process.pid, process.createTime, process.count);
    if (process.taken == process.count) ++resumed;
    if (process.taken == 0) {
      InterlockedExchange(&process.state, kWritten);  // nothing to write down: it stays listed
      continue;
    }
    InterlockedExchange(&process.state, kResumed);
    queueRelease(process.pid, process.createTime, process.taken, &process);
  }
  return resumed;
}

void FailureRelease::beforeProcess() noexcept {
  if (seams_.beforeProcess != nullptr) seams_.beforeProcess(takenOn_);
  ++takenOn_;
}

std::uint32_t FailureRelease::resumeListed(std::uint32_t pid, std::uint64_t createTime,
                                           std::uint32_t times) const noexcept {
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return 0;
  std::uint32_t worked = 0;
  for (std::uint32_t i = 0; i < times; ++i) {
    if (resume_(process.get()) >= 0) ++worked;
  }
  return worked;
}

bool FailureRelease::queueRelease(std::uint32_t pid, std::uint64_t createTime, std::uint32_t times,
                                  Listed* listed) noexcept {
  const std::size_t at = queued_.load();
  if (times == 0 || at - written_.load() >= kQueuedReleases) return false;
  static_cast<QueuedRelease*>(queue_.get())[at % kQueuedReleases] = QueuedRelease{createTime, pid, times, listed};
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

std::size_t FailureRelease::formatReleaseLine(char* at, std::uint32_t pid, std::uint64_t createTime) const noexcept {
  std::size_t size = writeDecimal(at, pid);
  std::copy_n(between_, betweenSize_, at + size);
  size += betweenSize_;
  size += writeDecimal(at + size, createTime);
  std::copy_n(after_, afterSize_, at + size);
  return size + afterSize_;
}

void FailureRelease::writeQueued() noexcept {
  const QueuedRelease* const queue = static_cast<const QueuedRelease*>(queue_.get());
  char* const room = static_cast<char*>(lines_.get());
  for (;;) {
    const std::size_t from = written_.load();
    const std::size_t to = queued_.load();
    if (from == to) return;
    // As many lines as the room holds; a release of more lines goes on in the next append.
    const bool earlierPartsWritten = headWhole_;
    std::size_t size = 0;
    std::size_t done = from;
    while (done < to && size + kLineRoom <= kLinesBytes) {
      const QueuedRelease& release = queue[done % kQueuedReleases];
      size += formatReleaseLine(room + size, release.pid, release.createTime);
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
