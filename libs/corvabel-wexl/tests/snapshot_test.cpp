// The snapshot of a document export without AWS: typed rows, the
// termination rule, the blocking half against a real DuckDB and store
// (publication, the record, refusals, cleanup, a cancel during the copy),
// the monitor, and the async half's result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/parser.hpp>
#include <platform/sqlite/connection.hpp>

#include <corvabel/core/wexl/value/value.hpp>
#include <corvabel/local_store/store.hpp>
#include <corvabel/local_store/table_snapshot_repository.hpp>

#include "corvabel/wexl/snapshot/snapshot.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace duck = platform::duckdb;
namespace model = corvabel::core::wexl;
namespace snap = corvabel::wexl::snapshot;
using model::control::RunControl;
using model::value::Value;
using wexl_test::TestDir;
using wexl_test::write_file;

constexpr std::string_view kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
// Used both as the export's job id and as the id of the snapshot made from it. The request, the
// export result and final_dir must agree on it.
constexpr std::string_view kJobId = "0f0e0d0c-1111-4222-8333-444455556666";

std::string message_of(const snap::Failure& failure) { return failure.error.code + ": " + failure.error.message; }

// The result that an export operation would hand over. The count is fixed at 3 whatever the file
// holds; a test below succeeds with two rows.
Value export_result(const fs::path& file, std::string_view format) {
  model::value::Map map;
  map.insert_or_assign("outputPath", Value::string(file.string()));
  map.insert_or_assign("format", Value::string(std::string(format)));
  map.insert_or_assign("exportedCount", Value::integer(3));
  map.insert_or_assign("jobId", Value::string(std::string(kJobId)));
  return Value::map(std::move(map));
}

snap::SnapshotRequest request_for(const fs::path& file, std::string_view format, const fs::path& data,
                                  const model::control::OperationControl& control) {
  // Filled by position, so the values must stay in the order of the struct's members. Path, format
  // and job id are given here and again inside the export result.
  return snap::SnapshotRequest{file,
                               std::string(format),
                               std::string(kJobId),
                               "orders",
                               std::string(kTableArn),
                               export_result(file, format),
                               data,
                               control};
}

// Asks the library for the folder, so the tests do not depend on how it is laid out. The table
// name must match the end of kTableArn.
fs::path final_dir(const fs::path& data) {
  return corvabel::snapshots::snapshot_partition_dir(data, "orders", kTableArn, kJobId);
}

// Names in the data folder that a build leaves behind by mistake.
std::vector<std::string> staging_left(const fs::path& data) {
  std::vector<std::string> left;
  // A missing data folder means that nothing was left behind; iterating over it would throw.
  if (!fs::exists(data)) return left;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(snap::kStagingPrefix)) left.push_back(name);
  }
  return left;
}

// Counts the rows through a separate in-memory DuckDB that is given access to this folder. Any
// failure gives -1, which no real count can equal, so a missing file is not mistaken for an empty
// one.
std::int64_t parquet_rows(const fs::path& dir) {
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{dir}, {}, {}});
  if (!db) return -1;
  auto reading = db->connect();
  if (!reading) return -1;
  auto statement = reading->prepare("SELECT count(*) FROM read_parquet(" +
                                       duck::string_literal((dir / "part-0.parquet").string()) + ")");
  if (!statement) return -1;
  auto reader = statement->stream();
  if (!reader) return -1;
  auto chunk = reader->next();
  if (!chunk || !*chunk) return -1;
  return (**chunk).int_at(0, 0, 8);
}

