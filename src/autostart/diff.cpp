// The comparison of one kind's scan with the baseline and the last report: what is new, changed,
// switched off or gone, what only looks new because its source could not be read before, what the
// program did itself, and what merely belongs to a user who is not signed in.
#include <unordered_map>
#include <unordered_set>

#include "autostart/autostart_monitor.h"
#include "core/text.h"

namespace corvantis {

namespace {

using autoruns::KindReport;
using autoruns::KindReportItem;

bool coveredByAny(const std::wstring& key, const std::set<std::wstring>& prefixes) {
  for (const std::wstring& prefix : prefixes) {
    if (autostart::keyCoveredBy(key, prefix)) return true;
  }
  return false;
}

bool coveredByAny(const std::wstring& key, const std::vector<std::wstring>& prefixes) {
  for (const std::wstring& prefix : prefixes) {
    if (autostart::keyCoveredBy(key, prefix)) return true;
  }
  return false;
}

// The entry text without its disabled state ("|0" or "|1").
std::wstring stripped(const std::wstring& text) { return text.size() < 2 ? text : text.substr(0, text.size() - 2); }

wchar_t lastOf(const std::wstring& text) { return text.empty() ? L'\0' : text.back(); }

// The user part of an identity key: between its second and third "|".
std::wstring userPartOf(const std::wstring& key) {
  const std::size_t first = key.find(L'|');
  const std::size_t second = first == std::wstring::npos ? first : key.find(L'|', first + 1);
  const std::size_t third = second == std::wstring::npos ? second : key.find(L'|', second + 1);
  if (third == std::wstring::npos) return std::wstring();
  return key.substr(second + 1, third - second - 1);
}

// The source part of an identity key: between its first and second "|".
std::wstring sourcePartOf(const std::wstring& key) {
  const std::size_t first = key.find(L'|');
  const std::size_t second = first == std::wstring::npos ? first : key.find(L'|', first + 1);
  if (second == std::wstring::npos) return std::wstring();
  return key.substr(first + 1, second - first - 1);
}

// The user's Classes hive holds the entry and is not loaded (signed in half way, or half signed
// out): the entry cannot be judged now. Entries of the user's own hive and folders can.
bool classesHiveMissing(autostart::Kind kind, const std::wstring& source, const std::wstring& lowerSid,
                        const std::set<std::wstring>& hives) {
  return hives.count(lowerSid) != 0 && hives.count(lowerSid + L"_classes") == 0 &&
         autostart::entryInClassesHive(kind, source);
}

// A user's entries that cannot be judged now: the user is signed out, or the Classes hive that
// holds them is not loaded. Scheduled tasks do not depend on a loaded hive.
bool userHiveMissing(autostart::Kind kind, const std::wstring& source, const std::wstring& lowerSid,
                     const std::set<std::wstring>& hives) {
  if (kind == autostart::Kind::ScheduledTasks || lowerSid.empty()) return false;
  return hives.count(lowerSid) == 0 || classesHiveMissing(kind, source, lowerSid, hives);
}

// Nothing in the report asks the engine for anything.
bool reportsNothing(const KindReport& report) {
  if (report.rowsChanged || report.baselineChanged || !report.removed.empty() || !report.keyMoves.empty()) {
    return false;
  }
  for (const KindReportItem& item : report.items) {
    if (item.status != KindReportItem::unchanged) return false;
  }
  return true;
}

}  // namespace

void AutostartMonitor::diffReport(KindReport& report, autostart::Kind kind, const std::vector<KindReportItem>& lastItems,
                                  const autostart::ScanResult& scan, Baseline& baseline,
                                  const std::set<std::wstring>& hives, std::set<std::wstring>& expected,
                                  std::uint64_t now) {
  diffReport(report, kind, lastItems, scan, baseline, hives, expected, now, DiffScope());
}

bool AutostartMonitor::DiffScope::coversKey(const std::wstring& key) const {
  const std::size_t first = key.find(L'|');
  const std::size_t second = first == std::wstring::npos ? first : key.find(L'|', first + 1);
  const std::size_t third = second == std::wstring::npos ? second : key.find(L'|', second + 1);
  if (third == std::wstring::npos) return !onlyThese;
  return covers(key.substr(second + 1, third - second - 1));
}

AutostartMonitor::CompareOutcome AutostartMonitor::compareWithBaseline(
    autostart::Kind kind, const autostart::ScanResult& scan, Baseline& baseline,
    std::vector<KindReportItem>& lastItems, const std::set<std::wstring>& loadedHives,
    std::set<std::wstring>& expectedKeys, std::uint64_t now, const std::function<bool(const KindReport&)>& report,
    const std::wstring& baselinePath, const DiffScope& scope) {
  Baseline copy = baseline;
  std::set<std::wstring> expected = expectedKeys;
  KindReport built;
  diffReport(built, kind, lastItems, scan, copy, loadedHives, expected, now, scope);
  bool accepted = false;
  // A user's step that changed nothing is not handed over: the engine would only build the same
  // rows again, once per signed-in user and pass.
  if (scope.onlyThese && reportsNothing(built)) {
    accepted = true;
  } else {
    try {
      accepted = report ? report(built) : true;
    } catch (...) {
      accepted = false;
    }
  }
  CompareOutcome outcome;
  if (!accepted) return outcome;
  outcome.accepted = true;
  baseline = std::move(copy);
  lastItems = std::move(built.items);
  expectedKeys = std::move(expected);
  if (built.baselineChanged) {
    outcome.baselineChanged = true;
    outcome.saved = saveBaseline(baselinePath, baseline);
  }
  return outcome;
}

void AutostartMonitor::diffReport(KindReport& report, autostart::Kind kind, const std::vector<KindReportItem>& lastItems,
                                  const autostart::ScanResult& scan, Baseline& baseline,
                                  const std::set<std::wstring>& hives, std::set<std::wstring>& expected,
                                  std::uint64_t now, const DiffScope& scope) {
  report = KindReport();
  report.kind = kind;
  report.complete = scan.complete;
  report.error = scan.error;

  const std::uint32_t bit = 1u << static_cast<unsigned>(kind);
  const bool known = (baseline.kinds & bit) != 0;
  const bool currentRules = (baseline.parser2 & bit) != 0;
  const bool unreliable = !scan.complete && scan.unread.empty();
  const bool tasks = kind == autostart::Kind::ScheduledTasks;
  const std::wstring kindPrefix = std::to_wstring(static_cast<unsigned>(kind)) + L"|";

  // The last report's items of the owners judged here; the others are carried over unchanged.
  std::unordered_map<std::wstring, const KindReportItem*> lastByKey;
  std::vector<const KindReportItem*> lastInScope;
  for (const KindReportItem& item : lastItems) {
    if (!scope.covers(toLower(item.entry.sid))) continue;
    lastByKey.emplace(autostart::identityKey(item.entry), &item);
    lastInScope.push_back(&item);
  }

  // Tasks recorded by older rules may move to a key with the account's SID; a task that still has
  // the key without a user keeps it.
  std::unordered_set<std::wstring> scannedKeys;
  if (tasks && !currentRules) {
    for (const autostart::Entry& entry : scan.entries) {
      if (entry.kind == kind && scope.covers(toLower(entry.sid))) scannedKeys.insert(autostart::identityKey(entry));
    }
  }

  std::unordered_set<std::wstring> met;
  std::unordered_set<std::wstring> movedKeys;
  bool anyOfKind = false;
  for (const autostart::Entry& entry : scan.entries) {
    if (entry.kind != kind || !scope.covers(toLower(entry.sid))) continue;
    anyOfKind = true;
    const std::wstring key = autostart::identityKey(entry);
    if (!met.insert(key).second) continue;
    const std::wstring text = entryText(entry);
    auto found = baseline.entries.find(key);

    if (found == baseline.entries.end() && tasks && !currentRules && !entry.sid.empty()) {
      autostart::Entry withoutUser = entry;
      withoutUser.sid.clear();
      const std::wstring oldKey = autostart::identityKey(withoutUser);
      const auto old = baseline.entries.find(oldKey);
      const std::wstring sid = toLower(entry.sid);
      const bool serviceAccount =
          (entry.flags & (autostart::EntryFlag::fixedState | autostart::EntryFlag::undeletable)) == 0xc ||
          sid.rfind(L"s-1-5-21-", 0) != 0;
      if (old != baseline.entries.end() && scannedKeys.count(oldKey) == 0 && serviceAccount &&
          old->second.text.rfind(entry.command + L"|", 0) == 0) {
        BaselineEntry carried = old->second;
        baseline.entries.erase(old);
        found = baseline.entries.emplace(key, std::move(carried)).first;
        report.keyMoves.push_back({oldKey, key});
        report.baselineChanged = true;
        movedKeys.insert(oldKey);
        if (expected.erase(oldKey) != 0) expected.insert(key);
      }
    }

    const bool own = expected.count(key) != 0;
    std::uint8_t status = KindReportItem::unchanged;
    if (found == baseline.entries.end()) {
      const bool alertWorthy = known && !coveredByAny(key, baseline.unread);
      found = baseline.entries.emplace(key, BaselineEntry{text, alertWorthy ? now : 0}).first;
      report.baselineChanged = true;
      if (alertWorthy && !own) status = KindReportItem::newEntry;
      expected.erase(key);
    } else if (found->second.text != text) {
      const std::wstring& oldText = found->second.text;
      if (known && !own && (currentRules || lastOf(oldText) != lastOf(text))) {
        if (currentRules && stripped(oldText) != stripped(text)) {
          status = KindReportItem::changed;
        } else {
          status = lastOf(text) == L'1' ? KindReportItem::switchedOff : KindReportItem::changed;
        }
      }
      found->second.text = text;
      report.baselineChanged = true;
      expected.erase(key);
    }

    const auto last = lastByKey.find(key);
    if (last == lastByKey.end() || !(last->second->entry == entry)) report.rowsChanged = true;
    report.items.push_back({entry, status, found->second.firstSeen});
  }

  std::unordered_set<std::wstring> lastHandled;
  for (const KindReportItem* kept : lastInScope) {
    const KindReportItem& item = *kept;
    const std::wstring key = autostart::identityKey(item.entry);
    if (met.count(key) != 0 || !lastHandled.insert(key).second) continue;
    if (movedKeys.count(key) != 0) {
      report.rowsChanged = true;
      continue;
    }
    const std::wstring sid = toLower(item.entry.sid);
    const bool halfLoaded = !tasks && !sid.empty() && classesHiveMissing(kind, item.entry.source, sid, hives);
    if (unreliable || scope.keepUnmet || coveredByAny(key, scan.unread) || halfLoaded) {
      report.items.push_back({item.entry, KindReportItem::unchanged, item.firstSeen});
      continue;
    }
    report.rowsChanged = true;
    if (!tasks && !sid.empty() && hives.count(sid) == 0) continue;  // signed out: comes back quietly
    if (baseline.entries.erase(key) != 0) report.baselineChanged = true;
    if (expected.erase(key) == 0) report.removed.push_back(item.entry);
  }

  // An unreliable scan removes nothing, keeps the unread sources and records nothing.
  if (!unreliable) {

    for (auto it = baseline.entries.begin(); it != baseline.entries.end();) {
      const std::wstring& key = it->first;
      if (key.rfind(kindPrefix, 0) != 0 || met.count(key) != 0 || lastByKey.count(key) != 0 ||
          !scope.covers(userPartOf(key)) || scope.keepUnmet ||
          userHiveMissing(kind, sourcePartOf(key), userPartOf(key), hives) ||
          coveredByAny(key, scan.unread)) {
        ++it;
        continue;
      }
      it = baseline.entries.erase(it);
      report.baselineChanged = true;
    }

    std::set<std::wstring> newPrefixes;
    for (const std::wstring& prefix : scan.unread) {
      if (!prefix.empty() && prefix.rfind(kindPrefix, 0) == 0 && scope.coversKey(prefix)) newPrefixes.insert(prefix);
    }
    std::set<std::wstring> oldPrefixes;
    std::set<std::wstring> others;
    for (const std::wstring& prefix : baseline.unread) {
      (prefix.rfind(kindPrefix, 0) == 0 && scope.coversKey(prefix) ? oldPrefixes : others).insert(prefix);
    }
    std::set<std::wstring> kept;
    if (!known) {
      kept = newPrefixes;
    } else {
      // A source stays unread only while it was unread when recorded and is unread now.
      for (const std::wstring& prefix : newPrefixes) {
        if (coveredByAny(prefix, oldPrefixes)) kept.insert(prefix);
      }
      for (const std::wstring& prefix : oldPrefixes) {
        if (coveredByAny(prefix, newPrefixes)) kept.insert(prefix);
      }
    }
    if (kept != oldPrefixes) report.baselineChanged = true;
    others.insert(kept.begin(), kept.end());
    baseline.unread = std::move(others);

    if (!known && scope.recordsKind) {
      baseline.kinds |= bit;
      report.baselineChanged = true;
      report.baselineRecorded = true;
    }
  }
  if (!currentRules && scope.recordsKind && (scan.complete || anyOfKind)) {
    baseline.parser2 |= bit;
    report.baselineChanged = true;
  }

  // The owners not judged keep their items and their place in the list: the judged ones take the
  // place where they stood (a new user's at the end, the machine's at the start).
  if (lastInScope.size() != lastItems.size()) {
    std::vector<KindReportItem> judged = std::move(report.items);
    report.items.clear();
    report.items.reserve(judged.size() + lastItems.size() - lastInScope.size());
    bool placed = false;
    const auto place = [&] {
      if (placed) return;
      placed = true;
      for (KindReportItem& item : judged) report.items.push_back(std::move(item));
    };
    if (!scope.onlyThese && lastInScope.empty()) place();
    for (const KindReportItem& item : lastItems) {
      if (scope.covers(toLower(item.entry.sid))) {
        place();
      } else {
        report.items.push_back({item.entry, KindReportItem::unchanged, item.firstSeen});
      }
    }
    place();
  }
}

}  // namespace corvantis
