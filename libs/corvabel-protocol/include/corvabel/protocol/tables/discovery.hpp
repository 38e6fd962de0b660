#pragma once

// The records of a discovery run: the request of the two commands that start
// one, the event of one region/service cell, the per-region result and the
// run's summary. Results and events are written only, keys in fixed order,
// an absent optional value as null; maps are objects whose member order
// carries no meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/app_state.hpp"
#include "corvabel/protocol/dsql/cluster.hpp"
#include "corvabel/protocol/tables/table_requests.hpp"

namespace corvabel::protocol::tables {

// Read from an object or from an array of exactly six members in this order.
struct DiscoverTablesRequest {
  std::string profile_name{};
  std::vector<std::string> regions{};
  std::optional<std::vector<TableType>> table_types{};
  std::optional<std::string> workgroup{};
  std::optional<std::string> flow_id{};
  std::optional<std::string> tab_id{};

  // The services to search: the sent list unchanged (order, repeats and
  // emptiness kept), or dynamodb, athena, dsql when none was sent.
  [[nodiscard]] std::vector<TableType> requested_table_types() const;

  friend bool operator==(const DiscoverTablesRequest&, const DiscoverTablesRequest&) = default;
};

// "runId" beside the keys of DiscoverTablesRequest, from an object only.
struct DiscoveryRunRequest {
  std::string run_id{};
  DiscoverTablesRequest request{};
  friend bool operator==(const DiscoveryRunRequest&, const DiscoveryRunRequest&) = default;
};

enum class DiscoveryCellStatus : std::uint8_t { running, done, denied, unavailable, failed };
[[nodiscard]] std::string_view json_name(DiscoveryCellStatus status) noexcept;

// One change of a cell. `error` is the AWS error record as its own writer
// wrote it (the error record's library is built after this one).
struct DiscoveryRunEvent {
  std::string region{};
  TableType service = TableType::dynamodb;
  DiscoveryCellStatus status = DiscoveryCellStatus::running;
  std::optional<std::uint32_t> count{};
  std::optional<std::uint32_t> pages{};
  bool partial = false;
  std::optional<platform::json::Value> error{};
  friend bool operator==(const DiscoveryRunEvent&, const DiscoveryRunEvent&) = default;
};

struct DynamoDiscoveryResult {
  app::StringMap<app::AppDynamoTable> tables{};  // by table ARN
  std::optional<std::string> error{};
  friend bool operator==(const DynamoDiscoveryResult&, const DynamoDiscoveryResult&) = default;
};

// One failed step of an Athena search that did not stop its region.
struct AthenaDiscoveryError {
  std::string region{};
  std::optional<std::string> catalog_name{};
  std::optional<std::string> database_name{};
  std::optional<std::string> workgroup_name{};
  std::string operation{};
  std::string message{};
  friend bool operator==(const AthenaDiscoveryError&, const AthenaDiscoveryError&) = default;
};

struct AthenaDiscoveryResult {
  app::StringMap<app::AthenaCatalog> catalogs{};
  app::StringMap<app::AthenaDatabase> databases{};
  app::StringMap<app::AthenaTable> tables{};
  app::StringMap<app::AthenaWorkgroup> workgroups{};
  std::optional<std::string> error{};
  std::vector<AthenaDiscoveryError> branch_errors{};
  friend bool operator==(const AthenaDiscoveryResult&, const AthenaDiscoveryResult&) = default;
};

enum class DsqlDiscoveryNoticeKind : std::uint8_t { access_denied, unsupported_region, timeout };

struct DsqlDiscoveryNotice {
  DsqlDiscoveryNoticeKind kind = DsqlDiscoveryNoticeKind::access_denied;
  std::string message{};
  friend bool operator==(const DsqlDiscoveryNotice&, const DsqlDiscoveryNotice&) = default;
};

struct DsqlDiscoveryResult {
  std::vector<dsql::DsqlCluster> clusters{};
  std::optional<DsqlDiscoveryNotice> notice{};
  std::optional<std::string> error{};
  friend bool operator==(const DsqlDiscoveryResult&, const DsqlDiscoveryResult&) = default;
};

struct DiscoverTablesRegionResult {
  std::string region{};
  std::optional<DynamoDiscoveryResult> dynamodb{};
  std::optional<AthenaDiscoveryResult> athena{};
  std::optional<DsqlDiscoveryResult> dsql{};
  friend bool operator==(const DiscoverTablesRegionResult&, const DiscoverTablesRegionResult&) = default;
};

struct DiscoveryRunSummary {
  std::vector<DiscoverTablesRegionResult> results{};
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const DiscoveryRunSummary&, const DiscoveryRunSummary&) = default;
};

platform::json::ReadResult from_json(const platform::json::Value& v, DiscoverTablesRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DiscoveryRunRequest& out);

void to_json(platform::json::Writer& w, const DiscoverTablesRequest& v);
void to_json(platform::json::Writer& w, DiscoveryCellStatus status);
void to_json(platform::json::Writer& w, const DiscoveryRunEvent& v);
void to_json(platform::json::Writer& w, const DynamoDiscoveryResult& v);
void to_json(platform::json::Writer& w, const AthenaDiscoveryError& v);
void to_json(platform::json::Writer& w, const AthenaDiscoveryResult& v);
void to_json(platform::json::Writer& w, DsqlDiscoveryNoticeKind kind);
void to_json(platform::json::Writer& w, const DsqlDiscoveryNotice& v);
void to_json(platform::json::Writer& w, const DsqlDiscoveryResult& v);
void to_json(platform::json::Writer& w, const DiscoverTablesRegionResult& v);
void to_json(platform::json::Writer& w, const DiscoveryRunSummary& v);

}  // namespace corvabel::protocol::tables
