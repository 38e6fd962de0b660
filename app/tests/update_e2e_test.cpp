// corvabel-ipc checking for and installing updates from a local update
// server, with keys and signatures made by an independent signer.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <platform/base/file.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <platform/updater/updater.hpp>

#include "signing.hpp"
#include "support/ipc_tool.hpp"
#include "support/update_stub_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::updater::testing::UpdateStubServer;

// The onEvent value names channel 7. What the install sends there is printed as lines with a
// "channel" key ahead of the reply, which outcome() gathers as messages.
constexpr const char* kInstall = R"({"onEvent":"__CHANNEL__:7"})";

// Joins a stub server, a signer and a throwaway installed program. Tests start their own
// IpcSession from env, so env has to be changed before that. Server answers may change later,
// because the tool asks the server again on each fetch.
class UpdateE2eTest : public ::testing::Test {
 protected:
  UpdateStubServer server;
  platform::updater::testing::Signer signer;
  fs::path target;
  std::map<std::string, std::string> env;
  std::string check_target;

  void SetUp() override {
    // The target sits in the signer's directory. The failure tests look for exactly "old program"
    // to show that it was not replaced.
    target = signer.dir() / "installed-program";
    std::ofstream(target) << "old program";
    env = {{"HOME", (signer.dir() / "home").string()},
           {"QOVA_APP_DATA_DIR", (signer.dir() / "data").string()},
           {"PATH", "/usr/bin:/bin"},
           {"CORVABEL_TEST_ENDPOINTS", json::to_json_text(json::Object{{"update", server.url()}})},
           {"CORVABEL_TEST_UPDATE_PUBKEY", signer.keygen("main")},
           {"CORVABEL_TEST_UPDATE_TARGET", target.string()}};
    // The path carries the running version, the same 2.2.0 that the replies give as
    // currentVersion. When the program's version changes, both must follow, or the stub has no
    // answer for the check.
    check_target = "/linux/" + std::string(platform::updater::target_arch()) + "/2.2.0?channel=stable";
  }

  // Sets the answer to the check and to the download it points to. Payload and signature are
  // passed separately, so a test can offer a pair that does not match. A later answer for the same
  // path replaces the one set here.
  void offer(const std::string& version, const std::string& payload, const std::string& signature,
             bool send_length = true) {
    server.answer(check_target,
                  {200, json::to_json_text(json::Object{
                            {"version", version}, {"url", server.url() + "/download"}, {"signature", signature}})});
    server.answer("/download", {200, payload, send_length, 3});
  }

  // An unreadable target reads as "<missing>", which equals no content used here, so the
  // comparison fails with a clear text.
  std::string target_content() { return platform::base::read_file(target).value_or("<missing>"); }
};

// The reply line's value, the lines before it parsed.
struct Outcome {
  bool ok = false;
  std::string reply;  // the reply or error as JSON text
  std::vector<json::Value> messages;
};

// Takes the last line as the reply and the lines before it as channel messages. With no lines, or
// a reply that does not parse, ok stays false and reply stays empty, which differs from the text
// "null".
Outcome outcome(const std::vector<std::string>& lines) {
  Outcome result;
  if (lines.empty()) return result;
  auto reply = json::parse(lines.back());
  if (!reply) return result;
  result.ok = (*reply)["ok"].as_bool();
  // The value is kept as JSON text, so an error string is compared with its quotes on.
  result.reply = json::write(result.ok ? (*reply)["reply"] : (*reply)["error"]);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto line = json::parse(lines[i]);
    if (line && line->find("channel") != nullptr) result.messages.push_back((*line)["message"]);
  }
  return result;
}

// Covers both ways of having nothing newer: an empty 204, and a 200 that offers the running
// version. Neither may fill the pending slot, which the refused install then shows.
TEST_F(UpdateE2eTest, NoNewerVersionLeavesNothingToInstall) {
  corvabel_test::IpcSession ipc(env);
  server.answer(check_target, {204, ""});
  EXPECT_EQ(outcome(ipc.call(1, "fetch_update")).reply, "null");
  // The signature is valid, so only the equal version can be why the reply is null.
  offer("2.2.0", "same", signer.sign("main", "same"));
  EXPECT_EQ(outcome(ipc.call(2, "fetch_update")).reply, "null");
  const Outcome install = outcome(ipc.call(3, "install_update", kInstall));
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.reply, "\"there is no pending update\"");
  EXPECT_EQ(server.targets().front(), check_target);
}

