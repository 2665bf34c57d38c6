// The engine's handling of one kind report from the autostart monitor: it rebuilds the kind's rows
// with stable ids, asks VirusTotal, switches flagged and quarantined entries off, puts new
// programs under watch, logs what changed and hands the cards to the host.
#include <unordered_map>

#include "autostart/autorun_rules.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"

namespace corvantis {

namespace {

using autoruns::KindReport;
using autoruns::KindReportItem;
using autostart::Mark;
using autostart::MarkType;
using F = AutorunRowFlag;
using EF = autostart::EntryFlag;

// A mark made from a row (time and key set by the caller's clock and the row).
Mark markOf(MarkType type, const AutorunRow& row, std::uint64_t now) {
  Mark mark;
  mark.type = type;
  mark.kind = row.kind;
  mark.time = now;
  mark.key = autostart::rowIdentityKey(row);
  mark.sha256 = row.sha256;
  mark.name = row.name;
  if (type == MarkType::watch) {
    // Watch marks hold path keys because noteAutostartProgramStart compares them directly with the
    // key of the starting program; a merely lower-cased path might not match.
    mark.program = pathKey(row.programFile());
    if (!row.payload.empty()) mark.host = pathKey(row.image);
  } else {
    mark.program = toLower(row.programFile());
  }
  return mark;
}

std::wstring enginesText(std::int32_t engines) {
  // One engine gives "VirusTotal: 1 engine flags its file", three give "VirusTotal: 3 engines flag
  // its file".
  return L"VirusTotal: " + std::to_wstring(engines) + (engines == 1 ? L" engine flags" : L" engines flag") +
         L" its file";
}

}  // namespace

// Switches the entry off and tells the monitor that the change is the engine's own. On failure
// reason is never empty, so the caller can log it as it is.
bool Engine::disableAutostartRow(const AutorunRow& row, std::wstring& reason) {
  const autostart::Entry entry = autostart::entryFromRow(row);
  const std::wstring key = autostart::identityKey(entry);
  // Announced before the change is made, because the monitor may notice it before performAction
  // returns. Each outcome below then confirms or withdraws the announcement.
  autostartMonitor->expectOwnChange(key);
  bool ok = false;
  // An exception must not leave this function, or the expected change would stay registered and
  // could hide a later change by someone else.
  try {
    ok = autostart::performAction(entry, autostart::Action::Disable, reason);
  } catch (...) {
    ok = false;
    reason = L"The action stopped with an error.";
  }
  if (ok) {
    autostartMonitor->confirmOwnChange(key);
  } else {
    autostartMonitor->forgetOwnChange(key);
    if (reason.empty()) reason = L"Windows refused the change.";
  }
  return ok;
}

// Works in a fixed order: move marks, build rows, publish them, act on flagged entries, then on
// changed ones, then on removed ones. Returns false only if the monitor stops while rows are being
// built; nothing is published then, but moved marks are already saved.
bool Engine::onKindReport(const KindReport& report) {
  const std::wstring marksPath = autorunMarksPath();

  // Marks follow entries whose identity key moved.
  if (!report.keyMoves.empty()) {
    bool moved = false;
    {
      std::lock_guard<std::mutex> lock(marksLock);
      for (const autoruns::KeyMove& move : report.keyMoves) {
        // Moves come before the rows are built, since makeAutorunRow looks marks up by the entry's
        // present key.
        autostart::Marks::notePendingChange(marksPath, {autostart::MarkChange::keyMoved, move.from, 0, 0, move.to});
        for (Mark& mark : autorunMarks) {
          if (mark.key == move.from) {
            mark.key = move.to;
            moved = true;
          }
        }
      }
    }
    if (moved) loadOrSaveAutorunMarks();
  }

  // The kind's rows as they are now.
  std::unordered_map<std::wstring, AutorunRow> oldRows;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const AutorunRow& row : autorunRowList) {
      // These are copies, because the list is replaced below while the old rows are still needed
      // to judge changed and removed entries.
      if (!row.deleted && row.kind == report.kind) oldRows.emplace(autostart::rowIdentityKey(row), row);
    }
  }

  // The new rows, built outside any lock.
  std::vector<AutorunRow> built;
  // Each pair holds a position in built and the status. A position stays valid while the vector
  // grows, which a pointer would not.
  std::vector<std::pair<std::size_t, std::uint8_t>> changes;
  for (const KindReportItem& item : report.items) {
    if (autostartMonitor->stopping.load()) return false;
    const auto old = oldRows.find(autostart::identityKey(item.entry));
    bool skip = false;
    AutorunRow row = makeAutorunRow(item.entry, item.firstSeen, old == oldRows.end() ? nullptr : &old->second, skip);
    // An ignored program drops out before its status is recorded, so it gets neither a row nor an
    // alert.
    if (skip) continue;
    if (item.status != KindReportItem::unchanged) changes.emplace_back(built.size(), item.status);
    built.push_back(std::move(row));
  }

  // Publish.
  bool replaced = false;
  std::vector<std::wstring> toAsk;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // Ids are given inside the lock because the id map and its counter are shared. A known entry
    // keeps its id and so its identity for the host.
    for (AutorunRow& row : built) row.id = rowIdFor(autostart::rowIdentityKey(row));
    std::vector<AutorunRow> current;
    std::vector<AutorunRow> merged;
    // Rebuilds the whole list in kind order with the reported kind swapped for the new rows. Rows
    // marked deleted are added at the end by the next loop, whatever their kind.
    for (unsigned k = 0; k < 5; ++k) {
      const auto kind = static_cast<autostart::Kind>(k);
      if (kind == report.kind) {
        merged.insert(merged.end(), built.begin(), built.end());
        continue;
      }
      for (const AutorunRow& row : autorunRowList) {
        if (!row.deleted && row.kind == kind) merged.push_back(row);
      }
    }
    for (const AutorunRow& row : autorunRowList) {
      if (row.deleted) merged.push_back(row);
      if (!row.deleted && row.kind == report.kind) current.push_back(row);
    }
    // An unchanged kind leaves the list alone, and then neither the revision nor the host's view
    // is touched at the end.
    if (!sameAutorunRows(current, built)) {
      autorunRowList = std::move(merged);
      forgetGoneRowIds();
      replaced = true;
    }
    // Counted over the whole list and not just this kind. An entry that is switched off does not
    // count as new.
    std::uint64_t fresh = 0;
    for (const AutorunRow& row : autorunRowList) {
      if ((row.flags & F::newEntry) != 0 && (row.flags & EF::disabled) == 0) ++fresh;
    }
    statusRecord.newStartupEntries = fresh;
    for (const AutorunRow& row : built) {
      // insert succeeds only for a hash not asked before, so two rows with the same file cause one
      // request. The requests are queued after rowsMutex is released.
      if (row.virusTotal.kind == VirusTotalResult::pending && virusTotalAsked.insert(row.sha256).second) {
        toAsk.push_back(row.sha256);
      }
    }
  }
  for (const std::wstring& sha256 : toAsk) queueVtLookup(sha256);

  // The first recording of a kind.
  const std::shared_ptr<const Settings> settings = config.current();
  const std::wstring tab = autostart::tabName(report.kind);
  if (report.baselineRecorded) {
    logInfo(L"Autostart baseline: " + std::to_wstring(built.size()) + L" " + tab +
            L" entries recorded (what was there already never alerts)");
  }

  // While the engine is stopped, paused or in training mode, changes are still logged and shown,
  // but no entry is switched off and no first run is held.
  const bool act = running.load() && !paused.load() && !settings->trainingMode;
  // Set when marks or entries were touched. The rows were built before that, so a new scan of this
  // kind is requested at the end; kind 2 gives the mask 4.
  bool acted = false;
  auto handOver = [this](const AutorunRow& card) {
    if (onAutorunRow) onAutorunRow(card);
  };

  // DisableFlagged: every row of the kind, whatever its status.
  std::vector<bool> handled(built.size(), false);
  if (act && settings->disableFlagged) {
    for (std::size_t i = 0; i < built.size(); ++i) {
      const AutorunRow& row = built[i];
      if ((row.flags & EF::disabled) != 0 || !AutorunRow::virusTotalFlags(row, *settings) || !autorunRowIsPlain(row)) {
        continue;
      }
      const std::wstring key = autostart::rowIdentityKey(row);
      // The mark shows that this entry with this file was switched off before. If it is on again
      // it is left on, while a changed file has another hash and is judged anew.
      if (hasAutorunMark(MarkType::flagged, key, row.sha256)) continue;
      // Also covers attempts that failed and left no mark: the same entry and file are not tried
      // and reported again with each report.
      if (!flaggedSeen.insert(key + L"|" + row.sha256).second) continue;
      // Lines about a user's own entry are that user's doing.
      ScopedLogCause cause(userLogCause(autostart::rowLogSid(row)));
      const std::wstring desc = AutorunRow::describe(row);
      const std::wstring origin = autorunOriginText(row);
      if (!origin.empty()) {
        // Left on without a card; not marked handled, so a new or changed row is still judged below.
        logInfo(L"VirusTotal flags autostart entry " + desc + L", left on" + origin);
        continue;
      }
      const std::wstring vt = enginesText(row.virusTotal.malicious);
      std::wstring reason = L"Disable is not possible for this entry";
      AutorunRow card = row;
      // The action is tried only if the entry allows it; otherwise the reason prepared above goes
      // into the log.
      if ((row.allowed & autostart::actionBit(autostart::Action::Disable)) != 0 && disableAutostartRow(row, reason)) {
        addAutorunMark(markOf(MarkType::flagged, row, fileTimeNow()));
        card = autostart::asDisabledRow(row, F::flaggedDisabled);
        logAtLevel3(L"Disabled autostart entry " + desc + L" (" + vt + L"): " + logExcerpt(row.command, kLogCommandChars));
      } else {
        card.flags |= F::flaggedDisabled;
        logAtLevel3(L"Autostart entry " + desc + L" (" + vt + L") could not be disabled: " + escapeControls(reason));
      }
      acted = true;
      // Keeps the loop over changed entries from raising a second card for the same row.
      handled[i] = true;
      handOver(card);
    }
  }

  // New, changed and switched-off entries.
  for (const auto& [position, status] : changes) {
    const AutorunRow& row = built[position];
    ScopedLogCause cause(userLogCause(autostart::rowLogSid(row)));
    const std::wstring desc = AutorunRow::describe(row);
    const std::wstring described = desc + L": " + logExcerpt(row.command, kLogCommandChars);
    if (status == KindReportItem::switchedOff) {
      logInfo(L"Autostart entry disabled: " + described);
      continue;
    }
    if (handled[position]) continue;
    const bool isNew = status == KindReportItem::newEntry;
    const std::wstring key = autostart::rowIdentityKey(row);
    // For these rows no origin is looked up, so they get no trusted mark on that ground; the quiet
    // reason further down decides whether they show a card.
    const bool quietKind = (row.flags & (F::own | EF::windowsOwn)) != 0 || AutorunRow::isQuiet(row);
    const std::wstring origin = quietKind ? std::wstring() : autorunOriginText(row);
    if (!origin.empty()) {
      if ((row.flags & F::trusted) == 0) {
        // The mark stores the file's hash, so the trust ends when the program changes. A row that
        // already carries the flag gets no second mark.
        addAutorunMark(markOf(MarkType::trusted, row, fileTimeNow()));
        acted = true;
      }
      logInfo(std::wstring(isNew ? L"New" : L"Changed") + L" autostart entry " + described + origin);
      continue;
    }
    bool programChanged = isNew;
    if (!isNew) {
      const auto old = oldRows.find(key);
      // The entry is on although its quarantine mark still stands, so it is treated like a new
      // program and may be switched off again.
      if ((row.flags & EF::disabled) == 0 && hasAutorunMark(MarkType::quarantined, key, std::wstring())) {
        programChanged = true;
      } else if (old == oldRows.end()) {
        // Without an old row there is nothing to compare, so the change is reported but does not
        // lead to blocking.
        programChanged = false;
      } else {
        // A different file or different contents count, a changed command alone does not: the same
        // program with a new switch is reported but neither disabled nor held.
        programChanged = old->second.sha256 != row.sha256 ||
                         !equalsNoCase(old->second.programFile(), row.programFile());
      }
    }
    // Flags set from here on describe this one alert, so they go on a copy and the published row
    // stays as it was built.
    AutorunRow card = row;
    if (isNew) {
      card.flags |= F::newEntry;
    } else {
      card.flags &= ~F::newEntry;
    }
    if (act && programChanged && (row.flags & EF::disabled) == 0) {
      if ((row.allowed & autostart::actionBit(autostart::Action::Disable)) != 0 &&
          AutorunRow::shouldAutoDisable(row, *settings)) {
        std::wstring reason;
        if (disableAutostartRow(row, reason)) {
          addAutorunMark(markOf(MarkType::quarantined, row, fileTimeNow()));
          acted = true;
          logAtLevel3(std::wstring(isNew ? L"NEW" : L"CHANGED") +
                      L" autostart entry disabled until it is allowed (not signed): " + described);
          // This card replaces the ordinary one, which is why the loop moves on here. If the entry
          // could not be disabled, holding its first run is tried next.
          handOver(autostart::asDisabledRow(card, F::quarantined));
          continue;
        }
        logError(L"Could not disable the new autostart entry " + desc + L": " + escapeControls(reason));
      }
      if (AutorunRow::shouldHoldFirstRun(row, *settings)) {
        const std::wstring program = row.programFile();
        // The same case is passed over in noteAutostartProgramStart, so a mark made here would
        // have no effect there.
        if (row.payload.empty() && autostart::isHostProgramName(fileNameOf(program))) {
          // Watching a host program by itself would hold every start of it machine-wide.
          logInfo(L"Autostart entry " + desc + L": " + logExcerpt(fileNameOf(program), kLogNameChars) +
                  L" runs other programs' files, so its first run is not held");
        } else {
          addAutorunMark(markOf(MarkType::watch, row, fileTimeNow()));
          acted = true;
          card.flags |= F::watched;
          logInfo(L"Autostart entry " + desc + L": " + logExcerpt(fileNameOf(program), kLogNameChars) +
                  L" is held the first time it runs");
        }
      }
    }
    // A quiet row is only logged, without a card. Any watch mark made above stays in force.
    const wchar_t* quiet = AutorunRow::quietReason(row, false, *settings);
    if (quiet != nullptr) {
      logInfo(std::wstring(isNew ? L"New" : L"Changed") + L" autostart entry " + described + quiet);
    } else {
      logAtLevel3(std::wstring(isNew ? L"NEW" : L"CHANGED") + L" autostart entry " + described);
      handOver(card);
    }
  }

  // Removed entries.
  for (const autostart::Entry& entry : report.removed) {
    const std::wstring key = autostart::identityKey(entry);
    // The old row must come from the copy, since the published list no longer has the entry. It
    // can be missing, for instance when its program was on the Ignore list.
    const auto old = oldRows.find(key);
    ScopedLogCause cause(userLogCause(autostart::entryLogSid(entry)));
    const std::wstring described = autostart::describeEntry(entry.kind, entry.location, entry.name);
    const std::wstring line = L"Autostart entry removed: " + described + L": " + logExcerpt(entry.command, kLogCommandChars);
    // Removal of an entry known as Microsoft's is an ordinary log line; any other, including one
    // without an old row, is logged as an error.
    if (old != oldRows.end() && (old->second.flags & F::microsoft) != 0) {
      logInfo(line);
    } else {
      logError(line);
    }
    const std::uint64_t now = fileTimeNow();
    bool stamped = false;
    {
      std::lock_guard<std::mutex> lock(marksLock);
      autostart::Marks::notePendingChange(marksPath, {autostart::MarkChange::entryRemoved, key, 0, now, {}});
      // The marks get the time of removal instead of being erased at once, and dropExpired below
      // clears the watch marks when their time is up.
      stamped = AutorunMarks::stampKey(autorunMarks, key, now);
    }
    if (stamped) loadOrSaveAutorunMarks();
    if (old != oldRows.end() && AutorunRow::quietRemovedReason(old->second, *settings) == nullptr) {
      AutorunRow card = old->second;
      // These flags describe an entry that still exists. With the entry gone they are cleared and
      // no actions are offered, as nothing is left to act on.
      card.flags &= ~(F::newEntry | F::flaggedDisabled | F::quarantined | F::watched);
      card.flags |= F::removed;
      card.allowed = 0;
      logAtLevel3(L"REMOVED autostart entry " + described + L" (not by Corvantis)");
      handOver(card);
    }
  }

  // Watch marks of entries removed ten minutes ago.
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(marksLock);
    // Runs with every report of any kind, so an expired watch goes at the next report and not at
    // an exact moment.
    expired = AutorunMarks::dropExpired(autorunMarks, fileTimeNow());
  }
  if (expired) loadOrSaveAutorunMarks();

  if (replaced) {
    // The revision goes up before the notification, so a host that reads it in response already
    // sees the new number.
    ++autorunRevision;
    notifyChanged();
  }
  // The next rows show the new marks and switched-off states.
  if (acted) autostartMonitor->requestScan(1u << static_cast<unsigned>(report.kind), 0);
  return true;
}

}  // namespace corvantis
