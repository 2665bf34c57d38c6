// The services scan and its entries through an in-memory service manager, with the services'
// registry keys and the saved start types in scratch keys.
#include "autostart/registry.h"
#include "autostart/win_compat.h"
#include "core/handle.h"
#include "core/text.h"
#include "entry_lookup.h"
#include "services_fixture.h"

namespace corvantis::autostart {
namespace {

using corvantis::test::setRegBytes;
using corvantis::test::setRegDword;
using corvantis::test::setRegText;

// Runs scanServices and the helpers beneath it against services that exist only in memory, and
// checks the entries, errors and texts that come out. The fixture's SetUp points the service
// places at the fake manager and at two scratch keys, so a test first fills state_ and the
// registry and scans afterwards. Configuration normally comes from the fake manager; the keys
// under serviceKey() matter where that is refused or has no such field, and savedKey() tells
// services this program disabled from the rest. The ServiceTexts tests pass plain strings and
// numbers and need no fixture.
class ServiceScanTest : public test::FakeServicesTest {
 protected:
};

// Six reports go in and three entries come out: Manual starts on demand, OffByOthers is disabled
// without a saved start type, and the second Auto must not give a second entry.
TEST_F(ServiceScanTest, WhatStartsByItselfIsListed) {
  state_->add(L"Auto", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->add(L"Manual", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_STOPPED);
  state_->add(L"OffByOthers", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  state_->add(L"OffByUs", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_STOPPED);
  state_->add(L"Boot", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, SERVICE_RUNNING, L"");
  state_->add(L"Auto", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING);  // reported twice
  // This value is the only difference between OffByUs and OffByOthers. Its name is in capitals
  // although the service is not, so the lookup has to ignore case.
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, savedKey(), L"OFFBYUS", 3, KEY_WOW64_64KEY));

  const ScanResult result = scanServices();
  EXPECT_TRUE(result.complete) << result.error;
  ASSERT_EQ(result.entries.size(), 3u);
  const Entry* automatic = test::findEntry(result, L"Auto");
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(automatic->kind, Kind::Services);
  EXPECT_EQ(automatic->source, L"Service");
  EXPECT_EQ(automatic->name, L"Auto display");
  EXPECT_EQ(automatic->user, L"Machine");
  EXPECT_EQ(automatic->command, L"C:\\Tools\\svc.exe");
  EXPECT_EQ(automatic->location, L"HKEY_LOCAL_MACHINE\\" + serviceKey(L"Auto"));
  EXPECT_EQ(automatic->group, L"Services");
  EXPECT_EQ(automatic->detail, L"Automatic");
  // The mask picks five bits, 0x80F = 0x800 + 0xF. Of these exactly running and undeletable may be
  // set; flags outside the mask are left open here.
  EXPECT_EQ(automatic->flags & 0x80F, EntryFlag::running | EntryFlag::undeletable);

  const Entry* ours = test::findEntry(result, L"OffByUs");
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(ours->detail, L"Disabled by Corvantis");

  const Entry* boot = test::findEntry(result, L"Boot");
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->source, L"Driver");
  EXPECT_EQ(boot->group, L"Drivers");
  EXPECT_EQ(boot->command, L"");
  // Boot was added with an empty binary path, so the command stays empty while the image is still
  // worked out from the service name: Boot gives \drivers\boot.sys. Lower case makes the search
  // independent of how the folder is spelled.
  EXPECT_NE(toLower(boot->image).find(L"\\drivers\\boot.sys"), std::wstring::npos) << boot->image;
  EXPECT_EQ(boot->flags & 0xC, 0xCu);
  EXPECT_EQ(boot->detail, L"Boot driver");
}

// An instance is folded into its template, and the entry carries the template's name. Nine
// services give four entries: Svc, Hidden, and the two whose suffix does not fit an instance,
// Other_12345678901234567 and Odd_12g4.
TEST_F(ServiceScanTest, PerUserTemplatesAndTheirInstances) {
  // Both types carry SERVICE_USER_SERVICE; the instance bit alone separates a running copy from
  // the template it was made from.
  constexpr std::uint32_t instanceType = SERVICE_USER_SERVICE | SERVICE_USERSERVICE_INSTANCE | SERVICE_WIN32_SHARE_PROCESS;
  constexpr std::uint32_t templateType = SERVICE_USER_SERVICE | SERVICE_WIN32_SHARE_PROCESS;
  state_->add(L"Svc_1a2b3c", instanceType, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Svc_4d5e6f", instanceType, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->add(L"Svc", templateType, SERVICE_AUTO_START, SERVICE_STOPPED);
  // The suffix has 17 digits, one more than userServiceTemplateOf accepts, and the next name has a
  // g in it. Both are also ordinary own-process services, so they keep their full names.
  state_->add(L"Other_12345678901234567", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Odd_12g4", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Hidden_99", instanceType, SERVICE_AUTO_START, SERVICE_RUNNING);
  // The template is left out of the enumeration but can still be queried by name, so the scan can
  // reach it only through its instance Hidden_99.
  state_->add(L"Hidden", templateType, SERVICE_AUTO_START, SERVICE_STOPPED).enumerated = false;
  state_->add(L"Manual_1", instanceType, SERVICE_AUTO_START, SERVICE_RUNNING);
  state_->add(L"Manual", templateType, SERVICE_DEMAND_START, SERVICE_STOPPED).enumerated = false;

  const ScanResult result = scanServices();
  ASSERT_EQ(result.entries.size(), 4u);
  const Entry* listedTemplate = test::findEntry(result, L"Svc");
  ASSERT_NE(listedTemplate, nullptr);
  // Svc itself is stopped and so is Svc_1a2b3c; the flag comes from Svc_4d5e6f. One running
  // instance is enough.
  EXPECT_EQ(listedTemplate->flags & EntryFlag::running, EntryFlag::running);
  EXPECT_NE(test::findEntry(result, L"Other_12345678901234567"), nullptr);
  EXPECT_NE(test::findEntry(result, L"Odd_12g4"), nullptr);
  const Entry* hidden = test::findEntry(result, L"Hidden");  // a template the enumeration does not report itself
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->name, L"Hidden");
  EXPECT_EQ(hidden->flags & EntryFlag::running, EntryFlag::running);
  // Manual_1 is automatic and running, yet the template's demand start decides, so neither of the
  // two is listed.
  EXPECT_EQ(test::findEntry(result, L"Manual"), nullptr);
  EXPECT_EQ(test::findEntry(result, L"Svc_1a2b3c"), nullptr);
}

// Four ways to lose the manager's configuration: Vanished no longer exists when queried, NoKey has
// no registry key to fall back on, Closed is read from its key, and Unknown has a key that is not
// enough. The first two disappear, the last two stay, and none of them makes the scan incomplete.
TEST_F(ServiceScanTest, ConfigurationFromTheRegistryOrNotAtAll) {
  state_->add(L"Vanished", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  // Forced results are looked up by operation and lower-case service name, hence vanished for the
  // service added as Vanished.
  state_->forcedResults[L"query|vanished"] = ERROR_SERVICE_DOES_NOT_EXIST;
  state_->add(L"Closed", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING).configReadable = false;
  state_->add(L"Unknown", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_RUNNING).configReadable = false;
  state_->add(L"NoKey", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED).configReadable = false;
  // Start 2 is SERVICE_AUTO_START and Type 16 is SERVICE_WIN32_OWN_PROCESS. Both are needed for
  // the fallback: Unknown below gets only Start and counts as unreadable.
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"Start", 2, KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"Type", 16, KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"DelayedAutostart", 1, KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"ImagePath", L"%SystemRoot%\\closed.exe",
                         REG_EXPAND_SZ, KEY_WOW64_64KEY));
  // A resource reference instead of a readable name. The entry is expected to show "Closed
  // display", the same form as "Auto display" in the first test, where no key was written, so this
  // value must not reach the user.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"DisplayName", L"@res.dll,-1", REG_SZ,
                         KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey(L"Closed"), L"ObjectName", L"LocalSystem", REG_SZ,
                         KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, serviceKey(L"Unknown"), L"Start", 2, KEY_WOW64_64KEY));

  const ScanResult result = scanServices();
  EXPECT_TRUE(result.complete) << result.error;
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(test::findEntry(result, L"Vanished"), nullptr);
  EXPECT_EQ(test::findEntry(result, L"NoKey"), nullptr);  // no key either: gone
  const Entry* closed = test::findEntry(result, L"Closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->command, systemWindowsDirectory() + L"\\closed.exe");
  EXPECT_EQ(closed->detail, L"Automatic (delayed)");
  EXPECT_EQ(closed->user, L"LocalSystem");
  EXPECT_EQ(closed->name, L"Closed display");
  const Entry* unknown = test::findEntry(result, L"Unknown");  // a key without "Type": unreadable
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->detail, L"Windows does not let Corvantis read this service's configuration");
  // Compared without a mask, so no further flag may be set. With no Type in the key, the Driver
  // source and the running flag have to come from the manager's list.
  EXPECT_EQ(unknown->flags, 0xCu | EntryFlag::running);
  EXPECT_EQ(unknown->source, L"Driver");
  EXPECT_EQ(unknown->command, L"");
}

