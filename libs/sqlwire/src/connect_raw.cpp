/*
 * Takes a connected byte stream through PostgreSQL start-up and ends with a Client and a
 * Connection that share one request queue. The start-up message goes out first, then authenticate
 * answers the server's request, and a loop collects the key, parameters and notices until
 * ReadyForQuery. All of this runs over one StartupStream, whose write buffer is filled by the
 * encoders and emptied by flush, and whose read buffer passes to the driver along with any bytes
 * not yet used. Each step returns at the first error, so nothing later runs on a half-open
 * session. The end of the code holds the copying and wiping of SecretBytes and the entry points
 * that lead from a Config to connect_raw.
 */
#include "connect_raw.hpp"

#include <openssl/crypto.h>

#include <asio/error.hpp>

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "asio_ops.hpp"
#include "channels.hpp"
#include "connection_state.hpp"
#include "scram.hpp"
#include "utf8.hpp"

namespace sqlwire::connect_raw {
namespace {

namespace be = codec::backend;

constexpr std::int32_t kAuthOk = 0;
constexpr std::int32_t kAuthKerberosV5 = 2;
constexpr std::int32_t kAuthCleartext = 3;
constexpr std::int32_t kAuthMd5 = 5;
constexpr std::int32_t kAuthScm = 6;
constexpr std::int32_t kAuthGss = 7;
constexpr std::int32_t kAuthSspi = 9;
constexpr std::int32_t kAuthSasl = 10;
// This code and the next are later steps of a SASL exchange, awaited by expect_sasl. As the
// server's first request they fall to the default case of authenticate and fail as an unexpected
// message.
constexpr std::int32_t kAuthSaslContinue = 11;
constexpr std::int32_t kAuthSaslFinal = 12;

using MessageResult = std::expected<std::optional<codec::Message>, Error>;

// The stream during start-up: framing with the codec, the current batch,
// and the notices that arrive after authentication (handed to the driver).
class StartupStream {
 public:
  explicit StartupStream(ByteStream& stream) : stream_(stream) {}
  // Covers the ways out that skip the wipe in flush, such as the coroutine being destroyed while a
  // write is still waiting.
  ~StartupStream() { wipe(); }

  // The next message; nothing when the stream ended.
  asio::awaitable<MessageResult> next() {
    for (;;) {
      // What is left of the current batch goes out before anything new is decoded, so messages
      // come back in the order the server sent them and replacing current_ below loses none.
      auto parsed = current_.next();
      if (!parsed) co_return std::unexpected(Error::io(parsed.error()));
      if (*parsed) co_return std::move(*parsed);
      // Called without notices_in_batch, so a NoticeResponse comes back as a message of its own.
      // An empty result means the buffer holds no complete item yet, and only then is the stream
      // read.
      auto decoded = codec::PostgresCodec::decode(read_buffer_);
      if (!decoded) co_return std::unexpected(Error::io(decoded.error()));
      if (*decoded) {
        if (auto* batch = std::get_if<codec::Batch>(&**decoded)) {
          current_ = std::move(batch->messages);
          continue;
        }
        co_return std::optional<codec::Message>(std::get<codec::AsyncBackendMessage>(**decoded).message);
      }
      IoResult r = co_await stream_.read_some(read_buffer_.prepare());
      // An end of stream shows up either as eof or as a read of zero bytes without an error. With
      // bytes still in the buffer the server stopped in the middle of a message, which is an
      // error; with none the caller gets an empty optional and reports the connection as closed.
      if (r.error == asio::error::eof || (!r.error && r.bytes == 0)) {
        if (read_buffer_.size() > 0)
          co_return std::unexpected(Error::io(IoError{IoError::Kind::Other, "bytes remaining on stream", {}}));
        co_return std::optional<codec::Message>{};
      }
      if (r.error) co_return std::unexpected(Error::io(IoError{IoError::Kind::Other, {}, r.error}));
      // Bytes written into the prepared region count only once committed; until then neither
      // decode nor size() sees them.
      read_buffer_.commit(r.bytes);
    }
  }

