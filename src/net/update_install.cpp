/*
 * Downloads the installer of a release, verifies it, starts it, and records how often the setup of
 * that release was started. install admits only an elevated copy in Program Files and fills an
 * InstallJob; runInstall then works in a fixed order: download and hash, check the signer, stop
 * monitoring, write the record, launch. The handle through which the file was hashed stays open
 * until the launch call has returned. A failed launch puts the earlier record back. The record
 * functions let a caller stop automatic installs of a release whose setup did not take effect.
 */
#include "net/update_install.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/seam.h"
#include "core/shell.h"
#include "core/signature.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/http.h"


namespace corvantis::update {

namespace {

const wchar_t kCancelled[] = L"Cancelled.";
constexpr int kAttempts = 3;
// Both the ceiling in nextAttempt and the highest count parseAttempt accepts, so a record at the
// ceiling can still be read.
constexpr std::int32_t kMaxCount = 1000000;
// The record between an opening and a closing line, so that a file cut short (a count of 12 left
// as 1) is told from a whole one. A record without them was written by an earlier version.
constexpr FileEnds kAttemptFileEnds{"# Corvantis setup starts\r\n", "# end", "\r\n"};
// The record line as written needs at most 127 bytes: 32 for the version, 64 for the hash, 19 for
// the time, 7 for the count, three tabs and CR LF. The rest is room for the framing lines.
constexpr std::size_t kMaxAttemptFileSize = 255;

// The static is made at first use, so it does not depend on the order in which source files are
// initialised. While no replacement is set, startInstaller calls CreateProcessW.
Seam<bool(const std::wstring&, const std::wstring&, DWORD)>& createProcessSeam() {
  static Seam<bool(const std::wstring&, const std::wstring&, DWORD)> seam;
  return seam;
}

// Either the process-wide stop or the job's own flag ends the work; the job may come without a
// flag.
bool stopAsked(const InstallJob& job) { return httpStopped() || (job.cancel && job.cancel->load()); }

void say(const InstallJob& job, const std::wstring& text) {
  if (job.log) job.log(text);
}

// k units, in steps of at most 100 ms, ending at once when a flag is set.
void waitUnits(const InstallJob& job, int units) {
  for (int i = 0; i < units; ++i) {
    // A negative unit counts as no wait. A unit of 250 ms is slept as 100, 100 and 50, so a cancel
    // is noticed after about 100 ms at most.
    int left = std::max(job.waitUnitMs, 0);
    while (left > 0) {
      if (stopAsked(job)) return;
      int step = std::min(left, 100);
      Sleep(static_cast<DWORD>(step));
      left -= step;
    }
  }
}

bool allDigits(const std::string& text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 19 digits; false above the limit.
bool readNumber(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  if (!allDigits(text, 19)) return false;
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
  // On failure value keeps what the caller had in it.
  if (n > limit) return false;
  value = n;
  return true;
}

std::wstring runningExecutable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // When the path does not fit, the call returns the buffer size, so only a smaller number means
    // a complete path. Otherwise the buffer grows from 260 to 520 and so on.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// A copy of the program that is signed hands over only to an installer signed by the same
// publisher: the SHA-256 comes from the same server as the file, so it alone proves nothing about
// who made the installer. Returns an empty text when the start may go on, else the refusal.
std::wstring signerRefusal(const InstallJob& job, const std::wstring& target, HANDLE file) {
  std::wstring own = job.ownExecutable.empty() ? runningExecutable() : job.ownExecutable;
  SignatureInfo ownSignature = readSignature(own);
  // A copy without a signature names no publisher to compare with, so the check does not apply and
  // the start rests on the SHA-256 alone.
  if (ownSignature.status != SignatureStatus::Signed || ownSignature.signer.empty()) return {};
  // The same signer is the same certificate key, not the same display name, which any certificate
  // may carry; and a revoked certificate signs nothing.
  SignatureInfo installer = readSignatureRevocationChecked(target, file);
  // An empty own key leads to a refusal; without that test two missing keys would count as the
  // same signer.
  if (installer.status == SignatureStatus::Signed && !ownSignature.signerKey.empty() &&
      installer.signerKey == ownSignature.signerKey) {
    return {};
  }
  std::wstring found = installer.status == SignatureStatus::Signed
                           ? L"it is signed by " + (installer.signer.empty() ? L"an unnamed signer" : installer.signer)
                           : L"its signature is " + std::wstring(signatureStatusName(installer.status));
  return L"The downloaded installer was not started because it does not carry a valid signature of " +
         ownSignature.signer + L", the publisher of this copy of Corvantis (" + found + L"); it was deleted.";
}

}  // namespace

// Ends with a backslash, so names can be appended directly, or is empty when the module folder is
// not known.
std::wstring exeFolder() {
  std::wstring folder = moduleFolder();
  return folder.empty() ? folder : folder + L"\\";
}

// With an empty exeFolder this would be a relative path. install and cleanFolder use it only after
// isInstalledCopy, which is false in that case.
std::wstring updateFolder() { return exeFolder() + L"update\\"; }

std::wstring attemptFile() { return updateFolder() + L"attempt.tsv"; }

bool isInstalledCopy() {
  std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
  if (programFiles.empty()) return false;
  // With the backslash on both sides, "C:\\Program Files Extra\\" does not pass as a folder below
  // "C:\\Program Files\\".
  if (programFiles.back() != L'\\') programFiles += L'\\';
  std::wstring folder = exeFolder();
  // Strictly longer, so a program lying directly in Program Files does not count as installed.
  return folder.size() > programFiles.size() && startsWithNoCase(folder, programFiles);
}

// Removes downloaded installers and partial downloads but leaves the attempt record, which matches
// neither pattern. A file that cannot be deleted is passed over and stays for a later call.
void cleanFolder() {
  if (!isInstalledCopy() || !isElevated()) return;
  std::wstring folder = updateFolder();
  for (const wchar_t* pattern : {L"*.exe", L"*.part"}) {
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileW((folder + pattern).c_str(), &data));
    if (!find) continue;
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + data.cFileName).c_str());
    } while (FindNextFileW(find.get(), &data));
  }
}

