// The Protection page's two folder lists: risky folders and never-hold folders, with the background
// check that tells whether users (not only administrators) can write to a never-hold folder.
#include <windows.h>
#include <knownfolders.h>

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/workers.h"
#include "engine/folder_policy.h"
#include "engine/never_hold.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Five minutes in milliseconds, measured from the start of the last check and not from its end.
constexpr std::uint64_t kRecheckMs = 300000;

// The comparison form of a folder text: variables replaced, lower case, one final "\".
std::wstring comparisonForm(const std::wstring& folder) { return riskyFolderKey(canonicalFolder(folder)); }

// Runs on a worker thread: answers every folder, then stores the answers only while no newer check
// has started, and tells the window.
void runFolderChecks(std::shared_ptr<HoldAnswers> answers, std::uint64_t generation, std::vector<std::wstring> folders,
                     HWND window) {
  std::vector<FolderAnswer> results;
  results.reserve(folders.size());
  for (std::wstring& folder : folders) {
    // Asked before the folder text is moved into the result, and outside the lock, so that a slow
    // disk doesn't make the window thread wait for the mutex.
    const bool writable = folderWarning(folder);
    results.push_back(FolderAnswer{std::move(folder), writable});
  }
  {
    std::lock_guard<std::mutex> lock(answers->mutex);
    // A newer check has raised the generation, so these answers are dropped and no message is
    // sent; the newer check reports for itself.
    if (answers->generation != generation) return;
    answers->results = std::move(results);
    answers->done = true;
  }
  // The generation travels with the message, so onFolderChecksDone can tell a late message from
  // the current one.
  PostMessageW(window, WM_APP + 61, 0, static_cast<LPARAM>(generation));
}

}  // namespace

// Returns 2 for a folder that starts with an environment variable, 1 for one that gets no check,
// such as a network folder or a drive that isn't there, and 0 for one the worker can check.
// refillFolderLists turns these into "No match", "Not checked" and a pending or answered row.
int View::Impl::classifyNeverHoldFolder(const std::wstring& folder) {
  if (startsWithEnvironmentVariable(folder)) return 2;
  if (isNetworkFolder(folder)) return 1;
  const std::wstring clean = canonicalFolder(folder);
  // After this test the first three characters are a drive root such as "D:\", which is the form
  // GetDriveTypeW is given below.
  if (clean.size() < 3 || !iswalpha(clean[0]) || clean[1] != L':' || clean[2] != L'\\') return 1;
  // A missing drive must not ask the user to insert a disk.
  DWORD previous = 0;
  // Changes the error mode of this thread alone, and it is put back right after the query.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
  const UINT type = GetDriveTypeW(clean.substr(0, 3).c_str());
  SetThreadErrorMode(previous, nullptr);
  return (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) ? 1 : 0;
}

// Replaces the longest matching known folder with its variable and ends the text with one
// backslash. If the profile is C:\Users\me, then C:\Users\me\AppData\Local\Tool matches both
// %UserProfile% and the longer %LocalAppData%, and the result is %LocalAppData%\Tool\.
std::wstring View::Impl::foldKnownFolders(const std::wstring& path) {
  std::wstring p = path;
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  const std::pair<const KNOWNFOLDERID*, const wchar_t*> candidates[] = {
      {&FOLDERID_ProgramFiles, L"%ProgramFiles%"},   {&FOLDERID_ProgramFilesX86, L"%ProgramFiles(x86)%"},
      {&FOLDERID_ProgramData, L"%ProgramData%"},     {&FOLDERID_Windows, L"%SystemRoot%"},
      {&FOLDERID_LocalAppData, L"%LocalAppData%"},   {&FOLDERID_RoamingAppData, L"%AppData%"},
      {&FOLDERID_Profile, L"%UserProfile%"},
  };
  std::size_t best = 0;
  std::wstring result = p;
  for (const auto& [id, name] : candidates) {
    std::wstring known = knownFolder(*id);
    while (!known.empty() && known.back() == L'\\') known.pop_back();
    const std::size_t n = known.size();
    // A known folder that can't be found gives an empty text and is skipped. Keeping only longer
    // matches makes the result independent of the order of the table.
    if (n == 0 || n <= best || p.size() < n) continue;
    if (!equalsNoCase(p.substr(0, n), known)) continue;
    // The match must end at a folder boundary. Otherwise C:\Program Files (x86) would match
    // C:\Program Files and leave " (x86)" behind the variable.
    if (p.size() > n && p[n] != L'\\') continue;
    best = n;
    result = name + p.substr(n);
  }
  if (result.empty() || result.back() != L'\\') result += L'\\';
  return result;
}

