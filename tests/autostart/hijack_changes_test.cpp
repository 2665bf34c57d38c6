// The link-safe registry and file changes, the hijack backup texts and the list-item edits, on
// scratch registry keys and temp files.
#include "autostart/hijacks/link_safe.h"

#include <gtest/gtest.h>

#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/list_items.h"
#include "autostart/registry.h"
#include "core/text.h"
#include "hijack_fixture.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::HijackRegistryTest;
using test::ScratchRegistryRoots;
using corvantis::test::TempFolder;
using corvantis::test::textBytes;
using corvantis::test::writeFileBytes;

// Works one level below the entries, on the pieces that change keys, values, files and lists. A
// path first has CurrentControlSet resolved, is then opened without following links, and
// openKeyForChange turns a failure into a message. Trees are searched for links before they are
// deleted, because the delete stops halfway when it meets one. List edits move an item between a
// live value and its Corvantis.Disabled companion. The tests of backup texts and list matching use
// plain strings and need no registry fixture.
const HKEY M = HKEY_LOCAL_MACHINE;
const wchar_t kSm[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class HijackChangesTest : public HijackRegistryTest {
 protected:
  // The base must set up first, so that the key is created under its scratch roots. Several tests
  // open SOFTWARE directly and need it to exist.
  void SetUp() override {
    HijackRegistryTest::SetUp();
    ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SOFTWARE"));
  }
  // Opens a key the ordinary way for the test's own use, in the 64-bit view whatever the test was
  // built as. It uses EXPECT because ASSERT cannot be used in a function that returns a value; a
  // failed open gives back an empty key.
  RegKey open(const std::wstring& path, REGSAM access = KEY_ALL_ACCESS) {
    RegKey key;
    EXPECT_EQ(RegOpenKeyExW(M, path.c_str(), 0, access | KEY_WOW64_64KEY, key.put()), ERROR_SUCCESS) << path;
    return key;
  }
  // A separator of 0 stands for a value whose type decides how it is read: a multi-string is a
  // list, a plain text is one item. A character such as the comma splits one text into items.
  HijackSource listSource(const std::wstring& valueName, wchar_t separator = 0) {
    HijackSource source;
    source.type = HijackSourceType::ListItem;
    source.keyPath = L"SOFTWARE\\Lists";
    source.valueName = valueName;
    source.separator = separator;
    return source;
  }
};

TEST_F(HijackChangesTest, CurrentControlSetResolvesToTheSelectedSet) {
  // There is no Select key yet, so the path comes back unchanged.
  EXPECT_EQ(resolveCurrentControlSet(M, L"SYSTEM\\CurrentControlSet\\Control"), L"SYSTEM\\CurrentControlSet\\Control");
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, L"SYSTEM\\Select", L"Current", 2));
  // The selected set does not exist (as on a fresh Wine prefix): the path stays, and an action reaches the key.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager"));
  EXPECT_EQ(resolveCurrentControlSet(M, L"SYSTEM\\CurrentControlSet\\Control"), L"SYSTEM\\CurrentControlSet\\Control");
  RegKey key;
  std::wstring message;
  EXPECT_TRUE(openKeyForChange(M, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", KEY_WOW64_64KEY,
                               KEY_SET_VALUE, key, message))
      << toUtf8(message);
  // Once the key exists, Current = 2 leads to ControlSet002, with the number padded to three
  // digits.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SYSTEM\\ControlSet002"));
  // The name is matched without regard to case, and the result has the usual spelling.
  EXPECT_EQ(resolveCurrentControlSet(M, L"system\\currentcontrolset\\Control"), L"SYSTEM\\ControlSet002\\Control");
  EXPECT_EQ(resolveCurrentControlSet(M, L"SYSTEM\\CurrentControlSet"), L"SYSTEM\\ControlSet002");
  // The match covers a whole path part, so a longer name with the same beginning is left alone.
  // The next line shows that roots other than HKEY_LOCAL_MACHINE are too.
  EXPECT_EQ(resolveCurrentControlSet(M, L"SYSTEM\\CurrentControlSetX"), L"SYSTEM\\CurrentControlSetX");
  EXPECT_EQ(resolveCurrentControlSet(HKEY_USERS, L"SYSTEM\\CurrentControlSet"), L"SYSTEM\\CurrentControlSet");
  // There is no control set with this number, so the path stays unresolved instead of falling back
  // to set 2.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, L"SYSTEM\\Select", L"Current", 1000));
  EXPECT_EQ(resolveCurrentControlSet(M, L"SYSTEM\\CurrentControlSet"), L"SYSTEM\\CurrentControlSet");
}

