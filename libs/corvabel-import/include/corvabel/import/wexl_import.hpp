#pragma once

// "dynamodb.import" of request documents: items from a file, an S3 object,
// the document itself or another table go into one destination table in two
// phases. First every item is checked against the destination's key schema
// and spooled (nothing is written when one is refused), then the spool is
// written in chunks. The result counts what happened:
//   {"failedCount","importedCount","skippedCount","totalItems","warnings"}
// and a failure of the write phase carries the counts in its details.
//
//   auto outcome = co_await execute_import(std::move(source), destination, operation, base_dir, control);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation.hpp>
#include <corvabel/dynamodb/wexl/error.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/aws/s3/s3_client.hpp>

#include "corvabel/import/wexl.hpp"

namespace corvabel::import::wexl {

namespace ddb = platform::aws::dynamodb;
using core::wexl::Operation;
using dynamodb::wexl::Failure;
using dynamodb::wexl::Outcome;

// The client of a "dynamodb-table" source, and whether its connection
// resolves to the same endpoint as the operation's own.
struct DynamoSourceClient {
  ddb::DynamoDbClient client;
  bool same_endpoint = false;
};

// What the executor prepared for the source's own connection: nothing (file
// and inline sources), an S3 client ("s3") or a DynamoDB client
// ("dynamodb-table").
using ImportSourceClient = std::variant<std::monostate, platform::aws::s3::S3Client, DynamoSourceClient>;

// The operation. Relative file paths resolve against `base_directory`.
[[nodiscard]] platform::async::Task<Outcome<Value>> execute_import(ImportSourceClient source_client,
                                                                   ddb::DynamoDbClient destination,
                                                                   Operation operation,
                                                                   std::filesystem::path base_directory,
                                                                   OperationControl control);

// A preparation of the items on the blocking pool, reading under the
// operation's control.
using PreflightJob = std::move_only_function<std::expected<PreparedImport, std::string>()>;

// Runs `job` on the blocking pool and waits for it under `control`: the
// prepared import, WEXL_IMPORT_PREFLIGHT with the job's text, or the
// termination when that comes first. A wait dropped before the job answered
// (its run abandoned, the application quitting, which waits for the
// blocking pool) cancels the operation, so the job stops at its next check.
[[nodiscard]] platform::async::Task<Outcome<PreparedImport>> await_preflight(OperationControl control,
                                                                             PreflightJob job);

// The field as a positive whole number (an integer, or a float or decimal
// that is whole); absent gives `fallback`. Zero, a negative or fractional
// number, any other kind, or above `maximum` when `bounded`:
// WEXL_TYPE_MISMATCH "Invalid import {field}.".
[[nodiscard]] Outcome<std::uint64_t> positive_option(const Operation& operation, std::string_view field,
                                                     std::uint64_t fallback, bool bounded, std::uint64_t maximum);

// The bucket and key of an S3 source: a string "objectArn" wins over
// "bucket" and "key". The message text when they are not usable.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> s3_location(const core::wexl::value::Map& source);

// Whether two DescribeTable descriptions are one table: equal non-empty
// TableIds always; otherwise only on the same endpoint, by TableArn when both
// have one, else by TableId.
[[nodiscard]] bool same_table(const ddb::TableDescription& destination, const ddb::TableDescription& source,
                              bool same_endpoint);

// The success value.
[[nodiscard]] Value summary_value(std::uint64_t imported, std::uint64_t skipped, std::uint64_t failed,
                                  std::uint64_t total, const std::vector<std::string>& warnings);

}  // namespace corvabel::import::wexl
