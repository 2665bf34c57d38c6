// The start types of services this program disabled, one REG_DWORD per service name, always in
// the 64-bit registry view. The key outlives the program's own files.
#include "autostart/services/services.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

std::wstring savedKey() { return servicePlaces()->savedStartTypesKey; }

}  // namespace

// True means the value was written, which disable() relies on before it touches the service.
bool saveStartType(const std::wstring& name, std::uint32_t value) {
  RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, savedKey().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD data = value;
  if (RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data)) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Registry writes normally reach the disk lazily. The flush pushes the record out before the
  // caller goes on to disable the service.
  RegFlushKey(key.get());
  return true;
}

// On failure, which includes a value of another type, `value` is left alone: enable() presets its
// default there and counts on keeping it.
bool readSavedStartType(const std::wstring& name, std::uint32_t& value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, savedKey().c_str(), name.c_str(), RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                   nullptr, &data, &size) != ERROR_SUCCESS) {
    return false;
  }
  value = data;
  return true;
}

void deleteSavedStartType(const std::wstring& name) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, savedKey().c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) ==
      ERROR_SUCCESS) {
    RegDeleteValueW(key.get(), name.c_str());
  }
}

// Names are lower-cased as map keys, so a lookup must lower-case the service name too.
std::map<std::wstring, std::uint32_t> readSavedStartTypes(HKEY key) {
  std::map<std::wstring, std::uint32_t> saved;
  // A registry value name has at most 16383 characters; one more holds the terminator.
  std::vector<wchar_t> name(16384);
  for (DWORD index = 0; index < 100000; ++index) {
    // The call overwrites both lengths, so they are set again for each value.
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG status = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(&data), &size);
    // Data larger than a DWORD cannot be a start type: skip that value and go on with the rest.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    if (type == REG_DWORD && size == sizeof(data)) saved[toLower(std::wstring(name.data(), nameLength))] = data;
  }
  return saved;
}

}  // namespace corvantis::autostart
