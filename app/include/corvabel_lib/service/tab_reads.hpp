#pragma once

// The reads a table tab has in flight, so closing the tab abandons them: a
// page read that would wait on a silent endpoint stops at once instead of
// holding its connection until the read time-out.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <platform/async/cancellation_token.hpp>
#include <platform/async/select.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::tab_reads {

class TabReads {
 public:
  // The token the reads of `tab_id` race; the same one until the tab's reads
  // are cancelled, then a new one for a tab opened again under that id.
  [[nodiscard]] platform::async::CancellationToken token(const std::string& tab_id);
  // Abandons every read of `tab_id` in flight; false when it had none.
  bool cancel(const std::string& tab_id);

 private:
  std::mutex mutex_;
  std::map<std::string, platform::async::CancellationToken, std::less<>> tokens_;
};

// The application's registry, made on first use.
[[nodiscard]] std::shared_ptr<TabReads> tab_reads(const host::AppHandle& app);

// `read`'s result, or nothing when the tab was closed first (the read's
// request is dropped with it).
template <class T>
platform::async::Task<std::optional<T>> unless_tab_closed(platform::async::CancellationToken token,
                                                         platform::async::Task<T> read) {
  auto racing = platform::async::select(token.cancelled(), std::move(read));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(raced)));
}

}  // namespace corvabel_lib::service::tab_reads
