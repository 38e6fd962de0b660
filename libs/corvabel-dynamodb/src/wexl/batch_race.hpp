#pragma once

// The race of one batch or transaction request against the operation's end.

#include <expected>
#include <utility>
#include <variant>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/async/select.hpp>
#include <platform/async/task.hpp>

#include "corvabel/dynamodb/wexl/error.hpp"

namespace corvabel::dynamodb::wexl::batch::detail {

// The request is looked at first at every wake-up: an answer that is ready
// wins even when the end is ready too. When the end wins, the request is
// dropped unfinished (a write may then have been applied or not).
template <class Output>
platform::async::Task<std::expected<ddb::Outcome<Output>, Termination>> race(
    const core::wexl::control::OperationControl& control, platform::async::Task<ddb::Outcome<Output>> request) {
  auto racing = platform::async::select(std::move(request), control.cancelled());
  auto picked = co_await std::move(racing);
  if (picked.index() == 1) co_return std::unexpected(std::get<1>(std::move(picked)));
  co_return std::get<0>(std::move(picked));
}

}  // namespace corvabel::dynamodb::wexl::batch::detail
