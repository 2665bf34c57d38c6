// The checks made before the autostart kinds change a file on behalf of an entry (back up and
// delete a Startup-folder item, move a hijacking file aside, restore a backup) or list what a
// user's start folders hold: the folder must be local and the user's own (inside the user's
// profile or owned by the user), or, for a machine-wide entry, really be where its path says.
#pragma once

#include <windows.h>

#include <string>

#include "core/pinned_folder.h"

namespace corvantis::userenv {

enum class FolderVerdict {
  own = 0,     // inside the user's profile or owned by the user; without a user: where its path says
  notOwn = 1,  // local but not the user's own, leads elsewhere, not a folder, or cannot be opened
  remote = 2,  // on another computer
  missing = 3, // no folder path, or the folder does not exist
};

// The gate before a change. True leaves `pinned` open on the folder: the caller opens the file
// relative to it, so the folder cannot be swapped in between. False closes it and puts a full
// sentence for the user into `message`. Callers pass 0 as extraAccess.
bool checkUserFileFolder(const std::wstring& userSid, const std::wstring& folder, DWORD extraAccess,
                         PinnedFolder& pinned, std::wstring& message);
// The same judgement for listing, without a message and without keeping anything open.
FolderVerdict classifyUserFile(const std::wstring& userSid, const std::wstring& folder);
// The pinned folder lies in the user's profile or its handle is owned by the user.
bool isInProfileOrOwned(const std::wstring& userSid, const PinnedFolder& pinned);
// The final path of the user's profile folder (links followed); empty when it cannot be opened.
std::wstring openProfileFolder(const std::wstring& userSid);

}  // namespace corvantis::userenv
