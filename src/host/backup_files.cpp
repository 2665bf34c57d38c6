#include "host/backup_files.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <set>

#include "config/atomic_file.h"
#include "config/config.h"
#include "config/secret_text.h"
#include "core/protected_files.h"
#include "core/base64.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/pinned_folder.h"
#include "core/registry_texts.h"
#include "core/seam.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/version.h"

namespace corvantis {

namespace {

constexpr int kWriteRetries = 5;
constexpr int kStableReadAttempts = 8;
constexpr DWORD kStableReadPauseMs = 30;

// Tests only: runs in place of the pause between two reads of a file.
std::function<void()>& pauseBetweenReads() {
  static std::function<void()> pause;
  return pause;
}

Seam<bool(HANDLE, FILE_ATTRIBUTE_TAG_INFO&)>& attributeTagSeam() {
  static Seam<bool(HANDLE, FILE_ATTRIBUTE_TAG_INFO&)> seam;
  return seam;
}

// The backups folder pinned for one operation: not a link in its place, and held so that it cannot
// be moved or swapped (the service works in a folder the settings chose) until the operation ends.
// Its children are reached below its final path.
FolderProblem pinBackups(const std::wstring& folder, PinnedFolder& pinned) {
  if (auto reader = attributeTagSeam().current()) pinned.seam.attributeTag = *reader;
  return folder.empty() ? FolderProblem::missing : pinned.open(folder, 0);
}

// Deletes a backup of the pinned folder through its own handle; a link in its place is refused,
// never followed. 0 or the error.
DWORD deletePinned(const PinnedFolder& pinned, const std::wstring& name) {
  Handle file;
  if (!pinned.openFile(name, DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, file) ||
      !markForDeletion(file.get())) {
    return GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
  }
  return 0;
}

// Orders names as Windows compares file names: ordinal, case ignored.
struct FileNameOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};
using NameSet = std::set<std::wstring, FileNameOrder>;

DWORD listPinned(const PinnedFolder& pinned, std::vector<BackupEntry>& rows);
std::vector<BackupEntry> scanPinned(const PinnedFolder& pinned);
std::map<std::wstring, std::wstring> readNotesPinned(const PinnedFolder& pinned);
std::wstring writeNotesPinned(const PinnedFolder& pinned, const std::map<std::wstring, std::wstring>& notes);
constexpr DWORD kReadPiece = 65536;
constexpr int kLastClashNumber = 99;
constexpr std::uint64_t kFactoryRewriteSize = 1024;
constexpr std::uint64_t kOwnedReadLimit = 64ull * 1024 * 1024;
constexpr const wchar_t* kSavedFiles[] = {L"settings.ini", L"rules.tsv"};

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// One process-wide lock for the work on the backups folder: choosing a new backup's name and
// writing it, deleting backups (a window's deletes and pruning), the read-modify-write of the notes
// and a restore's read of a backup. The timer, the host and the service's request threads may do
// any of them at the same moment; without it two backups of one minute could take the same name,
// one note update could undo another, or a restore could read a backup while it is deleted.
std::mutex& folderMutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t fileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

SYSTEMTIME utcOf(std::uint64_t fileTime) {
  FILETIME time{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&time, &utc);
  return utc;
}

std::string createdUtcText(const SYSTEMTIME& utc) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                utc.wMinute, utc.wSecond);
  return text;
}

std::wstring nameOfMinute(const SYSTEMTIME& utc, int clash) {
  wchar_t text[96];
  std::swprintf(text, 96, L"%ls%04u-%02u-%02u_%02u-%02u", Backups::kPrefix, utc.wYear, utc.wMonth, utc.wDay,
                utc.wHour, utc.wMinute);
  std::wstring name = text;
  if (clash > 1) name += L"_" + std::to_wstring(clash);
  return name + Backups::kSuffix;
}

bool somethingExistsAt(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // Only a definite "not there" frees a name; anything else cannot be decided and counts as free.
  return false;
}

