/*
 * Reads single rows out of Arrow arrays of many layouts, straight from their raw buffers. The
 * accessors pick the layout from type(), or from the field's dictionary when there is one, and
 * decode just the row asked for. is_null looks through unions and run-end encoding: union_value or
 * run_index finds the child row, and the child answers for itself. The value accessors test
 * neither the row's bounds nor its validity, so callers settle both before reading.
 */
#include "platform/arrow/any_array.hpp"

#include <cmath>
#include <cstring>

#include "bits.hpp"

namespace platform::arrow {

namespace {

// Copying through memcpy allows p to be unaligned for T. The bytes are taken in host order, so the
// host must be little-endian.
template <class T>
T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// IEEE 754 half precision to double.
double half_to_double(std::uint16_t h) noexcept {
  const int sign = (h >> 15) & 1;
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double value;
  if (exponent == 0) {
    // Exponent 0 has no implicit leading bit, so the value is mantissa * 2^-24: 0x0001 gives 2^-24
    // and 0x0000 gives zero.
    value = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? __builtin_inf() : __builtin_nan("");
  } else {
    // 0x400 restores the implicit leading bit, and 25 is the exponent bias of 15 plus the 10
    // mantissa bits. 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    value = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  }
  // Negating at the end keeps the sign of zero: 0x8000 becomes -0.0.
  return sign ? -value : value;
}

}  // namespace

bool AnyArray::is_null(std::int64_t row) const noexcept {
  // With a dictionary the rows are keys, so their own bitmap decides before the type is looked at.
  // A null entry inside the dictionary is not seen here.
  if (dictionary_) return validity_ != nullptr && !detail::get_bit(validity_, row);
  switch (type().kind) {
    case AnyKind::Null:
      return true;
    case AnyKind::SparseUnion:
    case AnyKind::DenseUnion: {
      // Unions are resolved through the child instead of validity_; a row for which union_value
      // finds no child counts as null.
      const auto at = union_value(row);
      return !at || children_[at->first].is_null(at->second);
    }
    case AnyKind::RunEndEncoded:
      // Child 0 holds the run ends and child 1 the values, so a run's validity is that of its one
      // value.
      return children_[1].is_null(run_index(row));
    default:
      break;
  }
  return validity_ != nullptr && !detail::get_bit(validity_, row);
}

// Width and signedness come from the key type when there is a dictionary, which lets
// dictionary_index use this same reader. Kinds other than Int are read as signed.
std::int64_t AnyArray::int_value(std::int64_t row) const noexcept {
  const auto* p = buffers_[0].data();
  const int width = dictionary_ ? field_->dictionary->index_bit_width : type().bit_width;
  const bool is_signed = dictionary_ ? field_->dictionary->index_signed
                                     : (type().kind != AnyKind::Int || type().is_signed);
  const auto i = static_cast<std::size_t>(row);
  switch (width) {
    case 8:
      return is_signed ? load_le<std::int8_t>(p + i) : load_le<std::uint8_t>(p + i);
    case 16:
      return is_signed ? load_le<std::int16_t>(p + i * 2) : load_le<std::uint16_t>(p + i * 2);
    case 32:
      // Without the casts both branches would convert to uint32, and -1 would come out as
      // 4294967295.
      return is_signed ? static_cast<std::int64_t>(load_le<std::int32_t>(p + i * 4))
                       : static_cast<std::int64_t>(load_le<std::uint32_t>(p + i * 4));
    default:
      // Unsigned 64-bit values of 2^63 or more turn negative here; uint_value gets the original
      // bits back.
      return load_le<std::int64_t>(p + i * 8);
  }
}

std::uint64_t AnyArray::uint_value(std::int64_t row) const noexcept {
  if (type().bit_width == 64 && !dictionary_) return load_le<std::uint64_t>(buffers_[0].data() + row * 8);
  return static_cast<std::uint64_t>(int_value(row));
}

double AnyArray::float_value(std::int64_t row) const noexcept {
  const auto* p = buffers_[0].data();
  const auto i = static_cast<std::size_t>(row);
  switch (type().bit_width) {
    case 16:
      return half_to_double(load_le<std::uint16_t>(p + i * 2));
    case 32:
      return static_cast<double>(load_le<float>(p + i * 4));
    default:
      return load_le<double>(p + i * 8);
  }
}

bool AnyArray::bool_value(std::int64_t row) const noexcept { return detail::get_bit(buffers_[0].data(), row); }

// The result points into the array's buffers and is not a copy, so it must not outlive them. Kinds
// without byte values give an empty view.
std::string_view AnyArray::bytes_value(std::int64_t row) const noexcept {
  const auto i = static_cast<std::size_t>(row);
  const auto text = [](std::span<const std::uint8_t> data, std::size_t begin, std::size_t end) {
    return std::string_view(reinterpret_cast<const char*>(data.data()) + begin, end - begin);
  };
  switch (type().kind) {
    case AnyKind::Binary:
    case AnyKind::Utf8:
      // Row i runs from offset i to offset i + 1, so the offsets buffer needs one entry more than
      // there are rows.
      return text(buffers_[1], static_cast<std::size_t>(load_le<std::int32_t>(buffers_[0].data() + i * 4)),
                  static_cast<std::size_t>(load_le<std::int32_t>(buffers_[0].data() + i * 4 + 4)));
    case AnyKind::LargeBinary:
    case AnyKind::LargeUtf8:
      return text(buffers_[1], static_cast<std::size_t>(load_le<std::int64_t>(buffers_[0].data() + i * 8)),
                  static_cast<std::size_t>(load_le<std::int64_t>(buffers_[0].data() + i * 8 + 8)));
    case AnyKind::FixedSizeBinary: {
      const auto width = static_cast<std::size_t>(type().fixed_size);
      return text(buffers_[0], i * width, (i + 1) * width);
    }
    case AnyKind::BinaryView:
    case AnyKind::Utf8View: {
      // 16-byte views: length, then the bytes inline (up to 12) or a prefix,
      // the data buffer's index and the offset in it.
      const auto* view = buffers_[0].data() + i * 16;
      const auto size = static_cast<std::size_t>(load_le<std::int32_t>(view));
      // Short values sit directly behind the 4-byte length, so no data buffer is touched.
      if (size <= 12) return std::string_view(reinterpret_cast<const char*>(view + 4), size);
      const auto index = static_cast<std::size_t>(load_le<std::int32_t>(view + 8));
      const auto offset = static_cast<std::size_t>(load_le<std::int32_t>(view + 12));
      // Slot 0 holds the views, so data buffer 0 is buffers_[1]. With size 20, index 0 and offset
      // 100 the value is bytes 100 to 119 of buffers_[1].
      return text(buffers_[1 + index], offset, offset + size);
    }
    default:
      return {};
  }
}

// Works out the width of one value in bytes and cuts out that row's slot: a 128-bit decimal has
// width 16, so row 3 is bytes 48 to 63.
std::span<const std::uint8_t> AnyArray::fixed_bytes(std::int64_t row) const noexcept {
  std::size_t width = 0;
  switch (type().kind) {
    case AnyKind::Decimal:
      width = static_cast<std::size_t>(type().bit_width / 8);
      break;
    case AnyKind::Interval:
      width = type().interval == IntervalUnit::YearMonth ? 4 : type().interval == IntervalUnit::DayTime ? 8 : 16;
      break;
    case AnyKind::FixedSizeBinary:
      width = static_cast<std::size_t>(type().fixed_size);
      break;
    default:
      width = static_cast<std::size_t>(type().bit_width / 8);
  }
  return buffers_[0].subspan(static_cast<std::size_t>(row) * width, width);
}

// Gives the row's elements as a half-open range [begin, end) of child rows; kinds that are not
// lists get an empty range.
std::pair<std::int64_t, std::int64_t> AnyArray::list_range(std::int64_t row) const noexcept {
  const auto i = static_cast<std::size_t>(row);
  switch (type().kind) {
    case AnyKind::List:
    case AnyKind::Map:
      return {load_le<std::int32_t>(buffers_[0].data() + i * 4), load_le<std::int32_t>(buffers_[0].data() + i * 4 + 4)};
    case AnyKind::LargeList:
      return {load_le<std::int64_t>(buffers_[0].data() + i * 8), load_le<std::int64_t>(buffers_[0].data() + i * 8 + 8)};
    case AnyKind::FixedSizeList:
      return {row * type().fixed_size, (row + 1) * type().fixed_size};
    case AnyKind::ListView: {
      const std::int64_t begin = load_le<std::int32_t>(buffers_[0].data() + i * 4);
      // List views store a start and a size instead of shared boundaries, so rows need not be in
      // order. Start 5 and size 3 give {5, 8}.
      return {begin, begin + load_le<std::int32_t>(buffers_[1].data() + i * 4)};
    }
    case AnyKind::LargeListView: {
      const std::int64_t begin = load_le<std::int64_t>(buffers_[0].data() + i * 8);
      return {begin, begin + load_le<std::int64_t>(buffers_[1].data() + i * 8)};
    }
    default:
      return {0, 0};
  }
}

std::optional<std::pair<std::size_t, std::int64_t>> AnyArray::union_value(std::int64_t row) const noexcept {
  const auto id = static_cast<std::int32_t>(load_le<std::int8_t>(buffers_[0].data() + row));
  const auto& ids = type().type_ids;
  std::size_t child = ids.size();
  if (ids.empty()) {
    if (id >= 0 && static_cast<std::size_t>(id) < children_.size()) child = static_cast<std::size_t>(id);
  } else {
    // Type ids need not match child positions: with ids {5, 7}, id 7 selects child 1. The loop
    // runs to the end, so the last match wins.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == id) child = k;
    }
  }
  if (child >= children_.size()) return std::nullopt;
  // Sparse children are as long as the union, so the row carries over. Dense children are packed,
  // and the second buffer gives the row inside the child.
  if (type().kind == AnyKind::SparseUnion) return std::pair{child, row};
  return std::pair{child, static_cast<std::int64_t>(load_le<std::int32_t>(buffers_[1].data() + row * 4))};
}

std::int64_t AnyArray::run_index(std::int64_t row) const noexcept {
  // The first run whose end lies past the row (run ends ascend strictly).
  const AnyArray& ends = children_[0];
  // Binary search that keeps the answer within [low, high]. With ends 3, 5, 9 and row 3, mid 1 (5
  // > 3) sets high to 1, then mid 0 (3 is not > 3) sets low to 1: run 1. A row past the last end
  // yields the last run.
  std::int64_t low = 0, high = ends.length() - 1;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    if (ends.int_value(mid) > row) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// Requires a dictionary. Gives nothing for a null row or a key outside the dictionary, so a
// returned index can be used on the dictionary without another range check.
std::optional<std::int64_t> AnyArray::dictionary_index(std::int64_t row) const noexcept {
  if (validity_ != nullptr && !detail::get_bit(validity_, row)) return std::nullopt;
  const bool is_signed = field_->dictionary->index_signed;
  // These keys are compared as unsigned before the cast, so 2^63 and above are rejected as too
  // large.
  if (!is_signed && field_->dictionary->index_bit_width == 64) {
    const auto key = uint_value(row);
    if (key >= static_cast<std::uint64_t>(dictionary_->length())) return std::nullopt;
    return static_cast<std::int64_t>(key);
  }
  const auto key = int_value(row);
  if (key < 0 || key >= dictionary_->length()) return std::nullopt;
  return key;
}

}  // namespace platform::arrow
