/*
 * Chooses the data folder once and turns the spellings of a path into one comparable text. dataDir
 * keeps what resolveDataDir picks from the override, the environment and the known folders, so the
 * override and the move hook must be set before its first call. pathKey sends its text through
 * ntPathToDosPath, which tries fixed prefixes, then a shared map of the drives, then the network
 * redirector forms. The chosen folder, the override and the hook have a mutex each; the drive map
 * is replaced whole as an atomic snapshot.
 */
#include "core/paths.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Without this gap, each lookup of a path that lies on no known drive would query all the drive
// letters again.
constexpr ULONGLONG kDeviceMapRebuildGapMs = 2000;

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::wstring& overrideText() {
  static std::wstring text;
  return text;
}

// The resolved folder. A mutex instead of a function-local static so that tests can choose again.
std::mutex& resolvedMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::wstring>& resolvedFolder() {
  static std::optional<std::wstring> folder;
  return folder;
}

std::mutex& moveMutex() {
  static std::mutex m;
  return m;
}
DataFolderMove& moveHook() {
  static DataFolderMove hook;
  return hook;
}

// An empty folder gives an empty result, so a failed known-folder lookup does not turn into a path
// at the root such as "\Corvantis".
std::wstring joinFolder(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty()) return {};
  wchar_t last = folder.back();
  return (last == L'\\' || last == L'/') ? folder + name : folder + L"\\" + name;
}

// Reads an environment variable of any length; `exists` tells an empty value from a missing one.
std::wstring environmentValue(const wchar_t* name, bool& exists) {
  std::wstring value(260, L'\0');
  for (;;) {
    // An empty value also makes the call return 0, so the error is cleared first; a stale
    // ERROR_ENVVAR_NOT_FOUND would make that value look missing.
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      exists = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
      return {};
    }
    // On success the length leaves out the terminator, so it is below the buffer size. Otherwise
    // the loop reads again, as the value may have changed in between.
    if (length < value.size()) {
      exists = true;
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: length is the size needed, with the terminator
  }
}

bool isFolder(const std::wstring& path) {
  // Opening the folder itself follows links, so a link to a folder counts and a broken one does not.
  Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool folderIsEmpty(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  FindHandle find(FindFirstFileW(joinFolder(folder, L"*").c_str(), &found));
  // The root of a drive has no "." entry, so an empty one reports that no file was found. Other
  // failures count as not empty.
  if (!find) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") return false;
  } while (FindNextFileW(find.get(), &found));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

// Used only when the roaming folder cannot be read, so the data folder is never a relative path.
std::wstring fallbackDataDir(const std::wstring& machineFolder) {
  if (!machineFolder.empty()) return machineFolder;
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  return joinFolder(std::wstring(temp, length), L"Corvantis");
}

// The drive list as device paths, read once and then only replaced whole: the file monitor converts
// paths on its trace thread while another thread may rebuild, so readers take the current snapshot
// without a lock and a rebuild swaps in a new one.
struct DeviceMapSnapshot {
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // device path with "\", drive root
  std::uint64_t builtAt = 0;

  bool find(const std::wstring& path, std::wstring& dosPath) const {
    for (const auto& [devicePath, root] : entries) {
      // The stored device path ends in "\", so "\Device\HarddiskVolume1\" does not match a path on
      // HarddiskVolume10. With the root "D:\", "\Device\HarddiskVolume1\a.txt" becomes "D:\a.txt".
      if (startsWithNoCase(path, devicePath)) {
        dosPath = root + path.substr(devicePath.size());
        return true;
      }
    }
    return false;
  }
};

struct DeviceMap {
  std::atomic<std::shared_ptr<const DeviceMapSnapshot>> current;
  // The earliest tick at which a miss may rebuild again; a rebuild is claimed by moving it on.
  std::atomic<std::uint64_t> nextRebuildAt{0};
  std::atomic<unsigned> rebuilds{0};
  std::atomic<std::uint64_t (*)()> clock{nullptr};

  std::uint64_t now() const {
    auto read = clock.load();
    return read != nullptr ? read() : GetTickCount64();
  }

  std::shared_ptr<const DeviceMapSnapshot> build() {
    auto snapshot = std::make_shared<DeviceMapSnapshot>();
    wchar_t drives[512] = {};
    DWORD length = GetLogicalDriveStringsW(511, drives);
    if (length > 0 && length < 512) {
      // The list is a run of terminated roots ("C:\", "D:\") closed by an empty one.
      // QueryDosDeviceW wants the bare "C:", hence the two copied characters.
      for (const wchar_t* root = drives; *root; root += wcslen(root) + 1) {
        const wchar_t device[3] = {root[0], root[1], L'\0'};
        wchar_t target[260] = {};
        if (QueryDosDeviceW(device, target, 260) != 0)
          snapshot->entries.emplace_back(std::wstring(target) + L"\\", root);
      }
    }
    snapshot->builtAt = now();
    rebuilds.fetch_add(1);
    std::shared_ptr<const DeviceMapSnapshot> built = std::move(snapshot);
    // Readers still holding the previous snapshot keep it alive through their own pointer.
    current.store(built);
    return built;
  }

  // A miss rebuilds at most once per gap, by one thread; the others keep the snapshot they have.
  std::shared_ptr<const DeviceMapSnapshot> rebuildAfterMiss() {
    const std::uint64_t tick = now();
    std::uint64_t allowed = nextRebuildAt.load();
    // The exchange succeeds for one thread only, since it moves the limit on. If the limit is
    // 12000, a miss at 11000 gets null, and one at 12000 rebuilds and sets the limit to 14000.
    if (tick < allowed || !nextRebuildAt.compare_exchange_strong(allowed, tick + kDeviceMapRebuildGapMs))
      return nullptr;
    return build();
  }
};

DeviceMap& deviceMap() {
  static DeviceMap map;
  return map;
}

}  // namespace

