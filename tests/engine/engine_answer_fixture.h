// Test support for the answer and tree tests: an engine over a fresh data folder that does not
// monitor; the tests put rows in as the check makes them, hold them as the check does, and answer.
// Programs run from copies in the data folder under names of their own, so whatever ends or walks
// "every running copy" of a program reaches only this test's processes on a shared machine.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "engine/process_control.h"
#include "engine/frozen_journal.h"
#include "support/temp_folder.h"

namespace corvantis::test {

inline bool waitUntil(const std::function<bool()>& condition, DWORD ms) {
  for (DWORD waited = 0; waited <= ms; waited += 20) {
    if (condition()) return true;
    Sleep(20);
  }
  return false;
}

// The chain below a tree_probe started with depth 2: its child and grandchild, once both run.
struct Chain {
  ProcessSnapshot::Entry child;
  ProcessSnapshot::Entry grandchild;
};

// Ends the chain's processes when the test ends, so none outlives it (they would keep the test
// runner's output open, and run on for a minute on a shared machine).
struct ChainEnder {
  const Chain& chain;
  ~ChainEnder() {
    terminateProcess(chain.grandchild.pid, false, chain.grandchild.createTime);
    terminateProcess(chain.child.pid, false, chain.child.createTime);
  }
};

// The chain under the root started with the given creation time. A process that only names the
// root's pid as its parent but is older than the root is an orphan of an earlier process that had
// the pid (Wine hands pids out again quickly); the walk rightly refuses it, so it is not the chain.
inline bool findChain(std::uint32_t rootPid, std::uint64_t rootCreateTime, Chain& chain) {
  return waitUntil(
      [&] {
        std::vector<ProcessSnapshot::Entry> snapshot;
        if (!ProcessSnapshot::take(snapshot)) return false;
        auto childOf = [&](std::uint32_t pid, std::uint64_t createTime, ProcessSnapshot::Entry& out) {
          for (const auto& entry : snapshot) {
            if (entry.parentPid == pid && entry.pid != pid && entry.createTime >= createTime) {
              out = entry;
              return true;
            }
          }
          return false;
        };
        if (!childOf(rootPid, rootCreateTime, chain.child) ||
            !childOf(chain.child.pid, chain.child.createTime, chain.grandchild))
          return false;
        // Wine reports a process that is still starting with a creation time not set yet (filler
        // bytes); wait until both tell their real one.
        const std::uint64_t now = nowFileTime();
        auto settled = [now](const ProcessSnapshot::Entry& entry) {
          const std::uint64_t reported = processCreateTime(entry.pid);
          return reported == entry.createTime && reported <= now && now - reported < 6000000000ull;
        };
        return settled(chain.child) && settled(chain.grandchild);
      },
      // Three processes one after another: slow on a busy machine, and the wait ends once they run.
      15000);
}

class EngineAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_unique<Config>(dataDir.path() + L"\\settings.ini");
    rules = std::make_unique<RuleStore>(dataDir.path());
    rules->load();
    makeEngine();
    std::uint64_t first = 0;
    Log::instance().linesSince(0, first, logMark);
  }
  // The engine resumes whatever it still holds when it goes.
  void TearDown() override { engine.reset(); }

  // A fresh engine with the seams as the test set them.
  void makeEngine() {
    engine.reset();
    engine = std::make_unique<Engine>(*config, *rules, seams);
  }

  // Copies a helper program built beside the tests into the data folder as `name`. The name is
  // appended after the image (the loader ignores it), so every copy has a SHA-256 of its own and
  // rules about one copy do not reach another.
  std::wstring copyProgram(const std::wstring& helper, const std::wstring& name) {
    std::wstring target = dataDir.path() + L"\\" + name;
    std::string bytes = readFileBytes(testBinaryFolder() + L"\\" + helper);
    EXPECT_FALSE(bytes.empty());
    bytes += toUtf8(name);
    EXPECT_TRUE(writeFileBytes(target, bytes));
    return target;
  }

  // A row as the check makes it for a process; hashed unless the file could not be read.
  std::uint64_t addRow(std::uint32_t pid, std::uint64_t started, const std::wstring& path,
                       const std::wstring& parentPath = L"", bool hashed = true) {
    ProcessRow row;
    row.pid = pid;
    row.started = started;
    row.path = path;
    row.name = fileNameOf(path);
    row.parentPath = parentPath;
    row.parentName = parentPath.empty() ? L"exited" : fileNameOf(parentPath);
    if (hashed) {
      FileHashes hashes = hashFileAtPath(path);
      row.sha256 = hashes.sha256;
      row.md5 = hashes.md5;
      row.size = hashes.size;
    }
    row.caught = nowFileTime();
    row.status = ProcessStatus::Flagged;
    row.reason = L"Not signed";
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    row.id = engine->nextRowId++;
    engine->addRow(row);
    return row.id;
  }

  // Starts the program in the child and lists it as the check would.
  std::uint64_t listedChild(CountingChild& child, const std::wstring& program, const std::wstring& parentPath = L"",
                            bool hashed = true) {
    if (!child.start(program)) {
      ADD_FAILURE() << "could not start the program";
      return 0;
    }
    return addRow(child.pid(), child.createTime(), program, parentPath, hashed);
  }

  // Holds the row as the check does for an unknown program.
  bool holdRow(std::uint64_t id) {
    engine->changeRows([&](RowWork& work) {
      if (ActivityRows::Edit row = engine->rows.edit(id)) engine->hold(*row, L"Unknown program", work);
    });
    const std::optional<ProcessRow> held = row(id);
    return held && held->frozen;
  }

  std::optional<ProcessRow> row(std::uint64_t id) {
    for (const ProcessRow& row : engine->processRows()) {
      if (row.id == id) return row;
    }
    return std::nullopt;
  }

  bool inHeldSet(std::uint32_t pid, std::uint64_t createTime) {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    return engine->startFrozen.contains({pid, createTime});
  }

  bool journalLists(std::uint32_t pid, std::uint64_t createTime) {
    for (const JournalEntry& entry : readFreezeJournal(engine->journal.path())) {
      if (entry.pid == pid && entry.createTime == createTime) return true;
    }
    return false;
  }

  // Lines logged since SetUp that contain the text, at the level.
  int logged(const std::wstring& text, Level level) {
    std::uint64_t first = 0, next = 0;
    int count = 0;
    for (const LogLine& line : Log::instance().linesSince(logMark, first, next)) {
      if (line.level == level && line.text.find(text) != std::wstring::npos) ++count;
    }
    return count;
  }

  std::optional<Rule> ruleFor(ListKind kind, const std::wstring& path) {
    for (const Rule& rule : rules->listOfKind(kind)) {
      if (pathKey(rule.path) == pathKey(path)) return rule;
    }
    return std::nullopt;
  }

  ScopedDataDir dataDir;
  EngineSeams seams;
  std::unique_ptr<Config> config;
  std::unique_ptr<RuleStore> rules;
  std::unique_ptr<Engine> engine;
  std::uint64_t logMark = 0;
};

}  // namespace corvantis::test
