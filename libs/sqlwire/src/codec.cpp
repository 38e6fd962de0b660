/*
 * Builds the client's messages of the PostgreSQL wire protocol and takes the server's apart.
 * Outgoing messages go through frame, which fills in the length and undoes a failed write; sync
 * and terminate cannot fail and write theirs directly. Incoming bytes enter ReadBuffer through
 * prepare and commit in turn, PostgresCodec::decode splits whole messages off it,
 * BackendMessages::next walks such a batch, and the parse functions read one body each. Split-off
 * bytes share the buffer's block, so ReadBuffer rewinds or reuses a block only after checking that
 * it is the sole owner.
 */
#include "codec.hpp"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "utf8.hpp"

namespace sqlwire {

Bytes Bytes::copy_of(std::string_view text) {
  std::shared_ptr<char[]> block(new char[std::max<std::size_t>(text.size(), 1)]);
  std::memcpy(block.get(), text.data(), text.size());
  // Read before the move below, since arguments have no fixed order of evaluation and block could
  // already be null.
  const char* data = block.get();
  return Bytes(std::move(block), data, text.size());
}

namespace codec {
namespace {

// Bounds the doubling of target_ in ReadBuffer::commit, not the size of a message: prepare still
// makes a larger block when the unread bytes need one.
constexpr std::size_t kMaxBuffer = 1 << 20;

IoError invalid_input(std::string message) { return {IoError::Kind::InvalidInput, std::move(message), {}}; }
IoError eof() { return {IoError::Kind::UnexpectedEof, "unexpected EOF", {}}; }
IoError short_read() { return {IoError::Kind::UnexpectedEof, "failed to fill whole buffer", {}}; }

// Writes the highest byte first, as the protocol wants, whatever the byte order of the machine.
// For example 196608 is 0x00030000 and becomes the bytes 00 03 00 00.
void put_i32(std::string& buf, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
  buf.append(b, 4);
}
void put_i16(std::string& buf, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
  buf.append(b, 2);
}
// The casts to unsigned char matter where char is signed: a byte of 0xFF would otherwise widen to
// -1 and set all the higher bits.
std::uint32_t get_u32(const char* p) {
  return (std::uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(p[2])} << 8) | std::uint32_t{static_cast<unsigned char>(p[3])};
}
std::uint16_t get_u16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
IoError embedded_null() { return invalid_input("string contains embedded null"); }
IoError too_large() { return invalid_input("value too large to transmit"); }

// Strings end at their first zero byte on the wire. One inside the text would cut it short and
// make the server read the rest as the next field, so it is refused.
EncodeResult put_cstr(std::string& buf, std::string_view s) {
  if (has_nul(s)) return std::unexpected(embedded_null());
  buf.append(s);
  buf.push_back('\0');
  return {};
}

// Writes one message: the tag (when not 0), a length placeholder and the
// body; patches the length, or rolls `buf` back when the body fails.
template <class Body>
EncodeResult frame(std::string& buf, char tag, Body&& body) {
  // Positions are kept as indexes because appending may move the string's storage. Earlier
  // messages in `buf` lie before `start` and survive a rollback.
  const std::size_t start = buf.size();
  if (tag != 0) buf.push_back(tag);
  const std::size_t length_at = buf.size();
  buf.append(4, '\0');
  EncodeResult r = body();
  if (r) {
    // The length counts its own four bytes and the body but not the tag. For query("a") the body
    // is 'a' and a zero byte, so the length is 6 and the whole message takes 7 bytes.
    const std::size_t length = buf.size() - length_at;
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      r = std::unexpected(too_large());
    } else {
      const auto u = static_cast<std::uint32_t>(length);
      buf[length_at] = static_cast<char>(u >> 24);
      buf[length_at + 1] = static_cast<char>(u >> 16);
      buf[length_at + 2] = static_cast<char>(u >> 8);
      buf[length_at + 3] = static_cast<char>(u);
    }
  }
  if (!r) {
    // The rolled-back bytes may hold a password.
    OPENSSL_cleanse(buf.data() + start, buf.size() - start);
    // Comes after the cleansing because resize only moves the end of the string and leaves the old
    // bytes in its storage.
    buf.resize(start);
  }
  return r;
}

// A little reader over a message body.
struct Reader {
  // Invariant: `i` never passes s.size(), or left() would wrap around. Each read checks first and
  // moves `i` only on success.
  std::string_view s;
  std::size_t i = 0;
  std::size_t left() const { return s.size() - i; }
  std::expected<std::string_view, IoError> cstr() {
    const auto nul = s.find('\0', i);
    if (nul == std::string_view::npos) return std::unexpected(eof());
    auto v = s.substr(i, nul - i);
    i = nul + 1;
    return v;
  }
  std::expected<std::uint32_t, IoError> u32() {
    if (left() < 4) return std::unexpected(short_read());
    auto v = get_u32(s.data() + i);
    i += 4;
    return v;
  }
  std::expected<std::uint16_t, IoError> u16() {
    if (left() < 2) return std::unexpected(short_read());
    auto v = get_u16(s.data() + i);
    i += 2;
    return v;
  }
};

// Checked when a batch is read, not in PostgresCodec::decode, which needs just the length to find
// where a message ends. An unknown tag thus fails the reader of that batch.
bool known_tag(char tag) {
  switch (tag) {
    case 'R':
    case 'K':
    case '2':
    case '3':
    case 'C':
    case 'd':
    case 'c':
    case 'G':
    case 'H':
    case 'W':
    case 'D':
    case 'I':
    case 'E':
    case 'V':
    case 'v':
    case 'n':
    case 'N':
    case 'A':
    case 't':
    case 'S':
    case '1':
    case 's':
    case 'Z':
    case 'T':
      return true;
    default:
      return false;
  }
}

// Body length that a message of fixed shape must have, or -1.
int fixed_body_length(char tag) {
  switch (tag) {
    case '1':
    case '2':
    case '3':
    case 'n':
    case 'I':
    case 's':
    case 'c':
      return 0;
    case 'Z':
      return 1;
    case 'K':
      return 8;
    default:
      return -1;
  }
}

}  // namespace

