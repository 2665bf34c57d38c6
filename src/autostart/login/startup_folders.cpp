// Startup folders: every file of the common folder and of each user's folder is opened by Windows
// at sign-in. A user's folder is listed only when it is that user's own.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "autostart/cmdline/locations.h"
#include "autostart/login/login_readers.h"
#include "autostart/userenv/user_env.h"
#include "autostart/userenv/user_files.h"
#include "core/com_ptr.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// The part before the last full stop, unless that full stop is the first character.
std::wstring nameWithoutExtension(const std::wstring& fileName) {
  const std::size_t dot = fileName.rfind(L'.');
  return dot == std::wstring::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

std::wstring extensionOf(const std::wstring& fileName) {
  const std::size_t dot = fileName.rfind(L'.');
  // Keeps the full stop and lowers the case, so "Tool.LNK" gives ".lnk" and can be compared
  // directly.
  return dot == std::wstring::npos ? std::wstring() : toLower(fileName.substr(dot));
}

// Fills command, image, payload and flags of one file's entry.
void describeStartupFile(Entry& entry, const std::wstring& path, const std::wstring& sid, bool readContent) {
  const std::wstring extension = extensionOf(entry.key);
  if (readContent && extension == L".lnk") {
    std::wstring target, arguments;
    // A link that cannot be read, or that names no target, falls through to the end of the
    // function, where the link file itself stands as the command.
    if (readShellLink(path, sid, target, arguments) && !target.empty()) {
      // The shown command gets quotes only where a space makes them necessary. The analysed text
      // below goes through quotedPath in either case, so that a path with spaces is not split at
      // the first one.
      const std::wstring shownTarget = target.find(L' ') != std::wstring::npos ? L"\"" + target + L"\"" : target;
      entry.command = arguments.empty() ? shownTarget : shownTarget + L" " + arguments;
      applyCommandAnalysis(entry, arguments.empty() ? quotedPath(target) : quotedPath(target) + L" " + arguments, sid);
      return;
    }
  }
  if (readContent && extension == L".url") {
    entry.detail = L"Internet shortcut";
    wchar_t url[2048] = {};
    GetPrivateProfileStringW(L"InternetShortcut", L"URL", L"", url, 2048, path.c_str());
    const std::wstring urlText = url;
    // A shortcut without a URL shows its own path and is not analysed.
    entry.command = urlText.empty() ? path : urlText;
    if (urlText.empty()) return;
    if (startsWithNoCase(urlText, L"file:")) {
      wchar_t local[MAX_PATH] = {};
      DWORD size = MAX_PATH;
      // A file: URL names something on disk, so it is turned into a path and analysed like a
      // program. If the conversion fails, for instance because the path exceeds the buffer, it is
      // treated like the other URLs.
      if (PathCreateFromUrlW(urlText.c_str(), local, &size, 0) == S_OK) {
        applyCommandAnalysis(entry, quotedPath(local), sid);
        return;
      }
    }
    // There is no file path to analyse here, so the entry gets this flag instead.
    entry.flags |= EntryFlag::codeInCommand;
    return;
  }
  entry.command = path;
  applyCommandAnalysis(entry, quotedPath(path), sid);
}

}  // namespace

