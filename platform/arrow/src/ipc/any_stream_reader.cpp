/*
 * Decodes an Arrow IPC stream into a schema and record batches whose types are known only at run
 * time. open() turns the first message into an AnySchema; next() then reads on from position_,
 * storing dictionary batches in dictionaries_ until a record batch arrives, which it returns as
 * columns. AnyArrayLoader walks a batch's field nodes and buffers with shared cursors, depth first
 * in schema order, so a step that takes one entry too many or too few shifts everything after it.
 * Arrays refer to the message body and schema without copying and share ownership of both.
 */
#include "platform/arrow/ipc/any_stream_reader.hpp"

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "../bits.hpp"
#include "format.hpp"

namespace platform::arrow {

namespace any_reader_detail {

using ipc::detail::corrupt;
namespace fb = ::platform::arrow::fb;

// Type-union ids of the Arrow metadata.
enum : std::uint8_t {
  // These values are fixed by the format and compared with the raw type byte in read_field_type,
  // so they must not be renumbered.
  kNull = 1,
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kDecimal = 7,
  kDate = 8,
  kTime = 9,
  kTimestamp = 10,
  kInterval = 11,
  kList = 12,
  kStruct = 13,
  kUnion = 14,
  kFixedSizeBinary = 15,
  kFixedSizeList = 16,
  kMap = 17,
  kDuration = 18,
  kLargeBinary = 19,
  kLargeUtf8 = 20,
  kLargeList = 21,
  kRunEndEncoded = 22,
  kBinaryView = 23,
  kUtf8View = 24,
  kListView = 25,
  kLargeListView = 26,
};

// Bounds the mutual recursion of read_field and read_field_type, whose depth is set by the input.
// Top-level fields have depth 0, so a field at depth 64 is still accepted and one at 65 is an
// error.
constexpr int kMaxDepth = 64;

// Absence and damage are kept apart here and in the readers below: an absent vector or string
// yields an empty optional and falls back to a default, while a malformed one clears `ok` and
// fails the read. A repeated key keeps its last value.
std::expected<Metadata, Error> read_custom_metadata(const fb::Table& table, std::uint16_t id) {
  Metadata out;
  bool ok = true;
  auto pairs = table.table_vector(id, ok);
  if (!ok) return std::unexpected(corrupt("broken custom metadata"));
  for (const auto& kv : pairs.value_or(std::vector<fb::Table>{})) {
    auto key = kv.string(0, ok);
    auto value = kv.string(1, ok);
    if (!ok) return std::unexpected(corrupt("broken custom metadata"));
    out[std::string(key.value_or(""))] = std::string(value.value_or(""));
  }
  return out;
}

// Values other than 0, 1 and 2 map to nanoseconds, so an unknown unit is not reported as an error.
TimeUnit time_unit_of(std::int16_t unit) {
  switch (unit) {
    case 0:
      return TimeUnit::Second;
    case 1:
      return TimeUnit::Millisecond;
    case 2:
      return TimeUnit::Microsecond;
    default:
      return TimeUnit::Nanosecond;
  }
}

std::expected<AnyField, Error> read_field(const fb::Table& f, int depth);

// The type of `f` (its type union and children), checked against what each
// layout needs.
std::expected<AnyType, Error> read_field_type(const fb::Table& f, int depth) {
  AnyType out;
  bool ok = true;
  const auto type_type = f.u8(ipc::detail::field_f::type_type);
  const auto t = f.table(ipc::detail::field_f::type, ok);
  if (!type_type || !ok) return std::unexpected(corrupt("broken field type"));
  // An absent type table becomes an empty one, so the lookups below fall back to their defaults.
  // Types without parameters need nothing more.
  const fb::Table type = t.value_or(fb::Table{});
  auto children = f.table_vector(ipc::detail::field_f::children, ok);
  if (!ok) return std::unexpected(corrupt("broken field children"));
  for (const auto& child : children.value_or(std::vector<fb::Table>{})) {
    auto field = read_field(child, depth + 1);
    if (!field) return std::unexpected(field.error());
    out.children.push_back(std::move(*field));
  }
  const auto need_children = [&](std::size_t n, std::string_view what) -> std::expected<void, Error> {
    if (out.children.size() != n) return std::unexpected(corrupt(fmt::format("{} needs {} child fields", what, n)));
    return {};
  };
  const auto no_children = [&]() -> std::expected<void, Error> { return need_children(0, "a flat type"); };
  // Starts as success. Structs and unions leave it that way since they take any number of
  // children; the others store the result of their child count check here, and it is tested once
  // after the switch.
  std::expected<void, Error> shape;
  switch (*type_type) {
    case kNull:
      out.kind = AnyKind::Null;
      shape = no_children();
      break;
    case kInt: {
      out.kind = AnyKind::Int;
      // FlatBuffers writers may omit a field equal to its default, so each fallback in this switch
      // stands for the schema's default. For an integer that is 0 bits, which the width check then
      // rejects.
      out.bit_width = type.i32(0).value_or(0);
      out.is_signed = type.boolean(1).value_or(false);
      if (out.bit_width != 8 && out.bit_width != 16 && out.bit_width != 32 && out.bit_width != 64) {
        return std::unexpected(corrupt(fmt::format("integer of {} bits", out.bit_width)));
      }
      shape = no_children();
      break;
    }
    case kFloatingPoint: {
      out.kind = AnyKind::Float;
      const auto precision = type.i16(0).value_or(0);
      // Precision 0 gives 16 bits, 1 gives 32 and anything else 64.
      out.bit_width = precision == 0 ? 16 : precision == 1 ? 32 : 64;
      shape = no_children();
      break;
    }
    case kBinary:
      out.kind = AnyKind::Binary;
      shape = no_children();
      break;
    case kUtf8:
      out.kind = AnyKind::Utf8;
      shape = no_children();
      break;
    case kLargeBinary:
      out.kind = AnyKind::LargeBinary;
      shape = no_children();
      break;
    case kLargeUtf8:
      out.kind = AnyKind::LargeUtf8;
      shape = no_children();
      break;
    case kBinaryView:
      out.kind = AnyKind::BinaryView;
      shape = no_children();
      break;
    case kUtf8View:
      out.kind = AnyKind::Utf8View;
      shape = no_children();
      break;
    case kBool:
      out.kind = AnyKind::Boolean;
      shape = no_children();
      break;
    case kDecimal:
      out.kind = AnyKind::Decimal;
      out.precision = type.i32(0).value_or(0);
      out.scale = type.i32(1).value_or(0);
      // A missing width means 128 bits, as in metadata written without this field.
      out.bit_width = type.i32(2, 128).value_or(128);
      if (out.bit_width != 32 && out.bit_width != 64 && out.bit_width != 128 && out.bit_width != 256) {
        return std::unexpected(corrupt(fmt::format("decimal of {} bits", out.bit_width)));
      }
      shape = no_children();
      break;
    case kDate:
      out.kind = AnyKind::Date;
      // The date unit decides the storage: unit 0 counts days in 32 bits, while the default, unit
      // 1, counts milliseconds in 64.
      out.bit_width = type.i16(0, 1).value_or(1) == 0 ? 32 : 64;
      shape = no_children();
      break;
    case kTime:
      out.kind = AnyKind::Time;
      out.unit = time_unit_of(type.i16(0, 1).value_or(1));
      out.bit_width = type.i32(1, 32).value_or(32);
      if (out.bit_width != 32 && out.bit_width != 64) {
        return std::unexpected(corrupt(fmt::format("time of {} bits", out.bit_width)));
      }
      shape = no_children();
      break;
    case kTimestamp: {
      out.kind = AnyKind::Timestamp;
      out.bit_width = 64;
      // Timestamps default to unit 0, seconds, whereas time and duration default to 1,
      // milliseconds.
      out.unit = time_unit_of(type.i16(0).value_or(0));
      auto zone = type.string(1, ok);
      if (!ok) return std::unexpected(corrupt("broken timestamp zone"));
      out.timezone = std::string(zone.value_or(""));
      shape = no_children();
      break;
    }
    case kDuration:
      out.kind = AnyKind::Duration;
      out.bit_width = 64;
      out.unit = time_unit_of(type.i16(0, 1).value_or(1));
      shape = no_children();
      break;
    case kInterval: {
      out.kind = AnyKind::Interval;
      const auto unit = type.i16(0).value_or(0);
      out.interval = unit == 0 ? IntervalUnit::YearMonth : unit == 1 ? IntervalUnit::DayTime : IntervalUnit::MonthDayNano;
      shape = no_children();
      break;
    }
    case kFixedSizeBinary:
      out.kind = AnyKind::FixedSizeBinary;
      out.fixed_size = type.i32(0).value_or(0);
      // A width of zero is rejected here, although a fixed-size list below may have size zero.
      if (out.fixed_size <= 0) return std::unexpected(corrupt("fixed-size binary without a width"));
      shape = no_children();
      break;
    case kList:
      out.kind = AnyKind::List;
      shape = need_children(1, "a list");
      break;
    case kLargeList:
      out.kind = AnyKind::LargeList;
      shape = need_children(1, "a list");
      break;
    case kListView:
      out.kind = AnyKind::ListView;
      shape = need_children(1, "a list view");
      break;
    case kLargeListView:
      out.kind = AnyKind::LargeListView;
      shape = need_children(1, "a list view");
      break;
    case kFixedSizeList:
      out.kind = AnyKind::FixedSizeList;
      out.fixed_size = type.i32(0).value_or(0);
      if (out.fixed_size < 0) return std::unexpected(corrupt("fixed-size list of negative size"));
      shape = need_children(1, "a list");
      break;
    case kMap:
      out.kind = AnyKind::Map;
      shape = need_children(1, "a map");
      // `shape` is tested first because children[0] exists only when the count check passed. The
      // single child is the entries struct, and it must hold exactly two fields.
      if (shape && (out.children[0].type.kind != AnyKind::Struct || out.children[0].type.children.size() != 2)) {
        return std::unexpected(corrupt("a map's entries must be a struct of key and value"));
      }
      break;
    case kStruct:
      out.kind = AnyKind::Struct;
      break;
    case kUnion: {
      out.kind = type.i16(0).value_or(0) == 0 ? AnyKind::SparseUnion : AnyKind::DenseUnion;
      std::uint32_t count = 0;
      auto ids = type.struct_vector(1, 4, count, ok);
      if (!ok) return std::unexpected(corrupt("broken union type ids"));
      // The ids are optional. When present there must be one for each child, in child order; when
      // absent, type_ids stays empty.
      if (ids) {
        for (std::uint32_t k = 0; k < count; ++k) {
          std::int32_t id = 0;
          std::memcpy(&id, ids->data() + k * 4, 4);
          out.type_ids.push_back(id);
        }
        if (out.type_ids.size() != out.children.size()) {
          return std::unexpected(corrupt("union type ids differ from its children"));
        }
      }
      break;
    }
    case kRunEndEncoded:
      out.kind = AnyKind::RunEndEncoded;
      shape = need_children(2, "a run-end encoded type");
      if (shape) {
        const auto& ends = out.children[0].type;
        // Integer widths were already limited to 8, 16, 32 and 64 when the child was read, so
        // excluding 8 leaves the three permitted ones. A dictionary-encoded child is refused
        // because its buffer would hold indices instead of run ends.
        if (ends.kind != AnyKind::Int || !ends.is_signed || ends.bit_width == 8 || out.children[0].dictionary) {
          return std::unexpected(corrupt("run ends must be 16, 32 or 64-bit signed integers"));
        }
      }
      break;
    default:
      return std::unexpected(Error{fmt::format("unsupported Arrow data type (type id {})", *type_type)});
  }
  if (!shape) return std::unexpected(shape.error());
  return out;
}

// Reads the parts common to all fields around read_field_type, which calls back here with depth +
// 1 for each child. The depth test comes first so that nothing deeper is read once the limit is
// passed.
std::expected<AnyField, Error> read_field(const fb::Table& f, int depth) {
  if (depth > kMaxDepth) return std::unexpected(corrupt("types nested too deeply"));
  AnyField field;
  bool ok = true;
  auto name = f.string(ipc::detail::field_f::name, ok);
  if (!ok) return std::unexpected(corrupt("broken field"));
  field.name = std::string(name.value_or(""));
  field.nullable = f.boolean(ipc::detail::field_f::nullable).value_or(false);
  auto type = read_field_type(f, depth);
  if (!type) return std::unexpected(type.error());
  field.type = std::move(*type);
  auto encoding = f.table(ipc::detail::field_f::dictionary, ok);
  if (!ok) return std::unexpected(corrupt("broken dictionary encoding"));
  if (encoding) {
    DictionaryEncoding dictionary;
    dictionary.id = encoding->i64(0).value_or(0);
    auto index = encoding->table(1, ok);
    if (!ok) return std::unexpected(corrupt("broken dictionary index type"));
    // Without an index type the width and signedness that DictionaryEncoding starts with are kept;
    // the width check below applies to them too.
    if (index) {
      dictionary.index_bit_width = index->i32(0).value_or(0);
      dictionary.index_signed = index->boolean(1).value_or(false);
    }
    const int w = dictionary.index_bit_width;
    if (w != 8 && w != 16 && w != 32 && w != 64) {
      return std::unexpected(corrupt(fmt::format("dictionary index of {} bits", w)));
    }
    dictionary.ordered = encoding->boolean(2).value_or(false);
    field.dictionary = dictionary;
  }
  auto metadata = read_custom_metadata(f, ipc::detail::field_f::custom_metadata);
  if (!metadata) return std::unexpected(metadata.error());
  field.metadata = std::move(*metadata);
  return field;
}

// Fails on a missing endianness field as well as on a big-endian one. The loader copies integers
// straight from the body with memcpy and has no byte swapping, so such data has to be turned away
// before any batch is read.
std::expected<std::shared_ptr<const AnySchema>, Error> read_any_schema(const fb::Table& table) {
  const auto endianness = table.i16(ipc::detail::schema_f::endianness);
  if (!endianness) return std::unexpected(corrupt("broken schema"));
  if (*endianness != 0) return std::unexpected(Error{"big-endian IPC data is not supported"});
  auto schema = std::make_shared<AnySchema>();
  bool ok = true;
  auto fields = table.table_vector(ipc::detail::schema_f::fields, ok);
  if (!ok) return std::unexpected(corrupt("broken schema fields"));
  for (const auto& f : fields.value_or(std::vector<fb::Table>{})) {
    auto field = read_field(f, 0);
    if (!field) return std::unexpected(field.error());
    schema->fields.push_back(std::move(*field));
  }
  auto metadata = read_custom_metadata(table, ipc::detail::schema_f::custom_metadata);
  if (!metadata) return std::unexpected(metadata.error());
  schema->metadata = std::move(*metadata);
  return std::shared_ptr<const AnySchema>(std::move(schema));
}

// Every dictionary-encoded field of `fields` and their children, by id.
void collect_dictionary_fields(const std::vector<AnyField>& fields, std::map<std::int64_t, const AnyField*>& out) {
  for (const auto& field : fields) {
    if (field.dictionary) out.emplace(field.dictionary->id, &field);
    collect_dictionary_fields(field.type.children, out);
  }
}

}  // namespace any_reader_detail

using any_reader_detail::corrupt;

// Builds arrays from one message's field nodes and buffers, checking every
// size against the body before an accessor can rely on it.
struct AnyArrayLoader {
  // Not owned by this pointer: keep_alive holds the string behind it.
  const std::uint8_t* body = nullptr;
  std::size_t body_size = 0;
  // Raw entries of 16 bytes: a 64-bit row count followed by a 64-bit null count. `buffers` has the
  // same layout with offset and size.
  std::string_view nodes;
  std::uint32_t node_count = 0;
  std::string_view buffers;
  std::uint32_t buffer_count = 0;
  // One entry for each view-typed array, giving the number of data buffers after its views.
  std::vector<std::int64_t> variadic_counts;
  // Shared by all columns of a batch and their children. They move forward as entries are taken,
  // except where load() steps next_buffer back to read buffers out of order.
  std::size_t next_node = 0, next_buffer = 0, next_variadic = 0;
  // Copied into each array that load() builds, so a column or child stays valid after the loader
  // and reader are gone.
  std::shared_ptr<const void> keep_alive;
  const std::map<std::int64_t, std::shared_ptr<const AnyArray>>* dictionaries = nullptr;

