#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvabel::app {

// Where the back end's events go: the desktop shell forwards them to every
// window; tests and the headless runner record or print them.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Queues event `name` with `payload_json` (one compact JSON value, "null"
  // for no payload) for every window. Must not block on the UI thread and must
  // not log on success (the logger itself emits through this). A failure to
  // deliver comes back as the shell's error text.
  virtual std::expected<void, std::string> emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace corvabel::app
