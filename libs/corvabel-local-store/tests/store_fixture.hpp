#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/migrations.hpp"
#include "corvabel/local_store/store.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/migration_runner.hpp"

namespace corvabel::local_store::test {

namespace fs = std::filesystem;

// An empty folder of its own under the test temp directory.
inline fs::path fresh_dir(std::string_view name) {
  auto dir = fs::path(::testing::TempDir()) / ("corvabel_local_store_" + std::string(name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A store file with the first `count` migrations applied (all by default),
// opened with the store's connection settings but without its console lines.
inline platform::sqlite::Connection migrated_store(const fs::path& file, std::size_t count = SIZE_MAX,
                                                   const StoreOptions& options = {}) {
  auto connection = platform::sqlite::Connection::open(file.string(), store_open_options(options));
  EXPECT_TRUE(connection) << connection.error().message();
  // Durability is not under test here; without fsync the many small commits
  // of a test run take milliseconds instead of seconds.
  EXPECT_TRUE(connection->execute_batch("PRAGMA synchronous = OFF"));
  auto migrations = store_migrations();
  if (count < migrations.size()) migrations = migrations.first(count);
  auto applied = platform::sqlite::MigrationRunner(migrations).run_pending(*connection);
  EXPECT_TRUE(applied) << applied.error().message();
  return std::move(*connection);
}

// Every row of `sql`, its columns rendered as text ("NULL" for NULL) and joined
// with "|".
inline std::vector<std::string> rows(platform::sqlite::Connection& c, std::string_view sql) {
  auto statement = c.prepare(sql);
  EXPECT_TRUE(statement) << statement.error().message() << " in " << sql;
  std::vector<std::string> out;
  if (!statement) return out;
  for (;;) {
    auto more = statement->step();
    EXPECT_TRUE(more) << more.error().message();
    if (!more || !*more) break;
    std::string line;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (i > 0) line += '|';
      line += statement->column_type(i) == platform::sqlite::ValueType::null ? "NULL" : statement->column_text(i);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string one(platform::sqlite::Connection& c, std::string_view sql) {
  auto all = rows(c, sql);
  return all.size() == 1 ? all.front() : "<" + std::to_string(all.size()) + " rows>";
}

// A fresh, fully migrated store for one test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fresh_dir(std::string(info->test_suite_name()) + "_" + info->name()) / "corvabel.db";
    db_ = migrated_store(path_);
  }
  fs::path path_;
  platform::sqlite::Connection db_;
};

inline void exec(platform::sqlite::Connection& c, std::string_view sql) {
  auto r = c.execute_batch(sql);
  ASSERT_TRUE(r) << r.error().message() << " in " << sql;
}

}  // namespace corvabel::local_store::test
