// Test support: a small autostart kind over real registry values, put in place of the login items
// while it lives. Its scanner reads the values of a scratch Run key, and those of the key's
// "Corvantis.Disabled" subkey as switched off; its watch list watches that key with its subtree;
// Disable and Enable move a value between the two keys, and Delete removes it after the backup
// store kept a copy. Its entries belong to no user (the Classes-hive rule of users plays no part).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autostart/entry.h"

namespace corvantis::test {

class RunKeyKind {
 public:
  static constexpr const wchar_t* kSource = L"Test_Run";
  static constexpr const wchar_t* kDisabledKey = L"Corvantis.Disabled";

  // HKEY_CURRENT_USER\Software\CorvantisTests\<tag>-<pid>\Run, created empty.
  explicit RunKeyKind(const std::wstring& tag);
  ~RunKeyKind();
  RunKeyKind(const RunKeyKind&) = delete;
  RunKeyKind& operator=(const RunKeyKind&) = delete;

  const std::wstring& subkey() const { return subkey_; }
  bool setValue(const std::wstring& name, const std::wstring& command);
  // The value's command in the Run key (disabled: in its switched-off subkey); empty when absent.
  std::wstring valueOf(const std::wstring& name, bool disabled) const;
  // The entries the kind's scanner finds now.
  static autostart::ScanResult scan();
  static autostart::WatchList watchList();

 private:
  std::wstring root_;
  std::wstring subkey_;
  std::unique_ptr<autostart::test_seams::ScopedKindModule> module_;
};

}  // namespace corvantis::test
