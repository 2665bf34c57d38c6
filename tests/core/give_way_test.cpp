// The function a thread sets for its long work to give way: called only on that thread, and the
// one set before comes back when a scope ends.
#include "core/give_way.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvantis {
namespace {

void count(void* context) { ++*static_cast<int*>(context); }

TEST(GiveWayTest, CallsTheFunctionOfTheInnermostScopeOnItsThreadOnly) {
  int outer = 0;
  int inner = 0;
  giveWay();  // none set: nothing happens
  {
    ScopedGiveWay outerScope(&count, &outer);
    giveWay();
    {
      ScopedGiveWay innerScope(&count, &inner);
      giveWay();
      giveWay();
      std::thread other([] { giveWay(); });
      other.join();
    }
    giveWay();
  }
  giveWay();
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 2);
}

}  // namespace
}  // namespace corvantis
