// Switching services off and on, starting and stopping them and setting their start types. A
// service is switched off only after its start type is saved, so that Enable can put it back.
#include <new>

#include "autostart/registry.h"
#include "autostart/services/services.h"
#include "autostart/win_compat.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr wchar_t kWindowsNeedsIt[] = L"Windows needs this service, so Corvantis leaves it as it is.";
// Lies above the low 16 bits, which hold the start type itself, so one DWORD can carry both.
constexpr std::uint32_t kDelayedBit = 0x10000;

// A template has the user-service bit without the instance bit. Type 0x50 is a template, while
// 0xD0 is an instance of one and gives false.
bool isTemplate(std::uint32_t serviceType) {
  return (serviceType & (SERVICE_USER_SERVICE | SERVICE_USERSERVICE_INSTANCE)) == SERVICE_USER_SERVICE;
}

// Saves, then changes, then stops. A service that is already disabled skips the first two steps,
// so the start type saved earlier is not overwritten with "disabled".
bool disable(ServiceManagerApi& manager, const std::wstring& name, const ServiceConfig& config, bool stopToo,
             std::wstring& message) {
  std::uint32_t earlier = 0;
  const bool hadSaved = readSavedStartType(name, earlier);
  if (config.startType != SERVICE_DISABLED) {
    // Delayed automatic start is saved as 2 | 0x10000 = 0x10002 and manual start as plain 3. The
    // delay is recorded only for automatic start, the one type it applies to.
    const std::uint32_t value = config.startType | (config.startType == SERVICE_AUTO_START && config.delayedStart
                                                        ? kDelayedBit
                                                        : 0);
    // Must come before the change: once the service is disabled, its earlier start type can no
    // longer be read from its configuration.
    if (!saveStartType(name, value)) {
      message = L"Corvantis could not save the current start type, so nothing was changed.";
      return false;
    }
    if (!setServiceStartType(manager, name, SERVICE_DISABLED, false, message)) {
      // The service was not switched off, so the record goes back to what it was: the earlier
      // value, or none at all.
      if (hadSaved) {
        saveStartType(name, earlier);
      } else {
        deleteSavedStartType(name);
      }
      return false;
    }
  }
  if (stopToo) {
    // The start type is already changed here, so a service that refuses to stop does not turn the
    // action into a failure, and its message is dropped.
    std::wstring ignored;
    stopServiceOrInstances(manager, name, isTemplate(config.serviceType), ignored);
  }
  return true;
}

// Without a saved record the preset stays, and the service becomes automatic without delay.
bool enable(ServiceManagerApi& manager, const std::wstring& name, std::wstring& message) {
  std::uint32_t saved = SERVICE_AUTO_START;
  const bool hadSaved = readSavedStartType(name, saved);
  // Only manual and automatic start are ever restored; any other saved value becomes automatic.
  // 0x10002 masked with 0xFFFF gives 2, automatic, and its upper bit asks for the delay again.
  const std::uint32_t startType = (saved & 0xFFFF) == SERVICE_DEMAND_START ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
  const bool delayed = (saved & kDelayedBit) != 0;
  bool delayRefused = false;
  if (!setServiceStartType(manager, name, startType, delayed, message, &delayRefused)) return false;
  // Dropped only after the change succeeded, so an Enable that Windows refused can be tried again
  // with the same saved value.
  if (hadSaved) deleteSavedStartType(name);
  if (delayRefused) {
    // The service is on again; only its delay is missing. Say so rather than call it a failure.
    message = L"The service starts automatically again, but without its delay: " + message;
  }
  return true;
}

// A template is not started itself; its per-user instances are. One failure does not keep the
// others from being tried, but it makes the result false, and the message is that of the last one
// to fail.
bool run(ServiceManagerApi& manager, const std::wstring& name, const ServiceConfig& config, std::wstring& message) {
  if (!isTemplate(config.serviceType)) return startServiceByName(manager, name, message);
  const std::vector<std::wstring> instances = userServiceInstances(manager, name);
  if (instances.empty()) {
    message = L"Windows starts this service for each user at sign-in.";
    return false;
  }
  bool all = true;
  for (const std::wstring& instance : instances) {
    std::wstring failure;
    if (!startServiceByName(manager, instance, failure)) {
      all = false;
      message = failure;
    }
  }
  return all;
}

