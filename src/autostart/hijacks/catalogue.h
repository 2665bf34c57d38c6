// The hijack location catalogue: every place where Windows itself can be made to start or load
// foreign code, as one constant table. A hijack entry names its row by its source (the row's tag,
// or the tag + "32" for the 32-bit twin) and its item by its key; from these the catalogue gives
// back the exact key, value, folder or namespace, the keys to watch and the rules the actions obey.
//
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "autostart/entry.h"

namespace corvantis::autostart {

// What one entry of a location is.
enum class HijackSourceType : std::uint8_t {
  OneValue = 0,         // one registry value
  ValueGroup = 1,       // values that belong together (the CLR profiler variables)
  ValueInKey = 2,       // one value, named by the item, in a key of one value per item
  Key = 3,              // one subkey, named by the item
  ListItem = 4,         // one item of a list value
  File = 5,             // one file, named by the item, in a folder
  WmiSubscription = 6,  // one filter-to-consumer binding
  Unchangeable = 7,     // listed, never changed
};

// Bits of HijackLocation::flags.
struct HijackLocationFlag {
  static constexpr std::uint32_t MachineScope = 0x01;
  static constexpr std::uint32_t UserScope = 0x02;
  static constexpr std::uint32_t UserClassesHive = 0x04;  // the user part lies in <SID>_Classes
  static constexpr std::uint32_t Has32BitTwin = 0x08;     // tag + "32" names the WOW6432Node copy
  static constexpr std::uint32_t AlwaysWarns = 0x10;      // changes what Windows itself starts
  static constexpr std::uint32_t WatchSubtree = 0x20;
  static constexpr std::uint32_t KeyRenameToggle = 0x40;  // a Key entry is switched by renaming it
};

// The rule an entry's item name must meet.
enum class HijackShape : std::uint8_t {
  AnyName = 0,
  KeyName = 1,
  TwoKeyNames = 2,        // {a}\{b}
  SubkeyAndValue = 3,     // {a}\{b}, {b} free
  Guid = 4,
  ProgramClass = 5,
  OpenClass = 6,
  ClrProfilerName = 7,    // {a} = "COR_" or "CORECLR_"
  PowerShellProfile = 8,
  OfficeStartupFile = 9,
  WmiBinding = 10,
};

using ItemListGetter = const std::vector<std::wstring>& (*)();

// One catalogue row. Null pointers stand for "none"; an empty text is a real value (the default
// value name, or an empty Windows default).
struct HijackLocation {
  const wchar_t* tag;
  HijackSourceType sourceType;
  std::uint32_t flags;
  HijackShape shape;
  const wchar_t* machineKey;       // below HKLM; a folder for files, a namespace for WMI
  const wchar_t* userKey;          // below the user's hive (or <SID>_Classes), or a user folder
  const wchar_t* valueName;        // for Key rows the subkey to act on
  const wchar_t* machineWatchKey;
  const wchar_t* userWatchKey;
  const wchar_t* windowsDefault;
  wchar_t separator;               // of a list stored as one text; 0 for none
  ItemListGetter windowsOwnItems;  // Windows' own item names, lower case
  const wchar_t* itemValue;        // the DLL value inside each provider's subkey
};

// The 63 rows in table order (lookups take the first match; the watch list follows the order).
std::span<const HijackLocation> locationCatalogue();

// A row found by tag: the tag itself, or a tag + "32" for a row with a 32-bit twin.
struct LocationMatch {
  const HijackLocation* row = nullptr;
  bool is32Bit = false;
};
LocationMatch findLocation(const std::wstring& tag);
// The flag word of the row whose tag is exactly `tag` (no 32-bit twins); false when none has it.
bool hijackLocationFlagsOf(const std::wstring& tag, std::uint32_t& flags);

// Windows' own items of rows 22, 42, 43 and 44.
const std::vector<std::wstring>& windowsNetshHelpers();
const std::vector<std::wstring>& windowsPrintMonitors();
const std::vector<std::wstring>& windowsPrintProcessors();
const std::vector<std::wstring>& windowsTimeProviders();

// Expands {nt}, {cv}, {sw}, {wow} (32-bit forms with view32), {ucv}, {ctl}, {sm}, {ts}, {key},
// {a} and {b}; other names in braces stay as written. A null template gives an empty text.
std::wstring expandLocationTemplate(const wchar_t* pattern, bool view32, const std::wstring& key,
                                    const std::wstring& a, const std::wstring& b);
// The template names another key in the 32-bit view ({nt}, {cv} or {sw}).
bool templateHasViewPlaceholder(const wchar_t* pattern);

// The identity key of one item of one hijack location: entryKey (autostart/entry.h) of kind 4,
// the tag and the SID, then the item, lower-cased.
std::wstring hijackKey(const std::wstring& tag, const std::wstring& sid, const std::wstring& item);

}  // namespace corvantis::autostart
