// The Service Control Manager behind ServiceManagerApi.
#include "autostart/services/service_manager.h"
#include "autostart/win_compat.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Starting size of the enumeration buffer, 256 KiB. A longer list arrives over several calls,
// which continue from the resume handle in listServices.
constexpr DWORD kEnumerationBuffer = 262144;
// Bounds the enumeration, so a manager that keeps reporting more data ends in ERROR_MORE_DATA
// after 64 rounds instead of an endless loop.
constexpr int kEnumerationCalls = 64;
// Sizes reported by Windows are checked against this limit of 1 MiB before a buffer of that size
// is allocated.
constexpr DWORD kMaxConfigBytes = 1048576;
constexpr DWORD kAllServiceTypes = SERVICE_DRIVER | SERVICE_WIN32;  // 0x3b

// The last error, never 0 for a call that failed.
DWORD failure() {
  // Must run before another API call can overwrite the thread's last error. In the methods below
  // the return value is computed before the local service handle is destroyed, so closing the
  // handle cannot disturb it.
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

// A zero-filled record of QueryServiceConfig2W; empty when nothing was read.
std::vector<unsigned char> queryServiceConfig2(SC_HANDLE service, DWORD level) {
  // The first call passes no buffer and is expected to fail; it is made for the size it leaves in
  // needed. A size of 0 means there is nothing to read.
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  if (needed == 0 || needed > kMaxConfigBytes) return {};
  std::vector<unsigned char> buffer(needed + 16, 0);
  if (!QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return {};
  return buffer;
}

// Writes nothing to config until the main record has been read, so a false result leaves the
// caller's record untouched. The caller then takes the reason from failure(): for a record above
// the size limit that is still ERROR_INSUFFICIENT_BUFFER from the size probe.
bool queryServiceConfig(SC_HANDLE service, ServiceConfig& config, bool withExtras) {
  DWORD needed = 0;
  if (QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  if (needed == 0 || needed > kMaxConfigBytes) return false;
  std::vector<unsigned char> buffer(needed + 16, 0);
  auto* record = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, record, static_cast<DWORD>(buffer.size()), &needed)) return false;
  config.serviceType = record->dwServiceType;
  config.startType = record->dwStartType;
  // The record's strings are pointers into buffer, so they are copied into config before the
  // buffer goes out of scope. Null pointers become empty strings.
  config.binaryPath = record->lpBinaryPathName ? record->lpBinaryPathName : L"";
  config.displayName = record->lpDisplayName ? record->lpDisplayName : L"";
  config.account = record->lpServiceStartName ? record->lpServiceStartName : L"";
  // The delayed flag has an effect on automatic services alone, so other start types skip the
  // query. If the query fails, the flag keeps the value the caller passed in.
  if (config.startType == SERVICE_AUTO_START) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    DWORD size = 0;
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                             sizeof(delayed), &size)) {
      config.delayedStart = delayed.fDelayedAutostart != FALSE;
    }
  }
  // The extras are optional: when either query fails, its field stays as it was and the function
  // still succeeds.
  if (withExtras) {
    const auto description = queryServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION);
    if (!description.empty()) {
      const auto* text = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data());
      if (text->lpDescription) config.description = text->lpDescription;
    }
    const auto failureActions = queryServiceConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!failureActions.empty()) {
      const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failureActions.data());
      if (actions->lpCommand) config.failureCommand = trim(actions->lpCommand);
    }
  }
  return true;
}

class ScmServiceManager : public ServiceManagerApi {
 public:
  // Has to succeed before the other methods are used, because they all work through the connection
  // stored here.
  DWORD open() override {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    return manager_ ? ERROR_SUCCESS : failure();
  }

