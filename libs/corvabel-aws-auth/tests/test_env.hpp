/*
 * Gives tests an isolated AWS setup and lets plain test code wait for coroutine tasks. AwsHome
 * makes a temporary folder and changes the environment through its ScopedEnv member; at the end
 * the folder is deleted first, then the variables are restored. The environment belongs to the
 * whole process, so create an AwsHome before starting threads that read it.
 */
#pragma once

// A private home and AWS files for one test; the process environment is put
// back afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <platform/async/runtime.hpp>
#include <platform/base/hash.hpp>

namespace corvabel::aws_auth::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value: if HOME goes from /a to /b to /c, /a comes back.
    // A variable that was unset is saved as nullopt and unset again later.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh home folder with .aws/, named in HOME; AWS_* variables that would
// change the answers are cleared.
class AwsHome {
 public:
  AwsHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("aws-auth-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / ".aws");
    env.set("HOME", root_.string());
    for (const char* name : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_REGION", "AWS_DEFAULT_REGION",
                             "AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_STS"}) {
      env.set(name, std::nullopt);
    }
  }
  ~AwsHome() {
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // reader opens the file.
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }
  void config(const std::string& text) const { write(".aws/config", text); }
  void credentials(const std::string& text) const { write(".aws/credentials", text); }

  ScopedEnv env;

 private:
  std::filesystem::path root_;
};

inline platform::async::Runtime& runtime() {
  // This static comes first so that one hash has completed before the worker threads start.
  [[maybe_unused]] static const bool crypto_ready = !platform::base::sha256_hex("").empty();
  static platform::async::Runtime rt(platform::async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

template <class T>
T run(platform::async::Task<T> task) {
  auto result = runtime().block_on(std::move(task));
  // Without a result there is no T to return, so the whole test process stops.
  if (!result) std::abort();
  return std::move(*result);
}

inline std::optional<std::string> moto_endpoint() {
  const char* dir = std::getenv("CORVABEL_MOTO_STATE_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::string(dir) + "/endpoint");
  std::string url;
  // Reads the first word only; a missing or blank file counts as no endpoint.
  if (!(in >> url)) return std::nullopt;
  return url;
}

}  // namespace corvabel::aws_auth::testing
