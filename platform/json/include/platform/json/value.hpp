#pragma once

// One JSON value: null, boolean, number (kept as its exact source text),
// string, array, or object whose members keep their insertion order.
//
//   json::Object o;                           // members stay in this order
//   o.add("tableName", "orders");
//   o.add("limit", 25);
//   o.add("filters", json::Array{1, "x", nullptr});
//   json::Value v(std::move(o));
//   v["limit"].to_int64();                    // std::expected: 25
//   v["missing"].is_null();                   // true: lookups never throw
//   if (const json::Value* t = v.find("tableName")) { ... }
//
// Numbers keep the text they were parsed or built with: "1.50" stays "1.50",
// "-0" stays "-0"; to_int64/to_uint64/to_double convert exactly or fail.

#include <platform/json/number.hpp>
#include <platform/json/tree_allocator.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array", "object".
[[nodiscard]] std::string_view to_string(Kind kind) noexcept;

class Value;
struct Member;
// Blocks of elements and members come from TreeAllocator: one parsed text's
// tree is cut from a few large chunks (see tree_allocator.hpp).
using Array = std::vector<Value, TreeAllocator<Value>>;
using Members = std::vector<Member, TreeAllocator<Member>>;

// Members in insertion (or text) order. The parser keeps a member name that
// the text repeats as two members by default (see ParseOptions), so that the
// typed reader can refuse a repeated field; lookups then see the later one.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  explicit Object(Members members) noexcept;

  // Appends a member at the end without looking for an existing one; returns
  // the new member's value.
  Value& add(std::string key, Value value);
  // Replaces the value of the member named `key` (the last, if repeated) in
  // place, or appends a new member.
  Value& set(std::string_view key, Value value);
  // Removes every member named `key`; true when there was one.
  bool erase(std::string_view key);

  // The value of the last member named `key`, or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // How many members carry `key` (more than one only when kept from text).
  [[nodiscard]] std::size_t count(std::string_view key) const noexcept;

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  void reserve(std::size_t n);
  [[nodiscard]] const Member& operator[](std::size_t i) const noexcept;
  [[nodiscard]] Member& operator[](std::size_t i) noexcept;
  [[nodiscard]] Members::const_iterator begin() const noexcept;
  [[nodiscard]] Members::const_iterator end() const noexcept;
  [[nodiscard]] Members::iterator begin() noexcept;
  [[nodiscard]] Members::iterator end() noexcept;
  [[nodiscard]] const Members& members() const noexcept { return members_; }
  [[nodiscard]] Members& members() noexcept { return members_; }

  // Same members in the same order, values compared as Value::operator==.
  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  Members members_;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean), bool_(b) {}
  // Numbers from C++ integers are exact; a double is written in its shortest
  // round-trip form (append_double), a non-finite double becomes null.
  Value(int n);
  Value(long n);
  Value(long long n);
  Value(unsigned n);
  Value(unsigned long n);
  Value(unsigned long long n);
  Value(double d);
  Value(const char* s);
  // Any other pointer would silently become a boolean.
  Value(const void*) = delete;
  Value(std::string_view s);
  Value(std::string s) noexcept;
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  // A number holding exactly `json_number`; absent unless is_json_number.
  [[nodiscard]] static std::optional<Value> number(std::string_view json_number);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  [[nodiscard]] bool is_number() const noexcept { return kind_ == Kind::number; }
  [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::string; }
  [[nodiscard]] bool is_array() const noexcept { return kind_ == Kind::array; }
  [[nodiscard]] bool is_object() const noexcept { return kind_ == Kind::object; }

  // Checked views: nullptr (or absent) when the kind differs.
  [[nodiscard]] std::optional<bool> if_bool() const noexcept;
  [[nodiscard]] const std::string* if_string() const noexcept;
  [[nodiscard]] std::string* if_string() noexcept;
  [[nodiscard]] const Array* if_array() const noexcept;
  [[nodiscard]] Array* if_array() noexcept;
  [[nodiscard]] const Object* if_object() const noexcept;
  [[nodiscard]] Object* if_object() noexcept;

  // Unchecked access; precondition: the kind matches (asserted in debug builds).
  [[nodiscard]] bool as_bool() const noexcept;
  [[nodiscard]] const std::string& as_string() const noexcept;
  [[nodiscard]] std::string& as_string() noexcept;
  [[nodiscard]] const Array& as_array() const noexcept;
  [[nodiscard]] Array& as_array() noexcept;
  [[nodiscard]] const Object& as_object() const noexcept;
  [[nodiscard]] Object& as_object() noexcept;

  // The exact text of a number; empty for any other kind.
  [[nodiscard]] std::string_view number_text() const noexcept;
  // Exact conversions of a number (see number.hpp); not_a_number for other kinds.
  [[nodiscard]] std::expected<std::int64_t, NumberError> to_int64() const noexcept;
  [[nodiscard]] std::expected<std::uint64_t, NumberError> to_uint64() const noexcept;
  [[nodiscard]] std::expected<double, NumberError> to_double() const noexcept;

  // Object member lookup (the last member of that name); nullptr when this
  // is not an object or has no such member.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;
  // Lookups that never fail: a missing member or element, or the wrong kind,
  // gives a shared null value. Chain freely: v["Item"]["pk"]["S"].
  [[nodiscard]] const Value& operator[](std::string_view key) const noexcept;
  [[nodiscard]] const Value& operator[](std::size_t index) const noexcept;
  // Elements of an array or members of an object; 0 for other kinds.
  [[nodiscard]] std::size_t size() const noexcept;

  // For a parsed value: the byte offset just past its last byte in the text
  // (where a reader stops after reading it); 0 for built values. Used to put
  // a typed reader's error at the right line and column.
  [[nodiscard]] std::size_t source_offset() const noexcept { return end_; }
  void set_source_offset(std::size_t end) noexcept {
    end_ = end < 0xFFFFFFFFu ? static_cast<std::uint32_t>(end) : 0xFFFFFFFFu;
  }

  // A hint for walks over large trees (teardown, writing): starts loading
  // what this value points to, the first elements or members of an array or
  // object or the heap storage of a long text. Changes nothing.
  void prefetch_block() const noexcept {
    switch (kind_) {
      case Kind::array:
        __builtin_prefetch(u_.array.data());
        break;
      case Kind::object:
        __builtin_prefetch(u_.object.members().data());
        break;
      case Kind::number:
      case Kind::string:
        // (Its allocator's header, read when it is freed, shares the line
        // with the first bytes most of the time.)
        if (u_.text.size() > 15) __builtin_prefetch(u_.text.data());
        break;
      case Kind::null:
      case Kind::boolean:
        break;
    }
  }

  // Structural equality; numbers are equal when their texts are equal
  // ("1.0" != "1"), objects when they hold the same members in the same order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  struct NumberTag {};
  Value(NumberTag, std::string text) noexcept;
  friend class ParserAccess;

  void destroy() noexcept;
  // Its teardown walks it from now on (a non-const way in may change it).
  void drop_seal() noexcept;
  // Whether it is sealed with a list of its texts (see bool_).
  [[nodiscard]] bool has_list() const noexcept { return sealed_blocks_ != 0 && bool_; }
  // The teardown of a sealed array or object: its listed texts freed, its
  // blocks counted off at once.
  void release_sealed() noexcept;
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;

  // Where the list of a listed array or object lies.
  [[nodiscard]] char* text_list() const noexcept;
  // The block this array or object holds (null when it holds none).
  [[nodiscard]] const void* block() const noexcept {
    return kind_ == Kind::array ? static_cast<const void*>(u_.array.data())
                                : static_cast<const void*>(u_.object.members().data());
  }

  Kind kind_;
  // A boolean's value. For a sealed array or object (below): whether a list
  // of the heap texts of its subtree follows its block (see
  // tree_teardown.hpp), which its teardown frees without reading the tree.
  bool bool_ = false;
  // For an array or object the parser built: how many blocks its whole
  // subtree holds when they were all cut from the chunk of its own block and
  // nothing in it owns other memory but a few long texts, listed after its
  // block (see bool_), so that its teardown frees those and counts the
  // blocks off that chunk at once instead of walking every node. 0 when not
  // known: built values, large subtrees, and any array or object once
  // reached through a non-const accessor (its contents may change).
  std::uint16_t sealed_blocks_ = 0;
  std::uint32_t end_ = 0;
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    std::string text;  // number and string
    Array array;
    Object object;
  } u_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) noexcept = default;
};

