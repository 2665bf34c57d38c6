/*
 * Builds the notices the program sends about its own events: held programs, autostart entries,
 * protection, updates, backups and start or stop. Each function turns plain values into one Notice
 * with a category, a severity, a message, a hint and an event key, then adds labelled fields, and
 * leaves sending to the caller. The key decides what counts as the same event, so it is built from
 * what identifies the event and not from the wording shown. Text from outside goes through
 * escapeControls on its way into a field, while keys use the raw values.
 */
#include "host/notice_catalogue.h"

#include <utility>

#include "core/signature.h"
#include "core/text.h"

namespace corvantis::notices {

namespace {

// Severity levels, passed as the second argument of Notice.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kWarning = 1;
constexpr std::int32_t kCritical = 2;

// The entry's own "switched off" bit, carried in the low word of a row's flags.
constexpr std::uint32_t kEntryDisabled = 0x1;

bool has(std::uint32_t flags, std::uint32_t bit) { return (flags & bit) != 0; }

// Fields carry names from the registry, files, tasks and WMI: their control characters are shown
// escaped, so that a name cannot break a line of the message.
void addShown(Notice& notice, const wchar_t* label, const std::wstring& value) {
  notice.addField(label, escapeControls(value));
}

// "Signed (Maker)", or the bare status name when the publisher is unknown.
std::wstring signatureText(SignatureStatus status, const std::wstring& publisher) {
  std::wstring text = signatureStatusName(status);
  if (!publisher.empty()) text += L" (" + publisher + L")";
  return text;
}

std::wstring numberText(std::uint64_t value) { return std::to_wstring(value); }

// What names a held program's file: its SHA-256, else its path, else its file name. An empty
// key part would make every unhashed program one event, and one would silence the others.
std::wstring heldProgramIdentity(const ProcessRow& row) {
  if (!row.sha256.empty()) return row.sha256;
  // Windows paths ignore case, so the path is lowered: the same file started as C:\Tools\A.exe and
  // c:\tools\a.exe must give one key.
  if (!row.path.empty()) return toLower(row.path);
  return toLower(row.name);
}

}  // namespace

Notice programSuspended(const ProcessRow& row) {
  // The severity hangs on the wording of the reason: the detection phrase may stand anywhere in
  // it, but "Suspend list" must be the whole text. Whoever changes those texts where they are made
  // has to change them here, or critical notices turn into warnings.
  const bool critical = row.reason.find(L"antivirus detections") != std::wstring::npos || row.reason == L"Suspend list";
  // The PID is left out of the key on purpose: a program that is started and held again and again
  // stays one event. Name and reason are escaped here because they go straight into the message.
  Notice notice(L"Processes", critical ? kCritical : kWarning,
                escapeControls(row.name) + L" was suspended: " + escapeControls(row.reason) + L".",
                L"Open Corvantis and allow, trust or terminate it. It stays suspended until you decide.",
                L"held:" + heldProgramIdentity(row));
  addShown(notice, L"Program", row.name);
  addShown(notice, L"Path", row.path);
  addShown(notice, L"PID", numberText(row.pid));
  // The full path says more than the name, which is used only when the parent's path is not known.
  addShown(notice, L"Started by", row.parentPath.empty() ? row.parentName : row.parentPath);
  addShown(notice, L"Signature", signatureText(row.signature.status, row.signature.signer));
  addShown(notice, L"VirusTotal", row.virusTotal.kind != VirusTotalResult::none ? row.virusTotal.text() : L"");
  addShown(notice, L"Dropped by", row.droppedBy);
  addShown(notice, L"SHA-256", row.sha256);
  return notice;
}

// Reads the row's flags, picks the one text, hint and key prefix that fit best, and adds the
// details as fields. The tests run from the most specific case to the most general, so a row with
// several flags gets the first match.
Notice autostartEntry(const AutorunRow& row) {
  const std::uint32_t flags = row.flags;
  const bool removed = has(flags, AutorunRowFlag::removed);
  const bool switchedOff = has(flags, kEntryDisabled);
  const bool flagged = has(flags, AutorunRowFlag::flaggedDisabled);
  const bool quarantined = has(flags, AutorunRowFlag::quarantined);
  const bool securityProgram = has(flags, AutorunRowFlag::own);
  const bool imitation = has(flags, AutorunRowFlag::imitation);

  // Any one of these is enough: an entry in the Hijacks category, a name that imitates Windows, a
  // VirusTotal flag, or the loss of a security program's own entry. Everything else is a warning.
  const bool critical = row.kind == autostart::Kind::Hijacks || imitation || flagged || (removed && securityProgram);
  const std::wstring type = autostart::tabName(row.kind);
  // Verb and noun agree with the number: 1 gives "1 engine flags" and 3 gives "3 engines flag";
  // the messages below add "its file".
  const std::wstring count = std::to_wstring(row.virusTotal.malicious) +
                             (row.virusTotal.malicious == 1 ? L" engine flags" : L" engines flag");
  const wchar_t* reviewHint = L"Review it on the Autoruns page; disable or delete it if you don't know it.";
  const std::wstring name = escapeControls(row.name);

  std::wstring text;
  std::wstring hint;
  std::wstring prefix;
  // Tested first, since the other flags say nothing useful about an entry that is gone.
  if (removed) {
    text = L"Autostart entry removed (" + type + L"): " + name + L". Corvantis did not remove it.";
    hint = securityProgram ? L"If you did not remove it either, find out what did: removing a security program's entry "
                             L"is a common first step of malware."
                           : L"If you did not remove it either, find out what did.";
    prefix = L"autorun-gone:";
  } else if (switchedOff && flagged) {
    // Needs both flags: the detection was the reason and the entry really is off. A detection
    // without the disabled bit falls through to the "could not be disabled" text.
    text = L"Corvantis disabled an autostart entry (" + type + L"): " + name + L". VirusTotal: " + count +
           L" its file.";
    hint = L"Delete it on the Autoruns page if you don't know it; Enable puts it back.";
    prefix = L"autorun-off:";
  } else if (switchedOff && quarantined) {
    // Switched off for being unsigned and not for a detection, so the hint offers enabling it
    // before deleting it. It shares its prefix with the case above because both report the same
    // thing, an entry switched off.
    text = L"Corvantis disabled a new autostart entry until you allow it (" + type + L"): " + name +
           L". Its file is not signed.";
    hint = L"Enable it on its card or the Autoruns page if you know it; delete it if you don't.";
    prefix = L"autorun-off:";
  } else if (flagged) {
    // Reached only while the entry is still active, because the branch above took the flagged
    // entries that are off. Its own prefix keeps it from being silenced by an earlier notice that
    // the entry was new.
    text = L"VirusTotal flags an autostart entry that could not be disabled (" + type + L"): " + name + L". " +
           count + L" its file.";
    hint = L"Delete it on the Autoruns page if you don't know it.";
    prefix = L"autorun-flagged:";
  } else if (has(flags, AutorunRowFlag::newEntry)) {
    text = L"New autostart entry (" + type + L"): " + name + L".";
    hint = reviewHint;
    prefix = L"autorun:";
  } else {
    // What is left is a known entry with different content. It shares the prefix of new entries,
    // so an entry that is added and changed shortly afterwards counts as one event.
    text = L"Autostart entry changed (" + type + L"): " + name + L".";
    hint = reviewHint;
    prefix = L"autorun:";
  }

  // Kind 3, source S, no user SID and key K give "autorun:3|S||K". The SID keeps the same entry of
  // two users apart. The command is not part of the key, so editing it does not make a new event.
  std::wstring key = prefix + std::to_wstring(static_cast<unsigned>(row.kind)) + L"|" + row.source + L"|" + row.sid +
                     L"|" + row.key;
  Notice notice(L"Auto-Run", critical ? kCritical : kWarning, std::move(text), std::move(hint), std::move(key));

  std::wstring note;
  if (imitation) note = L"its name imitates a Windows program";
  // The watch matters only while the entry can still start something, so it is not mentioned for a
  // removed one. With both remarks the field reads "its name imitates a Windows program; its
  // program is held the first time it runs".
  if (!removed && has(flags, AutorunRowFlag::watched)) {
    if (!note.empty()) note += L"; ";
    note += L"its program is held the first time it runs";
  }
  // A pending signature without a hash means the file has not been examined yet; showing a status
  // then would look like a finding.
  const bool fileKnown = !row.sha256.empty() || row.signature.status != SignatureStatus::Pending;

  addShown(notice, L"Entry", row.name);
  addShown(notice, L"Type", type);
  addShown(notice, L"User", row.user);
  addShown(notice, L"Location", row.location);
  addShown(notice, L"Command", row.command);
  addShown(notice, L"File", row.image);
  addShown(notice, L"Payload", row.payload);
  addShown(notice, L"Signature", fileKnown ? signatureText(row.signature.status, row.publisher) : L"");
  // Stricter than in programSuspended, which shows every kind except none: here only an actual
  // report is worth a field.
  addShown(notice, L"VirusTotal", row.virusTotal.kind == VirusTotalResult::found ? row.virusTotal.text() : L"");
  addShown(notice, L"Note", note);
  addShown(notice, L"SHA-256", row.sha256);
  return notice;
}

// Takes the bare file names, without a folder. The names go into the key in the order given, so
// the caller should keep that order stable for the same set of files to count as one event.
Notice dataFilesSetAside(const std::vector<std::wstring>& names) {
  const bool one = names.size() == 1;
  bool marks = false;
  bool other = false;
  std::wstring key = L"data-refused";
  std::wstring list;
  // The conditional expression picks which of the two flags is set. Both can end up true, and then
  // both explanations are added to the message.
  for (const auto& name : names) {
    (name == L"autorun_marks.tsv" ? marks : other) = true;
    key += L"|" + name;
    if (!list.empty()) list += L", ";
    list += name;
  }
  std::wstring text = L"Corvantis did not read ";
  text += one ? L"a data file" : L"data files";
  text += L" of its autostart monitor at start: not written by Corvantis (the owner is neither SYSTEM nor "
          L"Administrators), so set aside.";
  if (other) text += L" What starts automatically now is recorded again, without alerts for what is already there.";
  if (marks) text += L" The marks of entries Corvantis switched off or watches start empty.";
  Notice notice(L"Security", kWarning, std::move(text),
                L"If you did not replace the file yourself, find out what did, and review the Autoruns page: an "
                L"entry added before this start is not reported as new.",
                std::move(key));
  addShown(notice, L"File", list);
  // One file is shown with its real new name, such as autorun_marks.tsv.untrusted; several share
  // the pattern. The front element is read only when there is exactly one name, so an empty list
  // is never accessed.
  addShown(notice, L"Set aside as", one ? names.front() + L".untrusted" : L"<name>.untrusted");
  return notice;
}

// On and off carry different keys, so a quick stop and start gives two events and the second is
// not taken for a repeat of the first. The other on/off notices here follow the same rule.
Notice protection(bool on, bool kernelTracing) {
  if (!on) {
    return Notice(L"Protection", kWarning, L"Monitoring stopped: new programs are not checked.",
                  L"Start monitoring in Corvantis if this was not you.", L"monitoring:off");
  }
  Notice notice(L"Protection", kOk, L"Monitoring started: new programs are checked.", L"", L"monitoring:on");
  addShown(notice, L"Capture", kernelTracing ? L"kernel tracing" : L"process snapshots");
  return notice;
}

Notice paused(bool on) {
  if (on) {
    return Notice(L"Protection", kWarning, L"Monitoring is paused: new programs run without checks.",
                  L"Resume monitoring in Corvantis.", L"paused:on");
  }
  return Notice(L"Protection", kOk, L"Monitoring resumed.", L"", L"paused:off");
}

Notice trainingMode(bool on) {
  if (on) {
    return Notice(L"Security", kWarning,
                  L"Training mode is on: every new unsigned program is trusted automatically.",
                  L"Turn it off once this PC is set up.", L"training:on");
  }
  return Notice(L"Security", kOk, L"Training mode is off.", L"", L"training:off");
}

// The key is fixed, so every rejected lookup counts as the same event.
Notice virusTotalKeyRejected() {
  return Notice(L"Security", kWarning, L"VirusTotal rejected the API key: the reputation rules are not working.",
                L"Copy the key again on the Protection page and save it.", L"vt-key");
}

Notice watchdogLockout(std::uint32_t pid, std::uint32_t sessionId, const std::wstring& imagePath,
                       std::uint64_t seconds, bool allPrograms) {
  // Two kinds of lockout share this notice: one program guessing, or so many wrong passwords from
  // several programs that no password is checked at all.
  std::wstring text = allPrograms
                          ? L"Too many wrong watchdog passwords from several programs: no password is checked for " +
                                numberText(seconds) + L" seconds."
                          : L"Too many wrong watchdog passwords from one program: its passwords are not checked for " +
                                numberText(seconds) + L" seconds.";
  // The key follows the scope: PID 4312 alone gives "password-lockout:4312", so a second guessing
  // program is an event of its own, while the general lockout has a single key. The fields name
  // the given program in both cases.
  Notice notice(L"Security", kWarning, std::move(text),
                L"If that was not you, find the program that guesses. An administrator can always turn the watchdog "
                L"off: Corvantis.exe --watchdog off.",
                allPrograms ? L"password-lockout:all" : L"password-lockout:" + numberText(pid));
  addShown(notice, L"Program", imagePath);
  addShown(notice, L"PID", numberText(pid));
  addShown(notice, L"Session", numberText(sessionId));
  return notice;
}

Notice pipeNameTaken(std::uint32_t pid, const std::wstring& program) {
  // Critical because the window is cut off from the service, so held programs cannot be decided on
  // there. The key has the holder's PID, so another program taking the name is reported anew.
  Notice notice(L"Protection", kCritical,
                L"Another program holds the name of the Corvantis service pipe: the window cannot reach the "
                L"service, so no alert card can be shown.",
                L"End that program. Corvantis takes the name back within seconds.", L"pipe-taken:" + numberText(pid));
  addShown(notice, L"Program", program);
  // PID 0 means the holder could not be determined, so it is not shown as a number.
  addShown(notice, L"PID", pid != 0 ? numberText(pid) : L"");
  return notice;
}

Notice started(const std::wstring& version, bool administrator, bool monitoring) {
  // A start without monitoring is a warning with its own hint, yet it keeps the key of a normal
  // start.
  Notice notice(L"Startup", monitoring ? kOk : kWarning,
                L"Corvantis " + version + L" started" + (monitoring ? L"." : L", but monitoring is off."),
                monitoring ? L"" : L"Start monitoring in Corvantis.", L"app:start");
  addShown(notice, L"Running as", administrator ? L"administrator" : L"standard user");
  addShown(notice, L"Monitoring", monitoring ? L"on" : L"off");
  return notice;
}

// An empty version means an ordinary close, after which nothing is checked, hence the warning. A
// version means the program closes to install that update and comes back by itself.
Notice closing(const std::wstring& version) {
  Notice notice = version.empty()
                      ? Notice(L"Startup", kWarning, L"Corvantis is closing: new programs are no longer checked.",
                               L"Start Corvantis again if this was not you.", L"app:close")
                      : Notice(L"Startup", kOk,
                               L"Corvantis is closing to install version " + version + L"; it starts again by itself.",
                               L"", L"app:close");
  // Marked urgent because the process is about to end.
  notice.urgent = true;
  return notice;
}

Notice sessionEnding(bool signingOut) {
  // Signing out and shutting down share one key, since either way the session ends only once.
  Notice notice(L"System", kWarning,
                signingOut ? L"Windows is signing out: Corvantis stops with it."
                           : L"Windows is shutting down: Corvantis stops with it.",
                L"", L"session:end");
  notice.urgent = true;
  return notice;
}

Notice updateAvailable(const std::wstring& newVersion, const std::wstring& thisVersion, bool required) {
  // The new version is part of the key, so a later release is an event of its own while repeated
  // offers of this one are not.
  Notice notice(L"Updates", kOk, L"Corvantis " + newVersion + L" is available (this PC has " + thisVersion + L").",
                required ? L"" : L"Install it from Corvantis's About tab.", L"update:" + newVersion);
  addShown(notice, L"Required", required ? L"yes: it installs now" : L"no");
  return notice;
}

Notice updateFailed(const std::wstring& reason) {
  // The reason is left out of the key, so failures with different texts still count as one event.
  return Notice(L"Updates", kWarning, L"The update failed: " + reason, L"Try again from Corvantis's About tab.",
                L"update:failed");
}

Notice backupFailed(const std::wstring& error, const std::wstring& folder) {
  Notice notice(L"Backup", kWarning, L"The automatic backup failed: " + error,
                L"Check the backup folder in Settings \u203a Backup.", L"backup:failed");
  addShown(notice, L"Folder", folder);
  return notice;
}

// Its key differs from that of backupFailed, so the good news is not taken for a repeat of the
// failure.
Notice backupsWorkAgain() { return Notice(L"Backup", kOk, L"Automatic backups work again.", L"", L"backup:ok"); }

Notice restoredFromBackup(const std::wstring& backupName, const std::wstring& savedTime,
                          const std::wstring& safetyBackupName) {
  // A warning although the restore worked, because settings and rules are no longer what they
  // were. The field for the previous settings names the backup to go back to.
  Notice notice(L"Backup", kWarning, L"Settings and rules were restored from a backup.", L"", L"restore:" + backupName);
  addShown(notice, L"Backup", backupName);
  addShown(notice, L"Saved", savedTime);
  addShown(notice, L"Previous settings", safetyBackupName);
  return notice;
}

Notice factoryReset(const std::wstring& safetyBackupName) {
  Notice notice(L"Backup", kWarning, L"Fresh start: every rule is deleted and every setting reset.",
                L"Set Corvantis up again (Protection and Settings).", L"restore:factory");
  // Urgent like the closing notices, although the text reports a reset and not an exit.
  notice.urgent = true;
  addShown(notice, L"Previous settings", safetyBackupName);
  return notice;
}

// Lists the event groups that are switched on, so that the reader of the test message sees what
// will be sent from now on.
Notice telegramTest(const TelegramSwitches& switches) {
  const std::pair<bool, const wchar_t*> groups[] = {
      {switches.held, L"held programs"}, {switches.protection, L"protection changes"},
      {switches.app, L"start and close"}, {switches.updates, L"updates"},
      {switches.backups, L"backups"},      {switches.autoruns, L"new autostart entries"},
  };
  std::wstring sent;
  // Keeps the order of the table: with only held and updates on, the text is "held programs,
  // updates". With all six off it stays empty and the field says "none".
  for (const auto& [on, name] : groups) {
    if (!on) continue;
    if (!sent.empty()) sent += L", ";
    sent += name;
  }
  Notice notice(L"Notifications", kOk, L"Test message: Telegram notifications from Corvantis work.", L"", L"");
  addShown(notice, L"Events sent", sent.empty() ? L"none" : sent);
  // A cooldown of 60 reads "at most once every 60 s"; 0 or less means no limit and reads "every
  // time".
  addShown(notice, L"Same event", switches.cooldownSeconds > 0
                                     ? L"at most once every " + std::to_wstring(switches.cooldownSeconds) + L" s"
                                     : L"every time");
  return notice;
}

}  // namespace corvantis::notices
