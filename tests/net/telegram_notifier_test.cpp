/*
 * Drives the notifier through a fake sender and a clock moved by hand, so hours of retries and
 * back-off pass in moments of real time. A post goes into the notifier's queue, a worker formats
 * it and calls the sender, and the sender records the call and answers from the test's settings.
 * Tests therefore wait for the worker, through waitIdle or the count of change callbacks, before
 * they compare calls, pauses and counters. The log is shared by the whole process, so its lines
 * are compared as differences from an earlier count. One stop test uses the real clock, and the
 * last tests check the forms of tokens, chat ids and time offsets.
 */
#include "net/telegram_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "net/telegram_texts.h"

namespace corvantis::telegram {
namespace {

// Has the form of a bot token: digits, a colon and a secret part. The test for leaks into the log
// searches for the secret part by itself.
const std::wstring kToken = L"123456789:AAH-secret_partXYZ";
const std::wstring kChat = L"-100200300";
constexpr std::uint64_t kSecond = 10'000'000;  // in FILETIME units
// A fixed starting time, so delivery and failure times in the status can be compared exactly.
constexpr std::uint64_t kStartFileTime = 133'801'632'000'000'000ULL;

// Measures real time, unlike the notifier's virtual clock. The condition is tried before the
// deadline is looked at, so one that already holds succeeds even with a timeout of zero. No lock
// is held here, so the condition may take the fixture's mutex.
bool waitUntil(const std::function<bool()>& done, unsigned timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The log outlives the single test, so callers take a count beforehand and compare the difference.
std::size_t logLinesWith(const std::wstring& part) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text.find(part) != std::wstring::npos) ++count;
  }
  return count;
}

// An empty key exempts the notice from repeat suppression, so tests about queueing and retries can
// post freely.
Notice makeNotice(const std::wstring& text, const std::wstring& key = L"", bool urgent = false) {
  Notice notice(L"System", 0, text, L"", key);
  notice.urgent = urgent;
  return notice;
}

// The main text of a delivered message, read back from its "Message: " line.
std::wstring messageText(const std::wstring& html) {
  const std::wstring marker = L" Message: ";
  const std::size_t at = html.find(marker);
  // A text without the marker gives "?", which shows up as a failed comparison instead of an
  // exception.
  if (at == std::wstring::npos) return L"?";
  // The marker is 10 characters long: found at 40 with the line's end at 55, the text starts at 50
  // and has 55 - 40 - 10 = 5 characters.
  return html.substr(at + marker.size(), html.find(L'\n', at) - at - marker.size());
}

// A Bot API stand-in and a clock the test moves by hand: the notifier's retries and back-off run
// in virtual milliseconds, and its waits between attempts only move that clock.
class NotifierTest : public ::testing::Test {
 protected:
  // One recorded send. The tick is the virtual time at which the sender was entered, which lets
  // tests check the retry schedule exactly.
  struct Call {
    std::wstring token, chatId, text;
    std::uint64_t tick;
  };

