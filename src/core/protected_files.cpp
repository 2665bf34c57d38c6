#include "core/protected_files.h"

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr wchar_t kNewFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kProtectSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr DWORD kCopyBlock = 1048576;
constexpr LONGLONG kStreamLimit = 1048576;
constexpr DWORD kLongPathBuffer = 32768;

std::mutex serviceAccountMutex;
std::vector<BYTE> serviceAccount;  // the SID's bytes; empty for none; under serviceAccountMutex

bool isServiceAccount(PSID sid) {
  std::lock_guard<std::mutex> lock(serviceAccountMutex);
  return !serviceAccount.empty() && EqualSid(sid, serviceAccount.data());
}

bool isSystemOrAdmins(PSID sid) {
  return sid && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
          isServiceAccount(sid));
}

// The owner SID of the object behind the handle; `descriptor` keeps the memory it points into.
PSID ownerOf(HANDLE handle, LocalMemory& descriptor) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  descriptor.reset(sd);
  return owner;
}

LocalMemory descriptorFromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return LocalMemory();
  return LocalMemory(sd);
}

void setAside(const std::wstring& path) {
  // An older set-aside copy is replaced. If the move fails the caller still starts without the
  // file and later writes over it, which is what it would do with the set-aside copy too.
  MoveFileExW(path.c_str(), (path + L".untrusted").c_str(), MOVEFILE_REPLACE_EXISTING);
}

// A folder path lexically normalised: "/" made "\", "." and ".." resolved, no trailing separator.
std::wstring lexicalFolder(const std::wstring& folder) {
  std::wstring normal = std::filesystem::path(folder).lexically_normal().wstring();
  for (auto& c : normal) {
    if (c == L'/') c = L'\\';
  }
  return stripTrailingSlashes(normal);
}

// The folder a file lies in: the path without its last element and the separators before it; a
// file directly under a drive root has the root as its folder.
std::wstring lexicalParent(const std::wstring& path) {
  std::wstring normal = lexicalFolder(path);
  auto slash = normal.find_last_of(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  std::wstring parent = normal.substr(0, slash);
  while (!parent.empty() && parent.back() == L'\\') parent.pop_back();
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  return parent;
}

}  // namespace

// --- Ownership and access lists ---

bool ownerIsSystemOrAdmins(HANDLE handle) {
  LocalMemory descriptor;
  return isSystemOrAdmins(ownerOf(handle, descriptor));
}

void setServiceAccount(const std::wstring& sidText) {
  std::vector<BYTE> bytes;
  PSID sid = nullptr;
  if (!sidText.empty() && ConvertStringSidToSidW(sidText.c_str(), &sid)) {
    LocalMemory memory(sid);
    const auto* raw = static_cast<const BYTE*>(sid);
    bytes.assign(raw, raw + GetLengthSid(sid));
  }
  std::lock_guard<std::mutex> lock(serviceAccountMutex);
  serviceAccount = std::move(bytes);
}

bool ownerIsSid(HANDLE handle, const std::wstring& sidText) {
  if (sidText.empty()) return false;
  PSID wanted = nullptr;
  if (!ConvertStringSidToSidW(sidText.c_str(), &wanted)) return false;
  LocalMemory wantedMemory(wanted);
  LocalMemory descriptor;
  PSID owner = ownerOf(handle, descriptor);
  return owner && EqualSid(owner, wanted);
}

namespace {

// daclIsProtected, with the entries of `trusted` (may be null) counted as SYSTEM's.
bool daclProtectedFor(const ACL* dacl, PSID trusted) {
  if (!dacl) return false;
  PACL acl = const_cast<PACL>(dacl);
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(acl, &info, sizeof info, AclSizeInformation)) return false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw) || !raw) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (isSystemOrAdmins(sid) || (trusted != nullptr && EqualSid(sid, trusted))) continue;
    if ((allowed->Mask & kWriteRights) != 0) return false;
  }
  return true;
}

}  // namespace

bool daclIsProtected(const ACL* dacl) { return daclProtectedFor(dacl, nullptr); }

bool ownerIsSystemAdminsOr(HANDLE handle, const std::wstring& trustedSid) {
  return ownerIsSystemOrAdmins(handle) || ownerIsSid(handle, trustedSid);
}

bool aclIsProtectedFor(HANDLE handle, const std::wstring& trustedSid) {
  PSID trusted = nullptr;
  if (!trustedSid.empty() && !ConvertStringSidToSidW(trustedSid.c_str(), &trusted)) trusted = nullptr;
  LocalMemory trustedMemory(trusted);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  LocalMemory descriptor(sd);
  return daclProtectedFor(dacl, trusted);
}

bool aclIsProtected(HANDLE handle) { return aclIsProtectedFor(handle, L""); }

bool protectHandle(HANDLE handle) {
  LocalMemory descriptor = descriptorFromSddl(kProtectSddl);
  if (!descriptor) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) && present && dacl &&
      GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) && owner) {
    // The outcome is judged below by reading back, whatever each call answered.
    if (!ownerIsSystemOrAdmins(handle)) {
      SetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    }
    SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, dacl, nullptr);
  }
  return ownerIsSystemOrAdmins(handle) && aclIsProtected(handle);
}

// --- Data files ---

LocalMemory protectedFileDescriptor() { return descriptorFromSddl(kNewFileSddl); }

