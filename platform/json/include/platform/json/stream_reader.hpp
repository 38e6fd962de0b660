#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/detail/plain_run.hpp>

// The per-token steps are small and run for every token: inlined even where
// the compiler would weigh them as too large.
#if defined(__GNUC__)
#define PLATFORM_JSON_TOKEN_STEP [[gnu::always_inline]] inline
#else
#define PLATFORM_JSON_TOKEN_STEP inline
#endif

namespace platform::json {

// A pull reader over one JSON text, for protocol deserialisers that read a
// reply straight into typed members without building a document first.
// Numbers are handed out as their exact text. The first syntax error stops
// the reader: every later call fails and `failed()` stays true.
//
// The calls made for every token (peek, begin, next) are defined here so
// that a deserialiser in another library gets them inlined.
class StreamReader {
 public:
  enum class Kind { object, array, string, number, boolean, null, end, invalid };

  explicit StreamReader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  Kind peek();

  // Object: begin_object(), then next_key() until it returns none (the '}'
  // is consumed), reading each member's value in between.
  bool begin_object() { return begin('{'); }
  std::optional<std::string_view> next_key();  // valid until the next key is read
  // When the next member's name is `name`, written as it is (no escapes)
  // straight after the separator, consumes it as next_key() would and gives
  // true; otherwise consumes nothing and gives false, and next_key() reads
  // whatever comes. For readers that expect the names of the last record.
  bool next_key_is(std::string_view name);
  // The same for a name that plain_name() accepts, compared as a whole: for
  // a reader that checked its names once and matches them many times.
  bool next_key_is_plain(std::string_view name);
  // Whether `name` is written in JSON text as it is, with no escapes.
  static bool plain_name(std::string_view name) noexcept;
  // begin_object() then next_key() in one step, quicker for the one-member
  // objects of typed formats ({"S":...}) written without white space.
  std::optional<std::string_view> first_key();
  // Consumes the '}' that closes the current object; fails when another
  // member (or anything else) comes first.
  bool end_object();
  // Array: begin_array(), then next_element() until it returns false.
  bool begin_array() { return begin('['); }
  bool next_element() { return expect_separator_or_end(']'); }

  std::optional<std::string> read_string();
  // The next string without a copy: a view into the text when it holds no
  // escapes, else its decoded text in a buffer of the reader's, valid until
  // the next string value is read.
  std::optional<std::string_view> read_string_view();
  std::optional<std::string_view> read_number();  // the exact text
  std::optional<std::int64_t> read_int64();
  std::optional<double> read_double();
  std::optional<bool> read_bool();
  bool read_null();
  // Skips the next value whole.
  bool skip();
  // Skips the next value and gives its exact JSON text.
  std::optional<std::string_view> read_raw();

  // True when the whole text has been read (only white space remains).
  bool at_end();
  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }

 private:
  static constexpr int kMaxDepth = 256;

  // Compact replies have no white space between tokens: one test then.
  PLATFORM_JSON_TOKEN_STEP void skip_ws() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_ws_run();
  }
  void skip_ws_run();
  bool fail() {
    failed_ = true;
    return false;
  }
  PLATFORM_JSON_TOKEN_STEP bool begin(char open) {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != open || ++depth_ > kMaxDepth) return fail();
    ++pos_;
    first_ = true;
    return true;
  }
  bool expect_separator_or_end(char close);
  // The string starting at pos_ (its opening quote), as for read_string_view;
  // escaped text is decoded into `buffer`.
  // A view with a null data pointer when the string is malformed: returned
  // in registers, where an optional or an out parameter would go through
  // memory in parts and be read back whole, stalling the load.
  std::string_view string_at(std::string& buffer);
  std::string_view escaped_string(std::string& buffer);
  bool parse_string_into(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // Whether the innermost open container has had no element yet. One flag
  // is enough: a container closes only while its parent is reading an
  // element, so the parent is past its first one.
  bool first_ = false;
  int depth_ = 0;
  std::string key_buffer_;
  std::string string_buffer_;
};

