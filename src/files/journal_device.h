// The calls the change-journal reader makes on a volume, behind one small interface: the program
// uses the system's volumes and DeviceIoControl, tests serve journal records of their own (the
// platform the tests run on has no change journal).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis {

// The journal query result (USN_JOURNAL_DATA_V0, 56 bytes). Declared here because the headers
// name this layout differently by toolchain and Windows version.
struct UsnJournalDataV0 {
  std::uint64_t usnJournalId = 0;
  std::int64_t firstUsn = 0;
  std::int64_t nextUsn = 0;
  std::int64_t lowestValidUsn = 0;
  std::int64_t maxUsn = 0;
  std::uint64_t maximumSize = 0;
  std::uint64_t allocationDelta = 0;
};
static_assert(sizeof(UsnJournalDataV0) == 56, "USN_JOURNAL_DATA_V0 is 56 bytes");

// The read request (READ_USN_JOURNAL_DATA_V0, 40 bytes).
struct ReadUsnJournalDataV0 {
  std::int64_t startUsn = 0;
  DWORD reasonMask = 0;
  DWORD returnOnlyOnClose = 0;
  std::uint64_t timeout = 0;
  std::uint64_t bytesToWaitFor = 0;
  std::uint64_t usnJournalId = 0;
};
static_assert(sizeof(ReadUsnJournalDataV0) == 40, "READ_USN_JOURNAL_DATA_V0 is 40 bytes");

// A fixed NTFS volume found among the drive strings.
struct JournalDrive {
  wchar_t letter = 0;
  DWORD serial = 0;
};

class JournalDevice {
 public:
  virtual ~JournalDevice() = default;

  // The drives whose type is fixed and whose file system is NTFS, in the order of the drive strings.
  virtual std::vector<JournalDrive> fixedNtfsDrives() = 0;
  // Opens "\\.\X:" for reading; an empty handle and the error on failure.
  virtual Handle openVolume(wchar_t letter, DWORD& error) = 0;
  // The serial number of the volume now at the drive's root; false when it cannot be read.
  virtual bool volumeSerial(wchar_t letter, DWORD& serial) = 0;
  // FSCTL_QUERY_USN_JOURNAL; false and the error when the volume has no active journal.
  virtual bool queryJournal(HANDLE volume, UsnJournalDataV0& data, DWORD& error) = 0;
  // FSCTL_READ_USN_JOURNAL into the buffer; false and the error on failure.
  virtual bool readJournal(HANDLE volume, const ReadUsnJournalDataV0& request, void* buffer,
                           DWORD size, DWORD& returned, DWORD& error) = 0;
  // The final path of a file or folder named by its 64-bit reference number on the volume, as
  // GetFinalPathNameByHandleW gives it (with its \\?\ prefix); empty when it cannot be opened or
  // its name does not fit 2047 characters.
  virtual std::wstring finalPathOfReference(HANDLE volume, std::uint64_t reference) = 0;
};

// The system's volumes and journals.
std::unique_ptr<JournalDevice> makeSystemJournalDevice();

}  // namespace corvantis
