#pragma once

// Reads a JSON text whose root is an array from a byte source, one element
// at a time: only the element being read is ever held in memory, so an
// array of any length is read in bounded memory. Elements are parsed by the
// strict parser (numbers kept as their text, UTF-8 checked); every error
// names its place in the whole text, "{message} at line {} column {}", the
// column counting bytes from 1 and naming the last byte read.
//
//   ArrayStreamReader reader(file);
//   if (auto opened = reader.begin("an array of items"); !opened) ...
//   while (true) {
//     auto element = reader.next();      // none after the closing bracket
//     if (!element) return element.error().to_string();
//     if (!*element) break;
//     if (refused(**element)) return reader.error_here("refused").to_string();
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/byte_reader.hpp>
#include <platform/json/error.hpp>
#include <platform/json/value.hpp>

namespace platform::json {

class ArrayStreamReader {
 public:
  // `source` is read `buffer_size` bytes at a time and must outlive the
  // reader. `max_depth` bounds the nesting of the whole text, the root
  // array included: with 128, 127 levels are read and the 128th fails with
  // "recursion limit exceeded".
  explicit ArrayStreamReader(base::ByteReader& source, std::size_t buffer_size = 8192, std::uint32_t max_depth = 128);

  // Bounds the text of one element: an element longer than `max_bytes`
  // fails with `message` at the place reading stopped, before more of it is
  // read. Without it an element may be of any length.
  void limit_element_size(std::size_t max_bytes, std::string message);

  // Reads up to the root's opening bracket. Another root value fails with
  // "invalid type: {map|string|number|boolean|null}, expected {expectation}".
  [[nodiscard]] std::expected<void, Error> begin(std::string_view expectation);
  // The next element, or none once the closing bracket has been read and
  // only white space followed it ("trailing characters" otherwise). After a
  // failure every call fails again the same way.
  [[nodiscard]] std::expected<std::optional<Value>, Error> next();
  // An error with `message` at the place reading stopped (after the element
  // just read), for a caller that refuses an element.
  [[nodiscard]] Error error_here(std::string message) const;

 private:
  // Makes the byte at pos_ available; false at the end of the input.
  bool available();
  bool skip_whitespace();
  void consume_one();
  std::expected<void, Error> fail(std::string message, ErrorKind kind = ErrorKind::syntax);
  // Copies the element starting at pos_ into element_.
  std::expected<void, Error> gather_element();

  base::ByteReader& source_;
  std::size_t buffer_size_;
  std::uint32_t max_depth_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;  // of the last byte consumed on this line
  bool first_ = true;
  bool finished_ = false;
  std::optional<Error> failure_;
  std::string element_;
  std::size_t max_element_bytes_ = static_cast<std::size_t>(-1);
  std::string too_large_message_;
};

}  // namespace platform::json
