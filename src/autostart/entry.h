// The vocabulary every autostart kind speaks: the entry a scanner finds, its flag bits, the actions
// that can be taken on it, its identity across scans, and the per-kind tables through which the
// monitor and the engine reach the kind modules.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"

namespace corvantis {
struct AutorunBackupFile;  // autostart/backup_store.h
}

namespace corvantis::autostart {

// Bits of Entry::flags. Rows carry only the low 16 bits (the row adds its own above them).
struct EntryFlag {
  static constexpr std::uint32_t disabled = 0x1;       // present in its switched-off form
  static constexpr std::uint32_t startupFile = 0x2;    // a file in a Startup folder, or a start file
  static constexpr std::uint32_t fixedState = 0x4;     // cannot be switched off or on
  static constexpr std::uint32_t undeletable = 0x8;
  static constexpr std::uint32_t windowsOwn = 0x10;
  static constexpr std::uint32_t codeInCommand = 0x20;
  static constexpr std::uint32_t userWritable = 0x40;
  static constexpr std::uint32_t hiddenWindow = 0x80;
  static constexpr std::uint32_t missingFile = 0x100;
  static constexpr std::uint32_t hostAnalysed = 0x200;
  static constexpr std::uint32_t remote = 0x400;
  static constexpr std::uint32_t running = 0x800;      // a task or service that runs now
  static constexpr std::uint32_t perUser = 0x1000;     // belongs to a signed-in user (sid set)
  static constexpr std::uint32_t scanProblem = 0x2000; // stands for a problem of the scan, not an entry
  static constexpr std::uint32_t backup = 0x80000;     // stands for a deleted entry's backup
};

// One autostart entry as a scanner found it. The field order is the order the backup store writes.
struct Entry {
  Kind kind = Kind::LoginItems;
  std::wstring source;    // family of locations, e.g. "HKLM_Run"
  std::wstring sid;       // owner's string SID; empty for the machine
  std::wstring user;      // account name or a scope label such as "Machine"
  std::wstring key;       // tells the entries of one source and user apart
  std::wstring name;      // display name
  std::wstring location;  // where it is stored, as a display text
  std::wstring command;   // the command line as stored
  std::wstring image;     // the program file the command starts
  std::wstring payload;   // what that program really runs; empty when the program itself runs
  std::wstring detail;
  std::wstring group;
  std::uint32_t flags = 0;  // EntryFlag bits

