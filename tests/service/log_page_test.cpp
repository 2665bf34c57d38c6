// The log lines request copies one page of the ring, not everything from the asked number on. The
// bytes allocated on the test's thread while a reply is built show how much was copied.
#include <gtest/gtest.h>

#include <string>

#include "service/request_dispatch.h"
#include "support/counted_allocations.h"

namespace corvantis {
namespace {

TEST(LogLinesPage, CopiesOnlyThePageOfAFullRing) {
  Log log;
  constexpr std::size_t kUnits = 1000;
  {
    ScopedLogSession machine(kLogMachineWide);
    for (std::size_t i = 0; i < Log::kRingLines; ++i) {
      log.write(Level::Info, std::to_wstring(i) + L" " + std::wstring(kUnits, L'x'));
    }
  }
  const pipe::ClientInfo admin{1, 1, L"S-1-5-32-544", true, true};
  const std::size_t lineBytes = (kUnits + 8) * sizeof(wchar_t);
  struct Case {
    const char* name;
    std::uint64_t wanted;
    std::size_t lines;
  };
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  log.linesSince(~0ull, first, next);
  const Case cases[] = {
      {"from the start of the ring", 0, kLogLinesPerReply},
      {"from the middle", first + 2000, kLogLinesPerReply},
      {"the last lines", next - 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::LogLines reply;
    const std::size_t bytes = test::allocatedBy([&] { reply = collectLogLines(log, c.wanted, admin); }).bytes;
    ASSERT_EQ(reply.lines.size(), c.lines);
    const std::uint64_t from = std::max(c.wanted, first);
    EXPECT_EQ(reply.lines.front().text.substr(0, reply.lines.front().text.find(L' ')),
              std::to_wstring(from - first));
    EXPECT_EQ(reply.nextSeq, from + c.lines);
    // The page itself and little more: never the lines behind it.
    EXPECT_LT(bytes, 2 * c.lines * lineBytes + 65536) << bytes << " bytes for " << c.lines << " lines";
  }
}

}  // namespace
}  // namespace corvantis