// Rows of the snapshot whose "pk" is not "k" followed by its row number.
std::int64_t rows_out_of_order(const fs::path& dir) {
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{dir}, {}, {}});
  if (!db) return -1;
  auto reading = db->connect();
  if (!reading) return -1;
  // file_row_number counts from 0, so row 0 must hold "k0" and row 9000 "k9000". The concatenation
  // binds tighter than the comparison, so pk is compared with the whole text.
  auto statement = reading->prepare("SELECT count(*) FROM read_parquet(" +
                                    duck::string_literal((dir / "part-0.parquet").string()) +
                                    ", file_row_number = true) WHERE pk <> 'k' || file_row_number::VARCHAR");
  if (!statement) return -1;
  auto reader = statement->stream();
  if (!reader) return -1;
  auto chunk = reader->next();
  if (!chunk || !*chunk) return -1;
  // 0 means that the rows are in order; -1 again stands for a failed query.
  return (**chunk).int_at(0, 0, 8);
}

// The distinct values of a column of the snapshot in `dir`, as DuckDB's text.
std::vector<std::string> distinct_texts(const fs::path& dir, const std::string& column) {
  // A failure comes back as a single entry with its message, so it appears in the output of the
  // comparison that then fails.
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{dir}, {}, {}});
  if (!db) return {"no database"};
  auto reading = db->connect();
  if (!reading) return {"no connection"};
  auto statement = reading->prepare("SELECT DISTINCT CAST(" + duck::quoted_identifier(column) +
                                    " AS VARCHAR) AS v FROM read_parquet(" +
                                    duck::string_literal((dir / "part-0.parquet").string()) + ") ORDER BY v");
  if (!statement) return {statement.error().message};
  auto reader = statement->stream();
  if (!reader) return {reader.error().message};
  std::vector<std::string> out;
  // Rows arrive in chunks, and an empty pointer marks the end.
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return {chunk.error().message};
    if (!*chunk) break;
    // A null has no bytes to read, so it is checked first and written as NULL.
    for (std::size_t r = 0; r < (*chunk)->size(); ++r)
      out.emplace_back((*chunk)->is_valid(0, r) ? std::string((*chunk)->bytes_at(0, r)) : "NULL");
  }
  return out;
}

// The real builder. The cancellation test passes its own in its place.
const snap::ArtifactBuilder kBuilder = snap::build_artifact;

TEST(WexlSnapshotRows, NormalizedItem) {
  struct Case {
    std::string row;
    std::string want;  // the item's JSON text, or the failure
  };
  // The first row shows the conversion: the number keeps its text 1.50, the set becomes a list in
  // its original order, and the keys come out sorted. A lone {"S":"a"} is refused as not being an
  // item, since it is a single typed value without an attribute name. An empty set and a number
  // that cannot be read sit in a proper item, so they give the other message.
  const Case cases[] = {
      {R"({"pk":{"S":"a"},"n":{"N":"1.50"},"ok":{"BOOL":true},"l":{"L":[{"N":"2"},{"NULL":true}]},)"
       R"("m":{"M":{"x":{"SS":["b","a"]}}}})",
       R"({"l":[2,null],"m":{"x":["b","a"]},"n":1.50,"ok":true,"pk":"a"})"},
      {R"({})", R"({})"},
      {R"("text")", "WEXL_IO: Snapshot source row must be an item"},
      {R"([{"S":"a"}])", "WEXL_IO: Snapshot source row must be an item"},
      {R"({"S":"a"})", "WEXL_IO: Snapshot source row must be an item"},
      {R"({"a":{"SS":[]}})", "WEXL_IO: Snapshot source row is not a valid typed item"},
      {R"({"a":{"N":"x"}})", "WEXL_IO: Snapshot source row is not a valid typed item"},
  };
  for (const Case& c : cases) {
    auto parsed = platform::json::parse(c.row);
    ASSERT_TRUE(parsed) << c.row;
    auto item = snap::normalized_item(*parsed);
    // Turns success and failure into one text, so a single comparison serves both kinds of case.
    const std::string got = item ? model::value::to_json_text(*item).value_or("?") : message_of(item.error());
    EXPECT_EQ(got, c.want) << c.row;
  }
}

