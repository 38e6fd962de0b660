#pragma once

// The statements the export and import job repositories share. Their tables
// differ in columns but are read and written the same way: by `job_id`, by
// table for the jobs not yet acknowledged, all of them newest first, and an
// upsert keyed on `job_id` that reads the stored record back.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "query.hpp"
#include "upsert_builder.hpp"

namespace corvabel::local_store::detail {

template <typename Job>
class JobQueries {
 public:
  using Decode = Job (*)(RowReader&);

  // `table` and `columns` are the repository's own constants; `decode` reads
  // one row selected with `columns`, in their order.
  JobQueries(platform::sqlite::Connection& connection, std::string_view table, std::string_view columns, Decode decode)
      : connection_(connection), table_(table), columns_(columns), decode_(decode) {}

  std::expected<std::optional<Job>, Error> get_by_job_id(std::string_view job_id) const {
    auto statement = connection_.prepare(select("WHERE job_id = ? LIMIT 1"));
    if (!statement) return std::unexpected(statement.error());
    statement->bind_text(1, job_id);
    return first(*statement, decode_);
  }

  std::expected<std::vector<Job>, Error> unacknowledged_for_table(std::string_view table_arn) const {
    auto statement =
        connection_.prepare(select("WHERE table_arn = ? AND acknowledged_at IS NULL ORDER BY created_at DESC"));
    if (!statement) return std::unexpected(statement.error());
    statement->bind_text(1, table_arn);
    return collect(*statement, decode_);
  }

  std::expected<std::vector<Job>, Error> list() const {
    auto statement = connection_.prepare(select("ORDER BY created_at DESC"));
    if (!statement) return std::unexpected(statement.error());
    return collect(*statement, decode_);
  }

  // Writes `values` (which hold the job's `job_id`) and reads the record back.
  std::expected<Job, Error> upsert(const UpsertBuilder& values, std::string_view job_id) const {
    auto statement = connection_.prepare(values.sql(table_, "job_id"));
    if (!statement) return std::unexpected(statement.error());
    values.bind(*statement);
    if (auto done = statement->execute(); !done) return std::unexpected(done.error());

    auto stored = get_by_job_id(job_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(Error::not_found());
    return std::move(**stored);
  }

 private:
  std::string select(std::string_view rest) const {
    return "SELECT " + std::string(columns_) + " FROM " + std::string(table_) + " " + std::string(rest);
  }

  platform::sqlite::Connection& connection_;
  std::string_view table_;
  std::string_view columns_;
  Decode decode_;
};

}  // namespace corvabel::local_store::detail
