/*
 * Recognises a missing or an existing file by requiring both the io code and the matching errno.
 */
#include "platform/base/error.hpp"

#include <cerrno>

namespace platform::base {

bool Error::not_found() const noexcept { return code == ErrorCode::io && os_error == ENOENT; }

bool Error::already_exists() const noexcept { return code == ErrorCode::io && os_error == EEXIST; }

}  // namespace platform::base
