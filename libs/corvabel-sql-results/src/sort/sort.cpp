#include "corvabel/sql_results/sort/sort.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvabel/sql_results/annotations.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "corvabel/sql_results/writer/result_writer.hpp"
#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/duckdb/appender.hpp"
#include "platform/duckdb/database.hpp"
#include "platform/duckdb/prepared_statement.hpp"

namespace corvabel::sql_results::sort {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using platform::arrow::ArrayData;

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

std::string text_key(KeyKind kind, std::string_view text) {
  return kind == KeyKind::NumericText ? numeric_key(text) : date_time_key(kind, text);
}

// A finite number's key (see numeric_key) as the number of its integer
// digits and of its fraction digits, either of which may be negative (the
// digits start after, or end before, the point); nothing for the key of
// what is not a finite number.
std::optional<std::pair<std::int64_t, std::int64_t>> numeric_extent(std::string_view key) {
  if (key == "\x03") return std::pair<std::int64_t, std::int64_t>{0, 0};
  if (key.empty() || (key[0] != '\x02' && key[0] != '\x04')) return std::nullopt;
  const bool negative = key[0] == '\x02';
  if (key.size() < 10 + (negative ? 1u : 0u)) return std::nullopt;
  std::uint64_t biased = 0;
  for (std::size_t k = 1; k <= 8; ++k) {
    auto byte = static_cast<unsigned char>(key[k]);
    if (negative) byte = static_cast<unsigned char>(byte ^ 0xff);
    biased = (biased << 8) | byte;
  }
  const auto exponent = static_cast<std::int64_t>(biased - (std::uint64_t{1} << 63));
  const auto digits = static_cast<std::int64_t>(key.size() - 9 - (negative ? 1 : 0));
  if (exponent > 38 || exponent < -38) return std::nullopt;
  return std::pair{exponent, digits - exponent};
}

// The number of a finite number's text times 10^scale, which the scale
// chosen by numeric_scales makes an integer of at most 38 digits.
platform::duckdb::Int128 scaled_numeric(std::string_view text, std::int64_t scale);

// The common form of numeric text read straight, without building its key:
// an optional sign, digits with at most one point among them (38 digits at
// most), nothing else. Its digits as one integer and the number of them after
// the point; nothing for any other text, which goes through numeric_key.
struct PlainDecimal {
  platform::duckdb::Int128 digits;
  std::int64_t int_digits;   // before the point, leading zeros not counted
  std::int64_t frac_digits;  // after the point
};
std::optional<PlainDecimal> plain_decimal(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  platform::duckdb::Int128 value = 0;
  std::int64_t int_digits = 0, frac_digits = 0, count = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9' || ++count > 38) return std::nullopt;
    value = value * 10 + (c - '0');
    if (point) {
      ++frac_digits;
    } else if (value != 0) {
      ++int_digits;
    }
  }
  if (count == 0) return std::nullopt;
  return PlainDecimal{negative ? -value : value, int_digits, frac_digits};
}

// For each numeric text key column whose values are all finite numbers that
// fit in 38 digits at one scale, that scale: DuckDB then orders the column as
// fixed-width integers, which it sorts far faster than variable-length keys,
// and in the same order (equal numbers, "1.50" and "1.5" among them, stay
// equal).
std::expected<std::map<std::uint64_t, std::int64_t>, SqlResultError> numeric_scales(
    pa::ipc::FileReader& reader, const std::map<std::uint64_t, KeyKind>& key_columns) {
  struct Extent {
    std::int64_t int_digits = 0;
    std::int64_t frac_digits = 0;
    bool fits = true;
  };
  std::map<std::uint64_t, Extent> extents;
  for (const auto& [i, kind] : key_columns) {
    if (kind == KeyKind::NumericText) extents.emplace(i, Extent{});
  }
  if (extents.empty()) return std::map<std::uint64_t, std::int64_t>{};
  for (std::size_t b = 0; b < reader.num_batches(); ++b) {
    auto batch = reader.read_batch(b);
    if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
    for (auto& [i, extent] : extents) {
      if (!extent.fits || i >= batch->num_columns()) continue;
      const auto& a = batch->column(i);
      for (std::int64_t row = 0; row < a.length() && extent.fits; ++row) {
        if (a.is_null(row)) continue;
        const auto text = a.bytes_value(row);
        if (const auto plain = plain_decimal(text)) {
          extent.int_digits = std::max(extent.int_digits, plain->int_digits);
          extent.frac_digits = std::max(extent.frac_digits, plain->frac_digits);
          extent.fits = extent.int_digits + extent.frac_digits <= 38;
          continue;
        }
        const auto e = numeric_extent(numeric_key(text));
        if (!e) {
          extent.fits = false;
          break;
        }
        extent.int_digits = std::max(extent.int_digits, e->first);
        extent.frac_digits = std::max(extent.frac_digits, e->second);
        extent.fits = extent.int_digits + extent.frac_digits <= 38;
      }
    }
  }
  std::map<std::uint64_t, std::int64_t> scales;
  for (const auto& [i, extent] : extents) {
    if (extent.fits) scales.emplace(i, extent.frac_digits);
  }
  return scales;
}

