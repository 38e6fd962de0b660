#pragma once

// Arrays of any Arrow type as another writer laid them out: nested types,
// dictionaries, decimals, temporal types, unions, views and run-end encoded
// arrays, read from IPC messages without copying their buffers. The flat
// `Array` stays the type the result store builds; this one is for reading
// streams whose layout is not ours to choose.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/schema.hpp"

namespace platform::arrow {

enum class AnyKind : std::uint8_t {
  Null,
  Boolean,
  Int,
  Float,
  Decimal,
  Date,
  Time,
  Timestamp,
  Duration,
  Interval,
  Binary,
  Utf8,
  LargeBinary,
  LargeUtf8,
  FixedSizeBinary,
  BinaryView,
  Utf8View,
  List,
  LargeList,
  FixedSizeList,
  ListView,
  LargeListView,
  Map,
  Struct,
  SparseUnion,
  DenseUnion,
  RunEndEncoded,
};

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : std::uint8_t { YearMonth, DayTime, MonthDayNano };

struct AnyField;

struct AnyType {
  AnyKind kind = AnyKind::Null;
  // Int 8/16/32/64; Float 16/32/64; Decimal 32/64/128/256; Date 32 (days) or
  // 64 (milliseconds); Time 32/64.
  int bit_width = 0;
  bool is_signed = false;   // Int
  TimeUnit unit = TimeUnit::Second;  // Time, Timestamp, Duration
  IntervalUnit interval = IntervalUnit::YearMonth;
  std::int32_t precision = 0;  // Decimal
  std::int32_t scale = 0;      // Decimal
  std::string timezone;        // Timestamp; empty when none
  std::int32_t fixed_size = 0;  // FixedSizeBinary bytes, FixedSizeList elements
  std::vector<std::int32_t> type_ids;  // unions: the type id of each child
  std::vector<AnyField> children;
};

// The integer keys of a dictionary-encoded field; its `type` is the type of
// the dictionary's values.
struct DictionaryEncoding {
  std::int64_t id = 0;
  int index_bit_width = 32;
  bool index_signed = true;
  bool ordered = false;
};

struct AnyField {
  std::string name;
  bool nullable = true;
  AnyType type;
  std::optional<DictionaryEncoding> dictionary;
  Metadata metadata;
};

struct AnySchema {
  std::vector<AnyField> fields;
  Metadata metadata;
};

// One column (or child) of a batch: its field, its row count and its
// buffers, which point into the message body the array keeps alive. Every
// offset, size and child length was checked when the array was read, so the
// accessors never read outside a buffer; a dictionary key past the end of its
// dictionary reads as null.
class AnyArray {
 public:
  [[nodiscard]] const AnyField& field() const noexcept { return *field_; }
  [[nodiscard]] const AnyType& type() const noexcept { return field_->type; }
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] std::int64_t null_count() const noexcept { return null_count_; }
  [[nodiscard]] bool is_dictionary() const noexcept { return dictionary_ != nullptr; }

  // Null by the validity bitmap; a Null array is all null; unions and
  // run-end encoded arrays answer for their child's value.
  [[nodiscard]] bool is_null(std::int64_t row) const noexcept;

  // Int, Date, Time, Timestamp, Duration and dictionary keys: the value as a
  // signed 64-bit number (an unsigned 64-bit value above 2^63-1 wraps; use
  // uint_value for those).
  [[nodiscard]] std::int64_t int_value(std::int64_t row) const noexcept;
  [[nodiscard]] std::uint64_t uint_value(std::int64_t row) const noexcept;
  [[nodiscard]] double float_value(std::int64_t row) const noexcept;  // Float of any width
  [[nodiscard]] bool bool_value(std::int64_t row) const noexcept;
  // Binary, Utf8 (regular, large, view) and FixedSizeBinary.
  [[nodiscard]] std::string_view bytes_value(std::int64_t row) const noexcept;
  // The little-endian bytes of a fixed-width value (Decimal, Interval).
  [[nodiscard]] std::span<const std::uint8_t> fixed_bytes(std::int64_t row) const noexcept;
  // Lists, maps and list views: the row's elements as [begin, end) of the child.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> list_range(std::int64_t row) const noexcept;
  [[nodiscard]] const AnyArray& child(std::size_t i) const noexcept { return children_[i]; }
  [[nodiscard]] std::size_t num_children() const noexcept { return children_.size(); }
  // Unions: which child holds the row's value, and at which row of it; none
  // for a type id the union does not declare.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::int64_t>> union_value(std::int64_t row) const noexcept;
  // Run-end encoded: the row of the values child that holds the row's value.
  [[nodiscard]] std::int64_t run_index(std::int64_t row) const noexcept;
  // Dictionary-encoded: the values, and the row of them the key points at
  // (none for a null row, a negative key or a key past the end).
  [[nodiscard]] const AnyArray& dictionary() const noexcept { return *dictionary_; }
  [[nodiscard]] std::optional<std::int64_t> dictionary_index(std::int64_t row) const noexcept;

 private:
  friend struct AnyArrayLoader;
  const AnyField* field_ = nullptr;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  const std::uint8_t* validity_ = nullptr;  // nullptr: every row valid
  // The buffers after the validity bitmap, in the order the layout lists them.
  std::vector<std::span<const std::uint8_t>> buffers_;
  std::vector<AnyArray> children_;
  std::shared_ptr<const AnyArray> dictionary_;
  std::shared_ptr<const void> keep_alive_;  // the message body and the schema
};

// The columns of one record batch.
struct AnyBatch {
  std::shared_ptr<const AnySchema> schema;
  std::int64_t num_rows = 0;
  std::vector<AnyArray> columns;
};

}  // namespace platform::arrow
