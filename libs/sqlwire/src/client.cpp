/*
 * Sends requests over a PostgreSQL connection and turns each answer into messages, rows or errors.
 * InnerClient hands a request to its sender and returns a Responses, which pulls batches from a
 * channel made for that request and holds a database error back until the answer is complete. The
 * two share one atomic status letter: Responses stores it while reading, and InnerClient loads it
 * on demand. The stream classes put Tasks on top of this with one pattern, in which poll takes
 * what has already arrived and a wait on the channel follows only when poll had nothing.
 */
#include "sqlwire/client.hpp"

#include <asio/error.hpp>

#include "asio_ops.hpp"
#include "channels.hpp"
#include "inner_client.hpp"

namespace sqlwire::client {
namespace {

// Idle shares the return below the switch, so a value that no case names also becomes 'I' instead
// of running off the end of the function.
std::uint8_t status_letter(TransactionStatus s) {
  switch (s) {
    case TransactionStatus::InTransaction:
      return 'T';
    case TransactionStatus::Failed:
      return 'E';
    case TransactionStatus::Idle:
      break;
  }
  return 'I';
}

// Undoes status_letter. Any other byte counts as Idle, which is why Responses::poll checks a
// letter from the server before it stores it.
TransactionStatus from_letter(std::uint8_t letter) {
  if (letter == 'T') return TransactionStatus::InTransaction;
  if (letter == 'E') return TransactionStatus::Failed;
  return TransactionStatus::Idle;
}

}  // namespace

Responses::Responses(std::shared_ptr<detail::ResponseChannel> receiver,
                     std::shared_ptr<std::atomic<std::uint8_t>> status, std::shared_ptr<const NoticeHandler> notices)
    : status_(std::move(status)), receiver_(std::move(receiver)), notices_(std::move(notices)) {}

// Moving leaves receiver_ null in the source, so the source's destructor does not close the
// channel that the new object now reads.
Responses::Responses(Responses&&) noexcept = default;

Responses& Responses::operator=(Responses&& other) noexcept {
  if (this != &other) {
    // Takes over the old state, and its destructor at the end of this block closes the old
    // channel. Plain assignment would replace receiver_ without close_receiver ever being called.
    // The self check above keeps an object from emptying itself here.
    Responses previous(std::move(*this));
    held_ = std::move(other.held_);
    current_ = std::move(other.current_);
    status_ = std::move(other.status_);
    receiver_ = std::move(other.receiver_);
    notices_ = std::move(other.notices_);
    pending_error_ = std::move(other.pending_error_);
    ready_status_ = other.ready_status_;
  }
  return *this;
}

Responses::~Responses() {
  if (receiver_) receiver_->close_receiver();
}

// Returns nullopt when nothing is at hand yet and the caller has to wait; closed and failed
// answers come back as errors. For an answer of ErrorResponse then ReadyForQuery, one call stores
// the error, puts ReadyForQuery in held_ and returns the error. The next call returns
// ReadyForQuery from held_.
std::optional<std::expected<codec::Message, Error>> Responses::poll() {
  using Result = std::expected<codec::Message, Error>;
  for (;;) {
    // Held messages arrived after the error, so they stay back until the error has been returned
    // and pending_error_ is empty again.
    if (!pending_error_ && !held_.empty()) {
      codec::Message m = std::move(held_.front());
      held_.pop_front();
      return Result(std::move(m));
    }
    auto parsed = current_.next();
    if (!parsed) return Result(std::unexpected(Error::parse(parsed.error())));
    if (!*parsed) {
      if (!receiver_) return Result(std::unexpected(Error::closed()));
      auto received = receiver_->try_receive();
      if (auto* batch = std::get_if<codec::BackendMessages>(&received)) {
        current_ = std::move(*batch);
        continue;
      }
      if (std::holds_alternative<detail::ResponseChannel::Empty>(received)) return std::nullopt;
      // The channel ended before a ReadyForQuery came. The stored error says more than a plain
      // "closed", so it goes out first.
      if (pending_error_) {
        Error e = std::move(*pending_error_);
        pending_error_.reset();
        return Result(std::unexpected(std::move(e)));
      }
      if (!held_.empty()) continue;
      return Result(std::unexpected(Error::closed()));
    }
    codec::Message message = std::move(**parsed);
    // The handler runs inside this call, and its notice is neither returned nor held, even while
    // an error is pending. Without a handler, a notice passes on like an ordinary message.
    if (message.tag == codec::backend::kNoticeResponse && notices_) {
      IoError failure;
      auto record = DbError::parse(message.body.view(), &failure);
      if (!record) return Result(std::unexpected(Error::parse(std::move(failure))));
      (*notices_)(Notice{std::move(*record)});
      continue;
    }
    if (message.tag == codec::backend::kErrorResponse) {
      // The first error of a request wins.
      if (!pending_error_) pending_error_ = Error::db(message.body.view());
      continue;
    }
    const bool ready = message.tag == codec::backend::kReadyForQuery;
    if (ready) {
      // Index 0 exists because BackendMessages::next rejects a ReadyForQuery whose body is not
      // exactly one byte long.
      const auto letter = static_cast<std::uint8_t>(message.body.view()[0]);
      if (letter == 'I' || letter == 'T' || letter == 'E') {
        ready_status_ = from_letter(letter);
        // Relaxed order is enough, as the letter stands alone and no other data is published
        // through it.
        status_->store(letter, std::memory_order_relaxed);
      }
    }
    if (!pending_error_) return Result(std::move(message));
    held_.push_back(std::move(message));
    // The error waits for ReadyForQuery so that ready_status_ and the shared status are already up
    // to date when the caller sees it.
    if (ready) {
      Error e = std::move(*pending_error_);
      pending_error_.reset();
      return Result(std::unexpected(std::move(e)));
    }
  }
}

// Without a receiver there is nothing to wait for. Returning true sends next back to poll, which
// reports the closed state, while false makes next report a cancelled operation.
asio::awaitable<bool> Responses::wait() {
  if (!receiver_) co_return true;
  co_return co_await receiver_->wait_batch();
}

// Polls before it waits, since held messages or the rest of the current batch can be returned
// without any new batch on the channel.
asio::awaitable<std::expected<codec::Message, Error>> Responses::next() {
  for (;;) {
    if (auto r = poll()) co_return std::move(*r);
    if (!co_await wait()) {
      co_return std::unexpected(Error::io(
          IoError{IoError::Kind::Other, "operation cancelled", make_error_code(asio::error::operation_aborted)}));
    }
  }
}

InnerClient::InnerClient(std::unique_ptr<detail::RequestSender> sender, TransactionStatus initial)
    : status_(std::make_shared<std::atomic<std::uint8_t>>(status_letter(initial))), sender_(std::move(sender)) {}

InnerClient::~InnerClient() = default;

// Each request gets a channel of its own: the sending half travels with the request and the
// receiving half goes to the returned Responses. When the sender refuses the request, the caller
// gets a closed error and no Responses.
std::expected<Responses, Error> InnerClient::send(codec::FrontendMessage messages) {
  std::shared_ptr<const NoticeHandler> notices;
  {
    // Copies the pointer under the lock and uses it after release. The request keeps this handler
    // to its end, so a later set_notice_handler affects only requests sent after it.
    std::lock_guard lock(notice_handler_mutex_);
    notices = notice_handler_;
  }
  auto channel = std::make_shared<detail::ResponseChannel>();
  detail::Request request{std::move(messages), detail::ResponseSender(channel, notices != nullptr)};
  if (!sender_->send(request)) return std::unexpected(Error::closed());
  return Responses(std::move(channel), status_, std::move(notices));
}

// An empty function is stored as a null pointer, so a non-null notice_handler_ can be called
// without a further check.
void InnerClient::set_notice_handler(NoticeHandler handler) {
  auto shared = handler ? std::make_shared<const NoticeHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(notice_handler_mutex_);
  notice_handler_ = std::move(shared);
}

// Passes no response channel, so the caller learns only whether the sender took the messages and
// has no Responses to read from.
std::expected<void, Error> InnerClient::send_within_request(codec::FrontendMessage messages) {
  detail::Request request{std::move(messages), detail::ResponseSender(nullptr)};
  if (!sender_->send(request)) return std::unexpected(Error::closed());
  return {};
}

bool InnerClient::is_closed() const { return sender_->is_closed(); }

// Tells the status last read by a Responses, not the last one sent by the server. A ReadyForQuery
// that still sits unread in its channel does not show here.
TransactionStatus InnerClient::transaction_status() const {
  return from_letter(status_->load(std::memory_order_relaxed));
}

// The copy is made under the lock, so the caller can keep using it while another thread replaces
// the cached statement.
std::optional<Statement> InnerClient::typeinfo() {
  std::lock_guard lock(cached_typeinfo_mutex_);
  return cached_typeinfo_.typeinfo;
}
std::optional<Statement> InnerClient::typeinfo_composite() {
  std::lock_guard lock(cached_typeinfo_mutex_);
  return cached_typeinfo_.typeinfo_composite;
}
std::optional<Statement> InnerClient::typeinfo_enum() {
  std::lock_guard lock(cached_typeinfo_mutex_);
  return cached_typeinfo_.typeinfo_enum;
}
void InnerClient::set_typeinfo(const Statement& statement) {
  // Declared before the lock, so it is destroyed after the lock is released. The replaced
  // statement's destructor therefore never runs while the mutex is held. The two setters below
  // rely on the same order.
  std::optional<Statement> old;
  std::lock_guard lock(cached_typeinfo_mutex_);
  old = std::exchange(cached_typeinfo_.typeinfo, statement);
}
void InnerClient::set_typeinfo_composite(const Statement& statement) {
  std::optional<Statement> old;
  std::lock_guard lock(cached_typeinfo_mutex_);
  old = std::exchange(cached_typeinfo_.typeinfo_composite, statement);
}
void InnerClient::set_typeinfo_enum(const Statement& statement) {
  std::optional<Statement> old;
  std::lock_guard lock(cached_typeinfo_mutex_);
  old = std::exchange(cached_typeinfo_.typeinfo_enum, statement);
}
std::optional<Type> InnerClient::type_(Oid oid) {
  std::lock_guard lock(cached_typeinfo_mutex_);
  if (auto it = cached_typeinfo_.types.find(oid); it != cached_typeinfo_.types.end()) return it->second;
  return std::nullopt;
}
// Replaces an entry that is already there, where a plain insert would keep the old type.
void InnerClient::set_type(Oid oid, const Type& type) {
  std::lock_guard lock(cached_typeinfo_mutex_);
  cached_typeinfo_.types.insert_or_assign(oid, type);
}

Client::Client(std::unique_ptr<detail::RequestSender> sender, TlsSettings tls, std::int32_t process_id,
               std::int32_t secret_key, TransactionStatus initial)
    : inner_(std::make_shared<InnerClient>(std::move(sender), initial)),
      tls_(tls),
      process_id_(process_id),
      secret_key_(secret_key) {}

TransactionStatus Client::transaction_status() const { return inner_->transaction_status(); }
// Can be const because only the state behind inner_ changes. The handler thus applies to the whole
// connection, not to this Client object alone.
void Client::set_notice_handler(std::function<void(Notice)> handler) const {
  inner_->set_notice_handler(std::move(handler));
}
bool Client::is_closed() const { return inner_->is_closed(); }

// The Task face. Each call hands await_asio an asio coroutine that owns what
// it uses (the shared state, a reader), as a Task that is aborted leaves it
// to end on its own after its cancellation. Reading a request's answer is
// the exception: a Task waits for the next batch on the response channel
// itself, so each batch costs one wake of the Task and nothing more.

namespace {

using platform::async::await_asio;

// Until a batch is there or the answer has ended. The channel keeps the
// Task's waker; an aborted Task's frame withdraws it.
class BatchWait final : public platform::async::detail::Waiter {
 public:
  explicit BatchWait(std::shared_ptr<detail::ResponseChannel> channel) : channel_(std::move(channel)) {}
  BatchWait(const BatchWait&) = delete;
  BatchWait& operator=(const BatchWait&) = delete;
  ~BatchWait() {
    // waker_ is set only in await_suspend, so a wait that was ready at once has nothing to
    // withdraw.
    if (waker_) channel_->unpark_task();
  }