// Consumes ',' between elements or the closing bracket; true when another
// element follows.
PLATFORM_JSON_TOKEN_STEP bool StreamReader::expect_separator_or_end(char close) {
  if (failed_ || depth_ == 0) return fail();
  skip_ws();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
    skip_ws();
    // A trailing comma before the closing bracket is an error.
    if (pos_ < text_.size() && text_[pos_] == close) return fail();
  }
  first_ = false;
  return true;
}

PLATFORM_JSON_TOKEN_STEP StreamReader::Kind StreamReader::peek() {
  if (failed_) return Kind::invalid;
  skip_ws();
  if (pos_ >= text_.size()) return Kind::end;
  switch (text_[pos_]) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::number;
    default:
      return Kind::invalid;
  }
}

PLATFORM_JSON_TOKEN_STEP std::string_view StreamReader::string_at(std::string& buffer) {
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    fail();
    return {};
  }
  // Fast path: a string without escapes is a view into the text.
  const std::size_t start = pos_ + 1;
  const char* data = text_.data();
  const auto end = static_cast<std::size_t>(detail::plain_run_end<false>(data + start, data + text_.size()) - data);
  if (end < text_.size() && text_[end] == '"') {
    pos_ = end + 1;
    return {data + start, end - start};
  }
  return escaped_string(buffer);
}

inline std::optional<std::string_view> StreamReader::next_key() {
  if (!expect_separator_or_end('}')) return std::nullopt;
  skip_ws();
  const std::string_view key = string_at(key_buffer_);
  if (key.data() == nullptr) return std::nullopt;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    fail();
    return std::nullopt;
  }
  ++pos_;
  return std::optional<std::string_view>(std::in_place, key.data(), key.size());
}

PLATFORM_JSON_TOKEN_STEP std::optional<std::string_view> StreamReader::first_key() {
  // '{', '"', a name of one to four plain characters, '"' and ':' side by
  // side: consumed at once, leaving the state that begin('{') and
  // next_key() leave. Anything else takes those two steps.
  if (!failed_ && depth_ < kMaxDepth && text_.size() - pos_ >= 8) {
    const char* p = text_.data() + pos_;
    if (p[0] == '{' && p[1] == '"') {
      for (std::size_t n = 0; n < 4; ++n) {
        const auto c = static_cast<unsigned char>(p[2 + n]);
        if (c == '"') {
          if (n == 0 || p[3 + n] != ':') break;
          pos_ += 4 + n;
          ++depth_;
          first_ = false;
          return std::optional<std::string_view>(std::in_place, p + 2, n);
        }
        if (c < 0x20 || c == '\\') break;
      }
    }
  }
  if (!begin_object()) return std::nullopt;
  return next_key();
}

inline bool StreamReader::plain_name(std::string_view name) noexcept {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

PLATFORM_JSON_TOKEN_STEP bool StreamReader::next_key_is(std::string_view name) {
  // A byte that a name can hold only escaped never matches.
  return plain_name(name) && next_key_is_plain(name);
}

PLATFORM_JSON_TOKEN_STEP bool StreamReader::next_key_is_plain(std::string_view name) {
  if (failed_ || depth_ == 0) return false;
  std::size_t p = pos_;
  if (!first_) {
    if (p >= text_.size() || text_[p] != ',') return false;
    ++p;
  }
  const std::size_t n = name.size();
  if (text_.size() - p < n + 3 || text_[p] != '"') return false;
  const char* q = text_.data() + p + 1;
  if (std::memcmp(q, name.data(), n) != 0 || q[n] != '"' || q[n + 1] != ':') return false;
  pos_ = p + n + 3;
  first_ = false;
  return true;
}

PLATFORM_JSON_TOKEN_STEP bool StreamReader::end_object() {
  if (failed_ || depth_ == 0) return fail();
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '}') return fail();
  ++pos_;
  --depth_;
  first_ = false;
  return true;
}

inline std::optional<std::string_view> StreamReader::read_string_view() {
  if (failed_) return std::nullopt;
  skip_ws();
  const std::string_view text = string_at(string_buffer_);
  if (text.data() == nullptr) return std::nullopt;
  return std::optional<std::string_view>(std::in_place, text.data(), text.size());
}

}  // namespace platform::json

#undef PLATFORM_JSON_TOKEN_STEP