  NotifierClock clock() {
    NotifierClock c;
    c.tickMs = [this] { return tick.load(); };
    c.fileTime = [this] { return fileTime.load(); };
    // Replaces the wait between quick attempts: it notes the requested length and moves the
    // virtual clock by it, so a wait of 5000 ms takes no real time.
    c.pause = [this](std::uint32_t ms) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(ms);
      }
      tick += ms;
      return true;
    };
    // Keeps the real time between looks at the clock short, so a tick moved by a test is noticed
    // soon.
    c.pollMs = 2;
    return c;
  }

  // Runs on the notifier's worker. The call is recorded before the gate is waited for, so a call
  // count of 1 tells a test that the message is in delivery. Failure mode and script are read only
  // after the gate opens, so a test can still change them while the sender is held.
  SendResult fakeSend(const std::wstring& token, const std::wstring& chatId, const std::wstring& text) {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back({token, chatId, text, tick.load()});
    gateChanged.wait(lock, [&] { return !gateClosed; });
    // Quotes the token on purpose, so the tests can see whether it is removed from the status and
    // the log.
    if (failAll) return {L"Telegram could not be reached: offline " + token, false, 0};
    // Each call uses up one scripted result. Once the script is empty, sends succeed.
    if (!scripted.empty()) {
      SendResult result = scripted.front();
      scripted.pop_front();
      return result;
    }
    // An empty error text means delivered.
    return {};
  }

  void closeGate() {
    std::lock_guard<std::mutex> lock(mutex);
    gateClosed = true;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gateClosed = false;
    }
    // Wakes the sender after the mutex is released, so it does not wake only to wait for the lock.
    gateChanged.notify_all();
  }

  std::size_t callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  // Returns a copy taken under the lock, because the worker may append while the test is reading.
  std::vector<Call> callList() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::vector<std::uint32_t> pauseList() {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses;
  }
  void setScript(std::deque<SendResult> script) {
    std::lock_guard<std::mutex> lock(mutex);
    scripted = std::move(script);
  }
  void setFailAll(bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    failAll = fail;
  }

  // Configures with the Bot API down and posts "first", which fails its three quick attempts.
  // Returns the tick of the post.
  std::uint64_t startOutage() {
    // Set before configure starts the notifier, so the very first pass is counted.
    notifier.onChange = [this] { ++changes; };
    notifier.configure(true, kToken, kChat, 0);
    setFailAll(true);
    // Read before the post, because the worker's pauses move the tick as soon as the attempts
    // begin.
    const std::uint64_t start = tick.load();
    EXPECT_TRUE(notifier.post(makeNotice(L"first"), false));
    // One change is reported for the failed pass as a whole, not one for each attempt. By then the
    // tick stands at start + 7000.
    EXPECT_TRUE(waitUntil([&] { return changes.load() == 1; }));
    return start;
  }

  // A test that stops at a failed assertion may leave the gate closed. The worker would then stay
  // blocked in the sender, and the notifier could not finish stopping.
  void TearDown() override { openGate(); }

  // The two clock values are atomic because the worker reads them without the mutex while tests
  // move them.
  std::atomic<std::uint64_t> tick{1000};
  std::atomic<std::uint64_t> fileTime{kStartFileTime};
  std::mutex mutex;
  std::condition_variable gateChanged;
  bool gateClosed = false;
  bool failAll = false;
  std::deque<SendResult> scripted;
  std::vector<Call> calls;
  std::vector<std::uint32_t> pauses;
  std::atomic<int> changes{0};
  // Last, so it stops before the members its sender uses go away.
  Notifier notifier{[this](const std::wstring& t, const std::wstring& c, const std::wstring& x) { return fakeSend(t, c, x); },
                    clock()};
};

TEST_F(NotifierTest, NothingIsQueuedWhileNotConfiguredOrAfterStop) {
  EXPECT_FALSE(notifier.isRunning());
  EXPECT_FALSE(notifier.post(makeNotice(L"a"), false));
  // Forcing only overrides the repeat check; it does not queue anything in a notifier that is not
  // running.
  EXPECT_FALSE(notifier.post(makeNotice(L"a"), true));
  // A token of blanks is empty once trimmed, so the notifier stays off although it was asked to
  // run.
  notifier.configure(true, L"  ", kChat, 0);
  EXPECT_FALSE(notifier.isRunning());
  notifier.configure(false, kToken, kChat, 0);
  EXPECT_FALSE(notifier.post(makeNotice(L"a"), false));
  const Notifier::Status status = notifier.status();
  // Posts refused because the notifier is off count as nothing, not even as dropped.
  EXPECT_EQ(status.sent + status.failed + status.dropped + status.suppressed, 0u);

  notifier.configure(true, kToken, kChat, 0);
  EXPECT_TRUE(notifier.isRunning());
  notifier.stop();
  EXPECT_FALSE(notifier.isRunning());
  EXPECT_FALSE(notifier.post(makeNotice(L"a"), true));
  // A second stop must be harmless.
  notifier.stop();
  EXPECT_EQ(callCount(), 0u);
}

