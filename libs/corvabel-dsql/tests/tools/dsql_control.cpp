// dsql-control: drives the DSQL control layer from the command line, for
// tests and for comparing with other tools. Not installed. Profiles come
// from the AWS files; the API is made as discovery makes it.
//
//   dsql-control get-cluster PROFILE REGION ID      ClusterDetails
//   dsql-control service-name PROFILE REGION ID     {"serviceName","clusterVpcEndpoint"}
//   dsql-control list-clusters PROFILE REGION [TOKEN]  {"clusters":[{"arn","identifier"}],"nextToken"}
//   dsql-control describe PROFILE REGION ID SECONDS {"details","describeError"}
//   dsql-control endpoint PROFILE [REGION]          {"url","region","error","fips","source"}
//   dsql-control ec2-endpoint PROFILE REGION        {"url"} or {"error"}
//   dsql-control arn TEXT                           {"partition","region","account","clusterId","arn"}
//   dsql-control arn-parts ID REGION ACCOUNT        the same
//
// A failed call prints {"error": AwsError} (an ARN error: {"error": text});
// an answer holding "error" exits 1.

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/aws_tracing/aws_error.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/hash.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dsql/control/cluster.hpp"
#include "corvabel/dsql/control/control_api.hpp"
#include "corvabel/dsql/control/endpoints.hpp"

