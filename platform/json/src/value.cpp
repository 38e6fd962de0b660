/*
 * Holds the JSON tree in memory: a Value keeps its content in a union whose live member kind_
 * selects, and an Object is a vector of members in insertion order. Numbers stay as text until a
 * conversion is asked for. For an array or object, a nonzero sealed_blocks_ means its subtree's
 * blocks can go back to their chunk as one count, and bool_ then says whether a list of heap texts
 * has to be freed with them. The non-const accessors to arrays and objects clear that state
 * through drop_seal() before handing out anything changeable. destroy() takes the counted way for
 * what is still sealed and walks the rest element by element.
 */
#include <platform/json/value.hpp>

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "tree_teardown.hpp"

namespace platform::json {
namespace {

// A single immutable null that outlives the calls, so that the const operator[] can return a
// reference even when nothing was found.
const Value& shared_null() noexcept {
  static const Value null_value;
  return null_value;
}

template <class Int>
std::string integer_text(Int n) {
  // The longest 64-bit results, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars has room and its error code needs no test.
  std::array<char, 24> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), res.ptr);
}

}  // namespace

std::string_view to_string(Kind kind) noexcept {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  // Reached only when the value is none of the enumerators.
  return "null";
}

// ---- Object -------------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) : members_(members) {}
Object::Object(Members members) noexcept : members_(std::move(members)) {}

// Does not look for the key, so adding one twice keeps both members. The returned reference holds
// until the member vector reallocates or the member is moved or erased.
Value& Object::add(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

// Replaces the member find() sees, which is the last of any duplicates: on {"a":1,"a":2}, setting
// "a" to 3 gives {"a":1,"a":3}. A new key goes to the end.
Value& Object::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return add(std::string(key), std::move(value));
}

// Unlike set(), this acts on all duplicates of the key; the change in size tells whether there
// were any.
bool Object::erase(std::string_view key) {
  const auto before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return members_.size() != before;
}

const Value* Object::find(std::string_view key) const noexcept {
  // Searched from the back, so that the last of several equal keys wins. The cost is linear in the
  // number of members.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// as_const selects the const overload, without which this would call itself; casting the const
// away is sound because the object is not const here.
Value* Object::find(std::string_view key) noexcept { return const_cast<Value*>(std::as_const(*this).find(key)); }

std::size_t Object::count(std::string_view key) const noexcept {
  std::size_t n = 0;
  for (const Member& m : members_) n += m.key == key ? 1 : 0;
  return n;
}

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
void Object::reserve(std::size_t n) { members_.reserve(n); }
const Member& Object::operator[](std::size_t i) const noexcept { return members_[i]; }
Member& Object::operator[](std::size_t i) noexcept { return members_[i]; }
Members::const_iterator Object::begin() const noexcept { return members_.begin(); }
Members::const_iterator Object::end() const noexcept { return members_.end(); }
Members::iterator Object::begin() noexcept { return members_.begin(); }
Members::iterator Object::end() noexcept { return members_.end(); }

// Compared position by position, so the same members in another order are unequal.
bool operator==(const Object& a, const Object& b) noexcept { return a.members_ == b.members_; }

// ---- Value --------------------------------------------------------------------

Value::Value(NumberTag, std::string text) noexcept : kind_(Kind::number) {
  new (&u_.text) std::string(std::move(text));
}

Value::Value(int n) : Value(NumberTag{}, integer_text(n)) {}
Value::Value(long n) : Value(NumberTag{}, integer_text(n)) {}
Value::Value(long long n) : Value(NumberTag{}, integer_text(n)) {}
Value::Value(unsigned n) : Value(NumberTag{}, integer_text(n)) {}
Value::Value(unsigned long n) : Value(NumberTag{}, integer_text(n)) {}
Value::Value(unsigned long long n) : Value(NumberTag{}, integer_text(n)) {}

// Starts as null and becomes a number only when finite, since JSON has no text for NaN or the
// infinities.
Value::Value(double d) : kind_(Kind::null) {
  if (std::isfinite(d)) {
    std::string text;
    append_double(text, d);
    kind_ = Kind::number;
    new (&u_.text) std::string(std::move(text));
  }
}

Value::Value(const char* s) : Value(std::string(s)) {}
Value::Value(std::string_view s) : Value(std::string(s)) {}
Value::Value(std::string s) noexcept : kind_(Kind::string) { new (&u_.text) std::string(std::move(s)); }
Value::Value(Array a) noexcept : kind_(Kind::array) { new (&u_.array) Array(std::move(a)); }
Value::Value(Object o) noexcept : kind_(Kind::object) { new (&u_.object) Object(std::move(o)); }

std::optional<Value> Value::number(std::string_view json_number) {
  if (!is_json_number(json_number)) return std::nullopt;
  // The spelling is kept exactly, so "1.0" is not turned into "1".
  return Value(NumberTag{}, std::string(json_number));
}

Value::Value(const Value& other) : kind_(Kind::null) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // a self-nested assignment (v = v["x"]) must copy before destroying
    // If the copy above throws, this is not reached and the old content stays whole.
    destroy();
    move_from(copy);
  }
  return *this;
}