  // Writes out and wipes the write buffer (it may hold a password).
  asio::awaitable<std::expected<void, Error>> flush() {
    std::size_t written = 0;
    std::expected<void, Error> result;
    // A write may take only part of the buffer: of 100 bytes the first may take 60, and the next
    // then starts at offset 60 with 40 left.
    while (written < write_buffer.size()) {
      std::span<const char> rest(write_buffer.data() + written, write_buffer.size() - written);
      IoResult r = co_await stream_.write_some(rest);
      if (r.error) {
        result = std::unexpected(Error::io(IoError{IoError::Kind::Other, {}, r.error}));
        break;
      }
      // Zero bytes without an error counts as a failure, since the loop would otherwise repeat the
      // same write without progress.
      if (r.bytes == 0) {
        result = std::unexpected(Error::io(IoError{IoError::Kind::Other, "failed to write frame to transport", {}}));
        break;
      }
      written += r.bytes;
    }
    // The error branches break rather than return so that they also reach this wipe. The buffer is
    // therefore empty after each completed flush, and the next message starts at its front.
    wipe();
    co_return result;
  }

  // The bytes are overwritten before clear, which only sets the length to zero and leaves the
  // contents in memory. OPENSSL_cleanse is used because a compiler may drop a plain memset whose
  // result is not read.
  void wipe() {
    OPENSSL_cleanse(write_buffer.data(), write_buffer.size());
    write_buffer.clear();
  }

  // The batch ending at ReadyForQuery is let go first: while it holds the
  // buffer's block, the driver's first read could only use the space after
  // the start-up's bytes, and the first piece of an answer would take two.
  codec::ReadBuffer take_read_buffer() {
    current_ = codec::BackendMessages{};
    return std::move(read_buffer_);
  }

  std::string write_buffer;

