#include <platform/json/parser.hpp>

#include <platform/base/utf.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/json/detail/copy_short.hpp>
#include <platform/json/detail/plain_run.hpp>
#include "tree_teardown.hpp"
#include "utf8_sequence.hpp"

namespace platform::json {
namespace {

// A member of an object being read. Its name is held as a view, into the
// text when it needed no decoding (nearly always) or into the parser's store
// of decoded names, so that it is made a string once, in its final place.
struct PendingMember {
  // (A constructor rather than an aggregate, so that a new member on the
  // stack is not zeroed before it is filled.)
  PendingMember(std::string_view name, bool name_sixteen_readable) noexcept
      : key(name), sixteen_readable(name_sixteen_readable) {}

  std::string_view key;
  Value value;
  bool sixteen_readable;  // sixteen bytes can be read at key.data() (see assign_text)
};

// The items of the arrays or objects being read, innermost last. Nearly all
// that is done to it is pushing one item and, once an array or object is
// read, dropping the items taken from it: no step of a vector that is not
// needed, no destructor run for items that were taken (they are left null).
template <class T>
class PendingStack {
 public:
  PendingStack() = default;
  PendingStack(const PendingStack&) = delete;
  PendingStack& operator=(const PendingStack&) = delete;
  ~PendingStack() {
    truncate(0);
    ::operator delete(static_cast<void*>(data_));
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] T& back() noexcept { return data_[size_ - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    T* item = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *item;
  }

  // Drops the items from `base` on, every one of them null (taken).
  void drop_taken(std::size_t base) noexcept { size_ = base; }
  // Destroys the items from `base` on.
  void truncate(std::size_t base) noexcept {
    while (size_ > base) data_[--size_].~T();
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    T* data = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(data + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    ::operator delete(static_cast<void*>(data_));
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Sets the new (empty) string `out` to the `len` bytes at `from`. Nearly
// every name and value of a text goes through here: the readers below that
// call it are flattened, so that the string's own sizing step is inlined too
// rather than called once per string. A text shorter than sixteen bytes,
// when sixteen can be read at `from`, is moved in one sixteen-byte copy into
// the string's storage (sixteen bytes or more wherever its capacity is at
// least fifteen): no branch on a length that changes from name to name.
[[gnu::always_inline]] inline void assign_text(std::string& out, const char* from, std::size_t len,
                                               bool sixteen_readable) {
  if (sixteen_readable && len < 16 && detail::strings_hold_sixteen) {
    out.resize_and_overwrite(len, [from, len](char* to, std::size_t) noexcept {
      std::memcpy(to, from, 16);
      return len;
    });
    return;
  }
  detail::assign_short(out, from, len);
}

// A text of sixteen bytes or more is in a heap block of its own; a shorter
// one, as the parser makes them (see assign_text), inside its string.
constexpr std::size_t heap_text = 16;
static_assert(std::string().capacity() == heap_text - 1);

// Notes where `text` is when it is a heap text, for the lists of the
// subtrees being read (see Parser::seal_if_plain).
inline void note_heap_text(std::vector<const char*>& texts, const std::string& text) {
  if (text.size() >= heap_text) texts.push_back(text.data());
}

}  // namespace

// Builds values in place in a slot the parser holds, which is always null
// before it is filled: no temporary value, no move, no assignment.
class ParserAccess {
 public:
  static std::string& emplace_text(Value& v, Kind kind) {
    auto* text = new (&v.u_.text) std::string();
    v.kind_ = kind;
    return *text;
  }
  static const std::string& emplace_text(Value& v, Kind kind, const char* first, const char* last,
                                         bool sixteen_readable) {
    std::string& text = *new (&v.u_.text) std::string();
    assign_text(text, first, static_cast<std::size_t>(last - first), sixteen_readable);
    v.kind_ = kind;
    return text;
  }
  static void set_bool(Value& v, bool b) noexcept {
    v.kind_ = Kind::boolean;
    v.bool_ = b;
  }
  // Moves `from`'s content into the null slot `to` and leaves `from` null, so
  // that nothing is left in it for a destructor to look at.
  static void relocate(Value& to, Value& from) noexcept {
    to.move_from(from);
    from.kind_ = Kind::null;
  }
  // The array or object read last: its items are taken from the parser's
  // stack into one block of their exact size.
  // (Built straight in the slot: it is null, and reserve, the only step that
  // can throw, runs before anything is taken.)
  static void take_array(Value& v, Value* first, Value* last) {
    Array& array = *new (&v.u_.array) Array();
    v.kind_ = Kind::array;
    array.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first) relocate(array.emplace_back(), *first);
  }
  // (The names of heap texts go to `texts`.)
  [[gnu::flatten]] static void take_object(Value& v, PendingMember* first, PendingMember* last,
                                           std::vector<const char*>& texts) {
    Members& members = (new (&v.u_.object) Object())->members();
    v.kind_ = Kind::object;
    members.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first) {
      Member& m = members.emplace_back();
      assign_text(m.key, first->key.data(), first->key.size(), first->sixteen_readable);
      note_heap_text(texts, m.key);
      relocate(m.value, first->value);
    }
  }
  // Marks the array or object just taken as sealed (see Value), holding
  // `blocks` blocks of one chunk and nothing else.
  static void seal(Value& v, std::size_t blocks) noexcept {
    if (blocks <= 0xFFFF) v.sealed_blocks_ = static_cast<std::uint16_t>(blocks);
  }
  // The same for one whose heap texts are listed after its block (`blocks`
  // counts the list's block too, at most 0xFFFF).
  static void seal_listed(Value& v, std::size_t blocks) noexcept {
    v.sealed_blocks_ = static_cast<std::uint16_t>(blocks);
    v.bool_ = true;
  }
  static char* text_list(const Value& v) noexcept { return v.text_list(); }
  // A value with a list of its own whose texts an enclosing list now holds
  // gives its list back, so that each text is on one list, whatever the
  // nesting; true when it did.
  static bool unlist(Value& v) noexcept {
    if (!v.has_list()) return false;
    v.drop_seal();
    return true;
  }
};

namespace {

// Nesting is bounded by recursion on the native stack; even a caller's
// larger limit stays well inside it.
constexpr std::uint32_t hard_max_depth = 1024;

bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, detail::TreeArenaScope& arena)
      : arena_(arena),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        text_(text),
        duplicates_(options.duplicate_keys),
        max_depth_(std::min(options.max_depth, hard_max_depth)) {}

