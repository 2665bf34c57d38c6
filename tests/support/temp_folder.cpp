/*
 * Gives a test disk space of its own and takes it away again, with small file helpers beside it. A
 * TempFolder makes its directory on construction and hands it to removeTree on destruction;
 * ScopedDataDir owns one and points CORVANTIS_DATA_DIR at it. The variable and the chosen data
 * folder belong to the whole process, so nested ScopedDataDir objects must end in reverse order
 * for the old value to come back.
 */
#include "support/temp_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"

namespace corvantis::test {

namespace {
// Keeps names apart when two folders are asked for within one clock tick, from different threads
// too.
std::atomic<unsigned> counter{0};
}

TempFolder::TempFolder(const std::wstring& prefix) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring base = temp;
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  // A candidate looks like cvt-4120-98765-0: prefix, process id, tick count, counter. If that name
  // is taken, the next turn builds another with a new counter value; any other error ends the
  // loop, since it could repeat for ever.
  for (;;) {
    std::wstring candidate = base + L"\\" + prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      path_ = candidate;  // tests will fail loudly when they use it
      return;
    }
  }
}

TempFolder::~TempFolder() { removeTree(path_); }

std::wstring TempFolder::child(const std::wstring& name) const { return path_ + L"\\" + name; }

ScopedDataDir::ScopedDataDir() : folder_(L"cvt-data") {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", buffer, 32768);
  // On success n leaves out the terminating null. A value too long for the buffer gives the size
  // needed instead, and 0 means unset or empty; both leave hadPrevious_ false, so the destructor
  // removes the variable.
  if (n > 0 && n < 32768) {
    hadPrevious_ = true;
    previous_.assign(buffer, n);
  }
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder_.path().c_str());
  // The data folder is chosen once per process; choose again so this test gets its own.
  test_seams::resetDataDir();
}

// This body runs before folder_ is destroyed, so the process has left the folder before its tree
// is deleted.
ScopedDataDir::~ScopedDataDir() {
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", hadPrevious_ ? previous_.c_str() : nullptr);
  test_seams::resetDataDir();
}

bool writeFileBytes(const std::wstring& path, const std::string& bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::string readFileBytes(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

void removeTree(const std::wstring& path) {
  if (path.empty()) return;
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileW((path + L"\\*").c_str(), &data));
  if (find) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring full = path + L"\\" + name;
      // A junction or directory link is not entered: what it points at may lie outside the tree
      // and must stay.
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(full);
      } else {
        // DeleteFileW refuses a read-only file, so the attributes are cleared first.
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(find.get(), &data));
  }
  // An open search keeps the directory in use, so it is closed before the directory is removed.
  find.reset();
  RemoveDirectoryW(path.c_str());
}

std::wstring testBinaryFolder() {
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  std::wstring path(buffer.data(), n);
  auto slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

// Names in the folder other than "." and "..".
std::vector<std::wstring> folderEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find.get(), &data));
  return names;
}

// Wine makes a file's DACL up from its Unix mode and drops what is set; the tests of DACLs on real
// files only mean something where a set DACL is kept.
bool platformKeepsFileDacls() {
  // Declared first, so it is destroyed last, after the handle to the probe inside it has closed.
  TempFolder temp;
  std::wstring path = temp.child(L"dacl-probe");
  if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
  // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS. Access is granted here, before the DACL
  // changes, so the same handle can still read the DACL back once only SYSTEM is allowed in.
  Handle handle(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!handle || !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  // dacl will point into this block, so the block must live until SetSecurityInfo has run.
  LocalMemory memory(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  if (SetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PACL readBack = nullptr;
  PSECURITY_DESCRIPTOR readSd = nullptr;
  if (GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &readBack, nullptr,
                      &readSd) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory readMemory(readSd);
  ACL_SIZE_INFORMATION info{};
  // The DACL set above has one entry and is protected from inheriting more. Exactly one entry read
  // back counts as kept; a made-up DACL with three, say, gives false.
  return readBack && GetAclInformation(readBack, &info, sizeof info, AclSizeInformation) && info.AceCount == 1;
}

}  // namespace corvantis::test
