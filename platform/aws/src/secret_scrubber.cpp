/*
 * Collects secrets in the forms in which they might be echoed, then replaces their occurrences in
 * text, responses and service errors. Secrets must be added before scrubbing, which works only
 * from the stored forms. The list is kept sorted by length, and the replacement pass relies on
 * that order.
 */
#include "platform/aws/secret_scrubber.hpp"

#include <algorithm>

#include "platform/aws/http_request.hpp"
#include "platform/aws/http_response.hpp"
#include "platform/aws/service_error.hpp"
#include "platform/base/echoed_forms.hpp"

namespace platform::aws {

void SecretScrubber::add(std::string_view secret) {
  // Replacing very short strings could mangle unrelated text, so they are not registered.
  if (secret.size() < kMinimumLength) return;
  std::vector<std::string> forms = base::redaction_forms(secret);
  for (std::string& form : forms) {
    // A form already held is not stored twice; the spare copy is moved into a short-lived
    // SecretString.
    const bool known =
        std::any_of(forms_.begin(), forms_.end(), [&form](const base::SecretString& f) { return f.expose() == form; });
    if (!known)
      forms_.emplace_back(std::move(form));
    else
      base::SecretString wipe(std::move(form));
  }
  // Longest first: with "abcd" and "abcdef" both stored, replacing the shorter one first would
  // leave "ef" behind.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const base::SecretString& a, const base::SecretString& b) { return a.size() > b.size(); });
}

void SecretScrubber::add_request_secrets(const HttpRequest& request) {
  for (const HttpHeader& field : request.headers.fields()) {
    const std::string_view value = field.value;
    if (iequals_ascii(field.name, "Authorization")) {
      constexpr std::string_view kBearer = "Bearer ";
      constexpr std::string_view kSignature = "Signature=";
      // The scheme name matches in any case, and the size test passes over a value with no token
      // after it.
      if (value.size() > kBearer.size() && iequals_ascii(value.substr(0, kBearer.size()), kBearer)) {
        add(value.substr(kBearer.size()));
      } else if (const auto at = value.find(kSignature); at != std::string_view::npos) {
        // A signature proves nothing once the request is gone, but an
        // echoing endpoint must not carry it into failures and logs either.
        add(value.substr(at + kSignature.size()));
      }
    } else if (iequals_ascii(field.name, "x-amz-security-token") || iequals_ascii(field.name, "dpop")) {
      add(value);
    }
  }
}

void SecretScrubber::scrub_in_place(std::string& text) const {
  for (const base::SecretString& form : forms_) {
    const std::string_view needle = form.expose();
    // Searching resumes after the inserted text, so the loop ends even if the replacement itself
    // contained the needle.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + kReplacement.size())) {
      text.replace(at, needle.size(), kReplacement);
    }
  }
}

std::string SecretScrubber::scrub(std::string_view text) const {
  std::string out(text);
  scrub_in_place(out);
  return out;
}

void SecretScrubber::scrub(HttpResponse& response) const {
  if (forms_.empty()) return;
  HttpHeaders headers;
  // Rebuilding with add() rather than set() keeps repeated fields, such as Set-Cookie, and their
  // order.
  for (const HttpHeader& field : response.headers.fields()) headers.add(scrub(field.name), scrub(field.value));
  response.headers = std::move(headers);
  scrub_in_place(response.body);
}

void SecretScrubber::scrub(ServiceError& error) const {
  if (forms_.empty()) return;
  if (error.code) scrub_in_place(*error.code);
  if (error.message) scrub_in_place(*error.message);
  for (auto& [key, value] : error.extras) scrub_in_place(value);
}

}  // namespace platform::aws
