// Whose a process is, read from its token: the calling process's own user, and nothing for an id
// that names no running process.
#include "core/token_user.h"

#include <gtest/gtest.h>

#include "core/handle.h"

namespace corvantis {
namespace {

TEST(TokenUser, AProcessIsItsTokensUserAndNoProcessNobodys) {
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  const std::wstring own = tokenUserSid(token.get());
  EXPECT_EQ(own.rfind(L"S-1-", 0), 0u) << "a SID text";
  EXPECT_EQ(processUserSidOf(GetCurrentProcessId()), own);

  // Process ids are multiples of four: this one names no process.
  EXPECT_EQ(processUserSidOf(0xFFFFFFF1u), L"");
  EXPECT_EQ(processUserSidOf(0), L"");
  EXPECT_EQ(tokenUserSid(nullptr), L"");
}

}  // namespace
}  // namespace corvantis
