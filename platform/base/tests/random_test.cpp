/*
 * Checks the shape and distinctness of 200 generated ids, then the strings is_uuid must refuse.
 */
#include "platform/base/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace platform::base {
namespace {

TEST(Uuid, VersionFourLayoutAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // Index 14 follows 8 + 1 + 4 + 1 characters and holds the version; index 19 holds the variant,
    // whose top bits 10 give 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // is_uuid also accepts capitals, so lower case needs its own check.
    EXPECT_EQ(id, [&] {
      std::string lower = id;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, IsUuidRefusesOtherShapes) {
  EXPECT_TRUE(is_uuid("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  for (const char* text : {"", "1b4e28ba2fa141d2883f0016d3cca427", "1b4e28ba-2fa1-41d2-883f-0016d3cca42",
                           "1b4e28ba-2fa1-41d2-883f-0016d3cca42g", "../../../../../../../../etc/passwd00"}) {
    EXPECT_FALSE(is_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace platform::base
