// Process control on real child processes: suspend and resume stop and restart a counting child,
// every action checks the process's identity, ending a tree reaches every descendant.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/process_control.h"
#include "engine/child_process.h"
#include "engine/ended_first_thread.h"
#include "engine/other_programs_thread.h"

namespace corvantis {
namespace {

using test::ChildProcess;
using test::CountingChild;

// A pid no process has: ids are multiples of 4 and far below this.
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;

bool waitUntil(const std::function<bool()>& condition, DWORD ms) {
  for (DWORD waited = 0; waited <= ms; waited += 20) {
    if (condition()) return true;
    Sleep(20);
  }
  return false;
}

TEST(ProcessControlTest, SuspendStopsAChildAndResumeRestartsIt) {
  CountingChild child;
  ASSERT_TRUE(child.start());

  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  EXPECT_TRUE(child.standsStillFor(300));
  EXPECT_TRUE(processRunning(child.pid(), child.createTime()));

  ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));

  // Resuming a process that runs succeeds and changes nothing.
  EXPECT_TRUE(resumeProcess(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));

  // Without an identity the pid alone is used.
  ASSERT_TRUE(suspendProcess(child.pid(), 0));
  EXPECT_TRUE(child.standsStillFor(200));
  ASSERT_TRUE(resumeProcess(child.pid(), 0));
  EXPECT_TRUE(child.advancesWithin(2000));
}

// A thread another program creates suspended in a frozen process after the freeze (a debugger's,
// an injector's, a launcher's) keeps its own suspension: the freeze's resume takes back the threads
// it suspended and nothing more. A handle that may not list the threads freezes the process as one.
TEST(ProcessControlTest, ASuspensionTakesBackOnlyWhatItAdded) {
  struct Case {
    const char* name;
    DWORD access;
    bool threadsListed;
  } cases[] = {
      {"its threads listed", PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION, true},
      {"the process as one", PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingChild child;
    ASSERT_TRUE(child.start());
    Handle process(OpenProcess(c.access, FALSE, child.pid()));
    ASSERT_TRUE(process);
    Suspension suspension = Suspension::of(process.get());
    ASSERT_TRUE(suspension) << GetLastError();
    EXPECT_EQ(suspension.threadCount() > 0, c.threadsListed);
    EXPECT_TRUE(child.standsStillFor(200));
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1);
    if (!c.threadsListed) {
      EXPECT_TRUE(suspension.resume());
      EXPECT_TRUE(child.advancesWithin(2000));
      continue;
    }

    // Another program's thread, made suspended after the freeze.
    test::OtherProgramsThread remote(child.pid());
    ASSERT_TRUE(remote) << remote.error();

    EXPECT_TRUE(suspension.resume());
    EXPECT_FALSE(suspension);
    EXPECT_TRUE(child.advancesWithin(2000));
    remote.expectItKeptItsSuspensionAndRunsWhenLetGo();
  }
}

// Nothing is left half done: a freeze of a process without a thread left (it ended) fails and
// holds nothing, and a resume of a process that ended meanwhile counts its threads as taken back.
TEST(ProcessControlTest, ASuspensionOfAnEndingProcess) {
  ChildProcess ended;
  ASSERT_TRUE(ended.startHelper(L"exit_probe.exe", L"0 0"));
  ASSERT_TRUE(ended.waitForExit(5000));
  Suspension none = Suspension::of(ended.handle());
  EXPECT_FALSE(none);

  CountingChild child;
  ASSERT_TRUE(child.start());
  Handle process(OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                             FALSE, child.pid()));
  ASSERT_TRUE(process);
  Suspension suspension = Suspension::of(process.get());
  ASSERT_TRUE(suspension);
  ASSERT_TRUE(TerminateProcess(process.get(), 3));
  ASSERT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(suspension.resume());
}