// Moves and destruction run for every value a text holds: inline, with the
// common leaves (strings, numbers) handled without a call.

inline Value::Value(Value&& other) noexcept : kind_(Kind::null) { move_from(other); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ != Kind::array && kind_ != Kind::object) {
    // Nothing can live inside a scalar: no detour through a temporary.
    if (kind_ == Kind::number || kind_ == Kind::string) u_.text.~basic_string();
    move_from(other);
    return *this;
  }
  Value taken(std::move(other));  // `other` may live inside *this
  destroy();
  move_from(taken);
  return *this;
}

inline Value::~Value() {
  if (kind_ == Kind::number || kind_ == Kind::string) {
    u_.text.~basic_string();
  } else if (kind_ == Kind::array || kind_ == Kind::object) {
    destroy();
  }
}

inline void Value::move_from(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::number:
    case Kind::string:
      new (&u_.text) std::string(std::move(other.u_.text));
      break;
    case Kind::array:
      new (&u_.array) Array(std::move(other.u_.array));
      break;
    case Kind::object:
      new (&u_.object) Object(std::move(other.u_.object));
      break;
    case Kind::null:
    case Kind::boolean:
      break;
  }
  kind_ = other.kind_;
  bool_ = other.bool_;
  // (What is left in `other` holds no block: the count goes with the blocks.)
  sealed_blocks_ = std::exchange(other.sealed_blocks_, std::uint16_t{0});
  end_ = other.end_;
}

}  // namespace platform::json
