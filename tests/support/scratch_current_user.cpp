/*
 * Redirects HKEY_CURRENT_USER for the whole process to a scratch key; the destructor lifts this
 * before deleting, because the key's path resolves only from the real root.
 */
#include "support/scratch_current_user.h"

namespace corvantis::test {

ScratchCurrentUser::ScratchCurrentUser(const std::wstring& tag) {
  name_ = L"Software\\CorvantisTest\\" + tag + L"-" + std::to_wstring(GetCurrentProcessId());
  RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(), nullptr);
  overridden_ = key_ && RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()) == ERROR_SUCCESS;
}

ScratchCurrentUser::~ScratchCurrentUser() {
  if (overridden_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  key_.reset();
  RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
}

}  // namespace corvantis::test
