// Which file serves a handler's class, for the machine and for signed-in users, on real class
// registrations the test writes below its own scratch key.
#include <gtest/gtest.h>

#include "autostart/contextmenu/handler_server.h"
#include "autostart/contextmenu/key_tree.h"
#include "core/text.h"
#include "menu_registry.h"

namespace corvantis::autostart {
namespace {

using test::MenuRegistry;

// Supplies a scratch registry with four users, and helpers that build the class key paths for the
// machine and for one user. A test writes registrations through MenuRegistry and resolves them
// through a ClassesHive: a default one stands for the machine, one made from a user hive for that
// person. The ServerCache belongs to the test and keeps earlier answers, so a registration changed
// after it was resolved needs a new cache to be seen.
class HandlerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first entry is spelled std::pair so that the list has an element type; the bare braces
    // after it are converted to that type.
    for (const auto& [sid, account] :
         {std::pair{kAnnaSid, L"anna"}, {kBertSid, L"bert"}, {kCarlSid, L"carl"}, {kDoraSid, L"dora"}}) {
      registry_.addUser(sid, account);
    }
  }
  // Knows the account names of Anna and Bert alone. The test that also needs Carl and Dora builds
  // its hives itself.
  ClassesHive userHive(const std::wstring& sid) {
    return ClassesHive(userenv::UserHive{sid, sid == kAnnaSid ? L"anna" : L"bert", L"", true});
  }
  std::wstring machineClass(const std::wstring& clsid = kMenuClsid) const {
    return registry_.classes() + L"\\CLSID\\" + clsid;
  }
  std::wstring userClass(const std::wstring& sid, const std::wstring& clsid = kMenuClsid) const {
    return registry_.userClasses(sid) + L"\\CLSID\\" + clsid;
  }

  MenuRegistry registry_{L"server"};
};

TEST_F(HandlerServerTest, TheUsersRegistrationComesFirstAndIsCached) {
  MenuRegistry::setText(machineClass() + L"\\InprocServer32", L"", L"C:\\Machine\\menu.dll");
  MenuRegistry::setText(machineClass(), L"", L"Machine &Menu");
  MenuRegistry::setText(userClass(kAnnaSid) + L"\\InprocServer32", L"", L"C:\\Anna\\menu.dll");

  ServerCache cache;
  // The result is a reference into the cache and is used again after further classes have been
  // resolved, so adding entries must not move the existing ones.
  const ServerInfo& machine = resolveHandlerServer(cache, ClassesHive(), kMenuClsid);
  EXPECT_TRUE(machine.found);
  EXPECT_FALSE(machine.in32BitView);
  EXPECT_EQ(machine.server.program, L"C:\\Machine\\menu.dll");
  EXPECT_EQ(machine.name, L"Machine &Menu");
  const ServerInfo& anna = resolveHandlerServer(cache, userHive(kAnnaSid), kMenuClsid);
  EXPECT_EQ(anna.server.program, L"C:\\Anna\\menu.dll");
  // The user's class key has no name: the machine's is not read once the user's server is found.
  EXPECT_EQ(anna.name, L"");
  const ServerInfo& bert = resolveHandlerServer(cache, userHive(kBertSid), kMenuClsid);
  EXPECT_EQ(bert.server.program, L"C:\\Machine\\menu.dll");
  // Entries are kept per user and class. Bert has one of his own although his answer came from the
  // machine.
  EXPECT_EQ(cache.size(), 3u);

  MenuRegistry::setText(machineClass() + L"\\InprocServer32", L"", L"C:\\Changed\\menu.dll");
  // Both the address and the old program show that the answer comes from the cache and that the
  // registry was not read again.
  EXPECT_EQ(&resolveHandlerServer(cache, ClassesHive(), kMenuClsid), &machine);
  EXPECT_EQ(machine.server.program, L"C:\\Machine\\menu.dll");

  const ServerInfo& nowhere = resolveHandlerServer(cache, ClassesHive(), L"{00000000-0000-0000-0000-000000000009}");
  EXPECT_FALSE(nowhere.found);
  // A class that is registered nowhere is remembered too, which saves a second search.
  EXPECT_EQ(cache.size(), 4u);
}