// Rebuilds the rows of both lists from the settings. Built-in rows come first and the user's
// follow in settings order, so a row number minus the built-in count is an index into the settings
// list, as removeFolderRules needs.
void View::Impl::refillFolderLists() {
  const Settings& s = config->settings;
  riskyRows.clear();
  for (const std::wstring& folder : userWritableFolders()) riskyRows.push_back({folder, L"Built in"});
  builtInRisky = static_cast<int>(riskyRows.size());
  for (const std::wstring& folder : s.riskyExtra) {
    riskyRows.push_back({folder, startsWithEnvironmentVariable(folder) ? L"\u26A0 No match" : L"Added by you"});
  }

  // Built apart from neverHoldRows, because the old rows are still searched below for answers to
  // carry over.
  std::vector<NeverHoldRow> rows;
  builtInNeverHold = 0;
  if (s.holdSystemFolders) {
    for (const std::wstring& folder : systemProgramFolders()) {
      NeverHoldRow row;
      row.folder = folder;
      row.builtIn = true;
      row.answered = true;
      rows.push_back(row);
      ++builtInNeverHold;
    }
  }
  bool checkNeeded = false;
  for (const std::wstring& folder : s.holdExcluded) {
    NeverHoldRow row;
    row.folder = folder;
    const int kind = classifyNeverHoldFolder(folder);
    if (kind == 2) {
      row.noMatch = true;
    } else if (kind == 0) {
      const NeverHoldRow* earlier = nullptr;
      for (const NeverHoldRow& old : neverHoldRows) {
        if (!old.builtIn && old.folder == folder && (old.answered || old.pending)) {
          earlier = &old;
          break;
        }
      }
      // A known answer is kept, so that a refill doesn't set the row back to "Checking".
      if (earlier && earlier->answered) {
        row.usersCanWrite = earlier->usersCanWrite;
        row.answered = true;
      } else {
        row.pending = true;
        // A folder that was already pending in a running check needs no new one; any other
        // unanswered folder does.
        if (!(earlier && folderChecksRunning)) checkNeeded = true;
      }
    }
    rows.push_back(row);
  }
  neverHoldRows = std::move(rows);
  for (auto [id, count] : {std::pair{1064, riskyRows.size()}, std::pair{1071, neverHoldRows.size()}}) {
    if (HWND list = controlWindow(id)) {
      // The lists hold just a row count, and their texts are fetched through folderRowText. The
      // repaint is needed because the count can stay the same while the rows change.
      ListView_SetItemCountEx(list, static_cast<int>(count), LVSICF_NOSCROLL);
      InvalidateRect(list, nullptr, FALSE);
    }
  }
  // Must come after neverHoldRows is replaced, since startFolderChecks collects its folders from
  // there.
  if (checkNeeded) startFolderChecks();
}