// A program whose first thread ended while its second one runs on, the ended one still listed
// first (its parent keeps its handle): the probe names the running thread and keeps it open for the
// suspension, which begins there; the lowest count is the running thread's, so a program left
// suspended reads as suspended; and a freeze's own probe names a thread that counts its suspension.
TEST(ProcessControlTest, AThreadThatEndedIsNeitherProbedNorCounted) {
  test::EndedFirstThreadChild child;
  ASSERT_TRUE(child.start());
  Handle process(OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION, FALSE, child.pid()));
  ASSERT_TRUE(process);

  Handle kept;
  const ThreadProbe probe = probeFirstThread(process.get(), &kept);
  ASSERT_TRUE(probe.known());
  EXPECT_NE(probe.thread, child.endedThread()) << "the probe names the thread that ended";
  EXPECT_EQ(probe.count, 0u);
  ASSERT_TRUE(kept);
  EXPECT_EQ(GetThreadId(kept.get()), probe.thread) << "the thread kept is not the one probed";
  EXPECT_EQ(probedThreadCount(child.pid(), probe), 0);
  EXPECT_EQ(probedThreadCount(child.pid(), ThreadProbe{child.endedThread(), 0}), -1);
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0);

  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));  // left suspended by someone
  EXPECT_TRUE(child.standsStillFor(200));
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the thread that ended hides the suspension";

  Suspension suspension = Suspension::of(process.get(), std::move(kept));
  ASSERT_TRUE(suspension) << GetLastError();
  EXPECT_EQ(suspension.threadCount(), 1u);
  EXPECT_EQ(suspension.probe(), (ThreadProbe{probe.thread, 2}));
  EXPECT_EQ(probedThreadCount(child.pid(), probe), 2);
  EXPECT_TRUE(suspension.resume());
  ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0);
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST(ProcessControlTest, AnotherCreationTimeIsAnotherProcess) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  const std::uint64_t stale = child.createTime() - 1;  // as if the id had been reused

  SetLastError(0);
  EXPECT_FALSE(suspendProcess(child.pid(), stale));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(child.advancesWithin(2000));

  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  SetLastError(0);
  EXPECT_FALSE(resumeProcess(child.pid(), stale));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(child.standsStillFor(200));
  ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));

  SetLastError(0);
  EXPECT_FALSE(terminateProcess(child.pid(), false, stale));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_FALSE(child.process().waitForExit(100));

  EXPECT_FALSE(processRunning(child.pid(), stale));
  EXPECT_TRUE(processEnded(child.pid(), stale));
  EXPECT_FALSE(openProcessChecked(child.pid(), SYNCHRONIZE, stale));
  EXPECT_TRUE(openProcessChecked(child.pid(), SYNCHRONIZE, child.createTime()));
}

