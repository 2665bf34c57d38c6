// A privilege enabled for one scope on the calling thread only. The thread works on a copy of the
// process token while the scope lasts, so other threads never see the privilege and nothing has
// to be switched back process-wide afterwards.
#pragma once

#include <windows.h>

#include "core/handle.h"

namespace corvantis {

class ScopedThreadPrivilege {
 public:
  explicit ScopedThreadPrivilege(const wchar_t* privilegeName);
  ~ScopedThreadPrivilege();
  ScopedThreadPrivilege(const ScopedThreadPrivilege&) = delete;
  ScopedThreadPrivilege& operator=(const ScopedThreadPrivilege&) = delete;

  // True when the privilege is enabled on this thread for the scope.
  bool enabled() const { return enabled_; }

 private:
  Handle token_;              // the thread's token while the scope lasts
  bool impersonating_ = false;  // this scope made the thread token and reverts it at the end
  bool restore_ = false;        // an existing thread token gets its previous state back
  TOKEN_PRIVILEGES previous_{};
  bool enabled_ = false;
};

}  // namespace corvantis
