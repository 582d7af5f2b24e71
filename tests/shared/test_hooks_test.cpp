// The environment hooks through which tests move the programs' limits: a
// lowering hook only lowers, a raising hook only raises, and anything but
// a whole number leaves the limit as it is.
#include "shared/test_hooks.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

constexpr const char* kVariable = "TOVI_TEST_HOOK_UNDER_TEST_MS";

TEST(TestHooks, EachHookMovesItsLimitOneWayOnly) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds lowered;
    std::chrono::milliseconds raised;
    size_t bytes;
  };
  const Case cases[] = {
      {nullptr, 3000ms, 3000ms, 3000},
      {"100", 100ms, 3000ms, 100},
      {"60000", 3000ms, 60000ms, 3000},
      {"3000", 3000ms, 3000ms, 3000},
      {"0", 0ms, 3000ms, 0},
      {"", 3000ms, 3000ms, 3000},
      {"12x", 3000ms, 3000ms, 3000},
      {"-5", 3000ms, 3000ms, 3000},
      {" 50", 3000ms, 3000ms, 3000},
      {"99999999999999999999", 3000ms, 3000ms, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env(kVariable, c.value);
    EXPECT_EQ(limit_lowered_by(kVariable, 3000ms), c.lowered);
    EXPECT_EQ(limit_raised_by(kVariable, 3000ms), c.raised);
    EXPECT_EQ(size_lowered_by(kVariable, 3000), c.bytes);
  }
}

}  // namespace
}  // namespace tovi
