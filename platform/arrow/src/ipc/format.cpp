/*
 * Holds the parts of the IPC format that readers and writers share, in both directions. For
 * writing, schema_node and encode_column produce flatbuffer nodes and body bytes, and
 * message_bytes and prefix frame them. For reading, read_message_at finds a message, parse_message
 * checks its envelope, and read_schema or decode_batch turns the header into library objects. The
 * reading side treats lengths and offsets as unproven and checks them against the real sizes
 * before use; the writing side relies on valid arrays.
 */
#include "format.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "../bits.hpp"

namespace platform::arrow::ipc::detail {

// Adding align - 1 before the division rounds up: pad_up(13, 8) is 20 / 8 * 8 = 16, while 16 stays
// 16 and 0 stays 0. align must not be 0.
std::size_t pad_up(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

// A pair is a table with the key in slot 0 and the value in slot 1, the slots read_metadata takes
// them from.
fb::NodePtr metadata_node(const Metadata& metadata) {
  std::vector<fb::NodePtr> pairs;
  for (const auto& [key, value] : metadata) {
    auto kv = fb::Node::table();
    kv->add_child(0, fb::Node::string(key)).add_child(1, fb::Node::string(value));
    pairs.push_back(std::move(kv));
  }
  return fb::Node::table_vector(std::move(pairs));
}

// A flatbuffer union is stored as two fields, so the id goes out through type_type and the table
// is returned; the caller has to store both. Boolean, Binary and Utf8 have no parameters and give
// an empty table. read_type is the reverse, and a type added here needs a case there.
fb::NodePtr type_node(DataType type, std::uint8_t& type_type) {
  auto node = fb::Node::table();
  switch (type.id()) {
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
      type_type = kTypeInt;
      // Int32 has a fixed width of 4 bytes and so becomes 32 bits, signed.
      node->add_i32(0, type.fixed_width() * 8).add_bool(1, true);
      break;
    case TypeId::Float32:
      type_type = kTypeFloatingPoint;
      node->add_i16(0, kPrecisionSingle);
      break;
    case TypeId::Float64:
      type_type = kTypeFloatingPoint;
      node->add_i16(0, kPrecisionDouble);
      break;
    case TypeId::Boolean:
      type_type = kTypeBool;
      break;
    case TypeId::Binary:
      type_type = kTypeBinary;
      break;
    case TypeId::Utf8:
      type_type = kTypeUtf8;
      break;
  }
  return node;
}

// The fields are flat, so the children vector is written empty. Metadata is left out when empty,
// which read_metadata turns back into an empty map.
fb::NodePtr schema_node(const Schema& schema) {
  std::vector<fb::NodePtr> fields;
  for (const auto& field : schema.fields) {
    std::uint8_t type_type = 0;
    auto type = type_node(field.type, type_type);
    auto node = fb::Node::table();
    node->add_child(field_f::name, fb::Node::string(field.name))
        .add_bool(field_f::nullable, field.nullable)
        .add_u8(field_f::type_type, type_type)
        .add_child(field_f::type, std::move(type))
        .add_child(field_f::children, fb::Node::table_vector({}));
    if (!field.metadata.empty()) node->add_child(field_f::custom_metadata, metadata_node(field.metadata));
    fields.push_back(std::move(node));
  }
  auto node = fb::Node::table();
  // Endianness 0 means little-endian, the one value that read_schema accepts.
  node->add_i16(schema_f::endianness, 0).add_child(schema_f::fields, fb::Node::table_vector(std::move(fields)));
  if (!schema.metadata.empty()) node->add_child(schema_f::custom_metadata, metadata_node(schema.metadata));
  return node;
}

// Builds the envelope alone: body_length is recorded in it, but the caller has to send exactly
// that many body bytes after it.
std::string message_bytes(std::uint8_t header_type, fb::NodePtr header, std::int64_t body_length) {
  auto message = fb::Node::table();
  message->add_i16(message_f::version, kMetadataV5)
      .add_u8(message_f::header_type, header_type)
      .add_child(message_f::header, std::move(header))
      .add_i64(message_f::body_length, body_length);
  return message->finish();
}

// The continuation marker followed by the metadata size, 4 bytes each. A size of 0 makes the
// end-of-stream marker, which read_message_at reports as no message.
std::string prefix(std::size_t metadata_size) {
  std::string out(8, '\0');
  const auto length = static_cast<std::uint32_t>(metadata_size);
  std::memcpy(out.data(), &kContinuation, 4);
  std::memcpy(out.data() + 4, &length, 4);
  return out;
}

// A view without a copy, so the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Adds one node and then the buffers in the order decode_batch takes them: validity, then either
// the values or offsets and bytes. A column may be a slice of larger data, so each buffer is cut
// to the rows from offset on, and the result reads as a column that starts at row 0.
void encode_column(const Array& column, EncodedBody& out) {
  namespace bits = ::platform::arrow::detail;
  const auto& data = column.data();
  const auto length = column.length();
  const auto offset = column.offset();
  const auto bit_bytes = static_cast<std::size_t>(bits::bytes_for_bits(length));
  out.add_node(length, column.null_count());
  if (column.null_count() > 0) {
    // Bits cannot be cut out by moving a pointer unless the offset is a multiple of 8, so they are
    // copied to start at bit 0 of the new buffer.
    out.add_buffer_filled(bit_bytes, [&](char* to) {
      bits::copy_bits_to(reinterpret_cast<std::uint8_t*>(to), data.validity.data(), offset, length);
    });
  } else {
    // Without nulls the bitmap is sent empty but keeps its place, because buffers are matched by
    // position.
    out.add_buffer(nullptr, 0);
  }
  const auto type = column.type();
  if (type.id() == TypeId::Boolean) {
    out.add_buffer_filled(bit_bytes, [&](char* to) {
      bits::copy_bits_to(reinterpret_cast<std::uint8_t*>(to), data.values.data(), offset, length);
    });
  } else if (type.is_variable_width()) {
    // Offsets rebased to the slice's first value, written straight into the body.
    const auto count = static_cast<std::size_t>(length) + 1;
    const auto first = static_cast<std::size_t>(offset);
    // Read even for a column without rows, so offsets must hold at least one entry; decode_batch
    // makes sure of that for the arrays it builds.
    const auto base = data.offsets[first];
    if (base == 0) {
      out.add_buffer(data.offsets.data() + first, count * 4);  // nothing to rebase
    } else {
      out.add_buffer_filled(count * 4, [&](char* to) {
        // With offsets 0, 3, 7, 12, a slice at offset 1 of length 2 has base 3 and writes 0, 4, 9.
        // The bytes added below then start at position 3 and number 12 - 3 = 9.
        for (std::size_t i = 0; i < count; ++i) {
          const std::int32_t rebased = data.offsets[first + i] - base;
          std::memcpy(to + i * 4, &rebased, 4);
        }
      });
    }
    out.add_buffer(data.bytes.data() + base, static_cast<std::size_t>(data.offsets[first + count - 1] - base));
  } else {
    const auto width = static_cast<std::size_t>(type.fixed_width());
    out.add_buffer(data.values.data() + static_cast<std::size_t>(offset) * width,
                   static_cast<std::size_t>(length) * width);
  }
}

// Goes through memcpy because p may have any alignment.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Error corrupt(std::string_view what) { return Error{fmt::format("invalid IPC data: {}", what)}; }

// Missing metadata is not an error and gives an empty map, and a missing key or value counts as
// empty text. For a repeated key the last value wins.
std::expected<Metadata, Error> read_metadata(const fb::Table& table, std::uint16_t id) {
  Metadata out;
  bool ok = true;
  auto pairs = table.table_vector(id, ok);
  if (!ok) return std::unexpected(corrupt("broken custom metadata"));
  if (!pairs) return out;
  for (const auto& kv : *pairs) {
    auto key = kv.string(0, ok);
    auto value = kv.string(1, ok);
    if (!ok) return std::unexpected(corrupt("broken custom metadata"));
    out[std::string(key.value_or(""))] = std::string(value.value_or(""));
  }
  return out;
}

// Accepts the types that type_node writes and refuses the others with an error that tells
// unsupported from corrupt data. Integers and floats need their type table and end in the error at
// the bottom without one; Binary, Utf8 and Boolean are settled by the id alone.
std::expected<DataType, Error> read_type(const fb::Table& field) {
  const auto type_type = field.u8(field_f::type_type);
  bool ok = true;
  const auto type = field.table(field_f::type, ok);
  if (!type_type || !ok) return std::unexpected(corrupt("broken field type"));
  switch (*type_type) {
    case kTypeInt: {
      if (!type) break;
      const auto width = type->i32(0);
      const auto is_signed = type->boolean(1);
      if (!width || !is_signed) return std::unexpected(corrupt("broken integer type"));
      if (*is_signed && *width == 16) return DataType(TypeId::Int16);
      if (*is_signed && *width == 32) return DataType(TypeId::Int32);
      if (*is_signed && *width == 64) return DataType(TypeId::Int64);
      return std::unexpected(Error{
          fmt::format("unsupported Arrow data type: {} {}-bit integer", *is_signed ? "signed" : "unsigned", *width)});
    }
    case kTypeFloatingPoint: {
      if (!type) break;
      const auto precision = type->i16(0);
      if (precision == kPrecisionSingle) return DataType(TypeId::Float32);
      if (precision == kPrecisionDouble) return DataType(TypeId::Float64);
      return std::unexpected(Error{"unsupported Arrow data type: half-precision float"});
    }
    case kTypeBinary:
      return DataType(TypeId::Binary);
    case kTypeUtf8:
      return DataType(TypeId::Utf8);
    case kTypeBool:
      return DataType(TypeId::Boolean);
    default:
      return std::unexpected(Error{fmt::format("unsupported Arrow data type (type id {})", *type_type)});
  }
  return std::unexpected(corrupt("missing field type"));
}

// Stops at the first field it cannot represent instead of skipping it, because decode_batch
// matches nodes and buffers to fields by position and a dropped field would shift the ones after
// it. Names and metadata are copied, so the schema does not depend on the flatbuffer's memory.
std::expected<SchemaPtr, Error> read_schema(const fb::Table& table) {
  const auto endianness = table.i16(schema_f::endianness);
  if (!endianness) return std::unexpected(corrupt("broken schema"));
  if (*endianness != 0) return std::unexpected(Error{"big-endian IPC data is not supported"});
  auto schema = std::make_shared<Schema>();
  bool ok = true;
  auto fields = table.table_vector(schema_f::fields, ok);
  if (!ok) return std::unexpected(corrupt("broken schema fields"));
  for (const auto& f : fields.value_or(std::vector<fb::Table>{})) {
    Field field;
    auto name = f.string(field_f::name, ok);
    const auto nullable = f.boolean(field_f::nullable);
    if (!ok || !nullable) return std::unexpected(corrupt("broken field"));
    field.name = std::string(name.value_or(""));
    field.nullable = *nullable;
    // Tested before the type is read, since the type of such a field describes the dictionary's
    // values while its column holds indices.
    if (f.has(field_f::dictionary)) {
      return std::unexpected(Error{fmt::format("field {} is dictionary-encoded, which is not supported", field.name)});
    }
    auto children = f.table_vector(field_f::children, ok);
    if (!ok) return std::unexpected(corrupt("broken field children"));
    if (children && !children->empty()) {
      return std::unexpected(Error{fmt::format("field {} has a nested type, which is not supported", field.name)});
    }
    auto type = read_type(f);
    if (!type) return std::unexpected(type.error());
    field.type = *type;
    auto metadata = read_metadata(f, field_f::custom_metadata);
    if (!metadata) return std::unexpected(metadata.error());
    field.metadata = std::move(*metadata);
    schema->fields.push_back(std::move(field));
  }
  auto metadata = read_metadata(table, schema_f::custom_metadata);
  if (!metadata) return std::unexpected(metadata.error());
  schema->metadata = std::move(*metadata);
  return SchemaPtr(std::move(schema));
}

// `metadata` is the flatbuffer after the 8-byte prefix.
std::expected<ParsedMessage, Error> parse_message(std::string_view metadata) {
  // Checks that the fields later steps rely on are present and that the body length is not
  // negative, which lets read_message_at cast it to unsigned. The header's content is left to
  // read_schema and decode_batch.
  auto root = fb::Table::root(metadata);
  if (!root) return std::unexpected(corrupt("broken message metadata"));
  const auto version = root->i16(message_f::version);
  const auto header_type = root->u8(message_f::header_type);
  const auto body_length = root->i64(message_f::body_length);
  bool ok = true;
  auto header = root->table(message_f::header, ok);
  if (!version || !header_type || !body_length || !ok || !header || *body_length < 0) {
    return std::unexpected(corrupt("broken message metadata"));
  }
  // Version numbers are stored from 0, so V5 and the one before it pass, and the message adds 1 to
  // show the usual number: a stored 2 is reported as version 3.
  if (*version < kMetadataV5 - 1) {
    return std::unexpected(Error{fmt::format("IPC metadata version {} is not supported", *version + 1)});
  }
  return ParsedMessage{*header_type, *header, *body_length};
}

// Rebuilds one Array per schema field from the flat lists of nodes and buffers. Node i belongs to
// field i, while buffers are taken in sequence through take_buffer, two for a fixed-width or
// boolean column and three for a variable-width one. The data is copied out of body, which may be
// released afterwards.
std::expected<RecordBatch, Error> decode_batch(const SchemaPtr& schema, const fb::Table& header,
                                               std::string_view body) {
  const auto length = header.i64(batch_f::length);
  if (!length || *length < 0) return std::unexpected(corrupt("broken record batch length"));
  if (header.has(batch_f::compression)) return std::unexpected(Error{"compressed IPC bodies are not supported"});
  bool ok = true;
  std::uint32_t node_count = 0, buffer_count = 0;
  auto nodes = header.struct_vector(batch_f::nodes, 16, node_count, ok);
  auto buffers = header.struct_vector(batch_f::buffers, 16, buffer_count, ok);
  if (!ok) return std::unexpected(corrupt("broken record batch metadata"));
  if (node_count != schema->fields.size()) return std::unexpected(corrupt("field node count differs from the schema"));
  std::size_t next_buffer = 0;
  // Hands out the next buffer as a view into body. The size is compared with what is left after
  // offset, not offset + size with the total, because that sum could overflow.
  auto take_buffer = [&]() -> std::expected<std::string_view, Error> {
    if (next_buffer >= buffer_count) return std::unexpected(corrupt("too few buffers"));
    std::int64_t offset, size;
    std::memcpy(&offset, buffers->data() + next_buffer * 16, 8);
    std::memcpy(&size, buffers->data() + next_buffer * 16 + 8, 8);
    ++next_buffer;
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) > body.size() ||
        static_cast<std::uint64_t>(size) > body.size() - static_cast<std::uint64_t>(offset)) {
      return std::unexpected(corrupt("buffer outside the message body"));
    }
    return body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  };
  std::vector<Array> columns;
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    const auto type = schema->fields[i].type;
    std::int64_t rows, null_count;
    std::memcpy(&rows, nodes->data() + i * 16, 8);
    std::memcpy(&null_count, nodes->data() + i * 16 + 8, 8);
    // With flat columns each node must have as many rows as the batch.
    if (rows != *length || null_count < 0 || null_count > rows) {
      return std::unexpected(corrupt("field node length differs from the batch length"));
    }
    // Every stored type needs at least a bit per row, which also keeps the size
    // arithmetic below far from overflowing.
    if (static_cast<std::uint64_t>(rows) > static_cast<std::uint64_t>(body.size()) * 8) {
      return std::unexpected(corrupt("field node longer than the message body holds"));
    }
    const auto bit_bytes = static_cast<std::size_t>(::platform::arrow::detail::bytes_for_bits(rows));
    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = rows;
    // Taken even when there are no nulls, since skipping it would make the next buffer pass for
    // the wrong one.
    auto validity = take_buffer();
    if (!validity) return std::unexpected(validity.error());
    if (null_count > 0) {
      if (validity->size() < bit_bytes) return std::unexpected(corrupt("validity buffer too short"));
      data->validity.assign(validity->begin(), validity->begin() + static_cast<std::ptrdiff_t>(bit_bytes));
    }
    if (type.is_variable_width()) {
      auto offsets = take_buffer();
      if (!offsets) return std::unexpected(offsets.error());
      auto bytes = take_buffer();
      if (!bytes) return std::unexpected(bytes.error());
      const auto count = static_cast<std::size_t>(rows) + 1;
      // Dividing the size avoids multiplying count by 4.
      if (offsets->size() / 4 < count) {
        // A batch without rows may leave the offsets buffer empty.
        if (rows != 0) return std::unexpected(corrupt("offsets buffer too short"));
        data->offsets.assign(1, 0);
      } else {
        data->offsets.resize(count);
        std::memcpy(data->offsets.data(), offsets->data(), count * 4);
        const auto base = data->offsets[0];
        // A base of at least 0 and offsets that never decrease put the base below or equal to each
        // other offset, so the subtraction further down cannot overflow or go negative. Both
        // checks must stay ahead of it.
        if (base < 0) return std::unexpected(corrupt("negative offset"));
        for (std::size_t k = 1; k < count; ++k) {
          if (data->offsets[k] < data->offsets[k - 1]) return std::unexpected(corrupt("offsets decrease"));
        }
        // Offsets 3, 7, 12 become 0, 4, 9. end adds the base back, 9 + 3 = 12, as the bounds check
        // and the copy work on positions in the received buffer; bytes 3 to 11 are kept.
        for (auto& o : data->offsets) o -= base;
        const auto end = static_cast<std::size_t>(data->offsets.back()) + static_cast<std::size_t>(base);
        if (end > bytes->size()) return std::unexpected(corrupt("offsets beyond the data buffer"));
        data->bytes.assign(bytes->begin() + base, bytes->begin() + static_cast<std::ptrdiff_t>(end));
      }
    } else {
      auto values = take_buffer();
      if (!values) return std::unexpected(values.error());
      const auto need = type.id() == TypeId::Boolean
                            ? bit_bytes
                            : static_cast<std::size_t>(rows) * static_cast<std::size_t>(type.fixed_width());
      if (values->size() < need) return std::unexpected(corrupt("values buffer too short"));
      // Buffers may be padded, so just the needed bytes are kept.
      data->values.assign(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(need));
    }
    Array column(std::move(data));
    // The stated count decided above whether the bitmap was kept, so it is compared with what the
    // finished array reports.
    if (column.null_count() != null_count)
      return std::unexpected(corrupt("null count differs from the validity bitmap"));
    columns.push_back(std::move(column));
  }
  return RecordBatch::make(schema, std::move(columns), *length);
}

