// Task action records: the text of an action, how a COM handler's class id leads to the file it
// loads (classes the test registers under a fixture user and a unique machine class id), and
// which action of a task its entry shows.
#include <gtest/gtest.h>

#include "autostart/analysis_platform.h"
#include "autostart/registry.h"
#include "autostart/tasks/task_action_records.h"
#include "core/text.h"
#include "support/registry_fixtures.h"

namespace corvantis::autostart {
namespace {

using corvantis::test::setRegText;

// A class id of this test process, registered below the machine's classes and removed again.
class MachineClass {
 public:
  // The low 16 bits of the process id fill the second group, for example process 0x12345 gives
  // 2345. The tail supplies the last twelve digits and the closing brace, and must differ between
  // the classes of one test.
  explicit MachineClass(const wchar_t* tail) {
    wchar_t head[48];
    swprintf(head, 48, L"{C0C0C0C0-%04X-4000-8000-", static_cast<unsigned>(GetCurrentProcessId() & 0xFFFF));
    id_ = std::wstring(head) + tail;
  }
  ~MachineClass() {
    // Removes the class with all its subkeys. The AppID key exists only where a test wrote one;
    // the results are ignored, so a missing key does no harm.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key().c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\AppID\\" + id_).c_str());
  }
  const std::wstring& id() const { return id_; }
  std::wstring key() const { return L"SOFTWARE\\Classes\\CLSID\\" + id_; }

 private:
  std::wstring id_;
};

// The program is put in quotes whether or not it came with them, and never doubly, while
// analysis.program holds the bare path. requotedPath likewise drops outer blanks and old quotes
// before adding new ones.
TEST(TaskActionRecords, ExecActions) {
  const TaskAction quoted = execTaskAction(L"\"C:\\Tools\\a.exe\"", L"-x", L"C:\\Work", L"");
  EXPECT_EQ(quoted.text, L"\"C:\\Tools\\a.exe\" -x");
  EXPECT_EQ(quoted.workingDirectory, L"C:\\Work");
  EXPECT_EQ(quoted.analysis.program, L"C:\\Tools\\a.exe");
  EXPECT_EQ(execTaskAction(L"C:\\Tools\\a.exe", L"", L"", L"").text, L"\"C:\\Tools\\a.exe\"");
  EXPECT_EQ(unknownTaskAction().text, L"(unknown)");
  EXPECT_EQ(requotedPath(L"  \"C:\\a b\\c.dll\"  "), L"\"C:\\a b\\c.dll\"");
}

// The scheme is matched in any case, quotes and outer blanks go, and %20 becomes a blank. A
// percent sign without two hex digits behind it, as in a%2 or 100%zz, stays as it is, and another
// scheme such as http passes through unchanged.
TEST(TaskActionRecords, FileUrls) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"file:///C:/Program%20Files/App/x.dll", L"C:\\Program Files\\App\\x.dll"},
      {L"\"FILE:///C:/a%2", L"C:\\a%2"},
      {L"file:///C:/100%zz", L"C:\\100%zz"},
      {L" C:\\plain.dll ", L"C:\\plain.dll"},
      {L"http://host/x.sct", L"http://host/x.sct"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(fileUrlToPath(url), path) << url;
}

TEST(TaskActionRecords, ComServersOfClasses) {
  const std::wstring notepad = systemWindowsDirectory() + L"\\notepad.exe";
  MachineClass inproc(L"000000000001}");
  // The empty value name is the key's default value, where COM looks for the server's path.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, inproc.key() + L"\\InprocServer32", L"", L"C:\\Lib\\handler.dll"));
  // The server's path is quoted, ready to be used as a command line, while the action's text shows
  // it without quotes.
  EXPECT_EQ(comServerOf(inproc.id(), L"").path, L"\"C:\\Lib\\handler.dll\"");
  const TaskAction byProgram = comHandlerTaskAction(inproc.id(), L"", false);
  EXPECT_EQ(byProgram.text, L"COM handler " + inproc.id() + L": C:\\Lib\\handler.dll");

  MachineClass dotNet(L"000000000002}");
  // mscoree.dll is the .NET runtime's loader and says nothing about the handler. The assembly is
  // named by CodeBase in the version subkey, as a file URL.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, dotNet.key() + L"\\InprocServer32", L"", L"mscoree.dll"));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, dotNet.key() + L"\\InprocServer32\\1.0.0.0", L"CodeBase",
                         L"file:///C:/Program%20Files/App/x.dll"));
  EXPECT_EQ(comServerOf(dotNet.id(), L"").path, L"\"C:\\Program Files\\App\\x.dll\"");

  MachineClass webScript(L"000000000003}");
  // scrobj.dll only runs a script named elsewhere. This one is on the web, so there is no local
  // file to show: the path stays at scrobj.dll and the flags 0x220 mark the case.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, webScript.key() + L"\\InprocServer32", L"", L"C:\\Windows\\scrobj.dll"));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, webScript.key() + L"\\ScriptletURL", L"", L"https://host/x.sct"));
  const ComServer web = comServerOf(webScript.id(), L"");
  EXPECT_EQ(web.path, L"\"C:\\Windows\\scrobj.dll\"");
  EXPECT_EQ(web.flags, 0x220u);
  const TaskAction webAction = comHandlerTaskAction(webScript.id(), L"", true);
  EXPECT_EQ(webAction.text, L"COM handler " + webScript.id() + L": C:\\Windows\\scrobj.dll");
  // The flags found for the class have to travel on into the action's analysis.
  EXPECT_EQ(webAction.analysis.flags & 0x220, 0x220u);

  MachineClass localScript(L"000000000004}");
  // The same host with a file URL: now the script is a local file and takes the place of
  // scrobj.dll.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, localScript.key() + L"\\InprocServer32", L"", L"scrobj.dll"));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, localScript.key() + L"\\ScriptletURL", L"", L"file:///C:/s/x.sct"));
  EXPECT_EQ(comServerOf(localScript.id(), L"").path, L"\"C:\\s\\x.sct\"");

  MachineClass local(L"000000000005}");
  // A LocalServer32 value is a command line already, so it is returned with its arguments and
  // without added quotes.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, local.key() + L"\\LocalServer32", L"", notepad + L" /embedding"));
  EXPECT_EQ(comServerOf(local.id(), L"").path, notepad + L" /embedding");

  MachineClass nothing(L"000000000006}");
  EXPECT_EQ(comServerOf(nothing.id(), L"").path, L"");
  const TaskAction bare = comHandlerTaskAction(nothing.id(), L"", true);
  // An unregistered class leaves the path empty, and the text then ends after the class id,
  // without a colon.
  EXPECT_EQ(bare.text, L"COM handler " + nothing.id());
  EXPECT_EQ(bare.analysis.program, L"");
}

