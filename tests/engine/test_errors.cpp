/*
 * raise_error normally throws a BasicError, but while a DeferredErrors object is alive it stores
 * the number and returns.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

TEST(Errors, RaiseThrowsAndDeferralStores) {
  try {
    raise_error(41);
    FAIL() << "raise_error returned";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 41);
  }
  try {
    raise_error(0);
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, kErrZero);
  }
  {
    DeferredErrors d;
    EXPECT_EQ(d.stored(), DeferredErrors::kNone);
    raise_error(-1);  // must not throw, must not read as "no error"
    EXPECT_EQ(d.stored(), -1);
    // The latest error wins: 33 replaces the stored -1.
    raise_error(33);
    EXPECT_EQ(d.stored(), 33);
  }
  EXPECT_EQ(g_deferred_error, 0);
}
