// Test support: a drive letter defined for the test's lifetime (DefineDosDeviceW), as a subst or a
// mapped drive would be. Under Wine the letter is the prefix's, not one logon session's; it reads
// back through QueryDosDeviceW, but no file can be opened through it.
#pragma once

#include <windows.h>

#include <string>

namespace corvantis::test {

class DriveLetter {
 public:
  // The first letter from `from` down to "D" that names nothing, defined to `target`: a DOS path
  // (a subst drive), or with `raw` an NT device path (a mapped drive's redirector path, where ";X:"
  // in it is replaced by the letter chosen). No letter when none is free or the call fails.
  DriveLetter(wchar_t from, const std::wstring& target, bool raw = false);
  // A letter that names nothing now, defined to nothing.
  static wchar_t freeLetter(wchar_t from);
  ~DriveLetter();
  DriveLetter(const DriveLetter&) = delete;
  DriveLetter& operator=(const DriveLetter&) = delete;

  wchar_t letter() const { return letter_; }
  // "Q:"; empty without a letter.
  std::wstring drive() const { return letter_ == 0 ? std::wstring() : std::wstring(1, letter_) + L":"; }

 private:
  wchar_t letter_ = 0;
};

}  // namespace corvantis::test
