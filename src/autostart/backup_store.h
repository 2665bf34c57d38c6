// The backup store of autostart entries: before an action destroys a registry value, a key tree, a
// file or a text the kind made itself, the kind saves a copy here; the user can later restore it
// or discard it, and the Autoruns page lists the backups as rows of their own.
//
// The folder AutorunBackup in the data folder holds one record per backup (<id>.json, one line of
// JSON) and, for a file, its copy (<id>.bin). The store has no instances: its operations work on
// process-wide state (the name, listing and folder mutexes, the id counter, the listing cache and
// the folder-problem flag). Lock order: listing mutex, then folder mutex; nothing takes the folder
// mutex while holding the name mutex.
//
// Calling order of every kind's Delete: save (give up with the saver's text when the id comes back
// empty), make the change, and when the change fails without changing anything, discard the id.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/registry.h"
#include "core/json.h"
#include "core/pinned_folder.h"

namespace corvantis {

// One backup as the listing returns it.
struct AutorunBackup {
  std::wstring id;
  autostart::Entry entry;
  std::uint64_t time = 0;  // UTC FILETIME of the record's "time"
};

// A backup with what it saved: the record's "data" object and the SHA-256 of its copy file.
struct AutorunBackupFile : AutorunBackup {
  json::Value data;
  std::wstring binSha256;  // empty when the record has none
};

class AutorunBackupStore {
 public:
  using Backup = AutorunBackup;
  using BackupFile = AutorunBackupFile;

  enum class ReadStatus : int { ok = 0, unreadable = 1, notJson = 2, badShape = 3 };

  // One key of a saved tree: its path below the saved key (empty for the key itself) and values.
  struct KeyRecord {
    std::wstring path;
    std::vector<NamedRegValue> values;
  };

  static constexpr std::uint64_t kFileLimit = 268435456;     // 256 MiB
  static constexpr int kDepthLimit = 16;
  static constexpr std::size_t kValueLimit = 4096;
  static constexpr std::uint64_t kRecordLimit = 67108864;     // 64 MiB
  static constexpr unsigned kNameAttempts = 100000;
  static constexpr std::size_t kKeptBackups = 500;
  static constexpr std::uint64_t kKeptBytes = 2147483648ull;   // 2048 MiB
  // The bytes kept of one user's own entries. Any user may have the service (SYSTEM) keep copies of
  // their own files by deleting their own entries; a user's share is an eighth of the machine's,
  // which still holds the largest file a backup takes (kFileLimit) beside the newest ones.
  static constexpr std::uint64_t kKeptUserBytes = 268435456ull;  // 256 MiB
  static constexpr std::uint64_t kDamagedAge = 864000000000ull;  // one day in FILETIME units

  // ---- Folder, ids, records (backup_format.cpp) ----
  // The usable folder, created when missing; empty when it must not be used. Where the data folder
  // is the machine-wide one (and the process elevated) the folder must belong to SYSTEM or
  // Administrators and admit nobody else, and is made so when it can be.
  static std::wstring folder();
  static std::wstring pathInFolder(const std::wstring& name);
  static std::wstring jsonPath(const std::wstring& id);
  static std::wstring binPath(const std::wstring& id);
  // 1 to 64 characters of "0123456789-".
  static bool isValidId(const std::wstring& id);
  // "yyyymmdd-hhmmss-nnnn" from the local time's date and second and the number.
  static std::wstring formatId(const SYSTEMTIME& localTime, unsigned number);
  // The backup's record (and copy, when there is one) belong to SYSTEM or Administrators and admit
  // nobody else; always true where the folder is not protected.
  static bool isTrusted(const std::wstring& id);
  static ReadStatus readBackup(const std::wstring& id, BackupFile& out);

