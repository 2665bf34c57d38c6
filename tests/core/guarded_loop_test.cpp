/*
 * Checks that runLoopGuarded logs a round that throws and enters the loop again while its second
 * function answers true, with the process log as the witness.
 */
#include "core/guarded_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/log.h"

namespace corvantis {
namespace {

std::size_t linesWith(const std::wstring& text, std::uint64_t since) {
  std::uint64_t first = 0, next = 0;
  std::size_t found = 0;
  for (const LogLine& line : Log::instance().linesSince(since, first, next)) {
    if (line.text.find(text) != std::wstring::npos && line.level == Level::Warning) ++found;
  }
  return found;
}

// Taken before a test acts, so that lines logged earlier are not counted.
std::uint64_t logEnd() {
  std::uint64_t first = 0, next = 0;
  Log::instance().linesSince(0, first, next);
  return next;
}

TEST(GuardedLoop, AFailedRoundIsLoggedAndTheLoopEnteredAgain) {
  const std::uint64_t since = logEnd();
  int entries = 0;
  runLoopGuarded(
      L"The test loop",
      [&] {
        if (++entries < 3) throw std::runtime_error("bad round");
      },
      [] { return true; });
  // Rounds 1 and 2 throw and log one warning each; round 3 returns normally, which ends the loop.
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(linesWith(L"The test loop failed: bad round", since), 2u);
}

TEST(GuardedLoop, AStoppedLoopIsNotEnteredAgain) {
  int entries = 0;
  runLoopGuarded(
      L"The stopped loop", [&] {
        ++entries;
        throw 7;  // not even an exception type
      },
      [] { return false; });
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace corvantis
