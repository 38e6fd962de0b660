/*
 * Keeps one shared Athena client per key behind a mutex, and runs a single operation on a given
 * client through the SDK adapter, which is told the operation's profile and region for its error
 * reports.
 */
#include "corvabel/athena/run_clients.hpp"

#include "corvabel/athena/sdk.hpp"

namespace corvabel::athena::run {

namespace async = platform::async;

std::shared_ptr<const platform::aws::athena::AthenaClient> AthenaRunClients::find(const AthenaClientKey& key) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(key);
  return found == clients_.end() ? nullptr : found->second;
}

std::shared_ptr<const platform::aws::athena::AthenaClient> AthenaRunClients::insert(
    const AthenaClientKey& key, const platform::aws::ClientConfig& config) {
  std::lock_guard lock(mutex_);
  // Lookup and creation happen under one lock, so callers racing on the same key share one client.
  // When the slot is already filled, config is ignored.
  auto& slot = clients_[key];
  if (!slot) slot = std::make_shared<const platform::aws::athena::AthenaClient>(config);
  return slot;
}

namespace {

std::optional<std::string> string_field(const execute::Operation& operation, std::string_view key) {
  if (auto text = operation.string(key)) return std::string(*text);
  return std::nullopt;
}

}  // namespace

async::Task<Result<Value>> execute_operation(std::shared_ptr<const platform::aws::athena::AthenaClient> client,
                                             const execute::Operation& operation, OperationControl control) {
  const sdk::SdkAthenaApi api =
      sdk::SdkAthenaApi(std::move(client)).with_context(string_field(operation, "profileName"),
                                                        string_field(operation, "region"));
  // api lives in this coroutine's frame, so awaiting here keeps it alive until the work ends;
  // operation is a reference the caller must keep alive as long.
  auto running = execute::execute_with_api(api, operation, std::move(control));
  co_return co_await std::move(running);
}

}  // namespace corvabel::athena::run