TEST_F(HijackChangesTest, OpensWithoutFollowingLinks) {
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SYSTEM\\ControlSet001\\Control\\Lsa"));
  // Builds CurrentControlSet as a link to a numbered set, the way Windows has it.
  ASSERT_TRUE(roots_->createLink(M, L"SYSTEM\\CurrentControlSet", M, L"SYSTEM\\ControlSet001"));
  RegKey key;
  bool isLink = false;
  // Without a selected set the link itself is met and refused.
  EXPECT_EQ(openKeyNoLinks(M, L"SYSTEM\\CurrentControlSet\\Control\\Lsa", KEY_SET_VALUE, KEY_WOW64_64KEY, key, isLink),
            ERROR_ACCESS_DENIED);
  EXPECT_TRUE(isLink);
  std::wstring message;
  EXPECT_FALSE(openKeyForChange(M, L"SYSTEM\\CurrentControlSet\\Control\\Lsa", KEY_WOW64_64KEY, KEY_SET_VALUE, key, message));
  EXPECT_EQ(message, L"The key is a registry link: Corvantis does not follow it.");
  // With Current = 1 the path is changed to ControlSet001 before the walk begins, so the link is
  // not met at all.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, L"SYSTEM\\Select", L"Current", 1));
  // The doubled and the trailing backslash make empty parts, which the walk skips.
  EXPECT_EQ(openKeyNoLinks(M, L"SYSTEM\\CurrentControlSet\\\\Control\\Lsa\\", KEY_SET_VALUE, KEY_WOW64_64KEY, key, isLink),
            ERROR_SUCCESS);
  // The flag was true from the earlier call, so this also checks that a successful open clears it.
  EXPECT_FALSE(isLink);
  // A path of nothing but separators names no key. It is an error and must not open the root
  // itself.
  EXPECT_EQ(openKeyNoLinks(M, L"\\\\", KEY_SET_VALUE, KEY_WOW64_64KEY, key, isLink), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(openKeyForChange(M, L"\\", KEY_WOW64_64KEY, KEY_SET_VALUE, key, message));
  // rfind with position 0 tests only the start of the text. The rest comes from the system and is
  // not fixed here.
  EXPECT_EQ(message.rfind(L"Windows refused: ", 0), 0u);
  EXPECT_FALSE(openKeyForChange(M, L"SOFTWARE\\Gone", KEY_WOW64_64KEY, KEY_SET_VALUE, key, message));
  EXPECT_EQ(message, L"The entry is no longer there.");
}

TEST_F(HijackChangesTest, LinkSearchAndTreeDeleteDepthAndLinks) {
  std::wstring deep = L"SOFTWARE\\Tree";
  // Builds a chain of 32 keys below Tree, the deepest one that the search still accepts.
  for (int level = 0; level < 32; ++level) deep += L"\\k";
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, deep));
  {
    // The braces close the handle before the tree is changed from outside.
    RegKey tree = open(L"SOFTWARE\\Tree");
    bool isLink = false;
    EXPECT_EQ(findRegistryLink(tree.get(), KEY_WOW64_64KEY, 0, isLink), ERROR_SUCCESS);
    // Deletes what lies below the key it is given and leaves that key in place, as the next two
    // checks show.
    EXPECT_EQ(deleteKeyTreeNoLinks(tree.get(), KEY_WOW64_64KEY, 0, isLink), ERROR_SUCCESS);
  }
  EXPECT_TRUE(ScratchRegistryRoots::keyExists(M, L"SOFTWARE\\Tree"));
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, L"SOFTWARE\\Tree\\k"));
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, deep + L"\\k"));  // 33 levels below
  {
    RegKey tree = open(L"SOFTWARE\\Tree");
    bool isLink = false;
    // One level more and the search gives up with an error, so a tree too deep to check is not
    // reported as free of links.
    EXPECT_EQ(findRegistryLink(tree.get(), KEY_WOW64_64KEY, 0, isLink), ERROR_CANTREAD);
  }
  RegDeleteTreeW(M, L"SOFTWARE\\Tree");
  // The subkey "keep" is the witness: it would be gone if the delete had followed the link.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SOFTWARE\\Target\\keep"));
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, L"SOFTWARE\\Tree\\a"));
  ASSERT_TRUE(roots_->createLink(M, L"SOFTWARE\\Tree\\b\\link", M, L"SOFTWARE\\Target"));
  RegKey tree = open(L"SOFTWARE\\Tree");
  bool isLink = false;
  EXPECT_EQ(findRegistryLink(tree.get(), KEY_WOW64_64KEY, 0, isLink), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(isLink);
  // Cleared so that the next check proves the delete sets the flag itself.
  isLink = false;
  EXPECT_EQ(deleteKeyTreeNoLinks(tree.get(), KEY_WOW64_64KEY, 0, isLink), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(isLink);
  EXPECT_FALSE(ScratchRegistryRoots::keyExists(M, L"SOFTWARE\\Tree\\a"));  // deleted before the link was met
  EXPECT_TRUE(ScratchRegistryRoots::keyExists(M, L"SOFTWARE\\Target\\keep"));
}

// Covers writing, moving and the way back after a failed move. A move copies the value to its
// target and then deletes the source, so a failed delete has to be undone at the target.
TEST_F(HijackChangesTest, WriteAndMoveValues) {
  RegKey key = open(L"SOFTWARE");
  std::wstring message;
  EXPECT_TRUE(writeValueChecked(key.get(), L"v", REG_SZ, textBytes(L"abc"), message));
  EXPECT_EQ(ScratchRegistryRoots::readString(M, L"SOFTWARE", L"v"), L"abc");
  EXPECT_TRUE(writeValueChecked(key.get(), L"empty", REG_BINARY, {}, message));
  // Moving onto an existing name overwrites it.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE", L"w", L"old"));
  EXPECT_TRUE(moveValue(key.get(), L"v", key.get(), L"w", message));
  EXPECT_FALSE(valueExists(key.get(), L"v"));
  EXPECT_EQ(ScratchRegistryRoots::readString(M, L"SOFTWARE", L"w"), L"abc");
  // A missing source fails before the target is written, so "x" is not created.
  EXPECT_FALSE(moveValue(key.get(), L"gone", key.get(), L"x", message));
  EXPECT_EQ(message, L"The entry is no longer there.");
  EXPECT_FALSE(valueExists(key.get(), L"x"));
  // A source that cannot be deleted (a key opened read-only) leaves the target as it was.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE\\Other", L"src", L"new"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE", L"target", L"before"));
  // This handle can read the source but not delete it, which lets the move fail after its first
  // half.
  RegKey readOnly = open(L"SOFTWARE\\Other", KEY_QUERY_VALUE);
  EXPECT_FALSE(moveValue(readOnly.get(), L"src", key.get(), L"target", message));
  EXPECT_EQ(message, L"Windows refused: access denied.");
  EXPECT_EQ(ScratchRegistryRoots::readString(M, L"SOFTWARE", L"target"), L"before");
  EXPECT_EQ(ScratchRegistryRoots::readString(M, L"SOFTWARE\\Other", L"src"), L"new");
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE\\Other", L"src2", L"x"));
  EXPECT_FALSE(moveValue(readOnly.get(), L"src2", key.get(), L"fresh", message));
  EXPECT_FALSE(valueExists(key.get(), L"fresh"));  // a target that did not exist is removed again
  EXPECT_EQ(valueDisplayName(L""), L"(Default)");
  EXPECT_EQ(valueDisplayName(L"x"), L"x");
}

TEST_F(HijackChangesTest, FilesOpenedWithoutLinksAndRenamedByFullPath) {
  TempFolder folder(L"links");
  const std::wstring file = folder.child(L"profile.ps1");
  ASSERT_TRUE(writeFileBytes(file, "x"));
  Handle handle;
  std::wstring message;
  // DELETE access is what Windows asks for to rename a file through its handle.
  EXPECT_TRUE(openFileNoLinks(file, DELETE, handle, message)) << message;
  // The new name is given as a full path, and the file stays in the same folder.
  EXPECT_EQ(renameFileByHandle(handle.get(), file + L".Corvantis-disabled"), ERROR_SUCCESS);
  handle.reset();
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((file + L".Corvantis-disabled").c_str()), INVALID_FILE_ATTRIBUTES);
  // Never onto an existing file.
  ASSERT_TRUE(writeFileBytes(file, "y"));
  ASSERT_TRUE(openFileNoLinks(file, DELETE, handle, message));
  // Any error will do here; what counts is that the existing switched-off file is not replaced.
  EXPECT_NE(renameFileByHandle(handle.get(), file + L".Corvantis-disabled"), ERROR_SUCCESS);
  handle.reset();

  struct Case {
    std::wstring path;
    const wchar_t* message;
  };
  // Each refusal has its own text. The network path is turned down for its form, so the test needs
  // no such server.
  const Case refused[] = {
      {folder.child(L"missing.ps1"), L"The entry is no longer there."},
      {folder.path(), L"This is a folder, not a file."},
      {L"\\\\server\\share\\x.ps1", L"The file is on another computer: Corvantis does not open it."},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(openFileNoLinks(c.path, DELETE, handle, message)) << c.path;
    EXPECT_EQ(message, c.message);
  }
  // Wine makes no links: the handle's facts come through the seam.
  setFileLinkSeams({[](HANDLE, FILE_ATTRIBUTE_TAG_INFO& info) {
                      // The file on disk is an ordinary one, so the refusal can only come from
                      // these reported facts.
                      info.FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
                      info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
                      return true;
                    },
                    nullptr});
  EXPECT_FALSE(openFileNoLinks(file, DELETE, handle, message));
  EXPECT_EQ(message, L"The file is a link: Corvantis does not follow it.");
  // The other seam supplies the final path of the open handle. A path that differs from the one
  // asked for means that a folder on the way was redirected, even though the file itself is no
  // link.
  setFileLinkSeams({nullptr, [&](HANDLE) { return folder.child(L"elsewhere\\profile.ps1"); }});
  EXPECT_FALSE(openFileNoLinks(file, DELETE, handle, message));
  EXPECT_EQ(message, L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.");
  setFileLinkSeams({});
  // An 8.3 short path to the real file is accepted: its long form is the final path.
  wchar_t shortPath[MAX_PATH] = {};
  // GetShortPathNameW returns 0 on failure, and the check is then skipped.
  if (GetShortPathNameW(file.c_str(), shortPath, MAX_PATH) > 0) {
    EXPECT_TRUE(openFileNoLinks(shortPath, DELETE, handle, message)) << message;
  }
}

// The item takes one line, so a tab is written as \t and a backslash as \\. The item a, tab, b\c
// becomes a\tb\\c and must come back unchanged.
TEST(HijackBackupTexts, ListItemTexts) {
  const std::wstring item = L"a\tb\\c";
  const std::wstring text = hijackListItemText(item);
  EXPECT_EQ(text, L"Corvantis hijack list item 1\na\\tb\\\\c\n");
  std::wstring back;
  EXPECT_TRUE(parseHijackListItemText(text, back));
  EXPECT_EQ(back, item);
  // A Windows line end and blank lines at the end are accepted.
  EXPECT_TRUE(parseHijackListItemText(L"Corvantis hijack list item 1\nx\r\n\n\n", back));
  EXPECT_EQ(back, L"x");
  // Refused are a second item, an item that is blank or empty, the unknown escape \q, a header in
  // another case and a header with nothing after it.
  for (const wchar_t* bad : {L"Corvantis hijack list item 1\nx\ny\n", L"Corvantis hijack list item 1\n   \n",
                             L"Corvantis hijack list item 1\n\n", L"Corvantis hijack list item 1\nbad\\q\n",
                             L"corvantis hijack list item 1\nx\n", L"Corvantis hijack list item 1"}) {
    EXPECT_FALSE(parseHijackListItemText(bad, back)) << bad;
  }
}

// Each value is one line with v, the name, the type as a number and the bytes in hex, separated by
// tabs. REG_SZ gives 1 and 41 00 00 00 gives 41000000. A value without data ends right after its
// last tab.
TEST(HijackBackupTexts, ValuesTexts) {
  const std::vector<SavedValue> values = {{L"Corvantis.Disabled.COR_PROFILER", REG_SZ, {0x41, 0, 0, 0}},
                                          {L"na\tme", REG_BINARY, {}}};
  const std::wstring text = hijackValuesText(values);
  EXPECT_EQ(text, L"Corvantis hijack values 1\nv\tCorvantis.Disabled.COR_PROFILER\t1\t41000000\nv\tna\\tme\t3\t\n");
  std::vector<SavedValue> back;
  ASSERT_TRUE(parseHijackValuesText(text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, values[0].name);
  EXPECT_EQ(back[0].bytes, values[0].bytes);
  EXPECT_EQ(back[1].name, L"na\tme");
  EXPECT_TRUE(back[1].bytes.empty());
  // The reader is less strict than the writer: a blank before the number, hex digits in either
  // case and a Windows line end all pass.
  EXPECT_TRUE(parseHijackValuesText(L"Corvantis hijack values 1\nv\tx\t 4\tAbCd\r\n\n", back));
  EXPECT_EQ(back[0].bytes, (std::vector<unsigned char>{0xab, 0xcd}));
  // One fault in each text, among them an extra field, an odd number of hex digits, a capital V
  // and the type 4294967296, which is one more than 32 bits can hold. A text without any value is
  // refused too.
  const wchar_t* bad[] = {
      L"Corvantis hijack values 1\nv\tx\t1\t00\textra\n", L"Corvantis hijack values 1\nv\tx\t1\t0\n",
      L"Corvantis hijack values 1\nV\tx\t1\t00\n",         L"Corvantis hijack values 1\nv\tx\t1\t0g\n",
      L"Corvantis hijack values 1\nv\tx\tabc\t00\n",       L"Corvantis hijack values 1\nv\tx\t4294967296\t00\n",
      L"Corvantis hijack values 1\n",                      L"Corvantis hijack values 1",
  };
  for (const wchar_t* text : bad) EXPECT_FALSE(parseHijackValuesText(text, back)) << text;
  EXPECT_FALSE(isHijackValuesText(L"Corvantis hijack values 1"));
  EXPECT_FALSE(isHijackListItemText(L"Corvantis hijack values 1\nv"));
  // The prefix is removed whatever its case, and a name without it is returned as it is.
  EXPECT_EQ(stripDisabledPrefix(L"corvantis.disabled.X"), L"X");
  EXPECT_EQ(stripDisabledPrefix(L"X"), L"X");
}

TEST_F(HijackChangesTest, ListItemsMoveBetweenTheTwoLists) {
  const std::wstring key = L"SOFTWARE\\Lists";
  // The second item has outer blanks and mixed case, to show that matching ignores both.
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, key, L"BootExecute", {L"autocheck autochk *", L" Evil.EXE /x "}));
  std::wstring message;
  const HijackSource source = listSource(L"BootExecute");
  EXPECT_FALSE(editListItem(source, L"autocheck autochk *", ListEdit::Disable, message));
  EXPECT_EQ(message, L"This is one of Windows' own items: Corvantis leaves it alone.");
  EXPECT_FALSE(editListItem(source, L"  ", ListEdit::DeleteLive, message));
  ASSERT_TRUE(editListItem(source, L"evil.exe /x", ListEdit::Disable, message)) << message;
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"BootExecute"),
            (std::vector<std::wstring>{L"autocheck autochk *"}));
  // The item moves with its stored text, blanks and capitals included, not with the text used to
  // look it up.
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.BootExecute"),
            (std::vector<std::wstring>{L" Evil.EXE /x "}));
  EXPECT_TRUE(editListItem(source, L"evil.exe /x", ListEdit::Disable, message));  // already off
  ASSERT_TRUE(editListItem(source, L"EVIL.exe /x", ListEdit::Enable, message)) << message;
  // The companion value is removed when its last item leaves.
  EXPECT_FALSE(ScratchRegistryRoots::valueExists(M, key, L"Corvantis.Disabled.BootExecute"));
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"BootExecute").size(), 2u);
  EXPECT_FALSE(editListItem(source, L"other", ListEdit::Enable, message));
  EXPECT_EQ(message, L"The entry is no longer there.");
  // The item is live again, so restoring it would give the list a second copy.
  EXPECT_FALSE(editListItem(source, L"evil.exe /x", ListEdit::RestoreLive, message));
  EXPECT_EQ(message, L"\"evil.exe /x\" is in the list again: restoring would add it twice.");
}