  static std::string entryToJson(const autostart::Entry& entry);
  static bool entryFromJson(const json::Value& value, autostart::Entry& entry);
  static std::string valueJson(const std::wstring& name, const RegValue& value);
  static bool valueFromJson(const json::Value& value, std::wstring& name, RegValue& out);
  // "{"type":...,"root":...,"subkey":...,"subkeyHex":...,"view":..." without the closing brace.
  static std::string registryHeader(const std::string& type, HKEY root, const std::wstring& subkey, REGSAM view);
  static std::string jsonString(const std::wstring& text);
  // ',"<key>Hex":"<hex of the UTF-16LE units>"'.
  static std::string hexField(const std::string& key, const std::wstring& text);
  // The companion "<key>Hex" when it decodes to whole UTF-16 units, else the plain member.
  static std::wstring readTextField(const json::Value& object, const std::string& key);
  static std::wstring jsonWide(const json::Value& value);
  static std::string hexEncode(const unsigned char* bytes, std::size_t count);
  static bool hexDecode(const std::string& hex, std::vector<unsigned char>& bytes);
  // The predefined root of that name (case ignored); null for any other text.
  static HKEY rootFromName(const std::wstring& name);

  // ---- Taking backups (backup_take.cpp): each returns the new id, or empty with `error` set ----
  // `file` is open for reading at its start; the caller deletes the file through it afterwards.
  static std::wstring saveFile(const autostart::Entry& entry, const std::wstring& path, HANDLE file,
                               std::wstring& error);
  // `key` is open with at least KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS.
  static std::wstring saveRegistryKey(const autostart::Entry& entry, HKEY root, const std::wstring& subkey,
                                      REGSAM view, HKEY key, std::wstring& error);
  static std::wstring saveRegistryKeyForDelete(const autostart::Entry& entry, HKEY root, const std::wstring& subkey,
                                               REGSAM view, std::wstring& error);
  static std::wstring saveRegistryValue(const autostart::Entry& entry, HKEY root, const std::wstring& subkey,
                                        REGSAM view, const std::wstring& valueName, std::wstring& error);
  // `text` in the form the kind's own restorer (KindModule::restoreTextBackup) reads.
  static std::wstring saveText(const autostart::Entry& entry, const std::wstring& format, const std::wstring& text,
                               std::wstring& error);
  // Reserves the id, copies the file when there is one, writes the record.
  static std::wstring write(const autostart::Entry& entry, const std::string& data, const std::wstring& sourcePath,
                            HANDLE sourceFile, std::wstring& error);
  static bool readKeyTree(HKEY key, REGSAM viewBits, const std::wstring& path, int depth,
                          std::vector<KeyRecord>& records, std::size_t& valueCount, std::wstring& error);

  // ---- Listing, pruning, discarding (backup_list.cpp) ----
  // Newest first; prunes the oldest beyond 500 backups of one owner or beyond the owner's bytes
  // (2048 MiB of the machine's entries, 256 MiB of one user's own: autostart::entryOwnerSid) and
  // removes damaged records and orphaned copies older than a day.
  static std::vector<Backup> list();
  // True when the record file existed and was deleted.
  static bool discard(const std::wstring& id);
  static void removeFiles(const std::wstring& folder, const std::wstring& id);
  struct FileFacts {
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
  };
  static void scanFolder(const std::wstring& folder, std::map<std::wstring, FileFacts>& records,
                         std::map<std::wstring, FileFacts>& copies);

  // ---- Restoring (backup_restore.cpp) ----
  // Puts back exactly what was saved without writing over anything present; the backup is used up
  // on success.
  static bool restore(const std::wstring& id, std::wstring& error);
  static bool restoreFile(const std::wstring& id, const autostart::Entry& entry, const json::Value& data,
                          const std::wstring& binSha256, std::wstring& error);
  static bool restoreRegistryKey(const json::Value& data, std::wstring& error);
  static bool restoreRegistryValue(const json::Value& data, const autostart::Entry& entry, std::wstring& error);
  // For HKEY_USERS the user's hive (the subkey's first element) must be loaded.
  static bool userHiveLoaded(HKEY root, const std::wstring& subkey, std::wstring& error);
};

namespace test_seams {
// Replaces the decision whether the backup folder is protected and owner-checked (Wine keeps no
// owners or access lists) and the owner test of the folder and of records; empty members restore
// the real ones. Returns nothing; call again with {} to restore.
struct BackupProtection {
  std::function<bool()> needed;
  std::function<bool(HANDLE object)> trusted;
};
void setBackupProtection(BackupProtection protection);
}  // namespace test_seams

}  // namespace corvantis
