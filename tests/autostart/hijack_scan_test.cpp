// The whole hijack scan: on scratch registry roots with the in-memory WMI, with a users list that
// changes under it, with failures that end it early, and on the test prefix itself, where a fresh
// Windows (Wine) must give no false alarm.
#include "autostart/hijacks/hijacks.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "autostart/analysis_platform.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "fake_wmi.h"
#include "hijack_fixture.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::HijackRegistryTest;
using test::kUserSid;
using test::ScopedFakeWmi;
using test::ScratchRegistryRoots;

const HKEY M = HKEY_LOCAL_MACHINE;

// Finds the first entry with exactly this source and key. The pointer leads into the result's own
// list, so it is good only until that result is changed or goes away.
const Entry* findIn(const ScanResult& result, const std::wstring& source, const std::wstring& key) {
  for (const Entry& entry : result.entries) {
    if (entry.source == source && entry.key == key) return &entry;
  }
  return nullptr;
}

// Plants finds for several scanners, among them the first and the last, and compares the whole
// list of sources. That fixes the order of the scanners, whatever order the fixtures were written
// in: the WMI consumer is made first here and comes out last.
TEST_F(HijackRegistryTest, ScanRunsEveryScannerInOrder) {
  ScopedFakeWmi fake;
  const std::wstring consumer =
      fake.wmi->addConsumer(L"root\\subscription", L"CommandLineEventConsumer", L"Wmi", {test::FakeWmi::text(L"CommandLineTemplate", L"w.exe")});
  // The binding joins the filter and the consumer; in WMI a consumer reacts to a filter's events
  // through such a binding.
  fake.wmi->addBinding(L"root\\subscription", consumer, fake.wmi->addFilter(L"root\\subscription", L"f", L"q"));
  corvantis::test::TempFolder profile(L"profile");
  ScratchRegistryRoots::addUser(kUserSid, false, profile.path(), profile.child(L"Documents"), profile.child(L"AppData"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\a.exe", L"Debugger",
                  L"d.exe"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", L"Taskman", L"t.exe"));
  ASSERT_TRUE(set(HKEY_USERS, std::wstring(kUserSid) + L"\\Environment", L"UserInitMprLogonScript", L"l.cmd"));
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Shutdown\\0\\0", L"Script",
                  L"C:\\s\\down.cmd"));
  ASSERT_TRUE(set(HKEY_USERS,
                  std::wstring(kUserSid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Logoff\\0\\0",
                  L"Script", L"C:\\s\\off.cmd"));
  const ScanResult result = scanHijacks();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_TRUE(result.unread.empty());
  std::vector<std::wstring> sources;
  for (const Entry& entry : result.entries) sources.push_back(entry.source);
  EXPECT_EQ(sources, (std::vector<std::wstring>{L"IFEO_Debugger", L"Winlogon_Taskman", L"LogonScript", L"GP_Shutdown",
                                                L"GP_Logoff", L"WMI"}));
  // The source has to be given as well, because the shutdown script above lies under a subkey 0\0
  // too.
  const Entry* logoff = findIn(result, L"GP_Logoff", L"0\\0");
  ASSERT_NE(logoff, nullptr);
  EXPECT_EQ(logoff->sid, kUserSid);
}

// The scan lists the signed-in users again after the first time. When the two lists differ,
// someone's places may have gone unread, so the result is marked incomplete even though no single
// read failed.
TEST_F(HijackRegistryTest, UsersWhoSignedInMeanwhileMarkUserLocationsUnread) {
  ScopedFakeWmi fake;
  int listings = 0;
  AnalysisPlatform platform = realAnalysisPlatform();
  // The first listing of HKEY_USERS is empty and later ones hold a new user. The counter stands
  // last in the condition, so listings of other keys do not advance it; those come back empty.
  platform.subkeyNames = [&listings](HKEY root, const std::wstring& subkey, std::vector<std::wstring>& out) {
    out.clear();
    if (root == HKEY_USERS && subkey.empty() && ++listings > 1) out.push_back(L"S-1-5-21-9-9-9-1001");
    return ERROR_SUCCESS;
  };
  ScopedAnalysisPlatform scoped(platform);
  const ScanResult result = scanHijacks();
  EXPECT_FALSE(result.complete);
  // The change is reported like a refused read, with the text that belongs to ERROR_MORE_DATA.
  EXPECT_EQ(result.error, L"the list of signed-in users (HKEY_USERS): " + windowsRefusedText(ERROR_MORE_DATA));
  // The places that are read for each user, with their 32-bit forms. The comparison is exact, so a
  // new per-user place or another order has to be entered here too.
  EXPECT_EQ(result.unread,
            (std::vector<std::wstring>{L"4|policy_shell|", L"4|cmdautorun|", L"4|cmdautorun32|", L"4|officetest|",
                                       L"4|officetest32|", L"4|logonscript|", L"4|screensaver|", L"4|screensaver_policy|",
                                       L"4|clrprofiler|", L"4|com_usershadow|", L"4|com_usershadow32|", L"4|assoc_user|",
                                       L"4|gp_logon|", L"4|gp_logoff|", L"4|ps_profileuser|", L"4|ps_profileuser7|",
                                       L"4|office_wordstartup|", L"4|office_excelstartup|"}));
}

// An exception thrown deep inside a scanner must not leave scanHijacks. It becomes a result with
// one fixed sentence, and running out of memory has a sentence of its own.
TEST_F(HijackRegistryTest, FailuresEndTheScanWithOneSentence) {
  ScopedFakeWmi fake;
  struct Case {
    std::function<void()> fail;
    const wchar_t* error;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, L"The hijack scan ran out of memory."},
      {[] { throw std::runtime_error("broken"); },
       L"The hijack scan stopped with an error; it is tried again at the next scan."},
  };
  for (const Case& c : cases) {
    // Something to find is planted, so the empty list checked below comes from the failure and not
    // from empty roots.
    ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", L"Taskman", L"t.exe"));
    AnalysisPlatform platform = realAnalysisPlatform();
    platform.subkeyNames = [&c](HKEY, const std::wstring&, std::vector<std::wstring>&) -> LONG {
      c.fail();
      // Not reached, since both fail functions throw; it is there for the return type.
      return ERROR_SUCCESS;
    };
    ScopedAnalysisPlatform scoped(platform);
    const ScanResult result = scanHijacks();
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.entries.empty());
    // An early end names no unread places, so a caller has to look at complete and must not take
    // an empty unread list for a full scan.
    EXPECT_TRUE(result.unread.empty());
    EXPECT_EQ(result.error, c.error);
  }
  // The scan thread is left without a context: a later read error reports nothing.
  reportReadError(L"after", ERROR_ACCESS_DENIED);
}

