#pragma once

// The user's secret store of this application: the values of secret
// environment variables (global ones and those of collections) are kept in
// it, never in a file the user may share. Opened at set-up: the desktop's
// keyring when a Secret Service answers, else the private file
// "secrets.json" in the application's data folder.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <platform/secrets/secret_store.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::host {

inline constexpr std::string_view kSecretFileName = "secrets.json";

// Where the secrets of this run are kept: opened at its first use, which
// asks the keyring nothing. Its calls may wait on the keyring (each for a
// bounded time): never make them on the window's thread nor on the thread
// that answers the synchronous commands.
class SecretStoreState {
 public:
  // The user's store, the fallback file being `private_file`.
  explicit SecretStoreState(std::filesystem::path private_file) : private_file_(std::move(private_file)) {}
  // A given store (tests).
  explicit SecretStoreState(std::shared_ptr<platform::secrets::SecretStore> store);

  [[nodiscard]] std::shared_ptr<platform::secrets::SecretStore> store();
  // Ends the store's calls in flight at once and lets no store open any
  // more (the application is quitting).
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] const std::filesystem::path& private_file() const { return private_file_; }

 private:
  std::filesystem::path private_file_;
  std::once_flag opened_;
  std::shared_ptr<platform::secrets::SecretStore> store_;  // set once, under opened_
  std::atomic<bool> closed_{false};
};

// Registers the user's store for `data_dir` (kept when one is registered
// already, as tests do). Opens nothing yet.
void register_secret_store(const AppHandle& app, const std::filesystem::path& data_dir);

// The registered store; when none is, one whose every call fails, so a value
// is never kept anywhere unplanned.
[[nodiscard]] std::shared_ptr<platform::secrets::SecretStore> secret_store(const AppHandle& app);

// Closes the registered store, if any: quitting never waits on the keyring.
void close_secret_store(const AppHandle& app);

// The short text the environments dialog shows about where secret values
// are kept now (it asks the keyring: bounded, but not on the IPC thread).
[[nodiscard]] std::string secret_storage_note(const AppHandle& app);

}  // namespace corvabel_lib::host
