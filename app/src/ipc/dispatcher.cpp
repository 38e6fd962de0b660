#include "corvabel_lib/ipc/dispatcher.hpp"

#include <cstdint>
#include <future>
#include <set>
#include <utility>

#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/command_table.hpp"
#include "platform/base/log.hpp"

namespace corvabel_lib::ipc {
namespace {

namespace log = platform::base::log;
constexpr std::string_view kLogTarget = "corvabel_lib::ipc::dispatcher";

// Answers the call exactly once. A body that ends without answering (it
// threw, or its task was dropped at shutdown) still settles the front end's
// call, with a failure, instead of leaving it pending for ever.
class ReplyOnce {
 public:
  ReplyOnce(std::string command, ReplyFn reply) : command_(std::move(command)), reply_(std::move(reply)) {}
  ReplyOnce(ReplyOnce&& other) noexcept
      : command_(std::move(other.command_)), reply_(std::exchange(other.reply_, nullptr)) {}
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() {
    if (!reply_) return;
    try {
      send(CommandReply::failure("Command " + command_ + " ended without an answer"));
    } catch (...) {}
  }

  void send(CommandReply reply) {
    ReplyFn fn = std::exchange(reply_, nullptr);
    if (fn) fn(std::move(reply));
  }

 private:
  std::string command_;
  ReplyFn reply_;
};

platform::async::Task<void> run_async_command(AsyncBody body, CommandCall call, ReplyOnce reply) {
  // Bound to a name first: GCC 12 mishandles temporaries inside co_await.
  platform::async::Task<CommandReply> task = body(std::move(call));
  CommandReply answer = co_await task;
  reply.send(std::move(answer));
}

// Holds its turn until it ends; a turn dropped before it came is skipped.
class Turn {
 public:
  Turn(std::shared_ptr<Turns> turns, std::uint64_t ticket) : turns_(std::move(turns)), ticket_(ticket) {}
  Turn(Turn&& other) noexcept : turns_(std::move(other.turns_)), ticket_(other.ticket_) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn();
  [[nodiscard]] std::uint64_t ticket() const { return ticket_; }
  [[nodiscard]] Turns& turns() const { return *turns_; }

 private:
  std::shared_ptr<Turns> turns_;
  std::uint64_t ticket_;
};

}  // namespace

// The turns of the in_order commands: a ticket each, taken as they arrive,
// served one at a time in ticket order.
class Turns {
 public:
  std::uint64_t take() {
    std::lock_guard lock(mutex_);
    return next_++;
  }

  platform::async::Task<void> wait(std::uint64_t ticket) {
    for (;;) {
      // Made before the check, so a pass between the two still wakes it.
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mutex_);
        if (serving_ == ticket) co_return;
      }
      co_await std::move(woken);
    }
  }

  void pass(std::uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      if (serving_ != ticket) {
        skipped_.insert(ticket);
        return;
      }
      ++serving_;
      while (skipped_.erase(serving_) > 0) ++serving_;
    }
    changed_.notify_waiters();
  }

 private:
  std::mutex mutex_;  // guards the counters and skipped_
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> skipped_;
  platform::async::Notify changed_;
};

namespace {

Turn::~Turn() {
  if (turns_) turns_->pass(ticket_);
}

platform::async::Task<void> run_in_order_command(AsyncBody body, CommandCall call, ReplyOnce reply, Turn turn) {
  auto waiting = turn.turns().wait(turn.ticket());
  co_await std::move(waiting);
  platform::async::Task<CommandReply> task = body(std::move(call));
  CommandReply answer = co_await task;
  reply.send(std::move(answer));
}

void run_sync_command(const CommandEntry& entry, CommandCall& call, ReplyOnce& reply) {
  try {
    reply.send(entry.sync(call));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Command {} failed: {}", entry.name, e.what());
  } catch (...) {
    log::error(kLogTarget, "Command {} failed", entry.name);
  }
}

}  // namespace

Dispatcher::Dispatcher(host::AppHandle app, std::span<const CommandEntry> commands)
    : app_(std::move(app)),
      commands_(commands),
      turns_(std::make_shared<Turns>()),
      ipc_thread_([this] { run_ipc_thread(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ipc_thread_.joinable()) ipc_thread_.join();
}

void Dispatcher::run_ipc_thread() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

bool Dispatcher::dispatch_command(Invocation invocation) {
  const CommandEntry* entry = commands_.find(invocation.command);
  if (entry == nullptr) return false;

  auto reply = std::make_shared<ReplyOnce>(invocation.command, std::move(invocation.reply));
  auto call = std::make_shared<CommandCall>(app_, std::move(invocation.command), std::move(invocation.arguments),
                                            std::move(invocation.channel));
  if (entry->kind == CommandKind::sync) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([entry, call, reply] { run_sync_command(*entry, *call, *reply); });
    }
    wake_.notify_one();
    return true;
  }
  if (entry->kind == CommandKind::in_order) {
    // The ticket is taken here, where the commands arrive in the order they were sent.
    Turn turn(turns_, turns_->take());
    auto handle =
        app_.runtime().spawn(run_in_order_command(entry->async, std::move(*call), std::move(*reply), std::move(turn)));
    handle.detach();
    return true;
  }
  // Nobody awaits or tracks the task: it answers through its reply.
  auto handle = app_.runtime().spawn(run_async_command(entry->async, std::move(*call), std::move(*reply)));
  handle.detach();
  return true;
}

CommandReply Dispatcher::dispatch(std::string_view command, std::string_view arguments_json) {
  auto parsed = platform::json::parse(arguments_json.empty() ? std::string_view("{}") : arguments_json);
  if (!parsed) return CommandReply::failure("invalid arguments JSON: " + parsed.error().to_string());
  return dispatch_arguments(command, Arguments(std::move(*parsed)));
}

CommandReply Dispatcher::dispatch_arguments(std::string_view command, Arguments arguments) {
  auto answer = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> future = answer->get_future();
  Invocation invocation{std::string(command), std::move(arguments),
                        [answer](CommandReply reply) { answer->set_value(std::move(reply)); }, nullptr};
  if (!dispatch_command(std::move(invocation))) return CommandReply::failure(command_not_found(command));
  return future.get();
}

}  // namespace corvabel_lib::ipc
