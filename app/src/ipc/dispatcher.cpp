#include "corvabel_lib/ipc/dispatcher.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/async/notify.hpp>
#include <platform/async/run_blocking.hpp>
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

// Holds its places in its lanes until it ends; one dropped before its turn
// came gives them up.
class Turn {
 public:
  Turn(std::shared_ptr<Lanes> lanes, std::uint64_t ticket) : lanes_(std::move(lanes)), ticket_(ticket) {}
  Turn(Turn&& other) noexcept : lanes_(std::move(other.lanes_)), ticket_(other.ticket_) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn();
  [[nodiscard]] std::uint64_t ticket() const { return ticket_; }
  [[nodiscard]] Lanes& lanes() const { return *lanes_; }

 private:
  std::shared_ptr<Lanes> lanes_;
  std::uint64_t ticket_;
};

}  // namespace

// The lanes of the in_order commands: each command takes a place at the end
// of each of its lanes as it arrives (all of them at once, under one lock),
// and runs once it is first in every one. Places are taken in one order
// for all lanes, so no two commands ever wait for each other.
class Lanes {
 public:
  std::uint64_t take(std::vector<std::string> keys) {
    std::ranges::sort(keys);
    const auto [first, last] = std::ranges::unique(keys);
    keys.erase(first, last);
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_++;
    for (const std::string& key : keys) queues_[key].push_back(ticket);
    held_.emplace(ticket, std::move(keys));
    return ticket;
  }

  platform::async::Task<void> wait(std::uint64_t ticket) {
    for (;;) {
      // Made before the check, so a pass between the two still wakes it.
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mutex_);
        if (first_everywhere(ticket)) co_return;
      }
      co_await std::move(woken);
    }
  }

  void pass(std::uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      auto held = held_.find(ticket);
      if (held == held_.end()) return;
      for (const std::string& key : held->second) {
        auto queue = queues_.find(key);
        if (queue == queues_.end()) continue;
        std::erase(queue->second, ticket);
        if (queue->second.empty()) queues_.erase(queue);
      }
      held_.erase(held);
    }
    changed_.notify_waiters();
  }

 private:
  bool first_everywhere(std::uint64_t ticket) const {
    auto held = held_.find(ticket);
    if (held == held_.end()) return true;
    return std::ranges::all_of(held->second, [&](const std::string& key) {
      auto queue = queues_.find(key);
      return queue == queues_.end() || queue->second.front() == ticket;
    });
  }

  std::mutex mutex_;  // guards everything below
  std::uint64_t next_ = 0;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> queues_;  // the places taken in each lane
  std::unordered_map<std::uint64_t, std::vector<std::string>> held_;      // each command's lanes
  platform::async::Notify changed_;
};

namespace {

Turn::~Turn() {
  if (lanes_) lanes_->pass(ticket_);
}

platform::async::Task<void> run_in_order_command(AsyncBody body, CommandCall call, ReplyOnce reply, Turn turn) {
  auto waiting = turn.lanes().wait(turn.ticket());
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

// An in_order command's sync body, run on the blocking pool once its turn
// came. The pool runs the body to its end even when this task is dropped;
// the body owns its call, its reply and its places in its lanes, which go
// only when it has ended, so the next command of a lane never overlaps it.
platform::async::Task<void> run_in_order_on_pool(const CommandEntry* entry, CommandCall call, ReplyOnce reply,
                                                 Turn turn) {
  auto waiting = turn.lanes().wait(turn.ticket());
  co_await std::move(waiting);
  struct Owned {
    CommandCall call;
    ReplyOnce reply;
    Turn turn;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(call), std::move(reply), std::move(turn)});
  auto work = platform::async::run_blocking([entry, owned] { run_sync_command(*entry, owned->call, owned->reply); });
  co_await std::move(work);
}

}  // namespace

Dispatcher::Dispatcher(host::AppHandle app, std::span<const CommandEntry> commands)
    : app_(std::move(app)),
      commands_(commands),
      lanes_(std::make_shared<Lanes>()),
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

  // The lanes are read before the arguments move into the call.
  std::vector<std::string> lanes;
  if (entry->kind == CommandKind::in_order) {
    lanes = entry->lanes != nullptr ? entry->lanes(invocation.arguments) : std::vector<std::string>{std::string()};
  }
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
    // The places are taken here, where the commands arrive in the order they were sent.
    Turn turn(lanes_, lanes_->take(std::move(lanes)));
    auto handle =
        entry->sync != nullptr
            ? app_.runtime().spawn(run_in_order_on_pool(entry, std::move(*call), std::move(*reply), std::move(turn)))
            : app_.runtime().spawn(
                  run_in_order_command(entry->async, std::move(*call), std::move(*reply), std::move(turn)));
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
