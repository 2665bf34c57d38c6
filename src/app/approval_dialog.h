// The administrator's approval question as a dialog of its own: the question in a read-only text
// box that scrolls, so that every entry an approval covers can be read however many there are, and
// the buttons Yes and No (No the default). A message box would cut a long list off at the screen's
// edge.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace corvantis {

// The question's text box in the dialog.
inline constexpr int kApprovalTextId = 100;

// Shows the question; IDYES only for the Yes button, IDNO otherwise (No, closed, or no dialog).
int showApprovalDialog(const std::wstring& question);

namespace test_seams {
// Tests only: called once the dialog shows, with its window, so a test can read it and answer it
// through messages. An empty function restores the plain dialog; returns the previous one.
using ApprovalDialogDriver = std::function<void(HWND dialog)>;
ApprovalDialogDriver setApprovalDialogDriver(ApprovalDialogDriver driver);
}  // namespace test_seams

}  // namespace corvantis
