/*
 * Reads the arguments that table commands have in common and answers the listing, schema and scan
 * calls. A page read goes through fixed steps: target and parameters, then the call scope, then
 * the token of the scope's tab, then the service call wrapped so that closing the tab ends the
 * wait. The tab id ties these together, because cancel_table_reads ends reads by the same id.
 * Query, item and truncate commands use the argument and error helpers too, so a change to those
 * reaches beyond the commands here.
 */
#include "corvabel_lib/commands/tables.hpp"

#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/protocol/app_state.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"

namespace corvabel_lib::commands::tables {

namespace {
namespace tables_detail {

namespace payload = corvabel::protocol::tables;
namespace core = corvabel::local_store;
using ipc::CommandReply;
using platform::async::Task;

// Maps a stored key attribute to its protocol form. The kind starts as s and changes for number
// and binary alone, so a key type added later would show as s until it gets a line here.
payload::TableKeySchema convert_table_key(const core::KeyAttribute& key) {
  payload::KeyKind kind = payload::KeyKind::s;
  if (key.type == core::KeyType::number) kind = payload::KeyKind::n;
  if (key.type == core::KeyType::binary) kind = payload::KeyKind::b;
  return {key.name, kind};
}

}  // namespace tables_detail
}  // namespace

namespace detail = tables_detail;

// Reads the profile before the table ARN, so a call lacking both gets the error about profileName.
std::expected<TableTarget, std::string> read_table_target(const ipc::CommandCall& call) {
  auto profile = call.required<std::string>("profileName");
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) return std::unexpected(std::move(table_arn.error()));
  return TableTarget{std::move(*profile), std::move(*table_arn)};
}

// Sends the error as JSON, not as plain text, so the front end receives its fields. The failures
// made from argument errors are plain strings.
ipc::CommandReply dynamo_error_reply(const corvabel::dynamodb::ErrorResponse& error) {
  return ipc::CommandReply::failure_json(platform::json::to_json_text(error));
}

// The call's "flowId" and "tabId", read in that order.
std::expected<service::aws_call_ledger::AwsCallScope, std::string> read_call_scope(
    const ipc::CommandCall& call, std::optional<std::string> parent_id) {
  // There are two layers here: the outer one fails when the argument cannot be read, while an
  // argument left out passes and travels on as an empty optional.
  auto flow_id = call.optional<std::string>("flowId");
  if (!flow_id) return std::unexpected(std::move(flow_id.error()));
  auto tab_id = call.optional<std::string>("tabId");
  if (!tab_id) return std::unexpected(std::move(tab_id.error()));
  return service::aws_call_ledger::AwsCallScope{std::move(parent_id), std::move(*flow_id), std::move(*tab_id)};
}

// Builds a scope whose tab id is set in all cases. With the tab id "tab-7" the scope gets "tab-7";
// with none it gets the table ARN. Just an absent id is replaced: an empty string counts as named
// and stays.
service::aws_call_ledger::AwsCallScope table_page_scope(const std::string& table_arn,
                                                        std::optional<std::string> flow_id,
                                                        std::optional<std::string> tab_id,
                                                        std::optional<std::string> parent_id) {
  return {std::move(parent_id), std::move(flow_id), tab_id ? std::move(tab_id) : std::optional(table_arn)};
}

// A table page's scope: the table ARN stands for the tab when none is named.
std::expected<service::aws_call_ledger::AwsCallScope, std::string> read_table_page_scope(
    const ipc::CommandCall& call, const std::string& table_arn, std::optional<std::string> parent_id) {
  // The parent id is left out of this first read because the scope is rebuilt below, where the
  // caller's parent id goes in.
  auto scope = read_call_scope(call, std::nullopt);
  if (!scope) return scope;
  return table_page_scope(table_arn, std::move(scope->flow_id), std::move(scope->tab_id), std::move(parent_id));
}

// Gathers what a follow-up page needs: where to start, and the scope with the parent id from the
// call. Both values may be absent, in which case the page is a first page with no parent.
std::expected<PageCursor, std::string> read_page_cursor(const ipc::CommandCall& call, const std::string& table_arn) {
  auto start_key = call.optional<std::string>("exclusiveStartKey");
  if (!start_key) return std::unexpected(start_key.error());
  auto parent_id = call.optional<std::string>("parentId");
  if (!parent_id) return std::unexpected(parent_id.error());
  auto scope = read_table_page_scope(call, table_arn, std::move(*parent_id));
  if (!scope) return std::unexpected(scope.error());
  return PageCursor{std::move(*start_key), std::move(*scope)};
}