// Follows a whole update from fetch to replaced program, checking each message on the way.
TEST_F(UpdateE2eTest, InstallsAVerifiedUpdateReportingProgress) {
  const std::string payload(6000, 'p');
  offer("2.3.0", payload, signer.sign("main", payload));
  corvabel_test::IpcSession ipc(env);
  const Outcome fetched = outcome(ipc.call(1, "fetch_update"));
  EXPECT_TRUE(fetched.ok);
  EXPECT_EQ(fetched.reply, R"({"version":"2.3.0","currentVersion":"2.2.0"})");

  const Outcome installed = outcome(ipc.call(2, "install_update", kInstall));
  ASSERT_TRUE(installed.ok) << installed.reply;
  EXPECT_EQ(installed.reply, "null");
  // The least possible is started, one progress and finished. Stopping here also keeps front() and
  // back() below off an empty list.
  ASSERT_GE(installed.messages.size(), 3u);
  EXPECT_EQ(json::write(installed.messages.front()), R"({"event":"started","data":{"contentLength":6000}})");
  EXPECT_EQ(json::write(installed.messages.back()), R"({"event":"finished"})");
  // Counts must grow strictly from 0 and end at the full size: 2000, 4000, 6000 would pass, while
  // a repeated 2000 or an end at 4000 would fail.
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < installed.messages.size(); ++i) {
    const json::Value& m = installed.messages[i];
    ASSERT_EQ(m["event"].as_string(), "progress");
    const auto downloaded = m["data"]["downloadedBytes"].to_uint64().value_or(0);
    EXPECT_GT(downloaded, last);
    EXPECT_EQ(m["data"]["totalBytes"].to_uint64().value_or(0), 6000u);
    last = downloaded;
  }
  EXPECT_EQ(last, 6000u);
  EXPECT_EQ(target_content(), payload);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the special bits too, so the mode must be exactly 0755. The old file came from
  // an ofstream, which gives no execute bit, so the install has to set it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Without a length there is no total to measure against: started carries null and finished follows
// directly. The signature is made with --legacy, so that form has to verify as well.
TEST_F(UpdateE2eTest, WithoutALengthThereIsNoProgress) {
  const std::string payload = "new program without a length";
  offer("2.3.0", payload, signer.sign("main", payload, "--legacy"), /*send_length=*/false);
  corvabel_test::IpcSession ipc(env);
  ASSERT_TRUE(outcome(ipc.call(1, "fetch_update")).ok);
  const Outcome installed = outcome(ipc.call(2, "install_update", kInstall));
  ASSERT_TRUE(installed.ok) << installed.reply;
  ASSERT_EQ(installed.messages.size(), 2u);
  EXPECT_EQ(json::write(installed.messages[0]), R"({"event":"started","data":{"contentLength":null}})");
  EXPECT_EQ(json::write(installed.messages[1]), R"({"event":"finished"})");
  EXPECT_EQ(target_content(), payload);
}

TEST_F(UpdateE2eTest, ADownloadThatIsNotFoundSendsNoProgress) {
  offer("2.3.0", "x", signer.sign("main", "x"));
  // Replaces only the download answer; the check still offers 2.3.0, so the fetch succeeds and the
  // failure falls to the install.
  server.answer("/download", {404, "<html>not found</html>", true, 2});
  corvabel_test::IpcSession ipc(env);
  ASSERT_TRUE(outcome(ipc.call(1, "fetch_update")).ok);
  const Outcome failed = outcome(ipc.call(2, "install_update", kInstall));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.reply, "\"Download request failed with status: 404\"");
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failed.messages.empty()) << json::write(failed.messages.front());
  EXPECT_EQ(target_content(), "old program");
}

// A bad signature surfaces at install, not at fetch. The failed attempt uses up the pending
// update, so trying again needs a new fetch.
TEST_F(UpdateE2eTest, AFailedVerificationLeavesTheProgramAndEmptiesTheSlot) {
  const std::string payload = "new program";
  signer.keygen("other");
  // The first signature has the right key but covers other bytes; the second covers the right
  // bytes but comes from a key the tool was not given.
  const std::pair<const char*, std::string> cases[] = {
      {"tampered", signer.sign("main", "a different program")},
      {"another key", signer.sign("other", payload)},
  };
  for (const auto& [name, signature] : cases) {
    offer("2.3.0", payload, signature);
    corvabel_test::IpcSession ipc(env);
    ASSERT_TRUE(outcome(ipc.call(1, "fetch_update")).ok) << name;
    const Outcome failed = outcome(ipc.call(2, "install_update", kInstall));
    EXPECT_FALSE(failed.ok) << name;
    EXPECT_EQ(target_content(), "old program") << name;
    const Outcome again = outcome(ipc.call(3, "install_update", kInstall));
    EXPECT_EQ(again.reply, "\"there is no pending update\"") << name;
  }
}

TEST_F(UpdateE2eTest, WithoutAnUpdateServerUpdatesAreNotConfigured) {
  // Must happen before the session starts, as the process gets its environment then.
  env.erase("CORVABEL_TEST_ENDPOINTS");
  corvabel_test::IpcSession ipc(env);
  const Outcome fetched = outcome(ipc.call(1, "fetch_update"));
  EXPECT_FALSE(fetched.ok);
  EXPECT_EQ(fetched.reply, "\"Updates are not configured for this build\"");
}

}  // namespace
