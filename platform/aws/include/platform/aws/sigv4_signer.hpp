#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/aws/credentials.hpp"
#include "platform/aws/http_request.hpp"

namespace platform::aws {

// What a signature is scoped to and how the payload takes part.
struct SigningScope {
  std::string region;
  std::string service;  // the signing name, e.g. "dynamodb", "sts", "dsql"
  // S3 rules: the path is signed as given (no dot-segment removal, no second
  // encoding) and the payload hash travels in "X-Amz-Content-SHA256".
  bool s3 = false;
  // Sign "UNSIGNED-PAYLOAD" instead of the body's hash (S3 uploads over TLS).
  bool unsigned_payload = false;
};

// Signs `request` in place with AWS Signature Version 4: sets X-Amz-Date,
// X-Amz-Security-Token when the credentials carry one, the payload hash
// header where the scope asks for it, and Authorization. Every header
// present at that moment except the hop-by-hop ones and User-Agent is signed.
void sign_request(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                  std::chrono::system_clock::time_point now);

// A presigned URL for `request` (its method, host, path and query) with the
// `params` (not yet encoded) added before the authentication parameters, valid
// for `expires`. Headers of the request other than Host are signed as well.
std::string presign_url(const HttpRequest& request, const std::vector<std::pair<std::string, std::string>>& params,
                        const Credentials& credentials, const SigningScope& scope,
                        std::chrono::system_clock::time_point now, std::chrono::seconds expires);

// The pieces of a signature, exposed for diagnostics and tests; the
// canonical request never contains the secret key.
struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
};

SignatureParts compute_signature(const HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                                 const std::string& amz_date, const std::string& payload_hash);

// "YYYYMMDDTHHMMSSZ" of a UTC time.
std::string amz_date(std::chrono::system_clock::time_point now);

}  // namespace platform::aws
