#include "core/pinned_folder.h"

#include "core/protected_files.h"

namespace corvantis {

namespace {

constexpr DWORD kPinShare = FILE_SHARE_READ | FILE_SHARE_WRITE;  // never delete: the folder stays put
constexpr DWORD kPinFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr size_t kListBuffer = 65536;

bool isNameSurrogate(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(info.ReparseTag);
}

}  // namespace

HANDLE PinnedFolder::create(const std::wstring& target, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags) const {
  if (seam.createFile) return seam.createFile(target, access, share, disposition, flags);
  return CreateFileW(target.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool PinnedFolder::readAttributeTag(HANDLE target, FILE_ATTRIBUTE_TAG_INFO& info) const {
  if (seam.attributeTag) return seam.attributeTag(target, info);
  return GetFileInformationByHandleEx(target, FileAttributeTagInfo, &info, sizeof info) != FALSE;
}

FolderProblem PinnedFolder::open(const std::wstring& folder, DWORD extraAccess) {
  close();
  canList = true;
  // Richest access first; a folder the caller may not read the security of, or not list, is still
  // pinned with less.
  const DWORD masks[] = {
      SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
      SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
      SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES,
      SYNCHRONIZE | FILE_READ_ATTRIBUTES,
  };
  const bool listingRequired = (extraAccess & FILE_LIST_DIRECTORY) != 0;
  Handle opened;
  DWORD error = ERROR_SUCCESS;
  for (size_t i = 0; i < 4; ++i) {
    if (i == 2) {
      if (listingRequired) continue;
      canList = false;
    }
    opened.reset(create(folder, masks[i] | extraAccess, kPinShare, OPEN_EXISTING, kPinFlags));
    if (opened) break;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
  }
  if (!opened) {
    lastError = error;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
      return FolderProblem::missing;
    }
    return FolderProblem::failed;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!readAttributeTag(opened.get(), info)) {
    lastError = GetLastError();
    return FolderProblem::failed;
  }
  if (isNameSurrogate(info)) return FolderProblem::link;
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderProblem::notAFolder;
  path = finalPathOfHandle(opened.get());
  handle = std::move(opened);
  return FolderProblem::none;
}

void PinnedFolder::close() {
  handle.reset();
  path.clear();
}

bool PinnedFolder::openFile(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                            Handle& file) const {
  file.reset();
  if (!isOpen() || path.empty() || name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::wstring expected = childPath(path, name);
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (disposition == CREATE_NEW) flags |= FILE_ATTRIBUTE_NORMAL;
  Handle opened(create(expected, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share, disposition, flags));
  if (!opened) return false;

  DWORD refusal = ERROR_SUCCESS;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!readAttributeTag(opened.get(), info)) {
    refusal = GetLastError();
  } else if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    refusal = ERROR_DIRECTORY_NOT_SUPPORTED;
  } else if (isNameSurrogate(info)) {
    refusal = ERROR_CANT_ACCESS_FILE;
  } else if (!pathsEqual(finalPathOfHandle(opened.get()), expected)) {
    refusal = ERROR_CANT_RESOLVE_FILENAME;
  }
  if (refusal == ERROR_SUCCESS) {
    file = std::move(opened);
    return true;
  }
  // A file created under a name that resolved elsewhere must not stay behind.
  if (disposition == CREATE_NEW && refusal == ERROR_CANT_RESOLVE_FILENAME) markForDeletion(opened.get());
  opened.reset();
  SetLastError(refusal);
  return false;
}

bool listFolderByHandle(HANDLE folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  // The records hold 64-bit fields: keep the buffer aligned for them.
  std::vector<std::uint64_t> buffer(kListBuffer / sizeof(std::uint64_t));
  BOOL ok = GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, buffer.data(), kListBuffer);
  while (ok) {
    const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
    size_t offset = 0;
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
      std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back(FolderEntry{std::move(name), record->FileAttributes});
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
      if (offset >= kListBuffer) break;
    }
    ok = GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, buffer.data(), kListBuffer);
  }
  return GetLastError() == ERROR_NO_MORE_FILES;
}

std::wstring folderProblemText(FolderProblem problem, DWORD error) {
  switch (problem) {
    case FolderProblem::none:
      return std::wstring();
    case FolderProblem::missing:
      return L"no longer exists";
    case FolderProblem::notAFolder:
      return L"is a file, not a folder";
    case FolderProblem::link:
      return L"is a link to another place (a junction or directory link): Corvantis does not follow it";
    default:
      return L"cannot be opened (error " + std::to_wstring(static_cast<unsigned long>(error)) + L")";
  }
}

}  // namespace corvantis
