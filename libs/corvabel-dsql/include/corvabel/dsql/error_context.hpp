#pragma once

#include <cstdint>

namespace corvabel::dsql {

// What is at stake when a statement's connection fails or the server refuses
// it: connection start-up, a COMMIT, a statement that commits by itself
// (a write outside an explicit transaction), or anything else (reads and
// every statement inside an open transaction). With Commit or Write a lost
// connection leaves the outcome unknown.
enum class ErrorContext : std::uint8_t { Startup = 0, Commit = 1, Write = 2, Other = 3 };

}  // namespace corvabel::dsql
