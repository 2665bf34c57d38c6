/*
 * Checks the owning wrapper for Windows handles: closing, what counts as empty, and moving.
 */
#include "core/handle.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

TEST(HandleTest, ClosingKeepsTheLastError) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  // Set just before the close, so a caller can still read why an earlier call failed.
  SetLastError(ERROR_FILE_NOT_FOUND);
  event.reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(event.valid());
}

TEST(HandleTest, InvalidHandleValueCountsAsEmpty) {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null as CreateEventW does.
  Handle file(CreateFileW(L"C:\\no\\such\\folder\\file.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(file.valid());
}

TEST(HandleTest, MoveTransfersOwnership) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = a.get();
  Handle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(SetEvent(b.get()));
}

}  // namespace
}  // namespace corvantis