TEST_F(NotifierTest, APostIsFormattedAndDeliveredWithTheTrimmedSettings) {
  notifier.onChange = [this] { ++changes; };
  // Blanks and a tab around the settings have to be gone by the time the sender sees them.
  notifier.configure(true, L" " + kToken + L"\t", L" " + kChat + L" ", 60 * kSecond);
  Notice notice(L"Backup", 1, L"Backup written.", L"Nothing to do.", L"backup:1");
  notice.addField(L"Folder", L"C:\\b");
  ASSERT_TRUE(notifier.post(notice, false));
  ASSERT_TRUE(notifier.waitIdle(5000));

  auto sent = callList();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, kToken);
  EXPECT_EQ(sent[0].chatId, kChat);
  // The text is the formatted notice with this PC's name and the local time and offset.
  const std::wstring prefix = L"<b>\U0001F6E1\uFE0F Corvantis</b>\n\U0001F7E8 <b>WARNING</b>\n\n\U0001F5A5\uFE0F PC: " +
                              notifier.computer + L"\n\U0001F9E9 Section: Backup\n";
  EXPECT_EQ(sent[0].text.rfind(prefix, 0), 0u) << toUtf8(sent[0].text);
  EXPECT_NE(sent[0].text.find(L"\u2022 Folder: C:\\b\n"), std::wstring::npos);
  // The time shown depends on the PC's time zone, so only the first digit of the year and the
  // offset's bracket are checked.
  EXPECT_NE(sent[0].text.find(L"\n\U0001F552 Time: 2"), std::wstring::npos);
  EXPECT_NE(sent[0].text.find(L" (UTC"), std::wstring::npos);
  EXPECT_EQ(sent[0].text.back(), L')');

  const Notifier::Status status = notifier.status();
  EXPECT_EQ(status.sent, 1u);
  EXPECT_EQ(status.lastDelivery, kStartFileTime);
  EXPECT_EQ(status.failed, 0u);
  // The change report comes from the worker and may follow the moment waitIdle returns, so it is
  // waited for.
  EXPECT_TRUE(waitUntil([&] { return changes.load() == 1; }));
}

