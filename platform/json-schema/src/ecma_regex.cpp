#include "ecma_regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace platform::json_schema::detail {

struct EcmaRegex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
  LiteralHints hints;
  // Names this pattern in the answers a thread remembers; never reused.
  std::uint64_t id = 0;
  // Matchers that finished a search, kept for the next one: making a matcher
  // (and its backtracking stack) costs more than most searches do. Copies of
  // one EcmaRegex share them, from any thread.
  mutable std::mutex idle_mutex;
  mutable std::vector<std::unique_ptr<icu::RegexMatcher>> idle;
};

namespace ecma_translate {

// ECMA-262 white space and line terminators (the set "\s" stands for), as the
// body of an ICU set.
constexpr std::string_view space_body =
    "\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
constexpr std::string_view digit_body = "0-9";
constexpr std::string_view word_body = "a-zA-Z0-9_";
// ECMA "." (no s flag): anything but a line terminator. ICU's "." also
// excludes U+000B, U+000C and U+0085, which ECMA matches.
constexpr std::string_view dot_class = "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
// ECMA "\b" is defined over the ASCII word characters; ICU's over Unicode ones.
constexpr std::string_view word_boundary = "(?:(?<=[a-zA-Z0-9_])(?![a-zA-Z0-9_])|(?<![a-zA-Z0-9_])(?=[a-zA-Z0-9_]))";
constexpr std::string_view not_word_boundary =
    "(?:(?<=[a-zA-Z0-9_])(?=[a-zA-Z0-9_])|(?<![a-zA-Z0-9_])(?![a-zA-Z0-9_]))";

// Decodes the pattern text into code points; absent when it is not UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string hex_char(char32_t cp) { return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(cp)); }

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// ECMA syntax characters: the only ones a Unicode-mode identity escape may name.
bool is_syntax_char(char32_t c) {
  return c == '^' || c == '$' || c == '\\' || c == '.' || c == '*' || c == '+' || c == '?' || c == '(' || c == ')' ||
         c == '[' || c == ']' || c == '{' || c == '}' || c == '|' || c == '/';
}

class Translator {
 public:
  explicit Translator(std::vector<char32_t> p) : p_(std::move(p)) {}

  std::expected<std::string, std::string> run() {
    while (i_ < p_.size()) {
      if (auto err = atom(); !err.empty()) return std::unexpected(err);
    }
    if (!open_groups_.empty()) return std::unexpected("unterminated group");
    return resolve_references();
  }

 private:
  // One class item: a single code point or a whole set written as ICU set text.
  struct ClassItem {
    bool is_set = false;
    char32_t cp = 0;
    std::string set;
  };

  bool at(char32_t c, std::size_t ahead = 0) const { return i_ + ahead < p_.size() && p_[i_ + ahead] == c; }

