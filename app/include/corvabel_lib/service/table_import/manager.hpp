#pragma once

// The table import manager: the destination's key schema, the source adapter
// of a request, and the preflight the import screen runs before anything is
// written.

#include <expected>
#include <string>
#include <string_view>

#include <corvabel/dynamodb/dynamo_error.hpp>
#include <corvabel/import/preflight.hpp>
#include <corvabel/import/sources.hpp>
#include <corvabel/protocol/imports.hpp>
#include <platform/async/task.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::table_import {

// The key schema of the destination table, from the table service's schema
// cache or DescribeTable; the failure as the user reads it.
[[nodiscard]] platform::async::Task<std::expected<corvabel::import::DestinationKeySchema, std::string>>
destination_keys(host::AppHandle app, std::string table_arn, std::string profile_name);

// The adapter that reads `source`. Editor and file sources need no AWS
// client; an S3 source needs a region that is not blank.
[[nodiscard]] platform::async::Task<std::expected<corvabel::import::ImportSourceAdapterPtr, std::string>>
build_source_adapter(host::AppHandle app, corvabel::protocol::imports::ImportSource source);

// One destination key: its name and the kind of its type text ("S", "N", "B").
[[nodiscard]] std::expected<corvabel::import::DestinationKeyAttribute, std::string> key_descriptor(
    std::string name, std::string_view key_type);

// The AWS error record's user message when the response carries one, else
// the response's own text.
[[nodiscard]] std::string error_response_user_message(const corvabel::dynamodb::ErrorResponse& response);

// The import jobs of the running application. This part answers the
// preflight, which needs no job state: it takes no lock, creates no job and
// sends no event.
class TableImportManager {
 public:
  // The destination's keys, the source's adapter, then its preflight; an
  // answer whatever its "canImport", or the first failure's text.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::imports::ImportPreflightResult, std::string>>
  preflight(host::AppHandle app, corvabel::protocol::imports::ImportPreflightRequest request) const;
};

}  // namespace corvabel_lib::service::table_import
