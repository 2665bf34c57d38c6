/*
 * Carries a list of folders from another program's INI file into the settings, at most once: a
 * flag in the settings, set as soon as the file is found, makes later calls return early. The
 * value goes from base64 to ANSI bytes to wide text and is split at line feeds; each new folder is
 * appended to the excluded list and logged.
 */
#include "files/filter_import.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"

namespace corvantis {
namespace {

constexpr DWORD kExpandChars = 1024;
constexpr DWORD kValueChars = 8192;

// Text without a percent sign comes back as it is, and so does text whose expansion fails or needs
// more than 1024 characters, final NUL included.
std::wstring expandedPath(const std::wstring& text) {
  if (text.find(L'%') == std::wstring::npos) return text;
  std::wstring buffer(kExpandChars, L'\0');
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), kExpandChars);
  if (needed == 0 || needed > kExpandChars) return text;
  buffer.resize(needed - 1);
  return buffer;
}

std::wstring fromAnsi(const std::string& bytes) {
  int chars = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (chars <= 0) return {};
  std::wstring text(static_cast<std::size_t>(chars), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), chars);
  return text;
}

bool alreadyExcluded(const std::vector<std::wstring>& excluded, const std::wstring& folder) {
  for (const auto& entry : excluded) {
    if (equalsNoCase(entry, folder)) return true;
  }
  return false;
}

}  // namespace

bool importForeignConfig(Settings& settings) {
  if (settings.importedBrel) return false;
  std::wstring path = trim(settings.brelConfig);
  if (path.empty()) return false;
  path = expandedPath(path);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;

  // Set before the value is read, so an empty or undecodable list also uses up the import.
  settings.importedBrel = true;
  std::wstring value(kValueChars, L'\0');
  DWORD read = GetPrivateProfileStringW(L"FILTERS", L"DIRECTORIES", L"", value.data(), kValueChars, path.c_str());
  value.resize(read);
  if (value.empty()) return true;

  std::string bytes;
  if (!base64Decode(toUtf8(value), bytes) || bytes.empty()) return true;

  for (const auto& line : split(fromAnsi(bytes), L'\n')) {
    std::wstring folder = trim(line);
    // The list grows inside this loop, so a folder named twice in the value, even in different
    // case, is added once.
    if (folder.empty() || alreadyExcluded(settings.excluded, folder)) continue;
    settings.excluded.push_back(folder);
    // The INI file is often writable by the user; a folder taken from it turns recording off there,
    // so each one is said where the user can see it.
    logInfo(L"Files: No longer recording changes in \"" + folder + L"\" (excluded folder taken from " + path + L")");
  }
  return true;
}

}  // namespace corvantis
