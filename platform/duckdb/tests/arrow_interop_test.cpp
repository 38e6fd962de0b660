// DuckDB's Arrow results written as IPC streams, read back by an independent
// implementation (the apache-arrow npm package).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/arrow/ipc.hpp"
#include "platform/duckdb/database.hpp"
#include "platform/duckdb/prepared_statement.hpp"

namespace platform::duckdb {
namespace {

namespace fs = std::filesystem;

// Runs `sql` and writes its batches, cut at `limit` rows, to `path`.
void write_result(const std::string& sql, std::int64_t limit, const fs::path& path) {
  auto db = Database::open_in_memory({{}, {}, {}});
  // A failed assertion returns from this function alone, and only because it returns void; the
  // calling test carries on and shows the failure again when the file is read.
  ASSERT_TRUE(db);
  auto con = db->connect();
  ASSERT_TRUE(con);
  auto statement = con->prepare(sql);
  ASSERT_TRUE(statement) << statement.error().message;
  auto reader = statement->stream_arrow();
  ASSERT_TRUE(reader) << reader.error().message;
  arrow::BufferOutputStream out;
  // An IPC stream begins with its schema, so the writer takes it from the reader before the first
  // batch is asked for.
  auto writer = arrow::ipc::CStreamWriter::open(out, reader->schema());
  ASSERT_TRUE(writer) << writer.error().message;
  for (;;) {
    auto batch = reader->next();
    ASSERT_TRUE(batch) << batch.error().message;
    // A false `batch` is an error, while a batch that is present but empty of a value marks the
    // end of the result.
    if (!*batch) break;
    // `limit` counts the rows still wanted over all batches. With a limit of 2 and a batch of 3
    // rows, 2 are written and the limit falls to 0; a later batch would be written with 0 rows.
    const auto rows = std::min(limit, (*batch)->length());
    ASSERT_TRUE(writer->write((*batch)->array(), rows));
    limit -= rows;
  }
  // The stream has to be ended before its bytes are copied out below.
  ASSERT_TRUE(writer->finish());
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before another process opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.bytes().data()), static_cast<std::streamsize>(out.bytes().size()));
}

// Returns what the script prints, or a text that tells of the failure, so a broken run shows up as
// a difference in the caller's comparison. Standard error is merged in, so a stray warning also
// makes the comparison fail.
std::string read_with_node(const fs::path& path) {
  const auto command =
      fmt::format("bash {}/platform/arrow/tests/node/run.sh {}/platform-arrow-node {} read_stream.mjs 2>&1",
                  CORVABEL_SOURCE_DIR, CORVABEL_BINARY_DIR, path.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose waits for the shell and gives its status, so it comes after the pipe is read to its
  // end. A nonzero status puts the collected output into the message.
  if (::pclose(pipe) != 0) return "node failed: " + output;
  return output;
}

class DuckdbArrowInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs, with `dir_` empty and so
    // nothing to remove.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::path(CORVABEL_BINARY_DIR) / "duckdb-arrow-interop" / std::to_string(::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DuckdbArrowInterop, EveryTypeReadsBackWithItsType) {
  const auto path = dir_ / "types.arrows";
  // One column per type, all constants, so the rows are alike. range(3) gives three rows and the
  // limit of 2 cuts the last, which also tests writing part of a batch.
  write_result(
      "select true as b, -5::tinyint as i8, -300::smallint as i16, -70000::integer as i32, -5000000000::bigint as i64, "
      "200::utinyint as u8, 60000::usmallint as u16, 4000000000::uinteger as u32, 18000000000000000000::ubigint as "
      "u64, "
      "170141183460469231731687303715884105727::hugeint as h, 12::uhugeint as uh, 1.5::float as f, 2.25::double as d, "
      "12.5::decimal(4,2) as d4, -0.0000000001::decimal(38,10) as d38, 'text' as t, '\\x01\\x02'::blob as bl, "
      "'1970-01-02'::date as dt, '00:00:02'::time as tm, '1970-01-01 00:00:01'::timestamp as ts, "
      "'1970-01-01 00:00:01+00'::timestamptz as tz, '1970-01-01 00:00:01'::timestamp_ns as tn, "
      "interval '1 month 2 days 3 seconds' as iv, '6ba7b810-9dad-11d1-80b4-00c04fd430c8'::uuid as id, "
      "'b'::enum('a', 'b') as en, [1, null] as li, [1, 2]::integer[2] as ar, {'k': 'v'} as st, "
      "map {1: 'a'} as mp, union_value(t := 'u')::union(n integer, t varchar) as un, null as nu "
      "from range(3)",
      2, path);
  // Wide integers and decimals come back as 32-bit words (little-endian),
  // times in JS units (dates and timestamps in ms); the values are DuckDB's.
  const std::string row =
      R"([true,-5,-300,-70000,"-5000000000",200,60000,4000000000,"18000000000000000000",[4294967295,429496729)"
      R"(5,4294967295,2147483647],"0c000000000000000000000000000000",1.5,2.25,[1250,0,0,0],[4294967295,4294967295,4294967295,4294)"
      R"(967295],"text","0102",86400000,"2000000",1000,1000,1000,[1,2,-1294967296,0],"6ba7b810-9dad-11d1-80b4-00c04fd430c8","b",[)"
      R"(1,null],[1,2],{"k":"v"},{"1":"a"},"u",null])";
  // The field lines follow the order of the select list. In the row above, decimal 12.50 with
  // scale 2 is the word 1250, and -0.0000000001 with scale 10 is -1, hence four words of all ones.
  // The interval's 3 seconds are 3000000000 ns, whose low word read as signed is 3000000000 -
  // 4294967296 = -1294967296.
  std::string expected;
  for (const char* field : {"b Bool",
                            "i8 Int8",
                            "i16 Int16",
                            "i32 Int32",
                            "i64 Int64",
                            "u8 Uint8",
                            "u16 Uint16",
                            "u32 Uint32",
                            "u64 Uint64",
                            "h Decimal[38e0]",
                            "uh FixedSizeBinary[16]",
                            "f Float32",
                            "d Float64",
                            "d4 Decimal[4e+2]",
                            "d38 Decimal[38e+10]",
                            "t Utf8",
                            "bl Binary",
                            "dt Date32<DAY>",
                            "tm Time64<MICROSECOND>",
                            "ts Timestamp<MICROSECOND>",
                            "tz Timestamp<MICROSECOND, Etc/UTC>",
                            "tn Timestamp<NANOSECOND>",
                            "iv Interval<MONTH_DAY_NANO>",
                            "id Utf8",
                            "en Dictionary<Uint8, Utf8>",
                            "li List<Int32>",
                            "ar FixedSizeList[2]<Int32>",
                            "st Struct<{k:Utf8}>",
                            "mp Map<{key:Int32, value:Utf8}>",
                            "un Union<Int32 | Utf8>",
                            "nu Int32"}) {
    expected += fmt::format("field {}\n", field);
  }
  expected += "rows 2\n" + row + "\n" + row + "\n";
  EXPECT_EQ(read_with_node(path), expected);
}

}  // namespace
}  // namespace platform::duckdb