  // Fills the same buffer round after round and copies each batch out before the next call
  // overwrites it. When a later round fails, the services appended by earlier rounds stay in the
  // vector beside the error code.
  DWORD listServices(std::vector<ListedService>& services) override {
    std::vector<unsigned char> buffer(kEnumerationBuffer, 0);
    DWORD resume = 0;
    for (int call = 0; call < kEnumerationCalls; ++call) {
      DWORD needed = 0;
      DWORD count = 0;
      const BOOL done = EnumServicesStatusExW(manager_.get(), SC_ENUM_PROCESS_INFO, kAllServiceTypes,
                                              SERVICE_STATE_ALL, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              &needed, &count, &resume, nullptr);
      const DWORD error = done ? ERROR_SUCCESS : GetLastError();
      // ERROR_MORE_DATA is a partial success: the buffer holds count complete records, and resume
      // tells the next call where to go on. Other errors end the listing.
      if (!done && error != ERROR_MORE_DATA) return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
      const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) {
        if (!records[i].lpServiceName || records[i].lpServiceName[0] == L'\0') continue;
        services.push_back(ListedService{records[i].lpServiceName,
                                         records[i].lpDisplayName ? records[i].lpDisplayName : L"",
                                         records[i].ServiceStatusProcess.dwCurrentState,
                                         records[i].ServiceStatusProcess.dwServiceType});
      }
      if (done) return ERROR_SUCCESS;
      if (needed > buffer.size()) buffer.assign(needed + 4096, 0);
    }
    return ERROR_MORE_DATA;
  }

  // Asks for the query right alone, so it can also work for callers who may not change the
  // service.
  DWORD queryConfig(const std::wstring& name, ServiceConfig& config, bool withExtras) override {
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return failure();
    return queryServiceConfig(service.get(), config, withExtras) ? ERROR_SUCCESS : failure();
  }

  DWORD changeStartType(const std::wstring& name, std::uint32_t startType) override {
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
    if (!service) return failure();
    // SERVICE_NO_CHANGE and the null pointers tell Windows to keep the service type, error
    // control, path, account and the other settings. A service that is running goes on running.
    return ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)
               ? ERROR_SUCCESS
               : failure();
  }

  DWORD setDelayedAutoStart(const std::wstring& name, bool delayed) override {
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
    if (!service) return failure();
    // Windows stores this flag for any service, but it has no effect unless the start type is
    // automatic.
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info) ? ERROR_SUCCESS
                                                                                                : failure();
  }

  DWORD start(const std::wstring& name) override {
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), SERVICE_START));
    if (!service) return failure();
    // A service that already runs is reported as ERROR_SERVICE_ALREADY_RUNNING, not as 0.
    return StartServiceW(service.get(), 0, nullptr) ? ERROR_SUCCESS : failure();
  }

  // An error code comes back only when the service cannot be opened. A failed enumeration answers
  // 0 with an empty list, just as a service without active dependents does.
  DWORD runningDependents(const std::wstring& name, std::vector<std::wstring>& names) override {
    names.clear();
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), kStopAccess));
    if (!service) return failure();
    DWORD needed = 0;
    DWORD count = 0;
    // With no buffer, the call succeeds when there is nothing to list and fails with
    // ERROR_MORE_DATA when there are dependents, leaving the required size in needed.
    // SERVICE_ACTIVE also covers paused services and those with a pending state change.
    if (EnumDependentServicesW(service.get(), SERVICE_ACTIVE, nullptr, 0, &needed, &count) ||
        GetLastError() != ERROR_MORE_DATA || needed == 0) {
      return ERROR_SUCCESS;
    }
    std::vector<unsigned char> buffer(needed + 16, 0);
    auto* records = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data());
    if (!EnumDependentServicesW(service.get(), SERVICE_ACTIVE, records, static_cast<DWORD>(buffer.size()), &needed,
                                &count)) {
      return ERROR_SUCCESS;
    }
    for (DWORD i = 0; i < count; ++i) {
      const wchar_t* shown = records[i].lpDisplayName && records[i].lpDisplayName[0] ? records[i].lpDisplayName
                                                                                      : records[i].lpServiceName;
      names.push_back(shown ? shown : L"");
    }
    return ERROR_SUCCESS;
  }

  DWORD stop(const std::wstring& name) override {
    ServiceHandle service(OpenServiceW(manager_.get(), name.c_str(), kStopAccess));
    if (!service) return failure();
    SERVICE_STATUS status{};
    // Windows refuses the stop with ERROR_DEPENDENT_SERVICES_RUNNING while dependents are active,
    // which is why their names can be asked for first. Success means that the control was
    // delivered; the service may still be stopping.
    return ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS : failure();
  }

 private:
  // Shared by runningDependents and stop, so a caller without the stop right is already turned
  // away when asking for the dependents.
  static constexpr DWORD kStopAccess = SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_STOP;
  ServiceHandle manager_;
};

}  // namespace

std::unique_ptr<ServiceManagerApi> scmServiceManager() { return std::make_unique<ScmServiceManager>(); }

PlacesInForce<ServicePlaces>& servicePlacesSlot() {
  // A function-local static is built on first use, so code that runs during static initialisation
  // can reach the slot too.
  static PlacesInForce<ServicePlaces> slot;
  return slot;
}

std::shared_ptr<const ServicePlaces> servicePlaces() { return servicePlacesSlot().get(); }

std::unique_ptr<ServiceManagerApi> openServiceManager() {
  // The shared pointer keeps these places alive while their factory runs, even if another set is
  // put in force meanwhile.
  const auto places = servicePlaces();
  return places->manager ? places->manager() : scmServiceManager();
}

}  // namespace corvantis::autostart
