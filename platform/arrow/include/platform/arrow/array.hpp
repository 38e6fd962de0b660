#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/data_type.hpp"

namespace platform::arrow {

// The buffers of one array, laid out as the Arrow columnar format lays them
// out, always starting at row 0. Shared read-only between an array and its slices.
struct ArrayData {
  DataType type = TypeId::Utf8;
  std::int64_t length = 0;
  // Bit i set = row i valid; empty when no row is null.
  std::vector<std::uint8_t> validity;
  // Fixed-width values (little-endian), or the value bits of a Boolean array.
  std::vector<std::uint8_t> values;
  // Binary/Utf8: length + 1 offsets into `bytes`.
  std::vector<std::int32_t> offsets;
  std::vector<std::uint8_t> bytes;
};

// An immutable column: a window [offset, offset + length) over shared ArrayData.
// Slicing is O(1) apart from counting the slice's nulls.
class Array {
 public:
  Array();
  Array(std::shared_ptr<const ArrayData> data, std::int64_t offset, std::int64_t length);
  // The whole of `data`.
  explicit Array(std::shared_ptr<const ArrayData> data);

  [[nodiscard]] DataType type() const noexcept { return data_->type; }
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::int64_t null_count() const noexcept { return null_count_; }
  [[nodiscard]] const ArrayData& data() const noexcept { return *data_; }

  [[nodiscard]] bool is_null(std::int64_t i) const noexcept;
  [[nodiscard]] bool is_valid(std::int64_t i) const noexcept { return !is_null(i); }
  // Value accessors by row of this array; the type must match (not checked in release builds).
  [[nodiscard]] std::int64_t int_value(std::int64_t i) const noexcept;  // Int16/Int32/Int64
  [[nodiscard]] double float_value(std::int64_t i) const noexcept;      // Float32/Float64
  [[nodiscard]] bool bool_value(std::int64_t i) const noexcept;
  [[nodiscard]] std::string_view bytes_value(std::int64_t i) const noexcept;  // Binary/Utf8

  // Rows [offset, offset + length) of this array; clamped to its end.
  [[nodiscard]] Array slice(std::int64_t offset, std::int64_t length) const;

  // Bytes this array's rows occupy in its buffers: rows × value width (4 per
  // offset for Binary/Utf8, plus the value bytes between the first and last
  // offset), bits rounded up to bytes for Boolean, plus the validity bits when
  // the data has a validity bitmap.
  [[nodiscard]] std::size_t memory_size() const noexcept;

  // Same type, length, nulls and values (floats compared bit for bit).
  [[nodiscard]] bool equals(const Array& other) const noexcept;

 private:
  std::shared_ptr<const ArrayData> data_;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

}  // namespace platform::arrow