TEST(WexlSnapshotRows, TerminationRuleOnEqualEarlierAndLaterInstants) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  snap::Failure before_end = snap::failure("Could not build the snapshot artifact");
  // The operation has not ended yet, so the failure passes through as it was.
  EXPECT_EQ(message_of(snap::after_termination(before_end, control)), "WEXL_IO: Could not build the snapshot artifact");

  control.cancel();
  // The end carries the instant at which it happened, and the cases below are placed around it.
  const auto ended = control.termination();
  ASSERT_TRUE(ended);
  struct Case {
    std::chrono::nanoseconds offset;
    std::string want;
  };
  // One nanosecond before the end the failure is reported as itself. At the same instant, or
  // later, it is taken as a consequence of the cancel.
  const Case cases[] = {
      {std::chrono::nanoseconds(-1), "WEXL_IO: Could not build the snapshot artifact"},
      {std::chrono::nanoseconds(0), "WEXL_CANCELLED: Execution was cancelled."},
      {std::chrono::nanoseconds(1), "WEXL_CANCELLED: Execution was cancelled."},
  };
  for (const Case& c : cases) {
    snap::Failure failed = snap::failure("Could not build the snapshot artifact");
    failed.failed_at = ended->at + c.offset;
    const snap::Failure reported = snap::after_termination(failed, control);
    EXPECT_EQ(message_of(reported), c.want) << c.offset.count();
    if (c.offset >= std::chrono::nanoseconds(0)) {
      // The instant is replaced along with the message: a failure 1 ns after the end is reported
      // as having happened at the end.
      EXPECT_EQ(reported.failed_at, ended->at);
    }
  }
}

