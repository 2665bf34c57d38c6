// Test support: the folders a standard user may point its known folders at (Downloads, Documents,
// Desktop), each made for the test and outside every folder that counts as risky anyway.
#pragma once

#include <string>
#include <vector>

namespace corvantis::test {

// One such folder: what kind it is and its path as the user would write it.
struct RedirectTarget {
  const char* kind;
  std::wstring path;
};

// A tools folder on the system drive (C:\CorvantisTools-<tag>), a folder on another drive (Wine's
// Z:, the Unix root; on Windows another fixed drive) and a folder on a share (\\localhost\<name>\Documents:
// Wine reaches a share through <prefix>\dosdevices\unc\<server>\<share>, where the folder is made;
// Windows through the system drive's administrative share). Removed at the end.
class RedirectTargets {
 public:
  explicit RedirectTargets(const std::wstring& tag);
  ~RedirectTargets();
  RedirectTargets(const RedirectTargets&) = delete;
  RedirectTargets& operator=(const RedirectTargets&) = delete;

  // Empty when every folder was made; else what could not be.
  const std::wstring& failure() const { return failure_; }
  const std::vector<RedirectTarget>& folders() const { return folders_; }

 private:
  std::vector<RedirectTarget> folders_;
  std::vector<std::wstring> made_;  // as made, for the removal
  std::wstring failure_;
};

}  // namespace corvantis::test
