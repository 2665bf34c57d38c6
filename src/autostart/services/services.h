// The services kind (kind 2): services and drivers that start by themselves, and the services this
// program disabled, whose previous start types it keeps in the registry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/services/service_manager.h"

namespace corvantis::autostart {

ScanResult scanServices();
WatchList servicesWatchList();
// Disable, Enable, Run, Stop and the three start types of one service.
bool serviceAction(const Entry& entry, Action action, std::wstring& message);

// How a service's configuration was obtained.
enum class ServiceConfigSource { fromManager = 0, fromRegistry = 1, gone = 2, unreadable = 3 };

ServiceConfigSource readServiceConfig(ServiceManagerApi& manager, const std::wstring& name, ServiceConfig& config);
// From the service's own registry key; `notFound` when the key does not exist.
bool readServiceConfigFromRegistry(const std::wstring& name, ServiceConfig& config, bool& notFound);
// A REG_SZ or REG_EXPAND_SZ value below HKEY_LOCAL_MACHINE, not expanded; empty when unread.
std::wstring readMachineText(const std::wstring& subkey, const std::wstring& valueName);
// "Svc_1a2b" names an instance of the per-user template "Svc".
bool userServiceTemplateOf(const std::wstring& name, std::wstring& templateName);
bool isServiceRunning(std::uint32_t currentState);

Entry buildServiceEntry(const std::wstring& name, const std::wstring& listedDisplayName, const ServiceConfig& config,
                        std::uint32_t currentState, bool disabledByProgram);
Entry unreadableServiceEntry(const std::wstring& name, const std::wstring& listedDisplayName,
                             std::uint32_t currentState, std::uint32_t serviceType);
bool isProtectedService(const std::wstring& name);
std::wstring shortDescription(const std::wstring& description);
std::wstring svchostGroup(const std::wstring& arguments);
std::wstring serviceDllOf(const std::wstring& name);

// Start types this program saved before it disabled a service: the old start type (2 or 3), plus
// 0x10000 when the automatic start was delayed.
bool saveStartType(const std::wstring& name, std::uint32_t value);
bool readSavedStartType(const std::wstring& name, std::uint32_t& value);
void deleteSavedStartType(const std::wstring& name);
// Lower-cased service name -> saved value, from a key opened with KEY_QUERY_VALUE.
std::map<std::wstring, std::uint32_t> readSavedStartTypes(HKEY key);

// The action steps.
bool setServiceStartType(ServiceManagerApi& manager, const std::wstring& name, std::uint32_t startType, bool delayed,
                         std::wstring& message, bool* delayRefused = nullptr);
bool startServiceByName(ServiceManagerApi& manager, const std::wstring& name, std::wstring& message);
bool stopService(ServiceManagerApi& manager, const std::wstring& name, std::wstring& message);
bool stopServiceOrInstances(ServiceManagerApi& manager, const std::wstring& name, bool isTemplate,
                            std::wstring& message);
std::vector<std::wstring> userServiceInstances(ServiceManagerApi& manager, const std::wstring& templateName);
// Up to five names joined with ", ", then " and <n> more".
std::wstring runningDependentsText(const std::vector<std::wstring>& names);
std::wstring serviceRefusalText(DWORD code);

}  // namespace corvantis::autostart
