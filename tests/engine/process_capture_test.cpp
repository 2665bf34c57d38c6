/*
 * Checks how kernel process events become ProcessEvents, first on bare fields, then on synthetic
 * records, then on the system's real tracing. processEventFromKernel gets hand-made
 * KernelProcessFields; readKernelProcessFields gets an EVENT_RECORD whose properties are served by
 * fakeSize and fakeValue. Those two are plain function pointers and reach their data through the
 * global fake, which must be set before a read. The ProcessCapture tests accept whatever the
 * machine allows: a start may work or fail with a known text, and session checks are left out
 * where queries tell nothing. The last tests cover the once-only failure log and the period timer.
 */
#include "engine/process_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Fixed, so that expected latencies are exact. A FILETIME counts units of 100 ns, so 10000 of them
// make one millisecond.
constexpr std::uint64_t kNow = 133500000000000000ULL;  // a FILETIME in 2024
const GUID kOtherProvider = {0x3d6fa8d0, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};

// A complete start that passes every check of the mapping; the table below spoils one thing at a
// time, so a wrong result points at that field.
KernelProcessFields startFields() {
  KernelProcessFields fields;
  fields.kernelProcess = true;
  fields.eventId = 1;
  fields.userDataLength = 64;
  fields.pid = 4242;
  fields.createTimeRead = true;
  fields.createTime = kNow - 35000;  // 3.5 ms before now
  fields.parentPid = 777;
  fields.image = L"C:\\Tools\\probe.exe";
  return fields;
}

// Keeps the parent and image of the start on purpose: the mapping itself has to leave them out of
// a stop.
KernelProcessFields stopFields() {
  KernelProcessFields fields = startFields();
  fields.eventId = 2;
  return fields;
}

// The handling of one kernel event, by its fields alone.
TEST(ProcessCaptureMappingTest, MapsStartsAndStops) {
  // The fields after delivered are compared only when an event is expected. A latencyMs of -1
  // stands for no latency.
  struct Case {
    const char* name;
    KernelProcessFields fields;
    bool delivered;
    bool started;
    std::uint32_t parentPid;
    std::uint64_t createTime;
    const wchar_t* image;
    double latencyMs;
  };
  // Takes the fields by value, so a change stays in its own row and the base event is untouched.
  auto with = [](KernelProcessFields fields, auto change) {
    change(fields);
    return fields;
  };
  // The rows sit on the limits. A creation time of kNow - 35000 gives 3.5 ms, while kNow and kNow
  // + 1 give none; an unsigned difference would wrap for the latter. A creation time that was read
  // as 0 still delivers a start, but one that could not be read drops it, whereas a stop is
  // delivered with 0. Three bytes of user data cannot hold the 32-bit pid, four can.
  const Case cases[] = {
      {"start", startFields(), true, true, 777, kNow - 35000, L"C:\\Tools\\probe.exe", 3.5},
      {"start created now has no latency", with(startFields(), [](auto& f) { f.createTime = kNow; }), true, true, 777,
       kNow, L"C:\\Tools\\probe.exe", -1},
      {"start created after now has no latency", with(startFields(), [](auto& f) { f.createTime = kNow + 1; }), true,
       true, 777, kNow + 1, L"C:\\Tools\\probe.exe", -1},
      {"start with a zero creation time has no latency", with(startFields(), [](auto& f) { f.createTime = 0; }), true,
       true, 777, 0, L"C:\\Tools\\probe.exe", -1},
      {"start without a readable creation time is dropped",
       with(startFields(), [](auto& f) { f.createTimeRead = false; }), false, false, 0, 0, L"", -1},
      {"start without image or parent", with(startFields(), [](auto& f) { f.image.clear(); f.parentPid = 0; }), true,
       true, 0, kNow - 35000, L"", 3.5},
      {"stop carries no parent, image or latency", stopFields(), true, false, 0, kNow - 35000, L"", -1},
      {"stop without a readable creation time has 0", with(stopFields(), [](auto& f) { f.createTimeRead = false; }),
       true, false, 0, 0, L"", -1},
      {"other provider is ignored", with(startFields(), [](auto& f) { f.kernelProcess = false; }), false, false, 0, 0,
       L"", -1},
      {"thread start id is ignored", with(startFields(), [](auto& f) { f.eventId = 3; }), false, false, 0, 0, L"", -1},
      {"image load id is ignored", with(startFields(), [](auto& f) { f.eventId = 5; }), false, false, 0, 0, L"", -1},
      {"three bytes of user data are ignored", with(startFields(), [](auto& f) { f.userDataLength = 3; }), false, false,
       0, 0, L"", -1},
      {"four bytes of user data suffice for a stop", with(stopFields(), [](auto& f) { f.userDataLength = 4; }), true,
       false, 0, kNow - 35000, L"", -1},
  };
  for (const Case& c : cases) {
    // 1234.5 has to come back unchanged as seenAt; the latency is worked out from kNow alone.
    std::optional<ProcessEvent> event = processEventFromKernel(c.fields, 1234.5, kNow);
    // Ends the whole test on a mismatch, because the checks below dereference the event.
    ASSERT_EQ(event.has_value(), c.delivered) << c.name;
    if (!event) continue;
    EXPECT_EQ(event->started, c.started) << c.name;
    EXPECT_EQ(event->pid, 4242u) << c.name;
    EXPECT_EQ(event->parentPid, c.parentPid) << c.name;
    EXPECT_EQ(event->createTime, c.createTime) << c.name;
    EXPECT_EQ(event->image, c.image) << c.name;
    EXPECT_EQ(event->source, CaptureSource::kernelTrace) << c.name;
    EXPECT_DOUBLE_EQ(event->seenAt, 1234.5) << c.name;
    EXPECT_DOUBLE_EQ(event->latencyMs, c.latencyMs) << c.name;
  }
}

