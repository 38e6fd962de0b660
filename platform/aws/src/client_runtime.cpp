/*
 * Runs one AWS operation from typed input to a reply or a CallFailure. The request is serialized
 * once, placed on the resolved endpoint, and then copied, signed and sent for each attempt until
 * one succeeds, fails for good, or runs out of attempts or time. Failures before the first send
 * skip the loop but still reach the closing interceptor hook. Credentials and the call's secrets
 * go into a scrubber before anything is sent, so that the failures built from replies carry none
 * of them.
 */
#include "platform/aws/client_runtime.hpp"

#include <algorithm>
#include <random>

#include "platform/async/sleep.hpp"
#include "platform/aws/curl_transport.hpp"
#include "platform/aws/scrubbed_send.hpp"
#include "platform/aws/secret_scrubber.hpp"
#include "platform/aws/sigv4_signer.hpp"
#include "platform/aws/url.hpp"

namespace platform::aws {

namespace {

double default_jitter() {
  // One engine per thread, seeded on first use, so concurrent calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Puts the request, built relative to the service root, onto the endpoint.
void apply_endpoint(HttpRequest& request, const ParsedUrl& endpoint) {
  request.scheme = endpoint.scheme;
  request.host = endpoint.host;
  request.port = endpoint.port;
  std::string base = endpoint.path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The base has lost its trailing slashes, so "/base/" and "/key" give "/base/key", and an empty
  // request path becomes "/base/".
  request.path = base + (request.path.empty() ? "/" : request.path);
}

// `error` comes from send_scrubbed, its text already scrubbed.
CallFailure failure_from_transport(const ServiceInfo& service, const std::string& operation, TransportError error) {
  // An exhausted attempt or deadline becomes the timeout case, while connect and read time-outs
  // stay dispatch failures of kind timeout, so connector_error() is available for those only.
  switch (error.kind) {
    case TransportErrorKind::attempt_timeout:
    case TransportErrorKind::deadline:
      return CallFailure::timeout(service.id, operation);
    case TransportErrorKind::connect_timeout:
    case TransportErrorKind::read_timeout:
      return CallFailure::dispatch(service.id, operation, ConnectorErrorKind::timeout, error.text);
    case TransportErrorKind::io:
      return CallFailure::dispatch(service.id, operation, ConnectorErrorKind::io, error.text);
    case TransportErrorKind::user:
      return CallFailure::dispatch(service.id, operation, ConnectorErrorKind::user, error.text);
    case TransportErrorKind::other:
      break;
  }
  return CallFailure::dispatch(service.id, operation, ConnectorErrorKind::other, error.text);
}

// Hooks observe only: whatever an interceptor throws stays here.
template <class Hook>
void notify_all(const std::vector<InterceptorPtr>& interceptors, Hook&& hook) {
  for (const auto& interceptor : interceptors) {
    try {
      hook(*interceptor);
    } catch (...) {}
  }
}

}  // namespace

ClientRuntime::ClientRuntime(ServiceInfo service, ClientConfig config)
    : service_(std::move(service)), config_(std::move(config)) {
  // Without a transport of its own the client uses the process-wide one and so shares its
  // connections.
  transport_ = config_.transport ? config_.transport : CurlTransport::shared();
}

async::Task<std::expected<HttpResponse, CallFailure>> ClientRuntime::invoke(OperationCall call,
                                                                            TypedInput input) const {
  using Result = std::expected<HttpResponse, CallFailure>;
  // Destroyed when the call ends or is abandoned; interceptors keep their
  // per-call state here.
  PropertyBag bag;
  bag.insert(OperationMetadata{call.operation, service_.model_name});
  notify_all(config_.interceptors, [&](Interceptor& i) { i.read_before_serialization(input, bag); });

  std::optional<CallFailure> failure;
  std::optional<HttpResponse> last_response;
  bool succeeded = false;

  std::optional<async::TimePoint> deadline;
  // Fixed once before the work starts, so serialization, credentials, all attempts and the waits
  // between them draw on the same budget.
  if (config_.timeouts.operation) deadline = async::now() + *config_.timeouts.operation;

  std::expected<HttpRequest, std::string> built = call.serialize();
  std::optional<Credentials> credentials;
  if (!built) {
    failure = CallFailure::construction(service_.id, call.operation, std::make_shared<GenericError>(built.error()));
  } else {
    auto endpoint = resolve_endpoint(service_.endpoint, config_.region, config_.endpoint_url, config_.endpoint_sources,
                                     config_.use_fips);
    if (!endpoint) {
      failure =
          CallFailure::construction(service_.id, call.operation,
                                    std::make_shared<GenericError>(std::string(endpoint_error_text(endpoint.error()))));
    } else {
      apply_endpoint(*built, endpoint->url);
      // Runs after the endpoint is applied, so the call's hook sees the final host and path;
      // signing comes later and covers what it changes.
      if (call.route) call.route(*built, *endpoint);
    }
  }
  // Credentials are fetched once per call, before the loop, and only when the call signs; every
  // attempt reuses them.
  if (!failure && call.sign) {
    if (!config_.credentials) {
      failure = CallFailure::construction(
          service_.id, call.operation,
          std::make_shared<CredentialsError>(ProviderFailureKind::not_loaded, "no credentials provider is configured"));
    } else {
      CredentialsResult provided = co_await config_.credentials->provide_credentials();
      if (provided)
        credentials = std::move(*provided);
      else
        failure = CallFailure::construction(service_.id, call.operation, provided.error());
    }
  }

  // Whatever the endpoint sends back may echo the request (a proxy or an
  // emulator does): no text of a failure may carry what the call sent.
  // send_scrubbed adds what each attempt's headers carry.
  SecretScrubber scrubber;
  for (const base::SecretString& secret : call.secrets) scrubber.add(secret.expose());
  if (credentials) {
    scrubber.add(credentials->access_key_id());
    scrubber.add(credentials->secret_access_key());
    if (auto token = credentials->session_token()) scrubber.add(*token);
  }

  // A configured count of zero or less still gives one attempt.
  const int max_attempts = std::max(1, config_.retry.max_attempts);
  for (int attempt = 1; !failure && attempt <= max_attempts; ++attempt) {
    // Each attempt starts from the unsigned request, so headers and signature of an earlier
    // attempt never pile up.
    HttpRequest request = *built;
    request.headers.set("User-Agent", config_.user_agent);
    request.headers.set("amz-sdk-request",
                        "attempt=" + std::to_string(attempt) + "; max=" + std::to_string(max_attempts));
    if (credentials) {
      // The time is read for each attempt, because a SigV4 signature carries its time and goes
      // stale. Signing follows the header changes above so that it works on their final values.
      auto now = config_.signing_clock ? config_.signing_clock() : std::chrono::system_clock::now();
      SigningScope scope{config_.region, service_.signing_name};
      scope.s3 = service_.s3_signing;
      sign_request(request, *credentials, scope, now);
    }
    notify_all(config_.interceptors, [&](Interceptor& i) { i.read_before_attempt(bag); });

    TransferOptions options;
    options.attempt_timeout = config_.timeouts.attempt;
    options.connect_timeout = config_.timeouts.connect;
    options.read_timeout = config_.timeouts.read;
    options.deadline = deadline;
    options.body_sink = call.body_sink;
    options.progress = call.progress;
    // The argument objects live in this statement, not in the co_await one.
    async::Task<TransportResult> sending = send_scrubbed(*transport_, std::move(request), std::move(options), scrubber);
    TransportResult sent = co_await sending;

    std::optional<CallFailure> attempt_failure;
    if (!sent) {
      attempt_failure = failure_from_transport(service_, call.operation, sent.error());
      // The deadline covers the whole call, so no retry is considered, whatever is_retryable would
      // say.
      if (sent.error().kind == TransportErrorKind::deadline) {
        failure = std::move(attempt_failure);
        break;
      }
    } else {
      last_response = std::move(*sent);
      if (last_response->status >= 200 && last_response->status < 300) {
        // A 2xx status counts as success only if the body also deserializes.
        if (call.deserialize(*last_response)) {
          if (call.scrub_reply) call.scrub_reply(scrubber);
          succeeded = true;
          break;
        }
        // The failure below keeps a copy of the reply, so scrubbing must come first. This failure
        // ends the call even when attempts remain.
        scrubber.scrub(*last_response);
        failure = CallFailure::response(service_.id, call.operation, *last_response,
                                        std::make_shared<GenericError>("the reply could not be read"));
        break;
      }
      // The reply is scrubbed already; what parsing decoded (escapes) is not.
      ServiceError error = call.parse_error(*last_response);
      scrubber.scrub(error);
      // Set before service_error() is called, since that factory takes both names from the error.
      error.service = service_.id;
      error.operation = call.operation;
      attempt_failure = CallFailure::service_error(*last_response, std::move(error));
    }

    // The last attempt's failure is returned as it is, with no wait after it.
    if (attempt == max_attempts || !is_retryable(*attempt_failure)) {
      failure = std::move(attempt_failure);
      break;
    }
    const double jitter = config_.jitter ? config_.jitter() : default_jitter();
    const auto wait = config_.retry.backoff(attempt, jitter);
    // With 200 ms left and a wait of 300 ms the call ends at once as a timeout instead of sleeping
    // past its deadline; that timeout replaces the attempt's own failure.
    if (deadline && async::now() + wait >= *deadline) {
      failure = CallFailure::timeout(service_.id, call.operation);
      break;
    }
    co_await async::sleep(wait);
  }

  if (!succeeded && !failure) failure = CallFailure::timeout(service_.id, call.operation);
  // The hook may get both pointers: after a failed call the response is the last one received,
  // possibly from an earlier attempt. They point at locals, so they are valid only during the
  // hook.
  const CallFailure* failure_ptr = failure ? &*failure : nullptr;
  const HttpResponse* response_ptr = last_response ? &*last_response : nullptr;
  notify_all(config_.interceptors, [&](Interceptor& i) { i.read_after_execution(failure_ptr, response_ptr, bag); });
  if (failure) {
    Result failed = std::unexpected(std::move(*failure));
    co_return failed;
  }
  // Reached only after success, which is set after last_response is filled, so the dereference
  // holds.
  Result ok = std::move(*last_response);
  co_return ok;
}

}  // namespace platform::aws
