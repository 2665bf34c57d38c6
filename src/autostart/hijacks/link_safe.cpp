/*
 * Makes registry and file changes that stop at links instead of following them. Registry work
 * starts with openKeyForChange or openKeyNoLinks, and the write, move and tree-delete functions
 * then act on that handle, not on a path from the root. File work follows the same pattern:
 * openFileNoLinks examines the file it has opened, and renameFileByHandle renames through that
 * handle. Failures come back either as a Win32 code or as false with a sentence in message. The
 * file seams are the one piece of changeable shared state, and they are copied out under a mutex.
 */
#include "autostart/hijacks/link_safe.h"

#include <winternl.h>

#include <mutex>

#include "autostart/cmdline/locations.h"
#include "autostart/contextmenu/key_tree.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/registry.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Bounds the recursion of findRegistryLink and deleteKeyTreeNoLinks. A deeper tree ends in
// ERROR_CANTREAD rather than being treated as fully walked.
constexpr int kMaxDepth = 32;
// The bit in a reparse tag that says the file stands for another named one. A symbolic link's tag
// 0xA000000C has it; the tag of a deduplicated file, 0x80000013, does not, so such a file can
// still be opened.
constexpr DWORD kNameSurrogate = 0x20000000;
constexpr wchar_t kControlSetPath[] = L"SYSTEM\\CurrentControlSet";

using NtDeleteKeyFunction = LONG(NTAPI*)(HANDLE);
using NtSetInformationFileFunction = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, ULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(LONG);

// Gives nullptr when the module or the export is missing, so callers test the pointer before the
// call.
FARPROC ntdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : GetProcAddress(ntdll, name);
}

std::mutex seamMutex;
FileLinkSeams fileSeams;  // guarded by seamMutex

// Returns a copy so that the lock is released before a seam runs; a seam may therefore take its
// time or call setFileLinkSeams itself.
FileLinkSeams currentFileSeams() {
  std::lock_guard<std::mutex> lock(seamMutex);
  return fileSeams;
}

bool attributeTagOf(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info) {
  const FileLinkSeams seams = currentFileSeams();
  if (seams.attributeTag) return seams.attributeTag(file, info);
  return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof(info)) != FALSE;
}

}  // namespace

// Every doubtful case returns the path unchanged: another root, another key, an unreadable Select
// key or a number outside 1 to 999, the range that fits three digits.
std::wstring resolveCurrentControlSet(HKEY root, const std::wstring& keyPath) {
  const std::wstring prefix = kControlSetPath;
  if (root != HKEY_LOCAL_MACHINE) return keyPath;
  // The added backslash keeps a sibling whose name merely begins with CurrentControlSet from
  // matching.
  if (!equalsNoCase(keyPath, prefix) && !startsWithNoCase(keyPath, prefix + L"\\")) return keyPath;
  RegKey select;
  if (openKey(select, HKEY_LOCAL_MACHINE, L"SYSTEM\\Select", KEY_READ, KEY_WOW64_64KEY, 0) != ERROR_SUCCESS) {
    return keyPath;
  }
  std::uint32_t current = 0;
  if (!readNumberValue(select.get(), L"Current", current) || current < 1 || current > 999) return keyPath;
  wchar_t set[48];
  formatShort(set, L"SYSTEM\\ControlSet%03lu", static_cast<unsigned long>(current));
  // A machine without the numbered set (a fresh Wine prefix has none) keeps the path it was given.
  RegKey numbered;
  if (openKey(numbered, HKEY_LOCAL_MACHINE, set, KEY_QUERY_VALUE, KEY_WOW64_64KEY, REG_OPTION_OPEN_LINK) !=
      ERROR_SUCCESS) {
    return keyPath;
  }
  // With Current = 1, "SYSTEM\CurrentControlSet\Control\Lsa" loses its 24-character prefix and
  // becomes "SYSTEM\ControlSet001\Control\Lsa".
  return set + keyPath.substr(prefix.size());
}

LONG openKeyNoLinks(HKEY root, const std::wstring& keyPath, REGSAM access, REGSAM view, RegKey& out, bool& isLink) {
  // The control set is resolved first, because the component walk would otherwise stop at
  // CurrentControlSet, which is a link.
  return openKeyNoLinks(root, resolveCurrentControlSet(root, keyPath), access | view, out, isLink);
}

bool openKeyForChange(HKEY root, const std::wstring& keyPath, REGSAM view, REGSAM access, RegKey& out,
                      std::wstring& message) {
  bool isLink = false;
  const LONG status = openKeyNoLinks(root, keyPath, access, view, out, isLink);
  // Tested before the status: a link also reports an access error, which would otherwise be shown
  // as a plain refusal by Windows.
  if (isLink) {
    message = L"The key is a registry link: Corvantis does not follow it.";
    return false;
  }
  if (status == ERROR_SUCCESS) return true;
  message = status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND
                ? std::wstring(L"The entry is no longer there.")
                : windowsRefusedText(static_cast<std::uint32_t>(status));
  return false;
}