platform::duckdb::Int128 scaled_numeric(std::string_view text, std::int64_t scale) {
  if (const auto plain = plain_decimal(text)) {
    auto value = plain->digits;
    for (std::int64_t k = plain->frac_digits; k < scale; ++k) value *= 10;
    return value;
  }
  const auto key = numeric_key(text);
  if (key == "\x03") return 0;
  const bool negative = key[0] == '\x02';
  const auto [int_digits, frac_digits] = *numeric_extent(key);
  const std::size_t end = key.size() - (negative ? 1 : 0);
  platform::duckdb::Int128 value = 0;
  for (std::size_t k = 9; k < end; ++k) {
    const auto byte = static_cast<unsigned char>(key[k]);
    value = value * 10 + (negative ? 0x69 - byte : byte - '0');
  }
  for (std::int64_t k = frac_digits; k < scale; ++k) value *= 10;
  return negative ? -value : value;
}

// DuckDB's own refusal of `text` as VARCHAR (what the rows' table would have
// said had the column gone into it); nothing when it takes the text.
std::optional<SqlResultError> duckdb_text_refusal(platform::duckdb::Connection& con, std::string_view text) {
  if (auto r = con.execute("CREATE TABLE IF NOT EXISTS u (v VARCHAR);"); !r) return duckdb_error(r.error());
  auto app = con.appender("u");
  if (!app) return duckdb_error(app.error());
  auto chunk = app->chunk();
  if (!chunk) return duckdb_error(chunk.error());
  chunk->set_bytes(0, 0, text);
  auto r = app->append(*chunk, 1);
  if (r) r = app->flush();
  if (!r) return duckdb_error(r.error());
  return std::nullopt;
}

