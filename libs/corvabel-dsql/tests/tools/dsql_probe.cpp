// dsql-probe: drives the DSQL engine's pure parts from the command line, for
// tests and for comparing with other tools. Not installed.
//
//   dsql-probe token ARN USER HOST EPOCH
//       static credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
//       optional AWS_SESSION_TOKEN; signed at EPOCH (Unix seconds); prints
//       the token
//   dsql-probe route ARN NETWORK_JSON [ENDPOINT]
//       prints {"dialHost","tlsServerName","tokenHost","options","port","kind"}
//   dsql-probe wexl-rows < {"columns":[[name,typeOid,typmod]],"rows":[[text|null]]}
//       prints, per row, the row map's tagged JSON or {"error": its text}
//   dsql-probe connect --arn ARN --user USER [options]
//       opens one connection (see dsql_probe_connect.cpp)
//   dsql-probe query --arn ARN --user USER [options] OPERATION...
//       runs statements on one connection (see dsql_probe_query.cpp)
//   dsql-probe session --arn ARN --user USER [options]
//       one editor tab's session, commands on standard input (see
//       dsql_probe_session.cpp)
//   dsql-probe error CONTEXT [ROLE [CALLER_ARN]]
//       CONTEXT is startup, commit, write or other; reads a server record
//       {"code","message","detail","hint"} on standard input and prints
//       {"kind","display","guidance","awsError"}
//   dsql-probe catalog-sql NAME
//       the text of the catalogue query NAME, with no line break after it
//   dsql-probe describe < {"relation","columns","constraints","constraintColumns",
//                          "indexes","identitySequences"}
//       each a list of rows of [column, text or null] pairs (the last may be
//       null); prints {"found":false}, {"found":true,"ddl"} or {"error"}
//   dsql-probe page SHAPE REQUEST
//       prints {"sql","params","cursorColumns","offsetPaging"} or {"error"}
//   dsql-probe apply-sql SHAPE CHANGES
//       prints {"statements":[{"sql","params"}],"preview"} or {"error"}
//
// A failure prints the error's display text on standard error and exits 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include <platform/json/parser.hpp>

#include "corvabel/dsql/auth.hpp"
#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"
#include "corvabel/dsql/errors.hpp"
#include "corvabel/dsql/transport/route.hpp"
#include "dsql_probe_sql.hpp"

namespace corvabel::dsql::probe {

int run_connect(int argc, char** argv);
int run_query(int argc, char** argv);
int run_session(int argc, char** argv);

namespace {

namespace json = platform::json;

constexpr std::string_view kUsage =
    "usage: dsql-probe token ARN USER HOST EPOCH\n"
    "       dsql-probe route ARN NETWORK_JSON [ENDPOINT]\n"
    "       dsql-probe wexl-rows < rows.json\n"
    "       dsql-probe connect --arn ARN --user USER [options]\n"
    "       dsql-probe query --arn ARN --user USER [options] OPERATION...\n"
    "       dsql-probe session --arn ARN --user USER [options] < commands\n"
    "       dsql-probe error startup|commit|write|other [ROLE [CALLER_ARN]] < record.json\n"
    "       dsql-probe catalog-sql NAME\n"
    "       dsql-probe describe < rows.json\n"
    "       dsql-probe page SHAPE REQUEST\n"
    "       dsql-probe apply-sql SHAPE CHANGES\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

int run_token(std::string_view arn, std::string_view user, std::string host, std::string_view epoch_text) {
  auto identity = ClusterIdentity::parse(arn);
  if (!identity) return fail(identity.error().display());
  long long epoch = 0;
  try {
    std::size_t used = 0;
    epoch = std::stoll(std::string(epoch_text), &used);
    if (used != epoch_text.size()) return fail("EPOCH must be whole Unix seconds");
  } catch (const std::exception&) {
    return fail("EPOCH must be whole Unix seconds");
  }
  const auto key = env("AWS_ACCESS_KEY_ID");
  const auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!key || !secret) return fail("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set");
  auto provider = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials(*key, *secret, env("AWS_SESSION_TOKEN")));
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(epoch));
  TokenRequest request = TokenRequest::make(*identity, std::move(host), user);
  platform::async::Runtime runtime({.worker_threads = 1});
  auto signing = sign_token_at(provider, std::move(request), [at] { return at; });
  auto result = runtime.block_on(std::move(signing));
  if (!result) return fail(result.error().message());
  if (!*result) return fail(result->error().display());
  std::cout << (*result)->expose() << "\n";
  return 0;
}