TEST(WexlSnapshotBuild, PublishesRecordsAndRefusesASecondSnapshotOfTheId) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.jsonl";
  write_file(file, "{\"pk\":\"a\",\"n\":1}\n{\"pk\":\"b\",\"n\":2}\n{\"pk\":\"c\",\"n\":3}\n");
  RunControl run;
  const auto control = run.start_operation(std::nullopt);

  ASSERT_TRUE(snap::register_with_builder(request_for(file, "jsonl", data, control), kBuilder));
  const fs::path published = final_dir(data);
  EXPECT_EQ(parquet_rows(published), 3);
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(file)) << "the export file stays";

  // The partial result is the export result with the snapshot's id.
  const auto partial = control.last_diagnostic_result();
  // Read from the control and not from the return value: the build also leaves its result there.
  ASSERT_TRUE(partial && partial->if_map());
  EXPECT_EQ(*partial->if_map()->at("snapshotId").if_string(), kJobId);

  // Opens the store in the data folder, where the build has written its record.
  auto store = corvabel::local_store::setup_db_at(data / "corvabel.db");
  ASSERT_TRUE(store);
  corvabel::local_store::TableSnapshotRepository repository(*store);
  // The file on disk and the row in the store must describe the same snapshot, so the path, sizes
  // and formats are compared with the real files.
  auto rows = repository.list_by_source_type("dynamo-snapshot");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  const auto& row = rows->front();
  EXPECT_EQ(row.snapshot_id, kJobId);
  EXPECT_EQ(row.table_arn, kTableArn);
  EXPECT_EQ(row.table_name, "orders");
  EXPECT_EQ(row.output_format, "parquet");
  EXPECT_EQ(row.output_file_path, published.string());
  EXPECT_EQ(row.export_format, std::optional<std::string>("jsonl"));
  EXPECT_EQ(row.export_file_path, std::optional<std::string>(file.string()));
  EXPECT_EQ(row.export_size_bytes, std::optional<std::int64_t>(static_cast<std::int64_t>(fs::file_size(file))));
  EXPECT_TRUE(row.output_size_bytes && *row.output_size_bytes > 0);
  EXPECT_TRUE(row.schema_json && row.schema_json->find("\"pk\"") != std::string::npos);
  EXPECT_EQ(row.artifact_status, "ready");
  EXPECT_EQ(row.artifact_error, std::nullopt);
  EXPECT_TRUE(row.is_available);
  EXPECT_FALSE(row.is_deleted);
  // The time is in UTC, written with a numeric offset and not with a Z.
  EXPECT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
  // The three times are one and the same value, not separate readings of the clock.
  EXPECT_EQ(row.completed_at, std::optional<std::string>(row.created_at));
  EXPECT_EQ(row.last_checked_at, std::optional<std::string>(row.created_at));

  // The same id again: refused, the published snapshot untouched.
  struct stat before {};
  // Keeps the inode of the published file. A rebuild from the same export would have the same row
  // count, but a replaced file would normally show another inode.
  ASSERT_EQ(::stat((published / "part-0.parquet").c_str(), &before), 0);
  RunControl again_run;
  const auto again = again_run.start_operation(std::nullopt);
  auto second = snap::register_with_builder(request_for(file, "jsonl", data, again), kBuilder);
  ASSERT_FALSE(second);
  EXPECT_EQ(message_of(second.error()), "WEXL_IO: Snapshot artifact already exists");
  struct stat after {};
  ASSERT_EQ(::stat((published / "part-0.parquet").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(parquet_rows(published), 3);
  // The refused attempt must clear its own staging as well.
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
}

TEST(WexlSnapshotBuild, TypedRowsAndTheirRefusals) {
  struct Case {
    std::string text;
    std::string want;  // empty: success
  };
  // A carriage return before the line feed and a last line without an ending are both accepted. An
  // empty line between rows is not skipped; it counts as a row that cannot be read. In the second
  // and third cases the first row is good, so a failure part way through must still publish
  // nothing.
  const Case cases[] = {
      {"{\"pk\":{\"S\":\"a\"},\"n\":{\"N\":\"1\"}}\r\n{\"pk\":{\"S\":\"b\"},\"n\":{\"N\":\"2.5\"}}", ""},
      {"{\"pk\":{\"S\":\"a\"}}\n\n{\"pk\":{\"S\":\"b\"}}\n", "WEXL_IO: Cannot read typed snapshot row"},
      {"{\"pk\":{\"S\":\"a\"}}\n\"a\"\n", "WEXL_IO: Snapshot source row must be an item"},
      {"{\"pk\":{\"N\":\"nope\"}}\n", "WEXL_IO: Snapshot source row is not a valid typed item"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path file = dir.path() / "export.jsonl";
    write_file(file, c.text);
    RunControl run;
    const auto control = run.start_operation(std::nullopt);
    // This format marks the rows as typed, so each passes through the conversion to plain values
    // before it is loaded.
    auto done = snap::register_with_builder(request_for(file, "dynamodb-jsonl", data, control), kBuilder);
    if (c.want.empty()) {
      ASSERT_TRUE(done) << message_of(done.error());
      EXPECT_EQ(parquet_rows(final_dir(data)), 2);
    } else {
      ASSERT_FALSE(done) << c.text;
      EXPECT_EQ(message_of(done.error()), c.want);
      EXPECT_FALSE(fs::exists(final_dir(data)));
    }
    EXPECT_EQ(staging_left(data), std::vector<std::string>{});
  }
}

// The first cell of `sql` over the snapshot (its file as "snapshot"), as text.
std::string snapshot_cell(const fs::path& dir, const std::string& sql) {
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{dir}, {}, {}});
  if (!db) return "no database";
  auto reading = db->connect();
  if (!reading) return "no connection";
  const std::string from = "(SELECT * FROM read_parquet(" + duck::string_literal((dir / "part-0.parquet").string()) + "))";
  std::string text = sql;
  // Replaces the first occurrence of the word, 8 characters long, so the query must contain it and
  // must not use it earlier, for example in a column name. Without it, find returns npos and
  // replace throws.
  text.replace(text.find("snapshot"), 8, from);
  auto statement = reading->prepare(text);
  if (!statement) return statement.error().message;
  auto reader = statement->stream();
  if (!reader) return reader.error().message;
  auto chunk = reader->next();
  if (!chunk || !*chunk) return "no rows";
  // Reads the cell as text, so the queries convert their result to VARCHAR or build a string.
  return std::string((**chunk).bytes_at(0, 0));
}

