/*
 * Supplies default answers for a reader's share of the row changes and for the lookup of one row,
 * and turns a numeric answer code into the matching engine call. Both defaults build on the
 * engine's own virtual list methods, so an engine that overrides none of the change methods still
 * answers from its full row list. The dispatcher keeps no state.
 */
#include "engine/engine_api.h"

#include <algorithm>
#include <utility>

namespace corvantis {

RowChanges EngineApi::processRowChangesFor(std::uint64_t since, const RowShare& share) {
  RowChanges changes = processRowChanges(since);
  if (share.owner != nullptr) {
    // Filtering comes before the allowRows question, so the reader is charged for its own rows
    // alone: of 50 changed rows with 3 owned, allowRows is asked about 3.
    std::erase_if(changes.rows, [&](const ProcessRow& row) { return !rowOwnedBy(row, *share.owner); });
    changes.removed.clear();
  }
  // How many rows the reader may see is not known here without the whole list: a whole list
  // counts as all of them, changes as a share of what it carries alone.
  if (!changes.rows.empty() && share.allowRows && !share.allowRows(changes.rows.size(), changes.rows.size())) {
    RowChanges withheld;
    // Handing the reader its own number back keeps the withheld changes ahead of it, so a later
    // call from there still covers them.
    withheld.through = since;
    withheld.withheld = true;
    return withheld;
  }
  return changes;
}

std::optional<ProcessRow> EngineApi::processRow(std::uint64_t rowId) {
  for (ProcessRow& row : processRows()) {
    // The list is returned by value, so moving the row out takes nothing from the engine.
    if (row.id == rowId) return std::move(row);
  }
  return std::nullopt;
}

bool dispatchAnswer(EngineApi& engine, std::int32_t code, std::uint64_t rowId, bool permanent, bool tree) {
  switch (static_cast<AnswerCode>(code)) {
    case AnswerCode::suspend:
      engine.suspend(rowId);
      return true;
    case AnswerCode::allowOnce:
      engine.allowOnce(rowId);
      return true;
    case AnswerCode::trust:
      engine.trust(rowId);
      return true;
    case AnswerCode::addToSuspendList:
      engine.addToSuspendList(rowId);
      return true;
    case AnswerCode::neutral:
      engine.neutral(rowId);
      return true;
    case AnswerCode::ignoreForSession:
      engine.ignoreForSession(rowId);
      return true;
    case AnswerCode::ignorePermanently:
      engine.ignorePermanently(rowId);
      return true;
    case AnswerCode::terminate:
      engine.terminate(rowId);
      return true;
    case AnswerCode::ignoreParent:
      engine.ignoreParent(rowId, permanent, tree);
      return true;
    case AnswerCode::allowForSession:
      engine.allowForSession(rowId);
      return true;
    case AnswerCode::trustAndReleaseCopies:
      engine.trustAndReleaseCopies(rowId);
      return true;
    case AnswerCode::terminateHeldCopies:
      engine.terminateHeldCopies(rowId);
      return true;
    case AnswerCode::trustTree:
      engine.trustTree(rowId);
      return true;
    case AnswerCode::trustParent:
      engine.trustParent(rowId);
      return true;
    case AnswerCode::block:
      engine.block(rowId);
      return true;
    case AnswerCode::blockParent:
      engine.blockParent(rowId);
      return true;
  }
  // The enum has a fixed underlying type, so casting an unknown code such as 16 or -1 is defined;
  // it matches no case and ends here with the engine untouched.
  return false;
}

}  // namespace corvantis
