// The services scan: services and drivers that start by themselves, per-user service templates
// that start automatically, and the services this program disabled.
#include <cwctype>
#include <map>
#include <new>
#include <set>

#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "autostart/services/services.h"
#include "autostart/userenv/user_env.h"
#include "autostart/win_compat.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Gathers what the instances of one per-user template tell about it. The map key is the
// lower-cased name; this keeps a spelling fit for display.
struct TemplateState {
  std::wstring name;  // as cut from the last instance seen
  bool running = false;
};

// A key that cannot be opened gives an empty map; no disabled service then counts as disabled by
// this program.
std::map<std::wstring, std::uint32_t> savedStartTypesNow() {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, servicePlaces()->savedStartTypesKey.c_str(), 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return {};
  }
  return readSavedStartTypes(key.get());
}

// Reads the configuration again with the description and the failure command; a failure keeps the
// first reading.
void addExtras(ServiceManagerApi& manager, const std::wstring& name, ServiceConfig& config) {
  // Reads into a separate record, so a failed second query cannot damage the values already in
  // config. It is called after the start-type filter in the first pass, which spares skipped
  // services the extra queries.
  ServiceConfig full;
  if (manager.queryConfig(name, full, true) == ERROR_SUCCESS) config = full;
}

// Works in two passes. The first turns listed services into entries and sets instances of per-user
// templates aside; the second uses those instances to mark or add their templates. A failure to
// connect or list leaves an error text, while a stopped scan keeps the entries found so far and is
// merely marked incomplete.
void scanServicesInto(ServiceManagerApi& manager, ScanResult& result) {
  const DWORD opened = manager.open();
  if (opened != ERROR_SUCCESS) {
    result.complete = false;
    result.error = L"Service manager: " + scmErrorText(opened);
    return;
  }
  std::vector<ListedService> listed;
  const DWORD listing = manager.listServices(listed);
  if (listing != ERROR_SUCCESS) {
    result.complete = false;
    result.error = L"Service list: " + scmErrorText(listing);
    return;
  }
  const auto saved = savedStartTypesNow();
  // Holds every name the first pass took up, including those it then dropped as gone or not
  // starting by themselves, so the second pass does not judge them again.
  std::set<std::wstring> handled;
  std::map<std::wstring, TemplateState> templates;
  for (const ListedService& service : listed) {
    if (scanStopped()) {
      result.complete = false;
      return;
    }
    std::wstring templateName;
    // Both tests are needed. The name test alone would take an ordinary service called "App_cafe"
    // for an instance, and the type bit alone does not tell an instance from its template.
    // "Svc_1a2b" is set aside here, while "Svc" goes on as a service of its own.
    if ((service.serviceType & SERVICE_USER_SERVICE) && userServiceTemplateOf(service.name, templateName)) {
      TemplateState& state = templates[toLower(templateName)];
      state.name = templateName;
      // One running instance is enough; stopped instances seen later do not clear the flag.
      state.running = state.running || isServiceRunning(service.currentState);
      continue;
    }
    const std::wstring lowered = toLower(service.name);
    if (!handled.insert(lowered).second) continue;
    ServiceConfig config;
    const ServiceConfigSource source = readServiceConfig(manager, service.name, config);
    if (source == ServiceConfigSource::gone) continue;
    // A service that exists but cannot be read still gets an entry, so it does not silently vanish
    // from the list.
    if (source == ServiceConfigSource::unreadable) {
      result.entries.push_back(
          unreadableServiceEntry(service.name, service.displayName, service.currentState, service.serviceType));
      continue;
    }
    // Both conditions must hold: a saved value left over for a service that has since been enabled
    // does not count, nor does a service disabled without a saved value.
    const bool disabledByProgram = config.startType == SERVICE_DISABLED && saved.count(lowered) != 0;
    // Boot (0), system (1) and automatic (2) pass. Manual (3) and disabled (4) are dropped unless
    // this program did the disabling.
    if (config.startType > SERVICE_AUTO_START && !disabledByProgram) continue;
    // When the values came from the registry, the manager has already failed for this service, so
    // it is not asked again.
    if (source == ServiceConfigSource::fromManager) addExtras(manager, service.name, config);
    result.entries.push_back(
        buildServiceEntry(service.name, service.displayName, config, service.currentState, disabledByProgram));
  }

  for (const auto& [lowered, state] : templates) {
    if (state.running) {
      // The instances do the running, so their state is carried over to the template's entry from
      // the first pass, matched by lower-cased key.
      for (Entry& entry : result.entries) {
        if (toLower(entry.key) == lowered) entry.flags |= EntryFlag::running;
      }
    }
    // From here on the template was seen through its instances alone and has to be read by its cut
    // name. Unlike in the first pass, an unreadable one gets no entry.
    if (handled.count(lowered) != 0) continue;
    ServiceConfig config;
    const ServiceConfigSource source = readServiceConfig(manager, state.name, config);
    if (source == ServiceConfigSource::gone || source == ServiceConfigSource::unreadable) continue;
    if (source == ServiceConfigSource::fromManager) addExtras(manager, state.name, config);
    const bool disabledByProgram = config.startType == SERVICE_DISABLED && saved.count(lowered) != 0;
    if (config.startType != SERVICE_AUTO_START && !disabledByProgram) continue;
    // The manager listed no record for this name, so there is no listed display name, and the
    // state is derived from the instances.
    result.entries.push_back(buildServiceEntry(state.name, L"", config,
                                               state.running ? SERVICE_RUNNING : SERVICE_STOPPED, disabledByProgram));
  }
}

}  // namespace

