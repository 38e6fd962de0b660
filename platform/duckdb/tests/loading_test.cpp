#include <gtest/gtest.h>
#include <link.h>

#include <string_view>

#include "platform/duckdb/database.hpp"

namespace {

// Whether the process has DuckDB's library mapped, by the loaded objects'
// names.
bool duckdb_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("/libduckdb.so") || name == "libduckdb.so") *static_cast<bool*>(out) = true;
        return 0;
      },
      &found);
  return found;
}

// A program that links the wrapper maps DuckDB only once it opens a
// database (its own binary: no other test here opens one first).
TEST(DuckDbLoading, TheLibraryComesWithTheFirstDatabase) {
  ASSERT_FALSE(duckdb_mapped());
  auto db = platform::duckdb::Database::open_in_memory(platform::duckdb::AccessPolicy{});
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(duckdb_mapped());
  auto con = db->connect();
  ASSERT_TRUE(con.has_value()) << con.error().message;
  EXPECT_TRUE(con->execute("SELECT 1;").has_value());
}

}  // namespace
