// Test support: an engine and a file monitor that hold what a test puts in them and record what
// the window asks of them, behind the same interfaces the window uses. Header only, so tools can use
// them too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/activity_rows.h"
#include "engine/engine_api.h"
#include "files/file_monitor.h"

namespace corvantis::test {

class FakeEngine : public EngineApi {
 public:
  // What the engine answers; a test changes these and raises `rev` when the rows change.
  bool running = false;
  std::uint64_t rev = 1;
  std::vector<ProcessRow> rows;
  std::vector<AutorunRow> autoruns;
  EngineStatus engineStatus;
  VirusTotalStatus vtStatus;

  // What the window asked for.
  std::vector<std::pair<std::wstring, std::uint64_t>> answers;  // operation name, row id
  std::vector<bool> quotaRefreshes;                              // the `reset` argument of each call
  int clearActivityCalls = 0;
  int processRowsCalls = 0;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> autostartChanges;
  // Answers changeAutostart when set (after it is recorded); else every change succeeds.
  std::function<bool(std::uint64_t id, std::uint8_t action, std::wstring& message)> autostartReply;
  std::vector<std::pair<std::vector<std::uint64_t>, std::uint8_t>> autorunBatches;

  bool isRunning() override { return running; }
  std::uint64_t revision() override { return rev; }
  std::vector<ProcessRow> processRows() override {
    ++processRowsCalls;
    rowsHandedOut += rows.size();
    return rows;
  }
  // What differs from the rows of the last answer, found by a real activity list that follows
  // `rows`, so the window's path for changes is the one the real engine drives.
  RowChanges processRowChanges(std::uint64_t since) override { return changesFor(since, {}); }
  // A reader that asks to be lent the rows is lent them, as by an engine in the window's process.
  RowChanges processRowChangesFor(std::uint64_t since, const RowShare& share) override {
    if (!share.lend) return EngineApi::processRowChangesFor(since, share);
    return changesFor(since, share);
  }
  RowChanges changesFor(std::uint64_t since, const RowShare& share) {
    ++processRowsCalls;
    follow();
    RowChanges changes = kept.changesSince(since, share);
    rowsHandedOut += changes.rows.size() + changes.shared.size();
    return changes;
  }
  // Rows the window received, through either read.
  std::uint64_t rowsHandedOut = 0;
  ActivityRows kept;
  std::vector<AutorunRow> autorunRows() override { return autoruns; }
  EngineStatus status() override {
    EngineStatus copy = engineStatus;
    copy.running = running;
    return copy;
  }
  VirusTotalStatus virusTotalStatus() override { return vtStatus; }
  void refreshVirusTotalQuota(bool reset) override { quotaRefreshes.push_back(reset); }

  void suspend(std::uint64_t id) override { answers.emplace_back(L"suspend", id); }
  void allowOnce(std::uint64_t id) override { answers.emplace_back(L"allowOnce", id); }
  void trust(std::uint64_t id) override { answers.emplace_back(L"trust", id); }
  void trustTree(std::uint64_t id) override { answers.emplace_back(L"trustTree", id); }
  void addToSuspendList(std::uint64_t id) override { answers.emplace_back(L"addToSuspendList", id); }
  void neutral(std::uint64_t id) override { answers.emplace_back(L"neutral", id); }
  void ignoreForSession(std::uint64_t id) override { answers.emplace_back(L"ignoreForSession", id); }
  void ignorePermanently(std::uint64_t id) override { answers.emplace_back(L"ignorePermanently", id); }
  void terminate(std::uint64_t id) override { answers.emplace_back(L"terminate", id); }
  void ignoreParent(std::uint64_t id, bool, bool) override { answers.emplace_back(L"ignoreParent", id); }
  void allowForSession(std::uint64_t id) override { answers.emplace_back(L"allowForSession", id); }
  void trustAndReleaseCopies(std::uint64_t id) override { answers.emplace_back(L"trustAndReleaseCopies", id); }
  void terminateHeldCopies(std::uint64_t id) override { answers.emplace_back(L"terminateHeldCopies", id); }
  void trustParent(std::uint64_t id) override { answers.emplace_back(L"trustParent", id); }
  void block(std::uint64_t id) override { answers.emplace_back(L"block", id); }
  void blockParent(std::uint64_t id) override { answers.emplace_back(L"blockParent", id); }
  void clearActivity() override { ++clearActivityCalls; }
  bool changeAutostart(std::uint64_t id, std::uint8_t action, std::wstring& message) override {
    autostartChanges.emplace_back(id, action);
    message.clear();
    return autostartReply ? autostartReply(id, action, message) : true;
  }
  void prepareAutorunBatch(const std::vector<std::uint64_t>& rowIds, std::uint8_t action) override {
    autorunBatches.emplace_back(rowIds, action);
  }
  void rescanAutoruns() override {}

  // Brings `kept` to `rows`: rows removed, changed or appended are changes; rows put in another
  // order start the list again.
  void follow() {
    std::unordered_set<std::uint64_t> ids;
    for (const ProcessRow& row : rows) ids.insert(row.id);
    std::size_t next = 0;  // the next kept row that stays
    bool appending = false;
    bool sameOrder = true;
    for (const ProcessRow& row : rows) {
      while (next < kept.size() && !ids.count(kept[next].id)) ++next;
      if (next < kept.size() && kept[next].id == row.id && !appending) {
        ++next;
      } else if (kept.find(row.id) == nullptr) {
        appending = true;
      } else {
        sameOrder = false;
        break;
      }
    }
    if (!sameOrder) {
      kept.clear();
      for (const ProcessRow& row : rows) kept.add(row);
      return;
    }
    kept.removeIf([&](const ProcessRow& row) { return !ids.count(row.id); });
    for (const ProcessRow& row : rows) {
      const ProcessRow* known = kept.find(row.id);
      if (known == nullptr) {
        kept.add(row);
      } else if (!(*known == row)) {
        ActivityRows::Edit edit = kept.edit(row.id);
        *edit = row;
      }
    }
  }

  // A running process row with the name, path and status given.
  static ProcessRow processRow(std::uint64_t id, const std::wstring& name, ProcessStatus status) {
    ProcessRow row;
    row.id = id;
    row.pid = static_cast<std::uint32_t>(1000 + id);
    row.name = name;
    row.path = L"C:\\Programs\\" + name;
    row.parentName = L"explorer.exe";
    row.status = status;
    row.size = 4096 * id;
    return row;
  }
};

class FakeFiles : public FilesApi {
 public:
  bool kernel = false;
  std::vector<FileEvent> fileEvents;
  std::uint64_t seq = 1;
  int clearCalls = 0;
  bool clearRefused = false;  // clear() answers false and keeps the events
  FileStatus fileStatus;  // what status() answers besides the event count

  bool kernelTracingActive() override { return kernel; }
  std::vector<FileEvent> events() override { return fileEvents; }
  std::uint64_t sequence() override { return seq; }
  bool clear() override {
    ++clearCalls;
    if (clearRefused) return false;
    fileEvents.clear();
    ++seq;
    return true;
  }
  FileStatus status() override {
    FileStatus s = fileStatus;
    s.eventCount = fileEvents.size();
    return s;
  }
  FileChanges changesSince(std::uint64_t, std::uint64_t) override {
    FileChanges changes;
    changes.sequence = seq;
    changes.reset = true;
    changes.events = fileEvents;
    return changes;
  }
};

}  // namespace corvantis::test
