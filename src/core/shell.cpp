/*
 * Turns requests to open, show or start something into shell calls, which go through
 * startWithShell with two exceptions. Selecting an item in a folder works by item list and falls
 * back to showing the folder, and runElevatedAndWait makes its own call because it needs a process
 * handle to wait on. These three ask their seam first and skip the real call when a replacement is
 * installed. The remaining functions read facts about the process and computer or fill the
 * clipboard.
 */
#include "core/shell.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/seam.h"
#include "core/shell_open.h"
#include "core/text.h"

namespace corvantis {
namespace {

// A function-local static is built on first use, so a replacement can be installed even while
// other units' globals are still being initialized.
Seam<bool(const ShellRequest&)>& starterSeam() {
  static Seam<bool(const ShellRequest&)> seam;
  return seam;
}

Seam<bool(const ShellRequest&, DWORD, DWORD&)>& runnerSeam() {
  static Seam<bool(const ShellRequest&, DWORD, DWORD&)> seam;
  return seam;
}

Seam<bool(const std::wstring&)>& selectorSeam() {
  static Seam<bool(const std::wstring&)> seam;
  return seam;
}

}  // namespace

bool startWithShell(const ShellRequest& request) {
  // The shared pointer keeps the replacement alive through the call, even when another thread
  // installs a different one meanwhile.
  if (auto starter = starterSeam().current()) return (*starter)(request);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Makes the shell finish its work before the call returns, which matters on a thread that has no
  // message loop or ends soon after.
  info.fMask = SEE_MASK_NOASYNC;
  // "properties" is no registered verb: the shell finds it only through the item's context menu.
  if (request.verb == L"properties") info.fMask |= SEE_MASK_INVOKEIDLIST;
  info.lpVerb = request.verb.c_str();
  info.lpFile = request.file.c_str();
  info.lpParameters = request.parameters.empty() ? nullptr : request.parameters.c_str();
  info.nShow = request.show;
  return ShellExecuteExW(&info) != FALSE;
}

namespace {

bool selectInFolder(const std::wstring& path) {
  if (auto selector = selectorSeam().current()) return (*selector)(path);
  // A path that does not exist yields no item list; that is how openFolderAndSelect learns that it
  // must fall back to the folder.
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
  if (item == nullptr) return false;
  // With a count of zero the list names the item itself: the shell opens its parent folder and
  // selects it there. COM must be initialized on the calling thread.
  SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  ILFree(item);
  return true;
}

std::wstring moduleFileName() {
  std::vector<wchar_t> buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A length equal to the buffer size means the path was cut off, and 0 means failure; both give
  // an empty string.
  return std::wstring(buffer.data(), length < buffer.size() ? length : 0);
}

}  // namespace

bool isElevated() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
  Handle token(rawToken);
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &returned)) return false;
  return elevation.TokenIsElevated != 0;
}

std::uint32_t currentSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
  return session;
}

std::wstring computerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the buffer size with the terminator and comes back as the number of characters
  // without it.
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return L"this PC";
  return std::wstring(name, length);
}

bool copyToClipboard(HWND owner, const std::wstring& text) {
  if (!OpenClipboard(owner)) return false;
  // Counts the terminator, which CF_UNICODETEXT needs to find the end: "abc" takes 4 * 2 = 8
  // bytes.
  const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* locked = block != nullptr ? GlobalLock(block) : nullptr;
  if (locked == nullptr) {
    if (block != nullptr) GlobalFree(block);
    CloseClipboard();
    return false;
  }
  std::memcpy(locked, text.c_str(), bytes);
  GlobalUnlock(block);
  // Emptying comes first because it makes `owner` the clipboard's owner; if it fails, the block is
  // never handed over and is still ours to free.
  bool set = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  // The clipboard owns the block only once SetClipboardData took it.
  if (!set) GlobalFree(block);
  CloseClipboard();
  return set;
}

void shellOpen(const std::wstring& target) { startWithShell({L"open", target, L"", SW_SHOWNORMAL}); }

void showFileProperties(const std::wstring& path) { startWithShell({L"properties", path, L"", SW_SHOW}); }

void openFolderAndSelect(const std::wstring& path) {
  if (selectInFolder(path)) return;
  // The file is gone: show its folder instead, and only a real folder: the text before the last
  // separator may be a program (a path made up below it) or a link, and "open" on a program runs it.
  openFolderSafely(folderOf(path));
}

// HKEY_CURRENT_USER\Software becomes Computer\HKEY_CURRENT_USER\Software. A text that already
// begins with "Computer\" stays as it is, so applying this twice does no harm.
std::wstring registryEditorKeyText(const std::wstring& keyPath) {
  return startsWithNoCase(keyPath, L"HKEY_") ? L"Computer\\" + keyPath : keyPath;
}

void openRegistryEditorAt(const std::wstring& keyPath) {
  std::wstring lastKey = registryEditorKeyText(keyPath);
  RegKey applet;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, applet.put(), nullptr) == ERROR_SUCCESS) {
    // Without it the editor opens where it was last closed; that is all a failure costs.
    RegSetValueExW(applet.get(), L"LastKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(lastKey.c_str()),
                   static_cast<DWORD>((lastKey.size() + 1) * sizeof(wchar_t)));
  }
  // Must follow the write above, since the editor reads LastKey as it starts; -m gives a new
  // window even when one is already open.
  startWithShell({L"open", L"regedit.exe", L"-m", SW_SHOWNORMAL});
}

bool relaunchSelf(bool elevated, const std::wstring& arguments) {
  std::wstring program = moduleFolder() + L"\\" + fileNameOf(moduleFileName());
  return startWithShell({elevated ? L"runas" : L"open", program, arguments, SW_SHOWNORMAL});
}

bool runElevatedAndWait(const std::wstring& program, const std::wstring& arguments, bool elevated,
                        DWORD timeoutMs, DWORD& exitCode) {
  // Set before anything can fail, so the early returns below leave this value with the caller.
  exitCode = 0xFFFFFFFF;
  if (auto runner = runnerSeam().current()) {
    return (*runner)(ShellRequest{elevated ? L"runas" : L"open", program, arguments, SW_HIDE}, timeoutMs, exitCode);
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOCLOSEPROCESS is what fills hProcess for the wait below; FLAG_NO_UI keeps the shell's error
  // boxes away.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = elevated ? L"runas" : L"open";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
  info.nShow = SW_HIDE;
  // The shell can succeed without starting a new process, and then there is no handle to wait on.
  if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return false;
  // Closes the handle on each return; closing it does not end the process, so after a time-out the
  // program runs on.
  Handle process(info.hProcess);
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) exitCode = code;
  return true;
}

ShellStarter setShellStarter(ShellStarter starter) { return starterSeam().replace(std::move(starter)); }

ElevatedRunner setElevatedRunner(ElevatedRunner runner) { return runnerSeam().replace(std::move(runner)); }

FolderItemSelector setFolderItemSelector(FolderItemSelector selector) {
  return selectorSeam().replace(std::move(selector));
}

}  // namespace corvantis