  // Reads \uXXXX (after the "u"), \u{X...}, joining a surrogate pair written as
  // two escapes into one code point as Unicode mode does.
  std::optional<char32_t> read_u_escape() {
    if (at('{')) {
      std::size_t j = i_ + 1;
      char32_t cp = 0;
      while (j < p_.size() && is_hex(p_[j])) {
        cp = cp * 16 + static_cast<char32_t>(hex_value(p_[j]));
        if (cp > 0x10FFFF) return std::nullopt;
        ++j;
      }
      if (j == i_ + 1 || j >= p_.size() || p_[j] != '}') return std::nullopt;
      i_ = j + 1;
      return cp;
    }
    auto four = [&](std::size_t at_index) -> std::optional<char32_t> {
      if (at_index + 4 > p_.size()) return std::nullopt;
      char32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!is_hex(p_[at_index + k])) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(hex_value(p_[at_index + k]));
      }
      return v;
    };
    const auto first = four(i_);
    if (!first) return std::nullopt;
    i_ += 4;
    if (*first >= 0xD800 && *first <= 0xDBFF && at('\\') && at('u', 1)) {
      if (const auto second = four(i_ + 2); second && *second >= 0xDC00 && *second <= 0xDFFF) {
        i_ += 6;
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
      }
    }
    return first;
  }

  // An escape that stands for one character, the backslash and the letter
  // already consumed (`c` is the letter). Absent when it is no such escape.
  std::optional<char32_t> char_escape(char32_t c) {
    switch (c) {
      case 't':
        return 0x9;
      case 'n':
        return 0xA;
      case 'v':
        return 0xB;
      case 'f':
        return 0xC;
      case 'r':
        return 0xD;
      case '0':
        if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') return std::nullopt;
        return 0;
      case 'c':
        if (i_ < p_.size() && ((p_[i_] >= 'a' && p_[i_] <= 'z') || (p_[i_] >= 'A' && p_[i_] <= 'Z'))) {
          return p_[i_++] % 32;
        }
        return std::nullopt;
      case 'x':
        if (i_ + 2 <= p_.size() && is_hex(p_[i_]) && is_hex(p_[i_ + 1])) {
          const auto v = static_cast<char32_t>(hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1]));
          i_ += 2;
          return v;
        }
        return std::nullopt;
      case 'u':
        return read_u_escape();
      default:
        if (is_syntax_char(c) || c == '-') return c;
        return std::nullopt;
    }
  }

  // \p{...} / \P{...}: ICU reads the same property syntax.
  std::optional<std::string> property_escape(char32_t c) {
    if (!at('{')) return std::nullopt;
    std::string text = c == 'p' ? "\\p{" : "\\P{";
    std::size_t j = i_ + 1;
    while (j < p_.size() && p_[j] != '}') {
      const char32_t ch = p_[j];
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
            ch == '=')) {
        return std::nullopt;
      }
      text.push_back(static_cast<char>(ch));
      ++j;
    }
    if (j >= p_.size() || j == i_ + 1) return std::nullopt;
    i_ = j + 1;
    return text + "}";
  }

  static std::string set_of(std::string_view body, bool negated) {
    return std::string(negated ? "[^" : "[") + std::string(body) + "]";
  }

  std::string atom() {
    const char32_t c = p_[i_++];
    switch (c) {
      case '\\':
        return escape_outside();
      case '.':
        out_ += dot_class;
        return {};
      case '$':
        out_ += "\\z";
        return {};
      case '[':
        return char_class();
      case '{': {
        // A quantifier {n}, {n,}, {n,m}; any other brace is a literal.
        std::size_t j = i_;
        bool digits = false;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
          ++j;
          digits = true;
        }
        if (digits && j < p_.size() && p_[j] == ',') {
          ++j;
          while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
        }
        if (digits && j < p_.size() && p_[j] == '}') {
          out_.push_back('{');
          for (std::size_t k = i_; k <= j; ++k) out_.push_back(static_cast<char>(p_[k]));
          i_ = j + 1;
        } else {
          out_ += "\\{";
        }
        return {};
      }
      case '}':
        out_ += "\\}";
        return {};
      case ']':
        out_ += "\\]";
        return {};
      case '(':
        return open_group();
      case ')':
        return close_group();
      case '*':
      case '+':
        // ICU repeats a lazy "*?" or "+?" loop whose body matched nothing
        // without end; its counted form stops a loop that makes no progress,
        // as ECMA refuses an empty iteration.
        if (at('?')) {
          ++i_;
          out_ += c == '*' ? "{0,}?" : "{1,}?";
        } else {
          out_.push_back(static_cast<char>(c));
        }
        return {};
      case '^':
      case '|':
      case '?':
        out_.push_back(static_cast<char>(c));
        return {};
      default:
        if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
          out_.push_back(static_cast<char>(c));
        } else {
          out_ += hex_char(c);
        }
        return {};
    }
  }

  // A group: a capturing one, plain or named, is written as
  // "(?:(X)())": the empty group after it takes part exactly when the group
  // did, which is how a back-reference tells a group that did not take part
  // (ECMA: the reference matches empty) from one that did (ICU's "\\N" fails
  // for both).
  std::string open_group() {
    if (!at('?')) {
      open_capture({});
      return {};
    }
    ++i_;
    if (at(':') || at('=') || at('!')) {
      out_ += "(?";
      out_.push_back(static_cast<char>(p_[i_++]));
      open_groups_.push_back(0);
      return {};
    }
    if (!at('<')) return "invalid group";
    ++i_;
    if (at('=') || at('!')) {
      out_ += "(?<";
      out_.push_back(static_cast<char>(p_[i_++]));
      open_groups_.push_back(0);
      return {};
    }
    std::string name;
    for (; i_ < p_.size() && p_[i_] != '>'; ++i_) {
      if (p_[i_] >= 0x80) return "non-ASCII group name";
      name.push_back(static_cast<char>(p_[i_]));
    }
    if (i_ >= p_.size()) return "unterminated group name";
    ++i_;
    if (!is_group_name(name)) return "invalid group name";
    for (const Capture& capture : captures_) {
      if (capture.name == name) return "duplicate group name";
    }
    open_capture(std::move(name));
    return {};
  }

  static bool is_group_name(std::string_view name) {
    const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (name.empty() || !start(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
  }

  void open_capture(std::string name) {
    captures_.push_back(Capture{std::move(name), ++icu_groups_, 0});
    open_groups_.push_back(captures_.size());
    // References go by number, so ICU never sees the name (its names are
    // narrower than ECMA's: no "_" or "$").
    out_ += "(?:(";
  }

  std::string close_group() {
    if (open_groups_.empty()) return "unmatched parenthesis";
    const std::size_t capture = open_groups_.back();
    open_groups_.pop_back();
    if (capture == 0) {
      out_.push_back(')');
    } else {
      captures_[capture - 1].icu_flag = ++icu_groups_;
      out_ += ")())";
    }
    return {};
  }

  // Writes every back-reference where it stood, now that all groups, also
  // those after a reference, are known.
  std::expected<std::string, std::string> resolve_references() {
    std::string out;
    std::size_t from = 0;
    for (const Reference& reference : references_) {
      std::size_t number = reference.number;
      if (!reference.name.empty()) {
        const auto named = std::find_if(captures_.begin(), captures_.end(),
                                        [&](const Capture& capture) { return capture.name == reference.name; });
        if (named == captures_.end()) return std::unexpected("invalid named reference");
        number = static_cast<std::size_t>(named - captures_.begin()) + 1;
      }
      if (number == 0 || number > captures_.size()) return std::unexpected("invalid back-reference");
      const Capture& group = captures_[number - 1];
      out.append(out_, from, reference.at - from);
      out += fmt::format("(?:\\{}|(?!\\{}))", group.icu_number, group.icu_flag);
      from = reference.at;
    }
    out.append(out_, from);
    return out;
  }

  std::string escape_outside() {
    if (i_ >= p_.size()) return "pattern ends with a backslash";
    const char32_t c = p_[i_++];
    switch (c) {
      case 'd':
        out_ += set_of(digit_body, false);
        return {};
      case 'D':
        out_ += set_of(digit_body, true);
        return {};
      case 'w':
        out_ += set_of(word_body, false);
        return {};
      case 'W':
        out_ += set_of(word_body, true);
        return {};
      case 's':
        out_ += set_of(space_body, false);
        return {};
      case 'S':
        out_ += set_of(space_body, true);
        return {};
      case 'b':
        out_ += word_boundary;
        return {};
      case 'B':
        out_ += not_word_boundary;
        return {};
      case 'p':
      case 'P': {
        auto prop = property_escape(c);
        if (!prop) return "invalid property escape";
        out_ += *prop;
        return {};
      }
      case 'k': {
        if (!at('<')) return "invalid named reference";
        std::string name;
        for (++i_; i_ < p_.size() && p_[i_] != '>'; ++i_) {
          if (p_[i_] >= 0x80) return "non-ASCII group name";
          name.push_back(static_cast<char>(p_[i_]));
        }
        if (i_ >= p_.size() || name.empty()) return "invalid named reference";
        ++i_;
        references_.push_back(Reference{out_.size(), 0, std::move(name)});
        return {};
      }
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      std::size_t number = c - '0';
      while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
        number = number * 10 + (p_[i_++] - '0');
        if (number > 100000) return "invalid back-reference";
      }
      references_.push_back(Reference{out_.size(), number, {}});
      return {};
    }
    if (const auto cp = char_escape(c)) {
      out_ += hex_char(*cp);
      return {};
    }
    return fmt::format("invalid escape \\{}", c < 0x80 ? std::string(1, static_cast<char>(c)) : hex_char(c));
  }

  // A class item after "[": an escape or a code point.
  std::expected<ClassItem, std::string> class_atom() {
    const char32_t c = p_[i_++];
    if (c != '\\') return ClassItem{false, c, {}};
    if (i_ >= p_.size()) return std::unexpected("pattern ends with a backslash");
    const char32_t e = p_[i_++];
    switch (e) {
      case 'd':
        return ClassItem{true, 0, std::string(digit_body)};
      case 'D':
        return ClassItem{true, 0, set_of(digit_body, true)};
      case 'w':
        return ClassItem{true, 0, std::string(word_body)};
      case 'W':
        return ClassItem{true, 0, set_of(word_body, true)};
      case 's':
        return ClassItem{true, 0, std::string(space_body)};
      case 'S':
        return ClassItem{true, 0, set_of(space_body, true)};
      case 'b':
        return ClassItem{false, 0x8, {}};
      case 'p':
      case 'P': {
        auto prop = property_escape(e);
        if (!prop) return std::unexpected("invalid property escape");
        return ClassItem{true, 0, *prop};
      }
      default:
        break;
    }
    if (const auto cp = char_escape(e)) return ClassItem{false, *cp, {}};
    return std::unexpected("invalid escape in a character class");
  }

  std::string char_class() {
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++i_;
    }
    std::string body;
    bool any = false;
    while (true) {
      if (i_ >= p_.size()) return "unterminated character class";
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      auto first = class_atom();
      if (!first) return first.error();
      // A range needs single characters on both sides; a "-" next to a set
      // or at an end is a literal.
      if (!first->is_set && at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        const std::size_t save = i_;
        ++i_;
        auto second = class_atom();
        if (!second) return second.error();
        if (!second->is_set) {
          if (second->cp < first->cp) return "character class range out of order";
          body += hex_char(first->cp) + "-" + hex_char(second->cp);
          any = true;
          continue;
        }
        i_ = save;
      }
      if (first->is_set) {
        // Negated sets nest as their own bracket, which ICU unites with the rest.
        body += first->set;
      } else {
        body += hex_char(first->cp);
      }
      any = true;
    }
    if (!any) {
      // ECMA "[]" matches nothing and "[^]" any character; both are one
      // character wide, so a quantifier may follow.
      out_ += negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
      return {};
    }
    out_ += negated ? "[^" : "[";
    out_ += body;
    out_ += "]";
    return {};
  }

  struct Capture {
    std::string name;           // empty for a group without one
    std::size_t icu_number = 0;  // the group's number in the ICU pattern
    std::size_t icu_flag = 0;    // the number of the empty group that follows it
  };
  struct Reference {
    std::size_t at = 0;      // where in out_ it stands
    std::size_t number = 0;  // by number, or
    std::string name;        // by name
  };

  std::vector<char32_t> p_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Capture> captures_;        // in ECMA order (the order of their "(")
  std::vector<std::size_t> open_groups_;  // per open group: its capture number, 0 for others
  std::vector<Reference> references_;    // in pattern order
  std::size_t icu_groups_ = 0;
};

