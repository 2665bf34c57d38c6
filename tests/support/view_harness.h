// Test support: a real main window with the View over fake engine and file monitor, settings and
// rules in a private data folder. Window tests create one per test; the views and pages tests
// reuse it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "support/fake_engine.h"
#include "support/screenshot.h"
#include "support/temp_folder.h"
#include "ui/view.h"

namespace corvantis::test {

class ViewHarness {
 public:
  struct Options {
    // The test screen of Wine under Xvfb is 1024 x 768: wider windows lay out, but what lies past
    // the screen's edge is not drawn and cannot be captured.
    int width = 1000;
    int height = 740;
    bool visible = true;
    bool create = true;  // run View::create at once
    ViewCallbacks callbacks;
    // Written to settings.ini before the Config reads it (empty: no file).
    std::string settingsText;
    // A real engine in place of `engine` (the fake then stays unused).
    EngineApi* realEngine = nullptr;
  };

  ViewHarness();
  explicit ViewHarness(Options options);
  ~ViewHarness();
  ViewHarness(const ViewHarness&) = delete;
  ViewHarness& operator=(const ViewHarness&) = delete;

  HWND window() const { return window_; }
  View& view() { return *view_; }
  View::Impl& impl() { return view_->impl(); }
  Config& config() { return *config_; }
  RuleStore& rules() { return *rules_; }
  const std::wstring& dataFolder() const { return data_.path(); }
  // What a fresh reader of settings.ini finds.
  Settings savedSettings() const;

  // Runs the messages waiting, then paints what is invalid.
  void settle();
  // Sends WM_SIZE for a new client size (the window is resized too).
  void resize(int width, int height);
  // Settles, then copies the client area as it stands painted.
  Screenshot capture();
  // Captures and saves "<name>.png" in the screenshot folder; returns the picture.
  Screenshot screenshot(const std::wstring& name);
  // Grabs the X screen where the client area stands, once it looks drawn (test::screenshotOfScreen),
  // and saves it as "<name>-root-<back end>.png"; returns that part of the screen (empty when the
  // screen cannot be grabbed).
  Screenshot screenshotOfScreen(const std::wstring& name);
  // Clicks the window's button `id` (WM_COMMAND with BN_CLICKED, as the button sends it), then settles.
  void click(int id);
  // Turns the mouse wheel over the window by `notches` (positive: further down the page), then settles.
  void turnWheel(int notches);
  // The back end the canvas draws with in this process: "d2d" or "gdi".
  static std::wstring backEnd();
  // Ends the View while its window and the window's controls stay, as the harness's own end does
  // before it destroys the window; view() and impl() are gone after it.
  void endView();

  FakeEngine engine;
  FakeFiles files;

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  ScopedDataDir data_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<RuleStore> rules_;
  HWND window_ = nullptr;
  std::unique_ptr<View> view_;
};

// A line of the process log is the text (whole) or holds it (`part`).
bool logHas(const std::wstring& text, bool part = false);

// This process's top-level window of the class (and title, when given): window tests share one
// display, where another test executable may show a window of the same class at the same time.
HWND ownTopWindow(const wchar_t* className, const wchar_t* title = nullptr);

}  // namespace corvantis::test
