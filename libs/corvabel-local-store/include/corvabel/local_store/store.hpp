#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "corvabel/local_store/db_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace corvabel::local_store {

// The store file's name inside the application data directory.
inline constexpr const char* kStoreFileName = "corvabel.db";

// How long a statement waits for another connection's lock on the store file
// (the snapshot step and the DSQL network reader open their own) before it
// fails with "database is locked".
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

struct StoreOptions {
  std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
};

// The settings of every connection to the store file: read-write, create, URI
// names, the busy timeout, foreign-key enforcement (set at open, outside any
// transaction) and secure deletion (deleted rows are zeroed in the file).
platform::sqlite::OpenOptions store_open_options(const StoreOptions& options = {});

// Opens the store file at `path`, creating its folder chain (0700) and the file
// (0600) when missing, refusing a store file that is a symbolic link,
// tightening an existing file we own (and its folder, when it is ours and not
// a shared sticky folder) that group or others could read, and
// applying every pending migration. Prints "database file created" or "Database
// file already exists", then "Database URL: <path>", each on its own line.
std::expected<platform::sqlite::Connection, DbError> setup_db_at(const std::filesystem::path& path,
                                                                 const StoreOptions& options = {});

}  // namespace corvabel::local_store