  // Guarantees 0 <= nulls <= length, which the later casts of length to unsigned types rely on.
  std::expected<std::pair<std::int64_t, std::int64_t>, Error> take_node() {
    if (next_node >= node_count) return std::unexpected(corrupt("too few field nodes"));
    std::int64_t length = 0, nulls = 0;
    std::memcpy(&length, nodes.data() + next_node * 16, 8);
    std::memcpy(&nulls, nodes.data() + next_node * 16 + 8, 8);
    ++next_node;
    if (length < 0 || nulls < 0 || nulls > length) return std::unexpected(corrupt("broken field node"));
    return std::pair{length, nulls};
  }

  std::expected<std::span<const std::uint8_t>, Error> take_buffer() {
    if (next_buffer >= buffer_count) return std::unexpected(corrupt("too few buffers"));
    std::int64_t offset = 0, size = 0;
    std::memcpy(&offset, buffers.data() + next_buffer * 16, 8);
    std::memcpy(&size, buffers.data() + next_buffer * 16 + 8, 8);
    ++next_buffer;
    // The size is compared with what is left after the offset, which cannot overflow. In a body of
    // 100 bytes, offset 90 with size 20 fails because 20 > 10. The offset test must come first, or
    // the subtraction could wrap.
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) > body_size ||
        static_cast<std::uint64_t>(size) > body_size - static_cast<std::uint64_t>(offset)) {
      return std::unexpected(corrupt("buffer outside the message body"));
    }
    return std::span<const std::uint8_t>(body + offset, static_cast<std::size_t>(size));
  }

  // A buffer holding at least `count` values of `width` bytes.
  std::expected<std::span<const std::uint8_t>, Error> take_values(std::int64_t count, std::int64_t width) {
    auto buffer = take_buffer();
    if (!buffer) return buffer;
    // Dividing the buffer size avoids overflow in count * width: 10 values of 4 bytes against a
    // buffer of 39 fail since 39 / 4 is 9. A longer buffer is fine, as writers pad.
    if (width > 0 && static_cast<std::uint64_t>(count) > buffer->size() / static_cast<std::uint64_t>(width)) {
      return std::unexpected(corrupt("values buffer too short"));
    }
    return buffer;
  }

  // Returns null when there are no nulls, meaning every row is valid. The buffer entry is taken
  // even then, because the format lists it and skipping it would misalign all buffers that follow.
  std::expected<const std::uint8_t*, Error> take_validity(std::int64_t length, std::int64_t nulls) {
    auto buffer = take_buffer();
    if (!buffer) return std::unexpected(buffer.error());
    if (nulls == 0) return nullptr;
    if (static_cast<std::uint64_t>(buffer->size()) < static_cast<std::uint64_t>(detail::bytes_for_bits(length))) {
      return std::unexpected(corrupt("validity buffer too short"));
    }
    return buffer->data();
  }

  template <class Offset>
  static Offset load(const std::uint8_t* p, std::size_t i) {
    Offset v;
    // memcpy allows any alignment, since a buffer may start at any byte of the body.
    std::memcpy(&v, p + i * sizeof(Offset), sizeof(Offset));
    return v;
  }

  // Offsets of `length` rows: ascending from a non-negative first to a last
  // no greater than `limit`. A row-less array may leave the buffer empty.
  template <class Offset>
  std::expected<std::span<const std::uint8_t>, Error> take_offsets(std::int64_t length, std::uint64_t limit) {
    auto buffer = take_buffer();
    if (!buffer) return buffer;
    if (length == 0) {
      // Gives callers one readable zero offset, wide enough for 32 and 64 bits. It has static
      // storage, so the span outlives this call without help from keep_alive.
      static constexpr std::uint8_t zero[8] = {};
      return std::span<const std::uint8_t>(zero, sizeof zero);
    }
    // N rows need N + 1 offsets: 3 rows of 32-bit offsets take at least 16 bytes. The addition is
    // done unsigned, so it cannot overflow even for the largest length.
    if (static_cast<std::uint64_t>(length) + 1 > buffer->size() / sizeof(Offset)) {
      return std::unexpected(corrupt("offsets buffer too short"));
    }
    Offset previous = load<Offset>(buffer->data(), 0);
    if (previous < 0) return std::unexpected(corrupt("negative offset"));
    for (std::size_t i = 1; i <= static_cast<std::size_t>(length); ++i) {
      const Offset current = load<Offset>(buffer->data(), i);
      if (current < previous) return std::unexpected(corrupt("offsets decrease"));
      previous = current;
    }
    // Because the offsets never decrease, checking the first for sign and the last against `limit`
    // covers all of them. Offsets 0, 3, 3, 7 with limit 7 pass and describe rows of 3, 0 and 4
    // elements.
    if (static_cast<std::uint64_t>(previous) > limit) return std::unexpected(corrupt("offsets beyond the data"));
    return buffer;
  }

  // Builds the array of `field` and, recursively, its children, taking one node and then the
  // buffers of its layout. With as_dictionary_values set, a dictionary-encoded field is read by
  // its value type instead of as indices, which is how next() decodes a dictionary batch. `field`
  // must belong to the schema held by keep_alive, because the array stores its address.
  std::expected<AnyArray, Error> load(const AnyField& field, bool as_dictionary_values, int depth) {
    if (depth > 64) return std::unexpected(corrupt("arrays nested too deeply"));
    AnyArray array;
    array.field_ = &field;
    array.keep_alive_ = keep_alive;
    auto node = take_node();
    if (!node) return std::unexpected(node.error());
    const std::int64_t length = node->first;
    const std::int64_t nulls = node->second;
    array.length_ = length;
    array.null_count_ = nulls;
    const AnyType& type = field.type;

    // In a batch such a field has only validity and indices, whatever its value type, and no child
    // nodes. The values come from the dictionary loaded earlier.
    if (field.dictionary && !as_dictionary_values) {
      auto validity = take_validity(length, nulls);
      if (!validity) return std::unexpected(validity.error());
      array.validity_ = *validity;
      auto keys = take_values(length, field.dictionary->index_bit_width / 8);
      if (!keys) return std::unexpected(keys.error());
      array.buffers_.push_back(*keys);
      const auto found = dictionaries->find(field.dictionary->id);
      if (found == dictionaries->end()) {
        return std::unexpected(corrupt(fmt::format("no dictionary {} before its first use", field.dictionary->id)));
      }
      // Sharing ownership means a later batch that replaces this id leaves the array with the
      // dictionary it was decoded with.
      array.dictionary_ = found->second;
      return array;
    }

    // Loads the children in schema order, which is the order of their nodes and buffers. A child
    // may be longer than `at_least` but not shorter. They are loaded with as_dictionary_values
    // false, so a dictionary-encoded child inside a dictionary's value type is itself read as
    // indices.
    const auto load_children = [&](std::int64_t at_least) -> std::expected<void, Error> {
      for (const auto& child_field : type.children) {
        auto child = load(child_field, false, depth + 1);
        if (!child) return std::unexpected(child.error());
        if (child->length() < at_least) return std::unexpected(corrupt("child array shorter than its parent needs"));
        array.children_.push_back(std::move(*child));
      }
      return {};
    };
    const auto with_validity = [&]() -> std::expected<void, Error> {
      auto validity = take_validity(length, nulls);
      if (!validity) return std::unexpected(validity.error());
      array.validity_ = *validity;
      return {};
    };
    // Layout of validity plus one buffer of equally wide values: 5 rows of a 32-bit type need 20
    // bytes.
    const auto fixed = [&](std::int64_t width) -> std::expected<void, Error> {
      if (auto v = with_validity(); !v) return v;
      auto values = take_values(length, width);
      if (!values) return std::unexpected(values.error());
      array.buffers_.push_back(*values);
      return {};
    };

    // Stays at success for cases that return their errors directly; the others assign it and it is
    // tested after the switch.
    std::expected<void, Error> loaded;
    switch (type.kind) {
      case AnyKind::Null:
        // This layout has a node but no buffers, so none is taken. Every row counts as null
        // whatever the node says.
        array.null_count_ = length;
        break;
      case AnyKind::Boolean: {
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        auto bits = take_buffer();
        if (!bits) return std::unexpected(bits.error());
        // Booleans are packed one bit to a row, so the size is computed from bits and not through
        // take_values.
        if (bits->size() < static_cast<std::uint64_t>(detail::bytes_for_bits(length))) {
          return std::unexpected(corrupt("values buffer too short"));
        }
        array.buffers_.push_back(*bits);
        break;
      }
      case AnyKind::Int:
      case AnyKind::Float:
      case AnyKind::Decimal:
      case AnyKind::Date:
      case AnyKind::Time:
      case AnyKind::Timestamp:
      case AnyKind::Duration:
        loaded = fixed(type.bit_width / 8);
        break;
      case AnyKind::Interval:
        loaded = fixed(type.interval == IntervalUnit::YearMonth ? 4 : type.interval == IntervalUnit::DayTime ? 8 : 16);
        break;
      case AnyKind::FixedSizeBinary:
        loaded = fixed(type.fixed_size);
        break;
      case AnyKind::Binary:
      case AnyKind::Utf8:
      case AnyKind::LargeBinary:
      case AnyKind::LargeUtf8: {
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        const bool large = type.kind == AnyKind::LargeBinary || type.kind == AnyKind::LargeUtf8;
        // The format puts offsets before data, yet the offsets can only be checked once the data
        // size is known. With offsets_at 5, buffer 6 is taken first, then 5, and the cursor ends
        // at 7.
        const auto offsets_at = next_buffer;
        // The data buffer follows the offsets: peek at its size first.
        next_buffer = offsets_at + 1;
        auto data = take_buffer();
        if (!data) return std::unexpected(data.error());
        next_buffer = offsets_at;
        auto offsets = large ? take_offsets<std::int64_t>(length, data->size())
                             : take_offsets<std::int32_t>(length, data->size());
        if (!offsets) return std::unexpected(offsets.error());
        next_buffer = offsets_at + 2;
        array.buffers_.push_back(*offsets);
        array.buffers_.push_back(*data);
        break;
      }
      case AnyKind::BinaryView:
      case AnyKind::Utf8View: {
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        auto views = take_values(length, 16);
        if (!views) return std::unexpected(views.error());
        array.buffers_.push_back(*views);
        // The number of data buffers is not derivable from the type, so it comes from the batch
        // metadata. Counts are used up in the order in which view arrays are met, nested ones
        // included.
        if (next_variadic >= variadic_counts.size()) return std::unexpected(corrupt("missing variadic buffer count"));
        const auto count = variadic_counts[next_variadic++];
        // The bound by buffer_count rejects absurd counts before the loop starts; take_buffer
        // still fails if too few are left.
        if (count < 0 || static_cast<std::uint64_t>(count) > buffer_count) {
          return std::unexpected(corrupt("broken variadic buffer count"));
        }
        for (std::int64_t k = 0; k < count; ++k) {
          auto data = take_buffer();
          if (!data) return std::unexpected(data.error());
          array.buffers_.push_back(*data);
        }
        for (std::int64_t i = 0; i < length; ++i) {
          const auto* view = views->data() + i * 16;
          std::int32_t size = 0, index = 0, offset = 0;
          std::memcpy(&size, view, 4);
          if (size < 0) return std::unexpected(corrupt("negative view length"));
          // Up to 12 bytes are stored inside the view itself, so there is no index or offset to
          // check. Longer values hold a 4-byte prefix, then the buffer index at byte 8 and the
          // offset at byte 12.
          if (size <= 12) continue;
          std::memcpy(&index, view + 8, 4);
          std::memcpy(&offset, view + 12, 4);
          // buffers_[0] is the views, so data buffer `index` sits at 1 + index. The sum is made in
          // 64 bits and cannot wrap: offset 90 with size 20 in a buffer of 100 gives 110 and
          // fails.
          if (index < 0 || index >= count || offset < 0 ||
              static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) >
                  array.buffers_[1 + static_cast<std::size_t>(index)].size()) {
            return std::unexpected(corrupt("view outside its data buffer"));
          }
        }
        break;
      }
      case AnyKind::List:
      case AnyKind::Map:
      case AnyKind::LargeList: {
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        // Offsets precede the child's buffers, but their limit is the child's length. The children
        // are therefore loaded first from the entry after the offsets, then the cursor goes back
        // for the offsets and finally jumps to `after`, past everything the children took. Without
        // that jump the next column would reread the child's buffers.
        const auto offsets_at = next_buffer;
        next_buffer = offsets_at + 1;
        if (auto c = load_children(0); !c) return std::unexpected(c.error());
        const auto after = next_buffer;
        next_buffer = offsets_at;
        const auto limit = static_cast<std::uint64_t>(array.children_[0].length());
        auto offsets = type.kind == AnyKind::LargeList ? take_offsets<std::int64_t>(length, limit)
                                                       : take_offsets<std::int32_t>(length, limit);
        if (!offsets) return std::unexpected(offsets.error());
        next_buffer = after;
        array.buffers_.push_back(*offsets);
        break;
      }
      case AnyKind::ListView:
      case AnyKind::LargeListView: {
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        const std::int64_t width = type.kind == AnyKind::ListView ? 4 : 8;
        auto offsets = take_values(length, width);
        if (!offsets) return std::unexpected(offsets.error());
        auto sizes = take_values(length, width);
        if (!sizes) return std::unexpected(sizes.error());
        // Both buffers are stored before the checks below, since list_range() works on this array.
        array.buffers_.push_back(*offsets);
        array.buffers_.push_back(*sizes);
        if (auto c = load_children(0); !c) return std::unexpected(c.error());
        const auto limit = array.children_[0].length();
        // List views may overlap or be out of order, so the offsets cannot be checked by their
        // last entry as in a list; each non-null row is checked by itself. Null rows are skipped
        // because their offset and size carry no meaning.
        for (std::int64_t i = 0; i < length; ++i) {
          if (array.is_null(i)) continue;
          const auto [begin, end] = array.list_range(i);
          if (begin < 0 || end < begin || end > limit) return std::unexpected(corrupt("list view outside its child"));
        }
        break;
      }
      case AnyKind::FixedSizeList:
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        // Keeps length * fixed_size below from overflowing. Testing fixed_size > 0 first avoids a
        // division by zero; with size 0 the product is 0 and needs no guard.
        if (type.fixed_size > 0 && length > std::numeric_limits<std::int64_t>::max() / type.fixed_size) {
          return std::unexpected(corrupt("fixed-size list too long"));
        }
        // Null rows occupy space in the child too, so 3 rows of size 4 need at least 12 child
        // values.
        loaded = load_children(length * type.fixed_size);
        break;
      case AnyKind::Struct:
        if (auto v = with_validity(); !v) return std::unexpected(v.error());
        loaded = load_children(length);
        break;
      case AnyKind::SparseUnion:
      case AnyKind::DenseUnion: {
        // Unions take no validity buffer here; the one-byte type ids come first, followed by
        // 32-bit offsets for dense unions only.
        auto ids = take_values(length, 1);
        if (!ids) return std::unexpected(ids.error());
        array.buffers_.push_back(*ids);
        if (type.kind == AnyKind::DenseUnion) {
          auto offsets = take_values(length, 4);
          if (!offsets) return std::unexpected(offsets.error());
          array.buffers_.push_back(*offsets);
        }
        // A sparse union reads every child at the row's own index, so each must cover the full
        // length. Children of a dense union can be of any length, and the row offsets are checked
        // against them below.
        if (auto c = load_children(type.kind == AnyKind::SparseUnion ? length : 0); !c) return std::unexpected(c.error());
        if (type.kind == AnyKind::DenseUnion) {
          for (std::int64_t i = 0; i < length; ++i) {
            // Gives the child index and the position within it. A row for which it gives nothing
            // has no position to check.
            const auto at = array.union_value(i);
            if (at && (at->second < 0 || at->second >= array.children_[at->first].length())) {
              return std::unexpected(corrupt("union offset outside its child"));
            }
          }
        }
        break;
      }
      case AnyKind::RunEndEncoded: {
        // Has no buffers of its own: the first child holds the run ends and the second one value
        // for each run.
        if (auto c = load_children(0); !c) return std::unexpected(c.error());
        const AnyArray& ends = array.children_[0];
        if (ends.null_count() > 0) return std::unexpected(corrupt("null run end"));
        std::int64_t previous = 0;
        for (std::int64_t i = 0; i < ends.length(); ++i) {
          const auto end = ends.int_value(i);
          // Starting from 0, this demands positive and strictly ascending ends, so no run is
          // empty.
          if (end <= previous) return std::unexpected(corrupt("run ends do not ascend"));
          previous = end;
        }
        // The last end must reach the row count: ends 3, 5, 9 cover 8 rows, while 3, 5 do not. An
        // array of no rows may have no runs. The values child needs an entry for each run.
        if (previous < length || array.children_[1].length() < ends.length()) {
          return std::unexpected(corrupt("runs shorter than the array"));
        }
        // Nulls show up in the values child, so the parent reports none.
        array.null_count_ = 0;
        break;
      }
    }
    if (!loaded) return std::unexpected(loaded.error());
    return array;
  }
};

