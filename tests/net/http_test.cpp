/*
 * Runs the HTTP calls against a scripted server on the loopback address and checks the returned
 * error text, the output values, the files left on disk and the requests the server recorded. A
 * typical test queues a reply, makes the call and then compares both ends; an empty error text
 * means success. The process-wide cancel group is state shared by the tests: a cancel sticks until
 * it is reset, so the fixture resets it around each test. Posts can bring a group of their own
 * instead. The error texts and the session's options are checked at the end without a server.
 */
#include "net/http.h"

#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "net/update_check.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::HttpReply;
using test::HttpServer;

// True for a folder as well as a file, and a path whose attributes cannot be read counts as
// absent.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Gives each test its own server, data folder and temporary folder. Members are destroyed in
// reverse order, so the server goes first.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server.ok());
    http::resetCancel(http::cancelGroup());
  }
  // Also runs after a failed assertion, so a test that stopped while the group was cancelled does
  // not make later requests fail.
  void TearDown() override { http::resetCancel(http::cancelGroup()); }

  test::ScopedDataDir dataDir;
  test::TempFolder folder{L"cvhttp"};
  HttpServer server;
};

TEST_F(HttpTest, GetSendsOneRequestWithTheProgramsUserAgentAndReadsTheBody) {
  server.enqueue(HttpReply::text(200, "hello"));
  std::string body;
  // Starts at a value no server sends, so the 200 below must have been written by the call.
  std::int32_t status = -1;
  EXPECT_EQ(http::get(server.url("/a/Corvantis.txt?nocache=5"), 100, body, status, nullptr), L"");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a/Corvantis.txt?nocache=5");
  // The expected text carries the program's version and has to change together with it.
  EXPECT_EQ(requests[0].header("User-Agent"), "Corvantis/2.1.128");
  EXPECT_FALSE(requests[0].hasHeader("Cookie"));
}

TEST_F(HttpTest, GetAcceptsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  std::string body;
  std::int32_t status = 0;
  // The limit is inclusive: 5000 bytes pass with a limit of 5000, and 5001 fail. The error names
  // the limit, not the size that arrived.
  server.enqueue(HttpReply::text(200, std::string(5000, 'x')));
  EXPECT_EQ(http::get(server.url("/f"), 5000, body, status, nullptr), L"");
  EXPECT_EQ(body.size(), 5000u);
  server.enqueue(HttpReply::text(200, std::string(5001, 'x')));
  EXPECT_EQ(http::get(server.url("/f"), 5000, body, status, nullptr), L"The response is larger than 5000 bytes.");
}

TEST_F(HttpTest, GetOfAMissingFileGivesTheStatusAndAnEmptyBody) {
  server.enqueue(HttpReply::text(404, "not here"));
  // The old text shows that the call empties the output. A 404 is no error for get: the error
  // stays empty, the status tells the result and the server's "not here" is not handed over.
  std::string body = "old";
  std::int32_t status = 0;
  EXPECT_EQ(http::get(server.url("/missing"), 100, body, status, nullptr), L"");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "");
}

TEST_F(HttpTest, CancelledGroupStopsGetWithoutTrafficUntilReset) {
  // The cancel comes before the request exists, so it must be remembered by the group and not
  // merely applied to open handles.
  http::cancelAll(http::cancelGroup());
  std::string body;
  std::int32_t status = 0;
  EXPECT_EQ(http::get(server.url("/f"), 100, body, status, nullptr), L"Cancelled.");
  // A count of zero shows that the cancel is seen before a request goes out.
  EXPECT_EQ(server.requestCount(), 0u);
  http::resetCancel(http::cancelGroup());
  server.enqueue(HttpReply::text(200, "ok"));
  EXPECT_EQ(http::get(server.url("/f"), 100, body, status, nullptr), L"");
  EXPECT_EQ(body, "ok");
}

TEST_F(HttpTest, CallersFlagStopsGetBeforeAnyTraffic) {
  // The caller's own flag works independently of the group, which is not cancelled here.
  std::atomic<bool> cancel{true};
  std::string body;
  std::int32_t status = 0;
  EXPECT_EQ(http::get(server.url("/f"), 100, body, status, &cancel), L"Cancelled.");
  EXPECT_EQ(server.requestCount(), 0u);
}

