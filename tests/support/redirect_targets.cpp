/*
 * Builds a set of folders in places a known folder could be redirected to and takes them away
 * again. The constructor works out each place first and hands it to one local lambda, which
 * creates it, checks that it can be reached under the user's spelling, and records either the
 * folder or the first failure. Folders that fail are dropped at once and the rest are still tried,
 * so the destructor deals only with those that succeeded.
 */
#include "support/redirect_targets.h"

#include <windows.h>

#include "core/paths.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis::test {

namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  // A return of 32768 or more is the size needed, not a length copied, so it counts as unset.
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Where the other drive's folder is made: Wine's Z:\tmp; on Windows the first other fixed drive.
std::wstring otherDriveFolder(const std::wstring& name) {
  if (underWine()) return L"Z:\\tmp\\" + name;
  wchar_t system[MAX_PATH] = {};
  GetSystemWindowsDirectoryW(system, MAX_PATH);
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    const std::wstring root = std::wstring(1, letter) + L":\\";
    // GetDriveTypeW needs the root with its backslash, such as "D:\".
    if (towupper(system[0]) == letter || GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    return root + name;
  }
  return std::wstring();
}

}  // namespace

RedirectTargets::RedirectTargets(const std::wstring& tag) {
  const std::wstring name = L"corvantis-redirect-" + toLower(tag);
  // `local` is where the folder is made and later removed, `path` how the user names it.
  auto make = [this](const char* kind, const std::wstring& path, const std::wstring& local, const std::wstring& made) {
    // The folder is created through `made` but looked up through `path`, which proves that the
    // share spelling really leads to it.
    if (local.empty() || !createFolders(made) || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (failure_.empty()) failure_ = fromUtf8(kind) + L" " + path;
      if (!local.empty()) removeTree(local);
      return;
    }
    made_.push_back(local);
    folders_.push_back({kind, path});
  };
  const std::wstring tools = L"C:\\CorvantisTools-" + tag;
  make("tools folder", tools, tools, tools);
  const std::wstring other = otherDriveFolder(name);
  make("another drive", other, other, other);
  // A folder in the share: the share's root is no folder a user's may be.
  if (underWine()) {
    std::wstring prefix = environment(L"WINEPREFIX");
    for (wchar_t& c : prefix) c = c == L'/' ? L'\\' : c;
    const std::wstring local = prefix.empty() ? prefix : L"Z:" + prefix + L"\\dosdevices\\unc\\localhost\\" + name;
    make("share", L"\\\\localhost\\" + name + L"\\Documents", local, local + L"\\Documents");
  } else {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    const std::wstring local = length >= 3 && length <= MAX_PATH ? std::wstring(temp, length) + name : std::wstring();
    // "C:\Temp\<name>" becomes "\\localhost\C$\Temp\<name>": the drive letter, a dollar sign, then
    // everything after the colon.
    const std::wstring share = local.empty() ? local : L"\\\\localhost\\" + local.substr(0, 1) + L"$" + local.substr(2);
    make("share", share + L"\\Documents", local, local + L"\\Documents");
  }
}

RedirectTargets::~RedirectTargets() {
  for (const std::wstring& folder : made_) removeTree(folder);
}

}  // namespace corvantis::test
