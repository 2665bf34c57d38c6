// Taking backups: the savers check and collect what they keep and hand the "data" object to
// write, which reserves the id, copies a file and writes the record in one piece.
#include <mutex>

#include "autostart/backup_store.h"
#include "autostart/backup_store_internal.h"
#include "core/hashing.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

using namespace backup_internal;

constexpr wchar_t kGone[] = L"The entry is no longer there: nothing to delete.";
constexpr wchar_t kNoKey[] = L"The entry names no registry key.";
constexpr wchar_t kNulName[] = L"The value's name holds a NUL character, which Windows' registry functions cannot handle.";

// Id reservation: the second last named and its counter.
std::mutex gNameMutex;
// The last second and its counter are read and changed only in write, under gNameMutex. The
// counter is raised before use, so the first id of a second is made with 1.
std::wstring gLastSecond;  // the first fifteen characters of the last id made
unsigned gCounter = 0;

// A std::wstring carries its length and can hold a NUL inside, while a function that takes a
// zero-terminated name stops there and would address a different value.
bool hasNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

// A failed open or read of the saved place.
std::wstring readRefusal(LONG status) {
  // Callers pass the status of opening the key as well as that of reading the value, so this text
  // covers a missing key and a missing value alike.
  if (status == ERROR_FILE_NOT_FOUND) return kGone;
  if (status == kRegistryLinkRefused) return kLinkRefusal;
  return refusedText(static_cast<std::uint32_t>(status));
}

// The record file and its copy, deleted again unless kept.
struct PendingBackup {
  // write sets this only after its own CREATE_NEW call succeeded, so the destructor cannot delete
  // a record that belongs to another backup.
  std::wstring record;
  std::wstring copy;
  Handle recordFile;
  // Set as the very last step of write. Until then each early return leaves through the
  // destructor, which removes the unfinished record and copy.
  bool kept = false;
  ~PendingBackup() {
    if (kept) return;
    // The record is open with share mode 0, so DeleteFileW would fail while this handle exists. It
    // has to be closed first.
    recordFile.reset();
    if (!record.empty()) DeleteFileW(record.c_str());
    if (!copy.empty()) DeleteFileW(copy.c_str());
  }
};

}  // namespace

// The size, the attributes and the file's main data come from the open handle; the path is
// recorded and used to copy the streams. The handle stays the caller's and is not closed here.
// Returns the new id, or an empty string with the reason in error.
std::wstring AutorunBackupStore::saveFile(const autostart::Entry& entry, const std::wstring& path, HANDLE file,
                                          std::wstring& error) {
  error.clear();
  if (path.empty() || file == nullptr || file == INVALID_HANDLE_VALUE) {
    error = L"The entry names no file.";
    return std::wstring();
  }
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(file, &size)) {
    error = L"The file cannot be read: " + systemErrorText(GetLastError());
    return std::wstring();
  }
  if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = L"This is a folder, not a file.";
    return std::wstring();
  }
  // A file of exactly kFileLimit bytes still passes. write hands the same limit to copyFileData,
  // which matters when the file grows after this check.
  if (static_cast<std::uint64_t>(size.QuadPart) > kFileLimit) {
    error = L"The file is too large to keep a backup (over 256 MB).";
    return std::wstring();
  }
  std::string data = "{\"type\":\"file\",\"path\":" + jsonString(path) + hexField("path", path) +
                     ",\"attributes\":" + std::to_string(basic.FileAttributes) +
                     ",\"size\":" + std::to_string(static_cast<std::uint64_t>(size.QuadPart)) + "}";
  return write(entry, data, path, file, error);
}

// For callers that hold no open key. The key opened here stays open until saveRegistryKey has
// returned, because that method reads the tree through the handle.
std::wstring AutorunBackupStore::saveRegistryKeyForDelete(const autostart::Entry& entry, HKEY root,
                                                          const std::wstring& subkey, REGSAM view,
                                                          std::wstring& error) {
  error.clear();
  if (regRootName(root).empty() || subkey.empty()) {
    error = kNoKey;
    return std::wstring();
  }
  RegKey key;
  // Only the bits in 0x300 are taken over from view; the access rights are chosen here, whatever
  // other rights the caller put into it.
  const LONG status =
      openTargetKey(root, subkey, (view & 0x300) | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, false, key);
  if (status != ERROR_SUCCESS) {
    error = readRefusal(status);
    return std::wstring();
  }
  return saveRegistryKey(entry, root, subkey, view, key.get(), error);
}

