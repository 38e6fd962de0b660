// dsql-probe session: one editor tab's session through the engine's
// connector, on a hand-moved engine clock and without the maintenance task;
// one command a line on standard input, each answered by one JSON line.
//
//   dsql-probe session --arn ARN --user USER [connect options]
//
//   run SCRIPT              the split script: settings captured before each
//                           statement that does not itself change settings,
//                           the statement cycle, the commit status; stops at
//                           the first failed or cancelled statement; prints
//                           {"state","error","statements":[{"index","state",
//                           "commandTag","rowsAffected","rows","commitStatus",
//                           "error"}]}
//   cancel-after MS SCRIPT  the same, cancelled after MS milliseconds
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
using session::tab::RunGuard;
using session::tab::StatementEnd;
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

bool changes_settings(const script::Statement& statement) {
  using script::StatementKind;
  const StatementKind kind = statement.statement_class.kind;
  return kind == StatementKind::Reset || kind == StatementKind::Discard || kind == StatementKind::Set ||
         statement.statement_class.calls_set_config;
}

// The statement's own task owns what it reads.
platform::async::Task<StatementResult> owned_statement(PhysicalConnectionPtr connection, script::Statement statement,
                                                       bool in_transaction, std::shared_ptr<CollectRows> sink) {
  auto running = session::execute_statement(*connection, statement, in_transaction, *sink);
  co_return co_await std::move(running);
}

platform::async::Task<void> cancel_later(ts::RunControl control, std::chrono::milliseconds delay) {
  co_await platform::async::sleep(delay);
  control.cancel();
}

platform::async::Task<RunLine> run_script(ts::TabSession tab, std::string script,
                                          std::optional<std::chrono::milliseconds> cancel_after) {
  RunLine line;
  std::vector<script::Statement> statements = script::split_script(script);
  for (const auto& statement : statements) {
    StatementLine entry;
    entry.index = statement.index;
    line.statements.push_back(std::move(entry));
  }
  ts::RunControl control;
  platform::async::JoinHandle<void> canceller;
  if (cancel_after) canceller = platform::async::spawn(cancel_later(control, *cancel_after));
  auto starting = tab.begin_run(control);
  auto started = co_await std::move(starting);
  if (!started) {
    line.state = started.error().kind() == DsqlError::Kind::Cancelled ? "cancelled" : "failed";
    line.error = std::move(started.error());
    co_return line;
  }
  RunGuard guard = std::move(*started);
  const auto& clock = *tab.shared()->clock;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const script::Statement& statement = statements[i];
    StatementLine& out = line.statements[i];
    if (!changes_settings(statement)) {
      auto capturing = guard.capture_settings();
      auto captured = co_await std::move(capturing);
      if (!captured) {
        out.state = "failed";
        out.error = std::move(captured.error().error);
        line.state = "failed";
        line.error = out.error;
        break;
      }
    }
    const bool in_transaction = guard.transaction_status() != TransactionStatus::Idle;
    auto ticket = guard.begin_statement(statement);
    StatementResult result;
    if (!ticket) {
      result = std::unexpected(std::move(ticket.error()));
    } else {
      const session::WallTime started_at = clock.now();
      auto sink = std::make_shared<CollectRows>();
      ts::StatementFuture future =
          ts::start_statement(owned_statement(ticket->connection, statement, in_transaction, sink));
      auto driving = guard.drive_to_end(std::move(future));
      StatementEnd ended = co_await std::move(driving);
      const bool cancelled = std::holds_alternative<ts::RunCancelled>(ended);
      result = guard.end_statement(*ticket, statement.statement_class, started_at, std::move(ended));
      out.rows = std::move(sink->rows);
      if (cancelled) out.state = "cancelled";
    }
    if (result) {
      out.state = "succeeded";
      out.command_tag = result->command_tag;
      out.rows_affected = result->rows_affected;
      out.commit_status = session::commit_status_after_success(statement, in_transaction, *result);
      continue;
    }
    out.error = result.error().error;
    out.commit_status = session::commit_status_after_error(statement, in_transaction, *out.error);
    const DsqlError::Kind kind = out.error->kind();
    const bool cancelled = out.state == "cancelled" || kind == DsqlError::Kind::Cancelled;
    out.state = cancelled ? "cancelled" : "failed";
    line.state = cancelled ? "cancelled" : "failed";
    line.error = out.error;
    break;
  }
  auto finishing = ts::finish(std::move(guard));
  co_await std::move(finishing);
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
  ts::TabSession tab(make_connector(), clock);
  std::string input;
  while (std::getline(std::cin, input)) {
    const std::string_view line = input;
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::string answer;
    if (command == "run" || command == "cancel-after") {
      std::optional<std::chrono::milliseconds> delay;
      std::string_view script = rest;
      if (command == "cancel-after") {
        const std::size_t gap = rest.find(' ');
        delay = std::chrono::milliseconds(std::stoll(std::string(rest.substr(0, gap))));
        script = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
      }
      auto result = runtime.block_on(run_script(tab, std::string(script), delay));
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