// Reads prefix and metadata but not the body, whose place is returned in body_position. An empty
// optional means a regular end: either the input stops exactly at position, or a prefix with
// length 0 follows. One to seven leftover bytes are an error. position must not exceed size, as
// the differences are unsigned.
std::expected<std::optional<MessageAt>, Error> read_message_at(InputFile& file, std::uint64_t position,
                                                               std::uint64_t size) {
  if (size - position < 8) {
    if (size == position) return std::optional<MessageAt>{};
    return std::unexpected(corrupt("truncated message prefix"));
  }
  std::uint8_t head[8];
  if (auto r = file.read_at(position, head); !r) return std::unexpected(r.error());
  if (load_u32(head) != kContinuation) return std::unexpected(corrupt("missing continuation marker"));
  const auto length = load_u32(head + 4);
  if (length == 0) return std::optional<MessageAt>{};
  // Checked before the resize, so a corrupt length cannot demand more memory than the input is
  // long.
  if (length > size - position - 8) return std::unexpected(corrupt("message metadata beyond the end of the input"));
  MessageAt out;
  out.metadata.resize(length);
  if (auto r = file.read_at(position + 8, {reinterpret_cast<std::uint8_t*>(out.metadata.data()), length}); !r) {
    return std::unexpected(r.error());
  }
  auto parsed = parse_message(out.metadata);
  if (!parsed) return std::unexpected(parsed.error());
  out.parsed = *parsed;
  // At position 0 with 200 bytes of metadata the body starts at 208.
  out.body_position = position + 8 + length;
  if (static_cast<std::uint64_t>(out.parsed.body_length) > size - out.body_position) {
    return std::unexpected(corrupt("message body beyond the end of the input"));
  }
  return std::optional<MessageAt>(std::move(out));
}

}  // namespace platform::arrow::ipc::detail