// Changes nothing, so it can run ahead of a deletion. ERROR_SUCCESS means the whole tree was read
// and holds no link; a key that cannot be opened or fully listed ends the walk with an error.
LONG findRegistryLink(HKEY key, REGSAM view, int depth, bool& isLink) {
  if (depth > kMaxDepth) return ERROR_CANTREAD;
  bool complete = true;
  const std::vector<std::wstring> names = listSubkeyNames(key, complete);
  if (!complete) return ERROR_CANTREAD;
  for (const std::wstring& name : names) {
    // Cleared for each child, so that a failed open is not reported as a link.
    isLink = false;
    RegKey child;
    const LONG status = openKey(child, key, name, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, view, REG_OPTION_OPEN_LINK);
    if (status != ERROR_SUCCESS) return status;
    if (isRegistryLink(child.get())) {
      isLink = true;
      return ERROR_ACCESS_DENIED;
    }
    const LONG below = findRegistryLink(child.get(), view, depth + 1, isLink);
    if (below != ERROR_SUCCESS) return below;
  }
  return ERROR_SUCCESS;
}

// Works depth first, since NtDeleteKey refuses a key that still has subkeys. The first failure
// ends it, and whatever was deleted up to then stays deleted. isLink is only ever set here, so the
// caller must pass it in as false.
LONG deleteKeyTreeNoLinks(HKEY key, REGSAM view, int depth, bool& isLink) {
  if (depth > kMaxDepth) return ERROR_CANTREAD;
  bool complete = true;
  // The names are collected before the loop, so deleting children cannot disturb the enumeration.
  const std::vector<std::wstring> names = listSubkeyNames(key, complete);
  if (!complete) return ERROR_CANTREAD;
  for (const std::wstring& name : names) {
    RegKey child;
    LONG status = openKey(child, key, name, DELETE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, view,
                          REG_OPTION_OPEN_LINK);
    if (status != ERROR_SUCCESS) return status;
    if (isRegistryLink(child.get())) {
      isLink = true;
      return ERROR_ACCESS_DENIED;
    }
    status = deleteKeyTreeNoLinks(child.get(), view, depth + 1, isLink);
    if (status != ERROR_SUCCESS) return status;
    status = ntDeleteKey(child.get());
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

// The handle needs DELETE access. Negative NTSTATUS values are failures and are translated, so
// callers compare Win32 codes only.
LONG ntDeleteKey(HKEY key) {
  static const auto deleteKey = reinterpret_cast<NtDeleteKeyFunction>(ntdllFunction("NtDeleteKey"));
  static const auto toDosError = reinterpret_cast<RtlNtStatusToDosErrorFunction>(ntdllFunction("RtlNtStatusToDosError"));
  if (deleteKey == nullptr || toDosError == nullptr) return ERROR_PROC_NOT_FOUND;
  const LONG status = deleteKey(key);
  return status < 0 ? static_cast<LONG>(toDosError(status)) : ERROR_SUCCESS;
}

bool writeValueChecked(HKEY key, const std::wstring& name, DWORD type, const std::vector<unsigned char>& bytes,
                       std::wstring& message) {
  const LONG status = RegSetValueExW(key, name.c_str(), 0, type, bytes.empty() ? nullptr : bytes.data(),
                                     static_cast<DWORD>(bytes.size()));
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  DWORD readType = 0;
  std::vector<unsigned char> readBytes;
  // Type and bytes must both match exactly; a successful return code alone does not prove that the
  // value was stored as given.
  if (!readRawValue(key, name, readType, readBytes) || readType != type || readBytes != bytes) {
    message = L"Windows did not keep the change: nothing was changed.";
    return false;
  }
  return true;
}

bool moveValue(HKEY source, const std::wstring& sourceName, HKEY target, const std::wstring& targetName,
               std::wstring& message) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRawValue(source, sourceName, type, bytes)) {
    message = L"The entry is no longer there.";
    return false;
  }
  // Taken before the write, which may replace a value already stored under the target name.
  const PriorValue before = readPriorValue(target, targetName);
  if (!writeValueChecked(target, targetName, type, bytes, message)) {
    putPriorValue(target, targetName, before);
    return false;
  }
  const LONG status = RegDeleteValueW(source, sourceName.c_str());
  // A source value that has meanwhile vanished counts as moved, because the target already holds
  // its data. Other errors put the target back as it was.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    putPriorValue(target, targetName, before);
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  RegFlushKey(target);
  if (source != target) RegFlushKey(source);
  return true;
}

