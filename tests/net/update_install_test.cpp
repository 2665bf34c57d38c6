/*
 * Runs the update installation from download to start of the installer against a local HTTP
 * server, with the launch, the monitoring stop and the signature reader replaced by callbacks. A
 * good run downloads the file, compares its SHA-256, stops monitoring, checks the publisher,
 * records the attempt and launches. The failure tests check what is left on disk and what the user
 * is told at each point where that chain can break. The later tests take the pieces alone: the
 * command line and process start, the attempt file with its reader, writer and clean-up, the limit
 * on automatic installs, and the file hash.
 */
#include "net/update_install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/signature.h"
#include "core/text.h"
#include "net/http.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis::update {
namespace {

using test::HttpReply;
using test::HttpServer;

// A failed query reads as missing whatever the reason, and a folder counts as existing too.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A release holds its hash as narrow text, while hashBuffer gives wide text, hence the conversion.
std::string sha256Of(const std::string& bytes) { return toUtf8(hashBuffer(bytes)); }

// 70011 bytes, more than the 65536 allowed for the release information, so a download held to that
// limit would fail here.
const std::string kInstaller = "MZ" + std::string(70000, '\x90') + "installer";

// What one call of the launch callback saw, kept so that the test can examine it after runInstall
// has returned.
struct Launch {
  std::wstring installer;
  std::wstring log;
  bool targetWasLocked = false;
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    resetHttp();
    // The hash is computed from the bytes the server will send, so the default release verifies
    // unless a test changes one side.
    release = Release{"2.2.0", sha256Of(kInstaller), "Setup-2.2.0.exe", false};
    job.baseUrl = server.url("/dl/");
    // The fixture does not create this subfolder; a first run has to cope with its absence.
    job.folder = folder.path() + L"\\update\\";
    // Waits between attempts are counted in this unit, so 10 ms shrinks pauses of several seconds
    // to a fraction of one.
    job.waitUnitMs = 10;
    // Lines are added and copied out under the same mutex, so a line may arrive from another
    // thread.
    job.log = [this](const std::wstring& line) {
      std::lock_guard lock(mutex);
      logLines.push_back(line);
    };
    job.progress = [this](int percent) { percents.push_back(percent); };
    // Stands in for the process start. It returns false and sets the error when launchFails is
    // set, otherwise it reports success without running anything.
    job.launchInstaller = [this](const std::wstring& installer, const std::wstring& log, std::uint32_t& error) {
      Launch launch{installer, log, false};
      // The verified file must stay locked against writers and deletion until the installer runs.
      Handle writer(CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
      // An empty handle means that the open was refused. It shared reading, writing and deletion
      // itself, so the refusal comes from a handle runInstall still holds.
      launch.targetWasLocked = !writer;
      launches.push_back(launch);
      if (launchFails) error = ERROR_FILE_NOT_FOUND;
      return !launchFails;
    };
    job.attemptPath = job.folder + L"attempt.tsv";
  }
  void TearDown() override {
    // A test's reader may refer to locals that are gone by now, and it would also answer for later
    // tests.
    setSignatureReader(nullptr);
    test_seams::clearHttpStop();
    resetHttp();
  }

  // The downloaded file keeps the name from the release, so this matches only while a test leaves
  // release.file as SetUp made it.
  std::wstring target() const { return job.folder + L"Setup-2.2.0.exe"; }
  std::vector<std::wstring> lines() {
    // Returns a copy made under the lock, so callers can compare it without holding the mutex.
    std::lock_guard lock(mutex);
    return logLines;
  }

