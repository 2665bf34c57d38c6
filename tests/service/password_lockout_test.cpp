/*
 * Tests the limit on wrong passwords: when a user, or everyone together, is locked out, for how
 * long, and that the password text is wiped on each way out. The fixture stands in for the service
 * by filling the hooks of PasswordChecks with its own clock, verifier, switches and lock report.
 * Most tests go through checkPassword or requirePassword; those about the arithmetic of the locks
 * call the guard's fail and remaining directly. Time moves only when a test changes the tick, so
 * lock lengths can be compared exactly.
 */
#include "service/password_lockout.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "core/log.h"

namespace corvantis {
namespace {

constexpr wchar_t kUserA[] = L"S-1-5-21-1-2-3-1001";
constexpr wchar_t kUserB[] = L"S-1-5-21-1-2-3-1002";

// The service side of the check: a clock the test moves, a known right password, the switches and
// a record of what was verified and reported.
class Lockout : public ::testing::Test {
 protected:
  // The hooks capture the fixture and read its members at each call, so a test can change now_,
  // watchdog_ or switches_ between attempts, or replace a single hook.
  void SetUp() override {
    checks_.watchdogOn = [this] { return watchdog_; };
    checks_.secureSwitches = [this] { return switches_; };
    checks_.verifyPassword = [this](const std::wstring& password) {
      // Counted so that a test can tell a refusal without verification from a verified wrong
      // password.
      ++verifications_;
      return password == L"right";
    };
    checks_.tickCount = [this] { return now_; };
    checks_.lockedOut = [this](const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) {
      locks_.push_back({client.pid, ms, everyone});
      // The real logging function runs too, so the tests can compare the text of the log lines
      // with the recorded lock.
      logLockout(client, ms, everyone);
    };
  }

  // The check takes the password by reference and empties it, so it gets a copy and the caller's
  // text can be used again. An empty reply means the password was accepted.
  std::wstring attempt(const pipe::ClientInfo& client, const std::wstring& text, const std::wstring& what = L"stop monitoring") {
    std::wstring password = text;
    std::wstring reply = checkPassword(guard_, checks_, client, password, what);
    EXPECT_TRUE(password.empty()) << "the password is wiped";
    return reply;
  }

  // Looks for a whole line in the log shared by the process, where lines of earlier tests may
  // still stand; a pid of the test's own in the text keeps its line apart from theirs.
  bool logHas(const std::wstring& text) {
    for (const LogLine& line : Log::instance().snapshot())
      if (line.text == text) return true;
    return false;
  }

  struct Lock {
    std::uint32_t pid;
    std::uint64_t ms;
    bool everyone;
  };

  // Each test gets a new fixture and with it an empty guard, so no failures carry over from one
  // test to the next.
  PasswordGuard guard_;
  PasswordChecks checks_;
  bool watchdog_ = true;
  service::ProtectFlags switches_{true, true, true};
  std::uint64_t now_ = 1000000;
  int verifications_ = 0;
  std::vector<Lock> locks_;
};

// Eight wrong passwords in all bring no lock, because the right one after the fourth clears the
// count. The ninth is the fifth since then and locks.
TEST_F(Lockout, RightPasswordForgetsEarlierFailures) {
  pipe::ClientInfo client{100, 1, kUserA};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(client, L"wrong"), L"Wrong password.");
  EXPECT_EQ(attempt(client, L"right"), L"");
  EXPECT_TRUE(logHas(L"Watchdog: password given to stop monitoring (pid 100, session 1)."));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(client, L"wrong"), L"Wrong password.");
  EXPECT_TRUE(locks_.empty()) << "counting began again at 1";
  EXPECT_EQ(attempt(client, L"wrong"), L"Wrong password.");
  ASSERT_EQ(locks_.size(), 1u);
}

TEST_F(Lockout, FifthWrongPasswordLocksForAMinute) {
  pipe::ClientInfo client{200, 2, kUserA};
  // The attempt that sets off the lock still gets the ordinary reply; only the next one hears of
  // the lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(client, L"wrong", L"quit the window"), L"Wrong password.");
  ASSERT_EQ(locks_.size(), 1u);
  EXPECT_EQ(locks_[0].ms, 60000u);
  EXPECT_FALSE(locks_[0].everyone);
  EXPECT_TRUE(logHas(L"Watchdog: wrong password to quit the window (pid 200, session 2)."));
  EXPECT_TRUE(logHas(L"Watchdog: too many wrong passwords from pid 200 (session 2); its passwords are not checked "
                     L"for 60 seconds."));

  int verified = verifications_;
  // One millisecond later 59999 ms are left, which is rounded up to the 60 seconds in the reply.
  now_ += 1;
  EXPECT_EQ(attempt(client, L"right"),
            L"Too many wrong passwords. Try again in 60 seconds, or turn the watchdog off as an administrator "
            L"(Corvantis.exe --watchdog off).");
  EXPECT_EQ(verifications_, verified) << "a locked client costs no verification";
  // Exactly 60000 ms after the fifth failure: the lock no longer holds at its end tick.
  now_ += 59999;
  EXPECT_EQ(attempt(client, L"right"), L"") << "the lock has ended";
}

