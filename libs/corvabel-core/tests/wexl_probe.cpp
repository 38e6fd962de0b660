// Answers one request a line for the differential test against Python
// (differential.py): "render <16 hex digits of a double>", "number <hex
// text>", "lower <hex text>". Texts travel as hex so that any byte can.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "corvabel/core/wexl/expression.hpp"
#include "corvabel/core/wexl/operation.hpp"

using namespace corvabel::core::wexl;
using value::Value;

namespace {

// Two digits make one byte. The bound i + 1 stops before an unpaired last digit, so "414" gives
// just the byte 0x41.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Bytes are read as unsigned because a negative char would shift to a negative index into
  // digits.
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// "i:<digits>", "f:<hex bits>" or "-" for a refused cast.
std::string cast_outcome(const Value& text, const char* target) {
  const expression::Roots roots = {{"v", text}};
  auto tokens = expression::scan(std::string("${cast(v, '") + target + "')}");
  auto cast = expression::evaluate(std::get<expression::Expression>(tokens->front()), roots);
  if (!cast) return "-";
  if (const auto* number = cast->if_integer()) return "i:" + std::to_string(*number);
  char bits[32];
  // The raw bits make the comparison exact, telling -0.0 from 0.0. Prefix, 16 digits and
  // terminator take 19 of the 32 bytes.
  std::snprintf(bits, sizeof bits, "f:%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*cast->if_float())));
  return bits;
}

}  // namespace

int main() {
  // After this, C stdio must not be mixed with the C++ streams, so replies go through std::cout
  // alone.
  std::ios::sync_with_stdio(false);
  std::string command;
  std::string argument;
  while (std::cin >> command >> argument) {
    if (command == "render") {
      // The digits are the bit pattern, not the value: 3ff8000000000000 is 1.5.
      const double number = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(argument, nullptr, 16)));
      const expression::Roots roots = {{"x", Value::floating(number)}};
      auto cast = expression::resolve_string_with_roots("${cast(x, 'string')}", roots);
      auto rendered = expression::resolve_string_with_roots("<${x}>", roots);
      // One reply line holds both renderings, by explicit cast and by insertion into text, with
      // "!" for a failure.
      std::cout << (cast ? *cast->if_string() : "!") << ' ' << (rendered ? *rendered->if_string() : "!") << '\n';
    } else if (command == "number") {
      // Extraction with >> skips blanks and cannot yield an empty word, so "." stands for empty
      // text here and in the reply to "lower".
      const Value text = Value::string(from_hex(argument == "." ? "" : argument));
      std::cout << cast_outcome(text, "number") << ' ' << cast_outcome(text, "integer") << '\n';
    } else if (command == "lower") {
      const std::string out = to_hex(normalize_operation_name(from_hex(argument == "." ? "" : argument)));
      std::cout << (out.empty() ? "." : out) << '\n';
    }
  }
  return 0;
}
