// The rules that judge an autorun row: its warning signs, whether it is quietly signed, whether
// VirusTotal flags it, and what the report handling does with a new, changed or removed entry.
#include "autostart/autorun_rules.h"

#include <windows.h>

#include "config/settings.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

using F = AutorunRowFlag;
using EF = autostart::EntryFlag;

// True when at least one of the bits is set. Rules that need one bit set and another clear compare
// the masked flags instead.
bool has(const AutorunRow& row, std::uint32_t bits) { return (row.flags & bits) != 0; }

// Without a payload, the row's program file is the launcher itself, so a good signature on it says
// nothing about what it runs. That is why isSignedPlain rejects such a row.
bool launcherWithoutTarget(const AutorunRow& row) { return has(row, EF::hostAnalysed) && row.payload.empty(); }

// alertTabs holds one bit for each kind: Services is 2, so it tests 0x4. The check against 32
// comes first because a damaged kind could otherwise shift by more than the width of the mask,
// which is undefined.
bool alertsOnForKind(const AutorunRow& row, const Settings& settings) {
  const auto kind = static_cast<unsigned>(row.kind);
  return kind < 32 && (static_cast<std::uint32_t>(settings.alertTabs) & (1u << kind)) != 0;
}

// The mask 0x280010 joins own (0x200000), backup (0x80000) and the entry bit 0x10; one of them is
// enough.
bool ownBackupOrWindows(const AutorunRow& row) { return row.deleted || has(row, F::ownBackupOrWindows); }

constexpr const wchar_t* kHostPrograms[] = {L"rundll32.exe", L"regsvr32.exe", L"wscript.exe",    L"cscript.exe",
                                            L"mshta.exe",    L"powershell.exe", L"pwsh.exe",     L"cmd.exe",
                                            L"python.exe",   L"pythonw.exe",  L"java.exe",       L"javaw.exe",
                                            L"node.exe",     L"msiexec.exe"};

}  // namespace

// The mask 0x10020 covers signedFile and the code bit, and the result must equal signedFile alone.
// Flags of 0x10000 pass, while 0x10020 fails because the command carries code.
bool AutorunRow::isSignedPlain(const AutorunRow& row) {
  return (row.flags & F::signedWithCode) == F::signedFile && !launcherWithoutTarget(row);
}

bool AutorunRow::atAlwaysWarnLocation(const AutorunRow& row) {
  return row.kind == autostart::Kind::Hijacks && autostart::hijackLocationAlwaysWarns(row.source);
}

bool AutorunRow::isQuiet(const AutorunRow& row) { return isSignedPlain(row) && !atAlwaysWarnLocation(row); }

// An empty image is not enough: a row with one of the bits in 0x720 still has something to report
// and does not count as naming no program.
bool AutorunRow::namesNoProgram(const AutorunRow& row) {
  if (row.kind == autostart::Kind::Hijacks) return false;
  return row.payload.empty() && row.image.empty() && !has(row, F::remoteHostMissingCode);
}

// The user-writable test passes only for an unsigned file: 0x40 under the mask 0x10040 matches,
// 0x10040 does not. A single VirusTotal detection is enough here, whatever detectionsLevel says;
// that setting matters only in virusTotalFlags.
bool AutorunRow::raisesAlert(const AutorunRow& row) {
  return has(row, EF::scanProblem) || (row.kind == autostart::Kind::Hijacks && !isQuiet(row)) || has(row, F::suspiciousCommand) ||
         launcherWithoutTarget(row) || (row.flags & F::signedUserWritable) == EF::userWritable ||
         (row.virusTotal.kind == VirusTotalResult::found && row.virusTotal.malicious > 0);
}

