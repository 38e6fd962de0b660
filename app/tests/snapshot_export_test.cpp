// The rendering of Arrow values for snapshot exports and the export itself,
// over streams written here from hand-made C data arrays (so every layout,
// and every awkward value, can be put in front of the reader).

#include "corvabel_lib/service/snapshot_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <platform/arrow/c_data.hpp>
#include <platform/arrow/ipc/c_stream_writer.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/snapshot_sql.hpp"
#include "support/killed_save.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = corvabel_lib::service::snapshot_query_service;
namespace arrow = platform::arrow;

using Bytes = std::vector<std::uint8_t>;

// Copies the values as they lie in memory, so the bytes are little-endian on a little-endian host.
// T may also be a plain struct, provided its layout matches the Arrow format byte for byte.
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (const T& v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// Packs flags the way Arrow lays out a validity bitmap: lowest bit first, 1 for valid, rounded up
// to whole bytes. {true, false} gives the single byte 0x01.
Bytes bits(std::initializer_list<bool> values) {
  Bytes out((values.size() + 7) / 8, 0);
  std::size_t i = 0;
  for (bool v : values) {
    if (v) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    ++i;
  }
  return out;
}

// Appends the texts to data and returns one more 32-bit offset than there are texts. For "x" and
// "y" the offsets are 0, 1, 2 and data holds "xy". The first offset is fixed at 0, so data must be
// empty on entry, or the first text would also cover what was there.
Bytes utf8_offsets(std::initializer_list<std::string_view> texts, Bytes& data) {
  std::vector<std::int32_t> offsets{0};
  for (auto t : texts) {
    data.insert(data.end(), t.begin(), t.end());
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  Bytes out(offsets.size() * 4);
  std::memcpy(out.data(), offsets.data(), out.size());
  return out;
}

// One column as the C data interface hands it over; `bind` fills the structs.
struct Column {
  Column() = default;
  Column(std::string f, std::string n, std::int64_t rows) : format(std::move(f)), name(std::move(n)), length(rows) {}

  std::string format;
  std::string name;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Bytes> buffers;  // buffers[0] is the validity bitmap (empty: none)
  std::vector<Column> children;
  std::shared_ptr<Column> dictionary;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string metadata_bytes;  // as the C data interface encodes it

  // Filled by bind() with pointers into this object's own strings, buffers and children. A copied
  // Column carries pointers into the source, so it has to be bound again before its structs are
  // used.
  ArrowSchema schema{};
  ArrowArray array{};
  std::vector<const void*> pointers;
  std::vector<ArrowSchema*> child_schemas;
  std::vector<ArrowArray*> child_arrays;

  // The Column owns all the memory, so there is nothing to free. The callbacks must still be set,
  // because a null release pointer marks a struct as already released in the C data interface.
  static void no_release_schema(ArrowSchema*) {}
  static void no_release_array(ArrowArray*) {}

  // Builds the C structs from the plain fields, children first. It clears what an earlier call
  // built, so it can be repeated, and it must come after the last change to the fields, since a
  // change may move memory the structs point to.
  void bind() {
    pointers.clear();
    // Any empty buffer is passed as a null pointer; in the first place that means there is no
    // validity bitmap.
    for (const auto& b : buffers) pointers.push_back(b.empty() ? nullptr : b.data());
    child_schemas.clear();
    child_arrays.clear();
    for (auto& c : children) {
      c.bind();
      child_schemas.push_back(&c.schema);
      child_arrays.push_back(&c.array);
    }
    metadata_bytes.clear();
    // The encoding is a 32-bit pair count, then for each key and value a 32-bit length followed by
    // the bytes, in native byte order and without a terminator. One pair "k" = "vw" takes 4 + (4 +
    // 1) + (4 + 2) = 15 bytes.
    const auto put = [&](std::string_view text) {
      const auto size = static_cast<std::int32_t>(text.size());
      metadata_bytes.append(reinterpret_cast<const char*>(&size), 4).append(text);
    };
    if (!metadata.empty()) {
      const auto count = static_cast<std::int32_t>(metadata.size());
      metadata_bytes.append(reinterpret_cast<const char*>(&count), 4);
      for (const auto& [key, value] : metadata) {
        put(key);
        put(value);
      }
    }
    schema = ArrowSchema{format.c_str(), name.c_str(), nullptr, ARROW_FLAG_NULLABLE,
                         static_cast<std::int64_t>(children.size()), child_schemas.data(), nullptr,
                         &no_release_schema, nullptr};
    // The third field, the offset, is fixed at 0, so row 0 is the first element of each buffer.
    array = ArrowArray{length, null_count, 0, static_cast<std::int64_t>(pointers.size()),
                       static_cast<std::int64_t>(children.size()), pointers.data(), child_arrays.data(), nullptr,
                       &no_release_array, nullptr};
    if (!metadata.empty()) schema.metadata = metadata_bytes.data();
    // Copies of a Column share one dictionary through the shared pointer, which also keeps it
    // alive while the two structs point to it.
    if (dictionary) {
      dictionary->bind();
      schema.dictionary = &dictionary->schema;
      array.dictionary = &dictionary->array;
    }
  }
};

// There is no validity bitmap, so an empty text here is an empty string and not a null.
Column utf8(std::string name, std::initializer_list<std::string_view> texts) {
  Column c{"u", std::move(name), static_cast<std::int64_t>(texts.size())};
  Bytes data;
  Bytes offsets = utf8_offsets(texts, data);
  c.buffers = {{}, offsets, data};
  return c;
}

// Nothing checks that the format agrees with the width of T, so the caller must pair them: "tdD"
// and "tts" go with 32-bit values, "tsu" and "ttu" with 64-bit ones.
template <class T>
Column fixed(std::string format, std::initializer_list<T> values, std::string name = "v") {
  Column c{std::move(format), std::move(name), static_cast<std::int64_t>(values.size())};
  c.buffers = {{}, le<T>(values)};
  return c;
}

// The stream of a batch of `columns` (all of one length) with the C writer.
std::vector<std::uint8_t> stream_of(std::vector<Column>& columns, int batches = 1) {
  // A record batch passes through the C data interface as a struct array, "+s", whose children are
  // the columns. Its one buffer is the absent validity bitmap.
  Column top{"+s", "", columns.empty() ? 0 : columns[0].length};
  top.buffers = {{}};
  // This copies the columns, so bind() works on the copies owned by top and the caller's columns
  // stay unbound.
  top.children = columns;
  top.bind();
  arrow::BufferOutputStream out;
  auto writer = arrow::ipc::CStreamWriter::open(out, top.schema);
  EXPECT_TRUE(writer) << writer.error().message;
  // Each round writes the same rows again: a column of 10, 11 with two batches reads back as 10,
  // 11, 10, 11.
  for (int b = 0; b < batches; ++b) EXPECT_TRUE(writer->write(top.array, top.length));
  EXPECT_TRUE(writer->finish());
  return out.bytes();
}

// Every cell of the single column of `column`, as compact JSON text.
std::vector<std::string> rendered(Column column) {
  std::vector<Column> columns{std::move(column)};
  const auto bytes = stream_of(columns);
  // bytes and input are named locals, so they outlive the reader and the batch taken from them.
  arrow::BufferInputFile input(bytes);
  auto reader = arrow::ipc::AnyStreamReader::open(input);
  EXPECT_TRUE(reader) << reader.error().message;
  // A function that returns a value cannot use ASSERT, so a failure is recorded by EXPECT and the
  // function then returns an empty list, which also fails the caller's comparison.
  if (!reader) return {};
  auto batch = reader->next();
  EXPECT_TRUE(batch && *batch) << (batch ? "" : batch.error().message);
  // next() can fail, or succeed without giving a batch; both are ruled out before the batch is
  // used.
  if (!batch || !*batch) return {};
  std::vector<std::string> out;
  const auto& array = (*batch)->columns[0];
  for (std::int64_t r = 0; r < array.length(); ++r) out.push_back(platform::json::write(svc::array_value_to_json(array, r)));
  return out;
}

using Texts = std::vector<std::string>;

TEST(SnapshotExportRendering, TemporalValues) {
  // Years past 9999 in full and before 1 as DuckDB counts them, never the raw
  // count; DuckDB's infinite instants by name.
  const std::int64_t big = 300'000'000'000;  // seconds: the year 11476
  // The last value is day -719'376 plus 3723 seconds, which is 01:02:03. Day -719'528 is 1 January
  // of 1 BC, a leap year in this count, and 152 days later comes 1 June.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tss:", {-1, 0, big, -62'154'082'677})),
            (Texts{R"("1969-12-31T23:59:59+00:00")", R"("1970-01-01T00:00:00+00:00")",
                   R"("11476-08-15T05:20:00+00:00")", "\"0001-06-01T01:02:03+00:00 (BC)\""}));
  // The infinities are the 64-bit maximum and its negation, not the minimum, which is one lower.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tsu:", {std::numeric_limits<std::int64_t>::max(),
                                                  -std::numeric_limits<std::int64_t>::max()})),
            (Texts{R"("infinity")", R"("-infinity")"}));
  // 1500 ms leaves 500 ms after one second. Instants before 1970 round down to the earlier second,
  // so -1 ms is 23:59:59 with a fraction of .999.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tsm:", {1500, -1})),
            (Texts{R"("1970-01-01T00:00:01.500+00:00")", R"("1969-12-31T23:59:59.999+00:00")"}));
  // The fraction grows in groups of three digits as far as the value needs: one microsecond takes
  // six digits, while 123'000 microseconds take three.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tsu:", {1, 1'700'000'000'123'000})),
            (Texts{R"("1970-01-01T00:00:00.000001+00:00")", R"("2023-11-14T22:13:20.123+00:00")"}));
  EXPECT_EQ(rendered(fixed<std::int64_t>("tsn:", {-1, 1})),
            (Texts{R"("1969-12-31T23:59:59.999999999+00:00")", R"("1970-01-01T00:00:00.000000001+00:00")"}));
  // The zone annotation is ignored: the stored instant is shown in UTC.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tss:+05:00", {0})), (Texts{R"("1970-01-01T00:00:00+00:00")"}));
  // Days as DuckDB writes a DATE: years past 9999 in full, years before 1 as
  // "(BC)" counted from 1 BC, and its infinities; never the raw count.
  EXPECT_EQ(rendered(fixed<std::int32_t>("tdD", {-1, 19'723, 2'932'897, -719'528, -719'529,
                                                  std::numeric_limits<std::int32_t>::max(),
                                                  -std::numeric_limits<std::int32_t>::max()})),
            (Texts{R"("1969-12-31")", R"("2024-01-01")", R"("10000-01-01")", "\"0001-01-01 (BC)\"",
                   "\"0002-12-31 (BC)\"", R"("infinity")", R"("-infinity")"}));
  // 86'400'001 ms is one day and 1 ms. A date counted in milliseconds keeps its time part instead
  // of being cut to the day.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tdm", {86'400'001})), (Texts{R"("1970-01-02T00:00:00.001+00:00")"}));
  // 3661 seconds are 1 hour, 1 minute and 1 second.
  EXPECT_EQ(rendered(fixed<std::int32_t>("tts", {3661})), (Texts{R"("01:01:01")"}));
  EXPECT_EQ(rendered(fixed<std::int32_t>("ttm", {1, 86'399'999})), (Texts{R"("00:00:00.001")", R"("23:59:59.999")"}));
  // The end of the day as DuckDB writes it; beyond it, the count.
  EXPECT_EQ(rendered(fixed<std::int64_t>("ttu", {1, 86'400'000'000, 86'400'000'001})),
            (Texts{R"("00:00:00.000001")", R"("24:00:00")", R"("86400000001000")"}));
  // A time before midnight is outside the day and comes out as its count, in a string. That count
  // is in nanoseconds whatever the column's unit, which is why 86'400'000'001 microseconds gave
  // 86400000001000 above.
  EXPECT_EQ(rendered(fixed<std::int64_t>("ttn", {1, -1})), (Texts{R"("00:00:00.000000001")", R"("-1")"}));
  EXPECT_EQ(svc::format_time_nanos(86'400'000'000'000), "24:00:00");
  EXPECT_EQ(svc::format_time_nanos(86'400'000'000'001), "86400000000001");
  // Intervals as DuckDB writes them (months, days, nanoseconds).
  struct MonthDayNano {
    // The fields take 4 + 4 + 8 bytes without padding, which is the layout of "tin", so le() can
    // copy the struct whole.
    std::int32_t months;
    std::int32_t days;
    std::int64_t nanos;
  };
  // 14 months split into 1 year and 2 months, and 14'706.789012 seconds are 04:05:06.789012. Each
  // part keeps its own sign, and hours are not carried into days: -360'000.000001 seconds stay
  // -100:00:00.000001. Parts that are zero are left out, except that a wholly zero interval shows
  // its time.
  EXPECT_EQ(rendered(fixed<MonthDayNano>("tin", {{14, 3, 14'706'789'012'000}, {-13, -1, -360'000'000'001'000}, {0, 0, 0},
                                                 {1, 1, 500'000'000}})),
            (Texts{R"("1 year 2 months 3 days 04:05:06.789012")", R"("-1 year -1 month -1 day -100:00:00.000001")",
                   R"("00:00:00")", R"("1 month 1 day 00:00:00.5")"}));
}