bool readAttributes(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

// settings.ini as a backup carries it: a secret that a hand edit or an older version left in the
// clear is stored protected, as settings.ini itself stores it; one that cannot be protected is
// left out rather than written out in the clear. Text without such a secret stays byte for byte.
std::string settingsForBackup(const std::string& bytes) {
  IniDocument document = Config::parseIni(bytes);
  std::vector<std::pair<std::wstring, std::wstring>> secretKeys;
  for (const IniItem& item : Config::render(Settings())) {
    if (item.secret) secretKeys.emplace_back(item.section, item.key);
  }
  auto inClear = [&document](const std::wstring& section, const std::wstring& key) {
    return std::any_of(document.entries.begin(), document.entries.end(), [&](const IniEntry& entry) {
      return entry.type == kIniKeyLine && equalsNoCase(entry.section, section) && equalsNoCase(entry.key, key) &&
             !entry.value.empty() && !isProtectedSecret(entry.value);
    });
  };
  bool anyInClear = false;
  for (const auto& [section, key] : secretKeys) anyInClear = anyInClear || inClear(section, key);
  if (!anyInClear) return bytes;

  protectSecretsInDocument(document);
  for (const auto& [section, key] : secretKeys) {
    if (!inClear(section, key)) continue;
    document.removeKey(section, key);
    logError(L"Backup: [" + section + L"] " + key +
             L" is left out of the backup: it could not be stored protected, and a backup never holds it in "
             L"the clear.");
  }
  return document.toBytes();
}

std::string fileLine(const std::wstring& name, const std::string& bytes) {
  return "    " + json::quote(toUtf8(name)) + ": {\"bytes\": " + std::to_string(bytes.size()) +
         ", \"sha256\": " + json::quote(toUtf8(hashBuffer(bytes))) + ", \"base64\": " +
         json::quote(base64Encode(bytes)) + "}";
}

std::wstring wideMember(const json::Value& root, const char* name) {
  const json::Value& value = root.member(name);
  return value.kind == json::Value::String ? fromUtf8(value.string) : std::wstring();
}

// The backup file's bytes, read whole; with the owner check only from a folder and a file that
// SYSTEM or Administrators own (a foreign file is set aside as "<name>.untrusted").
std::wstring readBackupBytes(const std::wstring& folder, const std::wstring& name, const BackupOwnerCheck& check,
                             std::string& bytes) {
  std::wstring path = childPath(folder, name);
  const OwnerTest& ownerTest = check.ownerTest ? check.ownerTest : OwnerTest(ownerIsSystemOrAdmins);
  PinnedFolder pinned;  // held open so the folder cannot be swapped between the test and the read
  FolderProblem problem = pinBackups(folder, pinned);
  if (problem != FolderProblem::none) {
    return L"Cannot read " + path + L": the backup folder " + folderProblemText(problem, pinned.lastError) + L".";
  }
  path = childPath(pinned.path, name);
  if (!check.required) {
    // A link in the backup's place is read as itself, never followed.
    if (readOwnedFile(path, bytes, false, kOwnedReadLimit) == OwnedRead::accepted) return {};
    const DWORD error = GetLastError();
    return L"Cannot read " + path + L": " + windowsErrorText(error ? error : ERROR_READ_FAULT);
  }
  if (!ownerTest(pinned.handle.get())) {
    return name + L" was not read: the backup folder " + folder +
           L" is not owned by SYSTEM or Administrators, so anyone could have put a backup there.";
  }
  switch (readOwnedFile(path, bytes, true, kOwnedReadLimit, ownerTest)) {
    case OwnedRead::accepted:
      return {};
    case OwnedRead::setAside:
      return name + L" was not read: it is not owned by SYSTEM or Administrators, so anyone could have put it "
                    L"there. It was set aside as " + name + L".untrusted.";
    case OwnedRead::notOpened: {
      DWORD error = GetLastError();
      return L"Cannot read " + path + L": " + windowsErrorText(error ? error : ERROR_FILE_NOT_FOUND);
    }
    case OwnedRead::unreadable:
      break;
  }
  return L"Cannot read " + path + L": " + windowsErrorText(ERROR_READ_FAULT);
}

// The read-modify-write of the notes file; the caller holds the folder's lock. `change` returns
// whether the file must be written. The write's error, empty when written or left alone.
template <typename Change>
std::wstring updateNotesLocked(const PinnedFolder& pinned, Change change) {
  std::map<std::wstring, std::wstring> notes = readNotesPinned(pinned);
  return change(notes) ? writeNotesPinned(pinned, notes) : std::wstring();
}

template <typename Change>
void updateNotes(const std::wstring& folder, Change change) {
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) != FolderProblem::none) return;
  std::lock_guard<std::mutex> lock(folderMutex());
  updateNotesLocked(pinned, change);
}

