// Test support for the check tests: an engine over a scratch data folder whose file facts, clock and
// capture come from the test, and real child processes to check. The engine never sees a capture
// event (the filter drops them all), so it acts only on the processes a test hands it.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/engine.h"
#include "engine/process_control.h"
#include "child_process.h"
#include "core/handle.h"
#include "engine/never_hold.h"
#include "engine_test_support.h"
#include "support/temp_folder.h"
#include "support/program_start.h"

namespace corvantis::test {

// A SHA-256 text made of one repeated hexadecimal digit.
inline std::wstring shaOf(wchar_t digit) { return std::wstring(64, digit); }

// The verdict of a file that was read and hashed, on a volume with a change journal.
inline FileVerdict readableVerdict(const std::wstring& sha256, SignatureStatus signature, std::uint64_t size = 4096) {
  FileVerdict verdict;
  verdict.hashes.sha256 = sha256;
  verdict.hashes.md5 = std::wstring(32, L'5');
  verdict.hashes.size = size;
  verdict.hashes.valid = true;
  verdict.signature.status = signature;
  if (signature == SignatureStatus::Signed) verdict.signature.signer = L"Test Signer";
  verdict.fileId.size = static_cast<std::int64_t>(size);
  verdict.fileId.usnValid = true;
  return verdict;
}

// The path of the running test executable.
inline std::wstring ownExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length < buffer.size() ? length : 0);
  return buffer;
}

// The program's state after a check: counting (runs) or standing still (held).
inline bool runsAsExpected(const CountingChild& child, bool runs) {
  return runs ? child.advancesWithin(2000) : child.standsStillFor(150);
}

// Every folder counts as one that only administrators can write, so never-hold rules are honoured
// (Wine keeps no folder access lists).
class TrustedFolders {
 public:
  TrustedFolders() { test_seams::setFolderWriteProbe([](const std::wstring&) { return 0; }); }
  ~TrustedFolders() { test_seams::setFolderWriteProbe(nullptr); }
  TrustedFolders(const TrustedFolders&) = delete;
  TrustedFolders& operator=(const TrustedFolders&) = delete;
};

inline const std::wstring kTestKey = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::wstring kMiddleDot = L" \u00b7 ";  // between the parts of a row's reason
inline constexpr std::uint64_t kMegabyte = 1048576;

// Polls until the condition holds; false after about five seconds.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// One engine with its configuration and rules in a scratch data folder.
class CheckBench {
 public:
  CheckBench() : config(dataDir.path() + L"\\settings.ini"), rules(dataDir.path()) {
    // Starts from a quiet baseline: no VirusTotal key, no risky-folder or dropper reasons unless a
    // test turns them on.
    config.settings.virusTotalKey.clear();
    config.settings.location = false;
    config.settings.dropped = false;
  }
  ~CheckBench() { engine.reset(); }