  std::expected<Value, Error> run() {
    // A large text holds about one heap text in a hundred bytes, as a page
    // of typed items does. (A small one, most replies, may hold none: its
    // notes cost no allocation until there is one.)
    if (text_.size() >= 64 * 1024) texts_.reserve(text_.size() / 128);
    Value out;
    if (!parse_value(out)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail_at("trailing characters", p_);
      return std::unexpected(std::move(error_));
    }
    return out;
  }

 private:
  // Failure at the byte `at` (reading stopped just after it).
  bool fail_at(const char* message, const char* at, ErrorKind kind = ErrorKind::syntax) {
    error_.kind = kind;
    error_.message = message;
    error_.offset = static_cast<std::size_t>(at - begin_) + 1;
    error_.locate(text_);
    return false;
  }
  // Failure at the end of the input.
  bool fail_eof(const char* message) {
    error_.kind = ErrorKind::syntax;
    error_.message = message;
    error_.offset = text_.size();
    error_.locate(text_);
    return false;
  }

  void skip_ws() noexcept {
    // Compact text has no white space between tokens: one test then.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // The byte that starts the next token, white space passed; 0 at the end of
  // the text. One test of the end and one of the byte for compact text, where
  // skip_ws and then a look at the byte test the end twice. (A 0 byte in the
  // text starts no token either: only a failure looks at which it was.)
  [[gnu::always_inline]] char next_token() noexcept {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return *p_;
    while (p_ != end_ && is_ws(*p_)) ++p_;
    return p_ == end_ ? '\0' : *p_;
  }

  void mark_end(Value& v) const noexcept { v.set_source_offset(static_cast<std::size_t>(p_ - begin_)); }

  bool parse_value(Value& out) {
    skip_ws();
    return parse_value_here(out);
  }

  // The same with p_ already past any white space.
  [[gnu::flatten]] bool parse_value_here(Value& out) {
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{':
        if (!parse_object(out)) return false;
        break;
      case '[':
        if (!parse_array(out)) return false;
        break;
      case '"':
        if (!parse_string(ParserAccess::emplace_text(out, Kind::string))) return false;
        break;
      case 't':
        if (!parse_literal("true")) return false;
        ParserAccess::set_bool(out, true);
        break;
      case 'f':
        if (!parse_literal("false")) return false;
        ParserAccess::set_bool(out, false);
        break;
      case 'n':
        if (!parse_literal("null")) return false;
        break;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          if (!parse_number(out)) return false;
          break;
        }
        return fail_at("expected value", p_);
    }
    mark_end(out);
    return true;
  }

