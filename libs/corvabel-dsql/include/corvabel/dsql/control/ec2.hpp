#pragma once

// The VPC endpoints that serve a cluster's endpoint service, found with the
// EC2 Query API operation DescribeVpcEndpoints: a small client of its own (a
// signed form POST answered with XML) built from the same client
// configuration as every AWS client, its failures reported as the shared AWS
// error record.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/async/task.hpp>
#include <platform/aws/client_config.hpp>
#include <platform/aws/credentials.hpp>
#include <platform/aws/service_error.hpp>
#include <platform/aws/http_transport.hpp>

#include "corvabel/dsql/control/control_api.hpp"
#include "corvabel/dsql/errors.hpp"

namespace corvabel::dsql::control {

// One VPC endpoint of an answer.
struct VpcEndpointDns {
  std::string vpc_endpoint_id;  // empty when the item has none
  std::optional<std::string> vpc_id;
  std::optional<std::string> state;  // as EC2 wrote it
  bool private_dns_enabled = false;  // only for the exact text "true"
  std::vector<std::string> dns_names;  // answer order, duplicates kept

  friend bool operator==(const VpcEndpointDns&, const VpcEndpointDns&) = default;
};

struct VpcEndpointPage {
  std::vector<VpcEndpointDns> endpoints;
  std::optional<std::string> next_token;
};

// Shared by reference; calls may run at the same time.
class VpcEndpointApi {
 public:
  virtual ~VpcEndpointApi() = default;
  virtual platform::async::Task<ControlResult<VpcEndpointPage>> describe_vpc_endpoints(
      std::string service_name, std::optional<std::string> next_token) const = 0;
};

// A request before it is sent: the endpoint URL unchanged, the headers in
// sending order, the form body.
struct Ec2QueryRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Ec2QueryVpcEndpointApi final : public VpcEndpointApi {
 public:
  // Takes the credentials provider, the signing clock and the transport of
  // `config` and resolves the EC2 endpoint of `region` once; never fails (an
  // unusable endpoint is reported by every call).
  Ec2QueryVpcEndpointApi(const platform::aws::ClientConfig& config, std::string region);

  // The client with `profile` set; it only fills the failure records.
  [[nodiscard]] Ec2QueryVpcEndpointApi with_profile(std::string profile) const;

  // One DescribeVpcEndpoints request: one HTTP exchange of at most 30 s,
  // no redirect followed, nothing retried.
  platform::async::Task<ControlResult<VpcEndpointPage>> describe_vpc_endpoints(
      std::string service_name, std::optional<std::string> next_token) const override;

  [[nodiscard]] const std::expected<std::string, std::string>& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  [[nodiscard]] const std::optional<std::string>& profile() const noexcept { return profile_; }

 private:
  std::expected<std::string, std::string> endpoint_;
  std::string region_;
  std::optional<std::string> profile_;
  std::function<std::chrono::system_clock::time_point()> time_source_;
  platform::aws::CredentialsProviderPtr credentials_;
  std::shared_ptr<platform::aws::HttpTransport> transport_;
};

inline constexpr std::chrono::seconds kEc2ExchangeLimit{30};

// The form POST of one page: "content-type" as its only header.
[[nodiscard]] Ec2QueryRequest describe_vpc_endpoints_request(std::string_view endpoint_url,
                                                             std::string_view service_name,
                                                             const std::optional<std::string>& next_token);

// Signs `request` with Signature Version 4 for service "ec2": appends
// "x-amz-date", "authorization" and, with a session token,
// "x-amz-security-token". Fails when the URL cannot be read.
[[nodiscard]] std::expected<void, std::string> sign_ec2_request(Ec2QueryRequest& request,
                                                                const platform::aws::Credentials& credentials,
                                                                std::string_view region,
                                                                std::chrono::system_clock::time_point now);

// The answer of a successful call; failures as the XML message.
[[nodiscard]] std::expected<VpcEndpointPage, std::string> parse_describe_vpc_endpoints(std::string_view body);

// Code, message and request id (extra "aws_request_id") of an EC2 error
// document; failures as the XML message ("no EC2 error code", ...).
[[nodiscard]] std::expected<platform::aws::ServiceError, std::string> parse_error_response(std::string_view body);

// Every endpoint of the service, page after page, until a page has no
// token, an empty one or one already used; the first failure ends it and
// drops what was gathered. No time limit of its own.
[[nodiscard]] platform::async::Task<ControlResult<std::vector<VpcEndpointDns>>> describe_vpc_endpoints_for_service(
    const VpcEndpointApi& api, std::string service_name);

}  // namespace corvabel::dsql::control