// An empty sid stands for the common folder. It decides the wording of problems, whether ownership
// matters and whether links are read.
void scanStartupFolder(LoginScan& scan, const std::wstring& tag, const std::wstring& folder, const std::wstring& sid,
                       const std::wstring& user, const RegPlace& approved) {
  LoginScan::SourceScope scope(scan, tag, sid);
  const bool forUser = !sid.empty();
  if (folder.empty()) {
    scan.addProblem(forUser ? L"the Startup folder of " + user : L"the common Startup folder", ERROR_PATH_NOT_FOUND);
    return;
  }
  // Remote folders are passed over without a problem report, and before classifyUserFile is given
  // the path.
  if (cmdline::isRemotePath(folder)) return;
  const userenv::FolderVerdict verdict = userenv::classifyUserFile(sid, folder);
  if (verdict == userenv::FolderVerdict::missing || verdict == userenv::FolderVerdict::remote) return;
  // The verdict is held against users' folders alone, since the common folder has no owning user
  // to compare with.
  if (forUser && verdict == userenv::FolderVerdict::notOwn) {
    // The folder comes from the user's own hive; the service lists only what is that user's own.
    scan.addProblemText(L"the Startup folder of " + user + L" (" + folder + L")",
                        L"it is neither a folder in that user's profile nor one the user owns, or it is a link, so "
                        L"Corvantis does not list it.");
    return;
  }

  WIN32_FIND_DATAW found{};
  // The basic level leaves out short 8.3 names, which are not used here, and the large fetch asks
  // for bigger batches.
  FindHandle find(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    const DWORD error = GetLastError();
    // An empty result or a folder that vanished in the meantime is no problem worth reporting.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) scan.addProblem(folder, error);
    return;
  }
  struct Listed {
    std::wstring name;
    DWORD attributes;
  };
  // Names are gathered before they are described, because userItemAllowance needs the total count
  // to decide how many may be read.
  std::vector<Listed> files;
  do {
    if (scanStopped()) return;
    const std::wstring fileName = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || equalsNoCase(fileName, L"desktop.ini")) continue;
    files.push_back(Listed{fileName, found.dwFileAttributes});
  } while (FindNextFileW(find.get(), &found));
  // Must directly follow the loop, before another call changes the last error. ERROR_NO_MORE_FILES
  // is the normal end; another code means the list is incomplete, yet what was found is still
  // shown.
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) scan.addProblem(folder, error);
  // A user's folder is read within the limits of the scan step; the rest is counted as not checked.
  if (forUser) files.resize(userItemAllowance(files.size(), folder));

  const ApprovedStates states = readApprovedStates(scan, approved);
  for (const Listed& file : files) {
    if (scanStopped()) return;
    const std::wstring& fileName = file.name;
    Entry entry = makeEntry(tag, sid, user, L"Startup folder");
    entry.key = fileName;
    entry.name = nameWithoutExtension(fileName);
    entry.location = folder;
    entry.flags |= EntryFlag::startupFile;
    // The records are keyed by the full file name with its extension, not by the shown name. No
    // record means on.
    const auto state = states.find(toLower(fileName));
    if (state != states.end() && !state->second) entry.flags |= EntryFlag::disabled;
    // A link in a user's folder could lead anywhere: its name is listed, what it leads to is not read.
    const bool readContent = !forUser || (file.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    describeStartupFile(entry, folder + L"\\" + fileName, sid, readContent);
    scan.result.entries.push_back(std::move(entry));
  }
}

// Returns true once the link file has loaded, even if the target stays empty, so callers must
// check target as well.
bool readShellLink(const std::wstring& path, const std::wstring& sid, std::wstring& target, std::wstring& arguments) {
  target.clear();
  arguments.clear();
  ComPtr<IShellLinkW> link;
  // COM has to be initialised on this thread, or the creation fails and the link counts as
  // unreadable.
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid()))) {
    return false;
  }
  ComPtr<IPersistFile> file;
  if (FAILED(link.queryInto(IID_IPersistFile, file)) || FAILED(file->Load(path.c_str(), STGM_READ))) return false;

  std::wstring raw;
  ComPtr<IShellLinkDataList> dataList;
  if (SUCCEEDED(link.queryInto(IID_IShellLinkDataList, dataList))) {
    void* block = nullptr;
    // This block keeps the target with its environment variables unexpanded, so it is preferred to
    // the path stored in the link.
    if (SUCCEEDED(dataList->CopyDataBlock(EXP_SZ_LINK_SIG, &block)) && block) {
      const auto* expandable = static_cast<const EXP_SZ_LINK*>(block);
      // The field is a fixed array that might lack a terminator, so the length is capped at
      // MAX_PATH.
      raw.assign(expandable->swzTarget, wcsnlen(expandable->swzTarget, MAX_PATH));
      // The block is a copy owned by the caller, freed once its text has been taken.
      LocalFree(block);
    }
  }
  std::wstring buffer(32768, L'\0');
  // The fallback also asks for the raw path, leaving variables in place. Assigning from c_str()
  // stops at the terminator rather than taking 32768 characters.
  if (raw.empty() && SUCCEEDED(link->GetPath(buffer.data(), 32768, nullptr, SLGP_RAWPATH))) raw = buffer.c_str();
  buffer.assign(32768, L'\0');
  if (SUCCEEDED(link->GetArguments(buffer.data(), 32768))) arguments = trim(buffer.c_str());
  // Variables are expanded for the given user, because something like %APPDATA% means a different
  // folder in the scanning process.
  target = trim(userenv::expandFor(raw, sid));
  return true;
}

std::wstring commonStartupFolder() {
  const auto places = loginPlaces();
  // A configured place takes precedence, and the known folder is asked for when there is none.
  if (!places->commonStartup.empty()) return places->commonStartup;
  return knownFolder(FOLDERID_CommonStartup);
}

std::wstring userStartupFolder(const std::wstring& sid) { return userenv::shellFolder(sid, L"Startup"); }

}  // namespace corvantis::autostart
