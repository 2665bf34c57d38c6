/*
 * Carries the user's data from the Halvenmoore folders to the Corvantis ones and clears away the
 * old program's files and registry key. moveDataFolder decides how: it stops at the finished
 * marker, tries a plain rename, and falls back to copyDataFolder, which lists the key files in a
 * marker, copies them and then lets copyTree add the rest. The marker files in the new folder are
 * the only memory between starts, so the order in which they are written, renamed and deleted
 * decides whether an interrupted copy is resumed. Archive renaming and removal of the old install
 * work independently of that.
 */
#include "host/migrate.h"

#include <windows.h>
#include <knownfolders.h>

#include <cwchar>
#include <mutex>
#include <utility>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

std::vector<std::wstring>& StartupNotes::list() {
  static std::vector<std::wstring> notes;
  return notes;
}

namespace migrate {
namespace {

// Counts all tries, so a locked file costs at most two waits, 200 ms in all.
constexpr int kCopyAttempts = 3;
constexpr DWORD kCopyRetryWaitMs = 100;
constexpr int kMaxCopyDepth = 32;
constexpr int kMarkerWriteRetries = 5;
constexpr DWORD kInstallRetryWaitMs = 2000;

constexpr wchar_t kOldArchiveName[] = L"Halvenmoore Archive";
constexpr wchar_t kNewArchiveName[] = L"Corvantis Archive";
constexpr wchar_t kOldAppFile[] = L"Halvenmoore.exe";
constexpr wchar_t kOldUninstallerPattern[] = L"unins000.*";
constexpr wchar_t kOldUpdateFolder[] = L"update";
constexpr wchar_t kOldWindowClass[] = L"Halvenmoore.Main";
constexpr wchar_t kOldRegistryKey[] = L"Software\\Halvenmoore";

// Guards entryAttributesSeam; whoever calls that function must hold this lock.
std::mutex& seamMutex() {
  static std::mutex m;
  return m;
}
test_seams::EntryAttributes& entryAttributesSeam() {
  static test_seams::EntryAttributes seam;
  return seam;
}

// A path whose attributes cannot be read, for whatever reason, counts as missing.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDotEntry(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

bool isEmptyDirectory(const std::wstring& folder) {
  if (!isDirectory(folder)) return false;
  WIN32_FIND_DATAW entry;
  FindHandle find(FindFirstFileW(childPath(folder, L"*").c_str(), &entry));
  // A folder that cannot be listed is reported as not empty, so the caller does not try to remove
  // it.
  if (!find) return false;
  do {
    if (!isDotEntry(entry.cFileName)) return false;
  } while (FindNextFileW(find.get(), &entry));
  return true;
}

// These errors can pass by themselves: Windows also reports access denied for a file that is
// waiting to be deleted. Any other error ends the tries at once.
bool isRetriedCopyError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

std::wstring joined(const std::vector<std::wstring>& names, const wchar_t* separator) {
  std::wstring text;
  for (const std::wstring& name : names) {
    if (!text.empty()) text += separator;
    text += name;
  }
  return text;
}

// Copying a folder into itself or into a folder inside it would nest copies until the depth limit.
bool foldersOverlap(const std::wstring& a, const std::wstring& b) { return pathIsWithin(a, b) || pathIsWithin(b, a); }

// The copy half of the move: the old folder stays, the marker in the new folder keeps what is left.
std::wstring copyDataFolder(const std::wstring& oldFolder, const std::wstring& newFolder, bool resuming) {
  const std::wstring migrating = childPath(newFolder, kMigratingMarker);
  createFolders(newFolder);

  std::vector<std::wstring> toCopy;
  if (resuming) {
    toCopy = migrate::readMarker(migrating);
  } else {
    for (const std::wstring& name : migrate::keyFileNames()) {
      if (exists(childPath(oldFolder, name))) toCopy.push_back(name);
    }
    // Written before any file is copied, so that an interrupted copy is resumed at the next start.
    migrate::writeMarker(migrating, toCopy);
  }

  std::vector<std::wstring> failed;
  for (const std::wstring& name : toCopy) {
    const std::wstring source = childPath(oldFolder, name);
    // A listed file that has since vanished from the old folder is skipped; counted as failed, it
    // would keep the move unfinished for good.
    if (!exists(source)) continue;
    // Only a resumed copy overwrites, because the target may be the torn remains of the
    // interrupted one. On the first run a file already in the new folder is kept.
    if (!migrate::copyFileRetrying(source, childPath(newFolder, name), resuming)) failed.push_back(name);
  }

  // copyTree tries failed key files once more and counts them again; its count is shown only when
  // no key file failed, so nothing is counted twice.
  int otherFailures = 0;
  migrate::copyTree(oldFolder, newFolder, otherFailures, 0);

  if (!failed.empty()) {
    // Shrinks the list to what is still missing. If settings.ini and rules.tsv were listed and
    // only rules.tsv stayed locked, the next start overwrites rules.tsv alone and leaves
    // settings.ini, which may have changed by then, as it is.
    migrate::writeMarker(migrating, failed);
    return L"Could not copy every file from " + oldFolder + L" to " + newFolder + L": " + joined(failed, L", ") +
           L" could not be read and will be copied at the next start.";
  }

  const std::wstring migrated = childPath(newFolder, kMigratedMarker);
  // The rename turns the unfinished marker into the finished one in a single step. If it fails,
  // the finished marker is written separately before the old one is deleted, so a crash in between
  // leaves at least one of them.
  if (!MoveFileExW(migrating.c_str(), migrated.c_str(), MOVEFILE_REPLACE_EXISTING)) migrate::writeMarker(migrated, {});
  DeleteFileW(migrating.c_str());

  std::wstring note = L"Copied the data folder from " + oldFolder + L" (the app's old name) to " + newFolder +
                      L"; the old folder was in use and stays.";
  if (otherFailures >= 1) {
    note += L" " + std::to_wstring(otherFailures) + L" other file(s) in it could not be read and were left out.";
  }
  return note;
}

bool deleteOneFile(const std::wstring& path) {
  // DeleteFileW refuses a read-only file, so the attributes are reset first.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace

const std::vector<std::wstring>& keyFileNames() {
  static const std::vector<std::wstring> names = {L"settings.ini", L"rules.tsv", L"knowngood.txt", L"vt_cache.tsv"};
  return names;
}

std::wstring moveDataFolder(const std::wstring& oldFolder, const std::wstring& newFolder) {
  if (oldFolder.empty() || newFolder.empty() || !isDirectory(oldFolder)) return {};
  if (foldersOverlap(oldFolder, newFolder)) return {};
  // Tested before the unfinished marker, so a leftover one cannot restart a move that is done.
  if (exists(childPath(newFolder, kMigratedMarker))) return {};
  const bool resuming = exists(childPath(newFolder, kMigratingMarker));
  if (!resuming) {
    // The new product already has data of its own: the old folder is left alone for good.
    if (exists(childPath(newFolder, L"settings.ini")) || exists(childPath(newFolder, L"rules.tsv"))) return {};

    // MoveFileExW cannot replace an existing folder, so an empty new one has to go first.
    // RemoveDirectoryW itself refuses a folder that holds anything, even a file added since the
    // test.
    if (isEmptyDirectory(newFolder)) RemoveDirectoryW(newFolder.c_str());
    // A folder rename happens as a whole or not at all, so no unfinished marker is needed on this
    // path.
    if (!exists(newFolder) && MoveFileExW(oldFolder.c_str(), newFolder.c_str(), 0)) {
      // Keeps a later call from taking over an old folder that turns up again, for example after
      // the old app was started once more.
      writeMarker(childPath(newFolder, kMigratedMarker), {});
      return L"Moved the data folder from " + oldFolder + L" (the app's old name) to " + newFolder + L".";
    }
    // The rename failed (a file in the old folder is open, another volume) or the new folder holds
    // something already: copy instead.
  }
  return copyDataFolder(oldFolder, newFolder, resuming);
}

void moveDataFolderAtStart(const std::wstring& oldFolder, const std::wstring& newFolder) {
  std::wstring note = moveDataFolder(oldFolder, newFolder);
  if (!note.empty()) StartupNotes::list().push_back(std::move(note));
}

std::wstring moveSiblingDataFolder(const std::wstring& dataFolder) {
  if (dataFolder.empty() || exists(childPath(dataFolder, L"settings.ini"))) return {};
  const std::wstring folder = stripTrailingSlashes(dataFolder);
  const std::wstring parent = folderOf(folder);
  if (parent.empty()) return {};
  return moveDataFolder(childPath(parent, kOldDataFolderName), folder);
}

bool copyFileRetrying(const std::wstring& source, const std::wstring& target, bool overwrite) {
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    if (attempt > 0) Sleep(kCopyRetryWaitMs);
    // The last argument of CopyFileW means "fail if it exists", the reverse of `overwrite`. A file
    // locked for 150 ms fails at 0 and 100 ms and is copied on the third try, at about 200 ms.
    if (CopyFileW(source.c_str(), target.c_str(), overwrite ? FALSE : TRUE)) return true;
    // Read at once, before another call can change the thread's last error.
    const DWORD error = GetLastError();
    if (!overwrite && error == ERROR_FILE_EXISTS) return true;
    if (!isRetriedCopyError(error)) return false;
  }
  return false;
}

void copyTree(const std::wstring& source, const std::wstring& target, int& failures, int depth) {
  WIN32_FIND_DATAW entry;
  FindHandle find(FindFirstFileW(childPath(source, L"*").c_str(), &entry));
  if (!find) return;
  // The result is not needed: the folder usually exists already, and if it could not be created,
  // each file copied into it fails and is counted.
  CreateDirectoryW(target.c_str(), nullptr);
  // The hook is copied under the lock and called outside it. Holding the lock through the loop
  // would deadlock, since the recursive call takes the same non-recursive mutex.
  test_seams::EntryAttributes seam;
  {
    std::lock_guard<std::mutex> lock(seamMutex());
    seam = entryAttributesSeam();
  }
  do {
    if (isDotEntry(entry.cFileName)) continue;
    const std::wstring from = childPath(source, entry.cFileName);
    const DWORD attributes = seam ? seam(from, entry.dwFileAttributes) : entry.dwFileAttributes;
    // A junction or link leads somewhere else; what it points at is not part of the data folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::wstring to = childPath(target, entry.cFileName);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The first call passes depth 0, so files in a folder at depth 32 are still copied while its
      // subfolders are not.
      if (depth < kMaxCopyDepth) copyTree(from, to, failures, depth + 1);
    } else if (!copyFileRetrying(from, to, false)) {
      ++failures;
    }
  } while (FindNextFileW(find.get(), &entry));
}

std::vector<std::wstring> readMarker(const std::wstring& markerPath) {
  std::vector<std::wstring> names;
  std::string bytes;
  if (readWholeFile(markerPath, bytes) != 0) return names;
  for (const std::wstring& line : split(fromUtf8(bytes), L'\n')) {
    // Splitting at the line feed leaves the carriage return of each CRLF on the name; trimming
    // takes it off.
    const std::wstring name = trim(line);
    // Only known key names are accepted, so a damaged or edited marker cannot send the copy to
    // another path. The empty piece after the last line matches none and drops out.
    for (const std::wstring& key : keyFileNames()) {
      if (name == key) {
        names.push_back(key);
        break;
      }
    }
  }
  return names;
}

bool writeMarker(const std::wstring& markerPath, const std::vector<std::wstring>& names) {
  std::string bytes;
  // An empty list gives an empty file, which is enough for the finished marker because only its
  // presence is tested.
  for (const std::wstring& name : names) bytes += toUtf8(name) + "\r\n";
  return writeFileReplacing(markerPath, bytes, kMarkerWriteRetries) == 0;
}

std::wstring renameArchiveFolder(const std::wstring& folder, std::wstring& note) {
  const std::wstring oldFolder = stripTrailingSlashes(folder);
  if (!equalsNoCase(fileNameOf(oldFolder), kOldArchiveName)) return folder;
  const std::wstring parent = folderOf(oldFolder);
  if (parent.empty()) return folder;
  const std::wstring newFolder = childPath(parent, kNewArchiveName);
  // When both folders exist the old one stays in use, since nothing here merges them.
  if (exists(newFolder)) return folder;
  // Neither folder exists yet: only the path changes, and `note` stays untouched because nothing
  // was renamed on disk.
  if (!exists(oldFolder)) return newFolder;
  // If the rename fails, the old path is returned, so the files in it are still found.
  if (!MoveFileExW(oldFolder.c_str(), newFolder.c_str(), 0)) return folder;
  note = L"Renamed the archive folder " + oldFolder + L" to " + newFolder + L".";
  return newFolder;
}

std::wstring oldInstallFolder() {
  const std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
  if (programFiles.empty()) return {};
  return childPath(programFiles, kOldDataFolderName);
}

std::wstring removeOldInstall(const std::wstring& folder, int tries) {
  if (folder.empty()) return {};
  const std::wstring updateFolder = childPath(folder, kOldUpdateFolder);
  // Blocks the caller for up to 2 s between tries, so 3 tries can take a little over 4 s. With
  // `tries` at 0 nothing is deleted and only the final test runs.
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!isDirectory(folder)) return {};
    if (attempt > 0) Sleep(kInstallRetryWaitMs);
    // The program file goes first: while the old app runs it stays locked and nothing else is touched.
    if (!deleteMatchingFiles(folder, kOldAppFile)) continue;
    // Both deletions run before either result is looked at, so one locked file does not keep the
    // others from being removed in this round.
    const bool updateCleared = deleteMatchingFiles(updateFolder, L"*");
    const bool uninstallerCleared = deleteMatchingFiles(folder, kOldUninstallerPattern);
    if (!updateCleared || !uninstallerCleared) continue;
    // RemoveDirectoryW removes only empty folders. That is what protects files the old app did not
    // put there; the test of the folder afterwards tells which note applies.
    RemoveDirectoryW(updateFolder.c_str());
    RemoveDirectoryW(folder.c_str());
    if (!exists(folder)) return L"Removed the old install folder " + folder + L".";
    return L"Left " + folder + L" in place: it holds files that are not the old app's.";
  }
  if (isDirectory(folder)) return L"The old install folder " + folder + L" is still in use; the next start removes it.";
  return {};
}