std::string sha256OfFile(HANDLE file) {
  LARGE_INTEGER start{};
  // Rewinds first, because reading goes on from the handle's current position. Every failure gives
  // an empty text, which runInstall treats as a mismatch.
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return {};
  FileHashes hashes = hashFile(file);
  return hashes.valid ? toUtf8(hashes.sha256) : std::string();
}

// The quotes keep paths with blanks, such as those below Program Files, in one piece. The silent
// switches are those of Inno Setup: no windows, no message boxes and no restart of the computer.
std::wstring installerCommandLine(const std::wstring& installer, const std::wstring& log) {
  return L"\"" + installer + L"\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /relaunch=1 /LOG=\"" + log + L"\"";
}

// Sets error only when it returns false; after a second try it is the error of that second try.
bool startInstaller(const std::wstring& installer, const std::wstring& log, std::uint32_t& error) {
  std::wstring commandLine = installerCommandLine(installer, log);
  auto create = [&](DWORD flags) -> bool {
    if (auto replacement = createProcessSeam().current()) return (*replacement)(installer, commandLine, flags);
    // CreateProcessW may write into its command line, so each call gets its own writable copy with
    // a terminating null.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(installer.c_str(), writable.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &info))
      return false;
    // Takes ownership only to close both handles on return; the installer keeps running without
    // them.
    Handle process(info.hProcess), thread(info.hThread);
    return true;
  };
  if (create(CREATE_BREAKAWAY_FROM_JOB)) return true;
  // A job that forbids breaking away refuses the flag; the installer then runs inside it.
  if (GetLastError() == ERROR_ACCESS_DENIED && create(0)) return true;
  error = GetLastError();
  return false;
}

