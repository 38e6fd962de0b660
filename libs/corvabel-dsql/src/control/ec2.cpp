/*
 * Lists the VPC endpoints that belong to one endpoint service by speaking EC2's form-and-XML query
 * protocol directly. For each page, Ec2QueryVpcEndpointApi gets credentials, builds the form
 * request, signs it, rebuilds it as an HTTP request, sends it and parses the XML reply with
 * pugixml. Signing has to come after the URL and body are final, since the signature covers them.
 * Failures become a DsqlError that tells apart a request that could not be built, one that could
 * not be sent, an unreadable success and an error answer. describe_vpc_endpoints_for_service
 * repeats the call, following page tokens until the listing ends.
 */
#include "corvabel/dsql/control/ec2.hpp"

#include <set>
#include <utility>

#include <pugixml.hpp>

#include <corvabel/aws_tracing/sdk_failure.hpp>
#include <fmt/format.h>
#include <platform/aws/call_failure.hpp>
#include <platform/aws/curl_transport.hpp>
#include <platform/aws/http_request.hpp>
#include <platform/aws/scrubbed_send.hpp>
#include <platform/aws/secret_scrubber.hpp>
#include <platform/aws/sigv4_signer.hpp>
#include <platform/aws/url.hpp>

#include "corvabel/dsql/control/endpoints.hpp"

namespace corvabel::dsql::control {

namespace ec2_detail {

namespace aws = platform::aws;

constexpr std::string_view kService = "ec2";
constexpr std::string_view kOperation = "DescribeVpcEndpoints";
constexpr std::string_view kContentType = "application/x-www-form-urlencoded; charset=utf-8";

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a
// space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The shift below needs an unsigned byte: a negative char would give an index outside kHex.
    // For 0xC3 the two indexes are 12 and 3, which gives "C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// The name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// The element's first run of character data (comments and processing
// instructions before it skipped); empty when it has none; an error when a
// child element comes first.
std::expected<std::string, std::string> element_text(const pugi::xml_node& element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return std::string(child.value());
      case pugi::node_element:
        // A nested element where text is expected means the reply has another shape than the
        // caller assumes, so it is reported instead of being read as an empty value.
        return std::unexpected(fmt::format("looking for a data element, found: start element <{}>", child.name()));
      default:
        break;
    }
  }
  return std::string();
}

// The whole document, or the reader's error; a document that ends while an
// element is still open is "truncated XML document". No DTD is processed and
// no entity other than the predefined ones and character references is
// expanded.
std::expected<pugi::xml_node, std::string> read_document(pugi::xml_document& document, std::string_view body) {
  // Comments and processing instructions are left out of the tree, as is text made only of white
  // space, so an indented but otherwise empty element reads as empty text.
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), kFlags, pugi::encoding_utf8);
  // The reader reports input that ends inside an element as a tag mismatch
  // at its last byte.
  if (parsed.status == pugi::status_end_element_mismatch && !body.empty() &&
      static_cast<std::size_t>(parsed.offset) + 1 >= body.size()) {
    // The offset decides between the two cases: in a body of 100 bytes, a mismatch at offset 99 or
    // later counts as truncation, while one at offset 40 is a wrong closing tag and keeps the
    // reader's own description.
    return std::unexpected(std::string("truncated XML document"));
  }
  if (!parsed) return std::unexpected(std::string(parsed.description()));
  pugi::xml_node root = document.document_element();
  if (!root) return std::unexpected(std::string("No root element found"));
  return root;
}

