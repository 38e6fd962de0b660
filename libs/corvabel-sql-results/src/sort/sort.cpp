#include "corvabel/sql_results/sort/sort.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "corvabel/sql_results/annotations.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "corvabel/sql_results/writer/result_writer.hpp"
#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/base/log.hpp"
#include "platform/duckdb/appender.hpp"
#include "platform/duckdb/database.hpp"
#include "platform/duckdb/prepared_statement.hpp"

namespace corvabel::sql_results::sort {

namespace pa = platform::arrow;
namespace fs = std::filesystem;

namespace sort_detail {

constexpr std::string_view kLogTarget = "corvabel_sql_results::sort";

// Text of the first field the local sort cannot read, with its index.
std::optional<std::pair<std::size_t, std::string>> first_unreadable(const pa::Schema& schema) {
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto type = schema.fields[i].type;
    if (!duckdb_type_name(type)) {
      return std::pair{i, fmt::format("column {} has type {}, which local sort cannot read", i + 1, type.name())};
    }
  }
  return std::nullopt;
}

SqlResultError duckdb_error(const platform::duckdb::Error& e) {
  return SqlResultError{SqlResultError::Kind::DuckDb, {}, e.message, {}, 0};
}

// Rows [start, start + rows) of one source column into a column of the
// chunk, as DuckDB's type for the column.
void fill_column(platform::duckdb::AppendChunk& chunk, std::size_t column, const pa::Array& a, std::int64_t start,
                 std::size_t rows) {
  const auto id = a.type().id();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int64_t row = start + static_cast<std::int64_t>(r);
    if (a.is_null(row)) {
      chunk.set_null(column, r);
      continue;
    }
    switch (id) {
      case pa::TypeId::Boolean:
        chunk.set_bool(column, r, a.bool_value(row));
        break;
      case pa::TypeId::Int16:
        chunk.set_int16(column, r, static_cast<std::int16_t>(a.int_value(row)));
        break;
      case pa::TypeId::Int32:
        chunk.set_int32(column, r, static_cast<std::int32_t>(a.int_value(row)));
        break;
      case pa::TypeId::Int64:
        chunk.set_int64(column, r, a.int_value(row));
        break;
      case pa::TypeId::Float32:
        chunk.set_float(column, r, static_cast<float>(a.float_value(row)));
        break;
      case pa::TypeId::Float64:
        chunk.set_double(column, r, a.float_value(row));
        break;
      case pa::TypeId::Binary:
      case pa::TypeId::Utf8:
        chunk.set_bytes(column, r, a.bytes_value(row));
        break;
    }
  }
}

// One returned column into our own array of the field's type.
pa::Array column_from_chunk(const platform::duckdb::DataChunk& chunk, std::size_t column, pa::DataType type) {
  const auto rows = chunk.size();
  pa::ArrayBuilder b(type, rows, type.is_variable_width() ? rows * 16 : 0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!chunk.is_valid(column, r)) {
      b.append_null();
      continue;
    }
    switch (type.id()) {
      case pa::TypeId::Boolean:
        b.append_bool(chunk.bool_at(column, r));
        break;
      case pa::TypeId::Int16:
        b.append_int(chunk.int_at(column, r, 2));
        break;
      case pa::TypeId::Int32:
        b.append_int(chunk.int_at(column, r, 4));
        break;
      case pa::TypeId::Int64:
        b.append_int(chunk.int_at(column, r, 8));
        break;
      case pa::TypeId::Float32:
        b.append_float(chunk.float_at(column, r, 4));
        break;
      case pa::TypeId::Float64:
        b.append_float(chunk.float_at(column, r, 8));
        break;
      case pa::TypeId::Binary:
      case pa::TypeId::Utf8:
        b.append_bytes(chunk.bytes_at(column, r));
        break;
    }
  }
  return b.finish();
}

std::string text_key(KeyKind kind, std::string_view text) {
  return kind == KeyKind::NumericText ? numeric_key(text) : date_time_key(kind, text);
}

