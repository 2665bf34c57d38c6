#include "app/approval_dialog.h"

#include <vector>

#include "core/seam.h"

namespace corvantis {

namespace {

Seam<void(HWND)> driverSeam;

constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;

// An in-memory dialog template (DLGTEMPLATE and its items), built as the WORDs it consists of.
class DialogTemplate {
 public:
  DialogTemplate(const wchar_t* title, short width, short height, WORD items) {
    dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    dword(0);  // extended style
    words_.push_back(items);
    box(0, 0, width, height);
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the standard dialog class
    text(title);
    words_.push_back(8);  // font size in points
    text(L"MS Shell Dlg");
  }

  void item(DWORD style, short x, short y, short width, short height, WORD id, WORD systemClass, const wchar_t* title) {
    if (words_.size() % 2 != 0) words_.push_back(0);  // items start on a DWORD
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);
    box(x, y, width, height);
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(systemClass);
    text(title);
    words_.push_back(0);  // no creation data
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void dword(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void box(short x, short y, short width, short height) {
    for (short value : {x, y, width, height}) words_.push_back(static_cast<WORD>(value));
  }
  void text(const wchar_t* value) {
    for (; *value != L'\0'; ++value) words_.push_back(static_cast<WORD>(*value));
    words_.push_back(0);
  }

  std::vector<WORD> words_;
};

// An edit box breaks lines only at CR LF.
std::wstring withCrLf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + text.size() / 16);
  for (wchar_t c : text) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

INT_PTR CALLBACK approvalDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      HWND text = GetDlgItem(dialog, kApprovalTextId);
      SendMessageW(text, EM_SETLIMITTEXT, 0, 0);
      SetWindowTextW(text, withCrLf(*reinterpret_cast<const std::wstring*>(lParam)).c_str());
      // From its beginning: the action and who asks come first.
      SendMessageW(text, EM_SETSEL, 0, 0);
      SendMessageW(text, EM_SCROLLCARET, 0, 0);
      SetForegroundWindow(dialog);
      SetFocus(GetDlgItem(dialog, IDNO));
      if (auto driver = driverSeam.current()) (*driver)(dialog);
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDYES || LOWORD(wParam) == IDNO || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam) == IDYES ? IDYES : IDNO);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int showApprovalDialog(const std::wstring& question) {
  DialogTemplate dialog(L"Corvantis", 340, 230, 3);
  // No comes first: a dialog that gives the focus to its first control then gives it to No, and
  // the text box, which would select (and scroll to the end of) its text, comes last.
  dialog.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 283, 207, 50, 14, IDNO, kButtonClass, L"&No");
  dialog.item(BS_PUSHBUTTON | WS_TABSTOP, 223, 207, 50, 14, IDYES, kButtonClass, L"&Yes");
  dialog.item(ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 7, 326, 192,
              kApprovalTextId, kEditClass, L"");
  const INT_PTR answer = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.get(), nullptr, approvalDialogProc,
                                                 reinterpret_cast<LPARAM>(&question));
  return answer == IDYES ? IDYES : IDNO;
}

namespace test_seams {

ApprovalDialogDriver setApprovalDialogDriver(ApprovalDialogDriver driver) {
  return driverSeam.replace(std::move(driver));
}

}  // namespace test_seams

}  // namespace corvantis
