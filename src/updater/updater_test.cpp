/*
 * Checks compare_versions against a table of version pairs, without network or files.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

namespace tavrin::updater {
namespace {

TEST(Versions, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : {
           Case{"0.5.16", "0.5.16", 0},
           Case{"0.5.17", "0.5.16", 1},
           Case{"0.10.0", "0.9.99", 1},
           Case{"1.0.0", "0.99.99", 1},
           Case{"1.0.0-rc.1", "1.0.0", -1},
           Case{"1.0.0-alpha", "1.0.0-alpha.1", -1},
           Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
           Case{"1.0.0-beta.2", "1.0.0-beta.11", -1},
           Case{"1.0.0-rc.1", "1.0.0-beta.11", 1},
           Case{"1.0.0+build.5", "1.0.0", 0},
       }) {
    // Each pair is also compared the other way round with the sign negated, so a rule that handles
    // only one side's case, such as the shorter pre-release, would show up.
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // A version without a patch number isn't comparable, even when the other side is valid.
  EXPECT_FALSE(compare_versions("1.2", "1.2.0"));
}

}  // namespace
}  // namespace tavrin::updater
