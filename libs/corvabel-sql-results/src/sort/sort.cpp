#include "corvabel/sql_results/sort/sort.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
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
#include "platform/base/parallel.hpp"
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

using platform::base::parallel_for;

// Threads for converting the rows and copying them back: as many as DuckDB
// sorts them on (one per core), so no step of the sort waits on one core.
std::size_t sort_threads() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

// The first of the errors met in the batches (the one a batch-by-batch pass
// would have stopped at), kept as they are found from several threads.
class FirstError {
 public:
  void record(std::size_t batch, SqlResultError error) {
    std::lock_guard lock(mutex_);
    if (batch >= batch_) return;
    batch_ = batch;
    error_ = std::move(error);
    failed_.store(batch, std::memory_order_relaxed);
  }
  // Whether `batch` comes after a failed one, so its work could not change
  // the outcome.
  [[nodiscard]] bool after_failure(std::size_t batch) const noexcept {
    return batch > failed_.load(std::memory_order_relaxed);
  }
  // The error of the first failed batch at or before `batch`.
  [[nodiscard]] std::optional<SqlResultError> at_or_before(std::size_t batch) const {
    std::lock_guard lock(mutex_);
    if (batch_ <= batch) return error_;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<SqlResultError> first() const { return at_or_before(SIZE_MAX - 1); }

 private:
  mutable std::mutex mutex_;
  std::size_t batch_ = SIZE_MAX;         // guarded by mutex_
  std::optional<SqlResultError> error_;  // guarded by mutex_
  std::atomic<std::size_t> failed_{SIZE_MAX};
};

// How far the finite numbers of a numeric column reach on both sides of the
// point, and whether one scale still holds them all in 38 digits.
struct Extent {
  std::int64_t int_digits = 0;
  std::int64_t frac_digits = 0;
  bool fits = true;

