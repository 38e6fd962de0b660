/*
 * Converts parsed JSON values into C++ values and returns mismatches as errors that carry a kind,
 * a message and an offset. The scalar overloads check the kind first and the range second. Record
 * matches its registered fields to an object by key or to an array by position and passes each
 * value to that field's reader, while the tag functions turn a variant name into its index in the
 * caller's list. Reading stops at the first error, and fields handled before it have already been
 * passed to their readers with their targets.
 */
#include <platform/json/reader.hpp>

#include <bitset>
#include <limits>
#include <string>

#include <platform/base/utf.hpp>

namespace platform::json {
namespace {

// Judges the spelling, not the value: "1.0" and "1e2" are whole numbers but count as floating
// point, so the integer readers refuse them.
bool integer_syntax(std::string_view text) noexcept { return text.find_first_of(".eE") == std::string_view::npos; }

Error make(ErrorKind kind, std::string message, std::size_t offset) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  e.offset = offset;
  return e;
}

// A source offset of 0 becomes no_offset, so an error about such a value carries no position.
std::size_t offset_of(const Value& v) noexcept { return v.source_offset() == 0 ? Error::no_offset : v.source_offset(); }

// A wrong kind or a fractional spelling is an invalid type, while an integer that does not fit is
// an invalid value. Reading 200 into a signed char passes the syntax test, exceeds 127 and gives
// the second error. out is written only on success.
template <class T>
ReadResult read_signed(const Value& v, T& out, std::string_view expected) {
  if (!v.is_number() || !integer_syntax(v.number_text())) return std::unexpected(invalid_type(v, expected));
  const auto n = v.to_int64();
  // The empty result has to be ruled out before *n is read, and the limits are compared before the
  // cast narrows the number.
  if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(v, expected));
  }
  out = static_cast<T>(*n);
  return {};
}

template <class T>
ReadResult read_unsigned(const Value& v, T& out, std::string_view expected) {
  if (!v.is_number() || !integer_syntax(v.number_text())) return std::unexpected(invalid_type(v, expected));
  const auto n = v.to_uint64();
  // Only the upper limit needs comparing for an unsigned result. For unsigned char, 256 exceeds
  // 255 and is refused here; the cast alone would wrap it to 0.
  if (!n || *n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, expected));
  out = static_cast<T>(*n);
  return {};
}

std::string struct_expectation(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

constexpr std::string_view fewer_elements = "fewer elements in array";

}  // namespace

// Supplies the "found" half of the messages. Booleans show their value, but numbers and strings
// are named by kind only, so their content does not appear in the error.
std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return integer_syntax(found.number_text()) ? "integer" : "floating point";
    case Kind::string:
      return "string";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only when kind() gives a value outside the cases above; it keeps every path returning
  // a string.
  return "null";
}

// For a value of the wrong kind: true where a string is wanted gives "invalid type: boolean
// `true`, expected a string".
Error invalid_type(const Value& found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += describe(found);
  m += ", expected ";
  m += expected;
  return make(ErrorKind::invalid_type, std::move(m), offset_of(found));
}

// For a value of the right kind with unacceptable content: 300 read as an unsigned char gives
// "invalid value: integer, expected u8".
Error invalid_value(const Value& found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += describe(found);
  m += ", expected ";
  m += expected;
  return make(ErrorKind::invalid_value, std::move(m), offset_of(found));
}

Error invalid_length(std::size_t length, std::string_view expected, std::size_t offset) {
  std::string m = "invalid length ";
  m += std::to_string(length);
  m += ", expected ";
  m += expected;
  return make(ErrorKind::invalid_length, std::move(m), offset);
}

Error missing_field(std::string_view name, std::size_t offset) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return make(ErrorKind::missing_field, std::move(m), offset);
}

Error duplicate_field(std::string_view name, std::size_t offset) {
  std::string m = "duplicate field `";
  m += name;
  m += '`';
  return make(ErrorKind::duplicate_field, std::move(m), offset);
}