bool valueExists(HKEY key, const std::wstring& name) {
  // Asks for neither type nor data, so the answer does not depend on the value's size or content.
  return RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

PriorValue readPriorValue(HKEY key, const std::wstring& name) {
  PriorValue prior;
  prior.existed = readRawValue(key, name, prior.type, prior.bytes);
  return prior;
}

// Reports nothing, so the message about the failure that led to the undo stays in place.
void putPriorValue(HKEY key, const std::wstring& name, const PriorValue& prior) {
  if (prior.existed) {
    RegSetValueExW(key, name.c_str(), 0, prior.type, prior.bytes.empty() ? nullptr : prior.bytes.data(),
                   static_cast<DWORD>(prior.bytes.size()));
  } else {
    RegDeleteValueW(key, name.c_str());
  }
}

std::wstring valueDisplayName(const std::wstring& name) { return name.empty() ? L"(Default)" : name; }

bool openFileNoLinks(const std::wstring& path, DWORD access, Handle& file, std::wstring& message) {
  // Comes before CreateFileW, so a refused remote path is never opened.
  if (cmdline::isRemotePath(path)) {
    message = L"The file is on another computer: Corvantis does not open it.";
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which lets the checks
  // below see it. FILE_READ_ATTRIBUTES is what the attribute query needs, whatever access the
  // caller asked for.
  file.reset(CreateFileW(path.c_str(), access | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    // Saved at once, because GetFileAttributesW below can overwrite the last error.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      message = L"This is a folder, not a file.";  // a folder does not open as a file at all
      return false;
    }
    message = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::wstring(L"The entry is no longer there.")
                                                                             : windowsRefusedText(error);
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!attributeTagOf(file.get(), info)) {
    message = windowsRefusedText(GetLastError());
    return false;
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    message = L"This is a folder, not a file.";
    return false;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (info.ReparseTag & kNameSurrogate)) {
    message = L"The file is a link: Corvantis does not follow it.";
    return false;
  }
  // The open flag covers only the last component of the path; a junction in a parent folder is
  // still followed. Comparing where the handle really is with the path asked for catches that.
  if (!equalsNoCase(finalPathOf(file.get()), longPathOf(path))) {
    message = L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.";
    return false;
  }
  return true;
}

std::wstring longPathOf(const std::wstring& path) { return longPath(path); }

std::wstring finalPathOf(HANDLE file) {
  const FileLinkSeams seams = currentFileSeams();
  return seams.finalPath ? seams.finalPath(file) : finalPathOfHandle(file);
}

// The handle must have been opened with DELETE access. ReplaceIfExists stays 0 from the
// zero-filled block, so an existing file at newPath makes the call fail.
LONG renameFileByHandle(HANDLE file, const std::wstring& newPath) {
  static const auto setInformation =
      reinterpret_cast<NtSetInformationFileFunction>(ntdllFunction("NtSetInformationFile"));
  static const auto toDosError = reinterpret_cast<RtlNtStatusToDosErrorFunction>(ntdllFunction("RtlNtStatusToDosError"));
  if (setInformation == nullptr) return ERROR_PROC_NOT_FOUND;
  // A full NT path: a bare name would be taken relative to the process's current folder by some
  // file systems (Wine moves the file there).
  const std::wstring ntPath =
      startsWithNoCase(newPath, L"\\\\?\\") ? L"\\??\\" + newPath.substr(4) : L"\\??\\" + newPath;
  // Counted in bytes, without a terminator. "C:\a\b.lnk" has 10 characters and 14 with the NT
  // prefix, so nameBytes is 28 and the block 52 bytes; the length goes to offset 16 and the name
  // to offset 20.
  const std::size_t nameBytes = ntPath.size() * sizeof(wchar_t);
  // FILE_RENAME_INFORMATION: ReplaceIfExists (padded to 8), RootDirectory, FileNameLength, FileName.
  std::vector<unsigned char> block(24 + nameBytes, 0);
  const auto length = static_cast<ULONG>(nameBytes);
  memcpy(block.data() + 16, &length, sizeof(length));
  memcpy(block.data() + 20, ntPath.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  const LONG status = setInformation(file, &io, block.data(), static_cast<ULONG>(block.size()), 10);
  if (status >= 0) return ERROR_SUCCESS;
  return toDosError == nullptr ? ERROR_GEN_FAILURE : static_cast<LONG>(toDosError(status));
}

void setFileLinkSeams(FileLinkSeams seams) {
  std::lock_guard<std::mutex> lock(seamMutex);
  fileSeams = std::move(seams);
}

}  // namespace corvantis::autostart
