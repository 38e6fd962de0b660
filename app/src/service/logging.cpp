#include "corvabel_lib/service/logging.hpp"

#include <utility>

namespace corvabel_lib::service::logging {

corvabel::protocol::logs::BackendLogEntry backend_log_entry(OperationLog log) {
  using namespace std::chrono;
  corvabel::protocol::logs::SystemTime timestamp;
  const auto since_epoch = duration_cast<nanoseconds>(log.time.time_since_epoch());
  if (since_epoch.count() >= 0) {
    const auto secs = duration_cast<seconds>(since_epoch);
    timestamp.secs_since_epoch = static_cast<std::uint64_t>(secs.count());
    timestamp.nanos_since_epoch = static_cast<std::uint32_t>((since_epoch - secs).count());
  }
  return corvabel::protocol::logs::BackendLogEntry{
      timestamp,           log.level,         std::move(log.group), log.operation_type, std::move(log.request_id),
      log.duration_ms,     std::move(log.details),
  };
}

std::expected<void, std::string> emit_backend_log(corvabel::app::EventSink& sink,
                                                  const corvabel::protocol::logs::BackendLogEntry& entry) {
  return sink.emit("backend-log", corvabel::protocol::logs::to_json(entry));
}

}  // namespace corvabel_lib::service::logging
