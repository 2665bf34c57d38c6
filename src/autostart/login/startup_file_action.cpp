// Files of the Startup folders: Windows' StartupApproved record switches them, Delete removes the
// file behind a file backup through a handle on a folder that follows no link.
#include "autostart/backup_store.h"
#include "autostart/cmdline/locations.h"
#include "autostart/login/login_actions.h"
#include "autostart/login/login_readers.h"
#include "autostart/userenv/user_files.h"
#include "core/protected_files.h"

namespace corvantis::autostart {

namespace {

constexpr wchar_t kStartupList[] = L"StartupFolder";

// The key is joined to a folder path, so it must be a single name: separators and ".." would leave
// the folder, a colon would name a drive or a file stream, and wildcards name no single file.
// Control characters, NUL among them, are refused as well.
bool isPlainFileName(const std::wstring& name) {
  if (name.empty() || name.size() > 255 || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c < 0x20 || std::wstring(L"\\/:*?\"<>|").find(c) != std::wstring::npos) return false;
  }
  return true;
}

std::wstring openFailureText(DWORD error, const std::wstring& path) {
  // A folder cannot be opened as a file at all: Windows says access denied.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The error code came in as a parameter, so the attribute query just made cannot overwrite it. A
  // folder now bearing the name means that the file itself is gone.
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return kEntryGone;
  }
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return kEntryGone;
    case ERROR_CANT_ACCESS_FILE:
      return L"The file is a link: Corvantis does not follow it.";
    case ERROR_CANT_RESOLVE_FILENAME:
      return L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.";
    default:
      return refusedText(error);
  }
}

// Checks, backs up and deletes through one open handle, so the file that was saved is the file
// that goes, even if the path changes meanwhile.
bool deleteStartupFile(const Entry& entry, const std::wstring& folder, bool forEachUser, std::wstring& message) {
  PinnedFolder pinned;
  // The common folder belongs to no user, so an empty SID is passed for it.
  if (!userenv::checkUserFileFolder(forEachUser ? entry.sid : L"", folder, 0, pinned, message)) return false;
  Handle file;
  // Delete sharing is left out, so nobody can rename or remove the file between its backup and its
  // deletion.
  if (!pinned.openFile(entry.key, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING, file)) {
    message = openFailureText(GetLastError(), childPath(pinned.path, entry.key));
    return false;
  }
  if (forEachUser) {
    // Another name of the same file may lie anywhere on the volume: backing up or deleting it for
    // the user would reach a file that is not theirs.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      message = refusedText(GetLastError());
      return false;
    }
    // An ordinary file has a count of 1, its own name in this folder.
    if (info.nNumberOfLinks > 1) {
      message = L"This file has more than one name (a hard link): Corvantis does not back it up or delete it for the "
                L"user.";
      return false;
    }
  }
  const std::wstring backupId =
      AutorunBackupStore::saveFile(entry, childPath(pinned.path, entry.key), file.get(), message);
  // An empty id means that no backup was stored. The file must then stay, and saveFile has been
  // given message for the reason.
  if (backupId.empty()) return false;
  if (!markForDeletion(file.get())) {
    // Taken before the handle is closed and the backup discarded, as either call could replace the
    // thread's last error.
    const DWORD error = GetLastError();
    file.reset();
    // The file is still in place, so its backup would offer to restore something that was never
    // deleted.
    AutorunBackupStore::discard(backupId);
    message = refusedText(error);
    return false;
  }
  // A file marked for deletion disappears when its last handle closes, so the handle is let go
  // before the approval record is removed.
  file.reset();
  // Otherwise a new file of the same name would take over the old switch and could appear as
  // disabled in scanStartupFolder.
  approvedPlace(forEachUser, kStartupList, entry.sid).deleteValue(entry.key);
  return true;
}

}  // namespace

bool startupFolderAction(const Entry& entry, bool forEachUser, Action action, std::wstring& message) {
  const std::wstring folder = forEachUser ? userStartupFolder(entry.sid) : commonStartupFolder();
  return startupFileAction(entry, folder, forEachUser, action, message);
}

bool startupFileAction(const Entry& entry, const std::wstring& folder, bool forEachUser, Action action,
                       std::wstring& message) {
  // The name is checked before it is joined to the folder for the first time.
  if (!isPlainFileName(entry.key)) {
    message = kNameDoesNotFit;
    return false;
  }
  if (folder.empty()) {
    message = L"The Startup folder cannot be found.";
    return false;
  }
  // This test precedes the first file access, so neither action reaches out to another computer.
  if (cmdline::isRemotePath(folder)) {
    message = L"The Startup folder is on another computer: Corvantis does not open it.";
    return false;
  }
  // Delete leaves before the attribute check below, because it finds out through its own open
  // whether the file is there.
  if (action == Action::Delete) return deleteStartupFile(entry, folder, forEachUser, message);

  const DWORD attributes = GetFileAttributesW(childPath(folder, entry.key).c_str());
  // The scan lists no folders, so a folder of this name cannot be the entry.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    message = kEntryGone;
    return false;
  }
  const bool on = action == Action::Enable;
  const RegPlace approved = approvedPlace(forEachUser, kStartupList, entry.sid);
  // A file without a record is already on. Disable, in contrast, goes on to write a record.
  if (on && !approvalValueExists(approved.root, approved.subkey, approved.view, entry.key)) return true;
  return writeApprovalState(approved.root, approved.subkey, approved.view, entry.key, on, message);
}

}  // namespace corvantis::autostart
