#pragma once

// The application context: the read-only description the window is built
// from (product, version, identifier, the front end's assets and what its
// plug-in commands may reach). Built once at start on a thread of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <platform/webview/asset_catalog.hpp>
#include <platform/webview/path_scope.hpp>

#include "corvabel/app/shell_paths.hpp"

namespace corvabel_lib::shell {

inline constexpr std::string_view kProductName = "corvabel";
inline constexpr std::string_view kVersion = "2.2.0";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::span<const platform::webview::EmbeddedAsset> assets;
  // Result files the front end reads ("plugin:fs|read_file").
  platform::webview::PathScope readable_files;
  // Folders and files the front end opens with the desktop ("plugin:opener|open_path").
  platform::webview::PathScope openable_paths;
};

// The environment the context reads; from the process in the program.
struct ContextEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> aws_config_file;
  std::optional<std::string> aws_shared_credentials_file;
  std::optional<std::string> aws_login_cache_directory;
  std::optional<std::filesystem::path> downloads_dir;

  [[nodiscard]] static ContextEnvironment from_process();
};

// Builds the context. Fails when the assets have no page or the data, log
// or home folder cannot be named. The AWS folder and files are never inside
// either scope, wherever the data folder lies.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(
    const corvabel::app::ShellPaths& paths, const ContextEnvironment& environment,
    std::span<const platform::webview::EmbeddedAsset> assets);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails
// with "unable to create thread with 8MiB stack: {}" when the thread cannot
// be made, and with "the generated application context panicked during its
// creation: {}" when the build throws or fails.
[[nodiscard]] std::expected<AppContext, std::string> build_on_context_thread(
    std::function<std::expected<AppContext, std::string>()> build);

}  // namespace corvabel_lib::shell
