/*
 * Turns TOML text into a tree of tables and values, and turns a failed parse into a readable
 * message. parse() builds one Parser, whose run() checks the UTF-8 and then goes line by line: a
 * header selects the table that later pairs fill, and a pair reads its key and value before
 * storing them below that table. All reading methods share one cursor, pos_, and leave it just
 * after what they consumed. Errors travel as a thrown Failure up to parse(), so a caller gets a
 * whole tree or an error with a byte range. line_column() and render_error() work on the same text
 * afterwards to show that range.
 */
#include "platform/toml/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/utf.hpp"

namespace platform::toml {

namespace {

// Thrown inside the parser only; parse() turns it into a ParseError.
struct Failure {
  ParseError error;
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_bare_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// Control characters that no string or comment may hold (tab is allowed).
bool is_forbidden_control(char c) noexcept {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative, compare
  // below 0x20 and make non-ASCII text forbidden.
  const auto byte = static_cast<unsigned char>(c);
  // Line feed and carriage return count as forbidden here too, so callers that accept line ends
  // must test for them before calling this.
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// The character must already have passed is_hex_digit, since anything else yields a meaningless
// number. It also serves octal and binary digits, which are a subset.
int hex_value(char c) noexcept {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
  // `pos` must lie inside the text, because the first byte is read without a check.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // The high bits of the first byte give the length, and its remaining bits start the code point.
  // A stray continuation byte such as 0x80 matches none of the patterns and gives 0.
  if ((b0 & 0xe0) == 0xc0) {
    length = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
  if (pos + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xc0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // which is below 0x80, so this overlong form is refused.
  static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_length[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return length;
}

bool is_leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the array directly; parse_date_time tests the month first
// for this reason. February of 2000 has 29 days, that of 1900 has 28.
int days_in_month(int year, int month) noexcept {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Writes a key path the way it could appear in TOML, for error messages: the parts `a` and `b c`
// give a."b c". An empty part becomes a pair of quotes, so `out` is empty only before the first
// part and the dot test holds.
std::string display_key(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) {
      out += '.';
    }
    const bool bare = !part.empty() && std::all_of(part.begin(), part.end(), is_bare_key_char);
    if (bare) {
      out += part;
    } else {
      out += '"';
      for (char c : part) {
        if (c == '"' || c == '\\') {
          out += '\\';
        }
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// One segment of a dotted key. The name is the decoded text, while the span covers the source
// form, quotes included.
struct KeyPart {
  std::string name;
  Span span;
};

}  // namespace

// Recursive descent over the bytes of the text. Nesting is bounded by
// max_nesting_depth, so the recursion is too.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Good for one call, since the finished root table is moved out at the end.
  Table run() {
    // Must come first: the later steps walk byte by byte and compare with ASCII characters, which
    // cannot occur inside a valid multi-byte sequence.
    check_utf8();
    while (true) {
      skip_whitespace();
      if (at_end()) {
        break;
      }
      const char c = text_[pos_];
      if (c == '#') {
        skip_comment();
        expect_line_end();
      } else if (c == '\n' || c == '\r') {
        consume_newline();
      } else if (c == '[') {
        parse_header();
        expect_line_end();
      } else {
        parse_section_keyval();
        // Without this, two pairs on one line, as in `a = 1 b = 2`, would be accepted.
        expect_line_end();
      }
    }
    // Has to wait until all pairs are read, because the end of an array element's span moves
    // forward with each pair stored in it.
    finish_spans(root_);
    root_.set_span(Span{0, text_.size()});
    return std::move(root_);
  }

 private:
  [[noreturn]] void fail(std::string message, std::size_t start, std::size_t end) const {
    // Callers may pass an end beyond the text, such as pos_ + 1 at its last byte. The start is
    // limited first because std::clamp needs its lower bound to be no greater than its upper one.
    start = std::min(start, text_.size());
    end = std::clamp(end, start, text_.size());
    throw Failure{ParseError{std::move(message), Span{start, end}}};
  }

  // A failure at the character at `at` (or at the end of the text).
  [[noreturn]] void fail_at(std::string message, std::size_t at) const {
    // The range covers the whole character, so a three-byte one is not cut in the middle. At the
    // end of the text the range is empty.
    std::size_t end = at;
    if (at < text_.size()) {
      end = at + std::max<std::size_t>(1, utf8_sequence_length(text_, at));
    }
    fail(std::move(message), at, end);
  }

  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }

  // Past the end it returns a NUL, so callers can compare without a bounds check. A NUL byte in
  // the text looks the same, which is why loops that must tell the two apart ask at_end().
  [[nodiscard]] char peek(std::size_t ahead = 0) const noexcept {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  [[nodiscard]] bool has_ahead(std::string_view what) const noexcept {
    // The start is limited because substr throws when it lies beyond the end, and an exception
    // leaving a noexcept function ends the program.
    return text_.substr(std::min(pos_, text_.size())).starts_with(what);
  }

  void check_utf8() const {
    for (std::size_t i = 0; i < text_.size();) {
      const std::size_t length = utf8_sequence_length(text_, i);
      if (length == 0) {
        fail("invalid UTF-8", i, i + 1);
      }
      i += length;
    }
  }

  void skip_whitespace() noexcept {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Does nothing unless the cursor is at `#`, so callers need not test for a comment. It stops in
  // front of the line end and leaves that to the caller.
  void skip_comment() {
    if (peek() != '#') {
      return;
    }
    ++pos_;
    while (!at_end() && text_[pos_] != '\n') {
      const char c = text_[pos_];
      // A carriage return ends the comment only as part of CR LF. Alone it falls through to the
      // control character test and is refused.
      if (c == '\r' && peek(1) == '\n') {
        break;
      }
      if (is_forbidden_control(c)) {
        fail_at("control character in a comment", pos_);
      }
      ++pos_;
    }
  }

  void consume_newline() {
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    } else {
      fail_at("carriage return not followed by a line feed", pos_);
    }
  }

  // After a key/value pair or a header: blanks, a comment, then a line end.
  void expect_line_end() {
    skip_whitespace();
    skip_comment();
    // The last line of the text needs no line break.
    if (at_end()) {
      return;
    }
    if (peek() == '\n' || peek() == '\r') {
      consume_newline();
      return;
    }
    fail_at("expected a line break after a value or table header", pos_);
  }

  // Inside arrays and inline tables: blanks, comments and line breaks.
  void skip_blank_space() {
    while (true) {
      skip_whitespace();
      if (peek() == '#') {
        skip_comment();
      } else if (peek() == '\n' || peek() == '\r') {
        consume_newline();
      } else {
        return;
      }
    }
  }

  // ---- keys ----

  std::vector<KeyPart> parse_key(std::size_t base_depth) {
    std::vector<KeyPart> parts;
    while (true) {
      parts.push_back(parse_simple_key());
      // Tested per segment, so an overlong key stops as soon as it passes the limit. Below a
      // header of two segments, `c.d` counts as depths 3 and 4.
      if (base_depth + parts.size() > max_nesting_depth) {
        fail("nesting too deep", parts.back().span.start, parts.back().span.end);
      }
      skip_whitespace();
      if (peek() != '.') {
        return parts;
      }
      ++pos_;
      skip_whitespace();
    }
  }

  KeyPart parse_simple_key() {
    const std::size_t start = pos_;
    const char c = peek();
    std::string name;
    if (c == '"') {
      // Three quotes must be caught here, or parse_basic_string would take the first two as an
      // empty key. An empty quoted key by itself is allowed.
      if (has_ahead("\"\"\"")) {
        fail("a multi-line string cannot be a key", start, start + 3);
      }
      name = parse_basic_string();
    } else if (c == '\'') {
      if (has_ahead("'''")) {
        fail("a multi-line string cannot be a key", start, start + 3);
      }
      name = parse_literal_string();
    } else if (is_bare_key_char(c)) {
      while (!at_end() && is_bare_key_char(text_[pos_])) {
        ++pos_;
      }
      name = std::string(text_.substr(start, pos_ - start));
    } else {
      fail_at("expected a key", pos_);
    }
    return KeyPart{std::move(name), Span{start, pos_}};
  }

  // Copies the names of the first `count` parts, which must not exceed the number of parts.
  // Passing i + 1 lets a message name the path only as far as the segment in conflict.
  static std::vector<std::string> names_of(const std::vector<KeyPart>& parts, std::size_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back(parts[i].name);
    }
    return names;
  }

  // ---- headers ----

  void parse_header() {
    const std::size_t start = pos_;
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_whitespace();
    std::vector<KeyPart> key = parse_key(0);
    // The two brackets must touch: parse_key has skipped the blanks before the first, but `] ]` is
    // refused.
    if (peek() != ']' || (array && peek(1) != ']')) {
      fail_at(array ? "expected `]]` to close the array of tables header" : "expected `]` to close the table header",
              pos_);
    }
    pos_ += array ? 2 : 1;
    const Span header{start, pos_};
    // A new section number makes dotted tables from earlier sections recognisable as foreign in
    // parse_section_keyval.
    ++section_;

    Table* table = &root_;
    // Every segment but the last is passed through; the last is handled below, since its rules
    // depend on the kind of header.
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      table = &descend_for_header(*table, key, i, header);
    }
    const KeyPart& last = key.back();
    Item* item = table->find(last.name);
    // A lambda, so that the key text is built only when an error message needs it.
    const auto shown = [&key] { return display_key(names_of(key, key.size())); };
    if (!array) {
      if (item == nullptr) {
        Table fresh;
        fresh.origin_ = Table::Origin::header;
        fresh.span_ = header;
        table->insert(last.name, Item(std::move(fresh)), last.span);
        // Looked up again to get the address of the stored item, because the local table has been
        // moved away.
        item = table->find(last.name);
      } else if (Table* existing = item->as_table()) {
        // Only a table that a longer header brought into being may still receive its own header:
        // `[a.b]` followed by `[a]` is fine, a second `[a]` is not. A table built by dotted keys
        // is refused as well.
        if (existing->origin_ != Table::Origin::implicit) {
          fail(fmt::format("table `{}` is defined more than once", shown()), start, header.end);
        }
        existing->origin_ = Table::Origin::header;
        existing->span_ = header;
      } else if (item->kind() == ItemKind::array_of_tables) {
        fail(fmt::format("`{}` is an array of tables, not a table", shown()), start, header.end);
      } else {
        fail(fmt::format("`{}` already holds a value", shown()), start, header.end);
      }
      current_ = item->as_table();
    } else {
      Table element;
      element.origin_ = Table::Origin::array_element;
      element.span_ = header;
      if (item == nullptr) {
        ArrayOfTables tables;
        tables.tables().push_back(std::move(element));
        table->insert(last.name, Item(std::move(tables)), last.span);
        item = table->find(last.name);
      } else if (ArrayOfTables* tables = item->as_array_of_tables()) {
        tables->tables().push_back(std::move(element));
      } else if (item->kind() == ItemKind::table) {
        fail(fmt::format("`{}` is a table, not an array of tables", shown()), start, header.end);
      } else {
        fail(fmt::format("`{}` already holds a value", shown()), start, header.end);
      }
      // The address is taken after the push, which may move the elements. A later push comes only
      // with another header, and that sets current_ anew.
      current_ = &item->as_array_of_tables()->tables().back();
    }
    // Keys and values in this section count their nesting from here, so the depth limit covers the
    // header path as well.
    current_depth_ = key.size();
  }

  // The table a header path passes through at key[i], made when missing.
  Table& descend_for_header(Table& table, const std::vector<KeyPart>& key, std::size_t i, Span header) {
    const KeyPart& part = key[i];
    Item* item = table.find(part.name);
    if (item == nullptr) {
      Table fresh;
      // The origin is left at its default, since a table that is merely passed through has not
      // been defined yet. For its span it borrows the header that caused it.
      fresh.span_ = header;
      table.insert(part.name, Item(std::move(fresh)), part.span);
      return *table.find(part.name)->as_table();
    }
    if (Table* existing = item->as_table()) {
      return *existing;
    }
    if (ArrayOfTables* tables = item->as_array_of_tables()) {
      // A path through an array of tables means its newest element: after two `[[a]]` headers,
      // `[a.b]` goes into the second. The list has at least one element, because it is created
      // together with its first.
      return tables->tables().back();
    }
    const std::string shown = display_key(names_of(key, i + 1));
    // Neither a table nor an array of tables, so the item holds a value. An inline table gets its
    // own message because it is closed once its brace is.
    if (item->as_value()->as_table() != nullptr) {
      fail(fmt::format("inline table `{}` cannot be extended", shown), header.start, header.end);
    }
    fail(fmt::format("`{}` already holds a value", shown), header.start, header.end);
  }

  // ---- key/value pairs ----

  void parse_section_keyval() {
    const std::size_t start = pos_;
    std::vector<KeyPart> key = parse_key(current_depth_);
    expect_equals();
    // The value is read before any table is touched, so a syntax error in it is reported ahead of
    // a key conflict, and a conflict can be marked up to the end of the pair.
    Value value = parse_value(current_depth_ + key.size());
    const std::size_t value_end = pos_;

    Table* table = current_;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      Item* item = table->find(part.name);
      const auto shown = [&key, i] { return display_key(names_of(key, i + 1)); };
      if (item == nullptr) {
        Table fresh;
        fresh.origin_ = Table::Origin::dotted;
        // Remembering the section lets later pairs of the same section add to this table, as with
        // `a.b = 1` and then `a.c = 2`.
        fresh.dotted_section_ = section_;
        fresh.span_ = Span{part.span.start, value_end};
        table->insert(part.name, Item(std::move(fresh)), part.span);
        table = table->find(part.name)->as_table();
        continue;
      }
      Table* existing = item->as_table();
      if (existing == nullptr) {
        if (item->kind() == ItemKind::array_of_tables) {
          fail(fmt::format("array of tables `{}` cannot be extended with dotted keys", shown()), start, value_end);
        }
        if (item->as_value()->as_table() != nullptr) {
          fail(fmt::format("inline table `{}` cannot be extended", shown()), start, value_end);
        }
        fail(fmt::format("`{}` already holds a value", shown()), start, value_end);
      }
      // Dotted keys may not reach into a table that has its own header. After `[a.b]` and then
      // `[a]`, the pair `b.c = 1` fails here because `b` was defined by the first header.
      const bool defined_elsewhere =
          existing->origin_ == Table::Origin::header || existing->origin_ == Table::Origin::array_element ||
          (existing->origin_ == Table::Origin::dotted && existing->dotted_section_ != section_);
      if (defined_elsewhere) {
        fail(fmt::format("table `{}` is already defined and cannot be extended with dotted keys", shown()), start,
             value_end);
      }
      if (existing->origin_ == Table::Origin::implicit) {
        // From here on the table counts as defined by this section's keys.
        existing->origin_ = Table::Origin::dotted;
        existing->dotted_section_ = section_;
        existing->span_ = Span{part.span.start, value_end};
      }
      // The span is set whenever control gets here: tables made by dotted keys receive one at
      // creation, and an implicit one has just been given one.
      existing->span_->end = std::max(existing->span_->end, value_end);
      table = existing;
    }
    insert_value(*table, key, std::move(value), start, value_end);
    // The span starts as the header alone and grows with each pair. For `[a]`, a line feed and `b
    // = 1` it goes from 0..3 to 0..9. The root is left out, as run() gives it the whole text.
    if (current_ != &root_ && current_->span_) {
      current_->span_->end = std::max(current_->span_->end, value_end);
    }
  }

  void insert_value(Table& table, const std::vector<KeyPart>& key, Value value, std::size_t start,
                    std::size_t value_end) {
    const KeyPart& last = key.back();
    // A false result means the name is already taken, whether by a value, a table or an array of
    // tables.
    if (!table.insert(last.name, Item(std::move(value)), last.span)) {
      fail(fmt::format("duplicate key `{}`", display_key(names_of(key, key.size()))), start, value_end);
    }
  }

  // Only blanks are skipped after the sign, not line breaks, so a value must begin on the same
  // line as its key.
  void expect_equals() {
    skip_whitespace();
    if (peek() != '=') {
      fail_at("expected `=` after a key", pos_);
    }
    ++pos_;
    skip_whitespace();
  }

  // One entry of an inline table: dotted keys may only build tables of
  // their own within the braces.
  void parse_inline_keyval(Table& inline_table, std::size_t depth) {
    const std::size_t start = pos_;
    std::vector<KeyPart> key = parse_key(depth);
    expect_equals();
    Value value = parse_value(depth + key.size());
    const std::size_t value_end = pos_;

    Table* table = &inline_table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      Item* item = table->find(part.name);
      if (item == nullptr) {
        Table fresh;
        fresh.origin_ = Table::Origin::dotted;
        fresh.span_ = Span{part.span.start, value_end};
        // Wrapped in a Value, unlike the tables of parse_section_keyval, because everything inside
        // an inline table is part of a value. Later segments therefore reach it through
        // as_value().
        Value nested(std::move(fresh));
        nested.set_span(Span{part.span.start, value_end});
        table->insert(part.name, Item(std::move(nested)), part.span);
        table = table->find(part.name)->as_value()->as_table();
        continue;
      }
      Value* existing = item->as_value();
      Table* nested = existing == nullptr ? nullptr : existing->as_table();
      // `{a.b = 1, a.c = 2}` is accepted because the first pair made `a` as a dotted table. In `{a
      // = {b = 1}, a.c = 2}` the table `a` comes from its own braces and is closed.
      if (nested == nullptr || nested->origin_ != Table::Origin::dotted) {
        const std::string shown = display_key(names_of(key, i + 1));
        if (nested != nullptr) {
          fail(fmt::format("inline table `{}` cannot be extended", shown), start, value_end);
        }
        fail(fmt::format("`{}` already holds a value", shown), start, value_end);
      }
      // The table and the Value around it each hold a span, and both must grow together.
      nested->span_->end = std::max(nested->span_->end, value_end);
      existing->set_span(nested->span_);
      table = nested;
    }
    insert_value(*table, key, std::move(value), start, value_end);
  }

  // ---- values ----

  Value parse_value(std::size_t depth) {
    const std::size_t start = pos_;
    Value value = parse_value_at(depth);
    value.set_span(Span{start, pos_});
    return value;
  }

  Value parse_value_at(std::size_t depth) {
    if (at_end()) {
      fail("expected a value", pos_, pos_);
    }
    const char c = text_[pos_];
    switch (c) {
      case '"':
        // Three quotes are tested first, since the opening of a multi-line string also looks like
        // an empty string.
        return Value(has_ahead("\"\"\"") ? parse_multiline_basic_string() : parse_basic_string());
      case '\'':
        return Value(has_ahead("'''") ? parse_multiline_literal_string() : parse_literal_string());
      case '[':
        return parse_array(depth);
      case '{':
        return parse_inline_table(depth);
      default:
        break;
    }
    // The first character only selects the path. The letters are those that begin true, false, inf
    // and nan, and the full token is checked later.
    if (is_digit(c) || c == '+' || c == '-' || c == 't' || c == 'f' || c == 'i' || c == 'n') {
      return parse_scalar_token();
    }
    fail_at("expected a value", pos_);
  }

  Value parse_array(std::size_t depth) {
    // Arrays, inline tables and key segments draw on the same limit. This test bounds the
    // recursion, so deeply nested brackets end in an error instead of exhausting the stack.
    if (depth >= max_nesting_depth) {
      fail_at("nesting too deep", pos_);
    }
    ++pos_;
    Array array;
    while (true) {
      skip_blank_space();
      // Reached at the start and after each comma, so `[]` and a trailing comma are both accepted.
      // In `[1,,2]` the second comma reaches parse_value, which refuses it.
      if (peek() == ']') {
        ++pos_;
        break;
      }
      array.push_back(parse_value(depth + 1));
      skip_blank_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail_at("expected `,` or `]` in an array", pos_);
    }
    return Value(std::move(array));
  }

  Value parse_inline_table(std::size_t depth) {
    if (depth >= max_nesting_depth) {
      fail_at("nesting too deep", pos_);
    }
    const std::size_t start = pos_;
    ++pos_;
    Table table;
    table.set_inline(true);
    skip_blank_space();
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        parse_inline_keyval(table, depth + 1);
        skip_blank_space();
        if (peek() == ',') {
          ++pos_;
          skip_blank_space();
          // A closing brace may follow a comma. A lone comma, as in `{,}`, still fails because the
          // first entry must start with a key.
          if (peek() == '}') {
            ++pos_;
            break;
          }
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        fail_at("expected `,` or `}` in an inline table", pos_);
      }
    }
    table.span_ = Span{start, pos_};
    return Value(std::move(table));
  }

  // ---- strings ----

  void parse_escape(std::string& out) {
    const std::size_t start = pos_;  // at the backslash
    const char kind = peek(1);
    // May step past the end when the backslash is the last byte. peek() then gave a NUL, so the
    // default case reports the error before more is read.
    pos_ += 2;
    switch (kind) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case 'e':
        out += '\x1b';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          if (!is_hex_digit(peek())) {
            fail("invalid escape sequence", start, pos_ + 1);
          }
          cp = (cp << 4) | static_cast<std::uint32_t>(hex_value(peek()));
          ++pos_;
        }
        // Must precede the append: surrogates and values above 0x10FFFF have no valid UTF-8 form.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
          fail("escape sequence is not a Unicode scalar value", start, pos_);
        }
        base::append_utf8(out, cp);
        return;
      }
      default:
        fail("invalid escape sequence", start, std::min(start + 2, text_.size()));
    }
  }

  std::string parse_basic_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      // Tested before the control characters, so that a line end is reported as a missing quote.
      if (at_end() || text_[pos_] == '\n' || text_[pos_] == '\r') {
        fail("unterminated string", start, pos_);
      }
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        parse_escape(out);
        continue;
      }
      if (is_forbidden_control(c)) {
        fail_at("control character in a string", pos_);
      }
      // The run of bytes up to the next quote, escape or control character
      // (line ends among them) is taken whole.
      std::size_t end = pos_ + 1;
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' && !is_forbidden_control(text_[end])) {
        ++end;
      }
      out.append(text_.substr(pos_, end - pos_));
      pos_ = end;
    }
  }

  std::string parse_literal_string() {
    const std::size_t start = pos_;
    ++pos_;
    // Literal strings have no escapes, so the content is one unchanged slice of the text, copied
    // when the closing quote is found.
    const std::size_t content = pos_;
    while (true) {
      if (at_end() || text_[pos_] == '\n' || text_[pos_] == '\r') {
        fail("unterminated string", start, pos_);
      }
      const char c = text_[pos_];
      if (c == '\'') {
        std::string out(text_.substr(content, pos_ - content));
        ++pos_;
        return out;
      }
      if (is_forbidden_control(c)) {
        fail_at("control character in a string", pos_);
      }
      ++pos_;
    }
  }

  // A newline right after the opening delimiter is not part of the string.
  void skip_first_newline() {
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  }

  // At a run of closing quotes: up to two of them may belong to the content.
  // Returns true when the string is closed.
  bool close_multiline(char quote, std::string& out) {
    const char delimiter[] = {quote, quote, quote, '\0'};
    if (!has_ahead(delimiter)) {
      return false;
    }
    // With five quotes in a row, two go to the content and three close the string. The count stops
    // at five, so a sixth is left over and fails as unexpected text.
    std::size_t run = 3;
    while (run < 5 && peek(run) == quote) {
      ++run;
    }
    out.append(run - 3, quote);
    pos_ += run;
    return true;
  }

  // Keeps line breaks as content but stores CR LF as a single line feed, so the result does not
  // depend on the file's line ends.
  std::string parse_multiline_basic_string() {
    const std::size_t start = pos_;
    pos_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (at_end()) {
        fail("unterminated string", start, pos_);
      }
      const char c = text_[pos_];
      if (c == '"') {
        if (close_multiline('"', out)) {
          return out;
        }
        // Fewer than three quotes in a row are plain content, taken one at a time.
        out += c;
        ++pos_;
      } else if (c == '\\') {
        const char next = peek(1);
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
          // A line-ending backslash drops the line break and the blanks after it.
          const std::size_t backslash = pos_;
          ++pos_;
          skip_whitespace();
          // Blanks between the backslash and the line end are tolerated, but any other character
          // after them makes the escape invalid.
          if (peek() != '\n' && peek() != '\r') {
            fail("invalid escape sequence", backslash, backslash + 2);
          }
          // Swallows further blank lines as well, up to the next visible character. At the end of
          // the text peek() gives a NUL, the loop stops and the outer loop reports the missing
          // quotes.
          while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
            if (peek() == '\r') {
              // Sent through consume_newline so that a carriage return without a line feed is
              // refused here too.
              consume_newline();
            } else {
              ++pos_;
            }
          }
        } else {
          parse_escape(out);
        }
      } else if (c == '\n' || c == '\r') {
        consume_newline();
        out += '\n';
      } else if (is_forbidden_control(c)) {
        fail_at("control character in a string", pos_);
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  std::string parse_multiline_literal_string() {
    const std::size_t start = pos_;
    pos_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (at_end()) {
        fail("unterminated string", start, pos_);
      }
      const char c = text_[pos_];
      if (c == '\'') {
        if (close_multiline('\'', out)) {
          return out;
        }
        out += c;
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        consume_newline();
        out += '\n';
      } else if (is_forbidden_control(c)) {
        fail_at("control character in a string", pos_);
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  // ---- numbers, booleans, dates and times ----

  static bool is_token_end(char c) noexcept {
    // The closing brackets and `#` are included so that a value can be followed directly by them,
    // as in `[1]` or `1#note`.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '#';
  }

  // Tests the shape only. Month and day ranges are left to parse_date_time, so `2024-13-01` is
  // reported as a bad date and not as a bad number.
  static bool is_date_prefix(std::string_view token) noexcept {
    return token.size() >= 10 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) && is_digit(token[3]) &&
           token[4] == '-' && is_digit(token[5]) && is_digit(token[6]) && token[7] == '-' && is_digit(token[8]) &&
           is_digit(token[9]);
  }

  static bool is_time_prefix(std::string_view token) noexcept {
    return token.size() >= 5 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':';
  }

  Value parse_scalar_token() {
    const std::size_t start = pos_;
    while (!at_end() && !is_token_end(text_[pos_])) {
      ++pos_;
    }
    // "1979-05-27 07:32:00": a blank may join a date and a time.
    if (pos_ - start == 10 && is_date_prefix(text_.substr(start, 10)) && peek() == ' ' && is_digit(peek(1))) {
      ++pos_;
      while (!at_end() && !is_token_end(text_[pos_])) {
        ++pos_;
      }
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token == "true") {
      return Value(true);
    }
    if (token == "false") {
      return Value(false);
    }
    // Has to come before parse_number, which would read the leading digits and then refuse the
    // rest.
    if (is_date_prefix(token) || is_time_prefix(token)) {
      return Value(parse_date_time(token, start));
    }
    return parse_number(token, start);
  }

  // Reads exactly `count` digits of `token` at `at`.
  static bool read_digits(std::string_view token, std::size_t& at, std::size_t count, int& out) {
    if (at + count > token.size()) {
      return false;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(token[at + i])) {
        return false;
      }
      value = value * 10 + (token[at + i] - '0');
    }
    at += count;
    out = value;
    return true;
  }

  // Works through the token from left to right and sets the kind by where it ends: after the date,
  // after the time, or after an offset. `start` is the token's place in the text and is used for
  // error ranges only.
  DateTime parse_date_time(std::string_view token, std::size_t start) const {
    const std::size_t end = start + token.size();
    DateTime result;
    std::size_t at = 0;
    bool has_date = false;
    if (is_date_prefix(token)) {
      has_date = true;
      // The results of these reads can be ignored because is_date_prefix has already found digits
      // in these places.
      read_digits(token, at, 4, result.year);
      ++at;
      read_digits(token, at, 2, result.month);
      ++at;
      read_digits(token, at, 2, result.day);
      // The order of the tests matters: the month is known to be in range before days_in_month
      // uses it as an index.
      if (result.month < 1 || result.month > 12 || result.day < 1 ||
          result.day > days_in_month(result.year, result.month)) {
        fail("invalid date", start, end);
      }
      if (at == token.size()) {
        result.kind = DateTime::Kind::local_date;
        return result;
      }
      if (token[at] != 'T' && token[at] != 't' && token[at] != ' ') {
        fail("invalid date-time", start, end);
      }
      ++at;
    }
    // The colon is tested before `++at` steps over it, and the length before the colon is read.
    if (!read_digits(token, at, 2, result.hour) || at >= token.size() || token[at] != ':' ||
        !read_digits(token, ++at, 2, result.minute)) {
      fail("invalid time", start, end);
    }
    // Seconds may be left out (TOML 1.1); a fraction needs them.
    if (at < token.size() && token[at] == ':') {
      ++at;
      if (!read_digits(token, at, 2, result.second)) {
        fail("invalid time", start, end);
      }
      if (at < token.size() && token[at] == '.') {
        ++at;
        const std::size_t first = at;
        std::uint32_t nanos = 0;
        while (at < token.size() && is_digit(token[at])) {
          // Digits after the ninth are read but dropped without rounding, which also keeps the
          // number within 32 bits.
          if (at - first < 9) {
            nanos = nanos * 10 + static_cast<std::uint32_t>(token[at] - '0');
          }
          ++at;
        }
        if (at == first) {
          fail("invalid time", start, end);
        }
        // Scales short fractions to nanoseconds: `.5` gives 5, then eight multiplications by ten
        // make 500000000.
        for (std::size_t digits = at - first; digits < 9; ++digits) {
          nanos *= 10;
        }
        result.nanosecond = nanos;
      }
    }
    // Checked once for all forms. A leap second written as 60 is refused.
    if (result.hour > 23 || result.minute > 59 || result.second > 59) {
      fail("invalid time", start, end);
    }
    if (!has_date) {
      // A time without a date cannot carry an offset, so anything left over is an error.
      if (at != token.size()) {
        fail("invalid time", start, end);
      }
      result.kind = DateTime::Kind::local_time;
      return result;
    }
    if (at == token.size()) {
      result.kind = DateTime::Kind::local_date_time;
      return result;
    }
    result.kind = DateTime::Kind::offset_date_time;
    if (token[at] == 'Z' || token[at] == 'z') {
      result.offset = DateTime::Offset::utc;
      ++at;
    } else if (token[at] == '+' || token[at] == '-') {
      result.offset = DateTime::Offset::numeric;
      result.offset_negative = token[at] == '-';
      ++at;
      // An offset needs hours, a colon and minutes, as in `+05:30`. The sign is kept apart, so
      // `-00:30` does not lose it in a zero hour.
      if (!read_digits(token, at, 2, result.offset_hour) || at >= token.size() || token[at] != ':' ||
          !read_digits(token, ++at, 2, result.offset_minute) || result.offset_hour > 23 || result.offset_minute > 59) {
        fail("invalid date-time offset", start, end);
      }
    } else {
      fail("invalid date-time", start, end);
    }
    if (at != token.size()) {
      fail("invalid date-time", start, end);
    }
    return result;
  }

  // Digits of `token` from `at` with single underscores between digits,
  // appended to `digits` without the underscores; false when malformed.
  static bool read_digit_run(std::string_view token, std::size_t& at, bool (*accept)(char), std::string& digits) {
    const std::size_t first = at;
    while (at < token.size()) {
      const char c = token[at];
      if (accept(c)) {
        digits += c;
        // An underscore is taken only with an accepted digit on both sides. `1_000` gives 1000,
        // while `1__0` stops at the first underscore, and the caller then fails on the unread
        // rest.
        ++at;
      } else if (c == '_' && at > first && accept(token[at - 1]) && at + 1 < token.size() && accept(token[at + 1])) {
        ++at;
      } else {
        break;
      }
    }
    return at > first;
  }

  // Splits the token into infinities and NaN, prefixed integers, and decimals. A decimal is an
  // integer unless a dot or an exponent appears. In each form the whole token must be used up.
  Value parse_number(std::string_view token, std::size_t start) const {
    const std::size_t end = start + token.size();
    std::size_t at = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
      negative = token[0] == '-';
      at = 1;
    }
    const std::string_view unsigned_part = token.substr(at);
    if (unsigned_part == "inf") {
      return Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (unsigned_part == "nan") {
      return Value(negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN());
    }

    // Hexadecimal, octal and binary integers: no sign allowed.
    if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' &&
        (unsigned_part[1] == 'x' || unsigned_part[1] == 'o' || unsigned_part[1] == 'b')) {
      if (at != 0) {
        fail("a sign is not allowed on hexadecimal, octal or binary integers", start, end);
      }
      const char radix_char = unsigned_part[1];
      const int radix = radix_char == 'x' ? 16 : radix_char == 'o' ? 8 : 2;
      bool (*accept)(char) = radix == 16  ? +[](char c) { return is_hex_digit(c); }
                             : radix == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                          : +[](char c) { return c == '0' || c == '1'; };
      // Starts after the two prefix characters. This index is right only because a sign has been
      // ruled out above.
      std::size_t pos = 2;
      std::string digits;
      if (!read_digit_run(token, pos, accept, digits) || pos != token.size()) {
        fail("invalid number", start, end);
      }
      std::uint64_t value = 0;
      for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(hex_value(c));
        // Tests before multiplying, so the sum never passes the signed maximum. For
        // `0x8000000000000000` the last digit finds 0x0800000000000000 above the limit
        // 0x07FFFFFFFFFFFFFF and fails.
        if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) /
                        static_cast<std::uint64_t>(radix)) {
          fail("integer out of range", start, end);
        }
        value = value * static_cast<std::uint64_t>(radix) + digit;
      }
      return Value(static_cast<std::int64_t>(value));
    }

    // Decimal: an integer part without leading zeros, then an optional
    // fraction and exponent.
    std::string digits;
    // From here `digits` collects the number without sign and underscores, in the form
    // std::from_chars can read.
    std::size_t pos = at;
    if (!read_digit_run(token, pos, is_digit, digits)) {
      fail("invalid number", start, end);
    }
    // A single zero stays valid, so `0` and `0.5` pass while `07` does not.
    if (digits.size() > 1 && digits[0] == '0') {
      fail("leading zeros are not allowed", start, end);
    }
    const std::size_t integer_digits = digits.size();
    bool is_float = false;
    if (pos < token.size() && token[pos] == '.') {
      is_float = true;
      digits += '.';
      ++pos;
      // A dot needs digits on both sides, so `1.` and `.5` are both invalid.
      if (!read_digit_run(token, pos, is_digit, digits)) {
        fail("invalid number", start, end);
      }
    }
    if (pos < token.size() && (token[pos] == 'e' || token[pos] == 'E')) {
      is_float = true;
      digits += 'e';
      ++pos;
      if (pos < token.size() && (token[pos] == '+' || token[pos] == '-')) {
        digits += token[pos];
        ++pos;
      }
      if (!read_digit_run(token, pos, is_digit, digits)) {
        fail("invalid number", start, end);
      }
    }
    if (pos != token.size()) {
      fail("invalid number", start, end);
    }

    if (!is_float) {
      // Accumulate negatively so that the smallest integer reads too.
      std::int64_t value = 0;
      for (std::size_t i = 0; i < integer_digits; ++i) {
        const int digit = digits[i] - '0';
        // Division rounds toward zero, which makes this limit exact. With -922337203685477580 so
        // far, a digit 8 passes and gives the smallest integer, while a digit 9 has the limit
        // -922337203685477579 and fails.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
          fail("integer out of range", start, end);
        }
        value = value * 10 - digit;
      }
      if (!negative) {
        // The smallest integer has no positive counterpart, so it is valid only with a minus sign,
        // and negating it would overflow.
        if (value == std::numeric_limits<std::int64_t>::min()) {
          fail("integer out of range", start, end);
        }
        value = -value;
      }
      return Value(value);
    }

    double value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports both extremes with the same code. `1e999` has magnitude 1000 and is an
      // error; `1e-999` has -998 and becomes zero.
      if (magnitude_exponent(digits) > 0) {
        fail("float out of range", start, end);
      }
      value = 0.0;  // below the smallest subnormal: reads as zero
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      fail("invalid number", start, end);
    }
    // Negating at the end keeps the sign of zero, so `-0.0` stays a negative zero.
    return Value(negative ? -value : value);
  }

  // Roughly the decimal exponent of a digits text ("123.4e5" gives 8): only
  // its sign matters, to tell overflow from underflow.
  static long long magnitude_exponent(const std::string& digits) {
    const std::size_t e = digits.find('e');
    long long exponent = 0;
    if (e != std::string::npos) {
      const char* first = digits.data() + e + 1;
      // from_chars accepts a minus but not a plus, so the plus is stepped over.
      if (*first == '+') {
        ++first;
      }
      const auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), exponent);
      if (ec == std::errc::result_out_of_range) {
        // An exponent too long for the type is replaced by half the limit, which leaves room for
        // the digit counts added below.
        exponent =
            *first == '-' ? std::numeric_limits<long long>::min() / 2 : std::numeric_limits<long long>::max() / 2;
      }
    }
    const std::string mantissa = digits.substr(0, e);
    const std::size_t point = mantissa.find('.');
    const std::string integer = mantissa.substr(0, point);
    const std::size_t significant = integer.find_first_not_of('0');
    if (significant != std::string::npos) {
      return exponent + static_cast<long long>(integer.size() - significant);
    }
    if (point == std::string::npos) {
      return exponent;
    }
    // With a zero integer part, the zeros after the point lower the exponent: `0.001e2` has two of
    // them and gives 0.
    const std::size_t zeros = mantissa.find_first_not_of('0', point + 1);
    return exponent - static_cast<long long>(zeros == std::string::npos ? 0 : zeros - point - 1);
  }

  // ---- spans of arrays of tables ----

  static void finish_spans(Table& table) {
    for (Entry& entry : table.entries_) {
      Item& item = entry.item;
      if (Table* nested = item.as_table()) {
        finish_spans(*nested);
      } else if (ArrayOfTables* tables = item.as_array_of_tables()) {
        for (Table& element : tables->tables()) {
          finish_spans(element);
        }
        // front() and back() need a non-empty list, which holds because parse_header creates each
        // list with one element.
        const auto& first = tables->tables().front().span();
        const auto& last = tables->tables().back().span();
        if (first && last) {
          tables->set_span(Span{first->start, last->end});
        }
      }
    }
  }

  // A view only: the caller's text must outlive the parser.
  std::string_view text_;
  // Byte offset of the next unread character, shared by all reading methods.
  std::size_t pos_ = 0;
  Table root_;
  // The table that pairs are stored in. Between two headers insertions happen only in it or below
  // it, so its address holds until the next header replaces it. It points into this same object at
  // first, so a copied parser would point at the wrong root.
  Table* current_ = &root_;
  std::size_t current_depth_ = 0;  // key segments of the current header
  std::uint32_t section_ = 1;      // counts headers; dotted tables remember theirs
};

