// The engine as the window pages, the alert cards and the pipe's request dispatcher see it. The
// local Engine implements it; a window connected to the service gets RemoteEngine, which forwards
// every operation over the pipe. The slot order is fixed: both sides are built against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "engine/activity_rows.h"
#include "engine/engine_status.h"
#include "engine/process_row.h"
#include "engine/row_changes.h"

namespace corvantis {

// The number a connected window sends over the pipe for each answer on a held row; the service
// maps it back to the same operation. Stored and sent: never renumber.
enum class AnswerCode : std::int32_t {
  suspend = 0,
  allowOnce = 1,
  trust = 2,
  addToSuspendList = 3,
  neutral = 4,
  ignoreForSession = 5,
  ignorePermanently = 6,
  terminate = 7,
  ignoreParent = 8,
  allowForSession = 9,
  trustAndReleaseCopies = 10,
  terminateHeldCopies = 11,
  trustTree = 12,
  trustParent = 13,
  block = 14,
  blockParent = 15,
};

// The autostart action that deletes an entry.
inline constexpr std::uint8_t kAutostartDelete = 2;

class EngineApi {
 public:
  virtual ~EngineApi() = default;                                                   // slot 0

  virtual bool isRunning() = 0;                                                     // 1
  virtual std::uint64_t revision() = 0;                                             // 2: change counter
  virtual std::vector<ProcessRow> processRows() = 0;                                // 3
  virtual std::vector<AutorunRow> autorunRows() = 0;                                // 4
  virtual EngineStatus status() = 0;                                                // 5
  virtual VirusTotalStatus virusTotalStatus() = 0;                                  // 6
  virtual void refreshVirusTotalQuota(bool reset) = 0;                              // 7

  // Answers on one held row (slots 8 to 23); they return nothing: callers learn the outcome
  // from the rows, the revision and the log.
  virtual void suspend(std::uint64_t rowId) = 0;                                    // 8, code 0
  virtual void allowOnce(std::uint64_t rowId) = 0;                                  // 9, code 1
  virtual void trust(std::uint64_t rowId) = 0;                                      // 10, code 2
  virtual void trustTree(std::uint64_t rowId) = 0;                                  // 11, code 12
  virtual void addToSuspendList(std::uint64_t rowId) = 0;                           // 12, code 3
  virtual void neutral(std::uint64_t rowId) = 0;                                    // 13, code 4
  virtual void ignoreForSession(std::uint64_t rowId) = 0;                           // 14, code 5
  virtual void ignorePermanently(std::uint64_t rowId) = 0;                          // 15, code 6
  virtual void terminate(std::uint64_t rowId) = 0;                                  // 16, code 7
  virtual void ignoreParent(std::uint64_t rowId, bool permanent, bool tree) = 0;    // 17, code 8
  virtual void allowForSession(std::uint64_t rowId) = 0;                            // 18, code 9
  virtual void trustAndReleaseCopies(std::uint64_t rowId) = 0;                      // 19, code 10
  virtual void terminateHeldCopies(std::uint64_t rowId) = 0;                        // 20, code 11
  virtual void trustParent(std::uint64_t rowId) = 0;                                // 21, code 13
  virtual void block(std::uint64_t rowId) = 0;                                      // 22, code 14
  virtual void blockParent(std::uint64_t rowId) = 0;                                // 23, code 15

  virtual void clearActivity() = 0;                                                 // 24
  // One implementation for every engine: the Delete action, its message dropped.
  virtual void deleteAutorun(std::uint64_t rowId) {                                 // 25
    std::wstring message;
    changeAutostart(rowId, kAutostartDelete, message);
  }
  // Action 0 to 9 on an autostart row; the message says what was and was not done.
  virtual bool changeAutostart(std::uint64_t rowId, std::uint8_t action, std::wstring& message) = 0;  // 26
  // The rows that are about to get this action one by one: a connected window's engine asks one
  // administrator approval for all of them. The local engine has nothing to prepare.
  virtual void prepareAutorunBatch(const std::vector<std::uint64_t>& rowIds, std::uint8_t action) = 0;  // 27
  virtual void rescanAutoruns() = 0;                                                // 28
  // The process rows added or changed and the ids of rows removed after change number `since`
  // (0: none seen), so a reader copies only what changed. This form answers the whole list.
  virtual RowChanges processRowChanges(std::uint64_t since) {                       // 29
    RowChanges changes;
    changes.whole = true;
    changes.rows = processRows();
    return changes;
  }
  // The reader's share of processRowChanges (RowShare): only the rows it may see are copied. This
  // form copies the answer above and keeps the reader's rows; it names no removed row to an owner,
  // whose rows it cannot tell once gone, and counts more than a few changed rows as a whole list.
  virtual RowChanges processRowChangesFor(std::uint64_t since, const RowShare& share);  // 30
  // A copy of the row with the id, without copying the others; empty when no row has it.
  virtual std::optional<ProcessRow> processRow(std::uint64_t rowId);                    // 31
};

// Runs the answer that the code names on the engine (the service's side of an answer request);
// `permanent` and `tree` matter only for ignoreParent. False for a code that names no answer.
bool dispatchAnswer(EngineApi& engine, std::int32_t code, std::uint64_t rowId, bool permanent, bool tree);

}  // namespace corvantis
