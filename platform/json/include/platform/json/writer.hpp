#pragma once

// Writers appending JSON text to one std::string.
//
// Compact: no blank or line break. Pretty: two-space indent, `"k": v`, one
// member or element per line, empty containers as {} and []. Both escape
// only what JSON requires (quotation mark, reverse solidus, U+0000-U+001F as
// \b \f \n \r \t or \u00XX), write "/" and non-ASCII as is, and end without
// a newline (append one yourself where a file wants it).
//
// Whole values:   std::string text = json::write(value);            // compact
//                 json::write(out, value, json::Layout::pretty);     // appends
// Streaming, in a fixed key order, straight from your records:
//   json::Writer w(out);
//   w.begin_object();
//   w.member("tableName", name);          // to_json(Writer&, const T&) for T
//   w.member("limit", std::optional<int>{});   // an absent optional writes null
//   w.key("items").begin_array();
//   for (const auto& item : items) w.write(item);
//   w.end_array();
//   w.end_object();
//
// One to_json per payload type, found by argument-dependent lookup, in the
// payload's own namespace (see reader.hpp for the matching from_json):
//   void to_json(json::Writer& w, const TabRequest& r) {
//     w.begin_object().member("tabId", r.tab_id).member("limit", r.limit).end_object();
//   }
//   std::string text = json::to_json_text(request);

#include <platform/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

enum class Layout : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next member; exactly one value must follow.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  // Shortest round-trip text (append_double); a non-finite double writes
  // null (check std::isfinite first where null is not acceptable).
  Writer& floating(double d);
  // Writes `json_number` as it is. Precondition: is_json_number(json_number).
  Writer& number_text(std::string_view json_number);
  // Writes `json_text`, one whole JSON value taken from a text that was
  // read (e.g. StreamReader::read_raw), as it is.
  Writer& raw(std::string_view json_text);
  Writer& value(const Value& v);

  // key(name) then to_json(*this, v).
  template <class T>
  Writer& member(std::string_view name, const T& v);
  // to_json(*this, v): the payload's own writer, or a built-in one below.
  template <class T>
  Writer& write(const T& v);

  // True when a string held bytes that are not UTF-8; each such byte was
  // written as U+FFFD so that the output stays valid JSON.
  [[nodiscard]] bool replaced_invalid_utf8() const noexcept { return replaced_invalid_utf8_; }
  [[nodiscard]] std::string& output() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Layout layout_;
  bool after_key_ = false;
  bool replaced_invalid_utf8_ = false;
  // One entry per open container, 1 once it has an item; a string, so that
  // the usual shallow nesting needs no allocation.
  std::string has_items_;
};

// Appends `v` to `out`.
void write(std::string& out, const Value& v, Layout layout = Layout::compact);
// `v` as a new text.
[[nodiscard]] std::string write(const Value& v, Layout layout = Layout::compact);
// Appends `text` as a quoted JSON string, escaped as every writer here
// escapes; false when an invalid UTF-8 byte was replaced by U+FFFD.
bool append_quoted(std::string& out, std::string_view text);

// Built-in writers for to_json lookups.
void to_json(Writer& w, const Value& v);
void to_json(Writer& w, const Object& o);
void to_json(Writer& w, std::nullptr_t);
void to_json(Writer& w, bool b);
void to_json(Writer& w, std::string_view s);
void to_json(Writer& w, const std::string& s);
void to_json(Writer& w, const char* s);
void to_json(Writer& w, int n);
void to_json(Writer& w, long n);
void to_json(Writer& w, long long n);
void to_json(Writer& w, unsigned n);
void to_json(Writer& w, unsigned long n);
void to_json(Writer& w, unsigned long long n);
void to_json(Writer& w, double d);

// An absent optional is written as null, never left out.
template <class T>
void to_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.write(*v);
  } else {
    w.null();
  }
}

template <class T>
void to_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) w.write(item);
  w.end_array();
}

// An object with the map's keys in the map's own order.
template <class T, class Compare>
void to_json(Writer& w, const std::map<std::string, T, Compare>& v) {
  w.begin_object();
  for (const auto& [key, item] : v) w.member(key, item);
  w.end_object();
}

template <class T>
Writer& Writer::write(const T& v) {
  using platform::json::to_json;
  to_json(*this, v);
  return *this;
}

template <class T>
Writer& Writer::member(std::string_view name, const T& v) {
  key(name);
  return write(v);
}

// The text of any value that has a to_json.
template <class T>
[[nodiscard]] std::string to_json_text(const T& v, Layout layout = Layout::compact) {
  std::string out;
  Writer w(out, layout);
  w.write(v);
  return out;
}

}  // namespace platform::json