// An empty optional means the batch is used up. offset_ moves only on success, past five bytes of
// header and the body: a ReadyForQuery has length 5, hence one body byte, and moves it by 6.
std::expected<std::optional<Message>, IoError> BackendMessages::next() {
  if (offset_ >= bytes_.size()) return std::optional<Message>{};
  const std::string_view all = bytes_.view();
  if (all.size() - offset_ < 5) return std::unexpected(eof());
  const char tag = all[offset_];
  const auto length = static_cast<std::int32_t>(get_u32(all.data() + offset_ + 1));
  // The length includes its own four bytes, so a smaller value would wrap around in the
  // subtraction below. The signed comparison also catches values with the top bit set.
  if (length < 4) return std::unexpected(invalid_input("invalid message length: header length < 4"));
  const std::size_t body_length = static_cast<std::size_t>(length) - 4;
  if (all.size() - offset_ - 5 < body_length) return std::unexpected(eof());
  if (!known_tag(tag)) return std::unexpected(invalid_input(fmt::format("unknown message tag `{}`", tag)));
  const int fixed = fixed_body_length(tag);
  if (fixed >= 0 && body_length != static_cast<std::size_t>(fixed))
    return std::unexpected(invalid_input("invalid message length"));
  Message m{tag, bytes_.slice(offset_ + 5, body_length)};
  offset_ += 5 + body_length;
  return std::optional<Message>(std::move(m));
}

ReadBuffer::ReadBuffer(std::size_t initial_capacity)
    : block_(new char[initial_capacity]), capacity_(initial_capacity), target_(initial_capacity) {}

