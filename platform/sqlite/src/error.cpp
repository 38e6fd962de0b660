/*
 * Builds Error values and sorts them by SQLite's primary result code.
 */
#include "platform/sqlite/error.hpp"

#include <sqlite3.h>

#include <utility>

namespace platform::sqlite {

Error::Error(int code, std::string message) : code_(code), message_(std::move(message)) {}

Error Error::not_found() { return Error(kNotFoundCode, "Record not found"); }

Error Error::decode(std::string message) { return Error(kDecodeCode, std::move(message)); }

// SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5, SQLITE_BUSY. This layer's negative codes skip
// the mask, which would turn -1 into 255.
int Error::primary_code() const noexcept { return code_ < 0 ? code_ : (code_ & 0xff); }

bool Error::is_busy() const noexcept { return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED; }

bool Error::is_constraint() const noexcept { return primary_code() == SQLITE_CONSTRAINT; }

}  // namespace platform::sqlite
