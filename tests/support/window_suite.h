// Test support: a suite of window tests that share one real main window (a window costs seconds
// under Wine), made before the suite's first test and destroyed after its last.
#pragma once

#include <gtest/gtest.h>

#include "support/view_harness.h"

namespace corvantis::test {

class WindowSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness = new ViewHarness(); }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  static FakeEngine& engine() { return harness->engine; }
  static View::Impl& impl() { return harness->impl(); }
  // One per suite: each test executable defines its own.
  static inline ViewHarness* harness = nullptr;
};

}  // namespace corvantis::test
