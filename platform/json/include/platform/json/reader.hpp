#pragma once

// Typed reading of records, enums and tagged unions from a parsed Value, with
// the reader's fixed texts:
//   "missing field `{}`"             a required key is absent (first in declared order)
//   "duplicate field `{}`"           a known key given twice in one object
//   "invalid type: {}, expected {}"  e.g. "invalid type: string, expected u32"
//   "invalid value: {}, expected {}" e.g. "invalid value: integer, expected u8"
//   "invalid length {}, expected {}" e.g. "invalid length 1, expected struct X with 2 elements"
//   "unknown variant `{}`, expected {}" e.g. "unknown variant `Put`, expected one of `put`, `update`, `delete`"
// The found value is described by its kind only ("null", "boolean `true`",
// "integer", "floating point", "string", "sequence", "map"): its content is
// never echoed. Expected texts for built-in types: "a string", "a boolean",
// "i8".."i64", "u8".."u64", "f64", "a sequence", "a map", "struct {Name}".
//
// A record, read from an object by key (unknown keys ignored, a null optional
// = absent) or from a positional array in declared order:
//
//   struct TabRequest {
//     std::string tab_id;
//     std::optional<std::uint32_t> limit;    // absent or null -> empty
//     std::vector<std::string> columns;      // absent -> stays empty
//     ExportFormat format = ExportFormat::csv;
//   };
//
//   enum class ExportFormat { csv, json };
//   inline constexpr std::string_view export_format_names[] = {"csv", "json"};
//   json::ReadResult from_json(const json::Value& v, ExportFormat& out) {
//     return json::read_enum(v, out, export_format_names);   // "csv" or {"csv": null}
//   }
//   void to_json(json::Writer& w, ExportFormat f) { w.string(export_format_names[static_cast<int>(f)]); }
//
//   json::ReadResult from_json(const json::Value& v, TabRequest& out) {
//     return json::Record("TabRequest")
//         .required("tabId", out.tab_id)
//         .optional("limit", out.limit)
//         .defaulted("columns", out.columns)
//         .defaulted("format", out.format)
//         .read(v);
//   }
//   void to_json(json::Writer& w, const TabRequest& r) {   // fixed key order, null for empty optionals
//     w.begin_object()
//         .member("tabId", r.tab_id).member("limit", r.limit)
//         .member("columns", r.columns).member("format", r.format)
//         .end_object();
//   }
//
//   auto request = json::read<TabRequest>(value);            // std::expected<TabRequest, Error>
//   auto request2 = json::read_text<TabRequest>(text);       // parse + read; errors carry line/column
//
// from_json functions live in the payload's namespace and are found by
// argument-dependent lookup, like to_json (writer.hpp).

#include <platform/json/error.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::json {

using ReadResult = std::expected<void, Error>;

// ---- The fixed texts, for readers written by hand ----------------------------

// "null", "boolean `true`", "integer", "floating point", "string", "sequence", "map".
[[nodiscard]] std::string describe(const Value& found);
// Each error carries found.source_offset() as its offset, where one is given.
[[nodiscard]] Error invalid_type(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected,
                                   std::size_t offset = Error::no_offset);
[[nodiscard]] Error missing_field(std::string_view name, std::size_t offset = Error::no_offset);
[[nodiscard]] Error duplicate_field(std::string_view name, std::size_t offset = Error::no_offset);
// "unknown variant `{variant}`, expected one of `a`, `b`, `c`"; with two names
// "expected `a` or `b`", with one "expected `a`", with none "unknown variant
// `{variant}`, there are no variants". The variant is outside input: one
// longer than 200 characters is quoted cut (platform::base::echo_text).
[[nodiscard]] Error unknown_variant(std::string_view variant, std::span<const std::string_view> names,
                                    std::size_t offset = Error::no_offset);

// ---- Built-in readers --------------------------------------------------------

ReadResult from_json(const Value& v, Value& out);
ReadResult from_json(const Value& v, bool& out);
ReadResult from_json(const Value& v, std::string& out);
ReadResult from_json(const Value& v, Object& out);
// Integers: a JSON number in integer syntax inside the type's range; a
// fraction or exponent is an invalid type, an integer outside the range an
// invalid value ("invalid value: integer, expected u32").
ReadResult from_json(const Value& v, signed char& out);
ReadResult from_json(const Value& v, short& out);
ReadResult from_json(const Value& v, int& out);
ReadResult from_json(const Value& v, long& out);
ReadResult from_json(const Value& v, long long& out);
ReadResult from_json(const Value& v, unsigned char& out);
ReadResult from_json(const Value& v, unsigned short& out);
ReadResult from_json(const Value& v, unsigned& out);
ReadResult from_json(const Value& v, unsigned long& out);
ReadResult from_json(const Value& v, unsigned long long& out);
// Any JSON number; beyond the double range an invalid value ("expected f64").
ReadResult from_json(const Value& v, double& out);