TEST(ProcessControlTest, SystemAndOwnProcessesAreRefused) {
  const std::uint32_t own = GetCurrentProcessId();
  struct Case {
    std::uint32_t pid;
    bool suspendRefused;
    bool resumeRefused;
    bool terminateRefused;
  } cases[] = {
      {0, true, true, true}, {1, true, true, true}, {2, true, true, true},
      {3, true, true, true}, {4, true, true, true}, {own, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    SetLastError(0);
    EXPECT_FALSE(suspendProcess(c.pid, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetLastError(0);
    bool resumed = resumeProcess(c.pid, 0);
    EXPECT_EQ(GetLastError() == ERROR_NOT_SUPPORTED && !resumed, c.resumeRefused);
    SetLastError(0);
    EXPECT_FALSE(terminateProcess(c.pid, true, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(isProtectedPid(c.pid, L""));
  }
}

TEST(ProcessControlTest, ProtectedProgramsLieInTheSystemFolder) {
  wchar_t buffer[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(buffer, MAX_PATH), 0u);
  const std::wstring system = pathKey(buffer);
  struct Case {
    std::wstring key;
    bool protectedProgram;
  } cases[] = {
      {system + L"\\lsass.exe", true},
      {system + L"\\svchost.exe", true},
      {system + L"\\sihost.exe", true},
      {system + L"\\notepad.exe", false},
      {L"c:\\temp\\lsass.exe", false},
      {system + L"x\\lsass.exe", false},
      {L"", false},
  };
  // Any pid but ours and the system's: the path alone decides.
  const std::uint32_t other = GetCurrentProcessId() + 4;
  for (const Case& c : cases) EXPECT_EQ(isProtectedPid(other, c.key), c.protectedProgram) << c.key;
}

TEST(ProcessControlTest, EndingAProcessGivesExitCodeOne) {
  ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 60000"));
  ASSERT_TRUE(terminateProcess(child.pid(), false, child.createTime()));
  ASSERT_TRUE(child.waitForExit(5000));
  EXPECT_EQ(child.exitCode(), 1u);
  EXPECT_TRUE(processEnded(child.pid(), child.createTime()));
  EXPECT_FALSE(processRunning(child.pid(), child.createTime()));
}

TEST(ProcessControlTest, EndingATreeReachesEveryDescendant) {
  ChildProcess root;
  ASSERT_TRUE(root.startHelper(L"tree_probe.exe", L"3 60000"));

  // Wait until the chain root -> 1 -> 2 -> 3 stands.
  std::vector<ProcessSnapshot::Entry> chain;
  auto chainComplete = [&] {
    std::vector<ProcessSnapshot::Entry> snapshot;
    if (!ProcessSnapshot::take(snapshot)) return false;
    chain.clear();
    std::uint32_t parent = root.pid();
    for (int generation = 0; generation < 3; ++generation) {
      auto child = std::find_if(snapshot.begin(), snapshot.end(),
                                [&](const ProcessSnapshot::Entry& e) { return e.parentPid == parent; });
      if (child == snapshot.end()) return false;
      chain.push_back(*child);
      parent = child->pid;
    }
    return true;
  };
  ASSERT_TRUE(waitUntil(chainComplete, 10000));

  ASSERT_TRUE(terminateProcess(root.pid(), true, root.createTime()));
  ASSERT_TRUE(root.waitForExit(5000));
  EXPECT_EQ(root.exitCode(), 1u);
  for (const auto& member : chain) {
    EXPECT_TRUE(waitUntil([&] { return processEnded(member.pid, member.createTime); }, 5000)) << member.pid;
  }
}

TEST(ProcessControlTest, DescendantsOfAnEndedParentAndReusedIds) {
  ChildProcess parent;
  ASSERT_TRUE(parent.startHelper(L"tree_probe.exe", L"1 60000"));
  ProcessSnapshot::Entry child;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<ProcessSnapshot::Entry> snapshot;
        if (!ProcessSnapshot::take(snapshot)) return false;
        for (const auto& e : snapshot) {
          if (e.parentPid == parent.pid()) {
            child = e;
            return true;
          }
        }
        return false;
      },
      10000));

  // The parent ends alone; its child still names it as parent.
  ASSERT_TRUE(terminateProcess(parent.pid(), false, parent.createTime()));
  ASSERT_TRUE(parent.waitForExit(5000));

  // A root said to be younger than the child: the child cannot be its descendant (a reused id).
  terminateDescendants(parent.pid(), child.createTime + 1);
  EXPECT_FALSE(processEnded(child.pid, child.createTime));

  // With the parent's real identity the orphan is found and ended.
  terminateDescendants(parent.pid(), parent.createTime());
  EXPECT_TRUE(waitUntil([&] { return processEnded(child.pid, child.createTime); }, 15000));
  if (!processEnded(child.pid, child.createTime)) terminateProcess(child.pid, false, child.createTime);
}

TEST(ProcessControlTest, FactsOfARunningProcess) {
  ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 60000"));
  const std::wstring program = test::testBinaryFolder() + L"\\exit_probe.exe";

  EXPECT_EQ(processCreateTime(child.pid()), child.createTime());
  EXPECT_NE(child.createTime(), 0u);
  EXPECT_EQ(pathKey(processImagePath(child.pid())), pathKey(program));
  EXPECT_TRUE(equalsNoCase(processName(child.pid()), L"exit_probe.exe"));
  EXPECT_EQ(parentProcessId(child.pid()), GetCurrentProcessId());
  EXPECT_TRUE(processRunning(child.pid(), child.createTime()));
  EXPECT_TRUE(processRunning(child.pid(), 0));
  EXPECT_FALSE(processEnded(child.pid(), child.createTime()));
  EXPECT_FALSE(processEnded(child.pid(), 0));

  // Read through the process's PEB where the system cannot answer information class 60.
  const std::wstring commandLine = processCommandLine(child.pid());
  EXPECT_NE(toLower(commandLine).find(L"exit_probe.exe"), std::wstring::npos) << toUtf8(commandLine);
  EXPECT_EQ(commandLine.substr(commandLine.size() >= 8 ? commandLine.size() - 8 : 0), L" 0 60000");

  std::vector<ProcessSnapshot::Entry> snapshot;
  ASSERT_TRUE(ProcessSnapshot::take(snapshot));
  auto found = std::find_if(snapshot.begin(), snapshot.end(),
                            [&](const ProcessSnapshot::Entry& e) { return e.pid == child.pid(); });
  ASSERT_NE(found, snapshot.end());
  EXPECT_EQ(found->parentPid, GetCurrentProcessId());
  EXPECT_EQ(found->createTime, child.createTime());
  EXPECT_TRUE(equalsNoCase(found->name, L"exit_probe.exe"));
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(child.pid(), &session));
  EXPECT_EQ(found->session, session);

  // A second snapshot on the same thread reuses the buffer and still sees the test itself.
  std::vector<ProcessSnapshot::Entry> again;
  ASSERT_TRUE(ProcessSnapshot::take(again));
  EXPECT_TRUE(std::any_of(again.begin(), again.end(),
                          [](const ProcessSnapshot::Entry& e) { return e.pid == GetCurrentProcessId(); }));

  child.end();
  ASSERT_TRUE(child.waitForExit(5000));
  EXPECT_TRUE(processEnded(child.pid(), child.createTime()));
  EXPECT_FALSE(processRunning(child.pid(), child.createTime()));
}

// Where the process's command line text lies in its memory: the 64-bit environment block's
// parameters, as the reader without information class 60 finds it. Empty when it cannot be read.
UNICODE_STRING commandLineInMemory(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  UNICODE_STRING line{};
  void* parameters = nullptr;
  SIZE_T got = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length) < 0 ||
      basic.PebBaseAddress == nullptr ||
      !ReadProcessMemory(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + 0x20, &parameters,
                         sizeof parameters, &got) ||
      parameters == nullptr ||
      !ReadProcessMemory(process, static_cast<const char*>(parameters) + 0x70, &line, sizeof line, &got)) {
    return UNICODE_STRING{};
  }
  return line;
}