// Matcher work allowed per search, in ICU's time-limit units (ten thousand
// steps each, some tenths of a millisecond): about half a second, ten times
// what the schema's patterns need over a 1 MB string, and a stop for
// catastrophic backtracking.
constexpr std::int32_t search_time_limit = 2000;
// Backtracking stack per search; patterns such as (?:a|b)* push one frame
// per character, so a 1 MB string needs some tens of megabytes.
constexpr std::int32_t search_stack_limit = 256 * 1024 * 1024;

namespace literal_scan {

// The characters that end or quantify an atom at the top level.
bool is_quantifier_start(const std::vector<char32_t>& p, std::size_t i) {
  const char32_t c = p[i];
  if (c == '*' || c == '+' || c == '?') return true;
  if (c != '{') return false;
  // The translator reads "{" as a quantifier only in the forms {n}, {n,}, {n,m}.
  std::size_t j = i + 1;
  bool digits = false;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9') {
    ++j;
    digits = true;
  }
  if (digits && j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  return digits && j < p.size() && p[j] == '}';
}

// Index just past the class that opens at `i` (its "["); p.size() when it
// does not close.
std::size_t skip_class(const std::vector<char32_t>& p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
  return i < p.size() ? i + 1 : p.size();
}

// Index just past the group that opens at `i` (its "("); p.size() when it
// does not close.
std::size_t skip_group(const std::vector<char32_t>& p, std::size_t i) {
  std::size_t depth = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skip_class(p, i);
    } else {
      ++i;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i;
    }
  }
  return p.size();
}

}  // namespace literal_scan

}  // namespace ecma_translate