TEST_F(Lockout, NewProcessesOfOneUserShareTheCount) {
  // Each wrong password comes from a fresh process of the same user in the same session.
  for (std::uint32_t pid = 300; pid < 305; ++pid) attempt({pid, 1, kUserA}, L"wrong");
  // The count belongs to the user's SID and session, not to the pid, so the fifth process, 304, is
  // the one reported.
  ASSERT_EQ(locks_.size(), 1u);
  EXPECT_EQ(locks_[0].pid, 304u);
  EXPECT_NE(attempt({399, 1, kUserA}, L"right"), L"") << "yet another process of that user is locked too";
  EXPECT_EQ(attempt({399, 1, L"s-1-5-21-1-2-3-1001"}, L"x").find(L"Too many"), 0u) << "SIDs compare without case";
  EXPECT_EQ(attempt({400, 1, kUserB}, L"right"), L"") << "another user is not locked";
  EXPECT_EQ(attempt({401, 2, kUserA}, L"right"), L"") << "the same user in another session is not locked";
}

// Each lock doubles the one before up to an hour: after 1920 seconds the next would be 3840 and is
// cut to 3600. A lock that has ended leaves its step in place, but five new failures are needed
// for the next.
TEST_F(Lockout, LocksGrowAndEndAtAnHour) {
  const std::uint64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  pipe::ClientInfo client{500, 1, kUserA};
  for (std::uint64_t seconds : expected) {
    for (int i = 0; i < 5; ++i) {
      bool everyone = false;
      // The clock stands still during the five failures, so the lock starts at now_ and remaining
      // gives its full length.
      std::uint64_t lock = guard_.fail(client.userSid, client.session, now_, everyone);
      EXPECT_EQ(lock, i == 4 ? seconds * 1000 : 0u);
      EXPECT_FALSE(everyone);
    }
    EXPECT_EQ(guard_.remaining(client.userSid, client.session, now_), seconds * 1000);
    // Past the lock and the all-clients window, but well inside the two hours that keep the entry.
    now_ += seconds * 1000 + PasswordGuard::kWindowMs;
    EXPECT_EQ(guard_.remaining(client.userSid, client.session, now_), 0u);
  }
}

TEST_F(Lockout, QuietEntryIsForgottenAfterTwoHours) {
  pipe::ClientInfo client{600, 1, kUserA};
  for (int i = 0; i < 5; ++i) attempt(client, L"wrong");
  ASSERT_EQ(locks_.size(), 1u);
  // The first lock ended long before this; what has to be gone is the step of the doubling, or the
  // second lock would be 120000 ms.
  now_ += PasswordGuard::kForgetAfterMs + 1;
  for (int i = 0; i < 5; ++i) attempt(client, L"wrong");
  ASSERT_EQ(locks_.size(), 2u);
  EXPECT_EQ(locks_[1].ms, 60000u) << "the doubling starts again";
}

TEST_F(Lockout, ThirtyFailuresLockEveryClient) {
  // Ten users, three wrong passwords each, within ten minutes: nobody reaches a lock of their own.
  for (int i = 0; i < 30; ++i) {
    // Integer division gives three attempts in a row the same user: 0 to 2 make 2000, and 27 to 29
    // make 2009.
    std::wstring user = L"S-1-5-21-9-9-9-" + std::to_wstring(2000 + i / 3);
    attempt({static_cast<std::uint32_t>(700 + i), 1, user}, L"wrong");
    now_ += 1000;
  }
  ASSERT_EQ(locks_.size(), 1u);
  EXPECT_TRUE(locks_[0].everyone);
  // The lock ends when the first of the thirty failures leaves the window. That one is 29 seconds
  // old at the thirtieth, so 600 - 29 = 571 seconds remain; the loop's last step then makes it 570
  // for the next attempt.
  EXPECT_EQ(locks_[0].ms, PasswordGuard::kWindowMs - 29000);
  EXPECT_TRUE(logHas(L"Watchdog: too many wrong passwords from all programs together; nobody's password is "
                     L"checked for 571 seconds."));

  // Every client is held, the program's own windows included.
  int verified = verifications_;
  EXPECT_EQ(attempt({900, 1, kUserB}, L"right").find(L"Too many wrong passwords. Try again in 570 seconds"), 0u);
  EXPECT_EQ(verifications_, verified);
  now_ += PasswordGuard::kWindowMs;
  EXPECT_EQ(attempt({900, 1, kUserB}, L"right"), L"") << "the oldest failures aged out";
}

