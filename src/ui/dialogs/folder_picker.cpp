// The shell's folder and program pickers over the main window (the test's chooser in their place),
// and the paths a file dialog returned.
#include <windows.h>
#include <commdlg.h>
#include <shobjidl.h>

#include "core/handle.h"
#include "ui/dialogs/file_dialogs.h"
#include "ui/view_impl.h"

namespace corvantis {

std::wstring chosenPath(IFileDialog& dialog) {
  ComPtr<IShellItem> item;
  if (FAILED(dialog.GetResult(item.put()))) return {};
  PWSTR name = nullptr;
  // The shell allocates the name and hands over its ownership, so it is copied into the string
  // before CoTaskMemFree. An item without a file-system path fails here and yields an empty path.
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return {};
  const std::wstring path = name;
  CoTaskMemFree(name);
  return path;
}

std::wstring View::Impl::pickFolder(const std::wstring& title) {
  if (chooser.folders) {
    const std::vector<std::wstring> folders = chooser.folders(title);
    return folders.empty() ? std::wstring() : folders.front();
  }
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put())))) {
    return {};
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // The flags are added to the dialog's own defaults, not put in their place. FOS_FORCEFILESYSTEM
  // keeps out virtual folders, which have no path for chosenPath to return.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(title.c_str());
  if (FAILED(dialog->Show(window))) return {};
  return chosenPath(*dialog.get());
}

// With one file the buffer holds its full path and an extra null. With several it holds the
// folder, then the bare names, then an empty string: "C:\Apps", "a.exe", "b.exe" gives
// "C:\Apps\a.exe" and "C:\Apps\b.exe". The buffer must end in two nulls.
std::vector<std::wstring> splitOpenFileNames(const wchar_t* buffer) {
  std::vector<std::wstring> paths;
  if (!buffer || !*buffer) return paths;
  const std::wstring first = buffer;
  const wchar_t* next = buffer + first.size() + 1;
  if (!*next) return {first};
  // A drive root such as "C:\" already ends in its separator, so none is added.
  const bool slash = first.back() == L'\\' || first.back() == L'/';
  while (*next) {
    const std::wstring name = next;
    paths.push_back(first + (slash ? L"" : L"\\") + name);
    next += name.size() + 1;
  }
  return paths;
}

std::vector<std::wstring> View::Impl::pickProgramFiles(const wchar_t* filter) {
  if (chooser.files) return chooser.files();
  std::vector<wchar_t> buffer(65536, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = window;
  dialog.lpstrFilter = filter;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT;
  // A cancelled dialog and a selection too long for the buffer both come back as an empty list.
  if (!GetOpenFileNameW(&dialog)) return {};
  return splitOpenFileNames(buffer.data());
}

}  // namespace corvantis