  test::ScopedDataDir dataDir;
  test::TempFolder folder{L"cvupd"};
  HttpServer server;
  Release release;
  InstallJob job;
  std::mutex mutex;
  std::vector<std::wstring> logLines;
  std::vector<int> percents;
  std::vector<Launch> launches;
  // Makes the launch callback report ERROR_FILE_NOT_FOUND. The call is still recorded, so launches
  // counts tries and not successes.
  bool launchFails = false;
};

// The complete good path. It checks the request, the launch arguments, the file on disk, the log,
// the progress and the attempt record, because the failure tests below compare against these same
// traces.
TEST_F(UpdateInstallTest, DownloadsVerifiesRecordsAndStartsTheInstaller) {
  server.enqueue(HttpReply::text(200, kInstaller, "application/octet-stream"));
  Result result = runInstall(release, job);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, L"Installing version 2.2.0. Corvantis closes and starts again by itself.");

  auto request = server.lastRequest();
  EXPECT_EQ(request.path, "/dl/Setup-2.2.0.exe");
  // Version and attempt number travel in the query, and nocache is present for the download just
  // as for the check.
  EXPECT_EQ(request.queryValue("version"), "2.2.0");
  EXPECT_EQ(request.queryValue("attempt"), "1");
  EXPECT_FALSE(request.queryValue("nocache").empty());

  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].installer, target());
  EXPECT_EQ(launches[0].log, job.folder + L"setup.log");
  EXPECT_TRUE(launches[0].targetWasLocked);
  EXPECT_EQ(test::readFileBytes(target()), kInstaller);
  // The partial file must be gone once the verified one stands under its final name.
  EXPECT_FALSE(fileExists(target() + L".part"));

  std::vector<std::wstring> expected = {
      L"Downloading Setup-2.2.0.exe...",
      L"Download verified (SHA-256 " + fromUtf8(release.sha256.substr(0, 16)) + L"...). Starting the installer."};
  EXPECT_EQ(lines(), expected);
  // Needed before back(), which has no defined result on an empty vector.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Strictly rising: the same percentage is not reported twice, and a retry does not occur in this
  // run.
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);

  Attempt attempt;
  ASSERT_TRUE(readAttempt(job.attemptPath, attempt));
  EXPECT_EQ(attempt.version, "2.2.0");
  EXPECT_EQ(attempt.sha256, release.sha256);
  EXPECT_EQ(attempt.count, 1);
  // The time has the magnitude of a FILETIME in 100 ns steps, not of milliseconds or Unix seconds.
  EXPECT_GT(attempt.time, 130000000000000000ull);
}

// A server error uses up one of three attempts. The first download line has no number, the later
// ones name theirs.
TEST_F(UpdateInstallTest, RetriesFailedDownloadsWithGrowingWaits) {
  server.enqueue(HttpReply::text(500, "down"));
  server.enqueue(HttpReply::text(503, "busy"));
  server.enqueue(HttpReply::text(200, kInstaller));
  job.waitUnitMs = 40;
  auto begin = std::chrono::steady_clock::now();
  Result result = runInstall(release, job);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(result.ok) << result.message;
  std::vector<std::wstring> expected = {
      L"Downloading Setup-2.2.0.exe...",
      L"Download failed: HTTP 500.",
      L"Downloading Setup-2.2.0.exe again (attempt 2)...",
      L"Download failed: HTTP 503.",
      L"Downloading Setup-2.2.0.exe again (attempt 3)...",
      L"Download verified (SHA-256 " + fromUtf8(release.sha256.substr(0, 16)) + L"...). Starting the installer."};
  EXPECT_EQ(lines(), expected);
  // 12 units of 40 ms make 480 ms. Only the lower bound is checked, since a busy machine can take
  // longer but waits must not be cut short.
  EXPECT_GE(took, std::chrono::milliseconds(12 * 40));  // 5 units, then 7
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The attempt number in the query starts at 1 and not at 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].queryValue("attempt"), std::to_string(i + 1));
}

