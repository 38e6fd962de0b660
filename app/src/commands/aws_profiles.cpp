/*
 * Turns calls about AWS profiles into replies: listing them, telling how one signs in, changing
 * its stored endpoint and asking STS who it is. A handler returns a failure reply at the first
 * step that fails, so later steps can use earlier results without checking them again. Both
 * identity handlers go through one shared coroutine, which opens a call ledger record before the
 * STS request and closes it as finished or failed afterwards. Changing an endpoint keeps a fixed
 * order: the database row, then the cached DynamoDB clients, then the app state refresh.
 */
#include "corvabel_lib/commands/aws_profiles.hpp"

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/host/state_refresh.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"

#include <corvabel/local_store/aws_profile_repository.hpp>
#include <corvabel/local_store/db_state.hpp>

namespace corvabel_lib::commands::aws_profiles {
namespace {

namespace auth = corvabel::aws_auth;
namespace ledger = service::aws_call_ledger;
namespace profiles = service::aws_profile_service;
using ipc::CommandReply;
using platform::async::Task;

// Replaces the SDK's text in recorded_identity_call when a request could not be constructed for a
// profile with a local endpoint.
constexpr std::string_view kLocalProfileIdentity =
    "failed to construct request: this profile's endpoint is local, and a local profile has no AWS credentials "
    "to sign the STS identity request with";

// An empty optional becomes JSON null, so the ledger summary is given the key with a null value
// instead of losing it.
platform::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? platform::json::Value(*text) : platform::json::Value(nullptr);
}

// One GetCallerIdentity for the profile, recorded in the call ledger. The
// command's error is the short text of the failure's case; the record holds
// the whole AwsError.
Task<std::expected<profiles::CallerIdentity, std::string>> recorded_identity_call(const host::AppHandle& app,
                                                                                  std::string profile,
                                                                                  std::optional<std::string> flow_id,
                                                                                  std::optional<std::string> tab_id,
                                                                                  bool summary_is_identity) {
  // Runs before the ledger record is opened: a profile refused here returns its error with no
  // record started and no STS request made.
  if (auto configured = profiles::ensure_profile_configured(profile); !configured) {
    co_return std::unexpected(std::move(configured.error()));
  }
  // flow_id and tab_id are moved away here and must not be read further down. profile is passed
  // unmoved because the error context, the STS request and the endpoint lookup still need it.
  auto context = ledger::AwsCallContext("GetCallerIdentity", ledger::AwsService::sts)
                     .with_profile(profile)
                     .with_flow_id_or_generated(std::move(flow_id))
                     .with_tab_id(std::move(tab_id));
  // Read only on the failure path, where map_aws_sdk_error joins it with the SDK error to make the
  // record's error.
  corvabel::aws_tracing::AwsErrorContext error_context;
  error_context.operation = "GetCallerIdentity";
  error_context.service = ledger::AwsService::sts;
  error_context.profile = profile;

  // A ledger that cannot start a record does not stop the identity check: the start error is
  // dropped and the guard is given nullopt.
  auto run = ledger::start_aws_call(app, std::move(context));
  // Has to exist before the co_await. If the coroutine is destroyed while it waits there, its
  // locals go with it, and the guard is then the one still holding the open record.
  ledger::CancelUnfinishedCall guard(app, run ? std::optional(std::move(*run)) : std::nullopt);
  auto reply = co_await profiles::get_caller_identity_for_profile(profile);
  // Taking the record out of the guard makes this block responsible for closing it, through
  // exactly one of the two branches.
  if (auto started = guard.take()) {
    if (reply) {
      platform::json::Object summary;
      // get_identity_for_profile passes true, so its record names the account and ARN.
      // check_profile_credentials passes false, and its record says no more than that the
      // credentials were valid.
      if (summary_is_identity) {
        summary.add("account", optional_text(reply->account));
        summary.add("arn", optional_text(reply->arn));
      } else {
        summary.add("valid", true);
      }
      (void)ledger::finish_aws_call(app, std::move(*started), platform::json::Value(std::move(summary)));
    } else {
      (void)ledger::fail_aws_call(app, std::move(*started),
                                  corvabel::aws_tracing::map_aws_sdk_error(error_context, reply.error()));
    }
  }
  if (!reply) {
    // A profile whose endpoint is local signs nothing (it needs no sign-in),
    // so there is nothing STS could tell about it; the bare case text would
    // not say why.
    if (reply.error().failure_case() == platform::aws::FailureCase::construction) {
      // The text is swapped only if the endpoint can be read and is local. When the lookup itself
      // fails, its error is dropped and the SDK's text is returned below.
      if (auto endpoint = profiles::profile_endpoint_snapshot(app, profile);
          endpoint && auth::is_local_endpoint(*endpoint)) {
        co_return std::unexpected(std::string(kLocalProfileIdentity));
      }
    }
    co_return std::unexpected(reply.error().display_text());
  }
  co_return std::move(*reply);
}

}  // namespace