// Closing the session from another thread ends the request as cancelled, whether the cancel
// arrives while the answer is awaited or between the pieces of the body. (Windows cuts the blocked
// call short; Wine lets it finish first, so only the outcome is checked here, not the time.)
TEST_F(HttpTest, CancelAllFromAnotherThreadEndsARunningGet) {
  HttpReply slowHead = HttpReply::text(200, "late");
  // The cancel comes about 400 ms after the request is recorded, well inside this 1500 ms wait for
  // the head.
  slowHead.delayMs = 1500;
  HttpReply slowBody = HttpReply::text(200, std::string(40000, 'b'));
  // 40000 bytes in pieces of 4096 make ten pieces: nine full ones and 3136 bytes. With 300 ms
  // between them the body takes about 2.7 s, so the cancel falls between two pieces.
  slowBody.chunkBytes = 4096;
  slowBody.chunkDelayMs = 300;
  for (const HttpReply& reply : {slowHead, slowBody}) {
    // Forgets the previous round's request; otherwise waitForRequests(1) would return at once and
    // the cancel could come before this round's request.
    server.clearRequests();
    server.enqueue(reply);
    std::thread canceller([this] {
      server.waitForRequests(1, 5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      http::cancelAll(http::cancelGroup());
    });
    std::string body;
    std::int32_t status = 0;
    auto begin = std::chrono::steady_clock::now();
    std::wstring error = http::get(server.url("/slow"), 100000, body, status, nullptr);
    auto took = std::chrono::steady_clock::now() - begin;
    // Joined before anything is checked, because destroying a joinable thread ends the process. It
    // also makes sure cancelAll is over before the group is reset below.
    canceller.join();
    EXPECT_EQ(error, L"Cancelled.");
    // Leaves room for the 1500 ms head delay to run out, yet is shorter than the whole slow body.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    {
      // The handle list is guarded by the group's mutex. An empty list shows that the finished
      // request withdrew its handles; the block frees the lock before resetCancel works on the
      // same group.
      std::lock_guard lock(http::cancelGroup().mutex);
      EXPECT_TRUE(http::cancelGroup().handles.empty());
    }
    // Without this the second round would be refused as cancelled before sending anything.
    http::resetCancel(http::cancelGroup());
  }
}

TEST_F(HttpTest, DownloadWritesTheFileAndReportsProgressAgainstTheAnnouncedLength) {
  std::string content(150000, 'a');
  // A repeating alphabet shows pieces that are lost or swapped, which a body of one letter would
  // hide. Index 25 gives 'z' and index 26 starts again at 'a'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  server.enqueue(HttpReply::text(200, content, "application/octet-stream"));
  std::wstring path = folder.child(L"file.bin");
  std::uint64_t lastReceived = 0, lastTotal = 0;
  int calls = 0;
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    // Progress must rise strictly, so a repeated or zero report fails here.
    EXPECT_GT(received, lastReceived);
    lastReceived = received;
    lastTotal = total;
    ++calls;
  };
  // The limit equals the content's size, so this also covers the inclusive edge.
  EXPECT_EQ(http::download(server.url("/file.bin"), path, progress, 150000, nullptr), L"");
  EXPECT_EQ(test::readFileBytes(path), content);
  // The number of reports depends on how the data arrives, so only one is demanded; the last one
  // must show the full size.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(lastReceived, 150000u);
  EXPECT_EQ(lastTotal, 150000u);
}