// Synthetic events with their properties, served through the TDH seam.
struct FakeProperties {
  // Raw bytes by property name. The length of the vector is the size the fake reports, so a test
  // sets a wrong size by storing another type.
  std::map<std::wstring, std::vector<unsigned char>> values;
  std::vector<std::wstring> asked;  // every size query, in order
  // Fails only the value read; size queries still succeed, so the second step can be tested apart
  // from the first.
  bool failValueRead = false;
};
// Points at the running test's properties and is null outside KernelRecordTest. The fakes
// dereference it unchecked, so they may be called only between SetUp and TearDown.
FakeProperties* fake = nullptr;

// Notes the name before looking it up, so a query for a missing property counts as asked too. The
// descriptor carries the name's address as an integer, hence the cast.
ULONG WINAPI fakeSize(PEVENT_RECORD, ULONG, PTDH_CONTEXT, ULONG count, PPROPERTY_DATA_DESCRIPTOR descriptor,
                      PULONG size) {
  // Only the first descriptor is looked at, so a query with more would be answered wrongly without
  // this check.
  EXPECT_EQ(count, 1u);
  std::wstring name = reinterpret_cast<const wchar_t*>(descriptor->PropertyName);
  fake->asked.push_back(name);
  auto found = fake->values.find(name);
  if (found == fake->values.end()) return ERROR_NOT_FOUND;
  *size = static_cast<ULONG>(found->second.size());
  return ERROR_SUCCESS;
}

// Refuses a buffer smaller than the stored value, and an unknown name with the same error. A
// larger buffer is accepted and filled only as far as the value goes.
ULONG WINAPI fakeValue(PEVENT_RECORD, ULONG, PTDH_CONTEXT, ULONG, PPROPERTY_DATA_DESCRIPTOR descriptor, ULONG size,
                       PBYTE buffer) {
  if (fake->failValueRead) return ERROR_INVALID_PARAMETER;
  auto found = fake->values.find(reinterpret_cast<const wchar_t*>(descriptor->PropertyName));
  if (found == fake->values.end() || size < found->second.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, found->second.data(), found->second.size());
  return ERROR_SUCCESS;
}

