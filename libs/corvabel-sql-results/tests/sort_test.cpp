/*
 * Checks that sorting a stored result writes a new, complete result in the right order and leaves
 * its source alone. The tests store rows through a ResultStore writer, call sort_result with a
 * list of SortKeys and read the new result back with read_window. Where there is an id column it
 * numbers the source rows, so an expected order is a list of source positions. Text is compared as
 * numbers, dates or times according to the column's dsql.type annotation, and equal keys keep
 * their source order. Refused or failed sorts must leave only the source's folder behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "corvabel/sql_results/sort/sort.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/array_builder.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::sort {
namespace {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using store::ResultStore;
using testing::TempDir;

using Cell = std::optional<std::string>;

// A schema of an Int32 "id" column, then one Utf8 column per annotation.
pa::SchemaPtr text_schema(const std::vector<pa::Metadata>& annotations) {
  auto schema = std::make_shared<pa::Schema>();
  schema->fields.push_back({"id", pa::TypeId::Int32, true, {{"dsql.type", "int4"}}});
  for (std::size_t i = 0; i < annotations.size(); ++i) {
    // Annotation i lands in column i + 1, because id takes column 0. A SortKey with column 1
    // therefore means the first text column.
    schema->fields.push_back({"t" + std::to_string(i), pa::TypeId::Utf8, true, annotations[i]});
  }
  return schema;
}

// Stores rows (id = position, then the texts) in batches of three rows.
std::string store_rows(ResultStore& store, const pa::SchemaPtr& schema, const std::vector<std::vector<Cell>>& rows) {
  // The checks here are EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they
  // do not compile in a function that returns a string.
  auto w = store.create_writer("dsql", schema);
  EXPECT_TRUE(w) << w.error().message();
  pa::ArrayBuilder id(pa::TypeId::Int32);
  std::vector<pa::ArrayBuilder> texts(schema->fields.size() - 1, pa::ArrayBuilder(pa::TypeId::Utf8));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    id.append_int(static_cast<std::int64_t>(r));
    for (std::size_t c = 0; c < texts.size(); ++c) {
      // A row must bring one cell for each text column. A nullopt is stored as a null, which is
      // distinct from empty text.
      if (rows[r][c]) {
        texts[c].append_bytes(*rows[r][c]);
      } else {
        texts[c].append_null();
      }
    }
  }
  std::vector<pa::Array> columns{id.finish()};
  for (auto& t : texts) columns.push_back(t.finish());
  auto batch = pa::RecordBatch::make(schema, std::move(columns), static_cast<std::int64_t>(rows.size()));
  EXPECT_TRUE(batch);
  // All rows go in with one append. The cutting into batches is left to the row bound the store
  // was made with.
  EXPECT_TRUE(w->append(*batch));
  auto meta = std::move(*w).finish();
  EXPECT_TRUE(meta) << meta.error().message();
  return meta->id;
}

// The "id" column of a whole result, in stored order.
std::vector<std::int64_t> ids_of(const ResultStore& store, const std::string& id) {
  // 1000 rows is more than any result passed to this helper holds; a larger one would need several
  // windows.
  auto window = store.read_window(id, 0, 1000);
  EXPECT_TRUE(window) << window.error().message();
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < window->batch.num_rows(); ++i) out.push_back(window->batch.column(0).int_value(i));
  return out;
}

// Each result has its own folder under dsql, so a count of 1 after a failed sort means that only
// the source is left.
std::size_t result_dirs(const fs::path& root) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "dsql")) ++n;
  return n;
}

const pa::Metadata kNumeric{{"dsql.type", "numeric"}};

// The ascending order is -Infinity, finite numbers, Infinity, NaN, text that is no number, then
// nulls where the key puts them. "1.50" ties with " 1.5" and "-0" with "0e5". The second pair is
// rows 8 and 9, which fall into different batches of three, so ties are also tested across a batch
// boundary.
TEST(SortResult, OrdersNumericTextByValueAndKeepsTiesInSourceOrder) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 3, 1 << 20);
  const auto schema = text_schema({kNumeric, {}});
  const std::vector<std::vector<Cell>> rows = {
      {"10", "b"},   {"-Infinity", "a"}, {"NaN", "b"}, {std::nullopt, "a"}, {"abc", "b"},   {"9.5", "a"}, {"1.50", "b"},
      {" 1.5", "a"}, {"-0", "b"},        {"0e5", "a"}, {"Infinity", "b"},   {"-1.23", "a"}, {"-1.2", "b"}};
  const auto source = store_rows(store, schema, rows);

  struct Case {
    std::vector<SortKey> keys;
    std::vector<std::int64_t> ids;
  };
  // A descending sort reverses the values but not the ties: 6 still comes before 7, and 8 before
  // 9. In the last case the text column leads in descending order, so the "b" rows 12, 8, 6, 0,
  // 10, 2, 4 come first, and the number orders the rows within each text.
  const std::vector<Case> cases = {
      {{{1, false, false}}, {1, 11, 12, 8, 9, 6, 7, 5, 0, 10, 2, 4, 3}},
      {{{1, true, true}}, {3, 4, 2, 10, 0, 5, 6, 7, 8, 9, 12, 11, 1}},
      {{{1, false, true}}, {3, 1, 11, 12, 8, 9, 6, 7, 5, 0, 10, 2, 4}},
      // The same column twice, then a text column breaking no tie left.
      {{{2, true, false}, {1, false, false}, {1, true, false}}, {12, 8, 6, 0, 10, 2, 4, 1, 11, 9, 7, 5, 3}},
  };
  for (const auto& c : cases) {
    auto meta = store.sort_result(source, c.keys);
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_TRUE(meta->complete);
    EXPECT_EQ(meta->sorted_from, source);
    EXPECT_EQ(meta->sort, c.keys);
    EXPECT_EQ(meta->row_count, rows.size());
    EXPECT_EQ(ids_of(store, meta->id), c.ids);
    EXPECT_EQ(**store.schema(meta->id), *schema);  // annotations survive
    // The scratch folder inside the new result must be gone after a successful sort as well.
    EXPECT_FALSE(fs::exists(dir.path() / "dsql" / meta->id / ".sort"));
  }
  // The sorts above must not have rewritten the source.
  EXPECT_EQ(ids_of(store, source), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(SortResult, OrdersDateAndTimeTextInTimeOrder) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 3, 1 << 20);
  const auto schema = text_schema({{{"dsql.type", "date"}, {"dsql.datestyle", "ISO, MDY"}},
                                   {{"dsql.type", "timestamptz"}},
                                   {{"dsql.type", "time"}}});
  // By their bytes the dates would go 0001, 0044 BC, 10000, 9999, and the
  // instants 00:30 UTC (02:30+02) after 01:15 UTC (02:15+01).
  const std::vector<std::vector<Cell>> rows = {
      {"10000-01-01", "2024-10-27 02:30:00+02", "10:00:00"},
      {"0001-01-01", "2024-10-27 02:15:00+01", "09:30:00.5"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"9999-12-31", "infinity", "24:00:00"},
      {"0044-03-15 BC", "-infinity", "00:00:00"},
  };
  const auto source = store_rows(store, schema, rows);
  // The instants are compared in UTC with the infinities at the two ends, so rows 0 (00:30) and 1
  // (01:15) stand between 4 and 3. Among the times, 24:00:00 is the largest and comes after
  // 10:00:00.
  const std::vector<std::pair<SortKey, std::vector<std::int64_t>>> cases = {
      {{1, false, false}, {4, 1, 3, 0, 2}},
      {{1, true, false}, {0, 3, 1, 4, 2}},
      {{2, false, true}, {2, 4, 0, 1, 3}},
      {{3, false, false}, {4, 1, 0, 3, 2}},
  };
  for (const auto& [key, ids] : cases) {
    auto meta = store.sort_result(source, std::vector<SortKey>{key});
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(ids_of(store, meta->id), ids) << key.column_index;
  }
}

// A sort must carry all columns along, not just the key, so one column of each listed type is
// stored and compared value by value. The result with no rows takes the same path and must still
// come out complete.
TEST(SortResult, SortsEveryColumnTypeAndAnEmptyResult) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 2, 1 << 20);
  auto schema = std::make_shared<pa::Schema>(pa::Schema{{{"i16", pa::TypeId::Int16, true, {}},
                                                         {"i64", pa::TypeId::Int64, true, {}},
                                                         {"f32", pa::TypeId::Float32, true, {}},
                                                         {"f64", pa::TypeId::Float64, true, {}},
                                                         {"b", pa::TypeId::Boolean, true, {}},
                                                         {"bin", pa::TypeId::Binary, true, {}},
                                                         {"s", pa::TypeId::Utf8, true, {}}},
                                                        {}});
  {
    auto empty = store.create_writer("dsql", schema);
    ASSERT_TRUE(empty);
    auto meta = std::move(*empty).finish();
    ASSERT_TRUE(meta);
    auto sorted = store.sort_result(meta->id, std::vector<SortKey>{{0, false, false}});
    ASSERT_TRUE(sorted) << sorted.error().message();
    EXPECT_EQ(sorted->row_count, 0u);
    EXPECT_TRUE(sorted->complete);
  }
  std::vector<pa::ArrayBuilder> b;
  for (const auto& f : schema->fields) b.emplace_back(f.type);
  // Position in this list is the source row, and the number is the value the row's cells are built
  // from. 4 marks the row that is null in all columns.
  const std::vector<std::int64_t> order = {3, 1, 4, 0, 2};
  for (const auto v : order) {
    if (v == 4) {
      for (auto& x : b) x.append_null();
      continue;
    }
    // The Int16 values fall while the Int64 key rises, so sorting by the wrong column would show.
    // The Int64 values from 1'000'000'000'000 up do not fit 32 bits.
    b[0].append_int(-v);
    b[1].append_int(v * 1'000'000'000'000);
    b[2].append_float(v + 0.25);
    b[3].append_float(v / 3.0);
    b[4].append_bool(v % 2 == 1);
    // These bytes are not valid UTF-8 and end in a zero byte, so the column survives only if it is
    // handled as binary with an explicit length.
    b[5].append_bytes(std::string(1, static_cast<char>(0xf0 + v)) + std::string(1, '\0'));
    b[6].append_bytes("a long text that is not inlined by duckdb " + std::to_string(v));
  }
  std::vector<pa::Array> cols;
  for (auto& x : b) cols.push_back(x.finish());
  auto batch = pa::RecordBatch::make(schema, std::move(cols), 5);
  ASSERT_TRUE(batch);
  auto w = store.create_writer("dsql", schema);
  ASSERT_TRUE(w->append(*batch));
  auto source = std::move(*w).finish();
  ASSERT_TRUE(source);
  auto sorted = store.sort_result(source->id, std::vector<SortKey>{{1, false, false}});
  ASSERT_TRUE(sorted) << sorted.error().message();
  auto window = store.read_window(sorted->id, 0, 10);
  ASSERT_TRUE(window);
  // Rows 0..3 by i64, the all-null row last: each whole row travels together.
  ASSERT_EQ(window->batch.num_rows(), 5);
  for (std::size_t k = 0; k < 4; ++k) {
    // Finds where the row of value k stood in the source: k = 0 was at position 3, k = 2 at
    // position 4. One-row slices are then compared, which covers type, value and null state
    // without a branch for each type.
    const auto src =
        static_cast<std::int64_t>(std::find(order.begin(), order.end(), static_cast<std::int64_t>(k)) - order.begin());
    const auto& orig = *batch;
    for (std::size_t c = 0; c < schema->fields.size(); ++c) {
      EXPECT_TRUE(window->batch.column(c).slice(static_cast<std::int64_t>(k), 1).equals(orig.column(c).slice(src, 1)))
          << "row " << k << " column " << c;
    }
  }
  for (std::size_t c = 0; c < schema->fields.size(); ++c) EXPECT_TRUE(window->batch.column(c).is_null(4));
}

// Support is reported per column, with the reason when a column cannot be sorted. A date needs
// DateStyle ISO if a style is given, and the style is matched without regard to case or
// surrounding spaces, as " iso , MDY" shows. A date with no style at all is accepted.
TEST(SortSupport, FollowsTheColumnAnnotations) {
  const auto schema = text_schema({kNumeric,
                                   {{"dsql.type", "interval"}},
                                   {{"dsql.type", "date"}, {"dsql.datestyle", "SQL, DMY"}},
                                   {{"dsql.type", "date"}},
                                   {{"dsql.type", "timestamptz"}, {"dsql.datestyle", " iso , MDY"}},
                                   {{"dsql.type", "jsonb"}},
                                   {{"dsql.type", "timetz"}},
                                   {{"dsql.type", "Numeric"}}});
  const auto support = sort_support(*schema);
  ASSERT_EQ(support.size(), 9u);
  const std::vector<SortSupport> expected = {
      {0, true, {}},
      {1, true, {}},
      {2, false, "interval text does not sort in value order"},
      {3, false, "date and timestamp text sorts in value order only with DateStyle ISO; this result used SQL, DMY"},
      {4, true, {}},
      {5, true, {}},
      {6, true, {}},
      {7, true, {}},
      {8, true, {}},
  };
  EXPECT_EQ(support, expected);
  // The type name, unlike the style, is matched exactly, so column 8 is compared directly as text
  // while column 1 gets the numeric key. The plan keeps the order of the requested keys.
  auto plan = plan_sort(*schema, std::vector<SortKey>{{8, false, false}, {1, true, false}, {1, false, false}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->keys[0].second, KeyKind::Direct);  // "Numeric" is not "numeric"
  EXPECT_EQ(plan->keys[1].second, KeyKind::NumericText);
  EXPECT_EQ(plan->column_types[0], "INTEGER");
  EXPECT_EQ(plan->column_types[1], "VARCHAR");
}

// Keys are checked before a new result is left on disk, and a sort that fails midway has to clear
// away what it began. Both are seen from outside by counting the result folders.
TEST(SortResult, RefusesBadKeysAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 3, 1 << 20);
  const auto schema = text_schema({kNumeric, {{"dsql.type", "interval"}}});
  const auto source = store_rows(store, schema, {{"1", "1 day"}, {"2", "2 days"}, {"3", std::nullopt}, {"4", "x"}});
  struct Case {
    std::vector<SortKey> keys;
    std::string message;
    std::optional<std::size_t> column;
  };
  // One bad key refuses the whole list even when an earlier key is fine. Only the column that
  // exists but cannot be sorted is named in the error's column field; the other refusals leave it
  // empty.
  const std::vector<Case> cases = {
      {{}, "Invalid sort: at least one sort key is required", {}},
      {{{3, false, false}}, "Invalid sort: column 3 does not exist", {}},
      {{{0, false, false}, {7, false, false}}, "Invalid sort: column 7 does not exist", {}},
      {{{1, false, false}, {2, false, false}}, "Sorting is unavailable: interval text does not sort in value order", 2},
  };
  for (const auto& c : cases) {
    auto r = store.sort_result(source, c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().column, c.column);
    EXPECT_EQ(result_dirs(dir.path()), 1u);
  }
  EXPECT_EQ(store.sort_support(source).value()[2].sortable, false);
  EXPECT_EQ(store.sort_result("not-an-id", std::vector<SortKey>{{0, false, false}}).error().message(),
            "Invalid SQL result id");

  // A source file damaged after it was written: the sort fails and removes
  // the new result with its scratch folder.
  {
    // The inner block closes the stream, so the damaged bytes are written out before the sort
    // opens the file.
    std::fstream f(dir.path() / "dsql" / source / "result.arrow", std::ios::in | std::ios::out | std::ios::binary);
    // An Arrow IPC file ends with a 4-byte footer length and the 6-byte text ARROW1. Eight bytes
    // from 12 before the end cover the last two of the footer, the whole length and the first two
    // of that text, while the file keeps its size.
    f.seekp(-12, std::ios::end);
    f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  auto r = store.sort_result(source, std::vector<SortKey>{{1, false, false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SqlResultError::Kind::Arrow) << r.error().message();
  EXPECT_EQ(result_dirs(dir.path()), 1u);
}

// Columns of finite numbers alone sort as scaled integers inside DuckDB (in
// 64 bits while 18 digits hold them at one scale); one value that is not (NaN
// here) or does not fit 38 digits at one scale keeps the general keys. Both
// give the same order, ties in source order included.
TEST(SortResult, OrdersFiniteNumbersAsTheGeneralKeysDo) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 4, 1 << 20);
  const auto schema = text_schema({kNumeric, {}});
  // The first cell of each list must not be null, as the failure message below dereferences it. In
  // the first list 1e20 has 21 digits before the point and 0.0000001 needs 7 after it, so one
  // scale takes 28 digits: too many for 64 bits, but within 38. In the last list
  // 9999999999999999999 is above the largest signed 64-bit integer.
  const std::vector<std::vector<Cell>> columns = {
      {"10", "-1.23", "1.50", " 1.5", "-0", "0e5", std::nullopt, "-1.2", "9.5", "1e-3", "-2E+2", "0.001", "1", "-0.5",
       "123456789012345678.25", "1e20", "-1e20", "0.0000001"},
      // 18 digits at scale 2, and at scale 0; then 19.
      {"9999999999999999.99", "-9999999999999999.99", "0.01", "-0.01", "1.5", "1.50", "-2", std::nullopt, "-0.5"},
      {"999999999999999999", "-999999999999999999", "123456789012345678", "-5e17", " 42 ", "1e17", "0", "-1"},
      {"9999999999999999999", "-9999999999999999999", "1000000000000000000", "-1", "2", "-1000000000000000000"},
  };
  for (const auto& numbers : columns) {
    // Each of these values alone rules out the scaled integers: NaN is not finite, 1e40 has 41
    // digits, and 1e-40 needs 40 places after the point.
    for (const Cell& extra : {Cell{"NaN"}, Cell{"1e40"}, Cell{"1e-40"}}) {
      std::vector<std::vector<Cell>> finite, general;
      for (const auto& n : numbers) finite.push_back({n, "x"});
      general = finite;
      // The extra row goes last, so the rows before it have the same positions, and so the same
      // ids, in both results.
      general.push_back({extra, "x"});
      const auto a = store_rows(store, schema, finite);
      const auto b = store_rows(store, schema, general);
      for (const auto& keys : std::vector<std::vector<SortKey>>{{{1, false, false}}, {{1, true, true}}}) {
        auto fast = store.sort_result(a, keys);
        auto slow = store.sort_result(b, keys);
        ASSERT_TRUE(fast && slow);
        auto expected = ids_of(store, slow->id);
        // The extra row's id equals the number of shared rows. With it taken out, the general
        // order must match the fast one exactly, ties and nulls included.
        std::erase(expected, static_cast<std::int64_t>(numbers.size()));
        EXPECT_EQ(ids_of(store, fast->id), expected) << *numbers[0] << " " << *extra << " " << keys[0].descending;
      }
    }
  }
}

// Stored batches of uneven sizes (a flush between appends): every row is
// copied whole from wherever it is stored. Text that is not UTF-8 fails the
// sort as DuckDB refuses it, whether or not its column is a key.
TEST(SortResult, CopiesRowsFromUnevenBatchesAndRefusesTextThatIsNotUtf8) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 3, 1 << 20);
  const auto schema = text_schema({kNumeric, {}});
  // Stores each part as its own batch and numbers the rows across all parts, so an id is the row's
  // position in the whole source.
  const auto store_parts = [&](const std::vector<std::vector<std::vector<Cell>>>& parts) {
    auto w = store.create_writer("dsql", schema);
    EXPECT_TRUE(w);
    std::int32_t id = 0;
    for (const auto& part : parts) {
      pa::ArrayBuilder ids(pa::TypeId::Int32), n(pa::TypeId::Utf8), s(pa::TypeId::Utf8);
      for (const auto& row : part) {
        ids.append_int(id++);
        row[0] ? n.append_bytes(*row[0]) : n.append_null();
        row[1] ? s.append_bytes(*row[1]) : s.append_null();
      }
      auto batch =
          pa::RecordBatch::make(schema, {ids.finish(), n.finish(), s.finish()}, static_cast<std::int64_t>(part.size()));
      EXPECT_TRUE(w->append(*batch));
      // Without this flush the writer would go on filling a batch up to its bound of three, and
      // the parts of 1, 3 and 2 rows would be stored as two even batches.
      EXPECT_TRUE(w->flush());
    }
    auto meta = std::move(*w).finish();
    EXPECT_TRUE(meta) << meta.error().message();
    return meta->id;
  };
  const auto source =
      store_parts({{{"5", "e"}}, {{"-1", std::nullopt}, {"10", "j"}, {"2", "b"}}, {{std::nullopt, "n"}, {"0.5", "h"}}});
  // Descending by number gives 10, 5, 2, 0.5, -1 and then the null, which are ids 2, 0, 3, 5, 1,
  // 4. The labels read back below show that the other text column moved with them, its own null
  // included.
  auto sorted = store.sort_result(source, std::vector<SortKey>{{1, true, false}});
  ASSERT_TRUE(sorted) << sorted.error().message();
  EXPECT_EQ(ids_of(store, sorted->id), (std::vector<std::int64_t>{2, 0, 3, 5, 1, 4}));
  auto window = store.read_window(sorted->id, 0, 10);
  ASSERT_TRUE(window);
  std::vector<Cell> labels;
  for (std::int64_t r = 0; r < window->batch.num_rows(); ++r) {
    const auto& c = window->batch.column(2);
    labels.push_back(c.is_null(r) ? Cell{} : Cell{std::string(c.bytes_value(r))});
  }
  EXPECT_EQ(labels, (std::vector<Cell>{"j", "e", "b", "h", std::nullopt, "n"}));

  const auto bad = store_parts({{{"1", "fine"}, {"2", "ab\xff\xfe"}}});
  // Column 1 holds plain numbers and column 2 the bad bytes, so the first round fails on a column
  // that is merely carried along.
  for (const std::uint64_t key : {1, 2}) {
    auto r = store.sort_result(bad, std::vector<SortKey>{{key, false, false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlResultError::Kind::DuckDb);
    EXPECT_NE(r.error().message().find("Invalid unicode"), std::string::npos) << r.error().message();
  }
}

// Hundreds of small stored batches, read, converted and copied out on many
// threads and in several groups of chunks: equal numbers written three ways
// keep their source order in both directions, and every row travels whole.
TEST(SortResult, KeepsTiesInSourceOrderAcrossManyBatches) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 7, 1 << 20);
  const auto schema = text_schema({kNumeric, {}});
  constexpr int kRows = 1000;
  std::vector<std::vector<Cell>> rows;
  std::vector<int> values;
  for (int r = 0; r < kRows; ++r) {
    // Values run from -5 to 5 and come back every 11 rows, while the spelling changes every 3. As
    // 3 and 11 share no factor, each value occurs in all three spellings: row 1 is "5.0" and row 2
    // is "4e0".
    const int v = (r * 7919) % 11 - 5;
    const std::array<std::string, 3> forms = {std::to_string(v), std::to_string(v) + ".0", std::to_string(v) + "e0"};
    values.push_back(v);
    rows.push_back({r % 97 == 0 ? Cell{} : Cell{forms[static_cast<std::size_t>(r % 3)]}, "row " + std::to_string(r)});
  }
  const auto source = store_rows(store, schema, rows);
  for (const bool descending : {false, true}) {
    std::vector<std::int64_t> expected(kRows);
    std::iota(expected.begin(), expected.end(), 0);
    // The expected order comes from a stable sort of the row numbers by the integer values, so it
    // does not depend on how the numbers are spelled.
    std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t a, std::int64_t b) {
      const bool null_a = !rows[static_cast<std::size_t>(a)][0], null_b = !rows[static_cast<std::size_t>(b)][0];
      // Two nulls compare as equal, which std::stable_sort requires and which keeps them in source
      // order. Null rows also have an entry in values, so this test has to come before the values
      // are compared.
      if (null_a || null_b) return !null_a && null_b;  // nulls last
      const auto va = values[static_cast<std::size_t>(a)], vb = values[static_cast<std::size_t>(b)];
      return descending ? va > vb : va < vb;
    });
    auto sorted = store.sort_result(source, std::vector<SortKey>{{1, descending, false}});
    ASSERT_TRUE(sorted) << sorted.error().message();
    auto window = store.read_window(sorted->id, 0, kRows);
    ASSERT_TRUE(window);
    ASSERT_EQ(window->batch.num_rows(), kRows);
    for (std::int64_t i = 0; i < kRows; ++i) {
      const auto id = window->batch.column(0).int_value(i);
      // ASSERT stops the test here because id is used as an index into rows just below; once it
      // matches the expected id it is known to be in range.
      ASSERT_EQ(id, expected[static_cast<std::size_t>(i)]) << "row " << i << " descending " << descending;
      EXPECT_EQ(window->batch.column(2).bytes_value(i), "row " + std::to_string(id));
      const auto& text = rows[static_cast<std::size_t>(id)][0];
      ASSERT_EQ(window->batch.column(1).is_null(i), !text);
      if (text) {
        EXPECT_EQ(window->batch.column(1).bytes_value(i), *text);
      }
    }
  }
}

// A result large enough to go into DuckDB on several appenders, each
// flushed as its batches run out: every row comes back once, equal keys in
// their source order, nulls where asked.
TEST(SortResult, KeepsEveryRowAndTiesInSourceOrderAcrossSeveralAppenders) {
  TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 4096, 8 << 20);
  auto schema = std::make_shared<pa::Schema>();
  schema->fields.push_back({"id", pa::TypeId::Int32, true, {}});
  schema->fields.push_back({"k", pa::TypeId::Int64, true, {}});
  constexpr std::int64_t kRows = 500'000;  // two appenders' worth
  constexpr std::int64_t kNull = -1'000'000;  // no key is this small
  // Computes the key from the row number, so the input and the expected order come from the same
  // rule. Keys run from -500 to 499. The product goes up to about 3.96 billion, which is why the
  // arithmetic is 64-bit.
  const auto key = [](std::int64_t r) -> std::optional<std::int64_t> {
    if (r % 1013 == 0) return std::nullopt;
    return (r * 7919) % 1000 - 500;
  };
  auto w = store.create_writer("dsql", schema);
  ASSERT_TRUE(w);
  for (std::int64_t start = 0; start < kRows; start += 50'000) {
    pa::ArrayBuilder ids(pa::TypeId::Int32), keys(pa::TypeId::Int64);
    for (std::int64_t r = start; r < start + 50'000; ++r) {
      ids.append_int(r);
      if (const auto k = key(r)) {
        keys.append_int(*k);
      } else {
        keys.append_null();
      }
    }
    ASSERT_TRUE(w->append(*pa::RecordBatch::make(schema, {ids.finish(), keys.finish()}, 50'000)));
  }
  auto source = std::move(*w).finish();
  ASSERT_TRUE(source);

  // Nulls first, then the keys from the largest down, each in source order.
  std::vector<std::vector<std::int64_t>> by_key(1001);
  for (std::int64_t r = 0; r < kRows; ++r) {
    const auto k = key(r);
    by_key[k ? static_cast<std::size_t>(499 - *k) + 1 : 0].push_back(r);
  }
  std::vector<std::int64_t> expected;
  for (const auto& rows : by_key) expected.insert(expected.end(), rows.begin(), rows.end());
  auto sorted = store.sort_result(source->id, std::vector<SortKey>{{1, true, true}});
  ASSERT_TRUE(sorted) << sorted.error().message();
  ASSERT_EQ(sorted->row_count, static_cast<std::uint64_t>(kRows));
  std::vector<std::int64_t> ids, keys, expected_keys;
  // The result is read in five windows of 100'000 rows, which also checks that consecutive windows
  // join without a gap or a repeat.
  for (std::int64_t offset = 0; offset < kRows; offset += 100'000) {
    auto window = store.read_window(sorted->id, static_cast<std::uint64_t>(offset), 100'000);
    ASSERT_TRUE(window) << window.error().message();
    const auto& b = window->batch;
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      ids.push_back(b.column(0).int_value(i));
      keys.push_back(b.column(1).is_null(i) ? kNull : b.column(1).int_value(i));
    }
  }
  for (const auto r : expected) expected_keys.push_back(key(r).value_or(kNull));
  // The sizes must agree first, because this form of std::mismatch takes the length of ids and
  // would read past the end of a shorter expected.
  ASSERT_EQ(ids.size(), expected.size());
  // Gives the position of the first wrong row, or kRows if there is none, so a failure names one
  // place instead of printing long vectors.
  const auto wrong = std::mismatch(ids.begin(), ids.end(), expected.begin()).first - ids.begin();
  EXPECT_EQ(wrong, kRows) << "first row out of place: " << wrong;
  // Correct ids alone would not show a key that was separated from its row, so the key column is
  // compared as well, with kNull for nulls on both sides.
  EXPECT_TRUE(keys == expected_keys);
}
}  // namespace
}  // namespace corvabel::sql_results::sort
