#pragma once

// Field tables: a record is described once, as its wire names and members,
// and one generic routine reads it from a StreamReader and writes it with a
// Writer. Service shapes (request and reply bodies) are declared this way:
//
//   struct Capacity { std::string table_name; std::optional<double> units; };
//   constexpr auto json_fields(json::Shape<Capacity>) {   // beside the type, found by ADL
//     return json::fields(json::field("TableName", &Capacity::table_name),
//                         json::field("CapacityUnits", &Capacity::units));
//   }
//   json::read_record_text(body, capacity);      // false on malformed text or a wrong type
//   std::string text = json::write_record_text(capacity);
//
// Reading: unknown members are skipped; a member that is null is taken as
// absent and left as it was (so is a null list element of record type); a
// member given twice keeps the later value.
// Writing: members in table order, an absent optional member left out.
// Values: std::string, bool, integers (read as 64-bit, then narrowed),
// double, std::optional, std::vector, std::map with string keys, records
// with a table, and any type with its own stream_read/stream_write overloads
// in its namespace (e.g. a tagged union).

#include <platform/json/stream_reader.hpp>
#include <platform/json/writer.hpp>

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::json {

// The tag by which json_fields overloads are told apart.
template <class T>
struct Shape {};

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

template <class T>
concept HasFields = requires {
  json_fields(Shape<T>{});
};

// ---- reading ----

inline bool stream_read(StreamReader& in, std::string& out) {
  auto s = in.read_string_view();
  if (!s) return false;
  out.assign(*s);  // keeps the member's capacity
  return true;
}

inline bool stream_read(StreamReader& in, bool& out) {
  auto b = in.read_bool();
  if (!b) return false;
  out = *b;
  return true;
}

template <std::integral Int>
requires(!std::same_as<Int, bool>) bool stream_read(StreamReader& in, Int& out) {
  auto n = in.read_int64();
  if (!n) return false;
  out = static_cast<Int>(*n);
  return true;
}

inline bool stream_read(StreamReader& in, double& out) {
  auto d = in.read_double();
  if (!d) return false;
  out = *d;
  return true;
}

template <class T>
bool stream_read(StreamReader& in, std::optional<T>& out) {
  if (in.peek() == StreamReader::Kind::null) return in.read_null();
  out.emplace();
  if (stream_read(in, *out)) return true;
  out.reset();  // a value that could not be read is no value
  return false;
}

template <class T>
bool stream_read(StreamReader& in, std::vector<T>& out) {
  if (in.peek() == StreamReader::Kind::null) return in.read_null();
  if (!in.begin_array()) return false;
  out.clear();
  while (in.next_element()) {
    if (!stream_read(in, out.emplace_back())) return false;
  }
  return !in.failed();
}

template <class T, class Compare>
bool stream_read(StreamReader& in, std::map<std::string, T, Compare>& out) {
  if (in.peek() == StreamReader::Kind::null) return in.read_null();
  if (!in.begin_object()) return false;
  out.clear();
  while (auto key = in.next_key()) {
    // Read in place; a repeated name starts afresh, so the later value wins.
    auto [it, inserted] = out.try_emplace(std::string(*key));
    if (!inserted) it->second = T{};
    if (!stream_read(in, it->second)) return false;
  }
  return !in.failed();
}

// One member's value: null leaves it as it was.
template <class T>
bool stream_read_member(StreamReader& in, T& member) {
  if (in.peek() == StreamReader::Kind::null) return in.read_null();
  return stream_read(in, member);
}

template <HasFields T>
bool stream_read(StreamReader& in, T& out) {
  if (in.peek() == StreamReader::Kind::null) return in.read_null();
  if (!in.begin_object()) return false;
  static constexpr auto table = json_fields(Shape<T>{});
  while (auto key = in.next_key()) {
    bool ok = true;
    // The key is compared before the value is read: reading may reuse its buffer.
    const bool known = std::apply(
        [&](const auto&... f) {
          return ((*key == f.name && (ok = stream_read_member(in, out.*f.member), true)) || ...);
        },
        table);
    if (!known) ok = in.skip();
    if (!ok) return false;
  }
  return !in.failed();
}

// A whole text holding one record (an object) and nothing after it.
template <HasFields T>
bool read_record_text(std::string_view text, T& out) {
  StreamReader in(text);
  if (in.peek() != StreamReader::Kind::object) return false;
  return stream_read(in, out) && in.at_end();
}

// ---- writing ----

inline void stream_write(Writer& w, std::string_view v) { w.string(v); }
inline void stream_write(Writer& w, const std::string& v) { w.string(v); }
inline void stream_write(Writer& w, bool v) { w.boolean(v); }
template <std::integral Int>
requires(!std::same_as<Int, bool>) void stream_write(Writer& w, Int v) {
  if constexpr (std::is_signed_v<Int>) {
    w.integer(v);
  } else {
    w.unsigned_integer(v);
  }
}
inline void stream_write(Writer& w, double v) { w.floating(v); }

template <class T>
void stream_write(Writer& w, const std::optional<T>& v) {
  if (v) {
    stream_write(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void stream_write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) stream_write(w, item);
  w.end_array();
}

template <class T, class Compare>
void stream_write(Writer& w, const std::map<std::string, T, Compare>& v) {
  w.begin_object();
  for (const auto& [name, item] : v) {
    w.key(name);
    stream_write(w, item);
  }
  w.end_object();
}

template <class T>
void stream_write_member(Writer& w, std::string_view name, const T& v) {
  w.key(name);
  stream_write(w, v);
}
template <class T>
void stream_write_member(Writer& w, std::string_view name, const std::optional<T>& v) {
  if (!v) return;
  w.key(name);
  stream_write(w, *v);
}

template <HasFields T>
void stream_write(Writer& w, const T& v) {
  static constexpr auto table = json_fields(Shape<T>{});
  w.begin_object();
  std::apply([&](const auto&... f) { (stream_write_member(w, f.name, v.*f.member), ...); }, table);
  w.end_object();
}

template <HasFields T>
[[nodiscard]] std::string write_record_text(const T& v) {
  std::string out;
  Writer w(out);
  stream_write(w, v);
  return out;
}

}  // namespace platform::json
