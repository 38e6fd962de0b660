#pragma once

// Where an asynchronous DSQL job (an index built by CREATE INDEX ASYNC)
// stands. Written only; the front end never sends it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/writer.hpp>

namespace corvabel::protocol::dsql {

enum class DsqlJobState : std::uint8_t { submitted, processing, completed, failed, unknown };
inline constexpr std::array<std::string_view, 5> kDsqlJobStateNames{"submitted", "processing", "completed", "failed",
                                                                    "unknown"};

struct DsqlJobStatus {
  std::string job_id{};
  DsqlJobState state = DsqlJobState::unknown;
  std::optional<std::string> object_name{};
  std::optional<std::string> details{};
  std::optional<bool> index_valid{};
  std::string updated_at{};  // RFC 3339, UTC, "+00:00"
  friend bool operator==(const DsqlJobStatus&, const DsqlJobStatus&) = default;
};

void to_json(platform::json::Writer& w, DsqlJobState v);
// Every key written in order, null for an absent one.
void to_json(platform::json::Writer& w, const DsqlJobStatus& v);

}  // namespace corvabel::protocol::dsql