// A command line that holds NULs, wholly or at its end, is no command line yet, not one that names
// nothing: so it reads while a reader follows a new process's parameters block as it is moved away
// (under Wine the new process writes them from inside itself, then copies them into its heap and
// releases the first block). The NULs are written into a process in its main, whose start no longer
// moves them, at the place its parameters name at each write.
TEST(ProcessControlTest, ACommandLineStillBeingWrittenReadsAsNone) {
  CountingChild child;
  ASSERT_TRUE(child.start());  // counting: it runs its main
  const HANDLE process = child.process().handle();
  const std::wstring whole = processCommandLine(child.pid());
  ASSERT_NE(whole.find(L"count_probe.exe\" "), std::wstring::npos) << toUtf8(whole);

  struct Case {
    const char* name;
    std::size_t writtenChars;  // the text before the NULs
  };
  const Case cases[] = {
      {"no character written yet", 0},
      {"its first half written", whole.size() / 2},
      {"all but its last character written", whole.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UNICODE_STRING line = commandLineInMemory(process);
    ASSERT_NE(line.Buffer, nullptr);
    ASSERT_EQ(line.Length, whole.size() * sizeof(wchar_t));
    const std::wstring nuls(whole.size() - c.writtenChars, L'\0');
    SIZE_T written = 0;
    ASSERT_TRUE(WriteProcessMemory(process, line.Buffer + c.writtenChars, nuls.data(), nuls.size() * sizeof(wchar_t),
                                   &written));
    EXPECT_EQ(processCommandLine(child.pid()), L"");
    ASSERT_TRUE(WriteProcessMemory(process, line.Buffer + c.writtenChars, whole.data() + c.writtenChars,
                                   nuls.size() * sizeof(wchar_t), &written));
    EXPECT_EQ(processCommandLine(child.pid()), whole) << "once written, it reads whole";
  }
}

// A process may move its parameters block while a reader follows it (a new one under Wine copies
// them into its heap as it starts and releases the first block, whose place other data then takes):
// what was read counts only from the block the process still names once the text is read. The
// child moves its block about every 100 microseconds and writes 'X's over each it left.
TEST(ProcessControlTest, AMovingCommandLineReadsWholeOrAsNone) {
  const std::wstring eventName = L"Local\\cvt-moved-" + std::to_wstring(GetCurrentProcessId());
  Handle done(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
  ASSERT_TRUE(done);
  const std::wstring arguments = eventName + L" 5000";
  ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"moving_parameters.exe", arguments));
  std::vector<std::wstring> reads;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (WaitForSingleObject(done.get(), 0) == WAIT_TIMEOUT && !child.waitForExit(0) && GetTickCount64() < deadline) {
    reads.push_back(processCommandLine(child.pid()));
  }
  ASSERT_EQ(WaitForSingleObject(done.get(), 0), WAIT_OBJECT_0) << "the child ended with " << child.exitCode();
  const std::wstring whole = processCommandLine(child.pid());
  ASSERT_TRUE(whole.ends_with(L" " + arguments)) << toUtf8(whole);
  const auto isOther = [&](const std::wstring& r) { return !r.empty() && r != whole; };
  const auto firstOther = std::find_if(reads.begin(), reads.end(), isOther);
  EXPECT_TRUE(firstOther == reads.end())
      << std::count_if(reads.begin(), reads.end(), isOther) << " of " << reads.size()
      << " reads while it moved named another line (" << std::count(reads.begin(), reads.end(), whole)
      << " whole), the first: " << toUtf8(*firstOther);
}