bool dataFilesNeedProtection(const std::wstring& path, bool elevated, const std::wstring& machineFolder) {
  if (!elevated || machineFolder.empty() || path.empty()) return false;
  std::wstring parent = lexicalParent(path);
  return !parent.empty() && equalsNoCase(parent, lexicalFolder(machineFolder));
}

bool dataFilesNeedProtection(const std::wstring& path) {
  return dataFilesNeedProtection(path, isElevated(), programDataDir());
}

OwnedRead readOwnedFile(const std::wstring& path, std::string& bytes, bool ownerRequired, std::uint64_t sizeLimit) {
  return readOwnedFile(path, bytes, ownerRequired, sizeLimit, ownerIsSystemOrAdmins);
}

OwnedRead readOwnedFile(const std::wstring& path, std::string& bytes, bool ownerRequired, std::uint64_t sizeLimit,
                        const OwnerTest& ownerTest) {
  bytes.clear();
  // A link at the file's place is read as itself, never followed.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    if (!(ownerRequired && GetLastError() == ERROR_ACCESS_DENIED)) return OwnedRead::notOpened;
  } else if (!ownerRequired || (ownerTest ? ownerTest(file.get()) : ownerIsSystemOrAdmins(file.get()))) {
    // Anything short of the whole file is "unreadable", never an empty file: callers would
    // otherwise rebuild their state from nothing and write it over the real data.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > sizeLimit || size.QuadPart > MAXDWORD) {
      return OwnedRead::unreadable;
    }
    if (size.QuadPart == 0) return OwnedRead::accepted;
    std::string content(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr) ||
        got != content.size()) {
      return OwnedRead::unreadable;
    }
    bytes = std::move(content);
    return OwnedRead::accepted;
  }
  file.reset();
  setAside(path);
  return OwnedRead::setAside;
}

// --- Copying and deleting ---

bool copyFileData(HANDLE source, HANDLE target, std::uint64_t sizeLimit) {
  std::vector<char> buffer(kCopyBlock);
  std::uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), kCopyBlock, &got, nullptr)) return false;
    if (got == 0) break;
    total += got;
    if (total > sizeLimit) {
      SetLastError(ERROR_FILE_TOO_LARGE);
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(target, buffer.data(), got, &written, nullptr)) return false;
    if (written != got) return false;
  }
  FILETIME created{}, accessed{}, modified{};
  if (GetFileTime(source, &created, &accessed, &modified)) SetFileTime(target, &created, &accessed, &modified);
  return true;
}

void copyFileStreams(const std::wstring& source, const std::wstring& target) {
  WIN32_FIND_STREAM_DATA stream{};
  FindHandle find(FindFirstStreamW(source.c_str(), FindStreamInfoStandard, &stream, 0));
  if (!find) return;
  do {
    std::wstring name = stream.cStreamName;
    if (name.rfind(L"::", 0) == 0 || stream.StreamSize.QuadPart > kStreamLimit) continue;
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    Handle from(CreateFileW((source + name).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!from) continue;
    Handle to(CreateFileW((target + name).c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!to) continue;
    std::vector<char> data(static_cast<size_t>(stream.StreamSize.QuadPart));
    DWORD got = 0;
    if (!data.empty() && !ReadFile(from.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) continue;
    DWORD written = 0;
    if (got > 0) WriteFile(to.get(), data.data(), got, &written, nullptr);
  } while (FindNextStreamW(find.get(), &stream));
}

bool markForDeletion(HANDLE handle) {
  FILE_BASIC_INFO original{};
  bool changed = false;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &original, sizeof original) &&
      (original.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO writable{};  // zero times: left unchanged
    writable.FileAttributes = original.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    changed = SetFileInformationByHandle(handle, FileBasicInfo, &writable, sizeof writable) != FALSE;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return true;
  DWORD error = GetLastError();
  if (changed) {
    FILE_BASIC_INFO restore{};
    restore.FileAttributes = original.FileAttributes;
    SetFileInformationByHandle(handle, FileBasicInfo, &restore, sizeof restore);
  }
  SetLastError(error);
  return false;
}

// --- Paths ---

std::wstring finalPathOfHandle(HANDLE handle) {
  std::vector<wchar_t> buffer(kLongPathBuffer);
  DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), kLongPathBuffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= kLongPathBuffer) return std::wstring();
  std::wstring path(buffer.data(), n);
  if (startsWithNoCase(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::wstring longPath(const std::wstring& path) {
  std::vector<wchar_t> buffer(kLongPathBuffer);
  DWORD n = GetLongPathNameW(path.c_str(), buffer.data(), kLongPathBuffer);
  if (n == 0 || n >= kLongPathBuffer) return path;
  return std::wstring(buffer.data(), n);
}

std::wstring childPath(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

bool isUncPath(const std::wstring& path) { return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\'; }

std::wstring stripTrailingSlashes(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool pathsEqual(const std::wstring& a, const std::wstring& b) {
  if (a.empty()) return false;
  return equalsNoCase(stripTrailingSlashes(a), stripTrailingSlashes(b));
}

bool pathIsWithin(const std::wstring& path, const std::wstring& folder) {
  std::wstring p = toLower(stripTrailingSlashes(path));
  std::wstring f = toLower(stripTrailingSlashes(folder));
  if (f.empty() || f.size() > p.size() || p.compare(0, f.size(), f) != 0) return false;
  return p.size() == f.size() || f.back() == L'\\' || p[f.size()] == L'\\';
}

}  // namespace corvantis