// The prefix of the error names the step that failed, opening the manager or listing its services.
TEST_F(ServiceScanTest, ManagerProblems) {
  state_->openResult = ERROR_ACCESS_DENIED;
  ScanResult result = scanServices();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"Service manager: " + scmErrorText(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(result.entries.empty());
  // The open has to succeed again, or its failure would hide the one of the list.
  state_->openResult = ERROR_SUCCESS;
  state_->listResult = ERROR_MORE_DATA;
  result = scanServices();
  EXPECT_EQ(result.error, L"Service list: " + scmErrorText(ERROR_MORE_DATA));
}

TEST_F(ServiceScanTest, SvchostServicesAndTheirDetails) {
  // host refers to the record held by the fake manager, so the fields set through it are part of
  // what the scan reads. It is not used again once further services are added.
  auto& host = state_->add(L"Shared", SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED,
                           L"%SystemRoot%\\System32\\svchost.exe -k netsvcs -p");
  host.config.delayedStart = true;
  host.config.description = L"Provides X. Also Y.";
  host.config.failureCommand = L"cmd /c x";
  // The DLL is written with quotes and a variable; the payload must come out without quotes and
  // with %SystemRoot% expanded.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey(L"Shared") + L"\\Parameters", L"ServiceDll",
                         L"\"%SystemRoot%\\System32\\shared.dll\"", REG_EXPAND_SZ, KEY_WOW64_64KEY));
  state_->add(L"Plain", SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED,
              L"C:\\Windows\\System32\\svchost.exe");
  state_->add(L"rpcss", SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
  state_->add(L"Packaged", SERVICE_WIN32_OWN_PROCESS | SERVICE_PKG_SERVICE, SERVICE_AUTO_START, SERVICE_STOPPED);

  const ScanResult result = scanServices();
  const Entry* shared = test::findEntry(result, L"Shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->group, L"svchost (netsvcs)");
  EXPECT_EQ(shared->payload, systemWindowsDirectory() + L"\\System32\\shared.dll");
  // The file shared.dll is expected not to exist in the system folder, so analysing the host also
  // has to report it as missing.
  EXPECT_EQ(shared->flags & (EntryFlag::hostAnalysed | EntryFlag::missingFile),
            EntryFlag::hostAnalysed | EntryFlag::missingFile);
  // Three parts joined by "; ": the start type with its delay, the first sentence of the
  // description, and the failure command.
  EXPECT_EQ(shared->detail, L"Automatic (delayed); Provides X.; on failure runs: cmd /c x");
  const Entry* plain = test::findEntry(result, L"Plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->group, L"svchost");
  // Without -k there is no group to put in brackets and no hosted DLL to analyse.
  EXPECT_EQ(plain->flags & EntryFlag::hostAnalysed, 0u);
  // The first is protected by its name, the second has an ordinary name and stands out by
  // SERVICE_PKG_SERVICE in its type. Both bits of 0xC must be set.
  for (const wchar_t* name : {L"rpcss", L"Packaged"}) {
    const Entry* protectedEntry = test::findEntry(result, name);
    ASSERT_NE(protectedEntry, nullptr) << name;
    EXPECT_EQ(protectedEntry->flags & 0xC, 0xCu) << name;
  }
}

// A description is reduced to its first sentence or line, and to 100 characters at most. A
// resource reference gives an empty text, and the dot in 1.2 ends no sentence because no blank
// follows it.
TEST(ServiceTexts, ShortDescriptions) {
  const std::wstring long150(150, L'a');
  // The full stop comes only after 120 letters, so the sentence itself is too long and is cut like
  // long150: 97 letters plus three dots make 100.
  std::wstring lateStop(120, L'b');
  lateStop += L". more";
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"Provides X. Also Y.", L"Provides X."},
      {L"  One line\r\nsecond line", L"One line"},
      {L"@%SystemRoot%\\x.dll,-100", L""},
      {L"", L""},
      {long150, std::wstring(97, L'a') + L"..."},
      {lateStop, std::wstring(97, L'b') + L"..."},
      {L"Version 1.2 is here", L"Version 1.2 is here"},
  };
  for (const auto& [text, shortened] : cases) EXPECT_EQ(shortDescription(text), shortened) << text;
}

