#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvabel/local_store/models.hpp"
#include "corvabel/local_store/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

class EnvironmentVariableError : public StoreErrorBase {
 public:
  // Its only case: "Database error: {}".
  EnvironmentVariableError(platform::sqlite::Error cause) : StoreErrorBase(std::move(cause), {}) {}
  std::string message() const { return database_message(); }
};

// The variables of the global environments (`environment_variables`). Values of
// variables marked secret are stored as text like the others, in a file only its
// owner may read.
class EnvironmentVariableRepository {
 public:
  explicit EnvironmentVariableRepository(platform::sqlite::Connection& connection) : connection_(connection) {}

  // The environment's variables, ordered by name in byte order.
  std::expected<std::vector<models::EnvironmentVariable>, EnvironmentVariableError> get_all_variables(
      std::int32_t environment_id);

  // Replaces all variables of the environment in one transaction and returns the
  // new list, ordered by name. On any failure the previous variables stay. The
  // environment must exist: the store enforces the reference.
  std::expected<std::vector<models::EnvironmentVariable>, EnvironmentVariableError> bulk_update_variables(
      std::int32_t environment_id, std::span<const models::NewEnvironmentVariable> variables);

 private:
  platform::sqlite::Connection& connection_;
};

}  // namespace corvabel::local_store
