/*
 * Copies a row's program into a run folder under "processes" in the archive folder, and moves run
 * folders lying directly in the archive folder to that place. archiveProgram drives it: it checks
 * the settings and exclusions, moves old folders, pins the store folders, then reserves the hash
 * and claims space before copying. A failed copy gives both back; a successful one is added to the
 * index. The listing helpers pass over links, so neither the move nor the index works through a
 * redirected folder.
 */
#include "engine/archive.h"

#include <mutex>
#include <string_view>

#include "config/atomic_file.h"
#include "config/settings.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/archive_look.h"
#include "engine/archive_space.h"
#include "engine/process_row.h"

namespace corvantis {

namespace {

constexpr wchar_t kIndexName[] = L"hashes.txt";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isLink(const FolderEntry& entry) { return (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool isFolder(const FolderEntry& entry) { return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Exactly 14 characters, each an ASCII digit: "01234567890123" passes, while a shorter name or one
// with a dash is left where it is.
bool isRunName(const std::wstring& name) {
  if (name.size() != 14) return false;
  for (wchar_t c : name) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

// Lists a folder pinned without following links; nothing when it is a link or cannot be listed.
std::vector<FolderEntry> listPinned(const std::wstring& folder) {
  PinnedFolder pinned;
  std::vector<FolderEntry> entries;
  // A caller can't tell this from an empty folder: both give an empty list.
  if (pinArchiveFolder(pinned, folder, FILE_LIST_DIRECTORY) != FolderProblem::none) return entries;
  listFolderByHandle(pinned.handle.get(), entries);  // a partial listing keeps what it read
  return entries;
}

// Appends the old index to the new one, both opened without following a link; true when both
// the read and the write went through.
bool appendOldIndex(const std::wstring& oldIndex, const std::wstring& newIndex) {
  std::string bytes;
  DWORD error = 0;
  // Reading comes first, so an unreadable old index returns before OPEN_ALWAYS could create an
  // empty new one.
  if (!readFileNoLink(oldIndex, bytes, error)) return false;
  // With append access alone, the write lands after the entries already there and can't overwrite
  // them.
  Handle to(openFileNoLink(newIndex, FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS));
  if (!to) return false;
  DWORD written = 0;
  return WriteFile(to.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// Serialises moves between threads of this process only.
std::mutex& moveMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::wstring Archive::processesFolder(const std::wstring& archiveFolder) { return archiveFolder + L"\\processes"; }

std::wstring Archive::filesFolder(const std::wstring& archiveFolder) { return archiveFolder + L"\\files"; }

// The closing backslash makes each entry match whole folder names: " C:\Tools " becomes
// "c:\tools\", which covers "c:\tools\a.exe" but not "c:\toolset\a.exe". Blank entries are dropped
// before back(), which needs a character.
std::vector<std::wstring> Archive::normaliseFolders(const std::vector<std::wstring>& folders) {
  std::vector<std::wstring> result;
  for (const std::wstring& text : folders) {
    std::wstring folder = toLower(trim(text));
    if (folder.empty()) continue;
    if (folder.back() != L'\\') folder += L'\\';
    result.push_back(std::move(folder));
  }
  return result;
}

std::vector<std::wstring> windowsComponentFolders() {
  wchar_t buffer[261] = {};
  UINT length = GetWindowsDirectoryW(buffer, 260);
  // When the buffer is too small the call returns the size it needs, so a length of 260 or more
  // means no path was written; no component folder is excluded then.
  if (length == 0 || length >= 260) return {};
  const std::wstring windows(buffer, length);
  return Archive::normaliseFolders({windows + L"\\WinSxS\\", windows + L"\\servicing\\"});
}

std::vector<std::wstring> Archive::excludedFolders(const Settings& settings) {
  std::vector<std::wstring> folders = normaliseFolders(settings.notArchived);
  std::wstring own = toLower(moduleFolder());
  if (!own.empty()) {
    if (own.back() != L'\\') own += L'\\';
    folders.push_back(std::move(own));
  }
  for (std::wstring& folder : windowsComponentFolders()) folders.push_back(std::move(folder));
  return folders;
}

// Compares exactly, so both sides must already be lower case: normaliseFolders sees to the
// folders, the caller to the path.
bool Archive::isExcluded(const std::vector<std::wstring>& folders, const std::wstring& lowerPath) {
  for (const std::wstring& folder : folders) {
    if (folder.find(L'*') == std::wstring::npos) {
      if (lowerPath.compare(0, folder.size(), folder) == 0) return true;
      continue;
    }
    // The folder must be used up by a beginning of the path; "*" runs over "\" as well.
    size_t f = 0, p = 0, starF = std::wstring::npos, starP = 0;
    bool matched = false;
    // Greedy match that remembers the latest "*". For "c:\*\bin\" and "c:\a\b\bin\x.exe" the star
    // first takes "a", fails at "b\", then grows to "a\b", after which "\bin\" fits and the rest
    // of the path doesn't matter.
    while (true) {
      if (f == folder.size()) {
        matched = true;
        break;
      }
      if (folder[f] == L'*') {
        starF = f++;
        starP = p;
      } else if (p < lowerPath.size() && folder[f] == lowerPath[p]) {
        ++f;
        // On a mismatch the star takes one more character and matching restarts behind it. starP
        // only grows and stops at the path's end, so the loop ends.
        ++p;
      } else if (starF != std::wstring::npos && starP < lowerPath.size()) {
        f = starF + 1;
        p = ++starP;
      } else {
        break;
      }
    }
    if (matched) return true;
  }
  return false;
}

std::vector<std::wstring> runFolderNames(const std::vector<FolderEntry>& entries) {
  std::vector<std::wstring> names;
  for (const FolderEntry& entry : entries) {
    if (isFolder(entry) && !isLink(entry) && isRunName(entry.name)) names.push_back(entry.name);
  }
  return names;
}

std::vector<std::wstring> programCopyNames(const std::vector<FolderEntry>& entries) {
  std::vector<std::wstring> names;
  for (const FolderEntry& entry : entries) {
    if (isFolder(entry) || isLink(entry) || (entry.attributes & FILE_ATTRIBUTE_DEVICE)) continue;
    const size_t dot = entry.name.rfind(L'.');
    // A name that is nothing but an extension, such as ".bin", is not a copy.
    if (dot == std::wstring::npos || dot == 0) continue;
    if (equalsNoCase(entry.name.substr(dot), L".bin")) names.push_back(entry.name);
  }
  return names;
}

// Looks one level down, in every real subfolder and not just those with a run name.
std::vector<std::wstring> listProgramCopies(const std::wstring& processesFolder) {
  std::vector<std::wstring> copies;
  for (const FolderEntry& entry : listPinned(processesFolder)) {
    if (!isFolder(entry) || isLink(entry)) continue;
    const std::wstring runFolder = childPath(processesFolder, entry.name);
    for (const std::wstring& name : programCopyNames(listPinned(runFolder))) copies.push_back(childPath(runFolder, name));
  }
  return copies;
}

// The namespace is spelled out because the bare name would find this member itself.
unsigned Archive::moveRunFolders(const std::wstring& archiveFolder) { return corvantis::moveRunFolders(archiveFolder, false); }

unsigned moveRunFolders(const std::wstring& archiveFolder, bool protectFolders) {
  std::lock_guard<std::mutex> lock(moveMutex());
  PinnedFolder root;
  if (pinArchiveFolder(root, archiveFolder, FILE_LIST_DIRECTORY) != FolderProblem::none) return 0;
  std::vector<FolderEntry> entries;
  listFolderByHandle(root.handle.get(), entries);
  const std::vector<std::wstring> runs = runFolderNames(entries);
  bool oldIndex = false;
  for (const FolderEntry& entry : entries) {
    if (equalsNoCase(entry.name, kIndexName) && !isFolder(entry) && !isLink(entry)) oldIndex = true;
  }
  if (runs.empty() && !oldIndex) return 0;
  const std::wstring processes = Archive::processesFolder(archiveFolder);
  PinnedFolder target;
  std::wstring reason;
  if (!openStoreFolder(processes, protectFolders, target, reason)) {
    logError(L"Archive: " + reason);
    return 0;
  }
  unsigned moved = 0;
  for (const std::wstring& name : runs) {
    const std::wstring from = childPath(archiveFolder, name);
    const std::wstring to = childPath(processes, name);
    // Without flags the move neither replaces an existing target nor copies to another volume.
    bool done = MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
    if (!done) {
      // When the target folder already exists, the contents are merged one by one. An entry whose
      // name is taken stays behind; RemoveDirectoryW then fails on the non-empty folder, which is
      // kept and not counted.
      for (const FolderEntry& inner : listPinned(from)) {
        MoveFileExW(childPath(from, inner.name).c_str(), childPath(to, inner.name).c_str(), 0);
      }
      done = RemoveDirectoryW(from.c_str()) != FALSE;
    }
    if (!done) continue;
    ++moved;
    if (protectFolders) {
      // A moved folder keeps the access list it had; give it the store's.
      PinnedFolder run;
      if (!openStoreFolder(to, true, run, reason)) logError(L"Archive: " + reason);
    }
  }
  if (oldIndex) {
    const std::wstring from = childPath(archiveFolder, kIndexName);
    const std::wstring to = childPath(processes, kIndexName);
    // The rename fails when the new index exists, so the old entries are appended instead. The old
    // file is deleted only after a full write, or its entries would be lost.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0) && appendOldIndex(from, to)) DeleteFileW(from.c_str());
  }
  return moved;
}

// The ".bin" ending is what programCopyNames looks for. An empty hash is allowed: row "a.exe" at
// time T gives "T_a.exe_.bin".
std::wstring programCopyName(const std::wstring& timestamp, const std::wstring& rowName, const std::wstring& sha256) {
  std::wstring name = safeFileName(rowName);
  if (name.size() > 80) name.resize(80);
  return timestamp + L"_" + name + L"_" + sha256.substr(0, 12) + L".bin";
}

void archiveProgram(ProgramArchive& archive, const Settings& settings, const ProcessRow& row) {
  if (!settings.archiveEnabled || settings.archiveDirectory.empty()) return;
  if (Archive::isExcluded(Archive::excludedFolders(settings), toLower(row.path))) return;
  const std::wstring& folder = settings.archiveDirectory;
  dressArchiveFolder(folder);
  const std::wstring processes = Archive::processesFolder(folder);
  // Must come before loadIndex, so that moved copies and the merged index are already in the
  // folder it is given.
  if (!equalsNoCase(archive.record.folder(), processes)) moveRunFolders(folder, archive.protectFolders);

  // The folders stay pinned until the copy is made, so none can be swapped for a link meanwhile.
  PinnedFolder root, index, run;
  std::wstring reason;
  if (!openStoreFolder(folder, false, root, reason) || !openStoreFolder(processes, archive.protectFolders, index, reason)) {
    logError(L"Archive: " + row.name + L" was not copied. " + reason);
    return;
  }
  archive.record.loadIndex(processes, [&processes] { return listProgramCopies(processes); });
  const bool indexed = !row.sha256.empty();
  // From here on, every way out without a copy must release the hash. A row without a hash
  // reserves nothing, so it isn't checked for an earlier copy.
  if (indexed && !archive.record.reserve(row.sha256)) return;

  // Read once, so that a failed copy returns exactly the amount claimed, even if the file changes
  // size meanwhile.
  const std::uint64_t size = archiveSourceSize(row.path);
  const std::wstring owner = archiveOwnerOf(row.pid);
  if (!claimArchiveSpace(folder, size, row.name, owner)) {
    if (indexed) archive.record.release(row.sha256);
    return;
  }
  const std::wstring runFolder = childPath(processes, archive.runName);
  const std::wstring name = programCopyName(timestampText(), row.name, row.sha256);
  std::wstring copy = childPath(runFolder, name);
  DWORD error = ERROR_SUCCESS;
  if (!openStoreFolder(runFolder, archive.protectFolders, run, reason)) {
    // A failure that left no error code still needs a non-zero one, or the code below would take
    // it for success.
    error = run.lastError ? run.lastError : ERROR_CANT_ACCESS_FILE;
  } else {
    // Two flagged starts of one unhashed program within a second would otherwise share a name.
    copy = uniqueFileName(runFolder, name);
    // TRUE makes the copy fail rather than overwrite a file that appeared under the chosen name.
    if (!CopyFileW(row.path.c_str(), copy.c_str(), TRUE)) error = GetLastError();
  }
  if (error != ERROR_SUCCESS) returnArchiveSpace(folder, size, owner);
  if (error == ERROR_SUCCESS) {
    Log::instance().write(Level::Info, L"Archived " + row.name + L" -> " + copy);
    // Indexed only once the copy exists, so a failed copy leaves no entry.
    if (indexed) archive.record.appendIndex(row.sha256, copy);
  } else {
    logError(L"Archive: " + row.name + L" could not be copied to " + copy + L" (error " + std::to_wstring(error) + L").");
    if (indexed) archive.record.release(row.sha256);
  }
}

}  // namespace corvantis