namespace ipc {

using namespace detail;

namespace {

namespace any_dictionary_f {
constexpr std::uint16_t id = 0, data = 1, is_delta = 2;
}
// Field id within the RecordBatch table, beside those in batch_f.
constexpr std::uint16_t kVariadicCounts = 4;

// The loader of one RecordBatch table over `body`.
std::expected<AnyArrayLoader, Error> loader_for(const fb::Table& header, const std::shared_ptr<const std::string>& body,
                                                const std::shared_ptr<const AnySchema>& schema) {
  // Tested before anything else, since the buffers of a compressed body would not hold plain
  // values.
  if (header.has(batch_f::compression)) return std::unexpected(Error{"compressed IPC bodies are not supported"});
  AnyArrayLoader loader;
  bool ok = true;
  auto nodes = header.struct_vector(batch_f::nodes, 16, loader.node_count, ok);
  auto buffers = header.struct_vector(batch_f::buffers, 16, loader.buffer_count, ok);
  std::uint32_t variadic = 0;
  auto counts = header.struct_vector(kVariadicCounts, 8, variadic, ok);
  if (!ok) return std::unexpected(corrupt("broken record batch metadata"));
  loader.nodes = nodes.value_or(std::string_view{});
  loader.buffers = buffers.value_or(std::string_view{});
  // An absent vector leaves an empty view, so the count is forced to zero and take_node or
  // take_buffer reports an error instead of reading from it.
  if (!nodes) loader.node_count = 0;
  if (!buffers) loader.buffer_count = 0;
  for (std::uint32_t k = 0; counts && k < variadic; ++k) {
    std::int64_t n = 0;
    std::memcpy(&n, counts->data() + k * 8, 8);
    loader.variadic_counts.push_back(n);
  }
  loader.body = reinterpret_cast<const std::uint8_t*>(body->data());
  loader.body_size = body->size();
  // Arrays use pointers into both the body and the schema's fields, so one owner holds both and
  // each array needs just one shared pointer.
  struct Owner {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const AnySchema> schema;
  };
  loader.keep_alive = std::make_shared<Owner>(Owner{body, schema});
  return loader;
}

}  // namespace

// The file must outlive the returned reader, which keeps using it in next(). The size is asked for
// once here and serves as the end of input for all later reads.
std::expected<AnyStreamReader, Error> AnyStreamReader::open(InputFile& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  auto first = read_message_at(file, 0, *size);
  if (!first) return std::unexpected(first.error());
  if (!*first || (*first)->parsed.header_type != kHeaderSchema) {
    return std::unexpected(corrupt("the stream does not start with a schema"));
  }
  auto schema = any_reader_detail::read_any_schema((*first)->parsed.header);
  if (!schema) return std::unexpected(schema.error());
  // The next message begins after this one's body: a body at 400 with length 0 gives 400.
  const auto next = (*first)->body_position + static_cast<std::uint64_t>((*first)->parsed.body_length);
  return AnyStreamReader(file, std::move(*schema), next, *size);
}

// Returns one record batch per call, or an empty optional at the end of the stream. Dictionary
// batches on the way are absorbed by the loop, so they are in place before the record batch that
// refers to them.
std::expected<std::optional<AnyBatch>, Error> AnyStreamReader::next() {
  for (;;) {
    auto message = read_message_at(*file_, position_, size_);
    if (!message) return std::unexpected(message.error());
    if (!*message) {
      // Parks the position at the end, so nothing behind the end of the stream is taken for
      // another message.
      position_ = size_;
      return std::optional<AnyBatch>{};
    }
    auto& m = **message;
    // Allocated afresh for each message, because the arrays built from it point into it and may
    // live longer than this call.
    auto body = std::make_shared<std::string>(static_cast<std::size_t>(m.parsed.body_length), '\0');
    if (auto r = file_->read_at(m.body_position, {reinterpret_cast<std::uint8_t*>(body->data()), body->size()}); !r) {
      return std::unexpected(r.error());
    }
    // Moves on before decoding, so after a decoding error the reader stands at the following
    // message, whereas a failed body read leaves it at the same one.
    position_ = m.body_position + body->size();
    const std::shared_ptr<const std::string> shared_body = std::move(body);

    if (m.parsed.header_type == kHeaderDictionaryBatch) {
      const fb::Table& header = m.parsed.header;
      const auto id = header.i64(any_dictionary_f::id).value_or(0);
      if (header.boolean(any_dictionary_f::is_delta).value_or(false)) {
        return std::unexpected(Error{"delta dictionary batches are not supported"});
      }
      bool ok = true;
      auto data = header.table(any_dictionary_f::data, ok);
      if (!ok || !data) return std::unexpected(corrupt("broken dictionary batch"));
      std::map<std::int64_t, const AnyField*> fields;
      // The batch carries only an id; the type of its values has to come from the schema field
      // that uses that id, at whatever nesting level.
      any_reader_detail::collect_dictionary_fields(schema_->fields, fields);
      const auto field = fields.find(id);
      if (field == fields.end()) return std::unexpected(corrupt(fmt::format("dictionary {} has no field", id)));
      auto loader = loader_for(*data, shared_body, schema_);
      if (!loader) return std::unexpected(loader.error());
      // Value types may themselves contain dictionary-encoded fields, whose dictionaries must
      // already have been read.
      loader->dictionaries = &dictionaries_;
      auto values = loader->load(*field->second, true, 0);
      if (!values) return std::unexpected(values.error());
      // Replaces an earlier dictionary with the same id. Batches already returned hold their own
      // reference to the old one and do not change.
      dictionaries_[id] = std::make_shared<const AnyArray>(std::move(*values));
      continue;
    }
    if (m.parsed.header_type != kHeaderRecordBatch) return std::unexpected(corrupt("unexpected message in the stream"));
    const auto length = m.parsed.header.i64(batch_f::length);
    if (!length || *length < 0) return std::unexpected(corrupt("broken record batch length"));
    auto loader = loader_for(m.parsed.header, shared_body, schema_);
    if (!loader) return std::unexpected(loader.error());
    loader->dictionaries = &dictionaries_;
    AnyBatch batch;
    batch.schema = schema_;
    batch.num_rows = *length;
    // One loader serves all columns, so they must be loaded in schema order for its cursors to
    // reach the right nodes and buffers.
    for (const auto& field : schema_->fields) {
      auto column = loader->load(field, false, 0);
      if (!column) return std::unexpected(column.error());
      // Only top-level columns are held to the batch length; children were checked by load()
      // against what their parents need.
      if (column->length() != *length) {
        return std::unexpected(corrupt("field node length differs from the batch length"));
      }
      batch.columns.push_back(std::move(*column));
    }
    return std::optional<AnyBatch>(std::move(batch));
  }
}

}  // namespace ipc

}  // namespace platform::arrow
