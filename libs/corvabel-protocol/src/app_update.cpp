/*
 * Writes updater data as JSON: plain version metadata, and a download event tagged by an "event"
 * string with its figures, if it has them, nested under "data".
 */
#include "corvabel/protocol/app_update.hpp"

namespace corvabel::protocol::app_update {

void to_json(platform::json::Writer& w, const UpdateMetadata& v) {
  w.begin_object();
  w.member("version", v.version);
  w.member("currentVersion", v.current_version);
  w.end_object();
}

// Progress of 512 out of 2048 gives
// {"event":"progress","data":{"downloadedBytes":512,"totalBytes":2048}}.
void to_json(platform::json::Writer& w, const DownloadEvent& v) {
  w.begin_object();
  if (const auto* started = std::get_if<DownloadStartedPayload>(&v)) {
    w.member("event", "started");
    w.key("data");
    w.begin_object();
    w.member("contentLength", started->content_length);
    w.end_object();
  } else if (const auto* progress = std::get_if<DownloadProgressPayload>(&v)) {
    w.member("event", "progress");
    w.key("data");
    w.begin_object();
    w.member("downloadedBytes", progress->downloaded_bytes);
    w.member("totalBytes", progress->total_bytes);
    w.end_object();
  } else {
    // Finished has no "data" key, and a new variant alternative would land here until given its
    // own branch.
    w.member("event", "finished");
  }
  w.end_object();
}

}  // namespace corvabel::protocol::app_update