TEST_F(HttpTest, DownloadRefusesAnAnnouncedLengthOverTheLimitBeforeCreatingTheFile) {
  // One byte over the limit, and the length is announced, so the refusal can come from the header
  // alone.
  server.enqueue(HttpReply::text(200, std::string(1001, 'x')));
  std::wstring path = folder.child(L"big.bin");
  EXPECT_EQ(http::download(server.url("/big"), path, nullptr, 1000, nullptr),
            L"The download is larger than 1000 bytes.");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(HttpTest, DownloadWithoutContentLengthStillEnforcesTheLimitAndReportsTotalZero) {
  HttpReply reply = HttpReply::text(200, std::string(3000, 'y'));
  // With no announced length, the limit can only be enforced while the data is counted in.
  reply.noContentLength = true;
  server.enqueue(reply);
  std::wstring path = folder.child(L"nolen.bin");
  // Starts at 99 so that the zero must come from a progress report.
  std::uint64_t total = 99;
  EXPECT_EQ(http::download(server.url("/n"), path, [&](std::uint64_t, std::uint64_t t) { total = t; }, 3000, nullptr),
            L"");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(test::readFileBytes(path).size(), 3000u);

  // The same path still holds the 3000-byte file of the first download. The refused one must leave
  // nothing there, neither the old content nor a part of the new.
  reply.body = std::string(3001, 'y');
  server.enqueue(reply);
  EXPECT_EQ(http::download(server.url("/n"), path, nullptr, 3000, nullptr), L"The download is larger than 3000 bytes.");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(HttpTest, DownloadThatEndsEarlyLeavesNoFile) {
  HttpReply reply = HttpReply::text(200, std::string(10000, 'z'));
  // The header announces 10000 bytes and the connection closes after 4000, so the call must notice
  // the gap and not accept the short file.
  reply.closeAfterBodyBytes = 4000;
  server.enqueue(reply);
  std::wstring path = folder.child(L"short.bin");
  std::wstring error = http::download(server.url("/s"), path, nullptr, 100000, nullptr);
  // WinINet may report the cut as a read failure rather than an early end of data; either way the
  // file must go.
  EXPECT_FALSE(error.empty());
  if (error.rfind(L"The download ended early", 0) == 0) {
    EXPECT_EQ(error, L"The download ended early (4000 of 10000 bytes).");
  }
  EXPECT_FALSE(fileExists(path));
}

TEST_F(HttpTest, DownloadOfAMissingFileAnswersTheStatus) {
  server.enqueue(HttpReply::text(404, "no"));
  std::wstring path = folder.child(L"missing.bin");
  // Unlike get, a download turns the 404 into an error, and the error page is not saved as the
  // file.
  EXPECT_EQ(http::download(server.url("/m"), path, nullptr, 1000, nullptr), L"HTTP 404.");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(HttpTest, DownloadCancelledFromTheProgressCallbackDeletesThePartialFile) {
  HttpReply reply = HttpReply::text(200, std::string(200000, 'c'));
  // 200000 bytes make four pieces: three of 65536 and one of 3392. The pauses between them leave
  // data outstanding when the first progress report sets the flag.
  reply.chunkBytes = 65536;
  reply.chunkDelayMs = 50;
  server.enqueue(reply);
  std::wstring path = folder.child(L"cancel.bin");
  std::atomic<bool> cancel{false};
  std::wstring error =
      http::download(server.url("/c"), path, [&](std::uint64_t, std::uint64_t) { cancel = true; }, 1000000, &cancel);
  EXPECT_EQ(error, L"Cancelled.");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(HttpTest, DownloadToAnUnwritablePathNamesThePath) {
  server.enqueue(HttpReply::text(200, "abc"));
  // The parent folder does not exist, so creating the file fails. The system's reason after the
  // colon is left unchecked.
  std::wstring path = folder.child(L"no-such-folder\\x.bin");
  std::wstring error = http::download(server.url("/x"), path, nullptr, 1000, nullptr);
  EXPECT_EQ(error.rfind(L"Cannot write " + path + L": ", 0), 0u) << error;
}

TEST_F(HttpTest, PostJsonSendsTheBodyAndContentTypeAndReadsAnyStatus) {
  server.enqueue(HttpReply::json(400, "{\"ok\":false}"));
  std::string answer;
  std::uint32_t status = 0;
  // A group owned by the caller, used in place of the process-wide one.
  http::CancelGroup group;
  std::wstring error = http::postJson(L"127.0.0.1", L"/botX/sendMessage", "{\"a\":1}", L"application/json", 100,
                                      answer, status, &group, server.port(), false);
  EXPECT_EQ(error, L"");
  // A 400 is not an error of the call: the error stays empty, and status and body are handed over
  // for the caller to judge.
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(answer, "{\"ok\":false}");
  auto request = server.lastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/botX/sendMessage");
  EXPECT_EQ(request.body, "{\"a\":1}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_TRUE(group.handles.empty());
}

TEST_F(HttpTest, PostJsonLimitKeepsTheStatus) {
  // Eleven bytes against a limit of ten. The call fails, but the status was known before the body
  // was read and is kept.
  server.enqueue(HttpReply::json(200, std::string(11, '1')));
  std::string answer;
  std::uint32_t status = 0;
  EXPECT_EQ(http::postJson(L"127.0.0.1", L"/p", "{}", L"application/json", 10, answer, status, nullptr,
                           server.port(), false),
            L"The response is larger than 10 bytes.");
  EXPECT_EQ(status, 200u);
}

TEST_F(HttpTest, PostJsonInACancelledGroupFailsWithTheCancelCode) {
  http::CancelGroup group;
  // The group is cancelled before the post, so the post must refuse without contacting the server.
  // It reports WinINet's own text for a cancelled operation, where get says "Cancelled.".
  http::cancelAll(group);
  std::string answer;
  std::uint32_t status = 0;
  EXPECT_EQ(http::postJson(L"127.0.0.1", L"/p", "{}", L"application/json", 10, answer, status, &group,
                           server.port(), false),
            http::errorText(12017));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpTest, CancellingTheCallersGroupEndsAPostInFlight) {
  HttpReply slow = HttpReply::json(200, "{\"ok\":true}");
  // The cancel falls about 300 ms into this wait, while the post is blocked on the answer.
  slow.delayMs = 1500;
  server.enqueue(slow);
  http::CancelGroup group;
  std::thread canceller([&] {
    server.waitForRequests(1, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    http::cancelAll(group);
  });
  std::string answer;
  std::uint32_t status = 0;
  std::wstring error = http::postJson(L"127.0.0.1", L"/p", "{}", L"application/json", 100, answer, status, &group,
                                      server.port(), false);
  canceller.join();
  // Only the presence of an error is fixed here, not its wording.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(group.handles.empty());
  // The process-wide group is not touched by another owner's cancel.
  std::lock_guard lock(http::cancelGroup().mutex);
  EXPECT_FALSE(http::cancelGroup().cancelled);
}

TEST(HttpErrorText, AddsCodeAndHints) {
  std::wstring certificate = http::errorText(12157);
  EXPECT_NE(certificate.find(L" (12157). The HTTPS certificate check failed: "), std::wstring::npos) << certificate;
  std::wstring dns = http::errorText(12007);
  EXPECT_NE(dns.find(L" (12007). DNS cannot resolve the name: the PC is offline or DNS is blocked."),
            std::wstring::npos);
  // Code 5 lies outside WinINet's range, which starts at 12000, so the plain Windows text comes
  // back with no code or hint added.
  EXPECT_EQ(http::errorText(5), windowsErrorText(5));
  std::wstring unknown = http::errorText(12191);
  // The ending " (12191)" is 8 characters long. The size is tested first because substr would
  // throw on a shorter text.
  EXPECT_TRUE(unknown.size() >= 8 && unknown.substr(unknown.size() - 8) == L" (12191)") << unknown;
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

// The time-outs are the session's options: Wine 8 accepts them but does not enforce them on a
// stalled server (measured: a 40-second stall runs its full length), so they are read back here
// rather than waited for.
TEST(HttpSession, CarriesTheTimeOutsAndRetries) {
  HINTERNET session = http::openSession();
  ASSERT_NE(session, nullptr);
  struct Option {
    DWORD option;
    DWORD expected;
  } options[] = {{INTERNET_OPTION_CONNECT_TIMEOUT, 5000},
                 {INTERNET_OPTION_RECEIVE_TIMEOUT, 15000},
                 {INTERNET_OPTION_CONNECT_RETRIES, 3}};
  // Counts the options that could be read. Without the check after the loop, a system that reads
  // none of them back would pass with nothing compared.
  int readable = 0;
  for (const Option& o : options) {
    // The size is both input and output of the query, so it is set afresh for each option.
    DWORD value = 0, size = sizeof value;
    // Wine cannot read the receive time-out back; every option it can read must hold our value.
    if (!InternetQueryOptionW(session, o.option, &value, &size)) continue;
    ++readable;
    EXPECT_EQ(value, o.expected) << o.option;
  }
  EXPECT_GE(readable, 1);
  InternetCloseHandle(session);
}

}  // namespace
}  // namespace corvantis
