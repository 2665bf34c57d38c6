// End to end: a real program writes a program file into a folder made after monitoring started;
// the monitor records the change with the writing process, settles, hashes and archives the file,
// and answers who wrote it. Where no kernel trace delivers (Wine: OpenTraceW fails), the folder
// watch carries the change, and the test hands the monitor the kernel events the trace would
// have delivered for that real process, through the trace's own handling.
#include "files/file_monitor.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/hashing.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/process_control.h"
#include "file_monitor_waits.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

using test::waitForEvent;

// Waits until the change sequence has stood still for `quiet`.
void waitForQuiet(FileMonitor& monitor, std::chrono::milliseconds quiet) {
  std::uint64_t last = monitor.sequence();
  auto stillSince = std::chrono::steady_clock::now();
  const auto until = stillSince + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = monitor.sequence();
    if (now != last) {
      last = now;
      stillSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stillSince >= quiet) {
      return;
    }
  }
}

// The kernel's name of a drive path (\Device\HarddiskVolumeN\...).
std::wstring kernelNameOf(const std::wstring& dosPath) {
  wchar_t device[MAX_PATH] = {};
  const std::wstring drive = dosPath.substr(0, 2);
  if (QueryDosDeviceW(drive.c_str(), device, MAX_PATH) == 0) return {};
  return std::wstring(device) + dosPath.substr(2);
}

// What the kernel trace reports for a process that starts, creates a new file, writes it and
// closes it.
void feedKernelEvents(FileMonitor& monitor, std::uint32_t pid, const std::wstring& image, const std::wstring& file) {
  FileTraceState state(GetCurrentProcessId(), true);
  const FileTraceSink sink = monitor.traceSink();
  const std::uint64_t stamp = nowFileTime();

  KernelFileEvent start;
  start.provider = TraceProvider::kernelProcess;
  start.eventId = 1;
  start.pid = pid;
  start.fieldsFit = true;
  start.parentPid = GetCurrentProcessId();
  start.createTime = processCreateTime(pid);
  start.image = image;
  state.handle(start, sink);

  // One file object (0xA000) of one file (key 0xB000): created new, written, cleaned up.
  auto fileEvent = [&](std::uint16_t id) {
    KernelFileEvent event;
    event.provider = TraceProvider::kernelFile;
    event.eventId = id;
    event.pid = pid;
    event.timestamp = stamp;
    event.fieldsFit = true;
    event.fileObject = 0xA000;
    event.fileKey = 0xB000;
    return event;
  };
  KernelFileEvent create = fileEvent(30);  // create new file
  create.name = kernelNameOf(file);
  state.handle(create, sink);
  KernelFileEvent write = fileEvent(16);
  write.ioFieldsFit = true;
  write.ioSize = 65536;
  state.handle(write, sink);
  state.handle(fileEvent(13), sink);  // cleanup: the writes are over
}

class RunningProgram {
 public:
  bool start(const std::wstring& image, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + image + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info_)) {
      return false;
    }
    CloseHandle(info_.hThread);
    return true;
  }
  ~RunningProgram() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 5000);
    CloseHandle(info_.hProcess);
  }
  std::uint32_t pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }

 private:
  PROCESS_INFORMATION info_{};
};

