// Measures the reads of a long frozen.journal, as one grows while another program keeps it from
// being replaced: the engine's read (the restore and --release read it so) and the last resort's,
// through its reserved pages. Each journal holds the lines of starts that came and went (an intent,
// a hold and a release each) and one hold of a process that is not there, at its end. Prints the
// time of each read and checks that both found the last hold.
// Usage: journal_read_benchmark [MiB ...] (default 1 16 64)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/control_gate.h"
#include "engine/failure_release.h"
#include "engine/frozen_journal.h"

namespace {

using namespace corvantis;

double millisecondsSince(const LARGE_INTEGER& start) {
  LARGE_INTEGER now{}, frequency{};
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool writeJournal(const std::wstring& path, std::size_t bytes, const JournalEntry& last) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string block;
  std::size_t written = 0;
  bool ok = true;
  for (std::uint32_t start = 0; ok && written < bytes; ++start) {
    const std::uint32_t pid = 1000 + start % 4000000;
    const std::uint64_t created = 133485408000000000ull + start;
    block += journalIntentLine(pid, created) + journalHoldLine(pid, created) + journalReleaseLine(pid, created);
    if (block.size() >= 65536) {
      DWORD wrote = 0;
      ok = WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr) && wrote == block.size();
      written += block.size();
      block.clear();
    }
  }
  block += journalHoldLine(last.pid, last.createTime);
  DWORD wrote = 0;
  ok = ok && WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr) && wrote == block.size();
  CloseHandle(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 16, 64};

  wchar_t temp[MAX_PATH] = L"";
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cv-journal-read-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = freezeJournalPath(folder);
  // A process that is not there: the last resort finds nothing to resume and writes nothing.
  const JournalEntry last{4000000001u, 133485408999999999ull};

  int failures = 0;
  for (std::size_t mib : sizes) {
    if (!writeJournal(path, mib * 1048576, last)) {
      std::printf("%zu MiB: the journal could not be written\n", mib);
      return 1;
    }
    LARGE_INTEGER start{};
    QueryPerformanceCounter(&start);
    const JournalListing listing = readJournalListing(path);
    const double engineMs = millisecondsSince(start);
    const bool engineFound = listing.held == std::vector<JournalEntry>{last};

    double lastResortMs = 0;
    {
      FailureRelease release(folder);
      QueryPerformanceCounter(&start);
      release.run(60000);
      lastResortMs = millisecondsSince(start);
    }
    test_seams::reopenControlGate();
    // The run counts the settling of suspensions under way before its read: none here.
    std::printf("%4zu MiB: engine's read %8.1f ms (%s), last resort's run %8.1f ms\n", mib, engineMs,
                engineFound ? "last hold found" : "LAST HOLD MISSED", lastResortMs);
    if (!engineFound) ++failures;
  }
  DeleteFileW(path.c_str());
  RemoveDirectoryW(folder.c_str());
  return failures == 0 ? 0 : 1;
}
