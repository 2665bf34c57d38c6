// Taking over what the program left behind under its previous name, Halvenmoore: the per-user data
// folder (moved once, or copied when it is in use, resuming an unfinished copy through a marker
// file), the archive folder's name, the install folder under Program Files, the per-user registry
// key, and the test whether the old app still runs.
//
// Nothing here throws, logs or shows anything: the data-folder move runs while the data folder is
// chosen, before the log exists, so what it did comes back as a note for the start-up notes.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace corvantis {

// Notes made before the log is open; process entry writes them as the first log lines. Created on
// first use and kept until the process ends. Appended and read on the thread that starts the
// process.
class StartupNotes {
 public:
  static std::vector<std::wstring>& list();
};

namespace migrate {

// The old folder's name in the parent of the new data folder.
inline constexpr wchar_t kOldDataFolderName[] = L"Halvenmoore";
// In the new data folder: a copy is under way, listing the key files still to copy.
inline constexpr wchar_t kMigratingMarker[] = L"migrating-from-halvenmoore";
// In the new data folder: the old folder was taken over; its presence alone counts.
inline constexpr wchar_t kMigratedMarker[] = L"migrated-from-halvenmoore";

// The data files a copy handles first, in this order; only these can be named in a marker.
const std::vector<std::wstring>& keyFileNames();

// Moves the old data folder into the new one exactly once: by a rename when the new folder is
// missing or empty, else by a copy that leaves the old folder in place and that the next call
// resumes while key files could not be read. Does nothing when the old folder is missing, the move
// is marked done, or the new folder already holds settings.ini or rules.tsv. The note says what
// was done; empty when nothing was done.
std::wstring moveDataFolder(const std::wstring& oldFolder, const std::wstring& newFolder);

// moveDataFolder with its note appended to StartupNotes::list when not empty. The data-folder
// choice's move hook (setDataFolderMove in core/paths.h) takes this function.
void moveDataFolderAtStart(const std::wstring& oldFolder, const std::wstring& newFolder);

// moveDataFolder of "Halvenmoore" beside the data folder into the data folder. Empty note without
// doing anything when the text is empty or the folder already holds settings.ini.
std::wstring moveSiblingDataFolder(const std::wstring& dataFolder);

// CopyFileW in up to three attempts, 100 ms apart, while the file is locked or access is denied.
// Without `overwrite` an existing target counts as copied.
bool copyFileRetrying(const std::wstring& source, const std::wstring& target, bool overwrite);

// Copies the source folder's files and subfolders into the target without overwriting anything.
// Links are not followed, folders deeper than 32 levels are left out, and every file that cannot
// be copied adds one to `failures`.
void copyTree(const std::wstring& source, const std::wstring& target, int& failures, int depth);

// The key file names listed in a marker (one per line, trimmed, exact case), in the file's order;
// empty when the file cannot be read.
std::vector<std::wstring> readMarker(const std::wstring& markerPath);
// Writes the names, one per CRLF line, replacing the file; true when written.
bool writeMarker(const std::wstring& markerPath, const std::vector<std::wstring>& names);

// An archive folder named "Halvenmoore Archive" becomes "Corvantis Archive" beside it (renamed on
// disk when only the old one exists). Returns the folder to use from now on, the given text itself
// when nothing changes; `note` is set only when a folder was renamed.
std::wstring renameArchiveFolder(const std::wstring& folder, std::wstring& note);

// Program Files joined with "Halvenmoore"; empty when the known folder cannot be read.
std::wstring oldInstallFolder();
// Deletes the old app's own files in its install folder and then the folder, trying `tries` times
// 2 s apart while they are in use. A folder that also holds other files stays. The note says what
// happened; empty when there was no folder.
std::wstring removeOldInstall(const std::wstring& folder, int tries);
// Deletes the files (not folders) matching the pattern in the folder, read-only ones included;
// false when one of them could not be deleted. True when nothing matches.
bool deleteMatchingFiles(const std::wstring& folder, const std::wstring& pattern);

// A window of the old app's main window class exists.
bool oldAppRunning();
// Deletes HKEY_CURRENT_USER\Software\Halvenmoore with everything in it; true when it is gone
// (also when it was never there).
bool deleteOldRegistryKey();

namespace test_seams {
// Tests only: rewrites the attributes copyTree sees for each entry (full path, listed attributes),
// since Wine cannot make junctions. Empty gives the listed attributes.
using EntryAttributes = std::function<DWORD(const std::wstring& path, DWORD attributes)>;
void setCopyTreeAttributes(EntryAttributes attributes);
}  // namespace test_seams

}  // namespace migrate
}  // namespace corvantis
