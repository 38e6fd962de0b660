#include <gtest/gtest.h>

#include "corvabel_lib/service/logging.hpp"
#include "corvabel/protocol/logs.hpp"

namespace corvabel_lib::service::logging {
namespace {

namespace proto = corvabel::protocol::logs;

class FakeSink : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    name_ = name;
    payload_ = std::move(payload_json);
    if (fail_) return std::unexpected(std::string("window closed"));
    return {};
  }
  std::string name_;
  std::string payload_;
  bool fail_ = false;
};

TEST(BackendLog, SystemOperationWithoutErrorWritesNull) {
  OperationLog log;
  log.time = std::chrono::system_clock::time_point{std::chrono::seconds{1'714'571'110} + std::chrono::nanoseconds{5}};
  log.level = proto::LogLevel::warning;
  log.group = proto::SystemGroup{};
  log.operation_type = proto::OperationType::app_start;
  log.details = proto::SystemOperation{"start", std::nullopt};
  log.duration_ms = 12;
  log.request_id = "unknown";
  EXPECT_EQ(proto::to_json(backend_log_entry(std::move(log))),
            R"({"timestamp":{"secs_since_epoch":1714571110,"nanos_since_epoch":5},"level":"warning",)"
            R"("group":{"type":"system"},"operationType":"appStart","requestId":"unknown","durationMs":12,)"
            R"("details":{"type":"systemOperation","action":"start","error":null}})");
}

TEST(BackendLog, TimeBeforeTheEpochIsZero) {
  OperationLog log;
  log.time = std::chrono::system_clock::time_point{} - std::chrono::seconds{5};
  log.group = proto::ConfigGroup{};
  log.details = proto::ConfigOperation{"save", "settings", std::nullopt};
  const proto::BackendLogEntry entry = backend_log_entry(std::move(log));
  EXPECT_EQ(entry.timestamp.secs_since_epoch, 0u);
  EXPECT_EQ(entry.timestamp.nanos_since_epoch, 0u);
}

TEST(BackendLog, EmitSendsTheEntryItselfAndReturnsTheShellsError) {
  FakeSink sink;
  proto::BackendLogEntry entry;
  entry.group = proto::AuthGroup{"dev"};
  entry.details = proto::AuthOperation{"dev", "login", "ok", std::nullopt};
  ASSERT_TRUE(emit_backend_log(sink, entry));
  EXPECT_EQ(sink.name_, "backend-log");
  EXPECT_EQ(sink.payload_, proto::to_json(entry));
  sink.fail_ = true;
  EXPECT_EQ(emit_backend_log(sink, entry).error(), "window closed");
}

}  // namespace
}  // namespace corvabel_lib::service::logging
