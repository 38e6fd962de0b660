/*
 * Sends Arrow data received through the C data interface as an Arrow IPC stream.
 * CStreamWriter::open turns the ArrowSchema tree into a schema message and sends it; write then
 * encodes one batch at a time, and finish sends the end marker. parse_format serves both paths:
 * the schema path takes the flatbuffer type from it, the data path the buffer layout. Dictionary
 * ids are counted while walking the fields, once in field_node and again in Encoder, so both walks
 * have to visit them in the same order.
 */
#include "platform/arrow/ipc/c_stream_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "format.hpp"

namespace platform::arrow::ipc {

namespace detail {
fb::NodePtr metadata_node(const Metadata& metadata);
}

using namespace detail;

namespace {

// Flatbuffer type-union ids and table fields beyond the flat ones.
constexpr std::uint8_t kCNull = 1, kCDecimal = 7, kCDate = 8, kCTime = 9, kCTimestamp = 10, kCInterval = 11,
                       kCList = 12, kCStruct = 13, kCUnion = 14, kCFixedSizeBinary = 15, kCFixedSizeList = 16,
                       kCMap = 17, kCDuration = 18, kCLargeBinary = 19, kCLargeUtf8 = 20, kCLargeList = 21;
namespace dict_f {
constexpr std::uint16_t id = 0, index_type = 1, is_ordered = 2;
}
namespace dict_batch_f {
constexpr std::uint16_t id = 0, data = 1, is_delta = 2;
}

// How one format lays out its buffers.
enum class Layout : std::uint8_t {
  null,
  bits,
  fixed,
  var32,
  var64,
  list32,
  list64,
  fixed_list,
  strukt,
  // Unions have no validity bitmap: their first buffer holds the type ids, and a dense union adds
  // a buffer of 32-bit offsets into its children.
  sparse_union,
  dense_union
};

// What one format string says, for both uses: layout and width drive Encoder, while type_type and
// type go into the Field table. width stays 0 for layouts that do not need it.
struct FormatInfo {
  Layout layout = Layout::fixed;
  std::int64_t width = 0;  // bytes per value (fixed), list size (fixed_list)
  std::uint8_t type_type = 0;
  fb::NodePtr type;
};

Error unsupported(std::string_view format) {
  return Error{fmt::format("Arrow format \"{}\" is not supported", format)};
}

// The unit's number in the flatbuffer enum, so 'u' gives 2. An unknown letter gives -1, which
// parse_format tests for before it uses the value.
std::int16_t time_unit(char c) { return c == 's' ? 0 : c == 'm' ? 1 : c == 'u' ? 2 : c == 'n' ? 3 : -1; }

// Tries the one-letter formats first, then prefixes and exact names; what falls through to the end
// is refused, as is a view format such as "vu". The first argument of the add calls is a slot in
// that type's own table, so slot 0 is the bit width for an integer but the unit for a timestamp.
// Types without parameters leave the table empty.
std::expected<FormatInfo, Error> parse_format(std::string_view f) {
  FormatInfo info;
  info.type = fb::Node::table();
  // For 'S', int_type(16, false) gives 2 bytes per value and a table saying 16 bits, unsigned. The
  // layout stays at its default, fixed.
  auto int_type = [&](int bits, bool is_signed) {
    info.type_type = kTypeInt;
    info.width = bits / 8;
    info.type->add_i32(0, bits).add_bool(1, is_signed);
  };
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n':
        info.layout = Layout::null;
        info.type_type = kCNull;
        return info;
      case 'b':
        info.layout = Layout::bits;
        info.type_type = kTypeBool;
        return info;
      case 'c':
        int_type(8, true);
        return info;
      case 'C':
        int_type(8, false);
        return info;
      case 's':
        int_type(16, true);
        return info;
      case 'S':
        int_type(16, false);
        return info;
      case 'i':
        int_type(32, true);
        return info;
      case 'I':
        int_type(32, false);
        return info;
      case 'l':
        int_type(64, true);
        return info;
      case 'L':
        int_type(64, false);
        return info;
      case 'e':
        info.type_type = kTypeFloatingPoint;
        info.width = 2;
        info.type->add_i16(0, 0);
        return info;
      case 'f':
        info.type_type = kTypeFloatingPoint;
        info.width = 4;
        info.type->add_i16(0, kPrecisionSingle);
        return info;
      case 'g':
        info.type_type = kTypeFloatingPoint;
        info.width = 8;
        info.type->add_i16(0, kPrecisionDouble);
        return info;
      case 'u':
        info.layout = Layout::var32;
        info.type_type = kTypeUtf8;
        return info;
      case 'z':
        info.layout = Layout::var32;
        info.type_type = kTypeBinary;
        return info;
      case 'U':
        info.layout = Layout::var64;
        info.type_type = kCLargeUtf8;
        return info;
      case 'Z':
        info.layout = Layout::var64;
        info.type_type = kCLargeBinary;
        return info;
      default:
        return std::unexpected(unsupported(f));
    }
  }
  if (f.starts_with("d:")) {
    // d:precision,scale[,bitwidth]
    int precision = 0, scale = 0, bits = 128;
    // bits keeps its preset 128 when the third number is absent: "d:10,2" reads two numbers and
    // gives 16 bytes per value, "d:9,2,32" reads three and gives 4. The std::string copy supplies
    // the terminating zero that sscanf needs and a string_view does not promise.
    if (std::sscanf(std::string(f.substr(2)).c_str(), "%d,%d,%d", &precision, &scale, &bits) < 2 ||
        (bits != 128 && bits != 256 && bits != 64 && bits != 32)) {
      return std::unexpected(unsupported(f));
    }
    info.type_type = kCDecimal;
    info.width = bits / 8;
    info.type->add_i32(0, precision).add_i32(1, scale).add_i32(2, bits);
    return info;
  }
  if (f.starts_with("w:")) {
    const int width = std::atoi(std::string(f.substr(2)).c_str());
    // atoi returns 0 for text without a number, so this refuses "w:x" along with zero and negative
    // widths.
    if (width <= 0) return std::unexpected(unsupported(f));
    info.type_type = kCFixedSizeBinary;
    info.width = width;
    info.type->add_i32(0, width);
    return info;
  }
  if (f == "tdD" || f == "tdm") {
    info.type_type = kCDate;
    info.width = f == "tdD" ? 4 : 8;
    info.type->add_i16(0, f == "tdD" ? 0 : 1);
    return info;
  }
  if (f.size() == 3 && f.starts_with("tt") && time_unit(f[2]) >= 0) {
    const auto unit = time_unit(f[2]);
    info.type_type = kCTime;
    // Seconds and milliseconds of a day fit in 32 bits, the finer units need 64: "ttu" gets unit
    // 2, width 8 and a bit width of 64.
    info.width = unit <= 1 ? 4 : 8;
    info.type->add_i16(0, unit).add_i32(1, static_cast<std::int32_t>(info.width * 8));
    return info;
  }
  if (f.size() >= 4 && f.starts_with("ts") && time_unit(f[2]) >= 0 && f[3] == ':') {
    info.type_type = kCTimestamp;
    info.width = 8;
    info.type->add_i16(0, time_unit(f[2]));
    // The text after the colon is the time zone: "tsu:UTC" stores "UTC", while "tsu:" leaves the
    // slot out, which marks a timestamp without a zone.
    if (f.size() > 4) info.type->add_child(1, fb::Node::string(f.substr(4)));
    return info;
  }
  if (f.size() == 3 && f.starts_with("tD") && time_unit(f[2]) >= 0) {
    info.type_type = kCDuration;
    info.width = 8;
    info.type->add_i16(0, time_unit(f[2]));
    return info;
  }
  if (f == "tiM" || f == "tiD" || f == "tin") {
    info.type_type = kCInterval;
    info.width = f == "tiM" ? 4 : f == "tiD" ? 8 : 16;
    info.type->add_i16(0, f == "tiM" ? 0 : f == "tiD" ? 1 : 2);
    return info;
  }
  if (f == "+l") {
    info.layout = Layout::list32;
    info.type_type = kCList;
    return info;
  }
  if (f == "+L") {
    info.layout = Layout::list64;
    info.type_type = kCLargeList;
    return info;
  }
  if (f == "+m") {
    info.layout = Layout::list32;
    info.type_type = kCMap;
    return info;
  }
  if (f == "+s") {
    info.layout = Layout::strukt;
    info.type_type = kCStruct;
    return info;
  }
  if (f.starts_with("+w:")) {
    const int size = std::atoi(std::string(f.substr(3)).c_str());
    if (size < 0) return std::unexpected(unsupported(f));
    info.layout = Layout::fixed_list;
    info.width = size;
    info.type_type = kCFixedSizeList;
    info.type->add_i32(0, size);
    return info;
  }
  if (f.starts_with("+us:") || f.starts_with("+ud:")) {
    info.layout = f[2] == 's' ? Layout::sparse_union : Layout::dense_union;
    info.type_type = kCUnion;
    std::string ids;
    std::uint32_t count = 0;
    std::string_view rest = f.substr(4);
    // Cuts the type ids at the commas into packed 32-bit integers: "0,5" appends 8 bytes and
    // leaves count at 2. The last piece has no comma after it, so rest is set empty to end the
    // loop.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::int32_t id = std::atoi(std::string(rest.substr(0, comma)).c_str());
      ids.append(reinterpret_cast<const char*>(&id), 4);
      ++count;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    info.type->add_i16(0, info.layout == Layout::sparse_union ? 0 : 1)
        .add_child(1, fb::Node::struct_vector(std::move(ids), count, 4));
    return info;
  }
  return std::unexpected(unsupported(f));
}

