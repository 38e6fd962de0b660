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
#include <utility>

#include <corvabel/aws_auth/login/error.hpp>
#include <corvabel/aws_auth/login/protocol.hpp>
#include <corvabel/aws_tracing/credential_payloads.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>
#include <platform/base/secret_string.hpp>

namespace corvabel::aws_auth::login {

class Backend;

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
  // On the manager's clock: the base of events' elapsed time and of the purge.
  platform::async::TimePoint started;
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

// What `start` gives: the flow's id, the address the user opens and the
// moment the flow times out.
struct StartedLogin {
  std::string flow_id;
  std::string authorization_url;
  std::string expires_at;
};

// How long a flow may wait for its code, and how long an ended flow stays
// readable before a later start removes it.
inline constexpr std::chrono::seconds kLoginFlowLifetime{300};
inline constexpr std::chrono::seconds kLoginFlowRetention{600};

// A cheap, copyable handle; all copies share one registry.
class LoginManager {
 public:
  using Registry = std::unordered_map<std::string, Entry>;

  // A manager with an empty registry that reaches the outside world through
  // `AwsBackend`.
  [[nodiscard]] static LoginManager create(LoginHook hook);
  // The same with another backend (a test's).
  [[nodiscard]] static LoginManager create(LoginHook hook, std::shared_ptr<Backend> backend);
  // The same on another clock (a test's); null means the real clock. The
  // flow task's time limits run on the clock of the runtime it runs on.
  [[nodiscard]] static LoginManager create(LoginHook hook, std::shared_ptr<Backend> backend,
                                           std::shared_ptr<platform::async::Clock> clock);

  // Starts a flow: cancels every running flow of the same (trimmed) login
  // session, removes ended flows older than the retention, registers the new
  // one, binds its listener (browser mode), makes its secrets and starts its
  // task on the current runtime.
  [[nodiscard]] platform::async::Task<std::expected<StartedLogin, LoginError>> start(LoginRequest request) const;

  // Hands a pasted code to a waiting code-mode flow. A refused paste is
  // reported ("ValidateLoginCode") and leaves the flow waiting.
  [[nodiscard]] platform::async::Task<std::expected<void, LoginError>> submit_code(
      std::string flow_id, platform::base::SecretString pasted) const;

  // Exchanges `code`, checks the identity and writes the cache. A
  // cancellation or time-out meanwhile abandons the steps (`Inactive`).
  [[nodiscard]] platform::async::Task<std::expected<void, LoginError>> complete(
      std::string flow_id, platform::base::SecretString code) const;

  // The backend every flow of this manager uses; shared, never null.
  [[nodiscard]] const std::shared_ptr<Backend>& backend() const noexcept { return inner_->backend; }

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
    std::shared_ptr<Backend> backend;
    std::shared_ptr<platform::async::Clock> clock;  // null: the steady clock
    std::mutex mutex;
    Registry registry;
  };
  explicit LoginManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void end_locked(Entry& entry, LoginFlowPhase phase) const;
  [[nodiscard]] platform::async::TimePoint now() const {
    return inner_->clock ? inner_->clock->now() : std::chrono::steady_clock::now();
  }
  // Steps 2-7 of a start: cancel the session's running flows, purge, insert.
  std::pair<std::string, platform::async::WatchReceiver<bool>> register_flow(LoginRequest request,
                                                                             std::string_view trimmed_session) const;
  [[nodiscard]] std::pair<Entry, platform::async::WatchReceiver<bool>> make_entry(LoginRequest request) const;
  friend struct LoginFlowAccess;

  std::shared_ptr<Inner> inner_;
};

}  // namespace corvabel::aws_auth::login
