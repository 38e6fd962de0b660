// dsql-probe session: one editor tab's session through the engine's
// connector, on a hand-moved engine clock and without the maintenance task;
// one command a line on standard input, each answered by one JSON line.
//
//   dsql-probe session --arn ARN --user USER [--settings-timeout S] [connect options]
//
// --settings-timeout: the tab's limit of reading and restoring settings
// (30 s unless given).
//
//   run SCRIPT              the split script through the engine's statement
//                           loop (an ordinary server error fails only its
//                           statement; a lost connection or a cancel ends
//                           the run, the rest not run); prints
//                           {"state","error","statements":[{"index","state",
//                           "commandTag","rowsAffected","rows","commitStatus",
//                           "error"}]}
//   cancel-after MS SCRIPT  the same, cancelled after MS milliseconds
//   cancel-at started|finished N SCRIPT
//                           the same, cancelled as statement N (from 0) is
//                           about to be sent, or the moment it has ended
//   advance S               moves wall and monotonic time by S seconds
//   sleep S                 moves wall time only (the computer slept)
//   tick                    one background renewal check
//   take-notices            {"notices":[...]}
//   changed | deleted | close   the saved connection was edited (same
//                           parameters), deleted, or the tab closed
//   status                  the front end's status (tab "tab", connection
//                           "conn") with "connectedAt" and "settings"
//
// Other commands print {"ok":true}; an unknown one {"error":"..."}.

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dsql/script/split.hpp"
#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/session/run.hpp"
#include "corvabel/dsql/session/tab.hpp"
#include "dsql_probe_connect.hpp"