TEST(ServiceTexts, NamesGroupsAndStates) {
  // The group is the word after -k, which may also be written /K; a -k with nothing behind it
  // gives an empty group.
  EXPECT_EQ(svchostGroup(L"-k netsvcs -p"), L"netsvcs");
  EXPECT_EQ(svchostGroup(L"/K LocalService"), L"LocalService");
  EXPECT_EQ(svchostGroup(L"-p -k"), L"");
  EXPECT_EQ(svchostGroup(L""), L"");
  for (const wchar_t* name : {L"rpcss", L"W32Time", L"SecurityHealthService", L"Corvantis", L"corvantis"}) {
    EXPECT_TRUE(isProtectedService(name)) << name;
  }
  EXPECT_FALSE(isProtectedService(L"Spooler"));

  // The cut is at the last underscore, so a_b_F gives a_b. The suffix may have 1 to 16 hex digits
  // in either case.
  const std::pair<const wchar_t*, const wchar_t*> templates[] = {
      {L"Svc_1a2b3c", L"Svc"}, {L"a_b_F", L"a_b"}, {L"Svc_1234567890abcdef", L"Svc"}};
  for (const auto& [name, expected] : templates) {
    std::wstring cut;
    EXPECT_TRUE(userServiceTemplateOf(name, cut)) << name;
    EXPECT_EQ(cut, expected);
  }
  // In turn: 17 digits, a letter that is no hex digit, no name before the underscore, no suffix,
  // no underscore. On failure the output parameter must keep its old content.
  for (const wchar_t* name : {L"Svc_12345678901234567", L"Svc_12g4", L"_1a", L"Svc_", L"Svc"}) {
    std::wstring cut = L"untouched";
    EXPECT_FALSE(userServiceTemplateOf(name, cut)) << name;
    EXPECT_EQ(cut, L"untouched");
  }
  // Only stopped (1) and stop pending (3) count as not running; a service that is starting or
  // paused counts as running.
  const std::pair<std::uint32_t, bool> states[] = {{1, false}, {2, true}, {3, false}, {4, true},
                                                    {5, true},  {6, true}, {7, true}};
  for (const auto& [state, running] : states) EXPECT_EQ(isServiceRunning(state), running) << state;
}

