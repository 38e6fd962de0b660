/*
 * Decides whether a string may serve as a local file name or as a request name. The name is walked
 * one UTF-8 sequence at a time: each is measured, decoded to a code point and tested against the
 * refused characters, while white space is tested just on the first and last one. The request
 * check adds one reserved word and turns a refusal into a schema error.
 */
#include "corvabel/wexl/collections/names.hpp"

#include <cstdint>
#include <optional>

#include <platform/base/utf.hpp>

namespace corvabel::wexl::collections {

namespace model = corvabel::core::wexl;
namespace {

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Needs a length of 1 to 4 already measured at `pos`: nothing is checked here, and any other value
// takes the four-byte branch. Bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0.
std::uint32_t decode(std::string_view text, std::size_t pos, std::size_t length) noexcept {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_refused(std::uint32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// `lower` must already be in lowercase, as only `text` is folded.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_valid_local_filename(std::string_view name) noexcept {
  if (name.empty() || name.back() == '.') return false;
  std::optional<std::uint32_t> first;
  std::uint32_t last = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t length = platform::base::utf8_sequence_length(name, pos);
    if (length == 0) return false;
    const std::uint32_t cp = decode(name, pos, length);
    if (is_refused(cp)) return false;
    if (!first) first = cp;
    last = cp;
    pos += length;
  }
  // `first` holds a value here: the name is not empty, and a pass of the loop either sets it or
  // returns.
  return !is_white_space(*first) && !is_white_space(last);
}

StorageResult<void> validate_request_name(std::string_view name) {
  if (!is_valid_local_filename(name) || equals_ignoring_ascii_case(name, "collection")) {
    return std::unexpected(StorageError::make(model::codes::schema, messages::request_name_invalid, {}));
  }
  return {};
}

}  // namespace corvabel::wexl::collections
