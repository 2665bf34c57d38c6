// Image File Execution Options (debuggers, verifier DLLs, filtered debuggers) and the monitor
// programs of silent process exit, in the 64-bit and the 32-bit registry copy.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Walks two registry trees that make Windows start or load another program because of a named
// program, and passes an entry to ctx.add for each live or switched-off setting it finds.
// scanImageFileOptions and scanSilentExit each handle one registry copy per call, with one subkey
// per program. The copy is chosen by the path text, since WOW6432Node is spelled out while the
// keys are opened with KEY_WOW64_64KEY. scanSilentExit also looks into the tree of the other scan,
// because the monitor depends on the GlobalFlag stored there.
const wchar_t kGroup[] = L"Image File Execution Options";

std::wstring currentVersionKey(bool view32) {
  return view32 ? L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion"
                : L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

// Keeps the two registry copies apart: IFEO_Debugger stays as it is for the 64-bit copy and
// becomes IFEO_Debugger32 for the 32-bit one, so the same program found in both gets different
// entry keys.
std::wstring tagOf(const wchar_t* base, bool view32) { return std::wstring(base) + (view32 ? L"32" : L""); }

// Treats each subkey of a program's key as one filter, which counts only when both FilterFullPath
// and Debugger hold more than blanks. The caller checks UseFilter first, so this must not be
// called for a program whose filters are off.
void scanFilters(Ctx& ctx, HKEY programKey, const std::wstring& programPath, const std::wstring& program,
                 const std::wstring& tag, const EntryScope& scope) {
  for (const std::wstring& filter : ctx.subkeyNamesOrReport(programKey, HKEY_LOCAL_MACHINE, programPath)) {
    const std::wstring filterPath = programPath + L"\\" + filter;
    RegKey filterKey;
    if (!ctx.openKeyOrReport(filterKey, HKEY_LOCAL_MACHINE, filterPath, KEY_WOW64_64KEY)) continue;
    std::wstring fullPath;
    readTextValue(filterKey.get(), L"FilterFullPath", fullPath);
    fullPath = trim(fullPath);
    if (fullPath.empty()) continue;
    std::wstring debugger;
    bool switchedOff = false;
    // A switched-off debugger passes this test and is listed with the disabled flag below; only a
    // missing or blank one is dropped.
    if (!readValueOrSwitchedOff(filterKey.get(), L"Debugger", debugger, switchedOff) || trim(debugger).empty()) {
      continue;
    }
    // The name joins program and filter with a backslash, which matches the prefix ending in a
    // backslash that scanImageFileOptions puts in its LocationScope for filters. Change both
    // together.
    Entry entry = makeHijackEntry(tag, scope, program + L"\\" + filter, program,
                                  regPathText(HKEY_LOCAL_MACHINE, filterPath), kGroup);
    setEntryCommandAnalysed(entry, debugger);
    entry.detail = L"Runs " + entryTarget(entry) + L" instead of " + fullPath;
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

}  // namespace

// Tells whether the key itself is a registry link. REG_OPTION_OPEN_LINK opens the link instead of
// its target, and it applies to the end of the path, so the first part is opened normally:
// SOFTWARE\WOW6432Node\X splits into SOFTWARE and WOW6432Node\X. A path without a backslash or a
// key that can't be opened gives false, so false doesn't prove that an ordinary key exists.
bool isRegistryLinkKey(HKEY root, const std::wstring& path, REGSAM view) {
  const std::size_t slash = path.find(L'\\');
  if (path.empty() || slash == std::wstring::npos) return false;
  RegKey first;
  if (openKey(first, root, path.substr(0, slash), KEY_QUERY_VALUE, view, 0) != ERROR_SUCCESS) return false;
  RegKey last;
  if (openKey(last, first.get(), path.substr(slash + 1), KEY_QUERY_VALUE, view, REG_OPTION_OPEN_LINK) !=
      ERROR_SUCCESS) {
    return false;
  }
  return isRegistryLink(last.get());
}

void scanImageFileOptions(Ctx& ctx, bool view32) {
  const std::wstring debuggerTag = tagOf(L"IFEO_Debugger", view32);
  const std::wstring verifierTag = tagOf(L"IFEO_Verifier", view32);
  const std::wstring filterTag = tagOf(L"IFEO_FilterDebugger", view32);
  const EntryScope scope = machineScope(view32);
  const std::wstring ifeo = currentVersionKey(view32) + L"\\Image File Execution Options";
  // A linked 32-bit key has no programs of its own; following it would list the target's programs
  // again under the 32-bit tags.
  if (view32 && isRegistryLinkKey(HKEY_LOCAL_MACHINE, ifeo, KEY_WOW64_64KEY)) return;

  // Set up before the key is opened, so that it is in force when the open or the listing fails. It
  // names all three tags because one unreadable key hides all three kinds of entry.
  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, debuggerTag), entryKeyPrefix(Kind::Hijacks, verifierTag),
                                    entryKeyPrefix(Kind::Hijacks, filterTag)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, ifeo, KEY_WOW64_64KEY)) return;
  for (const std::wstring& program : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, ifeo)) {
    Ctx::LocationScope item(ctx, {hijackKey(debuggerTag, scope.sid, program), hijackKey(verifierTag, scope.sid, program),
                                  hijackKey(filterTag, scope.sid, program + L"\\")});
    const std::wstring programPath = ifeo + L"\\" + program;
    const std::wstring location = regPathText(HKEY_LOCAL_MACHINE, programPath);
    RegKey programKey;
    if (!ctx.openKeyOrReport(programKey, HKEY_LOCAL_MACHINE, programPath, KEY_WOW64_64KEY)) continue;

    std::wstring debugger;
    bool switchedOff = false;
    if (readValueOrSwitchedOff(programKey.get(), L"Debugger", debugger, switchedOff) && !trim(debugger).empty()) {
      Entry entry = makeHijackEntry(debuggerTag, scope, program, program, location, kGroup);
      // Has to come before the detail text, because entryTarget works from what this call stores
      // in the entry.
      setEntryCommandAnalysed(entry, debugger);
      entry.detail = L"Runs " + entryTarget(entry) + L" instead of " + program;
      if (switchedOff) entry.flags |= EntryFlag::disabled;
      ctx.add(std::move(entry));
    }

    // Starting from 0 lets a program without the value fall through: VerifierDlls is read only
    // when bit 0x100 is set, so 0x300 goes on and 0x200 does not.
    std::uint32_t globalFlag = 0;
    readNumberValue(programKey.get(), L"GlobalFlag", globalFlag);
    std::wstring verifier;
    if ((globalFlag & 0x100) &&
        readValueOrSwitchedOff(programKey.get(), L"VerifierDlls", verifier, switchedOff) && !trim(verifier).empty()) {
      Entry entry = makeHijackEntry(verifierTag, scope, program, program, location, kGroup);
      const std::vector<std::wstring> dlls = splitListText(verifier, L' ');
      // The value can name several DLLs, but an entry has one target, so the first one is used.
      // For "a.dll b.dll" the target comes from a.dll, and the next line then puts the full text
      // back as the command; in the reverse order the full text would be lost.
      setEntryCommand(ctx, entry, dlls.empty() ? verifier : dlls.front(), true, view32);
      entry.command = verifier;
      entry.detail = L"Loads " + trim(verifier) + L" into " + program + L" as an application verifier";
      if (switchedOff) entry.flags |= EntryFlag::disabled;
      ctx.add(std::move(entry));
    }

    std::uint32_t useFilter = 0;
    if (readNumberValue(programKey.get(), L"UseFilter", useFilter) && useFilter != 0) {
      scanFilters(ctx, programKey.get(), programPath, program, filterTag, scope);
    }
  }
}

