/*
 * Checks how a result writer cuts appended Arrow batches into stored ones, what it leaves on disk
 * and what it refuses. A typical test makes a writer in a fresh TempDir, appends batches, consumes
 * the writer with finish() and compares the returned ResultMeta with the expected one, in some
 * cases reading result.arrow or meta.json back too. Since finish() and abort() are called on a
 * moved writer, the folder path or id is taken from it beforehand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "corvabel/sql_results/store/result_store.hpp"
#include "corvabel/sql_results/writer/result_writer.hpp"
#include "platform/arrow/array_builder.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::writer {
namespace {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using testing::rows;
using testing::rows_schema;
using testing::TempDir;

std::vector<std::uint64_t> batch_rows(const ResultMeta& meta) {
  std::vector<std::uint64_t> out;
  for (const auto& b : meta.batches) out.push_back(b.row_count);
  return out;
}

// Masks the file type away, so that folders and files compare directly with values such as 0700
// and 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string read_text(const fs::path& p) {
  // Binary mode keeps the Arrow bytes unchanged on platforms that translate line endings. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rows that do not fill a batch wait in the writer for the next append. In the last case 3000 +
// 3000 rows store one batch of 5000 and leave 1000, the empty append changes nothing, and 4000
// more complete the second batch.
TEST(ResultWriter, RegroupsRowsByTheRowBound) {
  struct Case {
    std::vector<std::int64_t> appends;
    std::vector<std::uint64_t> after_appends;  // stored batches before finish
    std::vector<std::uint64_t> final_batches;
  };
  const std::vector<Case> cases{
      {{5000}, {5000}, {5000}},
      {{4999}, {}, {4999}},
      {{12000}, {5000, 5000}, {5000, 5000, 2000}},
      {{3000, 3000, 0, 4000}, {5000, 5000}, {5000, 5000}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The byte bound of 8 MiB is high enough here that the row bound alone decides the cuts.
    auto w = ResultWriter::create_with_options(dir.path(), "dsql", rows_schema(), 5000, 8u << 20);
    ASSERT_TRUE(w) << w.error().message();
    std::int64_t next = 0;
    for (auto n : c.appends) {
      ASSERT_TRUE(w->append(rows(next, n)));
      next += n;
    }
    std::uint64_t stored = 0;
    for (auto n : c.after_appends) stored += n;
    // rows_written() counts stored rows and leaves out the pending ones: after 12000 appended rows
    // it is 10000, and finish() then stores the other 2000.
    EXPECT_EQ(w->rows_written(), stored);
    auto meta = std::move(*w).finish();
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(batch_rows(*meta), c.final_batches);
    EXPECT_EQ(meta->row_count, static_cast<std::uint64_t>(next));
  }
}

// The bound divided by the row size gives the rows of a batch: 84 / 8 leaves room for 10, so
// appends of 7 and 7 become 10 (7 plus 3 of the second) and 4. The row bound of 5000 is not
// reached.
TEST(ResultWriter, RegroupsRowsByTheByteBound) {
  // One Int64 column without nulls measures 8 bytes a row.
  auto schema = std::make_shared<pa::Schema>(pa::Schema{{pa::Field{"n", pa::TypeId::Int64, false, {}}}, {}});
  auto ints = [&](std::int64_t count) {
    pa::ArrayBuilder b(pa::TypeId::Int64);
    for (std::int64_t i = 0; i < count; ++i) b.append_int(i);
    return *pa::RecordBatch::make(schema, {b.finish()}, count);
  };
  struct Case {
    std::uint64_t max_bytes;
    std::vector<std::int64_t> appends;
    std::vector<std::uint64_t> batches;
  };
  const std::vector<Case> cases{
      {80, {25}, {10, 10, 5}},  // exactly 10 rows fit
      {84, {7, 7}, {10, 4}},    // a pending slice is topped up to the bound
      {3, {3}, {1, 1, 1}},      // a row above the bound is a batch of its own
      {0, {2}, {1, 1}},         // a bound of 0 counts as 1
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto w = ResultWriter::create_with_options(dir.path(), "dsql", schema, 5000, c.max_bytes);
    ASSERT_TRUE(w);
    for (auto n : c.appends) ASSERT_TRUE(w->append(ints(n)));
    auto meta = std::move(*w).finish();
    ASSERT_TRUE(meta);
    EXPECT_EQ(batch_rows(*meta), c.batches) << c.max_bytes;
  }
}

// With a bound of 100, appending 250 rows leaves 50 pending. flush() stores them as a short batch,
// and the 10 rows appended later start a new one rather than topping it up. The row offsets are
// therefore 0, 100, 200 and 250.
TEST(ResultWriter, BatchOffsetsAreThoseOfTheFileFooter) {
  TempDir dir;
  auto w = ResultWriter::create_with_options(dir.path(), "dsql", rows_schema(), 100, 8u << 20);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(rows(0, 250)));
  ASSERT_TRUE(w->flush());
  ASSERT_TRUE(w->append(rows(250, 10)));
  const auto dir_path = w->dir();
  auto meta = std::move(*w).finish();
  ASSERT_TRUE(meta);
  EXPECT_EQ(batch_rows(*meta), (std::vector<std::uint64_t>{100, 100, 50, 10}));

  const auto bytes = read_text(dir_path / "result.arrow");
  pa::BufferInputFile input({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  auto reader = pa::ipc::FileReader::open(input);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(*reader->schema(), *rows_schema());
  ASSERT_EQ(reader->blocks().size(), meta->batches.size());
  std::uint64_t row = 0;
  for (std::size_t i = 0; i < meta->batches.size(); ++i) {
    const auto& b = meta->batches[i];
    const auto& block = reader->blocks()[i];
    EXPECT_EQ(b.byte_offset, static_cast<std::uint64_t>(block.offset));
    EXPECT_EQ(b.metadata_len, static_cast<std::uint32_t>(block.metadata_length));
    EXPECT_EQ(b.body_len, static_cast<std::uint64_t>(block.body_length));
    EXPECT_EQ(b.row_offset, row);
    // Blocks lie end to end: each begins where the metadata and body of the one before stop. Batch
    // 0 has no predecessor and is checked against the footer alone.
    if (i > 0) {
      const auto& prev = meta->batches[i - 1];
      EXPECT_EQ(b.byte_offset, prev.byte_offset + prev.metadata_len + prev.body_len);
    }
    row += b.row_count;
  }
  // meta.json holds the returned description, written privately.
  auto saved = result_meta_from_json(read_text(dir_path / "meta.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *meta);
  EXPECT_TRUE(saved->complete);
  // The id doubles as the name of the result's folder.
  EXPECT_EQ(saved->id, dir_path.filename().string());
  EXPECT_EQ(mode_of(dir_path), 0700u);
  EXPECT_EQ(mode_of(dir_path / "result.arrow"), 0600u);
  EXPECT_EQ(mode_of(dir_path / "meta.json"), 0600u);
}

// Lineage has to be set before finish(), which consumes the writer and puts it into both the
// returned description and meta.json. A key reads column, descending, nulls first. The order of
// the keys is part of the comparison, and no rows are needed.
TEST(ResultWriter, LineageReachesTheSavedDescription) {
  TempDir dir;
  auto w = ResultWriter::create_with_options(dir.path(), "dsql", rows_schema(), 10, 1000);
  ASSERT_TRUE(w);
  const std::string source_id = "00000000-0000-4000-8000-000000000001";
  w->set_lineage(source_id, {{1, true, false}, {0, false, true}});
  const auto path = w->dir();
  auto meta = std::move(*w).finish();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->sorted_from, source_id);
  EXPECT_EQ(meta->sort, (std::vector<sort::SortKey>{{1, true, false}, {0, false, true}}));
  auto saved = result_meta_from_json(read_text(path / "meta.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *meta);
}

// A refused append must leave the writer usable and its row count untouched: after three refusals,
// the single good row is the only one in the finished result.
TEST(ResultWriter, SchemaMismatchesChangeNothing) {
  TempDir dir;
  auto three = std::make_shared<pa::Schema>(
      pa::Schema{{pa::Field{"a", pa::TypeId::Int64, true, {}}, pa::Field{"b", pa::TypeId::Utf8, true, {}},
                  pa::Field{"c", pa::TypeId::Utf8, false, {}}},
                 {}});
  auto w = ResultWriter::create_with_options(dir.path(), "dsql", three, 10, 1000);
  ASSERT_TRUE(w);
  auto two = w->append(rows(0, 2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Record batch does not match the result schema: expected 3 columns, got 2");

  pa::ArrayBuilder s(pa::TypeId::Utf8);
  s.append_bytes("x");
  auto text = s.finish();
  pa::ArrayBuilder n(pa::TypeId::Int64);
  n.append_int(1);
  auto num = n.finish();
  auto loose = std::make_shared<pa::Schema>(
      pa::Schema{{pa::Field{"a", pa::TypeId::Utf8, true, {}}, pa::Field{"b", pa::TypeId::Utf8, true, {}},
                  pa::Field{"c", pa::TypeId::Utf8, true, {}}},
                 {}});
  auto wrong_type = w->append(*pa::RecordBatch::make(loose, {text, text, text}, 1));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(),
            "Record batch does not match the result schema: column 0 is Utf8, expected Int64");

  // Column c is marked nullable here although the result's c is not. The append is judged by the
  // values: a null in c is refused, while the same schema without a null is accepted further down.
  auto mixed = std::make_shared<pa::Schema>(
      pa::Schema{{pa::Field{"a", pa::TypeId::Int64, true, {}}, pa::Field{"b", pa::TypeId::Utf8, true, {}},
                  pa::Field{"c", pa::TypeId::Utf8, true, {}}},
                 {}});
  pa::ArrayBuilder null_c(pa::TypeId::Utf8);
  null_c.append_null();
  auto non_nullable = w->append(*pa::RecordBatch::make(mixed, {num, text, null_c.finish()}, 1));
  ASSERT_FALSE(non_nullable);
  EXPECT_EQ(non_nullable.error().kind, SqlResultError::Kind::SchemaMismatch);

  EXPECT_TRUE(w->append(*pa::RecordBatch::make(mixed, {num, text, text}, 1)));
  EXPECT_TRUE(w->append(pa::RecordBatch::empty(mixed)));
  auto meta = std::move(*w).finish();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->row_count, 1u);
}

// The source becomes a folder name under the root, so one that holds a path is refused. The root
// does not exist yet, which lets the test see that nothing was created.
TEST(ResultWriter, RefusesBadSourcesBeforeTouchingTheDisk) {
  TempDir dir;
  auto w = ResultWriter::create_with_options(dir.path() / "root", "../x", rows_schema(), 10, 10);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Invalid SQL result source: ../x");
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

// Dropping a writer and calling abort() have the same effect: the result's folder is deleted and
// the store no longer finds the id, while the source's own folder stays.
TEST(ResultWriter, UnfinishedWritersLeaveNothingBehind) {
  TempDir dir;
  auto store = store::ResultStore::with_writer_options(dir.path(), 5000, 8u << 20);
  fs::path dropped_dir, aborted_dir;
  std::string dropped_id;
  {
    auto w = store.create_writer("dsql", rows_schema());
    ASSERT_TRUE(w);
    // 6000 rows pass the bound of 5000, so a batch is already stored when the writer is dropped
    // and the clean-up has data to remove.
    ASSERT_TRUE(w->append(rows(0, 6000)));
    dropped_dir = w->dir();
    dropped_id = w->id();
    EXPECT_TRUE(store.snapshot(dropped_id));
  }
  EXPECT_FALSE(fs::exists(dropped_dir));
  EXPECT_EQ(store.snapshot(dropped_id).error().kind, SqlResultError::Kind::NotFound);

  auto w = store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(w);
  aborted_dir = w->dir();
  const auto id = w->id();
  EXPECT_TRUE(std::move(*w).abort());
  EXPECT_FALSE(fs::exists(aborted_dir));
  EXPECT_EQ(store.snapshot(id).error().kind, SqlResultError::Kind::NotFound);
  EXPECT_TRUE(fs::is_directory(dir.path() / "dsql"));
  EXPECT_EQ(mode_of(dir.path()), 0700u);
}

// Neither the root nor its parent exists beforehand, so the writer must create the whole chain,
// open to the owner alone. Without a single row, finish() still has to write a file that the
// reader can open.
TEST(ResultWriter, EmptyResultHasAFooterAndNoBatches) {
  TempDir dir;
  auto w = ResultWriter::create_with_options(dir.path() / "new" / "root", "dsql", rows_schema(), 10, 10);
  ASSERT_TRUE(w) << w.error().message();
  const auto path = w->dir();
  auto meta = std::move(*w).finish();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->row_count, 0u);
  EXPECT_TRUE(meta->batches.empty());
  const auto bytes = read_text(path / "result.arrow");
  pa::BufferInputFile input({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  auto reader = pa::ipc::FileReader::open(input);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_batches(), 0u);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "root" / "dsql"), 0700u);
}

}  // namespace
}  // namespace corvabel::sql_results::writer