namespace {

// Gives back the block of a vector whose elements were all destroyed in
// place: the vector's own destructor would walk them a second time. The
// vector object itself is left as it is; the union slot holding it is
// reused or released by its owner.
// (Only inside a teardown: see release_in_teardown.)
template <class T>
void release_block(std::vector<T, TreeAllocator<T>>& v) noexcept {
  // A vector with no capacity has no block. The byte count comes from the capacity, not the size,
  // because that is what was allocated.
  if (v.capacity() != 0) detail::release_in_teardown(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

// How many siblings ahead a teardown or a write asks for the block of an
// array or object: far enough for the load to arrive, near enough to stay cached.
constexpr std::size_t prefetch_distance = 4;

// Where the list of heap texts of a sealed array or object lies (see
// tree_teardown.hpp); only for one that has a list.
char* Value::text_list() const noexcept {
  // Any kind but array is read as an object, so callers must have ruled out the others.
  return kind_ == Kind::array
             ? detail::text_list(u_.array.data(), u_.array.capacity() * sizeof(Value))
             : detail::text_list(u_.object.members().data(), u_.object.members().capacity() * sizeof(Member));
}

// Needs an open teardown. The list lies in the chunk itself, so it is read before the blocks that
// keep the chunk alive are counted off. The fields are left as they are: the caller resets them or
// gives up the storage they lie in.
void Value::release_sealed() noexcept {
  if (bool_) detail::free_listed_texts(text_list());
  detail::release_sealed(block(), sealed_blocks_);
}

// A change could add, move or free blocks, and the stored count would no longer match. Only this
// level is unsealed; children keep their own state. Call it on arrays and objects only: on a
// boolean, clearing bool_ would lose its value.
void Value::drop_seal() noexcept {
  if (has_list()) {
    // The list goes now: the walk frees each text with its string.
    char* list = text_list();
    // The size is rebuilt from the count at the list's head: with eight-byte pointers, three texts
    // give (3 + 1) * 8 = 32 bytes.
    detail::tree_deallocate(list, detail::text_list_bytes(detail::listed_texts(list)));
  }
  sealed_blocks_ = 0;
  bool_ = false;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::number:
    case Kind::string:
      u_.text.~basic_string();
      break;
    case Kind::array: {
      // Opened before any block is given back, as both release_sealed() and release_block() count
      // on running inside a teardown.
      detail::TreeTeardown teardown;
      if (sealed_blocks_ != 0) {
        release_sealed();
        break;
      }
      // A large tree does not fit in the cache: each element's own block is
      // asked for a few elements ahead (unless it is counted off unread),
      // and the elements are emptied in place before the vector releases them.
      Value* first = u_.array.data();
      const std::size_t n = u_.array.size();
      for (std::size_t i = 0; i < n; ++i) {
        // With n = 10, step 0 asks for element 4 and step 5 for element 9; from step 6 on nothing
        // is left to ask for.
        if (i + prefetch_distance < n && first[i + prefetch_distance].sealed_blocks_ == 0) {
          first[i + prefetch_distance].prefetch_block();
        }
        Value& e = first[i];
        if (e.sealed_blocks_ != 0) {
          e.release_sealed();
        } else if (e.kind_ >= Kind::number) {
          // Kinds ordered before number are skipped, so a kind that owns memory must not be placed
          // ahead of it in the enum.
          e.~Value();
        }
      }
      // Must follow the loop, since the elements it reads lie in this very block.
      release_block(u_.array);
      break;
    }
    case Kind::object: {
      detail::TreeTeardown teardown;
      if (sealed_blocks_ != 0) {
        release_sealed();
        break;
      }
      Member* first = u_.object.members().data();
      const std::size_t n = u_.object.members().size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + prefetch_distance < n && first[i + prefetch_distance].value.sealed_blocks_ == 0) {
          first[i + prefetch_distance].value.prefetch_block();
        }
        Member& m = first[i];
        // The key belongs to this unsealed object, not to the value's subtree, so it is destroyed
        // even when the value is sealed.
        m.key.~basic_string();
        if (m.value.sealed_blocks_ != 0) {
          m.value.release_sealed();
        } else if (m.value.kind_ >= Kind::number) {
          m.value.~Value();
        }
      }
      release_block(u_.object.members());
      break;
    }
    case Kind::null:
    case Kind::boolean:
      break;
  }
  // Back to an empty null, so the union slot can take new content and a second destroy() does
  // nothing.
  kind_ = Kind::null;
  sealed_blocks_ = 0;
  bool_ = false;
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::number:
    case Kind::string:
      new (&u_.text) std::string(other.u_.text);
      break;
    case Kind::array:
      new (&u_.array) Array(other.u_.array);
      break;
    case Kind::object:
      new (&u_.object) Object(other.u_.object);
      break;
    case Kind::null:
    case Kind::boolean:
      break;
  }
  // Set after the union member is built: if an allocation throws, kind_ does not name content that
  // is not there.
  kind_ = other.kind_;
  // (A copy is never sealed, and has no list.)
  bool_ = other.kind_ == Kind::boolean && other.bool_;
  end_ = other.end_;
}

