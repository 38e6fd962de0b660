#pragma once

// A scripted DSQL connection and connector for the tab session's tests.
// Statements are recognised by their text: the settings read, set_config
// restores, BEGIN/COMMIT/ROLLBACK (which move the transaction status),
// "HANG" (waits until released, cancelled or aborted), "LOSE" (fails as if the
// transport broke), "FAIL" (a server error), "ROWS n [bad]" (an int4 column
// "n" with rows 1..n, row `bad` not an integer), "JOB id" (a "job_id" column:
// NULL, then the id), anything else succeeds.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <platform/async/semaphore.hpp>
#include <platform/async/watch.hpp>

#include "corvabel/dsql/api.hpp"
#include "corvabel/dsql/settings/session_settings.hpp"

namespace corvabel::dsql::session::testing {

class FakeConnection final : public PhysicalConnection {
 public:
  FakeConnection() : closed_(platform::async::watch(false).first) {}

  std::atomic<TransactionStatus> status{TransactionStatus::Idle};
  std::atomic<bool> ping_fails{false};
  std::atomic<bool> ping_hangs{false};
  std::atomic<int> pings{0};
  // The settings read hangs (until released, then it answers, or aborted)
  // or fails at the server.
  std::atomic<bool> settings_read_hangs{false};
  std::atomic<bool> settings_read_fails{false};
  std::atomic<bool> close_after_settings_read{false};
  std::atomic<bool> restore_hangs{false};
  // ROLLBACK waits until released or aborted, then fails as lost.
  std::atomic<bool> rollback_hangs{false};
  std::shared_ptr<platform::async::Semaphore> release = std::make_shared<platform::async::Semaphore>(0);
  // How the server takes a cancel request: it cannot be sent (the
  // default), the server stops a "HANG" with 57014, or it is delivered and
  // the statement goes on regardless. None goes out once the connection is
  // closed.
  enum class CancelMode { Unsupported, Answered, Ignored };
  std::atomic<CancelMode> cancel_mode{CancelMode::Unsupported};
  std::atomic<int> cancel_requests{0};
  // Raised by "HANG" before it waits (set before the connection is used).
  std::vector<DsqlNotice> hang_notices;
  // The server's process id of the session; none: the server gave none.
  std::optional<std::int32_t> pid;
  // pg_terminate_backend fails at the server (the role may not).
  std::atomic<bool> terminate_refused{false};

  mutable std::mutex mutex;
  std::map<std::string, std::optional<std::string>> server_settings{{"search_path", "\"$user\", public"},
                                                                    {"timezone", "UTC"}};
  std::set<std::string> rejected_settings;
  // Statements that change a setting as they run (a DO block, a function
  // calling set_config): text -> (name, value).
  std::map<std::string, std::pair<std::string, std::string>> setting_effects;
  std::vector<std::string> sent;
  std::vector<std::vector<Param>> sent_params;  // of each query_params, in order

  std::vector<std::string> sent_texts() const {
    std::lock_guard lock(mutex);
    return sent;
  }
  void set_setting(const std::string& name, std::string value) {
    std::lock_guard lock(mutex);
    server_settings[name] = std::move(value);
  }
  // The server or the network ends the connection.
  void close_from_server() { closed_.send(true); }
  bool aborted() const { return aborted_; }

  platform::async::Task<StatementsResult> simple_query(std::string text, ErrorContext context, RowSink& sink) override;
  platform::async::Task<StatementResult> copy_out(std::string text, ErrorContext context, RowSink& sink) override;
  platform::async::Task<StatementResult> query_params(std::string text, std::vector<Param> params, ErrorContext context,
                                                      RowSink& sink) override;
  TransactionStatus transaction_status() const override { return status; }
  decode::SessionFormat session_format() const override { return {"UTC", "ISO, MDY", "postgres"}; }
  platform::async::Task<std::expected<void, DsqlError>> ping() override;
  platform::async::Task<bool> request_cancel() override;
  std::optional<std::int32_t> backend_pid() const override { return pid; }
  void abort() override {
    aborted_ = true;
    closed_.send(true);
  }
  bool is_closed() const override { return closed_.borrow(); }
  platform::async::Task<void> wait_closed() override;

 private:
  platform::async::Task<StatementResult> one(std::string text, ErrorContext context, RowSink& sink);
  platform::async::Task<bool> wait_release_or_close();

  std::atomic<bool> aborted_{false};
  std::atomic<bool> cancel_pending_{false};
  platform::async::WatchSender<bool> closed_;
};

// Opens FakeConnections; while `held`, each connect waits for a permit of
// `gate`. `fail_with` makes the next connects fail.
class FakeConnector final : public Connector {
 public:
  std::atomic<int> connects{0};
  std::atomic<bool> held{false};
  std::shared_ptr<platform::async::Semaphore> gate = std::make_shared<platform::async::Semaphore>(0);
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeConnection>> opened;
  std::optional<DsqlError> fail_with;
  // Applied to each new connection before it is handed out.
  std::function<void(FakeConnection&)> prepare;

  platform::async::Task<std::expected<PhysicalConnectionPtr, DsqlError>> connect() override;

  std::shared_ptr<FakeConnection> last() {
    std::lock_guard lock(mutex);
    return opened.empty() ? nullptr : opened.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return opened.size();
  }
};

}  // namespace corvabel::dsql::session::testing
