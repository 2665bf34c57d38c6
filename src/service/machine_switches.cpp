/*
 * Reads and writes the registry values behind the service's switches, and opens the restricted key
 * that holds the password record. Functions that are not handed a root and subkey copy the current
 * locations under a mutex, then work on the registry without that lock. DWORD reads share one
 * strict reader, so each caller decides what a missing or malformed value means. Writes to the
 * plain key may create it with access taken from its parent, whereas writes to the secure key go
 * through `openSecureKey`, which supplies the key's own access list.
 */
#include "service/machine_switches.h"

#include <sddl.h>
#include <aclapi.h>

#include <mutex>

#include "autostart/registry.h"
#include "service/service_install.h"

namespace corvantis::service {
namespace {

constexpr wchar_t kWatchdog[] = L"Watchdog";
constexpr wchar_t kWatchdogResume[] = L"WatchdogResume";
constexpr wchar_t kDataFolderRefused[] = L"DataFolderRefused";
constexpr wchar_t kWatchdogPassword[] = L"WatchdogPassword";
constexpr wchar_t kProtectWindow[] = L"ProtectWindow";
constexpr wchar_t kProtectMenu[] = L"ProtectMenu";
constexpr wchar_t kTrainingAccepted[] = L"TrainingAccepted";
// In this SDDL text P blocks entries inherited from the parent key, and CI passes the two
// full-access entries on to subkeys. Without P, read access granted on the parent could reach the
// password record.
constexpr wchar_t kSecureKeyAccess[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr std::size_t kPasswordBufferBytes = 512;

std::mutex keysMutex;
// Returns a reference to shared state, so the caller holds `keysMutex` for as long as it uses it.
SwitchKeys& keysInForce() {
  static SwitchKeys keys;
  return keys;
}

// The 64-bit view flag makes 32-bit and 64-bit processes reach the same key. A failed open, a
// denied one included, gives an empty key, which callers test with `!key`.
RegKey openForReading(HKEY root, const std::wstring& subkey) {
  RegKey key;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
    key.reset();
  return key;
}

// A value of another type or size counts as unreadable.
bool readDword(HKEY root, const std::wstring& subkey, const wchar_t* name, DWORD& value) {
  RegKey key = openForReading(root, subkey);
  if (!key) return false;
  RegValue raw;
  if (regQueryValue(key.get(), name, raw) != ERROR_SUCCESS) return false;
  if (raw.type != REG_DWORD || raw.data.size() != sizeof(DWORD)) return false;
  // Registry DWORDs are stored low byte first: the bytes 01 02 00 00 give 1 + 2 * 256 = 513. The
  // size check above keeps the four indexes in range.
  value = static_cast<DWORD>(raw.data[0]) | static_cast<DWORD>(raw.data[1]) << 8 |
          static_cast<DWORD>(raw.data[2]) << 16 | static_cast<DWORD>(raw.data[3]) << 24;
  return true;
}

bool readsNonZero(HKEY root, const std::wstring& subkey, const wchar_t* name) {
  DWORD value = 0;
  return readDword(root, subkey, name, value) && value != 0;
}

// Deletes one value of an existing key; false when the key or the value could not be reached.
bool deleteValue(HKEY root, const std::wstring& subkey, const wchar_t* name) {
  RegKey key;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
    return false;
  return RegDeleteValueW(key.get(), name) == ERROR_SUCCESS;
}

// Goes through `openSecureKey` instead of `writeDword`, because a key created by `writeDword`
// would take its access from the parent.
bool writeSecureDword(const wchar_t* name, bool on) {
  RegKey key = openSecureKey();
  if (!key) return false;
  DWORD value = on ? 1 : 0;
  return RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

}  // namespace

SwitchKeys switchKeys() {
  std::lock_guard<std::mutex> lock(keysMutex);
  return keysInForce();
}

bool watchdogOn() {
  SwitchKeys keys = switchKeys();
  DWORD value = 0;
  // `value` counts only after a successful read, since it also holds 0 when the read failed.
  return !readDword(keys.root, keys.switchKey, kWatchdog, value) || value != 0;
}

bool watchdogValueExists() {
  SwitchKeys keys = switchKeys();
  DWORD value = 0;
  return readDword(keys.root, keys.switchKey, kWatchdog, value);
}

bool setWatchdog(bool on) {
  SwitchKeys keys = switchKeys();
  return writeDword(kWatchdog, on ? 1 : 0, keys.root, keys.switchKey);
}

bool clearWatchdogValue() {
  SwitchKeys keys = switchKeys();
  // Deleting a value that is not there fails as well, so a failed delete is followed by a read to
  // tell an absent value from one that could not be removed.
  if (deleteValue(keys.root, keys.switchKey, kWatchdog)) return true;
  DWORD value = 0;
  return !readDword(keys.root, keys.switchKey, kWatchdog, value);
}

bool setWatchdogResume(bool on) {
  SwitchKeys keys = switchKeys();
  if (on) return writeDword(kWatchdogResume, 1, keys.root, keys.switchKey);
  deleteValue(keys.root, keys.switchKey, kWatchdogResume);
  return true;
}

bool resumeWatchdog(HKEY root, const std::wstring& subkey) {
  if (!readsNonZero(root, subkey, kWatchdogResume)) return false;
  // Writes before deleting: if the process ends between the two steps, the request is still there
  // and the next call merely writes 1 again. The other order could lose it.
  if (!writeDword(kWatchdog, 1, root, subkey)) return false;
  deleteValue(root, subkey, kWatchdogResume);
  return true;
}

bool dataFolderRefused() {
  SwitchKeys keys = switchKeys();
  if (readsNonZero(keys.root, keys.switchKey, kDataFolderRefused)) return true;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed))
    return false;
  // The service-specific code has a meaning only when the Win32 exit code is
  // ERROR_SERVICE_SPECIFIC_ERROR, so both are compared.
  return status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
         status.dwServiceSpecificExitCode == kDataFolderRefusedExitCode;
}

bool setDataFolderRefused(bool refused, HKEY root, const std::wstring& subkey) {
  if (refused) return writeDword(kDataFolderRefused, 1, root, subkey);
  // Clearing a refusal that was never recorded makes the delete fail; the read below turns that
  // into success.
  if (deleteValue(root, subkey, kDataFolderRefused)) return true;
  return !readsNonZero(root, subkey, kDataFolderRefused);
}

bool writeDword(const std::wstring& name, DWORD value, HKEY root, const std::wstring& subkey) {
  RegKey key;
  if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  return RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value)) == ERROR_SUCCESS;
}