TEST_F(Lockout, SwitchesDecideWhetherAPasswordIsNeeded) {
  struct Case {
    const char* name;
    bool watchdog;
    bool menu;
    bool window;
    PasswordRule rule;
    bool checked;
  };
  const Case cases[] = {
      {"watchdog off", false, true, true, PasswordRule::Either, false},
      {"menu rule, menu on", true, true, false, PasswordRule::Menu, true},
      {"menu rule, only window on", true, false, true, PasswordRule::Menu, false},
      {"window rule, window on", true, false, true, PasswordRule::Window, true},
      {"window rule, only menu on", true, true, false, PasswordRule::Window, false},
      {"either, menu on", true, true, false, PasswordRule::Either, true},
      {"either, window on", true, false, true, PasswordRule::Either, true},
      {"either, both off", true, false, false, PasswordRule::Either, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watchdog_ = c.watchdog;
    switches_ = {true, c.menu, c.window};
    // Both texts are wrong. Where a password is needed, the empty one is verified and counted like
    // any other; where none is needed, neither is looked at, but both are still wiped.
    for (const std::wstring& text : {std::wstring(L""), std::wstring(L"a wrong password that is long enough")}) {
      std::wstring password = text;
      int verified = verifications_;
      std::wstring reply = requirePassword(guard_, checks_, {1, 1, kUserA}, password, L"change the rules", c.rule);
      EXPECT_TRUE(password.empty());
      EXPECT_EQ(verifications_ - verified, c.checked ? 1 : 0);
      EXPECT_EQ(reply, c.checked ? L"Wrong password." : L"");
    }
    // The four checked cases make eight failures for one user. Without clearing the count the
    // fifth would lock, and later cases would get the lock's reply instead of the expected one.
    guard_.forget(kUserA, 1);
  }
}

TEST_F(Lockout, PasswordBufferIsOverwrittenOnEveryPath) {
  const std::wstring secret = L"a password far longer than any small-string buffer";
  auto wipedInPlace = [&](auto call) {
    std::wstring password = secret;
    // The pointer is taken before the call and read after it, so the wipe must overwrite this
    // buffer and empty the string without giving the memory up. Checking the string alone would
    // show only that its length is zero.
    const wchar_t* buffer = password.data();
    std::size_t length = password.size();
    call(password);
    EXPECT_TRUE(password.empty());
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(buffer[i], L'\0') << "character " << i;
  };
  pipe::ClientInfo client{800, 1, kUserA};
  wipedInPlace([&](std::wstring& p) { checkPassword(guard_, checks_, client, p, L"x"); });  // wrong
  watchdog_ = false;
  wipedInPlace([&](std::wstring& p) { requirePassword(guard_, checks_, client, p, L"x", PasswordRule::Menu); });
  watchdog_ = true;
  // The first call above counted one failure and the one with the watchdog off none, so four more
  // make five and the next call meets the lock.
  for (int i = 0; i < 4; ++i) attempt(client, L"wrong");
  wipedInPlace([&](std::wstring& p) { checkPassword(guard_, checks_, client, p, L"x"); });  // locked
  checks_.verifyPassword = [](const std::wstring&) -> bool { throw std::runtime_error("verification failed"); };
  wipedInPlace([&](std::wstring& p) {
    // Uses the other user because the first is locked and would be refused before the verifier
    // could throw.
    EXPECT_THROW(checkPassword(guard_, checks_, {801, 1, kUserB}, p, L"x"), std::runtime_error);
  });
}

// Six users with five failures each make exactly thirty, all at one tick. Whichever order the
// threads run in, the thirtieth is also some user's fifth, so there are six locks and not seven.
TEST(PasswordGuardThreads, ConcurrentFailuresAreAllCounted) {
  PasswordGuard guard;
  std::atomic<int> locks{0};
  std::atomic<int> everyoneLocks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::wstring user = L"S-1-5-21-7-7-7-" + std::to_wstring(3000 + t);
      for (int i = 0; i < 5; ++i) {
        bool everyone = false;
        if (guard.fail(user, 1, 5000000, everyone) > 0) ++locks;
        if (everyone) ++everyoneLocks;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(locks.load(), 6) << "each user's fifth failure locks it";
  EXPECT_EQ(everyoneLocks.load(), 1) << "the thirtieth failure locks everyone, once";
  // A user without any failure is held for the full window, since all thirty failures share the
  // tick that is asked about.
  EXPECT_EQ(guard.remaining(L"S-1-5-21-7-7-7-9999", 1, 5000000), PasswordGuard::kWindowMs);
}

TEST_F(Lockout, ParallelGuessesOfOneUserAreCheckedOneAtATime) {
  // Each check takes a while (as the key derivation does); sixteen guesses arrive together.
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> checked{0};
  // A fixed tick puts all the guesses at one moment, so no lock can run out while the threads
  // work.
  checks_.tickCount = [] { return std::uint64_t{5000000}; };
  checks_.verifyPassword = [&](const std::wstring&) {
    const int now = ++inside;
    int seen = mostInside.load();
    // Raises the maximum to now unless another thread already stored a larger one. A failed
    // exchange loads the current value into seen, so the loop ends once now is no longer larger.
    while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
    }
    ++checked;
    Sleep(30);
    --inside;
    return false;
  };
  // The fixture's hook appends to a plain vector, which several threads must not do at once; the
  // check has to work without this hook.
  checks_.lockedOut = nullptr;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing is moved.
  std::vector<std::wstring> replies(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) Sleep(0);
      std::wstring password = L"guess" + std::to_wstring(i);
      // Every guess from its own process and session of the same user.
      replies[i] = checkPassword(guard_, checks_, {static_cast<std::uint32_t>(1000 + i), static_cast<std::uint32_t>(i % 3), kUserA},
                                 password, L"stop monitoring");
    });
  }
  go = 1;
  for (std::thread& thread : threads) thread.join();
  // The guesses come from three sessions, so this holds per user and not per user and session.
  EXPECT_EQ(mostInside.load(), 1) << "never two checks of one user at once";
  int wrong = 0;
  for (const std::wstring& reply : replies) {
    if (reply == L"Wrong password.") ++wrong;
    else EXPECT_TRUE(reply == kCheckRunningText || reply.find(L"Too many") == 0) << std::string(reply.begin(), reply.end());
  }
  EXPECT_EQ(wrong, checked.load()) << "every check that ran was counted";
  // Failures are counted per session, and five lock one: three sessions allow 15 checks. Session 0
  // gets six of the sixteen guesses, so at least one is refused.
  EXPECT_LE(checked.load(), 15);
}

