/*
 * Gives tests an event sink that stores what it receives under a lock, with a switch that makes it
 * fail, and a short way to parse JSON text.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>

#include "corvabel/app/event_sink.hpp"

// Records every emitted event; can be told to refuse them.
class RecordingSink final : public corvabel::app::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    // A refused event is not stored, so events() lists the accepted ones only.
    if (refuse_) return std::unexpected(std::string("window is gone"));
    events_.push_back({std::string(name), std::move(payload_json)});
    return {};
  }

  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }

  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  [[nodiscard]] std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    // Works on the copy from events(), which takes the lock itself; mutex_ is not recursive and
    // must not be held here.
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool refuse_ = false;
};

inline platform::json::Value parse_json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  // Text that does not parse gives a default value instead of an error.
  return parsed ? std::move(*parsed) : platform::json::Value();
}
