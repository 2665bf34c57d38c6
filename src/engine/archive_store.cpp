/*
 * Stores each content once, by keeping a map from SHA-256 text to copy path and the text file that
 * preserves it between runs. loadIndex fills the map, reserve claims a hash by entering it with an
 * empty path, and storeCopy then claims room, copies the file and either records the path or gives
 * the hash back. mutex_ guards the map and the index folder; the methods ending in Locked expect
 * it to be held. The free functions open files and folders so that a link at the last part of the
 * path is refused or detected, and many of them report failure through GetLastError, which is why
 * errors are saved before any cleanup.
 */
#include "engine/archive_store.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/seam.h"
#include "core/text.h"
#include "engine/archive_space.h"

namespace corvantis {

namespace {

constexpr wchar_t kIndexName[] = L"hashes.txt";
// Hex digits in a SHA-256; loadIndex expects the tab at exactly this position.
constexpr size_t kShaLength = 64;

// Holds a test's replacement for the attribute read; without one, readAttributeTag asks Windows.
Seam<bool(HANDLE, FILE_ATTRIBUTE_TAG_INFO&)>& attributeTagSeam() {
  static Seam<bool(HANDLE, FILE_ATTRIBUTE_TAG_INFO&)> seam;
  return seam;
}

Seam<bool(HANDLE)>& protectorSeam() {
  static Seam<bool(HANDLE)> seam;
  return seam;
}

// The link checks on files and folders here go through this one read, so one replacement reaches
// them together.
bool readAttributeTag(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
  if (auto reader = attributeTagSeam().current()) return (*reader)(handle, info);
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != FALSE;
}

bool protectFolderHandle(HANDLE folder) {
  if (auto protector = protectorSeam().current()) return (*protector)(folder);
  // Already protected: no security write on every archive call.
  if (ownerIsSystemOrAdmins(folder) && aclIsProtected(folder)) return true;
  return protectHandle(folder);
}

std::wstring indexFile(const std::wstring& indexFolder) { return childPath(indexFolder, kIndexName); }

// The stored form of a copy path: relative when it lies inside the index folder.
std::wstring storedPathOf(const std::wstring& indexFolder, const std::wstring& copyPath) {
  // The backslash belongs to the prefix, so that C:\A\processes2\x is not taken to lie in
  // C:\A\processes. There, C:\A\processes\r\x.bin is stored as r\x.bin and keeps its meaning when
  // the folder moves; a copy under C:\A\files keeps its full path.
  const std::wstring prefix = indexFolder + L"\\";
  if (!indexFolder.empty() && copyPath.size() > prefix.size() && startsWithNoCase(copyPath, prefix)) {
    return copyPath.substr(prefix.size());
  }
  return copyPath;
}

std::string indexLine(const std::wstring& sha256, const std::wstring& stored) {
  return toUtf8(sha256) + "\t" + toUtf8(stored) + "\n";
}

}  // namespace

HANDLE openFileNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  // The flag opens a link itself instead of its target, and the check then runs on the open
  // handle, so nothing can be swapped in between. It covers the last part of the path, not links
  // in the folders above. Attribute access is added because the check needs it. The caller owns
  // the returned handle.
  Handle file(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return INVALID_HANDLE_VALUE;
  FILE_ATTRIBUTE_TAG_INFO info{};
  // An item whose attributes cannot be read is refused, since it might be a link.
  if (!readAttributeTag(file.get(), info)) return INVALID_HANDLE_VALUE;
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Closed first, because closing a handle may change the last error that callers such as
    // deleteNoLink test.
    file.reset();
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file.release();
}

bool readFileNoLink(const std::wstring& path, std::string& bytes, DWORD& error) {
  // After a failure `bytes` may hold the part read so far, so the result must be tested before it
  // is used. `error` is set on failure alone.
  bytes.clear();
  Handle file(openFileNoLink(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  if (!file) {
    error = GetLastError();
    return false;
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) return true;
    bytes.append(buffer, got);
  }
}

bool isReparsePointAt(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. An item that cannot be
  // opened gives false, so false does not show that something exists there.
  Handle item(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!item) return false;
  FILE_ATTRIBUTE_TAG_INFO info{};
  return readAttributeTag(item.get(), info) && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

FolderProblem pinArchiveFolder(PinnedFolder& pinned, const std::wstring& folder, DWORD extraAccess) {
  // The folder's own check is redirected just when a test has set a reader, and this has to come
  // before the open that uses it.
  if (attributeTagSeam().current()) {
    pinned.seam.attributeTag = [](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) { return readAttributeTag(handle, info); };
  }
  return pinned.open(folder, extraAccess);
}

bool openStoreFolder(const std::wstring& folder, bool protect, PinnedFolder& pinned, std::wstring& reason) {
  reason.clear();
  createFolders(folder);  // a failure shows in the open below
  // Protecting needs the right to change owner and access list on this very handle, so that the
  // list lands on the folder that was checked and not on one found again by name.
  const FolderProblem problem = pinArchiveFolder(pinned, folder, protect ? (WRITE_DAC | WRITE_OWNER) : 0);
  if (problem != FolderProblem::none) {
    reason = L"The archive folder " + folder + L" " + folderProblemText(problem, pinned.lastError) + L".";
    pinned.close();
    return false;
  }
  // A folder that cannot be protected is closed and refused, so the caller gets no open folder
  // together with a false result.
  if (protect && !protectFolderHandle(pinned.handle.get())) {
    reason = L"The archive folder " + folder +
             L" could not be limited to SYSTEM and Administrators, so nothing is stored there.";
    pinned.close();
    return false;
  }
  return true;
}

std::wstring Archive::folder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return indexFolder_;
}

void Archive::loadIndex(const std::wstring& indexFolder, const CopyLister& lister) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Loading the same folder again, case ignored, keeps the map and the reservations still pending
  // in it. Another folder starts from an empty map.
  if (!indexFolder_.empty() && equalsNoCase(indexFolder_, indexFolder)) return;
  indexFolder_ = indexFolder;
  index_.clear();
  const std::wstring path = indexFile(indexFolder_);
  std::string bytes;
  DWORD error = 0;
  if (readFileNoLink(path, bytes, error)) {
    forEachTextLine(bytes, [&](std::string_view line, int) {
      size_t tab = line.find('\t');
      // Drops damaged lines: the tab must follow exactly 64 characters, and at least one character
      // must come after it. A line cut off right after the tab has 65 characters and is skipped.
      if (tab != kShaLength || line.size() <= tab + 1) return;
      // A later line replaces an earlier one with the same hash, as happens when a deleted copy
      // was made again and appended.
      index_[fromUtf8(std::string(line.substr(0, kShaLength)))] = fromUtf8(std::string(line.substr(tab + 1)));
    });
    return;
  }
  // Only a missing index is rebuilt: one that is in use or unreadable keeps its lines for the next
  // process instead of being replaced by a partial rebuild.
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    logError(L"Archive: " + path + L" could not be read (error " + std::to_wstring(error) +
             L"); copies made now are not checked against it.");
    return;
  }
  if (!lister) return;
  std::string text;
  for (const std::wstring& copy : lister()) {
    FileHashes hashes = hashFileAtPath(copy);
    // Unreadable copies are left out, and of several copies with the same content the first one
    // listed is kept.
    if (!hashes.valid || index_.count(hashes.sha256)) continue;
    const std::wstring stored = storedPathOf(indexFolder_, copy);
    index_[hashes.sha256] = stored;
    text += indexLine(hashes.sha256, stored);
  }
  // Written in one go after the loop. If that fails, the map in memory still serves this process.
  if (!text.empty()) writeFileReplacing(path, text, 3);
}