// Finds the token that cancel_table_reads triggers for the scope's tab. Scopes from
// read_table_page_scope have a tab id, so the empty fallback is for scopes built by other means.
platform::async::CancellationToken tab_read_token(const ipc::CommandCall& call,
                                                  const service::aws_call_ledger::AwsCallScope& scope) {
  return service::tab_reads::tab_reads(call.app())->token(scope.tab_id.value_or(std::string()));
}

// A fixed text, which lets the front end tell a closed tab from a DynamoDB error, since that one
// arrives as JSON.
ipc::CommandReply tab_closed_reply() { return ipc::CommandReply::failure(std::string(kTabReadCancelled)); }

// Cancels the reads registered under a tab id and replies with what the cancel returns. A read
// that was started without a tabId is registered under its table ARN, so that ARN is the id to
// pass here.
platform::async::Task<ipc::CommandReply> cancel_table_reads(ipc::CommandCall call) {
  auto tab_id = call.required<std::string>("tabId");
  if (!tab_id) co_return ipc::CommandReply::failure(tab_id.error());
  co_return ipc::CommandReply::success(service::tab_reads::tab_reads(call.app())->cancel(*tab_id));
}

// Turns the stored schema into the one the front end reads. Optional parts stay optional: a table
// without a sort key gets none, and indexes that are not set remain unset.
corvabel::protocol::tables::TableSchema convert_table_schema(const corvabel::local_store::TableSchema& schema) {
  namespace payload = corvabel::protocol::tables;
  payload::TableSchema out;
  out.region = schema.region;
  out.name = schema.name;
  out.pk = detail::convert_table_key(schema.pk);
  if (schema.sk) out.sk = detail::convert_table_key(*schema.sk);
  if (schema.indexes) {
    // The list is created before the loop, so a stored list that is present but empty becomes an
    // empty list and not an absent one.
    auto& indexes = out.indexes.emplace();
    for (const auto& index : *schema.indexes) {
      // Just the local kind is tested, so whatever else is stored is reported as gsi. The mode
      // below works the same way, with provisioned as the remaining case.
      indexes.push_back(
          {index.name,
           index.kind == corvabel::local_store::IndexKind::local ? payload::IndexKind::lsi : payload::IndexKind::gsi,
           detail::convert_table_key(index.pk),
           index.sk ? std::optional(detail::convert_table_key(*index.sk)) : std::nullopt});
    }
  }
  out.mode = schema.mode == corvabel::local_store::Mode::on_demand ? payload::TableMode::on_demand
                                                                   : payload::TableMode::provisioned;
  return out;
}

