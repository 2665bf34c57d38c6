// The loader lock, taken by the test's thread as a failing thread may hold it, until the holder
// goes: what runs meanwhile must not start a thread, load a library or ask for a module's name.
#pragma once

#include <windows.h>

namespace corvantis::test {

class LoaderLockHeld {
 public:
  LoaderLockHeld() {
    using Lock = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
    const auto lock = reinterpret_cast<Lock>(GetProcAddress(ntdll(), "LdrLockLoaderLock"));
    held_ = lock != nullptr && lock(0, nullptr, &cookie_) >= 0;
  }
  ~LoaderLockHeld() {
    using Unlock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
    if (held_) reinterpret_cast<Unlock>(GetProcAddress(ntdll(), "LdrUnlockLoaderLock"))(0, cookie_);
  }
  LoaderLockHeld(const LoaderLockHeld&) = delete;
  LoaderLockHeld& operator=(const LoaderLockHeld&) = delete;

  bool held() const { return held_; }

 private:
  static HMODULE ntdll() { return GetModuleHandleW(L"ntdll.dll"); }
  ULONG_PTR cookie_ = 0;
  bool held_ = false;
};

}  // namespace corvantis::test