// The source rows in sorted order, as their row numbers. Only the key
// columns and a row number go into DuckDB, and only the row number comes
// back: the other columns are copied from the stored rows afterwards. The SQL
// is built from column indexes and DuckDB type names only: no name or value
// of the result enters it.
std::expected<std::vector<std::int64_t>, SqlResultError> sorted_order(const fs::path& scratch,
                                                                      pa::ipc::FileReader& reader,
                                                                      const SortPlan& plan) {
  // An in-memory database: the rows are sorted once and dropped, so a
  // database file would only add its write-ahead log, compression and
  // checkpoint. Past the memory limit DuckDB spills below the scratch folder.
  platform::duckdb::AccessPolicy policy;
  policy.temp_directory = scratch / "spill";
  auto db = platform::duckdb::Database::open_in_memory(policy, "1GB");
  if (!db) return std::unexpected(duckdb_error(db.error()));
  auto con = db->connect();
  if (!con) return std::unexpected(duckdb_error(con.error()));

  // Each key column once: a key derived from its text, or the column itself.
  std::map<std::uint64_t, KeyKind> key_columns;
  for (const auto& [key, kind] : plan.keys) key_columns.emplace(key.column_index, kind);
  auto scales = numeric_scales(reader, key_columns);
  if (!scales) return std::unexpected(scales.error());
  std::string columns = "ord BIGINT";
  for (const auto& [i, kind] : key_columns) {
    columns += kind == KeyKind::Direct ? fmt::format(", c{} {}", i, plan.column_types[i])
               : scales->contains(i)   ? fmt::format(", k{} HUGEINT", i)
                                       : fmt::format(", k{} BLOB", i);
  }
  if (auto r = con->execute(fmt::format("CREATE TABLE t ({});", columns)); !r) {
    return std::unexpected(duckdb_error(r.error()));
  }
  // Text columns that stay out of DuckDB are still held to the UTF-8 it
  // demands of every VARCHAR, so a sort fails on the same rows as ever.
  std::vector<std::size_t> unchecked_text;
  for (std::size_t i = 0; i < plan.column_types.size(); ++i) {
    if (plan.column_types[i] == "VARCHAR" && !key_columns.contains(i)) unchecked_text.push_back(i);
  }

  std::int64_t total = 0;
  {
    auto app = con->appender("t");
    if (!app) return std::unexpected(duckdb_error(app.error()));
    auto chunk = app->chunk();
    if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
    const auto capacity = static_cast<std::int64_t>(platform::duckdb::AppendChunk::capacity());
    for (std::size_t b = 0; b < reader.num_batches(); ++b) {
      auto batch = reader.read_batch(b);
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      if (batch->num_columns() != plan.column_types.size()) {
        return std::unexpected(SqlResultError::arrow("record batch does not match the result schema"));
      }
      for (const auto c : unchecked_text) {
        const auto& a = batch->column(c);
        for (std::int64_t row = 0; row < a.length(); ++row) {
          if (a.is_null(row) || platform::base::is_valid_utf8(a.bytes_value(row))) continue;
          if (auto refusal = duckdb_text_refusal(*con, a.bytes_value(row))) return std::unexpected(*refusal);
        }
      }
      // A chunk of rows at a time, column by column.
      for (std::int64_t start = 0; start < batch->num_rows(); start += capacity) {
        const auto rows = static_cast<std::size_t>(std::min(capacity, batch->num_rows() - start));
        for (std::size_t r = 0; r < rows; ++r) chunk->set_int64(0, r, total + static_cast<std::int64_t>(r));
        std::size_t column = 1;
        for (const auto& [index, kind] : key_columns) {
          const auto& a = batch->column(index);
          if (kind == KeyKind::Direct) {
            fill_column(*chunk, column++, a, start, rows);
            continue;
          }
          const auto scale = scales->find(index);
          for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t row = start + static_cast<std::int64_t>(r);
            if (a.is_null(row)) {
              chunk->set_null(column, r);
            } else if (scale != scales->end()) {
              chunk->set_int128(column, r, scaled_numeric(a.bytes_value(row), scale->second));
            } else {
              chunk->set_bytes(column, r, text_key(kind, a.bytes_value(row)));
            }
          }
          ++column;
        }
        if (auto r = app->append(*chunk, rows); !r) return std::unexpected(duckdb_error(r.error()));
        total += static_cast<std::int64_t>(rows);
      }
    }
    if (auto r = app->flush(); !r) return std::unexpected(duckdb_error(r.error()));
  }

  std::string order;
  for (const auto& [key, kind] : plan.keys) {
    order += fmt::format("{}{} {} NULLS {}, ", kind == KeyKind::Direct ? 'c' : 'k', key.column_index,
                         key.descending ? "DESC" : "ASC", key.nulls_first ? "FIRST" : "LAST");
  }
  order += "ord ASC";
  auto statement = con->prepare(fmt::format("SELECT ord FROM t ORDER BY {}", order));
  if (!statement) return std::unexpected(duckdb_error(statement.error()));
  auto rows = statement->stream();
  if (!rows) return std::unexpected(duckdb_error(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(total));
  try {
    while (true) {
      auto chunk = rows->next();
      if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
      if (!*chunk) break;
      const auto& c = **chunk;
      for (std::size_t r = 0; r < c.size(); ++r) {
        const auto ord = c.int_at(0, r, 8);
        if (ord < 0 || ord >= total) {
          return std::unexpected(SqlResultError::arrow("the sorted rows do not match the result schema"));
        }
        out.push_back(ord);
      }
    }
  } catch (const std::exception&) {
    return std::unexpected(
        SqlResultError{SqlResultError::Kind::SortFailed, {}, "DuckDB failed while reading the sorted rows", {}, 0});
  }
  if (out.size() != static_cast<std::size_t>(total)) {
    return std::unexpected(SqlResultError::arrow("the sorted rows do not match the result schema"));
  }
  return out;
}