// A mismatch is retried like a failed download, but with longer waits: 16 units of 30 ms are at
// least 480 ms. After the third one nothing may remain, neither the file nor its partial form nor
// an attempt record, because no setup was started.
TEST_F(UpdateInstallTest, AWrongHashThreeTimesGivesUpAndLeavesNothing) {
  std::string wrong = kInstaller + "tampered";
  for (int i = 0; i < 3; ++i) server.enqueue(HttpReply::text(200, wrong));
  job.waitUnitMs = 30;
  auto begin = std::chrono::steady_clock::now();
  Result result = runInstall(release, job);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, L"The update could not be downloaded and verified after 3 attempts. Try again later.");
  EXPECT_GE(took, std::chrono::milliseconds(16 * 30));  // 7 units, then 9
  std::wstring mismatch =
      L"The downloaded file does not match the published SHA-256 (got " + fromUtf8(sha256Of(wrong)) + L"); it was deleted.";
  auto logged = lines();
  // Three pairs of a download line and a mismatch line, so the mismatches stand at indexes 1, 3
  // and 5.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[1], mismatch);
  EXPECT_EQ(logged[3], mismatch);
  EXPECT_EQ(logged[5], mismatch);
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(fileExists(target()));
  EXPECT_FALSE(fileExists(target() + L".part"));
  EXPECT_FALSE(fileExists(job.attemptPath));
}

TEST_F(UpdateInstallTest, ACancelDuringTheWaitEndsItAtOnce) {
  server.enqueue(HttpReply::text(500, "down"));
  std::atomic<bool> cancel{false};
  job.cancel = &cancel;
  job.waitUnitMs = 1000;  // a wait of 5 s unless the cancel cuts it
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    // Cancelling before the request arrives would test the download instead of the wait. The extra
    // 300 ms give the failed reply time to be handled, so that the cancel falls into the 5 s
    // pause.
    server.waitForRequests(1, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the flag, so the measured time includes the whole reaction. The main thread reads
    // it only after join, which makes the plain variable free of a data race.
    cancelledAt = std::chrono::steady_clock::now();
    cancel = true;
  });
  Result result = runInstall(release, job);
  auto endedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, L"Cancelled.");
  // Sleeping out the rest of the wait would take over 4 s, so 400 ms shows that the flag is looked
  // at during it.
  EXPECT_LT(endedAt - cancelledAt, std::chrono::milliseconds(400));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(fileExists(target() + L".part"));
  EXPECT_TRUE(launches.empty());
}

// A shutdown is noticed before the first log line, so the user sees no "Downloading" for something
// that never starts.
TEST_F(UpdateInstallTest, AfterShutdownNothingIsDownloaded) {
  shutdownHttp();
  Result result = runInstall(release, job);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, L"Cancelled.");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(lines().empty());
}

// The download is complete and verified by then, yet the file is deleted and no attempt is
// counted, because the setup did not run.
TEST_F(UpdateInstallTest, MonitoringThatDoesNotStopKeepsTheInstallerFromStarting) {
  server.enqueue(HttpReply::text(200, kInstaller));
  job.stopMonitoring = [] { return false; };
  Result result = runInstall(release, job);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, L"Monitoring could not be stopped for the update, so the installer was not started.");
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(fileExists(target()));
  EXPECT_FALSE(fileExists(job.attemptPath));
}