// Tests the signs separately from raisesAlert, so a new sign has to be added to both, or a row
// could alert without saying why.
std::vector<std::wstring> AutorunRow::reasons(const AutorunRow& row) {
  std::vector<std::wstring> out;
  // A problem of the scan: what it says is the whole reason.
  if (has(row, EF::scanProblem)) {
    out.push_back(row.detail);
    return out;
  }
  if (row.kind == autostart::Kind::Hijacks && !isQuiet(row)) out.push_back(L"A hijack: it changes what Windows itself starts");
  if (has(row, EF::codeInCommand)) out.push_back(L"Code in the command (a script or web address, not a file)");
  if (launcherWithoutTarget(row)) {
    out.push_back(L"A launcher (rundll32, powershell, wscript \u2026) whose target file is unknown");
  }
  if (has(row, EF::hiddenWindow)) out.push_back(L"Starts with a hidden or minimized window");
  if (has(row, F::imitation)) out.push_back(L"Its name imitates Windows, outside System32");
  if (has(row, EF::missingFile)) out.push_back(L"The file it starts is missing");
  if (has(row, EF::remote)) out.push_back(L"Starts from a network location");
  if (has(row, EF::userWritable) && !has(row, F::signedFile)) {
    out.push_back(L"Unsigned, in a folder any program can write to (AppData, Temp, Downloads \u2026)");
  }
  const std::int32_t engines = row.virusTotal.malicious;
  if (row.virusTotal.kind == VirusTotalResult::found && engines > 0) {
    out.push_back(L"VirusTotal: " + std::to_wstring(engines) + (engines == 1 ? L" engine flags" : L" engines flag") +
                  L" its file");
  }
  return out;
}

bool AutorunRow::virusTotalFlags(const AutorunRow& row, const Settings& settings) {
  // Levels below 2, negative ones included, become 1, so a file without detections is never
  // flagged. With level 3, two detections are not enough and three are.
  const std::int32_t level = settings.detectionsLevel < 2 ? 1 : settings.detectionsLevel;
  return !settings.virusTotalKey.empty() && row.virusTotal.kind == VirusTotalResult::found &&
         row.virusTotal.malicious >= 1 && row.virusTotal.malicious >= level;
}

// Asks isSignedPlain and not isQuiet, so a plainly signed hijack stays on even at a location that
// always warns. Scan problems are left out because they report a failed reading and not an entry
// to switch off.
bool AutorunRow::shouldAutoDisable(const AutorunRow& row, const Settings& settings) {
  return settings.quarantine && !ownBackupOrWindows(row) && !isSignedPlain(row) && !namesNoProgram(row) &&
         !has(row, EF::scanProblem);
}

bool AutorunRow::shouldHoldFirstRun(const AutorunRow& row, const Settings& settings) {
  if (!settings.holdNew || ownBackupOrWindows(row) || row.sha256.empty() || has(row, F::signedRemoteOrMissing)) {
    return false;
  }
  const std::wstring imageName = fileNameOf(row.image);
  // With a payload, the image is what actually starts, so the row qualifies only if that image is
  // one of the known host programs.
  if (!row.payload.empty()) return autostart::isHostProgramName(imageName);
  const std::wstring lower = toLower(imageName);
  for (const wchar_t* extension : {L".exe", L".com", L".scr"}) {
    const std::size_t length = wcslen(extension);
    // The name must be longer than the extension, so a bare ".exe" does not count. For "setup.exe"
    // the comparison starts at position 5.
    if (lower.size() > length && lower.compare(lower.size() - length, length, extension) == 0) return true;
  }
  return false;
}

// The first rule that matches decides, so the order fixes both the outcome and the text in the
// log. Hijacks pass over training mode and are settled before alertLevel is looked at, so neither
// setting can silence them.
const wchar_t* AutorunRow::quietReason(const AutorunRow& row, bool programTrusted, const Settings& settings) {
  const bool hijack = row.kind == autostart::Kind::Hijacks;
  // What a scan could not read is shown whatever else would keep a row quiet.
  if (has(row, EF::scanProblem)) return alertsOnForKind(row, settings) ? nullptr : L" (alerts are off for this tab)";
  if (has(row, F::own)) return L" (Corvantis's own)";
  if (has(row, EF::windowsOwn)) return L" (Windows' default)";
  if (programTrusted) return L" (its program is trusted)";
  if (settings.trainingMode && !hijack) return L" (training mode: joins the baseline quietly)";
  if (!alertsOnForKind(row, settings)) return L" (alerts are off for this tab)";
  if (hijack) return isQuiet(row) ? L" (signed)" : nullptr;
  if (isSignedPlain(row)) return L" (signed)";
  if (namesNoProgram(row)) return L" (it names no program)";
  // At any level other than 1, each row that got this far raises a card. At level 1 it also needs
  // a warning sign from raisesAlert.
  if (settings.alertLevel != 1) return nullptr;
  if (raisesAlert(row)) return nullptr;
  return L" (no warning sign)";
}