// Lists a region's tables in three steps: discover them, merge them into the application state,
// then write the reply. A failure in either of the first two ends the command with no table in the
// reply.
platform::async::Task<ipc::CommandReply> get_dynamo_table_list(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto profile = call.required<std::string>("profileName");
  if (!profile) co_return CommandReply::failure(profile.error());
  auto region = call.required<std::string>("region");
  if (!region) co_return CommandReply::failure(region.error());
  auto scope = read_call_scope(call, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  // The callback receives two counters and ignores them, as this command reports no progress.
  auto discovering = service::dynamo_table_service::discover_table_listing(
      call.app(), std::move(*profile), std::move(*region), *scope, [](std::uint32_t, std::uint32_t) {});
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return CommandReply::failure(discovered.error().user_message);
  const std::shared_ptr<const service::dynamo_table_service::TableListing> listing = std::move(*discovered);

  // Merged under the state-edit lock, so concurrent listings lose nothing.
  auto merging = app_runtime::merge_table_listing(call.app(), *listing);
  // The merge has to succeed before the reply is built, so the front end does not get tables that
  // the state failed to take in.
  if (auto merged = co_await std::move(merging); !merged) co_return CommandReply::failure(merged.error());

  // Written straight to text once the state's event has been handed on: a
  // region of many thousands of tables builds no document tree, and this
  // command never holds the event's text beside it (a writer still sending the
  // event may). Reserved up front, so the text does not grow by doubling.
  std::size_t size = 2;
  // The ARN counts twice because it is both the key of an entry and one of its values. With a
  // prefix of 45 characters, a name of 6, a region of 9 and a profile of 7, a table adds 2 * 51 +
  // 6 + 9 + 7 + 64 = 188 bytes. This is a reservation and not a limit: where text needs more room,
  // the string grows and the output stays right.
  for (const std::string& name : listing->names) {
    size += 2 * (listing->arn_prefix.size() + name.size()) + name.size() + listing->region.size() +
            listing->profile.size() + 64;
  }
  std::string reply;
  reply.reserve(size);
  platform::json::Writer writer(reply);
  writer.begin_object();
  std::string arn;
  for (const std::string& name : listing->names) {
    // Assigning into the one string reuses its buffer, so the loop does not build a new ARN string
    // for each table.
    arn.assign(listing->arn_prefix).append(name);
    corvabel::protocol::app::write_dynamo_table(writer.key(arn), name, arn, listing->region, listing->profile);
  }
  writer.end_object();
  co_return CommandReply::success_json(std::move(reply));
}

// Looks up one table's schema as a tab read, so closing the tab ends the wait. The table ARN is
// read first here, unlike in read_table_target, so it is the argument reported when both are
// missing.
platform::async::Task<ipc::CommandReply> get_table_schema(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  auto profile = call.required<std::string>("profileName");
  if (!profile) co_return CommandReply::failure(profile.error());
  auto scope = read_table_page_scope(call, *table_arn, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  auto token = tab_read_token(call, *scope);
  auto looking_up = service::tab_reads::unless_tab_closed(
      token,
      service::dynamo_table_service::get_table_schema(call.app(), *table_arn, std::move(*profile), std::move(*scope)));
  auto schema = co_await std::move(looking_up);
  if (!schema) co_return tab_closed_reply();
  // The outer layer is known to be set by now; this tests the inner one, which holds the schema or
  // the DynamoDB error.
  if (!*schema) co_return dynamo_error_reply(schema->error());
  co_return CommandReply::success(convert_table_schema(**schema));
}

// Reads the first page of a scan. The parameters are optional, unlike those of a query, which is
// refused without them.
platform::async::Task<ipc::CommandReply> scan_dynamo_table(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto params = call.optional<corvabel::protocol::tables::ScanParams>("params");
  if (!params) co_return CommandReply::failure(params.error());
  auto scope = read_table_page_scope(call, target->table_arn, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  // This has to come before the scope is moved into the scan below.
  auto token = tab_read_token(call, *scope);
  auto scanning = service::tab_reads::unless_tab_closed(
      token, service::dynamo_table_service::scan_table_page(call.app(), std::move(target->profile), target->table_arn,
                                                            std::move(*params), std::nullopt, std::move(*scope)));
  auto page = co_await std::move(scanning);
  if (!page) co_return tab_closed_reply();
  if (!*page) co_return dynamo_error_reply(page->error());
  // Only the items: this command hands out no cursor.
  co_return CommandReply::success(std::move((*page)->items));
}

// Reads any page of a scan and replies with the whole page, so that the caller can go on from it.
// It pairs with scan_dynamo_table as the two query commands pair with each other.
platform::async::Task<ipc::CommandReply> scan_dynamo_table_page(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto params = call.optional<corvabel::protocol::tables::ScanParams>("params");
  if (!params) co_return CommandReply::failure(params.error());
  auto cursor = read_page_cursor(call, target->table_arn);
  if (!cursor) co_return CommandReply::failure(cursor.error());
  auto token = tab_read_token(call, cursor->scope);
  auto scanning = service::tab_reads::unless_tab_closed(
      token, service::dynamo_table_service::scan_table_page(call.app(), std::move(target->profile), target->table_arn,
                                                            std::move(*params), std::move(cursor->start_key),
                                                            std::move(cursor->scope)));
  auto page = co_await std::move(scanning);
  if (!page) co_return tab_closed_reply();
  if (!*page) co_return dynamo_error_reply(page->error());
  co_return CommandReply::success(std::move(**page));
}

}  // namespace corvabel_lib::commands::tables
