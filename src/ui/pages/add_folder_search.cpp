// The add-folder search of the Rules page: every program (.exe) in a folder and the folders inside
// it, found on a worker thread; only the newest search reports, and the user is asked before the
// programs go on a rule list.
#include <windows.h>

#include "core/log.h"
#include "core/text.h"
#include "core/workers.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Collects the full paths of the programs below one folder and hands them from a worker thread to
// the window. A single FolderWalk is shared by both sides: its mutex guards the result fields, and
// its generation number tells searches apart. Starting a search raises the number and gives it to
// the worker as its token; the worker gives up when the two differ, and otherwise stores its
// result and posts the token to the window. The window takes the result once, asks the user, and
// passes the paths on through folderSearchKind and folderSearchPaths.
bool isProgramName(const std::wstring& name) {
  const std::size_t dot = name.rfind(L'.');
  // The dot is part of the comparison, so setup.EXE matches, while setup.exe.bak is cut down to
  // .bak and does not.
  return dot != std::wstring::npos && equalsNoCase(name.substr(dot), L".exe");
}

}  // namespace

// The worker owns a shared_ptr of its own, so the FolderWalk lives as long as the thread needs it.
// Results gather in locals and reach the shared fields in one step at the end.
void FolderWalk::run(std::shared_ptr<FolderWalk> walk, std::uint64_t token, std::wstring folder, HWND window) {
  std::vector<std::wstring> found;
  std::wstring note;
  // An explicit stack replaces recursion, so a deep tree does not use up the thread's stack.
  std::vector<std::wstring> pending{folder};
  bool stale = false;
  while (!pending.empty() && note.empty() && !stale) {
    const std::wstring current = pending.back();
    pending.pop_back();
    std::wstring base = current;
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (current == folder) note = folder + L": " + windowsErrorText(error);
      continue;  // a folder below that may not be entered is skipped
    }
    std::wstring last = current;
    for (;;) {
      // Asked for each entry, so a replaced search also ends inside a huge folder. The break still
      // passes FindClose.
      if (walk->generation.load() != token) {
        stale = true;
        break;
      }
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") {
        last = base + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          // Links to folders are not followed: they may lead outside the folder or round in a circle.
          if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) pending.push_back(last);
        } else if (isProgramName(name)) {
          found.push_back(last);
        }
      }
      if (!FindNextFileW(find, &data)) {
        const DWORD error = GetLastError();
        // A note ends the outer loop as well, but the programs found so far are kept and reported
        // with it.
        if (error != ERROR_NO_MORE_FILES) note = L"after " + last + L": " + windowsErrorText(error);
        break;
      }
    }
    FindClose(find);
  }
  if (stale) return;
  {
    std::lock_guard<std::mutex> lock(walk->mutex);
    // Asked again under the mutex, because startFolderSearch raises the number while holding it;
    // otherwise an old result could land in fields just reset for a newer search.
    if (walk->generation.load() != token) return;
    walk->found = std::move(found);
    walk->message = std::move(note);
    walk->done = true;
  }
  if (window) PostMessageW(window, WM_APP + 62, 0, static_cast<LPARAM>(token));
}

void View::Impl::startFolderSearch(ListKind kind, const std::wstring& folder) {
  if (!folderWalk) folderWalk = std::make_shared<FolderWalk>();
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(folderWalk->mutex);
    // fetch_add returns the previous value: from 4, both the generation and the token become 5.
    token = folderWalk->generation.fetch_add(1) + 1;
    folderWalk->done = false;
    folderWalk->kind = kind;
    folderWalk->root = folder;
    folderWalk->message.clear();
    folderWalk->found.clear();
  }
  logInfo(L"Add folder: looking for programs in " + folder);
  if (!startDetachedThread(
          [walk = folderWalk, token, folder, window = window] { FolderWalk::run(walk, token, folder, window); })) {
    logError(L"Add folder: the search of " + folder + L" could not start");
  }
}

void View::Impl::onFolderSearchDone(LPARAM lParam) {
  if (!folderWalk) return;
  std::vector<std::wstring> found;
  std::wstring root;
  std::wstring note;
  ListKind kind = ListKind::Trust;
  {
    std::lock_guard<std::mutex> lock(folderWalk->mutex);
    // The done flag lets a result be taken once, and the token in lParam drops a message left over
    // from an earlier search.
    if (!folderWalk->done || static_cast<std::uint64_t>(lParam) != folderWalk->generation.load()) return;
    folderWalk->done = false;
    found = std::move(folderWalk->found);
    // A moved-from vector has no promised contents, so it is emptied explicitly.
    folderWalk->found.clear();
    root = folderWalk->root;
    note = folderWalk->message;
    kind = folderWalk->kind;
  }
  const std::uint64_t n = found.size();
  const std::wstring count = formatCount(n) + (n == 1 ? L" program" : L" programs");
  const std::wstring listName = toLower(RuleStore::listName(kind));
  if (!note.empty()) {
    logError(L"Add folder: the search of " + root + L" stopped early (" + note + L"); " + count + L" found before that");
  }
  if (found.empty()) {
    if (note.empty()) {
      showMessage(L"No programs found", root + L" holds no program (.exe).", L"Close", L"", false, 14);
    } else {
      showMessage(L"No programs found",
                  L"The search of " + root + L" stopped early and found no program (.exe) before that.\n\n" + note,
                  L"Close", L"", true, 44);
    }
    return;
  }
  std::wstring text = L"Every program (.exe) in " + root + L" and in the folders inside it goes on the " + listName + L".";
  if (kind == ListKind::Trust) text += L" A trusted program is never held again.";
  if (!note.empty()) text += L"\n\nThe search stopped early, so these are not all of them: " + note;
  if (showMessage(L"Add " + count + L" to the " + listName + L"?", text, L"Add", L"Cancel", false, 14) != 1) {
    logInfo(L"Add folder: nothing was added");
    return;
  }
  folderSearchKind = kind;
  folderSearchPaths = std::move(found);
  addFolderPrograms(true);
}

}  // namespace corvantis
