/*
 * Runs a Dispatcher over a small fixed command table and checks what it replies, on which thread,
 * and in what order. The command bodies either answer straight from their arguments or log their
 * start and end into globals guarded by a mutex. Tests that look at order queue calls through
 * dispatch_command, let the dispatcher go out of scope, and only then read the log. Table lookup
 * and argument reading are also tested without a dispatcher, on a CommandIndex and on CommandCall
 * objects built by hand.
 */
#include "corvabel_lib/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/aws_tracing/aws_error.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/command_table.hpp"
#include "shell_test_support.hpp"

namespace corvabel_lib::ipc {
namespace {
namespace json = platform::json;

// The reader's error text goes out unchanged as the failure, so the dispatcher tests see the exact
// wording that `required` produces.
CommandReply read_name(const CommandCall& call) {
  auto name = call.required<std::string>("name");
  if (!name) return CommandReply::failure(name.error());
  return CommandReply::success(*name);
}

// Takes the call by value because a coroutine's frame keeps its own copy; a reference could dangle
// once the caller has moved on. The reply is the command's own name, which ties an answer to its
// call.
platform::async::Task<CommandReply> answer_later(CommandCall call) {
  co_return CommandReply::success(std::string(call.command()));
}

// Leaves by exception instead of a reply. The expected answer in AnswersEachCallOnce names the
// command but not the exception's text.
CommandReply throwing(const CommandCall&) { throw std::runtime_error("boom"); }

// The bodies of the in_order calls, as they start and end.
std::mutex g_in_order_mutex;
// Filled as each body starts, so it shows the order of starting, not of finishing.
std::vector<int> g_in_order_started;
int g_in_order_running = 0;
// The highest value g_in_order_running has reached; it stays at 1 as long as no two bodies
// overlap.
int g_in_order_most_at_once = 0;

// Each call waits a little, longer for earlier ones, so that any call
// started out of turn would overtake the one before it.
platform::async::Task<CommandReply> record_in_order(CommandCall call) {
  auto index = call.required<std::uint32_t>("index");
  {
    // The lock ends with this block, before the co_await. A coroutine may resume on another
    // thread, and a std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(g_in_order_mutex);
    // A call without a readable index logs 1000, which lies outside the 0 to 39 the test sends and
    // so breaks the comparison there.
    g_in_order_started.push_back(static_cast<int>(index.value_or(1000)));
    // The increment comes first, so the call counts itself: alone it gives max(0, 1) = 1, while a
    // second body started before the first ended would give 2.
    g_in_order_most_at_once = std::max(g_in_order_most_at_once, ++g_in_order_running);
  }
  // Even indexes wait 3 ms and odd ones 1 ms. If call 1 were started beside call 0 it would still
  // be running during call 0's wait, and the peak would show it.
  co_await platform::async::sleep(std::chrono::milliseconds(index.value_or(0) % 2 == 0 ? 3 : 1));
  {
    std::lock_guard lock(g_in_order_mutex);
    --g_in_order_running;
  }
  co_return CommandReply::unit();
}

// The events of the lane calls, as their bodies start and end.
std::mutex g_lane_mutex;
std::vector<std::string> g_lane_events;

// Holds its lanes for "holdMs", blocking (as a keyring call does).
CommandReply hold_lanes(const CommandCall& call) {
  const std::string name = call.required<std::string>("name").value_or("?");
  {
    std::lock_guard lock(g_lane_mutex);
    g_lane_events.push_back("start " + name);
  }
  // Sleeps with the log unlocked. Holding g_lane_mutex here would keep a command of another lane
  // from logging until this one ended, and lanes would look serialised even when they are not.
  std::this_thread::sleep_for(std::chrono::milliseconds(call.required<std::uint32_t>("holdMs").value_or(0)));
  {
    std::lock_guard lock(g_lane_mutex);
    g_lane_events.push_back("end " + name);
  }
  return CommandReply::unit();
}

// Gives the lane names found under "lanes". Arguments that are not a JSON value, a missing key and
// a value that is not an array each give an empty list instead of an error.
std::vector<std::string> lanes_of(const Arguments& arguments) {
  std::vector<std::string> out;
  const auto* value = std::get_if<json::Value>(&arguments);
  const json::Value* lanes = value != nullptr ? value->find("lanes") : nullptr;
  if (lanes == nullptr || !lanes->is_array()) return out;
  for (const json::Value& lane : lanes->as_array()) out.push_back(lane.as_string());
  return out;
}

// Each row fills one of the two handler slots and leaves the other null: plain functions go in the
// first, coroutines in the second. An in_order command may use either, as the last two rows show.
// Only hold_lanes names a lane function. The rows are not in alphabetical order, so a lookup that
// needs sorted names has to sort them itself.
constexpr std::array<CommandEntry, 5> kTable = {{
    {"read_name", CommandKind::sync, &read_name, nullptr},
    {"answer_later", CommandKind::async, nullptr, &answer_later},
    {"throwing", CommandKind::sync, &throwing, nullptr},
    {"record_in_order", CommandKind::in_order, nullptr, &record_in_order},
    {"hold_lanes", CommandKind::in_order, &hold_lanes, nullptr, &lanes_of},
}};

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before `app`, which keeps a pointer to it: members are destroyed in reverse order, so
  // the runtime outlives the handle.
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::AppHandle app{sink, &runtime};
};

TEST_F(DispatcherTest, AnswersEachCallOnce) {
  Dispatcher dispatcher(app, kTable);
  struct Case {
    std::string_view command;
    std::string_view args;
    CommandReply reply;
  };
  // Bad JSON is reported before the handler's own checks, and empty argument text is accepted for
  // answer_later. The empty command name leaves two spaces in its message, since nothing stands
  // between them.
  const std::vector<Case> cases = {
      {"read_name", R"({"name":"a"})", CommandReply::success(std::string("a"))},
      {"read_name", "{}",
       CommandReply::failure("invalid args `name` for command `read_name`: command read_name missing required key "
                             "name")},
      {"read_name", "{",
       CommandReply::failure("invalid arguments JSON: EOF while parsing an object at line 1 column 1")},
      {"answer_later", "", CommandReply::success(std::string("answer_later"))},
      {"throwing", "{}", CommandReply::failure("Command throwing ended without an answer")},
      {"read_nam", "{}", CommandReply::failure("Command read_nam not found")},
      {"", "{}", CommandReply::failure("Command  not found")},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatcher.dispatch(c.command, c.args), c.reply) << c.command;
}

TEST_F(DispatcherTest, FindsOnlyExactNames) {
  const CommandIndex index(kTable);
  // Compares addresses, not contents: the index must hand out the row inside kTable itself, so the
  // table has to outlive the index.
  for (const CommandEntry& e : kTable) EXPECT_EQ(index.find(e.name), &e) << e.name;
  // Near misses of real names: other case, one letter short, one letter long, last letter changed.
  // The others are empty or sort before or after the whole table.
  for (std::string_view name : {"READ_NAME", "read_nam", "read_namex", "", "a", "zzz", "throwinh"}) {
    EXPECT_EQ(index.find(name), nullptr) << name;
  }
  // The view is nine characters long, the eight of "throwing" and a NUL. A comparison that stops
  // at the NUL would wrongly match.
  EXPECT_EQ(index.find(std::string_view("throwing\0", 9)), nullptr);
}

// Unlike dispatch, which answers "not found" itself, dispatch_command returns false and leaves the
// callback uncalled, so the caller still has to answer.
TEST_F(DispatcherTest, UnknownNamesAreNotConsumed) {
  Dispatcher dispatcher(app, kTable);
  bool answered = false;
  EXPECT_FALSE(dispatcher.dispatch_command(
      {"nope_command", json::Value(json::Object{}), [&](CommandReply) { answered = true; }, nullptr}));
  EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, SynchronousCommandsRunInOrderOnOneThreadOffTheCaller) {
  // These are captured by reference in the callbacks, so they are declared outside the
  // dispatcher's scope and outlive its last call.
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  constexpr int kCalls = 20;
  {
    Dispatcher dispatcher(app, kTable);
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(dispatcher.dispatch_command({"read_name", parse_json(R"({"name":"n"})"),
                                               [&, i](CommandReply reply) {
                                                 std::lock_guard lock(mutex);
                                                 EXPECT_TRUE(reply.ok);
                                                 order.push_back(i);
                                                 threads.insert(std::this_thread::get_id());
                                               },
                                               nullptr}));
    }
  }  // the dispatcher runs what it queued before it stops
  // Read without the mutex, since the dispatcher is gone and no callback can still be running.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1U);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST_F(DispatcherTest, ConcurrentAsynchronousCallsAreEachAnswered) {
  Dispatcher dispatcher(app, kTable);
  // Declared after the dispatcher and so destroyed before it. A future from std::async waits for
  // its thread when destroyed, so no thread can use the dispatcher after its end, even if the test
  // leaves early.
  std::vector<std::future<CommandReply>> replies;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async forces a thread per call. A deferred call would run only inside get(),
    // one after another, and nothing would be concurrent.
    replies.push_back(std::async(std::launch::async, [&] { return dispatcher.dispatch("answer_later", "{}"); }));
  }
  for (auto& r : replies) {
    EXPECT_EQ(r.get(), CommandReply::success(std::string("answer_later")));
  }
}