// Where a sorted row comes from: its batch and its row in that batch's
// buffers (the array's own offset included).
struct RowAt {
  std::uint32_t batch;
  std::int64_t row;
};

inline bool bit_at(const std::vector<std::uint8_t>& bits, std::int64_t i) noexcept {
  return (bits[static_cast<std::size_t>(i >> 3)] >> (i & 7)) & 1;
}
inline void set_bit_at(std::vector<std::uint8_t>& bits, std::size_t i) noexcept {
  bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1u << (i & 7)));
}

// The rows `at` of one column (its buffers in each source batch), in that
// order, as a new array. The sorted order visits the stored rows at random,
// so the loops fetch the rows a few steps ahead of the copying: waiting for
// memory, not copying, is what a gather costs.
pa::Array gather_column(std::span<const ArrayData* const> source, std::span<const RowAt> at, pa::DataType type) {
  constexpr std::size_t kAhead = 8;
  const auto rows = at.size();
  auto out = std::make_shared<pa::ArrayData>();
  out->type = type;
  out->length = static_cast<std::int64_t>(rows);
  bool any_null = false;
  for (const auto* d : source) any_null = any_null || !d->validity.empty();
  const auto valid = [&](const RowAt& a) {
    const auto& v = source[a.batch]->validity;
    return v.empty() || bit_at(v, a.row);
  };
  std::vector<std::uint8_t> validity;
  if (any_null) validity.assign((rows + 7) / 8, 0);
  std::size_t nulls = 0;

  if (type.is_variable_width()) {
    out->offsets.resize(rows + 1);
    out->offsets[0] = 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      if (i + 2 * kAhead < rows) {
        const auto& n = at[i + 2 * kAhead];
        __builtin_prefetch(source[n.batch]->offsets.data() + n.row);
      }
      const auto& a = at[i];
      if (valid(a)) {
        const auto* off = source[a.batch]->offsets.data() + a.row;
        size += static_cast<std::uint64_t>(off[1] - off[0]);
        if (any_null) set_bit_at(validity, i);
      } else {
        ++nulls;
      }
      out->offsets[i + 1] = static_cast<std::int32_t>(size);
    }
    out->bytes.resize(static_cast<std::size_t>(size));
    auto* bytes = out->bytes.data();
    for (std::size_t i = 0; i < rows; ++i) {
      if (i + kAhead < rows) {
        const auto& n = at[i + kAhead];
        const auto* d = source[n.batch];
        __builtin_prefetch(d->bytes.data() + d->offsets[static_cast<std::size_t>(n.row)]);
      }
      const auto length = static_cast<std::size_t>(out->offsets[i + 1] - out->offsets[i]);
      if (length == 0) continue;
      const auto& a = at[i];
      const auto* d = source[a.batch];
      std::memcpy(bytes + out->offsets[i], d->bytes.data() + d->offsets[static_cast<std::size_t>(a.row)], length);
    }
  } else if (type.id() == pa::TypeId::Boolean) {
    out->values.assign((rows + 7) / 8, 0);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& a = at[i];
      if (!valid(a)) {
        ++nulls;
        continue;
      }
      if (any_null) set_bit_at(validity, i);
      if (bit_at(source[a.batch]->values, a.row)) set_bit_at(out->values, i);
    }
  } else {
    const auto width = static_cast<std::size_t>(type.fixed_width());
    out->values.assign(rows * width, 0);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i + kAhead < rows) {
        const auto& n = at[i + kAhead];
        __builtin_prefetch(source[n.batch]->values.data() + static_cast<std::size_t>(n.row) * width);
      }
      const auto& a = at[i];
      if (!valid(a)) {
        ++nulls;
        continue;
      }
      if (any_null) set_bit_at(validity, i);
      std::memcpy(out->values.data() + i * width,
                  source[a.batch]->values.data() + static_cast<std::size_t>(a.row) * width, width);
    }
  }
  if (nulls > 0) out->validity = std::move(validity);
  return pa::Array(std::move(out));
}

