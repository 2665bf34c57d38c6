// What a Remote Desktop server starts for the users who sign in to it.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Parent of the Run, RunOnce and RunOnceEx keys read below. It has no trailing backslash, so each
// use adds one.
const wchar_t kInstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
    L"CurrentVersion";
const wchar_t kGroup[] = L"Terminal Server";

}  // namespace

// Covers five places that all belong to the machine: two flat keys, one key with sections, one
// comma-separated list and one single value. They share one scope and one group, and differ in
// their tags.
void scanTerminalServer(Ctx& ctx) {
  const EntryScope scope = machineScope(false);
  for (const wchar_t* name : {L"Run", L"RunOnce"}) {
    const std::wstring key = std::wstring(kInstallKey) + L"\\" + name;
    // Gives TS_Run and TS_RunOnce. The same tag goes into the key prefix of the location and into
    // each entry, so the two stay in step.
    const std::wstring tag = std::wstring(L"TS_") + name;
    scanKeyValues(
        ctx, HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, entryKeyPrefix(Kind::Hijacks, tag),
        [&](const std::wstring& valueName, const std::wstring& text, bool switchedOff) {
          Entry entry = makeHijackEntry(tag, scope, valueName, valueName, regPathText(HKEY_LOCAL_MACHINE, key), kGroup);
          setEntryCommandAnalysed(entry, text);
          // The description reads the target out of the entry, so the command has to be set before
          // this line.
          entry.detail = L"Runs " + entryTarget(entry) + L" at sign-in on a Remote Desktop server";
          if (switchedOff) entry.flags |= EntryFlag::disabled;
          ctx.add(std::move(entry));
        },
        false);
  }

  {
    const std::wstring runOnceEx = std::wstring(kInstallKey) + L"\\RunOnceEx";
    // This scope covers reading the list of sections. Each section is then scanned with a narrower
    // prefix that ends in its own name and a backslash.
    Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, L"TS_RunOnceEx")});
    RegKey key;
    if (ctx.openKeyOrReport(key, HKEY_LOCAL_MACHINE, runOnceEx, KEY_WOW64_64KEY)) {
      for (const std::wstring& section : ctx.subkeyNamesOrReport(key.get(), HKEY_LOCAL_MACHINE, runOnceEx)) {
        // This subkey is not a section. checkShape in source.cpp refuses it as a section name too.
        if (equalsNoCase(section, kDisabledSubkey)) continue;
        const std::wstring sectionKey = runOnceEx + L"\\" + section;
        scanKeyValues(
            ctx, HKEY_LOCAL_MACHINE, sectionKey, KEY_WOW64_64KEY, hijackKey(L"TS_RunOnceEx", scope.sid, section + L"\\"),
            [&](const std::wstring& valueName, const std::wstring& text, bool switchedOff) {
              // The section is part of the entry's name because two sections can hold values of
              // the same name: value 1 in section 0001 becomes 0001\1. The key's unnamed value is
              // shown under the section's name, since it has none of its own.
              Entry entry = makeHijackEntry(L"TS_RunOnceEx", scope, section + L"\\" + valueName,
                                            valueName.empty() ? section : valueName,
                                            regPathText(HKEY_LOCAL_MACHINE, sectionKey), kGroup);
              setEntryCommandAnalysed(entry, text);
              entry.detail = L"Runs " + entryTarget(entry) + L" once at sign-in on a Remote Desktop server";
              if (switchedOff) entry.flags |= EntryFlag::disabled;
              ctx.add(std::move(entry));
            },
            false);
      }
    }
  }

  ListPattern startup;
  startup.tag = L"TS_StartupPrograms";
  startup.group = kGroup;
  // The value is one string split at commas, so rdpclip,tool.exe gives two items, of which the
  // first is Windows' own.
  startup.separator = L',';
  startup.isWindowsItem = [](const std::wstring& item) { return equalsNoCase(unquoteAll(item), L"rdpclip"); };
  startup.complete = [](Entry& entry, const std::wstring& item) {
    setEntryCommandAnalysed(entry, item);
    entry.detail = L"Runs " + entryTarget(entry) + L" in every Remote Desktop session";
  };
  scanListValue(ctx, HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd",
                L"StartupPrograms", scope, startup);

  HijackPattern initial;
  initial.tag = L"TS_InitialProgram";
  initial.item = L"InitialProgram";
  initial.group = kGroup;
  initial.commandMode = CommandMode::Analysed;
  initial.windowsDefault = L"";
  initial.describe = says(L"Runs ", L" instead of the desktop in Remote Desktop sessions");
  scanValue(ctx, HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
            KEY_WOW64_64KEY, L"InitialProgram", scope, initial);
}

}  // namespace corvantis::autostart