namespace corvabel::dsql::control::tool {
namespace {

namespace json = platform::json;

constexpr std::string_view kUsage =
    "usage: dsql-control get-cluster|service-name PROFILE REGION ID\n"
    "       dsql-control list-clusters PROFILE REGION [TOKEN]\n"
    "       dsql-control describe PROFILE REGION ID SECONDS\n"
    "       dsql-control endpoint PROFILE [REGION]\n"
    "       dsql-control ec2-endpoint PROFILE REGION\n"
    "       dsql-control arn TEXT\n"
    "       dsql-control arn-parts ID REGION ACCOUNT\n";

// Writes the key even when there is no value, with null in its place, so a reader sees the same
// set of keys for each answer. An empty string stays "" and so can be told apart from an absent
// value.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

// Writes one complete object in value position, so it serves both as the whole answer of
// get-cluster and as the value after the "details" key in describe.
void write_details(json::Writer& w, const ClusterDetails& d) {
  w.begin_object();
  w.key("identifier").string(d.identifier);
  w.key("arn").string(d.arn);
  optional_text(w, "endpoint", d.endpoint);
  optional_text(w, "createdAt", d.created_at);
  w.key("multiRegion");
  // A cluster without multi-region properties gives null. One that has them but lists no clusters
  // gives an object with an empty array, so the two cases stay distinct.
  if (d.multi_region) {
    w.begin_object().key("clusters").begin_array();
    for (const auto& arn : d.multi_region->clusters) w.string(arn);
    w.end_array();
    optional_text(w, "witnessRegion", d.multi_region->witness_region);
    w.end_object();
  } else {
    w.null();
  }
  w.key("encryption");
  if (d.encryption) {
    w.begin_object();
    w.key("encryptionType").string(d.encryption->encryption_type);
    w.key("encryptionStatus").string(d.encryption->encryption_status);
    optional_text(w, "kmsKeyArn", d.encryption->kms_key_arn);
    w.end_object();
  } else {
    w.null();
  }
  w.key("status").string(d.status.text());
  // Unlike the optional parts above, tags are written as an object even when there are none,
  // giving {} and not null.
  w.key("tags").begin_object();
  for (const auto& [key, value] : d.tags) w.key(key).string(value);
  w.end_object();
  w.key("deletionProtection").boolean(d.deletion_protection);
  w.end_object();
}

// Writes only a value, so the caller must have written the key first. The value's type depends on
// the error: an object when it carries an AwsError, otherwise its display text as a string.
void write_error(json::Writer& w, const DsqlError& error) {
  if (const aws_tracing::AwsError* aws = error.aws_error())
    to_json(w, *aws);
  else
    w.string(error.display());
}

// The exit code comes from the flag the caller passes, not from looking into the text, so a caller
// that writes an "error" value must also pass true.
int print(const std::string& out, bool failed) {
  std::cout << out << "\n";
  return failed ? 1 : 0;
}

int print_error(const DsqlError& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error");
  write_error(w, error);
  w.end_object();
  return print(out, true);
}

// Both statics are built on the first call and destroyed in reverse order at exit, so swapping
// them would undo the order wanted here. The arn, arn-parts and usage paths do not call this and
// start no worker threads.
platform::async::Runtime& runtime() {
  // OpenSSL first: its exit handler then runs after the runtime's threads.
  [[maybe_unused]] static const bool crypto_ready = !platform::base::sha256_hex("").empty();
  static platform::async::Runtime rt(platform::async::RuntimeOptions{.worker_threads = 2});
  return rt;
}

// Blocks until the profile is loaded on the shared runtime. A load that gives no result aborts the
// process instead of printing an error object, so callers get a usable config or do not return.
platform::aws::ClientConfig shared_config(const std::string& profile, const std::optional<std::string>& region) {
  auto loaded = runtime().block_on(aws_auth::config_with_mfa_cache(profile, region));
  if (!loaded) std::abort();
  return std::move(*loaded);
}

// The commands that call the control API get it here, while endpoint and ec2-endpoint need only
// the loaded config. The region goes to the config load, the client and the API's context, so all
// three agree.
SdkDsqlControlApi make_api(const std::string& profile, const std::string& region) {
  auto [client, endpoint] = dsql_control_client(shared_config(profile, region), region);
  return SdkDsqlControlApi::with_context(SdkDsqlControlApi(std::move(client)), profile, region);
}

// Unwraps only the outer result, which says whether the task ran to an answer; without one the
// process aborts. For calls such as get_cluster, T is itself a value or a DsqlError, and that
// inner failure goes back to the caller to print.
template <class T>
T finish(platform::async::Task<T> task) {
  auto result = runtime().block_on(std::move(task));
  if (!result) std::abort();
  return std::move(*result);
}

int run_get_cluster(const std::string& profile, const std::string& region, const std::string& id) {
  SdkDsqlControlApi api = make_api(profile, region);
  auto answer = finish(api.get_cluster(id));
  if (!answer) return print_error(answer.error());
  std::string out;
  json::Writer w(out);
  write_details(w, *answer);
  return print(out, false);
}

int run_service_name(const std::string& profile, const std::string& region, const std::string& id) {
  SdkDsqlControlApi api = make_api(profile, region);
  auto answer = finish(api.get_vpc_endpoint_service_name(id));
  if (!answer) return print_error(answer.error());
  std::string out;
  json::Writer w(out);
  w.begin_object().key("serviceName").string(answer->service_name);
  optional_text(w, "clusterVpcEndpoint", answer->cluster_vpc_endpoint);
  w.end_object();
  return print(out, false);
}

// Makes one list call and does not follow nextToken. To read on, run the command again with the
// printed token.
int run_list(const std::string& profile, const std::string& region, std::optional<std::string> token) {
  SdkDsqlControlApi api = make_api(profile, region);
  auto answer = finish(api.list_clusters(std::move(token)));
  if (!answer) return print_error(answer.error());
  std::string out;
  json::Writer w(out);
  w.begin_object().key("clusters").begin_array();
  for (const auto& summary : answer->clusters)
    w.begin_object().key("arn").string(summary.arn).key("identifier").string(summary.identifier).end_object();
  w.end_array();
  optional_text(w, "nextToken", answer->next_token);
  w.end_object();
  return print(out, false);
}

int run_describe(const std::string& profile, const std::string& region, const std::string& id,
                 std::string_view seconds_text) {
  double seconds = 0;
  try {
    seconds = std::stod(std::string(seconds_text));
  } catch (const std::exception&) {
    std::cerr << "SECONDS must be a number\n";
    return 2;
  }
  // std::stod also accepts "nan" and "inf". NaN passes a plain "< 0" test, so finiteness is
  // checked separately, before the value is turned into an integer below.
  if (!std::isfinite(seconds) || seconds < 0) {
    std::cerr << "SECONDS must be a number\n";
    return 2;
  }
  SdkDsqlControlApi api = make_api(profile, region);
  DiscoveredCluster cluster;
  cluster.identifier = id;
  cluster.region = region;
  // Converting a double beyond the int64 range is undefined, so the product is capped just under
  // the maximum of about 9.223e18. For example, 2.5 seconds gives 2500000000 ns, while 1e10
  // seconds would give 1e19 and is cut to 9.2e18, roughly 291 years.
  const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds * 1e9, 9.2e18)));
  // Only the identifier and region are filled in beforehand; details or an error come back in the
  // returned cluster. The wait ends before api goes out of scope, so the task can use it
  // throughout.
  DiscoveredCluster described = finish(describe_cluster(api, std::move(cluster), limit));
  std::string out;
  json::Writer w(out);
  w.begin_object().key("details");
  if (described.details)
    write_details(w, *described.details);
  else
    w.null();
  w.key("describeError");
  if (described.describe_error)
    write_error(w, *described.describe_error);
  else
    w.null();
  w.end_object();
  // A failed describe is part of the answer, under "describeError", so the exit code stays 0.
  return print(out, false);
}