// Lists a monitor when ReportingMode has bit 0x1 and MonitorProcess isn't blank. The GlobalFlag of
// the same program only changes the description, so a monitor that is set up but not in effect is
// still shown.
void scanSilentExit(Ctx& ctx, bool view32) {
  const std::wstring tag = tagOf(L"SilentExit", view32);
  const EntryScope scope = machineScope(view32);
  const std::wstring silentExit = currentVersionKey(view32) + L"\\SilentProcessExit";
  if (view32 && isRegistryLinkKey(HKEY_LOCAL_MACHINE, silentExit, KEY_WOW64_64KEY)) return;

  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, tag)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, silentExit, KEY_WOW64_64KEY)) return;
  for (const std::wstring& program : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, silentExit)) {
    Ctx::LocationScope item(ctx, {hijackKey(tag, scope.sid, program)});
    const std::wstring programPath = silentExit + L"\\" + program;
    RegKey programKey;
    if (!ctx.openKeyOrReport(programKey, HKEY_LOCAL_MACHINE, programPath, KEY_WOW64_64KEY)) continue;
    std::uint32_t reportingMode = 0;
    readNumberValue(programKey.get(), L"ReportingMode", reportingMode);
    // Only the lowest bit asks for a monitor process: a mode of 3 goes on, a mode of 2 is skipped.
    if ((reportingMode & 0x1) == 0) continue;
    std::wstring monitor;
    bool switchedOff = false;
    if (!readValueOrSwitchedOff(programKey.get(), L"MonitorProcess", monitor, switchedOff) || trim(monitor).empty()) {
      continue;
    }
    std::uint32_t globalFlag = 0;
    RegKey ifeoKey;
    // Uses plain openKey because a program without a key in this tree is normal and not worth
    // reporting. The flag then stays 0 and the inactive note is added below.
    if (openKey(ifeoKey, HKEY_LOCAL_MACHINE, currentVersionKey(view32) + L"\\Image File Execution Options\\" + program,
                KEY_READ, KEY_WOW64_64KEY, 0) == ERROR_SUCCESS) {
      readNumberValue(ifeoKey.get(), L"GlobalFlag", globalFlag);
    }
    Entry entry = makeHijackEntry(tag, scope, program, program, regPathText(HKEY_LOCAL_MACHINE, programPath), kGroup);
    setEntryCommandAnalysed(entry, monitor);
    entry.detail = L"Runs " + entryTarget(entry) + L" whenever " + program + L" exits";
    if ((globalFlag & 0x200) == 0) entry.detail += L" (inactive: its GlobalFlag lacks 0x200)";
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

}  // namespace corvantis::autostart