// Fields may come in any order, and missing ones leave the defaults of VpcEndpointDns. If a wanted
// field holds an element instead of text, the whole endpoint is refused, and with it the page in
// parse_describe_vpc_endpoints.
std::expected<VpcEndpointDns, std::string> read_endpoint(const pugi::xml_node& item) {
  VpcEndpointDns endpoint;
  for (pugi::xml_node field = item.first_child(); field; field = field.next_sibling()) {
    if (field.type() != pugi::node_element) continue;
    const std::string_view name = local_name(field);
    if (name == "dnsEntrySet") {
      // Names sit two levels down: each child element of the set is one entry, whatever its tag,
      // and each dnsName inside adds a name in document order.
      for (pugi::xml_node entry = field.first_child(); entry; entry = entry.next_sibling()) {
        if (entry.type() != pugi::node_element) continue;
        for (pugi::xml_node dns = entry.first_child(); dns; dns = dns.next_sibling()) {
          if (dns.type() != pugi::node_element || local_name(dns) != "dnsName") continue;
          auto text = element_text(dns);
          if (!text) return std::unexpected(std::move(text.error()));
          endpoint.dns_names.push_back(std::move(*text));
        }
      }
      continue;
    }
    // Unwanted fields are dropped before element_text sees them. Many hold nested elements, which
    // element_text would report as an error, so this test must stay ahead of the read.
    if (name != "vpcEndpointId" && name != "vpcId" && name != "state" && name != "privateDnsEnabled") continue;
    auto text = element_text(field);
    if (!text) return std::unexpected(std::move(text.error()));
    if (name == "vpcEndpointId") {
      endpoint.vpc_endpoint_id = std::move(*text);
    } else if (name == "vpcId") {
      endpoint.vpc_id = std::move(*text);
    } else if (name == "state") {
      endpoint.state = std::move(*text);
    } else {
      // Only the exact text "true" switches this on; "True", "1" or an empty element count as
      // false.
      endpoint.private_dns_enabled = *text == "true";
    }
  }
  return endpoint;
}