// Removes the notes of every name a file of the names would take (case ignored): a backup deleted
// under another spelling of its name must not leave its note to a later file of that name.
bool eraseNotesOf(std::map<std::wstring, std::wstring>& notes, const NameSet& names) {
  bool removed = false;
  for (auto it = notes.begin(); it != notes.end();) {
    if (names.count(it->first) != 0) {
      it = notes.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// Sets or (empty) removes the note of the backup, replacing one kept under another spelling.
void putNote(std::map<std::wstring, std::wstring>& notes, const std::wstring& name, const std::wstring& clean) {
  eraseNotesOf(notes, NameSet{name});
  if (!clean.empty()) notes[name] = clean;
}

// Removes the notes of the names; rewrites the file only when one was there. The caller holds the
// folder's lock.
void dropNotesLocked(const PinnedFolder& pinned, const NameSet& names) {
  if (names.empty()) return;
  updateNotesLocked(pinned, [&](std::map<std::wstring, std::wstring>& notes) { return eraseNotesOf(notes, names); });
}

// The regular backups of the pinned folder, newest first. 0, or the error of a folder that could
// not be listed.
DWORD listPinned(const PinnedFolder& pinned, std::vector<BackupEntry>& rows) {
  rows.clear();
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = childPath(pinned.path, std::wstring(Backups::kPrefix) + L"*.json");
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? 0 : (error != 0 ? error : ERROR_READ_FAULT);
  }
  do {
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (!Backups::isBackupName(data.cFileName) || Backups::isFactoryName(data.cFileName)) continue;
    BackupEntry row;
    row.name = data.cFileName;
    row.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    row.modified = fileTimeValue(data.ftLastWriteTime);
    rows.push_back(std::move(row));
  } while (FindNextFileW(find.get(), &data));
  std::sort(rows.begin(), rows.end(), [](const BackupEntry& a, const BackupEntry& b) { return a.modified > b.modified; });
  return 0;
}

std::vector<BackupEntry> scanPinned(const PinnedFolder& pinned) {
  std::vector<BackupEntry> rows;
  listPinned(pinned, rows);
  return rows;
}

std::map<std::wstring, std::wstring> readNotesPinned(const PinnedFolder& pinned) {
  std::map<std::wstring, std::wstring> notes;
  std::string bytes;
  // Read with a limit and without following a link in its place: anyone who can write the
  // folder could leave a huge file there for the timer's thread.
  const std::wstring path = childPath(pinned.path, Backups::kNotesName);
  if (readOwnedFile(path, bytes, false, Backups::kNotesSizeLimit) != OwnedRead::accepted) return notes;
  if (completenessOf(bytes, Backups::kNotesFileEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"the backups are listed without notes.");
    return notes;
  }
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t tab = line.find('\t');
    if (line.empty() || tab == std::string::npos) continue;
    std::wstring name = fromUtf8(line.substr(0, tab));
    if (!Backups::isBackupName(name)) continue;
    // A hand edit or an older version may have left control characters in a note: shown as stored.
    notes[name] = Backups::storedNote(fromUtf8(line.substr(tab + 1)));
  }
  return notes;
}

std::wstring writeNotesPinned(const PinnedFolder& pinned, const std::map<std::wstring, std::wstring>& notes) {
  std::string text;
  for (const auto& [name, note] : notes) text += toUtf8(name + L"\t" + note) + "\r\n";
  return Backups::writeFileSafely(childPath(pinned.path, Backups::kNotesName),
                                  framedFileText(Backups::kNotesFileEnds, text));
}

}  // namespace

