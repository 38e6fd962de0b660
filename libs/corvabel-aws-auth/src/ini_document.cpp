/*
 * Reads INI text into an ordered list of sections, each with an optional name and an ordered list
 * of key and value pairs, and looks names and keys up in it. The parser walks the text once, line
 * by line, and gives up at the first malformed line with its number and a reason. Nothing is
 * merged: repeated sections and keys stay separate entries in text order, and a lookup returns the
 * first match. Values lose one pair of matching quotes and have their escapes replaced, while
 * section names and keys are only trimmed.
 */
#include "corvabel/aws_auth/ini_document.hpp"

#include <fmt/format.h>

namespace corvabel::aws_auth {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Backslash escapes; an unknown one stays as written, so a Windows path such
// as C:\Users\x survives.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied like any other character.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[i + 1];
    char replaced = 0;
    switch (next) {
      case '\\':
        replaced = '\\';
        break;
      case '"':
        replaced = '"';
        break;
      case '\'':
        replaced = '\'';
        break;
      case '0':
        replaced = '\0';
        break;
      case 'a':
        replaced = '\a';
        break;
      case 'b':
        replaced = '\b';
        break;
      case 't':
        replaced = '\t';
        break;
      case 'r':
        replaced = '\r';
        break;
      case 'n':
        replaced = '\n';
        break;
      case ';':
        replaced = ';';
        break;
      case '#':
        replaced = '#';
        break;
      case '=':
        replaced = '=';
        break;
      case ':':
        replaced = ':';
        break;
      default:
        break;
    }
    // Zero marks an unknown escape, so `\0`, whose replacement really is zero, has to be told
    // apart by `next`. For an unknown escape only the backslash is written; the next turn of the
    // loop copies the character after it.
    if (replaced == 0 && next != '0') {
      out += '\\';
      continue;
    }
    out += replaced;
    ++i;
  }
  return out;
}

std::string unquote(std::string_view value) {
  // The size test keeps a value that is one lone quote character from serving as its own closing
  // quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return unescape(value);
}

}  // namespace

// The pointer leads into `pairs`, so it holds only until that list is changed or destroyed.
const std::string* IniSection::first_value(std::string_view key) const noexcept {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

const IniSection* IniDocument::first_section(std::string_view name) const noexcept {
  for (const auto& section : sections) {
    // Pairs that come before any header sit in a section without a name, which no `name` matches,
    // not even an empty one.
    if (section.name && *section.name == name) return &section;
  }
  return nullptr;
}

std::string IniError::text() const { return fmt::format("{} at line {}", reason, line); }

std::expected<IniDocument, IniError> parse_ini(std::string_view text) {
  // Left in place, the byte order mark would hide a leading '[' or become part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniDocument doc;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim(line);
    // Comments are recognised only at the start of a line: `a = b ; c` gives the value `b ; c`.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return std::unexpected(IniError{line_no, "unterminated section header"});
      const std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return std::unexpected(IniError{line_no, "unexpected text after section header"});
      }
      doc.sections.push_back(IniSection{std::string(trim(line.substr(1, close - 1))), {}});
      continue;
    }
    // The first of either separator splits the line, so `a:b=c` gives key `a` and value `b=c`.
    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return std::unexpected(IniError{line_no, "expected `key = value`"});
    const std::string_view key = trim(line.substr(0, sep));
    if (key.empty()) return std::unexpected(IniError{line_no, "missing key"});
    if (doc.sections.empty()) doc.sections.push_back(IniSection{});
    doc.sections.back().pairs.emplace_back(std::string(key), unquote(trim(line.substr(sep + 1))));
  }
  return doc;
}

}  // namespace corvabel::aws_auth
