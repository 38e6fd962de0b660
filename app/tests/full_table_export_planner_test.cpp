/*
 * Checks how an export is laid out before it runs: the number of scan segments derived from table
 * size, requested count and scan limit, the warning for large counts, and the directory the job
 * writes to. The first two are plain calculations tested at their boundaries. The directory test
 * works on the real file system and reads back the permission bits.
 */
#include "corvabel_lib/service/full_table_export/planner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace corvabel_lib::service::full_table_export::planner {
namespace {

constexpr std::uint64_t kMiB = 1024ULL * 1024ULL;
constexpr std::uint64_t kGiB = 1024ULL * kMiB;

TEST(FullExportPlannerTest, DerivesSegmentCounts) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint64_t> segments;
    std::optional<std::int32_t> scan_limit;
    std::uint64_t expected;
  };
  // Large tables get one segment per 128 MiB: 4 GiB gives 32 and 10 GiB gives 80. Below that the
  // count moves in steps, for example from 4 to 8 at exactly 64 MiB. A scan limit under 100 raises
  // a small count to 16 but leaves the 24 of 3 GiB alone. The largest size stops at 1,000,000, and
  // an explicit count wins over both size and limit.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, 4},
      {64 * kMiB - 1, std::nullopt, std::nullopt, 4},
      {64 * kMiB, std::nullopt, std::nullopt, 8},
      {100 * kMiB, std::nullopt, std::nullopt, 8},
      {1 * kGiB, std::nullopt, std::nullopt, 16},
      {4 * kGiB, std::nullopt, std::nullopt, 32},
      {5 * kGiB, std::nullopt, std::nullopt, 40},
      {10 * kGiB, std::nullopt, std::nullopt, 80},
      {100 * kMiB, std::nullopt, 99, 16},
      {100 * kMiB, std::nullopt, 100, 8},
      {1 * kMiB, std::nullopt, 50, 16},
      {3 * kGiB, std::nullopt, 50, 24},
      {UINT64_MAX, std::nullopt, std::nullopt, 1'000'000},
      {0, 1, 10, 1},
      {0, 1'000'000, std::nullopt, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
    auto count = derive_segment_count(c.bytes, c.segments, c.scan_limit);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, c.expected);
  }
  // A requested count just outside the range is an error, not clamped as the derived one is.
  for (std::uint64_t refused : {0ULL, 1'000'001ULL}) {
    auto count = derive_segment_count(0, refused, std::nullopt);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error(), "Segments must be between 1 and 1000000");
  }
}

TEST(FullExportPlannerTest, WarnsFromTenThousandSegments) {
  EXPECT_EQ(segment_warning(9'999), std::nullopt);
  EXPECT_EQ(segment_warning(10'000),
            "Job will use 10000 segments. Consider lowering segments if local resources are constrained.");
}

TEST(FullExportPlannerTest, JobDirectoryIsSanitisedAndPrivate) {
  const auto base = std::filesystem::path(testing::TempDir()) / "planner-test";
  // The directory name is fixed, so leftovers of a run that stopped early must go first; an old
  // job-2 file or looser permissions would change the results.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  EXPECT_EQ(job_directory_path(base, "my_table.v2", "2026-12-16_14-03-27"),
            base / "exports" / "my_table_v2" / "2026-12-16_14-03-27");

  auto dir = job_directory(base, "Orders", "job-1");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  struct stat st {};
  // The parent levels are checked as well as the job's own directory, since each one created under
  // the base has to be closed to other users.
  for (const auto& made : {base / "exports", base / "exports" / "Orders", *dir}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << made;
  }
  // Creating it again is fine; a file in the way is refused.
  EXPECT_TRUE(job_directory(base, "Orders", "job-1").has_value());
  // A plain file now holds the path where the job's directory should go.
  std::ofstream(base / "exports" / "Orders" / "job-2") << "x";
  auto blocked = job_directory(base, "Orders", "job-2");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Unable to create export dir: ")) << blocked.error();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvabel_lib::service::full_table_export::planner
