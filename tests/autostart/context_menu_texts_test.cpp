// The context-menu vocabulary: classes, states, menu texts, handler values, key texts and marks.
#include <gtest/gtest.h>

#include "autostart/contextmenu/handler_server.h"
#include "autostart/contextmenu/menu_actions.h"
#include "autostart/contextmenu/menu_classes.h"
#include "autostart/registry.h"

namespace corvantis::autostart {
namespace {

// Checks the text side of the context menu: class names, state sentences, menu texts, CLSIDs taken
// from handler values, marks and key paths. Most tests walk a table of inputs and expected results
// and stream the input into the assertion, so a failure names its row. Tests that must know
// whether an indirect string was loaded swap in a recording loader for one scope. The loader is
// shared state, so it is put back when that scope ends.
const wchar_t kGuid[] = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// Installs a loader that records what it was asked and answers with a fixed text.
class RecordingLoader {
 public:
  // The setter returns the loader it replaces, which is kept for the destructor. The lambda
  // captures this, so the object must stay in place while installed. Members initialise in
  // declaration order, so asked already exists when the loader goes in.
  explicit RecordingLoader(std::wstring answer, bool succeed = true)
      : previous_(setIndirectStringLoader([this, answer, succeed](const std::wstring& source, std::wstring& text) {
          // Recorded before answering, and the text is written even when the result is failure, so
          // a caller that ignores the result would show the wrong text.
          asked.push_back(source);
          text = answer;
          return succeed;
        })) {}
  // Restores the loader before asked is destroyed. Nested recorders must end in reverse order,
  // which block scopes guarantee.
  ~RecordingLoader() { setIndirectStringLoader(previous_); }
  std::vector<std::wstring> asked;

