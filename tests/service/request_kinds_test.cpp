#include "service/request_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace corvantis {
namespace {

// A number read off the wire finds the entry of its own kind, and a number that is no kind finds
// none, so the dispatcher answers it as unknown.
TEST(RequestKinds, EveryNumberFindsItsOwnEntryAndNoOtherNumberOne) {
  std::set<std::string> names;
  for (const RequestKind& entry : kRequestKinds) {
    const auto number = static_cast<std::uint32_t>(entry.kind);
    ASSERT_EQ(requestKind(number), &entry) << entry.name;
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
  const auto last = static_cast<std::uint32_t>(kRequestKinds.back().kind);
  for (const std::uint32_t number : {0u, last + 1, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(requestKind(number), nullptr) << number;
  }
  EXPECT_STREQ(requestKind(42)->name, "BackupNote");
  EXPECT_EQ(requestKind(43)->kind, proto::Request::DeleteBackups);
}

}  // namespace
}  // namespace corvantis