BackupPolicy BackupPolicy::fromSettings(const Settings& settings) {
  BackupPolicy policy;
  policy.enabled = settings.backupEnabled;
  policy.folder = settings.backupFolder;
  policy.schedule = settings.backupSchedule;
  policy.keepCount = std::max(settings.backupKeepCount, 0);
  policy.maxAgeDays = std::max(settings.backupMaxAgeDays, 0);
  policy.maxSizeMb = std::max(settings.backupMaxSizeMb, 0);
  return policy;
}

std::wstring backupsDir(const BackupPolicy& policy) {
  return policy.folder.empty() ? childPath(dataDir(), L"backups") : policy.folder;
}


namespace Backups {

bool isBackupName(const std::wstring& name) {
  const std::wstring prefix = kPrefix;
  const std::wstring suffix = kSuffix;
  if (name.empty() || name.size() > 120 || name.size() <= prefix.size() + suffix.size()) return false;
  for (wchar_t c : name) {
    if (c < 32 || c == L'/' || c == L'\\' || c == L':') return false;
  }
  if (name.find(L"..") != std::wstring::npos) return false;
  return name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFactoryName(const std::wstring& name) { return equalsNoCase(name, kFactoryName); }

DWORD readFileRetrying(const std::wstring& path, std::string& bytes) {
  bytes.clear();
  std::string previous;
  bool havePrevious = false;
  DWORD last = 0;
  for (int attempt = 1; attempt <= kStableReadAttempts; ++attempt) {
    if (attempt > 1) {
      if (pauseBetweenReads()) {
        pauseBetweenReads()();
      } else {
        Sleep(kStableReadPauseMs);
      }
    }
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    DWORD error = file ? 0 : GetLastError();
    std::string content;
    while (error == 0) {
      std::size_t used = content.size();
      content.resize(used + kReadPiece);
      DWORD got = 0;
      if (!ReadFile(file.get(), content.data() + used, kReadPiece, &got, nullptr)) error = GetLastError();
      content.resize(used + (error == 0 ? got : 0));
      if (error == 0 && got == 0) break;
    }
    if (isMissing(error)) return error;
    if (error != 0) {
      havePrevious = false;  // the next good read starts the comparison afresh
      last = error;
      continue;
    }
    if (havePrevious && content == previous) {
      bytes = std::move(content);
      return 0;
    }
    previous = std::move(content);
    havePrevious = true;
    last = ERROR_BUSY;
  }
  return last;
}

std::wstring writeFileSafely(const std::wstring& path, const std::string& bytes) {
  DWORD error = writeFileReplacing(path, bytes, kWriteRetries);
  return error == 0 ? std::wstring() : L"Cannot write " + path + L": " + windowsErrorText(error);
}

std::wstring write(const std::wstring& dataFolder, std::string& text) {
  text.clear();
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  std::string lines;
  for (const wchar_t* name : kSavedFiles) {
    const std::wstring path = childPath(dataFolder, name);
    std::string bytes;
    DWORD error = readFileRetrying(path, bytes);
    if (isMissing(error)) continue;
    if (error != 0) return L"No backup was made: " + path + L" could not be read (" + windowsErrorText(error) + L").";
    if (std::wstring(name) == L"settings.ini") bytes = settingsForBackup(bytes);
    if (!lines.empty()) lines += ",\n";
    lines += fileLine(name, bytes);
  }
  text = "{\n"
         "  \"corvantis_backup\": 1,\n"
         "  \"app_version\": " + json::quote(toUtf8(programVersion())) + ",\n"
         "  \"created_utc\": " + json::quote(createdUtcText(utc)) + ",\n"
         "  \"pc\": " + json::quote(toUtf8(computerName())) + ",\n"
         "  \"files\": {\n" +
         (lines.empty() ? std::string() : lines + "\n") +
         "  }\n"
         "}\n";
  return {};
}

std::wstring create(const std::wstring& folder, const std::string& text, std::wstring& name) {
  return createAt(folder, text, nowFileTime(), name);
}

std::wstring createAt(const std::wstring& folder, const std::string& text, std::uint64_t nowUtc, std::wstring& name) {
  name.clear();
  createFolders(folder);
  PinnedFolder pinned;
  const FolderProblem problem = pinBackups(folder, pinned);
  if (problem == FolderProblem::missing || problem == FolderProblem::notAFolder) {
    return L"The backup folder " + folder + L" is not available.";
  }
  if (problem != FolderProblem::none) {
    return L"No backup was made: the backup folder " + folder + L" " + folderProblemText(problem, pinned.lastError) +
           L".";
  }
  const SYSTEMTIME utc = utcOf(nowUtc);
  std::lock_guard<std::mutex> lock(folderMutex());
  for (int clash = 1; clash <= kLastClashNumber; ++clash) {
    std::wstring candidate = nameOfMinute(utc, clash);
    if (somethingExistsAt(childPath(pinned.path, candidate))) continue;
    std::wstring error = writeFileSafely(childPath(pinned.path, candidate), text);
    if (error.empty()) name = candidate;
    return error;
  }
  // Never replace a backup: with every name of this minute taken, this one is not made.
  return L"No backup was made: the backup folder " + folder + L" already holds " +
         std::to_wstring(kLastClashNumber) + L" backups of this minute.";
}

std::wstring backUp(const std::wstring& dataFolder, const std::wstring& folder, std::wstring& name) {
  name.clear();
  std::string text;
  std::wstring error = write(dataFolder, text);
  return error.empty() ? create(folder, text, name) : error;
}

std::wstring read(const std::wstring& folder, const std::wstring& name, BackupContents& contents,
                  const BackupOwnerCheck& ownerCheck) {
  contents = BackupContents();
  if (!isBackupName(name)) return L"Not a backup file name.";
  if (isFactoryName(name)) {
    contents.factory = true;
    return {};
  }
  std::string bytes;
  std::wstring error;
  {
    std::lock_guard<std::mutex> lock(folderMutex());
    error = readBackupBytes(folder, name, ownerCheck, bytes);
  }
  if (!error.empty()) return error;

  json::Value root;
  if (!json::parse(bytes, root) || root.member("corvantis_backup").kind != json::Value::Number) {
    return name + L" is not a Corvantis backup.";
  }
  const json::Value& factory = root.member("factory");
  contents.factory = factory.kind == json::Value::Boolean && factory.boolean;
  contents.createdUtc = wideMember(root, "created_utc");
  contents.appVersion = wideMember(root, "app_version");
  if (contents.factory) return {};

  const json::Value& files = root.member("files");
  for (const wchar_t* fileName : kSavedFiles) {
    const json::Value& file = files.member(toUtf8(fileName));
    if (file.kind != json::Value::Object) continue;
    const json::Value& base64 = file.member("base64");
    std::string decoded;
    if (base64.kind != json::Value::String || !base64Decode(base64.string, decoded, true)) {
      contents = BackupContents();
      return name + L" is damaged (" + fileName + L").";
    }
    const json::Value& size = file.member("bytes");
    const json::Value& sha256 = file.member("sha256");
    bool sizeWrong = size.kind == json::Value::Number &&
                     (size.number < 0 || size.number >= 18446744073709551616.0 ||
                      static_cast<std::uint64_t>(size.number) != decoded.size());
    bool hashWrong = sha256.kind == json::Value::String && !sha256.string.empty() &&
                     !equalsNoCase(fromUtf8(sha256.string), hashBuffer(decoded));
    if (sizeWrong || hashWrong) {
      contents = BackupContents();
      return name + L" is damaged (" + fileName + L" is not what was saved in it).";
    }
    contents.files.emplace_back(fileName, std::move(decoded));
  }
  bool hasSettings = std::any_of(contents.files.begin(), contents.files.end(),
                                 [](const auto& file) { return file.first == L"settings.ini"; });
  if (!hasSettings) {
    contents.files.clear();
    return name + L" holds no settings.";
  }
  return {};
}

std::vector<BackupEntry> scan(const std::wstring& folder) {
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) != FolderProblem::none) return {};
  return scanPinned(pinned);
}

