#pragma once

// A script run of the SQL editor: the request that starts it, the request
// that reads it back, and its status with one result per statement, as
// answered by the run commands and sent in "dsql_run_updated".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/job.hpp"
#include "corvabel/protocol/dsql/notice.hpp"
#include "corvabel/protocol/dsql/run_target.hpp"
#include "corvabel/protocol/dsql/session.hpp"
#include "corvabel/protocol/dsql/statement_error.hpp"

namespace corvabel::protocol::dsql {

enum class DsqlRunState : std::uint8_t { running, completed, cancelled, failed };
inline constexpr std::array<std::string_view, 4> kDsqlRunStateNames{"running", "completed", "cancelled", "failed"};

enum class DsqlStatementState : std::uint8_t { pending, running, succeeded, failed, cancelled, not_run };
inline constexpr std::array<std::string_view, 6> kDsqlStatementStateNames{"pending", "running",   "succeeded",
                                                                          "failed",  "cancelled", "notRun"};

struct DsqlResultColumn {
  std::string name{};
  std::string type_name{};
  std::optional<std::string> annotation{};
  friend bool operator==(const DsqlResultColumn&, const DsqlResultColumn&) = default;
};

struct DsqlResultSummary {
  std::string result_id{};
  std::vector<DsqlResultColumn> columns{};
  std::uint64_t row_count = 0;
  bool complete = false;
  bool sortable = false;
  friend bool operator==(const DsqlResultSummary&, const DsqlResultSummary&) = default;
};

struct DsqlStatementResult {
  DsqlStatementSpan span{};
  DsqlStatementState state = DsqlStatementState::pending;
  std::optional<std::string> command_tag{};
  std::optional<std::uint64_t> rows_affected{};
  std::optional<DsqlResultSummary> result{};
  std::vector<DsqlNotice> notices{};
  // Set when the statement raised more notices than a run keeps: how many
  // were only counted, and where they sit in `notices` ("noticesOmitted",
  // written only when set).
  std::optional<DsqlOmittedNotices> notices_omitted{};
  std::optional<DsqlStatementError> error{};
  std::optional<std::uint64_t> elapsed_ms{};
  std::optional<DsqlCommitStatus> commit_status{};
  std::optional<DsqlJobStatus> job{};
  // Only in a partial update: "notices" holds the statement's notices from
  // this position on ("noticesFrom"), the window keeping those before it.
  // Absent (and not written): "notices" holds them all.
  std::optional<std::uint64_t> notices_from{};
  friend bool operator==(const DsqlStatementResult&, const DsqlStatementResult&) = default;
};

struct DsqlRunStatus {
  std::string run_id{};
  std::string tab_id{};
  DsqlRunState state = DsqlRunState::running;
  std::string started_at{};
  std::optional<std::string> finished_at{};
  std::vector<DsqlStatementResult> statements{};
  std::optional<DsqlStatementError> error{};
  DsqlSessionState session_state = DsqlSessionState::closed;
  friend bool operator==(const DsqlRunStatus&, const DsqlRunStatus&) = default;
};

// The payload of "dsql_run_updated": {"run": status}, with "partial": true
// added on a partial update. A partial update carries in "statements" only
// the statements that changed since the run's previous update (each whole
// but for the notices the window already holds, see "noticesFrom"; placed
// by its span's index); the window merges it into the run it holds. The
// first update of a run is whole; the final one is partial as well, its
// header final, so each statement's final form travels once however long
// the script (a window that holds no run reads the whole one).
struct DsqlRunUpdatedPayload {
  DsqlRunStatus run{};
  bool partial = false;
  friend bool operator==(const DsqlRunUpdatedPayload&, const DsqlRunUpdatedPayload&) = default;
};

struct DsqlRunRequest {
  std::string tab_id{};
  std::string connection_id{};
  DsqlRunTargetRequest target{};
  friend bool operator==(const DsqlRunRequest&, const DsqlRunRequest&) = default;
};

struct RunIdRequest {
  std::string run_id{};
  friend bool operator==(const RunIdRequest&, const RunIdRequest&) = default;
};

void to_json(platform::json::Writer& w, DsqlRunState v);
void to_json(platform::json::Writer& w, DsqlStatementState v);
// Keys in declared order; every optional written, null when absent.
void to_json(platform::json::Writer& w, const DsqlResultColumn& v);
void to_json(platform::json::Writer& w, const DsqlResultSummary& v);
void to_json(platform::json::Writer& w, const DsqlStatementResult& v);
void to_json(platform::json::Writer& w, const DsqlRunStatus& v);
void to_json(platform::json::Writer& w, const DsqlRunUpdatedPayload& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRunRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, RunIdRequest& out);

}  // namespace corvabel::protocol::dsql
