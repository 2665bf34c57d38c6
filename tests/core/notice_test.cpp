/*
 * Checks the value behaviour of Notice: what the constructor sets, how added fields are kept, and
 * what a move or a copy leaves on each side. One sample with two fields and the urgent mark feeds
 * the field, move and copy tests, and two shared checkers compare a notice with that sample or
 * with the emptied state.
 */
#include "core/notice.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

namespace corvantis {
namespace {

Notice sample() {
  Notice notice(L"Processes", 2, L"tool.exe was suspended: Unsigned.", L"Open Corvantis.", L"held:abc");
  notice.addField(L"Program", L"tool.exe");
  notice.addField(L"PID", L"");
  notice.urgent = true;
  return notice;
}

TEST(NoticeTest, AFreshNoticeHasNoFieldsAndIsNotUrgent) {
  Notice notice(L"Backup", 1, L"The automatic backup failed: disk full", L"", L"backup:failed");
  EXPECT_EQ(notice.topic, L"Backup");
  EXPECT_EQ(notice.level, 1);
  EXPECT_EQ(notice.text, L"The automatic backup failed: disk full");
  EXPECT_TRUE(notice.hint.empty());
  EXPECT_EQ(notice.key, L"backup:failed");
  EXPECT_TRUE(notice.fields.empty());
  EXPECT_FALSE(notice.urgent);
}

TEST(NoticeTest, FieldsKeepTheirOrderAndEmptyValues) {
  Notice notice = sample();
  ASSERT_EQ(notice.fields.size(), 2u);
  EXPECT_EQ(notice.fields[0].label, L"Program");
  EXPECT_EQ(notice.fields[0].value, L"tool.exe");
  EXPECT_EQ(notice.fields[1].label, L"PID");
  EXPECT_TRUE(notice.fields[1].value.empty());
}

// Covers the strings and the fields alone, because the caller checks level and urgent, which keep
// their values in the source.
void expectSpent(const Notice& moved) {
  EXPECT_TRUE(moved.topic.empty());
  EXPECT_TRUE(moved.text.empty());
  EXPECT_TRUE(moved.hint.empty());
  EXPECT_TRUE(moved.key.empty());
  EXPECT_TRUE(moved.fields.empty());
}

// Repeats the literals of sample(), so the two must change together; fields are checked by number,
// not by content.
void expectSample(const Notice& notice) {
  EXPECT_EQ(notice.topic, L"Processes");
  EXPECT_EQ(notice.level, 2);
  EXPECT_EQ(notice.text, L"tool.exe was suspended: Unsigned.");
  EXPECT_EQ(notice.hint, L"Open Corvantis.");
  EXPECT_EQ(notice.key, L"held:abc");
  EXPECT_EQ(notice.fields.size(), 2u);
  EXPECT_TRUE(notice.urgent);
}

TEST(NoticeTest, MovingIntoAQueueLeavesTheSourceEmpty) {
  Notice notice = sample();
  std::deque<Notice> queue;
  queue.push_back(std::move(notice));
  expectSpent(notice);
  EXPECT_EQ(notice.level, 2) << "level and urgent are copied";
  EXPECT_TRUE(notice.urgent);
  expectSample(queue.front());

  // Starts with other values, so the assignment has to replace them: level goes from 0 to 2,
  // urgent from false to true.
  Notice assigned(L"Startup", 0, L"x", L"y", L"z");
  assigned = std::move(queue.front());
  expectSpent(queue.front());
  expectSample(assigned);
}

TEST(NoticeTest, CopiesAreIndependent) {
  Notice original = sample();
  Notice copy = original;
  copy.fields[0].value = L"other.exe";
  copy.text += L" More.";
  expectSample(original);
  // expectSample would miss a changed field value, so it is compared here.
  EXPECT_EQ(original.fields[0].value, L"tool.exe");
}

}  // namespace
}  // namespace corvantis
