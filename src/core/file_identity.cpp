/*
 * Reads what tells one file, and one state of it, from another: size and write time, volume and
 * file identifier, and the number the change journal gave its last change. Reading goes in stages,
 * each with its own flag, so a failure keeps what was read before it. Comparisons look at those
 * flags first, so an unread identity never equals another. Paths are brought into a form Windows
 * can open before the file is opened, and a replaceable source can stand in for the reader.
 */
#include "core/file_identity.h"

#include <winioctl.h>

#include <cstddef>
#include <cstring>

#include "core/handle.h"
#include "core/seam.h"
#include "core/text.h"

namespace corvantis {
namespace {

// Byte offsets of the Usn field in the two record versions the journal may answer with.
constexpr std::size_t kUsnOffsetV2 = 24;
constexpr std::size_t kMinRecordV2 = 60;
constexpr std::size_t kUsnOffsetV3 = offsetof(UsnRecordV3, usn);
// The fixed part of a version 3 record, up to where the file name starts; a shorter answer is
// refused.
constexpr std::size_t kMinRecordV3 = 76;
static_assert(kUsnOffsetV3 == 40, "USN_RECORD_V3 keeps its Usn at byte 40");
static_assert(sizeof(ReadFileUsnData) == 4, "READ_FILE_USN_DATA is two words");

Seam<FileId(HANDLE)>& fileIdSeam() {
  static Seam<FileId(HANDLE)> seam;
  return seam;
}

bool validHandle(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

// The journal number of the file's last change; false when the volume keeps no journal.
bool readFileUsn(HANDLE file, std::int64_t& usn) {
  // Accepts record versions 2 to 3. They hold the number at different offsets, because version 3
  // has 16-byte file identifiers where version 2 has 8-byte ones.
  ReadFileUsnData input{2, 3};
  // The record ends with the file name, so the buffer needs room for it: 255 characters take 510
  // bytes after a fixed part of at most 76.
  alignas(8) unsigned char record[1024] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, &input, sizeof(input), record, sizeof(record), &returned,
                       nullptr) ||
      returned < 8) {
    return false;
  }
  WORD major = 0;
  std::memcpy(&major, record + 4, sizeof(major));
  std::size_t offset = 0;
  if (major == 2 && returned >= kMinRecordV2) {
    offset = kUsnOffsetV2;
  } else if (major == 3 && returned >= kMinRecordV3) {
    offset = kUsnOffsetV3;
  } else {
    // A record of another version, or cut short: no number to trust.
    return false;
  }
  std::memcpy(&usn, record + offset, sizeof(usn));
  return true;
}

bool readJournalId(HANDLE file, std::uint64_t& journalId) {
  alignas(8) unsigned char journal[56] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(file, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, journal, sizeof(journal), &returned, nullptr)) {
    return false;
  }
  // The journal's identifier is the first field of the answer.
  std::memcpy(&journalId, journal, sizeof(journalId));
  return true;
}

FileId readFileId(HANDLE file) {
  FileId id;
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard))) {
    return id;
  }
  id.size = standard.EndOfFile.QuadPart;
  id.lastWrite = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  id.basicValid = true;

  FILE_ID_INFO fileIdInfo{};
  if (!GetFileInformationByHandleEx(file, FileIdInfo, &fileIdInfo, sizeof(fileIdInfo))) return id;
  id.volumeSerial = fileIdInfo.VolumeSerialNumber;
  std::memcpy(id.fileId.data(), fileIdInfo.FileId.Identifier, id.fileId.size());
  id.idValid = true;

  bool recordRead = readFileUsn(file, id.usn);
  bool journalRead = readJournalId(file, id.journalId);
  // A folder never gets a valid number. A number of 0 counts only if the journal itself could be
  // queried; any other number counts even when that query failed, with the journal identifier left
  // at 0.
  id.usnValid = !standard.Directory && recordRead && (id.usn != 0 || journalRead);
  return id;
}

}  // namespace

bool FileId::sameFile(const FileId& a, const FileId& b) {
  return a.idValid && b.idValid && a.volumeSerial == b.volumeSerial && a.fileId == b.fileId;
}

// The journal identifiers must match too, as numbers from two different journals say nothing about
// each other.
bool FileId::unchanged(const FileId& a, const FileId& b) {
  return a.usnValid && b.usnValid && sameFile(a, b) && a.size == b.size && a.lastWrite == b.lastWrite &&
         a.usn == b.usn && a.journalId == b.journalId;
}

std::wstring win32PathFromNt(const std::wstring& path) {
  if (path.size() > 3 && (startsWithNoCase(path, L"\\\\?\\") || startsWithNoCase(path, L"\\\\.\\"))) return path;
  // "\Device\HarddiskVolume3\a.exe" becomes "\\?\GLOBALROOT\Device\HarddiskVolume3\a.exe".
  if (path.size() > 7 && startsWithNoCase(path, L"\\Device\\")) return L"\\\\?\\GLOBALROOT" + path;
  // A path with "/" stays as it is, because the "\\?\" prefix turns off the conversion of slashes.
  // The length test also guarantees that the characters indexed below exist.
  if (path.size() >= MAX_PATH && path.find(L'/') == std::wstring::npos) {
    if (path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
    // The two leading backslashes are dropped: "\\server\share\x" becomes
    // "\\?\UNC\server\share\x".
    if (path[0] == L'\\' && path[1] == L'\\') return L"\\\\?\\UNC\\" + path.substr(2);
  }
  return path;
}

bool enablePrivilege() { return enablePrivilege(SE_BACKUP_NAME); }

bool enablePrivilege(const wchar_t* privilegeName) {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &rawToken)) return false;
  Handle token(rawToken);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid)) return false;
  SetLastError(ERROR_SUCCESS);
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof(privileges), nullptr, nullptr)) return false;
  // Success with ERROR_NOT_ALL_ASSIGNED means the token does not hold the privilege.
  return GetLastError() == ERROR_SUCCESS;
}

HANDLE openForReading(const std::wstring& path, DWORD desiredAccess) {
  // A static initialiser runs once, even with several threads arriving together. Its outcome is
  // ignored: without the privilege, files open under the ordinary access rules.
  static const bool privilegeTried = (enablePrivilege(), true);
  (void)privilegeTried;
  std::wstring win32 = win32PathFromNt(path);
  // Backup semantics are needed to open folders and to make use of the backup privilege. The
  // caller owns the handle and must close it.
  return CreateFileW(win32.c_str(), desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

FileId fileIdOf(HANDLE file) {
  if (!validHandle(file)) return FileId{};
  // A replacement source is asked only about valid handles.
  if (auto source = fileIdSeam().current()) return (*source)(file);
  return readFileId(file);
}

FileId fileIdAtPath(const std::wstring& path) {
  Handle file(openForReading(path, FILE_READ_ATTRIBUTES));
  if (!file) return FileId{};
  return fileIdOf(file.get());
}

FileIdSource setFileIdSource(FileIdSource source) { return fileIdSeam().replace(std::move(source)); }

}  // namespace corvantis