// Callers name T because its size is what the reader sees: bytesOf<std::uint64_t>(777) yields
// eight bytes, bytesOf<std::uint32_t>(777) four.
template <typename T>
std::vector<unsigned char> bytesOf(T value) {
  std::vector<unsigned char> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Includes the terminating zero, which comes from the zero-filled vector as the copy leaves it
// out. The 22 characters of the image path below thus take 46 bytes.
std::vector<unsigned char> textBytes(const std::wstring& text) {
  std::vector<unsigned char> bytes((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.c_str(), text.size() * sizeof(wchar_t));
  return bytes;
}

// GoogleTest builds a new fixture for each test, so a test may change the record and the
// properties without affecting the next.
class KernelRecordTest : public ::testing::Test {
 protected:
  // Sets up a complete start event. The pid is stored both at the front of the user data and as a
  // property, so the stop test can tell which one is read.
  void SetUp() override {
    fake = &properties;
    record.EventHeader.ProviderId = kKernelProcessProvider;
    record.EventHeader.EventDescriptor.Id = 1;
    std::uint32_t pid = 4242;
    std::memcpy(userData, &pid, sizeof(pid));
    record.UserData = userData;
    record.UserDataLength = sizeof(userData);
    properties.values[L"ProcessID"] = bytesOf<std::uint32_t>(4242);
    properties.values[L"CreateTime"] = bytesOf<std::uint64_t>(kNow - 20000);
    properties.values[L"ParentProcessID"] = bytesOf<std::uint32_t>(777);
    properties.values[L"SessionID"] = bytesOf<std::uint32_t>(3);
    properties.values[L"ImageName"] = textBytes(L"\\??\\C:\\Tools\\probe.exe");
  }
  void TearDown() override { fake = nullptr; }

  KernelProcessFields read() { return readKernelProcessFields(tdh, &record); }

  FakeProperties properties;
  EVENT_RECORD record{};
  // Must live as long as the record, which only points at it. The bytes after the pid stay zero.
  unsigned char userData[24] = {};
  TdhFunctions tdh{&fakeSize, &fakeValue};
};

// Parent and creator get different ids, 777 and 999, so that mixing up the property and the
// header's process id would show. The creation time lies 20000 units before kNow, which gives the
// 2.0 ms at the end.
TEST_F(KernelRecordTest, ReadsAStartEvent) {
  record.EventHeader.ProcessId = 999;  // the start is raised by the process that creates it
  KernelProcessFields fields = read();
  EXPECT_TRUE(fields.kernelProcess);
  EXPECT_EQ(fields.eventId, 1);
  EXPECT_EQ(fields.pid, 4242u);
  EXPECT_TRUE(fields.createTimeRead);
  EXPECT_EQ(fields.createTime, kNow - 20000);
  EXPECT_EQ(fields.parentPid, 777u);
  EXPECT_EQ(fields.creatorPid, 999u);
  EXPECT_EQ(fields.session, 3u);
  EXPECT_EQ(fields.image, L"C:\\Tools\\probe.exe");  // the kernel's path in drive-letter form

  std::optional<ProcessEvent> event = processEventFromKernel(fields, 10.0, kNow);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->started);
  EXPECT_EQ(event->parentPid, 777u);
  EXPECT_EQ(event->creatorPid, 999u);
  EXPECT_EQ(event->session, 3u);
  EXPECT_DOUBLE_EQ(event->latencyMs, 2.0);
}

TEST_F(KernelRecordTest, ReadsOnlyTheCreationTimeOfAStop) {
  record.EventHeader.EventDescriptor.Id = 2;
  KernelProcessFields fields = read();
  EXPECT_EQ(fields.pid, 4242u);
  EXPECT_EQ(fields.createTime, kNow - 20000);
  EXPECT_EQ(fields.parentPid, 0u);
  EXPECT_TRUE(fields.image.empty());
  // One single query: the pid therefore came from the user data, and parent, session and image
  // were not looked up although the fake holds them.
  EXPECT_EQ(properties.asked, std::vector<std::wstring>{L"CreateTime"});
}

// Each value has a plausible number in the wrong width: eight bytes for the parent, two for the
// session, four for the creation time. The reader must go by the size and fall back to 0,
// kUnknownSession and unread, not take part of a value.
TEST_F(KernelRecordTest, PropertiesOfTheWrongSizeAreNotRead) {
  properties.values[L"ParentProcessID"] = bytesOf<std::uint64_t>(777);
  properties.values[L"SessionID"] = bytesOf<std::uint16_t>(3);
  properties.values[L"CreateTime"] = bytesOf<std::uint32_t>(12345);
  KernelProcessFields fields = read();
  EXPECT_EQ(fields.parentPid, 0u);
  EXPECT_EQ(fields.session, kUnknownSession);
  EXPECT_FALSE(fields.createTimeRead);
  EXPECT_FALSE(processEventFromKernel(fields, 0, kNow).has_value());  // a start without creation time
}

// The sizes are answered here but the bytes never arrive, so the fields must keep their defaults
// and not show an unfilled buffer.
TEST_F(KernelRecordTest, AFailedValueReadLeavesTheFieldsUnread) {
  properties.failValueRead = true;
  KernelProcessFields fields = read();
  EXPECT_FALSE(fields.createTimeRead);
  EXPECT_EQ(fields.parentPid, 0u);
  EXPECT_TRUE(fields.image.empty());
}

// Provider, event id and user data length are enough to turn an event away, so no property lookup
// is spent on events that would be dropped anyway.
TEST_F(KernelRecordTest, OtherEventsCostNoPropertyRead) {
  struct Case {
    const char* name;
    GUID provider;
    USHORT id;
    USHORT userDataLength;
  };
  const Case cases[] = {
      {"other provider", kOtherProvider, 1, 24},
      {"thread start", kKernelProcessProvider, 3, 24},
      {"three bytes of user data", kKernelProcessProvider, 1, 3},
  };
  for (const Case& c : cases) {
    // The record and the list of queries are shared by the rows, so the list is emptied and all
    // three inputs are set anew in each round.
    properties.asked.clear();
    record.EventHeader.ProviderId = c.provider;
    record.EventHeader.EventDescriptor.Id = c.id;
    record.UserDataLength = c.userDataLength;
    KernelProcessFields fields = read();
    EXPECT_TRUE(properties.asked.empty()) << c.name;
    EXPECT_FALSE(processEventFromKernel(fields, 0, kNow).has_value()) << c.name;
  }
}

TEST_F(KernelRecordTest, U64PropertyNeedsExactlyEightReadableBytes) {
  std::uint64_t value = 99;
  EXPECT_TRUE(tdhU64Property(tdh, &record, L"CreateTime", value));
  EXPECT_EQ(value, kNow - 20000);

  // 99 is a marker: none of the three failing reads may touch the output, which the last line
  // checks for all of them together.
  value = 99;
  EXPECT_FALSE(tdhU64Property(tdh, &record, L"ParentProcessID", value));  // four bytes
  EXPECT_FALSE(tdhU64Property(tdh, &record, L"Missing", value));
  properties.failValueRead = true;
  EXPECT_FALSE(tdhU64Property(tdh, &record, L"CreateTime", value));
  EXPECT_EQ(value, 99u);
}

// The capture against the system's own trace functions.
class ProcessCaptureTest : public ::testing::Test {
 protected:
  // As a fixture member it is in place before a test body creates its ProcessCapture and goes away
  // only after that one is destroyed.
  test::ScopedDataDir dataDir;
};

// Neither capture is started: the name is settled at construction, and a name passed in replaces
// the default.
TEST_F(ProcessCaptureTest, UsesTheTestSessionNameWithItsOwnDataFolder) {
  ProcessCapture defaulted([](const ProcessEvent&) {});
  EXPECT_EQ(defaulted.sessionName(), L"Corvantis-ProcessCapture-Test");
  ProcessCapture named([](const ProcessEvent&) {}, L"Corvantis-ProcessCapture-Other");
  EXPECT_EQ(named.sessionName(), L"Corvantis-ProcessCapture-Other");
}

// Queries by name, with 0 for the handle. The block needs room behind the structure because the
// system writes the session's name there, at LoggerNameOffset, and BufferSize must cover both. Any
// status other than success reads as no session.
bool sessionExists(const std::wstring& name) {
  std::vector<unsigned char> block(sizeof(EVENT_TRACE_PROPERTIES) + 256, 0);
  auto* properties = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block.data());
  properties->Wnode.BufferSize = static_cast<ULONG>(block.size());
  properties->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  return ControlTraceW(0, name.c_str(), properties, EVENT_TRACE_CONTROL_QUERY) == ERROR_SUCCESS;
}