TEST_F(HandlerServerTest, ThirtyTwoBitPlaces) {
  // This is one of two 32-bit places: WOW6432Node above Classes here, and below Classes further
  // down. A class found in either counts as 32-bit.
  const std::wstring second = registry_.software() + L"\\WOW6432Node\\Classes\\CLSID\\" + kMenuClsid;
  MenuRegistry::setText(second + L"\\InprocServer32", L"", L"C:\\x86\\menu.dll");
  ServerCache cache;
  const ServerInfo& info = resolveHandlerServer(cache, ClassesHive(), kMenuClsid);
  EXPECT_TRUE(info.found);
  EXPECT_TRUE(info.in32BitView);
  EXPECT_EQ(info.server.program, L"C:\\x86\\menu.dll");
  EXPECT_TRUE(classIs32BitOnly(ClassesHive(), kMenuClsid));

  // A user's own 64-bit registration makes it a 64-bit class for that user only.
  MenuRegistry::setText(userClass(kAnnaSid) + L"\\LocalServer32", L"", L"C:\\Anna\\server.exe /x");
  EXPECT_FALSE(classIs32BitOnly(userHive(kAnnaSid), kMenuClsid));
  EXPECT_TRUE(classIs32BitOnly(userHive(kBertSid), kMenuClsid));
  // The cache still holds the machine's 32-bit answer, but Anna has not been asked for yet, so her
  // new registration is read. Her LocalServer32 value is a command line and is split into program
  // and arguments.
  const ServerInfo& anna = resolveHandlerServer(cache, userHive(kAnnaSid), kMenuClsid);
  EXPECT_FALSE(anna.in32BitView);
  EXPECT_EQ(anna.server.program, L"C:\\Anna\\server.exe");
  EXPECT_EQ(anna.server.arguments, L"/x");

  MenuRegistry::setText(registry_.classes() +
                            L"\\WOW6432Node\\CLSID\\{22222222-2222-3333-4444-555555555555}\\"
                            L"InprocServer32",
                        L"", L"C:\\x86\\first.dll");
  EXPECT_TRUE(classIs32BitOnly(ClassesHive(), L"{22222222-2222-3333-4444-555555555555}"));
  // An unregistered class is not 32-bit-only: it has to be found in a 32-bit place and be absent
  // from the 64-bit ones.
  EXPECT_FALSE(classIs32BitOnly(ClassesHive(), L"{00000000-0000-0000-0000-000000000009}"));
}

TEST_F(HandlerServerTest, DotNetClassesNameTheirAssembly) {
  struct Case {
    const wchar_t* codeBase;
    const wchar_t* payload;
    std::uint32_t flags;  // beyond the server file's own
  };
  const Case cases[] = {
      {L"file:///C:/no such folder/Tool.dll", L"C:\\no such folder\\Tool.dll",
       cmdline::hostAnalysed | cmdline::missingFile},
      {L"file://server/share/Tool.dll", L"file://server/share/Tool.dll",
       cmdline::hostAnalysed | cmdline::remoteLocation},
      {L"   ", L"", 0},
  };
  for (const Case& c : cases) {
    MenuRegistry::setText(machineClass() + L"\\InprocServer32", L"", L"C:\\windows\\system32\\MSCOREE.DLL");
    MenuRegistry::setText(machineClass() + L"\\InprocServer32", L"CodeBase", c.codeBase);
    // Each round rewrites the same class. With a shared cache the second and third rows would get
    // the first row's answer.
    ServerCache cache;
    const ServerInfo& info = resolveHandlerServer(cache, ClassesHive(), kMenuClsid);
    EXPECT_EQ(info.server.payload, c.payload) << c.codeBase;
    EXPECT_EQ(info.server.flags, c.flags) << c.codeBase;
    EXPECT_TRUE(equalsNoCase(info.server.program, L"C:\\windows\\system32\\mscoree.dll")) << info.server.program;
  }
}

TEST_F(HandlerServerTest, PackagedClasses) {
  const std::wstring package = L"Vendor.App_1.0.0.0_x64__abc";
  // A packaged class is found in three steps: the index leads from the class to the package, the
  // package's class key gives the DLL path, and the repository gives the folder that this path is
  // relative to.
  MenuRegistry::createKey(registry_.classes() + L"\\PackagedCom\\ClassIndex\\" + kMenuClsid + L"\\" + package);
  MenuRegistry::setText(registry_.classes() + L"\\PackagedCom\\Package\\" + package + L"\\Class\\" + kMenuClsid,
                        L"DllPath", L" menu\\ext.dll ");
  MenuRegistry::setText(registry_.classes() +
                            L"\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
                            L"PackageRepository\\Packages\\" +
                            package,
                        L"Path", L"C:\\Program Files\\WindowsApps\\" + package);
  ServerCache cache;
  const ServerInfo& info = resolveHandlerServer(cache, ClassesHive(), kMenuClsid);
  EXPECT_TRUE(info.found);
  // The display name is the package's full name up to the first underscore.
  EXPECT_EQ(info.name, L"Vendor.App");
  EXPECT_EQ(info.server.program, L"C:\\Program Files\\WindowsApps\\" + package + L"\\menu\\ext.dll");
  EXPECT_FALSE(classIs32BitOnly(ClassesHive(), kMenuClsid));
}

