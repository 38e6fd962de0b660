#pragma once

// The one interface through which the Athena operations of request documents
// reach Athena, the records that cross it and the one failure record of the
// library.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/task.hpp>
#include <platform/json/value.hpp>

namespace corvabel::athena::model {

inline constexpr const char* kDefaultCatalog = "AwsDataCatalog";

// The fields of one athena.query operation.
struct QueryRequest {
  std::string sql{};
  std::string catalog = kDefaultCatalog;
  std::optional<std::string> database{};
  std::optional<std::string> workgroup{};
  std::optional<std::string> output_location{};
  std::optional<std::vector<std::string>> execution_parameters{};
  std::optional<std::string> client_request_token{};
  std::uint64_t max_rows = 1000;  // 0: no limit
  std::uint64_t poll_interval_ms = 1000;
  // True when the operation supplied the token: the query is then not the
  // operation's own and is never stopped by it.
  bool client_token_supplied = false;
  bool wait_for_completion = true;
};

// The fields of one catalogue operation.
struct MetadataRequest {
  std::string catalog = kDefaultCatalog;
  std::optional<std::string> database{};
  std::optional<std::string> table_name{};
  std::optional<std::string> expression{};
  std::optional<std::string> workgroup{};
};

struct Submission {
  std::string query_execution_id{};  // never empty
  std::optional<std::string> request_id{};
};

struct QueryExecution {
  std::optional<std::int64_t> bytes_scanned{};
  std::optional<std::int64_t> execution_time_ms{};
  std::string state{};  // the service's text, unknown values included
  std::optional<std::string> state_change_reason{};
  std::optional<std::string> statement_type{};
  std::optional<std::string> output_location{};
  std::optional<std::string> request_id{};
};

struct Column {
  std::string name{};
  std::string type{};
  std::optional<std::string> comment{};
};

// One row: one entry per value, an absent entry a NULL. A row may hold more
// or fewer entries than there are columns.
using Row = std::vector<std::optional<std::string>>;

struct ResultPage {
  std::optional<std::int64_t> update_count{};
  std::vector<Column> columns{};
  // The names exactly as Athena reports them, to recognise a header row.
  std::vector<std::string> column_names{};
  std::vector<Row> rows{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct Database {
  std::string name{};
  std::optional<std::string> description{};
};

struct Table {
  std::string name{};
  std::vector<Column> columns{};
  std::vector<Column> partition_keys{};
  std::optional<std::string> table_type{};
  std::optional<std::string> create_time{};         // RFC 3339
  std::optional<std::string> last_access_time{};    // RFC 3339
  std::map<std::string, std::string> parameters{};  // ordered by key
};

template <class T>
struct Page {
  std::vector<T> items{};
  std::optional<std::string> next_token{};
  std::optional<std::string> request_id{};
};

struct TableResponse {
  Table table{};
  std::optional<std::string> request_id{};
};

// The failure of any Athena call or operation.
struct AthenaError {
  std::string code{};  // a WEXL_ code or the AWS error code
  std::string message{};
  std::optional<aws_tracing::AwsError> aws_error{};
  std::optional<platform::json::Value> details{};  // an object when set
  platform::async::TimePoint occurred_at{};

  // That code and message, made now.
  [[nodiscard]] static AthenaError make(std::string code, std::string message);
  // The failure of an AWS call: the record's AWS error code (else
  // "WEXL_AWS") and user message, the record kept.
  [[nodiscard]] static AthenaError service(aws_tracing::AwsError error);
  // The same error with details {"queryExecutionId": id}, replacing any
  // earlier details.
  [[nodiscard]] static AthenaError with_query_execution_id(AthenaError error, std::string_view id);
};

template <class T>
using Result = std::expected<T, AthenaError>;

// One pending call: it does nothing until first awaited, and may be dropped
// at any point, which abandons its AWS call and leaves nothing behind.
template <class T>
using Call = platform::async::Task<Result<T>>;

// The Athena calls of the request-document operations. Shared by reference;
// usable from any task of the runtime. Failures of the service are made with
// `AthenaError::service` and carry no details.
class AthenaApi {
 public:
  virtual ~AthenaApi() = default;

  virtual Call<Submission> start_query(QueryRequest request) const = 0;
  virtual Call<QueryExecution> get_query_execution(std::string query_execution_id) const = 0;
  virtual Call<std::monostate> stop_query(std::string query_execution_id) const = 0;
  // `page_size` at most 1000; sent as given.
  virtual Call<ResultPage> get_results(std::string query_execution_id, std::optional<std::string> next_token,
                                       std::int32_t page_size) const = 0;
  virtual Call<Page<Database>> list_databases(MetadataRequest request, std::optional<std::string> next_token) const = 0;
  virtual Call<Page<Table>> list_tables(MetadataRequest request, std::optional<std::string> next_token) const = 0;
  virtual Call<TableResponse> describe_table(MetadataRequest request) const = 0;
};

}  // namespace corvabel::athena::model
