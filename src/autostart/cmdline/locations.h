// Where a path points: another computer (URL, UNC, redirector, network or unknown drive), or a
// local folder that ordinary users can write to, machine-wide or for the user an entry belongs to.
#pragma once

#include <string>
#include <vector>

namespace corvantis::cmdline {

// The machine-wide folders behind the location tests, rebuilt at most once a minute.
struct MachineFolders {
  std::wstring searchPath;                  // local folders of the machine Path, ";"-joined, case as stored
  std::vector<std::wstring> writableFolders;  // lower case: Public, ProgramData, <windows>\Temp, TEMP
  std::wstring profilesFolder;              // lower case, e.g. c:\users
};

// The path names something on another computer. Never fails; an empty text is local.
bool isRemotePath(const std::wstring& path);
// The local path lies in a folder users can write to: a machine-wide one, one of the user's own
// (AppData, Local AppData, TEMP, TMP, Downloads) or the AppData or Downloads folder of any profile.
// The SID may be empty (machine-wide entry).
bool isUserWritable(const std::wstring& path, const std::wstring& userSid);

MachineFolders machineWritableFolders();
// Lower case, rebuilt at most every 30 seconds per SID.
std::vector<std::wstring> writableFoldersOfUser(const std::wstring& userSid);

// The lower-case path lies strictly below the folder; a drive root contains nothing.
bool isInsideFolder(const std::wstring& path, const std::wstring& folder);
// A REG_SZ or REG_EXPAND_SZ value under HKEY_LOCAL_MACHINE, not expanded; empty when absent.
std::wstring readMachineString(const std::wstring& subkey, const std::wstring& valueName);

}  // namespace corvantis::cmdline