// Checks all checkable user folders again, including answered ones, which go on showing their old
// answer meanwhile. Raising the generation makes the results of a check that is still running
// void.
void View::Impl::startFolderChecks() {
  std::vector<std::wstring> folders;
  for (const NeverHoldRow& row : neverHoldRows) {
    if (!row.builtIn && !row.noMatch && (row.answered || row.pending)) folders.push_back(row.folder);
  }
  // Set before the test for an empty list, so that with nothing to check the next attempt also
  // waits the full interval.
  lastFolderCheck = tickClock ? tickClock() : GetTickCount64();
  if (folders.empty()) return;
  if (!holdAnswers) holdAnswers = std::make_shared<HoldAnswers>();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(holdAnswers->mutex);
    generation = ++holdAnswers->generation;
    holdAnswers->done = false;
    holdAnswers->results.clear();
  }
  folderChecksRunning = true;
  // The thread gets its own copy of the folders and a share in holdAnswers, so it doesn't touch
  // the rows, which belong to the window thread.
  if (!startDetachedThread([answers = holdAnswers, generation, folders = std::move(folders), window = window] {
        runFolderChecks(answers, generation, folders, window);
      })) {
    // The rows keep "Checking…" until a later check answers them.
    logError(L"Never hold: the folder check could not start");
  }
}

// Takes over the worker's answers on the window thread. A message from an older check or a
// repeated one finds another generation or done already cleared, and changes nothing.
void View::Impl::onFolderChecksDone(LPARAM lParam) {
  if (!holdAnswers) return;
  std::vector<FolderAnswer> results;
  {
    std::lock_guard<std::mutex> lock(holdAnswers->mutex);
    if (!holdAnswers->done || static_cast<std::uint64_t>(lParam) != holdAnswers->generation) return;
    holdAnswers->done = false;
    // Moved out under the lock, so the rows can be updated without holding it.
    results = std::move(holdAnswers->results);
  }
  folderChecksRunning = false;
  bool repaint = false;
  for (NeverHoldRow& row : neverHoldRows) {
    if (row.builtIn || row.noMatch || !(row.answered || row.pending)) continue;
    const auto found = std::find_if(results.begin(), results.end(),
                                    [&](const FolderAnswer& answer) { return answer.folder == row.folder; });
    if (found == results.end()) continue;
    // A regular check that confirms the known answers causes no repaint.
    if (row.pending || row.usersCanWrite != found->usersCanWrite) repaint = true;
    row.answered = true;
    row.pending = false;
    row.usersCanWrite = found->usersCanWrite;
  }
  if (repaint) {
    if (HWND list = controlWindow(1071)) InvalidateRect(list, nullptr, FALSE);
  }
}

void View::Impl::recheckFoldersIfDue() {
  if (page != page::overview && page != page::protection) return;
  const std::uint64_t now = tickClock ? tickClock() : GetTickCount64();
  // startFolderChecks sets lastFolderCheck itself, so frequent calls start at most one check per
  // interval from here.
  if (now - lastFolderCheck >= kRecheckMs) startFolderChecks();
}

// The second column has a fixed width and the first takes the rest, but at least 80. At a scale of
// 1 and a list width of 500, list 1064 gets 390 and 110.
void View::Impl::fitFolderColumns() {
  for (auto [id, second] : {std::pair{1064, 110}, std::pair{1071, 140}}) {
    HWND list = controlWindow(id);
    if (!list) continue;
    RECT r{};
    GetClientRect(list, &r);
    ListView_SetColumnWidth(list, 0, std::max(scale(80), static_cast<int>(r.right - r.left) - scale(second)));
    ListView_SetColumnWidth(list, 1, scale(second));
  }
}

std::wstring View::Impl::folderRowText(int listId, int row, int column) {
  // Rows out of range give an empty text instead of an access past the end.
  if (row < 0) return {};
  if (listId == 1064 && row < static_cast<int>(riskyRows.size())) {
    return column == 0 ? riskyRows[row].first : riskyRows[row].second;
  }
  if (listId == 1071 && row < static_cast<int>(neverHoldRows.size())) {
    const NeverHoldRow& r = neverHoldRows[row];
    if (column == 0) return r.folder;
    if (r.builtIn) return L"Built in \u00B7 admins only";
    if (r.noMatch) return L"\u26A0 No match";
    // The order matters: a pending row has no answer yet and would otherwise be shown as "Not
    // checked", which is meant for folders classified as 1.
    if (r.pending) return L"Checking\u2026";
    if (r.answered) return r.usersCanWrite ? L"\u26A0 Users can write" : L"Admins only";
    return L"\u26A0 Not checked";
  }
  return {};
}

