// The table browser's Query pages, item writes and learned filter paths.

#include <vector>

#include <corvabel/dynamodb/item_write_input.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/commands/tables.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/table_filter_path_service.hpp"

namespace corvabel_lib::commands::tables {

// Reads the first page of a query: the start key is passed as nullopt, and the reply is the bare
// item list. The call is taken by value so that it lives in the coroutine's frame across the
// co_await.
platform::async::Task<ipc::CommandReply> query_dynamo_table(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto params = call.required<corvabel::protocol::tables::QueryParams>("params");
  if (!params) co_return CommandReply::failure(params.error());
  auto scope = read_table_page_scope(call, target->table_arn, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  // The token is taken while the scope still holds its tab id; the service call below moves the
  // scope away.
  auto token = tab_read_token(call, *scope);
  auto querying = service::tab_reads::unless_tab_closed(
      token, service::dynamo_table_service::query_table_page(call.app(), std::move(target->profile), target->table_arn,
                                                             std::move(*params), std::nullopt, std::move(*scope)));
  auto page = co_await std::move(querying);
  // The result has two layers. An empty outer one means the tab was closed while the read ran; the
  // inner one holds either the page or the DynamoDB error. The outer layer has to be tested first,
  // since the next line looks inside it.
  if (!page) co_return tab_closed_reply();
  if (!*page) co_return dynamo_error_reply(page->error());
  // Only the items: this command hands out no cursor.
  co_return CommandReply::success((*page)->items);
}

// Reads any page of a query, first or later, and replies with the whole page rather than just its
// items. The start key and the parent id come from the call through read_page_cursor; without a
// start key the query begins at the start, as in query_dynamo_table.
platform::async::Task<ipc::CommandReply> query_dynamo_table_page(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto params = call.required<corvabel::protocol::tables::QueryParams>("params");
  if (!params) co_return CommandReply::failure(params.error());
  auto cursor = read_page_cursor(call, target->table_arn);
  if (!cursor) co_return CommandReply::failure(cursor.error());
  // The cursor's scope is moved into the service call below, so its tab id has to be used first.
  auto token = tab_read_token(call, cursor->scope);
  auto querying = service::tab_reads::unless_tab_closed(
      token, service::dynamo_table_service::query_table_page(call.app(), std::move(target->profile), target->table_arn,
                                                             std::move(*params), std::move(cursor->start_key),
                                                             std::move(cursor->scope)));
  auto page = co_await std::move(querying);
  if (!page) co_return tab_closed_reply();
  if (!*page) co_return dynamo_error_reply(page->error());
  co_return CommandReply::success(**page);
}

// Updates one item and replies with the attributes the service returns. Unlike the page reads it
// is not tied to a tab token: closing the tab does not cut a write short through
// unless_tab_closed.
platform::async::Task<ipc::CommandReply> update_table_item(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto input = call.required<corvabel::dynamodb::UpdateItemInput>("input");
  if (!input) co_return CommandReply::failure(input.error());
  // A write carries a scope as well; with no tab id in the call, the table's ARN fills that place.
  auto scope = read_table_page_scope(call, target->table_arn, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  auto updating = service::dynamo_table_service::update_item(call.app(), std::move(target->profile), target->table_arn,
                                                             std::move(*input), std::move(*scope));
  auto attributes = co_await std::move(updating);
  if (!attributes) co_return dynamo_error_reply(attributes.error());
  co_return CommandReply::success(*attributes);
}

// Applies several updates to one table through a single service call. The reply is a bare unit, so
// the caller gets no attributes back, and on failure just the one error the service reports.
platform::async::Task<ipc::CommandReply> update_multiple_table_items(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto target = read_table_target(call);
  if (!target) co_return CommandReply::failure(target.error());
  auto items = call.required<std::vector<corvabel::dynamodb::UpdateItemInput>>("items");
  if (!items) co_return CommandReply::failure(items.error());
  // One scope covers the whole list, since the items share the table named in the call.
  auto scope = read_table_page_scope(call, target->table_arn, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  auto updating = service::dynamo_table_service::update_multiple_items(
      call.app(), std::move(target->profile), target->table_arn, std::move(*items), std::move(*scope));
  auto updated = co_await std::move(updating);
  if (!updated) co_return dynamo_error_reply(updated.error());
  co_return CommandReply::unit();
}

// Writes a batch whose target is not read from the call: there is no tableArn or profileName
// argument here, so what the service needs to know has to come with the inputs.
platform::async::Task<ipc::CommandReply> batch_write_table_items(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto inputs = call.required<std::vector<corvabel::dynamodb::BatchWriteInput>>("inputs");
  if (!inputs) co_return CommandReply::failure(inputs.error());
  // The writes may span tables: no table stands in for a missing tab id.
  auto scope = read_call_scope(call, std::nullopt);
  if (!scope) co_return CommandReply::failure(scope.error());
  auto writing = service::dynamo_table_service::batch_write_items(call.app(), std::move(*inputs), std::move(*scope));
  auto written = co_await std::move(writing);
  if (!written) co_return dynamo_error_reply(written.error());
  co_return CommandReply::unit();
}

// Lists the filter paths stored for one table. No profile or scope is read and errors are plain
// text, because the answer comes from the local store and not from a DynamoDB call.
platform::async::Task<ipc::CommandReply> list_table_filter_paths(ipc::CommandCall call) {
  using ipc::CommandReply;
  auto table_arn = call.required<std::string>("tableArn");
  if (!table_arn) co_return CommandReply::failure(table_arn.error());
  // A store read: off the async workers.
  auto listing = platform::async::run_blocking([app = call.app(), arn = std::move(*table_arn)] {
    return service::table_filter_path_service::list_filter_paths(app, arn);
  });
  auto paths = co_await std::move(listing);
  if (!paths) co_return CommandReply::failure(paths.error());
  co_return CommandReply::success(*paths);
}

}  // namespace corvabel_lib::commands::tables