// The sort proper, once ".sort" exists. The SQL is built from column indexes
// and DuckDB type names only: no name or value of the result enters it.
std::expected<void, SqlResultError> sort_in_duckdb(const fs::path& scratch, const store::Snapshot& snapshot,
                                                   const SortPlan& plan, writer::ResultWriter& writer) {
  // An in-memory database: the rows are sorted once and dropped, so a
  // database file would only add its write-ahead log, compression and
  // checkpoint. Past the memory limit DuckDB spills below the scratch folder.
  platform::duckdb::AccessPolicy policy;
  policy.temp_directory = scratch / "spill";
  auto db = platform::duckdb::Database::open_in_memory(policy, "1GB");
  if (!db) return std::unexpected(duckdb_error(db.error()));
  auto con = db->connect();
  if (!con) return std::unexpected(duckdb_error(con.error()));

  // The columns ordered by a key derived from their text, each once.
  std::map<std::uint64_t, KeyKind> key_columns;
  for (const auto& [key, kind] : plan.keys) {
    if (kind != KeyKind::Direct) key_columns.emplace(key.column_index, kind);
  }
  std::string columns = "ord BIGINT";
  for (const auto& [i, kind] : key_columns) columns += fmt::format(", k{} BLOB", i);
  for (std::size_t i = 0; i < plan.column_types.size(); ++i)
    columns += fmt::format(", c{} {}", i, plan.column_types[i]);
  if (auto r = con->execute(fmt::format("CREATE TABLE t ({});", columns)); !r) {
    return std::unexpected(duckdb_error(r.error()));
  }

  {
    auto app = con->appender("t");
    if (!app) return std::unexpected(duckdb_error(app.error()));
    auto file = snapshot.open_file();
    if (!file) return std::unexpected(file.error());
    pa::FdInputFile input(file->fd());
    auto reader = pa::ipc::FileReader::open(input);
    if (!reader) return std::unexpected(SqlResultError::arrow(reader.error().message));
    auto chunk = app->chunk();
    if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
    const auto capacity = static_cast<std::int64_t>(platform::duckdb::AppendChunk::capacity());
    std::int64_t ord = 0;
    for (std::size_t b = 0; b < reader->num_batches(); ++b) {
      auto batch = reader->read_batch(b);
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      if (batch->num_columns() != plan.column_types.size()) {
        return std::unexpected(SqlResultError::arrow("record batch does not match the result schema"));
      }
      // A chunk of rows at a time, column by column.
      for (std::int64_t start = 0; start < batch->num_rows(); start += capacity) {
        const auto rows = static_cast<std::size_t>(std::min(capacity, batch->num_rows() - start));
        for (std::size_t r = 0; r < rows; ++r) chunk->set_int64(0, r, ord + static_cast<std::int64_t>(r));
        std::size_t column = 1;
        for (const auto& [index, kind] : key_columns) {
          const auto& a = batch->column(index);
          for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t row = start + static_cast<std::int64_t>(r);
            if (a.is_null(row)) {
              chunk->set_null(column, r);
            } else {
              chunk->set_bytes(column, r, text_key(kind, a.bytes_value(row)));
            }
          }
          ++column;
        }
        for (std::size_t c = 0; c < batch->num_columns(); ++c)
          fill_column(*chunk, column + c, batch->column(c), start, rows);
        if (auto r = app->append(*chunk, rows); !r) return std::unexpected(duckdb_error(r.error()));
        ord += static_cast<std::int64_t>(rows);
      }
    }
    if (auto r = app->flush(); !r) return std::unexpected(duckdb_error(r.error()));
  }

  std::string select;
  for (std::size_t i = 0; i < plan.column_types.size(); ++i) select += fmt::format("{}c{}", i ? ", " : "", i);
  std::string order;
  for (const auto& [key, kind] : plan.keys) {
    order += fmt::format("{}{} {} NULLS {}, ", kind == KeyKind::Direct ? 'c' : 'k', key.column_index,
                         key.descending ? "DESC" : "ASC", key.nulls_first ? "FIRST" : "LAST");
  }
  order += "ord ASC";
  auto statement = con->prepare(fmt::format("SELECT {} FROM t ORDER BY {}", select, order));
  if (!statement) return std::unexpected(duckdb_error(statement.error()));
  auto rows = statement->stream();
  if (!rows) return std::unexpected(duckdb_error(rows.error()));
  const auto& schema = snapshot.schema;
  try {
    while (true) {
      auto chunk = rows->next();
      if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
      if (!*chunk) break;
      const auto& c = **chunk;
      if (c.size() == 0) continue;
      if (c.column_count() != schema->fields.size()) {
        return std::unexpected(SqlResultError::arrow("the sorted rows do not match the result schema"));
      }
      std::vector<pa::Array> arrays;
      arrays.reserve(schema->fields.size());
      for (std::size_t i = 0; i < schema->fields.size(); ++i) {
        arrays.push_back(column_from_chunk(c, i, schema->fields[i].type));
      }
      auto batch = pa::RecordBatch::make(schema, std::move(arrays), static_cast<std::int64_t>(c.size()));
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      if (auto r = writer.append(*batch); !r) return std::unexpected(r.error());
    }
  } catch (const std::exception&) {
    return std::unexpected(
        SqlResultError{SqlResultError::Kind::SortFailed, {}, "DuckDB failed while reading the sorted rows", {}, 0});
  }
  return {};
}

}  // namespace sort_detail

