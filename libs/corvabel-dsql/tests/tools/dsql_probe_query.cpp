// dsql-probe query: opens one connection with the options of `connect`, then
// runs its operations in order on it, printing one JSON line each (also
// after a failure).
//
//   dsql-probe query --arn ARN --user USER [connect options]
//       [--stop-after N] { --sql TEXT | --copy TEXT | --params TEXT JSON
//       | --read TEXT | --read-params TEXT JSON } ...
//
// --sql runs simple_query, --copy copy_out, --params query_params with one
// unknown-typed parameter per entry of the JSON list (texts or nulls),
// --read and --read-params read_rows without and with a parameter list.
// --stop-after N makes the sink ask to stop after N rows of each statement.
// Prints {"outcomes":[{"commandTag","rowsAffected","columns":[[name,typeOid,
// typmod]],"rowCount","rowsTruncated","notices","rows":[[text|null]],
// "transactionStatus"}]} with the delivered rows, {"rows":[[[name,value]]]}
// for a read, or {"error":{"kind","message","sqlState"},"completed",
// "rowsReceived","notices","transactionStatus"}. Exits 1 when an operation
// failed or the connection could not be opened ({"error":...} alone).
// Nothing is logged: row values and parameters stay out of every log.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dsql/session/connect.hpp"
#include "corvabel/dsql/session/physical.hpp"
#include "corvabel/dsql/session/read.hpp"
#include "dsql_probe_connect.hpp"

namespace corvabel::dsql::probe {
namespace probe_query {

namespace json = platform::json;

// Sql can yield several outcomes, Copy and Params yield one, and the two Read kinds yield rows
// with no outcome list.
enum class OperationKind { Sql, Copy, Params, Read, ReadParams };

// `params` is filled only for Params and ReadParams; nullopt in it stands for a JSON null.
struct Operation {
  OperationKind kind = OperationKind::Sql;
  std::string text;
  std::vector<std::optional<std::string>> params;
};

using StatementRows = std::vector<std::vector<std::optional<std::string>>>;

// Keeps the delivered rows of each statement apart.
class PerStatementRows final : public RowSink {
 public:
  explicit PerStatementRows(std::optional<std::uint64_t> stop_after) : stop_after_(stop_after) {}
  // One entry per ended statement, in order; write_outcomes pairs entry i with outcome i.
  std::vector<StatementRows> statements;

  // Nothing is kept here, since the columns are printed from the StatementOutcome.
  void columns(std::span<const decode::ColumnSpec>) override {}
  bool row(std::span<const std::optional<std::string_view>> values) override {
    auto& kept = current_.emplace_back();
    // The values are views, so each text is copied to outlive this call; a null stays distinct
    // from an empty text.
    for (const auto& value : values) kept.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
    // True asks the sender to stop. The row is stored first, so with a limit of 2 the first row
    // gives 1 >= 2, false, and the second 2 >= 2, true. Without a limit it stays false.
    return stop_after_ && current_.size() >= *stop_after_;
  }
  // The exchange empties `current_`, which restarts the row count for the next statement. A
  // statement without rows still adds an empty entry, keeping positions in step with the outcomes.
  void statement_end() override { statements.push_back(std::exchange(current_, {})); }

