#include "core/shell_open.h"

#include <windows.h>

#include "core/shell.h"

namespace corvantis {

bool openFolderSafely(const std::wstring& folder, const PinnedFolderSeam& seam) {
  if (folder.empty()) return false;
  PinnedFolder pinned;
  pinned.seam = seam;
  if (pinned.open(folder, 0) != FolderProblem::none) return false;
  // The folder's final path, so a name swapped after the check still names the folder checked.
  const std::wstring path = pinned.path.empty() ? folder : pinned.path;
  return startWithShell({L"explore", path, L"", SW_SHOWNORMAL});
}

}  // namespace corvantis
