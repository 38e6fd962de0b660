// The EC2 VPC endpoint client's request body, its two XML readers and the
// paging loop over a fake lookup.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>

#include "corvabel/dsql/control/ec2.hpp"

namespace corvabel::dsql::control {
namespace {

// The body is form-encoded, with pairs in a fixed order and NextToken added last when there is a
// token. The URL is used as given, path included.
TEST(Ec2Request, BodyHoldsTheFourPairsThenTheToken) {
  const auto first = describe_vpc_endpoints_request("http://127.0.0.1:9/prefix", "com.amazonaws.vpce.us-east-1.vpce-svc-1",
                                                    std::nullopt);
  EXPECT_EQ(first.url, "http://127.0.0.1:9/prefix");
  EXPECT_EQ(first.body,
            "Action=DescribeVpcEndpoints&Version=2016-11-15&Filter.1.Name=service-name&Filter.1.Value.1="
            "com.amazonaws.vpce.us-east-1.vpce-svc-1");
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "content-type");
  EXPECT_EQ(first.headers[0].second, "application/x-www-form-urlencoded; charset=utf-8");
  // Shows the escaping: a space becomes +, a slash %2F, a tilde %7E and an equals sign %3D, while
  // * stays as it is.
  const auto next = describe_vpc_endpoints_request("http://h", "a b/c*~", std::string("t/1=="));
  EXPECT_EQ(next.body,
            "Action=DescribeVpcEndpoints&Version=2016-11-15&Filter.1.Name=service-name&Filter.1.Value.1=a+b%2Fc*%7E"
            "&NextToken=t%2F1%3D%3D");
}

// Wraps `items` in the endpoint set of a full response; `more` goes after the set, as its sibling,
// which is where nextToken belongs.
std::string endpoints_document(const std::string& items, const std::string& more = "") {
  return R"(<?xml version="1.0"?><DescribeVpcEndpointsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)"
         "<requestId>r</requestId><vpcEndpointSet>" +
         items + "</vpcEndpointSet>" + more + "</DescribeVpcEndpointsResponse>";
}

// The reader goes by position rather than by name for list entries: item, member and entry are all
// accepted. Unknown elements are skipped with their children, and &amp; is decoded.
TEST(Ec2Xml, ReadsEndpointsAndTheToken) {
  const std::string body = endpoints_document(
      "<item><vpcEndpointId>vpce-1</vpcEndpointId><vpcId>vpc-1</vpcId><state>available</state>"
      "<privateDnsEnabled>true</privateDnsEnabled><unknown><deep>x</deep></unknown>"
      "<dnsEntrySet><item><dnsName>a.example</dnsName></item><entry><dnsName>b&amp;.example</dnsName>"
      "<dnsName>a.example</dnsName></entry></dnsEntrySet></item>"
      "<member><!-- none --><state>pending</state><privateDnsEnabled>True</privateDnsEnabled></member>",
      "<nextToken>tok</nextToken>");
  auto page = parse_describe_vpc_endpoints(body);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->endpoints.size(), 2u);
  const VpcEndpointDns& first = page->endpoints[0];
  EXPECT_EQ(first.vpc_endpoint_id, "vpce-1");
  EXPECT_EQ(first.vpc_id, "vpc-1");
  EXPECT_EQ(first.state, "available");
  EXPECT_TRUE(first.private_dns_enabled);
  // One entry holds two dnsName elements and both are kept, in document order. The repeated
  // a.example is not removed.
  EXPECT_EQ(first.dns_names, (std::vector<std::string>{"a.example", "b&.example", "a.example"}));
  const VpcEndpointDns& second = page->endpoints[1];
  // A missing endpoint ID reads as an empty string, whereas a missing VPC ID stays absent.
  EXPECT_EQ(second.vpc_endpoint_id, "");
  EXPECT_FALSE(second.vpc_id);
  EXPECT_FALSE(second.private_dns_enabled) << "only the exact text \"true\"";
  EXPECT_TRUE(second.dns_names.empty());
  EXPECT_EQ(page->next_token, "tok");
}

TEST(Ec2Xml, RefusesDocumentsItCannotRead) {
  // The cut-off case ends this document just before </vpcEndpointId>, inside an open element, so a
  // partial body is an error and not a shorter list.
  const std::string whole = endpoints_document("<item><vpcEndpointId>vpce-1</vpcEndpointId></item>");
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"wrong root", {"<Other><vpcEndpointSet/></Other>", "expected DescribeVpcEndpointsResponse, found Other"}},
      {"cut-off body", {whole.substr(0, whole.find("</vpcEndpointId>")), "truncated XML document"}},
      {"element instead of text",
       {endpoints_document("<item><state><x/></state></item>"), "looking for a data element, found: "}},
  };
  for (const auto& [name, c] : cases) {
    auto page = parse_describe_vpc_endpoints(c.first);
    ASSERT_FALSE(page) << name;
    // Compares just the start of the message, which leaves room for details after it, such as the
    // element that was found.
    EXPECT_TRUE(page.error().starts_with(c.second)) << name << ": " << page.error();
  }
  EXPECT_FALSE(parse_describe_vpc_endpoints("")) << "no root";
}

