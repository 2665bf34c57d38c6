/*
 * Checks the About panel's data without opening a window: the build facts and defaults of a fresh
 * panel, the year taken from a build date, self-assignment of the update state, and the linked
 * licence text. Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "ui/frame/about_model.h"
#include "ui/frame/licences.h"

namespace corvantis {
namespace {

TEST(AboutModel, FreshPanelHoldsTheBuildFacts) {
  int checks = 0;
  AboutPanel::Callbacks callbacks;
  callbacks.checkForUpdates = [&] { ++checks; };
  // The callbacks are moved into the panel; the lambda still refers to the local `checks`, which
  // must outlive the panel's use of it.
  auto panel = AboutPanel::make(nullptr, 140, std::move(callbacks));
  EXPECT_EQ(panel->versionText, L"2.1.128");
  EXPECT_EQ(panel->buildDate, L"2026-12-13");
  EXPECT_EQ(panel->buildYear, L"2026");
  EXPECT_EQ(panel->controlId, 140);
  EXPECT_EQ(panel->window, nullptr);
  EXPECT_EQ(panel->dpi, 96);
  EXPECT_EQ(panel->colors.dark, 1);
  EXPECT_EQ(panel->update.update.state, 0);
  panel->callbacks.checkForUpdates();
  EXPECT_EQ(checks, 1);
  panel.reset();  // no window was made: only the record goes
}

TEST(AboutModel, YearFollowsTheBuildDate) {
  struct Case {
    const char* date;
    const wchar_t* year;
  };
  // The year needs at least four characters: "202" is one short and gives an empty year, while
  // "1999" is just long enough.
  const Case cases[] = {{"2026-12-13", L"2026"}, {"202", L""}, {"", L""}, {"1999", L"1999"}};
  for (const Case& c : cases) {
    AboutPanel panel(nullptr, 140, {}, c.date);
    EXPECT_EQ(panel.buildYear, c.year) << c.date;
  }
}

TEST(AboutModel, CopyingAStateOntoItselfKeepsIt) {
  PanelUpdateState state;
  state.update.state = 2;
  state.update.version = L"2.2.0";
  state.update.message = L"A newer version is available.";
  state.checksOff = true;
  // Assigning through a reference makes source and target one object without a plainly written
  // self-assignment, which compilers may warn about.
  PanelUpdateState& same = state;
  state = same;
  EXPECT_EQ(state.update.version, L"2.2.0");
  EXPECT_EQ(state.update.message, L"A newer version is available.");
  EXPECT_TRUE(state.checksOff);
}

TEST(AboutModel, LicenceTextIsLinkedIn) {
  const std::wstring text = licenceText();
  EXPECT_NE(text.find(L"Feather"), std::wstring::npos);
  EXPECT_NE(text.find(L"The MIT License (MIT)"), std::wstring::npos);
  EXPECT_NE(text.find(L"Cole Bemis"), std::wstring::npos);
  EXPECT_NE(text.find(L"\r\n"), std::wstring::npos) << "an edit control needs CR LF";
}

}  // namespace
}  // namespace corvantis
