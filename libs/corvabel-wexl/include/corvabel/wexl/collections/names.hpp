#pragma once

// Which names may become file names inside a collection. A name never
// reaches a path unchecked: these rules refuse every path character and,
// through the final-full-stop rule, "." and "..".

#include <string_view>

#include "corvabel/wexl/collections/storage_error.hpp"

namespace corvabel::wexl::collections {

// A name usable as a local file name on every platform the collections
// travel to: not empty; no leading or trailing Unicode white space; no final
// "."; no character below U+0020 or from U+007F to U+009F; none of
// " * / : < > ? \ |. Collection and environment names follow these rules.
// Text that is not UTF-8 is refused.
[[nodiscard]] bool is_valid_local_filename(std::string_view name) noexcept;

// A request name: a valid local file name that is not "collection" in any
// ASCII letter case. WEXL_SCHEMA "Request name is empty, reserved, or
// contains invalid filename characters" with an empty path, which every
// caller replaces with its own.
[[nodiscard]] StorageResult<void> validate_request_name(std::string_view name);

}  // namespace corvabel::wexl::collections