// Wine answers every trace control call with success, so only a system that says no for a name
// never started can tell whether a session is left.
bool sessionsCanBeQueried() {
  // The process id makes the name one that no session is expected to have, so success for it means
  // that the answers say nothing.
  return !sessionExists(L"Corvantis-NeverStarted-" + std::to_wstring(GetCurrentProcessId()));
}

// Either outcome of the start is valid, depending on the system and the account. The first branch
// checks a working capture and returns; the rest applies only to a failed start.
TEST_F(ProcessCaptureTest, StartReportsWhyTheTraceCannotRunAndLeavesNothingBehind) {
  // Declared before the capture, so it outlives the callback that holds a reference to it.
  int events = 0;
  ProcessCapture capture([&](const ProcessEvent&) { ++events; });
  std::wstring error;
  bool started = capture.start(error);
  if (started) {
    // A system with a working trace consumer (an administrator on Windows).
    EXPECT_TRUE(capture.running());
    EXPECT_TRUE(error.empty());
    capture.stop();
    EXPECT_FALSE(capture.running());
    if (sessionsCanBeQueried()) {
      EXPECT_FALSE(sessionExists(capture.sessionName()));
    }
    return;
  }
  // Under Wine the session starts but cannot be consumed: OpenTrace fails with access denied.
  bool knownText = error == L"Kernel event tracing needs administrator rights" ||
                   error.rfind(L"StartTrace failed (", 0) == 0 || error.rfind(L"EnableTraceEx2 failed (", 0) == 0 ||
                   error.rfind(L"OpenTrace failed (", 0) == 0;
  // For display only: each wide character is cut to one char, which keeps ASCII text intact.
  std::string shown(error.begin(), error.end());
  EXPECT_TRUE(knownText) << shown;
  std::printf("capture start failed as expected here: %s\n", shown.c_str());
  EXPECT_FALSE(capture.running());
  if (sessionsCanBeQueried()) {
    EXPECT_FALSE(sessionExists(capture.sessionName()));
  }

  // A failed start leaves nothing that changes the next try, and stop stays harmless.
  std::wstring again;
  // The same text is required, since a session left by the first try could make the second fail
  // for another reason.
  EXPECT_FALSE(capture.start(again));
  EXPECT_EQ(again, error);
  capture.stop();
  capture.stop();
  EXPECT_EQ(events, 0);
}