TEST(SnapshotExportRendering, NumbersDecimalsAndBytes) {
  // A REAL by its own digits; the values JSON has no number for as DuckDB's
  // text of them, in a string.
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  // Widened to a double, 0.1F would print as 0.10000000149011612, so the digits have to be worked
  // out from the float itself.
  EXPECT_EQ(rendered(fixed<float>("f", {0.1F, 3.4e38F, 16777216.0F, nan_f})),
            (Texts{"0.1", "3.4e38", "16777216.0", R"("nan")"}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values keep a .0, negative zero keeps its sign, and 1e16 and 1e-7 stay in exponent form.
  EXPECT_EQ(rendered(fixed<double>("g", {1.0, 0.1, 1e16, 1e-7, nan, inf, -inf, -0.0, -2.5})),
            (Texts{"1.0", "0.1", "1e16", "1e-7", R"("nan")", R"("inf")", R"("-inf")", "-0.0", "-2.5"}));
  // Read through a signed type, this maximum would come out as -1; the 32-bit maximum further down
  // guards against the same slip.
  EXPECT_EQ(rendered(fixed<std::uint64_t>("L", {std::numeric_limits<std::uint64_t>::max()})),
            (Texts{"18446744073709551615"}));
  EXPECT_EQ(rendered(fixed<std::int8_t>("c", {-128})), (Texts{"-128"}));
  EXPECT_EQ(rendered(fixed<std::uint32_t>("I", {4'294'967'295U})), (Texts{"4294967295"}));
  EXPECT_EQ(rendered(fixed<std::int32_t>("i", {-1})), (Texts{"-1"}));
  // 12345 and 5 at scale 2, as 128 and 256-bit two's complement; -5 too.
  const auto decimal = [](std::string format, std::initializer_list<std::int64_t> values, int words) {
    Column c{std::move(format), "d", static_cast<std::int64_t>(values.size())};
    Bytes data;
    for (auto v : values) {
      for (int w = 0; w < words; ++w) {
        // The lowest word holds the value and the words above it repeat its sign: -5 is a low word
        // of -5 followed by words with every bit set.
        const std::int64_t word = w == 0 ? v : (v < 0 ? -1 : 0);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&word);
        data.insert(data.end(), p, p + 8);
      }
    }
    c.buffers = {{}, data};
    return c;
  };
  EXPECT_EQ(rendered(decimal("d:10,2", {12345, 5, -5}, 2)), (Texts{R"("123.45")", R"("0.05")", R"("-0.05")"}));
  EXPECT_EQ(rendered(decimal("d:40,2,256", {12345, 5, -12345}, 4)),
            (Texts{R"("123.45")", R"("0.05")", R"("-123.45")"}));
  Column binary{"z", "b", 2};
  Bytes data;
  // Elements of a braced list are evaluated from left to right, so utf8_offsets fills data before
  // the last element copies it. The bitmap makes the second row null, although its bytes would
  // read as an empty value; the first row, 00 ff, is "AP8=" in base64.
  binary.buffers = {bits({true, false}), utf8_offsets({std::string_view("\0\xff", 2), ""}, data), data};
  binary.null_count = 1;
  EXPECT_EQ(rendered(binary), (Texts{R"("AP8=")", "null"}));
  // The width of three bytes comes from the format, so this layout has no offsets buffer.
  Column fixed_binary{"w:3", "f", 1};
  fixed_binary.buffers = {{}, {'a', 'b', 'c'}};
  EXPECT_EQ(rendered(fixed_binary), (Texts{R"("YWJj")"}));
}

// DuckDB's unsigned 128-bit integers (16 opaque little-endian bytes) as their
// digits, at the top and inside a list; other 16-byte values stay bytes.
TEST(SnapshotExportRendering, DuckdbUnsignedHugeIntegers) {
  const auto uhugeint = [](std::string name, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> values,
                           std::string about = R"({"type_name":"uhugeint","vendor_name":"DuckDB"})") {
    Column c{"w:16", std::move(name), static_cast<std::int64_t>(values.size())};
    Bytes data;
    // Each pair is the low word and then the high word, so {0, 1} stands for 2^64, or
    // 18446744073709551616.
    for (const auto& [low, high] : values) {
      const Bytes words = le<std::uint64_t>({low, high});
      data.insert(data.end(), words.begin(), words.end());
    }
    c.buffers = {{}, data};
    // The format alone says 16 bytes; the extension name and its JSON text are what mark the bytes
    // as an integer.
    c.metadata = {{"ARROW:extension:metadata", std::move(about)}, {"ARROW:extension:name", "arrow.opaque"}};
    return c;
  };
  constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // Values that fit in 64 bits are written as JSON numbers and larger ones as strings, with the
  // change between 2^64 - 1 and 2^64.
  EXPECT_EQ(rendered(uhugeint("u", {{0, 0}, {1, 0}, {all, 0}, {0, 1}, {all, all}})),
            (Texts{"0", "1", "18446744073709551615", R"("18446744073709551616")",
                   R"("340282366920938463463374607431768211455")"}));
  // The same metadata written another way names the same type.
  EXPECT_EQ(rendered(uhugeint("u", {{0, 1}}, R"({ "vendor_name": "DuckDB", "type_name": "uhugeint" })")),
            (Texts{R"("18446744073709551616")"}));
  // Another type name in the same metadata leaves the value as base64 of its 16 bytes, so the type
  // name has to match and not just the vendor.
  EXPECT_EQ(rendered(uhugeint("u", {{1, 0}}, R"({"type_name":"hugeint","vendor_name":"DuckDB"})")),
            (Texts{R"("AQAAAAAAAAAAAAAAAAAAAA==")"}));
  Column list{"+l", "l", 2};
  // Offsets 0, 2, 2 give the first list both items and the second none; the bitmap makes the
  // second null instead of an empty list.
  list.buffers = {bits({true, false}), le<std::int32_t>({0, 2, 2})};
  list.null_count = 1;
  list.children = {uhugeint("item", {{all, all}, {2, 0}})};
  EXPECT_EQ(rendered(list), (Texts{R"(["340282366920938463463374607431768211455",2])", "null"}));
}

// Decimals of every width at their extremes, a 38-digit value and its
// negative, each as its exact text, as DuckDB writes it (32-bit
// little-endian words, lowest first).
TEST(SnapshotExportRendering, DecimalsOfEveryWidthAtTheirExtremes) {
  const auto decimal = [](std::string format, std::initializer_list<std::vector<std::uint32_t>> values) {
    Column c{std::move(format), "d", static_cast<std::int64_t>(values.size())};
    Bytes data;
    for (const auto& words : values) {
      for (auto word : words) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&word);
        data.insert(data.end(), p, p + 4);
      }
    }
    c.buffers = {{}, data};
    return c;
  };
  // The lowest word comes first, so the sign bit sits in the last one: these are -2^127 and 2^127
  // - 1.
  const std::vector<std::uint32_t> min128{0, 0, 0, 0x80000000}, max128{~0U, ~0U, ~0U, 0x7fffffff};
  const std::vector<std::uint32_t> big{0xde38f34e, 0xc4499050, 0xf0023313, 0x0949b0f6};
  // The two's complement of big: every word inverted, then one added at the bottom. 0xde38f34e
  // inverts to 0x21c70cb1, and adding one gives 0x21c70cb2.
  const std::vector<std::uint32_t> minus_big{0x21c70cb2, 0x3bb66faf, 0x0ffdccec, 0xf6b64f09};
  // The type declares nine digits, yet 2147483647 has ten, and all of them must appear.
  EXPECT_EQ(rendered(decimal("d:9,0,32", {{0x80000000}, {0x7fffffff}, {0}})),
            (Texts{R"("-2147483648")", R"("2147483647")", R"("0")"}));
  // ~0U - 4 is 0xfffffffb, which under a high word of all ones makes -5, or -0.05 at scale 2.
  EXPECT_EQ(rendered(decimal("d:18,2,64", {{0, 0x80000000}, {~0U, 0x7fffffff}, {~0U - 4, ~0U}})),
            (Texts{R"("-92233720368547758.08")", R"("92233720368547758.07")", R"("-0.05")"}));
  EXPECT_EQ(rendered(decimal("d:38,0", {min128, max128, big, minus_big})),
            (Texts{R"("-170141183460469231731687303715884105728")", R"("170141183460469231731687303715884105727")",
                   R"("12345678901234567890123456789012345678")", R"("-12345678901234567890123456789012345678")"}));
  // No integer digits in the type: DuckDB's text has no "0" before the point.
  EXPECT_EQ(rendered(decimal("d:38,38", {{~0U, ~0U, ~0U, ~0U}, big, {0, 0, 0, 0}})),
            (Texts{R"("-.00000000000000000000000000000000000001")", R"(".12345678901234567890123456789012345678")",
                   R"(".00000000000000000000000000000000000000")"}));
  // A precision of 39 with scale 38 leaves one integer digit, which brings back the 0 before the
  // point.
  EXPECT_EQ(rendered(decimal("d:39,38", {{~0U, ~0U, ~0U, ~0U}})),
            (Texts{R"("-0.00000000000000000000000000000000000001")"}));
  // The 256-bit limits, -2^255 and 2^255 - 1, eight words each.
  EXPECT_EQ(rendered(decimal("d:76,0,256",
                             {{0, 0, 0, 0, 0, 0, 0, 0x80000000}, {~0U, ~0U, ~0U, ~0U, ~0U, ~0U, ~0U, 0x7fffffff}})),
            (Texts{R"("-57896044618658097711785492504343953926634992332820282019728792003956564819968")",
                   R"("57896044618658097711785492504343953926634992332820282019728792003956564819967")"}));
}

TEST(SnapshotExportRendering, NestedAndDictionaryValues) {
  // A dictionary with 8-bit signed keys: a negative key is null.
  Column keys = fixed<std::int8_t>("c", {1, -1, 0, 7});
  // Keys 1 and 0 pick "y" and "x". Key 7 lies past the two entries and gives null, like the
  // negative key.
  keys.dictionary = std::make_shared<Column>(utf8("", {"x", "y"}));
  EXPECT_EQ(rendered(keys), (Texts{R"("y")", "null", R"("x")", "null"}));

  // A map with a repeated text key (first place, last value), and one with integer keys.
  Column map{"+m", "m", 2};
  // The first map takes entries 0 to 2 and the second takes none, which must give {} and not null.
  map.buffers = {{}, le<std::int32_t>({0, 3, 3})};
  Column entries{"+s", "entries", 3};
  entries.buffers = {{}};
  entries.children = {utf8("key", {"a", "b", "a"}), fixed<std::int64_t>("l", {1, 2, 3}, "value")};
  map.children = {entries};
  EXPECT_EQ(rendered(map), (Texts{R"({"a":3,"b":2})", "{}"}));
  // The copy is cut down to one map with two entries. The entries struct has a length of its own,
  // so that is lowered too, to match the two-element children given to it.
  Column int_keys = map;
  int_keys.length = 1;
  int_keys.buffers = {{}, le<std::int32_t>({0, 2})};
  int_keys.children[0].length = 2;
  int_keys.children[0].children = {fixed<std::int32_t>("i", {1, 2}, "key"), utf8("value", {"x", "y"})};
  // JSON object names must be strings, so the integer keys come out quoted.
  EXPECT_EQ(rendered(int_keys), (Texts{R"({"1":"x","2":"y"})"}));

  Column list{"+l", "l", 2};
  list.buffers = {{}, le<std::int32_t>({0, 2, 2})};
  list.children = {fixed<std::int32_t>("i", {1, 2}, "item")};
  EXPECT_EQ(rendered(list), (Texts{"[1,2]", "[]"}));
  Column strukt{"+s", "s", 1};
  strukt.buffers = {{}};
  strukt.children = {fixed<std::int32_t>("i", {1}, "a"), utf8("b", {"q\"\n"})};
  EXPECT_EQ(rendered(strukt), (Texts{R"({"a":1,"b":"q\"\n"})"}));
  // Pretty form, nested: two spaces a level, empty containers kept short.
  Column outer{"+s", "o", 1};
  outer.buffers = {{}};
  Column inner_list = list;
  inner_list.name = "l";
  // With a length of 1 only the offsets 0 and 2 of the copied buffer are used, so the row is
  // [1,2].
  inner_list.length = 1;
  Column empty_map = map;
  empty_map.name = "m";
  empty_map.length = 1;
  // Equal offsets make the one map empty, although its entries child still holds three.
  empty_map.buffers = {{}, le<std::int32_t>({0, 0})};
  outer.children = {fixed<std::int32_t>("i", {1}, "a"), inner_list, empty_map};
  std::vector<Column> nested{outer};
  // rendered() returns only compact text, so its steps are repeated here to get at the array
  // itself.
  const auto bytes = stream_of(nested);
  arrow::BufferInputFile input(bytes);
  auto reader = arrow::ipc::AnyStreamReader::open(input);
  ASSERT_TRUE(reader);
  auto batch = reader->next();
  ASSERT_TRUE(batch && *batch);
  std::string pretty;
  svc::append_value_json(pretty, (*batch)->columns[0], 0, true, 0);
  EXPECT_EQ(pretty, "{\n  \"a\": 1,\n  \"l\": [\n    1,\n    2\n  ],\n  \"m\": {}\n}");
  std::string cell;
  // A nested value goes into a CSV cell as compact JSON. The quoting that its commas and quotes
  // call for in a CSV file is not part of this step.
  svc::append_value_csv(cell, (*batch)->columns[0], 0);
  EXPECT_EQ(cell, R"({"a":1,"l":[1,2],"m":{}})");
  // Types without a JSON form keep a text of their own.
  EXPECT_EQ(rendered(fixed<std::int64_t>("tDs", {90})), (Texts{R"("PT90S")"}));
}

// A result file of `columns` in the snapshot's result folder.
std::string write_result(const fs::path& data_dir, std::vector<Column>& columns, int batches = 1) {
  const fs::path dir = svc::snapshot_query_base_dir(data_dir, "snap");
  fs::create_directories(dir);
  const auto bytes = stream_of(columns, batches);
  // The name is fixed, so a second call in the same test replaces the file written by the first.
  const fs::path file = dir / "query-1.arrow";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return file.string();
}

// Binary mode keeps line breaks as written. A file that cannot be opened reads as an empty string,
// so callers check the save first.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SnapshotExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are chosen to clash: the second "id" becomes id_2, and the blank third name
    // becomes col_2 from its position counted from 0. The texts carry a comma, quotes and a line
    // break, which CSV has to quote.
    columns = {utf8("id", {"a,b", "say \"hi\"", "two\nlines"}), fixed<std::int32_t>("i", {1, 2, 3}, "id"),
               utf8(" ", {"", "x", ""})};
    path = write_result(dir.path() / "data", columns);
    // The folder is only named here, so an export has to create it unless the test did.
    downloads = dir.path() / "Downloads";
  }
  // An empty result stands for the file written in SetUp; tests pass another path to export a
  // different file or to provoke a refusal. The call returns the path that was written, or an
  // error text.
  std::expected<std::string, std::string> save(std::string_view filename, bool csv,
                                               std::optional<std::vector<std::uint64_t>> rows = std::nullopt,
                                               bool pretty = true, std::string_view result = {}) {
    return svc::export_snapshot_query_result(dir.path() / "data", "dynamo-snapshot", "snap",
                                             result.empty() ? std::string_view(path) : result, csv, filename, rows,
                                             pretty, downloads);
  }
  TestDir dir;
  std::vector<Column> columns;
  std::string path;
  fs::path downloads;
};

TEST_F(SnapshotExportTest, WritesCsvAndJsonByteForByte) {
  auto csv = save("report", true);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(*csv, (downloads / "report.csv").string());
  // Fields with a comma, a quote or a line break are quoted and inner quotes doubled. The empty
  // field in the first and last rows stays bare, since the other fields already show that there is
  // a row.
  EXPECT_EQ(read_file(*csv), "id,id_2,col_2\n\"a,b\",1,\n\"say \"\"hi\"\"\",2,x\n\"two\nlines\",3,\n");
  // A taken name is not overwritten: a number goes before the extension, giving report_1.csv.
  auto again = save("report", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (downloads / "report_1.csv").string());

  // The positions act as a set: 2, 0, 2 writes rows 0 and 2 once each, in file order.
  auto pretty = save("report", false, std::vector<std::uint64_t>{2, 0, 2});
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(read_file(*pretty),
            "[\n  {\n    \"id\": \"a,b\",\n    \"id_2\": 1,\n    \"col_2\": \"\"\n  },\n"
            "  {\n    \"id\": \"two\\nlines\",\n    \"id_2\": 3,\n    \"col_2\": \"\"\n  }\n]");
  // Position 99 lies past the three rows and is passed over without an error; when it is the only
  // one, as in the next save, the file holds an empty array.
  auto compact = save("compact", false, std::vector<std::uint64_t>{1, 99}, false);
  ASSERT_TRUE(compact);
  EXPECT_EQ(read_file(*compact), R"([{"id":"say \"hi\"","id_2":2,"col_2":"x"}])");
  auto none = save("none", false, std::vector<std::uint64_t>{99}, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(read_file(*none), "[]");
}

TEST_F(SnapshotExportTest, ASaveKilledWhileWritingLeavesNothingUnderAName) {
  fs::create_directories(downloads);
  std::ofstream(downloads / "report.csv") << "old";
  for (const rlim_t limit : {rlim_t{0}, rlim_t{8}}) {
    for (const bool csv : {true, false}) {
      ASSERT_TRUE(corvabel_test::killed_while_saving(limit, [&] { (void)save("report", csv); })) << limit;
      // The old file must be the only name left, so neither a partial report_1 nor a working file
      // may show up in the folder.
      EXPECT_EQ(corvabel_test::names_in(downloads), std::vector<std::string>{"report.csv"}) << limit << csv;
    }
  }
  EXPECT_EQ(read_file((downloads / "report.csv").string()), "old");
}

TEST_F(SnapshotExportTest, LoneEmptyFieldIsQuoted) {
  std::vector<Column> one{utf8("a", {"", "x"})};
  const std::string single = write_result(dir.path() / "data", one);
  auto csv = save("one", true, std::nullopt, true, single);
  ASSERT_TRUE(csv) << csv.error();
  // A row whose only field is empty would otherwise be a blank line, which CSV readers may skip,
  // so it is written as a pair of quotes.
  EXPECT_EQ(read_file(*csv), "a\n\"\"\nx\n");
}

TEST_F(SnapshotExportTest, NamesAndRefusals) {
  // The extension is matched without regard to case and kept as typed. A different one, as in
  // data.json, is kept and .csv added after it, and a trailing dot is not doubled.
  const std::pair<std::string, std::string> names[] = {
      {"Report", "Report.csv"}, {"report.CSV", "report.CSV"}, {"data.json", "data.json.csv"}, {"report.", "report.csv"}};
  for (const auto& [wanted, written] : names) {
    auto saved = save(wanted, true);
    ASSERT_TRUE(saved) << saved.error();
    // Report.csv, report.CSV and report.csv land in one folder, so these expectations need a file
    // system that tells case apart.
    EXPECT_EQ(fs::path(*saved).filename(), written);
  }
  // The entry with the embedded NUL needs its explicit length of 3; built from the bare literal,
  // the string would end after "a".
  const std::pair<std::string, std::string> refused[] = {
      {"", "Export filename cannot be empty"},
      {"/etc/x", "Export filename must not be an absolute path"},
      {"../x", "Export filename cannot contain path separators"},
      {"a/b", "Export filename cannot contain path separators"},
      {".", "Export filename cannot contain path separators"},
      {"..", "Export filename cannot contain path separators"},
      {std::string("a\0b", 3), "Export filename cannot contain path separators"},
  };
  for (const auto& [wanted, error] : refused) EXPECT_EQ(save(wanted, true).error(), error) << wanted;
  // An empty selection is an error, whereas no selection at all exports every row.
  EXPECT_EQ(save("x", true, std::vector<std::uint64_t>{}).error(), "No rows selected for export");
  // An accepted "../x" would have landed here, one level above Downloads.
  EXPECT_FALSE(fs::exists(dir.path() / "x.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "Downloads" / "x.csv"));

  const std::string base = svc::snapshot_query_base_dir(dir.path() / "data", "snap").string();
  const std::string other = svc::snapshot_query_base_dir(dir.path() / "data", "other").string() + "/q.arrow";
  EXPECT_EQ(save("x", true, std::nullopt, true, "query-1.arrow").error(), "Snapshot query result path must be absolute");
  // The dot-dot step is refused in itself, with a different message from that for a path outside
  // the folder.
  EXPECT_EQ(save("x", true, std::nullopt, true, base + "/../snap/query-1.arrow").error(),
            "Snapshot query result path is invalid");
  EXPECT_EQ(save("x", true, std::nullopt, true, other).error(),
            "Snapshot query result path is outside the allowed directory");
  EXPECT_EQ(svc::export_snapshot_query_result(dir.path() / "data", "athena", "snap", path, true, "x", std::nullopt,
                                              true, downloads)
                .error(),
            "Unsupported snapshot source type");
  EXPECT_EQ(svc::export_snapshot_query_result(dir.path() / "data", "dynamo-snapshot", "snap", path, true, "x",
                                              std::nullopt, true, std::nullopt)
                .error(),
            "Could not find downloads directory");
  // A link planted under the wanted name is passed over, never written through.
  fs::create_directories(downloads);
  // The link's target does not exist, so a check that follows links would take the name as free,
  // and writing to it would then create target.csv.
  fs::create_symlink(dir.path() / "target.csv", downloads / "planted.csv");
  auto planted = save("planted", true);
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_EQ(fs::path(*planted).filename(), "planted_1.csv");
  EXPECT_FALSE(fs::exists(dir.path() / "target.csv"));
  // A link planted as a result file is not followed.
  fs::create_symlink("/etc/hostname", base + "/link.arrow");
  // The link lies in the result folder, so its path gets past the folder check and the error comes
  // from the opening step.
  EXPECT_TRUE(save("x", true, std::nullopt, true, base + "/link.arrow").error().starts_with("Failed to open Arrow IPC: "));
  EXPECT_TRUE(svc::parse_snapshot_query_export_format("CSV") && svc::parse_snapshot_query_export_format("Json"));
  EXPECT_FALSE(svc::parse_snapshot_query_export_format("xlsx") || svc::parse_snapshot_query_export_format(""));
  // The second "a" cannot become a_2, because a column already has that name, so it gets a_3. The
  // blank name at position 3 becomes col_3.
  EXPECT_EQ(svc::unique_export_column_names({"a", "a_2", "a", " ", "id", "id"}),
            (std::vector<std::string>{"a", "a_2", "a_3", "col_3", "id", "id_2"}));
}

TEST_F(SnapshotExportTest, RowPositionsRunAcrossBatches) {
  std::vector<Column> one{fixed<std::int32_t>("i", {10, 11}, "n")};
  const std::string twice = write_result(dir.path() / "data", one, 2);
  // Two batches of two rows are numbered 0 to 3, so 3 is the 11 of the second batch and 0 the 10
  // of the first. Counting afresh in each batch would lose position 3 and write row 0 twice.
  auto saved = save("batches", true, std::vector<std::uint64_t>{3, 0}, true, twice);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(*saved), "n\n10\n11\n");
}

}  // namespace
