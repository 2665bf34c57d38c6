/*
 * Turns registry values, lists and provider subkeys into hijack entries. The value, list and
 * provider scanners open a key through the Ctx, read its text with the helpers of
 * hijack_registry.h, build an Entry with makeHijackEntry, fill in its command and pass it to
 * ctx.add; scanKeyValues leaves the building to its callback. Order matters: the SID must be set
 * before a command is resolved, and the command before the detail is written, because entryTarget
 * reads payload, image and command.
 */
#include "autostart/hijacks/generic_scanners.h"

#include "autostart/cmdline/command_analysis.h"
#include "autostart/cmdline/locations.h"
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Subfolders of System32 that a 32-bit program still sees there.
const wchar_t* const kNotRedirected[] = {L"\\catroot\\", L"\\catroot2\\", L"\\DriverStore\\",
                                         L"\\drivers\\etc\\", L"\\LogFiles\\", L"\\spool\\"};

// Tests and records in one call, so the first spelling of an item is the one that gets listed.
bool seenBefore(std::vector<std::wstring>& seen, const std::wstring& item) {
  for (const std::wstring& earlier : seen) {
    if (equalsNoCase(earlier, item)) return true;
  }
  seen.push_back(item);
  return false;
}

// With guidNames even a failed read counts, so the callback can receive an empty text.
bool isValueItem(const std::wstring& name, bool textRead, const std::wstring& text, bool guidNames) {
  return guidNames ? isGuidString(name) : textRead && !trim(text).empty();
}

}  // namespace

// Command, image, payload and detail are left for the caller. The SID copied here is the one the
// command setters later expand variables and check paths with.
Entry makeHijackEntry(const std::wstring& tag, const EntryScope& scope, const std::wstring& key,
                      const std::wstring& name, const std::wstring& location, const std::wstring& group) {
  Entry entry;
  entry.kind = Kind::Hijacks;
  entry.source = tag;
  entry.sid = scope.sid;
  entry.user = scope.user;
  entry.key = key;
  entry.name = name;
  entry.location = location;
  entry.group = group;
  if (!scope.sid.empty()) entry.flags |= EntryFlag::perUser;
  return entry;
}

void setEntryCommandAnalysed(Entry& entry, const std::wstring& command) {
  entry.command = command;
  const cmdline::CommandAnalysis analysis = cmdline::analyse(command, entry.sid);
  entry.image = analysis.program;
  entry.payload = analysis.payload;
  entry.flags |= analysis.flags;
}

void setEntryCommand(const Ctx& ctx, Entry& entry, const std::wstring& text, bool addDll, bool view32) {
  entry.command = text;
  entry.image = resolveDllPath(ctx, text, entry.sid, addDll, view32);
  entry.flags |= locationFlags(entry.image, entry.sid);
}

std::wstring resolveDllPath(const Ctx& ctx, const std::wstring& text, const std::wstring& sid, bool addDll,
                            bool view32) {
  // Quotes are taken off before and after expansion, since they can stand around a variable or
  // inside its value.
  std::wstring t = unquoteOnce(userenv::expandFor(unquoteOnce(text), sid));
  if (t.empty()) return std::wstring();
  // A dot anywhere in the file name counts as an extension: foo becomes foo.dll, while foo.bar
  // stays as it is.
  if (addDll) {
    const std::wstring name = fileNameOf(t);
    if (name.empty() || name.find(L'.') == std::wstring::npos) t += L".dll";
  }
  return locateDll(t, view32, ctx.system32Dir, ctx.sysWow64Dir);
}