TEST_F(DispatcherTest, InOrderCommandsRunOneAtATimeInTheOrderTheyCame) {
  constexpr int kCalls = 40;
  std::vector<std::future<void>> answered;
  {
    Dispatcher dispatcher(app, kTable);
    std::vector<std::shared_ptr<std::promise<void>>> promises;
    for (int i = 0; i < kCalls; ++i) {
      // The callback's copy of this pointer keeps the promise alive after the loop moves on to the
      // next call.
      auto done = std::make_shared<std::promise<void>>();
      answered.push_back(done->get_future());
      // Doubled braces are fmt's escape for literal ones: for i = 3 the text is {"index":3}.
      ASSERT_TRUE(dispatcher.dispatch_command({"record_in_order", parse_json(fmt::format(R"({{"index":{}}})", i)),
                                               [done](CommandReply reply) {
                                                 EXPECT_TRUE(reply.ok);
                                                 done->set_value();
                                               },
                                               nullptr}));
    }
    for (auto& a : answered) a.wait();
  }
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  std::lock_guard lock(g_in_order_mutex);
  EXPECT_EQ(g_in_order_started, expected);
  EXPECT_EQ(g_in_order_most_at_once, 1);
}

// In_order commands keep their order within each of their lanes only: one
// lane's long command holds no other lane's, and a command of two lanes
// waits for both, and is waited for in both.
TEST_F(DispatcherTest, InOrderCommandsWaitOnlyForThoseOfTheirOwnLanes) {
  {
    // The log is global, so events left by an earlier run would give wrong positions below.
    std::lock_guard lock(g_lane_mutex);
    g_lane_events.clear();
  }
  // Sent in this order. A keeps lane a busy for 400 ms, B finds lane b free, C needs both, and D
  // shares only lane b with C. The log should read: A and B start, B ends, A ends, then C whole,
  // then D whole.
  const struct {
    const char* name;
    const char* lanes;
    int hold_ms;
  } calls[] = {{"A", R"(["a"])", 400}, {"B", R"(["b"])", 0}, {"C", R"(["b","a"])", 0}, {"D", R"(["b"])", 0}};
  std::vector<std::future<void>> answered;
  {
    Dispatcher dispatcher(app, kTable);
    for (const auto& c : calls) {
      auto done = std::make_shared<std::promise<void>>();
      answered.push_back(done->get_future());
      ASSERT_TRUE(dispatcher.dispatch_command(
          {"hold_lanes",
           parse_json(fmt::format(R"({{"name":"{}","lanes":{},"holdMs":{}}})", c.name, c.lanes, c.hold_ms)),
           [done](CommandReply reply) {
             EXPECT_TRUE(reply.ok);
             done->set_value();
           },
           nullptr}));
    }
    for (auto& a : answered) a.wait();
  }
  std::lock_guard lock(g_lane_mutex);
  // Position of an event in the log. All four calls were answered before this point, so their
  // events are present.
  const auto at = [&](const std::string& event) {
    return std::ranges::find(g_lane_events, event) - g_lane_events.begin();
  };
  EXPECT_LT(at("end B"), at("end A"));  // not held by the other lane's long command
  // Lane b is free soon after B, so C would start during A's 400 ms if it waited for its first
  // lane only.
  EXPECT_GT(at("start C"), at("end A"));
  EXPECT_GT(at("start C"), at("end B"));
  EXPECT_GT(at("start D"), at("end C"));  // came after C in lane b
}