// The sort proper, once ".sort" exists: the order from DuckDB (closed again
// before the rows are copied, so its memory and the copy's do not add up),
// then the stored rows in that order.
std::expected<void, SqlResultError> sort_in_duckdb(const fs::path& scratch, const store::Snapshot& snapshot,
                                                   const SortPlan& plan, writer::ResultWriter& writer) {
  auto file = snapshot.open_file();
  if (!file) return std::unexpected(file.error());
  pa::FdInputFile input(file->fd());
  auto reader = pa::ipc::FileReader::open(input);
  if (!reader) return std::unexpected(SqlResultError::arrow(reader.error().message));
  auto order = sorted_order(scratch, *reader, plan);
  if (!order) return std::unexpected(order.error());

  std::vector<pa::RecordBatch> batches;
  std::vector<std::int64_t> starts;  // the first row number of each batch
  std::int64_t total = 0;
  batches.reserve(reader->num_batches());
  for (std::size_t b = 0; b < reader->num_batches(); ++b) {
    auto batch = reader->read_batch(b);
    if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
    if (batch->num_columns() != plan.column_types.size()) {
      return std::unexpected(SqlResultError::arrow("record batch does not match the result schema"));
    }
    starts.push_back(total);
    total += batch->num_rows();
    batches.push_back(std::move(*batch));
  }
  if (total != static_cast<std::int64_t>(order->size())) {
    return std::unexpected(SqlResultError::arrow("the sorted rows do not match the result schema"));
  }

  const auto& schema = snapshot.schema;
  const auto columns = schema->fields.size();
  // Each column's buffers per batch, and each batch's array offset (the
  // stored batches are read whole, so it is 0, but a slice would carry one).
  std::vector<std::vector<const ArrayData*>> buffers(columns);
  std::vector<std::vector<std::int64_t>> array_offsets(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    for (const auto& batch : batches) {
      buffers[c].push_back(&batch.column(c).data());
      array_offsets[c].push_back(batch.column(c).offset());
    }
  }
  // Stored batches hold the same number of rows but the last: a row's batch
  // is then a division, not a search.
  const std::int64_t even = batches.size() > 1 ? batches.front().num_rows() : 0;
  bool uniform = even > 0;
  for (std::size_t b = 0; uniform && b < batches.size(); ++b) {
    uniform = b + 1 < batches.size() ? batches[b].num_rows() == even : batches[b].num_rows() <= even;
  }
  // As many rows as a DuckDB chunk: a text column of them stays far within
  // the 32-bit offsets of an array.
  constexpr std::size_t kGatherRows = 2048;
  std::vector<std::pair<std::uint32_t, std::int64_t>> located(kGatherRows);
  std::vector<RowAt> at(kGatherRows);
  for (std::size_t done = 0; done < order->size(); done += kGatherRows) {
    const auto rows = std::min(kGatherRows, order->size() - done);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto ord = (*order)[done + r];
      const auto b =
          uniform ? static_cast<std::size_t>(ord / even)
                  : static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), ord) - starts.begin()) - 1;
      located[r] = {static_cast<std::uint32_t>(b), ord - starts[b]};
    }
    std::vector<pa::Array> arrays;
    arrays.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t r = 0; r < rows; ++r) {
        at[r] = {located[r].first, located[r].second + array_offsets[c][located[r].first]};
      }
      arrays.push_back(gather_column(buffers[c], std::span(at).first(rows), schema->fields[c].type));
    }
    auto batch = pa::RecordBatch::make(schema, std::move(arrays), static_cast<std::int64_t>(rows));
    if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
    if (auto r = writer.append(*batch); !r) return std::unexpected(r.error());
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