TEST_F(NotifierTest, RepeatsOfOneKeyWithinTheCooldownAreNotSent) {
  notifier.configure(true, kToken, kChat, 60 * kSecond);
  // The message must have been delivered before the next post; a repeat posted earlier would be
  // queued and judged only at its turn.
  ASSERT_TRUE(notifier.post(makeNotice(L"first", L"held:abc"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  fileTime += 10 * kSecond;
  // Ten seconds into a window of sixty, so the post itself is refused and counted as suppressed.
  EXPECT_FALSE(notifier.post(makeNotice(L"again", L"held:abc"), false));
  EXPECT_EQ(notifier.status().suppressed, 1u);
  // Forced, or without a key, it goes.
  EXPECT_TRUE(notifier.post(makeNotice(L"forced", L"held:abc"), true));
  EXPECT_TRUE(notifier.post(makeNotice(L"no key 1"), false));
  EXPECT_TRUE(notifier.post(makeNotice(L"no key 2"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  // Once the window has passed, the key goes again.
  fileTime += 60 * kSecond;
  // Now 70 s after the first delivery and exactly 60 s after the forced one, so the window is over
  // counted from either.
  EXPECT_TRUE(notifier.post(makeNotice(L"later", L"held:abc"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));

  std::vector<std::wstring> texts;
  for (const Call& call : callList()) texts.push_back(messageText(call.text));
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"first", L"forced", L"no key 1", L"no key 2", L"later"}));
  EXPECT_EQ(notifier.status().sent, 5u);
  EXPECT_EQ(notifier.status().suppressed, 1u);

  // Cooldown 0: nothing is ever suppressed.
  notifier.configure(true, kToken, kChat, 0);
  EXPECT_TRUE(notifier.post(makeNotice(L"x", L"held:abc"), false));
  EXPECT_TRUE(notifier.post(makeNotice(L"y", L"held:abc"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  EXPECT_EQ(notifier.status().sent, 7u);
}

TEST_F(NotifierTest, TheRepeatMapIsEmptiedWhenItOutgrowsItsBound) {
  notifier.configure(true, kToken, kChat, 60 * kSecond);
  // The loop includes the limit itself, so it posts one distinct key more than the map may hold.
  for (std::size_t i = 0; i <= Notifier::kRepeatKeysLimit; ++i) {
    ASSERT_TRUE(notifier.post(makeNotice(L"m", L"key:" + std::to_wstring(i)), false)) << i;
    // Draining after every 30 posts keeps the queue under its 32 places; otherwise messages could
    // be dropped and the count below would be off.
    if (i % 30 == 29) {
      ASSERT_TRUE(notifier.waitIdle(5000));
    }
  }
  ASSERT_TRUE(notifier.waitIdle(5000));
  EXPECT_EQ(notifier.status().sent, Notifier::kRepeatKeysLimit + 1);
  // The 2001st key emptied the map: an early key goes again, and is remembered again.
  EXPECT_TRUE(notifier.post(makeNotice(L"m", L"key:0"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  // Refused because key:0 was remembered again by the delivery just before, after the map had been
  // emptied.
  EXPECT_FALSE(notifier.post(makeNotice(L"m", L"key:0"), false));
  EXPECT_EQ(notifier.status().suppressed, 1u);
}

TEST_F(NotifierTest, ABurstOfOneKeyDeliversTheFirstAndSuppressesTheRestAtDelivery) {
  notifier.configure(true, kToken, kChat, 60 * kSecond);
  closeGate();
  ASSERT_TRUE(notifier.post(makeNotice(L"one", L"k"), false));
  // Makes sure the first message has left the queue and is held in the sender, before its key
  // counts as delivered.
  ASSERT_TRUE(waitUntil([&] { return callCount() == 1; }));
  // The first is still being delivered: the repeats are queued, and dropped at their turn.
  EXPECT_TRUE(notifier.post(makeNotice(L"two", L"k"), false));
  EXPECT_TRUE(notifier.post(makeNotice(L"three", L"k"), false));
  // Busy: a look without waiting says so at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(notifier.waitIdle(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  openGate();
  ASSERT_TRUE(notifier.waitIdle(5000));
  EXPECT_EQ(callCount(), 1u);
  EXPECT_EQ(notifier.status().sent, 1u);
  // The two repeats were accepted when posted and are counted as suppressed only when their turn
  // comes, after "one" was delivered.
  EXPECT_EQ(notifier.status().suppressed, 2u);
}

TEST_F(NotifierTest, AFullQueueMakesRoomByDroppingTheOldestOrdinaryMessage) {
  notifier.configure(true, kToken, kChat, 0);
  closeGate();
  ASSERT_TRUE(notifier.post(makeNotice(L"busy"), false));
  ASSERT_TRUE(waitUntil([&] { return callCount() == 1; }));
  // These fill the 32 places. "busy" takes none of them, because it is already with the sender.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(notifier.post(makeNotice(L"m" + std::to_wstring(i)), false));
  EXPECT_EQ(notifier.status().dropped, 0u);
  // The 33rd waiting message is accepted at the cost of m0.
  EXPECT_TRUE(notifier.post(makeNotice(L"m32"), false));
  EXPECT_EQ(notifier.status().dropped, 1u);
  // An urgent one pushes out the front-most ordinary one and goes ahead of the others.
  EXPECT_TRUE(notifier.post(makeNotice(L"u0", L"", true), false));
  // u0 pushed out m1 and u1 pushes out m2, which brings the drops to three. Urgent messages keep
  // their order of posting among themselves.
  EXPECT_TRUE(notifier.post(makeNotice(L"u1", L"", true), false));
  EXPECT_EQ(notifier.status().dropped, 3u);
  openGate();
  ASSERT_TRUE(notifier.waitIdle(5000));

  std::vector<std::wstring> expected = {L"busy", L"u0", L"u1"};
  // m0 to m2 are gone, so m3 to m32 remain: 30 ordinary messages after the three listed first.
  for (int i = 3; i <= 32; ++i) expected.push_back(L"m" + std::to_wstring(i));
  std::vector<std::wstring> texts;
  for (const Call& call : callList()) texts.push_back(messageText(call.text));
  EXPECT_EQ(texts, expected);
}

TEST_F(NotifierTest, AQueueFullOfUrgentMessagesRefusesOrdinaryOnesAndDropsItsLast) {
  notifier.configure(true, kToken, kChat, 0);
  closeGate();
  ASSERT_TRUE(notifier.post(makeNotice(L"busy"), false));
  ASSERT_TRUE(waitUntil([&] { return callCount() == 1; }));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(notifier.post(makeNotice(L"u" + std::to_wstring(i), L"", true), false));
  // An ordinary message may not push out an urgent one, so the post itself is refused and counted
  // as dropped.
  EXPECT_FALSE(notifier.post(makeNotice(L"ordinary"), false));
  EXPECT_EQ(notifier.status().dropped, 1u);
  // Another urgent message is accepted, but the last one in the queue, u31, makes way for it.
  EXPECT_TRUE(notifier.post(makeNotice(L"last urgent", L"", true), false));
  EXPECT_EQ(notifier.status().dropped, 2u);
  openGate();
  ASSERT_TRUE(notifier.waitIdle(5000));
  auto sent = callList();
  // "busy", u0 to u30 and "last urgent": 1 + 31 + 1 = 33 messages.
  ASSERT_EQ(sent.size(), 33u);
  EXPECT_EQ(messageText(sent[31].text), L"u30");
  EXPECT_EQ(messageText(sent[32].text), L"last urgent");
}

TEST_F(NotifierTest, AnOutageRetriesQuicklyThenBacksOffAndMarksKeptMessagesDelayed) {
  const std::size_t warningsBefore = logLinesWith(L"Telegram: a message could not be delivered (");
  const std::size_t backBefore = logLinesWith(L"Telegram can be reached again");
  // Three attempts 0, 2 and 7 seconds after the post, then one pass after 30 s, 2 min, then every 10 min.
  const std::uint64_t start = startOutage();
  ASSERT_EQ(callCount(), 3u);
  // The two quick retries wait 2 s and 5 s, which puts the attempts at 0, 2 and 7 s.
  EXPECT_EQ(pauseList(), (std::vector<std::uint32_t>{2000, 5000}));
  // waitIdle does not wait for kept messages.
  auto before = std::chrono::steady_clock::now();
  // Returns long before its 10 s are up, because a kept message may wait for hours and would
  // otherwise block the caller.
  EXPECT_FALSE(notifier.waitIdle(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // An ordinary post does not cut the back-off short: it is queued behind "first" and causes no
  // send of its own.
  ASSERT_TRUE(notifier.post(makeNotice(L"second"), false));
  // Each wait counts from the last attempt: 7 + 30 = 37 s, then + 120 = 157 s, + 600 = 757 s and +
  // 600 = 1357 s.
  const std::uint64_t passes[] = {start + 37000, start + 157000, start + 757000, start + 1357000};
  int pass = 1;
  for (std::uint64_t due : passes) {
    // One millisecond early nothing may happen. The 30 ms of real time give the worker many looks
    // at the clock, so a pass that starts too soon is caught.
    tick = due - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(changes.load(), pass);
    tick = due;
    ASSERT_TRUE(waitUntil([&] { return changes.load() == pass + 1; }));
    ++pass;
  }
  auto sent = callList();
  // Three quick attempts and one for each of the four passes. "second" is not tried, because a
  // pass ends at the first message that fails.
  ASSERT_EQ(sent.size(), 7u);
  const std::uint64_t expectedTicks[] = {start, start + 2000, start + 7000, passes[0], passes[1], passes[2], passes[3]};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].tick, expectedTicks[i]) << i;
    EXPECT_EQ(messageText(sent[i].text), L"first");
  }
  // From the first failed pass on the message goes out marked.
  EXPECT_EQ(sent[2].text.find(L" (delayed)"), std::wstring::npos);
  // The mark, with its leading space, is 10 characters long.
  EXPECT_EQ(sent[3].text.substr(sent[3].text.size() - 10), L" (delayed)");
  // The later passes make a single attempt each, so no quick retry pauses were added.
  EXPECT_EQ(pauseList().size(), 2u);
  EXPECT_EQ(notifier.status().failed, 0u);

  // Back again: both kept messages go out, delayed, one after the other.
  setFailAll(false);
  // The next pass is due 10 minutes after the last failed one.
  const std::uint64_t back = passes[3] + 600000;
  tick = back;
  // Five changes so far, one from the first pass and four from the back-off passes; the two
  // deliveries add one each.
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 7; }));
  EXPECT_TRUE(notifier.waitIdle(5000));
  sent = callList();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(messageText(sent[7].text), L"first");
  EXPECT_EQ(messageText(sent[8].text), L"second");
  EXPECT_EQ(sent[8].text.substr(sent[8].text.size() - 10), L" (delayed)");
  EXPECT_EQ(sent[8].tick, back);

  const Notifier::Status status = notifier.status();
  EXPECT_EQ(status.sent, 2u);
  EXPECT_EQ(status.failed, 0u);
  // A later success does not erase the last error from the status.
  EXPECT_NE(status.lastError.find(L"Telegram could not be reached: offline"), std::wstring::npos);
  // One warning for the outage, one line when it ended.
  EXPECT_EQ(logLinesWith(L"Telegram: a message could not be delivered (") - warningsBefore, 1u);
  // The same count with the longer text shows that the one warning carries the sender's reason.
  EXPECT_EQ(logLinesWith(L"Telegram: a message could not be delivered (Telegram could not be reached: offline") -
                warningsBefore,
            1u);
  EXPECT_EQ(logLinesWith(L"Telegram can be reached again: the messages that waited are being sent, marked as "
                         L"delayed.") -
                backBefore,
            1u);
}

TEST_F(NotifierTest, AnUrgentPostEndsTheBackOffWait) {
  startOutage();
  setFailAll(false);
  // The tick is not moved here, so only the urgent post can start a new pass.
  ASSERT_TRUE(notifier.post(makeNotice(L"closing", L"", true), false));
  // One change from the failed pass and one for each of the two deliveries.
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 3; }));
  auto sent = callList();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(messageText(sent[3].text), L"closing");
  EXPECT_EQ(messageText(sent[4].text), L"first");
  // Equal ticks prove that the urgent message went out without any wait in virtual time.
  EXPECT_EQ(sent[3].tick, sent[2].tick);
  // Only messages that waited through a failed pass are marked.
  EXPECT_EQ(sent[3].text.find(L" (delayed)"), std::wstring::npos);
  EXPECT_EQ(sent[4].text.substr(sent[4].text.size() - 10), L" (delayed)");
}

TEST_F(NotifierTest, KeptMessagesAreGivenUpADayAfterTheirPost) {
  const std::wstring line = L"Telegram: 2 message(s) could not be delivered for too long and were given up.";
  // Counted before the outage starts, because the log may hold the same line from another test.
  const std::size_t before = logLinesWith(line);
  const std::uint64_t start = startOutage();
  ASSERT_TRUE(notifier.post(makeNotice(L"second"), false));  // posted at start + 7 s
  // Both become delayed at the next pass.
  tick = start + 37000;
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 2; }));
  // One millisecond before "first" is a day old. The back-off wait is long over, so a pass runs
  // and fails, but neither message is given up yet.
  tick = start + 86'400'000 - 1;
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 3; }));
  EXPECT_EQ(notifier.status().failed, 0u);
  // Three quick attempts and one for each of the two later passes, all for "first".
  EXPECT_EQ(callCount(), 5u);
  // The clock jumps to the moment "second" turns a day old, when "first" has been over the limit
  // for 7 s. Both are given up together, so the log has a single line that counts two.
  tick = start + 7000 + 86'400'000;
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 4; }));
  EXPECT_EQ(notifier.status().failed, 2u);
  EXPECT_TRUE(notifier.waitIdle(5000));
  EXPECT_EQ(logLinesWith(line) - before, 1u);
  // The back-off is over: a new message goes at once.
  setFailAll(false);
  // The tick stays where it is, so delivery now shows that no back-off wait is left.
  ASSERT_TRUE(notifier.post(makeNotice(L"fresh"), false));
  ASSERT_TRUE(waitUntil([&] { return changes.load() == 5; }));
  EXPECT_EQ(callCount(), 6u);
  EXPECT_EQ(notifier.status().sent, 1u);
}

