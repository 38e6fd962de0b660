#pragma once

// The set-up corvabel-ipc runs against moto_server with: a home whose AWS
// files hold a "static" profile (us-west-2, long-term keys), a data folder,
// every AWS call sent to the moto endpoint; and a client of our own that
// reaches moto directly to seed or read tables.
//
//   env = corvabel_test::moto_home(dir.path(), endpoint);
//   auto client = corvabel_test::moto_dynamodb_client(endpoint, "us-west-2");
//   std::string table = corvabel_test::create_pk_table(endpoint, "us-west-2", "orders-");
//   EXPECT_TRUE(corvabel_test::put_items(endpoint, "us-west-2", table, std::move(items)));

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/random.hpp>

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

// Creates on moto, in `region`, an on-demand table named `prefix` and eight
// random characters, keyed by the string "pk": its name, empty when the
// table could not be made.
inline std::string create_pk_table(const std::string& endpoint, const std::string& region, const std::string& prefix) {
  platform::async::Runtime runtime{{.worker_threads = 1}};
  const auto client = moto_dynamodb_client(endpoint, region);
  platform::aws::dynamodb::CreateTableRequest create;
  create.table_name = prefix + platform::base::uuid_v4().substr(0, 8);
  create.attribute_definitions = {{"pk", "S"}};
  create.key_schema = {{"pk", "HASH"}};
  create.billing_mode = "PAY_PER_REQUEST";
  std::string name = create.table_name;
  auto created = runtime.block_on(client.create_table(std::move(create)));
  return created && *created ? name : std::string();
}

// Writes `items` on moto, in `region`, into `table`, 25 a request: false
// when a request failed or left items unprocessed.
inline bool put_items(const std::string& endpoint, const std::string& region, const std::string& table,
                      std::vector<platform::aws::dynamodb::AttributeMap> items) {
  namespace ddb = platform::aws::dynamodb;
  platform::async::Runtime runtime{{.worker_threads = 1}};
  const auto client = moto_dynamodb_client(endpoint, region);
  for (std::size_t first = 0; first < items.size(); first += 25) {
    ddb::BatchWriteItemRequest batch;
    auto& writes = batch.request_items[table];
    for (std::size_t i = first; i < std::min(items.size(), first + 25); ++i) {
      writes.push_back(ddb::WriteRequest{ddb::PutRequest{std::move(items[i])}, std::nullopt});
    }
    auto written = runtime.block_on(client.batch_write_item(std::move(batch)));
    if (!written || !*written || ((*written)->unprocessed_items && !(*written)->unprocessed_items->empty())) {
      return false;
    }
  }
  return true;
}

}  // namespace corvabel_test
