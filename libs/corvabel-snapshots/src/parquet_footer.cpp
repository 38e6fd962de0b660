#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "corvabel/snapshots/artifact.hpp"

// The footer of a Parquet file is its FileMetaData in Thrift's compact
// protocol, followed by its length (4 bytes, little-endian) and "PAR1". Only
// the file-level key-value list is wanted here; everything before it is
// skipped by its encoding alone, so no part of the format beyond the compact
// protocol is needed.

namespace corvabel::snapshots {

// Named, not anonymous: this file is compiled together with others.
namespace parquet_footer_detail {

// Thrift compact protocol type codes.
enum : std::uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
  kUuid = 13,
};

// FileMetaData's field 2: list<SchemaElement>; field 5: list<KeyValue>;
// KeyValue: 1 key, 2 value.
constexpr std::int16_t kSchema = 2;
constexpr std::int16_t kKeyValueMetadata = 5;
// Deeper nesting than any Parquet footer has is a damaged file.
constexpr int kDeepest = 64;
// A footer larger than this is no snapshot's (its columns are few).
constexpr std::uint32_t kLargestFooter = 256U << 20;

class Compact {
 public:
  explicit Compact(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::size_t position() const noexcept { return at_; }

  std::uint8_t byte() {
    if (at_ >= bytes_.size()) {
      fail();
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !failed_; shift += 7) {
      const std::uint8_t b = byte();
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    fail();
    return 0;
  }
  std::int64_t zigzag() {
    const std::uint64_t v = varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::string_view binary() {
    const std::uint64_t size = varint();
    if (failed_ || size > bytes_.size() - at_) {
      fail();
      return {};
    }
    const std::string_view out = bytes_.substr(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return out;
  }
  void advance(std::size_t n) {
    if (n > bytes_.size() - at_) return fail();
    at_ += n;
  }
  // A list or set header: its element type and size.
  std::pair<std::uint8_t, std::uint64_t> list_header() {
    const std::uint8_t head = byte();
    std::uint64_t size = head >> 4;
    if (size == 15) size = varint();
    // Each element takes at least a byte.
    if (size > bytes_.size() - at_) fail();
    return {static_cast<std::uint8_t>(head & 0x0F), size};
  }
  // The next field of a struct: its id and type, or kStop at its end.
  std::pair<std::int16_t, std::uint8_t> field(std::int16_t& last) {
    const std::uint8_t head = byte();
    const std::uint8_t type = head & 0x0F;
    if (type == kStop || failed_) return {0, kStop};
    const std::uint8_t delta = head >> 4;
    last = delta != 0 ? static_cast<std::int16_t>(last + delta) : static_cast<std::int16_t>(zigzag());
    return {last, type};
  }

  void skip(std::uint8_t type, int depth) {
    if (depth > kDeepest) return fail();
    switch (type) {
      case kTrue:
      case kFalse:
        return;  // in a struct the type carries the value; in a list see skip_element
      case kByte:
        return advance(1);
      case kI16:
      case kI32:
      case kI64:
        varint();
        return;
      case kDouble:
        return advance(8);
      case kBinary:
        binary();
        return;
      case kUuid:
        return advance(16);
      case kList:
      case kSet: {
        const auto [element, size] = list_header();
        for (std::uint64_t i = 0; i < size && !failed_; ++i) skip_element(element, depth + 1);
        return;
      }
      case kMap: {
        const std::uint64_t size = varint();
        if (size == 0) return;
        if (size > bytes_.size() - at_) return fail();
        const std::uint8_t types = byte();
        for (std::uint64_t i = 0; i < size && !failed_; ++i) {
          skip_element(types >> 4, depth + 1);
          skip_element(types & 0x0F, depth + 1);
        }
        return;
      }
      case kStruct: {
        std::int16_t last = 0;
        for (;;) {
          const auto [id, field_type] = field(last);
          if (field_type == kStop) return;
          skip(field_type, depth + 1);
          if (failed_) return;
        }
      }
      default:
        return fail();
    }
  }

 private:
  // Inside a list, set or map a boolean is a byte of its own.
  void skip_element(std::uint8_t type, int depth) {
    if (type == kTrue || type == kFalse) return advance(1);
    skip(type, depth);
  }
  void fail() { failed_ = true; }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

bool read_at(int fd, char* into, std::size_t size, off_t offset, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::error_code(errno, std::generic_category()).message() : "the file ends before its footer";
      return false;
    }
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// The footer of the Parquet file open at `fd`, from one read of the file's
// end where it fits (a snapshot's footer most often does), with the magic
// at the file's start checked too when `whole` is set.
std::expected<std::string, std::string> read_footer(int fd, off_t file_size, bool whole) {
  constexpr off_t kFirstRead = 64 * 1024;
  const auto damaged = [](std::string_view why) {
    return std::unexpected("Parquet footer does not read: " + std::string(why));
  };
  if (file_size < 12) return damaged("the file is too short");
  const off_t first = std::min(file_size, kFirstRead);
  std::string end(static_cast<std::size_t>(first), '\0');
  std::string error;
  if (!read_at(fd, end.data(), end.size(), file_size - first, error)) return damaged(error);
  if (std::string_view(end).substr(end.size() - 4) != "PAR1") return damaged("no Parquet magic at its end");
  if (whole) {
    char head[4] = {};
    if (first == file_size) {
      std::memcpy(head, end.data(), 4);
    } else if (!read_at(fd, head, 4, 0, error)) {
      return damaged(error);
    }
    if (std::string_view(head, 4) != "PAR1") return damaged("no Parquet magic at its start");
  }
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i)
    length = (length << 8) | static_cast<unsigned char>(end[end.size() - 8 + static_cast<std::size_t>(i)]);
  if (length == 0 || length > kLargestFooter || static_cast<off_t>(length) > file_size - 12) {
    return damaged("its length does not fit the file");
  }
  if (static_cast<off_t>(length) + 8 <= first) return end.substr(end.size() - 8 - length, length);
  std::string footer(length, '\0');
  if (!read_at(fd, footer.data(), length, file_size - 8 - static_cast<off_t>(length), error)) return damaged(error);
  return footer;
}

// The value under `key` in the key-value list of `footer`, a FileMetaData,
// and into `schema` (when given) the bytes that encode its schema.
std::expected<std::optional<std::string>, std::string> value_in_footer(std::string_view footer, std::string_view key,
                                                                       std::string* schema = nullptr) {
  const auto damaged = [](std::string_view why) {
    return std::unexpected("Parquet footer does not read: " + std::string(why));
  };
  Compact in(footer);
  std::int16_t last = 0;
  for (;;) {
    const auto [id, type] = in.field(last);
    if (in.failed()) return damaged("its metadata is cut short");
    if (type == kStop) return std::optional<std::string>();
    if (id != kKeyValueMetadata || type != kList) {
      const std::size_t from = in.position();
      in.skip(type, 0);
      if (id == kSchema && schema != nullptr && !in.failed()) *schema = footer.substr(from, in.position() - from);
      continue;
    }
    const auto [element, size] = in.list_header();
    if (element != kStruct) return damaged("its key-value list holds no pairs");
    for (std::uint64_t i = 0; i < size && !in.failed(); ++i) {
      std::optional<std::string_view> found_key;
      std::optional<std::string_view> value;
      std::int16_t last_in_pair = 0;
      for (;;) {
        const auto [pair_id, pair_type] = in.field(last_in_pair);
        if (pair_type == kStop) break;
        if ((pair_id == 1 || pair_id == 2) && pair_type == kBinary) {
          (pair_id == 1 ? found_key : value) = in.binary();
        } else {
          in.skip(pair_type, 1);
        }
        if (in.failed()) break;
      }
      if (!in.failed() && found_key == key) return std::optional<std::string>(value.value_or(""));
    }
    if (in.failed()) return damaged("its metadata is cut short");
    return std::optional<std::string>();
  }
}

std::expected<std::optional<std::vector<SnapshotColumn>>, std::string> columns_in_footer(std::string_view footer,
                                                                                       std::string* schema = nullptr) {
  auto value = value_in_footer(footer, kColumnsMetadataKey, schema);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::vector<SnapshotColumn>>();
  // A list that does not read names nothing, as for a file that has none.
  auto columns = parse_schema_json(**value);
  if (!columns) return std::optional<std::vector<SnapshotColumn>>();
  return std::optional<std::vector<SnapshotColumn>>(std::move(*columns));
}

}  // namespace parquet_footer_detail

using namespace parquet_footer_detail;

std::expected<std::optional<std::string>, std::string> parquet_metadata_value(int fd, off_t file_size,
                                                                              std::string_view key) {
  auto footer = read_footer(fd, file_size, false);
  if (!footer) return std::unexpected(std::move(footer.error()));
  return value_in_footer(*footer, key);
}

std::expected<std::optional<std::vector<SnapshotColumn>>, std::string> file_snapshot_columns(int fd, off_t file_size) {
  auto footer = read_footer(fd, file_size, false);
  if (!footer) return std::unexpected(std::move(footer.error()));
  return columns_in_footer(*footer);
}

std::optional<FinishedFile> finished_file(int fd, off_t file_size) {
  auto footer = read_footer(fd, file_size, true);
  if (!footer) return std::nullopt;
  FinishedFile file;
  auto columns = columns_in_footer(*footer, &file.schema);
  if (!columns) return std::nullopt;
  file.columns = std::move(*columns);
  return file;
}

}  // namespace corvabel::snapshots