  void add(std::int64_t ints, std::int64_t fracs) noexcept {
    int_digits = std::max(int_digits, ints);
    frac_digits = std::max(frac_digits, fracs);
    fits = fits && int_digits + frac_digits <= 38;
  }
  void add(const Extent& other) noexcept {
    fits = fits && other.fits;
    add(other.int_digits, other.frac_digits);
  }
};

// The values of one numeric key column in one batch, each text read once:
// its digits as an integer and how many of them stand after the point
// (negative when the last digit stands left of it), while the column may
// still go into DuckDB as scaled integers; empty once it cannot.
struct NumericValues {
  std::vector<platform::duckdb::Int128> digits;
  std::vector<std::int8_t> frac_digits;
  Extent extent;
};

NumericValues read_numbers(const pa::Array& a) {
  NumericValues out;
  const auto rows = static_cast<std::size_t>(a.length());
  out.digits.resize(rows);
  out.frac_digits.resize(rows);
  for (std::size_t r = 0; r < rows && out.extent.fits; ++r) {
    const auto row = static_cast<std::int64_t>(r);
    if (a.is_null(row)) continue;
    const auto text = a.bytes_value(row);
    if (const auto plain = plain_decimal(text)) {
      out.extent.add(plain->int_digits, plain->frac_digits);
      out.digits[r] = plain->digits;
      out.frac_digits[r] = static_cast<std::int8_t>(plain->frac_digits);
      continue;
    }
    const auto key = numeric_key(text);
    const auto e = numeric_extent(key);
    if (!e) {
      out.extent.fits = false;
      break;
    }
    out.extent.add(e->first, e->second);
    if (!out.extent.fits) break;
    // What fits has at most 38 digits, with at most 38 after the point and
    // its last digit at most 37 places left of it.
    const bool negative = key[0] == '\x02';
    const std::size_t end = key.size() - (negative ? 1 : 0);
    platform::duckdb::Int128 value = 0;
    for (std::size_t k = 9; k < end; ++k) {
      // A negative number's key holds each digit's character as 0x69 minus it.
      const auto byte = static_cast<unsigned char>(key[k]);
      const auto digit = (negative ? 0x69 - byte : byte) - '0';
      value = value * 10 + digit;
    }
    out.digits[r] = negative ? -value : value;
    out.frac_digits[r] = static_cast<std::int8_t>(e->second);
  }
  if (!out.extent.fits) {
    out.digits = {};
    out.frac_digits = {};
  }
  return out;
}

// A number read by read_numbers times 10^scale, which the scale chosen for
// its column makes an integer of at most 38 digits.
platform::duckdb::Int128 scaled(platform::duckdb::Int128 digits, std::int64_t frac_digits, std::int64_t scale) {
  for (std::int64_t k = frac_digits; k < scale; ++k) digits *= 10;
  return digits;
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

// A row as DuckDB holds it in "ord": its batch above its row in the batch,
// so that the order of these numbers is the order of the stored rows.
constexpr int kRowBits = 32;
std::int64_t row_number(std::size_t batch, std::int64_t row) noexcept {
  return static_cast<std::int64_t>(batch) << kRowBits | row;
}

// What the copy needs to know of a stored batch before it reads it again.
struct BatchShape {
  std::int64_t rows = 0;
  std::vector<std::int64_t> bytes;  // per column: the bytes of its values (variable width only)
  std::vector<std::uint8_t> nulls;  // per column: whether a value is null

  friend bool operator==(const BatchShape&, const BatchShape&) = default;
};

BatchShape shape_of(const pa::RecordBatch& batch) {
  BatchShape shape;
  shape.rows = batch.num_rows();
  for (std::size_t c = 0; c < batch.num_columns(); ++c) {
    const auto& a = batch.column(c);
    std::int64_t bytes = 0;
    if (a.type().is_variable_width() && a.length() > 0) {
      const auto& offsets = a.data().offsets;
      bytes =
          offsets[static_cast<std::size_t>(a.offset() + a.length())] - offsets[static_cast<std::size_t>(a.offset())];
    }
    shape.bytes.push_back(bytes);
    shape.nulls.push_back(a.null_count() > 0 ? 1 : 0);
  }
  return shape;
}

// What goes into DuckDB for the rows of a sort: each key column once, a key
// derived from its text or the column itself.
struct KeyTable {
  std::map<std::uint64_t, KeyKind> key_columns;
  std::map<std::uint64_t, std::int64_t> scales;  // numeric text columns that go in as scaled integers
  std::set<std::uint64_t> narrow;                // those of them whose integers fit in 64 bits
  std::vector<std::size_t> numeric_columns;      // the numeric text key columns, ascending
};

// The rows [0, batch rows) of one batch into the appender, a chunk at a time,
// column by column. `numbers` holds the values read_numbers read of each of
// the table's numeric columns in this batch (empty for one that goes in as
// keys).
std::expected<void, SqlResultError> append_batch(platform::duckdb::Appender& app, platform::duckdb::AppendChunk& chunk,
                                                 const KeyTable& table, const pa::RecordBatch& batch,
                                                 std::size_t batch_index, const std::vector<NumericValues>& numbers) {
  const auto capacity = static_cast<std::int64_t>(platform::duckdb::AppendChunk::capacity());
  for (std::int64_t start = 0; start < batch.num_rows(); start += capacity) {
    const auto rows = static_cast<std::size_t>(std::min(capacity, batch.num_rows() - start));
    for (std::size_t r = 0; r < rows; ++r) {
      chunk.set_int64(0, r, row_number(batch_index, start + static_cast<std::int64_t>(r)));
    }
    std::size_t column = 1;
    std::size_t numeric = 0;
    for (const auto& [index, kind] : table.key_columns) {
      const auto& a = batch.column(index);
      if (kind == KeyKind::Direct) {
        fill_column(chunk, column++, a, start, rows);
        continue;
      }
      const auto scale = table.scales.find(index);
      const NumericValues* values = kind == KeyKind::NumericText ? &numbers[numeric++] : nullptr;
      const bool narrow = table.narrow.contains(index);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t row = start + static_cast<std::int64_t>(r);
        if (a.is_null(row)) {
          chunk.set_null(column, r);
        } else if (scale != table.scales.end()) {
          const auto at = static_cast<std::size_t>(row);
          const auto value = scaled(values->digits[at], values->frac_digits[at], scale->second);
          if (narrow) {
            chunk.set_int64(column, r, static_cast<std::int64_t>(value));
          } else {
            chunk.set_int128(column, r, value);
          }
        } else {
          chunk.set_bytes(column, r, text_key(kind, a.bytes_value(row)));
        }
      }
      ++column;
    }
    if (auto r = app.append(chunk, rows); !r) return std::unexpected(duckdb_error(r.error()));
  }
  return {};
}

// Rows per appender: two of DuckDB's row groups (122,880 rows each). An
// appender's rows are committed to the table when it is flushed, one commit
// after another, each the dearer the more appenders there are, while the
// conversion they share is light; so a smaller sort takes fewer of them (a
// million rows 4, which was quicker than 2, 8 or 15 on a busy machine).
constexpr std::uint64_t kRowsPerAppender = 2 * 122'880;
std::size_t append_threads(std::size_t threads, std::uint64_t rows) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rows / kRowsPerAppender, 1, threads));
}

