#pragma once

// The self-update layer: asks an update server whether a newer version of
// the program exists, downloads it, verifies its minisign signature against
// the configured public key, and only then replaces the program file.
//
// The check is a GET of the endpoint with "{{target}}", "{{arch}}" and
// "{{current_version}}" filled in ("linux", "x86_64" or "aarch64", the running
// version). 204 means no update; 200 carries {"version", "url", "signature"}
// ("signature": the minisign signature file, base64). Only a version newer
// than the running one is an update. Every address must be HTTPS, except a
// loopback http address when the configuration allows it (test servers).
// All calls block: run them off the async runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::updater {

struct UpdaterConfig {
  std::string endpoint;         // the template above
  std::string public_key;       // minisign public key (see minisign.hpp)
  std::string current_version;  // a semantic version
  // The program file an installation replaces; empty: the running program.
  std::filesystem::path install_target;
  // Lets the endpoint and download be http://127.x, http://localhost or http://[::1].
  bool allow_loopback_http = false;
};

// An update the server offered, as the check returned it.
struct Update {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::string signature;
  UpdaterConfig config;
};

// "linux"; "x86_64" or "aarch64" (the processor this program was built for).
[[nodiscard]] std::string_view target_os() noexcept;
[[nodiscard]] std::string_view target_arch() noexcept;

// The endpoint with its placeholders filled in.
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` by the
// precedence of semantic versions (a leading "v" is allowed); none when
// either is not a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// True when `url` may be fetched under the configuration's rule.
[[nodiscard]] bool url_allowed(std::string_view url, bool allow_loopback_http);

class Updater {
 public:
  // Fails when the endpoint or the current version is unusable.
  [[nodiscard]] static std::expected<Updater, std::string> build(UpdaterConfig config);

  // The update the server offers, none when it offers none or nothing newer.
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// Called for each received chunk: its length and the content length the
// server announced (none without one).
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;
using OnDownloaded = std::function<void()>;

// Downloads the update, calls `on_downloaded`, verifies the signature over
// the downloaded bytes and replaces the program file (a temporary file in its
// folder, mode 0755, synced, renamed over it). Nothing touches the program
// file unless the signature verifies.
[[nodiscard]] std::expected<void, std::string> download_and_install(const Update& update, const OnChunk& on_chunk,
                                                                    const OnDownloaded& on_downloaded);

}  // namespace platform::updater