int run_endpoint(const std::string& profile, const std::optional<std::string>& region) {
  auto [config, endpoint] = dsql_control_config(shared_config(profile, region), region);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  optional_text(w, "url", endpoint.url);
  optional_text(w, "region", endpoint.region);
  optional_text(w, "error", endpoint.error);
  w.key("fips").boolean(endpoint.fips);
  w.key("source");
  if (endpoint.source)
    w.string(to_string(*endpoint.source));
  else
    w.null();
  w.end_object();
  // An endpoint error does not cut the answer short: url, region, fips and source are still
  // printed beside it, and only the exit code changes.
  return print(out, endpoint.error.has_value());
}

int run_ec2_endpoint(const std::string& profile, const std::string& region) {
  auto url = ec2_endpoint(shared_config(profile, region), region);
  std::string out;
  json::Writer w(out);
  // The key and the text are picked by the same test, so the object holds exactly one of "url" and
  // "error".
  w.begin_object().key(url ? "url" : "error").string(url ? *url : url.error()).end_object();
  return print(out, !url);
}

// Shared by arn and arn-parts, so both ways of making a ClusterArn print alike. The "arn" value is
// asked of the parsed object, not echoed from the input.
int print_arn(const std::expected<ClusterArn, DsqlError>& arn) {
  if (!arn) return print_error(arn.error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("partition").string(arn->partition);
  w.key("region").string(arn->region);
  w.key("account").string(arn->account);
  w.key("clusterId").string(arn->cluster_id);
  w.key("arn").string(arn->text());
  w.end_object();
  return print(out, false);
}

int main_impl(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << kUsage;
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& command = args[0];
  // The count includes the command itself, so get-cluster with its three arguments needs n == 4. A
  // known command with the wrong count falls through to the usage text and exit code 2, which
  // keeps misuse apart from a failed call's 1.
  const std::size_t n = args.size();
  if ((command == "get-cluster" || command == "service-name") && n == 4)
    return command == "get-cluster" ? run_get_cluster(args[1], args[2], args[3])
                                    : run_service_name(args[1], args[2], args[3]);
  if (command == "list-clusters" && (n == 3 || n == 4))
    return run_list(args[1], args[2], n == 4 ? std::optional<std::string>(args[3]) : std::nullopt);
  if (command == "describe" && n == 5) return run_describe(args[1], args[2], args[3], args[4]);
  if (command == "endpoint" && (n == 2 || n == 3))
    return run_endpoint(args[1], n == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
  if (command == "ec2-endpoint" && n == 3) return run_ec2_endpoint(args[1], args[2]);
  if (command == "arn" && n == 2) return print_arn(ClusterArn::parse(args[1]));
  if (command == "arn-parts" && n == 4) return print_arn(ClusterArn::from_parts(args[1], args[2], args[3]));
  return usage();
}

}  // namespace
}  // namespace corvabel::dsql::control::tool

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvabel::dsql::control::tool::main_impl(args);
}
