#include "core/privilege.h"

namespace corvantis {

ScopedThreadPrivilege::ScopedThreadPrivilege(const wchar_t* privilegeName) {
  const DWORD lastError = GetLastError();
  HANDLE raw = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) {
    if (!ImpersonateSelf(SecurityImpersonation)) return;
    impersonating_ = true;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) return;
  }
  token_.reset(raw);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &wanted.Privileges[0].Luid)) return;
  DWORD size = sizeof(previous_);
  SetLastError(ERROR_SUCCESS);
  if (!AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof(wanted), &previous_, &size)) return;
  // Success with ERROR_NOT_ALL_ASSIGNED: the account does not hold the privilege.
  enabled_ = GetLastError() == ERROR_SUCCESS;
  restore_ = !impersonating_;
  SetLastError(lastError);
}

ScopedThreadPrivilege::~ScopedThreadPrivilege() {
  const DWORD lastError = GetLastError();
  if (restore_ && token_) AdjustTokenPrivileges(token_.get(), FALSE, &previous_, sizeof(previous_), nullptr, nullptr);
  token_.reset();
  if (impersonating_) RevertToSelf();
  SetLastError(lastError);
}

}  // namespace corvantis
