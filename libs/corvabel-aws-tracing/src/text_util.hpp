#pragma once

// Text helpers shared by the error builders: trimming and splitting at white
// space in the Unicode sense, over UTF-8.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::aws_tracing::detail {

// The byte length of the white-space character at the start of `text`, or 0.
std::size_t white_space_prefix(std::string_view text);
// The byte length of the white-space character at the end of `text`, or 0.
std::size_t white_space_suffix(std::string_view text);

std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The pieces between runs of white space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// ASCII letters A to Z lowered; nothing else changes.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// Every trailing full stop removed.
std::string_view strip_trailing_full_stops(std::string_view text);
// Whether `code` is one of `codes`.
inline bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace corvabel::aws_tracing::detail
