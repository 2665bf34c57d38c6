/*
 * Puts a RuleStore and RuleJob objects against a fake service on a pipe and checks both ends: the
 * payloads the service received and the counts, flags and reasons the caller got back.
 * attachRemoteRules ties the store to the fixture's link, while a job makes its own connection
 * from the pipe's name. answer() plays the service, and the recorded payloads are read back with
 * proto::Reader in the order the fields were written. The batch counter is shared by store and
 * jobs, so a test sets `refuse` with the batches already sent in mind.
 */
#include "app/remote_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/fake_service.h"
#include "core/handle.h"
#include "service/pipe_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;
using pipe::testing_support::testPipeName;
using proto::Request;

std::vector<std::wstring> pathList(std::size_t count) {
  std::vector<std::wstring> paths;
  for (std::size_t i = 0; i < count; ++i) paths.push_back(L"C:\\p\\" + std::to_wstring(i) + L".exe");
  return paths;
}

// Answers request 40 by marking every other path as added; refuses the batch numbered `refuse`.
struct RulesFixture : ::testing::Test {
  // forget() comes last so that what the connect itself sent is not among the requests the tests
  // count and list. The password "pw" set here is the one the store's requests must carry.
  RulesFixture() : service(testPipeName()), rules(data.path()) {
    link.passwordSource = [] { return std::wstring(L"pw"); };
    EXPECT_TRUE(service.startAndConnect(link));
    service.answer([this](std::uint32_t kind, proto::Reader& request) { return answer(kind, request); });
    attachRemoteRules(rules, link);
    service.forget();
  }

  proto::Bytes answer(std::uint32_t kind, proto::Reader& request) {
    if (kind == static_cast<std::uint32_t>(Request::RulesAddMany)) {
      // The count rises for a refused batch too, so with refuse = 2 only the second batch fails
      // and the third would pass again.
      if (++batches == refuse) return proto::errorReply(refusal);
      // The list kind and the flag stand before the paths and have to be read off to reach them.
      request.readU8();
      request.readBool();
      const std::vector<std::wstring> paths = request.readTextList();
      proto::Bytes payload;
      // The reply holds the number added, the number of flags, then the flags. Rounding up matches
      // the even positions marked below: 3 paths give 2 (positions 0 and 2), 50 give 25.
      proto::writeU32(payload, static_cast<std::uint32_t>((paths.size() + 1) / 2));
      proto::writeU32(payload, static_cast<std::uint32_t>(paths.size()));
      for (std::size_t i = 0; i < paths.size(); ++i) proto::writeBool(payload, i % 2 == 0);
      return proto::success(payload);
    }
    // These two are answered with a single bool, which the caller's result is taken from; the
    // remaining kinds need no payload.
    if (kind == static_cast<std::uint32_t>(Request::RulesAdd) ||
        kind == static_cast<std::uint32_t>(Request::RulesSetFlag)) {
      proto::Bytes payload;
      proto::writeBool(payload, true);
      return proto::success(payload);
    }
    return proto::success();
  }

  // The order matters: `rules` is built from the folder's path, and on the way out the store and
  // the link go before the service and the folder.
  test::TempFolder data{L"cvtrr"};
  test::FakeService service;
  ServiceLink link;
  RuleStore rules;
  // Atomic because the answers run on another thread than the test, which reads the count to
  // choose the next batch to refuse.
  std::atomic<int> batches{0};
  // Counted from 1 over the fixture's life; 0 refuses nothing, as the first batch already has
  // number 1.
  int refuse = 0;
  std::wstring refusal = L"Refused.";
};