// Differs from quietReason in more than wording: trust comes from the row's own flag instead of an
// argument, and alertLevel 1 silences everything but hijacks.
const wchar_t* AutorunRow::quietRemovedReason(const AutorunRow& row, const Settings& settings) {
  const bool hijack = row.kind == autostart::Kind::Hijacks;
  if (has(row, EF::scanProblem)) return L" (the scan problem is gone)";
  if (!settings.alertRemoved) return L" (removed entries do not alert)";
  // The loss of this program's own entry raises a card despite training mode or a tab with alerts
  // off, so this test must stay above both. Only alertRemoved being off silences it.
  if (has(row, F::own)) return nullptr;
  if (has(row, EF::windowsOwn)) return L" (Windows' default)";
  if (has(row, F::trusted)) return L" (its program is trusted)";
  if (settings.trainingMode && !hijack) return L" (training mode)";
  if (!alertsOnForKind(row, settings)) return L" (alerts are off for this tab)";
  if (hijack) return isQuiet(row) ? L" (signed)" : nullptr;
  if (settings.alertLevel == 1) return L" (not a hijack)";
  if (has(row, F::microsoft)) return L" (Microsoft)";
  if (isSignedPlain(row)) return L" (signed)";
  return nullptr;
}

// The plain comparisons run first because the last one builds two Entry copies. A field added to
// AutorunRow must be compared here or copied by entryFromRow, or a change in it goes unnoticed.
bool AutorunRow::sameAs(const AutorunRow& a, const AutorunRow& b) {
  return a.id == b.id && a.flags == b.flags && a.allowed == b.allowed && a.size == b.size &&
         a.firstSeen == b.firstSeen && a.deleted == b.deleted && a.startupFile == b.startupFile && a.kind == b.kind &&
         a.sha256 == b.sha256 && a.signature.status == b.signature.status && a.signature.signer == b.signature.signer &&
         a.signature.catalogSigned == b.signature.catalogSigned && a.virusTotal.kind == b.virusTotal.kind &&
         a.virusTotal.malicious == b.virusTotal.malicious && a.virusTotal.engines == b.virusTotal.engines &&
         a.publisher == b.publisher && a.firstSeenText == b.firstSeenText && a.backupId == b.backupId &&
         autostart::entryFromRow(a) == autostart::entryFromRow(b);
}

std::wstring AutorunRow::describe(const AutorunRow& row) {
  return autostart::describeEntry(row.kind, row.location, row.name);
}

bool autorunRowIsPlain(const AutorunRow& row) { return !ownBackupOrWindows(row); }

// Order counts: the same rows in another sequence are reported as different.
bool sameAutorunRows(const std::vector<AutorunRow>& a, const std::vector<AutorunRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!AutorunRow::sameAs(a[i], b[i])) return false;
  }
  return true;
}

