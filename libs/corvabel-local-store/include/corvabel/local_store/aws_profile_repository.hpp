#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/models.hpp"
#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

class ProfileError : public StoreErrorBase {
 public:
  enum class Kind { not_found, database };

  // The database case: "Database error: {}".
  ProfileError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Profile not found: {name}".
  static ProfileError not_found(std::string name) { return ProfileError(Kind::not_found, std::move(name)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  ProfileError(Kind kind, std::string subject) : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// The stored AWS profiles (`aws_profiles`) with their endpoint overrides. Borrows
// the store connection for its calls; the caller holds the store's lock.
class AwsProfileRepository {
 public:
  explicit AwsProfileRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  std::expected<models::AwsProfile, ProfileError> get_by_name(std::string_view name);

  // Writes each profile of the AWS files in order, all in one transaction: a
  // new name is inserted; a stored one takes the given endpoint, or NULL when
  // the entry has none, except that an endpoint set with
  // `update_profile_endpoint` stays until the files name a new endpoint for
  // the profile. The first failure ends the call and nothing of the batch
  // stays written. Then returns the stored rows of the given names.
  std::expected<std::vector<models::AwsProfile>, ProfileError> upsert_profiles(
      std::span<const models::NewAwsProfile> profiles);

  // Sets (or, with none, clears) the endpoint of a stored profile: the
  // user's choice, which later refreshes from the AWS files keep.
  std::expected<models::AwsProfile, ProfileError> update_profile_endpoint(std::string_view name,
                                                                          std::optional<std::string_view> endpoint_url);

  // Every stored profile, ordered by name in byte order.
  std::expected<std::vector<models::AwsProfile>, ProfileError> get_all();

 private:
  std::expected<std::vector<models::AwsProfile>, ProfileError> write_profiles(
      std::span<const models::NewAwsProfile> profiles);

  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