// Only Failure becomes an error value. Other exceptions, such as a failed allocation, pass through
// to the caller.
std::expected<Table, ParseError> parse(std::string_view text) {
  try {
    Parser parser(text);
    return parser.run();
  } catch (Failure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

// Counts line feeds up to the offset, then characters since the last one. An offset beyond the
// text is treated as its end.
LineColumn line_column(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  // Moves back from the middle of a multi-byte character to its first byte, so each of its bytes
  // gives the same position.
  while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xc0) == 0x80) {
    --offset;
  }
  LineColumn result;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++result.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes are skipped, so a character advances the column by one whatever its
    // length in bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++result.column;
    }
  }
  return result;
}

// Needs the same text that was parsed, as the span holds byte offsets into it. The result is a
// heading, the source line, a line of carets and the message.
std::string render_error(const ParseError& error, std::string_view text) {
  if (!error.span) {
    return error.message + "\n";
  }
  const std::size_t start = std::min(error.span->start, text.size());
  const LineColumn position = line_column(text, start);
  // The search starts one byte before the error, so an error at a line feed belongs to the line it
  // ends. At offset 0 the subtraction would wrap around, hence the separate case.
  const std::size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) {
    line_end = text.size();
  }
  std::string_view line = text.substr(line_start, line_end - line_start);
  // Drops the carriage return of a CR LF line end, which would otherwise be printed within the
  // message.
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // One caret per character of the range on this line, at least one.
  const std::size_t caret_end = std::clamp(error.span->end, start, line_start + line.size());
  std::size_t carets = 0;
  for (std::size_t i = start; i < caret_end; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++carets;
    }
  }
  carets = std::max<std::size_t>(carets, 1);
  // The shown line must stay valid UTF-8 even when bad bytes are the fault.
  std::string shown;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length = utf8_sequence_length(line, i);
    // Each bad byte is replaced by one replacement character and the scan goes on at the next
    // byte, so the readable rest of the line is kept.
    if (length == 0) {
      shown += "\xEF\xBF\xBD";
      ++i;
    } else {
      shown.append(line.substr(i, length));
      i += length;
    }
  }
  const std::string number = std::to_string(position.line);
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", position.line, position.column);
  out += fmt::format("{} | {}\n", number, shown);
  out += fmt::format("{} | {}{}\n", std::string(number.size(), ' '), std::string(position.column - 1, ' '),
                     std::string(carets, '^'));
  out += error.message;
  out += '\n';
  return out;
}

}  // namespace platform::toml
