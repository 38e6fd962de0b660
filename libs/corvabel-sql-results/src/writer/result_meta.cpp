/*
 * Converts a result's description to JSON and back, and derives a fingerprint from a schema.
 * Reading parses the text, checks each object through Fields and stops at the first problem,
 * returning it as text; unknown keys are ignored. The fingerprint comes from a text that spells
 * out the schema's fields and metadata, hashed to 64 bits. Nothing is kept between calls, but the
 * key names must stay the same on the writing and reading sides.
 */
#include "corvabel/sql_results/writer/result_meta.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/json/parser.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace corvabel::sql_results::writer {

namespace json = platform::json;

std::string format_created_at(platform::base::UtcTime time) {
  return platform::base::format_rfc3339(time, platform::base::FractionDigits::automatic);
}

// Writes the members in a fixed order. sortedFrom and sort are left out when they hold nothing,
// and result_meta_from_json reads their absence as just that, so an unsorted result survives the
// round trip.
std::string to_json(const ResultMeta& meta) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id").string(meta.id);
  w.key("source").string(meta.source);
  w.key("rowCount").unsigned_integer(meta.row_count);
  w.key("batches").begin_array();
  for (const auto& b : meta.batches) {
    w.begin_object();
    w.key("rowOffset").unsigned_integer(b.row_offset);
    w.key("rowCount").unsigned_integer(b.row_count);
    w.key("byteOffset").unsigned_integer(b.byte_offset);
    w.key("metadataLen").unsigned_integer(b.metadata_len);
    w.key("bodyLen").unsigned_integer(b.body_len);
    w.end_object();
  }
  w.end_array();
  w.key("schemaFingerprint").string(meta.schema_fingerprint);
  w.key("createdAt").string(format_created_at(meta.created_at));
  w.key("complete").boolean(meta.complete);
  if (meta.sorted_from) w.key("sortedFrom").string(*meta.sorted_from);
  if (!meta.sort.empty()) {
    w.key("sort").begin_array();
    for (const auto& k : meta.sort) {
      w.begin_object();
      w.key("columnIndex").unsigned_integer(k.column_index);
      w.key("descending").boolean(k.descending);
      w.key("nullsFirst").boolean(k.nulls_first);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

namespace {

// Walks one object's members: each known key at most once, unknown keys skipped.
class Fields {
 public:
  // Keeps a pointer to the value and a view of the name, so both must outlive this object. For a
  // value that is not an object, object_ is null until check reports it.
  Fields(const json::Value& v, std::string_view what) : value_(&v), object_(v.if_object()), what_(what) {}

  // Must succeed before any getter is called, since get uses object_ without testing it. Missing
  // keys are not reported here but by the getter that needs them.
  [[nodiscard]] std::expected<void, std::string> check(std::initializer_list<std::string_view> known) {
    if (!object_)
      return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json::describe(*value_), what_));
    for (std::size_t i = 0; i < object_->size(); ++i) {
      const auto& key = (*object_)[i].key;
      if (std::find(known.begin(), known.end(), key) == known.end()) continue;
      // Compares with the members before this one: for the keys id, x, id the third matches the
      // first and gives a duplicate error. Repeats of an unknown key never get this far.
      for (std::size_t j = 0; j < i; ++j) {
        if ((*object_)[j].key == key) return std::unexpected(fmt::format("duplicate field `{}`", key));
      }
    }
    return {};
  }
  // Returns null for a missing key, which lets callers tell optional members from required ones.
  [[nodiscard]] const json::Value* get(std::string_view key) const { return object_->find(key); }

  template <class T>
  [[nodiscard]] std::expected<T, std::string> uint(std::string_view key) const {
    const auto* v = get(key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    auto n = v->to_uint64();
    // The range test comes before the cast, which would otherwise cut the number down: 4294967296
    // for the 32-bit metadataLen is refused instead of becoming 0.
    if (!n || *n > std::numeric_limits<T>::max()) {
      return std::unexpected(fmt::format("invalid value for `{}`: expected an unsigned integer", key));
    }
    return static_cast<T>(*n);
  }
  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view key) const {
    const auto* v = get(key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return v->as_string();
  }
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const {
    const auto* v = get(key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_bool()) return std::unexpected(fmt::format("invalid type for `{}`: expected a boolean", key));
    return v->as_bool();
  }

 private:
  const json::Value* value_;
  const json::Object* object_;
  std::string_view what_;
};

// Unwraps an expected value into a new variable or returns its error from the enclosing function,
// whose error type must accept it. It expands to several statements, so it needs a braced block,
// and the name must be unused in that scope, also with _result added.
#define CORVABEL_TRY(var, expr)                                    \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// Checks each number on its own, for presence and range. Whether the batch agrees with the data in
// the file is tested later, in ResultStore::read_window.
std::expected<BatchMeta, std::string> read_batch(const json::Value& v) {
  Fields f(v, "BatchMeta");
  if (auto c = f.check({"rowOffset", "rowCount", "byteOffset", "metadataLen", "bodyLen"}); !c) {
    return std::unexpected(c.error());
  }
  CORVABEL_TRY(row_offset, f.uint<std::uint64_t>("rowOffset"));
  CORVABEL_TRY(row_count, f.uint<std::uint64_t>("rowCount"));
  CORVABEL_TRY(byte_offset, f.uint<std::uint64_t>("byteOffset"));
  CORVABEL_TRY(metadata_len, f.uint<std::uint32_t>("metadataLen"));
  CORVABEL_TRY(body_len, f.uint<std::uint64_t>("bodyLen"));
  return BatchMeta{row_offset, row_count, byte_offset, metadata_len, body_len};
}

std::expected<sort::SortKey, std::string> read_sort_key(const json::Value& v) {
  Fields f(v, "SortKey");
  if (auto c = f.check({"columnIndex", "descending", "nullsFirst"}); !c) return std::unexpected(c.error());
  CORVABEL_TRY(column_index, f.uint<std::uint64_t>("columnIndex"));
  CORVABEL_TRY(descending, f.boolean("descending"));
  CORVABEL_TRY(nulls_first, f.boolean("nullsFirst"));
  return sort::SortKey{column_index, descending, nulls_first};
}

}  // namespace

// Returns either a full description or an error, never a partly filled one. The prune code drops
// the error text and goes by the folder's modification time instead.
std::expected<ResultMeta, std::string> result_meta_from_json(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  Fields f(*parsed, "ResultMeta");
  if (auto c = f.check(
          {"id", "source", "rowCount", "batches", "schemaFingerprint", "createdAt", "complete", "sortedFrom", "sort"});
      !c) {
    return std::unexpected(c.error());
  }
  ResultMeta meta;
  CORVABEL_TRY(id, f.string("id"));
  CORVABEL_TRY(source, f.string("source"));
  CORVABEL_TRY(row_count, f.uint<std::uint64_t>("rowCount"));
  meta.id = std::move(id);
  meta.source = std::move(source);
  meta.row_count = row_count;
  const auto* batches = f.get("batches");
  // The member is required even for a result without batches, which to_json writes as an empty
  // array.
  if (!batches) return std::unexpected(std::string("missing field `batches`"));
  if (!batches->is_array()) return std::unexpected(std::string("invalid type for `batches`: expected an array"));
  for (const auto& b : batches->as_array()) {
    CORVABEL_TRY(batch, read_batch(b));
    meta.batches.push_back(batch);
  }
  CORVABEL_TRY(fingerprint, f.string("schemaFingerprint"));
  meta.schema_fingerprint = std::move(fingerprint);
  CORVABEL_TRY(created, f.string("createdAt"));
  auto time = platform::base::parse_rfc3339(created);
  if (!time) return std::unexpected(std::string("invalid value for `createdAt`: expected an RFC 3339 date-time"));
  meta.created_at = *time;
  CORVABEL_TRY(complete, f.boolean("complete"));
  meta.complete = complete;
  // Here null means the same as a missing member, while a null for sort below is refused because
  // it is not an array.
  if (const auto* from = f.get("sortedFrom"); from && !from->is_null()) {
    if (!from->is_string()) return std::unexpected(std::string("invalid type for `sortedFrom`: expected a string"));
    meta.sorted_from = from->as_string();
  }
  if (const auto* keys = f.get("sort")) {
    if (!keys->is_array()) return std::unexpected(std::string("invalid type for `sort`: expected an array"));
    for (const auto& k : keys->as_array()) {
      CORVABEL_TRY(key, read_sort_key(k));
      meta.sort.push_back(key);
    }
  }
  return meta;
}

#undef CORVABEL_TRY

namespace {

// A text in debug form: between double quotes, quote, backslash and control
// characters escaped, so no name or value can imitate a separator.
void append_debug(std::string& out, std::string_view s) {
  out += '"';
  // The loop variable must be unsigned: as negative values, the bytes of multi-byte UTF-8
  // characters would pass the test for control characters below and be escaped. As it is, they are
  // copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes the pairs as a bracketed list, such as [("k", "v")], and plain [] when there are none, so
// that empty metadata still leaves a mark in the text.
void append_metadata(std::string& out, const platform::arrow::Metadata& metadata) {
  // std::map is already sorted by key, and keys are unique.
  out += '[';
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += '(';
    append_debug(out, key);
    out += ", ";
    append_debug(out, value);
    out += ')';
  }
  out += ']';
}

}  // namespace

// Two schemas get the same text only if names, types, nullability, metadata and the order of the
// fields agree. Changing a separator, an escape or the order of the parts changes the
// fingerprints, so they would no longer match those already stored in descriptions.
std::string schema_fingerprint(const platform::arrow::Schema& schema) {
  std::string text;
  for (const auto& field : schema.fields) {
    append_debug(text, field.name);
    // Byte 0x1f parts the items of a field and 0x1e ends the field. A nullable field named a
    // without metadata gives "a" in quotes, its type name, true and [], with 0x1f between them and
    // 0x1e at the end.
    text += '\x1f';
    text += field.type.name();
    text += '\x1f';
    text += field.nullable ? "true" : "false";
    text += '\x1f';
    append_metadata(text, field.metadata);
    text += '\x1e';
  }
  append_metadata(text, schema.metadata);
  // This is 64-bit FNV-1a: each byte is XORed in first and the product taken after, and that order
  // matters to the outcome. The multiplication wraps modulo 2^64, which is well defined for
  // unsigned numbers.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Padding with zeros keeps the length at 16 digits, so a hash of 0xab gives 00000000000000ab.
  return fmt::format("{:016x}", hash);
}

}  // namespace corvabel::sql_results::writer
