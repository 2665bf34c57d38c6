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

bool inTime(std::uint64_t until) { return GetTickCount64() < until; }

DWORD msUntil(std::uint64_t until) {
  const std::uint64_t now = GetTickCount64();
  return now >= until ? 0 : static_cast<DWORD>(std::min<std::uint64_t>(until - now, INFINITE - 1));
}

// One line of a read: of one process's lines, taken in order, the holds count and the releases
// take back.
struct Line {
  std::uint64_t createTime;
  std::uint32_t pid;
  std::uint32_t order;  // its place among the read's lines
  bool release;
};

bool sameProcess(const Line& a, const Line& b) { return a.pid == b.pid && a.createTime == b.createTime; }

bool lineBefore(const Line& a, const Line& b) {
  if (!sameProcess(a, b)) return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  return a.order < b.order;
}

}  // namespace

void FailureRelease::PagesRelease::operator()(void* pages) const noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

FailureRelease::FailureRelease(const std::wstring& folder, std::size_t tableLines, BeforeRead beforeRead)
    : capacity_(tableLines), beforeRead_(beforeRead) {
  // Committed now, touched only by a release: pages nobody writes cost no memory until then.
  const auto reserve = [](std::size_t bytes) {
    Pages pages(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!pages) throw std::bad_alloc();
    return pages;
  };
  text_ = reserve(kFreezeJournalReadLimit);
  table_ = reserve(std::max<std::size_t>(capacity_, 1) * sizeof(Line));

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

  readAsked_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  readDone_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (readAsked_ && readDone_) {
    reader_ = startThreadThroughItsStart(&FailureRelease::readerMain, this, kThreadStartBoundMs);
  }
  if (!reader_) throw std::runtime_error("the freeze journal's reader could not be started");
}

FailureRelease::~FailureRelease() {
  // A run is the process's last act, so the reader is idle here, or ends a test's read.
  quit_.store(true);
  SetEvent(readAsked_.get());
  WaitForSingleObject(reader_.get(), INFINITE);
}

DWORD WINAPI FailureRelease::readerMain(void* self) noexcept {
  FailureRelease& release = *static_cast<FailureRelease*>(self);
  for (;;) {
    WaitForSingleObject(release.readAsked_.get(), INFINITE);
    if (release.quit_.load()) return 0;
    if (release.beforeRead_ != nullptr) release.beforeRead_();
    release.readIntoPages();
    SetEvent(release.readDone_.get());
  }
}

std::uint32_t FailureRelease::run(DWORD budgetMs) noexcept {
  const std::uint64_t until = GetTickCount64() + budgetMs;
  // Nothing is suspended from now on; what was under way ends before the read, so the read sees
  // its line and its resume comes after its suspension.
  closeControlGate(std::min(budgetMs, kSuspensionsSettleMs));
  if (!readInTime(until)) return 0;
  return releaseRead(until);
}

bool FailureRelease::readInTime(std::uint64_t until) noexcept {
  // A read an earlier run gave up on is waited for first: the pages are the reader's until then.
  if (readPending_) {
    if (WaitForSingleObject(readDone_.get(), msUntil(until)) != WAIT_OBJECT_0) return false;
    readPending_ = false;
  }
  ResetEvent(readDone_.get());
  readPending_ = true;
  SetEvent(readAsked_.get());
  if (WaitForSingleObject(readDone_.get(), msUntil(until)) != WAIT_OBJECT_0) return false;
  readPending_ = false;
  return true;
}

void FailureRelease::readIntoPages() noexcept {
  read_ = 0;
  UNICODE_STRING name{};
  name.Buffer = ntPath_.data();
  name.Length = static_cast<USHORT>(ntPath_.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE opened = nullptr;
  if (NtOpenFile(&opened, FILE_GENERIC_READ, &attributes, &status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE) < 0) {
    return;
  }
  Handle file(opened);
  char* const bytes = static_cast<char*>(text_.get());
  std::size_t got = 0;
  while (got < kFreezeJournalReadLimit) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min(kFreezeJournalReadLimit - got, kReadStep));
    if (!ReadFile(file.get(), bytes + got, want, &read, nullptr) || read == 0) break;
    got += read;
  }
  read_ = got;
}

std::string_view FailureRelease::wholeLines() const noexcept {
  std::string_view text(static_cast<const char*>(text_.get()), read_);
  text = text.substr(0, text.find('\0'));
  // What follows the last line feed is a line cut short (or cut by the read's limit): it names no
  // process for sure.
  const std::size_t end = text.rfind('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::uint32_t FailureRelease::releaseRead(std::uint64_t until) noexcept {
  const std::string_view text = wholeLines();
  Line* const table = static_cast<Line*>(table_.get());
  Line* end = table;
  std::uint32_t order = 0;
  std::uint32_t resumed = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = text.find('\n', at);
    const std::string_view line = text.substr(at, feed - at);
    at = feed + 1;
    JournalEntry entry;
    const JournalLine kind = parseJournalLine(line, entry);
    // Only holds and releases count: an intent says nothing was suspended yet.
    if ((kind != JournalLine::hold && kind != JournalLine::release) || entry.createTime == 0) continue;
    if (end == table + capacity_) {
      // Beyond the table (only a test's small one gets there), each hold is taken back as it
      // comes; a release there is not seen.
      if (kind == JournalLine::hold && inTime(until) && resumeListed(entry.pid, entry.createTime, 1)) ++resumed;
      continue;
    }
    *end++ = Line{entry.createTime, entry.pid, order++, kind == JournalLine::release};
  }
  std::sort(table, end, lineBefore);
  for (Line* group = table; group != end;) {
    std::uint32_t held = 0;
    Line* next = group;
    for (; next != end && sameProcess(*next, *group); ++next) {
      if (!next->release) {
        ++held;
      } else if (held > 0) {
        --held;  // a release of nothing held does nothing
      }
    }
    if (held > 0 && inTime(until) && resumeListed(group->pid, group->createTime, held)) ++resumed;
    group = next;
  }
  return resumed;
}

bool FailureRelease::resumeListed(std::uint32_t pid, std::uint64_t createTime, std::uint32_t times) const noexcept {
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return false;
  bool every = true;
  for (std::uint32_t i = 0; i < times; ++i) {
    if (resume_(process.get()) < 0) every = false;
  }
  return every;
}

}  // namespace corvantis