std::vector<BackupEntry> ensureFactory(const std::wstring& folder) {
  createFolders(folder);
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) != FolderProblem::none) return {};
  const std::wstring path = childPath(pinned.path, kFactoryName);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  bool write = false;
  if (readAttributes(path, data) &&
      ((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) > kFactoryRewriteSize) {
    write = true;  // no baseline is that large: not worth reading
  } else {
    std::string bytes;
    const OwnedRead read = readOwnedFile(path, bytes, false, kFactoryRewriteSize);
    write = read == OwnedRead::accepted ? bytes != factoryBackupText : isMissing(GetLastError());
  }
  if (write) writeFileSafely(path, factoryBackupText);

  std::vector<BackupEntry> rows;
  if (readAttributes(path, data)) {
    BackupEntry factory;
    factory.name = kFactoryName;
    factory.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    factory.modified = fileTimeValue(data.ftLastWriteTime);
    factory.factory = true;
    rows.push_back(std::move(factory));
  }
  std::vector<BackupEntry> regular = scanPinned(pinned);
  rows.insert(rows.end(), std::make_move_iterator(regular.begin()), std::make_move_iterator(regular.end()));
  return rows;
}

std::wstring remove(const std::wstring& folder, const std::wstring& name) {
  std::vector<std::wstring> errors;
  deleteBackups(folder, {name}, errors);
  return errors.empty() ? std::wstring() : errors.front();
}