TEST_F(DispatcherTest, ArgumentReading) {
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  ChannelFn channel_fn = [&](std::uint64_t id, std::string message) { sent.emplace_back(id, std::move(message)); };
  const CommandCall call(app, "save_csv_to_file",
                         parse_json(R"({"columns":null,"name":"a","limit":"12","onEvent":"__CHANNEL__:7",)"
                                    R"("badChannel":"__CHANNEL__:x","secret":"AKIAEXAMPLE"})"),
                         channel_fn);
  // An absent optional and a JSON null are the same.
  EXPECT_EQ(call.optional<std::vector<std::string>>("columns").value(), std::nullopt);
  EXPECT_EQ(call.optional<std::vector<std::string>>("other").value(), std::nullopt);
  EXPECT_EQ(call.required<std::string>("name").value(), "a");
  // A wrong form names the JSON kind, never the value.
  EXPECT_EQ(call.required<std::uint32_t>("secret").error(),
            "invalid args `secret` for command `save_csv_to_file`: invalid type: string, expected u32");

  // An unknown enumeration name is quoted back as it was sent, cut after 200
  // characters like every other quoted input.
  const std::string services =
      "`, expected one of `athena`, `dsql`, `dynamodb`, `sts`, `sso`, `ssoOidc`, `signIn`, `s3`, `unknown`";
  // The first name imitates the message's own wording, backtick included, and must come back
  // unescaped. The second has 300 characters and comes back as 200 followed by an ellipsis,
  // written here as its three UTF-8 bytes.
  const std::pair<std::string, std::string> enum_cases[] = {
      {"tok`, expected en", "tok`, expected en"},
      {std::string(300, 'x'), std::string(200, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& [sent_name, quoted] : enum_cases) {
    const CommandCall with_enum(app, "save_csv_to_file", json::Value(json::Object{{"service", json::Value(sent_name)}}),
                                nullptr);
    EXPECT_EQ(with_enum.required<corvabel::aws_tracing::AwsService>("service").error(),
              "invalid args `service` for command `save_csv_to_file`: unknown variant `" + quoted + services);
  }

  auto channel = call.channel("onEvent");
  ASSERT_TRUE(channel.has_value());
  channel->send(json::Value(json::Object{{"progress", 1}}));
  ASSERT_EQ(sent.size(), 1U);
  // The number after the prefix in "__CHANNEL__:7" is the id, and the value arrives as compact
  // JSON text.
  EXPECT_EQ(sent[0], (std::pair<std::uint64_t, std::string>{7, R"({"progress":1})"}));
  // Three ways to miss the format: the prefix with an id that is no number, plain text, and digits
  // without the prefix.
  for (std::string_view key : {"badChannel", "secret", "limit"}) {
    EXPECT_EQ(call.channel(key).error(),
              fmt::format("invalid args `{}` for command `save_csv_to_file`: invalid channel value `string`, "
                          "expected a string in the `__CHANNEL__:ID` format",
                          key));
  }

  // A bytes payload has no keys, so reading one by name fails with a message of its own instead of
  // "missing required key".
  const CommandCall bytes(app, "save_csv_to_file", RawBody{{1, 2, 3}}, nullptr);
  EXPECT_EQ(bytes.required<std::string>("name").error(),
            "invalid args `name` for command `save_csv_to_file`: command save_csv_to_file expected a value for key "
            "name but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace corvabel_lib::ipc
