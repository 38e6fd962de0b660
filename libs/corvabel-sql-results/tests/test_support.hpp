// Small fixtures for the result store tests: a private temporary folder and
// batches whose rows carry their own index.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace corvabel::sql_results::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sql-results-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline platform::arrow::SchemaPtr rows_schema() {
  using platform::arrow::Field;
  using platform::arrow::TypeId;
  return std::make_shared<platform::arrow::Schema>(platform::arrow::Schema{
      {Field{"n", TypeId::Int64, true, {{"dsql.type", "int8"}}}, Field{"label", TypeId::Utf8, true, {}}}, {}});
}

// Rows first .. first + count - 1: n = the row index, label "r{n}" (null every 7th).
inline platform::arrow::RecordBatch rows(std::int64_t first, std::int64_t count) {
  platform::arrow::ArrayBuilder n(platform::arrow::TypeId::Int64);
  platform::arrow::ArrayBuilder label(platform::arrow::TypeId::Utf8);
  for (std::int64_t i = first; i < first + count; ++i) {
    n.append_int(i);
    if (i % 7 == 6) {
      label.append_null();
    } else {
      label.append_bytes("r" + std::to_string(i));
    }
  }
  return *platform::arrow::RecordBatch::make(rows_schema(), {n.finish(), label.finish()}, count);
}

}  // namespace corvabel::sql_results::testing
