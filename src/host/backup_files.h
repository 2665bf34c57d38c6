// Backups of the user's choices: one JSON file per backup holding settings.ini and rules.tsv of the
// data folder, the fixed fresh-start baseline "corvantis-backup-factory.json" and the notes file
// "backup-notes.tsv", all in one backups folder. This is the file layer: naming, writing, reading
// and verifying, listing, deleting, copying out and notes. Automatic backups and pruning
// (host/auto_backup.h) and restore (host/restore.h) are built on it; the backup page calls the
// listing, note, delete and copy operations directly.
//
// Nothing here keeps state between calls. Operations that can fail return the user's error text,
// empty on success. Each operation pins the backups folder (opened without following a link in its
// place and held, so it cannot be moved or swapped meanwhile) and reaches its files below the
// pinned folder's final path; a file is deleted through its own handle. Calls may come from the
// host's thread, the backup timer, the window and the service's request threads at once: every file
// is replaced atomically, and making, deleting and reading a backup to restore it and updating the
// notes are serialised within the process by one lock of the folder's work. Names given by a caller
// match the folder's files as Windows matches file names (ordinal, case ignored).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/atomic_file.h"
#include "config/settings.h"
#include "core/protected_files.h"

namespace corvantis {

// The backup settings ([Backup] of settings.ini).
struct BackupPolicy {
  bool enabled = false;           // automatic backups and pruning
  std::wstring folder;            // empty: the "backups" folder in the data folder
  std::int32_t schedule = 1;      // 0 hourly, 1 daily, 2 weekly, 3 monthly
  std::int32_t keepCount = 10;    // 0: no limit
  std::int32_t maxAgeDays = 30;   // 0: no limit
  std::int32_t maxSizeMb = 0;     // 0: no limit

