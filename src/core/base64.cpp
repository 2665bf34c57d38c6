/*
 * Converts between bytes and Base64 text with the Windows crypt functions, calling each twice:
 * once without a buffer to learn the size, then again to fill a string of that size. Decoding can
 * first hold the text to a stricter form than the system decoder asks for.
 */
#include "core/base64.h"

#include <windows.h>
#include <wincrypt.h>

namespace corvantis {

namespace {

// At most two closing "=" count as padding; everything before them must be in the alphabet. "QQ=="
// passes with two characters checked, while "A===" fails because its third "=" from the end is
// checked as an ordinary character.
bool isStrictBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const BYTE* data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD chars = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &chars) || chars == 0) return {};
  std::string text(chars, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &chars)) return {};
  // The sizing call counted the terminating NUL, the filling call does not, so the string shrinks
  // to the characters written.
  text.resize(chars);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

bool base64Decode(const std::string& text, std::string& bytes, bool strict) {
  // The output is emptied before the text is read, so both arguments must be different strings;
  // passing one for both would decode nothing and return true.
  bytes.clear();
  if (text.empty()) return true;
  if (strict && !isStrictBase64(text)) return false;
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                            nullptr, nullptr)) {
    return false;
  }
  bytes.assign(size, '\0');
  if (size > 0 && !CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                        reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    // A failed decode leaves no half-filled buffer behind for the caller.
    bytes.clear();
    return false;
  }
  bytes.resize(size);
  return true;
}

}  // namespace corvantis
