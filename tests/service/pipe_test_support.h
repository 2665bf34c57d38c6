// What the pipe tests share: a pipe name of the running test alone, and a short wait for a
// condition that another thread makes true.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace corvantis::pipe::testing_support {

// Never the real service's name: the suite, the test and the process id.
inline std::wstring testPipeName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  return L"\\\\.\\pipe\\Corvantis.Test." + std::wstring(name.begin(), name.end()) + L"." +
         std::to_wstring(GetCurrentProcessId());
}

// True once the condition holds; false when it still does not after the time given.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvantis::pipe::testing_support