std::optional<bool> Value::if_bool() const noexcept {
  // The kind must be tested first, because in an array or object bool_ has another meaning.
  if (kind_ != Kind::boolean) return std::nullopt;
  return bool_;
}
const std::string* Value::if_string() const noexcept { return kind_ == Kind::string ? &u_.text : nullptr; }
std::string* Value::if_string() noexcept { return kind_ == Kind::string ? &u_.text : nullptr; }
const Array* Value::if_array() const noexcept { return kind_ == Kind::array ? &u_.array : nullptr; }
// A non-const way into an array or object may change what it holds: its
// teardown walks it from then on.
Array* Value::if_array() noexcept {
  if (kind_ != Kind::array) return nullptr;
  drop_seal();
  return &u_.array;
}
const Object* Value::if_object() const noexcept { return kind_ == Kind::object ? &u_.object : nullptr; }
Object* Value::if_object() noexcept {
  if (kind_ != Kind::object) return nullptr;
  drop_seal();
  return &u_.object;
}

bool Value::as_bool() const noexcept {
  // The as_ accessors check the kind by assert alone; with NDEBUG defined, asking for the wrong
  // kind reads the wrong union member.
  assert(kind_ == Kind::boolean);
  return bool_;
}
const std::string& Value::as_string() const noexcept {
  assert(kind_ == Kind::string);
  return u_.text;
}
std::string& Value::as_string() noexcept {
  assert(kind_ == Kind::string);
  return u_.text;
}
const Array& Value::as_array() const noexcept {
  assert(kind_ == Kind::array);
  return u_.array;
}
Array& Value::as_array() noexcept {
  assert(kind_ == Kind::array);
  drop_seal();
  return u_.array;
}
const Object& Value::as_object() const noexcept {
  assert(kind_ == Kind::object);
  return u_.object;
}
Object& Value::as_object() noexcept {
  assert(kind_ == Kind::object);
  drop_seal();
  return u_.object;
}

std::string_view Value::number_text() const noexcept {
  return kind_ == Kind::number ? std::string_view(u_.text) : std::string_view{};
}

std::expected<std::int64_t, NumberError> Value::to_int64() const noexcept {
  if (kind_ != Kind::number) return std::unexpected(NumberError::not_a_number);
  // Qualified, because the plain name would find this member function instead of the free one. Its
  // errors are passed on unchanged.
  return json::to_int64(u_.text);
}

std::expected<std::uint64_t, NumberError> Value::to_uint64() const noexcept {
  if (kind_ != Kind::number) return std::unexpected(NumberError::not_a_number);
  return json::to_uint64(u_.text);
}

std::expected<double, NumberError> Value::to_double() const noexcept {
  if (kind_ != Kind::number) return std::unexpected(NumberError::not_a_number);
  return json::to_double(u_.text);
}

const Value* Value::find(std::string_view key) const noexcept {
  return kind_ == Kind::object ? u_.object.find(key) : nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  if (kind_ != Kind::object) return nullptr;
  // The seal goes even when the key turns out to be absent; a lookup through a const Value keeps
  // it.
  drop_seal();
  return u_.object.find(key);
}

// Lookups can be chained without tests, since a missing key or a non-object gives null. To tell a
// missing member from one that holds null, use find().
const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = find(key);
  return v != nullptr ? *v : shared_null();
}

const Value& Value::operator[](std::size_t index) const noexcept {
  if (kind_ == Kind::array && index < u_.array.size()) return u_.array[index];
  return shared_null();
}

// Counts elements or members; a string gives 0, whatever its length.
std::size_t Value::size() const noexcept {
  if (kind_ == Kind::array) return u_.array.size();
  if (kind_ == Kind::object) return u_.object.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.bool_ == b.bool_;
    case Kind::number:
    case Kind::string:
      // Numbers compare by spelling, so 1 and 1.0 are unequal although their values match.
      return a.u_.text == b.u_.text;
    case Kind::array:
      return a.u_.array == b.u_.array;
    case Kind::object:
      return a.u_.object == b.u_.object;
  }
  return false;
}

}  // namespace platform::json
