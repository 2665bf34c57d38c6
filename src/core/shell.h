// Thin wrappers around the shell, the process token and the session: is this process elevated,
// which session and computer is it on; put a text on the clipboard; open a file, folder or registry
// key for the user; start the program again, or another program elevated and wait for it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

// False when the token cannot be read.
bool isElevated();
// The session of this process; 0 when it cannot be read.
std::uint32_t currentSessionId();
// The computer's NetBIOS name; "this PC" when it cannot be read.
std::wstring computerName();

// Puts the text on the clipboard as Unicode text for the owner window; false when it did not take.
bool copyToClipboard(HWND owner, const std::wstring& text);
// Opens a path or address with the verb "open".
void shellOpen(const std::wstring& target);
// Opens the shell's property sheet of the file.
void showFileProperties(const std::wstring& path);
// Shows the file selected in its folder. When the file is gone, shows its folder as openFolderSafely
// does: only an existing folder that is not a link, never with "open" (on a program it would run it).
void openFolderAndSelect(const std::wstring& path);
// Starts the registry editor in a new window at the key (stored as its "LastKey" first).
void openRegistryEditorAt(const std::wstring& keyPath);
// The key as the registry editor writes it: "Computer\" before a path that begins with "HKEY_".
std::wstring registryEditorKeyText(const std::wstring& keyPath);
// Starts the program's own executable again with the arguments, elevated ("runas") or not; does not
// wait. False when the shell refused (for example the elevation prompt was declined).
bool relaunchSelf(bool elevated, const std::wstring& arguments);
// Starts a program hidden, elevated or not, and waits up to the time-out. True only when it ended
// in time, with its exit code; otherwise the code is 0xFFFFFFFF and a program that runs on keeps
// running.
bool runElevatedAndWait(const std::wstring& program, const std::wstring& arguments, bool elevated,
                        DWORD timeoutMs, DWORD& exitCode);

// What the helpers above hand to the shell without waiting for it.
struct ShellRequest {
  std::wstring verb;        // "open" or "runas"
  std::wstring file;
  std::wstring parameters;
  int show = SW_SHOWNORMAL;
};
// Hands the request to the shell (or to the test's starter); true when the shell accepted it.
bool startWithShell(const ShellRequest& request);

// Replace the two shell calls so tests see what would open without opening windows or running
// anything. An empty function restores the real call; each returns the previous replacement.
// The starter returns whether the shell accepted the request.
using ShellStarter = std::function<bool(const ShellRequest& request)>;
ShellStarter setShellStarter(ShellStarter starter);
// Shows a path selected in Explorer; false when the path cannot become an item list (it is gone).
using FolderItemSelector = std::function<bool(const std::wstring& path)>;
FolderItemSelector setFolderItemSelector(FolderItemSelector selector);
// Replaces runElevatedAndWait (the request carries verb, file and parameters; the show command is
// SW_HIDE). The runner answers as runElevatedAndWait would, exit code included.
using ElevatedRunner = std::function<bool(const ShellRequest& request, DWORD timeoutMs, DWORD& exitCode)>;
ElevatedRunner setElevatedRunner(ElevatedRunner runner);

}  // namespace corvantis
