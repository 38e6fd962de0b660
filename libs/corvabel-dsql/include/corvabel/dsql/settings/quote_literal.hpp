#pragma once

#include <string>
#include <string_view>

namespace corvabel::dsql::settings {

// The one way this library writes a text value into SQL: as a string literal
// that reads back as exactly `value` and can never end early.
//
// Every single quote is doubled. A value without a backslash is written
// '...', which means the same whatever standard_conforming_strings says; a
// value with one is written E'...' with its backslashes doubled too, which
// the server reads the same way under either setting. The text is UTF-8 and
// the connection's client encoding is UTF-8, so no quote or backslash byte
// can hide inside a multi-byte character. A zero byte (which no server text
// can hold) only ever cuts the statement short inside the open literal,
// which the server refuses as unterminated.
std::string quote_literal(std::string_view value);

}  // namespace corvabel::dsql::settings