std::wstring locateDll(const std::wstring& path, bool view32, const std::wstring& system32,
                       const std::wstring& sysWow64) {
  if (path.empty()) return path;
  // A bare name is placed in the system folder of the view without a check that the file exists;
  // locationFlags tests that.
  if (path.find_first_of(L"\\/:") == std::wstring::npos) return (view32 ? sysWow64 : system32) + L"\\" + path;
  if (!view32) return path;
  std::wstring t = path;
  for (wchar_t& c : t) {
    if (c == L'/') c = L'\\';
  }
  // The backslash is part of the comparison, so C:\Windows\System32Extra does not match. A path
  // left alone is returned in its original spelling, not with the slashes changed in t.
  if (!startsWithNoCase(t, system32 + L"\\")) return path;
  // The rest keeps its leading backslash, as the kNotRedirected entries have one. In the 32-bit
  // view C:\Windows\System32\foo.dll leaves \foo.dll and moves to SysWOW64, whereas \spool\x.dll
  // stays in System32.
  const std::wstring rest = t.substr(system32.size());
  for (const wchar_t* kept : kNotRedirected) {
    if (startsWithNoCase(rest, kept)) return path;
  }
  return sysWow64 + rest;
}

std::uint32_t locationFlags(const std::wstring& path, const std::wstring& sid) {
  if (path.empty()) return 0;
  // Returns before the attribute query, so a remote path gets neither the missing nor the writable
  // flag.
  if (cmdline::isRemotePath(path)) return EntryFlag::remote;
  std::uint32_t flags = 0;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) flags |= EntryFlag::missingFile;
  if (cmdline::isUserWritable(path, sid)) flags |= EntryFlag::userWritable;
  return flags;
}

std::wstring entryTarget(const Entry& entry) {
  if (!entry.payload.empty()) return fileNameOf(entry.payload);
  if (!entry.image.empty()) return fileNameOf(entry.image);
  return trim(entry.command);
}

// Both texts are captured by value, so the function outlives the caller's strings. The target is
// worked out at the call, when the entry must already have its command.
EntryText says(const std::wstring& prefix, const std::wstring& suffix) {
  return [prefix, suffix](const Entry& entry) { return prefix + entryTarget(entry) + suffix; };
}

void scanValue(Ctx& ctx, HKEY root, const std::wstring& keyPath, REGSAM view, const std::wstring& valueName,
               const EntryScope& scope, const HijackPattern& shape) {
  Ctx::LocationScope location(ctx, {hijackKey(shape.tag, scope.sid, shape.item)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, root, keyPath, view)) return;
  std::wstring text;
  bool switchedOff = false;
  if (!readValueOrSwitchedOff(key.get(), valueName, text, switchedOff) || trim(text).empty()) return;
  // A switched-off copy that holds the Windows default is left out too.
  if (shape.windowsDefault != nullptr && equalsNoCase(trim(text), shape.windowsDefault)) return;
  Entry entry = makeHijackEntry(shape.tag, scope, shape.item, valueName.empty() ? shape.item : valueName,
                                regPathText(root, keyPath), shape.group);
  switch (shape.commandMode) {
    case CommandMode::Analysed:
      setEntryCommandAnalysed(entry, text);
      break;
    case CommandMode::Dll:
      setEntryCommand(ctx, entry, text, false, shape.view32);
      break;
    default:
      entry.command = text;
      break;
  }
  if (shape.windowsDefault != nullptr) entry.flags |= EntryFlag::fixedState;
  if (switchedOff) entry.flags |= EntryFlag::disabled;
  if (shape.describe) entry.detail = shape.describe(entry);
  // Tested last, on an entry whose command and detail are filled in. A switched-off copy is not
  // marked undeletable here.
  if (!switchedOff && shape.isWindowsOwn && shape.isWindowsOwn(entry)) {
    entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable | EntryFlag::windowsOwn;
  }
  ctx.add(std::move(entry));
}