// The status line's reason phrase of the statuses EC2 and proxies answer.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The request id of "x-amzn-requestid" when it holds only visible ASCII
// characters and tabs.
std::optional<std::string> request_id_of(const aws::HttpResponse& response) {
  const auto value = response.headers.get("x-amzn-requestid");
  if (!value) return std::nullopt;
  // One unfit character rejects the whole value instead of being cut out, since a shortened id
  // would no longer match the request it names.
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// The answer record a failure carries: the status, no body, the request id.
aws::HttpResponse raw_response(std::uint16_t status, const std::optional<std::string>& request_id) {
  aws::HttpResponse raw;
  raw.status = status;
  if (request_id) raw.headers.set("x-amzn-requestid", *request_id);
  return raw;
}

// The four kinds of timeout become one, and a kind not listed here falls to other, so a new
// transport kind that means a timeout has to be added by hand.
aws::ConnectorErrorKind connector_error(const aws::TransportError& error) {
  switch (error.kind) {
    case aws::TransportErrorKind::connect_timeout:
    case aws::TransportErrorKind::read_timeout:
    case aws::TransportErrorKind::attempt_timeout:
    case aws::TransportErrorKind::deadline:
      return aws::ConnectorErrorKind::timeout;
    case aws::TransportErrorKind::io:
      return aws::ConnectorErrorKind::io;
    default:
      return aws::ConnectorErrorKind::other;
  }
}

// A body as UTF-8 text: a UTF-8 byte-order mark dropped, UTF-16 (by its
// mark) converted; malformed sequences replaced.
std::string body_text(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const bool little = body.starts_with("\xFF\xFE");
  const bool big = body.starts_with("\xFE\xFF");
  // Without a UTF-16 mark the bytes are passed on as they are, and the XML reader deals with them.
  if (!little && !big) return std::string(body);
  body.remove_prefix(2);
  std::string out;
  // Appends one code point as one to four UTF-8 bytes. U+20AC takes the three-byte branch: 0xE0 |
  // 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  const auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // Reads the two bytes at i and i + 1, so the caller must make sure that both exist. The bytes 3C
  // 00 read as little-endian give 0x003C, the character "<".
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  // Steps by whole 16-bit units; a single byte left over at the end is ignored.
  for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
    const char32_t first = unit(i);
    // A high surrogate needs the next unit, whose last byte is at i + 3, hence the length test
    // before reading it.
    if (first >= 0xD800 && first <= 0xDBFF && i + 3 < body.size()) {
      const char32_t second = unit(i + 2);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        // Joins the ten payload bits of each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. The extra step of 2 keeps the low half from being read again.
        put(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD. Only that one unit is consumed, so the unit
    // after it is still decoded in its own right.
    put(first >= 0xD800 && first <= 0xDFFF ? 0xFFFD : first);
  }
  return out;
}

DsqlError aws_failure(const aws_tracing::AwsErrorContext& context, const aws::CallFailure& failure) {
  return DsqlError::aws(aws_tracing::aws_error_from_extraction(context, aws_tracing::extract_aws_failure(failure)));
}

}  // namespace ec2_detail

namespace ed = ec2_detail;

// The result is unsigned; sign_ec2_request adds the remaining headers. Service name and token are
// encoded because a "&" or "=" inside them would otherwise split the form: "a=b&c" is sent as
// "a%3Db%26c".
Ec2QueryRequest describe_vpc_endpoints_request(std::string_view endpoint_url, std::string_view service_name,
                                               const std::optional<std::string>& next_token) {
  Ec2QueryRequest request;
  request.url = std::string(endpoint_url);
  request.headers.emplace_back("content-type", std::string(ed::kContentType));
  request.body = "Action=DescribeVpcEndpoints&Version=2016-11-15&Filter.1.Name=service-name&Filter.1.Value.1=" +
                 ed::form_encode(service_name);
  // An unset token asks for the first page. A set token is sent even when empty, so callers stop
  // on an empty one instead of passing it back.
  if (next_token) request.body += "&NextToken=" + ed::form_encode(*next_token);
  return request;
}

namespace ec2_detail {

// The HTTP request of an EC2 request: its URL split, its headers in order.
std::expected<aws::HttpRequest, std::string> http_request(const Ec2QueryRequest& request) {
  auto url = aws::parse_url(request.url);
  if (!url) return std::unexpected("The EC2 endpoint URL can't be read: " + aws::redact_url(request.url));
  aws::HttpRequest http;
  http.method = "POST";
  http.scheme = url->scheme;
  http.host = url->host;
  http.port = url->port;
  // An HTTP request line needs a path, and signing uses "/" for an empty one, so the default is
  // set here where both uses get it.
  http.path = url->path.empty() ? "/" : url->path;
  http.query = url->query;
  for (const auto& [name, value] : request.headers) http.headers.add(name, value);
  http.body = request.body;
  return http;
}

}  // namespace ec2_detail

// Signs a temporary HTTP form and copies the resulting headers back to request. On failure request
// is unchanged. Call it once for each request: the headers are appended, not replaced, so a second
// call would leave two dates and two authorizations.
std::expected<void, std::string> sign_ec2_request(Ec2QueryRequest& request,
                                                  const platform::aws::Credentials& credentials,
                                                  std::string_view region, std::chrono::system_clock::time_point now) {
  auto http = ed::http_request(request);
  if (!http) return std::unexpected(std::move(http.error()));
  const platform::aws::SigningScope scope{std::string(region), std::string(ed::kService), false, false};
  platform::aws::sign_request(*http, credentials, scope, now);
  const auto date = http->headers.get("x-amz-date");
  const auto authorization = http->headers.get("authorization");
  if (!date || !authorization) return std::unexpected(std::string("the request could not be signed"));
  request.headers.emplace_back("x-amz-date", std::string(*date));
  request.headers.emplace_back("authorization", std::string(*authorization));
  // Present only if the signer set a session token; temporary credentials are refused without it.
  if (const auto token = http->headers.get("x-amz-security-token")) {
    request.headers.emplace_back("x-amz-security-token", std::string(*token));
  }
  return {};
}

std::expected<VpcEndpointPage, std::string> parse_describe_vpc_endpoints(std::string_view body) {
  pugi::xml_document document;
  auto root = ed::read_document(document, body);
  if (!root) return std::unexpected(std::move(root.error()));
  // Well-formed XML is not enough: a proxy's page or another action's reply would otherwise pass
  // as a page with no endpoints.
  if (ed::local_name(*root) != "DescribeVpcEndpointsResponse") {
    return std::unexpected(fmt::format("expected DescribeVpcEndpointsResponse, found {}", ed::local_name(*root)));
  }
  VpcEndpointPage page;
  for (pugi::xml_node child = root->first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = ed::local_name(child);
    if (name == "vpcEndpointSet") {
      for (pugi::xml_node item = child.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element) continue;
        auto endpoint = ed::read_endpoint(item);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        page.endpoints.push_back(std::move(*endpoint));
      }
    } else if (name == "nextToken") {
      auto text = ed::element_text(child);
      if (!text) return std::unexpected(std::move(text.error()));
      // An empty nextToken element is kept as empty text, and describe_vpc_endpoints_for_service
      // takes that as the end of the listing.
      page.next_token = std::move(*text);
    }
  }
  return page;
}

