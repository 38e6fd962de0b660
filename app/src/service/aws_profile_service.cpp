/*
 * Stores AWS profiles in the local database, reads a profile's endpoint back, and checks a profile
 * against the AWS configuration and STS. Both database functions go through with_store, which
 * locks the store, runs their body on its connection and passes a failed lock on as their own
 * error. The other two functions do not use the database.
 */
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/store/db_access.hpp"

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/aws_auth/local_endpoint.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <platform/aws/sts/sts_client.hpp>

#include <corvabel/local_store/aws_profile_repository.hpp>
#include <corvabel/local_store/db_state.hpp>

namespace corvabel_lib::service::aws_profile_service {

namespace {

namespace store = corvabel::local_store;

template <class Body>
auto with_store(const host::AppHandle& app, Body body)
    -> decltype(body(std::declval<platform::sqlite::Connection&>())) {
  // The guard lives until body has returned, so the lock covers the whole database step.
  auto guard = corvabel_lib::store::lock_store(app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return body(guard->connection());
}

}  // namespace

std::expected<void, std::string> add_profiles_to_db(const host::AppHandle& app,
                                                    const std::vector<ProfileEntry>& entries) {
  return with_store(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    std::vector<store::models::NewAwsProfile> rows;
    rows.reserve(entries.size());
    // The endpoint is handed over as a view into entries, which outlives the upsert; an entry
    // without one is written with no endpoint.
    for (const auto& e : entries)
      rows.push_back(store::models::NewAwsProfile{
          e.name, e.endpoint_url ? std::optional<std::string_view>(*e.endpoint_url) : std::nullopt});
    auto written = store::AwsProfileRepository(db).upsert_profiles(rows);
    if (!written) return std::unexpected("Failed to add profiles to database: " + written.error().message());
    return {};
  });
}

std::expected<std::optional<std::string>, std::string> profile_endpoint_snapshot(const host::AppHandle& app,
                                                                                 std::string_view profile) {
  return with_store(app,
                    [&](platform::sqlite::Connection& db) -> std::expected<std::optional<std::string>, std::string> {
                      auto row = store::AwsProfileRepository(db).get_by_name(profile);
                      if (!row) {
                        // A profile without a row counts as one with no endpoint, so an error here
                        // means that the lock or the lookup failed.
                        if (row.error().kind() == store::ProfileError::Kind::not_found) return std::nullopt;
                        return std::unexpected(row.error().message());
                      }
                      return corvabel::aws_auth::normalize_endpoint_url(row->endpoint_url);
                    });
}

// Returns the text of the first step that fails. The profile and credentials root that were found
// are dropped; only their presence matters.
std::expected<void, std::string> ensure_profile_configured(std::string_view profile) {
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) return std::unexpected(manager.error().text());
  if (auto found = manager->get_profile(profile); !found) return std::unexpected(found.error().text());
  if (auto root = manager->creds_root(profile); !root) return std::unexpected(root.error().text());
  return {};
}

// The profile is taken by value because the coroutine still needs it after a suspension, when a
// caller's string could be gone.
platform::async::Task<std::expected<CallerIdentity, platform::aws::CallFailure>> get_caller_identity_for_profile(
    std::string profile) {
  auto config = co_await corvabel::aws_auth::config_with_mfa_cache(profile, std::nullopt);
  const platform::aws::sts::StsClient sts(std::move(config));
  auto reply = co_await sts.get_caller_identity();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return CallerIdentity{std::move(reply->user_id), std::move(reply->account), std::move(reply->arn)};
}

}  // namespace corvabel_lib::service::aws_profile_service
