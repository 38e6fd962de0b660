#pragma once

// The IPC command dispatcher: the one handler the desktop shell registers for
// every call of the front end, callable without a window.
//
// Contract with the shell:
//  - dispatch_command() may be called from any thread (the window's thread
//    included) and never runs a command body there: a synchronous command is
//    queued to the dispatcher's one IPC thread, where such commands run one
//    at a time in arrival order; an asynchronous command becomes its own task
//    on the shared async runtime, and any number run at once; an in_order
//    one also becomes a task (its sync body running on the blocking pool),
//    which starts once every in_order command that arrived before it in one
//    of its lanes has ended: two saves of one environment apply in the
//    order they were sent, and one collection's listing never holds another
//    collection's runs. A command's place in its lanes is taken as it
//    arrives, so commands of several lanes never wait on each other in a
//    circle.
//  - It returns true when the name is a command; the invocation's reply is
//    then called exactly once, from the IPC thread or a runtime worker. It
//    returns false for any other name without calling the reply: the shell
//    rejects the call with command_not_found(name).
//  - Events emitted by commands go through the application's EventSink,
//    independently of replies.
// Tests and the headless runner use dispatch(), which waits for the answer.
// The dispatcher is handed the command table it serves; the table must
// outlive it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include <platform/json/value.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/command_table.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::ipc {

class Lanes;

class Dispatcher {
 public:
  Dispatcher(host::AppHandle app, std::span<const CommandEntry> commands);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Runs the synchronous commands already queued, then stops the IPC thread.
  // Asynchronous commands keep running on the runtime.
  ~Dispatcher();

  bool dispatch_command(Invocation invocation);

  // Dispatches and waits for the answer. A name that is no command answers
  // the rejection "Command {} not found"; arguments that are not JSON text
  // answer a failure naming the parse error.
  [[nodiscard]] CommandReply dispatch(std::string_view command, std::string_view arguments_json);
  [[nodiscard]] CommandReply dispatch_arguments(std::string_view command, Arguments arguments);

 private:
  void run_ipc_thread();

  host::AppHandle app_;
  CommandIndex commands_;
  std::shared_ptr<Lanes> lanes_;  // of the in_order commands
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread ipc_thread_;  // last: starts once everything above exists
};

}  // namespace corvabel_lib::ipc
