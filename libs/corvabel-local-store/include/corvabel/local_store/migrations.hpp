#pragma once

#include <span>

#include "platform/sqlite/migration_runner.hpp"

namespace corvabel::local_store {

// The store's schema changes, in the order they are applied; compiled in.
std::span<const platform::sqlite::Migration> store_migrations();

}  // namespace corvabel::local_store
