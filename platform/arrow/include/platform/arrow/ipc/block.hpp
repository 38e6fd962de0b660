#pragma once

#include <cstdint>

namespace platform::arrow::ipc {

// Where one message lies in a file: it spans offset to offset +
// metadata_length + body_length; metadata_length counts the 8-byte prefix.
struct Block {
  std::int64_t offset = 0;
  std::int32_t metadata_length = 0;
  std::int64_t body_length = 0;

  friend bool operator==(const Block&, const Block&) = default;
};

}  // namespace platform::arrow::ipc
