#include "corvabel/local_store/aws_profile_repository.hpp"

#include <fmt/format.h>
#include <platform/base/utf.hpp>

#include "platform/sqlite/transaction.hpp"
#include "query.hpp"

namespace corvabel::local_store {

namespace {

constexpr std::string_view kSelectByName = "SELECT id, name, endpoint_url FROM aws_profiles WHERE name = ? LIMIT 1";

models::AwsProfile decode(platform::sqlite::RowReader& row) {
  models::AwsProfile profile;
  profile.id = row.int32();
  profile.name = row.text();
  profile.endpoint_url = row.optional_text();
  return profile;
}

}  // namespace

std::string ProfileError::message() const {
  if (kind_ == Kind::not_found) return fmt::format("Profile not found: {}", platform::base::echo_text(subject()));
  return database_message();
}

std::expected<models::AwsProfile, ProfileError> AwsProfileRepository::get_by_name(std::string_view name) {
  auto statement = connection_.prepare(kSelectByName);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, name);
  auto row = detail::first(*statement, decode);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ProfileError::not_found(std::string(name)));
  return std::move(**row);
}

std::expected<std::vector<models::AwsProfile>, ProfileError> AwsProfileRepository::upsert_profiles(
    std::span<const models::NewAwsProfile> profiles) {
  // One transaction for the batch: a crash or a failure part-way never leaves
  // rows of two different refreshes, and the batch costs one sync, not one per
  // profile. Immediate, so it waits for another writer instead of failing on
  // upgrading its read lock.
  return platform::sqlite::with_transaction(
      connection_,
      [&]() -> std::expected<std::vector<models::AwsProfile>, ProfileError> { return write_profiles(profiles); },
      platform::sqlite::Transaction::Behavior::immediate);
}

std::expected<std::vector<models::AwsProfile>, ProfileError> AwsProfileRepository::write_profiles(
    std::span<const models::NewAwsProfile> profiles) {
  // The row mirrors the files (endpoint_url = files_endpoint_url) and follows
  // them; an endpoint the user set differs from what the files said and stays
  // until the files name a new one. Without an endpoint both are NULL.
  constexpr std::string_view kUpsert =
      "INSERT INTO aws_profiles (name, endpoint_url, files_endpoint_url) VALUES (?1, ?2, ?2) "
      "ON CONFLICT (name) DO UPDATE SET endpoint_url = CASE "
      "WHEN aws_profiles.endpoint_url IS aws_profiles.files_endpoint_url THEN excluded.endpoint_url "
      "WHEN excluded.endpoint_url IS NOT NULL AND excluded.endpoint_url IS NOT aws_profiles.files_endpoint_url "
      "THEN excluded.endpoint_url "
      "ELSE aws_profiles.endpoint_url END, "
      "files_endpoint_url = excluded.files_endpoint_url";
  for (const auto& profile : profiles) {
    auto statement = connection_.prepare(kUpsert);
    if (!statement) return std::unexpected(statement.error());
    statement->bind_text(1, profile.name);
    if (profile.endpoint_url) {
      statement->bind_text(2, *profile.endpoint_url);
    } else {
      statement->bind_null(2);
    }
    if (auto done = statement->execute(); !done) return std::unexpected(done.error());
  }

  std::string sql = "SELECT id, name, endpoint_url FROM aws_profiles WHERE ";
  if (profiles.empty()) {
    sql += "1=0";
  } else {
    sql += "name IN (";
    for (std::size_t i = 0; i < profiles.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  auto statement = connection_.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < profiles.size(); ++i) statement->bind_text(static_cast<int>(i) + 1, profiles[i].name);
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

std::expected<models::AwsProfile, ProfileError> AwsProfileRepository::update_profile_endpoint(
    std::string_view name, std::optional<std::string_view> endpoint_url) {
  if (auto existing = get_by_name(name); !existing) return std::unexpected(existing.error());
  auto statement =
      connection_.prepare("UPDATE aws_profiles SET endpoint_url = ? WHERE name = ? RETURNING id, name, endpoint_url");
  if (!statement) return std::unexpected(statement.error());
  if (endpoint_url) {
    statement->bind_text(1, *endpoint_url);
  } else {
    statement->bind_null(1);
  }
  statement->bind_text(2, name);
  auto row = detail::first(*statement, decode);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(platform::sqlite::Error::not_found());
  // Let the UPDATE finish so its change is complete before the statement goes.
  if (auto rest = statement->execute(); !rest) return std::unexpected(rest.error());
  return std::move(**row);
}

std::expected<std::vector<models::AwsProfile>, ProfileError> AwsProfileRepository::get_all() {
  auto statement = connection_.prepare("SELECT id, name, endpoint_url FROM aws_profiles ORDER BY name ASC");
  if (!statement) return std::unexpected(statement.error());
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

}  // namespace corvabel::local_store
