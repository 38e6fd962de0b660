/*
 * Signs requests with AWS Signature Version 4, either through headers or as a presigned URL. Both
 * paths lead to compute_signature(), which reduces the request to a canonical text, hashes that
 * into a string to sign and signs it with a key derived by chained HMACs. The service repeats the
 * calculation on what it receives, so signed parts must be in place beforehand and stay unchanged
 * afterwards. sign_request() edits the request it is given, while presign_url() works on a copy
 * and returns only the URL.
 */
#include "platform/aws/sigv4_signer.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>

#include "platform/aws/url.hpp"
#include "platform/base/hash.hpp"

namespace platform::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Headers that proxies and clients change in transit, never signed.
constexpr std::string_view kUnsignedHeaders[] = {
    "connection",        "expect",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
    "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id"};

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// Trims both ends and folds every run of white space into one blank.
std::string trim_all(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (unsigned char c : value) {
    if (is_space(c)) {
      // White space is held back until another character arrives, so a trailing run is dropped,
      // and a leading one is ignored because out is still empty. "  a   b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// RFC 3986 dot-segment removal; empty segments (double slashes) go too.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return "/";
  // Holds the segments kept so far: "/a/./b//../c/" leaves a and c, giving "/a/c/".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(pos, next - pos);
    if (!segment.empty() && segment != ".") {
      if (segment == "..") {
        // A ".." with nothing left to remove is ignored, so the path can't climb above its root.
        if (!out.empty()) out.pop_back();
      } else {
        out.push_back(segment);
      }
    }
    pos = next + 1;
  }
  std::string result = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result.push_back('/');
    result += out[i];
  }
  // The check on out stops "/a/../" from becoming "//".
  if (path.back() == '/' && !out.empty()) result.push_back('/');
  return result;
}

std::string canonical_uri(const HttpRequest& request, const SigningScope& scope) {
  // S3 keys may contain dots or double slashes, so their path is signed as it stands. For other
  // services the path is encoded once more: "/a%20b" is signed as "/a%2520b".
  if (scope.s3) return request.path.empty() ? "/" : request.path;
  return percent_encode(remove_dot_segments(request.path), "/");
}

// Sorts the already-encoded pairs of the query by name, then value.
std::string canonical_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto next = query.find('&', pos);
    if (next == std::string_view::npos) next = query.size();
    std::string_view pair = query.substr(pos, next - pos);
    // A name without '=' gets an empty value and comes out as "name=", which the canonical form
    // requires.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(pair, std::string_view{});
    else
      pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    pos = next + 1;
  }
  // The encoded text is compared, so the query must already be in its final encoding.
  // "b=1&a=2&a=1" becomes "a=1&a=2&b=1", with repeated names kept.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;  // "name:value\n" lines
  // Lowercase names joined by ';', in the same order as the lines of block.
  std::string signed_names;
};

CanonicalHeaders canonical_headers(const HttpRequest& request) {
  // The map supplies the sorted order that the signature needs and gathers repeated fields: X-A
  // with "1" and again with "2" becomes "x-a:1,2".
  std::map<std::string, std::string> merged;
  for (const auto& field : request.headers.fields()) {
    std::string name = to_lower(field.name);
    if (std::find(std::begin(kUnsignedHeaders), std::end(kUnsignedHeaders), name) != std::end(kUnsignedHeaders))
      continue;
    auto [it, inserted] = merged.try_emplace(name, trim_all(field.value));
    if (!inserted) {
      it->second.push_back(',');
      it->second += trim_all(field.value);
    }
  }
  // The host has to be signed, so it is derived when no such header is set. The value sent later
  // must be the same.
  if (!merged.contains("host")) merged.emplace("host", request.host_header());
  CanonicalHeaders out;
  for (const auto& [name, value] : merged) {
    out.block += name;
    out.block.push_back(':');
    out.block += value;
    out.block.push_back('\n');
    if (!out.signed_names.empty()) out.signed_names.push_back(';');
    out.signed_names += name;
  }
  return out;
}

std::string credential_scope(std::string_view date, const SigningScope& scope) {
  // The first eight characters of the timestamp are the day, which must match the day used to
  // derive the signing key.
  std::string out(date.substr(0, 8));
  out += "/" + scope.region + "/" + scope.service + "/aws4_request";
  return out;
}

std::string payload_hash_of(const HttpRequest& request) {
  // A hash header already on the request wins over hashing the body. This is how the marker set by
  // sign_request() for an unsigned payload reaches the signature.
  if (auto v = request.headers.get("X-Amz-Content-SHA256")) return std::string(*v);
  return base::sha256_hex((request.body));
}

// parse_qs-style reading of an encoded query: '+' is a blank, blank values
// are kept, the first value of a repeated name wins, empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    auto next = query.find('&', pos);
    if (next == std::string_view::npos) next = query.size();
    std::string_view piece = query.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without '=', eq is npos and substr takes the whole piece as the name.
    std::string name = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1), true);
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (!seen) out.emplace_back(std::move(name), std::move(value));
    if (next == query.size()) break;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The trailing Z promises UTC, so local time would be wrong here. gmtime_r fills the caller's
  // struct and shares no static buffer between threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Leaves the request untouched. The date must equal the one the request carries, and payload_hash