// The attempt is recorded before the launch, so a launch that fails has to take the record back.
// Without an earlier record the file disappears; with one, the old content returns.
TEST_F(UpdateInstallTest, AFailedStartRestoresTheEarlierRecordOrRemovesTheNewOne) {
  launchFails = true;
  server.enqueue(HttpReply::text(200, kInstaller));
  Result first = runInstall(release, job);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.message, L"Cannot start the installer: " + windowsErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fileExists(job.attemptPath));

  // The folder may be left from the first run; either way it has to exist before the record is
  // planted in it.
  ASSERT_TRUE(CreateDirectoryW(job.folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  // As an earlier version wrote it, and as this one does.
  const std::string record = "2.2.0\t" + release.sha256 + "\t132000000000000000\t1\r\n";
  for (const std::string& earlier : {record, "# Corvantis setup starts\r\n" + record + "# end\r\n"}) {
    ASSERT_TRUE(test::writeFileBytes(job.attemptPath, earlier));
    server.enqueue(HttpReply::text(200, kInstaller));
    EXPECT_FALSE(runInstall(release, job).ok);
    // Compared byte for byte: a record without the comment frame must come back without it, not
    // rewritten in the framed form.
    EXPECT_EQ(test::readFileBytes(job.attemptPath), earlier);
  }
  // One launch per run shows that all three got as far as the installer and failed there, not
  // earlier.
  EXPECT_EQ(launches.size(), 3u);
}

// The count belongs to one pair of version and hash. Two starts of the same build give 2, which
// stops automatic installs; a rebuilt file under the same version has a new hash and begins at 1.
TEST_F(UpdateInstallTest, StartsOfTheSameReleaseAreCountedAndANewHashStartsAgain) {
  for (int i = 0; i < 2; ++i) {
    server.enqueue(HttpReply::text(200, kInstaller));
    ASSERT_TRUE(runInstall(release, job).ok);
  }
  Attempt attempt;
  ASSERT_TRUE(readAttempt(job.attemptPath, attempt));
  EXPECT_EQ(attempt.count, 2);
  EXPECT_FALSE(autoInstallAllowed(true, attempt, release, "2.1.128"));
  EXPECT_EQ(attemptMessage(attempt, "2.1.128"),
            L"Version 2.2.0 is required, but its setup was started 2 times and Corvantis is still version 2.1.128. It "
            L"is not installed by itself again; Update now tries it once more.");

  std::string other = kInstaller + "v2";
  Release rebuilt = release;
  rebuilt.sha256 = sha256Of(other);
  server.enqueue(HttpReply::text(200, other));
  ASSERT_TRUE(runInstall(rebuilt, job).ok);
  ASSERT_TRUE(readAttempt(job.attemptPath, attempt));
  EXPECT_EQ(attempt.count, 1);
  EXPECT_EQ(attempt.sha256, rebuilt.sha256);
}

TEST_F(UpdateInstallTest, AnInvalidReleaseIsRefusedWithoutAnyRequest) {
  // One bad field at a time: a version of two parts, a hash that is too short, and a file name
  // that would lead out of the update folder.
  for (Release bad : {Release{"2.2", release.sha256, "S.exe", false}, Release{"2.2.0", "abc", "S.exe", false},
                      Release{"2.2.0", release.sha256, "..\\evil.exe", false}}) {
    Result result = runInstall(bad, job);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, L"The update information is not valid.");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// A signed copy of the program starts only an installer signed by its own publisher: the SHA-256
// comes from the same server as the file and proves nothing about who made it. The publisher is
// its certificate's key: another certificate that carries the same display name is somebody else.
TEST_F(UpdateInstallTest, ASignedCopyStartsOnlyAnInstallerOfTheSamePublisher) {
  const std::wstring own = folder.child(L"Corvantis.exe");
  // The content does not matter, because the reader set below answers for this path by name and
  // not by looking into the file.
  ASSERT_TRUE(test::writeFileBytes(own, "MZ own"));
  job.ownExecutable = own;
  // Only equality with the installer's key counts, so a run of one letter will do as the
  // publisher's key.
  const std::wstring ownKey(64, L'a');
  struct Case {
    SignatureStatus status;
    const wchar_t* signer;
    std::wstring key;
    bool started;
  } cases[] = {
      {SignatureStatus::Signed, L"Corvantis Software Ltd", ownKey, true},
      {SignatureStatus::Unsigned, L"", L"", false},
      {SignatureStatus::Signed, L"Someone Else Ltd", std::wstring(64, L'b'), false},
      {SignatureStatus::Signed, L"Corvantis Software Ltd", std::wstring(64, L'b'), false},  // the name alone
      {SignatureStatus::Signed, L"Corvantis Software Ltd", L"", false},
      {SignatureStatus::HashMismatch, L"Corvantis Software Ltd", ownKey, false},
      {SignatureStatus::Expired, L"Corvantis Software Ltd", ownKey, false},
      {SignatureStatus::Untrusted, L"Corvantis Software Ltd", ownKey, false},  // a revoked certificate
  };
  for (const Case& c : cases) {
    // Replaced in every round, because it refers to the current case. The program's own file stays
    // signed with ownKey and other paths get the signature of the case.
    setSignatureReader([&](const std::wstring& path, HANDLE) {
      if (path == own) return SignatureInfo{SignatureStatus::Signed, L"Corvantis Software Ltd", false, false, ownKey};
      return SignatureInfo{c.status, c.signer, false, false, c.key};
    });
    launches.clear();
    // The bytes always match the published hash, so a refusal can come only from the signature
    // check.
    server.enqueue(HttpReply::text(200, kInstaller));
    Result result = runInstall(release, job);
    EXPECT_EQ(result.ok, c.started) << c.signer << L" " << c.key;
    EXPECT_EQ(launches.size(), c.started ? 1u : 0u);
    if (!c.started) {
      // rfind with position 0 matches at the start only, so this tests a prefix; the rest of the
      // message is left open.
      EXPECT_EQ(result.message.rfind(L"The downloaded installer was not started because it does not carry a valid "
                                     L"signature of Corvantis Software Ltd",
                                     0),
                0u)
          << result.message;
      // The first case leaves its installer behind under this same name, so the refusals must also
      // clear away what an earlier run stored.
      EXPECT_FALSE(fileExists(target()));
    }
  }
}

TEST_F(UpdateInstallTest, AnUnsignedCopyNeedsNoInstallerSignature) {
  // Every path is reported as unsigned, this program's included, so there is no publisher to hold
  // the installer to and the SHA-256 decides alone.
  setSignatureReader([](const std::wstring&, HANDLE) { return SignatureInfo{SignatureStatus::Unsigned, L"", false}; });
  server.enqueue(HttpReply::text(200, kInstaller));
  EXPECT_TRUE(runInstall(release, job).ok);
}

TEST(UpdateInstallEntry, RefusesOutsideProgramFilesBeforeAskingForElevation) {
  // The test program has to run from outside Program Files for this refusal. The release itself is
  // well formed, so the location is the reason and not the data.
  Result result = install(Release{"2.2.0", std::string(64, 'a'), "S.exe", false}, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message,
            L"Only the installed copy in Program Files updates itself. Install Corvantis with its setup to get updates.");
  EXPECT_FALSE(isInstalledCopy());
  std::wstring folder = exeFolder();
  ASSERT_FALSE(folder.empty());
  // The trailing backslash is part of the result; file and folder names are appended to it
  // directly.
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_EQ(updateFolder(), folder + L"update\\");
  EXPECT_EQ(attemptFile(), folder + L"update\\attempt.tsv");
}

// Both paths are quoted, since Program Files contains a blank. Inside a job that forbids
// breakaway, Windows refuses the flag with access denied, and then the start is tried once more
// without it.
TEST(UpdateInstaller, CommandLineAndBreakawayFallback) {
  EXPECT_EQ(installerCommandLine(L"C:\\P\\update\\Setup.exe", L"C:\\P\\update\\setup.log"),
            L"\"C:\\P\\update\\Setup.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /relaunch=1 "
            L"/LOG=\"C:\\P\\update\\setup.log\"");

  struct Call {
    std::wstring application, commandLine;
    DWORD flags;
  };
  std::vector<Call> calls;
  DWORD failWith = ERROR_ACCESS_DENIED;
  test_seams::setCreateProcess([&](const std::wstring& application, const std::wstring& commandLine, DWORD flags) {
    calls.push_back({application, commandLine, flags});
    // With access denied, the call with the flag fails and the one without succeeds. With another
    // error both would fail, so the number of calls shows whether a second one was made.
    if (flags != 0 || failWith != ERROR_ACCESS_DENIED) {
      // The last step before returning, so that nothing in between replaces the error the caller
      // will read.
      SetLastError(failWith);
      return false;
    }
    return true;
  });
  std::uint32_t error = 0;
  EXPECT_TRUE(startInstaller(L"C:\\P\\update\\Setup.exe", L"C:\\P\\update\\setup.log", error));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].application, L"C:\\P\\update\\Setup.exe");
  EXPECT_EQ(calls[0].commandLine, installerCommandLine(L"C:\\P\\update\\Setup.exe", L"C:\\P\\update\\setup.log"));
  EXPECT_EQ(calls[0].flags, static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
  EXPECT_EQ(calls[1].flags, 0u);

  calls.clear();
  // This error has nothing to do with the job, so a second call would be pointless: one call, and
  // its error is handed on.
  failWith = ERROR_BAD_EXE_FORMAT;
  EXPECT_FALSE(startInstaller(L"C:\\x.exe", L"C:\\l.log", error));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_BAD_EXE_FORMAT));
  // The replacement refers to locals of this test and must go before they do; the real start below
  // needs it gone as well.
  test_seams::setCreateProcess(nullptr);

  // The real call: a missing installer fails with the system's error.
  test::TempFolder folder{L"cvinst"};
  EXPECT_FALSE(startInstaller(folder.child(L"missing.exe"), folder.child(L"setup.log"), error));
  EXPECT_NE(error, 0u);
}

