/*
 * Checks that join_checked appends plain components to a root and refuses a part that is empty, a
 * dot name, or holds a slash or NUL.
 */
#include "platform/base/path.hpp"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

TEST(JoinChecked, JoinsSingleComponents) {
  EXPECT_EQ(join_checked("/data", {"sql-results", "3f2a.arrow"}).value(), "/data/sql-results/3f2a.arrow");
  // Dots matter when they are the whole component, so these names pass.
  EXPECT_EQ(join_checked("/data", {"..x", "a..b", " "}).value(), "/data/..x/a..b/ ");
  EXPECT_EQ(join_checked("/data", {}).value(), "/data");
}

TEST(JoinChecked, RefusesPartsThatCouldEscapeOrMislead) {
  const std::string_view with_nul("a\0b", 3);
  for (const std::string_view part :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("/etc"),
        std::string_view("a/../../b"), std::string_view("a/b"), std::string_view("a/"), with_nul}) {
    // A good part comes first, so checking the first part alone would not be enough.
    const auto joined = join_checked("/data", {"ok", part});
    EXPECT_FALSE(joined.has_value()) << part;
    if (!joined) {
      EXPECT_EQ(joined.error().code, ErrorCode::invalid_input);
    }
  }
}

}  // namespace
}  // namespace platform::base
