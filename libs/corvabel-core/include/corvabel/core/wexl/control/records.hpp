#pragma once

// The plain records that travel with a request run: why a run or an
// operation stopped early, what one operation produced, which non-default
// endpoints it talks to, and the latest progress of the run with its JSON.
// All of them are values: copied or moved, never shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::control {

using platform::async::Duration;
using platform::async::TimePoint;

enum class TerminationReason : std::uint8_t { deadline_expired, cancelled };

// Why a run or one operation ended early.
struct Termination {
  // For an expired deadline the deadline itself; for a cancel the instant
  // it was recorded.
  TimePoint at{};
  TerminationReason reason = TerminationReason::cancelled;
  // True when the operation's own cancel or deadline caused it, false when
  // it came from the whole request.
  bool from_operation = false;

  // "The deadline expired." or "Execution was cancelled.".
  [[nodiscard]] std::string_view text() const noexcept;
  // "WEXL_TIMEOUT" or "WEXL_CANCELLED".
  [[nodiscard]] std::string_view code() const noexcept;

  friend bool operator==(const Termination&, const Termination&) = default;
};

// The failure of one operation, over the executor's error type.
template <class E>
struct ExecutionFailure {
  E error;
  std::vector<std::string> warnings{};
  // When the failure was made; the run compares it with the operation's
  // termination to decide which of the two to report.
  TimePoint failed_at{};
  // What the operation had produced before it failed.
  std::optional<value::Value> result{};

  // A failure made at `at`, without warnings or result.
  [[nodiscard]] static ExecutionFailure at_instant(E error, TimePoint at) {
    return ExecutionFailure{std::move(error), {}, at, std::nullopt};
  }
  // A failure made now, on the steady clock (the clock of the runtime in
  // the application).
  [[nodiscard]] static ExecutionFailure now(E error) { return at_instant(std::move(error), steady_now()); }

  // The same failure with `partial` as its result; an earlier one is dropped.
  [[nodiscard]] ExecutionFailure with_result(value::Value partial) && {
    result = std::move(partial);
    return std::move(*this);
  }

 private:
  static TimePoint steady_now() noexcept { return std::chrono::steady_clock::now(); }
};

// What a successful operation produced.
struct ExecutionSuccess {
  std::vector<std::string> warnings{};
  // A JSON document returned beside the typed result.
  std::optional<platform::json::Value> json{};
  value::Value result{};
};

// What preparing one operation yields.
struct OperationPreparation {
  // The endpoint URL the operation will use; none for the service default.
  std::optional<std::string> endpoint{};
  // Filled for puts only: false when the put's condition proves it cannot
  // replace an existing item.
  std::optional<bool> may_replace_item{};
};

enum class EndpointSource : std::uint8_t { document_override, saved_profile };

// One non-default endpoint an operation talks to.
struct EndpointUse {
  std::string operation_name{};
  std::string operation_kind{};
  std::string role{};
  std::string service{};
  std::optional<std::string> profile{};
  std::optional<std::string> region{};
  std::optional<std::string> endpoint{};
  EndpointSource source = EndpointSource::document_override;

  // All eight fields; an absent optional equals only an absent one.
  friend bool operator==(const EndpointUse&, const EndpointUse&) = default;
};

struct ItemProgress {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;

  friend bool operator==(const ItemProgress&, const ItemProgress&) = default;
};

enum class RunPhase : std::uint8_t { prepared, validating, running, finished };

// The latest progress of a run, as the front end receives it.
struct RunProgress {
  RunPhase phase = RunPhase::prepared;
  std::optional<std::string> current_operation{};
  std::optional<std::string> current_kind{};
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::optional<std::string> request_started_at{};
  std::optional<std::string> operation_started_at{};
  std::optional<std::string> current_endpoint{};
  std::vector<EndpointUse> current_endpoint_uses{};
  std::optional<ItemProgress> current_items{};

  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

// ---- JSON ----------------------------------------------------------------------

// "documentOverride" / "savedProfile".
void to_json(platform::json::Writer& w, EndpointSource source);
// The text, or an object with exactly one key naming the variant.
platform::json::ReadResult from_json(const platform::json::Value& v, EndpointSource& out);

// "operationName", "operationKind", "role", "service", then "profile",
// "region", "endpoint" only when present (never null), then "source".
void to_json(platform::json::Writer& w, const EndpointUse& use);
// The same object as an in-memory value.
[[nodiscard]] platform::json::Value to_value(const EndpointUse& use);
// An object by key (unknown keys ignored, the three optional ones may be
// null) or an array of the eight values in field order.
platform::json::ReadResult from_json(const platform::json::Value& v, EndpointUse& out);

// "processed", "total".
void to_json(platform::json::Writer& w, const ItemProgress& items);

// "prepared", "validating", "running", "finished".
void to_json(platform::json::Writer& w, RunPhase phase);

// Keys in fixed order; optional texts as null; "currentEndpointUses" left
// out when empty and "currentItems" when absent.
void to_json(platform::json::Writer& w, const RunProgress& progress);

}  // namespace corvabel::core::wexl::control