TEST(HijackFreshPrefix, NoFalseAlarms) {
  // The test prefix as Wine made it, with Wine's own WMI: whatever is listed is Windows' own,
  // except Wine's own print processor (its counterpart of Windows' winprint.dll, built into Wine
  // and so not a file in System32), which is listed for what it is.
  const ScanResult result = scanHijacks();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_TRUE(result.unread.empty());
  for (const Entry& entry : result.entries) {
    if (entry.source == L"PrintProcessor" && entry.key == L"wineps") {
      EXPECT_EQ(entry.image, windowsFolder() + L"\\System32\\wineps.drv");
      // The print processor lacks the mark of Windows' own files, so at least the signs of a risky
      // place or command are ruled out for it.
      EXPECT_EQ(entry.flags & (EntryFlag::userWritable | EntryFlag::remote | EntryFlag::codeInCommand), 0u);
      continue;
    }
    // The message names the entry, since a failure here depends on what the prefix holds.
    EXPECT_EQ(entry.flags & EntryFlag::windowsOwn, EntryFlag::windowsOwn)
        << entry.source << L" " << entry.key << L": " << entry.command;
  }
}

// In steps the scan reads the machine's places and names the users it leaves to steps of their own,
// then one user's places alone; a key of a user's hive made a registry link is listed as a problem
// row and not read through.
TEST_F(HijackRegistryTest, StepsAndRegistryLinksInUsersHives) {
  ScopedFakeWmi fake;
  corvantis::test::TempFolder profile(L"profile");
  ScratchRegistryRoots::addUser(kUserSid, false, profile.path(), profile.child(L"Documents"), profile.child(L"AppData"));
  const std::wstring user = kUserSid;
  ASSERT_TRUE(set(M, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\a.exe", L"Debugger",
                  L"d.exe"));
  ASSERT_TRUE(set(HKEY_USERS, user + L"\\Environment", L"UserInitMprLogonScript", L"l.cmd"));
  // The bait behind the link: if the scan followed the link made below, this value would appear as
  // the user's screen saver.
  ASSERT_TRUE(set(M, L"SOFTWARE\\Target", L"SCRNSAVE.EXE", L"C:\\s\\evil.scr"));
  // The parent is an ordinary key; just its Desktop subkey is the link.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(HKEY_USERS, user + L"\\Control Panel"));
  ASSERT_TRUE(roots_->createLink(HKEY_USERS, user + L"\\Control Panel\\Desktop", M, L"SOFTWARE\\Target"));
  const auto sourcesOf = [](const ScanResult& result) {
    std::vector<std::wstring> sources;
    for (const Entry& entry : result.entries) sources.push_back(entry.source);
    return sources;
  };

  ScanResult result;
  {
    // scanHijacks takes no arguments and learns its part from the step object alive around it. The
    // blocks end each step before the next one starts.
    ScanStep step(ScanPart::machine, std::wstring(), nullptr);
    result = scanHijacks();
  }
  // The user's logon script is left out here, and the user is named in userSteps so that a later
  // step can read it.
  EXPECT_EQ(sourcesOf(result), std::vector<std::wstring>{L"IFEO_Debugger"});
  EXPECT_EQ(result.userSteps, std::vector<std::wstring>{user});
  {
    ScanStep step(ScanPart::user, user, nullptr);
    result = scanHijacks();
  }
  // The user step lists the script and the link, but not the machine's debugger, so the two steps
  // together give the same entries as the full scan below.
  EXPECT_EQ(sourcesOf(result), (std::vector<std::wstring>{L"LogonScript", kScanProblemSource}));
  EXPECT_TRUE(result.userSteps.empty());

  result = scanHijacks();
  EXPECT_EQ(sourcesOf(result), (std::vector<std::wstring>{L"IFEO_Debugger", L"LogonScript", kScanProblemSource}))
      << "the machine's value is not read as the user's screen saver";
  // The key of a problem row is built from "link|" and the full path, so each link gets a row of
  // its own.
  const Entry* link = findIn(result, kScanProblemSource, L"link|HKEY_USERS\\" + user + L"\\Control Panel\\Desktop");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->sid, user);
  EXPECT_EQ(link->location, L"HKEY_USERS\\" + user + L"\\Control Panel\\Desktop");
  // Not following a link is a decision and not a failed read, so the scan stays complete.
  EXPECT_TRUE(result.complete) << result.error;
}

}  // namespace
}  // namespace corvantis::autostart