// The C interface's metadata: a count, then length-prefixed keys and values.
Metadata read_metadata(const char* raw) {
  Metadata out;
  if (raw == nullptr) return out;
  // An integer starts wherever the text before it ended, so it is copied with memcpy instead of
  // read through a possibly misaligned pointer. The reference parameter moves the caller's p on by
  // 4.
  auto i32 = [&](const char*& p) {
    std::int32_t v = 0;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  const char* p = raw;
  const auto n = i32(p);
  for (std::int32_t i = 0; i < n; ++i) {
    const auto kl = i32(p);
    std::string key(p, static_cast<std::size_t>(kl));
    p += kl;
    const auto vl = i32(p);
    std::string value(p, static_cast<std::size_t>(vl));
    p += vl;
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The Field table of `schema` (a dictionary field gets the next id).
std::expected<fb::NodePtr, Error> field_node(const ArrowSchema& schema, std::int64_t& next_dictionary) {
  const ArrowSchema& values = schema.dictionary ? *schema.dictionary : schema;
  auto info = parse_format(values.format ? values.format : "");
  if (!info) return std::unexpected(info.error());
  std::vector<fb::NodePtr> children;
  fb::NodePtr dictionary;
  if (schema.dictionary) {
    auto index = parse_format(schema.format ? schema.format : "");
    if (!index || index->type_type != kTypeInt) return std::unexpected(unsupported(schema.format ? schema.format : ""));
    dictionary = fb::Node::table();
    // The id is taken before the children are visited, the same point at which Encoder::encode
    // takes its own. Columns of dictionary, int32, dictionary get ids 0 and 1 on both sides; a
    // change to one side alone would tie dictionary batches to the wrong fields.
    dictionary->add_i64(dict_f::id, next_dictionary++)
        .add_child(dict_f::index_type, std::move(index->type))
        .add_bool(dict_f::is_ordered, (schema.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
  }
  for (std::int64_t i = 0; i < values.n_children; ++i) {
    auto child = field_node(*values.children[i], next_dictionary);
    if (!child) return child;
    children.push_back(std::move(*child));
  }
  // parse_format sees just the format text, so the flag for sorted keys is added here, before
  // info->type is moved into the node.
  if (info->type_type == kCMap) info->type->add_bool(0, (values.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
  auto node = fb::Node::table();
  node->add_child(field_f::name, fb::Node::string(schema.name ? schema.name : ""))
      .add_bool(field_f::nullable, (schema.flags & ARROW_FLAG_NULLABLE) != 0)
      .add_u8(field_f::type_type, info->type_type)
      .add_child(field_f::type, std::move(info->type));
  if (dictionary) node->add_child(field_f::dictionary, std::move(dictionary));
  node->add_child(field_f::children, fb::Node::table_vector(std::move(children)));
  if (auto meta = read_metadata(schema.metadata); !meta.empty()) {
    node->add_child(field_f::custom_metadata, metadata_node(meta));
  }
  return node;
}

// Counts the set bits, a 64-bit word at a time and then singly, and subtracts them from length.
// For length 130 two words cover bits 0 to 127 and the second loop takes 128 and 129, so padding
// bits are not counted and no byte past the last needed one is read.
std::int64_t count_nulls(const std::uint8_t* validity, std::int64_t length) {
  std::int64_t valid = 0;
  std::int64_t i = 0;
  for (; i + 64 <= length; i += 64) {
    std::uint64_t word = 0;
    std::memcpy(&word, validity + i / 8, 8);
    valid += std::popcount(word);
  }
  for (; i < length; ++i) valid += (validity[i / 8] >> (i % 8)) & 1;
  return length - valid;
}

// Flattens an array tree into out. An array adds its node and its own buffers before its children
// add theirs, the depth-first order by which an IPC reader matches them to the schema. Ids start
// from 0, so one Encoder serves one batch and its columns must come in schema order.
struct Encoder {
  EncodedBody& out;
  // Dictionaries met while encoding, by id, for the caller to send first.
  std::vector<std::pair<std::int64_t, std::pair<const ArrowSchema*, const ArrowArray*>>> dictionaries;
  std::int64_t next_dictionary = 0;

  // length is what the parent needs and is cut to what the array holds. Nothing is undone on
  // failure: out then holds a partial batch, which CStreamWriter::write discards by clearing its
  // scratch body on the next call.
  std::expected<void, Error> encode(const ArrowSchema& schema, const ArrowArray& array, std::int64_t length) {
    if (array.offset != 0) return std::unexpected(Error{"Arrow arrays with an offset are not supported"});
    length = std::min(length, array.length);
    // A dictionary-encoded array carries its indices here; the values go
    // out separately as a dictionary batch.
    if (schema.dictionary) {
      if (array.dictionary == nullptr) return std::unexpected(Error{"a dictionary array has no dictionary"});
      // Holds pointers to the caller's schema and array, so both must live until the dictionaries
      // have been sent.
      dictionaries.push_back({next_dictionary++, {schema.dictionary, array.dictionary}});
    }
    auto info = parse_format(schema.format ? schema.format : "");
    if (!info) return std::unexpected(info.error());
    const auto buffer = [&](std::int64_t i) {
      return i < array.n_buffers ? static_cast<const std::uint8_t*>(array.buffers[i]) : nullptr;
    };
    const bool has_validity =
        info->layout != Layout::null && info->layout != Layout::sparse_union && info->layout != Layout::dense_union;
    std::int64_t nulls = 0;
    if (info->layout == Layout::null) {
      nulls = length;
    } else if (has_validity && buffer(0) != nullptr && array.null_count != 0) {
      // The producer's count fits the full array alone, and -1 stands for not counted. If 40 of
      // 100 rows are wanted, or the count is -1, the bitmap of the wanted rows is counted instead.
      nulls = length == array.length && array.null_count > 0 ? array.null_count : count_nulls(buffer(0), length);
    }
    out.add_node(length, nulls);
    if (info->layout == Layout::null) return {};
    if (has_validity) {
      if (nulls > 0) {
        // Ten rows take (10 + 7) / 8 = 2 bytes.
        out.add_buffer(buffer(0), static_cast<std::size_t>((length + 7) / 8));
      } else {
        // The empty buffer keeps the bitmap's place, since buffers are matched by position.
        out.add_buffer(nullptr, 0);
      }
    }
    const auto children = [&](std::int64_t child_length) -> std::expected<void, Error> {
      const ArrowSchema& s = schema;
      // Checked before the loop because one index runs over both child lists.
      if (s.n_children != array.n_children) return std::unexpected(Error{"an Arrow array does not match its schema"});
      for (std::int64_t i = 0; i < array.n_children; ++i) {
        if (auto r = encode(*s.children[i], *array.children[i], child_length); !r) return r;
      }
      return {};
    };
    switch (info->layout) {
      case Layout::null:
        return {};
      case Layout::bits:
        out.add_buffer(buffer(1), static_cast<std::size_t>((length + 7) / 8));
        return {};
      case Layout::fixed:
        out.add_buffer(buffer(1), static_cast<std::size_t>(length * info->width));
        return {};
      case Layout::var32:
      case Layout::var64: {
        const std::size_t w = info->layout == Layout::var32 ? 4 : 8;
        // There is one more offset than values, and the last one wanted gives the size of the
        // data. With offsets 0, 3, 7, 12 and length 2, three offsets go out and end is 7, so the
        // bytes of the row left out are not sent.
        out.add_buffer(buffer(1), static_cast<std::size_t>(length + 1) * w);
        std::int64_t end = 0;
        if (info->layout == Layout::var32) {
          std::int32_t e = 0;
          std::memcpy(&e, buffer(1) + length * 4, 4);
          end = e;
        } else {
          std::memcpy(&end, buffer(1) + length * 8, 8);
        }
        out.add_buffer(buffer(2), static_cast<std::size_t>(end));
        return {};
      }
      case Layout::list32:
      case Layout::list64: {
        const std::size_t w = info->layout == Layout::list32 ? 4 : 8;
        out.add_buffer(buffer(1), static_cast<std::size_t>(length + 1) * w);
        std::int64_t end = 0;
        if (w == 4) {
          std::int32_t e = 0;
          std::memcpy(&e, buffer(1) + length * 4, 4);
          end = e;
        } else {
          std::memcpy(&end, buffer(1) + length * 8, 8);
        }
        // The offsets went out unchanged, so the child is sent from its first value up to the last
        // offset used: offsets 0, 2, 5, 9 with length 2 ask for 5 values.
        return children(end);
      }
      case Layout::fixed_list:
        return children(length * info->width);
      case Layout::strukt:
        return children(length);
      case Layout::sparse_union:
        out.add_buffer(buffer(0), static_cast<std::size_t>(length));
        return children(length);
      case Layout::dense_union:
        out.add_buffer(buffer(0), static_cast<std::size_t>(length));
        out.add_buffer(buffer(1), static_cast<std::size_t>(length) * 4);
        // Dense children have lengths of their own, unrelated to the parent's. Asking for the
        // maximum makes std::min in encode settle on array.length, so each child goes out whole.
        return children(INT64_MAX);
    }
    return {};
  }
};

// Both kinds of batch use the same table. For a record batch it is the message header itself and
// dictionary_id is ignored; for a dictionary it is wrapped together with the id, and is_delta
// false says that the values are the entire dictionary, not an addition to one.
std::string batch_metadata(std::uint8_t header_type, std::int64_t length, const EncodedBody& body,
                           std::int64_t dictionary_id) {
  auto batch = fb::Node::table();
  batch->add_i64(batch_f::length, length)
      .add_child(batch_f::nodes, fb::Node::struct_vector(body.nodes, body.node_count, 8))
      .add_child(batch_f::buffers, fb::Node::struct_vector(body.buffers, body.buffer_count, 8));
  if (header_type == kHeaderRecordBatch) {
    return message_bytes(header_type, std::move(batch), static_cast<std::int64_t>(body.body.size()));
  }
  auto dictionary = fb::Node::table();
  dictionary->add_i64(dict_batch_f::id, dictionary_id)
      .add_child(dict_batch_f::data, std::move(batch))
      .add_bool(dict_batch_f::is_delta, false);
  return message_bytes(header_type, std::move(dictionary), static_cast<std::int64_t>(body.body.size()));
}

}  // namespace

// Keeps plain pointers to the stream and the schema, so both must outlive the writer; write reads
// the schema again for each batch.
CStreamWriter::CStreamWriter(OutputStream& out, const ArrowSchema& schema)
    : out_(&out), schema_(&schema), scratch_(std::make_unique<EncodedBody>()) {}
CStreamWriter::CStreamWriter(CStreamWriter&&) noexcept = default;
CStreamWriter& CStreamWriter::operator=(CStreamWriter&&) noexcept = default;
CStreamWriter::~CStreamWriter() = default;

std::expected<void, Error> CStreamWriter::put(const void* data, std::size_t size) {
  if (auto r = out_->write({static_cast<const std::uint8_t*>(data), size}); !r) return r;
  position_ += size;
  return {};
}

// Sends prefix, flatbuffer and body in stream order. After a failure midway the stream ends inside
// a message.
std::expected<void, Error> CStreamWriter::put_message(const std::string& metadata, const std::string& body) {
  const auto head = prefix(metadata.size());
  if (auto r = put(head.data(), head.size()); !r) return r;
  if (auto r = put(metadata.data(), metadata.size()); !r) return r;
  return put(body.data(), body.size());
}

// The top-level struct is not a column: its children become the fields and its metadata that of
// the schema. The schema message is sent from here, so the stream already holds data when the
// caller receives the writer.
std::expected<CStreamWriter, Error> CStreamWriter::open(OutputStream& out, const ArrowSchema& schema) {
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    return std::unexpected(Error{"an IPC stream needs a struct schema"});
  }
  std::vector<fb::NodePtr> fields;
  std::int64_t next_dictionary = 0;
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    auto field = field_node(*schema.children[i], next_dictionary);
    if (!field) return std::unexpected(field.error());
    fields.push_back(std::move(*field));
  }
  auto node = fb::Node::table();
  node->add_i16(schema_f::endianness, 0).add_child(schema_f::fields, fb::Node::table_vector(std::move(fields)));
  if (auto meta = read_metadata(schema.metadata); !meta.empty()) {
    node->add_child(schema_f::custom_metadata, metadata_node(meta));
  }
  CStreamWriter writer(out, schema);
  // next_dictionary now equals the number of ids given out, so an id can index this vector
  // directly.
  writer.dictionary_sent_.assign(static_cast<std::size_t>(next_dictionary), false);
  const auto metadata = message_bytes(kHeaderSchema, std::move(node), 0);
  if (auto r = writer.put_message(metadata, {}); !r) return std::unexpected(r.error());
  return writer;
}

// Encodes the columns before sending anything, because the dictionaries they use are known only
// afterwards and must precede the batch. An error in a column therefore leaves the stream as it
// was.
std::expected<void, Error> CStreamWriter::write(const ArrowArray& batch, std::int64_t rows) {
  if (finished_) return std::unexpected(Error{"the IPC writer is already finished"});
  if (batch.n_children != schema_->n_children) {
    return std::unexpected(Error{"the record batch does not match the writer's schema"});
  }
  // Asking for 100 rows of a 40-row batch gives 40; a negative count gives 0 and sends an empty
  // batch.
  rows = std::max<std::int64_t>(0, std::min(rows, batch.length));
  EncodedBody& body = *scratch_;
  body.clear();
  Encoder encoder{body, {}, 0};
  for (std::int64_t i = 0; i < batch.n_children; ++i) {
    if (auto r = encoder.encode(*schema_->children[i], *batch.children[i], rows); !r) return r;
  }
  // Dictionaries go out before the first batch that uses them; the
  // producer's dictionaries of one column stay the same from batch to batch.
  for (const auto& [id, pair] : encoder.dictionaries) {
    const auto index = static_cast<std::size_t>(id);
    if (index >= dictionary_sent_.size() || dictionary_sent_[index]) continue;
    EncodedBody dict_body;
    Encoder dict_encoder{dict_body, {}, 0};
    if (auto r = dict_encoder.encode(*pair.first, *pair.second, pair.second->length); !r) return r;
    if (!dict_encoder.dictionaries.empty()) return std::unexpected(Error{"nested dictionaries are not supported"});
    const auto metadata = batch_metadata(kHeaderDictionaryBatch, pair.second->length, dict_body, id);
    if (auto r = put_message(metadata, dict_body.body); !r) return r;
    // Set after the send has succeeded, so a dictionary that failed stays marked as unsent.
    dictionary_sent_[index] = true;
  }
  const auto metadata = batch_metadata(kHeaderRecordBatch, rows, body, 0);
  return put_message(metadata, body.body);
}

// The end marker is a prefix with length 0 and nothing after it. finished_ is set before the
// write, so even after a failed one further calls to write or finish return an error.
std::expected<void, Error> CStreamWriter::finish() {
  if (finished_) return std::unexpected(Error{"the IPC writer is already finished"});
  finished_ = true;
  const auto end = prefix(0);
  return put(end.data(), end.size());
}

}  // namespace platform::arrow::ipc
