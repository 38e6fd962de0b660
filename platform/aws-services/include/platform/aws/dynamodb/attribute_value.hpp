#pragma once

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/aws/dynamodb/flat_name_map.hpp"

namespace platform::aws::dynamodb {

class AttributeValue;

// Attribute name to value. Ordered by name (ascending bytes) so that equal
// items compare and print alike; DynamoDB itself gives attributes no order.
using AttributeMap = FlatNameMap<AttributeValue>;

// The elements of a list value. Like a map's entries, a list read while a
// reply is decoded is cut from that reply's shared chunks (see `ReplyArena`);
// elsewhere it is a heap block.
using AttributeList = std::vector<AttributeValue, json::TreeAllocator<AttributeValue>>;

// The text of a string value, cut from a reply's chunks the same way. It
// reads as a std::string_view; std::string(text) makes a std::string of it.
// (Numbers stay std::string: nearly all fit inside one, with no block.)
using AttributeText = std::basic_string<char, std::char_traits<char>, json::TreeAllocator<char>>;

enum class AttributeType { S, N, B, BOOL, NULL_, SS, NS, BS, L, M, unknown };

// The type tag as DynamoDB writes it: "S", "N", ..., "NULL"; for an unknown
// value its own tag.
std::string_view attribute_type_tag(AttributeType type);

// One DynamoDB attribute value, the one representation the whole system
// uses. Numbers keep their text exactly as written ("1.50", "-0",
// 38-digit decimals): nothing here converts them. Binary values hold the raw
// bytes (base64 exists only on the wire). A value of a type this client does
// not know keeps its tag and its JSON text, so it can be shown and sent back
// unchanged.
class AttributeValue {
 public:
  struct Unknown;

 private:
  // One wrapper per type, so that equal payload types stay apart.
  // Texts are built where the value stands (from a view of the reply), not
  // built aside and moved in.
  struct S {
    AttributeText v;
    explicit S(std::string_view t) : v(t) {}
    friend bool operator==(const S&, const S&) = default;
  };
  struct N {
    std::string v;
    explicit N(std::string&& t) noexcept : v(std::move(t)) {}
    explicit N(std::string_view t) : v(t) {}
    friend bool operator==(const N&, const N&) = default;
  };
  struct B {
    std::string v;
    friend bool operator==(const B&, const B&) = default;
  };
  struct Bool {
    bool v;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Null {
    bool v;
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct SS {
    std::vector<std::string> v;
    friend bool operator==(const SS&, const SS&) = default;
  };
  struct NS {
    std::vector<std::string> v;
    friend bool operator==(const NS&, const NS&) = default;
  };
  struct BS {
    std::vector<std::string> v;
    friend bool operator==(const BS&, const BS&) = default;
  };
  struct L {
    AttributeList v;
    friend bool operator==(const L& a, const L& b) { return a.v == b.v; }
  };
  struct M {
    AttributeMap v;
    friend bool operator==(const M& a, const M& b) { return a.v == b.v; }
  };

  // A value of unknown type is rare and large (two strings): kept apart, so
  // that every other value is as small as one string.
  struct UnknownBox {
    std::unique_ptr<Unknown> p;
    explicit UnknownBox(Unknown u) : p(std::make_unique<Unknown>(std::move(u))) {}
    UnknownBox(const UnknownBox& o) : p(o.p ? std::make_unique<Unknown>(*o.p) : nullptr) {}
    UnknownBox(UnknownBox&&) noexcept = default;
    UnknownBox& operator=(const UnknownBox& o) {
      if (this != &o) p = o.p ? std::make_unique<Unknown>(*o.p) : nullptr;
      return *this;
    }
    UnknownBox& operator=(UnknownBox&&) noexcept = default;
    ~UnknownBox() = default;
    friend bool operator==(const UnknownBox& a, const UnknownBox& b) { return a.p && b.p ? *a.p == *b.p : a.p == b.p; }
  };

  template <class T>
  const auto* get() const {
    const T* p = std::get_if<T>(&value_);
    return p ? &p->v : nullptr;
  }

 public:
  struct Unknown {
    std::string tag;       // the member name DynamoDB used
    std::string raw_json;  // the member's value, as JSON text
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  // NULL true.
  AttributeValue() : value_(Null{true}) {}

  static AttributeValue string(std::string_view text) { return AttributeValue(S{text}); }
  // `text` is a DynamoDB number literal; it is kept and sent as given.
  static AttributeValue number(std::string text) { return AttributeValue(N{std::move(text)}); }
  static AttributeValue binary(std::string bytes) { return AttributeValue(B{std::move(bytes)}); }
  static AttributeValue boolean(bool value) { return AttributeValue(Bool{value}); }
  static AttributeValue null(bool value = true) { return AttributeValue(Null{value}); }
  static AttributeValue string_set(std::vector<std::string> texts) { return AttributeValue(SS{std::move(texts)}); }
  static AttributeValue number_set(std::vector<std::string> texts) { return AttributeValue(NS{std::move(texts)}); }
  static AttributeValue binary_set(std::vector<std::string> bytes) { return AttributeValue(BS{std::move(bytes)}); }
  static AttributeValue list(AttributeList items) { return AttributeValue(L{std::move(items)}); }
  // From a vector of another allocator (a template, so that a braced list
  // of values goes to the one above): the elements are moved over.
  template <class Allocator>
  static AttributeValue list(std::vector<AttributeValue, Allocator> items) {
    return list(AttributeList(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
  }
  static AttributeValue map(AttributeMap members) { return AttributeValue(M{std::move(members)}); }
  static AttributeValue unknown(std::string tag, std::string raw_json) {
    return AttributeValue(UnknownBox(Unknown{std::move(tag), std::move(raw_json)}));
  }

  // The same as assigning string(text), number(...), list(...)
  // or map(...), built where the value stands: readers fill values in place.
  void assign_string(std::string_view text) { value_.emplace<S>(text); }
  void assign_number(std::string_view text) { value_.emplace<N>(text); }
  void assign_list(AttributeList&& items) { value_.emplace<L>(std::move(items)); }
  void assign_map(AttributeMap&& members) { value_.emplace<M>(std::move(members)); }

  AttributeType type() const;

  // Each accessor gives the content when the value is of that type, else null.
  const AttributeText* as_s() const { return get<S>(); }
  const std::string* as_n() const { return get<N>(); }
  const std::string* as_b() const { return get<B>(); }
  const bool* as_bool() const { return get<Bool>(); }
  // The NULL flag (DynamoDB only ever sends true).
  const bool* as_null() const { return get<Null>(); }
  const std::vector<std::string>* as_ss() const { return get<SS>(); }
  const std::vector<std::string>* as_ns() const { return get<NS>(); }
  const std::vector<std::string>* as_bs() const { return get<BS>(); }
  const AttributeList* as_l() const { return get<L>(); }
  const AttributeMap* as_m() const { return get<M>(); }
  const Unknown* as_unknown() const {
    const UnknownBox* box = std::get_if<UnknownBox>(&value_);
    return box ? box->p.get() : nullptr;
  }

  friend bool operator==(const AttributeValue& a, const AttributeValue& b) { return a.value_ == b.value_; }

 private:
  using Variant = std::variant<S, N, B, Bool, Null, SS, NS, BS, L, M, UnknownBox>;
  template <class T>
  explicit AttributeValue(T v) : value_(std::move(v)) {}

  Variant value_;
};

}  // namespace platform::aws::dynamodb
