/*
 * Parses http and https URLs by the WHATWG rules into a normalised WhatwgUrl and writes one back
 * as text. parse_whatwg_url cleans the input, reads the scheme, cuts off fragment and query, and
 * then works through user information, port, host and path; the order matters because each step
 * narrows the view the next one reads. Hosts in brackets go through parse_ipv6 and serialise_ipv6,
 * hosts that end in a number through parse_ipv4, and the rest stay as lowercased ASCII domains.
 * The first rule broken ends the parse with UrlError::invalid. href joins the stored parts without
 * encoding them again.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/url.hpp"

namespace platform::aws {

namespace {

using Fail = std::unexpected<UrlError>;

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with is_hex: anything that is not a digit or "a" to
// "f" is treated as an uppercase hex letter.
int hex_digit(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void encode_byte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The path percent-encode set (C0 controls, everything above "~", and the
// listed characters); the special-query set adds the apostrophe.
bool in_path_set(unsigned char c) {
  // "%" is not in the set, so escapes already in a path are kept: "%20" does not turn into
  // "%2520".
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_special_query_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

bool forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|': case '%':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// One number of an IPv4 address: decimal, octal after a leading "0", hex
// after "0x"; an empty part fails, "0x" alone is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" is too short for this branch and is read as decimal. "010" is 8, and "08" fails
    // because 8 is not an octal digit.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (unsigned char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_digit(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap lies above the largest limit parse_ipv4 applies, 2^32, so a capped value is still
    // refused there, while the next multiplication by at most 16 cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate; too large either way
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    // The result has at least one element, even for empty text, so callers may use back() without
    // a check. Adjacent separators give empty parts: "a..b" splits into "a", "" and "b". The parts
    // are views into text and must not outlive it.
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether the host "ends in a number", so it must be read as IPv4.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". Only one is dropped: "1.."
  // still ends in an empty part and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All digits is enough here, even when they form no valid number. "a.09" therefore counts as
  // numeric, and parse_ipv4 then refuses it instead of letting it pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // With nothing after "0x" the range is empty and all_of returns true, which matches
    // ipv4_number reading "0x" as 0.
    return std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return is_hex(c); });
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. Pieces are written from the left as they are read; compress
// remembers the index just after the "::", and the pieces behind it are moved to the right end
// once all are known. On failure address may be partly filled.
bool parse_ipv6(std::string_view input, std::uint16_t (&address)[8]) {
  std::fill(std::begin(address), std::end(address), 0);
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Reading past the end yields -1, which no byte can equal, so the lookahead below needs no
  // bounds checks of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // The "::" takes up one zero piece itself, so piece moves on before the position is stored.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for, so it fails.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_digit(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits just read as hex were the first decimal number, so the position goes back to
      // read them again in base 10. The dotted form fills two pieces, hence piece may be 6 at
      // most.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" fails while "0" alone is fine.
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        // Two decimal numbers share one piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // piece advances after the second and fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails; in "1::" the second colon is
      // handled at the top of the loop.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Swapping from the back moves the pieces after "::" to the end and zeros into their place.
    // For "1::2" the 2 sits at index 2, compress is 2 and piece is 3, so one swap puts it at index
    // 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return false;
  }
  return true;
}

std::string serialise_ipv6(const std::uint16_t (&address)[8]) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1;
  // Starting at 1 means a single zero piece is not compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own ":", so one more completes the "::". At
      // the start of the address both must be written here. 2001:db8:0:0:0:0:0:1 comes out as
      // "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = address[i];
    // The body runs at least once so that a zero piece outside the compressed run is written as
    // "0".
    do {
      piece.insert(piece.begin(), kLowerHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays in the output, where the caller's
    // forbidden_domain_byte check then rejects the host.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // No escaped spelling has two characters, so short segments are decided without building the
  // lowered copy.
  if (s.size() == 2) return s == "..";
  std::string lowered;
  for (char c : s) lowered.push_back(lower_ascii(c));
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

}  // namespace

std::string WhatwgUrl::href() const {
  std::string out = scheme + "://";
  // A password without a user name still needs the "@" part, giving ":pw@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<WhatwgUrl, UrlError> parse_whatwg_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and
  // newline anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The cleaned copy backs all the views below, so it must live until the parts have been copied
  // into url.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;

  WhatwgUrl url;
  // The first colon ends the scheme, so "localhost:80" is read as scheme "localhost" and refused
  // by the http and https check below.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(rest[0]))) {
    return Fail(UrlError::invalid);
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return Fail(UrlError::invalid);
    url.scheme.push_back(lower_ascii(rest[i]));
  }
  if (url.scheme != "http" && url.scheme != "https") return Fail(UrlError::invalid);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Fragment and query first: they end everything before them.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    for (unsigned char c : rest.substr(hash + 1)) {
      if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
        encode_byte(fragment, c);
      } else {
        fragment.push_back(static_cast<char>(c));
      }
    }
    url.fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  // The fragment is already gone, so a "?" after "#" cannot start a query.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    std::string query;
    for (unsigned char c : rest.substr(question + 1)) {
      if (in_special_query_set(c)) {
        encode_byte(query, c);
      } else {
        query.push_back(static_cast<char>(c));
      }
    }
    url.query = std::move(query);
    rest = rest.substr(0, question);
  }
  const std::size_t authority_end = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" splits, and earlier ones are encoded into the user information: "a@b@h" gives
  // user name "a%40b" and host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const std::size_t split_at = userinfo.find(':');
    auto encode_userinfo = [](std::string_view text) {
      std::string out;
      for (unsigned char c : text) {
        if (in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
            c == '|' || c == '$' || c == '%' || c == '&' || c == '+' || c == ',') {
          // A "%" is kept as it is so that existing escapes are not encoded twice: "%40" stays
          // "%40".
          if (c == '%') {
            out.push_back('%');
          } else {
            encode_byte(out, c);
          }
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      return out;
    };
    url.username = encode_userinfo(userinfo.substr(0, split_at));
    if (split_at != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(split_at + 1));
    authority.remove_prefix(at + 1);
  }

  // Host and port: the port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  {
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      // The scan stops at the first colon outside brackets. Any later colon lands in the port text
      // and fails the digit check.
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        has_port = true;
        break;
      }
    }
  }
  if (host_text.empty()) return Fail(UrlError::invalid);
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (unsigned char c : port_text) {
      if (!is_digit(c)) return Fail(UrlError::invalid);
      port = port * 10 + (c - '0');
      // Checking after each digit keeps the value small, so a long run of digits cannot overflow.
      // Leading zeros do no harm: "00080" is 80.
      if (port > 65535) return Fail(UrlError::invalid);
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  if (host_text.front() == '[') {
    // Text after the closing bracket that is not a port, as in "[::1]x", fails here, as does a
    // bracket that is never closed.
    if (host_text.back() != ']' || host_text.size() < 2) return Fail(UrlError::invalid);
    if (!parse_ipv6(host_text.substr(1, host_text.size() - 2), url.ipv6)) return Fail(UrlError::invalid);
    url.host_kind = WhatwgUrl::HostKind::ipv6;
    url.host = serialise_ipv6(url.ipv6);
  } else {
    // Escapes are decoded before the byte check, so "%2F" cannot bring a "/" into the host, and
    // "%41" becomes "a" after lowercasing.
    std::string domain = percent_decode_bytes(host_text);
    for (char& c : domain) {
      const unsigned char byte = static_cast<unsigned char>(c);
      // International domains would need the IDNA mapping; not read here.
      if (byte >= 0x80 || forbidden_domain_byte(byte)) return Fail(UrlError::invalid);
      c = lower_ascii(c);
    }
    if (domain.empty()) return Fail(UrlError::invalid);
    if (ends_in_number(domain)) {
      auto address = parse_ipv4(domain);
      if (!address) return Fail(UrlError::invalid);
      url.host_kind = WhatwgUrl::HostKind::ipv4;
      url.ipv4 = *address;
      url.host = std::to_string(*address >> 24) + "." + std::to_string((*address >> 16) & 255) + "." +
                 std::to_string((*address >> 8) & 255) + "." + std::to_string(*address & 255);
    } else {
      url.host = std::move(domain);
    }
  }

  // Path: segments split at "/" or "\", dot segments applied.
  std::vector<std::string> segments;
  if (!path.empty()) {
    // The separator in front of the first segment is dropped, so "/" alone yields one empty
    // segment and the path "/".
    path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
      const std::string_view segment = path.substr(start, end - start);
      const bool last = end >= path.size();
      if (double_dot(segment)) {
        // ".." above the root is ignored. As the last segment it leaves an empty one behind, so
        // "/a/b/.." becomes "/a/" with its closing slash.
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        for (unsigned char c : segment) {
          if (in_path_set(c)) {
            encode_byte(encoded, c);
          } else {
            encoded.push_back(static_cast<char>(c));
          }
        }
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      start = end + 1;
    }
  }
  // This happens only when no path followed the host, since the last segment read always leaves an
  // entry.
  if (segments.empty()) {
    url.path = "/";
  } else {
    for (const std::string& segment : segments) url.path += "/" + segment;
  }
  return url;
}

}  // namespace platform::aws
