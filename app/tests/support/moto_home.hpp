#pragma once

// The set-up corvabel-ipc runs against moto_server with: a home whose AWS
// files hold a "static" profile (us-west-2, long-term keys), a data folder,
// every AWS call sent to the moto endpoint; and a client of our own that
// reaches moto directly to seed or read tables.
//
//   env = corvabel_test::moto_home(dir.path(), endpoint);
//   auto client = corvabel_test::moto_dynamodb_client(endpoint, "us-west-2");

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>

namespace corvabel_test {

// Writes <root>/home/.aws/{config,credentials}; `more_config` is appended to
// the config file after the "static" profile. Returns the environment for
// corvabel-ipc: HOME, the data folder (<root>/data), AWS_ENDPOINT_URL, PATH.
inline std::map<std::string, std::string> moto_home(const std::filesystem::path& root, const std::string& endpoint,
                                                    std::string_view more_config = {}) {
  std::filesystem::create_directories(root / "home/.aws");
  std::ofstream(root / "home/.aws/config") << "[profile static]\nregion = us-west-2\n" << more_config;
  std::ofstream(root / "home/.aws/credentials")
      << "[static]\naws_access_key_id = AKIDSTATICEXAMPLE\naws_secret_access_key = secret\n";
  return {{"HOME", (root / "home").string()},
          {"QOVA_APP_DATA_DIR", (root / "data").string()},
          {"AWS_ENDPOINT_URL", endpoint},
          {"PATH", "/usr/bin:/bin"}};
}

// A DynamoDB client of region `region` on the moto endpoint, with test keys
// and no endpoint taken from the environment.
inline platform::aws::dynamodb::DynamoDbClient moto_dynamodb_client(const std::string& endpoint,
                                                                    const std::string& region) {
  platform::aws::ClientConfig config;
  config.region = region;
  config.endpoint_url = endpoint;
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials("AKIDTEST", "secret", std::nullopt, std::nullopt, "test"));
  return platform::aws::dynamodb::DynamoDbClient(config);
}

}  // namespace corvabel_test