TEST_F(NotifierTest, RefusalsFailAtOnceAndRequestedWaitsAreHonoured) {
  notifier.configure(true, kToken, kChat, 0);
  // The true marks a final refusal: the message fails after one call, with no pause and no retry.
  setScript({{L"Telegram refused the message: Bad Request: chat not found (HTTP 400).", true, 0}});
  ASSERT_TRUE(notifier.post(makeNotice(L"a"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  Notifier::Status status = notifier.status();
  EXPECT_EQ(callCount(), 1u);
  EXPECT_EQ(status.failed, 1u);
  EXPECT_EQ(status.lastFailure, kStartFileTime);
  EXPECT_EQ(status.lastError, L"Telegram refused the message: Bad Request: chat not found (HTTP 400).");
  EXPECT_TRUE(pauseList().empty());

  // A 429 names the wait (capped at 30 s); the third attempt delivers.
  setScript({{L"Telegram refused the message (HTTP 429).", false, 5000},
             {L"Telegram refused the message (HTTP 429).", false, 90000}});
  ASSERT_TRUE(notifier.post(makeNotice(L"b"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  // The requested 5000 ms are used as they are, and 90000 ms are cut to 30000. With the script
  // used up, the third call succeeds.
  EXPECT_EQ(pauseList(), (std::vector<std::uint32_t>{5000, 30000}));
  EXPECT_EQ(notifier.status().sent, 1u);

  // A passing failure once, then the quick retry after 2 s delivers.
  setScript({{L"Telegram could not be reached: x", false, 0}});
  ASSERT_TRUE(notifier.post(makeNotice(L"c"), false));
  ASSERT_TRUE(notifier.waitIdle(5000));
  EXPECT_EQ(pauseList(), (std::vector<std::uint32_t>{5000, 30000, 2000}));
  EXPECT_EQ(notifier.status().sent, 2u);
  // One call for the refusal, three for "b" and two for "c".
  EXPECT_EQ(callCount(), 6u);
}

TEST_F(NotifierTest, SwitchingOffEmptiesTheQueueWithoutCounting) {
  notifier.configure(true, kToken, kChat, 0);
  closeGate();
  ASSERT_TRUE(notifier.post(makeNotice(L"busy"), false));
  ASSERT_TRUE(waitUntil([&] { return callCount() == 1; }));
  ASSERT_TRUE(notifier.post(makeNotice(L"waiting"), false));
  // Switched off while "busy" is still held in the sender, so only "waiting" is left in the queue
  // to be thrown away.
  notifier.configure(false, kToken, kChat, 0);
  // Must come before the gate opens, because the held call reads the failure mode only after that
  // and would otherwise succeed.
  setFailAll(true);
  openGate();
  ASSERT_TRUE(waitUntil([&] { return notifier.status().failed == 1; }));
  EXPECT_TRUE(notifier.waitIdle(5000));
  // The message in delivery failed for good after its attempts (switched off); the waiting one
  // was dropped silently.
  const Notifier::Status status = notifier.status();
  EXPECT_EQ(status.dropped, 0u);
  EXPECT_EQ(status.sent, 0u);
  // The three calls are the attempts for "busy". While switched off it is not kept for a later
  // pass but counted as failed.
  EXPECT_EQ(callCount(), 3u);
  for (const Call& call : callList()) EXPECT_EQ(messageText(call.text), L"busy");
}

// The token in an error text (a Bot API description can quote the request) reaches neither the
// status nor the log.
TEST_F(NotifierTest, TheBotTokenNeverReachesTheLogOrTheStatus) {
  startOutage();
  EXPECT_EQ(notifier.status().lastError.find(kToken), std::wstring::npos);
  // The place where the sender quoted the token now holds an ellipsis, while the rest of the error
  // text is kept.
  EXPECT_NE(notifier.status().lastError.find(L"offline \u2026"), std::wstring::npos);
  for (const LogLine& line : Log::instance().snapshot()) {
    // Searches for the secret part alone, so a token that was only partly removed is found too.
    EXPECT_EQ(line.text.find(L"AAH-secret_part"), std::wstring::npos) << toUtf8(line.text);
  }
}

TEST(NotifierStop, StopCutsTheWaitBetweenAttempts) {
  // Declared before the notifier, so it is still alive when the worker makes its last call.
  std::atomic<int> attempts{0};
  // No clock is passed, so the notifier waits in real time and stop has a real wait to interrupt.
  auto notifier = std::make_unique<Notifier>([&](const std::wstring&, const std::wstring&, const std::wstring&) {
    ++attempts;
    return SendResult{L"Telegram could not be reached: down", false, 0};
  });
  notifier->configure(true, kToken, kChat, 0);
  ASSERT_TRUE(notifier->post(makeNotice(L"a"), false));
  ASSERT_TRUE(waitUntil([&] { return attempts.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  notifier->stop();
  // The first retry would come after 2 s, so returning within 1.5 s shows that the wait was cut
  // and not sat through.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  EXPECT_EQ(attempts.load(), 1);
  // The message abandoned by the stop is counted as failed and does not vanish silently.
  EXPECT_EQ(notifier->status().failed, 1u);
  EXPECT_FALSE(notifier->isRunning());
  notifier.reset();
}

TEST(TelegramForms, BotTokens) {
  // A token is digits, one colon and a secret part of letters, digits, '-' or '_'. With 98 letters
  // the whole is 100 characters and passes; with 99 it is 101 and fails. Only ASCII counts, so
  // digits and letters of other scripts are refused, as are characters that would change the
  // request's path.
  const std::pair<std::wstring, bool> cases[] = {
      {L"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", true},
      {L"1:a", true},
      {L"42:a-b_c", true},
      {L"1:" + std::wstring(98, L'x'), true},
      {L"1:" + std::wstring(99, L'x'), false},
      {L"", false},
      {L":abc", false},
      {L"12a:abc", false},
      {L"123:", false},
      {L"123:abc:def", false},
      {L"123:ab c", false},
      {L"123:abc/../x", false},
      {L"123:abc?x", false},
      {L"123:abc\r\n", false},
      {L"123abc", false},
      {L"\u0661\u0662:abc", false},
      {L"123:\u00e9", false},
  };
  for (const auto& [token, valid] : cases) EXPECT_EQ(isValidBotToken(token), valid) << toUtf8(token);
}

TEST(TelegramForms, ChatIdsAndOffsets) {
  EXPECT_TRUE(isValidChatId(L"-1001234567890"));
  EXPECT_TRUE(isValidChatId(L"@my_channel"));
  // Blanks, and characters with a meaning of their own in a URL, make a chat id invalid.
  for (const wchar_t* bad : {L"", L"12 34", L"12\t34", L"a/b", L"a?b", L"a#b", L"a&b"}) {
    EXPECT_FALSE(isValidChatId(bad)) << toUtf8(bad);
  }
  // The bias is in minutes and is what must be added to local time to reach UTC, as Windows gives
  // it, so the sign turns round: -330 becomes +05:30 (5 * 60 + 30) and 210 becomes -03:30.
  const std::pair<long, std::wstring> offsets[] = {
      {-120, L"UTC+02:00"}, {0, L"UTC+00:00"}, {300, L"UTC-05:00"}, {-330, L"UTC+05:30"}, {-765, L"UTC+12:45"},
      {210, L"UTC-03:30"},
  };
  for (const auto& [bias, text] : offsets) EXPECT_EQ(utcOffsetText(bias), text) << bias;
}

}  // namespace
}  // namespace corvantis::telegram