// Opens the manager, reads the current configuration and checks it before any action runs. The
// actions get this fresh configuration, not what the entry held from the scan, so disable() saves
// the start type in force now.
bool performServiceAction(ServiceManagerApi& manager, const Entry& entry, Action action, std::wstring& message) {
  const DWORD opened = manager.open();
  if (opened != ERROR_SUCCESS) {
    message = serviceRefusalText(opened);
    return false;
  }
  ServiceConfig config;
  const DWORD queried = manager.queryConfig(entry.key, config, false);
  if (queried == ERROR_SERVICE_DOES_NOT_EXIST) {
    message = L"The service no longer exists.";
    return false;
  }
  if (queried != ERROR_SUCCESS) {
    message = serviceRefusalText(queried);
    return false;
  }
  // The service may have changed since the scan: what Windows needs is judged afresh.
  if (isProtectedService(entry.key) || (config.serviceType & SERVICE_PKG_SERVICE) ||
      config.startType < SERVICE_AUTO_START) {
    // Boot start (0) and system start (1) lie below SERVICE_AUTO_START (2), so drivers loaded that
    // early are refused as well. The check stands before the switch and therefore also covers Run
    // and Stop.
    message = kWindowsNeedsIt;
    return false;
  }
  switch (action) {
    case Action::Disable:
      return disable(manager, entry.key, config, true, message);
    // The two cases differ only in the stop: StartDisabled leaves a running service running.
    case Action::StartDisabled:
      return disable(manager, entry.key, config, false, message);
    case Action::Enable:
      return enable(manager, entry.key, message);
    case Action::Run:
      return run(manager, entry.key, config, message);
    case Action::Stop:
      return stopServiceOrInstances(manager, entry.key, isTemplate(config.serviceType), message);
    case Action::AutomaticStart:
    case Action::ManualStart: {
      const std::uint32_t startType = action == Action::AutomaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
      if (!setServiceStartType(manager, entry.key, startType, false, message)) return false;
      // The start type chosen here replaces the saved one. A record left behind would let a later
      // Enable bring back the older choice.
      deleteSavedStartType(entry.key);
      return true;
    }
    default:
      message = L"This action does not apply to a service.";
      return false;
  }
}

}  // namespace

// Refusals that the entry alone can settle come first, so the service manager is not opened for
// them. The message is cleared at the start, so text left from an earlier call cannot be taken for
// this one's.
bool serviceAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  if (entry.kind != Kind::Services || entry.key.empty()) {
    message = L"This is not a service.";
    return false;
  }
  if (action == Action::Delete || action == Action::Restore) {
    message = L"Services are not deleted here: set the start type to Disabled instead.";
    return false;
  }
  // Rests on the flag set at scan time; performServiceAction repeats the judgement on the live
  // configuration.
  if (entry.flags & EntryFlag::fixedState) {
    message = kWindowsNeedsIt;
    return false;
  }
  try {
    const std::unique_ptr<ServiceManagerApi> manager = openServiceManager();
    return performServiceAction(*manager, entry, action, message);
  } catch (const std::bad_alloc&) {
    message = L"Out of memory.";
    return false;
  }
}