TEST_F(Lockout, FailuresCountedOutOfTickOrderStillLock) {
  // Five failures whose checks finished in the reverse order of their ticks.
  bool everyone = false;
  std::uint64_t lock = 0;
  for (std::uint64_t tick : {5000u, 4000u, 3000u, 2000u, 1000u}) {
    lock = guard_.fail(kUserA, 1, now_ + tick, everyone);
  }
  // The lock runs from the tick of the failure counted last, 1000, and ends at 61000. Asked at
  // 5000, 56000 ms are left.
  EXPECT_EQ(lock, PasswordGuard::kFirstLockMs);
  EXPECT_EQ(guard_.remaining(kUserA, 1, now_ + 5000), PasswordGuard::kFirstLockMs - 4000);

  // Thirty failures of all clients, the oldest tick counted last: everyone stays locked for the
  // rest of the window, never for a wrapped-around length.
  PasswordGuard all;
  // Thirty different users, so nobody has a lock of their own. The window is measured from the
  // oldest tick, here the last to arrive: at 29000 there are 571000 ms left.
  for (int i = 29; i >= 0; --i) {
    all.fail(L"S-1-5-21-4-4-4-" + std::to_wstring(i), 1, now_ + static_cast<std::uint64_t>(i) * 1000, everyone);
  }
  EXPECT_TRUE(everyone);
  EXPECT_EQ(all.remaining(kUserB, 1, now_ + 29000), PasswordGuard::kWindowMs - 29000);
}

// This text is short enough to lie inside the string object itself, unlike the long password in
// the test of every path. An empty string must be accepted too.
TEST(WipeString, ZerosAndEmpties) {
  std::wstring text = L"short";
  const wchar_t* buffer = text.data();
  wipeString(text);
  EXPECT_TRUE(text.empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], L'\0');
  std::wstring empty;
  wipeString(empty);
  EXPECT_TRUE(empty.empty());
}

// Rounding up means that a client waiting the number of seconds it was told does not come back
// before the lock has ended.
TEST(LockSeconds, RoundsUp) {
  EXPECT_EQ(lockSeconds(0), 0u);
  EXPECT_EQ(lockSeconds(1), 1u);
  EXPECT_EQ(lockSeconds(1000), 1u);
  EXPECT_EQ(lockSeconds(1001), 2u);
  EXPECT_EQ(lockSeconds(59999), 60u);
}

}  // namespace
}  // namespace corvantis
