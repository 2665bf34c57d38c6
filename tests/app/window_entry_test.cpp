/*
 * Checks the window's start-up arithmetic without creating a window: the mutex name made from a
 * folder, the decision whether a saved position can be reused, and the rectangle to open with.
 * DPI, monitor and work area are plain arguments, and savedAt supplies the settings for both
 * placement tests.
 */
#include "app/window_entry.h"

#include <gtest/gtest.h>

#include "app/view_stand_in.h"

namespace corvantis {
namespace {

TEST(InstanceMutexTest, OneNamePerFolderHoweverItIsSpelled) {
  const std::wstring name = instanceMutexName(L"C:\\Users\\Ann\\AppData\\Roaming\\Corvantis");
  EXPECT_EQ(name.rfind(L"Local\\Corvantis.SingleInstance.", 0), 0u);
  EXPECT_EQ(name.size(), std::wstring(L"Local\\Corvantis.SingleInstance.").size() + 12);
  // Letter case, a trailing backslash, forward slashes and enclosing quotes must all lead to one
  // name, or the same folder would get two mutexes.
  for (const wchar_t* spelling : {L"c:\\users\\ann\\appdata\\roaming\\corvantis",
                                  L"C:\\Users\\Ann\\AppData\\Roaming\\Corvantis\\",
                                  L"C:/Users/Ann/AppData/Roaming/Corvantis", L"\"C:\\Users\\Ann\\AppData\\Roaming\\Corvantis\""}) {
    EXPECT_EQ(instanceMutexName(spelling), name) << std::wstring(spelling).size();
  }
  EXPECT_NE(instanceMutexName(L"C:\\Users\\Ann\\AppData\\Roaming\\Corvantis2"), name);
}

Settings savedAt(int x, int y, int width = 1180, int height = 760) {
  Settings settings;
  settings.windowX = x;
  settings.windowY = y;
  settings.windowWidth = width;
  settings.windowHeight = height;
  return settings;
}

TEST(WindowPlaceTest, ASavedPositionMustLieWellOnTheWorkArea) {
  const RECT monitor{0, 0, 1920, 1080};
  const RECT work{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    Settings settings;
    bool fits;
  };
  // With the default width of 1180, x = 1820 leaves 1920 - 1820 = 100 pixels and passes, while x =
  // -1081 puts the right edge at 99 and fails.
  const Case cases[] = {
      {"in the middle", savedAt(200, 100), true},
      {"left edge 100 pixels before the right of the work area", savedAt(1820, 100), true},
      {"less than 100 pixels left on the right", savedAt(1821, 100), false},
      {"right edge less than 100 pixels into the work area", savedAt(-1081, 100), false},
      {"slightly above the top", savedAt(10, -10), true},
      {"too far above", savedAt(10, -11), false},
      {"top less than 40 pixels above the bottom", savedAt(10, 1001), false},
      {"top 40 pixels above the bottom", savedAt(10, 1000), true},
  };
  for (const Case& c : cases) EXPECT_EQ(savedPlaceFits(c.settings, 96, monitor, work), c.fits) << c.name;
  // A task bar on the left: positions are in work-area coordinates.
  EXPECT_TRUE(savedPlaceFits(savedAt(1770, 100), 96, monitor, RECT{50, 0, 1920, 1040}));
}

TEST(WindowPlaceTest, NewWindowsAreCentredAndNeverSmallerThanTheDefault) {
  const RECT work{0, 0, 1920, 1040};
  EXPECT_EQ(windowRectangle(savedAt(-1, -1, 1180, 760), false, 96, work).left, (1920 - 1180) / 2);
  const RECT small = windowRectangle(savedAt(-1, -1, 100, 100), false, 96, work);
  EXPECT_EQ(small.right - small.left, 780);
  EXPECT_EQ(small.bottom - small.top, 650);
  // 144 DPI is 1.5 times 96: the width becomes 1180 * 1.5 = 1770, the height 1140, which exceeds
  // the work area's 1040 and is cut.
  const RECT scaled = windowRectangle(savedAt(-1, -1, 1180, 760), false, 144, work);
  EXPECT_EQ(scaled.right - scaled.left, 1770);
  EXPECT_EQ(scaled.bottom - scaled.top, 1040) << "cut to the work area";
  EXPECT_EQ(scaled.top, 0);
  const RECT restored = windowRectangle(savedAt(30, 40, 900, 700), true, 96, work);
  EXPECT_EQ(restored.left, 30);
  EXPECT_EQ(restored.top, 40);
  EXPECT_EQ(restored.right, 930);
}

}  // namespace
}  // namespace corvantis