TEST(FileMonitorEndToEnd, ProgramWrittenByARealProcessIsRecordedSettledArchivedAndAnswered) {
  test::ScopedDataDir data;
  test::TempFolder watched(L"fmw");
  test::TempFolder archive(L"fma");

  FileMonitorSeams seams;
  seams.watchRoots = {watched.path()};  // this folder exists before the watch begins
  FileMonitor monitor(false, seams);
  Settings settings;
  settings.archiveFiles = true;
  settings.archiveDirectory = archive.path();
  monitor.setOptions(FileMonitor::optionsFromSettings(settings));
  monitor.start();
  ASSERT_TRUE(monitor.running());

  // The sub-folder is made after monitoring started (and its watch thread began reading), so even
  // Wine's subtree watch sees into it.
  std::this_thread::sleep_for(300ms);
  const std::wstring folder = watched.child(L"downloads");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  std::this_thread::sleep_for(200ms);
  const std::wstring target = folder + L"\\dropped.exe";
  const std::wstring source = test::testBinaryFolder() + L"\\exit_probe.exe";
  const std::wstring writerImage = test::testBinaryFolder() + L"\\exe_writer.exe";
  const FileHashes expected = hashFileAtPath(source);
  ASSERT_TRUE(expected.valid);

  const std::wstring doneName = L"Local\\CorvantisExeWriterDone" + std::to_wstring(GetCurrentProcessId());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, doneName.c_str());
  ASSERT_NE(done, nullptr);
  RunningProgram writer;
  ASSERT_TRUE(writer.start(writerImage, L"\"" + source + L"\" \"" + target + L"\" " + doneName + L" 60000"));
  HANDLE waits[] = {done, writer.process()};
  ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 15000), WAIT_OBJECT_0) << "exe_writer did not write the file";
  CloseHandle(done);

  const std::uint32_t pid = writer.pid();
  auto byWriter = [&](const FileEvent& event) {
    return equalsNoCase(event.path, target) && event.pid == pid && event.kind != FileChangeKind::Deleted;
  };
  if (!monitor.kernelTracingActive()) {
    // The folder watch carries the change, without a process.
    auto watchedChange = waitForEvent(monitor, [&](const FileEvent& event) {
      return equalsNoCase(event.path, target) && event.pid == 0;
    });
    if (!watchedChange) {
      for (const FileEvent& event : monitor.events()) ADD_FAILURE() << "kept: " << toUtf8(event.path) << " pid " << event.pid;
    }
    ASSERT_TRUE(watchedChange) << "the folder watch recorded nothing";
    EXPECT_EQ(watchedChange->source, FileEventSource::live);
    EXPECT_TRUE(watchedChange->program);
    waitForQuiet(monitor, 700ms);
    feedKernelEvents(monitor, pid, writerImage, target);
  }

  auto recorded = waitForEvent(monitor, byWriter);
  ASSERT_TRUE(recorded) << "no event names the writing process";
  EXPECT_TRUE(equalsNoCase(recorded->process, L"exe_writer.exe")) << recorded->process;
  EXPECT_TRUE(equalsNoCase(recorded->processPath, writerImage)) << recorded->processPath;
  EXPECT_TRUE(recorded->program);
  EXPECT_GE(recorded->writes, 1u);

  auto settled = waitForEvent(monitor, [&](const FileEvent& event) {
    return byWriter(event) && event.checked && !event.sha256.empty() && !event.archivedCopy.empty();
  });
  ASSERT_TRUE(settled) << "the written program was not settled, hashed and archived";
  EXPECT_EQ(settled->sha256, expected.sha256);
  EXPECT_EQ(settled->md5, expected.md5);
  EXPECT_FALSE(settled->notChecked);
  EXPECT_EQ(hashFileAtPath(settled->archivedCopy).sha256, expected.sha256);
  EXPECT_TRUE(pathIsWithin(settled->archivedCopy, archive.path())) << settled->archivedCopy;

  // The engine's question, answered by the real monitor from the file system's own times.
  ProgramWriter answer;
  ASSERT_TRUE(monitor.whoWrote(target, answer));
  EXPECT_TRUE(equalsNoCase(answer.path, writerImage)) << answer.path;
  EXPECT_TRUE(equalsNoCase(answer.name, L"exe_writer.exe")) << answer.name;
  WriterInfo dropper;
  ASSERT_TRUE(monitor.recentChangeOf(target, FileMonitor::kDropperAge, dropper));
  EXPECT_EQ(dropper.pid, pid);

  // The file written again without a process (the folder watch, or anyone unknown): the answer
  // is no longer trustworthy and is withheld.
  monitor.recordChange(FileChangeKind::Written, target, std::wstring(), 0, false, 0);
  EXPECT_FALSE(monitor.whoWrote(target, answer));

  monitor.stop();
  EXPECT_FALSE(monitor.running());
  EXPECT_FALSE(monitor.kernelTracingActive());
  EXPECT_FALSE(monitor.events().empty()) << "the list survives stop";
}

}  // namespace
}  // namespace corvantis