// The sort's database once its rows are back: closing it frees every row it
// held, which takes a while and need not hold up the copy.
struct DuckDbToClose {
  std::optional<platform::duckdb::Database> database;
  std::vector<platform::duckdb::Connection> connections;  // destroyed before the database

  void close() noexcept {
    connections.clear();
    database.reset();
  }
};

// The source rows in sorted order, as their row numbers (row_number). Only
// the key columns and a row number go into DuckDB, and only the row number
// comes back: the other columns are copied from the stored rows afterwards.
// The SQL is built from column indexes and DuckDB type names only: no name
// or value of the result enters it. The batches are read and converted on
// several threads, each appending through its own connection (appends to
// one table never conflict); the row numbers make the order independent of
// which rows reached the table first. Where several batches fail, the error
// is the one of the first of them, as a pass batch by batch would give.
std::expected<std::vector<std::int64_t>, SqlResultError> sorted_order(const fs::path& scratch,
                                                                      pa::ipc::FileReader& reader, const SortPlan& plan,
                                                                      std::uint64_t expected_rows,
                                                                      std::vector<BatchShape>& shapes,
                                                                      DuckDbToClose& to_close) {
  // An in-memory database: the rows are sorted once and dropped, so a
  // database file would only add its write-ahead log, compression and
  // checkpoint. Past the memory limit DuckDB spills below the scratch folder.
  // It opens on a thread of its own while the numbers are read, which need
  // no database: opening it is a fixed cost that a smaller sort notices.
  std::optional<std::expected<platform::duckdb::Database, platform::duckdb::Error>> db;
  std::optional<std::expected<platform::duckdb::Connection, platform::duckdb::Error>> con;
  const auto open = [&] {
    platform::duckdb::AccessPolicy policy;
    policy.temp_directory = scratch / "spill";
    db.emplace(platform::duckdb::Database::open_in_memory(policy, "1GB"));
    if (*db) con.emplace((*db)->connect());
  };
  std::jthread opener;
  try {
    opener = std::jthread(open);
  } catch (const std::system_error&) {
    open();  // no thread to spare: opened here, first
  }
  // Before any other error, as when the database opened first.
  const auto opened = [&]() -> std::optional<SqlResultError> {
    if (opener.joinable()) opener.join();
    if (!*db) return duckdb_error(db->error());
    if (!*con) return duckdb_error(con->error());
    return std::nullopt;
  };

  const auto batches = reader.num_batches();
  const auto threads = std::min(sort_threads(), std::max<std::size_t>(batches, 1));
  KeyTable table;
  for (const auto& [key, kind] : plan.keys) table.key_columns.emplace(key.column_index, kind);
  for (const auto& [i, kind] : table.key_columns) {
    if (kind == KeyKind::NumericText) table.numeric_columns.push_back(i);
  }

  // Numeric text is read once, here: whether each column's numbers fit one
  // scale of 38 digits decides how the column goes into DuckDB (as scaled
  // integers, which DuckDB sorts far faster than variable-length keys, and
  // in the same order: "1.50" and "1.5" stay equal), and the values read
  // wait per batch until they are appended.
  // The batches read here stay until they are appended, so that each is
  // read once.
  std::vector<std::vector<NumericValues>> numbers(table.numeric_columns.empty() ? 0 : batches);
  std::vector<std::optional<pa::RecordBatch>> read(numbers.size());
  if (!table.numeric_columns.empty()) {
    FirstError failure;
    parallel_for(batches, threads, [&](std::size_t b, std::size_t) {
      if (failure.after_failure(b)) return;
      auto batch = reader.read_batch(b);
      if (!batch) return failure.record(b, SqlResultError::arrow(batch.error().message));
      numbers[b].resize(table.numeric_columns.size());
      for (std::size_t j = 0; j < table.numeric_columns.size(); ++j) {
        const auto i = table.numeric_columns[j];
        if (i < batch->num_columns()) numbers[b][j] = read_numbers(batch->column(i));
      }
      read[b] = std::move(*batch);
    });
    if (auto e = opened()) return std::unexpected(std::move(*e));
    if (auto e = failure.first()) return std::unexpected(std::move(*e));
    for (std::size_t j = 0; j < table.numeric_columns.size(); ++j) {
      Extent extent;
      for (const auto& batch : numbers) extent.add(batch[j].extent);
      if (!extent.fits) continue;
      table.scales.emplace(table.numeric_columns[j], extent.frac_digits);
      // 18 digits always fit in a BIGINT, which DuckDB sorts on fewer bytes.
      if (extent.int_digits + extent.frac_digits <= 18) table.narrow.insert(table.numeric_columns[j]);
    }
    for (auto& batch : numbers) {
      for (std::size_t j = 0; j < table.numeric_columns.size(); ++j) {
        if (!table.scales.contains(table.numeric_columns[j])) batch[j] = {};
      }
    }
  }

  if (auto e = opened()) return std::unexpected(std::move(*e));
  to_close.database.emplace(std::move(**db));
  auto& database = *to_close.database;

  std::string columns = "ord BIGINT";
  for (const auto& [i, kind] : table.key_columns) {
    columns += kind == KeyKind::Direct    ? fmt::format(", c{} {}", i, plan.column_types[i])
               : table.narrow.contains(i) ? fmt::format(", k{} BIGINT", i)
               : table.scales.contains(i) ? fmt::format(", k{} HUGEINT", i)
                                          : fmt::format(", k{} BLOB", i);
  }
  if (auto r = (*con)->execute(fmt::format("CREATE TABLE t ({});", columns)); !r) {
    return std::unexpected(duckdb_error(r.error()));
  }
  // Text columns that stay out of DuckDB are still held to the UTF-8 it
  // demands of every VARCHAR, so a sort fails on the same rows as ever.
  std::vector<std::size_t> unchecked_text;
  for (std::size_t i = 0; i < plan.column_types.size(); ++i) {
    if (plan.column_types[i] == "VARCHAR" && !table.key_columns.contains(i)) unchecked_text.push_back(i);
  }

  shapes.assign(batches, {});
  // One connection, appender and chunk per thread; the first are the
  // calling thread's, which also runs the sort.
  const auto appenders = append_threads(threads, expected_rows);
  auto& cons = to_close.connections;
  cons.reserve(appenders);
  cons.push_back(std::move(**con));
  for (std::size_t t = 1; t < appenders; ++t) {
    auto c = database.connect();
    if (!c) return std::unexpected(duckdb_error(c.error()));
    cons.push_back(std::move(*c));
  }
  {
    std::vector<platform::duckdb::Appender> apps;
    std::vector<platform::duckdb::AppendChunk> chunks;
    apps.reserve(appenders);
    chunks.reserve(appenders);
    for (auto& c : cons) {
      auto app = c.appender("t");
      if (!app) return std::unexpected(duckdb_error(app.error()));
      apps.push_back(std::move(*app));
      auto chunk = apps.back().chunk();
      if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
      chunks.push_back(std::move(*chunk));
    }
    const auto no_numbers = std::vector<NumericValues>{};
    const auto numbers_of = [&](std::size_t b) -> const std::vector<NumericValues>& {
      return numbers.empty() ? no_numbers : numbers[b];
    };
    // A batch with text that is not UTF-8 in a column that stays out of
    // DuckDB waits for the calling thread, which asks DuckDB about that
    // text on its own connection, in batch order.
    std::vector<std::uint8_t> deferred(batches, 0);
    FirstError failure;
    // Batch `b`, as the reading of the numbers kept it, or read now.
    const auto batch_at = [&](std::size_t b) -> std::expected<pa::RecordBatch, pa::Error> {
      if (!read.empty() && read[b]) return *std::exchange(read[b], std::nullopt);
      return reader.read_batch(b);
    };
    const auto append_one = [&](std::size_t b, std::size_t t) {
      if (failure.after_failure(b)) return;
      auto batch = batch_at(b);
      if (!batch) return failure.record(b, SqlResultError::arrow(batch.error().message));
      if (batch->num_columns() != plan.column_types.size()) {
        return failure.record(b, SqlResultError::arrow("record batch does not match the result schema"));
      }
      shapes[b] = shape_of(*batch);
      for (const auto c : unchecked_text) {
        const auto& a = batch->column(c);
        for (std::int64_t row = 0; row < a.length(); ++row) {
          if (a.is_null(row) || platform::base::is_valid_utf8(a.bytes_value(row))) continue;
          deferred[b] = 1;
          return;
        }
      }
      if (auto r = append_batch(apps[t], chunks[t], table, *batch, b, numbers_of(b)); !r) {
        return failure.record(b, std::move(r.error()));
      }
      if (!numbers.empty()) numbers[b] = {};
    };
    // Each appender is flushed as soon as no batch is left for it, so that
    // its commit overlaps the others' appending instead of queueing behind
    // theirs at the end.
    std::vector<std::optional<SqlResultError>> flushed(appenders);
    std::atomic<std::size_t> next_batch{0};
    parallel_for(appenders, appenders, [&](std::size_t t, std::size_t) {
      for (auto b = next_batch.fetch_add(1); b < batches; b = next_batch.fetch_add(1)) append_one(b, t);
      if (auto r = apps[t].flush(); !r) flushed[t] = duckdb_error(r.error());
    });
    for (std::size_t b = 0; b < batches; ++b) {
      if (auto e = failure.at_or_before(b)) return std::unexpected(std::move(*e));
      if (!deferred[b]) continue;
      auto batch = reader.read_batch(b);
      if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
      for (const auto c : unchecked_text) {
        const auto& a = batch->column(c);
        for (std::int64_t row = 0; row < a.length(); ++row) {
          if (a.is_null(row) || platform::base::is_valid_utf8(a.bytes_value(row))) continue;
          if (auto refusal = duckdb_text_refusal(cons[0], a.bytes_value(row))) return std::unexpected(*refusal);
        }
      }
      if (auto r = append_batch(apps[0], chunks[0], table, *batch, b, numbers_of(b)); !r) {
        return std::unexpected(r.error());
      }
      if (!numbers.empty()) numbers[b] = {};
    }
    // The batches finished here, if any.
    if (!flushed[0]) {
      if (auto r = apps[0].flush(); !r) flushed[0] = duckdb_error(r.error());
    }
    for (auto& e : flushed) {
      if (e) return std::unexpected(std::move(*e));
    }
  }
  std::int64_t total = 0;
  for (const auto& shape : shapes) total += shape.rows;

  std::string order;
  for (const auto& [key, kind] : plan.keys) {
    order += fmt::format("{}{} {} NULLS {}, ", kind == KeyKind::Direct ? 'c' : 'k', key.column_index,
                         key.descending ? "DESC" : "ASC", key.nulls_first ? "FIRST" : "LAST");
  }
  order += "ord ASC";
  auto statement = cons[0].prepare(fmt::format("SELECT ord FROM t ORDER BY {}", order));
  if (!statement) return std::unexpected(duckdb_error(statement.error()));
  // Run to its end before the first row is read: DuckDB then merges the
  // sorted runs on all its threads instead of as fast as a reader takes them.
  auto rows = statement->run();
  if (!rows) return std::unexpected(duckdb_error(rows.error()));
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(total));
  try {
    while (true) {
      auto chunk = rows->next();
      if (!chunk) return std::unexpected(duckdb_error(chunk.error()));
      if (!*chunk) break;
      for (const auto ord : (*chunk)->int64_column(0)) {
        const auto b = static_cast<std::uint64_t>(ord) >> kRowBits;
        const auto row = ord & ((std::int64_t{1} << kRowBits) - 1);
        if (ord < 0 || b >= batches || row >= shapes[b].rows) {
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

// Memory mapped for one buffer of the copy, asking the kernel for large
// pages: the sorted order reads the stored rows at random, and a few hundred
// large pages stay within the processor's address cache where the hundred
// thousand small pages of the same rows miss it on nearly every row.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t bytes) : size_(bytes) {
    if (bytes == 0) return;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: small pages work too
    data_ = static_cast<std::uint8_t*>(p);
  }
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  template <class T>
  [[nodiscard]] T* as() const noexcept {
    return reinterpret_cast<T*>(data_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One column of the whole source, its batches end to end, indexed by the
// row's number in the result: a byte per row for validity and for booleans,
// so that batches can be copied in from several threads without sharing a
// byte.
struct SourceColumn {
  pa::DataType type = pa::TypeId::Utf8;
  bool has_nulls = false;
  LargeBuffer valid;    // a byte per row, 1 = valid; only with has_nulls
  LargeBuffer values;   // fixed width per row, or a byte per boolean
  LargeBuffer offsets;  // variable width: rows + 1 int64 offsets into bytes
  LargeBuffer bytes;
};

// The rows `rows` (numbers in the result) of one column, in that order, as a
// new array; nothing when their text would pass the 32-bit offsets of an
// array. The sorted order visits the rows at random, so the loops fetch the
// rows a few steps ahead of the copying: waiting for memory, not copying, is
// what a gather costs.
std::optional<pa::Array> gather_column(const SourceColumn& source, std::span<const std::int64_t> rows) {
  constexpr std::size_t kAhead = 8;
  const auto count = rows.size();
  auto out = std::make_shared<pa::ArrayData>();
  out->type = source.type;
  out->length = static_cast<std::int64_t>(count);
  const auto* valid = source.valid.as<const std::uint8_t>();
  std::vector<std::uint8_t> validity;
  if (source.has_nulls) validity.assign((count + 7) / 8, 0);
  std::size_t nulls = 0;
  const auto is_valid = [&](std::size_t i) {
    if (!source.has_nulls) return true;
    if (valid[rows[i]] == 0) {
      ++nulls;
      return false;
    }
    validity[i >> 3] = static_cast<std::uint8_t>(validity[i >> 3] | (1u << (i & 7)));
    return true;
  };

  if (source.type.is_variable_width()) {
    const auto* offsets = source.offsets.as<const std::int64_t>();
    const auto* bytes = source.bytes.as<const std::uint8_t>();
    out->offsets.resize(count + 1);
    out->offsets[0] = 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 2 * kAhead < count) {
        __builtin_prefetch(offsets + rows[i + 2 * kAhead]);
        if (source.has_nulls) __builtin_prefetch(valid + rows[i + 2 * kAhead]);
      }
      if (is_valid(i)) {
        const auto* off = offsets + rows[i];
        size += static_cast<std::uint64_t>(off[1] - off[0]);
      }
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      out->offsets[i + 1] = static_cast<std::int32_t>(size);
    }
    out->bytes.resize(static_cast<std::size_t>(size));
    auto* to = out->bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(bytes + offsets[rows[i + kAhead]]);
      const auto length = static_cast<std::size_t>(out->offsets[i + 1] - out->offsets[i]);
      if (length == 0) continue;
      std::memcpy(to + out->offsets[i], bytes + offsets[rows[i]], length);
    }
  } else if (source.type.id() == pa::TypeId::Boolean) {
    const auto* values = source.values.as<const std::uint8_t>();
    out->values.assign((count + 7) / 8, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_valid(i) || values[rows[i]] == 0) continue;
      out->values[i >> 3] = static_cast<std::uint8_t>(out->values[i >> 3] | (1u << (i & 7)));
    }
  } else {
    const auto width = static_cast<std::size_t>(source.type.fixed_width());
    const auto* values = source.values.as<const std::uint8_t>();
    out->values.assign(count * width, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        __builtin_prefetch(values + static_cast<std::size_t>(rows[i + kAhead]) * width);
        if (source.has_nulls) __builtin_prefetch(valid + rows[i + kAhead]);
      }
      if (!is_valid(i)) continue;
      std::memcpy(out->values.data() + i * width, values + static_cast<std::size_t>(rows[i]) * width, width);
    }
  }
  if (nulls > 0) out->validity = std::move(validity);
  return pa::Array(std::move(out));
}

