/*
 * Answers the analysis's questions about files, registry, accounts and environment with Win32
 * calls, and keeps the one table in force. The first use of installed() fills that table from
 * realAnalysisPlatform(), and readers reach it through analysisPlatform(). ScopedAnalysisPlatform
 * swaps the table and later puts the earlier one back, raising a generation counter both times.
 * CacheStamp records that counter beside the tick count, so a cache entry goes stale through age
 * or through a swap. The swap takes no lock, so no analysis may be running at that moment.
 */
#include "autostart/analysis_platform.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <utility>

#include "core/handle.h"
#include "core/protected_files.h"

namespace corvantis::autostart {

namespace {

constexpr DWORD kPathBuffer = 32768;

std::wstring realSearchPath(const std::wstring& folders, const std::wstring& name, const std::wstring& extension) {
  std::wstring buffer(kPathBuffer, L'\0');
  const DWORD length = SearchPathW(folders.c_str(), name.c_str(), extension.empty() ? nullptr : extension.c_str(),
                                   kPathBuffer, buffer.data(), nullptr);
  // On success the length leaves out the NUL. When the buffer is too small it is the size needed
  // instead, so a length of 32768 or more means there is no usable text.
  if (length == 0 || length >= kPathBuffer) return std::wstring();
  buffer.resize(length);
  return buffer;
}

std::wstring realFullPathName(const std::wstring& path) {
  std::wstring buffer(kPathBuffer, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), kPathBuffer, buffer.data(), nullptr);
  if (length == 0 || length >= kPathBuffer) return std::wstring();
  buffer.resize(length);
  return buffer;
}

std::wstring realLongPathName(const std::wstring& path) {
  std::wstring buffer(kPathBuffer, L'\0');
  const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), kPathBuffer);
  if (length == 0 || length >= kPathBuffer) return std::wstring();
  buffer.resize(length);
  return buffer;
}

bool realFileOwner(const std::wstring& path, std::wstring& ownerSid) {
  ownerSid.clear();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The owner SID points into the descriptor and has no memory of its own, so the descriptor must
  // stay alive until the SID has been turned into text.
  LocalMemory descriptorOwner(descriptor);
  wchar_t* text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    LocalMemory textOwner(text);
    ownerSid = text;
  }
  // Also reached when the SID cannot be converted, so callers must expect true with an empty text.
  return true;
}

// The three system folders are fixed for the life of the process.
std::wstring realWindowsFolder() {
  static const std::wstring folder = systemWindowsDirectory();
  return folder;
}

// A folder query into a buffer of 260 characters; empty when it fails or does not fit.
std::wstring folderFrom(UINT (WINAPI *query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = query(buffer, MAX_PATH);
  // A buffer that is too small yields the size needed, NUL included, so 259 is the longest length
  // accepted.
  return length >= 1 && length <= MAX_PATH - 1 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring realSystem32Folder() {
  static const std::wstring folder = [] {
    const std::wstring queried = folderFrom(GetSystemDirectoryW);
    return queried.empty() ? realWindowsFolder() + L"\\System32" : queried;
  }();
  return folder;
}

// Empty on a machine without a 32-bit subsystem.
std::wstring realSysWow64Folder() {
  static const std::wstring folder = folderFrom(GetSystemWow64DirectoryW);
  return folder;
}

std::wstring realMachineString(const std::wstring& subkey, const std::wstring& name) {
  // RegGetValueW accepts RRF_RT_REG_EXPAND_SZ only together with RRF_NOEXPAND, so names such as
  // %SystemRoot% come back as stored.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), name.c_str(), kFlags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size <= 1) {
    return std::wstring();
  }
  // The size is in bytes and is rounded up to whole characters: 8 bytes give 4 characters, 11
  // bytes give 6.
  std::wstring buffer((size + 1) / sizeof(wchar_t), L'\0');
  DWORD read = size;
  // If the value grew since its size was asked, this call fails and the result is empty rather
  // than cut short.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), name.c_str(), kFlags, nullptr, buffer.data(), &read) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  // The reported size counts the terminating NUL, which must not stay in the string: "abc" arrives
  // as 4 characters and is cut to 3.
  const std::size_t nul = buffer.find(L'\0');
  if (nul != std::wstring::npos) buffer.resize(nul);
  return buffer;
}

LONG realReadValues(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<NamedRegValue>& out) {
  out.clear();
  RegKey key;
  const LONG status =
      RegOpenKeyExW(root, subkey.empty() ? nullptr : subkey.c_str(), 0, KEY_QUERY_VALUE | view, key.put());
  if (status != ERROR_SUCCESS) return status;
  return regValues(key.get(), out);
}

LONG realSubkeyNames(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& out) {
  out.clear();
  if (subkey.empty()) return regSubkeyNames(root, out);
  RegKey key;
  const LONG status = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, key.put());
  if (status != ERROR_SUCCESS) return status;
  return regSubkeyNames(key.get(), out);
}