TEST_F(ProcessCaptureTest, ReplacesASessionOfItsNameLeftByAnEarlierRun) {
  // Where each query succeeds, the final check would find a session even after it was removed.
  if (!sessionsCanBeQueried()) GTEST_SKIP() << "this system cannot tell which trace sessions exist";
  ProcessCapture capture([](const ProcessEvent&) {});
  // The leftover: a real-time session of the same name that nobody consumes.
  std::vector<unsigned char> block(sizeof(EVENT_TRACE_PROPERTIES) + 256, 0);
  auto* properties = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block.data());
  properties->Wnode.BufferSize = static_cast<ULONG>(block.size());
  properties->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  properties->Wnode.ClientContext = 1;
  properties->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  properties->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  TRACEHANDLE leftover = 0;
  ULONG status = StartTraceW(&leftover, capture.sessionName().c_str(), properties);
  // Starting a session needs rights the account may lack; without the leftover there is nothing to
  // replace.
  if (status != ERROR_SUCCESS) GTEST_SKIP() << "no trace session can be started here (" << status << ")";

  std::wstring error;
  bool started = capture.start(error);
  // Whatever the outcome, the name was free for this start: it never fails for a taken name.
  EXPECT_NE(error, L"StartTrace failed (183)");
  if (started) capture.stop();
  // Holds after a failed start as well. The test never stops the leftover itself, so only the
  // capture can have removed it.
  EXPECT_FALSE(sessionExists(capture.sessionName()));
}

// The log is shared by the whole process and may hold lines of other tests, so the count goes by
// level and by a text used only here. The flag starts false, and the first call sets it.
TEST(LogFirstFailureTest, WritesOnlyTheFirstLinePerFlag) {
  std::atomic<bool> logged{false};
  const wchar_t* text = L"Capture test failure line";
  logFirstFailure(logged, text);
  logFirstFailure(logged, text);
  EXPECT_TRUE(logged.load());
  std::vector<LogLine> lines = Log::instance().snapshot();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const LogLine& line) { return line.level == Level::Warning && line.text == text; }),
            1);
}

TEST(PeriodTimerTest, FiresAfterThePeriod) {
  Handle timer = createPeriodTimer(true);
  ASSERT_TRUE(timer.valid());
  ASSERT_TRUE(armPeriodTimer(timer.get(), 20));
  // A wait of 0 right after arming must time out: the first signal comes after the period, not at
  // once. The 2000 ms below leave ample time for a slow machine.
  EXPECT_EQ(WaitForSingleObject(timer.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(timer.get(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Without a timer the arming must report failure, so a caller can notice that nothing will fire.
  EXPECT_FALSE(armPeriodTimer(nullptr, 20));
}

}  // namespace
}  // namespace corvantis