// Live and switched-off items share one seen list, live ones first, so an item in both is listed
// once, as live. Live a.dll and A.DLL with switched-off a.dll and b.dll give two entries: a.dll,
// and b.dll as disabled.
void scanListValue(Ctx& ctx, HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                   const EntryScope& scope, const ListPattern& shape) {
  Ctx::LocationScope location(ctx, {entryKey(Kind::Hijacks, shape.tag, scope.sid)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, root, keyPath, KEY_WOW64_64KEY)) return;
  std::vector<std::wstring> seen;
  auto step = [&](const std::wstring& item, bool switchedOff) {
    const std::wstring s = trim(item);
    // An item of nothing but quotes is skipped, but a real item keeps its quotes in s, so the
    // quoted and the bare spelling count as two items.
    if (unquoteAll(s).empty()) return;
    if (shape.isWindowsItem && shape.isWindowsItem(s)) return;
    if (seenBefore(seen, s)) return;
    Entry entry = makeHijackEntry(shape.tag, scope, s, valueName + L": " + s, regPathText(root, keyPath), shape.group);
    shape.complete(entry, s);
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  };
  for (const std::wstring& item : readListItems(key.get(), valueName, shape.separator)) step(item, false);
  std::vector<std::wstring> switchedOffItems;
  // Switched-off items are read as a multi-string value whatever separator the live list uses.
  readMultiStringItems(key.get(), kDisabledPrefix + valueName, switchedOffItems);
  for (const std::wstring& item : switchedOffItems) step(item, true);
}

void scanKeyValues(Ctx& ctx, HKEY root, const std::wstring& keyPath, REGSAM view, const std::wstring& locationPrefix,
                   const ValueStep& onValue, bool guidNames) {
  Ctx::LocationScope location(ctx, {locationPrefix});
  RegKey key;
  if (!ctx.openKeyOrReport(key, root, keyPath, view)) return;
  const std::vector<std::wstring> names = ctx.valueNamesOrReport(key.get(), root, keyPath);
  for (const std::wstring& name : names) {
    std::wstring text;
    const bool read = readTextValue(key.get(), name, text);
    if (isValueItem(name, read, text, guidNames)) onValue(name, text, false);
  }
  const std::wstring disabledPath = keyPath + L"\\" + kDisabledSubkey;
  RegKey disabled;
  if (!ctx.openKeyOrReport(disabled, root, disabledPath, view)) return;
  for (const std::wstring& name : ctx.valueNamesOrReport(disabled.get(), root, disabledPath)) {
    bool live = false;
    // The list of names includes values skipped as blank, so a live value hides its switched-off
    // copy even when it gave no item itself.
    for (const std::wstring& liveName : names) live = live || equalsNoCase(liveName, name);
    if (live) continue;
    std::wstring text;
    const bool read = readTextValue(disabled.get(), name, text);
    if (isValueItem(name, read, text, guidNames)) onValue(name, text, true);
  }
}

// The windowsNames are matched against the DLL's file name, not the subkey's name, so a provider
// with a familiar name but a different DLL is still listed.
void scanProviderKeys(Ctx& ctx, const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& tag,
                      const std::wstring& group, const std::vector<std::wstring>& windowsNames,
                      const std::wstring& describePrefix) {
  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, tag)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, keyPath, KEY_WOW64_64KEY)) return;
  const EntryScope scope = machineScope(false);
  for (const std::wstring& name : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, keyPath)) {
    Ctx::LocationScope item(ctx, {hijackKey(tag, std::wstring(), name)});
    const std::wstring providerPath = keyPath + L"\\" + name;
    RegKey provider;
    if (!ctx.openKeyOrReport(provider, HKEY_LOCAL_MACHINE, providerPath, KEY_WOW64_64KEY)) continue;
    std::wstring text;
    bool switchedOff = false;
    if (!readValueOrSwitchedOff(provider.get(), valueName, text, switchedOff) || trim(text).empty()) continue;
    // Variables are expanded first because the folder is compared as text with system32Dir. Only a
    // live Windows DLL is left out; a switched-off one stays listed.
    if (!switchedOff &&
        isWindowsProviderDll(userenv::expandFor(text, std::wstring()), windowsNames, ctx.system32Dir, std::wstring())) {
      continue;
    }
    Entry entry = makeHijackEntry(tag, scope, name, name, regPathText(HKEY_LOCAL_MACHINE, providerPath), group);
    setEntryCommand(ctx, entry, text, false, false);
    entry.detail = describePrefix + entryTarget(entry);
    entry.flags |= EntryFlag::fixedState;
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

}  // namespace corvantis::autostart
