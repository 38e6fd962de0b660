/*
 * Provides a read-only window, an offset and a length, over column data that several arrays may
 * share. Slicing makes a new window on the same data and copies no values. Accessors add the
 * window's offset to the row before they touch a buffer. Types are checked only by assert and row
 * numbers not at all, so callers must pass a row inside the window and pick the accessor that fits
 * the type.
 */
#include "platform/arrow/array.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "bits.hpp"

namespace platform::arrow {

namespace {

// One instance, built on first use, serves all default-constructed arrays, so data_ is set even
// for them.
std::shared_ptr<const ArrayData> empty_data() {
  static const auto data = std::make_shared<const ArrayData>(ArrayData{TypeId::Utf8, 0, {}, {}, {0}, {}});
  return data;
}

std::int64_t count_nulls(const ArrayData& data, std::int64_t offset, std::int64_t length) noexcept {
  // An empty bitmap means that no row is null. Otherwise the scan visits each row, so constructing
  // or slicing such an array takes time proportional to its length.
  if (data.validity.empty()) return 0;
  std::int64_t valid = 0;
  for (std::int64_t i = 0; i < length; ++i) valid += detail::get_bit(data.validity.data(), offset + i);
  return length - valid;
}

template <class T>
T load(const std::vector<std::uint8_t>& values, std::int64_t row) noexcept {
  T v;
  std::memcpy(&v, values.data() + static_cast<std::size_t>(row) * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

Array::Array() : data_(empty_data()) {}

// data is copied rather than moved, because the same call also reads data->length and the order of
// evaluating arguments is not fixed.
Array::Array(std::shared_ptr<const ArrayData> data) : Array(data, 0, data->length) {}

Array::Array(std::shared_ptr<const ArrayData> data, std::int64_t offset, std::int64_t length)
    : data_(std::move(data)), offset_(offset), length_(length) {
  // Use data_ from here on: the parameter was moved from in the initialiser list.
  assert(offset >= 0 && length >= 0 && offset + length <= data_->length);
  null_count_ = count_nulls(*data_, offset_, length_);
}

bool Array::is_null(std::int64_t i) const noexcept {
  return !data_->validity.empty() && !detail::get_bit(data_->validity.data(), offset_ + i);
}

std::int64_t Array::int_value(std::int64_t i) const noexcept {
  const auto row = offset_ + i;
  switch (data_->type.id()) {
    case TypeId::Int16:
      return load<std::int16_t>(data_->values, row);
    case TypeId::Int32:
      return load<std::int32_t>(data_->values, row);
    case TypeId::Int64:
      return load<std::int64_t>(data_->values, row);
    default:
      // Only integer types may be read here; with asserts compiled out, others yield 0.
      assert(false);
      return 0;
  }
}

double Array::float_value(std::int64_t i) const noexcept {
  const auto row = offset_ + i;
  if (data_->type.id() == TypeId::Float32) return load<float>(data_->values, row);
  assert(data_->type.id() == TypeId::Float64);
  return load<double>(data_->values, row);
}

bool Array::bool_value(std::int64_t i) const noexcept {
  assert(data_->type.id() == TypeId::Boolean);
  return detail::get_bit(data_->values.data(), offset_ + i);
}

// Returns a view into the shared bytes, which stays valid only while some owner keeps the data
// alive.
std::string_view Array::bytes_value(std::int64_t i) const noexcept {
  assert(data_->type.is_variable_width());
  const auto row = static_cast<std::size_t>(offset_ + i);
  const auto begin = data_->offsets[row];
  const auto end = data_->offsets[row + 1];
  return {reinterpret_cast<const char*>(data_->bytes.data()) + begin, static_cast<std::size_t>(end - begin)};
}

Array Array::slice(std::int64_t offset, std::int64_t length) const {
  // The offset is clamped first because the room left for the length depends on it. On 10 rows,
  // slice(8, 5) gives rows 8 and 9, and slice(12, 5) gives an empty array.
  offset = std::clamp<std::int64_t>(offset, 0, length_);
  length = std::clamp<std::int64_t>(length, 0, length_ - offset);
  return Array(data_, offset_ + offset, length);
}

// Counts the bytes that belong to this window, not the size of the shared buffers behind it, so a
// small slice of a large array reports a small size.
std::size_t Array::memory_size() const noexcept {
  const auto rows = static_cast<std::size_t>(length_);
  std::size_t size = data_->validity.empty() ? 0 : static_cast<std::size_t>(detail::bytes_for_bits(length_));
  const auto type = data_->type;
  if (type.id() == TypeId::Boolean) {
    size += static_cast<std::size_t>(detail::bytes_for_bits(length_));
  } else if (type.is_variable_width()) {
    size += rows * sizeof(std::int32_t);
    if (rows > 0) {
      const auto first = static_cast<std::size_t>(offset_);
      // Offsets are absolute positions in the bytes, so the difference between the window's two
      // outer ones is its payload.
      size += static_cast<std::size_t>(data_->offsets[first + rows] - data_->offsets[first]);
    }
  } else {
    size += rows * static_cast<std::size_t>(type.fixed_width());
  }
  return size;
}

// Compares logical content, so windows at different offsets can be equal. Null slots are skipped,
// whatever bytes lie under them. Fixed-width values are compared bit by bit: 0.0 differs from
// -0.0, while NaNs with the same bits match.
bool Array::equals(const Array& other) const noexcept {
  if (type() != other.type() || length_ != other.length_ || null_count_ != other.null_count_) return false;
  const auto width = type().fixed_width();
  for (std::int64_t i = 0; i < length_; ++i) {
    if (is_null(i) != other.is_null(i)) return false;
    if (is_null(i)) continue;
    if (type().id() == TypeId::Boolean) {
      if (bool_value(i) != other.bool_value(i)) return false;
    } else if (type().is_variable_width()) {
      if (bytes_value(i) != other.bytes_value(i)) return false;
    } else if (std::memcmp(data_->values.data() + static_cast<std::size_t>((offset_ + i) * width),
                           other.data_->values.data() + static_cast<std::size_t>((other.offset_ + i) * width),
                           static_cast<std::size_t>(width)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::arrow
