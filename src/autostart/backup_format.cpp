// The backup store's folder and its protection, backup ids, the JSON of records, entries, values
// and texts, and the reader that validates a record.
#include <cmath>
#include <limits>
#include <mutex>

#include "autostart/backup_store.h"
#include "autostart/backup_store_internal.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Serialises the check and repair of the backup folder in folder(). The path helpers all go
// through that function, and an empty path from it means that no backup may be read or written. It
// is locked only where protection is needed.
std::mutex gFolderMutex;
// Keeps a lasting problem to one log line, although folder() runs for each path asked for. A
// successful check clears it, so a later failure is logged again.
bool gFolderProblemLogged = false;  // under gFolderMutex

std::mutex gSeamMutex;
test_seams::BackupProtection gProtection;  // under gSeamMutex

// Hands out a copy, so the seam's functions run after gSeamMutex is released and may themselves
// call setBackupProtection without a deadlock.
test_seams::BackupProtection protectionSeam() {
  std::lock_guard<std::mutex> lock(gSeamMutex);
  return gProtection;
}

// Cut toward zero and kept in range, so that no double turns into undefined behaviour.
std::int64_t cutToInteger(double number) {
  // NaN and both infinities become 0, because the range tests below would let a NaN through to the
  // cast.
  if (!std::isfinite(number)) return 0;
  const double cut = std::trunc(number);
  if (cut <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  // The largest int64 is not representable as a double and rounds up to 2^63, hence >= here: a
  // number equal to 2^63 would already overflow the cast.
  if (cut >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(cut);
}

}  // namespace

namespace backup_internal {

bool protectionNeeded(const std::wstring& folderPath) {
  const test_seams::BackupProtection seam = protectionSeam();
  // The rule of the other data files: only the machine-wide data folder of an elevated process is
  // protected, so an elevated window never locks a user out of their own backups.
  return seam.needed ? seam.needed() : dataFilesNeedProtection(folderPath);
}

// Both conditions must hold: a fitting owner is not enough if the access list fails its check. A
// seam function replaces the two of them.
bool objectProtected(HANDLE object) {
  const test_seams::BackupProtection seam = protectionSeam();
  if (seam.trusted) return seam.trusted(object);
  return ownerIsSystemOrAdmins(object) && aclIsProtected(object);
}

std::wstring folderPath() { return childPath(dataDir(), L"AutorunBackup"); }

// Anything but a number gives 0 with `present` false. Otherwise the fraction is dropped and the
// low 32 bits are kept: 2.9 gives 2, -1 gives 4294967295.
std::uint32_t integerOf(const json::Value& value, bool& present) {
  present = value.kind == json::Value::Number;
  return present ? static_cast<std::uint32_t>(cutToInteger(value.number)) : 0;
}

// Does not look at the value's kind, so the caller must have checked that it is a number, as
// valueFromJson does.
std::int64_t wholeNumberOf(const json::Value& value) { return cutToInteger(value.number); }

}  // namespace backup_internal

using namespace backup_internal;

// Creates the folder if needed and, where protection applies, checks it again on each call and
// repairs it if it can. Returns an empty string when the folder can be neither confirmed nor
// repaired, which callers must treat as a refusal.
std::wstring AutorunBackupStore::folder() {
  const std::wstring path = folderPath();
  createFolders(path);
  if (!protectionNeeded(path)) return path;

  std::lock_guard<std::mutex> lock(gFolderMutex);
  PinnedFolder pinned;
  // The rights to change the access list and the owner are requested up front, so that the check
  // and the repair use one handle and therefore the same folder, without resolving the path a
  // second time.
  const FolderProblem problem = pinned.open(path, WRITE_DAC | WRITE_OWNER);
  bool usable = false;
  std::wstring problemText;
  if (problem == FolderProblem::none) {
    // A folder that already passes is left untouched; protectHandle runs only when the check
    // fails.
    usable = objectProtected(pinned.handle.get()) || protectHandle(pinned.handle.get());
    if (!usable) {
      problemText = L"could not be given to Administrators with SYSTEM and Administrators as the only ones allowed in";
    }
  } else {
    problemText = folderProblemText(problem, pinned.lastError);
  }
  pinned.close();
  if (!usable && !gFolderProblemLogged) {
    logError(L"Autostart backups: " + path + L" " + problemText +
             L". Backups are not read or written until this is put right.");
  }
  gFolderProblemLogged = !usable;
  return usable ? path : std::wstring();
}

// Passes on folder()'s refusal as an empty string. Joining anyway would give "\name", a path at
// the root of the current drive.
std::wstring AutorunBackupStore::pathInFolder(const std::wstring& name) {
  const std::wstring base = folder();
  return base.empty() ? std::wstring() : base + L"\\" + name;
}

std::wstring AutorunBackupStore::jsonPath(const std::wstring& id) { return pathInFolder(id + L".json"); }

std::wstring AutorunBackupStore::binPath(const std::wstring& id) { return pathInFolder(id + L".bin"); }

// Only digits and hyphens pass, so an accepted id has no dot, colon or separator and cannot name
// something outside the folder. The path helpers join an id unchecked, so an id from elsewhere has
// to be tested here first.
bool AutorunBackupStore::isValidId(const std::wstring& id) {
  if (id.empty() || id.size() > 64) return false;
  return id.find_first_not_of(L"0123456789-") == std::wstring::npos;
}

// 31 January 2024, 09:05:07 with number 1 gives "20240131-090507-0001". The zero padding makes ids
// sort by time as plain text, and the characters are those isValidId accepts.
std::wstring AutorunBackupStore::formatId(const SYSTEMTIME& t, unsigned number) {
  wchar_t text[64];
  swprintf_s(text, L"%04u%02u%02u-%02u%02u%02u-%04u", static_cast<unsigned>(t.wYear), static_cast<unsigned>(t.wMonth),
             static_cast<unsigned>(t.wDay), static_cast<unsigned>(t.wHour), static_cast<unsigned>(t.wMinute),
             static_cast<unsigned>(t.wSecond), number);
  return text;
}

// Judges the files themselves, in addition to the folder check that jsonPath triggers. Where
// protection is not needed the answer is true without opening anything.
bool AutorunBackupStore::isTrusted(const std::wstring& id) {
  if (!protectionNeeded(folderPath())) return true;
  auto passes = [](const std::wstring& path) {
    // READ_CONTROL is enough to read the owner and the access list. The reparse flag opens a link
    // itself, so a link is judged by its own protection and not by its target's.
    Handle file(CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file.valid() && objectProtected(file.get());
  };
  const std::wstring record = jsonPath(id);
  if (record.empty() || !passes(record)) return false;
  const std::wstring copy = binPath(id);
  // The .bin copy is optional: a record without one passes on the .json alone, but a copy that is
  // there must pass too.
  if (GetFileAttributesW(copy.c_str()) != INVALID_FILE_ATTRIBUTES && !passes(copy)) return false;
  return true;
}

// `out` is reset first and filled only once the record's shape has been accepted, so after any
// other status it holds defaults and nothing half read.
AutorunBackupStore::ReadStatus AutorunBackupStore::readBackup(const std::wstring& id, BackupFile& out) {
  out = BackupFile();
  const std::wstring path = jsonPath(id);
  if (path.empty()) return ReadStatus::unreadable;
  // Leaving out FILE_SHARE_WRITE makes the open fail while someone holds the file open for
  // writing, and keeps writers out during the read.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  // The size is checked before it is used for the allocation, so an oversized file costs no
  // memory. An empty file counts as unreadable, not as bad JSON.
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kRecordLimit) {
    return ReadStatus::unreadable;
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) || got != text.size()) {
    return ReadStatus::unreadable;
  }
  file.reset();
  json::Value root;
  if (!json::parse(text, root)) return ReadStatus::notJson;
  autostart::Entry entry;
  if (root.kind != json::Value::Object || !entryFromJson(root.member("entry"), entry) ||
      root.member("data").kind != json::Value::Object) {
    return ReadStatus::badShape;
  }
  out.id = id;
  out.entry = std::move(entry);
  // The time is kept as a string of digits because a JSON number is read into a double, which is
  // exact only up to 2^53. A missing or malformed time leaves the default and does not reject the
  // record.
  const json::Value& time = root.member("time");
  if (time.kind == json::Value::String && !time.string.empty() &&
      time.string.find_first_not_of("0123456789") == std::string::npos) {
    out.time = std::strtoull(time.string.c_str(), nullptr, 10);
  }
  out.data = root.member("data");
  out.binSha256 = jsonWide(root.member("binSha256"));
  return ReadStatus::ok;
}