 private:
  IndirectStringLoader previous_;
};

TEST(MenuClasses, ListDescriptionsAndWindowsVerbs) {
  // Compared as a whole vector, so the order counts as well as the names.
  const std::vector<std::wstring> expected = {L"*",
                                              L"AllFilesystemObjects",
                                              L"Directory",
                                              L"Directory\\Background",
                                              L"Folder",
                                              L"Drive",
                                              L"DesktopBackground",
                                              L"exefile",
                                              L"lnkfile"};
  EXPECT_EQ(menuClasses(), expected);
  // The lookup ignores case, and an unlisted class such as txtfile is described by its own name.
  EXPECT_EQ(describeMenuClass(L"directory\\background"), L"empty space in a folder");
  EXPECT_EQ(describeMenuClass(L"FOLDER"), L"any folder, also Libraries and This PC");
  EXPECT_EQ(describeMenuClass(L"txtfile"), L"txtfile");

  // The answer depends on class and verb together: find belongs to Windows on Drive and Directory,
  // but not on Folder or Directory\Background. LNKFILE with RUNAS shows that case is ignored for
  // both.
  const std::tuple<const wchar_t*, const wchar_t*, bool> verbs[] = {
      {L"LNKFILE", L"RUNAS", true},     {L"Directory", L"open", false},
      {L"Drive", L"find", true},        {L"Directory", L"find", true},
      {L"Folder", L"pintohome", true},  {L"Folder", L"find", false},
      {L"exefile", L"runasuser", true}, {L"*", L"open", false},
      {L"txtfile", L"open", false},     {L"Directory\\Background", L"find", false},
  };
  for (const auto& [menuClass, verb, windows] : verbs) {
    EXPECT_EQ(isWindowsMenuVerb(menuClass, verb), windows) << menuClass << L" " << verb;
  }
}

TEST(MenuClasses, StateSentences) {
  // A default state adds nothing after the class description.
  MenuEntryState plain;
  EXPECT_EQ(describeMenuEntryState(L"*", plain), L"Explorer right-click on any file");

  MenuEntryState verb;
  verb.state = MenuEntryState::legacyDisable;
  verb.shiftOnly = true;
  EXPECT_EQ(describeMenuEntryState(L"*", verb),
            L"Explorer right-click on any file \u00B7 switched off (LegacyDisable) \u00B7 Shift+right-click only");

  // Every note, in its fixed order, after the one state.
  MenuEntryState all;
  all.state = MenuEntryState::setAside;
  // With the two assignments below, eight fields are set, and eight notes must follow the state.
  // Their order in the sentence is fixed by the describing function, not by the order of
  // assignment here.
  all.shiftOnly = all.subMenu = all.only32Bit = all.noProgram = all.notApproved = all.blocked = true;
  all.windowsProtectsKey = true;
  all.otherRegistrations = L"anna: C:\\x.dll";
  EXPECT_EQ(describeMenuEntryState(L"Drive", all),
            L"Explorer right-click on a drive \u00B7 set aside under shellex\\-ContextMenuHandlers \u00B7 "
            L"Shift+right-click only \u00B7 opens a sub-menu \u00B7 32-bit programs only \u00B7 Explorer skips it: no "
            L"program is registered for it \u00B7 Explorer skips it: not approved under the shell extension policy "
            L"\u00B7 loads another file for anna: C:\\x.dll \u00B7 Windows protects its key \u00B7 Explorer applies "
            L"changes after a restart");

  const std::pair<std::uint8_t, const wchar_t*> states[] = {
      {MenuEntryState::ccMark, L"switched off the way CCleaner does"},
      {MenuEntryState::contextMenuManager, L"switched off by ContextMenuManager"},
      {MenuEntryState::autorunsSetAside, L"set aside by Autoruns"},
      {MenuEntryState::blockList, L"on the Windows block list (hidden in every menu)"},
  };
  for (const auto& [state, text] : states) {
    MenuEntryState record;
    record.state = state;
    EXPECT_EQ(describeMenuEntryState(L"lnkfile", record),
              std::wstring(L"Explorer right-click on a shortcut \u00B7 ") + text);
  }
}

TEST(MenuTexts, PlainTextsAreTrimmedAndNeverLoaded) {
  // Any use of the loader would show up twice: as the text "loaded" and as an entry in asked.
  RecordingLoader loader(L"loaded");
  EXPECT_EQ(menuText(L"  Open with Tool  ", L""), L"Open with Tool");
  EXPECT_EQ(menuText(L"   ", L""), L"");
  EXPECT_TRUE(loader.asked.empty());
}

TEST(MenuTexts, NetworkPlacesAreNeverOpened) {
  RecordingLoader loader(L"loaded");
  // The network place may hide behind forward slashes, a URL scheme, a quote, a doubled backslash
  // in the middle of a local path, or the file part of a package reference. Each must be caught
  // before loading.
  for (const wchar_t* text : {L"@\\\\server\\share\\menu.dll,-12", L"@//server/share/menu.dll,-12",
                              L"@https://host/menu.dll,-1", L"@\"\\\\server\\x.dll\",-3",
                              L"@C:\\Tools\\..\\\\server\\x.dll,-3", L"@{\\\\server\\x.pri?ms-resource://a/b}"}) {
    EXPECT_EQ(menuText(text, L""), L"") << text;
  }
  // An empty result alone would not prove this, since a load could have happened and its text been
  // dropped.
  EXPECT_TRUE(loader.asked.empty());
}

TEST(MenuTexts, IndirectStringsGoThroughTheLoader) {
  {
    // The ampersand in the answer must survive: menuText leaves accelerators in place, and
    // stripAccelerators is the separate step that removes them.
    RecordingLoader loader(L"&Scan with Tool");
    EXPECT_EQ(menuText(L" @%SystemRoot%\\system32\\shell32.dll,-8506 ", L""), L"&Scan with Tool");
    // ASSERT rather than EXPECT, because the next lines index asked[0].
    ASSERT_EQ(loader.asked.size(), 1u);
    // The variable is expanded for the user before the shell sees it.
    EXPECT_EQ(loader.asked[0].find(L'%'), std::wstring::npos);
    // The surrounding blanks are gone by now, while the leading @ is kept for the loader.
    EXPECT_EQ(loader.asked[0].front(), L'@');
    // Device paths and a package's ms-resource address are local.
    EXPECT_EQ(menuText(L"@\\\\?\\C:\\Tools\\menu.dll,-1", L""), L"&Scan with Tool");
    EXPECT_EQ(menuText(L"@{Vendor.App_1.0.0.0_x64__abc?ms-resource://Vendor.App/Resources/Name}", L""),
              L"&Scan with Tool");
  }
  {
    // The loader fills in "ignored" yet reports failure, so the result decides and the text is
    // discarded.
    RecordingLoader failing(L"ignored", false);
    EXPECT_EQ(menuText(L"@shell32.dll,-1", L""), L"");
  }
  {
    // Success with an empty text gives the same result as failure, so callers cannot tell the two
    // apart.
    RecordingLoader empty(L"");
    EXPECT_EQ(menuText(L"@shell32.dll,-1", L""), L"");
  }
}

TEST(MenuTexts, IndirectStringFiles) {
  // Only the file part is returned: the @, blanks, quotes and the resource number go, but
  // variables stay unexpanded. A missing closing quote or comma is tolerated. Package references
  // and texts without @ name no file and give an empty string.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"@%SystemRoot%\\system32\\shell32.dll,-8506", L"%SystemRoot%\\system32\\shell32.dll"},
      {L"  @ \"C:\\Program Files\\Tool\\res.dll\" ,-3", L"C:\\Program Files\\Tool\\res.dll"},
      {L"@\"C:\\open quote.dll", L"C:\\open quote.dll"},
      {L"@C:\\no comma.dll", L"C:\\no comma.dll"},
      {L"@{Vendor.App?ms-resource://x}", L""},
      {L"%SystemRoot%\\system32\\shell32.dll,-8506", L""},
      {L"@", L""},
      {L"", L""},
  };
  for (const auto& [text, file] : cases) EXPECT_EQ(indirectStringFile(text), file) << text;
}

TEST(MenuTexts, Accelerators) {
  // A single & is dropped and a pair becomes one literal &. In " &Print &&&Go " the first & goes,
  // the next two become one, the last goes, and trimming leaves "Print &Go".
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"&Open", L"Open"}, {L"Open&", L"Open"}, {L"Save && Quit", L"Save & Quit"}, {L" &Print &&&Go ", L"Print &Go"},
      {L"&&&&", L"&&"},    {L"", L""},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(stripAccelerators(text), stripped) << text;
}

