#pragma once

// The update check's answer and the messages that install_update streams
// over its channel while the update downloads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <platform/json/writer.hpp>

namespace corvabel::protocol::app_update {

// {"version", "currentVersion"}
struct UpdateMetadata {
  std::string version;
  std::string current_version;
};

// {"event":"started","data":{"contentLength": N or null}}
struct DownloadStartedPayload {
  std::optional<std::uint64_t> content_length;
};

// {"event":"progress","data":{"downloadedBytes": n, "totalBytes": N}}
struct DownloadProgressPayload {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// {"event":"finished"}
struct DownloadFinished {};

using DownloadEvent = std::variant<DownloadStartedPayload, DownloadProgressPayload, DownloadFinished>;

void to_json(platform::json::Writer& w, const UpdateMetadata& v);
void to_json(platform::json::Writer& w, const DownloadEvent& v);

}  // namespace corvabel::protocol::app_update
