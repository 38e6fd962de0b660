#include "corvabel_lib/host/credentials.hpp"

#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::host {
namespace {

// Empties the cached DynamoDB clients of the notice's profile, or all of them.
// The cache arrives with the table browser; until it is registered there is
// nothing to empty. The subscriber holds the application weakly: the hub
// lives in the application's own registry.
void clear_client_cache(const WeakAppHandle& weak, const credentials::ProfileCredentialsChanged& notice) {
  auto app = weak.lock();
  if (!app) return;
  auto cache = app->try_state<service::dynamo_table_service::DynamoClientCache>();
  if (!cache) return;
  if (notice.all_profiles) {
    cache->clear_all();
  } else {
    cache->clear_profile(notice.profile_name);
  }
}

}  // namespace

std::shared_ptr<credentials::CredentialsChangeHub> credentials_change_hub(const AppHandle& app) {
  if (auto hub = app.try_state<credentials::CredentialsChangeHub>()) return hub;
  auto hub = std::make_shared<credentials::CredentialsChangeHub>();
  WeakAppHandle weak(app);
  hub->subscribe([weak](const credentials::ProfileCredentialsChanged& notice) { clear_client_cache(weak, notice); });
  app.manage(hub);  // a hub registered meanwhile by another thread stays
  return app.try_state<credentials::CredentialsChangeHub>();
}

}  // namespace corvabel_lib::host
