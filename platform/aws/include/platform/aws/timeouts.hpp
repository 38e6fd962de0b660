#pragma once

#include <chrono>
#include <optional>

namespace platform::aws {

// Time limits of a client's calls; unset means none.
struct Timeouts {
  // The whole call, every attempt and back-off included: expiry gives the
  // call failure "request has timed out".
  std::optional<std::chrono::milliseconds> operation;
  // One attempt: expiry counts as a time-out of that attempt (retried).
  std::optional<std::chrono::milliseconds> attempt;
  // Establishing a connection (TCP and TLS): expiry is a dispatch failure.
  std::optional<std::chrono::milliseconds> connect{std::chrono::milliseconds(3100)};
  // No byte received or sent for this long, from the start of the attempt:
  // a dispatch failure of that attempt (retried), noticed within about a
  // second of the limit.
  std::optional<std::chrono::milliseconds> read;
};

}  // namespace platform::aws