 private:
  std::optional<std::uint64_t> stop_after_;
  StatementRows current_;
};

std::string_view status_name(TransactionStatus status) {
  switch (status) {
    case TransactionStatus::Idle:
      return "idle";
    case TransactionStatus::InTransaction:
      return "inTransaction";
    case TransactionStatus::Failed:
      return "failed";
  }
  return "idle";
}

// `rows` may be null when no rows were kept for the outcome; it then prints an empty list.
void write_outcome(json::Writer& w, const StatementOutcome& outcome, const StatementRows* rows) {
  w.begin_object().member("commandTag", outcome.command_tag).member("rowsAffected", outcome.rows_affected);
  w.key("columns");
  // Null means the outcome has no column description, which differs from an empty list. A
  // PostgreSQL int4 column "id" without a modifier prints as ["id",23,-1].
  if (outcome.columns) {
    w.begin_array();
    for (const auto& column : *outcome.columns)
      w.begin_array().string(column.name).unsigned_integer(column.type_oid).integer(column.type_modifier).end_array();
    w.end_array();
  } else {
    w.null();
  }
  // The count comes from the outcome and is not worked out from the rows printed beside it.
  w.member("rowCount", outcome.row_count)
      .member("rowsTruncated", outcome.rows_truncated)
      .member("notices", outcome.notices)
      .member("rows", rows ? *rows : StatementRows{})
      .member("transactionStatus", status_name(outcome.transaction_status))
      .end_object();
}

void write_outcomes(json::Writer& w, const std::vector<StatementOutcome>& outcomes,
                    const std::vector<StatementRows>& rows) {
  w.begin_array();
  // The bounds check covers outcomes without stored rows: with three outcomes and two entries, the
  // third is written with a null pointer.
  for (std::size_t i = 0; i < outcomes.size(); ++i) write_outcome(w, outcomes[i], i < rows.size() ? &rows[i] : nullptr);
  w.end_array();
}

// Statements that completed before the failure are printed with their rows, so the answer shows
// how far the operation got.
void write_failure(json::Writer& w, const StatementError& failure, const std::vector<StatementRows>& rows) {
  w.begin_object().key("error").begin_object();
  w.member("kind", failure.error.protocol_kind()).member("message", failure.error.display());
  w.key("sqlState");
  // Only an error that carries a database record has a code; other errors print null.
  if (const DbError* record = failure.error.db_error())
    w.string(record->code);
  else
    w.null();
  w.end_object();
  w.key("completed");
  write_outcomes(w, failure.completed, rows);
  w.member("rowsReceived", failure.rows_received).member("notices", failure.notices);
  w.key("transactionStatus");
  if (failure.transaction_status)
    w.string(status_name(*failure.transaction_status));
  else
    w.null();
  w.end_object();
}

// `ok` starts true and is only ever cleared, so one failed operation decides the exit code even if
// later ones succeed.
struct Printed {
  std::vector<std::string> lines;
  bool ok = true;
};

// Lines are collected and printed by run_query after the wait. Connector and operations are taken
// by value so they live in the coroutine frame.
platform::async::Task<Printed> run_operations(session::DsqlConnector connector, std::vector<Operation> operations,
                                              std::optional<std::uint64_t> stop_after) {
  Printed printed;
  auto opening = connector.open();
  auto opened = co_await std::move(opening);
  // Without a connection no operation runs, so the one line printed has no "completed" or
  // "rowsReceived".
  if (!opened) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("error").begin_object();
    w.member("kind", opened.error().protocol_kind()).member("message", opened.error().display());
    w.key("sqlState").null().end_object().end_object();
    printed.lines.push_back(std::move(out));
    printed.ok = false;
    co_return printed;
  }
  // Operations share this one connection, so its state carries over: after --sql BEGIN, the next
  // operation runs inside that transaction.
  session::PgConnection& connection = *opened->connection;
  for (Operation& operation : operations) {
    std::string out;
    json::Writer w(out);
    // A fresh sink for each operation, so statement positions start from 0 again. It is not handed
    // to read_rows, so the row limit has no effect on reads.
    PerStatementRows sink(stop_after);
    if (operation.kind == OperationKind::Read || operation.kind == OperationKind::ReadParams) {
      // Left unset for --read but set for --read-params even when the list is empty, which is how
      // read_rows tells the two apart.
      std::optional<std::vector<Param>> params;
      if (operation.kind == OperationKind::ReadParams) params = Param::unknown_all(operation.params);
      auto reading = session::read_rows(connection, std::move(operation.text), std::move(params));
      auto read = co_await std::move(reading);
      if (read) {
        w.begin_object().key("rows").begin_array();
        for (const auto& row : *read) {
          w.begin_array();
          for (const auto& [name, value] : row) {
            w.begin_array().string(name);
            if (value)
              w.string(*value);
            else
              w.null();
            w.end_array();
          }
          w.end_array();
        }
        w.end_array().end_object();
      } else {
        write_failure(w, read.error(), {});
        printed.ok = false;
      }
    } else {
      // This starting value is not reported: both branches below assign `result` before it is
      // read.
      StatementsResult result = std::unexpected(session::copy_from_stdin_refusal());
      if (operation.kind == OperationKind::Sql) {
        auto running = connection.simple_query(std::move(operation.text), ErrorContext::Other, sink);
        result = co_await std::move(running);
      } else {
        auto running = operation.kind == OperationKind::Copy
                           ? connection.copy_out(std::move(operation.text), ErrorContext::Other, sink)
                           : connection.query_params(std::move(operation.text), Param::unknown_all(operation.params),
                                                     ErrorContext::Other, sink);
        // The single outcome is wrapped in a list of one, so the printing below serves all three
        // kinds.
        auto single = co_await std::move(running);
        if (single)
          result = std::vector<StatementOutcome>{std::move(*single)};
        else
          result = std::unexpected(std::move(single.error()));
      }
      if (result) {
        w.begin_object().key("outcomes");
        write_outcomes(w, *result, sink.statements);
        w.end_object();
      } else {
        write_failure(w, result.error(), sink.statements);
        printed.ok = false;
      }
    }
    printed.lines.push_back(std::move(out));
  }
  co_return printed;
}

// All or nothing: ["a",null] gives two entries, the second nullopt, while ["a",1] is refused
// whole. An empty list is valid and differs from the nullopt of a refusal.
std::optional<std::vector<std::optional<std::string>>> parse_param_list(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (const auto& item : parsed->as_array()) {
    if (item.is_null())
      out.emplace_back();
    else if (item.is_string())
      out.emplace_back(item.as_string());
    else
      return std::nullopt;
  }
  return out;
}

int query_fail(const std::string& text) {
  std::cerr << text << "\n";
  return 2;
}

}  // namespace probe_query