// Makes two separate changes, and the first is not undone if the second fails. When the delay is
// refused, a caller that passes `delayRefused` gets true with the reason in `message`; one that
// passes null gets false. The flag is written only on a refusal, so the caller must set it to
// false beforehand.
bool setServiceStartType(ServiceManagerApi& manager, const std::wstring& name, std::uint32_t startType, bool delayed,
                         std::wstring& message, bool* delayRefused) {
  const DWORD changed = manager.changeStartType(name, startType);
  if (changed != ERROR_SUCCESS) {
    message = serviceRefusalText(changed);
    return false;
  }
  // The delay is also set when it is not wanted, which clears one left from before. Only a refused
  // wish for a delay is reported, not a failure to clear it.
  const bool wantDelay = startType == SERVICE_AUTO_START && delayed;
  const DWORD delay = manager.setDelayedAutoStart(name, wantDelay);
  if (delay != ERROR_SUCCESS && wantDelay) {
    message = serviceRefusalText(delay);
    if (delayRefused) {
      *delayRefused = true;
      return true;
    }
    return false;
  }
  return true;
}

bool startServiceByName(ServiceManagerApi& manager, const std::wstring& name, std::wstring& message) {
  const DWORD started = manager.start(name);
  // A service that already runs is what the caller wanted, so it counts as success.
  if (started == ERROR_SUCCESS || started == ERROR_SERVICE_ALREADY_RUNNING) return true;
  message = started == ERROR_SERVICE_DISABLED ? L"The service is disabled. Change its start type first."
                                              : serviceRefusalText(started);
  return false;
}

// Windows refuses to stop a service while others that depend on it run. They are looked up first
// so that the message can name them, and none of them is stopped on the user's behalf.
bool stopService(ServiceManagerApi& manager, const std::wstring& name, std::wstring& message) {
  std::vector<std::wstring> dependents;
  const DWORD listed = manager.runningDependents(name, dependents);
  if (listed != ERROR_SUCCESS) {
    message = serviceRefusalText(listed);
    return false;
  }
  if (!dependents.empty()) {
    message = L"Other running services need it (" + runningDependentsText(dependents) + L"). Stop them first.";
    return false;
  }
  const DWORD stopped = manager.stop(name);
  // Covers a service that was not running, or that ended between the two calls.
  if (stopped == ERROR_SUCCESS || stopped == ERROR_SERVICE_NOT_ACTIVE) return true;
  message = stopped == ERROR_INVALID_SERVICE_CONTROL || stopped == ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                ? L"The service does not accept a stop request now."
                : serviceRefusalText(stopped);
  return false;
}

// A template with no instances gives true, since nothing is left to stop; run() treats the same
// case as a failure. Otherwise all instances are tried and the message of the last failure is
// kept.
bool stopServiceOrInstances(ServiceManagerApi& manager, const std::wstring& name, bool isTemplateService,
                            std::wstring& message) {
  if (!isTemplateService) return stopService(manager, name, message);
  bool all = true;
  for (const std::wstring& instance : userServiceInstances(manager, name)) {
    std::wstring failure;
    if (!stopService(manager, instance, failure)) {
      all = false;
      message = failure;
    }
  }
  return all;
}

// A failed listing gives an empty result, which callers cannot tell from a template without
// instances.
std::vector<std::wstring> userServiceInstances(ServiceManagerApi& manager, const std::wstring& templateName) {
  std::vector<ListedService> listed;
  if (manager.listServices(listed) != ERROR_SUCCESS) return {};
  std::vector<std::wstring> instances;
  for (const ListedService& service : listed) {
    std::wstring cut;
    if ((service.serviceType & SERVICE_USER_SERVICE) && userServiceTemplateOf(service.name, cut) &&
        equalsNoCase(cut, templateName)) {
      instances.push_back(service.name);
    }
  }
  return instances;
}

std::wstring runningDependentsText(const std::vector<std::wstring>& names) {
  std::wstring text;
  // Five names are spelled out and the rest counted: seven names end in " and 2 more".
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i > 0) text += L", ";
    text += names[i];
  }
  if (names.size() > 5) text += L" and " + std::to_wstring(names.size() - 5) + L" more";
  return text;
}

std::wstring serviceRefusalText(DWORD code) {
  if (code == ERROR_ACCESS_DENIED) return L"Windows protects this service.";
  return L"Windows refused: " + scmErrorText(code);
}

}  // namespace corvantis::autostart
