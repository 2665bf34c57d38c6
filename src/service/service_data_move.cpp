#include "service/service_data_move.h"

#include <windows.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "service/service_install.h"

namespace corvantis::service {

namespace {

constexpr int kMaxTreeDepth = 32;
constexpr const wchar_t* kDataFiles[] = {L"rules.tsv", L"knowngood.txt", L"vt_cache.tsv"};

// Anything stands under the path (a file, a folder, a link).
bool somethingAt(const std::wstring& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

bool isPlainFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::uint64_t sizeOf(const WIN32_FIND_DATAW& entry) {
  return (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

// The size of the file at the path; false when there is no plain file there.
bool fileSize(const std::wstring& path, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

// What a tree copy does with a file the target already has.
enum class ExistingFile {
  keepSameSize,  // kept when its size matches, else replaced atomically
  keep,          // always kept; new files are copied plainly
};

// The first item a tree copy could not handle.
struct TreeFailure {
  std::wstring name;
  DWORD error = ERROR_SUCCESS;
};

// Copies one level and recurses; carries on after a failure and keeps the first.
void copyTreeLevel(const std::wstring& source, const std::wstring& target, int depth, ExistingFile existing,
                   TreeFailure& first) {
  auto fail = [&first](const std::wstring& name, DWORD error) {
    if (first.error != ERROR_SUCCESS) return;
    first.name = name;
    first.error = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  };
  if (!createFolders(target)) {
    fail(fileNameOf(target), GetLastError());
    return;
  }
  WIN32_FIND_DATAW entry;
  FindHandle find(FindFirstFileW(childPath(source, L"*").c_str(), &entry));
  if (!find) {
    fail(fileNameOf(source), GetLastError());
    return;
  }
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // A junction or link leads somewhere else; what it points at is not part of the data.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::wstring from = childPath(source, name);
    const std::wstring to = childPath(target, name);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (depth < kMaxTreeDepth) copyTreeLevel(from, to, depth + 1, existing, first);
      continue;
    }
    if (existing == ExistingFile::keep) {
      if (!CopyFileW(from.c_str(), to.c_str(), TRUE) && GetLastError() != ERROR_FILE_EXISTS) fail(name, GetLastError());
      continue;
    }
    std::uint64_t size = 0;
    if (fileSize(to, size) && size == sizeOf(entry)) continue;
    unsigned long error = 0;
    if (!copyFileAtomically(from, to, error)) fail(name, error);
  } while (FindNextFileW(find.get(), &entry));
}

// Writes what the open file holds to target + ".moving" and moves that over the target.
bool copyOpenFileAtomically(HANDLE source, const std::wstring& target, DWORD& error) {
  const std::wstring moving = target + L".moving";
  DeleteFileW(moving.c_str());
  Handle to(CreateFileW(moving.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool done = to && copyFileData(source, to.get(), std::numeric_limits<std::uint64_t>::max()) && FlushFileBuffers(to.get());
  error = done ? ERROR_SUCCESS : GetLastError();
  to.reset();
  if (done && !MoveFileExW(moving.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    done = false;
    error = GetLastError();
  }
  if (!done) DeleteFileW(moving.c_str());
  if (!done && error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
  return done;
}

// Copies one data file of the pinned source folder; a link in its place is refused, not followed.
bool copyDataFile(const PinnedFolder& source, FolderProblem sourceProblem, const std::wstring& name,
                  const std::wstring& target, std::wstring& problem) {
  if (sourceProblem != FolderProblem::none) {
    problem = L"the folder " + folderProblemText(sourceProblem, source.lastError);
    return false;
  }
  Handle file;
  if (!source.openFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       file)) {
    const DWORD error = GetLastError();
    problem = error == ERROR_CANT_ACCESS_FILE ? std::wstring(L"it is a link to another place, which is not followed")
                                               : errorText(error);
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  if (copyOpenFileAtomically(file.get(), target, error)) return true;
  problem = errorText(error);
  return false;
}

}  // namespace

bool copyFileAtomically(const std::wstring& source, const std::wstring& target, unsigned long& error) {
  const std::wstring moving = target + L".moving";
  if (CopyFileW(source.c_str(), moving.c_str(), FALSE) &&
      MoveFileExW(moving.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = 0;
    return true;
  }
  error = GetLastError();
  DeleteFileW(moving.c_str());
  return false;
}

bool copyFolderTree(const std::wstring& source, const std::wstring& target, std::wstring& firstFailure) {
  TreeFailure first;
  copyTreeLevel(source, target, 0, ExistingFile::keepSameSize, first);
  firstFailure = first.error == ERROR_SUCCESS ? std::wstring() : first.name + L": " + errorText(first.error);
  return first.error == ERROR_SUCCESS;
}

DataMoveResult migrateDataToServiceFolder(const std::wstring& source, const std::wstring& target,
                                          std::vector<std::wstring>& errors, const PinnedFolderSeam& seam) {
  DataMoveResult result;
  if (source.empty() || !somethingAt(childPath(source, L"settings.ini")) ||
      somethingAt(childPath(target, L"settings.ini"))) {
    return result;
  }
  result.attempted = true;
  bool failed = false;
  PinnedFolder from;
  from.seam = seam;
  const FolderProblem sourceProblem = from.open(source, 0);
  auto copyOne = [&](const std::wstring& name) {
    std::wstring problem;
    if (copyDataFile(from, sourceProblem, name, childPath(target, name), problem)) {
      ++result.copied;
      return true;
    }
    errors.push_back(name + L" could not be copied: " + problem);
    return false;
  };

  for (const wchar_t* name : kDataFiles) {
    if (somethingAt(childPath(source, name)) && !copyOne(name)) failed = true;
  }

  const std::wstring backups = childPath(source, L"backups");
  if (isPlainFolder(backups)) {
    std::wstring firstFailure;
    if (copyFolderTree(backups, childPath(target, L"backups"), firstFailure)) {
      ++result.copied;
    } else {
      failed = true;
      errors.push_back(L"backups could not be copied in full: " + firstFailure);
    }
  }

  const std::wstring logs = childPath(source, L"logs");
  if (isPlainFolder(logs)) {
    // Log files the target has are skipped. (The library's recursive copy cannot do that here: it
    // takes every pair of files for the same file and fails.)
    TreeFailure first;
    copyTreeLevel(logs, childPath(target, L"logs"), 0, ExistingFile::keep, first);
    if (first.error == ERROR_SUCCESS) {
      ++result.copied;
    } else {
      // Old log lines are not worth holding the move back for.
      errors.push_back(L"logs could not be copied in full: " + windowsErrorText(first.error));
    }
  }

  // settings.ini says the move is done, so it goes only after everything it depends on.
  if (!failed && copyOne(L"settings.ini")) result.complete = true;
  return result;
}

}  // namespace corvantis::service
