#include "service/process_protection.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/handle.h"

namespace corvantis::service {

namespace {

// SYSTEM everything; Everyone only SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION, enough to
// wait for the process and read its image name and start time.
constexpr wchar_t kWatchdogOnSddl[] = L"D:(A;;GA;;;SY)(A;;0x101000;;;WD)";
constexpr wchar_t kWatchdogOffSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";

bool applyProcessSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  LocalMemory descriptor(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
  return SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                         nullptr) == ERROR_SUCCESS;
}

}  // namespace

std::wstring processProtectionSddl(bool watchdogOn, const std::wstring& userSid) {
  if (watchdogOn) return kWatchdogOnSddl;
  std::wstring sddl = kWatchdogOffSddl;
  if (!userSid.empty()) sddl += L"(A;;GA;;;" + userSid + L")";
  return sddl;
}

namespace {

Handle openOwnToken() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Handle();
  return Handle(raw);
}

}  // namespace

std::wstring processUserSid() {
  Handle token = openOwnToken();
  return token ? tokenUserSid(token.get()) : std::wstring();
}

bool protectProcess(bool watchdogOn) {
  if (watchdogOn) return applyProcessSddl(processProtectionSddl(true, std::wstring()));
  // Without a token nothing is changed; a token without a readable user still gives the list of
  // SYSTEM and Administrators.
  std::wstring userSid;
  {
    Handle token = openOwnToken();
    if (!token) return false;
    userSid = tokenUserSid(token.get());
  }
  return applyProcessSddl(processProtectionSddl(false, userSid));
}

}  // namespace corvantis::service
