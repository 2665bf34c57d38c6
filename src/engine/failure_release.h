// The freeze journal's release when the process ends without its stop (an exception no code caught,
// a fault, a stop past its deadline). It runs on a thread that may hold any lock: the program's, the
// heap's or the loader's, and the heap itself may be broken. So everything it needs is reserved when
// it is made (the journal's path as the system's file call takes it, pages for the file and for its
// lines, the addresses of the system calls, the thread that reads the file), and the release itself
// allocates nothing, takes no lock and makes no call that waits for the loader.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/handle.h"

namespace corvantis {

class FailureRelease {
 public:
  // Lines of one read the table sorts: a read holds fewer real lines (each names a creation time of
  // 18 digits); the lines past it are resumed as they come.
  static constexpr std::size_t kTableLines = 65536;
  // The suspensions under way when the release shuts the gate get this long to end before the read.
  static constexpr DWORD kSuspensionsSettleMs = 200;
  // Tests only: runs on the reader thread before each read (a file system that does not answer).
  using BeforeRead = void (*)() noexcept;

  // Reserves what the release of the journal in `folder` needs and starts its reader thread;
  // `tableLines` and `beforeRead` for tests. Throws std::bad_alloc when the pages cannot be had,
  // std::runtime_error when a system call is missing or the thread cannot be started.
  explicit FailureRelease(const std::wstring& folder, std::size_t tableLines = kTableLines,
                          BeforeRead beforeRead = nullptr);
  ~FailureRelease();
  FailureRelease(const FailureRelease&) = delete;
  FailureRelease& operator=(const FailureRelease&) = delete;

  // Shuts this process's control gate for good (engine/control_gate.h) and gives the
  // suspensions under way their moment, so that the journal read next names every process this
  // process suspended and nothing is suspended after it. Then reads the journal once and takes back
  // every suspension it lists of a process with a creation time: as many as that process's whole
  // lines hold (each hold adds one, a release takes one back; a NUL byte ends the text: a file made
  // longer ahead of its lines), each process checked by its identity, never resumed "until it
  // runs". The read is given the budget: one that does not finish in it resumes nothing. No resume
  // begins once `budgetMs` have passed: what is left stays in the file for the next start. Returns
  // how many processes were resumed. One thread at a time.
  std::uint32_t run(DWORD budgetMs) noexcept;

 private:
  using ProcessCall = LONG(NTAPI*)(HANDLE process);
  struct PagesRelease {
    void operator()(void* pages) const noexcept;
  };
  using Pages = std::unique_ptr<void, PagesRelease>;

  static DWORD WINAPI readerMain(void* self) noexcept;
  // Reads the journal's first bytes into the reserved pages, on the reader thread.
  void readIntoPages() noexcept;
  // The journal's whole lines as the last read left them in the pages.
  std::string_view wholeLines() const noexcept;
  // Has the reader read the file, waiting until `until` at most; false when it did not finish.
  bool readInTime(std::uint64_t until) noexcept;
  // Sorts the read's lines into the table and takes back the suspensions they list.
  std::uint32_t releaseRead(std::uint64_t until) noexcept;
  // Resumes the process `times` times; true when it was opened by its identity and every resume
  // worked.
  bool resumeListed(std::uint32_t pid, std::uint64_t createTime, std::uint32_t times) const noexcept;

  std::wstring ntPath_;  // the journal's path in the object manager's form
  Pages text_;           // the file's first kFreezeJournalReadLimit bytes
  std::size_t read_ = 0;  // how many of them the last read got
  Pages table_;          // room for `capacity_` lines of one read
  std::size_t capacity_ = 0;
  ProcessCall resume_ = nullptr;
  BeforeRead beforeRead_ = nullptr;
  // The reader thread: a read is asked for with readAsked_, and readDone_ says it is over.
  Handle readAsked_;
  Handle readDone_;
  bool readPending_ = false;  // a read was asked for and has not been seen done
  std::atomic<bool> quit_{false};
  Handle reader_;  // last: started once the rest is in place
};

}  // namespace corvantis
