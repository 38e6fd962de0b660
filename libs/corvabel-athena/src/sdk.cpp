/*
 * Turns Athena requests into AWS SDK calls and the replies into the model's own types. The call
 * methods share one path: build an error context, hold the client, send, await, then convert what
 * they need from the reply. A failed call, or a reply that lacks a required part, becomes an
 * AthenaError carrying that context. Optional parts that are missing mostly turn into empty text
 * or unset fields, but a table timestamp that cannot be shown as a date fails the conversion.
 */
#include "corvabel/athena/sdk.hpp"

#include <fmt/format.h>

#include <corvabel/aws_tracing/aws_failure_extraction.hpp>
#include <corvabel/aws_tracing/sdk_failure.hpp>

namespace corvabel::athena::sdk {

namespace {

using aws_tracing::AwsErrorContext;
using platform::aws::CallFailure;

// Earliest and latest instants an RFC 3339 text with a four-digit year can
// show: 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z (exclusive).
constexpr std::int64_t kFirstRenderable = -62135596800;
// The last accepted second is 253402300799, which is 9999-12-31T23:59:59Z.
constexpr std::int64_t kPastLastRenderable = 253402300800;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves the origin to 0000-03-01. Counting years from March puts the leap day at the end of the
  // year, so the month arithmetic below needs no leap case.
  days += 719468;
  // An era is 400 years, or 146097 days. The correction makes the division round down for negative
  // days, which keeps day_of_era between 0 and 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years. For
  // 1970-01-01, days is 719468, era is 4, day_of_era is 135080, and (135080 - 92 + 3 - 0) / 365
  // gives year_of_era 369.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from 0 for March to 11 for February; March to July and August to December each
  // have 153 days, hence the factor. Continuing the example, day_of_year 306 gives shifted_month
  // 10, day 1 and month 1.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close a year that began the March before, so they need one more: 369 +
  // 1600 + 1 = 1970.
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// Unicode White_Space, by code point.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// True when the text holds a character that is not white space; a byte
// that does not decode counts as such a character.
bool has_visible_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    // The top bits of the lead byte give the length of the sequence, and its remaining bits start
    // the code point.
    if (lead < 0x80) {
      cp = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      length = 4;
    } else {
      return true;
    }
    // Keeps the loop below inside the text when the last sequence is cut short.
    if (i + length > text.size()) return true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      // Each continuation byte adds six bits: C2 A0 starts with 2 and becomes 2 * 64 + 0x20 =
      // 0xA0, a no-break space.
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!is_white_space(cp)) return true;
    i += length;
  }
  return false;
}

// Pulls the AWS details out of an SDK failure and joins them with the context of the call that
// failed.
AthenaError failed_call(const AwsErrorContext& context, const CallFailure& failure) {
  return AthenaError::service(
      aws_tracing::aws_error_from_extraction(context, aws_tracing::extract_aws_failure(failure)));
}

aws::GetTableMetadataRequest describe_request(const MetadataRequest& request) {
  return aws::GetTableMetadataRequest{request.catalog, request.database, request.table_name, request.workgroup};
}

}  // namespace

