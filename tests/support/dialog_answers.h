// Test support: answers the window's themed dialogs without a person. Each dialog's title and text
// are recorded; the primary button is pressed while `primary` is set, else the second button (or
// Esc when there is none).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ui/view_impl.h"

namespace corvantis::test {

struct DialogAnswers {
  std::vector<std::wstring> asked;
  std::vector<std::wstring> texts;
  bool primary = true;

  // Installs the answering on the window; the record must outlive the window's dialogs.
  void attach(View::Impl& impl) {
    impl.chooser.dialog = [this](HWND dialog, const DialogDesign& design) {
      asked.push_back(design.title);
      texts.push_back(design.text);
      const DialogState& state = *reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
      if (!primary && design.cancelText.empty()) {
        PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        return;
      }
      const RECT& r = primary ? state.okRect : state.cancelRect;
      PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    };
  }
};

}  // namespace corvantis::test
