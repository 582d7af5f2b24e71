/*
 * Checks which Windows paths lose their extended-length prefix: a drive path with a separator
 * after the colon and a UNC path, whether written UNC or unc, while volume names, a bare drive and
 * ordinary paths come back unchanged.
 */
#include <gtest/gtest.h>

#include "shared/paths.h"

namespace tovi {
namespace {

TEST(StripVerbatimPrefixTest, DropsOnlyTheExtendedLengthPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\D:\Photos\a.png)", R"(D:\Photos\a.png)"},
      {R"(\\?\UNC\srv\share\a.png)", R"(\\srv\share\a.png)"},
      {R"(\\?\unc\srv\share)", R"(\\srv\share)"},
      {R"(\\?\Volume{1}\a.png)", R"(\\?\Volume{1}\a.png)"},
      {R"(\\?\D:)", R"(\\?\D:)"},
      {R"(\\srv\share)", R"(\\srv\share)"},
      {"/home/u/lib/recoverable-files/1/2/a.png", "/home/u/lib/recoverable-files/1/2/a.png"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovi
