/*
 * Builds the database error text from the cause, or the subject without one.
 */
#include "corvabel/local_store/store_error.hpp"

#include <fmt/format.h>

namespace corvabel::local_store {

std::string StoreErrorBase::database_message() const {
  return fmt::format("Database error: {}", cause_ ? cause_->message() : subject_);
}

}  // namespace corvabel::local_store
