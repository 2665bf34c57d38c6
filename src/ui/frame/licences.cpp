/*
 * Loads a UTF-8 resource from the executable's own module and returns it as wide text with CR LF
 * line ends, or an empty string when the resource is absent or empty.
 */
#include "ui/frame/licences.h"

#include <windows.h>

#include "core/text.h"

namespace corvantis {

std::wstring licenceText() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(CORVANTIS_LICENCES_ID), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || size == 0) return {};
  const std::wstring text = fromUtf8(std::string(static_cast<const char*>(data), size));
  // An edit control breaks lines only at CR LF.
  std::wstring lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR: "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it is.
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) lines += L'\r';
    lines += text[i];
  }
  return lines;
}

}  // namespace corvantis
