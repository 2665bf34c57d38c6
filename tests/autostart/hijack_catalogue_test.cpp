// The hijack location catalogue: finding rows by tag, expanding key templates in both views,
// and the identity-key prefixes every kind reports unread places with.
#include "autostart/hijacks/catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace corvantis::autostart {
namespace {

// Checks how a source tag leads to its place in the registry or file system. findLocation turns a
// tag into a catalogue row and a 32-bit mark, expandLocationTemplate turns a pattern into the path
// for one registry view, and the key functions build lower-cased identity strings. The tests need
// no fixture and no order, since they pass constants and compare results. This first one fixes the
// number of rows and the first and last tag, so adding or removing a row means changing the count
// here too.
TEST(HijackCatalogue, SixtyThreeRowsWithUniqueTags) {
  const auto rows = locationCatalogue();
  ASSERT_EQ(rows.size(), 63u);
  std::set<std::wstring> tags;
  for (const HijackLocation& row : rows) {
    // insert reports false in second when the tag was already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(tags.insert(row.tag).second) << row.tag;
    // A row with neither scope bit fails; a row with both passes.
    EXPECT_NE(row.flags & (HijackLocationFlag::MachineScope | HijackLocationFlag::UserScope), 0u) << row.tag;
  }
  EXPECT_EQ(std::wstring(rows.front().tag), L"IFEO_Debugger");
  EXPECT_EQ(std::wstring(rows.back().tag), L"Winsock_NameSpace");
}

TEST(HijackCatalogue, FindsRowsByTagAndTwin) {
  struct Case {
    const wchar_t* tag;
    const wchar_t* row;  // null: no row
    bool is32Bit;
  };
  // The suffix 32 is accepted only for rows that have a 32-bit twin: IFEO_Debugger32 leads to
  // IFEO_Debugger with the mark set, while Accessibility32 finds nothing. Case counts, and a bare
  // "32" has no tag in front of the suffix.
  const Case cases[] = {
      {L"IFEO_Debugger", L"IFEO_Debugger", false},
      {L"IFEO_Debugger32", L"IFEO_Debugger", true},
      {L"PS_Profile32", L"PS_Profile", true},
      {L"COM_UserShadow32", L"COM_UserShadow", true},
      {L"Accessibility32", nullptr, false},
      {L"GP_Startup32", nullptr, false},
      {L"ifeo_debugger", nullptr, false},
      {L"32", nullptr, false},
      {L"", nullptr, false},
  };
  for (const Case& c : cases) {
    const LocationMatch match = findLocation(c.tag);
    if (c.row == nullptr) {
      EXPECT_EQ(match.row, nullptr) << c.tag;
      continue;
    }
    // ASSERT, because the next line reads through the pointer.
    ASSERT_NE(match.row, nullptr) << c.tag;
    EXPECT_EQ(std::wstring(match.row->tag), c.row);
    EXPECT_EQ(match.is32Bit, c.is32Bit) << c.tag;
  }
}

TEST(HijackCatalogue, ExpandsTemplates) {
  struct Case {
    const wchar_t* pattern;
    bool view32;
    const wchar_t* expected;
  };
  // {nt}, {sw} and {cv} gain WOW6432Node in the 32-bit view, and {wow} turns into nothing or
  // Wow6432Node\. {ts}, {ucv} and {ctl} ignore a request for that view. Unknown names, another
  // case such as {NT} and an unclosed brace stay as written.
  const Case cases[] = {
      {L"{nt}\\Image File Execution Options\\{key}", true,
       L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe"},
      {L"{nt}\\Image File Execution Options\\{key}", false,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe"},
      {L"{ts}\\Run", false,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
       L"CurrentVersion\\Run"},
      {L"{ts}\\Run", true,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
       L"CurrentVersion\\Run"},
      {L"{wow}CLSID", false, L"CLSID"},
      {L"{wow}CLSID", true, L"Wow6432Node\\CLSID"},
      {L"{sw}\\Microsoft\\NetSh", true, L"SOFTWARE\\WOW6432Node\\Microsoft\\NetSh"},
      {L"{cv}\\Explorer", true, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer"},
      {L"{ucv}\\Policies", true, L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies"},
      {L"{sm}\\AppCertDlls", false, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls"},
      {L"{ctl}\\Lsa", true, L"SYSTEM\\CurrentControlSet\\Control\\Lsa"},
      {L"{system}\\WindowsPowerShell\\v1.0", false, L"{system}\\WindowsPowerShell\\v1.0"},
      {L"{Personal}\\PowerShell", true, L"{Personal}\\PowerShell"},
      {L"{NT}\\x", false, L"{NT}\\x"},
      {L"a{nt", false, L"a{nt"},
      {L"{a}\\{b}", false, L"A\\B"},
      {L"", false, L""},
  };
  for (const Case& c : cases) {
    // The last three arguments fill {key}, {a} and {b}, in that order.
    EXPECT_EQ(expandLocationTemplate(c.pattern, c.view32, L"notepad.exe", L"A", L"B"), c.expected) << c.pattern;
  }
  EXPECT_EQ(expandLocationTemplate(nullptr, false, L"x", L"", L""), L"");
  // The given texts are not searched for placeholders.
  EXPECT_EQ(expandLocationTemplate(L"{key}", false, L"{nt}", L"", L""), L"{nt}");
}

// {wow} does not count here, although its expansion differs between the views. {ts} gives the same
// path in both.
TEST(HijackCatalogue, ViewPlaceholders) {
  EXPECT_TRUE(templateHasViewPlaceholder(L"{nt}\\x"));
  EXPECT_TRUE(templateHasViewPlaceholder(L"{sw}"));
  EXPECT_TRUE(templateHasViewPlaceholder(L"a{cv}"));
  EXPECT_FALSE(templateHasViewPlaceholder(L"{ts}"));
  EXPECT_FALSE(templateHasViewPlaceholder(L"{wow}CLSID"));
  EXPECT_FALSE(templateHasViewPlaceholder(nullptr));
}

// The parts are the kind's number, tag, user and item name, joined by bars and lower-cased. The
// prefix for GP_Logon is also the start of the longer key with a user, so one prefix covers all of
// that tag's keys. An empty user still keeps its place between two bars.
TEST(HijackCatalogue, IdentityKeyPrefixes) {
  EXPECT_EQ(entryKeyPrefix(Kind::Hijacks, L"GP_Logon"), L"4|gp_logon|");
  EXPECT_EQ(entryKey(Kind::Hijacks, L"GP_Logon", L"S-1-5-21-1-2-3-1001"), L"4|gp_logon|s-1-5-21-1-2-3-1001|");
  EXPECT_EQ(entryKey(Kind::LoginItems, L"HKLM_Run", L""), L"0|hklm_run||");
  EXPECT_EQ(hijackKey(L"IFEO_Debugger", L"", L"Notepad.EXE"), L"4|ifeo_debugger||notepad.exe");
}

TEST(HijackCatalogue, DefaultsAndOwnLists) {
  const LocationMatch assoc = findLocation(L"Assoc_Machine");
  ASSERT_NE(assoc.row, nullptr);
  ASSERT_NE(assoc.row->windowsDefault, nullptr);
  EXPECT_EQ(std::wstring(assoc.row->windowsDefault), L"\"%1\" %*");
  // The quotes belong to the text: "%1" is four characters, and the space, % and * make seven.
  EXPECT_EQ(std::wstring(assoc.row->windowsDefault).size(), 7u);
  // An empty default differs from a null one: these rows have a default that happens to be an
  // empty text, while Winlogon_Taskman below has none.
  for (const wchar_t* tag : {L"SetupCmdLine", L"TS_InitialProgram"}) {
    const LocationMatch match = findLocation(tag);
    ASSERT_NE(match.row->windowsDefault, nullptr) << tag;
    EXPECT_EQ(std::wstring(match.row->windowsDefault), L"") << tag;
  }
  EXPECT_EQ(findLocation(L"Winlogon_Taskman").row->windowsDefault, nullptr);
  EXPECT_EQ(findLocation(L"TS_StartupPrograms").row->separator, L',');
  const HijackLocation* monitor = findLocation(L"PrintMonitor").row;
  // The row holds a function for its own items, so it must be checked before it is called.
  ASSERT_NE(monitor->windowsOwnItems, nullptr);
  EXPECT_EQ(monitor->windowsOwnItems().size(), 8u);
  EXPECT_EQ(std::wstring(monitor->itemValue), L"Driver");
  EXPECT_EQ(windowsNetshHelpers().size(), 23u);
  EXPECT_EQ(windowsPrintProcessors().size(), 1u);
  EXPECT_EQ(windowsTimeProviders().size(), 2u);
}

}  // namespace
}  // namespace corvantis::autostart
