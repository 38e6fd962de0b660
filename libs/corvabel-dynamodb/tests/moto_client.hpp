#pragma once

// A DynamoDB client on the moto_server that ctest starts for the
// *Integration* suites, and a way to run one client call to its end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <string>

#include "corvabel/dynamodb/table_description.hpp"

namespace corvabel::dynamodb::testing {

// The endpoint URL the fixture wrote; none outside ctest.
inline std::optional<std::string> moto_endpoint() {
  const char* dir = std::getenv("CORVABEL_MOTO_STATE_DIR");
  if (dir == nullptr) return std::nullopt;
  std::ifstream in(std::string(dir) + "/endpoint");
  std::string url;
  if (!(in >> url)) return std::nullopt;
  return url;
}

inline platform::aws::ClientConfig moto_config(const std::string& endpoint) {
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = endpoint;
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(local_dynamodb_credentials());
  return config;
}

template <class T>
T run(platform::async::Task<T> task) {
  static platform::async::Runtime runtime(platform::async::RuntimeOptions{.worker_threads = 2});
  auto result = runtime.block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

}  // namespace corvabel::dynamodb::testing
