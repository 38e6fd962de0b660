/*
 * Checks for an application update and installs it in two separate calls that share one slot in
 * the application's managed state. fetch_update stores what the check found and install_update
 * takes it out again, so each install needs a fetch before it. The updater's check and
 * installation run through run_blocking, and the slot's mutex is held only while the slot is read
 * or written, not across an await.
 */
#include "corvabel_lib/service/app_update_service.hpp"

#include <cstdlib>

#include <corvabel/app/test_endpoints.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/base/log.hpp>

#include "update_build_settings.hpp"

namespace corvabel_lib::service::app_update_service {
namespace update_detail {

namespace protocol = corvabel::protocol::app_update;
constexpr std::string_view kTarget = "corvabel_lib::service::app_update_service";

// Registers on demand, so the slot exists whichever call comes first. Fetch and install meet in
// the same slot only as long as manage keeps an instance that is already there.
std::shared_ptr<PendingUpdate> pending(const host::AppHandle& app) {
  register_pending_update(app);
  return app.try_state<PendingUpdate>();
}

// Settings registered in the application state win over the build's own values.
UpdateSettings settings(const host::AppHandle& app) {
  if (auto registered = app.try_state<UpdateSettings>()) return *registered;
  return UpdateSettings::from_build();
}

// Counts the received bytes and turns chunks into channel messages.
class ProgressReporter {
 public:
  explicit ProgressReporter(OnDownloadEvent on_event) : on_event_(std::move(on_event)) {}

  // The started event depends on the total still being zero, so it goes out before the first bytes
  // are counted. Chunks of 400 and 600 with a content length of 1000 give started(1000),
  // progress(400, 1000) and progress(1000, 1000). Without a content length no progress is sent.
  void chunk(std::size_t length, std::optional<std::uint64_t> content_length) {
    if (downloaded_ == 0) on_event_(protocol::DownloadStartedPayload{content_length});
    downloaded_ += length;
    if (content_length) on_event_(protocol::DownloadProgressPayload{downloaded_, *content_length});
  }
  void finished() { on_event_(protocol::DownloadFinished{}); }

 private:
  OnDownloadEvent on_event_;
  std::uint64_t downloaded_ = 0;
};

}  // namespace update_detail

UpdateSettings UpdateSettings::from_build() {
  return UpdateSettings{CORVABEL_UPDATE_ENDPOINT_SETTING, CORVABEL_UPDATE_PUBKEY_SETTING, {}, false};
}

// The base address is replaced whether or not a test endpoint is set, so the build's own address
// is not used in test mode. The key and the install target keep the build's values when their
// variables are unset.
UpdateSettings UpdateSettings::for_test_mode() {
  UpdateSettings settings = from_build();
  settings.base_address = corvabel::app::test_endpoint("update").value_or("");
  if (const char* key = std::getenv("CORVABEL_TEST_UPDATE_PUBKEY")) settings.public_key = key;
  if (const char* target = std::getenv("CORVABEL_TEST_UPDATE_TARGET")) settings.install_target = target;
  settings.allow_loopback_http = true;
  return settings;
}

std::string update_endpoint(std::string_view base_address) {
  std::string endpoint(base_address);
  // Appended as plain text, not through a format call, so the double braces stay as written in the
  // endpoint handed to the updater.
  endpoint += "/{{target}}/{{arch}}/{{current_version}}?channel=";
  endpoint += kChannel;
  return endpoint;
}

void register_pending_update(const host::AppHandle& app) { app.manage(std::make_shared<PendingUpdate>()); }

platform::async::Task<std::expected<std::optional<corvabel::protocol::app_update::UpdateMetadata>, Error>> fetch_update(
    host::AppHandle app) {
  const UpdateSettings settings = update_detail::settings(app);
  if (settings.base_address.empty()) co_return std::unexpected(Error::updater(std::string(kNotConfigured)));
  platform::updater::UpdaterConfig config;
  config.endpoint = update_endpoint(settings.base_address);
  config.public_key = settings.public_key;
  config.current_version = std::string(kAppVersion);
  config.install_target = settings.install_target;
  config.allow_loopback_http = settings.allow_loopback_http;
  auto updater = platform::updater::Updater::build(std::move(config));
  if (!updater) co_return std::unexpected(Error::updater(std::move(updater.error())));

  auto checking = platform::async::run_blocking([checker = std::move(*updater)] { return checker.check(); });
  auto checked = co_await std::move(checking);
  if (!checked) {
    platform::base::log::warn(update_detail::kTarget, "Update check failed: {}", checked.error());
    co_return std::unexpected(Error::updater(std::move(checked.error())));
  }
  // Copied out before the update moves into the slot, because checked must not be read after that
  // move.
  std::optional<corvabel::protocol::app_update::UpdateMetadata> metadata;
  if (*checked)
    metadata = corvabel::protocol::app_update::UpdateMetadata{(*checked)->version, (*checked)->current_version};
  auto slot = update_detail::pending(app);
  {
    std::lock_guard lock(slot->mutex);
    // A check that finds no update stores that too and so clears an older pending one. A failed
    // check has already returned and leaves the slot as it was.
    slot->update = std::move(*checked);
  }
  co_return metadata;
}

platform::async::Task<std::expected<void, Error>> install_update(host::AppHandle app, OnDownloadEvent on_event) {
  std::optional<platform::updater::Update> update;
  {
    auto slot = update_detail::pending(app);
    std::lock_guard lock(slot->mutex);
    // Takes the update and empties the slot in one step under the lock, so of two overlapping
    // installs only one gets it and the other reports no pending update. A failed installation
    // does not put it back; trying again needs a new fetch.
    update.swap(slot->update);
  }
  if (!update) co_return std::unexpected(Error::no_pending_update());
  platform::base::log::info(update_detail::kTarget, "Installing update {}", update->version);

  // The closure is not mutable, so its captures are const; holding the reporter through a pointer
  // still lets chunk change its total.
  auto installing = platform::async::run_blocking(
      [update = std::move(*update), reporter = std::make_shared<update_detail::ProgressReporter>(std::move(on_event))] {
        return platform::updater::download_and_install(
            update,
            [&reporter](std::size_t length, std::optional<std::uint64_t> content_length) {
              reporter->chunk(length, content_length);
            },
            [&reporter] { reporter->finished(); });
      });
  auto installed = co_await std::move(installing);
  if (!installed) {
    platform::base::log::error(update_detail::kTarget, "Update installation failed: {}", installed.error());
    co_return std::unexpected(Error::updater(std::move(installed.error())));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace corvabel_lib::service::app_update_service