TEST(WexlSnapshotBuild, TypedNumbersKeepEveryDigit) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.jsonl";
  // big is 2 to the power of 53 plus 1, the first whole number that a double cannot hold. huge has
  // 38 digits, the widest DECIMAL in DuckDB, and dec needs 20 decimal places. Any step through
  // floating point would change these digits.
  write_file(file,
             R"({"pk":{"S":"a"},"big":{"N":"9007199254740993"},"huge":{"N":"12345678901234567890123456789012345678"},)"
             R"("dec":{"N":"0.30000000000000000004"},"price":{"N":"1.5"},"mixed":{"N":"1"},)"
             R"("ns":{"NS":["0.30000000000000000004"]}})"
             "\n"
             R"({"pk":{"S":"b"},"big":{"N":"1"},"huge":{"N":"1"},"dec":{"N":"1.5"},"price":{"N":"2.25"},"mixed":{"S":"x"}})"
             "\n");
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto done = snap::register_with_builder(request_for(file, "dynamodb-jsonl", data, control), kBuilder);
  ASSERT_TRUE(done) << message_of(done.error());
  auto store = corvabel::local_store::setup_db_at(data / "corvabel.db");
  ASSERT_TRUE(store);
  corvabel::local_store::TableSnapshotRepository repository(*store);
  auto rows = repository.list_by_source_type("dynamo-snapshot");
  ASSERT_TRUE(rows && rows->size() == 1U && rows->front().schema_json);
  auto schema = platform::json::parse(*rows->front().schema_json);
  ASSERT_TRUE(schema);
  std::map<std::string, std::string> types;
  // The schema is stored as a JSON array with the name and the type of each column.
  for (const auto& column : schema->as_array()) types[column["name"].as_string()] = column["dataType"].as_string();
  // Each type has to fit both rows. price holds 1.5 and 2.25 and so needs two decimals, mixed
  // holds a number and a text and becomes text, and the number set is kept as JSON. snapshot_id is
  // added by the build.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"pk", "VARCHAR"},
                                                       {"big", "BIGINT"},
                                                       {"huge", "DECIMAL(38,0)"},
                                                       {"dec", "DECIMAL(38,20)"},
                                                       {"price", "DECIMAL(18,2)"},
                                                       {"mixed", "VARCHAR"},
                                                       {"ns", "JSON"},
                                                       {"snapshot_id", "VARCHAR"}}));
  // price comes back as 1.50 because the column has two decimals; the other numbers are as they
  // were written.
  EXPECT_EQ(snapshot_cell(final_dir(data), "SELECT concat_ws('|', big, huge, dec, price, mixed, ns) FROM snapshot "
                                           "WHERE pk = 'a'"),
            "9007199254740993|12345678901234567890123456789012345678|0.30000000000000000004|1.50|1|"
            "[0.30000000000000000004]");
  // 0.30000000000000000004 plus 1.5. The last digit survives only if the sum is done in decimals
  // too.
  EXPECT_EQ(snapshot_cell(final_dir(data), "SELECT CAST(sum(dec) AS VARCHAR) FROM snapshot"),
            "1.80000000000000000004");
}

