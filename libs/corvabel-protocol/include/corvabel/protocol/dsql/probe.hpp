#pragma once

// The connection test: its request, the six stages it reports while it runs
// and its answer.

#include <array>
#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/protocol/dsql/connection.hpp"

namespace corvabel::protocol::dsql {

struct DsqlProbeRequest {
  std::string profile_name{};
  std::string cluster_arn{};
  std::string role{};
  DsqlClusterNetwork network{};
  std::optional<std::string> flow_id{};
  std::optional<std::string> tab_id{};
  friend bool operator==(const DsqlProbeRequest&, const DsqlProbeRequest&) = default;
};

// In the order the stages run and are answered.
enum class DsqlProbeStageKind : std::uint8_t { credentials, cluster, tcp, tls, authentication, identity };
inline constexpr std::array<std::string_view, 6> kDsqlProbeStageKindNames{"credentials", "cluster",        "tcp",
                                                                          "tls",         "authentication", "identity"};
inline constexpr std::array<DsqlProbeStageKind, 6> kDsqlProbeStageOrder{
    DsqlProbeStageKind::credentials, DsqlProbeStageKind::cluster,        DsqlProbeStageKind::tcp,
    DsqlProbeStageKind::tls,         DsqlProbeStageKind::authentication, DsqlProbeStageKind::identity};

enum class DsqlProbeStageStatus : std::uint8_t { running, passed, warning, failed, skipped };
inline constexpr std::array<std::string_view, 5> kDsqlProbeStageStatusNames{"running", "passed", "warning", "failed",
                                                                            "skipped"};

struct DsqlProbeStage {
  DsqlProbeStageKind kind = DsqlProbeStageKind::credentials;
  DsqlProbeStageStatus status = DsqlProbeStageStatus::running;
  std::string summary{};
  std::optional<std::string> detail{};
  std::optional<std::string> guidance{};
  std::optional<std::uint64_t> duration_ms{};
  friend bool operator==(const DsqlProbeStage&, const DsqlProbeStage&) = default;
};

struct DsqlProbeResult {
  std::vector<DsqlProbeStage> stages{};
  bool passed = false;
  std::optional<std::string> current_user{};
  std::optional<std::string> dsql_major_version{};
  // "clusterEndpoint": the endpoint GetCluster answered, which the test
  // connected to; null when GetCluster did not answer.
  std::optional<std::string> cluster_endpoint{};
  friend bool operator==(const DsqlProbeResult&, const DsqlProbeResult&) = default;
};

void to_json(platform::json::Writer& w, const DsqlProbeRequest& v);
// Keys or the positional array of all six; "flowId" and "tabId" may be absent or null.
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlProbeRequest& out);
void to_json(platform::json::Writer& w, DsqlProbeStageKind v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlProbeStageKind& out);
void to_json(platform::json::Writer& w, DsqlProbeStageStatus v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlProbeStageStatus& out);
// Every key written, null where absent.
void to_json(platform::json::Writer& w, const DsqlProbeStage& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlProbeStage& out);
void to_json(platform::json::Writer& w, const DsqlProbeResult& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlProbeResult& out);

}  // namespace corvabel::protocol::dsql