LiteralHints literal_hints(std::string_view ecma) {
  using namespace ecma_translate::literal_scan;
  const auto decoded = ecma_translate::decode_utf8(ecma);
  if (!decoded) return {};
  const std::vector<char32_t>& p = *decoded;
  LiteralHints hints;
  const bool anchored = !p.empty() && p[0] == '^';
  std::string run;            // the literal characters read since the last break
  bool run_at_start = false;  // `run` began right after the leading "^"
  bool first_run = true;
  auto close_run = [&] {
    if (run_at_start && first_run) hints.prefix = run;
    if (run.size() > hints.required.size()) hints.required = run;
    if (!run.empty() || run_at_start) first_run = false;
    run.clear();
    run_at_start = false;
  };
  std::size_t i = anchored ? 1 : 0;
  run_at_start = anchored;
  bool only_literals = anchored;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (is_quantifier_start(p, i)) {
      // The quantifier takes the last character off the run (it may repeat
      // or vanish); what stood before it is still required.
      if (!run.empty()) run.pop_back();
      close_run();
      only_literals = false;
      if (c == '{') {
        while (p[i] != '}') ++i;
      }
      ++i;
      continue;
    }
    char32_t literal = 0;
    bool is_literal = false;
    std::size_t next = i + 1;
    switch (c) {
      case '|':
        return {};  // an alternative at the top level requires nothing
      case '\\': {
        if (i + 1 >= p.size()) return {};
        const char32_t e = p[i + 1];
        next = i + 2;
        if (ecma_translate::is_syntax_char(e)) {
          literal = e;
          is_literal = true;
        } else if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S' || e == 'b' || e == 'B') {
          // one atom or assertion, no literal
        } else {
          // Escapes of other lengths (\u, \x, \p, \k, references) are not
          // worth reading here: say nothing rather than misread the rest.
          return {};
        }
        break;
      }
      case '[':
        next = skip_class(p, i);
        break;
      case '(':
        next = skip_group(p, i);
        break;
      case '.':
      case '^':
      case '$':
      case ')':
        break;
      default:
        literal = c;
        is_literal = true;
        break;
    }
    if (is_literal && literal < 0x80) {
      run.push_back(static_cast<char>(literal));
    } else {
      close_run();
      only_literals = false;
    }
    i = next;
  }
  close_run();
  hints.prefix_is_pattern = only_literals && !hints.prefix.empty();
  if (hints.required == hints.prefix) hints.required.clear();
  return hints;
}