// An entity declared in the document's own DOCTYPE is left as the literal text &x; and the
// document is still read. Replacing it would let a response define its own text.
TEST(Ec2Xml, ExpandsNoDeclaredEntity) {
  auto page = parse_describe_vpc_endpoints(
      R"(<?xml version="1.0"?><!DOCTYPE DescribeVpcEndpointsResponse [<!ENTITY x "expanded">]>)"
      "<DescribeVpcEndpointsResponse><vpcEndpointSet><item><state>&x;</state></item></vpcEndpointSet>"
      "</DescribeVpcEndpointsResponse>");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->endpoints.size(), 1u);
  EXPECT_EQ(page->endpoints[0].state, "&x;");
}

// With several errors in the response, code and message both come from the first one. The request
// ID sits outside the Errors element and is read as well.
TEST(Ec2Xml, ReadsTheFirstErrorOnly) {
  auto error = parse_error_response(
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>not allowed</Message></Error>"
      "<Error><Code>Second</Code><Message>later</Message></Error></Errors><RequestID>req-1</RequestID></Response>");
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->code, "UnauthorizedOperation");
  EXPECT_EQ(error->message, "not allowed");
  EXPECT_EQ(error->request_id(), "req-1");
  // An error without a code is refused even though it has a message; so is a body that isn't XML,
  // such as a plain "Forbidden".
  EXPECT_EQ(parse_error_response("<Response><Errors><Error><Message>m</Message></Error></Errors></Response>").error(),
            "no EC2 error code");
  EXPECT_FALSE(parse_error_response("Forbidden"));
}

// Pages by token ("" is the first); each call is counted.
class FakeEndpoints final : public VpcEndpointApi {
 public:
  // Looking up a token with no page here throws, so a request the test did not plan for does not
  // pass unnoticed.
  std::map<std::string, ControlResult<VpcEndpointPage>> pages;
  // Mutable because the overridden method is const but still has to record its calls.
  mutable std::vector<std::string> asked;
  platform::async::Task<ControlResult<VpcEndpointPage>> describe_vpc_endpoints(
      std::string, std::optional<std::string> token) const override {
    asked.push_back(token.value_or(""));
    co_return pages.at(token.value_or(""));
  }
};

// Builds a page with one available endpoint for each ID. The token may be absent, empty or set,
// and the paging loop has to cope with each.
VpcEndpointPage page_of(std::vector<std::string> ids, std::optional<std::string> token) {
  VpcEndpointPage page;
  for (auto& id : ids) page.endpoints.push_back(VpcEndpointDns{id, std::nullopt, "available", false, {}});
  page.next_token = std::move(token);
  return page;
}

// Covers three ways for paging to end besides a missing token. A result has two layers: the outer
// one says that the task finished, the inner one holds the endpoints or the error.
TEST(Ec2Paging, StopsQuietlyOnARepeatedOrEmptyTokenAndDropsAllOnAFailure) {
  platform::async::Runtime runtime({.worker_threads = 1});
  const auto ids = [](const std::vector<VpcEndpointDns>& found) {
    std::vector<std::string> out;
    for (const auto& e : found) out.push_back(e.vpc_endpoint_id);
    return out;
  };
  // The third page points back to t1, which was already used. The loop stops there and keeps a, b
  // and c; the recorded calls show that t1 was not asked for twice.
  FakeEndpoints repeating;
  repeating.pages.emplace("", page_of({"a"}, "t1"));
  repeating.pages.emplace("t1", page_of({"b"}, "t2"));
  repeating.pages.emplace("t2", page_of({"c"}, "t1"));
  auto found = runtime.block_on(describe_vpc_endpoints_for_service(repeating, "svc"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(ids(**found), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(repeating.asked, (std::vector<std::string>{"", "t1", "t2"}));

  // An empty token ends the list like a missing one. Following it would fetch the first page again
  // and return "a" twice.
  FakeEndpoints empty_token;
  empty_token.pages.emplace("", page_of({"a"}, ""));
  found = runtime.block_on(describe_vpc_endpoints_for_service(empty_token, "svc"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(ids(**found), (std::vector<std::string>{"a"}));

  // The first page succeeds and the second fails. The result is the error alone, so a caller can't
  // mistake "a" for the full list.
  FakeEndpoints failing;
  failing.pages.emplace("", page_of({"a"}, "t1"));
  failing.pages.emplace("t1", std::unexpected(DsqlError::internal("broken")));
  found = runtime.block_on(describe_vpc_endpoints_for_service(failing, "svc"));
  ASSERT_TRUE(found);
  ASSERT_FALSE(*found);
  EXPECT_EQ(found->error().display(), "broken");
}

TEST(Ec2Client, AnUnusableEndpointFailsWithoutARequest) {
  platform::aws::ClientConfig config;
  // Answers each environment lookup with nothing, so variables set on the machine don't change the
  // result.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  Ec2QueryVpcEndpointApi api(config, "");
  platform::async::Runtime runtime({.worker_threads = 1});
  auto page = runtime.block_on(api.with_profile("dev").describe_vpc_endpoints("svc", std::nullopt));
  ASSERT_TRUE(page);
  ASSERT_FALSE(*page);
  EXPECT_TRUE(page->error().display().starts_with("The profile's EC2 endpoint settings can't be used: "))
      << page->error().display();
  // The failure comes from the settings and not from an AWS reply, so it carries no AWS error
  // record.
  EXPECT_EQ(page->error().aws_error(), nullptr);
}

}  // namespace
}  // namespace corvabel::dsql::control