// The rows `at` of every column, in that order, as one batch appended to
// `into`, or as the batches of its halves when text passes the 32-bit
// offsets of an array.
std::expected<void, SqlResultError> gather_rows(const std::vector<SourceColumn>& source, const pa::SchemaPtr& schema,
                                                std::span<const std::int64_t> at, std::vector<pa::RecordBatch>& into) {
  std::vector<pa::Array> arrays;
  arrays.reserve(source.size());
  for (const auto& column : source) {
    auto array = gather_column(column, at);
    if (!array) {
      if (at.size() < 2) return std::unexpected(SqlResultError::arrow("a value is too large to copy"));
      const auto half = at.size() / 2;
      if (auto r = gather_rows(source, schema, at.first(half), into); !r) return r;
      return gather_rows(source, schema, at.subspan(half), into);
    }
    arrays.push_back(std::move(*array));
  }
  auto batch = pa::RecordBatch::make(schema, std::move(arrays), static_cast<std::int64_t>(at.size()));
  if (!batch) return std::unexpected(SqlResultError::arrow(batch.error().message));
  into.push_back(std::move(*batch));
  return {};
}

// Rows [start, start + rows) of the source as batch `b` holds them, into
// the columns at its first row `first` (and, for variable width, its first
// byte `first_byte[c]`).
void copy_batch(std::vector<SourceColumn>& columns, const pa::RecordBatch& batch, std::int64_t first,
                const std::vector<std::int64_t>& first_byte) {
  const auto rows = static_cast<std::size_t>(batch.num_rows());
  const auto at = static_cast<std::size_t>(first);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto& to = columns[c];
    const auto& a = batch.column(c);
    const auto& d = a.data();
    const auto offset = static_cast<std::size_t>(a.offset());
    if (to.has_nulls) {
      auto* valid = to.valid.as<std::uint8_t>() + at;
      for (std::size_t r = 0; r < rows; ++r) valid[r] = a.is_null(static_cast<std::int64_t>(r)) ? 0 : 1;
    }
    if (to.type.is_variable_width()) {
      auto* offsets = to.offsets.as<std::int64_t>() + at;
      const auto base = d.offsets.empty() ? 0 : d.offsets[offset];
      for (std::size_t r = 0; r < rows; ++r) offsets[r] = first_byte[c] + (d.offsets[offset + r] - base);
      if (rows > 0) {
        const auto length = static_cast<std::size_t>(d.offsets[offset + rows] - base);
        if (length > 0) std::memcpy(to.bytes.as<std::uint8_t>() + first_byte[c], d.bytes.data() + base, length);
      }
    } else if (to.type.id() == pa::TypeId::Boolean) {
      auto* values = to.values.as<std::uint8_t>() + at;
      for (std::size_t r = 0; r < rows; ++r) values[r] = a.bool_value(static_cast<std::int64_t>(r)) ? 1 : 0;
    } else {
      const auto width = static_cast<std::size_t>(to.type.fixed_width());
      if (rows > 0)
        std::memcpy(to.values.as<std::uint8_t>() + at * width, d.values.data() + offset * width, rows * width);
    }
  }
}

