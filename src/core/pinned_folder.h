// A pinned folder: a folder handle opened without following links and without delete sharing, so
// the folder cannot be moved, removed or swapped while it is held. Its children are opened only by
// a plain name and only when they turn out to be exactly where they were expected.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"

// openFile's refusal of a folder; missing from the cross toolchain's headers.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace corvantis {

// Result of PinnedFolder::open.
enum class FolderProblem : int {
  none = 0,        // open and pinned
  missing = 1,     // not found, path not found, invalid name
  notAFolder = 2,  // the path names a file
  link = 3,        // a junction or directory symbolic link (a name-surrogate reparse point)
  failed = 4,      // any other failure; lastError holds the error
};

// One element of a folder listing.
struct FolderEntry {
  std::wstring name;
  std::uint32_t attributes = 0;  // Windows file attributes
};

// The two file-system calls a pinned folder makes, replaceable where the platform cannot make the
// case (Wine creates no links and no folders without read-security rights). Empty members mean
// the real calls.
struct PinnedFolderSeam {
  // CreateFileW(path, access, share, nullptr, disposition, flagsAndAttributes, nullptr).
  std::function<HANDLE(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags)> createFile;
  // GetFileInformationByHandleEx(handle, FileAttributeTagInfo, ...).
  std::function<bool(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info)> attributeTag;
};

// Used by one thread at a time. Owns its handle.
struct PinnedFolder {
  Handle handle;             // the open folder; empty when closed
  std::wstring path;         // the folder's final path for the open handle (not the text given to open)
  std::uint32_t lastError = 0;  // error of the last failed open; not cleared by a later open
  bool canList = false;      // opened with the right to list the folder
  PinnedFolderSeam seam;

  // Closes what was open and pins the path. `extraAccess` is added to every access mask tried:
  // FILE_LIST_DIRECTORY (listing required), WRITE_DAC and WRITE_OWNER (to be protected), or 0.
  FolderProblem open(const std::wstring& folder, DWORD extraAccess);
  void close();
  bool isOpen() const { return handle.valid(); }

  // Opens or creates the direct child `name` (no "\", "/" or ":"). True with the handle in `file`;
  // false with `file` empty and the reason in the thread's last error: ERROR_INVALID_NAME,
  // ERROR_DIRECTORY_NOT_SUPPORTED (a folder), ERROR_CANT_ACCESS_FILE (a link),
  // ERROR_CANT_RESOLVE_FILENAME (the file opened is not the one named: a short name, another
  // spelling, a trailing dot; a file this call created for it is deleted again), or the open's own.
  bool openFile(const std::wstring& name, DWORD access, DWORD share, DWORD disposition, Handle& file) const;

 private:
  HANDLE create(const std::wstring& target, DWORD access, DWORD share, DWORD disposition, DWORD flags) const;
  bool readAttributeTag(HANDLE target, FILE_ATTRIBUTE_TAG_INFO& info) const;
};

// Lists a folder opened with the listing right, in the file system's order, without "." and "..".
// True when the whole folder was listed; on failure the entries gathered so far stay.
bool listFolderByHandle(HANDLE folder, std::vector<FolderEntry>& entries);

// The text a caller puts after a folder's name: "no longer exists", "is a file, not a folder", ...;
// empty for FolderProblem::none.
std::wstring folderProblemText(FolderProblem problem, DWORD error);

}  // namespace corvantis