std::expected<std::string, std::string> ecma_to_icu(std::string_view ecma) {
  auto cps = ecma_translate::decode_utf8(ecma);
  if (!cps) return std::unexpected("pattern is not UTF-8");
  return ecma_translate::Translator(std::move(*cps)).run();
}

namespace {

std::atomic<std::uint64_t> next_pattern_id{1};

// The answers of this thread's recent searches, by pattern and text. A
// search is a function of those two alone (the step and stack bounds count
// steps, not time), and documents check the same texts (table ARNs,
// regions, attribute names) in operation after operation. Only short texts
// are kept, and the table starts over when it is full.
class SearchMemo {
 public:
  static constexpr std::size_t longest_text = 256;
  static constexpr std::size_t most_entries = 4096;

  std::optional<bool> find(std::uint64_t id, std::string_view text) const {
    const auto found = answers_.find(View{id, text});
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }

  void remember(std::uint64_t id, std::string_view text, bool answer) {
    if (text.size() > longest_text) return;
    if (answers_.size() >= most_entries) answers_.clear();
    answers_.emplace(Key{id, std::string(text)}, answer);
  }

 private:
  struct Key {
    std::uint64_t id;
    std::string text;
  };
  struct View {
    std::uint64_t id;
    std::string_view text;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const View& key) const noexcept {
      return std::hash<std::string_view>{}(key.text) ^ static_cast<std::size_t>(key.id * 0x9E3779B97F4A7C15ULL);
    }
    std::size_t operator()(const Key& key) const noexcept { return (*this)(View{key.id, key.text}); }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.id == b.id && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  std::unordered_map<Key, bool, Hash, Equal> answers_;
};

}  // namespace

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view ecma) {
  auto icu_text = ecma_to_icu(ecma);
  if (!icu_text) return std::unexpected(icu_text.error());
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(*icu_text);
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(source, 0, parse_error, status));
  if (U_FAILURE(status) || !compiled->pattern) {
    return std::unexpected(fmt::format("invalid regular expression ({})", u_errorName(status)));
  }
  compiled->hints = literal_hints(ecma);
  compiled->id = next_pattern_id.fetch_add(1, std::memory_order_relaxed);
  return EcmaRegex(std::move(compiled));
}

