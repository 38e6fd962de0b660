#pragma once

// The registry and state machine of AWS sign-in flows. Every flow lives in
// one map behind one mutex; every step is reported to a hook as a
// `LoginEvent`. The hook is called on the caller's thread with the mutex
// held: it must be quick (queue, never block) and must never call back into
// the manager.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <corvabel/aws_auth/login/error.hpp>
#include <corvabel/aws_auth/login/protocol.hpp>
#include <corvabel/aws_tracing/credential_payloads.hpp>
#include <platform/async/watch.hpp>

namespace corvabel::aws_auth::login {

using LoginFlowPhase = corvabel::aws_tracing::LoginFlowPhase;

// A flow's parameters.
struct LoginRequest {
  std::string login_session;
  std::string region;
  std::string profile;
  std::optional<std::filesystem::path> cache_directory;
  std::optional<std::string> tab_id;
  LoginAuthorizationMode mode = LoginAuthorizationMode::browser;
};

enum class LoginEventKind : std::uint8_t { Started = 0, Succeeded = 1, Failed = 2 };

struct LoginEvent {
  std::string flow_id;
  std::string profile;
  std::optional<std::string> tab_id;
  std::optional<std::string> error;
  std::string operation;
  std::uint64_t elapsed_ms = 0;
  LoginAuthorizationMode mode = LoginAuthorizationMode::browser;
  LoginEventKind kind = LoginEventKind::Started;
};

using LoginHook = std::function<void(const LoginEvent&)>;

[[nodiscard]] bool is_final(LoginFlowPhase phase) noexcept;

struct Entry {
  LoginRequest request;
  std::string flow_id;
  LoginAuthorizationMode mode = LoginAuthorizationMode::browser;
  LoginFlowPhase phase = LoginFlowPhase::waiting;
  std::string expires_at;
  std::optional<std::string> error;
  std::optional<Secrets> secrets;
  std::chrono::steady_clock::time_point started;
  // Set to true when the flow ends: wakes its timer task and a running
  // completion.
  platform::async::WatchSender<bool> stop;
};

// A snapshot of one flow.
struct LoginStatus {
  std::string flow_id;
  LoginAuthorizationMode mode = LoginAuthorizationMode::browser;
  LoginFlowPhase phase = LoginFlowPhase::waiting;
  std::string expires_at;
  std::optional<std::string> error;
};

// A cheap, copyable handle; all copies share one registry.
class LoginManager {
 public:
  using Registry = std::unordered_map<std::string, Entry>;

  [[nodiscard]] static LoginManager create(LoginHook hook);

  // Registers a new waiting flow (random id, 300-second deadline) and gives
  // its id. Emits nothing: the start reports "StartLogin" itself.
  std::string insert(LoginRequest request);

  // Builds the event of `entry` and calls the hook. The caller holds the
  // registry mutex (through `with_registry`).
  void emit(std::string_view flow_id, const Entry& entry, std::string_view operation, LoginEventKind kind,
            std::optional<std::string> error) const;

  // Emits for a registered flow in any phase; otherwise nothing.
  void event(std::string_view flow_id, std::string_view operation, LoginEventKind kind,
             std::optional<std::string> error) const;

  // Ends an active flow as failed with `error`'s message; a final or unknown
  // flow is left alone.
  void fail(std::string_view flow_id, LoginError error, std::string_view operation) const;

  // Moves an active flow to `phase`.
  [[nodiscard]] std::expected<void, LoginError> phase(std::string_view flow_id, LoginFlowPhase phase) const;

  // Ends an active flow in the final `phase` with a Succeeded event.
  void terminate(std::string_view flow_id, LoginFlowPhase phase, std::string_view operation) const;

  [[nodiscard]] std::expected<void, LoginError> cancel(std::string_view flow_id) const;
  [[nodiscard]] std::expected<LoginStatus, LoginError> status(std::string_view flow_id) const;

  // Runs `fn` on the registry with the mutex held.
  template <class Fn>
  decltype(auto) with_registry(Fn&& fn) const {
    std::lock_guard lock(inner_->mutex);
    return std::forward<Fn>(fn)(inner_->registry);
  }

 private:
  struct Inner {
    LoginHook hook;
    std::mutex mutex;
    Registry registry;
  };
  explicit LoginManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void end_locked(Entry& entry, LoginFlowPhase phase) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace corvabel::aws_auth::login
