/*
 * Implements the white-space and ASCII-case helpers on UTF-8 text. The prefix and suffix functions
 * measure one white-space character in bytes, and trimming, blank tests and splitting are built on
 * them. Trimming and splitting return views into the caller's text, which must outlive them.
 */
#include "text_util.hpp"

#include <array>

namespace corvabel::aws_tracing::detail {
namespace {

// The code points with the White_Space property, beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 16> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9"};
constexpr std::array<std::string_view, 3> kMoreSpaces = {"\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Bytes of multi-byte characters fall outside both tests whether char is signed or not.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The returned length doubles as the verdict, since no entry is empty and 0 can only mean no
// match.
template <class F>
std::size_t match_wide(F&& matches) {
  for (std::string_view s : kWideSpaces)
    if (matches(s)) return s.size();
  for (std::string_view s : kMoreSpaces)
    if (matches(s)) return s.size();
  return 0;
}

}  // namespace

std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  return match_wide([&](std::string_view s) { return text.starts_with(s); });
}

std::size_t white_space_suffix(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  return match_wide([&](std::string_view s) { return text.ends_with(s); });
}

// Each round removes at least one byte, and an empty text measures 0, so both loops end. Text made
// of white space alone becomes empty.
std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // For "a  b" the first space pushes "a" and moves start to 2; the second finds i equal to
    // start and pushes nothing, which keeps empty pieces out.
    if (std::size_t n = white_space_prefix(text.substr(i))) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Advancing by single bytes is enough, because a UTF-8 white-space sequence cannot begin in
      // the middle of another character.
      ++i;
    }
  }
  // Adds the last piece, which no white space follows; after trailing white space start equals the
  // size and nothing is added.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string_view strip_trailing_full_stops(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace corvabel::aws_tracing::detail