TEST(MenuTexts, SystemMessages) {
  // The code travels unsigned, so -5 arrives as 4294967291. With no system message for it, the
  // fallback prints it as signed again.
  EXPECT_EQ(systemMessageText(static_cast<std::uint32_t>(-5)), L"error -5.");
  const std::wstring known = systemMessageText(ERROR_ACCESS_DENIED);
  // The wording depends on the Windows display language, so the test only asks for some text that
  // is not the fallback.
  EXPECT_FALSE(known.empty());
  EXPECT_EQ(known.find(L"error "), std::wstring::npos);
  EXPECT_EQ(windowsRefusedText(ERROR_FILE_NOT_FOUND), L"Windows refused: " + systemMessageText(ERROR_FILE_NOT_FOUND));
}

TEST(MenuTexts, ResourceFileKeepsOnlyProgramAndPlaceFlags) {
  EXPECT_EQ(analyseResourceFile(L"  ", L"").program, L"");
  EXPECT_EQ(analyseResourceFile(L"\"", L"").program, L"");
  const cmdline::CommandAnalysis missing = analyseResourceFile(L" \"C:\\no such folder\\menu.dll\" ", L"");
  EXPECT_EQ(missing.program, L"C:\\no such folder\\menu.dll");
  // Compared for equality, so no other flag may accompany the missing file.
  EXPECT_EQ(missing.flags, cmdline::missingFile);
  EXPECT_EQ(missing.arguments, L"");
  // With no closing quote the rest of the text is the path; it is not cut at the blanks in "no
  // such folder".
  const cmdline::CommandAnalysis unclosed = analyseResourceFile(L"\"C:\\no such folder\\a b.dll", L"");
  EXPECT_EQ(unclosed.program, L"C:\\no such folder\\a b.dll");
  const cmdline::CommandAnalysis remote = analyseResourceFile(L"\\\\server\\share\\menu.dll", L"");
  EXPECT_TRUE(remote.flags & cmdline::remoteLocation);
  // Only the bits 0x400, 0x100 and 0x40 may be set; any bit outside them fails the test.
  EXPECT_EQ(remote.flags & ~0x540u, 0u);
}

