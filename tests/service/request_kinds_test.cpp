#include "service/request_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

// The table's static checks, called on made-up entries: an entry the service could not apply as it
// stands is named with what is wrong with it, so it does not compile in kRequestKinds.
TEST(RequestKinds, AnEntryThatCostsNothingOrHasAnUnboundedFieldIsAFault) {
  using namespace request_fields;
  const RequestField bounded[] = {u64(L"row"), text(L"path", 260), optionalPassword()};
  const RequestField unboundedText[] = {text(L"path", 0)};
  const RequestField unboundedList[] = {textList(L"paths", 10, 260, 0)};
  const RequestField unboundedIds[] = {ids(L"rows", 0)};
  const RequestField optionalFirst[] = {optionalPassword(), u64(L"row")};
  const RequestField noChoice[] = {RequestField{FieldType::U8, L"list"}};
  struct Case {
    const char* name;
    std::uint32_t cost;
    std::uint32_t bytesPerUnit;
    std::vector<RequestField> fields;
    const char* fault;  // null: none
  };
  const Case cases[] = {
      {"sound", 1, 16384, {std::begin(bounded), std::end(bounded)}, nullptr},
      {"no fields", 1, 16384, {}, nullptr},
      {"cost 0", 0, 16384, {std::begin(bounded), std::end(bounded)}, "the kind costs nothing of the request budget"},
      {"bytes a unit 0", 4, 0, {}, "a unit of the kind's cost is worth no bytes"},
      {"a text without its length", 1, 16384, {std::begin(unboundedText), std::end(unboundedText)},
       "a text has no longest length"},
      {"a list without its total", 1, 16384, {std::begin(unboundedList), std::end(unboundedList)},
       "a list has no most items, longest item or longest total"},
      {"ids without their count", 1, 16384, {std::begin(unboundedIds), std::end(unboundedIds)},
       "a list of ids has no most items"},
      {"an optional field first", 1, 16384, {std::begin(optionalFirst), std::end(optionalFirst)},
       "an optional field is followed by one that is not"},
      {"a u8 without its last value", 1, 16384, {std::begin(noChoice), std::end(noChoice)},
       "a u8 has no largest value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestKind entry{proto::Request::Status, "MadeUp", SenderRule::Anyone, GuardReach::All, RecordRule::No,
                            UserLimit::None, LoopUse::No, c.cost, c.bytesPerUnit, c.fields.data(), c.fields.size()};
    const char* fault = requestKindFault(entry);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr) << fault;
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
    }
  }
  // The table itself: every entry passes (the static check says the same at compile time).
  for (const RequestKind& entry : kRequestKinds) EXPECT_EQ(requestKindFault(entry), nullptr) << entry.name;
}

}  // namespace
}  // namespace corvantis
