/*
 * Reads JSON values directly from text through one cursor, pos_, without building a tree. The
 * typed readers check the next kind with peek, move the cursor past the value and return it, or
 * call fail. skip walks nested values by recursion, and read_raw uses it to find where a value
 * ends.
 */
#include <platform/json/stream_reader.hpp>

#include <platform/base/utf.hpp>

#include <charconv>

#include <platform/json/detail/plain_run.hpp>

namespace platform::json {

namespace {
// Callers pass exactly four characters, so the result is at most 0xFFFF and -1 can only mean a
// character that is not a hex digit. "00e9" gives 233.
int hex4(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}
}  // namespace

void StreamReader::skip_ws_run() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The view refers to buffer and holds only until that is changed. Failure gives a view with null
// data, which is how skip tells it from an empty string.
std::string_view StreamReader::escaped_string(std::string& buffer) {
  // The buffer keeps its capacity from one escaped string to the next.
  buffer.clear();
  if (!parse_string_into(buffer)) return {};
  return {buffer.data(), buffer.size()};  // never a null pointer
}

bool StreamReader::parse_string_into(std::string& out) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  ++pos_;
  while (true) {
    const char* data = text_.data();
    // With StopHigh false, bytes of 0x80 and above are copied unchanged. The scan stops only at a
    // quote, a backslash, a control character or the end.
    std::size_t run = static_cast<std::size_t>(detail::plain_run_end<false>(data + pos_, data + text_.size()) - data);
    out.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return fail();
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail();  // a raw control character
    if (pos_ + 1 >= text_.size()) return fail();
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (pos_ + 4 > text_.size()) return fail();
        int cp = hex4(text_.substr(pos_, 4));
        if (cp < 0) return fail();
        pos_ += 4;
        std::uint32_t code = static_cast<std::uint32_t>(cp);
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
          int lo = hex4(text_.substr(pos_ + 2, 4));
          // The lower bound also catches the -1 that hex4 returns for bad digits.
          if (lo < 0xDC00 || lo > 0xDFFF) return fail();
          pos_ += 6;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return fail();
        }
        base::append_utf8(out, code);
        break;
      }
      default:
        return fail();
    }
  }
}

std::optional<std::string> StreamReader::read_string() {
  auto view = read_string_view();
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> StreamReader::read_number() {
  if (peek() != Kind::number) {
    fail();
    return std::nullopt;
  }
  std::size_t start = pos_;
  std::size_t p = pos_;
  auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (text_[p] == '-') ++p;
  if (!digit(p)) {
    fail();
    return std::nullopt;
  }
  // A leading zero ends the integer part, so for "012" the number is "0" and the cursor stops
  // before "12".
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < text_.size() && text_[p] == '.') {
    ++p;
    if (!digit(p)) {
      fail();
      return std::nullopt;
    }
    while (digit(p)) ++p;
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) {
      fail();
      return std::nullopt;
    }
    while (digit(p)) ++p;
  }
  // The cursor moves only once the whole number has been checked.
  pos_ = p;
  return text_.substr(start, p - start);
}

std::optional<std::int64_t> StreamReader::read_int64() {
  auto text = read_number();
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at '.' or 'e', so "1.0" and "1e3" leave p short of the end and fail; an
  // integer beyond 64 bits fails through ec.
  if (ec != std::errc() || p != text->data() + text->size()) {
    fail();
    return std::nullopt;
  }
  return v;
}

std::optional<double> StreamReader::read_double() {
  auto text = read_number();
  if (!text) return std::nullopt;
  // from_chars, not strtod: the result must not depend on the locale.
  double v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (p != text->data() + text->size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    fail();
    return std::nullopt;
  }
  return v;
}

std::optional<bool> StreamReader::read_bool() {
  if (peek() != Kind::boolean) {
    fail();
    return std::nullopt;
  }
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  fail();
  return std::nullopt;
}

bool StreamReader::read_null() {
  if (peek() != Kind::null || text_.substr(pos_, 4) != "null") return fail();
  pos_ += 4;
  return true;
}

bool StreamReader::skip() {
  switch (peek()) {
    case Kind::object:
      if (!begin_object()) return false;
      while (next_key())
        if (!skip()) return false;
      // The loop ends both at the closing brace and on an error, so failed_ decides which it was.
      return !failed_;
    case Kind::array:
      if (!begin_array()) return false;
      while (next_element())
        if (!skip()) return false;
      return !failed_;
    case Kind::string:
      return string_at(string_buffer_).data() != nullptr;
    case Kind::number:
      return read_number().has_value();
    case Kind::boolean:
      return read_bool().has_value();
    case Kind::null:
      return read_null();
    default:
      return fail();
  }
}

// Returns the value exactly as written, inner whitespace included, as a view into the text. skip
// has to succeed first, so the slice covers one complete value.
std::optional<std::string_view> StreamReader::read_raw() {
  if (peek() == Kind::end) {
    fail();
    return std::nullopt;
  }
  std::size_t start = pos_;
  if (!skip()) return std::nullopt;
  return text_.substr(start, pos_ - start);
}

bool StreamReader::at_end() {
  if (failed_) return false;
  skip_ws();
  // Only whitespace may remain, and each opened object or array must be closed.
  return pos_ == text_.size() && depth_ == 0;
}

}  // namespace platform::json