TEST_F(ServiceScanTest, SavedStartTypes) {
  EXPECT_TRUE(saveStartType(L"Foo", 0x10002));
  // A start value that no test step saves, so a failed read that wrote to the output would show.
  std::uint32_t value = 7;
  EXPECT_TRUE(readSavedStartType(L"Foo", value));
  EXPECT_EQ(value, 0x10002u);
  // Text is a string and Wide has eight bytes; neither is a DWORD, so the single read refuses Text
  // and the list below skips both.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, savedKey(), L"Text", L"3", REG_SZ, KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, savedKey(), L"Wide", REG_QWORD, std::vector<unsigned char>(8, 0),
                          KEY_WOW64_64KEY));
  // Registry value names ignore case, so this overwrites Foo instead of adding a second value:
  // 0x10002 becomes 3, and the list holds one name, in lower case.
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, savedKey(), L"FOO", 3, KEY_WOW64_64KEY));  // same name, other case
  value = 7;
  EXPECT_FALSE(readSavedStartType(L"Text", value));
  EXPECT_EQ(value, 7u);

  RegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, savedKey().c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()),
            ERROR_SUCCESS);
  const auto saved = readSavedStartTypes(key.get());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.at(L"foo"), 3u);

  deleteSavedStartType(L"Foo");
  deleteSavedStartType(L"Foo");  // a value that is gone: nothing happens
  EXPECT_FALSE(readSavedStartType(L"Foo", value));
  // Takes away the whole key, so the last call meets a missing key and not just a missing value.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, savedKey().c_str());
  deleteSavedStartType(L"Foo");  // no key: nothing happens
}

// The watch follows the places set by the fixture, so it names the scratch Services key. Subtree
// is off: the watch covers that key without the keys below it.
TEST_F(ServiceScanTest, WatchList) {
  const WatchList list = servicesWatchList();
  EXPECT_TRUE(list.folders.empty());
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_EQ(list.keys[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(list.keys[0].subkey, scratch_.path() + L"\\Services");
  EXPECT_EQ(list.keys[0].view, 0x100u);
  EXPECT_FALSE(list.keys[0].subtree);
  EXPECT_EQ(list.keys[0].kind, Kind::Services);
}

}  // namespace
}  // namespace corvantis::autostart
