// How much the archive keeps. Copies of programs and of written files stop at a total for the
// archive folder and never leave its drive with less than a share of it free: in the service every
// distinct program a user writes would otherwise cost SYSTEM a copy on the system drive. Beside
// the total each user has a share: the copies made for one user's programs (those the user ran,
// the files the user's programs wrote) stop at it, so that no user's programs can fill the archive
// and stop the copies of another's.
//
// One process-wide account per archive folder (the engine's and the file monitor's copies count
// together): measured once by adding up what its processes\ and files\ folders hold (links are not
// followed), then kept up to date by the copies made through it. A refused copy measures again (at
// most once a minute), so copies the user removed make room again. The users' shares count the
// copies made since the account was made (the archive's layout does not tell whose a copy is);
// when a measurement finds less than they add up to, each share shrinks in proportion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

struct ArchiveSpaceLimits {
  std::uint64_t totalBytes = 2ull * 1024 * 1024 * 1024;  // the copies of one archive folder together
  std::uint32_t minFreePercent = 5;                       // of its drive, left free after a copy
  std::uint64_t remeasureMs = 60000;                      // a refusal counts the folder again at most this often
  // The copies made for one user's programs: a quarter of the total, so that the total is reached
  // only once four users (or the machine's own programs and three users) have filled their shares;
  // it still holds a run of large installers or dozens of ordinary programs.
  std::uint64_t userBytes = 512ull * 1024 * 1024;
};

// Whose share a copy counts in: the user of the process (the flagged program, or the program that
// wrote the file) as lower-case SID text; empty when it cannot be read (the process ended), and
// such copies share one share of their own.
std::wstring archiveOwnerOf(std::uint32_t pid);

// Claims room for a copy of `size` bytes in the archive folder, in the share of `owner`
// (archiveOwnerOf). True: the bytes are counted (give them back with returnArchiveSpace when the
// copy is not made). False: the copy is to be skipped. The first skip of an owner's run is logged
// with what was skipped (`what`) and why; the rest of the run is counted, and the count is logged
// when that owner's copies are made again.
bool claimArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& what,
                       const std::wstring& owner);
void returnArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& owner);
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
// Tests only: replaces the reading of a process's user (Wine runs every process as one user);
// empty: the process token's. Returns the previous one.
using ArchiveOwnerReader = std::function<std::wstring(std::uint32_t pid)>;
ArchiveOwnerReader setArchiveOwnerReader(ArchiveOwnerReader reader);
}  // namespace test_seams

}  // namespace corvantis
