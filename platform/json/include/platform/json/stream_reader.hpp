#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

// A pull reader over one JSON text, for protocol deserialisers that read a
// reply straight into typed members without building a document first.
// Numbers are handed out as their exact text. The first syntax error stops
// the reader: every later call fails and `failed()` stays true.
class StreamReader {
 public:
  enum class Kind { object, array, string, number, boolean, null, end, invalid };

  explicit StreamReader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  Kind peek();

  // Object: begin_object(), then next_key() until it returns none (the '}'
  // is consumed), reading each member's value in between.
  bool begin_object();
  std::optional<std::string_view> next_key();  // valid until the next call
  // Array: begin_array(), then next_element() until it returns false.
  bool begin_array();
  bool next_element();

  std::optional<std::string> read_string();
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
  void skip_ws();
  bool fail();
  bool parse_string_into(std::string& out);
  bool expect_separator_or_end(char close);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // Per container: whether the next element is the first one.
  std::string first_flags_;
  std::string key_buffer_;
  int depth_ = 0;
};

}  // namespace platform::json
