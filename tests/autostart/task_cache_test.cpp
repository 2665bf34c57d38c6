// The Task Scheduler's registry copy: the binary Actions record, the tree of tasks in a scratch
// key laid out as Windows lays out its TaskCache, and the user of a task's XML file.
#include <gtest/gtest.h>

#include <cstring>

#include "autostart/tasks/task_cache.h"
#include "support/registry_fixtures.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

// Builds an Actions value byte by byte.
class ActionBytes {
 public:
  // Writes the low byte first, so 0x1234 is stored as 34 12. This and the other append methods
  // return the same builder, so a chain on a temporary can end in .bytes; that reference dies with
  // the full expression, which is why parse must hand back its own vector.
  ActionBytes& u16(std::uint16_t value) {
    bytes.push_back(static_cast<unsigned char>(value & 0xFF));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
    return *this;
  }
  ActionBytes& u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  // The length in front counts bytes, not characters, and no terminator is written: "id" becomes
  // 04 00 00 00 69 00 64 00.
  ActionBytes& text(const std::wstring& text) {
    u32(static_cast<std::uint32_t>(text.size() * 2));
    for (wchar_t c : text) u16(static_cast<std::uint16_t>(c));
    return *this;
  }
  // Fields are told apart by position alone, so an empty argument or folder still has to be
  // written, as a length of zero. Leaving one out would make the parser take the next record's
  // bytes for a length.
  ActionBytes& exec(const std::wstring& path, const std::wstring& arguments = L"", const std::wstring& folder = L"") {
    return u16(0x6666).text(L"id").text(path).text(arguments).text(folder);
  }
  std::vector<unsigned char> bytes;
};

// Hands back the actions even when the parser reports failure, so a test can check what was kept
// from a damaged value. The out parameter is overwritten by each call, so check it before parsing
// again.
std::vector<TaskCacheAction> parse(const std::vector<unsigned char>& bytes, bool& whole) {
  std::vector<TaskCacheAction> actions;
  whole = parseTaskCacheActions(bytes, actions);
  return actions;
}

TEST(TaskCacheActions, VersionsAndRecords) {
  bool whole = false;
  auto actions = parse(ActionBytes().u16(1).exec(L"C:\\a.exe", L"-x", L"C:\\w").bytes, whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, 0);
  EXPECT_EQ(actions[0].path, L"C:\\a.exe");
  EXPECT_EQ(actions[0].arguments, L"-x");
  EXPECT_EQ(actions[0].workingDirectory, L"C:\\w");

  // Version 3 puts one counted string between the version and the first record. A parser that did
  // not step over it would take its length, 12 for "Author", for a record tag.
  actions = parse(ActionBytes().u16(3).text(L"Author").exec(L"C:\\b.exe").bytes, whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].path, L"C:\\b.exe");

  // The two bytes newer records put after an exec record.
  actions = parse(ActionBytes().u16(1).exec(L"a").u16(0).bytes, whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(actions.size(), 1u);
  // With another record behind the two zero bytes, the parser has to consume them; reading them as
  // a tag would lose the second action.
  actions = parse(ActionBytes().u16(1).exec(L"a").u16(0).exec(L"b").bytes, whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].path, L"b");

  // An unknown tag gives no way to tell how long its record is, so parsing stops there. The two
  // actions before it stay, and only the flag tells that something is missing.
  actions = parse(ActionBytes().u16(1).exec(L"a").exec(L"b").u16(0x1234).text(L"id").bytes, whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(actions.size(), 2u);

  ActionBytes many;
  many.u16(1);
  // One record more than the limit of 32: x0 to x31 are kept, x32 is dropped and the value no
  // longer counts as whole.
  for (int i = 0; i < 33; ++i) many.exec(L"x" + std::to_wstring(i));
  actions = parse(many.bytes, whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(actions.size(), 32u);

  // No actions is not the same as a failure: a version 2 value that ends after its string is
  // whole, while a single byte cannot even hold the two-byte version.
  EXPECT_TRUE(parse(ActionBytes().u16(2).text(L"ctx").bytes, whole).empty());
  EXPECT_TRUE(whole);
  EXPECT_TRUE(parse({0x01}, whole).empty());
  EXPECT_FALSE(whole);
}

// Puts one record of each remaining type ahead of an exec record. If any of them were measured
// wrongly, the parser would lose its place and the last path would not come out.
TEST(TaskCacheActions, OtherRecordTypes) {
  ActionBytes value;
  value.u16(1).u16(0x7777).text(L"id");
  const unsigned char guid[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0};
  // The class id is 16 raw bytes with no length in front. Its first three fields are
  // little-endian, so 01 02 03 04 prints as 04030201 and 05 06 as 0605, while the last eight bytes
  // print in stored order.
  value.bytes.insert(value.bytes.end(), guid, guid + 16);
  value.text(L"data");
  value.u16(0x9999).text(L"id").text(L"title").text(L"body");
  value.u16(0x8888).text(L"id");
  for (int i = 0; i < 8; ++i) value.text(L"s");
  // After eight strings this record has two counted lists: the first count is followed by one
  // string per item, the second by a pair of strings per item.
  value.u32(1).text(L"to").u32(1).text(L"header").text(L"value");
  value.exec(L"C:\\last.exe");
  bool whole = false;
  const auto actions = parse(value.bytes, whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].type, 1);
  EXPECT_EQ(actions[0].classId, L"{04030201-0605-0807-090A-0B0C0D0E0FA0}");
  EXPECT_EQ(actions[1].type, 2);
  EXPECT_EQ(actions[2].type, 2);
  EXPECT_EQ(actions[3].path, L"C:\\last.exe");

  ActionBytes tooMany;
  tooMany.u16(1).u16(0x8888).text(L"id");
  for (int i = 0; i < 8; ++i) tooMany.text(L"s");
  // The value ends right at the count, so none of the 1025 promised items is there. The half-read
  // record must not come back as an action.
  tooMany.u32(1025);
  EXPECT_TRUE(parse(tooMany.bytes, whole).empty());
  EXPECT_FALSE(whole);
}

TEST(TaskCacheActions, CountedStrings) {
  // An odd length, or one longer than what is left, ends the parse.
  ActionBytes odd;
  // Three bytes cannot hold a whole number of two-byte characters. The flag starts out true here,
  // so the check below proves that the parser itself clears it.
  odd.u16(1).u16(0x6666).u32(3);
  bool whole = true;
  EXPECT_TRUE(parse(odd.bytes, whole).empty());
  EXPECT_FALSE(whole);
  ActionBytes longer;
  // Promises 400 bytes and holds two, so the length has to be compared with what is left before
  // anything is read.
  longer.u16(1).u16(0x6666).u32(400).u16(0x41);
  EXPECT_TRUE(parse(longer.bytes, whole).empty());
  EXPECT_FALSE(whole);

  // A NUL inside a string ends its text; the next field follows its full length.
  ActionBytes nul;
  // The explicit count of 5 is needed because a plain literal would be cut at its NUL. The stored
  // length is 10 bytes: the path ends at "ab", yet reading resumes after "cd", where "args"
  // begins.
  nul.u16(1).u16(0x6666).text(L"id").text(std::wstring(L"ab\0cd", 5)).text(L"args").text(L"");
  const auto actions = parse(nul.bytes, whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].path, L"ab");
  EXPECT_EQ(actions[0].arguments, L"args");
}

// Lays out the two halves of the cache: Tree holds tasks by path with their Id and SD values,
// Tasks holds the Actions value under that id. The id is the sole link between them.
class TaskCacheTree : public ::testing::Test {
 protected:
  // The path is appended as it is, so it must start with a backslash.
  std::wstring tree(const std::wstring& path) const { return scratch_.path() + L"\\Tree" + path; }
  // A failed ASSERT leaves this helper, not the test that called it, so the test goes on and may
  // fail again further down.
  void task(const std::wstring& path, const std::wstring& id, bool withSd) {
    ASSERT_TRUE(test::setRegText(HKEY_LOCAL_MACHINE, tree(path), L"Id", id, REG_SZ, KEY_WOW64_64KEY));
    // The three bytes are no real security descriptor; the tests look at whether the value exists,
    // not at its content.
    if (withSd) {
      ASSERT_TRUE(test::setRegBytes(HKEY_LOCAL_MACHINE, tree(path), L"SD", REG_BINARY, {1, 2, 3}, KEY_WOW64_64KEY));
    }
  }
  void actions(const std::wstring& id, const std::vector<unsigned char>& bytes) {
    ASSERT_TRUE(test::setRegBytes(HKEY_LOCAL_MACHINE, scratch_.path() + L"\\Tasks\\" + id, L"Actions", REG_BINARY,
                                  bytes, KEY_WOW64_64KEY));
  }
  test::ScratchMachineKey scratch_{L"taskcache"};
};

TEST_F(TaskCacheTree, TasksAndFolders) {
  task(L"\\Root task", L"{1}", true);
  task(L"\\Vendor\\Updater", L"{2}", false);
  task(L"\\Vendor\\Deep\\Nested", L"{3}", true);
  // A key without an Id value is a folder, not a task. The tree now has six keys below its root,
  // and Vendor, Deep and Empty folder must not be among the three items.
  ASSERT_TRUE(test::createRegKey(HKEY_LOCAL_MACHINE, tree(L"\\Empty folder"), KEY_WOW64_64KEY));
  std::vector<TaskCacheItem> items;
  ASSERT_TRUE(readTaskCacheTree(HKEY_LOCAL_MACHINE, scratch_.path(), items));
  ASSERT_EQ(items.size(), 3u);
  // Looks tasks up by path, so the test does not depend on their order. The pointers lead into
  // items and must not be used after the next read refills it.
  auto find = [&](const std::wstring& path) -> const TaskCacheItem* {
    for (const TaskCacheItem& item : items) {
      if (item.path == path) return &item;
    }
    return nullptr;
  };
  ASSERT_NE(find(L"\\Root task"), nullptr);
  EXPECT_TRUE(find(L"\\Root task")->hasSd);
  ASSERT_NE(find(L"\\Vendor\\Updater"), nullptr);
  EXPECT_EQ(find(L"\\Vendor\\Updater")->id, L"{2}");
  EXPECT_FALSE(find(L"\\Vendor\\Updater")->hasSd);
  EXPECT_NE(find(L"\\Vendor\\Deep\\Nested"), nullptr);

  // The vector still holds the three tasks of the first read; a failed read has to empty it so
  // that no caller takes old tasks for current ones.
  EXPECT_FALSE(readTaskCacheTree(HKEY_LOCAL_MACHINE, scratch_.path() + L"\\Missing", items));
  EXPECT_TRUE(items.empty());
}

TEST_F(TaskCacheTree, ActionsOfATaskId) {
  actions(L"{1}", ActionBytes().u16(1).exec(L"C:\\Tools\\t.exe", L"/run").bytes);
  const auto one = taskCacheActions(HKEY_LOCAL_MACHINE, scratch_.path(), L"{1}", L"");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, L"\"C:\\Tools\\t.exe\" /run");

  // The good action is kept, and the unreadable rest is shown as one more action, "(unknown)",
  // rather than dropped silently.
  actions(L"{2}", ActionBytes().u16(1).exec(L"C:\\a.exe").u16(0x4242).u16(0x4242).bytes);
  const auto broken = taskCacheActions(HKEY_LOCAL_MACHINE, scratch_.path(), L"{2}", L"");
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[1].text, L"(unknown)");

  // This value parses as whole but has no program to run, and the second id has no Actions value
  // at all. Both must still give one "(unknown)" action with an empty program, so a caller never
  // gets an empty list for them.
  actions(L"{3}", ActionBytes().u16(1).u16(0x9999).text(L"id").text(L"t").text(L"b").bytes);
  for (const wchar_t* id : {L"{3}", L"{missing}"}) {
    const auto unknown = taskCacheActions(HKEY_LOCAL_MACHINE, scratch_.path(), id, L"");
    ASSERT_EQ(unknown.size(), 1u) << id;
    EXPECT_EQ(unknown[0].text, L"(unknown)") << id;
    EXPECT_EQ(unknown[0].analysis.program, L"") << id;
  }
}

TEST(TaskFiles, UserOfATaskFile) {
  test::TempFolder tasks(L"cvt-tasks");
  ASSERT_TRUE(CreateDirectoryW(tasks.child(L"Vendor").c_str(), nullptr));
  // There is no byte order mark and no closing Task tag, so the user has to be found without a
  // strict XML parse.
  const std::string utf8 = "<Task><Principals><Principal><UserId>S-1-5-21-1-2-3-1001</UserId></Principal></Principals>";
  ASSERT_TRUE(test::writeFileBytes(tasks.child(L"Vendor\\Utf8"), utf8));
  const std::wstring wide = L"<Task><Principals><UserId>SYSTEM</UserId></Principals></Task>";
  // FF FE is the little-endian UTF-16 mark. Two bytes per character holds because wchar_t is 16
  // bits wide on Windows.
  std::string utf16 = "\xFF\xFE";
  utf16.append(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  ASSERT_TRUE(test::writeFileBytes(tasks.child(L"Wide"), utf16));
  ASSERT_TRUE(test::writeFileBytes(tasks.child(L"Tiny"), "<"));

  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Vendor\\Utf8"), L"S-1-5-21-1-2-3-1001");
  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Wide"), L"SYSTEM");
  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Tiny"), L"");
  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Missing"), L"");
  EXPECT_EQ(taskFileUserId(tasks.path(), L"Wide"), L"");                    // not a task path
  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Vendor\\..\\Wide"), L"");      // never leaves the folder
  // Windows would accept the forward slash and open the existing file, so the empty answer shows
  // that the path is refused before it gets that far.
  EXPECT_EQ(taskFileUserId(tasks.path(), L"\\Vendor/Utf8"), L"");
}

}  // namespace
}  // namespace corvantis::autostart
