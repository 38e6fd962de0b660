/*
 * Copies of a handle share one block with the managed state, the event sink and the runtime. A
 * weak handle does not keep that block alive and turns back into a full handle only while a strong
 * one still exists.
 */
#include "corvabel_lib/host/app_handle.hpp"

#include <platform/async/runtime.hpp>

namespace corvabel_lib::host {

struct AppHandle::Shared {
  ManagedState state;
  std::shared_ptr<corvabel::app::EventSink> sink;
  // Not owned, so a given runtime must outlive the handles; null makes runtime() fall back to the
  // shared one.
  platform::async::Runtime* runtime = nullptr;
};

AppHandle::AppHandle(std::shared_ptr<corvabel::app::EventSink> sink, platform::async::Runtime* runtime)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->runtime = runtime;
}

ManagedState& AppHandle::state() const noexcept { return shared_->state; }

std::expected<void, std::string> AppHandle::emit(std::string_view name, std::string payload_json) const {
  if (!shared_->sink) return std::unexpected(std::string("no event sink"));
  return shared_->sink->emit(name, std::move(payload_json));
}

const std::shared_ptr<corvabel::app::EventSink>& AppHandle::sink() const noexcept { return shared_->sink; }

platform::async::Runtime& AppHandle::runtime() const {
  return shared_->runtime != nullptr ? *shared_->runtime : platform::async::shared_runtime();
}

std::optional<AppHandle> WeakAppHandle::lock() const {
  auto shared = shared_.lock();
  if (!shared) return std::nullopt;
  return AppHandle(std::move(shared));
}

}  // namespace corvabel_lib::host