LONG realOpenKeyStatus(HKEY root, const std::wstring& subkey) {
  RegKey key;
  return RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, key.put());
}

std::wstring realLookupAccountName(const std::wstring& sidText) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidText.c_str(), &sid)) return std::wstring();
  LocalMemory sidOwner(sid);
  wchar_t name[512] = {};
  wchar_t domain[512] = {};
  // The domain is thrown away, but the lookup fails when its buffer is too small, so it gets a
  // full one as well.
  DWORD nameLength = 512;
  DWORD domainLength = 512;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return std::wstring();
  return std::wstring(name);
}

std::wstring realExpandOwn(const std::wstring& text) {
  const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0 || size > kPathBuffer) return text;
  std::wstring buffer(size, L'\0');
  const DWORD written = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
  // The environment can change between the two calls. If the text no longer fits, the caller gets
  // its own text back, not a partial expansion.
  if (written == 0 || written > size) return text;
  buffer.resize(written - 1);  // without the terminating NUL
  return buffer;
}

std::wstring realOwnVariable(const std::wstring& name) {
  constexpr DWORD kLimit = 4096;
  wchar_t buffer[kLimit];
  const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, kLimit);
  if (length == 0 || length >= kLimit) return std::wstring();
  return std::wstring(buffer, length);
}

// Returns a reference that can be written through, which is how ScopedAnalysisPlatform replaces
// the table in place.
AnalysisPlatform& installed() {
  static AnalysisPlatform platform = realAnalysisPlatform();
  return platform;
}

// Starts at 1, so a default CacheStamp, whose generation is 0, does not match it.
std::atomic<std::uint64_t> generation{1};

}  // namespace

AnalysisPlatform realAnalysisPlatform() {
  AnalysisPlatform p;
  p.fileAttributes = [](const std::wstring& path) { return GetFileAttributesW(path.c_str()); };
  p.driveType = [](const std::wstring& root) { return GetDriveTypeW(root.c_str()); };
  p.searchPath = realSearchPath;
  p.fullPathName = realFullPathName;
  p.longPathName = realLongPathName;
  p.fileOwner = realFileOwner;
  p.handleOwnedBy = [](HANDLE handle, const std::wstring& sid) { return ownerIsSid(handle, sid); };
  p.windowsFolder = realWindowsFolder;
  p.system32Folder = realSystem32Folder;
  p.sysWow64Folder = realSysWow64Folder;
  p.readString = readRegString;
  p.machineString = realMachineString;
  p.readValues = realReadValues;
  p.subkeyNames = realSubkeyNames;
  p.openKeyStatus = realOpenKeyStatus;
  p.lookupAccountName = realLookupAccountName;
  p.expandOwn = realExpandOwn;
  p.ownVariable = realOwnVariable;
  p.tickCount = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  return p;
}

const AnalysisPlatform& analysisPlatform() { return installed(); }

std::uint64_t analysisPlatformGeneration() { return generation.load(std::memory_order_acquire); }

CacheStamp CacheStamp::now() {
  // A builtAt of 0 means never built, so a tick count of 0 is stored as 1.
  const std::uint64_t tick = analysisPlatform().tickCount();
  return CacheStamp{tick == 0 ? 1 : tick, analysisPlatformGeneration()};
}

// With builtAt 1000 and a limit of 5000, the entry is fresh at tick 5999 and stale at 6000. The
// subtraction is unsigned, so a clock behind builtAt gives a huge age and counts as stale.
bool CacheStamp::freshFor(std::uint64_t maxAgeMs) const {
  return builtAt != 0 && generation == analysisPlatformGeneration() &&
         analysisPlatform().tickCount() - builtAt < maxAgeMs;
}

ScopedAnalysisPlatform::ScopedAnalysisPlatform(AnalysisPlatform platform)
    : previous_(std::exchange(installed(), std::move(platform))) {
  generation.fetch_add(1, std::memory_order_acq_rel);
}

// The counter goes up again instead of back, so entries cached under the temporary table do not
// match the restored one. Nested scopes must end in reverse order, or an older table is put back
// too early.
ScopedAnalysisPlatform::~ScopedAnalysisPlatform() {
  installed() = std::move(previous_);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace corvantis::autostart