std::wstring dataDir() {
  // The lock is held through the whole choice, so concurrent first callers get the same folder.
  // The move hook can run inside it and must therefore not call dataDir, which would lock this
  // mutex again.
  std::lock_guard<std::mutex> lock(resolvedMutex());
  std::optional<std::wstring>& folder = resolvedFolder();
  if (!folder) folder = resolveDataDir();
  return *folder;
}

void setDataDirOverride(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overrideText() = folder;
}

std::wstring resolveDataDir() {
  test_seams::DataDirInputs inputs;
  {
    std::lock_guard<std::mutex> lock(overrideMutex());
    inputs.override = overrideText();
  }
  // The environment is read only without an override, and the known folders only when the variable
  // is missing or empty.
  if (inputs.override.empty()) {
    inputs.environment = environmentValue(L"CORVANTIS_DATA_DIR", inputs.environmentSet);
    if (inputs.environment.empty()) {
      inputs.machineFolder = programDataDir();
      inputs.roamingFolder = knownFolder(FOLDERID_RoamingAppData);
    }
  }
  return test_seams::resolveDataDir(inputs);
}

bool hasDataDirOverride() {
  bool exists = false;
  environmentValue(L"CORVANTIS_DATA_DIR", exists);
  return exists;
}

std::wstring programDataDir() { return joinFolder(knownFolder(FOLDERID_ProgramData), L"Corvantis"); }

std::wstring roamingDataDir() { return joinFolder(knownFolder(FOLDERID_RoamingAppData), L"Corvantis"); }

bool probeWritable(const std::wstring& folder, bool& empty, bool& writable) {
  empty = false;
  writable = false;
  if (folder.empty() || !isFolder(folder)) return false;
  // Taken before the probe file is created, which would itself count as an entry.
  empty = folderIsEmpty(folder);
  const std::wstring probe =
      joinFolder(folder, (L"write-check-" + std::to_wstring(GetCurrentProcessId()) + L".tmp").c_str());
  // Closing the handle on return deletes the file, which needs the DELETE access. CREATE_NEW never
  // opens an existing file, and the process id in the name keeps two processes from colliding.
  Handle file(CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  writable = file.valid();
  return true;
}

void setDataFolderMove(DataFolderMove move) {
  std::lock_guard<std::mutex> lock(moveMutex());
  moveHook() = std::move(move);
}

// Tries the folder itself first and climbs only when a parent is missing. For "C:\a\b" without
// "C:\a", the first attempt fails, the recursive call makes "C:\a", and the second attempt makes
// "b".
bool createFolders(const std::wstring& folder) {
  std::wstring path = folder;
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (path.empty()) return false;
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return isFolder(path);
  if (error != ERROR_PATH_NOT_FOUND) return false;
  const std::wstring parent = folderOf(path);
  if (parent.empty() || parent.size() >= path.size() || !createFolders(parent)) return false;
  // Another process may have created the folder since the first attempt, so finding it there
  // counts as success.
  return CreateDirectoryW(path.c_str(), nullptr) || (GetLastError() == ERROR_ALREADY_EXISTS && isFolder(path));
}

std::wstring knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::wstring result;
  if (SUCCEEDED(hr) && path != nullptr) result = path;
  // The buffer has to be freed after a failed call as well; freeing null does nothing.
  CoTaskMemFree(path);
  return result;
}

std::wstring moduleFolder() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A length equal to the buffer size means the path was cut off, so it is refused.
  if (length == 0 || length >= buffer.size()) return {};
  std::wstring path(buffer.data(), length);
  std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  while (cut > 0 && (path[cut - 1] == L'\\' || path[cut - 1] == L'/')) --cut;
  return path.substr(0, cut);
}

