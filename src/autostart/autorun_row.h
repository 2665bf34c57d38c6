// One autostart entry as the rest of the program sees it: a line of the Autoruns page, the subject
// of an autorun alert card, an element of the engine's row list, and what the host and the pipe
// carry. A flat value record; the pipe codec writes and reads the fields in declaration order.
//
// The five autostart kinds live here too (the row carries one), so that the shared foundation can
// name a row's kind without linking the autostart code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/signature.h"
#include "net/virustotal_result.h"

namespace corvantis {

struct Settings;

namespace autostart {

// Sets of kinds are bit masks of (1 << kind); all five are 0x1f. A value outside 0 to 4 can arrive
// from damaged data and must be handled.
enum class Kind : std::uint8_t {
  LoginItems = 0,
  ScheduledTasks = 1,
  Services = 2,
  ContextMenu = 3,
  Hijacks = 4,
};

inline constexpr std::uint32_t allKindsMask = 0x1f;

// The kind's tab name, also its name in log lines and messages; empty for an unknown kind.
inline const wchar_t* tabName(Kind kind) {
  switch (kind) {
    case Kind::LoginItems:
      return L"Login items";
    case Kind::ScheduledTasks:
      return L"Scheduled tasks";
    case Kind::Services:
      return L"Services";
    case Kind::ContextMenu:
      return L"Context menu";
    case Kind::Hijacks:
      return L"Hijacks";
  }
  return L"";
}

}  // namespace autostart

// Bits of AutorunRow::flags. The low 16 bits are the entry's own flag bits (autostart::EntryFlag,
// disabled 0x1 ... perUser 0x1000) copied unchanged; these are the row's own.
struct AutorunRowFlag {
  static constexpr std::uint32_t entryBits = 0xFFFF;
  static constexpr std::uint32_t signedFile = 0x10000;       // the program file's signature holds
  static constexpr std::uint32_t microsoft = 0x20000;        // signed by Microsoft itself, nothing odd
  static constexpr std::uint32_t newEntry = 0x40000;         // firstSeen is not 0
  static constexpr std::uint32_t backup = 0x80000;           // a deleted entry's backup (with `deleted`)
  static constexpr std::uint32_t imitation = 0x100000;       // imitates a Windows component
  static constexpr std::uint32_t own = 0x200000;             // this program's own entry
  static constexpr std::uint32_t flaggedDisabled = 0x400000; // switched off because VirusTotal flags it
  static constexpr std::uint32_t quarantined = 0x800000;     // switched off until the user allows it
  static constexpr std::uint32_t removed = 0x1000000;        // the entry disappeared (card rows only)
  static constexpr std::uint32_t watched = 0x2000000;        // its program is held at its first run
  static constexpr std::uint32_t trusted = 0x4000000;        // its file is trusted

  // Masks the row rules and the window test by value.
  static constexpr std::uint32_t ownBackupOrWindows = 0x280010;
  static constexpr std::uint32_t signedWithCode = 0x10020;
  static constexpr std::uint32_t suspiciousCommand = 0x1005a0;
  static constexpr std::uint32_t signedUserWritable = 0x10040;
  static constexpr std::uint32_t signedRemoteOrMissing = 0x10500;
  static constexpr std::uint32_t remoteHostMissingCode = 0x720;
  static constexpr std::uint32_t switchedOffByUs = 0xC00000;
};

struct AutorunRow {
  std::uint64_t id = 0;              // engine row id; 0 in a freshly built row
  std::wstring location;
  std::wstring name;
  std::wstring command;
  std::wstring image;                // the program file the command starts
  std::wstring sha256;               // of the row's program file, lower-case hex; empty when not read
  std::wstring firstSeenText;        // local "yyyy-mm-dd hh:mm" of firstSeen; empty when 0
  std::uint64_t size = 0;            // of the program file; 0 when not read
  SignatureInfo signature;           // of the program file
  VirusTotalResult virusTotal;       // of sha256
  bool startupFile = false;          // a file in a Startup folder
  bool deleted = false;              // a backup row of an entry that is gone
  autostart::Kind kind = autostart::Kind::LoginItems;
  std::wstring source;               // source tag of the entry
  std::wstring key;                  // the entry's key within its source and user
  std::wstring sid;                  // owner SID; empty for an entry of the machine
  std::wstring user;                 // account name or scope label
  std::wstring payload;              // what the program really runs; empty when the program itself runs
  std::wstring detail;
  std::wstring group;
  std::wstring publisher;            // the signer, or the file's company name where the signer tells nothing
  std::uint32_t flags = 0;           // AutorunRowFlag bits, low 16 bits from the entry
  std::uint32_t allowed = 0;         // mask of autostart action bits the window may offer
  std::uint64_t firstSeen = 0;       // FILETIME of the scan that first reported the entry as new
  std::wstring backupId;             // for a backup row, the backup it stands for

  // The row's program file: the payload when there is one, else the image.
  const std::wstring& programFile() const { return payload.empty() ? image : payload; }

  // ---- How a row is judged (autostart/autorun_rules.cpp): pure, no locks, never failing ----
  // Signed, no code in the command, and no launcher without a target.
  static bool isSignedPlain(const AutorunRow& row);
  // A hijack at a location where every entry warns, signed or not.
  static bool atAlwaysWarnLocation(const AutorunRow& row);
  static bool isQuiet(const AutorunRow& row);
  // Names no program at all (never true for a hijack).
  static bool namesNoProgram(const AutorunRow& row);
  static bool raisesAlert(const AutorunRow& row);
  // The warning signs in words, in their fixed order.
  static std::vector<std::wstring> reasons(const AutorunRow& row);
  // VirusTotal flags the file at the configured level (and a key is set).
  static bool virusTotalFlags(const AutorunRow& row, const Settings& settings);
  // Quarantine: switch a new or changed entry off until the user allows it.
  static bool shouldAutoDisable(const AutorunRow& row, const Settings& settings);
  // HoldNew: hold the entry's program the first time it runs.
  static bool shouldHoldFirstRun(const AutorunRow& row, const Settings& settings);
  // Why a new or changed row raises no card (a text beginning with a blank for the log line), or
  // null when it raises one.
  static const wchar_t* quietReason(const AutorunRow& row, bool programTrusted, const Settings& settings);
  static const wchar_t* quietRemovedReason(const AutorunRow& row, const Settings& settings);
  // Every field that matters equal (the entry fields, the file facts, flags, mask, times, ids).
  static bool sameAs(const AutorunRow& a, const AutorunRow& b);
  // "[<tab name>] <location>\<name>".
  static std::wstring describe(const AutorunRow& row);
};

// Not deleted and none of own, backup, windowsOwn: rows DisableFlagged may switch off.
bool autorunRowIsPlain(const AutorunRow& row);
// Equal length and AutorunRow::sameAs pairwise in order.
bool sameAutorunRows(const std::vector<AutorunRow>& a, const std::vector<AutorunRow>& b);

}  // namespace corvantis