RegKey openSecureKey() {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecureKeyAccess, SDDL_REVISION_1, &raw, nullptr))
    return RegKey();
  LocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  SwitchKeys keys = switchKeys();
  RegKey key;
  DWORD disposition = 0;
  // The list in `attributes` takes effect only when this call creates the key. WRITE_DAC is
  // requested for the other case, where the list is set on the opened key below.
  if (RegCreateKeyExW(keys.root, keys.secureKey.c_str(), 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC | KEY_WOW64_64KEY, &attributes, key.put(),
                      &disposition) != ERROR_SUCCESS)
    return RegKey();
  if (disposition == REG_OPENED_EXISTING_KEY) {
    // A key made earlier by somebody else gets the same protected list; a failure leaves it as it is.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into the memory held by `descriptor`, which must therefore outlive the
    // SetSecurityInfo call.
    if (GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) && present && dacl != nullptr)
      SetSecurityInfo(key.get(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
  }
  return key;
}

std::wstring readWatchdogPassword() {
  SwitchKeys keys = switchKeys();
  RegKey key = openForReading(keys.root, keys.secureKey);
  if (!key) return {};
  RegValue raw;
  if (regQueryValue(key.get(), kWatchdogPassword, raw) != ERROR_SUCCESS) return {};
  // This limit is in bytes and rejects oversized data before conversion. 512 bytes pass, yet they
  // may be 256 characters without a terminator, which is why the length is checked again on the
  // converted text.
  if (raw.type != REG_SZ || raw.data.size() > kPasswordBufferBytes) return {};
  std::wstring text;
  if (!raw.asText(text)) return {};
  // The reader's buffer holds 255 characters and the terminator.
  if (text.size() > kPasswordBufferBytes / sizeof(wchar_t) - 1) return {};
  return text;
}

bool watchdogPasswordSet() { return !readWatchdogPassword().empty(); }

bool setWatchdogPassword(const std::wstring& record) {
  SwitchKeys keys = switchKeys();
  if (record.empty()) {
    LSTATUS status = RegDeleteKeyExW(keys.root, keys.secureKey.c_str(), KEY_WOW64_64KEY, 0);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  RegKey key = openSecureKey();
  if (!key) return false;
  // The byte count includes the terminator: a record of 10 characters is written as 22 bytes.
  return RegSetValueExW(key.get(), kWatchdogPassword, 0, REG_SZ, reinterpret_cast<const BYTE*>(record.c_str()),
                        static_cast<DWORD>((record.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

ProtectFlags readProtectFlags() {
  ProtectFlags flags;
  flags.passwordSet = watchdogPasswordSet();
  // With `ProtectMenu` = 1 but no record, `menu` stays false; otherwise a password would be
  // demanded when none is stored.
  if (!flags.passwordSet) return flags;
  SwitchKeys keys = switchKeys();
  flags.menu = readsNonZero(keys.root, keys.secureKey, kProtectMenu);
  flags.window = readsNonZero(keys.root, keys.secureKey, kProtectWindow);
  return flags;
}

bool setProtectFlag(int which, bool on) { return writeSecureDword(which == 1 ? kProtectWindow : kProtectMenu, on); }

bool trainingAccepted(bool defaultValue) {
  SwitchKeys keys = switchKeys();
  DWORD value = 0;
  // A process that may not open the secure key also gets the default, so the result does not tell
  // a denied read from a missing value.
  if (!readDword(keys.root, keys.secureKey, kTrainingAccepted, value)) return defaultValue;
  return value != 0;
}

bool setTrainingAccepted(bool on) { return writeSecureDword(kTrainingAccepted, on); }

namespace test_seams {
SwitchKeys setSwitchKeys(SwitchKeys keys) {
  std::lock_guard<std::mutex> lock(keysMutex);
  // Reading and replacing happen under one lock, and passing the returned value back in restores
  // the former place.
  SwitchKeys previous = keysInForce();
  keysInForce() = std::move(keys);
  return previous;
}
}  // namespace test_seams

}  // namespace corvantis::service
