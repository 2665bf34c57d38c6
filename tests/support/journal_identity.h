// A file's identity as a volume with a change journal gives it (Wine's files have none): its last
// write stands in for the change-journal number, so any write to the file changes it. Tests and
// benchmarks put it in place with setFileIdSource.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "core/file_identity.h"

namespace corvantis::test {

inline FileId identityWithJournal(HANDLE file) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return id;
  id.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.lastWrite = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                 info.ftLastWriteTime.dwLowDateTime;
  id.volumeSerial = info.dwVolumeSerialNumber;
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  std::memcpy(id.fileId.data(), &index, sizeof(index));
  id.usn = static_cast<std::int64_t>(id.lastWrite);
  id.journalId = 1;
  id.basicValid = id.idValid = id.usnValid = true;
  return id;
}

}  // namespace corvantis::test
