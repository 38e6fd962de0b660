/*
 * Checks the life of an id in the registry: inserted as prepared, then either discarded or
 * activated, and after activation held as active until it is finished. An id is in one of the two
 * maps at a time, and the number of prepared entries is capped. The registry is used with a string
 * as the prepared run and an int as the active value, so no real run is needed.
 */
#include "corvabel_lib/commands/wexl_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using corvabel_lib::commands::wexl::kConfirmationRequired;
using corvabel_lib::commands::wexl::kPreparationConflict;
using corvabel_lib::commands::wexl::kPreparationMissing;
using TestRegistry = corvabel_lib::commands::wexl::Registry<std::string, int>;

TEST(WexlRegistry, KeepsOnlyTheNewestPreparations) {
  TestRegistry registry;
  // `<=` inserts one more than the limit, which pushes out id0.
  for (std::size_t i = 0; i <= TestRegistry::kMaxPrepared; ++i) {
    ASSERT_TRUE(registry.insert("id" + std::to_string(i), "run").has_value());
  }
  EXPECT_EQ(registry.prepared_count(), TestRegistry::kMaxPrepared);
  // The oldest answers as if it had been discarded; the newest still runs.
  EXPECT_EQ(registry.activate("id0", 1, [](const std::string&) { return true; }).error(), kPreparationMissing);
  // Names the last id inserted when the limit is 256; a new limit needs a new id here.
  EXPECT_TRUE(registry.activate("id256", 1, [](const std::string&) { return true; }).has_value());
}

TEST(WexlRegistry, ActivationChecksAndOneIdInOneMap) {
  TestRegistry registry;
  ASSERT_TRUE(registry.insert("a", "run").has_value());
  EXPECT_EQ(registry.insert("a", "again").error(), kPreparationConflict);
  EXPECT_EQ(registry.activate("a", 1, [](const std::string&) { return false; }).error(), kConfirmationRequired);
  EXPECT_NE(registry.prepared("a"), nullptr);  // still there after a refused check
  // Activation hands back the prepared run and moves the id to the active map.
  EXPECT_EQ(*registry.activate("a", 7, [](const std::string&) { return true; }), "run");
  EXPECT_EQ(registry.prepared("a"), nullptr);
  ASSERT_NE(registry.active("a"), nullptr);
  // An active id blocks an insert just as a prepared one does, and it cannot be activated twice.
  EXPECT_EQ(registry.insert("a", "x").error(), kPreparationConflict);
  EXPECT_EQ(registry.activate("a", 1, [](const std::string&) { return true; }).error(), kPreparationMissing);
  registry.finish("a");
  EXPECT_EQ(registry.active("a"), nullptr);
  ASSERT_TRUE(registry.insert("b", "run").has_value());
  EXPECT_TRUE(registry.discard("b"));
  // The first discard removed it, so the second finds nothing and returns false.
  EXPECT_FALSE(registry.discard("b"));
}

}  // namespace
