// The readers of the login-items source families: Run keys with Windows' StartupApproved state,
// RunOnceEx sections, Winlogon and Windows program lists, Active Setup components, Startup folders
// and the startup tasks of packaged apps. Each appends the entries of one source and scope to the
// scan and records its read problems there; none of them changes anything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "autostart/login/login_sources.h"
#include "autostart/scan_step.h"

namespace corvantis::autostart {

// Run keys. Lower-cased value name -> on; a name that is missing is on.
using ApprovedStates = std::map<std::wstring, bool>;

void scanRunKey(LoginScan& scan, const RunKeySource& row, const std::wstring& sid, const std::wstring& user);
ApprovedStates readApprovedStates(LoginScan& scan, const RegPlace& place);

// RunOnceEx.
struct RunOnceExCommand {
  std::wstring command;
  std::wstring dll;
  std::wstring function;
  std::wstring arguments;
  bool callsDll = false;
};

void scanRunOnceEx(LoginScan& scan, const RunOnceExSource& row, const std::wstring& sid, const std::wstring& account);
RunOnceExCommand parseRunOnceExValue(const std::wstring& text);

// Program lists.
void scanProgramList(LoginScan& scan, const ProgramListSource& row, const std::wstring& sid,
                     const std::wstring& account);
std::vector<std::wstring> splitProgramList(const std::wstring& text, int listMode);
// The item is Windows' own userinit (or, with the shell test, explorer) in its usual place.
bool isWindowsSignInProgram(const std::wstring& item, bool shellTest, const std::wstring& windowsFolder);
// systemWindowsDirectory, computed once per process.
std::wstring cachedWindowsDirectory();

// Active Setup.
void scanActiveSetup(LoginScan& scan, bool view32);
// An indirect "@..." display text resolved through the shell; any other text as it is.
std::wstring resourceDisplayText(const std::wstring& text);

// Startup folders.
void scanStartupFolder(LoginScan& scan, const std::wstring& tag, const std::wstring& folder, const std::wstring& sid,
                       const std::wstring& user, const RegPlace& approved);
// Target (expanded for the user) and arguments of a shell link; false when it cannot be loaded.
bool readShellLink(const std::wstring& path, const std::wstring& sid, std::wstring& target, std::wstring& arguments);
std::wstring commonStartupFolder();
std::wstring userStartupFolder(const std::wstring& sid);

// Packaged-app startup tasks. Manifest texts stay UTF-8.
struct StartupTaskDecl {
  std::string taskId;
  std::string executable;
  std::string displayName;
};

struct PackageStartupInfo {
  bool loaded = false;
  std::wstring rootFolder;   // empty when unknown, remote or refused
  std::wstring displayName;  // the package's plain display name
  std::vector<StartupTaskDecl> tasks;
  std::string defaultExecutable;
};

struct ManifestCache {
  struct Parsed {
    std::vector<StartupTaskDecl> tasks;
    std::string defaultExecutable;
  };
  std::map<std::wstring, Parsed> byFolder;  // lower-cased root folder
  std::uint64_t bytesRead = 0;
};

void scanStartupTasks(LoginScan& scan, const userenv::UserHive& user);
// Fills the package's information. A root folder that the user's hive names is read only when it
// is the user's own or lies in the machine's package store; otherwise `refusal` tells why.
void loadPackageStartupInfo(const std::wstring& sid, const std::wstring& family, PackageStartupInfo& info,
                            ManifestCache& cache, std::wstring& refusal);
void parseStartupTasks(const std::string& manifest, std::vector<StartupTaskDecl>& tasks, std::string& defaultExecutable);
std::string tagAt(const std::string& text, std::size_t position);
std::string xmlAttribute(const std::string& tag, const std::string& name);
std::string decodeXmlEntities(const std::string& text);
// The whole open file when it holds 1 to `maximum` bytes.
bool readSmallFile(HANDLE file, std::string& bytes, std::uint64_t maximum);
bool needsResourceLookup(const std::wstring& text);
// The folder below which Windows installs packages for all users (%ProgramFiles%\WindowsApps).
std::wstring packageStoreFolder();

}  // namespace corvantis::autostart