// Many rows are converted on several threads in rounds: the file order
// stays, and the failure reported is the first one in the file.
TEST(WexlSnapshotBuild, ManyTypedRowsKeepTheirOrderAndTheFirstFailureIsReported) {
  constexpr int kRows = 20000;
  std::string rows;
  // Row i has the key "k" followed by i, which is what rows_out_of_order checks against the
  // position in the file.
  for (int i = 0; i < kRows; ++i) rows += "{\"pk\":{\"S\":\"k" + std::to_string(i) + "\"},\"n\":{\"N\":\"" +
                                          std::to_string(i) + "\"}}\n";
  {
    TestDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path file = dir.path() / "export.jsonl";
    write_file(file, rows);
    RunControl run;
    const auto control = run.start_operation(std::nullopt);
    auto done = snap::register_with_builder(request_for(file, "dynamodb-jsonl", data, control), kBuilder);
    ASSERT_TRUE(done) << message_of(done.error());
    EXPECT_EQ(parquet_rows(final_dir(data)), kRows);
    // The count alone would not notice rows that had changed places between threads.
    EXPECT_EQ(rows_out_of_order(final_dir(data)), 0);
  }
  // Row 9,000 is not JSON, row 15,000 not an item (one round, other slices):
  // the earlier one counts.
  std::string broken = rows;
  // Gives the offset at which a row starts, by stepping over as many line feeds: row 0 is offset
  // 0, row 2 begins after the second one.
  const auto line_start = [&](int row) {
    std::size_t at = 0;
    for (int i = 0; i < row; ++i) at = broken.find('\n', at) + 1;
    return at;
  };
  // The later line is inserted first, since inserting at 9,000 would push row 15,000 down by one.
  // A length of 0 inserts a line and overwrites nothing.
  broken.replace(line_start(15000), 0, "\"text\"\n");
  broken.replace(line_start(9000), 0, "{oops\n");
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.jsonl";
  write_file(file, broken);
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto done = snap::register_with_builder(request_for(file, "dynamodb-jsonl", data, control), kBuilder);
  ASSERT_FALSE(done);
  // The two bad rows give different messages, so the text shows which one was reported. The one at
  // 15,000 would have said that the row must be an item.
  EXPECT_EQ(message_of(done.error()), "WEXL_IO: Cannot read typed snapshot row");
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
}

TEST(WexlSnapshotBuild, ARefusedRecordRemovesThePublishedSnapshot) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.csv";
  write_file(file, "pk,n\na,1\nb,2\n");
  {
    // Prepares the store before the build and lets go of it at the end of the block. The trigger
    // makes SQLite refuse the insert of the snapshot's record, a step that comes after the
    // artifact has been built.
    auto store = corvabel::local_store::setup_db_at(data / "corvabel.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON table_snapshots "
                               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  }
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto done = snap::register_with_builder(request_for(file, "csv", data, control), kBuilder);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, "WEXL_IO");
  // The database's own message is passed on behind the prefix, so the reason for the refusal is
  // not lost.
  EXPECT_TRUE(done.error().error.message.starts_with("Database error: ")) << done.error().error.message;
  EXPECT_NE(done.error().error.message.find("refused by test"), std::string::npos) << done.error().error.message;
  // Without its record the snapshot would be unknown to the store, and its folder would make a
  // second attempt with the same id fail as already existing.
  EXPECT_FALSE(fs::exists(final_dir(data)));
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
  // The cleanup stops at the snapshot; the user's export file is left alone.
  EXPECT_TRUE(fs::exists(file));
}

// The copy is stopped through DuckDB's interrupt once the operation is
// cancelled, and the cancel is what the operation reports.
TEST(WexlSnapshotBuild, ACancelDuringTheCopyInterruptsIt) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.jsonl";
  write_file(file, "{\"pk\":\"a\"}\n");
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  // Shows that the cancel really came during the copy. An operation refused beforehand would
  // report the same error.
  bool builder_ran = false;
  const snap::ArtifactBuilder endless =
      [&](duck::Connection& duck_connection, const fs::path&, bool, const corvabel::snapshots::ExportKinds*,
          std::string_view, std::string_view, std::string_view,
          const fs::path&) -> std::expected<corvabel::snapshots::SnapshotArtifact, std::string> {
    builder_ran = true;
    // Cancels from inside the builder, when the build has already begun, so an early check cannot
    // be what stops it.
    control.cancel();
    // Days of work unless the monitor interrupts it.
    auto statement = duck_connection.prepare("SELECT sum(i * i) FROM range(1000000000000000) t(i)");
    if (!statement) return std::unexpected(statement.error().message);
    // The interrupt may show up here or while reading the chunks, so both return the message as
    // the builder's error.
    auto reader = statement->stream();
    if (!reader) return std::unexpected(reader.error().message);
    for (;;) {
      auto chunk = reader->next();
      if (!chunk) return std::unexpected(chunk.error().message);
      if (!*chunk) break;
    }
    // Reached only if the query runs to its end. Here the cancel would still be reported, as the
    // failure comes after it.
    return std::unexpected(std::string("the query was not interrupted"));
  };
  auto done = snap::register_with_builder(request_for(file, "jsonl", data, control), endless);
  ASSERT_TRUE(builder_ran);
  ASSERT_FALSE(done);
  // The builder failed with DuckDB's message, but later than the cancel, so the rule on
  // terminations replaces it.
  EXPECT_EQ(message_of(done.error()), "WEXL_CANCELLED: Execution was cancelled.");
  EXPECT_FALSE(fs::exists(final_dir(data)));
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
}