ScanResult scanServices() {
  ScanResult result;
  try {
    const std::unique_ptr<ServiceManagerApi> manager = openServiceManager();
    scanServicesInto(*manager, result);
  } catch (const std::bad_alloc&) {
    // Entries added before memory ran out stay in the result, which is marked incomplete.
    result.complete = false;
    result.error = L"Services could not be read (out of memory).";
  }
  return result;
}

WatchList servicesWatchList() {
  WatchList list;
  list.keys.push_back(KeyWatch{HKEY_LOCAL_MACHINE, servicePlaces()->servicesKey, KEY_WOW64_64KEY, false, Kind::Services});
  return list;
}

// Asks the manager first and falls back to the registry, for instance when access is denied. The
// two codes for a missing or deleted service skip the fallback, because a service marked for
// deletion can still have its key.
ServiceConfigSource readServiceConfig(ServiceManagerApi& manager, const std::wstring& name, ServiceConfig& config) {
  const DWORD queried = manager.queryConfig(name, config, false);
  if (queried == ERROR_SUCCESS) return ServiceConfigSource::fromManager;
  if (queried == ERROR_SERVICE_DOES_NOT_EXIST || queried == ERROR_SERVICE_MARKED_FOR_DELETE) {
    return ServiceConfigSource::gone;
  }
  bool notFound = false;
  // Starts the registry reading from defaults, so nothing from the failed query is mixed in.
  config = ServiceConfig{};
  if (readServiceConfigFromRegistry(name, config, notFound)) return ServiceConfigSource::fromRegistry;
  return notFound ? ServiceConfigSource::gone : ServiceConfigSource::unreadable;
}

bool readServiceConfigFromRegistry(const std::wstring& name, ServiceConfig& config, bool& notFound) {
  notFound = false;
  const std::wstring subkey = servicePlaces()->servicesKey + L"\\" + name;
  RegKey key;
  // Opened to tell a missing key from one that cannot be read; the values below are read by path.
  // Only ERROR_FILE_NOT_FOUND sets notFound, so a denied key ends as unreadable, not as gone.
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (opened != ERROR_SUCCESS) {
    notFound = opened == ERROR_FILE_NOT_FOUND;
    return false;
  }
  constexpr DWORD flags = RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY;
  DWORD start = 0;
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  // Start and Type are required. Without either the function fails with notFound still false and
  // config unchanged.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), L"Start", flags, nullptr, &start, &size) != ERROR_SUCCESS) {
    return false;
  }
  // RegGetValueW overwrites size with the bytes it returned, so it is set again before each read.
  size = sizeof(DWORD);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), L"Type", flags, nullptr, &type, &size) != ERROR_SUCCESS) {
    return false;
  }
  config.startType = start;
  config.serviceType = type;
  DWORD delayed = 0;
  size = sizeof(DWORD);
  config.delayedStart = start == SERVICE_AUTO_START &&
                        RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), L"DelayedAutostart", flags, nullptr, &delayed,
                                     &size) == ERROR_SUCCESS &&
                        delayed != 0;
  config.binaryPath = userenv::expandFor(readMachineText(subkey, L"ImagePath"), L"");
  config.displayName = readMachineText(subkey, L"DisplayName");
  // A leading @ marks a reference to a string resource, not a readable name, so it is dropped
  // instead of shown raw.
  if (!config.displayName.empty() && config.displayName.front() == L'@') config.displayName.clear();
  config.account = readMachineText(subkey, L"ObjectName");
  return true;
}

std::wstring readMachineText(const std::wstring& subkey, const std::wstring& valueName) {
  constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
  DWORD size = 0;
  // The first call asks for the size in bytes, and less than one wide character counts as empty.
  // If the value grows before the second call, that call fails and the result is empty too.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), valueName.c_str(), flags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size <= 1) {
    return std::wstring();
  }
  std::wstring text(size / 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), valueName.c_str(), flags, nullptr, text.data(), &size) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  // The size includes the terminator: "abc" takes 8 bytes, so text has 4 characters and is cut
  // back to 3 here.
  return text.substr(0, text.find(L'\0'));
}

// Checks the shape of the name alone. The last underscore decides, so "My_Svc_1a2b" gives
// "My_Svc". "Svc_" and "_1a2b" are refused, as are suffixes longer than 16 hex digits, the width
// of a 64-bit number. On false templateName is left alone.
bool userServiceTemplateOf(const std::wstring& name, std::wstring& templateName) {
  const std::size_t underscore = name.rfind(L'_');
  if (underscore == std::wstring::npos || underscore == 0) return false;
  const std::size_t digits = name.size() - underscore - 1;
  if (digits < 1 || digits > 16) return false;
  for (std::size_t i = underscore + 1; i < name.size(); ++i) {
    if (!std::iswxdigit(name[i])) return false;
  }
  templateName = name.substr(0, underscore);
  return true;
}

// Start pending (2), running (4), continue pending (5), pause pending (6) and paused (7) count as
// running; stopped (1) and stop pending (3) do not.
bool isServiceRunning(std::uint32_t currentState) { return currentState == 2 || currentState > 3; }

}  // namespace corvantis::autostart
