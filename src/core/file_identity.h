// What identifies a file and its last change, and how files are opened for reading from any path
// the kernel reports (device paths, very long paths, files only a backup-privileged reader may open).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

// A file's identity and its last change. A default value is all zeros with every flag false.
struct FileId {
  std::int64_t size = 0;           // end of file in bytes
  std::uint64_t lastWrite = 0;     // FILETIME of the last write
  std::int64_t usn = 0;            // change-journal number of the file's last change
  std::uint64_t journalId = 0;     // identifier of the volume's change journal
  std::uint64_t volumeSerial = 0;
  std::array<unsigned char, 16> fileId{};  // 128-bit file identifier on that volume
  bool basicValid = false;         // size and lastWrite were read
  bool idValid = false;            // volumeSerial and fileId were read
  bool usnValid = false;           // usn may be trusted

  // The same file on the same volume (it may have changed).
  static bool sameFile(const FileId& a, const FileId& b);
  // The same file, not changed in between: needs change-journal numbers on both sides, so on a
  // volume without a journal (and for folders) it is always false and callers hash again.
  static bool unchanged(const FileId& a, const FileId& b);

  bool operator==(const FileId&) const = default;
};

// Opens an existing file or folder with the given access, sharing everything; INVALID_HANDLE_VALUE
// on failure. Tries once per process to enable the backup privilege first.
HANDLE openForReading(const std::wstring& path, DWORD desiredAccess);

// The form of a path that CreateFileW accepts: \Device\... through \\?\GLOBALROOT, and paths of 260
// characters or more with the \\?\ (or \\?\UNC\) prefix, unless they hold a "/".
std::wstring win32PathFromNt(const std::wstring& path);

// Enables SeBackupPrivilege in the process token; false when the token does not hold it.
bool enablePrivilege();
// Enables the named privilege (SE_DEBUG_NAME, ...) in the process token; false when the token does
// not hold it.
bool enablePrivilege(const wchar_t* privilegeName);

// The identity of an open file; a default FileId for a null or invalid handle.
FileId fileIdOf(HANDLE file);
// The identity of the file at a path (opened for attributes only); a default FileId on failure.
FileId fileIdAtPath(const std::wstring& path);

// Replaces what fileIdOf reads, so tests can give a file the change-journal number the volume
// cannot (Wine has no change journal); an empty function restores the real reader. Returns the
// previous replacement. fileIdAtPath goes through it as well.
using FileIdSource = std::function<FileId(HANDLE file)>;
FileIdSource setFileIdSource(FileIdSource source);

// The change-journal records that the system headers of the cross toolchain lack.
struct ReadFileUsnData {  // input of FSCTL_READ_FILE_USN_DATA
  WORD minMajorVersion;
  WORD maxMajorVersion;
};

struct UsnRecordV3 {
  DWORD recordLength;
  WORD majorVersion;
  WORD minorVersion;
  FILE_ID_128 fileReferenceNumber;
  FILE_ID_128 parentFileReferenceNumber;
  LONGLONG usn;
  LARGE_INTEGER timeStamp;
  DWORD reason;
  DWORD sourceInfo;
  DWORD securityId;
  DWORD fileAttributes;
  WORD fileNameLength;
  WORD fileNameOffset;
  WCHAR fileName[1];
};

}  // namespace corvantis