// null -> empty; anything else is read as T.
template <class T>
ReadResult from_json(const Value& v, std::optional<T>& out);
// An array, each element read as T; the first failure ends the read.
template <class T>
ReadResult from_json(const Value& v, std::vector<T>& out);
// An object, each member value read as T; a repeated key keeps the later value.
template <class T>
ReadResult from_json(const Value& v, std::map<std::string, T, std::less<>>& out);

// `v` read as T (T value-initialised first, then from_json).
template <class T>
[[nodiscard]] std::expected<T, Error> read(const Value& v);
// Parses `text` and reads it as T; every error carries line and column
// (Error::to_string gives "{message} at line {} column {}").
template <class T>
[[nodiscard]] std::expected<T, Error> read_text(std::string_view text, const ParseOptions& options = {});

// ---- Records -----------------------------------------------------------------

// Declares a record's fields in their declared order, then reads one value:
//  - an object: members in order; unknown keys skipped; a known key met twice
//    fails "duplicate field"; each value read by its field's type, the first
//    failure ending the read; then the first absent required field fails
//    "missing field";
//  - an array: element i is field i (after `skip_leading` elements, for the
//    tag of an internally tagged union); too few elements fail "invalid
//    length {n}, expected struct {Name} with {N} elements" unless every
//    missing field is defaulted; too many fail "invalid length {len},
//    expected fewer elements in array";
//  - anything else: "invalid type: {}, expected struct {Name}".
// Field kinds:
//  - required: must be present (null is read by the type and usually refused);
//  - optional (std::optional<T>): absent or null -> empty; in the array form
//    its element must still be there (null allowed);
//  - defaulted: absent -> `out` keeps the value it had (set the default
//    before reading); null is read by the type; the array may end before it.
//    A std::optional field declared defaulted reads null and absent as
//    empty and may also be left out at the end of the array form.
// Holds pointers to the outputs: build, read, discard.
class Record {
 public:
  static constexpr std::size_t max_fields = 64;

  // `name` is the record's type name as it appears in "struct {name}".
  explicit Record(std::string_view name) noexcept : name_(name) {}

  template <class T>
  Record& required(std::string_view key, T& out) {
    return add(key, &out, &read_into<T>, Presence::required);
  }
  template <class T>
  Record& optional(std::string_view key, std::optional<T>& out) {
    return add(key, &out, &read_into<std::optional<T>>, Presence::optional);
  }
  template <class T>
  Record& defaulted(std::string_view key, T& out) {
    return add(key, &out, &read_into<T>, Presence::defaulted);
  }
  // Refuses the positional array form (as an invalid type).
  Record& object_only() noexcept {
    allow_array_ = false;
    return *this;
  }

  [[nodiscard]] ReadResult read(const Value& v, std::size_t skip_leading = 0) const;

 private:
  using Thunk = ReadResult (*)(const Value&, void*);
  enum class Presence : std::uint8_t { required, optional, defaulted };
  struct Field {
    std::string_view key;
    void* out = nullptr;
    Thunk read = nullptr;
    Presence presence = Presence::required;
  };

  template <class T>
  static ReadResult read_into(const Value& v, void* out) {
    using platform::json::from_json;
    return from_json(v, *static_cast<T*>(out));
  }
  Record& add(std::string_view key, void* out, Thunk read, Presence presence) noexcept;
  ReadResult read_object(const Object& object, std::size_t end_offset) const;
  ReadResult read_array(const Array& array, std::size_t skip_leading, std::size_t end_offset) const;

  std::string_view name_;
  std::array<Field, max_fields> fields_{};
  std::size_t count_ = 0;
  bool allow_array_ = true;
  bool overflow_ = false;
};

// ---- Enums and tagged unions -------------------------------------------------

// A unit variant by its exact text (case-sensitive): a JSON string, or an
// object with exactly one member whose name is the variant and whose value
// is null ({"csv": null}). Returns the index into `names`. Other JSON types
// fail "invalid type: {}, expected string or map"; an object with another
// number of members "invalid value: map, expected map with a single key"; a
// non-null member value "invalid type: {}, expected unit".
[[nodiscard]] std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names);