namespace {

// The file's first bytes, at most one more than a record file may hold; false when it cannot be read.
bool readAttemptBytes(const std::wstring& path, std::string& bytes) {
  // Sharing deletion lets the file be replaced or removed while it is being read; writers are kept
  // out.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // The extra byte shows an overlong file: 256 bytes read means more than the 255 allowed, and
  // parseAttempt refuses it instead of taking the beginning for the whole.
  char buffer[kMaxAttemptFileSize + 1];
  DWORD got = 0;
  if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return false;
  bytes.assign(buffer, got);
  return true;
}

// The record's fields from the file's bytes; a file cut short is set aside.
bool parseAttempt(const std::wstring& path, std::string_view bytes, Attempt& attempt) {
  // The size is tested before completeness, so an overlong file, of which only the beginning was
  // read, is not set aside as cut short.
  if (bytes.empty() || bytes.size() > kMaxAttemptFileSize) return false;
  switch (completenessOf(bytes, kAttemptFileEnds)) {
    case FileCompleteness::cutShort:
      setIncompleteFileAside(path, L"setup starts are counted as if none had been made.");
      return false;
    case FileCompleteness::whole:
      // Drops everything up to and including the opening line, so that the record becomes the
      // first line in both the framed and the unframed form.
      bytes.remove_prefix(bytes.find(kAttemptFileEnds.opening) + kAttemptFileEnds.opening.size());
      break;
    case FileCompleteness::unmarked:
      break;
  }
  std::string text(bytes.substr(0, bytes.find_first_of("\r\n")));
  std::vector<std::string> fields = splitFields(text, '\t');
  if (fields.size() != 4) return false;
  if (!isVersionText(fields[0]) || !isSha256Text(fields[1])) return false;
  std::uint64_t time = 0, count = 0;
  // The time may be as large as a signed 64-bit number can hold. The count has to be at least 1,
  // because a record stands for at least one start.
  if (!readNumber(fields[2], 9223372036854775807ull, time)) return false;
  if (!readNumber(fields[3], kMaxCount, count) || count < 1) return false;
  attempt.version = fields[0];
  // Lower case, so that the plain comparisons in nextAttempt, clearAttempt and autoInstallAllowed
  // match the hash parseReleaseInfo delivers.
  attempt.sha256 = lowerAscii(fields[1]);
  attempt.time = time;
  attempt.count = static_cast<std::int32_t>(count);
  return true;
}

// Replaces the file through "<path>.tmp", flushed before the move.
bool replaceAttemptFile(const std::wstring& path, const std::string& bytes) {
  // The temporary file lies beside the real one, so the move stays on one volume and the old
  // record remains in place until the new one is complete.
  std::wstring temporary = path + L".tmp";
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
  if (ok && written != bytes.size()) {
    // A short write counts as success for WriteFile and sets no error, so one is set here for the
    // caller's message.
    SetLastError(ERROR_WRITE_FAULT);
    ok = false;
  }
  ok = ok && FlushFileBuffers(file.get());
  // The file was opened without any sharing, so the move would fail while this handle is open.
  file.reset();
  ok = ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    // DeleteFileW may change the last error, which runInstall turns into its log line, so it is
    // saved and set again.
    DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    SetLastError(error);
  }
  return ok;
}

}  // namespace

// A missing, unreadable or malformed file gives the same false; callers treat all of them as
// having no record.
bool readAttempt(const std::wstring& path, Attempt& attempt) {
  std::string bytes;
  return readAttemptBytes(path, bytes) && parseAttempt(path, bytes, attempt);
}

bool writeAttempt(const std::wstring& path, const Attempt& attempt) {
  // The order of the fields and the tabs between them must match what parseAttempt splits.
  std::string line = attempt.version + "\t" + attempt.sha256 + "\t" + std::to_string(attempt.time) + "\t" +
                     std::to_string(attempt.count) + "\r\n";
  return replaceAttemptFile(path, framedFileText(kAttemptFileEnds, line));
}

Attempt nextAttempt(bool found, const Attempt& previous, const Release& release, std::uint64_t now) {
  Attempt next;
  next.version = release.version;
  next.sha256 = release.sha256;
  next.time = now;
  bool same = found && previous.version == release.version && previous.sha256 == release.sha256;
  // A second start of the same version and hash turns 1 into 2; another version, or the same
  // version with another file, begins again at 1. The hashes are compared as text, so the release
  // must carry its hash in lower case.
  next.count = same ? std::min(previous.count + 1, kMaxCount) : 1;
  return next;
}

void clearAttempt(const std::wstring& path, const std::string& ownVersion, const Release* release) {
  Attempt attempt;
  if (!readAttempt(path, attempt)) return;
  // The record is kept only while the program is still older than the recorded version and, if a
  // release is given, that release is the recorded one. With a record for 2.1.129 it stays while
  // 2.1.128 runs and goes once 2.1.129 runs.
  bool keep = compareVersions(ownVersion, attempt.version) < 0 &&
              (!release || (release->version == attempt.version && release->sha256 == attempt.sha256));
  if (!keep) DeleteFileW(path.c_str());
}

bool autoInstallAllowed(bool found, const Attempt& attempt, const Release& release, const std::string& ownVersion) {
  // Two recorded starts of this very release, with the program still older, end the automatic
  // installs. A new version or a new hash is allowed again at once.
  bool exhausted = found && attempt.version == release.version && attempt.sha256 == release.sha256 &&
                   compareVersions(ownVersion, release.version) < 0 && attempt.count >= 2;
  return !exhausted;
}

