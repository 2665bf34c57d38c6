// The service's data folder (ProgramData\Corvantis) made safe before the service uses it: nothing
// may stand in its place (a file, a junction, a directory link), its owner must be SYSTEM or
// Administrators, and nobody else may change anything in it. SYSTEM and Administrators get full
// access; ordinary users may only read (a connected window re-reads the rules and settings the
// service announces, and sends its own changes as pipe requests). A folder that cannot be made safe
// is refused, and nothing in it is used, not even the frozen-process journal.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/pinned_folder.h"

namespace corvantis::service {

// Results of prepareDataFolder.
inline constexpr int kFolderFine = 0;     // usable as it is (or taken over and protected)
inline constexpr int kFolderRefused = 1;  // cannot be made safe: must not be used
inline constexpr int kFolderMadeNew = 2;  // made new in place of a link or a file: still to be protected

// The folder's access list: SYSTEM and Administrators full access, users read and execute, all
// inherited by subfolders and files, nothing inherited from above.
inline constexpr wchar_t kDataFolderSddl[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The calls the folder check makes that the platform may not be able to make real (Wine keeps no
// owners and makes no links). Empty members mean the real calls.
struct DataFolderOps {
  std::function<bool()> elevated;                      // isElevated
  std::function<bool(HANDLE folder)> ownerAccepted;    // ownerIsSystemOrAdmins
  std::function<bool(HANDLE folder)> aclProtected;     // aclIsProtected
  std::function<bool(HANDLE folder)> protect;          // protectDataFolderHandle
  PinnedFolderSeam pinned;                             // the pinned folder's file-system calls (items
                                                       // inside too: their reparse tags)
  // CreateDirectoryW(path, attributes): the folder is made with its access list in the same call.
  std::function<bool(const std::wstring& path, SECURITY_ATTRIBUTES* attributes)> createFolder;
  // Makes Administrators the owner of an item inside a folder taken over (a handle opened with
  // WRITE_OWNER); the real call needs the take-ownership privilege, enabled for the call.
  std::function<bool(HANDLE item)> ownItem;
};

// What the service start learns from the folder check.
struct DataFolderCheck {
  bool usable = false;  // the folder may be used; when false, nothing in it is read or resumed
};

// Makes the folder safe (see prepareDataFolder), creating it with its parents when missing and
// applying the folder's access list to a folder made new. True when the folder may be used.
bool secureDataFolder(const std::wstring& folder);
bool secureDataFolder(const std::wstring& folder, const DataFolderOps& ops);

// secureDataFolder as the record the service start keeps.
DataFolderCheck checkDataFolder(const std::wstring& folder, const DataFolderOps& ops = {});

// One of kFolderFine, kFolderRefused, kFolderMadeNew. Not elevated: changes nothing and accepts only
// an existing folder that is no link. Elevated: takes away a link or file in the folder's place,
// takes over a folder of any other owner, and takes write access away from anybody but SYSTEM and
// Administrators. Writes its own warning lines.
int prepareDataFolder(const std::wstring& folder, const DataFolderOps& ops = {});

// Gives every item inside the folder (through its handle) Administrators as owner and only what it
// inherits from the folder; links inside are deleted themselves (never followed: whoever planted
// them chose where they lead). Folders deeper than 16 levels below are not entered. Every item that
// could not be listed, opened, reset or deleted adds one to `failures`.
void resetItemsInside(HANDLE folder, const std::wstring& folderPath, int depth, int& failures,
                      const DataFolderOps& ops = {});

// Administrators as owner and the folder's access list, through a handle opened with READ_CONTROL,
// WRITE_DAC and WRITE_OWNER. True only when afterwards the owner is SYSTEM or Administrators and no
// other entry allows writing.
bool protectDataFolderHandle(HANDLE folder);

// The message the service start and the administrative commands show when the folder was refused.
std::wstring dataFolderRefusedMessage();

// The service start's release of what a previous run left suspended: resumes what the folder's
// frozen.journal lists, but only from a folder the check accepted; a refused folder's journal is
// not read at all. Returns how many processes were resumed.
std::uint32_t releaseJournalAtServiceStart(const std::wstring& folder, const DataFolderCheck& check);

namespace test_seams {
// Tests only: replaces the start-up release (folder) -> count; empty restores the real one.
using JournalRelease = std::function<std::uint32_t(const std::wstring& folder)>;
JournalRelease setJournalRelease(JournalRelease release);
}  // namespace test_seams

}  // namespace corvantis::service
