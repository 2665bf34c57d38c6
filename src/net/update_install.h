// Installs a published release: downloads the installer into the update folder beside the
// program, verifies its SHA-256 (and its signer when this copy is signed), has monitoring stopped,
// writes down the start in attempt.tsv and starts the installer silently. The attempt record keeps
// a required release from being installed over and over when its installer keeps failing.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "net/update_check.h"

namespace corvantis::update {

struct Result {
  bool ok = false;       // true only when the installer was started
  std::wstring message;  // the failure, "Cancelled." or the hand-over sentence
};

using LaunchInstaller = std::function<bool(const std::wstring& installer, const std::wstring& log, std::uint32_t& error)>;

// What runInstall works with; install fills it for the real program.
struct InstallJob {
  std::wstring baseUrl;                       // downloads base URL, ending with "/"
  std::wstring folder;                        // the update folder, ending with "\"
  std::uint64_t maxBytes = 268435456;         // download limit
  std::int32_t waitUnitMs = 1000;             // one unit of the waits between attempts
  std::function<void(int)> progress;          // percent; may be empty
  std::function<void(const std::wstring&)> log;  // may be empty
  std::function<bool()> stopMonitoring;       // empty counts as success
  LaunchInstaller launchInstaller;            // empty counts as a failed start
  const std::atomic<bool>* cancel = nullptr;  // may be null
  std::wstring attemptPath;                   // empty: no attempt record
  // The executable whose signer the installer must share when it is signed itself; empty: the
  // running executable.
  std::wstring ownExecutable;
};

// One start of an installer, as attempt.tsv holds it.
struct Attempt {
  std::string version;
  std::string sha256;       // lower-case
  std::uint64_t time = 0;   // FILETIME of the last start
  std::int32_t count = 0;   // starts of this release, 1 to 1000000
};

// Refuses outside the installed copy and without elevation, then runInstall with the real values.
Result install(const Release& release, std::function<void(int)> progress,
               std::function<void(const std::wstring&)> log, std::function<bool()> stopMonitoring,
               const std::atomic<bool>* cancel);
Result runInstall(const Release& release, const InstallJob& job);

// The running executable's folder with its final "\"; empty when it cannot be read.
std::wstring exeFolder();
std::wstring updateFolder();  // exeFolder() + "update\"
std::wstring attemptFile();   // updateFolder() + "attempt.tsv"
// The executable lies below the Program Files folder.
bool isInstalledCopy();
// Deletes leftover installers and partial downloads (installed, elevated copy only).
void cleanFolder();

// SHA-256 of a whole open file, 64 lower-case hexadecimal characters; empty on failure.
std::string sha256OfFile(HANDLE file);
// The installer's command line: quoted path, the silent switches and the quoted log path.
std::wstring installerCommandLine(const std::wstring& installer, const std::wstring& log);
// Starts the installer without waiting for it, out of the caller's job when the job allows it.
bool startInstaller(const std::wstring& installer, const std::wstring& log, std::uint32_t& error);

// The file holds the record line between an opening and a closing line. A file cut short before
// its closing line is set aside as attempt.tsv.incomplete (and logged) and reads as no record; a
// record line alone, as earlier versions wrote it, is read as it stands.
bool readAttempt(const std::wstring& path, Attempt& attempt);
bool writeAttempt(const std::wstring& path, const Attempt& attempt);
Attempt nextAttempt(bool found, const Attempt& previous, const Release& release, std::uint64_t now);
// Drops the record once the program runs the recorded version or newer, or once the server
// publishes another release; leaves an unreadable record alone.
void clearAttempt(const std::wstring& path, const std::string& ownVersion, const Release* release);
// False once a required release was started twice and the program is still older than it.
bool autoInstallAllowed(bool found, const Attempt& attempt, const Release& release, const std::string& ownVersion);
std::wstring attemptMessage(const Attempt& attempt, const std::string& ownVersion);

namespace test_seams {
// Tests only: replaces CreateProcessW in startInstaller. The function gets the application name,
// the command line and the creation flags; it returns false with the last error set to fail.
using CreateProcessCall =
    std::function<bool(const std::wstring& application, const std::wstring& commandLine, DWORD flags)>;
CreateProcessCall setCreateProcess(CreateProcessCall call);
}  // namespace test_seams

}  // namespace corvantis::update
