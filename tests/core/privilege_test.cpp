/*
 * Checks that a scoped object enables a Windows privilege for the calling thread alone and that
 * the earlier state is back once the scope ends. A helper asks Windows whether the privilege is
 * enabled in the token now in force, and the tests compare its answers before, inside and after
 * the scope.
 */
#include "core/privilege.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvantis {
namespace {

// Whether the named privilege is enabled in the token the thread acts with.
bool privilegeEnabledHere(const wchar_t* name) {
  HANDLE raw = nullptr;
  // A thread has a token of its own only while it impersonates; otherwise the process token is the
  // one that counts.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return false;
  }
  Handle token(raw);
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
  PRIVILEGE_SET set{};
  set.PrivilegeCount = 1;
  set.Control = PRIVILEGE_SET_ALL_NECESSARY;
  set.Privilege[0].Luid = luid;
  BOOL result = FALSE;
  return PrivilegeCheck(token.get(), &set, &result) && result;
}

TEST(ScopedThreadPrivilegeTest, EnabledOnlyOnThisThreadAndOnlyForTheScope) {
  const wchar_t* name = SE_RESTORE_NAME;
  const bool before = privilegeEnabledHere(name);
  {
    ScopedThreadPrivilege privilege(name);
    ASSERT_TRUE(privilege.enabled());
    EXPECT_TRUE(privilegeEnabledHere(name));
    // Starts as true so that, where the privilege was off before, a lambda that never stored its
    // answer would fail the comparison.
    bool otherThread = true;
    std::thread([&] { otherThread = privilegeEnabledHere(name); }).join();
    EXPECT_EQ(otherThread, before);
  }
  EXPECT_EQ(privilegeEnabledHere(name), before);
}

TEST(ScopedThreadPrivilegeTest, UnknownPrivilegeIsNotEnabled) {
  ScopedThreadPrivilege privilege(L"SeNoSuchPrivilege");
  EXPECT_FALSE(privilege.enabled());
}

}  // namespace
}  // namespace corvantis