// Covers the bare form, a single line without comment frame. The time may reach
// 9223372036854775807, the largest signed 64-bit value, and the count runs from 1 to 1000000.
// Signs, empty fields and a fifth field are refused. Further lines are ignored, so the case with
// 256 blanks fails for its length alone.
TEST(UpdateAttemptFile, ReaderRules) {
  test::TempFolder folder{L"cvatt"};
  std::wstring path = folder.child(L"attempt.tsv");
  // Ends in a capital B to show that the reader accepts it and returns lower case.
  const std::string hash = std::string(63, 'a') + "B";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"2.2.0\t" + hash + "\t132000000000000000\t1\r\n", true},
      {"2.2.0\t" + hash + "\t9223372036854775807\t1000000", true},
      {"2.2.0\t" + hash + "\t1\t2\r\nmore\tlines", true},
      {"2.2.0\t" + hash + "\t132000000000000000\r\n", false},
      {"2.2.0\t" + hash + "\t1\t2\t3\r\n", false},
      {"2.2.0\t" + hash + "\t1\t0\r\n", false},
      {"2.2.0\t" + hash + "\t1\t1000001\r\n", false},
      {"2.2.0\t" + hash + "\t12345678901234567890\t1\r\n", false},
      {"2.2.0\t" + hash + "\t9223372036854775808\t1\r\n", false},
      {"2.2.0\t" + hash + "\t\t1\r\n", false},
      {"2.2.0\t" + hash + "\t1\t+1\r\n", false},
      {"2.2\t" + hash + "\t1\t1\r\n", false},
      {"2.2.0\t" + hash + "x\t1\t1\r\n", false},
      {"2.2.0\t" + hash + "\t1\t1\r\n" + std::string(256, ' '), false},
      {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::writeFileBytes(path, c.text));
    // Recognisable values, so that a failed read which had already changed some fields is noticed.
    Attempt attempt{"9.9.9", "keep", 7, 7};
    EXPECT_EQ(readAttempt(path, attempt), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(attempt.sha256, std::string(64, 'a').substr(0, 63) + "b");
    } else {
      EXPECT_EQ(attempt.version, "9.9.9");
      // An unreadable record is never deleted by the clean-up.
      clearAttempt(path, "2.1.128", nullptr);
      EXPECT_TRUE(fileExists(path)) << c.text;
    }
  }
}

