#include "corvabel_lib/service/table_import/manager.hpp"

#include <memory>
#include <variant>

#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/dynamodb/request_summary.hpp>
#include <corvabel/local_store/table_schema.hpp>
#include <platform/aws/s3/s3_client.hpp>

#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::service::table_import {

namespace imports = corvabel::protocol::imports;
using corvabel::import::DestinationKeyAttribute;
using corvabel::import::DestinationKeySchema;
using corvabel::import::ImportSourceAdapterPtr;

namespace {
namespace table_import_manager_detail {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

}  // namespace table_import_manager_detail
}  // namespace

namespace tim_detail = table_import_manager_detail;

std::expected<DestinationKeyAttribute, std::string> key_descriptor(std::string name, std::string_view key_type) {
  auto kind = corvabel::import::from_dynamodb_kind(key_type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return DestinationKeyAttribute{std::move(name), *kind};
}

std::string error_response_user_message(const corvabel::dynamodb::ErrorResponse& response) {
  return corvabel::dynamodb::error_response_user_message(response);
}

platform::async::Task<std::expected<DestinationKeySchema, std::string>> destination_keys(host::AppHandle app,
                                                                                         std::string table_arn,
                                                                                         std::string profile_name) {
  using Result = std::expected<DestinationKeySchema, std::string>;
  auto reading =
      dynamo_table_service::get_table_schema(std::move(app), std::move(table_arn), std::move(profile_name), {});
  auto schema = co_await std::move(reading);
  if (!schema) {
    Result failed = std::unexpected(table_import::error_response_user_message(schema.error()));
    co_return failed;
  }
  auto partition = key_descriptor(schema->pk.name, corvabel::local_store::to_string(schema->pk.type));
  if (!partition) {
    Result failed = std::unexpected(std::move(partition.error()));
    co_return failed;
  }
  DestinationKeySchema keys{std::move(*partition), std::nullopt};
  if (schema->sk) {
    auto sort = key_descriptor(schema->sk->name, corvabel::local_store::to_string(schema->sk->type));
    if (!sort) {
      Result failed = std::unexpected(std::move(sort.error()));
      co_return failed;
    }
    keys.sort_key = std::move(*sort);
  }
  Result ok = std::move(keys);
  co_return ok;
}

platform::async::Task<std::expected<ImportSourceAdapterPtr, std::string>> build_source_adapter(
    host::AppHandle app, imports::ImportSource source) {
  using Result = std::expected<ImportSourceAdapterPtr, std::string>;
  (void)app;
  if (auto* editor = std::get_if<imports::EditorSource>(&source)) {
    Result ok = std::make_shared<const corvabel::import::EditorJsonImportSource>(std::move(editor->json));
    co_return ok;
  }
  if (auto* file = std::get_if<imports::FileSource>(&source)) {
    Result ok = std::make_shared<const corvabel::import::FileImportSource>(std::move(file->file_path), file->format);
    co_return ok;
  }
  if (auto* s3 = std::get_if<imports::S3Source>(&source)) {
    const std::string region(tim_detail::trim_blanks(s3->region));
    if (region.empty()) {
      Result failed = std::unexpected(std::string("S3 source region is required."));
      co_return failed;
    }
    auto configuring = corvabel::aws_auth::config_with_mfa_cache(s3->profile_name, region);
    platform::aws::ClientConfig config = co_await std::move(configuring);
    auto client = std::make_shared<const platform::aws::s3::S3Client>(std::move(config));
    Result ok = std::make_shared<const corvabel::import::S3ImportSource>(std::move(client), std::move(s3->object_arn),
                                                                         s3->format);
    co_return ok;
  }
  // Reading another table is its own source, not built here yet.
  Result failed = std::unexpected(std::string("Importing from another DynamoDB table is not available yet."));
  co_return failed;
}

platform::async::Task<std::expected<imports::ImportPreflightResult, std::string>> TableImportManager::preflight(
    host::AppHandle app, imports::ImportPreflightRequest request) const {
  using Result = std::expected<imports::ImportPreflightResult, std::string>;
  if (const auto* table = std::get_if<imports::DynamoTableSource>(&request.source)) {
    if (table->table_arn == request.destination.table_arn && table->profile_name == request.destination.profile_name) {
      Result failed = std::unexpected(std::string("Source table and destination table must be different."));
      co_return failed;
    }
  }
  auto reading_keys = destination_keys(app, request.destination.table_arn, request.destination.profile_name);
  auto keys = co_await std::move(reading_keys);
  if (!keys) {
    Result failed = std::unexpected(std::move(keys.error()));
    co_return failed;
  }
  auto building = build_source_adapter(app, std::move(request.source));
  auto adapter = co_await std::move(building);
  if (!adapter) {
    Result failed = std::unexpected(std::move(adapter.error()));
    co_return failed;
  }
  // The adapter stays alive in this frame until its preflight ends.
  const ImportSourceAdapterPtr source = std::move(*adapter);
  auto checking = source->preflight(std::move(*keys));
  auto checked = co_await std::move(checking);
  if (!checked) {
    // The message alone reaches the user; the issue code is dropped.
    Result failed = std::unexpected(std::move(checked.error().message));
    co_return failed;
  }
  Result ok = std::move(*checked);
  co_return ok;
}

}  // namespace corvabel_lib::service::table_import
