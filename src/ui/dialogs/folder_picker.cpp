// The shell's folder picker over the main window (the test's chooser in its place), and the path a
// file dialog returned.
#include <windows.h>
#include <shobjidl.h>

#include "core/handle.h"
#include "ui/view_impl.h"

namespace corvantis {

std::wstring chosenPath(IFileDialog& dialog) {
  ComPtr<IShellItem> item;
  if (FAILED(dialog.GetResult(item.put()))) return {};
  PWSTR name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return {};
  const std::wstring path = name;
  CoTaskMemFree(name);
  return path;
}

std::wstring View::Impl::pickFolder(const std::wstring& title) {
  if (chooser.folder) return chooser.folder(title);
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put())))) {
    return {};
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(title.c_str());
  if (FAILED(dialog->Show(window))) return {};
  return chosenPath(*dialog.get());
}

}  // namespace corvantis
