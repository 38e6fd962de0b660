#pragma once

// A few JSON writing helpers for the payloads built in this library.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvabel_lib::json_text {

// Appends `text` as a JSON string: quotes, backslash and control characters
// escaped, other characters as they are; bytes that are not valid UTF-8 become
// U+FFFD so the output stays valid JSON.
void append_string(std::string& out, std::string_view text);

// Appends a finite double in its shortest exact form (with ".0" when it would
// read as an integer); null for NaN and infinities, which JSON cannot hold.
void append_double(std::string& out, double value);

}  // namespace corvabel_lib::json_text