 private:
  // Borrowed, not owned. connect_raw later moves the owning pointer into the connection state,
  // which leaves the stream object itself where it is.
  ByteStream& stream_;
  codec::ReadBuffer read_buffer_;
  codec::BackendMessages current_;
};

// Turns whatever came instead of the awaited message into an error: no message means the
// connection closed, an ErrorResponse carries the server's own report (a refused password, for
// example), and the rest is a breach of the expected order.
Error at_wait(const std::optional<codec::Message>& m) {
  if (!m) return Error::closed();
  if (m->tag == be::kErrorResponse) return Error::db(m->body.view());
  return Error::unexpected_message();
}

Error encode_error(const IoError& e) { return Error::encode(e); }

// Last step of each method that sent an answer. Another authentication request in place of the OK
// is also refused, through at_wait.
asio::awaitable<std::expected<void, Error>> expect_ok(StartupStream& s) {
  auto m = co_await s.next();
  if (!m) co_return std::unexpected(std::move(m.error()));
  if (*m && (*m)->tag == be::kAuthentication) {
    auto auth = codec::parse_authentication((*m)->body.view());
    if (!auth) co_return std::unexpected(Error::parse(auth.error()));
    if (auth->first == kAuthOk) co_return std::expected<void, Error>{};
  }
  co_return std::unexpected(at_wait(*m));
}

// Reads one message that must be the given SASL step; its data.
asio::awaitable<std::expected<std::string, Error>> expect_sasl(StartupStream& s, std::int32_t step) {
  auto m = co_await s.next();
  if (!m) co_return std::unexpected(std::move(m.error()));
  if (*m && (*m)->tag == be::kAuthentication) {
    auto auth = codec::parse_authentication((*m)->body.view());
    if (!auth) co_return std::unexpected(Error::parse(auth.error()));
    // Copied into a string because auth->second is a view into the body of m, which is gone once
    // this coroutine ends.
    if (auth->first == step) co_return std::string(auth->second);
  }
  co_return std::unexpected(at_wait(*m));
}

// Runs the SCRAM exchange in its fixed order: client first, server first, client final, server
// final. The state object carries over from step to step, so none may be skipped or repeated. The
// AuthenticationOk that follows is left for the caller to read.
asio::awaitable<std::expected<void, Error>> sasl_exchange(StartupStream& s, const Config& config,
                                                          std::string_view mechanisms_data) {
  if (!config.get_password()) co_return std::unexpected(Error::config("password missing"));
  auto mechanisms = codec::parse_sasl_mechanisms(mechanisms_data);
  if (!mechanisms) co_return std::unexpected(Error::parse(mechanisms.error()));
  bool scram = false, scram_plus = false;
  for (const auto name : *mechanisms) {
    if (name == "SCRAM-SHA-256") scram = true;
    if (name == "SCRAM-SHA-256-PLUS") scram_plus = true;
  }
  if (!scram && !scram_plus) co_return std::unexpected(Error::authentication("unsupported SASL mechanism"));
  // The stream offers no channel-binding data, so the plain mechanism is
  // chosen even when the binding variant is offered.
  if (!can_skip_channel_binding(config)) co_return std::unexpected(Error::authentication("channel binding required"));

  detail::ScramSha256 state(config.get_password()->view());
  if (auto r = codec::sasl_initial_response("SCRAM-SHA-256", state.client_first(), s.write_buffer); !r)
    co_return std::unexpected(encode_error(r.error()));
  if (auto r = co_await s.flush(); !r) co_return r;

  auto server_first = co_await expect_sasl(s, kAuthSaslContinue);
  if (!server_first) co_return std::unexpected(std::move(server_first.error()));
  if (auto r = state.update(*server_first); !r) co_return std::unexpected(Error::authentication(r.error()));

  if (auto r = codec::sasl_response(state.client_final(), s.write_buffer); !r)
    co_return std::unexpected(encode_error(r.error()));
  if (auto r = co_await s.flush(); !r) co_return r;

  // In SCRAM this message carries the server's proof that it knows the password's verifier. A
  // refusal by finish must end the login, even if the server would go on to send its OK.
  auto server_final = co_await expect_sasl(s, kAuthSaslFinal);
  if (!server_final) co_return std::unexpected(std::move(server_final.error()));
  if (auto r = state.finish(*server_final); !r) co_return std::unexpected(Error::authentication(r.error()));
  co_return std::expected<void, Error>{};
}

// Reads one authentication request, answers it and waits for the OK, so on success the next
// message in the stream belongs to the session set-up loop. The message m stays in this frame
// throughout, because auth->second is a view into it and is passed on to sasl_exchange.
asio::awaitable<std::expected<void, Error>> authenticate(StartupStream& s, const Config& config,
                                                         std::string_view user) {
  auto m = co_await s.next();
  if (!m) co_return std::unexpected(std::move(m.error()));
  if (!*m || (*m)->tag != be::kAuthentication) co_return std::unexpected(at_wait(*m));
  auto auth = codec::parse_authentication((*m)->body.view());
  if (!auth) co_return std::unexpected(Error::parse(auth.error()));
  switch (auth->first) {
    // The server asks for no proof, so a missing password is no error here.
    case kAuthOk:
      if (!can_skip_channel_binding(config))
        co_return std::unexpected(Error::authentication("channel binding required"));
      co_return std::expected<void, Error>{};
    case kAuthCleartext:
    case kAuthMd5: {
      if (!can_skip_channel_binding(config))
        co_return std::unexpected(Error::authentication("channel binding required"));
      if (!config.get_password()) co_return std::unexpected(Error::config("password missing"));
      std::string answer;
      if (auth->first == kAuthCleartext) {
        answer = std::string(config.get_password()->view());
      } else {
        // The salt must be exactly four bytes, the size md5_hash takes; this check also keeps the
        // loop below within the data.
        if (auth->second.size() != 4)
          co_return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidInput, "invalid message length", {}}));
        std::array<std::uint8_t, 4> salt{};
        // The cast keeps the bit pattern where char is signed: a byte 0x80 read as -128 becomes
        // 128.
        for (std::size_t i = 0; i < 4; ++i) salt[i] = static_cast<std::uint8_t>(auth->second[i]);
        answer = codec::md5_hash(user, config.get_password()->view(), salt);
      }
      auto encoded = codec::password_message(answer, s.write_buffer);
      // Wiped before the result is checked, so a failed encoding leaves no password in this string
      // either. The copy in the write buffer is wiped by flush.
      OPENSSL_cleanse(answer.data(), answer.size());
      if (!encoded) co_return std::unexpected(encode_error(encoded.error()));
      if (auto r = co_await s.flush(); !r) co_return r;
      co_return co_await expect_ok(s);
    }
    case kAuthSasl: {
      if (auto r = co_await sasl_exchange(s, config, auth->second); !r) co_return r;
      co_return co_await expect_ok(s);
    }
    case kAuthKerberosV5:
    case kAuthScm:
    case kAuthGss:
    case kAuthSspi:
      co_return std::unexpected(Error::authentication("unsupported authentication method"));
    default:
      co_return std::unexpected(Error::unexpected_message());
  }
}

}  // namespace

bool can_skip_channel_binding(const Config& config) {
  // Disable and prefer both continue without binding; this client offers no
  // "require".
  (void)config;
  return true;
}

