/*
 * Picks the region, account and table name out of an ARN by position, and chooses which form of
 * the table identifier suits an endpoint.
 */
#include "corvabel/dynamodb/table_arn.hpp"

#include <corvabel/aws_auth/local_endpoint.hpp>

namespace corvabel::dynamodb {
namespace {

// The colon-separated field at `index` (from 0), or empty when the text has
// fewer fields.
std::string field(std::string_view text, std::size_t index) {
  // For "arn:aws:dynamodb:us-east-1:..." index 3 skips three colons and yields "us-east-1". After
  // a trailing colon start equals the text's size, which substr accepts and answers with an empty
  // field.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
  const std::size_t end = text.find(':', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::string get_region_from_arn(std::string_view arn) { return field(arn, 3); }

std::string get_account_from_arn(std::string_view arn) { return field(arn, 4); }

std::string get_table_name_from_arn(std::string_view arn) {
  const std::size_t slash = arn.rfind('/');
  // Text without a slash comes back whole, so a plain table name passes through unchanged.
  return std::string(slash == std::string_view::npos ? arn : arn.substr(slash + 1));
}

std::string table_for_endpoint(std::string_view table_arn, const std::optional<std::string>& endpoint_url) {
  if (aws_auth::is_local_endpoint(endpoint_url)) return get_table_name_from_arn(table_arn);
  return std::string(table_arn);
}

}  // namespace corvabel::dynamodb