// is used as given, so the caller chooses between a digest and the unsigned marker.
SignatureParts compute_signature(const HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                                 const std::string& date, const std::string& payload_hash) {
  SignatureParts parts;
  CanonicalHeaders headers = canonical_headers(request);
  std::string method = request.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The header block already ends in a newline, so the one added after it produces the blank line
  // that the format demands before the signed names.
  parts.canonical_request = method + "\n" + canonical_uri(request, scope) + "\n" + canonical_query(request.query) +
                            "\n" + headers.block + "\n" + headers.signed_names + "\n" + payload_hash;
  parts.string_to_sign = std::string(kAlgorithm) + "\n" + date + "\n" + credential_scope(date, scope) + "\n" +
                         base::sha256_hex((parts.canonical_request));
  // The view points into the digest, so each result below is kept in a named local that outlives
  // its use as a key.
  auto view = [](const base::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const base::SecretString key("AWS4" + std::string(credentials.secret_access_key()));
  // Each HMAC result is the key for the next step, which ties the final key to one day, region and
  // service.
  auto k_date = base::hmac_sha256(key.expose(), std::string_view(date).substr(0, 8));
  auto k_region = base::hmac_sha256(view(k_date), scope.region);
  auto k_service = base::hmac_sha256(view(k_region), scope.service);
  auto k_signing = base::hmac_sha256(view(k_service), "aws4_request");
  parts.signature = base::hmac_sha256_hex(view(k_signing), parts.string_to_sign);
  parts.signed_headers = std::move(headers.signed_names);
  return parts;
}

void sign_request(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                  std::chrono::system_clock::time_point now) {
  const std::string date = amz_date(now);
  // Authorization is not among the unsigned headers, so an old value would be signed and then
  // overwritten, and the signature would not verify.
  request.headers.remove("Authorization");
  request.headers.set("X-Amz-Date", date);
  // The token must be set before the signature is computed so that it is covered by it.
  if (credentials.session_token())
    request.headers.set("X-Amz-Security-Token", std::string(*credentials.session_token()));
  // S3 expects the payload header on signed requests; for other services it is set here only to
  // announce an unsigned payload.
  if (scope.s3) {
    request.headers.set("X-Amz-Content-SHA256",
                        scope.unsigned_payload ? std::string(kUnsignedPayload) : base::sha256_hex((request.body)));
  } else if (scope.unsigned_payload) {
    request.headers.set("X-Amz-Content-SHA256", kUnsignedPayload);
  }
  SignatureParts parts = compute_signature(request, credentials, scope, date, payload_hash_of(request));
  request.headers.set("Authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key_id() + "/" +
                                           credential_scope(date, scope) + ", SignedHeaders=" + parts.signed_headers +
                                           ", Signature=" + parts.signature);
}

std::string presign_url(const HttpRequest& original, const std::vector<std::pair<std::string, std::string>>& params,
                        const Credentials& credentials, const SigningScope& scope,
                        std::chrono::system_clock::time_point now, std::chrono::seconds expires) {
  HttpRequest request = original;
  // Dropping this form content type before the names are collected keeps it out of the signature,
  // so whoever uses the URL need not send it.
  if (auto ct = request.headers.get("content-type"); ct && *ct == "application/x-www-form-urlencoded; charset=utf-8")
    request.headers.remove("content-type");
  const std::string date = amz_date(now);
  // Later steps change only the query, so compute_signature() arrives at this same list of names.
  const std::string signed_names = canonical_headers(request).signed_names;

  // Decoding first lets names be compared in plain form and avoids encoding them twice. A value in
  // params replaces the existing one of that name.
  auto operation_params = decode_query(request.query);
  for (const auto& [name, value] : params) {
    auto it =
        std::find_if(operation_params.begin(), operation_params.end(), [&](const auto& p) { return p.first == name; });
    if (it != operation_params.end())
      it->second = value;
    else
      operation_params.emplace_back(name, value);
  }
  // The canonical query covers these parameters, so they must be in the URL before signing.
  std::vector<std::pair<std::string, std::string>> auth_params = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", credentials.access_key_id() + "/" + credential_scope(date, scope)},
      {"X-Amz-Date", date},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", signed_names},
  };
  if (credentials.session_token())
    auth_params.emplace_back("X-Amz-Security-Token", std::string(*credentials.session_token()));
  request.query.clear();
  if (!operation_params.empty()) request.query = encode_query(operation_params) + "&";
  request.query += encode_query(auth_params);

  // With S3 the marker is signed instead of a digest, so the URL does not depend on the body sent
  // with it.
  const std::string payload_hash = scope.s3 ? std::string(kUnsignedPayload) : payload_hash_of(request);
  SignatureParts parts = compute_signature(request, credentials, scope, date, payload_hash);
  // The signature can't cover itself, so it is appended last. The query already holds the
  // parameters above, which makes '&' the right separator.
  return request.url() + "&X-Amz-Signature=" + parts.signature;
}

}  // namespace platform::aws