// A count of 1 means that only this ReadBuffer holds the block and no split-off Bytes points into
// it any more.
bool ReadBuffer::unshared(const std::shared_ptr<char[]>& block) {
  if (block.use_count() != 1) return false;
  // The last other owner released it on another thread: what it read there
  // happens before this thread writes over it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Returns the free space after end_ for the next read. Unread bytes are the range from begin_ to
// end_ and stay in order, even when they move to another block.
std::span<char> ReadBuffer::prepare() {
  // Never write over bytes that were split off: they only lie before begin_.
  if (begin_ == end_ && unshared(block_)) begin_ = end_ = 0;
  const std::size_t unread = end_ - begin_;
  // With a target of 8192 and end_ at 7000, 1192 bytes are free, less than the quarter of 2048, so
  // the unread part moves. The test for 0 covers targets below 4, whose quarter rounds down to
  // nothing.
  if (capacity_ - end_ < target_ / 4 || capacity_ - end_ == 0) {
    // Twice the unread size leaves room to go on reading a message that is larger than target_.
    const std::size_t new_capacity = std::max(target_, unread * 2);
    std::shared_ptr<char[]> fresh;
    std::size_t fresh_capacity = new_capacity;
    // The block replaced last time is used again when it is large enough and no Bytes holds it,
    // which saves an allocation.
    if (spare_ && spare_capacity_ >= new_capacity && unshared(spare_)) {
      fresh = std::move(spare_);
      fresh_capacity = spare_capacity_;
    } else {
      fresh.reset(new char[new_capacity]);
    }
    std::memcpy(fresh.get(), block_.get() + begin_, unread);
    // Must follow the copy, as it gives the old block away to spare_. Bytes split from that block
    // stay valid because they share its ownership.
    spare_ = std::exchange(block_, std::move(fresh));
    spare_capacity_ = std::exchange(capacity_, fresh_capacity);
    begin_ = 0;
    end_ = unread;
  }
  last_prepared_ = capacity_ - end_;
  return {block_.get() + end_, last_prepared_};
}

// Expects the count of bytes written into the span from the last prepare, and no more than its
// size.
void ReadBuffer::commit(std::size_t n) {
  end_ += n;
  // A read that filled everything offered suggests a larger buffer next time.
  if (n == last_prepared_ && target_ < kMaxBuffer) target_ *= 2;
}

// The caller must ask for no more than the unread bytes. Nothing is copied: the result shares
// block_ and so keeps prepare from rewinding over it.
Bytes ReadBuffer::split_to(std::size_t n) {
  Bytes b(block_, block_.get() + begin_, n);
  begin_ += n;
  return b;
}

void PostgresCodec::encode(const FrontendMessage& message, std::string& write_buffer) {
  write_buffer.append(message.bytes.view());
}

// Collects as many whole messages as the buffer holds into one batch and ends it after a
// ReadyForQuery, so a batch never reaches into the answer of the next request. Asynchronous
// messages are returned singly.
std::expected<std::optional<BackendMessage>, IoError> PostgresCodec::decode(ReadBuffer& buffer,
                                                                           bool notices_in_batch) {
  const std::string_view data = buffer.data();
  std::size_t batch = 0;
  bool complete = false;
  while (true) {
    if (data.size() - batch < 5) break;
    const char tag = data[batch];
    const auto length = static_cast<std::int32_t>(get_u32(data.data() + batch + 1));
    if (length < 4) return std::unexpected(invalid_input("invalid message length: header length < 4"));
    // The tag is not part of the length, hence the extra 1: a ReadyForQuery of length 5 takes 6
    // bytes.
    const std::size_t total = static_cast<std::size_t>(length) + 1;
    if (data.size() - batch < total) break;
    // With notices_in_batch set, a notice keeps its place among the answer's messages, where
    // Responses::poll can pass it to the request's handler.
    const bool notice_in_batch = notices_in_batch && tag == backend::kNoticeResponse;
    if (!notice_in_batch &&
        (tag == backend::kNotificationResponse || tag == backend::kNoticeResponse || tag == backend::kParameterStatus)) {
      // Messages gathered so far go out first to keep the server's order. The asynchronous one
      // stays in the buffer and is the first thing the next call finds.
      if (batch != 0) break;
      Bytes whole = buffer.split_to(total);
      Message m{tag, whole.slice(5, total - 5)};
      // Reject a body the parser cannot read before handing it on.
      if (tag == backend::kParameterStatus) {
        if (auto r = parse_parameter_status(m.body.view()); !r) return std::unexpected(r.error());
      } else if (tag == backend::kNotificationResponse) {
        if (auto r = parse_notification(m.body.view()); !r) return std::unexpected(r.error());
      }
      return std::optional<BackendMessage>(AsyncBackendMessage{std::move(m)});
    }
    batch += total;
    if (tag == backend::kReadyForQuery) {
      complete = true;
      break;
    }
  }
  // No whole message is there yet. The partial bytes stay in the buffer, and the caller has to
  // read more before it tries again.
  if (batch == 0) return std::optional<BackendMessage>{};
  return std::optional<BackendMessage>(Batch{BackendMessages(buffer.split_to(batch)), complete});
}

// The only message here without a tag, which the 0 passed to frame stands for. After the name and
// value pairs, one more zero byte ends the list.
EncodeResult startup_message(std::span<const std::pair<std::string_view, std::string_view>> params, std::string& buf) {
  return frame(buf, 0, [&]() -> EncodeResult {
    put_i32(buf, 196608);  // protocol 3.0
    for (const auto& [name, value] : params) {
      if (auto r = put_cstr(buf, name); !r) return r;
      if (auto r = put_cstr(buf, value); !r) return r;
    }
    buf.push_back('\0');
    return {};
  });
}

EncodeResult password_message(std::string_view password, std::string& buf) {
  return frame(buf, 'p', [&] { return put_cstr(buf, password); });
}

// The data carries a length of its own because it follows the mechanism name and may contain zero
// bytes. In sasl_response it is the whole body, so the length of the message is enough.
EncodeResult sasl_initial_response(std::string_view mechanism, std::string_view data, std::string& buf) {
  return frame(buf, 'p', [&]() -> EncodeResult {
    if (auto r = put_cstr(buf, mechanism); !r) return r;
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(too_large());
    put_i32(buf, static_cast<std::int32_t>(data.size()));
    buf.append(data);
    return {};
  });
}

EncodeResult sasl_response(std::string_view data, std::string& buf) {
  return frame(buf, 'p', [&]() -> EncodeResult {
    buf.append(data);
    return {};
  });
}

EncodeResult query(std::string_view text, std::string& buf) {
  return frame(buf, 'Q', [&] { return put_cstr(buf, text); });
}

EncodeResult parse(std::string_view name, std::string_view query_text, std::span<const Oid> param_types,
                   std::string& buf) {
  return frame(buf, 'P', [&]() -> EncodeResult {
    if (auto r = put_cstr(buf, name); !r) return r;
    if (auto r = put_cstr(buf, query_text); !r) return r;
    if (param_types.size() > 0xffff) return std::unexpected(too_large());
    // The count goes through a signed type but keeps its bits: 40000 becomes -25536 and is still
    // written as 9C 40. The check above stops at 65535, the most that two bytes can hold.
    put_i16(buf, static_cast<std::int16_t>(param_types.size()));
    for (const Oid oid : param_types) put_i32(buf, static_cast<std::int32_t>(oid));
    return {};
  });
}

// Writes three counted lists: parameter formats, values and result formats. A failure in the
// middle, such as a value that is too large, leaves nothing behind, since frame removes the whole
// message.
EncodeResult bind(std::string_view portal, std::string_view statement, std::span<const std::int16_t> param_formats,
                  std::span<const std::optional<std::string_view>> values, std::span<const std::int16_t> result_formats,
                  std::string& buf) {
  return frame(buf, 'B', [&]() -> EncodeResult {
    if (auto r = put_cstr(buf, portal); !r) return r;
    if (auto r = put_cstr(buf, statement); !r) return r;
    if (param_formats.size() > 0xffff || values.size() > 0xffff || result_formats.size() > 0xffff)
      return std::unexpected(too_large());
    put_i16(buf, static_cast<std::int16_t>(param_formats.size()));
    for (const auto f : param_formats) put_i16(buf, f);
    put_i16(buf, static_cast<std::int16_t>(values.size()));
    for (const auto& v : values) {
      if (!v) {
        // A length of -1 marks NULL and no bytes follow. An empty string has length 0 instead, so
        // the two stay distinct.
        put_i32(buf, -1);
        continue;
      }
      if (v->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(too_large());
      put_i32(buf, static_cast<std::int32_t>(v->size()));
      buf.append(*v);
    }
    put_i16(buf, static_cast<std::int16_t>(result_formats.size()));
    for (const auto f : result_formats) put_i16(buf, f);
    return {};
  });
}

// `kind` tells the server whether the name is that of a prepared statement, 'S', or a portal, 'P'.
// It is written unchecked, here and in close.
EncodeResult describe(char kind, std::string_view name, std::string& buf) {
  return frame(buf, 'D', [&]() -> EncodeResult {
    buf.push_back(kind);
    return put_cstr(buf, name);
  });
}

// A max_rows of 0 asks for all rows without a limit.
EncodeResult execute(std::string_view portal, std::int32_t max_rows, std::string& buf) {
  return frame(buf, 'E', [&]() -> EncodeResult {
    if (auto r = put_cstr(buf, portal); !r) return r;
    put_i32(buf, max_rows);
    return {};
  });
}

EncodeResult close(char kind, std::string_view name, std::string& buf) {
  return frame(buf, 'C', [&]() -> EncodeResult {
    buf.push_back(kind);
    return put_cstr(buf, name);
  });
}

EncodeResult copy_fail(std::string_view message, std::string& buf) {
  return frame(buf, 'f', [&]() -> EncodeResult { return put_cstr(buf, message); });
}

// There is no body, so the length is 4 for the length field itself, and there is nothing that
// could fail.
void sync(std::string& buf) {
  buf.push_back('S');
  put_i32(buf, 4);
}

void terminate(std::string& buf) {
  buf.push_back('X');
  put_i32(buf, 4);
}

// Hashes the password followed by the user name, then the hex text of that result followed by the
// salt. Both the order and the use of hex text instead of raw digest bytes are fixed by the
// protocol. The result is "md5" and 32 hex digits, 35 characters.
std::string md5_hash(std::string_view user, std::string_view password, std::span<const std::uint8_t, 4> salt) {
  auto md5_hex = [](std::string_view a, std::string_view b) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
      hex[2 * i] = kHex[digest[i] >> 4];
      hex[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return hex;
  };
  std::string inner = md5_hex(password, user);
  const std::string_view salt_text(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string outer = "md5" + md5_hex(inner, salt_text);
  // The inner hash can stand in for the password when answering any salt, so it is wiped like one.
  OPENSSL_cleanse(inner.data(), inner.size());
  return outer;
}

std::expected<std::vector<RowDescriptionField>, IoError> parse_row_description(std::string_view body) {
  Reader r{body};
  auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  std::vector<RowDescriptionField> fields;
  fields.reserve(*count);
  for (std::uint16_t k = 0; k < *count; ++k) {
    RowDescriptionField f;
    auto name = r.cstr();
    if (!name) return std::unexpected(name.error());
    // The six numbers after a name take 4+2+4+2+4+2 = 18 bytes. This one check is what makes the
    // unchecked dereferences below valid.
    if (r.left() < 18) return std::unexpected(short_read());
    f.name = *name;
    f.table_oid = *r.u32();
    f.column_id = static_cast<std::int16_t>(*r.u16());
    f.type_oid = *r.u32();
    f.type_size = static_cast<std::int16_t>(*r.u16());
    f.type_modifier = static_cast<std::int32_t>(*r.u32());
    f.format = static_cast<std::int16_t>(*r.u16());
    fields.push_back(f);
  }
  // Leftover bytes mean that the field count and the body disagree, so the whole description is
  // refused.
  if (r.left() != 0) return std::unexpected(invalid_input("invalid message length: field is not drained"));
  return fields;
}

// Returns positions within `body`, not copies, so they are of use only together with the same
// body. With a count of 2, a one-byte value and a NULL, the ranges are {6, 1} and {11, -1}: two
// bytes of count and four of length come before the first value.
std::expected<std::vector<FieldRange>, IoError> parse_data_row(std::string_view body) {
  Reader r{body};
  auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  std::vector<FieldRange> ranges(*count);
  for (auto& range : ranges) {
    auto length = r.u32();
    if (!length) return std::unexpected(length.error());
    const auto len = static_cast<std::int32_t>(*length);
    // Any negative length counts as NULL and is stored as -1, with no value bytes to skip.
    if (len < 0) {
      range = {static_cast<std::uint32_t>(r.i), -1};
      continue;
    }
    if (r.left() < static_cast<std::size_t>(len)) return std::unexpected(short_read());
    range = {static_cast<std::uint32_t>(r.i), len};
    r.i += static_cast<std::size_t>(len);
  }
  if (r.left() != 0) return std::unexpected(invalid_input("invalid message length: datarow is not drained"));
  return ranges;
}

std::expected<std::vector<Oid>, IoError> parse_parameter_description(std::string_view body) {
  Reader r{body};
  auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  std::vector<Oid> oids;
  oids.reserve(*count);
  for (std::uint16_t k = 0; k < *count; ++k) {
    auto oid = r.u32();
    if (!oid) return std::unexpected(oid.error());
    oids.push_back(*oid);
  }
  if (r.left() != 0) return std::unexpected(invalid_input("invalid message length: parameters is not drained"));
  return oids;
}

// The returned view points into `body` and must not outlive it. The same holds for the other
// parsers here that return string views.
std::expected<std::string_view, IoError> parse_command_complete(std::string_view body) {
  Reader r{body};
  return r.cstr();
}

std::expected<std::pair<std::string_view, std::string_view>, IoError> parse_parameter_status(std::string_view body) {
  Reader r{body};
  auto name = r.cstr();
  if (!name) return std::unexpected(name.error());
  auto value = r.cstr();
  if (!value) return std::unexpected(value.error());
  return std::pair{*name, *value};
}

// Also serves PostgresCodec::decode as a check, which drops the parsed result and hands on the raw
// message.
std::expected<NotificationBody, IoError> parse_notification(std::string_view body) {
  Reader r{body};
  auto pid = r.u32();
  if (!pid) return std::unexpected(pid.error());
  auto channel = r.cstr();
  if (!channel) return std::unexpected(channel.error());
  auto payload = r.cstr();
  if (!payload) return std::unexpected(payload.error());
  return NotificationBody{static_cast<std::int32_t>(*pid), *channel, *payload};
}

// Reads without a check and needs at least 8 bytes. Messages from BackendMessages::next meet this,
// as fixed_body_length demands exactly 8 for the tag 'K'.
BackendKeyData parse_backend_key_data(std::string_view body) {
  return {static_cast<std::int32_t>(get_u32(body.data())), static_cast<std::int32_t>(get_u32(body.data() + 4))};
}

std::expected<std::pair<std::int32_t, std::string_view>, IoError> parse_authentication(std::string_view body) {
  Reader r{body};
  auto code = r.u32();
  if (!code) return std::unexpected(code.error());
  // The rest is returned raw, because its layout depends on the code. The cut at 4 is within
  // range, since reading the code has just succeeded.
  return std::pair{static_cast<std::int32_t>(*code), body.substr(4)};
}

// The list must end with an empty name. If that is missing, cstr runs out of bytes and the result
// is an end-of-file error; bytes after it are an error as well.
std::expected<std::vector<std::string_view>, IoError> parse_sasl_mechanisms(std::string_view data) {
  Reader r{data};
  std::vector<std::string_view> names;
  while (true) {
    auto name = r.cstr();
    if (!name) return std::unexpected(name.error());
    if (name->empty()) break;
    if (!detail::is_valid_utf8(*name))
      return std::unexpected(IoError{IoError::Kind::InvalidData, "invalid utf-8 sequence", {}});
    names.push_back(*name);
  }
  if (r.left() != 0)
    return std::unexpected(invalid_input("invalid message length: expected to be at end of iterator for sasl"));
  return names;
}

}  // namespace codec
}  // namespace sqlwire