// A user's own classes are under HKEY_USERS in the key named after the SID with _Classes behind
// it. They are found only when that SID is passed; with an empty one the same id leads nowhere.
TEST(TaskActionRecords, AClassOfTheUsersOwn) {
  corvantis::test::FixtureUser user(true);
  const std::wstring id = L"{C0C0C0C0-0000-4000-8000-00000000A5E4}";
  ASSERT_TRUE(setRegText(HKEY_USERS, user.sid() + L"_Classes\\CLSID\\" + id + L"\\InprocServer32", L"",
                         L"C:\\Users\\x\\mine.dll"));
  EXPECT_EQ(comServerOf(id, user.sid()).path, L"\"C:\\Users\\x\\mine.dll\"");
  EXPECT_EQ(comServerOf(id, L"").path, L"");
}

// The way leads from the class to its AppID, from there to LocalService, and on to that service's
// key. This is the machine's real Services key, so the name contains the process id and the key is
// deleted at the end.
TEST(TaskActionRecords, AClassAServiceHosts) {
  MachineClass hosted(L"000000000007}");
  const std::wstring service = L"CorvantisTestHost" + std::to_wstring(GetCurrentProcessId());
  const std::wstring serviceKey = L"SYSTEM\\CurrentControlSet\\Services\\" + service;
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, hosted.key(), L"AppID", hosted.id()));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\AppID\\" + hosted.id(), L"LocalService", service));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey, L"ImagePath", L"C:\\svc\\host.exe -k group"));
  EXPECT_EQ(comServerOf(hosted.id(), L"").path, L"C:\\svc\\host.exe -k group");
  // As long as there is no ServiceDll the service's ImagePath is the answer; once it exists the
  // DLL wins, since the executable is merely its host.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, serviceKey + L"\\Parameters", L"ServiceDll", L"C:\\svc\\hosted.dll",
                         REG_EXPAND_SZ));
  EXPECT_EQ(comServerOf(hosted.id(), L"").path, L"\"C:\\svc\\hosted.dll\"");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKey.c_str());
}

TEST(TaskActionRecords, TheEntryShowsTheActionThatMatters) {
  const std::wstring windows = systemWindowsDirectory();
  const std::wstring notepad = windows + L"\\notepad.exe";
  // Make Windows' own notepad a TrustedInstaller file, as it is on Windows.
  AnalysisPlatform platform = realAnalysisPlatform();
  // Every path other than notepad gets the Administrators group as its owner, so ownership tells
  // the two programs below apart without asking the file system.
  platform.fileOwner = [notepad](const std::wstring& path, std::wstring& owner) {
    owner = equalsNoCase(path, notepad) ? L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                                        : L"S-1-5-32-544";
    return true;
  };
  ScopedAnalysisPlatform scope(platform);

  Entry entry;
  entry.detail = L"At startup";
  // Both commands are shown, joined by " ; ", but image and folder come from one action. Notepad
  // comes first and belongs to Windows, so the foreign program in second place is chosen.
  applyTaskActions(entry, {execTaskAction(notepad, L"", L"C:\\First", L""),
                           execTaskAction(L"C:\\Tools\\foreign.exe", L"/go", L"C:\\Second", L"")});
  EXPECT_EQ(entry.command, L"\"" + notepad + L"\" ; \"C:\\Tools\\foreign.exe\" /go");
  EXPECT_EQ(entry.image, L"C:\\Tools\\foreign.exe");
  EXPECT_EQ(entry.detail, L"At startup; in C:\\Second");  // only the main action's folder

  Entry single;
  // With a single action there is nothing to prefer, so even Windows' own program becomes the
  // image.
  applyTaskActions(single, {execTaskAction(notepad, L"", L"", L"")});
  EXPECT_TRUE(equalsNoCase(single.image, notepad)) << single.image;
  Entry none;
  none.detail = L"x";
  // An empty list must leave the entry as it was, its detail included.
  applyTaskActions(none, {});
  EXPECT_EQ(none.command, L"");
  EXPECT_EQ(none.detail, L"x");
}

}  // namespace
}  // namespace corvantis::autostart