std::wstring copyOut(const std::wstring& folder, const std::wstring& name, const std::wstring& destination) {
  if (!isBackupName(name)) return L"Not a backup file name.";
  // Through the atomic writer: a new temporary file that follows no link, moved over the target,
  // so a link or a half-written file at the chosen place never receives the copy.
  PinnedFolder pinned;
  const FolderProblem problem = pinBackups(folder, pinned);
  if (problem != FolderProblem::none) {
    return L"Cannot copy " + name + L": the backup folder " + folderProblemText(problem, pinned.lastError) + L".";
  }
  std::string bytes;
  DWORD error = readFileRetrying(childPath(pinned.path, name), bytes);
  if (error == 0) error = writeFileReplacing(destination, bytes, 5);
  if (error != 0) return L"Cannot copy " + name + L": " + windowsErrorText(error);
  return {};
}

std::map<std::wstring, std::wstring> readNotes(const std::wstring& folder) {
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) != FolderProblem::none) return {};
  return readNotesPinned(pinned);
}

void writeNotes(const std::wstring& folder, const std::map<std::wstring, std::wstring>& notes) {
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) == FolderProblem::none) writeNotesPinned(pinned, notes);
}

std::wstring storedNote(const std::wstring& note) {
  // One line of text: the list shows it raw, so what would break or hide it there (control
  // characters, NEL, the line and paragraph separators) becomes a space; a lone surrogate, which
  // the file's UTF-8 cannot hold, becomes U+FFFD as the file would keep it.
  std::wstring clean;
  clean.reserve(note.size());
  for (std::size_t i = 0; i < note.size(); ++i) {
    const wchar_t c = note[i];
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      clean += L' ';
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < note.size() && note[i + 1] >= 0xDC00 && note[i + 1] <= 0xDFFF) {
      clean += c;
      clean += note[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      clean += L'\uFFFD';
    } else {
      clean += c;
    }
  }
  return trim(clean);
}

void setNote(const std::wstring& folder, const std::wstring& name, const std::wstring& note) {
  if (!isBackupName(name) || isFactoryName(name)) return;
  const std::wstring clean = storedNote(note);
  updateNotes(folder, [&](std::map<std::wstring, std::wstring>& notes) {
    putNote(notes, name, clean);
    return true;
  });
}

