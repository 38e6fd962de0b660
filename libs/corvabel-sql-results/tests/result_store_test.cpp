/*
 * Tests the result store from writing to removal: what a reader sees while a writer is still open,
 * how finished, damaged and acknowledged results answer, and which folders pruning deletes. The
 * store tests share a Fixture with batches of 1000 rows; appended rows become readable once their
 * batch is written, through a full batch, flush() or finish(). expect_rows() recomputes the values
 * from the row number, so a shifted window is noticed. The pruning tests write their folders by
 * hand, to choose ages and broken descriptions freely.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "corvabel/sql_results/fs_util.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/base/log.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::store {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::arrow;
namespace fs = std::filesystem;
using testing::rows;
using testing::rows_schema;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The window's rows are exactly first .. first + count - 1 of the result.
void expect_rows(const ResultWindow& w, std::int64_t first, std::int64_t count) {
  // ASSERT leaves just this helper when it fails; the calling test goes on with its next case.
  ASSERT_EQ(w.batch.num_rows(), count);
  ASSERT_EQ(w.batch.num_columns(), 2u);
  EXPECT_EQ(*w.batch.schema(), *rows_schema());
  for (std::int64_t i = 0; i < count; ++i) {
    ASSERT_EQ(w.batch.column(0).int_value(i), first + i);
    const auto n = first + i;
    // Has to match the pattern of testing::rows(): rows 6, 13, 20 and so on are null in column 1,
    // and row 8 holds "r8". The test uses the row number within the result, not within the window.
    if (n % 7 == 6) {
      EXPECT_TRUE(w.batch.column(1).is_null(i));
    } else {
      EXPECT_EQ(w.batch.column(1).bytes_value(i), "r" + std::to_string(n));
    }
  }
}

// 2,300 rows stored as 1000, 1000, 300 (pending rows never visible).
struct Fixture {
  // Declared before the store because members are built in this order: the store needs the path,
  // and the folder must outlive it.
  TempDir dir;
  ResultStore store = ResultStore::with_writer_options(dir.path(), 1000, 8u << 20);
};

TEST(ResultStoreWindows, ReadAcrossBatchBoundariesWhileWritingAndAfter) {
  struct Case {
    std::uint64_t offset, limit;
    std::int64_t while_writing, complete;  // rows in the window
  };
  // With 2300 rows readable while writing and 2350 at the end, offset 2290 with limit 100 gives 10
  // and then 60 rows. A limit of kMax means "up to the end": 1999 + kMax would wrap to 1998,
  // before the offset, so the store may not simply add the two.
  const std::vector<Case> cases{
      {0, 10, 10, 10},          {995, 10, 10, 10}, {990, 1100, 1100, 1100}, {2290, 100, 10, 60}, {0, 2300, 2300, 2300},
      {1000, 1000, 1000, 1000}, {5, 0, 0, 0},      {2300, 5, 0, 5},         {9999, 5, 0, 0},     {kMax - 1, kMax, 0, 0},
      {1999, kMax, 301, 351},
  };
  Fixture f;
  auto w = f.store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(rows(0, 1500)));
  ASSERT_TRUE(w->append(rows(1500, 800)));  // 300 rows still pending
  // The appends filled two batches of 1000 rows; the flush writes the other 300 as a short third
  // batch, which makes 2300 rows readable.
  ASSERT_TRUE(w->flush());
  ASSERT_TRUE(w->append(rows(2300, 50)));  // pending, not readable yet
  // Taken now because finish() consumes the writer, while the id is still needed afterwards.
  const auto id = w->id();
  for (const bool complete : {false, true}) {
    if (complete) {
      // Finishing also writes the 50 pending rows, so the second pass sees 2350.
      ASSERT_TRUE(std::move(*w).finish());
    }
    for (const auto& c : cases) {
      auto win = f.store.read_window(id, c.offset, c.limit);
      ASSERT_TRUE(win) << win.error().message();
      // The window repeats the requested offset even where that lies beyond the last row and the
      // window is empty.
      EXPECT_EQ(win->offset, c.offset);
      EXPECT_EQ(win->complete, complete);
      EXPECT_EQ(win->total_rows, complete ? 2350u : 2300u);
      SCOPED_TRACE(::testing::Message() << "complete=" << complete << " offset=" << c.offset << " limit=" << c.limit);
      // The clamp keeps kMax - 1 from turning negative in the signed parameter. Offsets that large
      // expect no rows, so the changed value is not compared with anything.
      expect_rows(*win, static_cast<std::int64_t>(std::min<std::uint64_t>(c.offset, 1u << 20)),
                  complete ? c.complete : c.while_writing);
    }
  }
}

TEST(ResultStoreWindows, ReadsSucceedWhileTheWriterAppends) {
  Fixture f;
  auto w = f.store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(w);
  const auto id = w->id();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto win = f.store.read_window(id, 0, kMax);
      // Any moment may be caught, so the number of rows is not fixed; a window must merely agree
      // with its own total. Failures are counted and checked in the main thread after the join.
      if (!win || static_cast<std::uint64_t>(win->batch.num_rows()) != win->total_rows) ++failures;
    }
  });
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(w->append(rows(i * 333, 333)));
  // Must be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // 30 × 333 = 9990 rows were appended. Nine full batches are readable, and the last 990 rows stay
  // pending because nothing flushed them.
  EXPECT_EQ(f.store.read_window(id, 0, kMax)->total_rows, 9000u);
}

TEST(ResultStore, SnapshotsStatesAndAcknowledgement) {
  Fixture f;
  auto w = f.store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(w);
  const auto id = w->id();
  const auto dir = w->dir();
  // A snapshot is refused until finish(), while the schema can be read from the open result before
  // it has any rows.
  auto still = f.store.finished_snapshot(id);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "SQL result " + id + " is still being written");
  EXPECT_EQ(*f.store.schema(id).value(), *rows_schema());
  ASSERT_TRUE(w->append(rows(0, 10)));
  ASSERT_TRUE(std::move(*w).finish());
  auto snap = f.store.finished_snapshot(id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dir, dir);
  EXPECT_TRUE(snap->meta.complete);

  EXPECT_EQ(f.store.read_window("not-an-id", 0, 1).error().message(), "Invalid SQL result id");
  // The id is checked as text first, so a path such as this gets the error for a bad id and not
  // the one for a missing result.
  EXPECT_EQ(f.store.ack("../../etc").error().message(), "Invalid SQL result id");
  ASSERT_TRUE(f.store.ack(id));
  EXPECT_FALSE(fs::exists(dir));
  // A second acknowledgement is an error, since the first one deleted the folder.
  EXPECT_EQ(f.store.ack(id).error().message(), "SQL result " + id + " was not found");
  EXPECT_EQ(f.store.read_window(id, 0, 1).error().message(), "SQL result " + id + " was not found");
}

TEST(ResultStore, MissingOrDamagedFilesAreReported) {
  Fixture f;
  auto a = f.store.create_writer("dsql", rows_schema());
  auto b = f.store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(a && b);
  const auto a_id = a->id(), b_id = b->id();
  const auto a_dir = a->dir(), b_dir = b->dir();
  // 1500 rows make two batches for a, and 10 rows make one for b.
  ASSERT_TRUE(a->append(rows(0, 1500)));
  ASSERT_TRUE(b->append(rows(0, 10)));
  ASSERT_TRUE(std::move(*a).finish());
  ASSERT_TRUE(std::move(*b).finish());

  // The description is still there, yet without its data file the result counts as not found
  // rather than as corrupt.
  fs::remove(a_dir / "result.arrow");
  EXPECT_EQ(f.store.read_window(a_id, 0, 5).error().message(), "SQL result " + a_id + " was not found");
  // b's file now holds a different number of batches than its description.
  fs::copy_file(a_dir.parent_path() / b_id / "result.arrow", a_dir / "result.arrow");
  // A third result with 2500 rows, so three batches. Its file replaces b's, which then has more
  // batches than described (3 against 1), while a has fewer (1 against 2).
  auto c = f.store.create_writer("dsql", rows_schema());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->append(rows(0, 2500)));
  const auto c_dir = c->dir();
  ASSERT_TRUE(std::move(*c).finish());
  fs::copy_file(c_dir / "result.arrow", b_dir / "result.arrow", fs::copy_options::overwrite_existing);
  EXPECT_EQ(f.store.read_window(b_id, 0, 5).error().message(),
            "SQL result " + b_id + " is corrupt: record batch count differs from metadata");
  EXPECT_EQ(f.store.read_window(a_id, 0, 5).error().message(),
            "SQL result " + a_id + " is corrupt: record batch count differs from metadata");
}

TEST(ResultStore, AcknowledgingWhileWritingDiscardsTheWriter) {
  for (const std::string op : {"append", "flush", "finish"}) {
    // A fresh store for each operation, because the acknowledgement ends the writer for good.
    Fixture f;
    auto w = f.store.create_writer("dsql", rows_schema());
    ASSERT_TRUE(w);
    // 1000 rows are on disk and 200 are pending when the acknowledgement comes, so both kinds have
    // to be dropped.
    ASSERT_TRUE(w->append(rows(0, 1200)));
    const auto id = w->id();
    const auto dir = w->dir();
    ASSERT_TRUE(f.store.ack(id));
    // Starts out as success, so an operation that wrongly succeeds is caught by the ASSERT_FALSE
    // below.
    std::expected<void, SqlResultError> r;
    if (op == "append") r = w->append(rows(0, 1));
    if (op == "flush") r = w->flush();
    if (op == "finish") {
      auto m = std::move(*w).finish();
      // finish() returns a different value type from the others, so just its error is carried
      // over.
      if (!m) r = std::unexpected(m.error());
    }
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "SQL result " + id + " was discarded");
    // The late operation must not bring the deleted folder back.
    EXPECT_FALSE(fs::exists(dir)) << op;
    EXPECT_EQ(f.store.read_window(id, 0, 1).error().kind, SqlResultError::Kind::NotFound);
  }
}

// --- pruning -----------------------------------------------------------------

void make_result(const fs::path& dir, std::optional<std::chrono::hours> meta_age,
                 std::optional<std::chrono::hours> mtime_age = std::nullopt) {
  // Pruning is tested without real data: one byte stands in for the Arrow file. Without meta_age
  // the description is broken JSON, so the folder's own modification time is the age left to go
  // by.
  fs::create_directories(dir);
  std::ofstream(dir / "result.arrow") << "x";
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (meta_age) {
    writer::ResultMeta m;
    m.id = dir.filename();
    m.source = dir.parent_path().filename();
    m.schema_fingerprint = "0000000000000000";
    m.created_at = now - *meta_age;
    m.complete = true;
    std::ofstream(dir / "meta.json") << writer::to_json(m);
  } else {
    std::ofstream(dir / "meta.json") << "{not json";
  }
  // Has to come last, because creating files in the folder sets its modification time to now.
  if (mtime_age) {
    const auto t = now - *mtime_age;
    const auto ns = t.time_since_epoch().count();
    // Seconds and the remaining nanoseconds, once for the access time and once for the
    // modification time.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }
}

TEST(Prune, RemovesOnlyOldResultFolders) {
  TempDir tmp;
  const auto root = tmp.path() / "sql-results";
  const auto dsql = root / "dsql";
  const std::string old_id = "00000000-0000-4000-8000-000000000001";
  const std::string young_id = "00000000-0000-4000-8000-000000000002";
  const std::string stale_mtime = "00000000-0000-4000-8000-000000000003";
  const std::string fresh_mtime = "00000000-0000-4000-8000-000000000004";
  const std::string kept = "00000000-0000-4000-8000-000000000005";
  const std::string linked = "00000000-0000-4000-8000-000000000006";
  // The folder was modified just now, but its description says 25 hours, and that is what gets it
  // pruned at a limit of 24 hours.
  make_result(dsql / old_id, 25h);
  make_result(dsql / young_id, 23h);
  // With an unreadable description the modification time decides: 30 hours is pruned, 1 hour below
  // is not.
  make_result(dsql / stale_mtime, std::nullopt, 30h);
  make_result(dsql / fresh_mtime, std::nullopt, 1h);
  make_result(dsql / kept, 48h);
  // Old by both measures, but neither this name nor the source name below is valid, so pruning
  // leaves the folders alone.
  make_result(dsql / "NOT-AN-ID", 48h, 48h);
  make_result(root / "Bad.Source" / old_id, 48h, 48h);
  std::ofstream(root / "stray-file") << "x";
  // Links are never followed: neither a linked result nor a linked source.
  const auto outside = tmp.path() / "outside";
  make_result(outside / "dsql" / old_id, 48h, 48h);
  fs::create_directory_symlink(outside / "dsql" / old_id, dsql / linked);
  fs::create_directory_symlink(outside / "dsql", root / "linked");
  // Sits inside a folder that is going to be deleted: the link has to go, but not the files it
  // points to.
  fs::create_directory_symlink(outside / "dsql" / old_id, dsql / old_id / "escape");

  // The list names results to spare whatever their age, here one of 48 hours.
  auto report = prune(root, 24h, {kept});
  ASSERT_TRUE(report) << report.error().message();
  std::vector<std::string> removed = report->removed;
  // Directory iteration has no fixed order, so the ids are sorted before the comparison.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{old_id, stale_mtime}));
  EXPECT_EQ(report->failed, 0u);
  for (const auto& id : {young_id, fresh_mtime, kept}) EXPECT_TRUE(fs::exists(dsql / id)) << id;
  EXPECT_TRUE(fs::exists(dsql / "NOT-AN-ID"));
  EXPECT_TRUE(fs::exists(root / "Bad.Source" / old_id));
  EXPECT_TRUE(fs::exists(root / "stray-file"));
  EXPECT_TRUE(fs::exists(outside / "dsql" / old_id / "result.arrow"));

  // A root folder that does not exist is a success with nothing removed.
  auto missing = prune_result_dirs(tmp.path() / "nowhere", 24h);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->removed.empty());
}

// Makes a file undeletable, also for root (the immutable attribute), or
// clears that again; false where the file system or rights do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  // Opened for reading alone, since an immutable file cannot be opened for writing and the
  // attribute could then not be cleared.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first, so that the other attributes of the file survive the change.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Warnings and worse, as "target: message".
class WarningSink final : public platform::base::log::Sink {
 public:
  bool enabled(platform::base::log::Level level, std::string_view) const noexcept override {
    // Smaller levels are more severe here, so this lets through warn and what is worse.
    return level <= platform::base::log::Level::warn;
  }
  void log(platform::base::log::Level, std::string_view target, std::string message) override {
    warnings.push_back(std::string(target) + ": " + message);
  }
  std::vector<std::string> warnings;
};

TEST(Prune, CountsAndLogsFoldersItCannotRemove) {
  TempDir tmp;
  const auto dsql = tmp.path() / "dsql";
  const std::string id = "00000000-0000-4000-8000-000000000001";
  make_result(dsql / id, 48h);
  const auto pinned = dsql / id / "result.arrow";
  const bool immutable = set_immutable(pinned, true);
  if (!immutable) {
    // Without the attribute, taking write permission from the folder blocks deletion for ordinary
    // users. Root is not bound by permission bits, so the test is skipped there.
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make a file undeletable here";
    ::chmod((dsql / id).c_str(), 0500);
  }
  auto sink = std::make_shared<WarningSink>();
  platform::base::log::install_sink(sink);
  auto report = prune(tmp.path(), 24h, {});
  // Sink and file protection are undone before the first ASSERT, which could leave the test early.
  // Otherwise the sink would stay installed for later tests and the temporary folder could not be
  // deleted. The local shared pointer keeps the warnings readable.
  platform::base::log::install_sink(nullptr);
  const std::vector<std::string>& warnings = sink->warnings;
  if (immutable) {
    set_immutable(pinned, false);
  } else {
    ::chmod((dsql / id).c_str(), 0700);
  }
  ASSERT_TRUE(report);
  // A folder that cannot be removed is counted and logged once, while prune() itself still
  // succeeds.
  EXPECT_EQ(report->failed, 1u);
  EXPECT_TRUE(report->removed.empty());
  ASSERT_EQ(warnings.size(), 1u);
  // rfind() with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(warnings[0].rfind("corvabel_sql_results::store: Failed to prune an old SQL result: ", 0), 0u)
      << warnings[0];
}

}  // namespace
}  // namespace corvabel::sql_results::store