  // Reads the next value into the last slot of `stack` (for a member, the
  // value of the member just added; for an element, a new slot). A scalar is
  // read in place; an array or object is built aside, since reading it grows
  // the stacks and may move the slot.
  template <class Stack>
  bool parse_into(Stack& stack) {
    const char first = next_token();
    if (first == '"') {
      // Strings, the commonest leaves, are read here rather than through a
      // call to the whole value reader each.
      Value& out = slot(stack);
      if (!parse_string(ParserAccess::emplace_text(out, Kind::string))) return false;
      mark_end(out);
      return true;
    }
    if constexpr (std::is_same_v<Stack, PendingStack<PendingMember>>) {
      // An object as a member's value (every typed attribute value of a
      // reply) is built straight in the member's slot, found again by its
      // place once the object's own members, pushed after it, are taken.
      if (first == '{') {
        const std::size_t member = stack.size() - 1;
        if (!parse_object(Target{nullptr, member})) return false;
        mark_end(stack[member].value);
        return true;
      }
    }
    const bool nested = first == '[' || first == '{';
    if (nested) {
      Value value;
      if (!parse_value_here(value)) return false;
      ParserAccess::relocate(slot(stack), value);
      return true;
    }
    return parse_value_here(slot(stack));
  }
  static Value& slot(PendingStack<Value>& stack) { return stack.emplace_back(); }
  static Value& slot(PendingStack<PendingMember>& stack) { return stack.back().value; }

  bool parse_literal(std::string_view word) {
    for (char expected : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != expected) return fail_at("expected ident", p_);
      ++p_;
    }
    return true;
  }