// The sort proper, once ".sort" exists: the order from DuckDB (closed on a
// thread of its own while the rows are copied, its memory going as the
// copy's comes), then the stored rows in that order. The source goes into
// one buffer per column, read on several threads; the sorted rows are
// copied out on several threads a group of chunks at a time, while the
// chunks of the group before are appended in their order.
std::expected<void, SqlResultError> sort_in_duckdb(const fs::path& scratch, const store::Snapshot& snapshot,
                                                   const SortPlan& plan, writer::ResultWriter& writer) {
  auto file = snapshot.open_file();
  if (!file) return std::unexpected(file.error());
  pa::FdInputFile input(file->fd());
  auto reader = pa::ipc::FileReader::open(input);
  if (!reader) return std::unexpected(SqlResultError::arrow(reader.error().message));
  std::vector<BatchShape> shapes;
  std::optional<std::vector<std::int64_t>> order;
  std::jthread closer;
  {
    DuckDbToClose duckdb;
    auto order_or = sorted_order(scratch, *reader, plan, snapshot.meta.row_count, shapes, duckdb);
    if (!order_or) return std::unexpected(order_or.error());
    order.emplace(std::move(*order_or));
    // Closed beside the copy, and before sort_into removes the spill folder.
    try {
      closer = std::jthread([duckdb = std::move(duckdb)]() mutable { duckdb.close(); });
    } catch (const std::system_error&) {
      duckdb.close();  // no thread to spare: closed here, before the copy
    }
  }

  const auto threads = sort_threads();
  const auto& schema = snapshot.schema;
  const auto columns = schema->fields.size();
  const auto batches = shapes.size();
  const auto mismatch = [] { return SqlResultError::arrow("the sorted rows do not match the result schema"); };
  // Where each batch starts in the columns, in rows and in bytes.
  std::vector<std::int64_t> first_row(batches + 1, 0);
  std::vector<std::vector<std::int64_t>> first_byte(batches + 1, std::vector<std::int64_t>(columns, 0));
  std::vector<SourceColumn> source(columns);
  for (std::size_t b = 0; b < batches; ++b) {
    first_row[b + 1] = first_row[b] + shapes[b].rows;
    for (std::size_t c = 0; c < columns; ++c) {
      first_byte[b + 1][c] = first_byte[b][c] + shapes[b].bytes[c];
      source[c].has_nulls = source[c].has_nulls || shapes[b].nulls[c] != 0;
    }
  }
  const auto total = first_row[batches];
  if (total != static_cast<std::int64_t>(order->size())) return std::unexpected(mismatch());
  const auto rows = static_cast<std::size_t>(total);
  for (std::size_t c = 0; c < columns; ++c) {
    auto& s = source[c];
    s.type = schema->fields[c].type;
    if (s.has_nulls) s.valid = LargeBuffer(rows);
    if (s.type.is_variable_width()) {
      s.offsets = LargeBuffer((rows + 1) * sizeof(std::int64_t));
      s.offsets.as<std::int64_t>()[rows] = first_byte[batches][c];
      s.bytes = LargeBuffer(static_cast<std::size_t>(first_byte[batches][c]));
    } else if (s.type.id() == pa::TypeId::Boolean) {
      s.values = LargeBuffer(rows);
    } else {
      s.values = LargeBuffer(rows * static_cast<std::size_t>(s.type.fixed_width()));
    }
  }
  {
    FirstError failure;
    parallel_for(batches, threads, [&](std::size_t b, std::size_t) {
      if (failure.after_failure(b)) return;
      auto batch = reader->read_batch(b);
      if (!batch) return failure.record(b, SqlResultError::arrow(batch.error().message));
      if (batch->num_columns() != columns) {
        return failure.record(b, SqlResultError::arrow("record batch does not match the result schema"));
      }
      // The file does not change, so its batches hold what DuckDB was given.
      if (!(shape_of(*batch) == shapes[b])) return failure.record(b, mismatch());
      copy_batch(source, *batch, first_row[b], first_byte[b]);
    });
    if (auto e = failure.first()) return std::unexpected(std::move(*e));
  }
  // The order as row numbers in the result.
  for (auto& ord : *order) {
    const auto b = static_cast<std::size_t>(static_cast<std::uint64_t>(ord) >> kRowBits);
    ord = first_row[b] + (ord & ((std::int64_t{1} << kRowBits) - 1));
  }

  // A chunk is one stored batch of the new result, so that the writer keeps
  // the copied arrays as they are; one whose text passes the 32-bit offsets
  // of an array is copied in halves. A group holds a few chunks per thread.
  const std::size_t chunk_rows = std::clamp<std::uint64_t>(writer.max_rows(), 1, 8192);
  const std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
  const std::size_t group = threads * 4;
  const auto gather_group = [&](std::size_t first,
                                std::vector<std::vector<pa::RecordBatch>>& into) -> std::optional<SqlResultError> {
    const auto count = std::min(group, chunks - first);
    into.assign(count, {});
    FirstError failure;
    parallel_for(count, threads, [&](std::size_t k, std::size_t) {
      const auto done = (first + k) * chunk_rows;
      const auto n = std::min(chunk_rows, rows - done);
      if (auto r = gather_rows(source, schema, std::span<const std::int64_t>(*order).subspan(done, n), into[k]); !r) {
        failure.record(k, std::move(r.error()));
      }
    });
    return failure.first();
  };
  std::vector<std::vector<pa::RecordBatch>> ready, next;
  if (chunks > 0) {
    if (auto e = gather_group(0, ready)) return std::unexpected(std::move(*e));
  }
  for (std::size_t first = 0; first < chunks; first += group) {
    std::optional<SqlResultError> ahead_error;
    std::exception_ptr ahead_fault;
    std::jthread ahead;
    if (first + group < chunks) {
      ahead = std::jthread([&, first] {
        try {
          ahead_error = gather_group(first + group, next);
        } catch (...) {
          ahead_fault = std::current_exception();
        }
      });
    }
    for (auto& batches : ready) {
      for (auto& batch : batches) {
        if (auto r = writer.append(batch); !r) return std::unexpected(r.error());
        batch = {};
      }
    }
    if (ahead.joinable()) ahead.join();
    if (ahead_fault) std::rethrow_exception(ahead_fault);
    if (ahead_error) return std::unexpected(std::move(*ahead_error));
    std::swap(ready, next);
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
