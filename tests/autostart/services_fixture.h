// The places of the services tests: an in-memory service manager, and scratch registry keys that
// stand in for the services' own keys and for the saved start types.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "autostart/services/services.h"
#include "fake_service_manager.h"
#include "support/registry_fixtures.h"

namespace corvantis::autostart::test {

class FakeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeServiceManagerState>();
    ServicePlaces places;
    places.manager = [state = state_] { return std::make_unique<FakeServiceManager>(state); };
    places.servicesKey = scratch_.path() + L"\\Services";
    places.savedStartTypesKey = scratch_.path() + L"\\DisabledServices";
    scope_ = std::make_unique<ScopedServicePlaces>(std::move(places));
  }
  void TearDown() override { scope_.reset(); }

  std::wstring serviceKey(const std::wstring& name) const { return scratch_.path() + L"\\Services\\" + name; }
  std::wstring savedKey() const { return scratch_.path() + L"\\DisabledServices"; }

  corvantis::test::ScratchMachineKey scratch_{L"services"};
  std::shared_ptr<FakeServiceManagerState> state_;
  std::unique_ptr<ScopedServicePlaces> scope_;
};

}  // namespace corvantis::autostart::test
