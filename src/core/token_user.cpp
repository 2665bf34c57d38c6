/*
 * Resolves a process id or handle to its access token and that token's user to SID text, each
 * function feeding the next; a failure at any step gives an empty string.
 */
#include "core/token_user.h"

#include <sddl.h>

#include "core/handle.h"

namespace corvantis {

namespace {

// TOKEN_USER with the largest SID (68 bytes) and its pointer.
constexpr DWORD kTokenUserBuffer = 84;

}  // namespace

std::wstring tokenUserSid(HANDLE token) {
  alignas(TOKEN_USER) BYTE buffer[kTokenUserBuffer];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) return std::wstring();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return std::wstring();
  // Owns the buffer the conversion allocated; the return value is copied from it before it is
  // released.
  LocalMemory textMemory(text);
  return text;
}

std::wstring openProcessUserSid(HANDLE process) {
  Handle token;
  if (process == nullptr || !OpenProcessToken(process, TOKEN_QUERY, token.put())) return std::wstring();
  return tokenUserSid(token.get());
}

std::wstring processUserSidOf(std::uint32_t pid) {
  // Id 0 belongs to the idle process, which cannot be opened.
  if (pid == 0) return std::wstring();
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::wstring();
  return openProcessUserSid(process.get());
}

}  // namespace corvantis