bool EcmaRegex::search(std::string_view utf8) const {
  // Input bytes of ASCII characters stand for themselves in the matcher's
  // text too (a malformed sequence never swallows one), so the hints read
  // the UTF-8 directly.
  const LiteralHints& hints = compiled_->hints;
  if (!utf8.starts_with(hints.prefix)) return false;
  if (hints.prefix_is_pattern) return true;
  if (!hints.required.empty() && utf8.find(hints.required) == std::string_view::npos) return false;
  thread_local SearchMemo memo;
  if (const std::optional<bool> known = memo.find(compiled_->id, utf8)) return *known;
  const std::optional<bool> matched = run(utf8);
  if (!matched) return false;  // no matcher to be had: not an answer to keep
  memo.remember(compiled_->id, utf8, *matched);
  return *matched;
}

std::optional<bool> EcmaRegex::run(std::string_view utf8) const {
  // The UTF-16 text goes into one buffer per thread, kept between searches
  // (most inputs outgrow a string's inline storage, and a search never
  // starts another), converted as UnicodeString::fromUTF8 does.
  thread_local std::vector<char16_t> buffer;
  buffer.resize(utf8.size() + 1);  // UTF-16 needs no more units than UTF-8 has bytes
  std::int32_t units = 0;
  UErrorCode convert_status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer.data(), static_cast<std::int32_t>(buffer.size()), &units, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &convert_status);
  if (U_FAILURE(convert_status)) return false;
  const icu::UnicodeString text(false, buffer.data(), units);  // read-only, over the buffer
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher;
  {
    std::lock_guard guard(compiled_->idle_mutex);
    if (!compiled_->idle.empty()) {
      matcher = std::move(compiled_->idle.back());
      compiled_->idle.pop_back();
    }
  }
  if (!matcher) {
    matcher.reset(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    matcher->setTimeLimit(ecma_translate::search_time_limit, status);
    matcher->setStackLimit(ecma_translate::search_stack_limit, status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  matcher->reset(text);
  const bool found = matcher->find(status);
  const bool matched = U_SUCCESS(status) && found;
  // The matcher keeps no hold on this call's text once it is idle.
  static const icu::UnicodeString nothing;
  matcher->reset(nothing);
  // A long input's copy is not kept for the thread's lifetime.
  if (buffer.size() > 4096) std::vector<char16_t>().swap(buffer);
  std::lock_guard guard(compiled_->idle_mutex);
  compiled_->idle.push_back(std::move(matcher));
  return matched;
}

}  // namespace platform::json_schema::detail
