#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/aws/client_config.hpp"
#include "platform/base/hash.hpp"

namespace platform::aws::testing {

// The moto_server the CTest fixture started, or none when the test runs
// outside CTest.
inline std::optional<std::string> moto_endpoint() {
  const char* dir = std::getenv("CORVABEL_MOTO_STATE_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::string(dir) + "/endpoint");
  std::string url;
  if (!(in >> url)) return std::nullopt;
  return url;
}

inline async::Runtime& runtime() {
  // OpenSSL first: its exit handler then runs after the runtime's threads
  // are gone, so their per-thread OpenSSL state is freed, not leaked.
  [[maybe_unused]] static const bool crypto_ready = !base::sha256_hex("").empty();
  static async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

// Runs a task to its end on the test runtime.
template <class T>
T run(async::Task<T> task) {
  auto result = runtime().block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

// A configuration for a local peer: fixed credentials, no environment.
inline ClientConfig local_config(const std::string& endpoint, const std::string& region = "us-east-1") {
  ClientConfig config;
  config.region = region;
  config.endpoint_url = endpoint;
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<StaticCredentialsProvider>(Credentials("testing", "testing"));
  return config;
}

}  // namespace platform::aws::testing
