/*
 * Builds a column row by row and hands it over as an immutable Array. Each append calls
 * append_validity, which creates the buffers when needed and counts the row, and also writes the
 * row's value slot; both must happen or the rows shift against each other. finish gives the
 * buffers away and leaves the builder ready for another column of the same type.
 */
#include "platform/arrow/array_builder.hpp"

#include <cassert>
#include <cstring>

#include "bits.hpp"

namespace platform::arrow {

ArrayBuilder::ArrayBuilder(DataType type, std::size_t capacity, std::size_t byte_capacity)
    : type_(type), capacity_(capacity), byte_capacity_(byte_capacity) {}

// Buffers are created at the first append, so a missing data_ tells finish that there are no rows.
void ArrayBuilder::append_validity(bool valid) {
  if (!data_) {
    data_ = std::make_shared<ArrayData>();
    data_->type = type_;
    if (type_.is_variable_width()) {
      data_->offsets.reserve(capacity_ + 1);
      // The leading 0 is the start of row 0. Appending "ab", a null and "c" gives offsets 0, 2, 2,
      // 3.
      data_->offsets.push_back(0);
      data_->bytes.reserve(byte_capacity_);
    } else if (type_.id() != TypeId::Boolean) {
      data_->values.reserve(capacity_ * static_cast<std::size_t>(type_.fixed_width()));
    }
  }
  if (!valid) {
    if (data_->validity.empty()) {
      // The bitmap is only materialised at the first null: all earlier rows are valid.
      for (std::int64_t i = 0; i < length_; ++i) detail::set_bit(data_->validity, i, true);
    }
    ++null_count_;
  }
  // Once a bitmap exists, valid rows need their bit too, since readers then consult it for every
  // row. Three valid rows and a null give the byte 0x07.
  if (!data_->validity.empty() || !valid) detail::set_bit(data_->validity, length_, valid);
  ++length_;
}

// A null still takes up a value slot, so that later rows stay at their positions.
void ArrayBuilder::append_null() {
  append_validity(false);
  if (type_.is_variable_width()) {
    data_->offsets.push_back(data_->offsets.back());
  } else if (type_.id() == TypeId::Boolean) {
    // append_validity has already counted this row, hence the - 1.
    detail::set_bit(data_->values, length_ - 1, false);
  } else {
    data_->values.resize(data_->values.size() + static_cast<std::size_t>(type_.fixed_width()), 0);
  }
}

void ArrayBuilder::append_int(std::int64_t value) {
  append_validity(true);
  auto put = [&](auto v) {
    const auto at = data_->values.size();
    data_->values.resize(at + sizeof(v));
    std::memcpy(data_->values.data() + at, &v, sizeof(v));
  };
  switch (type_.id()) {
    case TypeId::Int16:
      // Only the low 16 bits are kept, so 70000 is stored as 4464; the caller has to check the
      // range.
      put(static_cast<std::int16_t>(value));
      break;
    case TypeId::Int32:
      put(static_cast<std::int32_t>(value));
      break;
    case TypeId::Int64:
      put(value);
      break;
    default:
      assert(false);
  }
}

void ArrayBuilder::append_float(double value) {
  append_validity(true);
  auto put = [&](auto v) {
    const auto at = data_->values.size();
    data_->values.resize(at + sizeof(v));
    std::memcpy(data_->values.data() + at, &v, sizeof(v));
  };
  if (type_.id() == TypeId::Float32) {
    put(static_cast<float>(value));
  } else {
    assert(type_.id() == TypeId::Float64);
    put(value);
  }
}

void ArrayBuilder::append_bool(bool value) {
  assert(type_.id() == TypeId::Boolean);
  append_validity(true);
  detail::set_bit(data_->values, length_ - 1, value);
}

void ArrayBuilder::append_bytes(std::string_view value) {
  assert(type_.is_variable_width());
  append_validity(true);
  data_->bytes.insert(data_->bytes.end(), value.begin(), value.end());
  // The offset marks the end of this value, so it must be taken after the bytes are inserted.
  data_->offsets.push_back(static_cast<std::int32_t>(data_->bytes.size()));
}

Array ArrayBuilder::finish() {
  if (!data_) {
    auto empty = std::make_shared<ArrayData>();
    empty->type = type_;
    // Even without rows, variable-width data keeps its one starting offset.
    if (type_.is_variable_width()) empty->offsets.push_back(0);
    return Array(std::move(empty));
  }
  data_->length = length_;
  // From here the data is reachable only as const, so arrays can share it.
  std::shared_ptr<const ArrayData> done = std::move(data_);
  data_.reset();
  length_ = 0;
  null_count_ = 0;
  return Array(std::move(done));
}

}  // namespace platform::arrow