Task<CommandReply> list_aws_profiles(ipc::CommandCall call) {
  (void)call;
  auto manager = auth::AwsProfileManager::create();
  if (!manager) co_return CommandReply::failure(manager.error().text());
  auto all = manager->load_profiles();
  if (!all) co_return CommandReply::failure(all.error().text());
  co_return CommandReply::success(*all);
}

// The stored endpoint is looked at before the credentials, because a local endpoint settles the
// answer by itself. For other profiles the kind is derived from the root that creds_root finds.
Task<CommandReply> detect_auth_kind(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto endpoint = profiles::profile_endpoint_snapshot(call.app(), *name);
  if (!endpoint) co_return CommandReply::failure(endpoint.error());
  // Returns before a manager is created, so errors from the manager or from creds_root cannot
  // reach a local profile.
  if (auth::is_local_endpoint(*endpoint)) co_return CommandReply::success(auth::AuthKind::local);
  auto manager = auth::AwsProfileManager::create();
  if (!manager) co_return CommandReply::failure(manager.error().text());
  auto root = manager->creds_root(*name);
  if (!root) co_return CommandReply::failure(root.error().text());
  co_return CommandReply::success(auth::auth_kind_of_root(*root));
}

// Replies with whatever root creds_root finds, without testing its kind here. The manager's errors
// carry a prefix that detect_auth_kind does not add to the same two calls.
Task<CommandReply> get_sso_config(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto manager = auth::AwsProfileManager::create();
  if (!manager) co_return CommandReply::failure("Configuration error: " + manager.error().text());
  auto root = manager->creds_root(*name);
  if (!root) co_return CommandReply::failure("Configuration error: " + root.error().text());
  co_return CommandReply::success(*root);
}

Task<CommandReply> update_profile_endpoint(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  // Two layers: the outer result fails when the argument cannot be read, the inner optional is
  // empty when no value was given. An empty one reaches the repository as nullopt.
  auto endpoint = call.optional<std::string>("endpointUrl");
  if (!endpoint) co_return CommandReply::failure(endpoint.error());
  namespace store = corvabel::local_store;
  {
    // The enclosing block releases the database lock before the refresh. Without it, guard would
    // live in the coroutine across the co_await below and keep the database locked for the whole
    // wait.
    auto state = call.app().try_state<store::DbState>();
    if (!state) co_return CommandReply::failure(store::kDatabaseStateMissing);
    auto guard = state->lock();
    if (!guard) co_return CommandReply::failure(store::kDatabaseStateLockFailed);
    // Stored exactly as sent: readers treat a blank endpoint as none.
    auto updated = store::AwsProfileRepository(guard->connection())
                       .update_profile_endpoint(
                           *name, endpoint->has_value() ? std::optional<std::string_view>(**endpoint) : std::nullopt);
    if (!updated) co_return CommandReply::failure("Failed to update profile: " + updated.error().message());
  }
  // Clients built for the old endpoint go, so the profile's next call is built
  // with the new one.
  if (auto cache = call.app().try_state<service::dynamo_table_service::DynamoClientCache>()) {
    // Must follow the write: a client built between an earlier clear and the write would be cached
    // with the old endpoint.
    cache->clear_profile(*name);
  }
  // The new endpoint is already stored at this point, so a failure reply from the refresh does not
  // mean that the update was undone.
  auto refresh = host::refresh_app_state(call.app());
  auto refreshed = co_await std::move(refresh);
  if (!refreshed) co_return CommandReply::failure(refreshed.error());
  co_return CommandReply::unit();
}

Task<CommandReply> get_identity_for_profile(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) co_return CommandReply::failure(flow_id.error());
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) co_return CommandReply::failure(tab_id.error());
  auto identity = co_await recorded_identity_call(call.app(), *name, *flow_id, *tab_id, true);
  if (!identity) co_return CommandReply::failure(identity.error());
  co_return CommandReply::success(*identity);
}

// Makes the same STS request as get_identity_for_profile but drops the identity and replies with
// unit. It reads no tab id, so the record gets nullopt for it.
Task<CommandReply> check_profile_credentials(ipc::CommandCall call) {
  auto name = call.required<std::string>("profileName");
  if (!name) co_return CommandReply::failure(name.error());
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) co_return CommandReply::failure(flow_id.error());
  auto checked = co_await recorded_identity_call(call.app(), *name, *flow_id, std::nullopt, false);
  if (!checked) co_return CommandReply::failure(checked.error());
  co_return CommandReply::unit();
}

}  // namespace corvabel_lib::commands::aws_profiles