std::optional<std::string_view> duckdb_type_name(pa::DataType type) noexcept {
  switch (type.id()) {
    case pa::TypeId::Boolean:
      return "BOOLEAN";
    case pa::TypeId::Int16:
      return "SMALLINT";
    case pa::TypeId::Int32:
      return "INTEGER";
    case pa::TypeId::Int64:
      return "BIGINT";
    case pa::TypeId::Float32:
      return "FLOAT";
    case pa::TypeId::Float64:
      return "DOUBLE";
    case pa::TypeId::Binary:
      return "BLOB";
    case pa::TypeId::Utf8:
      return "VARCHAR";
  }
  return std::nullopt;
}

std::expected<KeyKind, std::string> key_kind(const pa::Field& field) {
  if (field.type.id() != pa::TypeId::Utf8) return KeyKind::Direct;
  switch (annotations::text_kind(field)) {
    case annotations::TextKind::Numeric:
      return KeyKind::NumericText;
    case annotations::TextKind::DateTime:
      if (annotations::date_style_is_iso(field)) {
        const auto& type = field.metadata.at("dsql.type");
        return type == "date"        ? KeyKind::DateText
               : type == "timestamp" ? KeyKind::TimestampText
                                     : KeyKind::TimestampTzText;
      }
      return std::unexpected(
          fmt::format("date and timestamp text sorts in value order only with DateStyle ISO; this result used {}",
                      field.metadata.at("dsql.datestyle")));
    case annotations::TextKind::Interval:
      return std::unexpected(std::string("interval text does not sort in value order"));
    case annotations::TextKind::Time:
      // "time" text is fixed up to its fraction, so its bytes are its order;
      // "timetz" text is not, across offsets.
      if (field.metadata.at("dsql.type") == "timetz") return KeyKind::TimeTzText;
      return KeyKind::Direct;
    case annotations::TextKind::Plain:
    case annotations::TextKind::Json:
      return KeyKind::Direct;
  }
  return KeyKind::Direct;
}

std::vector<SortSupport> sort_support(const pa::Schema& schema) {
  std::vector<SortSupport> out;
  out.reserve(schema.fields.size());
  const auto unreadable = sort_detail::first_unreadable(schema);
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (unreadable) {
      out.push_back({i, false, unreadable->second});
      continue;
    }
    auto kind = key_kind(schema.fields[i]);
    if (kind) {
      out.push_back({i, true, std::nullopt});
    } else {
      out.push_back({i, false, std::move(kind.error())});
    }
  }
  return out;
}

std::expected<SortPlan, SqlResultError> plan_sort(const pa::Schema& schema, std::span<const SortKey> keys) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(SqlResultError{SqlResultError::Kind::InvalidSort, {}, std::move(detail), {}, 0});
  };
  const auto unavailable = [](std::size_t column, std::string detail) {
    return std::unexpected(SqlResultError{SqlResultError::Kind::SortUnavailable, {}, std::move(detail), column, 0});
  };
  if (keys.empty()) return invalid("at least one sort key is required");
  for (const auto& key : keys) {
    if (key.column_index >= schema.fields.size())
      return invalid(fmt::format("column {} does not exist", key.column_index));
  }
  if (const auto unreadable = sort_detail::first_unreadable(schema)) {
    return unavailable(unreadable->first, unreadable->second);
  }
  SortPlan plan;
  for (const auto& key : keys) {
    auto kind = key_kind(schema.fields[key.column_index]);
    if (!kind) return unavailable(key.column_index, std::move(kind.error()));
    plan.keys.emplace_back(key, *kind);
  }
  for (const auto& field : schema.fields) plan.column_types.emplace_back(*duckdb_type_name(field.type));
  return plan;
}

std::expected<void, SqlResultError> sort_into(const store::Snapshot& snapshot, const SortPlan& plan,
                                              writer::ResultWriter& writer) {
  const auto scratch = writer.dir() / ".sort";
  std::error_code ec;
  if (!fs::create_directory(scratch, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return std::unexpected(SqlResultError::io(ec));
  }
  // The database is closed inside before its files go.
  auto outcome = sort_detail::sort_in_duckdb(scratch, snapshot, plan, writer);
  fs::remove_all(scratch, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    platform::base::log::warn(sort_detail::kLogTarget, "Failed to delete local sort scratch files: {}", ec.message());
  }
  return outcome;
}

}  // namespace corvabel::sql_results::sort
