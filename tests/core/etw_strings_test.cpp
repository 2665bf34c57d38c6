/*
 * Checks how tdhStringProperty reads a string property of an event, with two fake functions in
 * place of the TDH calls. The test loads an answer into the shared fake, calls the function, then
 * compares the text and the number of calls made. The size is asked for first, and the value only
 * when that size can hold at least one character.
 */
#include "core/etw_strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace corvantis {
namespace {

// What the fake TDH answers for the one property it carries.
struct FakeProperty {
  std::wstring name;
  std::string bytes;      // the value as the event holds it
  ULONG reportedSize = 0;  // what the size call reports
  ULONG sizeResult = ERROR_SUCCESS;
  ULONG valueResult = ERROR_SUCCESS;
};
// Plain functions stand in for the TDH calls and can carry no state, so the answer and the
// counters are globals, set again for each case.
FakeProperty fake;
int sizeCalls = 0;
int valueCalls = 0;
bool descriptorsRight = true;

void checkDescriptor(ULONG contextCount, PTDH_CONTEXT context, ULONG count, PPROPERTY_DATA_DESCRIPTOR descriptor) {
  // Once false it stays false, so one check after all cases covers every call. An ArrayIndex of
  // ULONG_MAX asks for the property as a whole, not one array element.
  descriptorsRight = descriptorsRight && contextCount == 0 && context == nullptr && count == 1 &&
                     descriptor->ArrayIndex == ULONG_MAX && descriptor->Reserved == 0;
}

ULONG WINAPI fakeSize(PEVENT_RECORD, ULONG contextCount, PTDH_CONTEXT context, ULONG count,
                      PPROPERTY_DATA_DESCRIPTOR descriptor, ULONG* size) {
  ++sizeCalls;
  checkDescriptor(contextCount, context, count, descriptor);
  // TDH passes the name's address as an integer, so it is cast back before the comparison.
  if (reinterpret_cast<const wchar_t*>(descriptor->PropertyName) != fake.name) return ERROR_NOT_FOUND;
  *size = fake.reportedSize;
  return fake.sizeResult;
}

ULONG WINAPI fakeValue(PEVENT_RECORD, ULONG contextCount, PTDH_CONTEXT context, ULONG count,
                       PPROPERTY_DATA_DESCRIPTOR descriptor, ULONG bufferSize, PBYTE buffer) {
  ++valueCalls;
  checkDescriptor(contextCount, context, count, descriptor);
  if (fake.valueResult != ERROR_SUCCESS) return fake.valueResult;
  // Writes every byte it was told it may, as the real call does.
  std::memcpy(buffer, fake.bytes.data(), bufferSize < fake.bytes.size() ? bufferSize : fake.bytes.size());
  return ERROR_SUCCESS;
}

std::string wideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(TdhStringPropertyTest, TableOfAnswers) {
  // The explicit length of 10 keeps the two NULs: 8 characters of path plus 2, or 20 bytes in
  // UTF-16.
  const std::string imageName = wideBytes(std::wstring(L"C:\\a.exe\0\0", 10));
  struct Case {
    const char* name;
    FakeProperty property;
    const wchar_t* asked;
    std::wstring expected;
    // 0 where the size answer alone must end the read, 1 where the value call is reached.
    int expectedValueCalls;
  };
  const Case cases[] = {
      {"value with trailing NULs", {L"ImageName", imageName, 20}, L"ImageName", L"C:\\a.exe", 1},
      {"value without NUL", {L"FilePath", wideBytes(L"C:\\f"), 8}, L"FilePath", L"C:\\f", 1},
      {"size 0", {L"ImageName", "", 0}, L"ImageName", L"", 0},
      {"size 1", {L"ImageName", "A", 1}, L"ImageName", L"", 0},
      {"property not carried", {L"ImageName", imageName, 20}, L"FilePath", L"", 0},
      {"size call fails", {L"ImageName", imageName, 20, ERROR_INSUFFICIENT_BUFFER}, L"ImageName", L"", 0},
      {"value call fails", {L"ImageName", imageName, 20, ERROR_SUCCESS, ERROR_EVT_INVALID_EVENT_DATA}, L"ImageName",
       L"", 1},
      // An odd size: the half character at the end is dropped, and the buffer takes all five bytes.
      {"odd size", {L"ImageName", std::string("A\0B\0C", 5), 5}, L"ImageName", L"AB", 1},
  };
  const TdhFunctions tdh{&fakeSize, &fakeValue};
  EVENT_RECORD record{};
  for (const Case& c : cases) {
    fake = c.property;
    sizeCalls = valueCalls = 0;
    EXPECT_EQ(tdhStringProperty(tdh, &record, c.asked), c.expected) << c.name;
    EXPECT_EQ(sizeCalls, 1) << c.name;
    EXPECT_EQ(valueCalls, c.expectedValueCalls) << c.name;
  }
  EXPECT_TRUE(descriptorsRight);
}

}  // namespace
}  // namespace corvantis