TEST_F(HijackChangesTest, OnlyItemLeavesAnEmptyListAndCommaListsKeepTheirText) {
  const std::wstring key = L"SOFTWARE\\Lists";
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, key, L"Execute", {L"only.exe"}));
  std::wstring message;
  ASSERT_TRUE(editListItem(listSource(L"Execute"), L"only.exe", ListEdit::Disable, message)) << message;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(ScratchRegistryRoots::readValue(M, key, L"Execute", type, bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // An emptied live list stays as an empty REG_MULTI_SZ, written as two UTF-16 terminators, four
  // zero bytes. This differs from the companion, which goes away when empty.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 0}));
  ASSERT_TRUE(ScratchRegistryRoots::readValue(M, key, L"Corvantis.Disabled.Execute", type, bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));

  ASSERT_TRUE(ScratchRegistryRoots::setString(M, key, L"StartupPrograms", L"a.exe, b.exe, c.exe"));
  ASSERT_TRUE(editListItem(listSource(L"StartupPrograms", L','), L"b.exe", ListEdit::Disable, message)) << message;
  // The remaining items keep the blank after the comma. The companion is a multi-string even when
  // the live value is one text.
  EXPECT_EQ(ScratchRegistryRoots::readString(M, key, L"StartupPrograms"), L"a.exe, c.exe");
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.StartupPrograms"),
            (std::vector<std::wstring>{L"b.exe"}));

  // A number cannot be split into items, so the edit refuses it instead of replacing it.
  ASSERT_TRUE(ScratchRegistryRoots::setNumber(M, key, L"Number", 1));
  EXPECT_FALSE(editListItem(listSource(L"Number"), L"x", ListEdit::Disable, message));
  EXPECT_EQ(message, L"\"Number\" is not a list of text: Corvantis leaves it alone.");
}

