#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/secret_string.hpp"

namespace platform::aws {

class CallFailure;
struct HttpRequest;
struct HttpResponse;
class ServiceError;

// The secrets one call sent (access key id, secret key, session token,
// web-identity token, bearer tokens) and a pass that removes them from any
// text the endpoint sent back. An endpoint that echoes the request (a proxy
// or local emulator) would otherwise put them into error messages, events
// and logs. Each secret is looked for in every form an echo gives it
// (`base::redaction_forms`: raw, JSON-escaped, percent-encoded, XML-escaped,
// and base64-encoded, standard and URL-safe, alone or inside a longer
// base64 text), and replaced by "[REDACTED]".
class SecretScrubber {
 public:
  static constexpr std::string_view kReplacement = "[REDACTED]";
  // Shorter values are not looked for: they would cut up ordinary words,
  // and no credential is that short.
  static constexpr std::size_t kMinimumLength = 8;

  void add(std::string_view secret);
  // The secrets in the request's headers: the token of a bearer
  // "Authorization", the signature of a SigV4 one, "x-amz-security-token"
  // and a "dpop" proof. Secrets in the body are the caller's to add.
  void add_request_secrets(const HttpRequest& request);
  bool empty() const { return forms_.empty(); }

  std::string scrub(std::string_view text) const;
  void scrub_in_place(std::string& text) const;
  // Every text of a reply: header values and the body.
  void scrub(HttpResponse& response) const;
  // Code, message and extra entries.
  void scrub(ServiceError& error) const;

 private:
  // Longest first, so a form that contains another is replaced whole.
  std::vector<base::SecretString> forms_;
};

}  // namespace platform::aws
