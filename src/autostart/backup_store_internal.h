// What the backup store's files share and nobody else needs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/json.h"

namespace corvantis::backup_internal {

// The folder is protected and its backups owner-checked (test_seams::setBackupProtection aside).
bool protectionNeeded(const std::wstring& folderPath);
// Owner SYSTEM or Administrators and nobody else admitted.
bool objectProtected(HANDLE object);
// <data folder>\AutorunBackup, not checked.
std::wstring folderPath();
// A JSON number cut toward zero to 32 bits; 0 with `present` false for any other value.
std::uint32_t integerOf(const json::Value& value, bool& present);
// A JSON number cut toward zero, kept inside 64 bits.
std::int64_t wholeNumberOf(const json::Value& value);

inline constexpr wchar_t kLinkRefusal[] = L"The key holds a registry link: Corvantis does not follow it.";
inline constexpr wchar_t kDamaged[] = L"The backup file is damaged.";

}  // namespace corvantis::backup_internal