namespace corvabel::dsql::probe {
namespace probe_session {

namespace json = platform::json;
namespace ts = session::tab;

struct StatementLine {
  std::size_t index = 0;
  std::string_view state = "notRun";
  std::optional<std::string> command_tag;
  std::optional<std::uint64_t> rows_affected;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::optional<protocol::dsql::DsqlCommitStatus> commit_status;
  std::optional<DsqlError> error;
};

struct RunLine {
  std::string_view state = "completed";
  std::optional<DsqlError> error;
  std::vector<StatementLine> statements;
};

void write_error(json::Writer& w, const std::optional<DsqlError>& error) {
  if (!error) {
    w.null();
    return;
  }
  w.begin_object().member("kind", error->protocol_kind()).member("message", error->display()).end_object();
}

std::string to_text(const RunLine& run) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("state", run.state).key("error");
  write_error(w, run.error);
  w.key("statements").begin_array();
  for (const StatementLine& s : run.statements) {
    w.begin_object()
        .member("index", static_cast<std::uint64_t>(s.index))
        .member("state", s.state)
        .member("commandTag", s.command_tag)
        .member("rowsAffected", s.rows_affected)
        .member("rows", s.rows)
        .member("commitStatus", s.commit_status)
        .key("error");
    write_error(w, s.error);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

// Where `cancel-at` cancels the run: as the statement starts or once it ended.
struct CancelAt {
  bool at_start = false;
  std::size_t index = 0;
};

// Keeps each statement's rows for the answer; cancels at `cancel_at`.
class CollectingObserver final : public session::RunObserver {
 public:
  CollectingObserver(ts::RunControl control, std::optional<CancelAt> cancel_at)
      : control_(std::move(control)), cancel_at_(cancel_at) {}

  std::vector<std::shared_ptr<CollectRows>> rows;

  void statement_started(const script::Statement& statement) override {
    if (cancel_at_ && cancel_at_->at_start && cancel_at_->index == statement.index) control_.cancel();
  }
  std::unique_ptr<RowSink> row_sink(const script::Statement& statement) override {
    if (rows.size() <= statement.index) rows.resize(statement.index + 1);
    rows[statement.index] = std::make_shared<CollectRows>();
    return std::make_unique<Forward>(rows[statement.index]);
  }
  void statement_finished(const script::Statement& statement, const session::StatementReport&) override {
    if (cancel_at_ && !cancel_at_->at_start && cancel_at_->index == statement.index) control_.cancel();
  }

 private:
  class Forward final : public RowSink {
   public:
    explicit Forward(std::shared_ptr<CollectRows> to) : to_(std::move(to)) {}
    void columns(std::span<const decode::ColumnSpec> columns) override { to_->columns(columns); }
    bool row(std::span<const std::optional<std::string_view>> values) override { return to_->row(values); }
    void statement_end() override {}

   private:
    std::shared_ptr<CollectRows> to_;
  };

  ts::RunControl control_;
  std::optional<CancelAt> cancel_at_;
};

platform::async::Task<void> cancel_later(ts::RunControl control, std::chrono::milliseconds delay) {
  co_await platform::async::sleep(delay);
  control.cancel();
}

platform::async::Task<RunLine> run_script(ts::TabSession tab, std::string script,
                                          std::optional<std::chrono::milliseconds> cancel_after,
                                          std::optional<CancelAt> cancel_at) {
  ts::RunControl control;
  platform::async::JoinHandle<void> canceller;
  if (cancel_after) canceller = platform::async::spawn(cancel_later(control, *cancel_after));
  CollectingObserver observer(control, cancel_at);
  auto running = session::run_script(tab, script::split_script(script), observer, control);
  session::RunReport report = co_await std::move(running);
  RunLine line;
  line.state = protocol::dsql::kDsqlRunStateNames[static_cast<std::size_t>(report.state)];
  line.error = std::move(report.error);
  for (session::StatementReport& statement : report.statements) {
    StatementLine entry;
    entry.index = statement.index;
    entry.state = protocol::dsql::kDsqlStatementStateNames[static_cast<std::size_t>(statement.state)];
    if (statement.outcome) {
      entry.command_tag = statement.outcome->command_tag;
      entry.rows_affected = statement.outcome->rows_affected;
    }
    if (statement.index < observer.rows.size() && observer.rows[statement.index])
      entry.rows = std::move(observer.rows[statement.index]->rows);
    entry.commit_status = statement.commit_status;
    entry.error = std::move(statement.error);
    line.statements.push_back(std::move(entry));
  }
  co_return line;
}

std::string status_text(const ts::TabSession& tab) {
  const ts::SessionStatus status = tab.status();
  std::string out;
  json::Writer w(out);
  const protocol::dsql::DsqlSessionStatus wire = status.to_protocol("tab", "conn", std::nullopt);
  w.begin_object()
      .member("tabId", wire.tab_id)
      .member("connectionId", wire.connection_id)
      .member("state", wire.state)
      .member("transactionStartedAt", wire.transaction_started_at)
      .member("notices", wire.notices)
      .member("runId", wire.run_id);
  w.key("connectedAt");
  if (status.connected_at)
    w.string(ts::notice_time(*status.connected_at));
  else
    w.null();
  w.member("settings", status.settings).end_object();
  return out;
}

std::string ok_text() { return R"({"ok":true})"; }

std::string error_text(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("error", message).end_object();
  return out;
}

std::optional<std::chrono::nanoseconds> seconds_of(std::string_view text) {
  try {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::stod(std::string(text))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace probe_session

int run_session(int argc, char** argv) {
  using namespace probe_session;
  ConnectArgs args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::cerr << "dsql-probe session: bad argument " << name << "\n";
      return 2;
    }
    args[std::string(name.substr(2))] = argv[++i];
  }
  auto built = build_connect_params(args, false);
  if (!built) return built.error();
  const session::ConnectParams params = std::move(*built);
  auto make_connector = [&params] {
    return std::make_shared<session::RetryingConnector<session::DsqlConnector>>(session::make_connector(params));
  };

  platform::async::Runtime runtime({.worker_threads = 2});
  auto clock = std::make_shared<session::ManualClock>(std::chrono::system_clock::now());
  ts::TabTimings timings;
  if (auto limit = args.find("settings-timeout"); limit != args.end()) {
    const auto seconds = seconds_of(limit->second);
    if (!seconds) {
      std::cerr << "dsql-probe session: --settings-timeout wants seconds\n";
      return 2;
    }
    timings.settings_timeout = *seconds;
  }
  ts::TabSession tab(make_connector(), clock, timings);
  std::string input;
  while (std::getline(std::cin, input)) {
    const std::string_view line = input;
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::string answer;
    if (command == "run" || command == "cancel-after" || command == "cancel-at") {
      std::optional<std::chrono::milliseconds> delay;
      std::optional<CancelAt> cancel_at;
      std::string_view script = rest;
      // The next word of `script`, which then starts after it.
      const auto take_word = [&script] {
        const std::size_t gap = script.find(' ');
        const std::string_view word = script.substr(0, gap);
        script = gap == std::string_view::npos ? std::string_view() : script.substr(gap + 1);
        return std::string(word);
      };
      if (command == "cancel-after") {
        delay = std::chrono::milliseconds(std::stoll(take_word()));
      } else if (command == "cancel-at") {
        const std::string when = take_word();
        cancel_at = CancelAt{when == "started", std::stoul(take_word())};
      }
      auto result = runtime.block_on(run_script(tab, std::string(script), delay, cancel_at));
      answer = result ? to_text(*result) : error_text(result.error().message());
    } else if (command == "advance" || command == "sleep") {
      const auto by = seconds_of(rest);
      if (!by) {
        answer = error_text("seconds expected");
      } else {
        clock->advance(*by, command == "advance" ? *by : std::chrono::nanoseconds(0));
        answer = ok_text();
      }
    } else if (command == "tick") {
      auto ticked = runtime.block_on(tab.renew_if_due());
      answer = ticked ? ok_text() : error_text(ticked.error().message());
    } else if (command == "take-notices") {
      std::string out;
      json::Writer w(out);
      w.begin_object().member("notices", tab.take_notices()).end_object();
      answer = out;
    } else if (command == "changed") {
      tab.connection_changed(make_connector());
      answer = ok_text();
    } else if (command == "deleted") {
      tab.connection_deleted();
      answer = ok_text();
    } else if (command == "close") {
      tab.close();
      answer = ok_text();
    } else if (command == "status") {
      answer = status_text(tab);
    } else {
      answer = error_text("unknown command");
    }
    std::cout << answer << std::endl;
  }
  tab.close();
  return 0;
}

}  // namespace corvabel::dsql::probe