TEST(ProcessControlTest, FactsOfNoProcess) {
  EXPECT_EQ(processCreateTime(kNoSuchPid), 0u);
  EXPECT_EQ(processImagePath(kNoSuchPid), L"");
  EXPECT_EQ(processName(kNoSuchPid), L"");
  EXPECT_EQ(processCommandLine(kNoSuchPid), L"");
  EXPECT_EQ(parentProcessId(kNoSuchPid), 0u);
  EXPECT_TRUE(processEnded(kNoSuchPid, 0));
  EXPECT_FALSE(processRunning(kNoSuchPid, 0));
  EXPECT_FALSE(resumeProcess(kNoSuchPid, 0));
  EXPECT_FALSE(terminateProcess(kNoSuchPid, true, 0));

  // The idle and system processes have names but no image path.
  EXPECT_EQ(processImagePath(0), L"");
  EXPECT_EQ(processImagePath(4), L"");
  EXPECT_EQ(processName(0), L"System Idle");
  EXPECT_EQ(processName(4), L"System");
}

TEST(ProcessControlTest, DebugPrivilegeAndFileAttributeReaders) {
  // Wine grants every privilege; an account without it would get false.
  EXPECT_TRUE(enableDebugPrivilege());

  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.nFileSizeHigh = 1;
  data.nFileSizeLow = 5;
  data.ftLastWriteTime.dwHighDateTime = 0x01DA0000;
  data.ftLastWriteTime.dwLowDateTime = 0x12345678;
  EXPECT_EQ(fileSizeOf(data), 0x100000005ull);
  EXPECT_EQ(lastWriteTimeOf(data), 0x01DA000012345678ull);
}

}  // namespace
}  // namespace corvantis
