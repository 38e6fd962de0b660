/*
 * Checks the path of a page's call: its message is split into token, name and arguments, the
 * arguments are parsed and their channel references collected, and a Reply passes channel messages
 * and one answer to a CallSink. The Reply tests compare a recording sink's log, while the others
 * call the parsing and quoting functions directly.
 */
#include "platform/webview/invocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::webview {
namespace {

// Keeps both kinds of delivery in one log, so that their relative order can be compared. It takes
// no lock: tests read the log after the threads that fill it are joined.
class RecordingSink : public CallSink {
 public:
  void channel_message(std::uint32_t channel, std::uint64_t index, std::string message_json) override {
    log.push_back("channel " + std::to_string(channel) + "#" + std::to_string(index) + " " + message_json);
  }
  void answer(std::string envelope_json) override { log.push_back("answer " + envelope_json); }
  std::vector<std::string> log;
};

TEST(ReplyTest, AnswersOnceAfterItsChannelMessages) {
  auto sink = std::make_shared<RecordingSink>();
  {
    Reply reply(sink, {3, 5});
    ASSERT_TRUE(reply.send(3, R"({"stage":1})"));
    ASSERT_TRUE(reply.send(3, R"({"stage":2})"));
    // A refused send leaves no trace in the sink: the expected log has no entry for channel 9.
    EXPECT_EQ(reply.send(9, "1").error().message, "channel 9 is not an argument of this call");
    EXPECT_TRUE(reply.resolve(R"({"n":12345678901234567890.50})"));
    EXPECT_FALSE(reply.reject_message("late"));
    EXPECT_EQ(reply.send(5, "1").error().message, "channel 5 is closed: the call was answered");
  }
  // The answer reports how many messages each channel carried, so 3 has 2 and the unused 5 still
  // appears with 0.
  const std::vector<std::string> expected = {
      R"(channel 3#0 {"stage":1})",
      R"(channel 3#1 {"stage":2})",
      R"(answer {"ok":true,"value":{"n":12345678901234567890.50},"channels":{"3":2,"5":0}})",
  };
  EXPECT_EQ(sink->log, expected);
}

TEST(ReplyTest, DroppedOrMovedFromCallsSettleExactlyOnce) {
  auto sink = std::make_shared<RecordingSink>();
  {
    Reply first(sink, {});
    Reply moved = std::move(first);
    EXPECT_FALSE(first.resolve("1"));  // NOLINT(bugprone-use-after-move): the moved-from handle answers nothing
  }
  // Both handles are destroyed by now, yet one error answer came: from moved, which held the call
  // unanswered.
  ASSERT_EQ(sink->log.size(), 1u);
  EXPECT_EQ(sink->log[0], R"(answer {"ok":false,"error":"the command ended without an answer","channels":{}})");
}

TEST(ReplyTest, RacingAnswersFromThreadsDeliverOne) {
  auto sink = std::make_shared<RecordingSink>();
  Reply reply(sink, {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&reply, i] { reply.resolve(std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->log.size(), 1u);
}

TEST(InvocationMessageTest, ChannelReferences) {
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:7"), 7u);
  // This is the largest 32-bit value; one more is refused below rather than wrapped to 0.
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:4294967295"), 4294967295u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:-1", "__CHANNEL__:4294967296", "__channel__:1",
                          "7", "__CHANNEL__:1 "}) {
    EXPECT_FALSE(parse_channel_ref(bad)) << bad;
  }
}

TEST(InvocationMessageTest, ArgumentsStayExactAndNameTheirChannels) {
  // 1e400 overflows a double and the id lies above 2^53, so either would change if it passed
  // through one. The malformed reference in n is no error and adds no channel.
  const std::string args =
      R"({"request":{"limit":1e400,"id":90071992547409931},"onEvent":"__CHANNEL__:12","n":"__CHANNEL__:x"})";
  auto checked = check_arguments(args);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->args_json, args);
  EXPECT_EQ(checked->channels, std::vector<std::uint32_t>{12});
  EXPECT_EQ(checked->args["request"]["id"].number_text(), "90071992547409931");
  EXPECT_EQ(check_arguments("")->args_json, "{}");
  EXPECT_EQ(check_arguments("[1]").error().message, "invalid arguments: expected a JSON object");
  EXPECT_TRUE(check_arguments("{\"a\":").error().message.starts_with("invalid arguments: "));
}

TEST(InvocationMessageTest, SplitsTokenNameAndArguments) {
  auto message = split_invocation_message("tok\nget_app_state\n{\"a\":\"x\\ny\"}");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->token, "tok");
  EXPECT_EQ(message->name, "get_app_state");
  EXPECT_EQ(message->args_json, "{\"a\":\"x\\ny\"}");
  EXPECT_FALSE(split_invocation_message("tok\nget_app_state"));
  EXPECT_FALSE(split_invocation_message("tok\n\n{}"));
}

TEST(JsonQuoteTest, EscapesWhatJsonAndJavaScriptNeed) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  // JSON allows U+2028 and U+2029 raw, but older JavaScript ends a line at them; é passes
  // unchanged.
  EXPECT_EQ(json_quote("x\u2028y\u2029z\u00e9"), "\"x\\u2028y\\u2029z\u00e9\"");
}

}  // namespace
}  // namespace platform::webview
