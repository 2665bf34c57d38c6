/*
 * Drives the modal dialog the way a user would and checks its answer, its state and its looks.
 * showDialog runs its own message loop and returns only when the dialog ends, so a test acts
 * through the driver callback it passes in, which posts keys, clicks or a close for that loop to
 * handle. In these tests the result is 1 for the primary button, 2 for Cancel and 0 for Escape, a
 * close or a quit. Checks that must wait until a posted key has been handled go through Script, or
 * through afterShown for pictures. A driver has to leave behind something that ends the dialog, or
 * the test hangs. The layout test calls layoutDialog directly and opens no window.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <vector>

#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/dialogs/dialog.h"
#include "ui/frame/control_theme.h"

namespace corvantis {
namespace {

// Runs test steps on this thread in posting order, between the messages posted before them (keys
// posted to the dialog are handled first), while the dialog's own loop runs.
class Script {
 public:
  Script() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Script::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Corvantis.TestScript";
    // A test may make several Scripts in turn. From the second on this registration fails because
    // the name is taken, which does no harm: the window is made from the class registered first.
    RegisterClassW(&wc);
    // A message-only window is never shown or activated, so it cannot take the focus from the
    // dialog under test.
    window_ = CreateWindowExW(0, L"Corvantis.TestScript", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    // Set only once the window exists, so messages sent during its creation find no Script in proc
    // and go to DefWindowProcW. The window keeps this object's address, so a Script must stay
    // where it was made.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Script() { DestroyWindow(window_); }
  // Queues a step by posting its index in steps_: the first step travels as 0, the second as 1.
  // Posted messages of one thread come out in order, so a step queued after key() runs once that
  // key has been taken from the queue. The Script has to outlive the dialog's loop, which is why
  // the tests declare it before calling run.
  void then(std::function<void()> step) {
    steps_.push_back(std::move(step));
    PostMessageW(window_, WM_APP, steps_.size() - 1, 0);
  }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Script*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_APP && self) {
      self->steps_[wParam]();
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  HWND window_ = nullptr;
  // Steps stay here after they have run, because the indices already posted must keep pointing at
  // the same steps.
  std::vector<std::function<void()>> steps_;
};

// Use it only while the dialog's window exists, in a driver or a script step: for a destroyed
// window the stored pointer reads as 0 and there is no state to refer to.
DialogState& stateOf(HWND dialog) { return *reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA)); }

void key(HWND target, WPARAM vk) { PostMessageW(target, WM_KEYDOWN, vk, 0); }

// Posts only the button's release, at the middle of the rectangle in client coordinates: one from
// 326 to 444 across is hit at x = 385.
void click(HWND dialog, const RECT& r) {
  PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
}

// The password fields are child controls 100 and 101. The result is null when the dialog has no
// such field, which FieldCountIsClamped relies on.
HWND edit(HWND dialog, int i) { return GetDlgItem(dialog, 100 + i); }

// Opens the dialog dark and at 96 DPI, and returns its result once it has ended. The design is
// taken by value, so a test can pass the same one to several runs.
int run(DialogDesign design, const DialogDriver& driver, bool* toggle = nullptr, std::wstring* password = nullptr,
        HWND owner = nullptr) {
  return showDialog(owner, Palette(true), 96, std::move(design), toggle, password, driver);
}

DialogDesign message(bool danger = false, const std::wstring& cancel = L"") {
  DialogDesign design;
  design.title = L"Clear the list?";
  design.text = L"Remove every entry from the trust list?";
  design.okText = L"Clear";
  design.cancelText = cancel;
  design.danger = danger;
  return design;
}

TEST(Dialog, KeysAndClicksOfAOneButtonMessage) {
  struct Case {
    const char* name;
    std::function<void(HWND)> answer;
    int expected;
  };
  const Case cases[] = {
      {"Enter", [](HWND d) { key(d, VK_RETURN); }, 1},
      {"Space", [](HWND d) { key(d, VK_SPACE); }, 1},
      {"Escape", [](HWND d) { key(d, VK_ESCAPE); }, 0},
      {"click", [](HWND d) { click(d, stateOf(d).okRect); }, 1},
      {"close", [](HWND d) { PostMessageW(d, WM_CLOSE, 0, 0); }, 0},
  };
  for (const Case& c : cases) {
    DialogDesign design;
    design.title = L"Settings not saved";
    design.text = L"Nothing was changed.";
    // The driver's second argument is the design as the dialog completed it: the empty okText has
    // become "OK" here. The modal depth is 1 only while the dialog is open, so it is read inside
    // the driver and again after the return.
    EXPECT_EQ(run(design, [&](HWND d, const DialogDesign& shown) {
                EXPECT_EQ(shown.okText, L"OK");
                EXPECT_EQ(shown.icon, 14);
                EXPECT_EQ(modalDepth(), 1);
                c.answer(d);
              }),
              c.expected)
        << c.name;
    EXPECT_EQ(modalDepth(), 0);
  }
}

TEST(Dialog, DangerQuestionOpensOnCancel) {
  // Enter answers the focused button: Cancel for a danger question.
  EXPECT_EQ(run(message(true, L"Cancel"), [](HWND d, const DialogDesign&) { key(d, VK_RETURN); }), 2);
  // Tab moves the focus to the primary button.
  EXPECT_EQ(run(message(true, L"Cancel"),
                [](HWND d, const DialogDesign&) {
                  key(d, VK_TAB);
                  key(d, VK_RETURN);
                }),
            1);
  // Without danger the focus starts on the primary button, so the same Enter that cancelled above
  // now gives 1.
  EXPECT_EQ(run(message(false, L"Cancel"), [](HWND d, const DialogDesign&) { key(d, VK_RETURN); }), 1);
  EXPECT_EQ(run(message(false, L"Cancel"), [](HWND d, const DialogDesign&) { click(d, stateOf(d).cancelRect); }), 2);
}

TEST(Dialog, SwitchRowIsHandedBackWhateverTheResult) {
  DialogDesign design = message(false, L"Cancel");
  design.toggleLabel = L"Also delete the backups";
  design.toggleDetail = L"They cannot be restored afterwards.";
  bool toggle = false;
  EXPECT_EQ(run(design,
                [](HWND d, const DialogDesign&) {
                  key(d, VK_TAB);    // to Cancel
                  key(d, VK_TAB);    // to the switch
                  key(d, VK_SPACE);  // on
                  key(d, VK_ESCAPE);
                },
                &toggle),
            0);
  EXPECT_TRUE(toggle);
  // The variable still holds true from the first run. Getting false back shows that the dialog
  // writes its own switch state and does not take the caller's value as the starting one.
  EXPECT_EQ(run(design, [](HWND d, const DialogDesign&) { click(d, stateOf(d).okRect); }, &toggle), 1);
  EXPECT_FALSE(toggle) << "the switch always starts off";
}

TEST(Dialog, NewPasswordChecks) {
  struct Case {
    const wchar_t* first;
    const wchar_t* second;
    const wchar_t* error;
    int focusedField;
  };
  // The first two pairs match, yet fail on length, with 3 and 0 characters, and send the focus to
  // the first field. In the last pair the second entry has only 3 characters, but the message is
  // about the difference, so the minimum of 4 is reported for the first field only.
  const Case cases[] = {
      {L"abc", L"abc", L"Use at least 4 characters.", 0},
      {L"", L"", L"Use at least 4 characters.", 0},
      {L"abcd", L"abce", L"The two passwords are not the same.", 1},
      {L"abcd", L"abc", L"The two passwords are not the same.", 1},
  };
  for (const Case& c : cases) {
    DialogDesign design = message(false, L"Cancel");
    design.passwordFields = 2;
    Script script;
    std::wstring password = L"untouched";
    const int result = run(
        design,
        [&](HWND d, const DialogDesign&) {
          SetWindowTextW(edit(d, 0), c.first);
          SetWindowTextW(edit(d, 1), c.second);
          key(edit(d, 0), VK_RETURN);
          // Runs after the Enter posted above, when the dialog has already refused the entry. The
          // window handle is captured by value because the driver's parameter is gone by the time
          // the step runs; the case outlives the loop and can be held by reference.
          script.then([&, d] {
            EXPECT_TRUE(IsWindow(d)) << "the dialog stays open";
            EXPECT_EQ(stateOf(d).design.error, c.error);
            // The focus moves to the field at fault (this test runs alone on the display: another
            // process's window could take the activation, and with it the focus).
            EXPECT_EQ(GetFocus(), edit(d, c.focusedField));
            // Typing again removes the message.
            SetWindowTextW(edit(d, 1), L"x");
            // The dialog reacts to the change while SetWindowTextW is still running, so the result
            // can be checked at once, without another script step.
            EXPECT_TRUE(stateOf(d).design.error.empty());
            key(d, VK_ESCAPE);
          });
        },
        nullptr, &password);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(password, L"untouched") << "no password leaves a cancelled dialog";
  }
}

TEST(Dialog, AcceptedPasswordReachesTheCallerOnly) {
  struct Case {
    int fields;
    const wchar_t* first;
    const wchar_t* second;
  };
  // One field asks for an existing password and takes even a single character; two fields ask for
  // a new one, and "four" has exactly the 4 characters needed.
  const Case cases[] = {{1, L"x", L""}, {2, L"four", L"four"}};
  for (const Case& c : cases) {
    DialogDesign design = message(false, L"Cancel");
    design.passwordFields = c.fields;
    std::wstring password;
    EXPECT_EQ(run(
                  design,
                  [&](HWND d, const DialogDesign&) {
                    SetWindowTextW(edit(d, 0), c.first);
                    if (c.fields == 2) SetWindowTextW(edit(d, 1), c.second);
                    key(edit(d, 0), VK_RETURN);
                  },
                  nullptr, &password),
              1);
    EXPECT_EQ(password, c.first);
  }
  // An empty single field is refused.
  DialogDesign design = message(false, L"Cancel");
  design.passwordFields = 1;
  Script script;
  EXPECT_EQ(run(design,
                [&](HWND d, const DialogDesign&) {
                  key(edit(d, 0), VK_RETURN);
                  script.then([d] {
                    EXPECT_EQ(stateOf(d).design.error, L"Type the password.");
                    key(edit(d, 0), VK_ESCAPE);
                  });
                }),
            0);
}

TEST(Dialog, FieldCountIsClamped) {
  struct Case {
    int asked;
    int made;
  };
  // A count outside 0 to 2 is brought to the nearest end: 5 makes two fields and -1 makes none.
  for (const Case c : {Case{5, 2}, Case{-1, 0}, Case{1, 1}}) {
    DialogDesign design = message();
    design.passwordFields = c.asked;
    run(design, [&](HWND d, const DialogDesign& shown) {
      EXPECT_EQ(shown.passwordFields, c.made);
      EXPECT_EQ(edit(d, 0) != nullptr, c.made >= 1);
      EXPECT_EQ(edit(d, 1) != nullptr, c.made == 2);
      key(d, VK_ESCAPE);
      if (edit(d, 0)) key(edit(d, 0), VK_ESCAPE);
    });
  }
}

TEST(Dialog, ErrorLineShowsFromTheStart) {
  DialogDesign design = message(false, L"Cancel");
  design.passwordFields = 1;
  design.error = L"Wrong password. 4 tries left.";
  run(design, [](HWND d, const DialogDesign&) {
    EXPECT_EQ(stateOf(d).design.error, L"Wrong password. 4 tries left.");
    SetWindowTextW(edit(d, 0), L"a");
    EXPECT_TRUE(stateOf(d).design.error.empty());
    key(edit(d, 0), VK_ESCAPE);
  });
}

TEST(Dialog, OwnerIsDisabledWhileOpen) {
  HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  run(
      message(),
      [&](HWND d, const DialogDesign&) {
        EXPECT_FALSE(IsWindowEnabled(owner));
        key(d, VK_RETURN);
      },
      nullptr, nullptr, owner);
  EXPECT_TRUE(IsWindowEnabled(owner));
  // An owner that was disabled already (a dialog over a dialog) stays disabled.
  EnableWindow(owner, FALSE);
  // The dialog has to put back the state it found when it opened; simply enabling the owner at the
  // end would wake a window that another dialog still holds disabled.
  run(message(), [](HWND d, const DialogDesign&) { key(d, VK_RETURN); }, nullptr, nullptr, owner);
  EXPECT_FALSE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

TEST(Dialog, QuitMessageEndsTheDialogAndTheCallersLoop) {
  EXPECT_EQ(run(message(), [](HWND, const DialogDesign&) { PostQuitMessage(7); }), 0);
  MSG msg;
  // The dialog's loop consumes the quit message, so it must post it again, with its exit code, for
  // the caller's loop to end too. PM_REMOVE also keeps it from ending the dialogs of later tests
  // on this thread.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
}

// What the X display shows where the dialog stands, beside the dialog's own drawing: both must be
// drawn, in either theme.
TEST(Dialog, ShowsOnTheScreenAsItDraws) {
  struct Case {
    const wchar_t* name;
    bool dark;
    int passwordFields;
  };
  for (const Case c : {Case{L"dialog-dark", true, 0}, Case{L"dialog-light", false, 0},
                       Case{L"dialog-password-dark", true, 2}, Case{L"dialog-password-light", false, 1}}) {
    const bool dark = c.dark;
    const std::wstring name = c.name;
    DialogDesign design = message(false, L"Never check");
    design.title = L"Check for updates?";
    design.text.assign(L"Corvantis can look for a new version when it starts and every 12 hours.");
    design.passwordFields = c.passwordFields;
    test::Screenshot own, screen;
    RECT placed{};
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(owner);
    // Called directly because run() fixes the dark palette.
    const int result = showDialog(owner, Palette(dark), 96, design, nullptr, nullptr, [&](HWND d, const DialogDesign&) {
      // A typed password shows as bullets, drawn by the dialog itself.
      if (c.passwordFields > 0) SetWindowTextW(edit(d, 0), L"abcd");
      // Both pictures are taken while the dialog still stands, and the Escape that closes it comes
      // last. If this step never ran, both would stay empty and the check after the dialog would
      // report it.
      test::afterShown(d, 400, [&, d] {
        GetWindowRect(d, &placed);
        own = test::captureWindow(d);
        test::savePng(own, test::screenshotFolder() + L"\\" + name + L"-" + test::ViewHarness::backEnd() + L".png");
        screen = test::screenshotOfScreen(placed, name, test::ViewHarness::backEnd());
        key(d, VK_ESCAPE);
      });
    });
    // Destroyed before the ASSERT lines, which leave the test at once on failure and would
    // otherwise leave the owner on the screen for the next case.
    DestroyWindow(owner);
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(own.empty()) << "the dialog was shown";
    EXPECT_TRUE(test::checkDrawn(own).drawn()) << "its own drawing";
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const test::DrawnCheck shown = test::checkDrawn(screen);
    EXPECT_TRUE(shown.drawn()) << c.name << ": " << shown.colours << " colours, "
                               << shown.blackShare * 100 << "% black";
  }
}

// The password fields take the theme's visual style, as the main window's edits do.
TEST(Dialog, PasswordFieldsTakeTheThemesVisualStyle) {
  for (const bool dark : {true, false}) {
    DialogDesign design = message();
    design.passwordFields = 2;
    std::vector<std::wstring> styles;
    showDialog(nullptr, Palette(dark), 96, design, nullptr, nullptr, [&](HWND d, const DialogDesign&) {
      for (int i = 0; i < 2; ++i) {
        const wchar_t* style = appliedControlTheme(edit(d, i));
        // A control without an applied theme gives null, which a std::wstring cannot be built
        // from.
        styles.push_back(style ? style : L"(none)");
      }
      key(d, VK_ESCAPE);
    });
    const std::wstring wanted = dark ? L"DarkMode_Explorer" : L"Explorer";
    EXPECT_EQ(styles, (std::vector<std::wstring>{wanted, wanted})) << (dark ? "dark" : "light");
  }
}

TEST(Dialog, LayoutGrowsWithItsParts) {
  DialogDesign plain = message();
  const DialogLayout a = layoutDialog(plain, 96);
  EXPECT_EQ(a.width, 468);
  EXPECT_EQ(a.okRect.right, 468 - 24);
  EXPECT_GE(a.okRect.right - a.okRect.left, 118);
  EXPECT_EQ(a.height - a.okRect.bottom, 22);
  DialogDesign tall = plain;
  tall.text.assign(5000, L'x');
  // A space at every eighth index splits the text into words of seven letters, giving it places to
  // wrap.
  for (int i = 0; i < 5000; i += 8) tall.text[i] = L' ';
  const DialogLayout b = layoutDialog(tall, 96);
  EXPECT_EQ(b.textRect.bottom - b.textRect.top, 320) << "the text is cut, the dialog does not grow";
  DialogDesign fields = plain;
  fields.passwordFields = 2;
  const DialogLayout c = layoutDialog(fields, 96);
  // Two fields make the dialog 128 pixels taller in all, the gap of 10 between them included.
  EXPECT_EQ(c.height - a.height, 14 + 80 + 10 + 24);
  EXPECT_EQ(c.fieldRects[1].top - c.fieldRects[0].bottom, 10);
  // At 192 DPI, twice the base of 96, the width doubles from 468 to 936.
  const DialogLayout d = layoutDialog(plain, 192);
  EXPECT_EQ(d.width, 936);
}

}  // namespace
}  // namespace corvantis
