// The archive of program copies: when archiving is on, a copy of every program the decision flags
// goes to processes\<run name>\ of the archive folder, once per content (indexed in
// processes\hashes.txt), named "<time>_<name>_<sha256 prefix>.bin" so that it cannot run. The file
// monitor keeps its copies beside them in files\. The store itself is in engine/archive_store.h;
// Archive's layout operations (processesFolder, moveRunFolders, excludedFolders, ...) live here.
#pragma once

#include <string>
#include <vector>

#include "core/pinned_folder.h"
#include "engine/archive_store.h"

namespace corvantis {

struct ProcessRow;
struct Settings;

// What the engine hands the archive call: its program-copy record, the run name fixed at its
// construction, and whether it runs as the service (store folders then get the protected access
// list).
struct ProgramArchive {
  Archive& record;
  std::wstring runName;
  bool protectFolders = false;
};

// Copies the flagged program into the archive when the settings ask for it and its folder is not
// excluded. Logs the copy or its failure; every reservation it makes is fulfilled or released.
void archiveProgram(ProgramArchive& archive, const Settings& settings, const ProcessRow& row);

// "<time>_<safe name cut to 80>_<first 12 of sha256>.bin".
std::wstring programCopyName(const std::wstring& timestamp, const std::wstring& rowName, const std::wstring& sha256);
// The Windows folder's WinSxS\ and servicing\, lower-cased; none when the Windows folder is unknown.
std::vector<std::wstring> windowsComponentFolders();
// The ".bin" files one level down in the processes folder's run folders. Links are neither
// followed nor listed.
std::vector<std::wstring> listProgramCopies(const std::wstring& processesFolder);
// Moves the older layout as Archive::moveRunFolders does; with `protectFolders` (the service) the
// processes folder and every run folder moved into it get the protected access list.
unsigned moveRunFolders(const std::wstring& archiveFolder, bool protectFolders);

// The entries of a listing that are run folders of the older layout: fourteen digits, folders, not
// links.
std::vector<std::wstring> runFolderNames(const std::vector<FolderEntry>& entries);
// The entries of a run folder's listing that are program copies: plain files (not links) ending
// in ".bin" (case ignored; a name that only begins with a dot has no extension).
std::vector<std::wstring> programCopyNames(const std::vector<FolderEntry>& entries);

}  // namespace corvantis
