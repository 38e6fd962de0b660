#pragma once

// The application handle: a cheap, copyable reference to the one running
// application: its managed-state registry, its event sink and its async
// runtime. Commands, services and background tasks hold copies.
//
// Contract with the desktop shell (and the headless runner): the shell
// implements EventSink; emit() only queues the event for every window and
// returns, so callers may emit while holding their own locks. The shell
// never calls back into the application from inside emit().

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/writer.hpp>

#include "corvabel/app/event_sink.hpp"
#include "corvabel_lib/host/managed_state.hpp"

namespace platform::async {
class Runtime;
}

namespace corvabel_lib::host {

class WeakAppHandle;

class AppHandle {
 public:
  // A new application with an empty registry. `runtime` runs its tasks; null
  // means the shared runtime (which must then be initialised before use).
  explicit AppHandle(std::shared_ptr<corvabel::app::EventSink> sink, platform::async::Runtime* runtime = nullptr);

  [[nodiscard]] ManagedState& state() const noexcept;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return state().manage(std::move(value));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return state().try_get<T>();
  }

  // Emits event `name` with a compact JSON payload to every window. Never
  // waits for the user interface; a failure to deliver is the shell's text.
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) const;

  // emit() with the payload written by its to_json.
  template <class T>
  std::expected<void, std::string> emit_payload(std::string_view name, const T& payload) const {
    return emit(name, platform::json::to_json_text(payload));
  }

  [[nodiscard]] const std::shared_ptr<corvabel::app::EventSink>& sink() const noexcept;
  [[nodiscard]] platform::async::Runtime& runtime() const;

 private:
  friend class WeakAppHandle;
  struct Shared;
  explicit AppHandle(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A handle that does not keep the application alive: for values stored in
// the application's own registry (a subscriber of a registered hub), which
// would otherwise keep the registry alive through a cycle.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) noexcept : shared_(app.shared_) {}
  // The application while it exists.
  [[nodiscard]] std::optional<AppHandle> lock() const;

 private:
  std::weak_ptr<AppHandle::Shared> shared_;
};

}  // namespace corvabel_lib::host
