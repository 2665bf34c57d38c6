// Where the program keeps its files, and how it compares paths.
//
// The data folder (settings, rules, journals, logs, backups) is chosen once per process. Every map
// and list of paths compares them through pathKey, which turns kernel NT device paths into
// drive-letter paths and folds case.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

// The data folder, chosen by resolveDataDir on the first call; later calls return the same text.
std::wstring dataDir();
// The service and its windows point the data folder at the service's folder with this; it takes
// effect only before the first dataDir.
void setDataDirOverride(const std::wstring& folder);
// The choice itself: the override, else CORVANTIS_DATA_DIR, else programDataDir when it holds
// something and is writable, else the roaming folder joined with "Corvantis". Creates the folder.
std::wstring resolveDataDir();
// True when CORVANTIS_DATA_DIR exists (even empty): a run with its own data folder, which leaves
// out the start-up steps of the installed program.
bool hasDataDirOverride();
// ProgramData\Corvantis, the service's data folder; empty when the known folder cannot be read.
std::wstring programDataDir();
// %APPDATA%\Corvantis; empty when the known folder cannot be read.
std::wstring roamingDataDir();
// False when the folder text is empty or not an existing folder. Otherwise true, with `empty` set
// when the folder lists no entry, and `writable` when a delete-on-close file can be created in it.
bool probeWritable(const std::wstring& folder, bool& empty, bool& writable);

// The one-time move of the previous product's data (old folder, new folder), run whenever the
// roaming folder is chosen, before that folder is created. Installed by process entry before the
// first dataDir; the function keeps its own notes. Empty by default.
using DataFolderMove = std::function<void(const std::wstring& oldFolder, const std::wstring& newFolder)>;
void setDataFolderMove(DataFolderMove move);

// Creates the folder and its missing parents ("\" or "/" separators); true when it exists
// afterwards. Callers that only need the folder to exist leave failures to later file operations.
bool createFolders(const std::wstring& folder);

// A known folder (SHGetKnownFolderPath without flags); empty on failure.
std::wstring knownFolder(const KNOWNFOLDERID& id);
// The folder of the program's own executable, without a final separator.
std::wstring moduleFolder();
// The part after the last "\" or "/"; the whole text when it holds neither.
std::wstring fileNameOf(const std::wstring& path);
// The part before the last "\" or "/"; empty when it holds neither.
std::wstring folderOf(const std::wstring& path);

// \??\C:\x gives C:\x, \SystemRoot\... the Windows folder, \Device\HarddiskVolumeN\... the drive
// letter of that volume, \Device\Mup\server\share and a mapped drive's redirector path a UNC path;
// anything else stays as it is.
std::wstring ntPathToDosPath(const std::wstring& path);
// The UNC path ("\\server\share\...") of a network redirector's device path: \Device\Mup\server\share,
// and a mapped drive's \Device\LanmanRedirector\;Q:0000000000012345\server\share (WebDavRedirector
// and RdpDr alike) or \Device\Mup\;LanmanRedirector\;Q:...\server\share (the components after the
// last one that begins with ";"). Empty for any other device, whatever its components, and for a
// path that names no share.
std::wstring redirectorUncPath(const std::wstring& path);
// The comparison key of a path: trimmed, NT path converted, outer quotes removed, "/" made "\",
// short names made long (only when the text holds "~"), lower-cased.
std::wstring pathKey(const std::wstring& path);

namespace test_seams {
// Tests only: forgets the resolved data folder and the override, so the next dataDir chooses again.
void resetDataDir();
// Tests only: the inputs of the data-folder choice, so every case can be reached in one process.
struct DataDirInputs {
  std::wstring override;       // the override text
  bool environmentSet = false; // CORVANTIS_DATA_DIR exists
  std::wstring environment;    // its value
  std::wstring machineFolder;  // programDataDir()
  std::wstring roamingFolder;  // the roaming known folder (without "Corvantis")
};
std::wstring resolveDataDir(const DataDirInputs& inputs);
// Tests only: how many times the device map was rebuilt from the drive list so far.
unsigned deviceMapRebuilds();
// Tests only: the tick count the device map's rebuild gap is measured with (null: GetTickCount64).
// Returns the previous clock.
std::uint64_t (*setDeviceMapClock(std::uint64_t (*clock)()))();
}  // namespace test_seams

}  // namespace corvantis
