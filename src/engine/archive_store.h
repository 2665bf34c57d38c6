// The archive store: copies of files kept in an index folder, each content once, recorded in the
// folder's hashes.txt (one "<sha256>\t<stored path>\n" line per copy; the last line of a hash wins).
// The engine keeps one record for program copies (processes\), the file monitor one for file copies
// (files\); the records are independent.
//
// The archive lies in a folder the user picks and the service works in it as SYSTEM, so nothing
// here follows a link: store folders are pinned (opened without following reparse points, held
// against renames) and, in the service, get the SYSTEM and Administrators access list; hashes.txt
// is opened without following a link and refused when it is one.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/pinned_folder.h"

namespace corvantis {

struct Settings;

struct Archive {
  // Paths of the copies a missing hashes.txt is rebuilt from.
  using CopyLister = std::function<std::vector<std::wstring>()>;

  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // --- The store ---

  // The index folder; empty until the first loadIndex.
  std::wstring folder() const;
  // Loads hashes.txt of the index folder, once per folder (another folder replaces the index).
  // Only a hashes.txt that does not exist is rebuilt from the lister's copies; one that exists but
  // cannot be read (in use, access denied, a link) leaves the index empty and the file untouched.
  void loadIndex(const std::wstring& indexFolder, const CopyLister& lister);
  // True when the caller is to make the copy of this content; the reservation is then recorded.
  bool reserve(const std::wstring& sha256);
  // Drops a reservation that was not fulfilled; a recorded copy stays.
  void release(const std::wstring& sha256);
  // Records the copy in memory and appends its line to hashes.txt (a failed append is silent).
  void appendIndex(const std::wstring& sha256, const std::wstring& copyPath);
  // Full path of the recorded copy when that file exists, else empty.
  std::wstring copyOf(const std::wstring& sha256) const;
  // A stored path made full (relative paths are joined to the index folder).
  std::wstring resolve(const std::wstring& storedPath) const;
  // Copies source to destination (already reserved) with verification and records or releases it;
  // the copy counts in the share of `owner` (archiveOwnerOf). The path of the copy that holds the
  // content, or empty with the thread's last error set (0 when the archive had no room for it:
  // archive_space.h).
  std::wstring storeCopy(const std::wstring& sha256, const std::wstring& source, const std::wstring& destination,
                         const std::wstring& owner);

  // --- The archive folder's layout (archive.cpp) ---

  static std::wstring processesFolder(const std::wstring& archiveFolder);
  static std::wstring filesFolder(const std::wstring& archiveFolder);
  // Moves run folders and a hashes.txt of the older layout into processes\; the run folders moved.
  static unsigned moveRunFolders(const std::wstring& archiveFolder);
  // [Files] NotArchived, the program's own folder and the Windows component folders.
  static std::vector<std::wstring> excludedFolders(const Settings& settings);
  // Trimmed, lower-cased, with a final "\"; empty texts dropped.
  static std::vector<std::wstring> normaliseFolders(const std::vector<std::wstring>& folders);
  // The lower-case path lies in one of the folders ("*" matches any run, "\" included).
  static bool isExcluded(const std::vector<std::wstring>& folders, const std::wstring& lowerPath);

 private:
  std::wstring resolveLocked(const std::wstring& storedPath) const;
  bool copyExistsLocked(const std::wstring& storedPath) const;

  mutable std::mutex mutex_;  // held for the whole of every store operation; never around a copy
  std::wstring indexFolder_;
  std::map<std::wstring, std::wstring> index_;  // SHA-256 -> stored path; empty path: a reservation
};

// Copies with read sharing on the source and no sharing on a newly created destination (never
// through a link at its name), in 1 MiB blocks, then hashes what was written. On failure the
// destination is deleted and the thread's last error tells why.
bool copyFileHashed(const std::wstring& source, const std::wstring& destination, std::wstring& sha256);
// folder\name, or folder\base (n)ext for the first n from 2 that is free.
std::wstring uniqueFileName(const std::wstring& folder, const std::wstring& name);
// Control characters, quotes and \ / : * ? < > | become "_"; trailing dots and blanks go; longer
// than 200 characters is cut keeping a short extension; "unknown" when nothing is left.
std::wstring safeFileName(const std::wstring& text);
// A UTC FILETIME as local time in fourteen digits.
std::wstring fileTimeStamp(const FILETIME& utc);

// A store folder (processes\, files\, a run folder), created with its parents when missing and
// pinned without following links; with `protect` (the service) it gets the protected SYSTEM and
// Administrators access list, which its children inherit. False with a full-sentence reason when
// the folder is a link, cannot be opened or cannot be protected.
bool openStoreFolder(const std::wstring& folder, bool protect, PinnedFolder& pinned, std::wstring& reason);
// PinnedFolder::open through the store's attribute query (see test_seams below).
FolderProblem pinArchiveFolder(PinnedFolder& pinned, const std::wstring& folder, DWORD extraAccess);

// Opens an existing or new file without following a link at its name; refuses (ERROR_CANT_ACCESS_FILE)
// a file that is a reparse point. INVALID_HANDLE_VALUE on failure.
HANDLE openFileNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition);
// Reads a whole file opened as openFileNoLink does; false with the error on failure.
bool readFileNoLink(const std::wstring& path, std::string& bytes, DWORD& error);
// Something exists at the path (file or folder) and is a reparse point (a link, junction or mount).
bool isReparsePointAt(const std::wstring& path);

namespace test_seams {
// Tests only: replaces the reading of a handle's attribute tag (Wine makes no links), used by the
// store's file opens and its pinned folders. An empty function restores the real call.
using AttributeTagReader = std::function<bool(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info)>;
AttributeTagReader setArchiveAttributeTagReader(AttributeTagReader reader);
// Tests only: replaces the protection of a store folder handle (Wine keeps no owners).
using FolderProtector = std::function<bool(HANDLE folder)>;
FolderProtector setArchiveFolderProtector(FolderProtector protector);
}  // namespace test_seams

}  // namespace corvantis