TEST_F(HandlerServerTest, WhatOtherUsersRegister) {
  MenuRegistry::setText(userClass(kAnnaSid) + L"\\InprocServer32", L"", L"C:\\Anna\\other.dll");
  MenuRegistry::setText(userClass(kBertSid) + L"\\TreatAs", L"", L" {99999999-2222-3333-4444-555555555555} ");
  // Carl registers the machine's file in other letter case. That is no difference, so he must not
  // appear in the text.
  MenuRegistry::setText(userClass(kCarlSid) + L"\\InprocServer32", L"", L"c:\\machine\\MENU.dll");
  // The server key exists but has no value. Dora is still listed, as "no file", because her
  // registration differs from the machine's.
  MenuRegistry::createKey(userClass(kDoraSid) + L"\\InprocServer32");
  std::vector<ClassesHive> hives;
  for (const auto& [sid, account] :
       {std::pair{kAnnaSid, L"anna"}, {kBertSid, L"bert"}, {kCarlSid, L"carl"}, {kDoraSid, L"dora"}}) {
    hives.emplace_back(userenv::UserHive{sid, account, L"", true});
  }
  // Users appear in the order of the hives, joined by "; ". A TreatAs entry is reported as the
  // other class, with blanks around its id removed.
  EXPECT_EQ(otherRegistrationsText(hives, kMenuClsid, L"C:\\Machine\\menu.dll"),
            L"anna: C:\\Anna\\other.dll; bert: another class (TreatAs {99999999-2222-3333-4444-555555555555}); "
            L"dora: no file");
  EXPECT_EQ(otherRegistrationsText({}, kMenuClsid, L"C:\\Machine\\menu.dll"), L"");
}

TEST_F(HandlerServerTest, TextValuesAndThePolicySwitch) {
  const std::wstring path = registry_.software() + L"\\texts";
  // The variable comes back unexpanded, so a caller that needs a real path must expand it.
  MenuRegistry::setText(path, L"Expand", L"%SystemRoot%\\x.dll", REG_EXPAND_SZ);
  MenuRegistry::setText(path, L"Multi", L"a", REG_MULTI_SZ);
  // A text of 33000 characters is refused as a whole and not returned cut short.
  MenuRegistry::setText(path, L"Large", std::wstring(33000, L'x'));
  MenuRegistry::setText(path, L"", L"default");
  MenuRegistry::setDword(path, L"Number", 1);
  RegKey key;
  ASSERT_EQ(openRegKey(key, HKEY_LOCAL_MACHINE, path, KEY_READ, 0), ERROR_SUCCESS);
  const std::tuple<const wchar_t*, bool, const wchar_t*> cases[] = {
      {L"Expand", true, L"%SystemRoot%\\x.dll"},
      {L"", true, L"default"},
      {L"Multi", false, L""},
      {L"Large", false, L""},
      {L"Number", false, L""},
      {L"Missing", false, L""},
  };
  for (const auto& [name, ok, text] : cases) {
    // The old content proves that a failed read empties the output, so a caller cannot go on with
    // the text of an earlier value.
    std::wstring out = L"stale";
    EXPECT_EQ(readRegText(key.get(), name, out), ok) << name;
    EXPECT_EQ(out, text) << name;
  }

  const std::wstring policy = registry_.software() + L"\\policy";
  EXPECT_FALSE(readExtensionSecurityPolicy(HKEY_LOCAL_MACHINE, policy, KEY_WOW64_64KEY));
  MenuRegistry::setText(policy, L"EnforceShellExtensionSecurity", L"1");
  // The value must be a number: the text "1" does not switch the policy on, and neither does the
  // missing key before it.
  EXPECT_FALSE(readExtensionSecurityPolicy(HKEY_LOCAL_MACHINE, policy, KEY_WOW64_64KEY));
  MenuRegistry::setDword(policy, L"EnforceShellExtensionSecurity", 0);
  EXPECT_FALSE(readExtensionSecurityPolicy(HKEY_LOCAL_MACHINE, policy, KEY_WOW64_64KEY));
  MenuRegistry::setDword(policy, L"EnforceShellExtensionSecurity", 2);
  // Any number but 0 is expected to count as on, which is why 2 is tested and not 1.
  EXPECT_TRUE(readExtensionSecurityPolicy(HKEY_LOCAL_MACHINE, policy, KEY_WOW64_64KEY));
}

}  // namespace
}  // namespace corvantis::autostart