bool deleteMatchingFiles(const std::wstring& folder, const std::wstring& pattern) {
  WIN32_FIND_DATAW entry;
  FindHandle find(FindFirstFileW(childPath(folder, pattern).c_str(), &entry));
  // Covers a missing folder too, so an absent update folder, or a program file deleted in an
  // earlier round, does not hold removeOldInstall up.
  if (!find) return true;
  bool allDeleted = true;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // Goes on after a failure, so as much as possible is gone before the next try.
    if (!deleteOneFile(childPath(folder, entry.cFileName))) allDeleted = false;
  } while (FindNextFileW(find.get(), &entry));
  return allDeleted;
}

// FindWindowW sees only the caller's own desktop, so the old app in another user's session is not
// noticed.
bool oldAppRunning() { return FindWindowW(kOldWindowClass, nullptr) != nullptr; }

bool deleteOldRegistryKey() {
  // Given a subkey name, RegDeleteTreeW deletes that key itself as well as what is below it.
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, kOldRegistryKey);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

namespace test_seams {

void setCopyTreeAttributes(EntryAttributes attributes) {
  std::lock_guard<std::mutex> lock(seamMutex());
  entryAttributesSeam() = std::move(attributes);
}

}  // namespace test_seams

}  // namespace migrate
}  // namespace corvantis