COLORREF View::Impl::folderRowColor(int listId, int row) {
  if (listId == 1064 && row >= 0 && row < static_cast<int>(riskyRows.size())) {
    if (row < builtInRisky) return themeColor(10);
    if (startsWithEnvironmentVariable(riskyRows[row].first)) return themeColor(8);
  }
  if (listId == 1071 && row >= 0 && row < static_cast<int>(neverHoldRows.size())) {
    const NeverHoldRow& r = neverHoldRows[row];
    if (r.builtIn) return themeColor(10);
    // Tested before the next line, because a pending row is also unanswered and would get that
    // colour. Rows with "No match" are unanswered too and do get it.
    if (r.pending) return palette[pal::mutedText];
    if (r.usersCanWrite || !r.answered) return themeColor(8);
  }
  return palette[pal::text];
}

// Lets the user pick a folder, stores it with variables where possible, and refuses one that is
// listed already. An empty pick counts as cancelled.
void View::Impl::addFolderRule(int listId) {
  const bool neverHold = listId == 1071;
  const std::wstring title = neverHold ? L"Never hold programs in this folder" : L"Hold programs started from this folder";
  const std::wstring picked = pickFolder(title);
  if (picked.empty()) return;
  const std::wstring folder = foldKnownFolders(picked);
  Settings& s = config->settings;
  std::vector<std::wstring>& list = neverHold ? s.holdExcluded : s.riskyExtra;
  const std::wstring form = comparisonForm(folder);
  // Compared through comparisonForm and not as plain text, so that two spellings of one folder
  // count as the same.
  bool listed = std::any_of(list.begin(), list.end(), [&](const std::wstring& f) { return comparisonForm(f) == form; });
  // A new risky folder is also compared with the built-in ones. For the never-hold list, just the
  // user's own entries are compared.
  if (!neverHold && !listed) {
    const auto& builtIn = userWritableFolders();
    listed = std::any_of(builtIn.begin(), builtIn.end(), [&](const std::wstring& f) { return comparisonForm(f) == form; });
  }
  if (listed) {
    logInfo(folder + L" is listed already");
    return;
  }
  list.push_back(folder);
  // If saving fails, the lists are filled again from the settings as they then stand, and no
  // success is logged.
  if (!saveSettings(true)) {
    refillFolderLists();
    return;
  }
  logGood((neverHold ? L"Never hold: added " : L"Risky folders: added ") + folder);
  refillFolderLists();
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

void View::Impl::removeFolderRules(int listId) {
  const bool neverHold = listId == 1071;
  Settings& s = config->settings;
  std::vector<std::wstring>& list = neverHold ? s.holdExcluded : s.riskyExtra;
  const int builtIn = neverHold ? builtInNeverHold : builtInRisky;
  std::vector<int> rows = selectedRows(listId);
  // Highest row first, so that an erase doesn't shift the entries still to be removed.
  std::sort(rows.rbegin(), rows.rend());
  std::size_t removed = 0;
  for (int row : rows) {
    // With three built-in rows, row 5 is entry 2 of the settings list, and row 1 gives -2 and is
    // skipped, so selected built-in rows stay.
    const int at = row - builtIn;
    if (at < 0 || at >= static_cast<int>(list.size())) continue;
    list.erase(list.begin() + at);
    ++removed;
  }
  if (removed == 0) return;
  if (!saveSettings(true)) {
    refillFolderLists();
    return;
  }
  logInfo((neverHold ? L"Never hold: removed " : L"Risky folders: removed ") + std::to_wstring(removed) +
          L" folder(s)");
  // The list keeps its selection by row number, so without this the folders that move up would
  // appear selected.
  if (HWND l = controlWindow(listId)) ListView_SetItemState(l, -1, 0, LVIS_SELECTED);
  refillFolderLists();
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

}  // namespace corvantis