// The wording follows the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", and three give "expected one of `a`, `b`, `c`". Only the variant goes through echo_text,
// because it comes from the input while the names come from the caller.
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names, std::size_t offset) {
  std::string m = "unknown variant `";
  m += base::echo_text(variant);
  if (names.empty()) {
    // Each branch has to begin with the backtick that closes the quoted variant.
    m += "`, there are no variants";
    return make(ErrorKind::unknown_variant, std::move(m), offset);
  }
  m += "`, expected ";
  if (names.size() == 1) {
    m += '`';
    m += names[0];
    m += '`';
  } else if (names.size() == 2) {
    m += '`';
    m += names[0];
    m += "` or `";
    m += names[1];
    m += '`';
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) m += ", ";
      m += '`';
      m += names[i];
      m += '`';
    }
  }
  return make(ErrorKind::unknown_variant, std::move(m), offset);
}

// ---- Built-in readers --------------------------------------------------------

ReadResult from_json(const Value& v, Value& out) {
  out = v;
  return {};
}

ReadResult from_json(const Value& v, bool& out) {
  const auto b = v.if_bool();
  if (!b) return std::unexpected(invalid_type(v, "a boolean"));
  out = *b;
  return {};
}

ReadResult from_json(const Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (s == nullptr) return std::unexpected(invalid_type(v, "a string"));
  out = *s;
  return {};
}

ReadResult from_json(const Value& v, Object& out) {
  const Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(invalid_type(v, "a map"));
  out = *o;
  return {};
}

ReadResult from_json(const Value& v, signed char& out) { return read_signed(v, out, "i8"); }
ReadResult from_json(const Value& v, short& out) { return read_signed(v, out, "i16"); }
ReadResult from_json(const Value& v, int& out) { return read_signed(v, out, "i32"); }
// long and long long are distinct types even where both have 64 bits, so each needs its own
// overload.
ReadResult from_json(const Value& v, long& out) { return read_signed(v, out, "i64"); }
ReadResult from_json(const Value& v, long long& out) { return read_signed(v, out, "i64"); }
ReadResult from_json(const Value& v, unsigned char& out) { return read_unsigned(v, out, "u8"); }
ReadResult from_json(const Value& v, unsigned short& out) { return read_unsigned(v, out, "u16"); }
ReadResult from_json(const Value& v, unsigned& out) { return read_unsigned(v, out, "u32"); }
ReadResult from_json(const Value& v, unsigned long& out) { return read_unsigned(v, out, "u64"); }
ReadResult from_json(const Value& v, unsigned long long& out) { return read_unsigned(v, out, "u64"); }

ReadResult from_json(const Value& v, double& out) {
  // There is no integer_syntax test here: a double accepts either spelling, so 3 is read as well
  // as 3.0.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  const auto d = v.to_double();
  if (!d) return std::unexpected(invalid_value(v, "f64"));
  out = *d;
  return {};
}

// ---- Records -----------------------------------------------------------------

Record& Record::add(std::string_view key, void* out, Thunk read, Presence presence) noexcept {
  // A field too many only sets a flag, since add returns the record for chaining and cannot report
  // an error itself; read then refuses before any field is touched. The target behind out must
  // stay alive until read has run.
  if (count_ == max_fields) {
    overflow_ = true;
    return *this;
  }
  fields_[count_++] = Field{key, out, read, presence};
  return *this;
}

// An object is matched by key and ignores skip_leading. An array is matched by position, and only
// if allow_array_ is set; otherwise it ends as an invalid type like any other kind.
ReadResult Record::read(const Value& v, std::size_t skip_leading) const {
  if (overflow_) return std::unexpected(Error::custom("too many fields in struct " + std::string(name_)));
  if (const Object* object = v.if_object()) return read_object(*object, offset_of(v));
  if (const Array* array = v.if_array(); array != nullptr && allow_array_) {
    return read_array(*array, skip_leading, offset_of(v));
  }
  return std::unexpected(invalid_type(v, struct_expectation(name_)));
}