// Reads Errors, then its first child element, then Code and Message. The root's name is not
// checked; the test for a code at the end is what tells an EC2 error from other XML. The caller
// treats a failure here as an unreadable error body, not as a failure of its own.
std::expected<platform::aws::ServiceError, std::string> parse_error_response(std::string_view body) {
  pugi::xml_document document;
  auto root = ed::read_document(document, body);
  if (!root) return std::unexpected(std::move(root.error()));
  platform::aws::ServiceError error;
  error.service = std::string(ed::kService);
  error.operation = std::string(ed::kOperation);
  for (pugi::xml_node child = root->first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = ed::local_name(child);
    if (name == "Errors") {
      pugi::xml_node first = child.first_child();
      while (first && first.type() != pugi::node_element) first = first.next_sibling();
      // An Errors element with no child adds nothing, but the rest of the document is still read,
      // so a request id after it is not lost.
      if (!first) continue;
      for (pugi::xml_node field = first.first_child(); field; field = field.next_sibling()) {
        if (field.type() != pugi::node_element) continue;
        const std::string_view field_name = ed::local_name(field);
        if (field_name != "Code" && field_name != "Message") continue;
        auto text = ed::element_text(field);
        if (!text) return std::unexpected(std::move(text.error()));
        (field_name == "Code" ? error.code : error.message) = std::move(*text);
      }
    } else if (name == "RequestID") {
      auto text = ed::element_text(child);
      if (!text) return std::unexpected(std::move(text.error()));
      error.extras["aws_request_id"] = std::move(*text);
    }
  }
  if (!error.code) return std::unexpected(std::string("no EC2 error code"));
  return error;
}

// Members are initialised in the order the class declares them, not in the order listed here.
// endpoint_ reads region before region_ moves it away, so endpoint_ must stay declared first. A
// bad endpoint setting does not fail construction; it is kept and reported by each call.
Ec2QueryVpcEndpointApi::Ec2QueryVpcEndpointApi(const platform::aws::ClientConfig& config, std::string region)
    : endpoint_(ec2_endpoint(config, region)),
      region_(std::move(region)),
      time_source_(config.signing_clock),
      credentials_(config.credentials),
      transport_(config.transport) {
  if (!time_source_) time_source_ = [] { return std::chrono::system_clock::now(); };
  if (!transport_) transport_ = platform::aws::CurlTransport::shared();
}

// Returns a changed copy and leaves this object alone. The profile serves to label failures:
// endpoint and credentials remain those taken from the constructor's config.
Ec2QueryVpcEndpointApi Ec2QueryVpcEndpointApi::with_profile(std::string profile) const {
  Ec2QueryVpcEndpointApi api = *this;
  api.profile_ = std::move(profile);
  return api;
}

