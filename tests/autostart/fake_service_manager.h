// An in-memory Service Control Manager for the services tests: services with their configuration,
// state and running dependents, and errors a test forces on single calls. It stands in for what
// Wine's manager cannot do (delayed start, failure actions, dependents, per-user services).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autostart/services/service_manager.h"
#include "core/text.h"

namespace corvantis::autostart::test {

// Backs the services tests with a plain state object and an API implementation that works on it. A
// test fills the state, hands it to the fake through a shared pointer, and afterwards reads back
// the changed services and the call log. Calls that name a service go through one shared lookup,
// which logs the call, applies a forced result and only then searches for the service. Opening the
// manager and listing services bypass that lookup, so they are not logged and take their errors
// from two fields of their own.
struct FakeServiceManagerState {
  struct Service {
    ListedService listed;
    ServiceConfig config;
    bool configReadable = true;  // false: the manager refuses to describe it (access denied)
    bool enumerated = true;      // false: the enumeration leaves it out, yet it can be opened
    std::vector<std::wstring> runningDependents;
  };

  DWORD openResult = ERROR_SUCCESS;
  DWORD listResult = ERROR_SUCCESS;
  std::vector<Service> services;                  // in enumeration order; a name may repeat
  // The call part must match exactly and the name part must already be lower-case, as in
  // "start|spooler". An entry holding ERROR_SUCCESS acts like no entry.
  std::map<std::wstring, DWORD> forcedResults;    // "<call>|<lower-cased name>"
  std::vector<std::wstring> calls;                // "<call> <name>"

  // The returned reference is for adjusting the new service at once, for example its dependents.
  // The next add() may reallocate the vector and leave the reference dangling.
  Service& add(const std::wstring& name, std::uint32_t type, std::uint32_t startType, std::uint32_t state,
               const std::wstring& binaryPath = L"C:\\Tools\\svc.exe") {
    Service service;
    service.listed = ListedService{name, name + L" display", state, type};
    service.config.serviceType = type;
    service.config.startType = startType;
    service.config.binaryPath = binaryPath;
    services.push_back(service);
    return services.back();
  }
  // Returns the first match, ignoring case. When a name repeats, the later entries show up in the
  // enumeration but the calls by name do not reach them.
  Service* find(const std::wstring& name) {
    for (Service& service : services) {
      if (equalsNoCase(service.listed.name, name)) return &service;
    }
    return nullptr;
  }
  DWORD forced(const std::wstring& call, const std::wstring& name) const {
    const auto found = forcedResults.find(call + L"|" + toLower(name));
    return found == forcedResults.end() ? ERROR_SUCCESS : found->second;
  }
};

class FakeServiceManager : public ServiceManagerApi {
 public:
  explicit FakeServiceManager(std::shared_ptr<FakeServiceManagerState> state) : state_(std::move(state)) {}

  DWORD open() override { return state_->openResult; }

  // Appends to the caller's vector without clearing it. A forced list error returns before
  // anything is added.
  DWORD listServices(std::vector<ListedService>& services) override {
    if (state_->listResult != ERROR_SUCCESS) return state_->listResult;
    for (const auto& service : state_->services) {
      if (service.enumerated) services.push_back(service.listed);
    }
    return ERROR_SUCCESS;
  }

  // The two variants have separate call names, so a test can make "queryExtras" fail while "query"
  // for the same service still succeeds.
  DWORD queryConfig(const std::wstring& name, ServiceConfig& config, bool withExtras) override {
    Service* service = nullptr;
    const DWORD result = lookup(withExtras ? L"queryExtras" : L"query", name, service);
    if (result != ERROR_SUCCESS) return result;
    if (!service->configReadable) return ERROR_ACCESS_DENIED;
    config = service->config;
    // The whole configuration is copied first, so a plain query must blank these two fields again.
    // The others, such as delayedStart, stay filled in.
    if (!withExtras) {
      config.description.clear();
      config.failureCommand.clear();
    }
    return ERROR_SUCCESS;
  }

  DWORD changeStartType(const std::wstring& name, std::uint32_t startType) override {
    Service* service = nullptr;
    const DWORD result = lookup(L"startType", name, service);
    if (result == ERROR_SUCCESS) service->config.startType = startType;
    return result;
  }

  DWORD setDelayedAutoStart(const std::wstring& name, bool delayed) override {
    Service* service = nullptr;
    const DWORD result = lookup(delayed ? L"delay" : L"noDelay", name, service);
    if (result == ERROR_SUCCESS) service->config.delayedStart = delayed;
    return result;
  }

  DWORD start(const std::wstring& name) override {
    Service* service = nullptr;
    DWORD result = lookup(L"start", name, service);
    if (result != ERROR_SUCCESS) return result;
    // This check precedes the running check, so a service that is disabled but still running
    // reports ERROR_SERVICE_DISABLED.
    if (service->config.startType == 4) return ERROR_SERVICE_DISABLED;
    if (service->listed.currentState == SERVICE_RUNNING) return ERROR_SERVICE_ALREADY_RUNNING;
    service->listed.currentState = SERVICE_RUNNING;
    return ERROR_SUCCESS;
  }

  DWORD runningDependents(const std::wstring& name, std::vector<std::wstring>& names) override {
    Service* service = nullptr;
    const DWORD result = lookup(L"dependents", name, service);
    if (result == ERROR_SUCCESS) names = service->runningDependents;
    return result;
  }

  // The dependents list plays no part here. A test that wants the stop refused because of
  // dependents forces a result for "stop|<name>".
  DWORD stop(const std::wstring& name) override {
    Service* service = nullptr;
    const DWORD result = lookup(L"stop", name, service);
    if (result != ERROR_SUCCESS) return result;
    if (service->listed.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    service->listed.currentState = SERVICE_STOPPED;
    return ERROR_SUCCESS;
  }

 private:
  using Service = FakeServiceManagerState::Service;

  // Sets the service pointer only when no result is forced, so callers must check the result
  // before using it. Logging comes first, which puts forced failures and unknown names in the call
  // log too.
  DWORD lookup(const std::wstring& call, const std::wstring& name, Service*& service) {
    state_->calls.push_back(call + L" " + name);
    const DWORD forced = state_->forced(call, name);
    if (forced != ERROR_SUCCESS) return forced;
    service = state_->find(name);
    return service ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
  }

  std::shared_ptr<FakeServiceManagerState> state_;
};

}  // namespace corvantis::autostart::test
