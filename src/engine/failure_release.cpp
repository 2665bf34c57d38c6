#include "engine/failure_release.h"

#include <winternl.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/handle.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

// A process is resumed at most this often: as many suspensions as a run of the program can leave.
constexpr int kResumeRounds = 8;
constexpr ULONG kThreadSuspendCount = 35;  // THREADINFOCLASS ThreadSuspendCount (Windows 8.1 and later)
constexpr std::size_t kReadStep = 65536;

bool inTime(std::uint64_t until) { return GetTickCount64() < until; }

// One line of a read: of one process's lines, the last one says whether it is held.
struct Line {
  std::uint64_t createTime;
  std::uint32_t pid;
  std::uint32_t order;  // its place among the read's lines
  bool release;
};

bool sameProcess(const Line& a, const Line& b) { return a.pid == b.pid && a.createTime == b.createTime; }

bool processBefore(const Line& a, const Line& b) {
  return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
}

bool lineBefore(const Line& a, const Line& b) { return sameProcess(a, b) ? a.order < b.order : processBefore(a, b); }

}  // namespace

void FailureRelease::PagesRelease::operator()(void* pages) const noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

FailureRelease::FailureRelease(const std::wstring& folder, std::size_t tableLines) : capacity_(tableLines) {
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
  if (ntdll != nullptr) {
    resume_ = reinterpret_cast<ProcessCall>(GetProcAddress(ntdll, "NtResumeProcess"));
    nextThread_ = reinterpret_cast<NextThreadCall>(GetProcAddress(ntdll, "NtGetNextThread"));
    queryThread_ = reinterpret_cast<QueryThreadCall>(GetProcAddress(ntdll, "NtQueryInformationThread"));
  }
  if (resume_ == nullptr) throw std::runtime_error("NtResumeProcess is missing");
}

FailureRelease::~FailureRelease() = default;

std::uint32_t FailureRelease::run(DWORD budgetMs) noexcept {
  const std::uint64_t until = GetTickCount64() + budgetMs;
  std::uint32_t resumed = 0;
  bool whole = true;
  const std::size_t handled = releaseRead(0, until, resumed, whole);
  // A journal too long for the table is read once: a second read would resume its overflow again.
  if (whole && inTime(until)) {
    Sleep(kSecondReadAfterMs);
    releaseRead(handled, until, resumed, whole);
  }
  return resumed;
}

std::string_view FailureRelease::readJournal() noexcept {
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
    return {};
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
  std::string_view text(bytes, got);
  text = text.substr(0, text.find('\0'));
  // What follows the last line feed is a line cut short (or cut by the read's limit): it names no
  // process for sure.
  const std::size_t end = text.rfind('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::size_t FailureRelease::releaseRead(std::size_t handled, std::uint64_t until, std::uint32_t& resumed,
                                        bool& whole) noexcept {
  const std::string_view text = readJournal();
  Line* const table = static_cast<Line*>(table_.get());
  Line* const first = table + handled;
  Line* end = first;
  std::uint32_t order = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = text.find('\n', at);
    const std::string_view line = text.substr(at, feed - at);
    at = feed + 1;
    JournalEntry entry;
    const JournalLine kind = parseJournalLine(line, entry);
    if (kind == JournalLine::invalid || entry.createTime == 0) continue;
    if (end == table + capacity_) {
      // Beyond the table, a hold is resumed as it comes, whatever follows it: resuming a process
      // that runs changes nothing.
      whole = false;
      const Line held{entry.createTime, entry.pid, 0, false};
      if (kind == JournalLine::hold && !std::binary_search(table, table + handled, held, processBefore) &&
          inTime(until) && resumeListed(entry.pid, entry.createTime)) {
        ++resumed;
      }
      continue;
    }
    *end++ = Line{entry.createTime, entry.pid, order++, kind == JournalLine::release};
  }
  std::sort(first, end, lineBefore);
  Line* kept = first;
  for (Line* group = first; group != end;) {
    Line* next = group + 1;
    while (next != end && sameProcess(*next, *group)) ++next;
    const Line& last = next[-1];
    if (!last.release && !std::binary_search(table, table + handled, last, processBefore) && inTime(until)) {
      if (resumeListed(last.pid, last.createTime)) ++resumed;
      *kept++ = last;
    }
    group = next;
  }
  return static_cast<std::size_t>(kept - table);
}

bool FailureRelease::resumeListed(std::uint32_t pid, std::uint64_t createTime) const noexcept {
  // With query rights the handle lists the threads, to resume until the process runs; a process
  // that refuses them is still resumed once.
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION, createTime);
  const bool listsThreads = static_cast<bool>(process);
  if (!process && GetLastError() == ERROR_ACCESS_DENIED) {
    process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  }
  if (!process || resume_(process.get()) < 0) return false;
  for (int round = 1; round < kResumeRounds && listsThreads && threadsSuspended(process.get()); ++round) {
    if (resume_(process.get()) < 0) break;
  }
  return true;
}

bool FailureRelease::threadsSuspended(HANDLE process) const noexcept {
  if (nextThread_ == nullptr || queryThread_ == nullptr) return false;
  Handle thread;
  for (bool first = true;; first = false) {
    HANDLE next = nullptr;
    if (nextThread_(process, thread.get(), THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next) < 0) return !first;
    thread.reset(next);
    ULONG count = 0;
    if (queryThread_(thread.get(), kThreadSuspendCount, &count, sizeof(count), nullptr) < 0 || count == 0) {
      return false;
    }
  }
}

}  // namespace corvantis
