#include "platform/aws/scrubbed_send.hpp"

namespace platform::aws {

async::Task<TransportResult> send_scrubbed(HttpTransport& transport, HttpRequest request, TransferOptions options,
                                           SecretScrubber& scrubber) {
  scrubber.add_request_secrets(request);
  // The argument objects live in this statement, not in the co_await one.
  async::Task<TransportResult> sending = transport.send(std::move(request), std::move(options));
  TransportResult sent = co_await sending;
  if (!sent) {
    scrubber.scrub_in_place(sent.error().text);
  } else if (sent->status < 200 || sent->status > 299) {
    scrubber.scrub(*sent);
  }
  co_return sent;
}

}  // namespace platform::aws
