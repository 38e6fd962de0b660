#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/local_store/models.hpp"
#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

class EnvironmentError : public StoreErrorBase {
 public:
  enum class Kind { not_found, already_exists, database };

  // "Database error: {}".
  EnvironmentError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}), kind_(Kind::database) {}
  // "Environment not found: {name}".
  static EnvironmentError not_found(std::string name) { return EnvironmentError(Kind::not_found, std::move(name)); }
  // "Environment already exists: {name}".
  static EnvironmentError already_exists(std::string name) {
    return EnvironmentError(Kind::already_exists, std::move(name));
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  EnvironmentError(Kind kind, std::string subject) : StoreErrorBase(std::nullopt, std::move(subject)), kind_(kind) {}
  Kind kind_;
};

// A variable of an environment that is being created (its id is not known yet).
struct EnvironmentVariableInput {
  std::string_view name;
  std::string_view value;
  bool enabled = true;
  bool is_secret = false;
  std::string_view created_at;
  std::string_view updated_at;
};

struct EnvironmentWithVariables {
  models::Environment environment;
  std::vector<models::EnvironmentVariable> variables;  // ordered by name
};

// The global environments (`environments`).
class EnvironmentRepository {
 public:
  explicit EnvironmentRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  std::expected<models::Environment, EnvironmentError> get_by_name(std::string_view name);

  // Creates an environment without variables; a taken name is refused.
  std::expected<models::Environment, EnvironmentError> add_environment(std::string_view name,
                                                                       std::string_view created_at,
                                                                       std::string_view updated_at);

  // Creates an environment together with its variables, in one transaction:
  // either both are stored or neither is.
  std::expected<EnvironmentWithVariables, EnvironmentError> add_environment_with_variables(
      std::string_view name, std::string_view created_at, std::string_view updated_at,
      std::span<const EnvironmentVariableInput> variables);

  // Deletes the environment and its variables (secret values included) in one
  // transaction; a name not stored is not found.
  std::expected<void, EnvironmentError> delete_by_name(std::string_view name);

  // Every environment, ordered by name in byte order.
  std::expected<std::vector<models::Environment>, EnvironmentError> get_all();

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