TEST_F(RulesFixture, ManyPathsGoInBatchesOfTwoHundred) {
  std::vector<bool> added;
  const std::vector<std::wstring> paths = pathList(450);
  EXPECT_EQ(rules.addMany(ListKind::Trust, paths, true, &added), 100 + 100 + 25);
  ASSERT_EQ(added.size(), 450u);
  EXPECT_TRUE(added[0]);
  EXPECT_FALSE(added[1]);
  // Index 400 is the first path of the third batch and 449 its position 49, an odd one. Both are
  // right only if the flags of the three replies are joined in order.
  EXPECT_TRUE(added[400]);
  EXPECT_FALSE(added[449]);
  const auto payloads = service.payloadsOf(Request::RulesAddMany);
  ASSERT_EQ(payloads.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const proto::Bytes& payload : payloads) {
    // The layout is kind (Trust travels as 0), flag, paths, password; complete() shows that
    // nothing follows the password.
    proto::Reader reader(payload);
    EXPECT_EQ(reader.readU8(), 0);
    EXPECT_TRUE(reader.readBool());
    sizes.push_back(reader.readTextList().size());
    EXPECT_EQ(reader.readText(), L"pw");
    EXPECT_TRUE(reader.complete());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(rules.addMany(ListKind::Trust, {}, false, &added), 0);
  EXPECT_EQ(service.payloadsOf(Request::RulesAddMany).size(), 3u) << "nothing is sent for no paths";
}

// The store returns what the first batch added and does not send the third. A job in the same
// position returns -1 instead.
TEST_F(RulesFixture, ARefusedBatchEndsTheHookWithWhatWasAddedBefore) {
  refuse = 2;
  EXPECT_EQ(rules.addMany(ListKind::Ignore, pathList(450), false, nullptr), 100);
  EXPECT_EQ(service.payloadsOf(Request::RulesAddMany).size(), 2u);
}

TEST_F(RulesFixture, EachHookSendsItsRequest) {
  FileHashes hashes{std::wstring(64, L'a'), std::wstring(32, L'b'), 77, true};
  EXPECT_TRUE(rules.add(ListKind::Suspend, L"C:\\x.exe", &hashes, L"note"));
  rules.remove(L"C:\\x.exe");
  rules.remove(L"C:\\y.exe", ListKind::IgnoreTree);
  rules.clear(ListKind::Ignore);
  rules.setParents({{L"C:\\p.exe", L"from p"}});
  EXPECT_TRUE(rules.setTree(L"C:\\t.exe", true));
  // One request per call, in call order. Both forms of remove share number 21 and differ only in
  // their payload.
  EXPECT_EQ(service.kinds(), (std::vector<std::uint32_t>{20, 21, 21, 22, 23, 35}));

  // The bool after the note is followed by both hash texts and the number 77. A job's add keeps
  // the same fields with the bool false and the number 0.
  proto::Reader add(service.payloadOf(Request::RulesAdd));
  EXPECT_EQ(add.readU8(), 1);
  EXPECT_EQ(add.readText(), L"C:\\x.exe");
  EXPECT_EQ(add.readText(), L"note");
  EXPECT_TRUE(add.readBool());
  EXPECT_EQ(add.readText(), std::wstring(64, L'a'));
  EXPECT_EQ(add.readText(), std::wstring(32, L'b'));
  EXPECT_EQ(add.readU64(), 77u);
  EXPECT_EQ(add.readText(), L"pw");
  EXPECT_TRUE(add.complete());

  // Without a list the kind byte is 0, which is also Trust's number, so the bool before it has to
  // decide whether the byte counts.
  const auto removes = service.payloadsOf(Request::RulesRemove);
  proto::Reader anyList(removes.at(0));
  EXPECT_EQ(anyList.readText(), L"C:\\x.exe");
  EXPECT_FALSE(anyList.readBool());
  EXPECT_EQ(anyList.readU8(), 0) << "no kind: the bytes 0 and 0";
  EXPECT_EQ(anyList.readText(), L"pw");
  proto::Reader oneList(removes.at(1));
  oneList.readText();
  EXPECT_TRUE(oneList.readBool());
  EXPECT_EQ(oneList.readU8(), static_cast<std::uint8_t>(ListKind::IgnoreTree));

  proto::Reader parents(service.payloadOf(Request::RulesSetParents));
  EXPECT_EQ(parents.readText(), L"C:\\p.exe");
  EXPECT_EQ(parents.readText(), L"from p");
  EXPECT_TRUE(parents.complete()) << "notes carry no password";

  proto::Reader tree(service.payloadOf(Request::RulesSetFlag));
  EXPECT_EQ(tree.readText(), L"C:\\t.exe");
  EXPECT_TRUE(tree.readBool());
  EXPECT_EQ(tree.readText(), L"pw");
}

TEST_F(RulesFixture, AHookWithoutTheServiceReportsNothingAdded) {
  service.stop();
  EXPECT_FALSE(rules.add(ListKind::Trust, L"C:\\x.exe", nullptr, L""));
  EXPECT_EQ(rules.addMany(ListKind::Trust, pathList(3), false, nullptr), 0);
  EXPECT_FALSE(rules.setTree(L"C:\\x.exe", true));
}

TEST_F(RulesFixture, AJobUsesItsOwnConnectionAndItsOwnPassword) {
  std::wstring password = L"job-pw";
  RuleJob job = makeRuleJob(service.pipeName(), password);
  EXPECT_TRUE(password.empty()) << "the caller's copy is wiped";
  std::vector<bool> added;
  std::wstring reason;
  std::stop_source stop;
  EXPECT_EQ(job.addMany(ListKind::Trust, pathList(3), false, added, reason, stop.get_token()), 2);
  EXPECT_EQ(added, (std::vector<bool>{true, false, true}));
  // Here add returns a number: 1 for added, -1 with a reason for a failure.
  EXPECT_EQ(job.add(ListKind::Suspend, L"C:\\one.exe", L"n", reason, stop.get_token()), 1);
  proto::Reader one(service.payloadOf(Request::RulesAdd));
  one.readU8();
  one.readText();
  one.readText();
  EXPECT_FALSE(one.readBool()) << "the service hashes the file itself";
  one.readText();
  one.readText();
  EXPECT_EQ(one.readU64(), 0u);
  EXPECT_EQ(one.readText(), L"job-pw");

  // One batch has been counted so far, as the single add does not count, so this refuses number 3:
  // the second batch of the next call. The 200 paths before it were answered, yet the result is -1
  // and not 100.
  refuse = batches + 2;
  EXPECT_EQ(job.addMany(ListKind::Trust, pathList(450), false, added, reason, stop.get_token()), -1);
  EXPECT_EQ(reason, L"Refused.");
}

// The service's "Wrong password." is turned into the job's own sentence. Only batch 1 is refused,
// so the second call passes and adds 1 of its 2 paths: a refusal leaves the job usable, a stop
// does not.
TEST_F(RulesFixture, AWrongPasswordIsSaidSoAndTheJobCanGoOn) {
  refuse = 1;
  refusal = L"Wrong password.";
  std::wstring password;
  RuleJob job = makeRuleJob(service.pipeName(), password);
  std::vector<bool> added;
  std::wstring reason;
  std::stop_source stop;
  EXPECT_EQ(job.addMany(ListKind::Trust, pathList(2), false, added, reason, stop.get_token()), -1);
  EXPECT_EQ(reason, L"the Corvantis service did not take the watchdog password");
  EXPECT_EQ(job.addMany(ListKind::Trust, pathList(2), false, added, reason, stop.get_token()), 1);
}

TEST_F(RulesFixture, AStopBreaksTheRequestUnderWayAndEndsTheJob) {
  // A manual-reset event that holds back the answers; the wait on it ends after 10 seconds so that
  // a failing test cannot hang.
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> inFlight{false};
  service.answer([&](std::uint32_t, proto::Reader&) {
    inFlight = true;
    WaitForSingleObject(release.get(), 10000);
    return proto::success();
  });
  std::wstring password;
  RuleJob job = makeRuleJob(service.pipeName(), password);
  std::stop_source stop;
  std::wstring reason;
  int result = 0;
  std::thread worker([&] {
    std::vector<bool> added;
    result = job.addMany(ListKind::Trust, pathList(5), false, added, reason, stop.get_token());
  });
  // The stop has to come while the service is holding the request; an earlier one would not show
  // that a request under way is broken off.
  ASSERT_TRUE(eventually([&] { return inFlight.load(); }));
  const std::uint64_t asked = GetTickCount64();
  stop.request_stop();
  worker.join();
  // The answer is held for up to 10 seconds, so a return within 2 can only come from the stop.
  EXPECT_LT(GetTickCount64() - asked, 2000u);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reason, L"stopped");
  SetEvent(release.get());
  // With a fresh token the failure cannot stem from the old stop request: it is the job's
  // connection that is gone.
  std::stop_source fresh;
  EXPECT_EQ(job.add(ListKind::Trust, L"C:\\x.exe", L"", reason, fresh.get_token()), -1) << "broken for good";
  EXPECT_EQ(reason, L"the Corvantis service could not be reached");
}

}  // namespace
}  // namespace corvantis
