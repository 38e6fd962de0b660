#pragma once

// The update check and installation driven by the front end: fetch_update
// asks the update server (through platform::updater) and keeps what it found
// in PendingUpdate; install_update takes it out, downloads it while reporting
// progress, verifies its signature and installs it. The PendingUpdate lock is
// held only to read or replace the slot, never across the network.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/protocol/app_update.hpp>
#include <platform/async/task.hpp>
#include <platform/updater/updater.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::app_update_service {

// The running version, reported as "currentVersion".
inline constexpr std::string_view kAppVersion = "2.2.0";
inline constexpr std::string_view kChannel = "stable";

// Where updates come from and what verifies them. The build's settings
// (CMake cache: CORVABEL_UPDATE_ENDPOINT, CORVABEL_UPDATE_PUBKEY) unless a
// test mode registered its own value first.
struct UpdateSettings {
  std::string base_address;              // empty: updates are not configured
  std::string public_key;                // minisign public key (a public value, not a secret)
  std::filesystem::path install_target;  // empty: the running program
  bool allow_loopback_http = false;

  [[nodiscard]] static UpdateSettings from_build();
  // The build's settings with the test endpoint table's "update" address in
  // place of the base address (none: not configured), and
  // CORVABEL_TEST_UPDATE_PUBKEY and CORVABEL_TEST_UPDATE_TARGET, when set, in
  // place of the key and the replaced file; loopback http allowed.
  [[nodiscard]] static UpdateSettings for_test_mode();
};

// The slot between the two commands.
struct PendingUpdate {
  std::mutex mutex;  // guards update; never held across a network call
  std::optional<platform::updater::Update> update;
};

class Error {
 public:
  enum class Kind { no_pending_update, updater };

  [[nodiscard]] static Error no_pending_update() {
    return Error(Kind::no_pending_update, "there is no pending update");
  }
  [[nodiscard]] static Error updater(std::string message) { return Error(Kind::updater, std::move(message)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "Updates are not configured for this build".
inline constexpr std::string_view kNotConfigured = "Updates are not configured for this build";

// base + "/{{target}}/{{arch}}/{{current_version}}?channel=stable".
[[nodiscard]] std::string update_endpoint(std::string_view base_address);

// Registers an empty PendingUpdate (start-up, in the builder's order).
void register_pending_update(const host::AppHandle& app);

// The offered update's metadata, none when there is no newer version.
platform::async::Task<std::expected<std::optional<corvabel::protocol::app_update::UpdateMetadata>, Error>> fetch_update(
    host::AppHandle app);

using OnDownloadEvent = std::function<void(const corvabel::protocol::app_update::DownloadEvent&)>;

// Installs the pending update, reporting "started", "progress" and
// "finished" through `on_event`. Does not restart the program.
platform::async::Task<std::expected<void, Error>> install_update(host::AppHandle app, OnDownloadEvent on_event);

}  // namespace corvabel_lib::service::app_update_service
