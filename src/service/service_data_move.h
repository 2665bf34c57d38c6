// The one-time copy of a standalone user's data (settings, rules, backups, logs) from the per-user
// data folder into the service's folder, run by a connected window. settings.ini is copied last and
// only when every data file before it arrived: its presence in the target says the move is done,
// so a partial move is tried again in full at the next start. The source is never changed.
//
// The service folder lets only SYSTEM and Administrators write, so the copy succeeds only for an
// elevated window; an ordinary window gets access-denied failures and the move stays undone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pinned_folder.h"

namespace corvantis::service {

struct DataMoveResult {
  bool attempted = false;  // the source has settings.ini and the target has none
  bool complete = false;   // settings.ini was copied: the move is finished
  std::int32_t copied = 0; // items copied (each file, the backups folder and the logs folder count one)
};

// Copies the source's data into the target; failed items are appended to `errors`, one sentence
// fragment each. The data files are read through the source folder pinned without following links
// (`seam` replaces its file-system calls where a test needs a link), and a data file that is a link
// is refused: an elevated copy must not fetch what a link points at into the service's folder.
DataMoveResult migrateDataToServiceFolder(const std::wstring& source, const std::wstring& target,
                                          std::vector<std::wstring>& errors, const PinnedFolderSeam& seam = {});

// Copies the file to target + ".moving" and moves that over the target (replace, write-through);
// the ".moving" file is deleted on failure. False with the Windows error in `error`.
bool copyFileAtomically(const std::wstring& source, const std::wstring& target, unsigned long& error);

// Copies the folder tree: creates missing folders, copies each file atomically, leaves a target file
// of the same size alone and replaces any other, and carries on after a failure. Links are not
// followed and folders more than 32 levels down are left out. True when everything was copied;
// otherwise `firstFailure` names the first item that was not.
bool copyFolderTree(const std::wstring& source, const std::wstring& target, std::wstring& firstFailure);

}  // namespace corvantis::service
