#pragma once

#include "platform/async/task.hpp"
#include "platform/aws/http_request.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/secret_scrubber.hpp"

namespace platform::aws {

// The one way every request reaches an AWS endpoint, from a service client
// or from a flow of its own (the sign-in token exchange and renewal). It
// first adds to `scrubber` what the request's headers carry that only its
// sender knows (bearer tokens, the SigV4 signature, a session token, a DPoP
// proof), then sends; a reply that is not a success (2xx) and the text of a
// transport failure come back with every secret the scrubber knows removed,
// so whatever an echoing endpoint sends back cannot reach a log, an event or
// a reply. A success stays whole for its reader. The caller keeps using the
// scrubber for texts it derives from the reply (a decoded error member).
// `transport` and `scrubber` must outlive the returned task.
async::Task<TransportResult> send_scrubbed(HttpTransport& transport, HttpRequest request, TransferOptions options,
                                           SecretScrubber& scrubber);

}  // namespace platform::aws