// The contents are read through key; root, subkey and view only describe in the record where it
// belongs. The whole tree is collected before write is called, so one unreadable subkey refuses
// the backup before a file is created.
std::wstring AutorunBackupStore::saveRegistryKey(const autostart::Entry& entry, HKEY root, const std::wstring& subkey,
                                                 REGSAM view, HKEY key, std::wstring& error) {
  error.clear();
  if (regRootName(root).empty() || subkey.empty() || key == nullptr) {
    error = kNoKey;
    return std::wstring();
  }
  std::vector<KeyRecord> records;
  std::size_t valueCount = 0;
  if (!readKeyTree(key, view & 0x300, std::wstring(), 0, records, valueCount, error)) return std::wstring();
  std::string data = registryHeader("registry-key", root, subkey, view) + ",\"keys\":[";
  // Keys are written in the order readKeyTree collected them, a parent ahead of its children. For
  // a key with the subkeys A, A\B and C, listed in that order, the paths are empty, A, A\B and C,
  // the empty one being the saved key itself.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) data += ",";
    data += "{\"path\":" + jsonString(records[i].path) + hexField("path", records[i].path) + ",\"values\":[";
    for (std::size_t v = 0; v < records[i].values.size(); ++v) {
      if (v > 0) data += ",";
      data += valueJson(records[i].values[v].name, records[i].values[v].value);
    }
    data += "]}";
  }
  data += "]}";
  return write(entry, data, std::wstring(), nullptr, error);
}