// Operations keep their command-line order, while connect options and --stop-after may stand
// anywhere among them and apply to the whole run.
int run_query(int argc, char** argv) {
  using namespace probe_query;
  ConnectArgs args;
  bool pin_formats = false;
  std::vector<Operation> operations;
  std::optional<std::uint64_t> stop_after;
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Counts the arguments after this one: with argc 5 and i 3, one is left.
    const int left = argc - i - 1;
    if (name == "--pin-formats") {
      pin_formats = true;
    } else if ((name == "--sql" || name == "--copy" || name == "--read") && left >= 1) {
      const OperationKind kind = name == "--sql"    ? OperationKind::Sql
                                 : name == "--copy" ? OperationKind::Copy
                                                    : OperationKind::Read;
      operations.push_back(Operation{kind, argv[++i], {}});
    } else if ((name == "--params" || name == "--read-params") && left >= 2) {
      Operation operation{name == "--params" ? OperationKind::Params : OperationKind::ReadParams, argv[i + 1], {}};
      auto params = parse_param_list(argv[i + 2]);
      if (!params) return query_fail("dsql-probe query: parameters must be a JSON list of texts or nulls");
      operation.params = std::move(*params);
      operations.push_back(std::move(operation));
      // Skips the text and the JSON just read: from i = 6 they are arguments 7 and 8, i becomes 8,
      // and the loop goes on at 9.
      i += 2;
    } else if (name == "--stop-after" && left >= 1) {
      stop_after = std::stoull(argv[++i]);
    } else if (name.starts_with("--") && left >= 1) {
      // Must come after the operation names, or this general case would file their texts as
      // connect options.
      args[std::string(name.substr(2))] = argv[++i];
    } else {
      return query_fail("dsql-probe query: bad argument " + std::string(name));
    }
  }
  auto built = build_connect_params(args, pin_formats);
  // The reason has already been printed, so only the code is passed on.
  if (!built) return built.error();
  Printed printed;
  {
    // As the lines are printed after this block, a failure of block_on prints none of them.
    platform::async::Runtime runtime({.worker_threads = 2});
    auto run =
        run_operations(session::DsqlConnector::single_attempt(std::move(*built)), std::move(operations), stop_after);
    auto result = runtime.block_on(std::move(run));
    if (!result) return query_fail(result.error().message());
    printed = std::move(*result);
  }
  for (const std::string& line : printed.lines) std::cout << line << "\n";
  return printed.ok ? 0 : 1;
}

}  // namespace corvabel::dsql::probe