TEST(HandlerValues, WhereTheClsidComesFrom) {
  const std::wstring guid = kGuid;
  struct Case {
    std::wstring value, name, clsid;
    bool runs, fromName, mark;
  };
  // A GUID as the key name decides first, and the mark is then not even reported. Otherwise the
  // value is read: a mark in either case stops the handler from running, even when no GUID follows
  // it. Without a GUID in either place the clsid stays empty.
  const Case cases[] = {
      {L"[CC]" + guid, guid, guid, true, true, false},  // the name wins, even over a mark
      {L"  " + guid + L" ", L"Tool", guid, true, false, false}, {L"[cc]   " + guid, L"Tool", guid, false, false, true},
      {L"[CC] not a guid", L"Tool", L"", false, false, true},   {L"Tool handler", L"Tool", L"", true, false, false},
      {L"", L"{not-a-guid}", L"", true, false, false},
  };
  for (const Case& c : cases) {
    const HandlerValue value = parseHandlerValue(c.value, c.name);
    EXPECT_EQ(value.clsid, c.clsid) << c.value;
    EXPECT_EQ(value.runs, c.runs) << c.value;
    EXPECT_EQ(value.clsidFromName, c.fromName) << c.value;
    EXPECT_EQ(value.ccMark, c.mark) << c.value;
  }
}

TEST(HandlerValues, CodeBasePaths) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"file:///C:/x/y.dll", L"C:\\x\\y.dll"},
      {L" FILE:///C:/x/y.dll ", L"C:\\x\\y.dll"},
      {L"file://server/x.dll", L""},
      {L"file:x", L""},
      {L"C:/plain/path.dll", L"C:\\plain\\path.dll"},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(codeBasePath(text), path) << text;
}

TEST(MenuKeys, CcMarks) {
  const std::wstring guid = kGuid;
  EXPECT_EQ(addCcMark(L" " + guid + L" "), L"[CC]" + guid);
  // An existing mark in either case is kept as it is, so adding twice does not double it.
  EXPECT_EQ(addCcMark(L"[cc]" + guid), L"[cc]" + guid);
  // Repeated marks and the blanks between them all go, not just the first.
  EXPECT_EQ(stripCcMark(L"[CC] [CC]" + guid), guid);
  EXPECT_EQ(stripCcMark(L" [cc]" + guid + L" "), guid);
  EXPECT_EQ(stripCcMark(guid), guid);
}

TEST(MenuKeys, KeyTexts) {
  struct Case {
    const wchar_t* key;
    bool ok;
    const wchar_t* menuClass;
    bool handler;
    const wchar_t* name;
  };
  // Accepted keys return the class in its listed spelling, so directory\background comes back as
  // Directory\Background, while the entry name keeps its own. Unlisted or empty classes, the
  // set-aside handlers key, an empty name and a name with a further level are refused.
  const Case cases[] = {
      {L"*\\shellex\\ContextMenuHandlers\\Tool", true, L"*", true, L"Tool"},
      {L"directory\\background\\SHELL\\Open Here", true, L"Directory\\Background", false, L"Open Here"},
      {L"Directory\\shellex\\contextmenuhandlers\\{A}", true, L"Directory", true, L"{A}"},
      {L"txtfile\\shell\\open", false, L"", false, L""},
      {L"\\shell\\x", false, L"", false, L""},
      {L"Drive\\shellex\\-ContextMenuHandlers\\Tool", false, L"", false, L""},
      {L"Drive\\shell\\", false, L"Drive", false, L""},
      {L"Drive\\shell\\a\\b", false, L"Drive", false, L"a\\b"},
      {L"Folder", false, L"", false, L""},
  };
  for (const Case& c : cases) {
    std::wstring menuClass;
    std::wstring name;
    // Starts as the opposite of the expected value, so a parser that never writes it fails the
    // accepted rows.
    bool handler = !c.handler;
    EXPECT_EQ(parseMenuKey(c.key, menuClass, handler, name), c.ok) << c.key;
    // After a refusal the outputs are not compared, so the class and name in those rows carry no
    // promise.
    if (!c.ok) continue;
    EXPECT_EQ(menuClass, c.menuClass) << c.key;
    EXPECT_EQ(handler, c.handler) << c.key;
    EXPECT_EQ(name, c.name) << c.key;
  }
}

}  // namespace
}  // namespace corvantis::autostart