// Walks the tree depth first and adds one record per key. valueCount runs through the whole
// recursion, so its limit holds for the tree and not for a single key. After false, records may
// hold part of the tree and must be dropped.
bool AutorunBackupStore::readKeyTree(HKEY key, REGSAM viewBits, const std::wstring& path, int depth,
                                     std::vector<KeyRecord>& records, std::size_t& valueCount, std::wstring& error) {
  // The saved key has depth 0, so subkeys down to kDepthLimit levels below it are accepted and the
  // next level is refused.
  if (depth > kDepthLimit) {
    error = L"The key is nested too deeply to keep a backup (over " + std::to_wstring(kDepthLimit) + L" levels).";
    return false;
  }
  KeyRecord record;
  record.path = path;
  LONG status = regValues(key, record.values);
  if (status != ERROR_SUCCESS) {
    error = refusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  valueCount += record.values.size();
  if (valueCount > kValueLimit) {
    error = L"The key holds too many values to keep a backup (over " + std::to_wstring(kValueLimit) + L").";
    return false;
  }
  // One such name refuses the whole key: a backup without that value would be incomplete.
  for (const NamedRegValue& value : record.values) {
    if (hasNul(value.name)) {
      error = kNulName;
      return false;
    }
  }
  std::vector<std::wstring> names;
  status = regSubkeyNames(key, names);
  if (status != ERROR_SUCCESS) {
    error = refusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  // The record is moved away before the recursion, which puts the parent first in the list. It
  // must not be used below this line.
  records.push_back(std::move(record));
  for (const std::wstring& name : names) {
    RegKey child;
    // REG_OPTION_OPEN_LINK opens a link itself and not the key it points to. Without it the check
    // below would see the target, and the walk could leave the saved tree.
    status = RegOpenKeyExW(key, name.c_str(), REG_OPTION_OPEN_LINK, viewBits | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS,
                           child.put());
    if (status != ERROR_SUCCESS) {
      error = refusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    if (isRegistryLink(child.get())) {
      error = kLinkRefusal;
      return false;
    }
    // Paths are relative to the saved key, so a direct child has no leading backslash.
    const std::wstring childPath = path.empty() ? name : path + L"\\" + name;
    if (!readKeyTree(child.get(), viewBits, childPath, depth + 1, records, valueCount, error)) return false;
  }
  return true;
}

// Saves one value and nothing else of its key. An empty valueName is let through, since the
// registry uses the empty name for a key's default value.
std::wstring AutorunBackupStore::saveRegistryValue(const autostart::Entry& entry, HKEY root, const std::wstring& subkey,
                                                   REGSAM view, const std::wstring& valueName, std::wstring& error) {
  error.clear();
  if (regRootName(root).empty() || subkey.empty()) {
    error = kNoKey;
    return std::wstring();
  }
  if (hasNul(valueName)) {
    error = kNulName;
    return std::wstring();
  }
  RegKey key;
  LONG status = openTargetKey(root, subkey, (view & 0x300) | KEY_QUERY_VALUE, false, key);
  RegValue value;
  // Runs only when the key was opened, so status holds the first failure of the two steps and one
  // branch below reports both.
  if (status == ERROR_SUCCESS) status = regQueryValue(key.get(), valueName, value);
  if (status != ERROR_SUCCESS) {
    error = readRefusal(status);
    return std::wstring();
  }
  key.reset();
  const std::string data =
      registryHeader("registry-value", root, subkey, view) + ",\"value\":" + valueJson(valueName, value) + "}";
  return write(entry, data, std::wstring(), nullptr, error);
}

// Only the format must be given. An empty text is a valid backup and is stored as an empty string.
std::wstring AutorunBackupStore::saveText(const autostart::Entry& entry, const std::wstring& format,
                                          const std::wstring& text, std::wstring& error) {
  error.clear();
  if (format.empty()) {
    error = L"The backup needs a format.";
    return std::wstring();
  }
  const std::string data = "{\"type\":\"text\",\"format\":" + jsonString(format) + ",\"text\":" + jsonString(text) + "}";
  return write(entry, data, std::wstring(), nullptr, error);
}

// Shared last step of the savers. The order matters: reserve the id, copy and hash the file, then
// write the record that names the hash. An id is returned only once all of it is flushed.
std::wstring AutorunBackupStore::write(const autostart::Entry& entry, const std::string& data,
                                       const std::wstring& sourcePath, HANDLE sourceFile, std::wstring& error) {
  error.clear();
  const std::wstring base = folder();
  if (base.empty()) {
    error = L"The backup folder cannot be used (see the log): nothing was deleted.";
    return std::wstring();
  }

  // Declared ahead of the file handles used below, so it is destroyed after them: the copy's
  // handle is already closed when the destructor deletes the copy.
  PendingBackup pending;
  std::wstring id;
  {
    // The lock covers reading the clock, comparing the second and creating the file. Otherwise two
    // threads could reset or raise the counter for different seconds at once.
    std::lock_guard<std::mutex> lock(gNameMutex);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::wstring second = formatId(now, 0).substr(0, 15);
    if (second != gLastSecond) {
      gLastSecond = second;
      gCounter = 0;
    }
    // The counter goes on from the last id of this second. If the previous one used 1, this call
    // tries 2, and 3 when a file with 2 already exists, up to kNameAttempts names.
    for (unsigned attempt = 0; attempt < kNameAttempts && !pending.recordFile; ++attempt) {
      const std::wstring candidate = formatId(now, ++gCounter);
      const std::wstring path = base + L"\\" + candidate + L".json";
      // CREATE_NEW tests and creates in one step, so the file itself is the reservation, also
      // against another process. Share mode 0 keeps others from opening the record while it is
      // unfinished.
      pending.recordFile.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
      if (pending.recordFile) {
        id = candidate;
        pending.record = path;
        break;
      }
      const DWORD code = GetLastError();
      // Only a taken name is worth another attempt. Any other error, such as a full disk or denied
      // access, ends the search at once.
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
        error = L"The backup cannot be written in " + base + L": " + systemErrorText(code);
        return std::wstring();
      }
    }
    if (!pending.recordFile) {
      error = L"No free backup name is left for this second.";
      return std::wstring();
    }
  }

  std::wstring binSha256;
  if (!sourcePath.empty()) {
    // The copy shares the id of the reserved record, so CREATE_ALWAYS can only replace a leftover
    // .bin whose record is gone.
    pending.copy = base + L"\\" + id + L".bin";
    Handle copy(CreateFileW(pending.copy.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy) {
      error = L"The file cannot be copied for the backup: " + systemErrorText(GetLastError());
      return std::wstring();
    }
    copyFileStreams(sourcePath, pending.copy);
    if (!copyFileData(sourceFile, copy.get(), kFileLimit) || !FlushFileBuffers(copy.get())) {
      error = L"The file cannot be copied for the backup: " + systemErrorText(GetLastError());
      return std::wstring();
    }
    // The hash is taken from the copy and not from the source, so the record describes the bytes
    // that were really stored.
    const FileHashes hashes = hashFile(copy.get());
    if (!hashes.valid) {
      error = L"The copy of the file could not be read back for the backup.";
      return std::wstring();
    }
    binSha256 = hashes.sha256;
  }

  // The time is written as a string because a JSON number read as a double cannot hold every
  // 64-bit value exactly.
  std::string record = "{\"format\":1,\"id\":" + jsonString(id) + ",\"time\":\"" + std::to_string(nowFileTime()) + "\"";
  if (!binSha256.empty()) record += ",\"binSha256\":" + jsonString(binSha256);
  record += ",\"entry\":" + entryToJson(entry) + ",\"data\":" + data + "}\n";
  // Checked on the finished text, which includes the entry and all escaping. It also keeps the
  // size within the DWORD that WriteFile takes.
  if (record.size() > kRecordLimit) {
    error = L"The entry holds too much data to keep a backup (over 64 MB), so it was not deleted.";
    return std::wstring();
  }
  DWORD written = 0;
  if (!WriteFile(pending.recordFile.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr) ||
      written != record.size() || !FlushFileBuffers(pending.recordFile.get())) {
    // A short write can come without an error code. ERROR_WRITE_FAULT then stands in, so that the
    // message does not report success.
    const DWORD code = GetLastError();
    error = L"The backup cannot be written: " + systemErrorText(code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code);
    return std::wstring();
  }
  pending.recordFile.reset();
  pending.kept = true;
  return id;
}

}  // namespace corvantis