// Works in two passes: present members are read in document order, then absent fields are settled
// in the order they were added. With several faults in the input, one in a present member is
// therefore reported before a missing field.
ReadResult Record::read_object(const Object& object, std::size_t end_offset) const {
  // One bit per registered field. add keeps count_ within max_fields, so the index stays in range.
  std::bitset<max_fields> seen;
  for (const Member& member : object) {
    std::size_t i = 0;
    while (i < count_ && fields_[i].key != member.key) ++i;
    // Unknown keys are ignored, even when repeated; the duplicate check covers registered keys
    // only.
    if (i == count_) continue;
    // Checked before the reader runs, so a second value does not overwrite the first.
    if (seen[i]) return std::unexpected(duplicate_field(member.key, offset_of(member.value)));
    seen[i] = true;
    const Field& field = fields_[i];
    if (auto r = field.read(member.value, field.out); !r) return r;
  }
  static const Value null_value;
  for (std::size_t i = 0; i < count_; ++i) {
    if (seen[i]) continue;
    const Field& field = fields_[i];
    if (field.presence == Presence::required) return std::unexpected(missing_field(field.key, end_offset));
    // An absent optional field is read from a null value, leaving its reader to decide what null
    // means. A defaulted field is not touched and keeps what its target already held.
    if (field.presence == Presence::optional) {
      if (auto r = field.read(null_value, field.out); !r) return r;
    }
  }
  return {};
}

// Element skip_leading + i feeds field i. With skip_leading 1 and three elements, given is 2, and
// elements 1 and 2 go to fields 0 and 1.
ReadResult Record::read_array(const Array& array, std::size_t skip_leading, std::size_t end_offset) const {
  // The comparison prevents unsigned wrap-around: an empty array with skip_leading 1 gives 0
  // rather than a huge count.
  const std::size_t given = array.size() > skip_leading ? array.size() - skip_leading : 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Field& field = fields_[i];
    if (i >= given) {
      // The array ended early: fine only when every remaining field has a default.
      for (std::size_t k = i; k < count_; ++k) {
        // Stricter than the object form: an optional field missing from the end of an array is an
        // error too, and is not read as null.
        if (fields_[k].presence != Presence::defaulted) {
          std::string expected = "struct ";
          expected += name_;
          expected += " with ";
          expected += std::to_string(count_);
          expected += count_ == 1 ? " element" : " elements";
          return std::unexpected(invalid_length(given, expected, end_offset));
        }
      }
      return {};
    }
    if (auto r = field.read(array[skip_leading + i], field.out); !r) return r;
  }
  // Surplus elements are refused only after the fields are read, so an error inside a field is
  // reported first.
  if (given > count_) return std::unexpected(invalid_length(array.size(), fewer_elements, end_offset));
  return {};
}

// ---- Enums and tagged unions -------------------------------------------------

namespace {

// The result is the position in names, so the caller's list must follow the order it uses for its
// variants. name_value only provides the offset for the error.
std::expected<std::size_t, Error> variant_index(const Value& name_value, std::string_view name,
                                                std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names, offset_of(name_value)));
}

}  // namespace