int run_route(std::string_view arn, std::string_view network_json, std::optional<std::string_view> endpoint) {
  auto identity = ClusterIdentity::parse(arn);
  if (!identity) return fail(identity.error().display());
  auto network = json::read_text<protocol::dsql::DsqlClusterNetwork>(network_json);
  if (!network) return fail(network.error().message);
  auto route = transport::resolve_route(*identity, endpoint, *network);
  if (!route) return fail(route.error().display());
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("dialHost", route->dial_host)
      .member("tlsServerName", route->tls_server_name)
      .member("tokenHost", route->token_host)
      .member("options", route->options_startup_parameter())
      .member("port", static_cast<unsigned>(route->port))
      .member("kind", route->kind)
      .end_object();
  std::cout << out << "\n";
  return 0;
}

// The fields of a server error record the probe reads.
struct ServerRecord {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
};

json::ReadResult from_json(const json::Value& v, ServerRecord& out) {
  return json::Record("ServerRecord")
      .required("code", out.code)
      .required("message", out.message)
      .optional("detail", out.detail)
      .optional("hint", out.hint)
      .read(v);
}

int run_error(std::string_view context_name, std::optional<std::string> role, std::optional<std::string> caller) {
  ErrorContext context = ErrorContext::Other;
  if (context_name == "startup")
    context = ErrorContext::Startup;
  else if (context_name == "commit")
    context = ErrorContext::Commit;
  else if (context_name == "write")
    context = ErrorContext::Write;
  else if (context_name != "other")
    return usage();
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto record = json::read_text<ServerRecord>(input);
  if (!record) return fail(record.error().message);
  DbError db;
  db.code = record->code;
  db.message = record->message;
  db.detail = record->detail;
  db.hint = record->hint;
  const DsqlError error = classify_db_error(std::move(db), context);
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("kind", error.protocol_kind())
      .member("display", error.display())
      .member("guidance", error.guidance(GuidanceContext{std::move(role), std::move(caller)}))
      .member("awsError", to_aws_error(error, "Query"))
      .end_object();
  std::cout << out << "\n";
  return 0;
}

int wexl_rows() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto doc = json::parse(input);
  if (!doc || !doc->find("columns") || !doc->find("rows")) {
    std::fprintf(stderr, "input must be {\"columns\": [...], \"rows\": [...]}\n");
    return 2;
  }
  std::vector<decode::ColumnSpec> specs;
  for (const auto& c : (*doc)["columns"].as_array()) {
    specs.push_back({c[0].as_string(), static_cast<std::uint32_t>(c[1].to_uint64().value_or(0)),
                     static_cast<std::int32_t>(c[2].to_int64().value_or(-1))});
  }
  const decode::value::WexlRowDecoder decoder(specs, decode::DomainMap{});
  for (const auto& r : (*doc)["rows"].as_array()) {
    std::vector<std::optional<std::string>> row;
    for (const auto& cell : r.as_array()) {
      row.push_back(cell.is_null() ? std::nullopt : std::optional<std::string>(cell.as_string()));
    }
    auto map = decoder.decode_row_map(row);
    if (map) {
      std::printf("%s\n", corvabel::core::wexl::value::to_tagged_json_text(*map).c_str());
    } else {
      std::string out;
      json::Writer w(out);
      w.begin_object().key("error").string(map.error().to_string()).end_object();
      std::printf("%s\n", out.c_str());
    }
  }
  return 0;
}

int probe_main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "wexl-rows" && argc == 2) return wexl_rows();
  if (command == "catalog-sql" && argc == 3) return run_catalog_sql(argv[2]);
  if (command == "describe" && argc == 2) return run_describe();
  if (command == "page" && argc == 4) return run_page(argv[2], argv[3]);
  if (command == "apply-sql" && argc == 4) return run_apply_sql(argv[2], argv[3]);
  if (command == "connect") return run_connect(argc, argv);
  if (command == "query") return run_query(argc, argv);
  if (command == "session") return run_session(argc, argv);
  if (command == "token" && argc == 6) return run_token(argv[2], argv[3], argv[4], argv[5]);
  if (command == "route" && (argc == 4 || argc == 5))
    return run_route(argv[2], argv[3], argc == 5 ? std::optional<std::string_view>(argv[4]) : std::nullopt);
  if (command == "error" && argc >= 3 && argc <= 5)
    return run_error(argv[2], argc >= 4 ? std::optional<std::string>(argv[3]) : std::nullopt,
                     argc >= 5 ? std::optional<std::string>(argv[4]) : std::nullopt);
  return usage();
}

}  // namespace
}  // namespace corvabel::dsql::probe

int main(int argc, char** argv) { return corvabel::dsql::probe::probe_main(argc, argv); }