std::wstring attemptMessage(const Attempt& attempt, const std::string& ownVersion) {
  return L"Version " + versionText(attempt.version) + L" is required, but its setup was started " +
         std::to_wstring(attempt.count) + (attempt.count == 1 ? L" time" : L" times") + L" and Corvantis is still version " +
         versionText(ownVersion) + L". It is not installed by itself again; Update now tries it once more.";
}

// Blocks until the installer has been launched or the attempt has failed. The folder in the job
// must end with a backslash, because file names are appended to it directly. Log, progress, cancel
// flag and attempt path are optional.
Result runInstall(const Release& release, const InstallJob& job) {
  // Checked before anything is built from them, because these texts become part of a path, a URL
  // and a command line.
  if (!isVersionText(release.version) || !isSha256Text(release.sha256) || !isFileNameText(release.file))
    return {false, L"The update information is not valid."};
  // An existing folder is fine. Only the last level is created, so its parent has to exist.
  if (!CreateDirectoryW(job.folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return {false, L"Cannot create " + job.folder + L": " + windowsErrorText(GetLastError())};

  const std::wstring file = versionText(release.file);
  const std::wstring target = job.folder + file;
  // The download goes to this name first, so the final name only appears once a download has
  // reported success.
  const std::wstring part = target + L".part";
  const std::string expected = lowerAscii(release.sha256);
  // Empty until a file has passed the hash check, which makes it both the loop's condition and the
  // lock on the file.
  Handle verified;
  std::string hash;

  for (int attempt = 1; attempt <= kAttempts && !verified; ++attempt) {
    if (stopAsked(job)) return {false, kCancelled};
    DeleteFileW(target.c_str());
    // Attempt number and time make each URL different, so a damaged copy in a cache is not
    // delivered again.
    std::wstring url = job.baseUrl + file + L"?version=" + versionText(release.version) + L"&attempt=" +
                       std::to_wstring(attempt) + L"&nocache=" + std::to_wstring(nowFileTime());
    say(job, attempt == 1 ? L"Downloading " + file + L"..."
                          : L"Downloading " + file + L" again (attempt " + std::to_wstring(attempt) + L")...");
    // Starts at -1 so that the first 0 percent is reported too; after that only changes are. An
    // unknown total counts as 0 percent.
    int lastPercent = -1;
    auto progress = [&job, &lastPercent](std::uint64_t received, std::uint64_t total) {
      int percent = total == 0 ? 0 : static_cast<int>(received * 100 / total);
      if (job.progress && percent != lastPercent) {
        lastPercent = percent;
        job.progress(percent);
      }
    };
    std::wstring error = http::download(url, part, progress, job.maxBytes, job.cancel);
    // Asked before the error is looked at, because otherwise a cancelled download would be logged
    // as failed and tried again.
    if (stopAsked(job)) {
      DeleteFileW(part.c_str());
      return {false, kCancelled};
    }
    if (!error.empty()) {
      say(job, L"Download failed: " + error);
      // Waits 5 units after the first failure and 7 after the second, and none after the last. A
      // wrong hash waits longer, 7 and 9.
      if (attempt < kAttempts) waitUnits(job, 2 * attempt + 3);
      continue;
    }
    // Trouble with the local disk ends the install at once; only download errors and wrong hashes
    // are tried again.
    if (!MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
      return {false, L"Cannot save " + target + L": " + windowsErrorText(GetLastError())};
    // Only reads are shared from here until the installer runs, so nobody can change the file
    // between the verification and the start.
    Handle opened(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!opened) return {false, L"Cannot open " + target + L": " + windowsErrorText(GetLastError())};
    // Hashes through the very handle that is kept, so the bytes checked are the bytes held locked.
    hash = sha256OfFile(opened.get());
    if (!hash.empty() && hash == expected) {
      // Moving the handle keeps the file open beyond the loop; closing and opening it again would
      // leave a gap in which it could be changed.
      verified = std::move(opened);
      break;
    }
    // This handle does not share deletion, so the file can only be deleted after it is closed. The
    // later failure paths reset verified first for the same reason.
    opened.reset();
    DeleteFileW(target.c_str());
    say(job, L"The downloaded file does not match the published SHA-256 (got " +
                 (hash.empty() ? std::wstring(L"nothing") : versionText(hash)) + L"); it was deleted.");
    if (attempt < kAttempts) waitUnits(job, 2 * attempt + 5);
  }
  if (!verified)
    return {false, L"The update could not be downloaded and verified after " + std::to_wstring(kAttempts) +
                       L" attempts. Try again later."};

  // Comes before monitoring is stopped, so a refused installer leaves monitoring as it was.
  std::wstring refusal = signerRefusal(job, target, verified.get());
  if (!refusal.empty()) {
    verified.reset();
    DeleteFileW(target.c_str());
    say(job, refusal);
    return {false, refusal};
  }

  say(job, L"Download verified (SHA-256 " + versionText(hash.substr(0, 16)) + L"...). Starting the installer.");
  // A job without the callback has nothing to stop and counts as stopped.
  bool stopped = !job.stopMonitoring || job.stopMonitoring();
  if (stopAsked(job) || !stopped) {
    verified.reset();
    DeleteFileW(target.c_str());
    // Stopping can take time, so a cancel may arrive meanwhile; it takes precedence over the
    // message about monitoring.
    if (stopAsked(job)) return {false, kCancelled};
    return {false, L"Monitoring could not be stopped for the update, so the installer was not started."};
  }

  Attempt previous;
  bool hadRecord = false;
  std::string earlierFile;  // restored as it was when the installer does not start
  if (!job.attemptPath.empty()) {
    // The raw bytes are kept beside the parsed record, so a failed launch can restore the file
    // byte for byte, also one without framing lines.
    hadRecord = readAttemptBytes(job.attemptPath, earlierFile) && parseAttempt(job.attemptPath, earlierFile, previous);
    // Passes the lower-case hash, because previous holds its hash in lower case and a difference
    // in case would start the count again at 1.
    Attempt next = nextAttempt(hadRecord, previous, Release{release.version, expected, release.file, release.required},
                               nowFileTime());
    // Written before the launch, because a started installer closes this program. A record that
    // cannot be written is logged but does not stop the update.
    if (!writeAttempt(job.attemptPath, next))
      say(job, L"This start of the installer could not be written down in " + job.attemptPath + L": " +
                   windowsErrorText(GetLastError()));
  }

  // The error reported when the job has no launcher at all.
  std::uint32_t launchError = ERROR_INVALID_FUNCTION;
  bool started = job.launchInstaller && job.launchInstaller(target, job.folder + L"setup.log", launchError);
  // By now the installer either runs or has failed to start, so the lock is no longer needed, and
  // the deletion further down requires it to be gone.
  verified.reset();
  if (started)
    return {true, L"Installing version " + versionText(release.version) +
                      L". Corvantis closes and starts again by itself."};

  if (!job.attemptPath.empty()) {
    // Puts the old count back, so that a launch that failed does not count as a start; without an
    // earlier record the new file is removed.
    if (hadRecord)
      replaceAttemptFile(job.attemptPath, earlierFile);
    else
      DeleteFileW(job.attemptPath.c_str());
  }
  DeleteFileW(target.c_str());
  return {false, L"Cannot start the installer: " + windowsErrorText(launchError)};
}

Result install(const Release& release, std::function<void(int)> progress,
               std::function<void(const std::wstring&)> log, std::function<bool()> stopMonitoring,
               const std::atomic<bool>* cancel) {
  // Checked before elevation, so a copy outside Program Files is told to use the setup rather than
  // to run as administrator.
  if (!isInstalledCopy())
    return {false,
            L"Only the installed copy in Program Files updates itself. Install Corvantis with its setup to get updates."};
  if (!isElevated()) return {false, L"Run Corvantis as administrator to install the update."};
  InstallJob job;
  job.baseUrl = endpoints::downloadsBaseUrl();
  job.folder = updateFolder();
  job.progress = std::move(progress);
  job.log = std::move(log);
  job.stopMonitoring = std::move(stopMonitoring);
  // The real launcher is set here, while runInstall knows only the callback. The size limit, the
  // wait unit and the own executable are left at the defaults of InstallJob.
  job.launchInstaller = startInstaller;
  job.cancel = cancel;
  job.attemptPath = attemptFile();
  return runInstall(release, job);
}

namespace test_seams {

// The replacement receives path, command line and flags in place of CreateProcessW. If it returns
// false with ERROR_ACCESS_DENIED as the last error, startInstaller calls it a second time with
// flags 0.
CreateProcessCall setCreateProcess(CreateProcessCall call) { return createProcessSeam().replace(std::move(call)); }

}  // namespace test_seams

}  // namespace corvantis::update
