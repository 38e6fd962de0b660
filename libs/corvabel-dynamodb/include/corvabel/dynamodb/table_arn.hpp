#pragma once

// The parts of a table ARN, "arn:aws:dynamodb:{region}:{account}:table/{name}".
// None checks the prefix, the service or the resource type, and none fails:
// a text without the part gives the empty text (or, for the name, itself).

#include <string>
#include <string_view>

namespace corvabel::dynamodb {

// The fourth colon-separated field (may be empty); empty with fewer fields.
[[nodiscard]] std::string get_region_from_arn(std::string_view arn);
// The fifth colon-separated field; empty with fewer fields.
[[nodiscard]] std::string get_account_from_arn(std::string_view arn);
// The text after the last "/", or the whole text when there is none.
[[nodiscard]] std::string get_table_name_from_arn(std::string_view arn);

}  // namespace corvabel::dynamodb