// Gives UTC text with no fraction or one of up to six digits: 0 seconds and 500000000 nanos become
// 1970-01-01T00:00:00.5Z. An instant outside the years 1 to 9999 gives an error text, which
// table_from_aws puts into its own message.
std::expected<std::string, std::string> render_timestamp(const aws::EpochTime& time) {
  if (time.seconds < kFirstRenderable || time.seconds >= kPastLastRenderable) {
    return std::unexpected(fmt::format(
        "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support dates between "
        "0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. The instant lies {} seconds from the Unix epoch.",
        time.seconds));
  }
  std::int64_t days = time.seconds / 86400;
  std::int64_t second_of_day = time.seconds % 86400;
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
  // Borrowing a day repairs it: -1 becomes day -1 and second 86399, which is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, second_of_day / 3600,
                                 second_of_day / 60 % 60, second_of_day % 60);
  // Digits below a microsecond are cut, not rounded, so 999 nanos print no fraction.
  const std::uint32_t micros = time.nanos / 1000;
  if (micros > 0) {
    // Padding to six digits keeps the place value: 1500 micros become 001500 and then .0015. Since
    // micros is above zero, a non-zero digit stops the stripping before the text is empty.
    std::string fraction = fmt::format("{:06}", micros);
    while (fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

// A missing name or type becomes empty text, while a missing comment stays missing.
model::Column column_from_aws(const aws::Column& column) {
  return model::Column{column.name.value_or(std::string()), column.type.value_or(std::string()), column.comment};
}

// Takes the label, else the name, else a name made from the position, which get_results counts
// from one: a third column with both blank is column_3. Blank means nothing but white space; the
// chosen text is returned untrimmed.
std::string result_column_name(const aws::ColumnInfo& column, std::size_t position) {
  if (column.label && has_visible_character(*column.label)) return *column.label;
  if (column.name && has_visible_character(*column.name)) return *column.name;
  return fmt::format("column_{}", position);
}

// Used for both listing and describing tables. A missing column list and an empty one look the
// same in the result. The request id is used just for the error of a bad timestamp.
model::Result<model::Table> table_from_aws(const aws::TableMetadata& table, const AwsErrorContext& context,
                                           std::optional<std::string> request_id) {
  model::Table out;
  out.name = table.name.value_or(std::string());
  out.table_type = table.table_type;
  if (table.columns) {
    out.columns.reserve(table.columns->size());
    for (const aws::Column& column : *table.columns) out.columns.push_back(column_from_aws(column));
  }
  if (table.partition_keys) {
    out.partition_keys.reserve(table.partition_keys->size());
    for (const aws::Column& column : *table.partition_keys) out.partition_keys.push_back(column_from_aws(column));
  }
  if (table.parameters) out.parameters.insert(table.parameters->begin(), table.parameters->end());
  // The creation time is rendered first: its failure is the one reported.
  for (auto [source, target] :
       {std::pair{&table.create_time, &out.create_time}, std::pair{&table.last_access_time, &out.last_access_time}}) {
    // A missing time is no error; its target stays unset.
    if (!*source) continue;
    auto rendered = render_timestamp(**source);
    if (!rendered) {
      aws_tracing::AwsError error = aws_tracing::unknown_error(
          context, fmt::format("Athena returned an invalid table timestamp: {}", rendered.error()));
      // Moving from request_id inside the loop holds because the function returns right after.
      error.aws_request_id = std::move(request_id);
      return std::unexpected(AthenaError::service(std::move(error)));
    }
    *target = std::move(*rendered);
  }
  return out;
}

SdkAthenaApi::SdkAthenaApi(std::shared_ptr<const aws::AthenaClient> client) : client_(std::move(client)) {}

// Works on a temporary, so it is chained straight after construction. Both values are replaced,
// and nullopt clears one.
SdkAthenaApi SdkAthenaApi::with_context(std::optional<std::string> profile, std::optional<std::string> region) && {
  profile_ = std::move(profile);
  region_ = std::move(region);
  return std::move(*this);
}

// The resource says what the call was about: a catalog, a query id or a dotted path to a table.
AwsErrorContext SdkAthenaApi::context(std::string_view operation, std::string_view resource) const {
  AwsErrorContext context;
  context.service = aws_tracing::AwsService::athena;
  context.operation = std::string(operation);
  context.profile = profile_;
  context.region = region_;
  context.resource = std::string(resource);
  return context;
}

// For calls that succeeded but whose reply lacks a part the model needs. There is no SDK failure
// to extract from, so the error is an unknown one, with the request id added by hand.
AthenaError SdkAthenaApi::missing_response(AwsErrorContext context, std::string_view missing,
                                           std::optional<std::string> request_id) {
  aws_tracing::AwsError error = aws_tracing::unknown_error(context, fmt::format("Athena did not return {}", missing));
  error.aws_request_id = std::move(request_id);
  return AthenaError::service(std::move(error));
}

// Returns as soon as Athena has accepted the query, not when it has finished; get_query_execution
// then tells its state.
Call<model::Submission> SdkAthenaApi::start_query(QueryRequest request) const {
  // Built first, because the catalog is moved out of the request a few lines below.
  const AwsErrorContext context = this->context("StartQueryExecution", request.catalog);
  // This copy in the coroutine frame keeps the client alive while the call is suspended, even if
  // the API object goes away meanwhile. The code after the await reads locals, not members; keep
  // it so in the other calls too.
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  aws::StartQueryExecutionRequest call;
  call.query_string = std::move(request.sql);
  call.query_execution_context = aws::QueryExecutionContext{std::move(request.database), std::move(request.catalog)};
  call.work_group = std::move(request.workgroup);
  call.execution_parameters = std::move(request.execution_parameters);
  call.client_request_token = std::move(request.client_request_token);
  // Without a location the configuration stays unset, instead of being sent with nothing in it.
  if (request.output_location) call.result_configuration = aws::ResultConfiguration{std::move(request.output_location)};
  auto sending = client->start_query_execution(std::move(call));
  aws::Outcome<aws::StartQueryExecutionResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  // An empty id counts as missing, since asking for state or results, or stopping the query, would
  // have nothing to name it by.
  if (!reply->query_execution_id || reply->query_execution_id->empty())
    co_return std::unexpected(missing_response(context, "query execution ID", std::move(reply->request_id)));
  co_return model::Submission{std::move(*reply->query_execution_id), std::move(reply->request_id)};
}

Call<model::QueryExecution> SdkAthenaApi::get_query_execution(std::string query_execution_id) const {
  // The context copies the id here, before the id is moved into the request.
  const AwsErrorContext context = this->context("GetQueryExecution", query_execution_id);
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  auto sending = client->get_query_execution(aws::GetQueryExecutionRequest{std::move(query_execution_id)});
  aws::Outcome<aws::GetQueryExecutionResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  if (!reply->query_execution)
    co_return std::unexpected(missing_response(context, "query execution", std::move(reply->request_id)));
  aws::QueryExecution& execution = *reply->query_execution;
  // The state is required; statistics and the result configuration may be missing, and the fields
  // taken from them then stay unset.
  if (!execution.status || !execution.status->state)
    co_return std::unexpected(missing_response(context, "query state", std::move(reply->request_id)));
  model::QueryExecution out;
  out.state = std::move(*execution.status->state);
  out.state_change_reason = std::move(execution.status->state_change_reason);
  out.statement_type = std::move(execution.statement_type);
  if (execution.statistics) {
    out.execution_time_ms = execution.statistics->engine_execution_time_in_millis;
    out.bytes_scanned = execution.statistics->data_scanned_in_bytes;
  }
  if (execution.result_configuration) out.output_location = std::move(execution.result_configuration->output_location);
  out.request_id = std::move(reply->request_id);
  co_return out;
}

// Success means that Athena accepted the request to stop. Nothing is read from the reply, so the
// final state has to be asked for separately.
Call<std::monostate> SdkAthenaApi::stop_query(std::string query_execution_id) const {
  const AwsErrorContext context = this->context("StopQueryExecution", query_execution_id);
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  auto sending = client->stop_query_execution(aws::StopQueryExecutionRequest{std::move(query_execution_id)});
  aws::Outcome<aws::StopQueryExecutionResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  co_return std::monostate{};
}

// Fetches one page; without a token it is the first. A header row sent by Athena stays among the
// rows, and results::starts_with_header finds it later.
Call<model::ResultPage> SdkAthenaApi::get_results(std::string query_execution_id, std::optional<std::string> next_token,
                                                  std::int32_t page_size) const {
  const AwsErrorContext context = this->context("GetQueryResults", query_execution_id);
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  auto sending = client->get_query_results(
      aws::GetQueryResultsRequest{std::move(query_execution_id), std::move(next_token), page_size});
  aws::Outcome<aws::GetQueryResultsResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  model::ResultPage page;
  page.update_count = reply->update_count;
  page.next_token = std::move(reply->next_token);
  page.request_id = std::move(reply->request_id);
  // A missing result set, column list or row list is no error: the page then has fewer parts, but
  // keeps its token and request id.
  if (reply->result_set) {
    aws::ResultSet& set = *reply->result_set;
    if (set.result_set_metadata && set.result_set_metadata->column_info) {
      std::vector<aws::ColumnInfo>& infos = *set.result_set_metadata->column_info;
      page.columns.reserve(infos.size());
      page.column_names.reserve(infos.size());
      for (std::size_t i = 0; i < infos.size(); ++i) {
        aws::ColumnInfo& info = infos[i];
        // This must come before the push below, which moves info.name away. The two lists stay the
        // same length: columns holds the names to show, column_names the raw ones, and header
        // detection compares a row with both.
        page.columns.push_back(
            model::Column{result_column_name(info, i + 1), info.type.value_or(std::string()), std::nullopt});
        page.column_names.push_back(std::move(info.name).value_or(std::string()));
      }
    }
    if (set.rows) {
      page.rows.reserve(set.rows->size());
      for (aws::Row& row : *set.rows) {
        model::Row& cells = page.rows.emplace_back();
        // The row has already been added, so one without data stays as an empty row and the row
        // count holds.
        if (!row.data) continue;
        cells.reserve(row.data->size());
        for (aws::Datum& datum : *row.data) cells.push_back(std::move(datum.var_char_value));
      }
    }
  }
  co_return page;
}

// Fetches one page of databases. The caller passes the returned token back in for the next page;
// no token means the list is complete.
Call<model::Page<model::Database>> SdkAthenaApi::list_databases(MetadataRequest request,
                                                                std::optional<std::string> next_token) const {
  const AwsErrorContext context = this->context("ListDatabases", request.catalog);
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  aws::ListDatabasesRequest call;
  call.catalog_name = std::move(request.catalog);
  call.work_group = std::move(request.workgroup);
  call.next_token = std::move(next_token);
  auto sending = client->list_databases(std::move(call));
  aws::Outcome<aws::ListDatabasesResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  model::Page<model::Database> page;
  if (reply->database_list) {
    page.items.reserve(reply->database_list->size());
    for (aws::Database& database : *reply->database_list)
      page.items.push_back(
          model::Database{std::move(database.name).value_or(std::string()), std::move(database.description)});
  }
  page.next_token = std::move(reply->next_token);
  page.request_id = std::move(reply->request_id);
  co_return page;
}

Call<model::Page<model::Table>> SdkAthenaApi::list_tables(MetadataRequest request,
                                                          std::optional<std::string> next_token) const {
  // Reads catalog.database, such as AwsDataCatalog.sales, and ends in the dot when no database is
  // given. It is put together before the request's fields are moved out.
  const AwsErrorContext context =
      this->context("ListTableMetadata", request.catalog + "." + request.database.value_or(std::string()));
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  aws::ListTableMetadataRequest call;
  call.catalog_name = std::move(request.catalog);
  call.database_name = std::move(request.database);
  call.expression = std::move(request.expression);
  call.work_group = std::move(request.workgroup);
  call.next_token = std::move(next_token);
  auto sending = client->list_table_metadata(std::move(call));
  aws::Outcome<aws::ListTableMetadataResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  model::Page<model::Table> page;
  if (reply->table_metadata_list) {
    page.items.reserve(reply->table_metadata_list->size());
    // The first table that does not convert fails the whole page.
    for (const aws::TableMetadata& table : *reply->table_metadata_list) {
      // Passes a copy of the request id, since the page still needs it after the loop.
      model::Result<model::Table> converted = table_from_aws(table, context, reply->request_id);
      if (!converted) co_return std::unexpected(std::move(converted.error()));
      page.items.push_back(std::move(*converted));
    }
  }
  page.next_token = std::move(reply->next_token);
  page.request_id = std::move(reply->request_id);
  co_return page;
}

Call<model::TableResponse> SdkAthenaApi::describe_table(MetadataRequest request) const {
  // Dotted path of catalog, database and table. A missing part is left empty but its dot stays, so
  // the positions remain readable.
  const AwsErrorContext context =
      this->context("GetTableMetadata", request.catalog + "." + request.database.value_or(std::string()) + "." +
                                            request.table_name.value_or(std::string()));
  const std::shared_ptr<const aws::AthenaClient> client = client_;
  auto sending = client->get_table_metadata(describe_request(request));
  aws::Outcome<aws::GetTableMetadataResponse> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(failed_call(context, reply.error()));
  if (!reply->table_metadata)
    co_return std::unexpected(missing_response(context, "table metadata", std::move(reply->request_id)));
  // The request id is copied here because the response below takes the original.
  model::Result<model::Table> table = table_from_aws(*reply->table_metadata, context, reply->request_id);
  if (!table) co_return std::unexpected(std::move(table.error()));
  co_return model::TableResponse{std::move(*table), std::move(reply->request_id)};
}

}  // namespace corvabel::athena::sdk