  static BackupPolicy fromSettings(const Settings& settings);
};

// One listed backup.
struct BackupEntry {
  std::wstring name;           // file name in the backups folder
  std::uint64_t size = 0;      // bytes
  std::uint64_t modified = 0;  // last-write time, UTC FILETIME; a backup's age is taken from it
  bool factory = false;        // the fresh-start baseline's row
};

// What Backups::read delivers.
struct BackupContents {
  bool factory = false;  // stands for a fresh start: no files
  std::vector<std::pair<std::wstring, std::string>> files;  // "settings.ini", then "rules.tsv"
  std::wstring createdUtc;
  std::wstring appVersion;
};

// Whether a reader insists that the backups folder and the backup were written by SYSTEM or
// Administrators. The service does: its restore would otherwise take rules planted by any user who
// can write the backups folder.
struct BackupOwnerCheck {
  bool required = false;
  OwnerTest ownerTest;  // empty: ownerIsSystemOrAdmins (tests replace it: Wine has no real owners)
};

// The folder of the policy: its own folder text, else dataDir()\backups.
std::wstring backupsDir(const BackupPolicy& policy);

namespace Backups {

inline constexpr wchar_t kPrefix[] = L"corvantis-backup-";
inline constexpr wchar_t kSuffix[] = L".json";
inline constexpr wchar_t kFactoryName[] = L"corvantis-backup-factory.json";
inline constexpr wchar_t kNotesName[] = L"backup-notes.tsv";
// The largest notes file read (a note is a line of text per backup).
inline constexpr std::uint64_t kNotesSizeLimit = 1048576;
// The first and last lines of the notes file as the program writes it.
inline constexpr FileEnds kNotesFileEnds{"# Corvantis backup notes\r\n", "# end", "\r\n"};

// A plain file name of the backups folder: 23 to 120 characters, the exact prefix and suffix, no
// separators, colons, ".." or control characters. The factory name passes.
bool isBackupName(const std::wstring& name);
// The factory name, case ignored.
bool isFactoryName(const std::wstring& name);

// Renders a backup of the data folder's files into `text`. A missing file is left out; any other
// read failure makes no backup. Secrets are written only in settings.ini's protected form.
std::wstring write(const std::wstring& dataFolder, std::string& text);
// Stores the text under a new name of the present UTC minute ("_2" to "_99" on a clash).
std::wstring create(const std::wstring& folder, const std::string& text, std::wstring& name);
// The same with the time of the name given (UTC FILETIME).
std::wstring createAt(const std::wstring& folder, const std::string& text, std::uint64_t nowUtc, std::wstring& name);
// write, then create: a backup of the data folder's files now.
std::wstring backUp(const std::wstring& dataFolder, const std::wstring& folder, std::wstring& name);
// Reads and verifies a backup. The factory name is a fresh start and opens no file.
std::wstring read(const std::wstring& folder, const std::wstring& name, BackupContents& contents,
                  const BackupOwnerCheck& ownerCheck = {});
// The regular backups (not the factory file), newest first; an unreadable folder gives none.
std::vector<BackupEntry> scan(const std::wstring& folder);
// Writes the factory file when it is missing or not the baseline, then lists it first, followed
// by scan.
std::vector<BackupEntry> ensureFactory(const std::wstring& folder);
// deleteBackups of one name: its error, empty when deleted.
std::wstring remove(const std::wstring& folder, const std::wstring& name);
std::wstring copyOut(const std::wstring& folder, const std::wstring& name, const std::wstring& destination);

// The notes by backup name; none when the file is missing or unreadable. A file cut short is set
// aside as "backup-notes.tsv.incomplete".
std::map<std::wstring, std::wstring> readNotes(const std::wstring& folder);
// What the notes file keeps of a note, and what readNotes shows of one: control characters (TAB,
// CR and LF among them, and NEL), U+2028 and U+2029 become spaces, a lone surrogate U+FFFD, then it
// is trimmed.
std::wstring storedNote(const std::wstring& note);
// Stores the note (storedNote) in place of any kept under another spelling of the name; an empty
// note removes the entry.
void setNote(const std::wstring& folder, const std::wstring& name, const std::wstring& note);
// setNote on a backup the folder holds, under the file's own name; one look at the folder and one
// write of the notes file. The reason when it is not a backup of the folder or the notes file did
// not take the note, empty when storedNote(note) is stored.
std::wstring writeNote(const std::wstring& folder, const std::wstring& name, const std::wstring& note);
void writeNotes(const std::wstring& folder, const std::map<std::wstring, std::wstring>& notes);
// Removes the notes of the names (case ignored); rewrites the file only when one was there.
void dropNotes(const std::wstring& folder, const std::vector<std::wstring>& names);
// Deletes the named backups (not the factory file), each through its own handle (a link in a
// backup's place is left alone), and drops their notes with one write of the notes file. The folder
// is listed once: a name that is not there costs a lookup. The deleted backups' own names;
// `errors` gets one reason for each name not deleted.
std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& names,
                                        std::vector<std::wstring>& errors);
std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& names);

// writeFileReplacing with 5 retries; "Cannot write <path>: <error>" on failure.
std::wstring writeFileSafely(const std::wstring& path, const std::string& bytes);
// Reads a file only once two reads in a row give the same bytes (up to 8 reads, 30 ms apart).
// 0, or 2/3 for a missing file, 170 for a file that kept changing, or the read's error.
DWORD readFileRetrying(const std::wstring& path, std::string& bytes);

namespace test_seams {
// Tests only: `pause` runs in place of the 30 ms between two reads (empty: the real pause); returns
// the previous one. Not for use while a backup runs on another thread.
std::function<void()> setPauseBetweenReads(std::function<void()> pause);
// Tests only: replaces the query of a handle's attribute tag when the backups folder is pinned and
// its files are opened (Wine makes no links); an empty function restores the real call.
using AttributeTagReader = std::function<bool(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info)>;
AttributeTagReader setAttributeTagReader(AttributeTagReader reader);
}  // namespace test_seams

}  // namespace Backups

}  // namespace corvantis