std::string AutorunBackupStore::jsonString(const std::wstring& text) { return json::quote(toUtf8(text)); }

// Writes the text's UTF-16 units as hex, low byte first, so that units UTF-8 cannot carry, such as
// a lone surrogate, survive. Key "key" with text "A" gives ,"keyHex":"4100". The leading comma
// means it must follow another member.
std::string AutorunBackupStore::hexField(const std::string& key, const std::wstring& text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() * 2);
  for (wchar_t unit : text) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
  }
  return ",\"" + key + "Hex\":\"" + hexEncode(bytes.data(), bytes.size()) + "\"";
}

std::wstring AutorunBackupStore::jsonWide(const json::Value& value) {
  return value.kind == json::Value::String ? fromUtf8(value.string) : std::wstring();
}

// Prefers the exact hex companion and falls back to the plain member when the companion is
// missing, is not hex or holds an odd number of bytes. An empty companion is valid and yields an
// empty text.
std::wstring AutorunBackupStore::readTextField(const json::Value& object, const std::string& key) {
  const json::Value& companion = object.member(key + "Hex");
  std::vector<unsigned char> bytes;
  if (companion.kind == json::Value::String && hexDecode(companion.string, bytes) && bytes.size() % 2 == 0) {
    std::wstring text(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Reverses hexField's byte order: "4100" decodes to 0x41 and 0x00, which join to 0x0041,
      // "A".
      text[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
  }
  return jsonWide(object.member(key));
}

std::string AutorunBackupStore::hexEncode(const unsigned char* bytes, std::size_t count) {
  return toUtf8(hexText(bytes, count));
}

// Accepts both letter cases; "4f" gives 4 * 16 + 15 = 79. An empty string succeeds with no bytes,
// and a failure leaves `bytes` empty.
bool AutorunBackupStore::hexDecode(const std::string& hex, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      bytes.clear();
      return false;
    }
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

// Only the key gets a hex companion, which entryFromJson reads back through readTextField. The
// member names here must stay in step with that function.
std::string AutorunBackupStore::entryToJson(const autostart::Entry& entry) {
  std::string out = "{\"kind\":" + std::to_string(static_cast<unsigned>(entry.kind));
  out += ",\"source\":" + jsonString(entry.source);
  out += ",\"sid\":" + jsonString(entry.sid);
  out += ",\"user\":" + jsonString(entry.user);
  out += ",\"key\":" + jsonString(entry.key);
  out += hexField("key", entry.key);
  out += ",\"name\":" + jsonString(entry.name);
  out += ",\"location\":" + jsonString(entry.location);
  out += ",\"command\":" + jsonString(entry.command);
  out += ",\"image\":" + jsonString(entry.image);
  out += ",\"payload\":" + jsonString(entry.payload);
  out += ",\"detail\":" + jsonString(entry.detail);
  out += ",\"group\":" + jsonString(entry.group);
  out += ",\"flags\":" + std::to_string(entry.flags) + "}";
  return out;
}

// Requires a valid kind and a non-empty source; other missing texts become empty. On false `entry`
// may be partly filled, which is why readBackup parses into a local one.
bool AutorunBackupStore::entryFromJson(const json::Value& value, autostart::Entry& entry) {
  entry = autostart::Entry();
  if (value.kind != json::Value::Object) return false;
  const json::Value& kind = value.member("kind");
  // Written as a negated range so that a NaN fails too. The cast below drops a fraction: 4.9
  // passes as 4, while 5 is refused.
  if (kind.kind != json::Value::Number || !(kind.number >= 0 && kind.number < 5)) return false;
  entry.kind = static_cast<autostart::Kind>(static_cast<int>(kind.number));
  entry.source = jsonWide(value.member("source"));
  entry.sid = jsonWide(value.member("sid"));
  entry.user = jsonWide(value.member("user"));
  entry.key = readTextField(value, "key");
  entry.name = jsonWide(value.member("name"));
  entry.location = jsonWide(value.member("location"));
  entry.command = jsonWide(value.member("command"));
  entry.image = jsonWide(value.member("image"));
  entry.payload = jsonWide(value.member("payload"));
  entry.detail = jsonWide(value.member("detail"));
  entry.group = jsonWide(value.member("group"));
  bool present = false;
  // `present` is ignored on purpose of the format: absent flags read as 0.
  entry.flags = integerOf(value.member("flags"), present);
  return !entry.source.empty();
}

std::string AutorunBackupStore::valueJson(const std::wstring& name, const RegValue& value) {
  return "{\"name\":" + jsonString(name) + hexField("name", name) + ",\"type\":" + std::to_string(value.type) +
         ",\"bytes\":\"" + hexEncode(value.data.data(), value.data.size()) + "\"}";
}

// `name` and `out` are assigned only after every check has passed, so a refused value leaves the
// caller's variables unchanged.
bool AutorunBackupStore::valueFromJson(const json::Value& value, std::wstring& name, RegValue& out) {
  if (value.kind != json::Value::Object) return false;
  const json::Value& type = value.member("type");
  const json::Value& bytes = value.member("bytes");
  if (type.kind != json::Value::Number || bytes.kind != json::Value::String) return false;
  std::wstring readName = readTextField(value, "name");
  // Win32 registry calls take null-terminated names, so a name with a null inside would address a
  // different, shorter one.
  if (readName.find(L'\0') != std::wstring::npos) return false;
  RegValue read;
  read.type = static_cast<std::uint32_t>(wholeNumberOf(type));
  if (!hexDecode(bytes.string, read.data)) return false;
  name = std::move(readName);
  out = std::move(read);
  return true;
}

// Returns an object that is still open: the caller appends its own members and the closing brace.
// The mask keeps only the 64-bit and 32-bit view bits, so KEY_READ | KEY_WOW64_64KEY (0x20119) is
// stored as 256.
std::string AutorunBackupStore::registryHeader(const std::string& type, HKEY root, const std::wstring& subkey,
                                               REGSAM view) {
  return "{\"type\":" + json::quote(type) + ",\"root\":" + jsonString(regRootName(root)) +
         ",\"subkey\":" + jsonString(subkey) + hexField("subkey", subkey) +
         ",\"view\":" + std::to_string(view & 0x300);
}

// Knows full root names only, case ignored. Anything else, "HKLM" included, gives nullptr, which
// the caller must check before opening a key.
HKEY AutorunBackupStore::rootFromName(const std::wstring& name) {
  struct Root {
    const wchar_t* name;
    HKEY key;
  };
  static const Root roots[] = {
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_USERS", HKEY_USERS},
      {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  for (const Root& root : roots) {
    if (equalsNoCase(name, root.name)) return root.key;
  }
  return nullptr;
}

namespace test_seams {
// Replaces both functions at once; passing an empty BackupProtection brings the real rules back.
void setBackupProtection(BackupProtection protection) {
  std::lock_guard<std::mutex> lock(gSeamMutex);
  gProtection = std::move(protection);
}
}  // namespace test_seams

}  // namespace corvantis
