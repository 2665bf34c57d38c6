// The context of one hijack scan: the entries found so far, the problems met and the places they
// left unread, the signed-in users and the Windows folders. Internal to the hijack scanners; the
// driver builds one per scan and every scanner adds to it.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/userenv/user_hives.h"
#include "core/handle.h"

namespace corvantis::autostart {

// Who an entry belongs to: the machine (empty sid) or a signed-in user.
struct EntryScope {
  std::wstring sid;
  std::wstring user;  // shown to the user: "Machine", "Machine (32-bit)", the account name or the SID
};

EntryScope machineScope(bool view32);
EntryScope userScope(const userenv::UserHive& user);

// GetWindowsDirectoryW, or "C:\Windows" when it fails or does not fit 259 characters.
std::wstring windowsFolder();

class Ctx {
 public:
  Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // The first four become the scan result.
  std::vector<Entry> entries;
  bool complete = true;
  std::wstring error;  // problem lines joined by one blank, bounded near 2000 characters
  std::vector<std::wstring> unread;

  std::vector<userenv::UserHive> users;     // every signed-in user (a step reads only its own)
  std::set<std::wstring> linksReported;     // lower-cased paths of the registry links listed
  std::wstring windowsDir;
  std::wstring system32Dir;
  std::wstring sysWow64Dir;
  // Identity-key prefixes of the place being read now; a problem marks them unread.
  std::vector<std::wstring> currentLocations;

  // Keeps the entry unless the scan step in force reads another owner's places.
  void add(Entry&& entry);
  // A user's key that is a registry link (kRegistryLinkRefused) becomes one problem row.
  bool linkMet(HKEY root, const std::wstring& subkey, LONG status);
  void addProblem(const std::wstring& location, const std::wstring& text);

  // Opens for reading. Not found is an empty place (false, no problem); other errors are problems.
  bool openKeyOrReport(RegKey& key, HKEY root, const std::wstring& subkey, REGSAM view);
  // The names, with a problem when the listing stopped early.
  std::vector<std::wstring> subkeyNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath);
  std::vector<std::wstring> valueNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath);

  // Puts a list of prefixes in force for its lifetime and the previous list back at its end.
  class LocationScope {
   public:
    LocationScope(Ctx& ctx, std::vector<std::wstring> prefixes);
    ~LocationScope();
    LocationScope(const LocationScope&) = delete;
    LocationScope& operator=(const LocationScope&) = delete;

   private:
    Ctx& ctx_;
    std::vector<std::wstring> saved_;
  };
};

// Makes the context the scan of this thread for its lifetime (reportReadError reaches it).
class CurrentScan {
 public:
  explicit CurrentScan(Ctx& ctx);
  ~CurrentScan();
  CurrentScan(const CurrentScan&) = delete;
  CurrentScan& operator=(const CurrentScan&) = delete;
};

// Reports a read failure to the scan running on this thread, if any. Codes 0, 2 and 3 are never
// problems.
void reportReadError(const std::wstring& location, std::uint32_t code);
void resetScanThreadState();

}  // namespace corvantis::autostart