  bool operator==(const Entry&) const = default;
};

// Action numbers; bit (1 << action) stands for one in a mask of allowed actions.
enum class Action : std::uint8_t {
  Disable = 0,
  Enable = 1,
  Delete = 2,
  Restore = 3,
  Run = 4,
  Stop = 5,
  AutomaticStart = 6,
  ManualStart = 7,
  StartDisabled = 8,
  DiscardBackup = 9,
};

constexpr std::uint32_t actionBit(Action action) { return 1u << static_cast<unsigned>(action); }

// What a kind's scanner returns.
struct ScanResult {
  std::vector<Entry> entries;
  bool complete = true;      // every location of the kind could be read
  std::wstring error;        // the problem text when not complete
  // Identity-key prefixes of sources that could not be read: a whole key, or leading fields ending
  // in "|", or a path ending in "\". Baseline entries under them are kept as they are.
  std::vector<std::wstring> unread;
  // The machine step of a kind read per user (autostart/scan_step.h): the SIDs of the users whose
  // places are left to steps of their own. Empty for every other scan.
  std::vector<std::wstring> userSteps;
};

struct KeyWatch {
  HKEY root = nullptr;          // a predefined root
  std::wstring subkey;          // empty for the root itself
  std::uint32_t view = 0;       // 0x100 64-bit view, 0x200 32-bit view, 0 neither
  bool subtree = false;
  Kind kind = Kind::LoginItems;  // the kind to rescan when it fires
};

struct FolderWatch {
  std::wstring path;
  bool subtree = false;
  Kind kind = Kind::LoginItems;
};

// The places whose changes trigger a rescan of a kind.
struct WatchList {
  std::vector<KeyWatch> keys;
  std::vector<FolderWatch> folders;
};

// The action's name ("Disable" ... "Discard backup"); empty for an unknown action.
const wchar_t* actionName(Action action);

// "<kind>|<source>|<sid>|<key>", lower-cased: the entry's name across scans, files and rows.
std::wstring identityKey(const Entry& entry);
// "<kind>|<source>|", lower-cased: the prefix of one source's identity keys for all users.
std::wstring entryKeyPrefix(Kind kind, const std::wstring& source);
// "<kind>|<source>|<sid>|", lower-cased: the prefix of one source's identity keys for one user (or,
// with an empty SID, for the machine).
std::wstring entryKey(Kind kind, const std::wstring& source, const std::wstring& sid);

// True when `key` starts with `prefix` and the prefix is the whole key or ends in "|" or "\".
bool keyCoveredBy(const std::wstring& key, const std::wstring& prefix);

// The mask of actions the entry allows, from its flags and kind.
std::uint32_t allowedActions(const Entry& entry);

// Checks the action against the entry and hands it to the entry's kind. False with a sentence in
// `message` when refused or failed.
bool performAction(const Entry& entry, Action action, std::wstring& message);

// The kind's scan and watch list; an unknown kind, or one whose module is not part of this build,
// gives an empty complete result and an empty list.
ScanResult scanKindEntries(Kind kind);
WatchList watchListOf(Kind kind);

// One kind module: its scanner, its watch list and its action, and the hooks through which the
// backup store and the row rules reach what only the kind knows. Every member may be null.
struct KindModule {
  ScanResult (*scan)() = nullptr;
  WatchList (*watchList)() = nullptr;
  bool (*action)(const Entry& entry, Action action, std::wstring& message) = nullptr;

  // The "format" of the text backups the kind writes (AutorunBackupStore::saveText) and the step
  // that puts one back: true when the entry is back, else false with the reason in `error`.
  const wchar_t* textBackupFormat = nullptr;
  bool (*restoreTextBackup)(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& error) = nullptr;
  // Runs after a backup of one of the kind's entries was restored (login items write the entry's
  // switched-off state again).
  void (*afterRestore)(const Entry& entry) = nullptr;
  // `text` (trimmed) is the Windows default of the entry's location: restoring a value backup may
  // then write over the value that holds it (hijacks).
  bool (*holdsWindowsDefault)(const Entry& entry, const std::wstring& text) = nullptr;
  // The flag word of the location whose tag is exactly `tag`; false when no location has it
  // (hijacks: 0x8 the location is also scanned in the 32-bit view, 0x10 every entry there warns).
  bool (*locationFlags)(const std::wstring& tag, std::uint32_t& flags) = nullptr;
};

// The module of a kind; all members null for an unknown kind or one that is not built in.
const KindModule& kindModule(Kind kind);

// The flag word of the hijack location a source tag names: the location with exactly that tag,
// else, for a tag longer than two characters ending in "32", the location with the 32-bit twin
// flag (0x8) whose tag is the rest. 0 when none is known.
std::uint32_t hijackLocationFlags(const std::wstring& source);
// Every entry at the hijack location of this source tag warns, signed or not (flag 0x10).
bool hijackLocationAlwaysWarns(const std::wstring& source);
// A user's entries of this kind and source (any letter case) live in the user's Classes hive
// (<SID>_Classes), which Windows loads apart from the user's own: only they cannot be judged while
// that hive is not loaded.
bool entryInClassesHive(Kind kind, const std::wstring& source);

namespace test_seams {
// Puts `module` in place of the kind's built-in module while the object lives. Install it before
// a monitor or engine that uses the kind starts, and let it go after they stopped.
class ScopedKindModule {
 public:
  ScopedKindModule(Kind kind, const KindModule& module);
  ~ScopedKindModule();
  ScopedKindModule(const ScopedKindModule&) = delete;
  ScopedKindModule& operator=(const ScopedKindModule&) = delete;

 private:
  Kind kind_;
  KindModule module_;
  const KindModule* previous_;
};
}  // namespace test_seams

}  // namespace corvantis::autostart
