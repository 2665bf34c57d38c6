// The Run-family keys: one entry per text value, plus the values Corvantis set aside in the key's
// "Corvantis.Disabled" subkey; Windows' StartupApproved lists mark values switched off.
#include <set>

#include "autostart/login/login_readers.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// State shared by the two passes of scanRunKey. Apart from the set it holds references to that
// call's parameters and locals, so it must not outlive the call.
struct RunWalk {
  LoginScan& scan;
  const RunKeySource& row;
  const std::wstring& sid;
  const std::wstring& user;
  const RegPlace& place;
  const std::wstring& setAsideSubkey;
  const ApprovedStates& states;
  std::set<std::wstring> seen;
};

void addRunValueEntry(RunWalk& walk, const NamedRegValue& value, bool fromSetAside) {
  std::wstring command;
  // Multi-string values are turned away before the conversion to text, so they give no entry.
  if (value.value.type == REG_MULTI_SZ || !value.value.asText(command)) return;
  if (trim(command).empty()) return;
  // Names are compared in lower case over both passes. With "Updater" live and "updater" set
  // aside, the second insert fails and one entry, the live one, remains. Blank values have
  // returned earlier, so a blank live value does not hide its set-aside copy.
  if (!walk.seen.insert(toLower(value.name)).second) return;

  Entry entry = makeEntry(walk.row.tag, walk.sid, walk.user, walk.row.group);
  entry.key = value.name;
  entry.name = valueNameText(value.name);
  entry.location = regPathText(walk.place.root, fromSetAside ? walk.setAsideSubkey : walk.place.subkey);
  entry.command = command;
  if (walk.row.detail) entry.detail = walk.row.detail;
  entry.flags |= walk.row.flags;
  if (fromSetAside) {
    entry.flags |= EntryFlag::disabled;
  } else {
    // The approval list is asked about live values alone, since a set-aside value is off by its
    // place. No record means on.
    const auto state = walk.states.find(toLower(value.name));
    if (state != walk.states.end() && !state->second) entry.flags |= EntryFlag::disabled;
  }
  applyCommandAnalysis(entry, command, walk.sid);
  // The actions hand names over as C strings, which end at the first NUL, so they would look for a
  // different, shorter name. Such an entry is therefore shown but can be neither switched nor
  // deleted.
  if (holdsNul(value.name)) {
    entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable;
    entry.detail = kHiddenValueDetail;
  }
  walk.scan.result.entries.push_back(std::move(entry));
}

}  // namespace

void scanRunKey(LoginScan& scan, const RunKeySource& row, const std::wstring& sid, const std::wstring& user) {
  LoginScan::SourceScope scope(scan, row.tag, sid);
  const RegPlace place = loginPlace(row.forEachUser, row.view32, row.path, sid);
  const std::wstring setAside = place.subkey + L"\\" + kDisabledSubkey;

  std::vector<NamedRegValue> live;
  // When the key itself cannot be read, its set-aside subkey is not tried either.
  if (!scan.readValues(place.root, place.subkey, place.view, live)) return;
  std::vector<NamedRegValue> switchedOff;
  // The result is not checked, because a key from which nothing was ever set aside has no such
  // subkey.
  scan.readValues(place.root, setAside, place.view, switchedOff);
  ApprovedStates states;
  if (row.approvedList) states = readApprovedStates(scan, approvedPlace(row.forEachUser, row.approvedList, sid));

  RunWalk walk{scan, row, sid, user, place, setAside, states, {}};
  // The live values must go first: the duplicate check in addRunValueEntry keeps whichever copy it
  // meets first.
  for (const NamedRegValue& value : live) {
    if (scanStopped()) return;
    addRunValueEntry(walk, value, false);
  }
  for (const NamedRegValue& value : switchedOff) {
    if (scanStopped()) return;
    addRunValueEntry(walk, value, true);
  }
}

// Maps lower-case names to on or off, so callers must look names up in lower case too.
ApprovedStates readApprovedStates(LoginScan& scan, const RegPlace& place) {
  ApprovedStates states;
  std::vector<NamedRegValue> values;
  scan.readValues(place.root, place.subkey, place.view, values);
  for (const NamedRegValue& value : values) {
    // The lowest bit of the first byte decides: 2 & 1 is 0, which is on, and 3 & 1 is 1, which is
    // off. A record without data counts as on.
    const bool on = value.value.data.empty() || (value.value.data[0] & 1) == 0;
    states[toLower(value.name)] = on;
  }
  return states;
}

}  // namespace corvantis::autostart