namespace autostart {

// Keeps only the low 16 flag bits, so 0x50040 becomes 0x40. The row's own marks, such as signed or
// new, therefore do not make two equal entries differ.
Entry entryFromRow(const AutorunRow& row) {
  Entry entry;
  entry.kind = row.kind;
  entry.source = row.source;
  entry.sid = row.sid;
  entry.user = row.user;
  entry.key = row.key;
  entry.name = row.name;
  entry.location = row.location;
  entry.command = row.command;
  entry.image = row.image;
  entry.payload = row.payload;
  entry.detail = row.detail;
  entry.group = row.group;
  entry.flags = row.flags & AutorunRowFlag::entryBits;
  return entry;
}

// Fills only what the entry knows. The id, hash, size, signature, VirusTotal result, allowed mask
// and first-seen time keep their defaults and have to be set afterwards.
AutorunRow rowOfEntry(const Entry& entry) {
  AutorunRow row;
  row.kind = entry.kind;
  row.source = entry.source;
  row.sid = entry.sid;
  row.user = entry.user;
  row.key = entry.key;
  row.name = entry.name;
  row.location = entry.location;
  row.command = entry.command;
  row.image = entry.image;
  row.payload = entry.payload;
  row.detail = entry.detail;
  row.group = entry.group;
  row.flags = entry.flags & AutorunRowFlag::entryBits;
  row.startupFile = (entry.flags & EntryFlag::startupFile) != 0;
  return row;
}

AutorunRow asDisabledRow(const AutorunRow& row, std::uint32_t extraBits) {
  AutorunRow copy = row;
  copy.flags |= extraBits | EntryFlag::disabled;
  // Must follow the flag change, since the allowed actions are worked out from the entry's flags,
  // now including disabled. Extra bits above the low 16 stay in the copy but do not reach
  // allowedActions.
  copy.allowed = allowedActions(entryFromRow(copy));
  return copy;
}

std::wstring rowIdentityKey(const AutorunRow& row) { return identityKey(entryFromRow(row)); }

// Location and name are shortened separately, so a very long location cannot push the name out of
// the log line. An unknown kind gives empty brackets.
std::wstring describeEntry(Kind kind, const std::wstring& location, const std::wstring& name) {
  return L"[" + std::wstring(tabName(kind)) + L"] " + logExcerpt(location, kLogNameChars) + L"\\" +
         logExcerpt(name, kLogNameChars);
}

namespace {

// Gives a SID only for a per-user entry that is neither a task nor from one of the listed policy
// sources. The source tags are compared exactly, case included.
std::wstring ownerSidOf(Kind kind, const std::wstring& source, const std::wstring& sid, std::uint32_t flags) {
  static const wchar_t* const policySources[] = {L"HKU_PolicyRun", L"Policy_Shell", L"Screensaver_Policy", L"GP_Logon",
                                                 L"GP_Logoff"};
  if ((flags & EntryFlag::perUser) == 0 || kind == Kind::ScheduledTasks) return std::wstring();
  for (const wchar_t* policy : policySources) {
    if (source == policy) return std::wstring();
  }
  return sid;
}

// A task's account that is a person's (a local, domain or cloud account), not a service's or a group's
// of the machine.
bool isUserAccountSid(const std::wstring& sid) {
  // S-1-5-18, the LocalSystem account, and S-1-5-32-544, the Administrators group, match neither
  // prefix.
  return startsWithNoCase(sid, L"S-1-5-21-") || startsWithNoCase(sid, L"S-1-12-1-");
}

// ownerSidOf returns nothing for a task, so this step puts the task's account in its place, though
// only for a person's account. Other kinds keep the owner they came with, even an empty one.
std::wstring logSidOf(Kind kind, const std::wstring& sid, std::wstring owner) {
  if (!owner.empty() || kind != Kind::ScheduledTasks || !isUserAccountSid(sid)) return owner;
  return sid;
}

}  // namespace

std::wstring rowOwnerSid(const AutorunRow& row) { return ownerSidOf(row.kind, row.source, row.sid, row.flags); }

std::wstring entryOwnerSid(const Entry& entry) { return ownerSidOf(entry.kind, entry.source, entry.sid, entry.flags); }

std::wstring rowLogSid(const AutorunRow& row) { return logSidOf(row.kind, row.sid, rowOwnerSid(row)); }

std::wstring entryLogSid(const Entry& entry) { return logSidOf(entry.kind, entry.sid, entryOwnerSid(entry)); }

// Compares the raw sid and not rowOwnerSid, so a task running under another account is hidden from
// a user who is not an administrator. A caller with an empty SID sees only rows without one.
bool rowVisibleTo(const AutorunRow& row, const std::wstring& userSid, bool isAdmin) {
  if (isAdmin || row.sid.empty()) return true;
  return !userSid.empty() && equalsNoCase(row.sid, userSid);
}

// Expects a bare file name: a full path matches nothing, so callers strip the folder first, as
// shouldHoldFirstRun does with fileNameOf.
bool isHostProgramName(const std::wstring& fileName) {
  for (const wchar_t* host : kHostPrograms) {
    if (equalsNoCase(fileName, host)) return true;
  }
  return false;
}

}  // namespace autostart

}  // namespace corvantis

namespace corvantis {

std::wstring formatLocalTime(std::uint64_t fileTime) {
  if (fileTime == 0) return std::wstring();
  FILETIME utc{static_cast<DWORD>(fileTime & 0xFFFFFFFF), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME utcTime{};
  SYSTEMTIME local{};
  // Converting through SYSTEMTIME applies the daylight saving rule of the date itself, so a summer
  // time reads the same when shown in winter. A time that cannot be converted gives an empty text,
  // just as 0 does.
  if (!FileTimeToSystemTime(&utc, &utcTime) || !SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &local)) {
    return std::wstring();
  }
  wchar_t text[48];
  formatShort(text, L"%04u-%02u-%02u %02u:%02u", static_cast<unsigned>(local.wYear), static_cast<unsigned>(local.wMonth),
              static_cast<unsigned>(local.wDay), static_cast<unsigned>(local.wHour), static_cast<unsigned>(local.wMinute));
  return text;
}

}  // namespace corvantis
