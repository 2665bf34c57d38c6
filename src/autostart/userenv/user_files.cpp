/*
 * Decides whether a folder may be used on behalf of a user or of the machine. Both checks turn
 * away empty and remote path text, pin the folder, and then judge the final path of what was
 * pinned, not the text they were given. With a SID, the folder must lie in the profile or be owned
 * by the user; without one, the final path must equal the requested one. On success
 * checkUserFileFolder hands the pinned folder to its caller, while classifyUserFile closes it and
 * returns just a verdict.
 */
#include "autostart/userenv/user_files.h"

#include "autostart/analysis_platform.h"
#include "autostart/cmdline/locations.h"
#include "autostart/userenv/user_env.h"
#include "core/handle.h"
#include "core/protected_files.h"

namespace corvantis::userenv {

namespace {

const wchar_t kRemoteFolder[] = L"The folder is on another computer: Corvantis does not open it.";

// Opens a path following links, only to learn where it really is.
std::wstring finalPathFollowingLinks(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  // FILE_FLAG_OPEN_REPARSE_POINT is left out on purpose here: with it the handle would name the
  // link, not its target.
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::wstring();
  return finalPathOfHandle(file.get());
}

// Without a user the folder must be where its path says: no junction or link on the way.
bool isWhereItsPathSays(const PinnedFolder& pinned, const std::wstring& folder) {
  return pathsEqual(pinned.path, longPath(folder));
}

}  // namespace

bool checkUserFileFolder(const std::wstring& userSid, const std::wstring& folder, DWORD extraAccess,
                         PinnedFolder& pinned, std::wstring& message) {
  if (folder.empty()) {
    message = L"The folder of this file cannot be found.";
    return false;
  }
  // Judged from the text before the open, so a path that is plainly remote is not contacted. A
  // local path that ends on a share shows up later, in pinned.path.
  if (cmdline::isRemotePath(folder)) {
    message = kRemoteFolder;
    return false;
  }
  const FolderProblem problem = pinned.open(folder, extraAccess);
  if (problem != FolderProblem::none) {
    message = L"The folder " + folder + L" " + folderProblemText(problem, pinned.lastError) + L".";
    pinned.close();
    return false;
  }
  bool passed = false;
  if (pinned.path.empty()) {
    message = L"Windows does not tell where the folder " + folder + L" really is: nothing was changed.";
  } else if (isUncPath(pinned.path)) {
    message = kRemoteFolder;
  } else if (!userSid.empty()) {
    passed = isInProfileOrOwned(userSid, pinned);
    if (!passed) {
      message = L"The folder " + pinned.path + L" is neither in " + accountName(userSid) +
                L"'s profile nor owned by that user: Corvantis does not change files there for them.";
    }
  } else {
    passed = isWhereItsPathSays(pinned, folder);
    if (!passed) message = L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.";
  }
  if (!passed) pinned.close();
  return passed;
}

FolderVerdict classifyUserFile(const std::wstring& userSid, const std::wstring& folder) {
  if (folder.empty()) return FolderVerdict::missing;
  if (cmdline::isRemotePath(folder)) return FolderVerdict::remote;
  PinnedFolder pinned;
  const FolderProblem problem = pinned.open(folder, 0);
  // The verdict for whatever the branches below do not name, such as a folder that exists but
  // cannot be opened.
  FolderVerdict verdict = FolderVerdict::notOwn;
  if (problem == FolderProblem::none) {
    if (isUncPath(pinned.path)) {
      verdict = FolderVerdict::remote;
    } else if (!userSid.empty()) {
      verdict = isInProfileOrOwned(userSid, pinned) ? FolderVerdict::own : FolderVerdict::notOwn;
    } else {
      verdict = isWhereItsPathSays(pinned, folder) ? FolderVerdict::own : FolderVerdict::notOwn;
    }
  } else if (problem == FolderProblem::missing) {
    verdict = FolderVerdict::missing;
  } else if (problem == FolderProblem::link) {
    // The pinned open stopped at the link, so a second open follows it, just to tell a target on a
    // share from a local one.
    verdict = isUncPath(finalPathFollowingLinks(folder)) ? FolderVerdict::remote : FolderVerdict::notOwn;
  }
  pinned.close();
  return verdict;
}

bool isInProfileOrOwned(const std::wstring& userSid, const PinnedFolder& pinned) {
  if (pinned.path.empty() || isUncPath(pinned.path)) return false;
  const std::wstring profile = openProfileFolder(userSid);
  // The profile's path is resolved as well, so both sides are final paths and a profile reached
  // through a junction still matches. Ownership is the second chance, for example for the user's
  // folder on another drive.
  if (!profile.empty() && pathIsWithin(pinned.path, profile)) return true;
  return pinned.handle.valid() && autostart::analysisPlatform().handleOwnedBy(pinned.handle.get(), userSid);
}

std::wstring openProfileFolder(const std::wstring& userSid) {
  const std::wstring profile = profileFolder(userSid);
  if (profile.empty() || cmdline::isRemotePath(profile)) return std::wstring();
  return finalPathFollowingLinks(profile);
}

}  // namespace corvantis::userenv
