// The freeze journal's release when the process ends without its stop (an exception no code caught,
// a fault, a stop past its deadline). It runs on a thread that may hold any lock: the program's, the
// heap's or the loader's, and the heap itself may be broken. So everything it needs is reserved when
// it is made (the journal's path as the system's file call takes it, pages for the file and for its
// lines, the addresses of the system calls), and the release itself allocates nothing, takes no lock
// and makes no call that waits for the loader.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvantis {

class FailureRelease {
 public:
  // Lines of one read the table sorts: a read holds fewer real lines (each names a creation time of
  // 18 digits); the lines past it are resumed as they come.
  static constexpr std::size_t kTableLines = 65536;
  // The second read of the journal comes this much after the first.
  static constexpr DWORD kSecondReadAfterMs = 100;

  // Reserves what the release of the journal in `folder` needs; `tableLines` for tests. Throws
  // std::bad_alloc when the pages cannot be had, std::runtime_error when a system call is missing.
  explicit FailureRelease(const std::wstring& folder, std::size_t tableLines = kTableLines);
  ~FailureRelease();
  FailureRelease(const FailureRelease&) = delete;
  FailureRelease& operator=(const FailureRelease&) = delete;

  // Resumes every process with a creation time whose last line in the journal is a hold (only whole
  // lines count, and a NUL byte ends the text: a file made longer ahead of its lines), each checked
  // by its creation time and resumed until it runs; returns how many were resumed. The file is read
  // twice, for a hold that another thread wrote meanwhile (once when its lines overflow the table). No resume begins once
  // `budgetMs` have passed: what is left stays in the file for the next start. One thread at a time.
  std::uint32_t run(DWORD budgetMs) noexcept;

 private:
  using ProcessCall = LONG(NTAPI*)(HANDLE process);
  using NextThreadCall = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                      ULONG flags, PHANDLE next);
  using QueryThreadCall = LONG(NTAPI*)(HANDLE thread, ULONG what, PVOID buffer, ULONG size, PULONG written);
  struct PagesRelease {
    void operator()(void* pages) const noexcept;
  };
  using Pages = std::unique_ptr<void, PagesRelease>;

  // The journal's whole lines, read into the reserved pages; empty when it cannot be read.
  std::string_view readJournal() noexcept;
  // Sorts the lines of one read into the table after its first `handled` entries (the processes an
  // earlier read handled, sorted) and resumes each process they list that those do not; returns the
  // number of entries the table's start now holds for the processes handled. `whole` turns false
  // when the lines did not all fit.
  std::size_t releaseRead(std::size_t handled, std::uint64_t until, std::uint32_t& resumed, bool& whole) noexcept;
  bool resumeListed(std::uint32_t pid, std::uint64_t createTime) const noexcept;
  // Whether every thread of the process still counts a suspension; false when that cannot be read.
  bool threadsSuspended(HANDLE process) const noexcept;

  std::wstring ntPath_;  // the journal's path in the object manager's form
  Pages text_;           // the file's first kFreezeJournalReadLimit bytes
  Pages table_;          // room for `capacity_` lines of one read
  std::size_t capacity_ = 0;
  ProcessCall resume_ = nullptr;
  NextThreadCall nextThread_ = nullptr;
  QueryThreadCall queryThread_ = nullptr;
};

}  // namespace corvantis
