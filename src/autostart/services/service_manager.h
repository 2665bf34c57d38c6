// The Service Control Manager as the services kind needs it: a narrow interface whose real form
// calls the manager and hands back plain records and Windows error codes, so that the scan and the
// actions decide from data alone. Tests install another implementation for what the platform's
// manager cannot show (delayed start, failure actions, dependent services, per-user services).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autostart/places_in_force.h"

namespace corvantis::autostart {

// One service as the enumeration reports it.
struct ListedService {
  std::wstring name;
  std::wstring displayName;
  std::uint32_t currentState = 0;  // SERVICE_STATUS_PROCESS current state
  std::uint32_t serviceType = 0;
};

struct ServiceConfig {
  std::uint32_t serviceType = 0;
  std::uint32_t startType = 0;  // 0 boot, 1 system, 2 automatic, 3 manual, 4 disabled
  bool delayedStart = false;
  std::wstring binaryPath;
  std::wstring displayName;
  std::wstring account;
  std::wstring description;     // only with extras
  std::wstring failureCommand;  // only with extras, trimmed
};

// Every call answers 0 or Windows' error code.
class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;

  // Connects to the local manager with the right to enumerate.
  virtual DWORD open() = 0;
  // Appends every service and driver, in enumeration order.
  virtual DWORD listServices(std::vector<ListedService>& services) = 0;
  // The configuration, with the description and the failure command when asked.
  virtual DWORD queryConfig(const std::wstring& name, ServiceConfig& config, bool withExtras) = 0;
  // Sets the start type and nothing else.
  virtual DWORD changeStartType(const std::wstring& name, std::uint32_t startType) = 0;
  virtual DWORD setDelayedAutoStart(const std::wstring& name, bool delayed) = 0;
  // Starts without arguments and without waiting.
  virtual DWORD start(const std::wstring& name) = 0;
  // The display names (or names) of the running services that depend on this one.
  virtual DWORD runningDependents(const std::wstring& name, std::vector<std::wstring>& names) = 0;
  // Sends the stop control without waiting.
  virtual DWORD stop(const std::wstring& name) = 0;
};

// The local Service Control Manager.
std::unique_ptr<ServiceManagerApi> scmServiceManager();

// Where the kind finds the manager, the services' registry keys and its saved start types.
struct ServicePlaces {
  std::function<std::unique_ptr<ServiceManagerApi>()> manager;  // empty: scmServiceManager
  std::wstring servicesKey = L"SYSTEM\\CurrentControlSet\\Services";      // below HKEY_LOCAL_MACHINE
  std::wstring savedStartTypesKey = L"SOFTWARE\\Corvantis\\DisabledServices";  // below HKEY_LOCAL_MACHINE
};

PlacesInForce<ServicePlaces>& servicePlacesSlot();
std::shared_ptr<const ServicePlaces> servicePlaces();
// A manager of the places in force; not yet opened.
std::unique_ptr<ServiceManagerApi> openServiceManager();

class ScopedServicePlaces : public ScopedPlaces<ServicePlaces> {
 public:
  explicit ScopedServicePlaces(ServicePlaces places) : ScopedPlaces(servicePlacesSlot(), std::move(places)) {}
};

}  // namespace corvantis::autostart
