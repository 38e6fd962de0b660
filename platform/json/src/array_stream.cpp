/*
 * Reads a JSON text whose root is an array from a byte source, one element at a time, so that
 * memory holds one input buffer and one element instead of the whole text. `begin` must come first
 * and takes the opening bracket; `next` is then called until it gives an empty optional or an
 * error. For each element, `next` finds where its text ends by tracking strings and bracket depth
 * alone, copies it to `element_` and has `parse` check it and build the value. The first failure
 * is kept in `failure_`, and later calls return it again.
 */
#include <platform/json/array_stream.hpp>

#include <algorithm>
#include <cstring>

#include <platform/json/parser.hpp>

namespace platform::json {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that end a number or literal standing alone.
bool ends_scalar(char c) noexcept {
  // Opening brackets and the quote count too: in `1"a"` the number ends at the quote, and `next`
  // then reports the missing comma.
  return is_blank(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':';
}

}  // namespace

// Both limits are clamped: a read of zero bytes would pass for the end of the input, and
// `max_depth_ - 2` in `next` would wrap around below 2.
ArrayStreamReader::ArrayStreamReader(base::ByteReader& source, std::size_t buffer_size, std::uint32_t max_depth)
    : source_(source), buffer_size_(std::max<std::size_t>(buffer_size, 1)), max_depth_(std::max(max_depth, 2U)) {}

void ArrayStreamReader::limit_element_size(std::size_t max_bytes, std::string message) {
  max_element_bytes_ = max_bytes;
  too_large_message_ = std::move(message);
}

// Refills only once every buffered byte is consumed, overwriting the buffer. False means the end
// of the input or a failed read, so callers look at `failure_` to tell them apart.
bool ArrayStreamReader::available() {
  if (pos_ < buffer_.size()) return true;
  if (eof_ || failure_) return false;
  buffer_.resize(buffer_size_);
  auto got = source_.read(buffer_.data(), buffer_size_);
  if (!got) {
    buffer_.clear();
    pos_ = 0;
    (void)fail(std::move(got.error()), ErrorKind::custom);
    return false;
  }
  buffer_.resize(*got);
  pos_ = 0;
  if (*got == 0) eof_ = true;
  return *got > 0;
}

// Precondition: `available()` returned true. The column is the number of bytes consumed on this
// line, so an error raised just after consuming a bad byte carries that byte's 1-based column.
void ArrayStreamReader::consume_one() {
  if (buffer_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

bool ArrayStreamReader::skip_whitespace() {
  while (available()) {
    if (!is_blank(buffer_[pos_])) return true;
    consume_one();
  }
  return false;
}

Error ArrayStreamReader::error_here(std::string message) const {
  Error error;
  error.kind = ErrorKind::custom;
  error.message = std::move(message);
  error.line = line_;
  error.column = column_;
  return error;
}

std::expected<void, Error> ArrayStreamReader::fail(std::string message, ErrorKind kind) {
  // A later error does not replace the first one, so a read failure is not hidden by the
  // end-of-input error it leads to.
  if (!failure_) {
    Error error = error_here(std::move(message));
    error.kind = kind;
    failure_ = std::move(error);
  }
  return std::unexpected(*failure_);
}

std::expected<void, Error> ArrayStreamReader::begin(std::string_view expectation) {
  if (failure_) return std::unexpected(*failure_);
  if (!skip_whitespace()) {
    if (failure_) return std::unexpected(*failure_);
    return fail("EOF while parsing a value");
  }
  const char c = buffer_[pos_];
  const char* found = nullptr;
  switch (c) {
    case '[':
      consume_one();
      return {};
    case '{':
      found = "map";
      break;
    case '"':
      found = "string";
      break;
    case 't':
    case 'f':
      found = "boolean";
      break;
    case 'n':
      found = "null";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) found = "number";
  }
  consume_one();
  if (found == nullptr) return fail("expected value");
  return fail("invalid type: " + std::string(found) + ", expected " + std::string(expectation), ErrorKind::invalid_type);
}

// Starts on the element's first non-blank byte.
std::expected<void, Error> ArrayStreamReader::gather_element() {
  element_.clear();
  const char first = buffer_[pos_];
  if (first != '{' && first != '[' && first != '"') {
    // A number or literal: up to the byte that cannot belong to it. A byte
    // that cannot start a value stands alone, for the parser to refuse.
    if (ends_scalar(first) || first == '}') {
      element_.push_back(first);
      consume_one();
      return {};
    }
    while (available() && !ends_scalar(buffer_[pos_])) {
      if (element_.size() >= max_element_bytes_) return fail(too_large_message_, ErrorKind::custom);
      element_.push_back(buffer_[pos_]);
      consume_one();
    }
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (available()) {
    // Copy a run of bytes without structure at once.
    const char* data = buffer_.data();
    std::size_t end = pos_;
    // A run stops at a newline so that `consume_one` counts the line, and is empty after a
    // backslash so that the escaped byte is taken alone.
    if (in_string) {
      while (end < buffer_.size() && data[end] != '"' && data[end] != '\\' && data[end] != '\n' && !escaped) ++end;
    }
    if (element_.size() + (end > pos_ ? end - pos_ : 1) > max_element_bytes_) {
      return fail(too_large_message_, ErrorKind::custom);
    }
    if (end > pos_) {
      element_.append(data + pos_, end - pos_);
      column_ += static_cast<std::uint32_t>(end - pos_);
      pos_ = end;
      continue;
    }
    const char c = buffer_[pos_];
    element_.push_back(c);
    consume_one();
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return {};
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Depth is at least 1 here. Bracket kinds are not matched: `[1}` ends at the brace and is
      // left to `parse` to refuse.
      if (--depth == 0) return {};
    }
  }
  if (failure_) return std::unexpected(*failure_);
  return {};  // cut short: the parser names the end of the input
}

std::expected<std::optional<Value>, Error> ArrayStreamReader::next() {
  if (failure_) return std::unexpected(*failure_);
  if (finished_) return std::optional<Value>();
  auto eof_in_list = [&]() -> std::expected<std::optional<Value>, Error> {
    if (failure_) return std::unexpected(*failure_);
    auto failed = fail("EOF while parsing a list");
    return std::unexpected(failed.error());
  };
  if (!skip_whitespace()) return eof_in_list();
  if (buffer_[pos_] == ']') {
    consume_one();
    finished_ = true;
    // Reads on to the end of the source, since only blanks may follow the root array.
    if (skip_whitespace()) {
      consume_one();
      return std::unexpected(fail("trailing characters").error());
    }
    if (failure_) return std::unexpected(*failure_);
    return std::optional<Value>();
  }
  if (!first_) {
    if (buffer_[pos_] != ',') {
      consume_one();
      return std::unexpected(fail("expected `,` or `]`").error());
    }
    consume_one();
    if (!skip_whitespace()) return eof_in_list();
    if (buffer_[pos_] == ']') {
      consume_one();
      return std::unexpected(fail("trailing comma").error());
    }
  }
  first_ = false;
  // The element's first byte is the next one: its place in the whole text.
  const std::uint32_t start_line = line_;
  const std::uint32_t start_column = column_;
  if (auto gathered = gather_element(); !gathered) return std::unexpected(gathered.error());
  ParseOptions options;
  options.max_depth = max_depth_ - 2;  // the root array is one level, and the limit itself fails
  auto parsed = parse(element_, options);
  if (!parsed) {
    Error error = std::move(parsed.error());
    if (error.line <= 1) {
      error.line = start_line;
      error.column += start_column;
    } else {
      error.line += start_line - 1;
    }
    // The parser saw only `element_`, so its offset does not fit the whole text.
    error.offset = Error::no_offset;
    failure_ = error;
    return std::unexpected(std::move(error));
  }
  return std::optional<Value>(std::move(*parsed));
}

}  // namespace platform::json
