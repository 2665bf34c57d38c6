// How much the archive keeps. Copies of programs and of written files stop at a total for the
// archive folder and never leave its drive with less than a share of it free: in the service every
// distinct program a user writes would otherwise cost SYSTEM a copy on the system drive.
//
// One process-wide account per archive folder (the engine's and the file monitor's copies count
// together): measured once by adding up what its processes\ and files\ folders hold (links are not
// followed), then kept up to date by the copies made through it. A refused copy measures again (at
// most once a minute), so copies the user removed make room again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

struct ArchiveSpaceLimits {
  std::uint64_t totalBytes = 2ull * 1024 * 1024 * 1024;  // the copies of one archive folder together
  std::uint32_t minFreePercent = 5;                       // of its drive, left free after a copy
  std::uint64_t remeasureMs = 60000;                      // a refusal counts the folder again at most this often
};

// Claims room for a copy of `size` bytes in the archive folder. True: the bytes are counted (give
// them back with returnArchiveSpace when the copy is not made). False: the copy is to be skipped.
// The first skip of a run is logged with what was skipped (`what`) and why; the rest of the run is
// counted, and the count is logged when copies are made again.
bool claimArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& what);
void returnArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size);
// The size of the file at the path; 0 when it cannot be read.
std::uint64_t archiveSourceSize(const std::wstring& path);

namespace test_seams {
// Tests only: other limits; returns the previous ones.
ArchiveSpaceLimits setArchiveSpaceLimits(ArchiveSpaceLimits limits);
// Tests only: replaces the drive's free and total bytes of a folder (empty: GetDiskFreeSpaceExW).
using DriveSpaceReader = std::function<bool(const std::wstring& folder, std::uint64_t& freeBytes, std::uint64_t& totalBytes)>;
DriveSpaceReader setDriveSpaceReader(DriveSpaceReader reader);
// Tests only: forgets every account, so the next claim measures afresh.
void forgetArchiveSpace();
}  // namespace test_seams

}  // namespace corvantis