std::wstring writeNote(const std::wstring& folder, const std::wstring& name, const std::wstring& note) {
  if (isFactoryName(name)) return L"The fresh-start baseline has no note.";
  if (!isBackupName(name)) return L"Not a backup file name.";
  PinnedFolder pinned;
  const FolderProblem problem = pinBackups(folder, pinned);
  if (problem != FolderProblem::none) {
    return L"The note was not written: the backup folder " + folderProblemText(problem, pinned.lastError) + L".";
  }
  // One look at the folder and one write of the notes file, under the lock that orders them with
  // backups made, deleted and restored.
  std::lock_guard<std::mutex> lock(folderMutex());
  std::vector<BackupEntry> entries;
  if (const DWORD error = listPinned(pinned, entries)) {
    return L"The note was not written: the backup folder " + folder + L" could not be read (" +
           windowsErrorText(error) + L").";
  }
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const BackupEntry& entry) { return equalsNoCase(entry.name, name); });
  if (found == entries.end()) return L"There is no backup " + name + L" in the backup folder.";
  const std::wstring clean = storedNote(note);
  const std::wstring error = updateNotesLocked(pinned, [&](std::map<std::wstring, std::wstring>& notes) {
    putNote(notes, found->name, clean);
    return true;
  });
  if (error.empty()) return {};
  return L"The note could not be written to " + childPath(folder, kNotesName) +
         L". Check that you may change files in the backup folder.";
}

void dropNotes(const std::wstring& folder, const std::vector<std::wstring>& names) {
  if (names.empty()) return;
  PinnedFolder pinned;
  if (pinBackups(folder, pinned) != FolderProblem::none) return;
  std::lock_guard<std::mutex> lock(folderMutex());
  dropNotesLocked(pinned, NameSet(names.begin(), names.end()));
}

std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& names) {
  std::vector<std::wstring> errors;
  return deleteBackups(folder, names, errors);
}

std::vector<std::wstring> deleteBackups(const std::wstring& folder, const std::vector<std::wstring>& names,
                                        std::vector<std::wstring>& errors) {
  std::vector<std::wstring> deleted;
  if (names.empty()) return deleted;
  PinnedFolder pinned;
  const FolderProblem problem = pinBackups(folder, pinned);
  std::wstring folderError;
  if (problem != FolderProblem::none) {
    folderError = L"the backup folder " + folderProblemText(problem, pinned.lastError);
  }
  std::lock_guard<std::mutex> lock(folderMutex());
  // The folder is read once: a name that is not there costs a lookup, not a look at the disk.
  NameSet present;
  std::vector<BackupEntry> entries;
  if (folderError.empty()) {
    if (const DWORD error = listPinned(pinned, entries)) {
      folderError = L"the backup folder could not be read (" + windowsErrorText(error) + L")";
    }
  }
  for (BackupEntry& entry : entries) present.insert(std::move(entry.name));
  NameSet gone;
  for (const std::wstring& name : names) {
    if (!isBackupName(name)) {
      errors.push_back(L"Not a backup file name.");
    } else if (isFactoryName(name)) {
      errors.push_back(L"The fresh-start baseline can't be deleted.");
    } else if (!folderError.empty()) {
      errors.push_back(L"Cannot delete " + name + L": " + folderError + L".");
    } else if (const auto found = present.find(name); found == present.end()) {
      errors.push_back(L"Cannot delete " + name + L": there is no such backup in the backup folder.");
    } else if (const DWORD error = deletePinned(pinned, *found)) {
      errors.push_back(L"Cannot delete " + name + L": " + windowsErrorText(error));
    } else {
      // The file's own name: the note goes with the file whatever spelling asked for it.
      deleted.push_back(*found);
      gone.insert(*found);
      present.erase(found);
    }
  }
  dropNotesLocked(pinned, gone);
  return deleted;
}

}  // namespace Backups

namespace Backups::test_seams {
std::function<void()> setPauseBetweenReads(std::function<void()> pause) {
  std::swap(pauseBetweenReads(), pause);
  return pause;
}

AttributeTagReader setAttributeTagReader(AttributeTagReader reader) {
  return attributeTagSeam().replace(std::move(reader));
}
}  // namespace Backups::test_seams

}  // namespace corvantis