// A plain text without a separator has room for one item. Enabling old.exe would push out new.exe,
// so nothing moves and the companion keeps its item.
TEST_F(HijackChangesTest, SingleTextListHoldsOneProgram) {
  const std::wstring key = L"SOFTWARE\\Lists";
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, key, L"S0InitialCommand", L"new.exe"));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, key, L"Corvantis.Disabled.S0InitialCommand", {L"old.exe"}));
  std::wstring message;
  EXPECT_FALSE(editListItem(listSource(L"S0InitialCommand"), L"old.exe", ListEdit::Enable, message));
  EXPECT_EQ(message, L"\"S0InitialCommand\" holds one program only, and another one is set now: nothing was changed.");
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.S0InitialCommand"),
            (std::vector<std::wstring>{L"old.exe"}));
}

TEST_F(HijackChangesTest, CompanionListKeepsEarlierItemsThroughDeleteAndRestore) {
  const std::wstring key = L"SOFTWARE\\Lists";
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, key, L"Execute", {L"a.exe", L"b.exe"}));
  ASSERT_TRUE(ScratchRegistryRoots::setMultiString(M, key, L"Corvantis.Disabled.Execute", {L"old.exe"}));
  std::wstring message;
  // The item is added behind what the companion already holds, so old.exe keeps its place.
  ASSERT_TRUE(editListItem(listSource(L"Execute"), L"a.exe", ListEdit::Disable, message));
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.Execute"),
            (std::vector<std::wstring>{L"old.exe", L"a.exe"}));
  // DeleteOff and RestoreOff work on the companion alone. Between them a.exe is in neither list,
  // and the restore adds it at the end again.
  EXPECT_TRUE(editListItem(listSource(L"Execute"), L"a.exe", ListEdit::DeleteOff, message));
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.Execute"),
            (std::vector<std::wstring>{L"old.exe"}));
  EXPECT_TRUE(editListItem(listSource(L"Execute"), L"a.exe", ListEdit::RestoreOff, message));
  EXPECT_EQ(ScratchRegistryRoots::readMultiString(M, key, L"Corvantis.Disabled.Execute"),
            (std::vector<std::wstring>{L"old.exe", L"a.exe"}));
  EXPECT_FALSE(editListItem(listSource(L"Execute"), L"zzz", ListEdit::DeleteLive, message));
  EXPECT_EQ(message, L"The entry is no longer there.");
}

TEST(HijackListText, MatchingAndJoining) {
  std::vector<std::wstring> items = {L" A ", L"b", L"a"};
  std::wstring removed;
  EXPECT_TRUE(listContains(items, L"a"));
  // Every match goes, both " A " and "a", and removed receives the first one as it was stored.
  EXPECT_TRUE(removeListItem(items, L"a", removed));
  EXPECT_EQ(removed, L" A ");
  EXPECT_EQ(items, (std::vector<std::wstring>{L"b"}));
  EXPECT_FALSE(removeListItem(items, L"c", removed));
  EXPECT_EQ(joinMultiString({}), std::wstring(2, L'\0'));
  // An empty item is left out, since an empty string would end a multi-string early. The length 5
  // is given because the text holds terminators at which a plain literal would be cut.
  EXPECT_EQ(joinMultiString({L"x", L"", L"y"}), std::wstring(L"x\0y\0\0", 5));
}

}  // namespace
}  // namespace corvantis::autostart