  // Builds the engine with the settings as they are now (they may change later through publish).
  Engine& makeEngine(std::function<void(EngineSeams&)> adjust = nullptr) {
    config.publish();
    EngineSeams seams;
    seams.steadyMs = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return clockMs;
    };
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.classify = [this](const std::wstring& path, const std::wstring& key) {
      ClassifyHook hook;
      int call = 0;
      FileVerdict verdict;
      {
        std::lock_guard<std::mutex> lock(mutex);
        call = ++classifyCalls[key];
        hook = classifyHook;
        auto found = facts.find(key);
        if (found != facts.end()) verdict = found->second;
      }
      return hook ? hook(path, key, call) : verdict;
    };
    if (adjust) adjust(seams);
    engine = std::make_unique<Engine>(config, rules, std::move(seams));
    return *engine;
  }

  void setFacts(const std::wstring& path, const FileVerdict& verdict) {
    std::lock_guard<std::mutex> lock(mutex);
    facts[pathKey(path)] = verdict;
  }
  int classifyCount(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return classifyCalls[pathKey(path)];
  }
  void advanceClock(double ms) {
    std::lock_guard<std::mutex> lock(mutex);
    clockMs += ms;
  }
  double now() {
    std::lock_guard<std::mutex> lock(mutex);
    return clockMs;
  }

  // The item the start path would queue for a running process whose parent is this test.
  CheckItem itemFor(std::uint32_t pid, std::uint64_t createTime) {
    CheckItem item;
    item.started = true;
    item.pid = pid;
    item.parentPid = GetCurrentProcessId();
    item.createTime = createTime;
    item.image = processImagePath(pid);
    item.pathKey = pathKey(item.image);
    item.source = CaptureSource::kernelTrace;
    item.seenAt = now();
    item.latencyMs = 2.5;
    item.parentPath = ownExecutablePath();
    return item;
  }

  // Suspends the item's process as the start path does and records it in the held set.
  bool freeze(CheckItem& item) {
    if (!suspendProcess(item.pid, item.createTime)) return false;
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({item.pid, item.createTime});
    engine->journalAppendHold(item.pid, item.createTime);
    item.frozen = true;
    item.freezeMs = 1.5;
    return true;
  }

  // The item of a running child whose program has these facts, frozen as the start path does.
  CheckItem frozenItem(const CountingChild& child, const FileVerdict& verdict) {
    CheckItem item = itemFor(child.pid(), child.createTime());
    setFacts(item.image, verdict);
    EXPECT_TRUE(freeze(item));
    return item;
  }

  // Copies of the rows of one process.
  std::vector<ProcessRow> rowsOf(std::uint32_t pid) {
    std::vector<ProcessRow> found;
    for (const ProcessRow& row : engine->processRows()) {
      if (row.pid == pid) found.push_back(row);
    }
    return found;
  }

  bool held(std::uint32_t pid, std::uint64_t createTime) {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    return engine->isFrozen(pid, createTime);
  }

  // Whether a line with the text (at the level, when given) was logged since the bench was made.
  bool logged(const std::wstring& text) const { return log.count(text) > 0; }
  bool logged(const std::wstring& text, Level level) const { return log.count(text, level) > 0; }

  LogWatch log;
  ScopedDataDir dataDir;
  Config config;
  RuleStore rules;
  std::mutex mutex;
  double clockMs = 1000000;
  std::map<std::wstring, FileVerdict> facts;            // by path key
  std::map<std::wstring, int> classifyCalls;            // by path key
  // Replaces the facts when set: (path, path key, how many times this key was asked, this one included).
  using ClassifyHook = std::function<FileVerdict(const std::wstring&, const std::wstring&, int)>;
  ClassifyHook classifyHook;  // set before the engine's threads use it
  std::unique_ptr<Engine> engine;
};

// A child the engine cannot resume: its access list refuses suspend and resume to everybody, as a
// protected process does. The test's own handle suspends it.
class UnresumableChild {
 public:
  UnresumableChild() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;0x0800;;;WD)(A;;GA;;;WD)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
      return;
    LocalMemory owner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring program = testBinaryFolder() + L"\\exit_probe.exe";
    PROCESS_INFORMATION info{};
    // " 0 0": it would end at once if it ever ran.
    if (!test::startTestProgram(program, L"\"" + program + L"\" 0 0", CREATE_SUSPENDED, info, &attributes)) return;
    process_.reset(info.hProcess);
    thread_.reset(info.hThread);
    pid_ = info.dwProcessId;
    createTime_ = creationTimeOf(process_.get());
  }
  ~UnresumableChild() {
    if (process_) {
      TerminateProcess(process_.get(), 9);
      WaitForSingleObject(process_.get(), 5000);
    }
  }
  bool ok() const { return static_cast<bool>(process_); }
  bool stillSuspended() const { return WaitForSingleObject(process_.get(), 300) == WAIT_TIMEOUT; }
  std::uint32_t pid() const { return pid_; }
  std::uint64_t createTime() const { return createTime_; }

 private:
  Handle process_;
  Handle thread_;
  std::uint32_t pid_ = 0;
  std::uint64_t createTime_ = 0;
};

}  // namespace corvantis::test