  // A missing channel counts as ready, since nothing could ever wake the Task. The reader's next
  // poll then tells the outcome.
  bool await_ready() const { return !channel_ || channel_->batch_ready(); }
  bool await_suspend(std::coroutine_handle<> handle) {
    waker_ = platform::async::detail::suspend_here(handle, this);
    // A batch may arrive between await_ready and this line. park_task then returns false, the
    // suspension is undone and the coroutine goes on at once, so that batch is not slept through.
    if (channel_->park_task(waker_)) return true;
    platform::async::detail::clear_suspension();
    return false;
  }
  // A wake from elsewhere (none is expected) parks the waker again.
  bool poll() noexcept override { return !channel_->park_task(waker_); }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<detail::ResponseChannel> channel_;
  platform::async::detail::Waker waker_;
};

// Loops because a wake only says that a batch or the end is there; poll may use up a batch without
// producing an item. The coroutine holds its own reference to the reader, so the stream object may
// go away before the Task ends.
template <class Reader, class Item>
Task<Item> next_of(std::shared_ptr<Reader> reader) {
  for (;;) {
    if (std::optional<Item> item = reader->poll()) co_return std::move(*item);
    BatchWait wait(reader->channel());
    co_await wait;
  }
}

// The result is always true, unlike that of Responses::wait, because an aborted Task does not get
// as far as returning a value.
Task<bool> wait_of(std::shared_ptr<simple_query::SimpleQueryStream> reader) {
  BatchWait wait(reader->channel());
  co_await wait;
  co_return true;
}

// Owns the parameters' texts while the request is built and sent.
asio::awaitable<std::expected<query::RowStream, Error>> query_typed_owning(Client client, std::string text,
                                                                           std::vector<TypedText> params,
                                                                           ResultFormat format) {
  // These views point into `params`, which is taken by value and so lives in the coroutine frame
  // until the awaited call below is done. An absent text stays nullopt and is not turned into an
  // empty string.
  std::vector<std::pair<text_param::TextParam, Type>> views;
  views.reserve(params.size());
  for (const TypedText& p : params) {
    views.emplace_back(text_param::TextParam{p.text ? std::optional<std::string_view>(*p.text) : std::nullopt}, p.type);
  }
  co_return co_await detail::query_typed_raw_with_format(client, std::move(text), std::move(views), format);
}

// Waits for the request to start and passes an error on unchanged. A reader is moved to the heap,
// so that the Stream and the Tasks made by its next can share it.
template <class Stream, class Reader>
Task<std::expected<Stream, Error>> wrap_reader(Task<std::expected<Reader, Error>> started) {
  auto reader = co_await std::move(started);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  co_return Stream(std::make_shared<Reader>(std::move(*reader)));
}

}  // namespace

// Runs to its end within the call, so a view of the text will do. The methods below take their
// strings by value, because their coroutines go on after the call has returned.
std::expected<SimpleQueryStream, Error> Client::simple_query_raw(std::string_view text) const {
  auto reader = detail::simple_query_raw(*this, text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return SimpleQueryStream(std::make_shared<simple_query::SimpleQueryStream>(std::move(*reader)));
}

Task<std::expected<std::vector<simple_query::SimpleQueryMessage>, Error>> Client::simple_query(std::string text) const {
  return await_asio(detail::simple_query(*this, std::move(text)));
}

Task<std::expected<void, Error>> Client::batch_execute(std::string text) const {
  return await_asio(detail::batch_execute(*this, std::move(text)));
}

Task<std::expected<RowStream, Error>> Client::query_typed(std::string text, std::vector<TypedText> params,
                                                          ResultFormat format) const {
  return wrap_reader<RowStream>(await_asio(query_typed_owning(*this, std::move(text), std::move(params), format)));
}

Task<std::expected<Statement, Error>> Client::prepare(std::string text, std::vector<Type> types) const {
  return await_asio(detail::prepare(*this, std::move(text), std::move(types)));
}

Task<std::expected<CopyOutStream, Error>> Client::copy_out(std::string text) const {
  return wrap_reader<CopyOutStream>(await_asio(detail::copy_out(*this, std::move(text))));
}

SimpleQueryStream::SimpleQueryStream(std::shared_ptr<simple_query::SimpleQueryStream> reader)
    : reader_(std::move(reader)) {}
Task<SimpleQueryStream::Item> SimpleQueryStream::next() {
  return next_of<simple_query::SimpleQueryStream, Item>(reader_);
}
std::optional<SimpleQueryStream::Item> SimpleQueryStream::poll() { return reader_->poll(); }
Task<bool> SimpleQueryStream::wait() { return wait_of(reader_); }
const std::optional<std::string>& SimpleQueryStream::command_tag() const { return reader_->command_tag(); }
const simple_query::Columns& SimpleQueryStream::columns() const { return reader_->columns(); }
std::optional<TransactionStatus> SimpleQueryStream::ready_status() const { return reader_->ready_status(); }

RowStream::RowStream(std::shared_ptr<query::RowStream> reader) : reader_(std::move(reader)) {}
Task<RowStream::Item> RowStream::next() { return next_of<query::RowStream, Item>(reader_); }
std::optional<RowStream::Item> RowStream::poll() { return reader_->poll(); }
const std::optional<std::uint64_t>& RowStream::rows_affected() const { return reader_->rows_affected(); }
const std::optional<std::string>& RowStream::command_tag() const { return reader_->command_tag(); }
const Statement& RowStream::statement() const { return reader_->statement(); }
std::optional<TransactionStatus> RowStream::ready_status() const { return reader_->ready_status(); }

CopyOutStream::CopyOutStream(std::shared_ptr<copy_out::CopyOutStream> reader) : reader_(std::move(reader)) {}
// The outer optional of poll only says whether an item has arrived. next_of strips that layer and
// leaves the inner optional to the caller.
Task<std::expected<std::optional<Bytes>, Error>> CopyOutStream::next() {
  return next_of<copy_out::CopyOutStream, copy_out::CopyOutStream::Result>(reader_);
}
std::optional<std::expected<std::optional<Bytes>, Error>> CopyOutStream::poll() { return reader_->poll(); }
const std::optional<std::uint64_t>& CopyOutStream::rows_affected() const { return reader_->rows_affected(); }
const std::optional<std::string>& CopyOutStream::command_tag() const { return reader_->command_tag(); }
std::optional<TransactionStatus> CopyOutStream::ready_status() const { return reader_->ready_status(); }

}  // namespace sqlwire::client