TEST(WexlSnapshotBuild, AnEndedOperationBuildsNothing) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.jsonl";
  write_file(file, "{\"pk\":\"a\"}\n");
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  // Cancelled before the build is called, unlike the test above.
  control.cancel();
  auto done = snap::register_with_builder(request_for(file, "jsonl", data, control), kBuilder);
  ASSERT_FALSE(done);
  EXPECT_EQ(message_of(done.error()), "WEXL_CANCELLED: Execution was cancelled.");
  // Not even the data folder has been created, so the check comes before the first change on disk.
  EXPECT_FALSE(fs::exists(data));
}

TEST(WexlSnapshotMonitor, InterruptsOnceTheOperationEnds) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  std::promise<void> interrupted;
  // Declared outside the block, as is the promise, so both outlive the monitor's thread, which
  // uses them through the callback.
  std::atomic<bool> seen{false};
  {
    // The callback may run more than once. A promise can be fulfilled a single time and throws on
    // the second, so the exchange lets the first call through alone.
    auto monitor = snap::InterruptOnCancellation::start(control, [&] {
      if (!seen.exchange(true)) interrupted.set_value();
    });
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(seen.load());
    control.cancel();
    // Thirty seconds is an upper limit for a slow machine; the wait ends as soon as the callback
    // has run.
    EXPECT_EQ(interrupted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }  // dropping the monitor joins its thread
  EXPECT_TRUE(seen.load());
}

// The operation as a document would give it: an export of the test table that also asks for a
// snapshot.
model::Operation export_operation() {
  model::Operation op = model::Operation::named(model::OperationKind::dynamodb_export, "Export");
  op.fields.insert_or_assign("tableArn", Value::string(std::string(kTableArn)));
  op.fields.insert_or_assign("snapshot", Value::boolean(true));
  return op;
}

TEST(WexlSnapshotTarget, AnswersTheExportResultWithTheSnapshotId) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = dir.path() / "export.json";
  // One JSON array instead of a row per line, which the "json" format has to read.
  write_file(file, "[{\"pk\":\"a\"},{\"pk\":\"b\"}]");
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  const model::Operation op = export_operation();
  const auto target = snap::target(data);
  // target() makes a new object for this export, and finish is what builds the snapshot. The
  // answer has two layers: the outer one says whether the runtime completed the task, the inner
  // one whether the snapshot succeeded.
  auto done = runtime.block_on(target().finish(op, control, export_result(file, "json")));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << message_of(done->error());
  const auto* map = (**done).if_map();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->at("snapshotId").if_string(), kJobId);
  // The fields of the export's result are kept; the snapshot's id is added to them.
  EXPECT_EQ(*map->at("outputPath").if_string(), file.string());
  EXPECT_EQ(parquet_rows(final_dir(data)), 2);
}