// read_variant into an enum whose values are 0..N-1 in the order of `names`.
template <class E>
requires std::is_enum_v<E> ReadResult read_enum(const Value& v, E& out, std::span<const std::string_view> names) {
  auto index = read_variant(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

// Internally tagged union: the variant is named by the member `tag_key` of
// an object, which also holds the variant's fields (read them with
// Record::read(v), which skips the tag as an unknown key), or by the first
// element of an array, whose remaining elements are the fields
// (Record::read(v, 1)). Failures: "missing field `{tag_key}`" (also for an
// empty array), "duplicate field `{tag_key}`", a tag that is not a string
// "invalid type: {}, expected variant identifier", an unknown name
// "unknown variant", any other JSON type "invalid type: {}, expected {expecting}".
[[nodiscard]] std::expected<std::size_t, Error> read_internal_tag(const Value& v, std::string_view tag_key,
                                                                  std::span<const std::string_view> names,
                                                                  std::string_view expecting);

// Adjacently tagged union: {tag_key: name, content_key: content} in either
// order, other members skipped; or the array [name, content]. The tag is read
// as read_variant does (the array form takes a string only). `content` is
// nullptr when the object has no content member: the caller decides whether
// that variant needs one (missing_field(content_key, v.source_offset())).
// Failures: "missing field `{tag_key}`", "duplicate field `{}`" for either
// key, "unknown variant", an array of 0 or 1 elements "invalid length {n},
// expected {expecting}", of more than 2 "invalid length {n}, expected fewer
// elements in array", any other JSON type "invalid type: {}, expected {expecting}".
struct AdjacentTag {
  std::size_t variant = 0;
  const Value* content = nullptr;
};
[[nodiscard]] std::expected<AdjacentTag, Error> read_adjacent_tag(const Value& v, std::string_view tag_key,
                                                                  std::string_view content_key,
                                                                  std::span<const std::string_view> names,
                                                                  std::string_view expecting);

// The same, judging the content as soon as both tag and content are known,
// so that failures come in the order the members stand: `read_content(variant,
// content)` -> ReadResult runs before any later member is looked at (a later
// repeated key then goes unreported when the content fails); in the array
// form it runs before surplus elements are refused.
template <class ReadContent>
[[nodiscard]] std::expected<AdjacentTag, Error> read_adjacent_tag(const Value& v, std::string_view tag_key,
                                                                  std::string_view content_key,
                                                                  std::span<const std::string_view> names,
                                                                  std::string_view expecting,
                                                                  ReadContent&& read_content);

using ContentThunk = ReadResult (*)(void* context, std::size_t variant, const Value& content);
[[nodiscard]] std::expected<AdjacentTag, Error> read_adjacent_tag_with(const Value& v, std::string_view tag_key,
                                                                       std::string_view content_key,
                                                                       std::span<const std::string_view> names,
                                                                       std::string_view expecting,
                                                                       ContentThunk read_content, void* context);

// ---- Template definitions ----------------------------------------------------

template <class T>
ReadResult from_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  using platform::json::from_json;
  if (auto r = from_json(v, item); !r) return r;
  out = std::move(item);
  return {};
}

template <class T>
ReadResult from_json(const Value& v, std::vector<T>& out) {
  const Array* array = v.if_array();
  if (array == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(array->size());
  using platform::json::from_json;
  for (const Value& element : *array) {
    T item{};
    if (auto r = from_json(element, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
ReadResult from_json(const Value& v, std::map<std::string, T, std::less<>>& out) {
  const Object* object = v.if_object();
  if (object == nullptr) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T, std::less<>> items;
  using platform::json::from_json;
  for (const Member& member : *object) {
    T item{};
    if (auto r = from_json(member.value, item); !r) return r;
    items.insert_or_assign(member.key, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class ReadContent>
std::expected<AdjacentTag, Error> read_adjacent_tag(const Value& v, std::string_view tag_key,
                                                    std::string_view content_key,
                                                    std::span<const std::string_view> names, std::string_view expecting,
                                                    ReadContent&& read_content) {
  using F = std::remove_reference_t<ReadContent>;
  const ContentThunk thunk = [](void* context, std::size_t variant, const Value& content) -> ReadResult {
    return (*static_cast<F*>(context))(variant, content);
  };
  return read_adjacent_tag_with(v, tag_key, content_key, names, expecting, thunk,
                                const_cast<void*>(static_cast<const void*>(&read_content)));
}

template <class T>
std::expected<T, Error> read(const Value& v) {
  T out{};
  using platform::json::from_json;
  if (auto r = from_json(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
std::expected<T, Error> read_text(std::string_view text, const ParseOptions& options) {
  auto parsed = parse(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto out = read<T>(*parsed);
  if (!out) out.error().locate(text);
  return out;
}

}  // namespace platform::json
