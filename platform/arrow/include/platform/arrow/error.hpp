#pragma once

#include <string>

namespace platform::arrow {

// The one error type of platform::arrow: a message naming what was refused
// (never the bytes of a value).
struct Error {
  std::string message;
};

}  // namespace platform::arrow