bool Archive::copyExistsLocked(const std::wstring& storedPath) const {
  return GetFileAttributesW(resolveLocked(storedPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A hash is absent, pending (empty path) or stored (path set). True means the caller now holds it
// as pending and must end with storeCopy or release; until then other callers get false and make
// no second copy.
bool Archive::reserve(const std::wstring& sha256) {
  if (sha256.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(sha256);
  if (it == index_.end()) {
    index_.emplace(sha256, std::wstring());
    return true;
  }
  // A stored hash whose file has been deleted falls through and becomes pending again, so the
  // content can be copied anew.
  if (it->second.empty() || copyExistsLocked(it->second)) return false;
  it->second.clear();
  return true;
}

void Archive::release(const std::wstring& sha256) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(sha256);
  // Just a pending entry is removed; one that already has a path stays, so a late release cannot
  // lose a stored copy.
  if (it != index_.end() && it->second.empty()) index_.erase(it);
}

void Archive::appendIndex(const std::wstring& sha256, const std::wstring& copyPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::wstring stored = storedPathOf(indexFolder_, copyPath);
  // The map is updated before the file. If the line cannot be written, this process still knows
  // the copy.
  index_[sha256] = stored;
  createFolders(indexFolder_);
  // With append access alone, Windows puts each write at the current end of the file, so another
  // writer's lines are not overwritten. The line goes out in a single write for the same reason.
  Handle file(openFileNoLink(indexFile(indexFolder_), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS));
  if (!file) return;
  const std::string line = indexLine(sha256, stored);
  DWORD written = 0;
  WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::wstring Archive::copyOf(const std::wstring& sha256) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(sha256);
  // Unknown and pending hashes both give an empty result, and so does a copy that has been deleted
  // since.
  if (it == index_.end() || it->second.empty()) return std::wstring();
  std::wstring full = resolveLocked(it->second);
  if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return std::wstring();
  return full;
}

std::wstring Archive::resolve(const std::wstring& storedPath) const {
  // The mutex is not recursive, so methods that already hold it call resolveLocked directly.
  std::lock_guard<std::mutex> lock(mutex_);
  return resolveLocked(storedPath);
}

std::wstring Archive::resolveLocked(const std::wstring& storedPath) const {
  // A drive letter or a network path is complete as it stands; r\x.bin is placed under the index
  // folder. The length is tested first so that index 1 exists.
  if (storedPath.size() > 1 && (storedPath[1] == L':' || isUncPath(storedPath))) return storedPath;
  return indexFolder_ + L"\\" + storedPath;
}

// The hash must have been reserved by the caller, and every way out settles it. An empty result
// with last error 0 means skipped or already being stored; any other error means the copy failed.
std::wstring Archive::storeCopy(const std::wstring& sha256, const std::wstring& source, const std::wstring& destination,
                               const std::wstring& owner) {
  // The store's folders (processes\, files\) lie in the archive folder, whose total is limited.
  const std::wstring archiveFolder = folderOf(folder());
  // Read once and kept, because the amount given back later must equal the amount claimed even if
  // the source changes meanwhile.
  const std::uint64_t size = archiveSourceSize(source);
  if (!claimArchiveSpace(archiveFolder, size, fileNameOf(destination), owner)) {
    release(sha256);
    SetLastError(0);  // skipped, not failed: the skip was logged once for the run of them
    return std::wstring();
  }
  std::wstring copied;
  if (!copyFileHashed(source, destination, copied)) {
    // Saved before the cleanup calls can overwrite it. A zero is replaced below, since zero tells
    // the caller that the copy was skipped.
    DWORD error = GetLastError();
    release(sha256);
    returnArchiveSpace(archiveFolder, size, owner);
    SetLastError(error ? error : ERROR_WRITE_FAULT);
    return std::wstring();
  }
  std::wstring inUse = sha256;
  if (copied != sha256) {
    // The file changed after it was hashed: file the copy under what was really stored.
    release(sha256);
    // False means that the content is already stored or is being stored by another caller. The new
    // file and its room are given back, and the existing copy's path is returned, or an empty one
    // while that copy is still pending.
    if (!reserve(copied)) {
      DeleteFileW(destination.c_str());
      returnArchiveSpace(archiveFolder, size, owner);
      SetLastError(0);
      return copyOf(copied);
    }
    inUse = copied;
  }
  // Comes after the copy is complete, so the index does not name a file that is still being
  // written.
  appendIndex(inUse, destination);
  return destination;
}

bool copyFileHashed(const std::wstring& source, const std::wstring& destination, std::wstring& sha256) {
  // Shares everything, so that a program that is running or still being written can be copied too.
  Handle from(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!from) return false;
  // CREATE_NEW without following a link: a link planted at the name makes the create fail instead
  // of writing wherever it points.
  Handle to(CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!to) return false;
  bool ok = copyFileData(from.get(), to.get(), std::numeric_limits<std::uint64_t>::max());
  if (ok) {
    // Hashes the destination through the handle that wrote it, so the result describes the stored
    // bytes and not the source, which may change. The file is opened without sharing, which keeps
    // other writers out until then.
    FileHashes hashes = hashFile(to.get());
    ok = hashes.valid;
    if (ok) sha256 = hashes.sha256;
  }
  if (ok) return true;
  // Both handles are closed before the delete, which would fail while the unshared destination is
  // open. The first error is kept for the caller.
  DWORD error = GetLastError();
  to.reset();
  from.reset();
  DeleteFileW(destination.c_str());
  SetLastError(error);
  return false;
}

std::wstring uniqueFileName(const std::wstring& folder, const std::wstring& name) {
  const std::wstring first = folder + L"\\" + name;
  // The name is free just at this moment. copyFileHashed creates the file with CREATE_NEW, so a
  // name taken in between makes the copy fail instead of overwriting.
  if (GetFileAttributesW(first.c_str()) == INVALID_FILE_ATTRIBUTES) return first;
  size_t dot = name.rfind(L'.');
  std::wstring base = name, extension;
  // A leading dot does not start an extension: "a.bin" becomes "a (2).bin", then "a (3).bin",
  // while ".bin" becomes ".bin (2)".
  if (dot != std::wstring::npos && dot != 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (unsigned n = 2;; ++n) {
    std::wstring candidate = folder + L"\\" + base + L" (" + std::to_wstring(n) + L")" + extension;
    if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) return candidate;
  }
}

std::wstring safeFileName(const std::wstring& text) {
  std::wstring name = text;
  for (wchar_t& c : name) {
    // Control characters are tested first, because wcschr would also find a null character, at the
    // end of its list.
    if (c < 32 || wcschr(L"\"\\/:*?<>|", c)) c = L'_';
  }
  // Windows drops trailing dots and spaces from names, so they are cut here: "x:y?. " becomes
  // "x_y_".
  size_t keep = name.find_last_not_of(L". ");
  name.resize(keep == std::wstring::npos ? 0 : keep + 1);
  if (name.size() > 200) {
    size_t dot = name.rfind(L'.');
    size_t suffix = dot == std::wstring::npos ? 0 : name.size() - dot;
    // An extension of up to 16 characters, dot included, survives the cut: a name of 250
    // characters ending in ".exe" keeps its first 196 and the ".exe". A longer one is treated as
    // ordinary text.
    if (dot != std::wstring::npos && suffix <= 16) {
      name = name.substr(0, 200 - suffix) + name.substr(dot);
    } else {
      name.resize(200);
    }
  }
  return name.empty() ? L"unknown" : name;
}

std::wstring fileTimeStamp(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME time{};
  // Gives fourteen digits of local time that sort by date, such as 20240305070809 for 5 March
  // 2024, 07:08:09. A time that cannot be converted gives empty text, which callers must expect.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time)) return std::wstring();
  wchar_t buffer[48];
  formatShort(buffer, L"%04u%02u%02u%02u%02u%02u", time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
              time.wSecond);
  return buffer;
}

namespace test_seams {

AttributeTagReader setArchiveAttributeTagReader(AttributeTagReader reader) {
  return attributeTagSeam().replace(std::move(reader));
}

// Replaces the whole protection step, including the test for a folder that is already protected.
FolderProtector setArchiveFolderProtector(FolderProtector protector) {
  return protectorSeam().replace(std::move(protector));
}

}  // namespace test_seams

}  // namespace corvantis
