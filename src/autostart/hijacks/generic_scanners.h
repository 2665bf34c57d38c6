// The generic hijack scanners (one value, one list value, a key of one value per item, a key of
// one subkey per provider) and the entry building every hijack scanner shares. Internal to the
// hijack scanners.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/hijacks/scan_context.h"

namespace corvantis::autostart {

// How scanValue turns a value's text into the entry's command.
enum class CommandMode : std::int32_t {
  Analysed = 0,  // a command line (setEntryCommandAnalysed)
  Dll = 1,       // a DLL text (setEntryCommand, no ".dll" added)
  Plain = 2,     // stored as the command, nothing derived
};

using EntryText = std::function<std::wstring(const Entry& entry)>;
using EntryTest = std::function<bool(const Entry& entry)>;

// One value location.
struct HijackPattern {
  std::wstring tag;
  std::wstring item;    // the entry's key, and its name when the value name is empty
  std::wstring group;
  CommandMode commandMode = CommandMode::Analysed;
  const wchar_t* windowsDefault = nullptr;  // the value Windows keeps there; such entries get 0x4
  EntryText describe;                       // the entry's detail
  EntryTest isWindowsOwn;                   // Windows' own entries get 0x1c
  bool view32 = false;                      // DLL texts resolve as a 32-bit program sees them
};

// One list value.
struct ListPattern {
  std::wstring tag;
  std::wstring group;
  wchar_t separator = 0;  // 0: a multi-string value
  std::function<bool(const std::wstring& item)> isWindowsItem;  // such items are not listed
  std::function<void(Entry& entry, const std::wstring& item)> complete;  // required
};

using ValueStep = std::function<void(const std::wstring& name, const std::wstring& text, bool switchedOff)>;

void scanValue(Ctx& ctx, HKEY root, const std::wstring& keyPath, REGSAM view, const std::wstring& valueName,
               const EntryScope& scope, const HijackPattern& pattern);
void scanListValue(Ctx& ctx, HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                   const EntryScope& scope, const ListPattern& pattern);
// With guidNames a value is an item when its name is a braced GUID (whatever its data); otherwise
// when it is non-blank text. Then the values of the "Corvantis.Disabled" subkey that the key
// itself does not hold, as switched off.
void scanKeyValues(Ctx& ctx, HKEY root, const std::wstring& keyPath, REGSAM view, const std::wstring& locationPrefix,
                   const ValueStep& onValue, bool guidNames);
// One subkey per provider under HKLM (64-bit view); Windows' own providers are not listed.
void scanProviderKeys(Ctx& ctx, const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& tag,
                      const std::wstring& group, const std::vector<std::wstring>& windowsNames,
                      const std::wstring& describePrefix);

Entry makeHijackEntry(const std::wstring& tag, const EntryScope& scope, const std::wstring& key,
                      const std::wstring& name, const std::wstring& location, const std::wstring& group);
// The command analysed for the entry's user: image, payload and warning flags.
void setEntryCommandAnalysed(Entry& entry, const std::wstring& command);
// A DLL text: the image is the DLL resolved, with its location flags.
void setEntryCommand(const Ctx& ctx, Entry& entry, const std::wstring& text, bool addDll, bool view32);
std::wstring resolveDllPath(const Ctx& ctx, const std::wstring& text, const std::wstring& sid, bool addDll,
                            bool view32);
std::wstring locateDll(const std::wstring& path, bool view32, const std::wstring& system32,
                       const std::wstring& sysWow64);
// 0x400 on another computer, else 0x100 missing or a folder, plus 0x40 where users can write.
std::uint32_t locationFlags(const std::wstring& path, const std::wstring& sid);
// The file name of the payload, else of the image, else the trimmed command.
std::wstring entryTarget(const Entry& entry);
// A describe function: prefix + target + suffix.
EntryText says(const std::wstring& prefix, const std::wstring& suffix);

}  // namespace corvantis::autostart
