#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/sqlite/error.hpp"

namespace corvabel::local_store {

// What every repository error carries: the store's failure for the database
// case, or the name or key a lookup was about for the others.
class StoreErrorBase {
 public:
  // The store's failure (database case only).
  const std::optional<platform::sqlite::Error>& cause() const noexcept { return cause_; }
  // The owned copy of the name, path or key the error is about (other cases).
  const std::string& subject() const noexcept { return subject_; }

 protected:
  StoreErrorBase(std::optional<platform::sqlite::Error> cause, std::string subject)
      : cause_(std::move(cause)), subject_(std::move(subject)) {}

  // "Database error: {}" with the store's message.
  std::string database_message() const;

 private:
  std::optional<platform::sqlite::Error> cause_;
  std::string subject_;
};

}  // namespace corvabel::local_store
