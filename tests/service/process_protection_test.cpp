/*
 * Checks the access list that guards the service's process, first as text and then as applied to
 * the running test process. DescriptorTexts compares the SDDL for both watchdog states and has
 * Windows parse it. SwitchesTheOwnProcessList applies each state with protectProcess, reads the
 * list back through ownProcessEntries and tries real opens with canOpenSelf. The list belongs to
 * the whole process, so the order counts: protection goes on first and is turned off before full
 * access is expected again.
 */
#include "service/process_protection.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis::service {
namespace {

struct Entry {
  std::wstring sid;
  DWORD mask = 0;
};

// The allowed entries of the own process object's list, as SID text and mask.
std::vector<Entry> ownProcessEntries() {
  std::vector<Entry> entries;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return entries;
  }
  // The list points into this descriptor, so the descriptor has to live until the loop is done;
  // owning it here also frees it on the early return.
  LocalMemory descriptor(sd);
  // A null list grants everyone access; it comes back as no entries, so the size checks fail on
  // it.
  if (!dacl) return entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    if (static_cast<ACE_HEADER*>(raw)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text)) continue;
    LocalMemory textMemory(text);
    entries.push_back({text, ace->Mask});
  }
  return entries;
}

TEST(ProcessProtection, DescriptorTexts) {
  struct Case {
    bool watchdogOn;
    std::wstring sid;
    std::wstring expected;
  };
  // 0x101000 is SYNCHRONIZE (0x100000) plus PROCESS_QUERY_LIMITED_INFORMATION (0x1000), the pair
  // the applied list is checked for below.
  const Case cases[] = {
      {true, L"", L"D:(A;;GA;;;SY)(A;;0x101000;;;WD)"},
      {true, L"S-1-5-21-1-2-3-1001", L"D:(A;;GA;;;SY)(A;;0x101000;;;WD)"},
      {false, L"S-1-5-21-1-2-3-1001", L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-1-2-3-1001)"},
      // A user that could not be read still leaves SYSTEM and Administrators.
      {false, L"", L"D:(A;;GA;;;SY)(A;;GA;;;BA)"},
  };
  for (const Case& c : cases) {
    const std::wstring sddl = processProtectionSddl(c.watchdogOn, c.sid);
    EXPECT_EQ(sddl, c.expected);
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << "the text must convert";
    LocalMemory descriptor(sd);
  }
}

TEST(ProcessProtection, OwnUserIsRead) {
  const std::wstring sid = processUserSid();
  EXPECT_EQ(sid.rfind(L"S-1-", 0), 0u) << std::string(sid.begin(), sid.end());
}

// Whether an open of the own process by id for that access is granted.
bool canOpenSelf(DWORD access) {
  // Opening by id is checked against the current list; the pseudo-handle from GetCurrentProcess
  // would skip that check.
  Handle process(OpenProcess(access, FALSE, GetCurrentProcessId()));
  return process.valid();
}

TEST(ProcessProtection, SwitchesTheOwnProcessList) {
  ASSERT_TRUE(protectProcess(true));
  std::vector<Entry> on = ownProcessEntries();
  // The order is checked too: SYSTEM (S-1-5-18), then Everyone (S-1-1-0).
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].sid, L"S-1-5-18");
  EXPECT_EQ(on[1].sid, L"S-1-1-0");
  EXPECT_EQ(on[1].mask, static_cast<DWORD>(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION));

  EXPECT_FALSE(canOpenSelf(PROCESS_TERMINATE)) << "nobody but SYSTEM may end it";
  EXPECT_FALSE(canOpenSelf(PROCESS_SUSPEND_RESUME));
  EXPECT_TRUE(canOpenSelf(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)) << "waiting and identity stay open";

  ASSERT_TRUE(protectProcess(false));
  EXPECT_TRUE(canOpenSelf(PROCESS_TERMINATE)) << "turning the watchdog off gives the user full access back";
  std::vector<Entry> off = ownProcessEntries();
  // SYSTEM, the Administrators group (S-1-5-32-544) and the user this process runs as.
  ASSERT_EQ(off.size(), 3u);
  EXPECT_EQ(off[0].sid, L"S-1-5-18");
  EXPECT_EQ(off[1].sid, L"S-1-5-32-544");
  EXPECT_EQ(off[2].sid, processUserSid());
  for (const Entry& entry : off) {
    EXPECT_NE(entry.mask & (PROCESS_TERMINATE | GENERIC_ALL), 0u) << "full access, generic or mapped";
  }
}

}  // namespace
}  // namespace corvantis::service
