#pragma once

// Running a table change set: BEGIN, the statements one by one (each must
// touch exactly one row), COMMIT, or ROLLBACK on failure; inside the user's
// open transaction the statements run without BEGIN/COMMIT of their own and
// nothing is rolled back (the user owns that transaction). The statements
// run under the editor's formats (formats.hpp), which their values and the
// loaded values of their checks are written in. `ApplyRun` is the pure
// state machine; `execute_apply_plan` drives it over an executor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/async/task.hpp>

#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/table/table_sql.hpp"

namespace corvabel::dsql::table {

// The editor's formats around the statements.
struct ApplyFormats {
  // Inside the user's open transaction: the settings as they were (read
  // with current_formats_sql), put back after the statements. The plan's
  // own transaction ends them by itself.
  std::vector<std::optional<std::string>> restore;
};

struct ApplyPlan {
  std::vector<ApplyStatement> statements;
  // The session already has an open transaction.
  bool in_transaction = false;
  // Absent: the statements run under the session's own formats. Inside an
  // open transaction only with the settings to put back.
  std::optional<ApplyFormats> formats = std::nullopt;

  // One "{};" line per step (BEGIN, the statements with their values written
  // in, COMMIT; the formats set around them are the editor's own and left
  // out); empty for a plan without statements. Shown, never run.
  [[nodiscard]] std::string display_sql() const;
};

// Formats sets the editor's formats after BEGIN (or first, in an open
// transaction); RestoreFormats puts the user's back in an open transaction.
enum class ApplyStepKind : std::uint8_t { Begin, Formats, Statement, Commit, Rollback, RestoreFormats };

struct ApplyStep {
  ApplyStepKind kind = ApplyStepKind::Begin;
  std::size_t statement_index = 0;  // for Statement
  friend bool operator==(const ApplyStep&, const ApplyStep&) = default;
};

// A failure setting the formats counts as one of BEGIN: nothing ran.
enum class ApplyStage : std::uint8_t { Begin, Statement, Commit };

struct UnexpectedRowCount {
  std::uint64_t expected = 1;
  std::uint64_t actual = 0;
  friend bool operator==(const UnexpectedRowCount&, const UnexpectedRowCount&) = default;
};

struct ApplyFailure {
  ApplyStage stage = ApplyStage::Begin;
  std::size_t statement_index = 0;  // 0 for Begin
  std::variant<DsqlError, UnexpectedRowCount> cause;
};

struct AppliedStatement {
  std::size_t statement_index = 0;
  std::size_t change_index = 0;
  std::uint64_t rows_affected = 0;
  friend bool operator==(const AppliedStatement&, const AppliedStatement&) = default;
};

enum class ApplyStatus : std::uint8_t {
  Pending,
  Committed,
  RolledBack,
  RollbackFailed,
  BeginFailed,
  CommitFailed,
  CommitOutcomeUnknown,
  FailedWithoutRollback,
  AppliedInOpenTransaction,
  FailedInOpenTransaction,
};

struct ApplyOutcome {
  std::optional<ApplyFailure> failure;
  std::vector<AppliedStatement> results;
  std::optional<DsqlError> rollback_error;
  bool in_transaction = false;
  ApplyStatus status = ApplyStatus::Pending;
};

// The state of one apply request, advanced one step per server answer.
class ApplyRun {
 public:
  explicit ApplyRun(ApplyPlan plan);

  // The step to send next; nothing once finished.
  [[nodiscard]] const std::optional<ApplyStep>& next_step() const noexcept { return step_; }
  // The SQL and parameters of the pending step.
  [[nodiscard]] std::string step_sql() const;
  [[nodiscard]] std::vector<std::optional<std::string>> step_params() const;
  // The pending step's answer: the rows the server reported, or its error.
  void record(std::expected<std::uint64_t, DsqlError> result);
  [[nodiscard]] ApplyStatus status() const noexcept { return status_; }
  [[nodiscard]] const ApplyPlan& plan() const noexcept { return plan_; }
  // The outcome; meaningful once finished.
  [[nodiscard]] ApplyOutcome outcome() &&;

 private:
  void after_statement_success(std::size_t index);
  // The step after the statements in an open transaction: the formats put
  // back when they were set, else the end in `status`.
  void end_in_open_transaction(ApplyStatus status);
  // A step of the change set failed with `error`: the user's transaction
  // stays open (and aborted), a lost connection leaves nothing to roll back,
  // else the apply's own transaction is rolled back.
  void fail_in_transaction(ApplyStage stage, std::size_t index, DsqlError error);
  [[nodiscard]] bool sets_formats() const noexcept;

  ApplyPlan plan_;
  std::optional<ApplyStep> step_;
  std::vector<AppliedStatement> results_;
  std::optional<ApplyFailure> failure_;
  std::optional<DsqlError> rollback_error_;
  ApplyStatus status_ = ApplyStatus::Pending;
};

// Runs the steps of a change set on a session. Parameters are sent as text
// with no declared type: the casts in the SQL decide their types.
class ApplyExecutor {
 public:
  virtual ~ApplyExecutor() = default;
  virtual platform::async::Task<std::expected<std::uint64_t, DsqlError>> execute(
      ApplyStep step, std::string sql, std::vector<std::optional<std::string>> params) = 0;
};

// Sends each step after the previous one answered; the executor is held for
// the whole run, so nothing else interleaves on its session.
platform::async::Task<ApplyOutcome> execute_apply_plan(ApplyExecutor& executor, ApplyPlan plan);

}  // namespace corvabel::dsql::table