// The frame of comment lines lets the reader recognise a file cut short. The temporary file used
// for writing must not stay behind.
TEST(UpdateAttemptFile, WriteReadRoundTrip) {
  test::TempFolder folder{L"cvatt"};
  std::wstring path = folder.child(L"attempt.tsv");
  Attempt attempt{"2.2.0", std::string(64, 'c'), 133000000000000000ull, 3};
  ASSERT_TRUE(writeAttempt(path, attempt));
  EXPECT_EQ(test::readFileBytes(path),
            "# Corvantis setup starts\r\n2.2.0\t" + std::string(64, 'c') + "\t133000000000000000\t3\r\n# end\r\n");
  EXPECT_FALSE(fileExists(path + L".tmp"));
  Attempt read;
  ASSERT_TRUE(readAttempt(path, read));
  EXPECT_EQ(std::tie(read.version, read.sha256, read.time, read.count),
            std::tie(attempt.version, attempt.sha256, attempt.time, attempt.count));
  // The writer does not create the folder and reports failure instead.
  EXPECT_FALSE(writeAttempt(folder.child(L"missing\\attempt.tsv"), attempt));
}

// Once the file begins with the opening comment, or with a piece of it, the end line must be there
// too. A missing end means a cut file, which is renamed so that its content is kept. A frame
// without a record, or a file that is too long, is refused but stays where it is.
TEST(UpdateAttemptFile, AFramedRecordIsReadOnlyWholeAndACutOneIsSetAside) {
  test::TempFolder folder{L"cvatt"};
  const std::wstring path = folder.child(L"attempt.tsv");
  const std::string opening = "# Corvantis setup starts\r\n";
  const std::string record = "2.2.0\t" + std::string(64, 'a') + "\t132000000000000000\t12\r\n";
  struct Case {
    std::string text;
    bool valid;
    bool setAside;
  } cases[] = {
      {opening + record + "# end\r\n", true, false},
      {opening + record + "# end", true, false},
      {"\xEF\xBB\xBF" + opening + record + "# end\r\n", true, false},
      {opening + record + "# end\r\nadded by hand\r\n", true, false},
      {opening + record + "# en", false, true},
      {opening + record, false, true},
      {opening + record.substr(0, record.size() - 3), false, true},  // the count 12 cut to 1
      {opening.substr(0, 9), false, true},
      {opening + "# end\r\n", false, false},
      {opening + record + "# end\r\n" + std::string(256, ' '), false, false},
  };
  for (const Case& c : cases) {
    // Each case must find only its own set-aside file, and the log is emptied below for the same
    // reason.
    DeleteFileW((path + L".incomplete").c_str());
    ASSERT_TRUE(test::writeFileBytes(path, c.text));
    Log::instance().clear();
    Attempt attempt{"9.9.9", "keep", 7, 7};
    EXPECT_EQ(readAttempt(path, attempt), c.valid) << c.text;
    // 12 shows that the whole count was read; 7 is the starting value, which a refused file must
    // leave alone. A count of 1 would mean that the cut record was believed.
    EXPECT_EQ(attempt.count, c.valid ? 12 : 7) << c.text;
    EXPECT_EQ(fileExists(path), !c.setAside) << c.text;
    EXPECT_EQ(test::readFileBytes(path + L".incomplete"), c.setAside ? c.text : std::string()) << c.text;
    int told = 0;
    for (const LogLine& line : Log::instance().snapshot()) {
      // Adds 1 for a line containing both texts, so the total also shows that the message is not
      // logged twice.
      told += line.text.find(L"attempt.tsv is incomplete") != std::wstring::npos &&
              line.text.find(L"set aside as attempt.tsv.incomplete") != std::wstring::npos;
    }
    EXPECT_EQ(told, c.setAside ? 1 : 0) << c.text;
  }
}

