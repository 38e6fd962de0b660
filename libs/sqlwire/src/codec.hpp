// The PostgreSQL message codec: frontend encoders, the framing of backend
// messages into batches that end at ReadyForQuery, and the backend parser.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sqlwire/error.hpp"
#include "sqlwire/types.hpp"

namespace sqlwire {

namespace codec {

using error::IoError;

// One or more complete frontend messages, already encoded.
struct FrontendMessage {
  Bytes bytes;
};

// One backend message: its type byte and its body (without the length).
struct Message {
  char tag = 0;
  Bytes body;
};

// Whole backend messages back to back, parsed one at a time.
class BackendMessages {
 public:
  BackendMessages() = default;
  explicit BackendMessages(Bytes bytes) : bytes_(std::move(bytes)) {}
  static BackendMessages empty() { return {}; }
  bool is_empty() const { return offset_ >= bytes_.size(); }
  // Removes and returns the first message; nothing when the batch is used up.
  std::expected<std::optional<Message>, IoError> next();

 private:
  Bytes bytes_;
  std::size_t offset_ = 0;
};

// What framing yields: a batch of a request's answer, or one asynchronous
// message (NoticeResponse, NotificationResponse, ParameterStatus) on its own.
struct Batch {
  BackendMessages messages;
  bool request_complete = false;
};
struct AsyncBackendMessage {
  Message message;
};
using BackendMessage = std::variant<Batch, AsyncBackendMessage>;

// The read side of the framing layer: bytes arrive at the back, decoded
// messages are split off the front without copying.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t initial_capacity = 8192);
  // A writable region at the end, growing or moving the buffer as needed.
  std::span<char> prepare();
  void commit(std::size_t n);
  std::string_view data() const { return {block_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  Bytes split_to(std::size_t n);

 private:
  // True when nothing split off `block` is still held elsewhere.
  static bool unshared(const std::shared_ptr<char[]>& block);

  std::shared_ptr<char[]> block_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
  // The block before this one, taken again once its batches are gone rather
  // than a fresh one being allocated (and faulted in) every time.
  std::shared_ptr<char[]> spare_;
  std::size_t spare_capacity_ = 0;
  std::size_t target_ = 0;
  std::size_t last_prepared_ = 0;
};

// Stateless encoder and decoder used by the framing layer.
struct PostgresCodec {
  // Appends the message bytes unchanged.
  static void encode(const FrontendMessage& message, std::string& write_buffer);
  // A batch or asynchronous message, nothing when more bytes are needed, or
  // the framing failure. With `notices_in_batch` a NoticeResponse stays in
  // the batch among the request's other messages, in its place.
  static std::expected<std::optional<BackendMessage>, IoError> decode(ReadBuffer& buffer,
                                                                      bool notices_in_batch = false);
};

// --- Frontend encoders. Each appends one message to `buf`; on failure `buf`
// is left as it was. ---
using EncodeResult = std::expected<void, IoError>;
EncodeResult startup_message(std::span<const std::pair<std::string_view, std::string_view>> params, std::string& buf);
EncodeResult password_message(std::string_view password, std::string& buf);
EncodeResult sasl_initial_response(std::string_view mechanism, std::string_view data, std::string& buf);
EncodeResult sasl_response(std::string_view data, std::string& buf);
EncodeResult query(std::string_view text, std::string& buf);
EncodeResult parse(std::string_view name, std::string_view query, std::span<const Oid> param_types, std::string& buf);
// Bind; each value is absent for NULL.
EncodeResult bind(std::string_view portal, std::string_view statement, std::span<const std::int16_t> param_formats,
                  std::span<const std::optional<std::string_view>> values, std::span<const std::int16_t> result_formats,
                  std::string& buf);
EncodeResult describe(char kind, std::string_view name, std::string& buf);
EncodeResult execute(std::string_view portal, std::int32_t max_rows, std::string& buf);
EncodeResult close(char kind, std::string_view name, std::string& buf);
// CopyFail: ends copy-in mode with an error carrying `message`.
EncodeResult copy_fail(std::string_view message, std::string& buf);
void sync(std::string& buf);
void terminate(std::string& buf);
// The MD5 password answer: "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string md5_hash(std::string_view user, std::string_view password, std::span<const std::uint8_t, 4> salt);

// --- Backend message bodies. ---
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kCopyData = 'd';
inline constexpr char kCopyDone = 'c';
inline constexpr char kCopyInResponse = 'G';
inline constexpr char kCopyOutResponse = 'H';
inline constexpr char kCopyBothResponse = 'W';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterDescription = 't';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

struct RowDescriptionField {
  std::string_view name;
  Oid table_oid = 0;
  std::int16_t column_id = 0;
  Oid type_oid = 0;
  std::int16_t type_size = 0;
  std::int32_t type_modifier = 0;
  std::int16_t format = 0;
};
std::expected<std::vector<RowDescriptionField>, IoError> parse_row_description(std::string_view body);
std::expected<std::vector<FieldRange>, IoError> parse_data_row(std::string_view body);
std::expected<std::vector<Oid>, IoError> parse_parameter_description(std::string_view body);
// The tag bytes of a CommandComplete (not yet checked for UTF-8).
std::expected<std::string_view, IoError> parse_command_complete(std::string_view body);
// Structure only; callers check the texts for UTF-8.
std::expected<std::pair<std::string_view, std::string_view>, IoError> parse_parameter_status(std::string_view body);
struct NotificationBody {
  std::int32_t process_id = 0;
  std::string_view channel;
  std::string_view payload;
};
std::expected<NotificationBody, IoError> parse_notification(std::string_view body);
struct BackendKeyData {
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
};
BackendKeyData parse_backend_key_data(std::string_view body);
// The authentication request code and the data after it.
std::expected<std::pair<std::int32_t, std::string_view>, IoError> parse_authentication(std::string_view body);
// SASL mechanism names from an AuthenticationSASL payload.
std::expected<std::vector<std::string_view>, IoError> parse_sasl_mechanisms(std::string_view data);

}  // namespace codec
}  // namespace sqlwire