// Makes one exchange for one page. The coroutine uses the object's members after it suspends, so
// the object must outlive the returned task.
platform::async::Task<ControlResult<VpcEndpointPage>> Ec2QueryVpcEndpointApi::describe_vpc_endpoints(
    std::string service_name, std::optional<std::string> next_token) const {
  namespace aws = platform::aws;
  if (!endpoint_) {
    co_return std::unexpected(
        DsqlError::internal("The profile's EC2 endpoint settings can't be used: " + endpoint_.error()));
  }
  aws_tracing::AwsErrorContext context;
  context.operation = std::string(ed::kOperation);
  context.service = aws_tracing::AwsService::dsql;
  context = std::move(context).maybe_profile(profile_).with_region(region_).with_resource(service_name);
  const std::string service(ed::kService);
  const std::string operation(ed::kOperation);

  if (!credentials_) {
    auto missing = std::make_shared<aws::GenericError>("No AWS credentials are configured for this profile.");
    co_return std::unexpected(ed::aws_failure(context, aws::CallFailure::construction(service, operation, missing)));
  }
  // Credentials are fetched for each page, so a long listing can pick up renewed ones between
  // pages.
  auto providing = credentials_->provide_credentials();
  aws::CredentialsResult credentials = co_await std::move(providing);
  if (!credentials) {
    co_return std::unexpected(
        ed::aws_failure(context, aws::CallFailure::construction(service, operation, credentials.error())));
  }

  Ec2QueryRequest request = describe_vpc_endpoints_request(*endpoint_, service_name, next_token);
  // The clock is read here, after the wait for credentials, so that the signing time is close to
  // the time of sending.
  if (auto signed_ = sign_ec2_request(request, *credentials, region_, time_source_()); !signed_) {
    auto cause = std::make_shared<aws::GenericError>(std::move(signed_.error()));
    co_return std::unexpected(ed::aws_failure(context, aws::CallFailure::construction(service, operation, cause)));
  }
  // Built again from request, which now includes the signature headers; the HTTP form used inside
  // sign_ec2_request is gone.
  auto http = ed::http_request(request);
  if (!http) {
    auto cause = std::make_shared<aws::GenericError>(std::move(http.error()));
    co_return std::unexpected(ed::aws_failure(context, aws::CallFailure::construction(service, operation, cause)));
  }

  // Whatever an echoing endpoint sends back loses the signature, the session
  // token and the keys before it reaches a record or a message.
  aws::SecretScrubber scrubber;
  scrubber.add(credentials->secret_access_key());
  aws::TransferOptions options;
  // The limit is set for a single page's exchange. The paging loop adds no limit of its own, so a
  // listing of many pages can take many times as long.
  options.attempt_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEc2ExchangeLimit);
  auto sending = aws::send_scrubbed(*transport_, std::move(*http), std::move(options), scrubber);
  aws::TransportResult answer = co_await std::move(sending);
  if (!answer) {
    co_return std::unexpected(ed::aws_failure(
        context, aws::CallFailure::dispatch(service, operation, ed::connector_error(answer.error()),
                                            scrubber.scrub(answer.error().text))));
  }
  const std::optional<std::string> request_id = ed::request_id_of(*answer);
  const std::string text = ed::body_text(answer->body);
  // A success status with a body that does not parse is still a failure, reported with its status
  // and request id. Any other status that arrives here, redirects included, goes on to the error
  // path.
  if (answer->status >= 200 && answer->status <= 299) {
    auto page = parse_describe_vpc_endpoints(text);
    if (!page) {
      auto cause = std::make_shared<aws::GenericError>(std::move(page.error()));
      co_return std::unexpected(ed::aws_failure(
          context,
          aws::CallFailure::response(service, operation, ed::raw_response(answer->status, request_id), cause)));
    }
    co_return std::move(*page);
  }
  auto parsed = parse_error_response(text);
  aws::ServiceError error;
  if (parsed) {
    error = std::move(*parsed);
    scrubber.scrub(error);
  } else {
    // Reached when the body is no EC2 error, such as a proxy's HTML page: status 503 gives "HTTP
    // 503 Service Unavailable without a readable EC2 error".
    error.service = service;
    error.operation = operation;
    std::string status = std::to_string(answer->status);
    if (const auto reason = ed::reason_phrase(answer->status); !reason.empty()) status += " " + std::string(reason);
    error.message = "HTTP " + status + " without a readable EC2 error";
  }
  // The id in the XML body takes precedence; the header only fills the gap.
  if (!error.extras.contains("aws_request_id") && request_id) error.extras["aws_request_id"] = *request_id;
  co_return std::unexpected(ed::aws_failure(
      context, aws::CallFailure::service_error(ed::raw_response(answer->status, request_id), std::move(error))));
}

// Gathers all pages in the order received, without removing duplicates. An error on a later page
// discards the endpoints found so far, so a caller gets the listing or an error, not a part marked
// as an error. The reference to api must stay valid until the task ends.
platform::async::Task<ControlResult<std::vector<VpcEndpointDns>>> describe_vpc_endpoints_for_service(
    const VpcEndpointApi& api, std::string service_name) {
  std::vector<VpcEndpointDns> found;
  std::set<std::string> seen;
  std::optional<std::string> token;
  for (;;) {
    auto asking = api.describe_vpc_endpoints(service_name, token);
    ControlResult<VpcEndpointPage> page = co_await std::move(asking);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& endpoint : page->endpoints) found.push_back(std::move(endpoint));
    // A repeated token would loop forever, so seen ends it: if the replies carry A, B and then A
    // again, the third page is kept and no fourth is asked for. insert copies the token, which
    // leaves it whole for the move below.
    if (!page->next_token || page->next_token->empty() || !seen.insert(*page->next_token).second) break;
    token = std::move(page->next_token);
  }
  co_return found;
}

}  // namespace corvabel::dsql::control