asio::awaitable<std::expected<std::pair<Client, Connection>, Error>> connect_raw(std::unique_ptr<ByteStream> stream,
                                                                                 tls::NoTls tls, bool has_hostname,
                                                                                 Config config) {
  // TLS step: the no-TLS connector can never connect, so with either mode
  // the stream is used as it comes and no SSLRequest is sent.
  (void)tls;
  (void)has_hostname;
  StartupStream s(*stream);

  // An unset user is sent as an empty name. The string is kept as a local because params holds
  // only views, and the MD5 answer must use the same name as the start-up message.
  const std::string user = config.get_user().value_or(std::string());
  std::vector<std::pair<std::string_view, std::string_view>> params;
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("user", user);
  if (config.get_dbname()) params.emplace_back("database", *config.get_dbname());
  if (config.get_options()) params.emplace_back("options", *config.get_options());
  if (config.get_application_name()) params.emplace_back("application_name", *config.get_application_name());
  if (auto r = codec::startup_message(params, s.write_buffer); !r) co_return std::unexpected(encode_error(r.error()));
  if (auto r = co_await s.flush(); !r) co_return std::unexpected(std::move(r.error()));

  if (auto r = co_await authenticate(s, config, user); !r) co_return std::unexpected(std::move(r.error()));

  // Both numbers stay 0 when the server sends no BackendKeyData, and the Client is then built with
  // those zeros.
  codec::BackendKeyData key;
  std::map<std::string, std::string, std::less<>> parameters;
  std::deque<codec::BackendMessage> delayed;
  TransactionStatus status = TransactionStatus::Idle;
  for (bool ready = false; !ready;) {
    auto m = co_await s.next();
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!*m) co_return std::unexpected(Error::closed());
    const codec::Message& message = **m;
    switch (message.tag) {
      case be::kBackendKeyData:
        key = codec::parse_backend_key_data(message.body.view());
        break;
      case be::kParameterStatus: {
        auto p = codec::parse_parameter_status(message.body.view());
        if (!p) co_return std::unexpected(Error::parse(p.error()));
        // parse_parameter_status checks the structure only, so the texts are checked here before
        // they are stored. A name sent twice keeps its later value.
        if (!detail::is_valid_utf8(p->first) || !detail::is_valid_utf8(p->second))
          co_return std::unexpected(Error::parse(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}}));
        parameters.insert_or_assign(std::string(p->first), std::string(p->second));
        break;
      }
      case be::kNoticeResponse:
        // Kept in order of arrival and given to the connection state as its pending messages,
        // which the driver's read loop handles before it decodes anything from the buffer.
        delayed.push_back(codec::AsyncBackendMessage{message});
        break;
      case be::kReadyForQuery: {
        // T means inside a transaction block and E a failed one; any other letter, such as the
        // usual I, counts as idle.
        const char letter = message.body.view()[0];
        status = letter == 'T'   ? TransactionStatus::InTransaction
                 : letter == 'E' ? TransactionStatus::Failed
                                 : TransactionStatus::Idle;
        ready = true;
        break;
      }
      default:
        co_return std::unexpected(at_wait(*m));
    }
  }

  auto requests = std::make_shared<detail::RequestQueue>();
  // The sender takes its own reference to the queue here, before the last use below moves requests
  // away; the other order would give the Client a null queue.
  Client client(std::make_unique<detail::RequestSender>(requests), config.tls_settings(), key.process_id,
                key.secret_key, status);
  auto state = std::make_shared<connection::ConnectionState>(
      std::move(stream), s.take_read_buffer(), std::move(parameters), std::move(delayed), std::move(requests));
  // Starts the read and write loops now, so requests are served before the first poll. A later
  // poll calls this again and finds the driver already started.
  connection::start_driving(state);
  co_return std::pair<Client, Connection>(std::move(client), Connection(std::move(state)));
}

}  // namespace sqlwire::connect_raw

namespace sqlwire::config {

// The old secret is overwritten first, since assignment alone could free or reuse its storage with
// old bytes still in it. Without the self-check, wipe would destroy the value about to be copied.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// Moves by copying and then wiping the source, so the moved-from object ends up empty with its
// bytes overwritten rather than in whatever state a plain move leaves.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// The configuration is copied during this call, so the returned Task does not depend on this
// Config staying alive.
platform::async::Task<std::expected<std::pair<Client, Connection>, Error>> Config::connect_raw(
    std::unique_ptr<ByteStream> stream, tls::NoTls tls) const {
  return platform::async::await_asio(detail::connect_raw(*this, std::move(stream), tls));
}

}  // namespace sqlwire::config

namespace sqlwire::detail {

asio::awaitable<std::expected<std::pair<Client, Connection>, Error>> connect_raw(const Config& config,
                                                                                 std::unique_ptr<ByteStream> stream,
                                                                                 tls::NoTls tls) {
  // Not a coroutine itself: the configuration is copied now.
  return connect_raw::connect_raw(std::move(stream), tls, true, config);
}

}  // namespace sqlwire::detail