// A record applies while the running version is older than the recorded one and the offered
// release, if known, has the same version and hash. 2.10.0 drops a record of 2.2.0 because 10 is
// greater than 2.
TEST(UpdateAttemptFile, ClearKeepsTheRecordOnlyWhileItStillApplies) {
  test::TempFolder folder{L"cvatt"};
  std::wstring path = folder.child(L"attempt.tsv");
  const std::string hash(64, 'd');
  Attempt recorded{"2.2.0", hash, 1, 1};
  Release same{"2.2.0", hash, "S.exe", true};
  Release otherHash{"2.2.0", std::string(64, 'e'), "S.exe", true};
  Release otherVersion{"2.3.0", hash, "S.exe", true};
  struct Case {
    std::string own;
    const Release* release;
    bool kept;
  } cases[] = {
      {"2.1.128", nullptr, true},       {"2.1.128", &same, true},  {"2.2.0", nullptr, false},
      {"2.10.0", nullptr, false},       {"2.1.128", &otherHash, false},
      {"2.1.128", &otherVersion, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeAttempt(path, recorded));
    clearAttempt(path, c.own, c.release);
    EXPECT_EQ(fileExists(path), c.kept) << c.own;
  }
}

// The second start of the same release blocks automatic installs as long as the running version is
// older. Another hash, or a program that already has the version, lifts the block.
TEST(UpdateAttemptFile, NextAttemptAndAutomaticInstallGuard) {
  Release release{"2.2.0", std::string(64, 'a'), "S.exe", true};
  Attempt none;
  Attempt first = nextAttempt(false, none, release, 5);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.time, 5u);
  Attempt second = nextAttempt(true, first, release, 6);
  EXPECT_EQ(second.count, 2);
  // The count stops at 1000000, the largest the reader accepts; one more would write a record that
  // can no longer be read.
  Attempt capped = nextAttempt(true, Attempt{"2.2.0", release.sha256, 1, 1000000}, release, 7);
  EXPECT_EQ(capped.count, 1000000);
  // The hash is the same and only the version differs, which is enough to start the count again.
  Attempt otherVersion = nextAttempt(true, Attempt{"2.1.0", release.sha256, 1, 5}, release, 7);
  EXPECT_EQ(otherVersion.count, 1);

  EXPECT_TRUE(autoInstallAllowed(false, second, release, "2.1.128"));
  EXPECT_TRUE(autoInstallAllowed(true, first, release, "2.1.128"));
  EXPECT_FALSE(autoInstallAllowed(true, second, release, "2.1.128"));
  EXPECT_TRUE(autoInstallAllowed(true, second, release, "2.2.0"));
  Release rebuilt = release;
  rebuilt.sha256 = std::string(64, 'b');
  EXPECT_TRUE(autoInstallAllowed(true, second, rebuilt, "2.1.128"));
  // With a count of 1 the message says "1 time", not "1 times".
  EXPECT_EQ(attemptMessage(first, "2.1.128"),
            L"Version 2.2.0 is required, but its setup was started 1 time and Corvantis is still version 2.1.128. It "
            L"is not installed by itself again; Update now tries it once more.");
}

TEST(UpdateHash, Sha256OfAnOpenFile) {
  test::TempFolder folder{L"cvhash"};
  std::wstring path = folder.child(L"f.bin");
  ASSERT_TRUE(test::writeFileBytes(path, "abc"));
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  char skip[2];
  DWORD got = 0;
  // Two of the three bytes are consumed; a hash that went on from there would cover only "c" and
  // not match.
  ReadFile(file.get(), skip, 2, &got, nullptr);  // the hash starts from the beginning wherever the handle stands
  // The well-known SHA-256 test value for "abc", so the result is checked against the standard and
  // not against the program's own hashing.
  EXPECT_EQ(sha256OfFile(file.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Failure is told by empty text, which cannot equal a published hash of 64 digits.
  EXPECT_EQ(sha256OfFile(INVALID_HANDLE_VALUE), "");
}

}  // namespace
}  // namespace corvantis::update