std::wstring fileNameOf(const std::wstring& path) {
  std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring folderOf(const std::wstring& path) {
  std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring ntPathToDosPath(const std::wstring& path) {
  if (path.size() > 3 && path.compare(0, 4, L"\\??\\") == 0) return path.substr(4);
  if (path.empty() || path[0] != L'\\') return path;

  const std::wstring systemRoot = L"\\SystemRoot\\";
  if (startsWithNoCase(path, systemRoot)) {
    wchar_t windows[260] = {};
    UINT length = GetWindowsDirectoryW(windows, 260);
    // Starting one character early keeps the separator: "\SystemRoot\System32" becomes
    // "C:\Windows" followed by "\System32".
    if (length > 0 && length < 260) return std::wstring(windows, length) + path.substr(systemRoot.size() - 1);
  }

  {
    DeviceMap& map = deviceMap();
    std::shared_ptr<const DeviceMapSnapshot> snapshot = map.current.load();
    if (!snapshot) {
      snapshot = map.build();
      // The first build starts the gap too, so a miss right after it does not build the same list
      // again.
      map.nextRebuildAt.store(snapshot->builtAt + kDeviceMapRebuildGapMs);
    }
    std::wstring dosPath;
    if (snapshot->find(path, dosPath)) return dosPath;
    // The drive may have been added since the snapshot was taken. Null means the gap is still
    // running or another thread claimed the rebuild, and the lookup goes on to the redirector
    // forms.
    snapshot = map.rebuildAfterMiss();
    if (snapshot && snapshot->find(path, dosPath)) return dosPath;
  }

  const std::wstring unc = redirectorUncPath(path);
  return unc.empty() ? path : unc;
}

std::wstring redirectorUncPath(const std::wstring& path) {
  const std::wstring device = L"\\Device\\";
  if (!startsWithNoCase(path, device)) return {};
  const std::vector<std::wstring> pieces = split(path.substr(device.size()), L'\\');
  if (pieces.empty()) return {};
  // Mup hands a UNC path to its providers: what follows it (past a mapped drive's ";<provider>" and
  // ";Q:<logon id>" components) is a server and a share. A redirector's own device names its
  // mapped drives, ";Q:<logon id>" first. Any other device's ";" component is a name like another.
  const bool mup = equalsNoCase(pieces[0], L"Mup");
  bool redirector = false;
  for (const wchar_t* name : {L"LanmanRedirector", L"WebDavRedirector", L"RdpDr"}) redirector |= equalsNoCase(pieces[0], name);
  if (!mup && !redirector) return {};
  std::size_t first = 1;
  while (first < pieces.size() && !pieces[first].empty() && pieces[first][0] == L';') ++first;
  // A redirector's own path must have at least one ";" component; without it the rest is not taken
  // for a server and share.
  if (redirector && first == 1) return {};
  if (pieces.size() < first + 2 || pieces[first].empty() || pieces[first + 1].empty()) return {};
  // The loop puts a "\" before each piece, so this one makes the pair: "server", "share" and "a"
  // give "\\server\share\a".
  std::wstring unc = L"\\";
  for (std::size_t i = first; i < pieces.size(); ++i) unc += L"\\" + pieces[i];
  return unc;
}

std::wstring pathKey(const std::wstring& path) {
  std::wstring key = ntPathToDosPath(trim(path));
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (key.size() > 1 && key.front() == L'"' && key.back() == L'"') key = key.substr(1, key.size() - 2);
  for (wchar_t& c : key) {
    if (c == L'/') c = L'\\';
  }
  // GetLongPathNameW has to look at the disk, so only texts that may hold a short name pay for it.
  // When it fails, as for a file that does not exist, the short form stays in the key.
  if (key.find(L'~') != std::wstring::npos) {
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetLongPathNameW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length >= 1 && length <= 32767) key.assign(buffer.data(), length);
  }
  return toLower(std::move(key));
}

namespace test_seams {

// The first lock is released before the override is cleared, so the two mutexes are not held
// together here.
void resetDataDir() {
  {
    std::lock_guard<std::mutex> lock(resolvedMutex());
    resolvedFolder().reset();
  }
  setDataDirOverride(std::wstring());
}

std::wstring resolveDataDir(const DataDirInputs& inputs) {
  std::wstring folder;
  if (!inputs.override.empty()) {
    folder = inputs.override;
  } else if (inputs.environmentSet && !inputs.environment.empty()) {
    folder = inputs.environment;
  } else {
    bool empty = false;
    bool writable = false;
    // An existing but empty machine folder is passed over for the roaming one, as is one this
    // process cannot write to.
    if (probeWritable(inputs.machineFolder, empty, writable) && !empty && writable) {
      folder = inputs.machineFolder;
    } else if (!inputs.roamingFolder.empty()) {
      folder = joinFolder(inputs.roamingFolder, L"Corvantis");
      DataFolderMove move;
      {
        // The hook is copied under its lock and called outside it, so a slow move does not block
        // setDataFolderMove.
        std::lock_guard<std::mutex> lock(moveMutex());
        move = moveHook();
      }
      if (move) move(joinFolder(inputs.roamingFolder, L"Halvenmoore"), folder);
    } else {
      folder = fallbackDataDir(inputs.machineFolder);
    }
  }
  createFolders(folder);
  return folder;
}

unsigned deviceMapRebuilds() { return deviceMap().rebuilds.load(); }

// Only the clock is swapped; the snapshot and the rebuild limit stay. A clock that starts below
// the limit allows no rebuild after a miss until it reaches it.
std::uint64_t (*setDeviceMapClock(std::uint64_t (*clock)()))() { return deviceMap().clock.exchange(clock); }

}  // namespace test_seams

}  // namespace corvantis
