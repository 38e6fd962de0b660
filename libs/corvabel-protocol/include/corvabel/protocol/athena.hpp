#pragma once

// What the Athena editor sends to start a query and what it reads back: the
// start request and its answer, the status of a query and the result of a
// succeeded one. Every optional value of the answers is written, as null
// when absent; keys travel in the order of the fields below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::athena {

// Reads from an object (other keys ignored, a key given twice refused) or
// from an array of exactly the 14 values in field order.
struct StartAthenaQueryRequest {
  std::string profile_name;
  std::string region;
  std::string account_id;
  std::string catalog_name;
  std::string database_name;
  std::string table_name;
  std::string table_id;
  std::string sql;
  std::uint64_t max_rows = 0;
  std::optional<std::string> workgroup;
  std::optional<std::string> output_location;
  std::optional<std::string> client_request_token;
  std::optional<std::string> tab_id;
  std::optional<std::string> flow_id;
  friend bool operator==(const StartAthenaQueryRequest&, const StartAthenaQueryRequest&) = default;
};

// One status poll: an object or an array of exactly the 6 values in field order.
struct GetAthenaQueryStatusRequest {
  std::string profile_name;
  std::string region;
  std::string query_execution_id;
  std::uint64_t max_rows = 0;
  std::optional<std::string> tab_id;
  std::optional<std::string> flow_id;
  friend bool operator==(const GetAthenaQueryStatusRequest&, const GetAthenaQueryStatusRequest&) = default;
};

// One cancel: an object or an array of exactly the 5 values in field order.
struct CancelAthenaQueryRequest {
  std::string profile_name;
  std::string region;
  std::string query_execution_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> flow_id;
  friend bool operator==(const CancelAthenaQueryRequest&, const CancelAthenaQueryRequest&) = default;
};

// `state` is always "queued"; `started_at` is RFC 3339 with "+00:00".
struct StartAthenaQueryResponse {
  std::string query_execution_id;
  std::string state;
  std::string started_at;
  friend bool operator==(const StartAthenaQueryResponse&, const StartAthenaQueryResponse&) = default;
};

struct AthenaQueryResult {
  std::vector<std::string> columns;
  std::uint64_t row_count = 0;
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;
  std::string query_execution_id;
  std::optional<std::int64_t> bytes_scanned;
  std::optional<std::string> statement_type;
  std::optional<std::int64_t> update_count;
  std::optional<std::string> output_location_redacted;
  std::string arrow_ipc_path;
  friend bool operator==(const AthenaQueryResult&, const AthenaQueryResult&) = default;
};

// `state` is one of "queued", "running", "cancelling", "succeeded",
// "failed", "cancelled"; `result` only with "succeeded".
struct AthenaQueryStatus {
  std::string state;
  std::optional<std::string> athena_state;
  std::string query_execution_id;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::int64_t> bytes_scanned;
  std::optional<std::string> statement_type;
  std::optional<std::string> state_change_reason;
  std::optional<std::string> error;
  std::optional<AthenaQueryResult> result;
  friend bool operator==(const AthenaQueryStatus&, const AthenaQueryStatus&) = default;
};

// Whether a phase text is final: "succeeded", "failed" or "cancelled".
[[nodiscard]] bool is_terminal_phase(std::string_view state) noexcept;

platform::json::ReadResult from_json(const platform::json::Value& v, StartAthenaQueryRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, StartAthenaQueryResponse& out);
platform::json::ReadResult from_json(const platform::json::Value& v, GetAthenaQueryStatusRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, CancelAthenaQueryRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaQueryResult& out);
platform::json::ReadResult from_json(const platform::json::Value& v, AthenaQueryStatus& out);
void to_json(platform::json::Writer& w, const StartAthenaQueryRequest& v);
void to_json(platform::json::Writer& w, const StartAthenaQueryResponse& v);
void to_json(platform::json::Writer& w, const GetAthenaQueryStatusRequest& v);
void to_json(platform::json::Writer& w, const CancelAthenaQueryRequest& v);
void to_json(platform::json::Writer& w, const AthenaQueryResult& v);
void to_json(platform::json::Writer& w, const AthenaQueryStatus& v);

}  // namespace corvabel::protocol::athena