// A CSV field cannot tell the text "1e5" from a number: the snapshot of
// each export takes its column types from the items that export's file was
// made of, and from no other export's.
TEST(WexlSnapshotTarget, ACsvSnapshotTakesTheKindsOfItsOwnExportsItems) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  RunControl run;
  const model::Operation op = export_operation();
  const auto target = snap::target(data);
  struct Export {
    std::string job_id;
    std::vector<std::string> items;  // as the export's plain JSON holds them
    std::string csv;
    std::map<std::string, std::string> types;
    std::vector<std::string> codes;
  };
  // In the first export "1.1", "1e5" and "-0" are texts that look like numbers, so code must stay
  // VARCHAR; n has 1, 2.5 and a gap and becomes a decimal with one place. In the second, code
  // holds real numbers and becomes BIGINT, which would fail if the first export's texts still
  // counted. The expected codes are sorted as text, so 100000 comes before 11.
  const Export exports[] = {
      {"texts",
       {R"({"code":"1.1","n":1,"pk":"a"})", R"({"code":"1e5","n":2.5,"pk":"b"})", R"({"code":"-0","pk":"c"})"},
       "code,n,pk\n1.1,1,a\n1e5,2.5,b\n-0,,c\n",
       {{"code", "VARCHAR"}, {"n", "DECIMAL(18,1)"}, {"pk", "VARCHAR"}, {"snapshot_id", "VARCHAR"}},
       {"-0", "1.1", "1e5"}},
      {"numbers",
       {R"({"code":11,"pk":"a"})", R"({"code":100000,"pk":"b"})"},
       "code,pk\n11,a\n100000,b\n",
       {{"code", "BIGINT"}, {"pk", "VARCHAR"}, {"snapshot_id", "VARCHAR"}},
       {"100000", "11"}},
  };
  for (const Export& e : exports) {
    const fs::path file = dir.path() / (e.job_id + ".csv");
    write_file(file, e.csv);
    // A new object for each export, as it gathers the kinds of that export's items.
    auto snapshot = target();
    // The items are handed over before finish, which needs their kinds to choose the column types
    // for the CSV file.
    for (const std::string& text : e.items) snapshot.csv_items(platform::json::parse(text)->as_object());
    Value result = export_result(file, "csv");
    // Each export gets its own job id. With a shared one the second would be refused, because a
    // snapshot of that id would already exist.
    result.if_map()->insert_or_assign("jobId", Value::string(e.job_id));
    auto done = runtime.block_on(snapshot.finish(op, run.start_operation(std::nullopt), std::move(result)));
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << message_of(done->error());
    // final_dir is tied to kJobId, so the folder is worked out here from the export's own id.
    const fs::path built = corvabel::snapshots::snapshot_partition_dir(data, "orders", kTableArn, e.job_id);
    auto columns = corvabel::snapshots::describe_parquet_schema(built);
    ASSERT_TRUE(columns) << columns.error();
    std::map<std::string, std::string> types;
    for (const auto& column : *columns) types[column.name] = column.data_type;
    EXPECT_EQ(types, e.types) << e.job_id;
    // The types alone would not show a changed value: read as a number, 1e5 would come back in
    // another form.
    EXPECT_EQ(distinct_texts(built, "code"), e.codes) << e.job_id;
  }
}

TEST(WexlSnapshotTarget, AFailureCarriesTheExportResult) {
  TestDir dir;
  const fs::path data = dir.path() / "data";
  // This file is not created, so the build fails when it tries to read the export.
  const fs::path file = dir.path() / "missing.jsonl";
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  const model::Operation op = export_operation();
  const auto target = snap::target(data);
  auto done = runtime.block_on(target().finish(op, control, export_result(file, "jsonl")));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(message_of(done->error()), "WEXL_IO: Could not build the snapshot artifact");
  // The export itself had finished, so its result travels with the failure and the caller still
  // learns the job id and path.
  ASSERT_TRUE(done->error().result);
  const auto* partial = done->error().result->if_map();
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial->at("jobId").if_string(), kJobId);
  // No snapshot was made, so the result must not name one.
  EXPECT_FALSE(partial->contains("snapshotId"));
  EXPECT_EQ(staging_left(data), std::vector<std::string>{});
}

}  // namespace
