#pragma once

// What the table service's page and write operations share beyond the
// service's public face: the shape of a failure met before a request is
// built, and the log entry of a page.

#include <string>
#include <string_view>

#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/dynamodb/dynamo_error.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::service::dynamo_table_service::pages {

// A failure met before the request is built, shaped as the SDK's failure to
// build a request so that its message stays in the error chain.
[[nodiscard]] ErrorResponse construction_error(std::string_view operation, std::string message,
                                               const corvabel::aws_tracing::AwsErrorContext& context);

// The log entry of a page; its loss is reported on standard error and
// otherwise ignored, since the page or the request's error matters more to
// the user than the log.
void emit_page_log(const host::AppHandle& app, OperationLogInput input);

}  // namespace corvabel_lib::service::dynamo_table_service::pages