// Accepts a variant without content in two spellings, "a" and {"a": null}, and gives the same
// index for both.
std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names) {
  if (const std::string* s = v.if_string()) return variant_index(v, *s, names);
  if (const Object* o = v.if_object()) {
    if (o->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const Member& only = (*o)[0];
    // The name is resolved before the content is checked, so an unknown variant is reported ahead
    // of unwanted content.
    auto index = variant_index(only.value, only.key, names);
    if (!index) return index;
    if (!only.value.is_null()) return std::unexpected(invalid_type(only.value, "unit"));
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// An object is scanned to its end even after the tag is found, so that a repeated tag is noticed.
// In an array the first element is the tag, and the fields after it can be read with a
// skip_leading of 1.
std::expected<std::size_t, Error> read_internal_tag(const Value& v, std::string_view tag_key,
                                                    std::span<const std::string_view> names,
                                                    std::string_view expecting) {
  const Value* tag = nullptr;
  if (const Object* o = v.if_object()) {
    for (const Member& member : *o) {
      if (member.key != tag_key) continue;
      if (tag != nullptr) return std::unexpected(duplicate_field(tag_key, offset_of(member.value)));
      tag = &member.value;
    }
  } else if (const Array* a = v.if_array()) {
    // An empty array leaves tag null and so ends as a missing field.
    if (!a->empty()) tag = &a->front();
  } else {
    return std::unexpected(invalid_type(v, expecting));
  }
  if (tag == nullptr) return std::unexpected(missing_field(tag_key, offset_of(v)));
  const std::string* name = tag->if_string();
  if (name == nullptr) return std::unexpected(invalid_type(*tag, "variant identifier"));
  return variant_index(*tag, *name, names);
}

std::expected<AdjacentTag, Error> read_adjacent_tag(const Value& v, std::string_view tag_key,
                                                    std::string_view content_key,
                                                    std::span<const std::string_view> names,
                                                    std::string_view expecting) {
  return read_adjacent_tag_with(v, tag_key, content_key, names, expecting, nullptr, nullptr);
}

// Takes [tag, content] or an object with the two keys in either order. The returned content
// pointer refers into v, so v must outlive the result.
std::expected<AdjacentTag, Error> read_adjacent_tag_with(const Value& v, std::string_view tag_key,
                                                         std::string_view content_key,
                                                         std::span<const std::string_view> names,
                                                         std::string_view expecting, ContentThunk read_content,
                                                         void* context) {
  if (const Array* a = v.if_array()) {
    if (a->size() < 2) return std::unexpected(invalid_length(a->size(), expecting, offset_of(v)));
    const std::string* name = (*a)[0].if_string();
    if (name == nullptr) return std::unexpected(invalid_type((*a)[0], "variant identifier"));
    auto index = variant_index((*a)[0], *name, names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (read_content != nullptr) {
      if (auto r = read_content(context, *index, (*a)[1]); !r) return std::unexpected(std::move(r.error()));
    }
    // Tested after the content is read, so a content error takes precedence over surplus elements.
    if (a->size() > 2) return std::unexpected(invalid_length(a->size(), fewer_elements, offset_of(v)));
    return AdjacentTag{*index, &(*a)[1]};
  }
  const Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(invalid_type(v, expecting));
  const Value* tag = nullptr;
  const Value* content = nullptr;
  std::size_t variant = 0;
  for (const Member& member : *o) {
    if (member.key == tag_key) {
      if (tag != nullptr) return std::unexpected(duplicate_field(tag_key, offset_of(member.value)));
      tag = &member.value;
      // In the object form the tag may also be a map with a single key and null; the array form
      // takes only a string.
      auto index = read_variant(member.value, names);
      if (!index) return std::unexpected(std::move(index.error()));
      variant = *index;
    } else if (member.key == content_key) {
      if (content != nullptr) return std::unexpected(duplicate_field(content_key, offset_of(member.value)));
      content = &member.value;
    } else {
      continue;
    }
    // Both known for the first time: judge the content before reading on.
    if (read_content != nullptr && tag != nullptr && content != nullptr) {
      // If the content comes first, its check waits for the tag, because the callback needs the
      // variant index.
      if (auto r = read_content(context, variant, *content); !r) return std::unexpected(std::move(r.error()));
      read_content = nullptr;
    }
  }
  // Missing content is not an error here: the pointer stays null and the callback has not run, so
  // the caller must handle that case.
  if (tag == nullptr) return std::unexpected(missing_field(tag_key, offset_of(v)));
  return AdjacentTag{variant, content};
}

}  // namespace platform::json
