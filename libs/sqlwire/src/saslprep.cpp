/*
 * Prepares a password containing non-ASCII characters in a fixed sequence: drop or replace certain
 * characters, normalise, check the result, encode it as UTF-8 again. The helpers hold the
 * character tables, and saslprep_or_raw runs the steps. A step that fails gives back the input
 * unchanged, so callers get no error. The checks look at the normalised text because normalising
 * can bring in characters the input did not have.
 */
#include "saslprep.hpp"

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "utf8.hpp"

namespace sqlwire::detail {
namespace {

// Both ends are included, so a single character is written as a range with equal ends.
struct Range {
  UChar32 first, last;
};

bool in(UChar32 c, std::initializer_list<Range> ranges) {
  for (const auto& r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// C.1.2: non-ASCII space characters, mapped to a space.
bool non_ascii_space(UChar32 c) {
  return in(
      c, {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}});
}

// B.1: characters mapped to nothing.
bool mapped_to_nothing(UChar32 c) {
  return in(c, {{0x00AD, 0x00AD},
                {0x034F, 0x034F},
                {0x1806, 0x1806},
                {0x180B, 0x180D},
                {0x200B, 0x200D},
                {0x2060, 0x2060},
                {0xFE00, 0xFE0F},
                {0xFEFF, 0xFEFF}});
}

// C.1.2 to C.9, and code points unassigned in Unicode 3.2 (A.1).
bool prohibited(UChar32 c) {
  if (non_ascii_space(c)) return true;
  // ASCII controls get this far only beside a non-ASCII character, since pure ASCII input returns
  // early.
  if (c < 0x20 || c == 0x7F) return true;
  if (in(c, {{0x0080, 0x009F},
             {0x06DD, 0x06DD},
             {0x070F, 0x070F},
             {0x180E, 0x180E},
             {0x200C, 0x200D},
             {0x2028, 0x2029},
             {0x2060, 0x2063},
             {0x206A, 0x206F},
             {0xFEFF, 0xFEFF},
             {0xFFF9, 0xFFFC},
             {0x1D173, 0x1D17A}}))
    return true;
  if (in(c, {{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}})) return true;
  // The mask ignores the plane, so it catches the last two code points of each one, such as
  // U+1FFFE and U+1FFFF.
  if (in(c, {{0xFDD0, 0xFDEF}}) || (c & 0xFFFE) == 0xFFFE) return true;
  if (in(c, {{0xD800, 0xDFFF},
             {0xFFF9, 0xFFFD},
             {0x2FF0, 0x2FFB},
             {0x0340, 0x0341},
             {0x200E, 0x200F},
             {0x202A, 0x202E},
             {0xE0001, 0xE0001},
             {0xE0020, 0xE007F}}))
    return true;
  // ICU reports the Unicode version that introduced a character, and 0 for an unassigned one.
  // Version 3.2 passes; 4.0 is refused, however common the character is now.
  UVersionInfo age;
  u_charAge(c, age);
  const bool assigned_by_3_2 = age[0] != 0 && (age[0] < 3 || (age[0] == 3 && age[1] <= 2));
  return !assigned_by_3_2;
}

bool rand_al(UChar32 c) {
  const auto d = u_charDirection(c);
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

// Needs valid UTF-8, which the caller has checked; U8_NEXT moves i past one whole character at a
// time.
std::vector<UChar32> code_points(std::string_view utf8) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string saslprep_or_raw(std::string_view password) {
  const std::string raw(password);
  bool ascii = true;
  for (const char c : password) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Printable ASCII is left as it is; ASCII with control characters cannot
  // be prepared and is used raw: the bytes are the same either way.
  if (ascii || !is_valid_utf8(password)) return raw;

  // Map, then normalise (NFKC) in UTF-16. Every intermediate copy of the
  // password is wiped on the way out.
  std::vector<UChar32> original = code_points(password);
  std::u16string mapped, normalized;
  std::vector<UChar32> prepared;
  // Holds references, so it wipes the buffers as they are at the moment of return, on early
  // returns too. It must be declared after them in order to be destroyed before them.
  struct Wipe {
    std::vector<UChar32>& a;
    std::u16string& b;
    std::u16string& c;
    std::vector<UChar32>& d;
    ~Wipe() {
      OPENSSL_cleanse(a.data(), a.size() * sizeof(UChar32));
      OPENSSL_cleanse(b.data(), b.size() * sizeof(char16_t));
      OPENSSL_cleanse(c.data(), c.size() * sizeof(char16_t));
      OPENSSL_cleanse(d.data(), d.size() * sizeof(UChar32));
    }
  } wipe{original, mapped, normalized, prepared};
  for (const UChar32 c : original) {
    // Tested before the space mapping, which matters for U+200B: it is in both tables and is
    // dropped, not turned into a space.
    if (mapped_to_nothing(c)) continue;
    const UChar32 m = non_ascii_space(c) ? 0x20 : c;
    if (m <= 0xFFFF) {
      mapped.push_back(static_cast<char16_t>(m));
    } else {
      // Code points above FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      mapped.push_back(static_cast<char16_t>(U16_LEAD(m)));
      mapped.push_back(static_cast<char16_t>(U16_TRAIL(m)));
    }
  }
  // A password made up of dropped characters, such as a lone U+00AD, would become empty, so it is
  // used raw. This also means there is text to normalise below.
  if (mapped.empty()) return raw;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return raw;
  // ICU writes into storage that must already exist, so it is sized ahead: 10 units give room for
  // 56. The resize below trims it to the length written.
  normalized.assign(mapped.size() * 4 + 16, u'\0');
  const int32_t length =
      unorm2_normalize(nfkc, reinterpret_cast<const UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()),
                       reinterpret_cast<UChar*>(normalized.data()), static_cast<int32_t>(normalized.size()), &status);
  if (U_FAILURE(status)) return raw;
  normalized.resize(static_cast<std::size_t>(length));

  // Back to code points, so that the checks see a surrogate pair as one character.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(normalized.data(), i, length, c);
    prepared.push_back(c);
  }
  bool has_rand_al = false, has_l = false;
  for (const UChar32 c : prepared) {
    if (prohibited(c)) return raw;
    has_rand_al = has_rand_al || rand_al(c);
    has_l = has_l || u_charDirection(c) == U_LEFT_TO_RIGHT;
  }
  // Text with right-to-left letters may hold no left-to-right ones and must begin and end with a
  // right-to-left letter. U+05D0 followed by the digit 1 fails on its last character and is used
  // raw.
  if (has_rand_al && (has_l || !rand_al(prepared.front()) || !rand_al(prepared.back()))) return raw;

  std::string out;
  for (const UChar32 c : prepared) {
    char buf[4];
    int32_t n = 0;
    // The macro does no checking of its own; surrogates were refused above, and four bytes hold
    // any other code point.
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace sqlwire::detail
