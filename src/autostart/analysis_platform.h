// The few questions the command and location analysis asks the machine (files, drives, owners,
// system folders, registry, accounts, the program's own environment, the clock), gathered in one
// table so that the analysis itself decides from text alone.
//
// The program always runs with the real table (Win32). Tests install a table of their own for the
// life of a ScopedAnalysisPlatform, so that every sample command gives the same answer on every
// machine. Replacing the table is meant for tests only, at a moment when no analysis runs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "autostart/registry.h"

namespace corvantis::autostart {

struct AnalysisPlatform {
  // GetFileAttributesW; INVALID_FILE_ATTRIBUTES when the query fails.
  std::function<DWORD(const std::wstring& path)> fileAttributes;
  // GetDriveTypeW of a drive root such as "C:\".
  std::function<UINT(const std::wstring& root)> driveType;
  // SearchPathW over the folder list (";"-separated) for the name, with the default extension
  // when not empty; empty when nothing was found or the result does not fit 32768 characters.
  std::function<std::wstring(const std::wstring& folders, const std::wstring& name, const std::wstring& extension)>
      searchPath;
  // GetFullPathNameW and GetLongPathNameW with a buffer of 32768 characters; empty when the call
  // fails or the result does not fit.
  std::function<std::wstring(const std::wstring& path)> fullPathName;
  std::function<std::wstring(const std::wstring& path)> longPathName;
  // The owner of a file as a SID text (GetNamedSecurityInfoW); false when the query fails. An
  // absent owner gives true with an empty text.
  std::function<bool(const std::wstring& path, std::wstring& ownerSid)> fileOwner;
  // The owner of an open handle equals the SID text.
  std::function<bool(HANDLE handle, const std::wstring& sid)> handleOwnedBy;

  // The Windows, System32 and SysWOW64 folders (the real ones are computed once per process;
  // SysWOW64 is empty on a machine without a 32-bit subsystem).
  std::function<std::wstring()> windowsFolder;
  std::function<std::wstring()> system32Folder;
  std::function<std::wstring()> sysWow64Folder;

  // readRegString: one value of root\subkey as text.
  std::function<bool(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name, std::wstring& out)>
      readString;
  // A REG_SZ or REG_EXPAND_SZ value under HKEY_LOCAL_MACHINE, not expanded (RegGetValueW); empty
  // when missing, of another type, empty or unreadable.
  std::function<std::wstring(const std::wstring& subkey, const std::wstring& name)> machineString;
  // All values of root\subkey opened with KEY_QUERY_VALUE plus the view (regValues).
  std::function<LONG(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<NamedRegValue>& out)>
      readValues;
  // The subkey names of root\subkey (regSubkeyNames; an empty subkey lists the root).
  std::function<LONG(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& out)> subkeyNames;
  // Opens root\subkey with KEY_QUERY_VALUE and closes it again: the status of the open.
  std::function<LONG(HKEY root, const std::wstring& subkey)> openKeyStatus;

  // The account name alone (no domain) of a SID text; empty when the system cannot name it.
  std::function<std::wstring(const std::wstring& sid)> lookupAccountName;
  // ExpandEnvironmentStringsW with the program's own environment; the text unchanged on failure
  // or when the result would need more than 32768 characters.
  std::function<std::wstring(const std::wstring& text)> expandOwn;
  // GetEnvironmentVariableW; empty when unset, empty or 4096 characters or longer.
  std::function<std::wstring(const std::wstring& name)> ownVariable;
  // GetTickCount64: the age of the caches.
  std::function<std::uint64_t()> tickCount;
};

// The table in force.
const AnalysisPlatform& analysisPlatform();
// A fresh copy of the real table, for tests that replace only a few entries.
AnalysisPlatform realAnalysisPlatform();
// Changes whenever a table is installed, so the folder, environment and account caches built with
// another table are rebuilt.
std::uint64_t analysisPlatformGeneration();

// When a cache entry was built: fresh while younger than its age limit (by tickCount) and built
// with the table in force.
struct CacheStamp {
  std::uint64_t builtAt = 0;  // 0: never built
  std::uint64_t generation = 0;

  static CacheStamp now();
  bool freshFor(std::uint64_t maxAgeMs) const;
};

// Registry keys of HKEY_LOCAL_MACHINE that both the machine folders and the users' environments read.
inline constexpr wchar_t kSessionEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// Tests: installs a table for its lifetime, then puts the previous one back.
class ScopedAnalysisPlatform {
 public:
  explicit ScopedAnalysisPlatform(AnalysisPlatform platform);
  ~ScopedAnalysisPlatform();
  ScopedAnalysisPlatform(const ScopedAnalysisPlatform&) = delete;
  ScopedAnalysisPlatform& operator=(const ScopedAnalysisPlatform&) = delete;

 private:
  AnalysisPlatform previous_;
};

}  // namespace corvantis::autostart