  bool parse_digits_required() {
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_at("invalid number", p_);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
    } else if (!parse_digits_required()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!parse_digits_required()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!parse_digits_required()) return false;
    }
    note_text(ParserAccess::emplace_text(out, Kind::number, start, p_, end_ - start >= 16));
    return true;
  }

  // p_ at the opening quote; on success p_ is past the closing quote. Most
  // strings are plain ASCII up to their closing quote: their text is taken in
  // one piece, with no decoding and no growing of a string; any other goes
  // through decode_string.
  // A member name, the same way; p_ at its opening quote.
  // `sixteen_readable`: whether sixteen bytes can be read at out.data()
  // (always for a decoded name, held in a string of its own).
  [[gnu::always_inline]] bool parse_key(std::string_view& out, bool& sixteen_readable) {
    const char* first = p_ + 1;
    const char* last = detail::plain_run_end<true>(first, end_);
    if (last == end_ || *last != '"') {
      std::string& decoded = decoded_keys_.emplace_front();
      if (!decode_string(decoded)) return false;
      out = decoded;
      sixteen_readable = detail::strings_hold_sixteen;
      return true;
    }
    out = std::string_view(first, static_cast<std::size_t>(last - first));
    sixteen_readable = end_ - first >= 16;
    p_ = last + 1;
    return true;
  }

  [[gnu::always_inline]] bool parse_string(std::string& out) {
    const char* first = p_ + 1;
    const char* last = detail::plain_run_end<true>(first, end_);
    if (last == end_ || *last != '"') return decode_string_value(out);
    assign_text(out, first, static_cast<std::size_t>(last - first), end_ - first >= 16);
    note_text(out);
    p_ = last + 1;
    return true;
  }

  // A string value with escapes or non-ASCII text is decoded into a buffer
  // kept for the whole text, then set once at its final size: decoded in
  // place, a text with a few escapes grows its own storage once per escape
  // (a quoted word or a line break in a description costs a heap block each).
  [[gnu::noinline]] bool decode_string_value(std::string& out) {
    decoded_.clear();
    if (!decode_string(decoded_)) return false;
    // (A string's storage has sixteen readable bytes: see assign_text.)
    assign_text(out, decoded_.data(), decoded_.size(), detail::strings_hold_sixteen);
    note_text(out);
    return true;
  }

  bool decode_string(std::string& out) {
    ++p_;
    const char* chunk = p_;
    const auto* uend = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      p_ = detail::plain_run_end<true>(p_, end_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        bool truncated = false;
        const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_), uend, truncated);
        if (n == 0) {
          if (truncated) return fail_eof("EOF while parsing a string");
          return fail_at("invalid UTF-8", p_);
        }
        p_ += n;
        continue;
      }
      if (c == '"') {
        out.append(chunk, p_);
        ++p_;
        return true;
      }
      if (c != '\\') return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
      out.append(chunk, p_);
      ++p_;
      if (!parse_escape(out)) return false;
      chunk = p_;
    }
  }

  bool parse_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return fail_at("invalid escape", p_);
      unit = (unit << 4) | static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // p_ just past the backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    const char c = *p_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        ++p_;
        return true;
      case 'b':
        out.push_back('\b');
        ++p_;
        return true;
      case 'f':
        out.push_back('\f');
        ++p_;
        return true;
      case 'n':
        out.push_back('\n');
        ++p_;
        return true;
      case 'r':
        out.push_back('\r');
        ++p_;
        return true;
      case 't':
        out.push_back('\t');
        ++p_;
        return true;
      case 'u':
        break;
      default:
        return fail_at("invalid escape", p_);
    }
    ++p_;
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("invalid unicode code point", p_ - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2) {
        if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) return fail_eof("EOF while parsing a string");
        return fail_at("lone leading surrogate in hex escape", p_);
      }
      if (p_[0] != '\\' || p_[1] != 'u') return fail_at("lone leading surrogate in hex escape", p_);
      p_ += 2;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at("invalid unicode code point", p_ - 1);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, unit);
    return true;
  }

  bool enter(const char* at) {
    if (++depth_ > max_depth_) return fail_at("recursion limit exceeded", at, ErrorKind::recursion_limit);
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter(p_)) return false;
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      --depth_;
      ParserAccess::take_array(out, nullptr, nullptr);
      return true;
    }
    const std::size_t base = elements_.size();
    const Holdings start = holdings();
    for (;;) {
      if (!parse_into(elements_)) return false;
      const char after = next_token();
      if (after == ',') {
        ++p_;
        if (next_token() == ']') return fail_at("trailing comma", p_);
        continue;
      }
      if (after == ']') {
        ++p_;
        break;
      }
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      return fail_at("expected `,` or `]`", p_);
    }
    ParserAccess::take_array(out, elements_.data() + base, elements_.data() + elements_.size());
    seal_if_plain(out, start, elements_.size() - base);
    elements_.drop_taken(base);
    --depth_;
    return true;
  }

  // Index of an earlier member of the object being read (from `base`) named
  // `key`, or npos. Large objects get a hash index so that a hostile text of
  // many members stays linear.
  std::size_t find_member(std::size_t base, std::string_view key,
                          std::optional<std::unordered_map<std::string_view, std::size_t>>& index_slot) {
    const std::size_t end = members_.size();
    if (end - base <= 16) {
      for (std::size_t i = base; i < end; ++i) {
        if (members_[i].key == key) return i;
      }
      return std::string::npos;
    }
    auto& index = index_slot.has_value() ? *index_slot : index_slot.emplace();
    if (index.empty()) {
      for (std::size_t i = base; i < end; ++i) index.emplace(members_[i].key, i);
    }
    const auto it = index.find(key);
    return it == index.end() ? std::string::npos : it->second;
  }

  // Where a finished object is put: a value that stays in place, or the
  // value of the member at `member` on the stack, which may move while the
  // object's own members are pushed.
  struct Target {
    Value* fixed;
    std::size_t member;
  };
  Value& place(Target target) noexcept {
    return target.fixed != nullptr ? *target.fixed : members_[target.member].value;
  }

  bool parse_object(Value& out) { return parse_object(Target{&out, 0}); }

  bool parse_object(Target out) {
    if (!enter(p_)) return false;
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      ParserAccess::take_object(place(out), nullptr, nullptr, texts_);
      return true;
    }
    const std::size_t base = members_.size();
    const Holdings start = holdings();
    std::optional<std::unordered_map<std::string_view, std::size_t>> index;
    for (;;) {
      if (*p_ != '"') return fail_at("key must be a string", p_);
      std::string_view key;
      bool key_readable = false;
      if (!parse_key(key, key_readable)) return false;
      std::size_t earlier = std::string::npos;
      if (duplicates_ != ParseOptions::DuplicateKeys::keep) {
        earlier = find_member(base, key, index);
        if (earlier != std::string::npos && duplicates_ == ParseOptions::DuplicateKeys::reject) {
          return fail_at("duplicate key", p_ - 1, ErrorKind::duplicate_key);
        }
      }
      if (earlier == std::string::npos) {
        members_.emplace_back(key, key_readable);
        if (index.has_value() && !index->empty()) index->emplace(key, members_.size() - 1);
      }
      if (next_token() != ':') [[unlikely]] {
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        return fail_at("expected `:`", p_);
      }
      ++p_;
      if (earlier != std::string::npos) {
        Value value;
        if (!parse_value(value)) return false;
        members_[earlier].value = std::move(value);
        ++owned_elsewhere_;
      } else if (!parse_into(members_)) {
        return false;
      }
      const char after = next_token();
      if (after == ',') {
        ++p_;
        const char next = next_token();
        if (next == '}') return fail_at("trailing comma", p_);
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        continue;
      }
      if (after == '}') {
        ++p_;
        break;
      }
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      return fail_at("expected `,` or `}`", p_);
    }
    Value& taken = place(out);
    ParserAccess::take_object(taken, members_.data() + base, members_.data() + members_.size(), texts_);
    seal_if_plain(taken, start, members_.size() - base);
    members_.drop_taken(base);
    --depth_;
    return true;
  }

  // What a subtree holds, for sealing it (see Value): members replaced by a
  // repeat (whose blocks are gone) are counted in owned_elsewhere_, its
  // blocks in blocks_ and its heap texts in texts_, as they are made. One
  // that has no replaced member and cut all its blocks with no break in the
  // arena holds only those blocks, all of one chunk, and its texts.
  struct Holdings {
    std::size_t owned_elsewhere;
    std::size_t blocks;
    std::size_t breaks;
    std::size_t texts;
  };
  Holdings holdings() const noexcept { return {owned_elsewhere_, blocks_, arena_.breaks(), texts_.size()}; }
  // After the array or object `v` begun at `start` was taken, with a block
  // for its `items` elements or members. With no heap text, its blocks are
  // counted off at once at its teardown; with a few, they are also listed
  // right after its block, in the same chunk, and freed from the list.
  void seal_if_plain(Value& v, const Holdings& start, std::size_t items) noexcept {
    ++blocks_;
    if (owned_elsewhere_ != start.owned_elsewhere || arena_.breaks() != start.breaks) return;
    const std::size_t texts = texts_.size() - start.texts;
    if (texts == 0) {
      ParserAccess::seal(v, blocks_ - start.blocks);
      return;
    }
    // One text is freed as cheaply by the walk. A part with very many (a
    // page of items, each with a list of its own) is walked too, so that no
    // list grows with the size of the whole text.
    if (texts < 2 || texts > max_listed_texts) return;
    const std::size_t bytes = detail::text_list_bytes(texts);
    if (blocks_ + 1 - start.blocks > 0xFFFF || !arena_.fits(bytes)) return;
    char* list = static_cast<char*>(arena_.allocate(bytes));
    ++blocks_;
    // (Cut right after the block, as nothing else was cut since.)
    if (list != ParserAccess::text_list(v)) [[unlikely]] {
      detail::tree_deallocate(list, bytes);
      --blocks_;
      return;
    }
    std::memcpy(list, &texts, sizeof texts);
    std::memcpy(list + sizeof texts, texts_.data() + start.texts, texts * sizeof(const char*));
    // Its direct elements or members with lists of their own give them up:
    // this list holds their texts. (Any deeper list was given up already
    // when the element or member holding it was listed.)
    unlist_items(v, items);
    ParserAccess::seal_listed(v, blocks_ - start.blocks);
  }
  void unlist_items(Value& v, std::size_t items) noexcept {
    const auto unlist = [this](Value& item) {
      if (ParserAccess::unlist(item)) --blocks_;  // its list's block is given back
    };
    if (v.is_array()) {
      // (Through const views, which leave seals alone.)
      Value* first = const_cast<Value*>(std::as_const(v).as_array().data());
      for (std::size_t i = 0; i < items; ++i) unlist(first[i]);
    } else {
      Member* first = const_cast<Member*>(std::as_const(v).as_object().members().data());
      for (std::size_t i = 0; i < items; ++i) unlist(first[i].value);
    }
  }
  // Notes a heap text (sixteen bytes or more) of the subtrees being read.
  void note_text(const std::string& text) { note_heap_text(texts_, text); }

  // The most texts one list holds: a subtree with more is walked.
  static constexpr std::size_t max_listed_texts = 256;

  detail::TreeArenaScope& arena_;
  std::size_t owned_elsewhere_ = 0;
  std::size_t blocks_ = 0;
  const char* begin_;
  const char* p_;
  const char* end_;
  std::string_view text_;
  ParseOptions::DuplicateKeys duplicates_;
  std::uint32_t max_depth_;
  std::uint32_t depth_ = 0;
  PendingStack<Value> elements_;  // elements of the arrays being read, innermost last
  PendingStack<PendingMember> members_;  // members of the objects being read, innermost last
  std::forward_list<std::string> decoded_keys_;  // names that needed decoding (never moved)
  // Where the heap texts of the subtrees being read are, in the order read;
  // kept to the end, as every enclosing subtree may list them too.
  std::vector<const char*> texts_;
  std::string decoded_;  // the string value being decoded
  Error error_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // The tree's blocks are cut from chunks while the text is read.
  detail::TreeArenaScope arena;
  Parser parser(text, options, arena);
  return parser.run();
}

}  // namespace platform::json
