/*
 * Pins down the built-in table of program names: the titles and order of its groups, the default
 * signed-skip list, and the lookup from a bare file name to its group title.
 */
#include "config/program_groups.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/text.h"

namespace corvantis {
namespace {

TEST(ProgramGroups, TenGroupsInOrderAndNoNameInTwoGroups) {
  const auto& groups = programGroups();
  const wchar_t* expected[] = {L"Command lines", L"Script hosts", L"Run helpers", L"Start menu and search",
                               L"Installers", L"Services and tasks", L"Task tools", L"Browsers",
                               L"Archive tools", L"File managers"};
  ASSERT_EQ(groups.size(), 10u);
  std::set<std::wstring> seen;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_STREQ(groups[i].name, expected[i]);
    for (const wchar_t* program : groups[i].programs) {
      // insert reports false for a name already seen. Names are lowered first because the lookup
      // ignores case: a name in two groups would have no single answer.
      EXPECT_TRUE(seen.insert(toLower(program)).second) << program;
    }
  }
  EXPECT_EQ(&programGroups(), &groups);  // one shared table
}

TEST(ProgramGroups, DefaultSignedSkipFollowsGroupOrder) {
  std::vector<std::wstring> names = defaultSignedSkip();
  ASSERT_EQ(names.size(), 31u);
  EXPECT_EQ(names.front(), L"cmd.exe");
  // Marks the join inside the list: 24 names come before chrome.exe and 6 after it.
  EXPECT_EQ(names[23], L"sihost.exe");
  EXPECT_EQ(names[24], L"chrome.exe");
  EXPECT_EQ(names.back(), L"iexplore.exe");
  EXPECT_EQ(defaultSignedSkipGroups().size(), 5u);
}

// Apart from case the whole text must match, so a full path, a leading space and an empty name
// find no group.
TEST(ProgramGroups, GroupOfAName) {
  struct Case {
    const wchar_t* name;
    const wchar_t* group;  // nullptr: none
  } cases[] = {
      {L"CMD.EXE", L"Command lines"},
      {L"TOTALCMD64.EXE", L"File managers"},
      {L"totalcmd64.exe", L"File managers"},
      {L"mshta.exe", L"Script hosts"},
      {L"C:\\Windows\\System32\\cmd.exe", nullptr},
      {L"explorer.exe", nullptr},
      {L" cmd.exe", nullptr},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    const wchar_t* group = programGroupOf(c.name);
    if (c.group == nullptr) {
      EXPECT_EQ(group, nullptr) << c.name;
    } else {
      ASSERT_NE(group, nullptr) << c.name;
      EXPECT_STREQ(group, c.group) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvantis
