// Whether a command line names a watched program by its full path, by its name only, or not.
#include "autostart/command_match.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvantis {
namespace {

TEST(CommandMatchTest, CanonicalPaths) {
  // Quotes go, slashes turn and doubled ones collapse, letters become lower case and the device
  // prefixes are removed. Two leading backslashes survive, since they mark a network path.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\"C:/Users//A\\\\x.DLL\"", L"c:\\users\\a\\x.dll"},
      {L"\\\\?\\C:\\A\\b", L"c:\\a\\b"},
      {L"\\??\\C:\\A", L"c:\\a"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
      {L"\\\\server\\\\share", L"\\\\server\\share"},
  };
  for (const auto& [path, canonical] : cases) EXPECT_EQ(canonicalPath(path), canonical) << toUtf8(path);
  // The second argument bounds the search. A drive letter right after another letter starts no
  // path, so "x=C:\a" gives 2 but "aC:\a" gives nothing.
  EXPECT_EQ(autostart::findPathStart(L"x=C:\\a", 6), std::optional<std::size_t>(2));
  EXPECT_EQ(autostart::findPathStart(L"aC:\\a", 5), std::nullopt);
  EXPECT_EQ(autostart::findPathStart(L"C:\\", 2), std::nullopt) << "the separator must lie within the count";
  EXPECT_EQ(autostart::findPathStart(L"-//srv", 6), std::optional<std::size_t>(1));
}

// Grade 2 is a match of the full path, 1 of the name alone, 0 neither. The name inside a different
// full path does not count: D:\other\x.dll gives 0, and a further bare x.dll raises it to 1. The
// name must match whole, so xx.dll and x.dll.bak fail. Doubled spaces, unlike doubled slashes,
// make a different path.
TEST(CommandMatchTest, Grades) {
  const std::wstring program = L"c:\\users\\a\\appdata\\roaming\\x.dll";
  struct Case {
    std::wstring command;
    std::wstring program;
    int grade;
  };
  const Case cases[] = {
      {L"rundll32.exe \"C:\\Users\\A\\AppData\\Roaming\\x.dll\",Start", program, 2},
      {L"rundll32.exe \"C:\\Users\\A\\AppData\\Roaming\\x.dll\",Start",
       L"\\\\?\\C:\\Users\\A\\AppData\\Roaming\\X.DLL", 2},
      {L"rundll32.exe C:/Users/A/AppData/Roaming//x.dll,Start", program, 2},
      {L"rundll32.exe x.dll,Start", program, 1},
      {L"rundll32.exe .\\x.dll,Start", program, 1},
      {L"rundll32.exe D:\\other\\x.dll,Start", L"C:\\Users\\A\\x.dll", 0},
      {L"rundll32.exe D:\\other\\x.dll,Start x.dll", L"C:\\Users\\A\\x.dll", 1},
      {L"rundll32.exe xx.dll,Start", program, 0},
      {L"rundll32.exe x.dll.bak", program, 0},
      {L"wscript.exe \"C:\\Program Files\\App\\x.dll\" /b", L"C:\\Program Files\\App\\X.dll", 2},
      {L"wscript.exe \"C:\\Program  Files\\App\\x.dll\" /b", L"C:\\Program Files\\App\\X.dll", 0},
      {L"", program, 0},
      {L"rundll32.exe x.dll", L"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart::commandNamesProgram(c.command, c.program), c.grade) << toUtf8(c.command);
  }
}

}  // namespace
}  // namespace corvantis
