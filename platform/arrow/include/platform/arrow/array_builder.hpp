#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/arrow/array.hpp"
#include "platform/arrow/data_type.hpp"

namespace platform::arrow {

// Appends values of one type and finishes them into an Array, after which it
// is empty and ready for the next array. Appending a value of the wrong kind
// for the type is a programming error (asserted).
class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataType type, std::size_t capacity = 1024, std::size_t byte_capacity = 1024);

  [[nodiscard]] DataType type() const noexcept { return type_; }
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }

  void append_null();
  void append_int(std::int64_t value);  // Int16/Int32/Int64 (truncated to the width)
  void append_float(double value);      // Float32/Float64
  void append_bool(bool value);
  void append_bytes(std::string_view value);  // Binary/Utf8

  [[nodiscard]] Array finish();

 private:
  void append_validity(bool valid);

  DataType type_;
  std::size_t capacity_;
  std::size_t byte_capacity_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  std::shared_ptr<ArrayData> data_;
};

}  // namespace platform::arrow
