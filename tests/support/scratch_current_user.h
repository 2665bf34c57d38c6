// Test support: HKEY_CURRENT_USER pointed at a scratch key of the test's own for its lifetime, so
// code that writes or deletes per-user keys never reaches the real user's keys.
#pragma once

#include <windows.h>

#include <string>

#include "core/handle.h"

namespace corvantis::test {

class ScratchCurrentUser {
 public:
  // `tag` names the scratch key (Software\CorvantisTest\<tag>-<pid>) so parallel tests do not meet.
  explicit ScratchCurrentUser(const std::wstring& tag);
  ~ScratchCurrentUser();
  ScratchCurrentUser(const ScratchCurrentUser&) = delete;
  ScratchCurrentUser& operator=(const ScratchCurrentUser&) = delete;

  // The override is in place; a test that gets false must stop.
  bool ready() const { return overridden_; }
  // The scratch key, which HKEY_CURRENT_USER now stands for.
  HKEY key() const { return key_.get(); }

 private:
  std::wstring name_;
  RegKey key_;
  bool overridden_ = false;
};

}  // namespace corvantis::test
