#pragma once

// The parts of a table ARN, "arn:aws:dynamodb:{region}:{account}:table/{name}".
// None checks the prefix, the service or the resource type, and none fails:
// a text without the part gives the empty text (or, for the name, itself).

#include <optional>
#include <string>
#include <string_view>

namespace corvabel::dynamodb {

// The fourth colon-separated field (may be empty); empty with fewer fields.
[[nodiscard]] std::string get_region_from_arn(std::string_view arn);
// The fifth colon-separated field; empty with fewer fields.
[[nodiscard]] std::string get_account_from_arn(std::string_view arn);
// The text after the last "/", or the whole text when there is none.
[[nodiscard]] std::string get_table_name_from_arn(std::string_view arn);

// The table as a request sent to `endpoint_url` names it: the ARN itself, or
// only the table's name when the endpoint is local (localhost, 127.0.0.1 or
// ::1). DynamoDB Local and moto_server keep their tables under an account of
// their own, so the ARN listed for a local table (account "000000000000") may
// name no table there, while its name always does.
[[nodiscard]] std::string table_for_endpoint(std::string_view table_arn,
                                             const std::optional<std::string>& endpoint_url);

}  // namespace corvabel::dynamodb
