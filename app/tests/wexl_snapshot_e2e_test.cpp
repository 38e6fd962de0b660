// corvabel-ipc running exports with snapshot = true against a Scan stub, as
// the editor does: a finished snapshot is listed by the snapshot commands;
// a cancel while the snapshot of a 1,000,000-item export is being built
// stops it at once and leaves nothing of it on disk.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "support/moto_home.hpp"
#include "support/wexl_values.hpp"
#include "test_dir.hpp"

// Each test starts a stub process and then an IPC session, in that order, because the session's
// home folder is built from the stub's endpoint. Requests carry rising ids, and an answer is found
// by the line that begins with its id, so sending, collecting lines and decoding are separate
// steps joined only by that number. An export takes two requests: prepare returns a preparation id
// and execute runs it, and a cancel names that same id as its run. The tests then compare the
// answers with what lies in the data folder.
extern char** environ;

namespace wexl_snapshot_e2e {

namespace fs = std::filesystem;
namespace json = platform::json;

using corvabel_test::at;
using corvabel_test::B;
using corvabel_test::I;
using corvabel_test::M;
using corvabel_test::S;
using corvabel_test::text;

// The Scan stub, started and ended by the test.
class ScanStub {
 public:
  // Returns once the port file exists or the wait has run out, and reports neither outcome itself;
  // a failed start shows later as an empty endpoint(). A port file left in the folder by an
  // earlier stub would end the wait at once, so each stub needs a folder without one.
  explicit ScanStub(const fs::path& dir) : port_file_(dir / "stub-port") {
    std::vector<std::string> args = {CORVABEL_PYTHON, CORVABEL_SCAN_STUB_SCRIPT, port_file_.string()};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must stay unchanged and alive until
    // the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the interpreter has to be given as a path. The -1 on
    // failure switches off both the wait below and the destructor, which must not signal or wait
    // for a process that was never started.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Sleeps at most 3000 times 20 ms, about 60 seconds.
    for (int i = 0; i < 3000 && pid_ > 0 && !fs::exists(port_file_); ++i) ::usleep(20000);
  }
  // The object owns its child process: a copy would signal and wait for the same pid a second
  // time.
  ScanStub(const ScanStub&) = delete;
  ScanStub& operator=(const ScanStub&) = delete;
  ~ScanStub() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie remains and the stub is gone before
    // the test folder is.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::string endpoint() const {
    std::ifstream in(port_file_);
    std::string port;
    in >> port;
    // An empty string stands for a missing or empty port file, which SetUp turns into a failed
    // test.
    return port.empty() ? std::string() : "http://127.0.0.1:" + port;
  }

 private:
  fs::path port_file_;
  pid_t pid_ = -1;
};

class WexlSnapshotE2eTest : public ::testing::Test {
 protected:
  // Declaration order matters here. data and collection are computed from dir, and members are
  // destroyed in reverse, so the session ends before the stub it talks to, and both end before
  // dir.
  TestDir dir;
  fs::path data = dir.path() / "data";
  fs::path collection = dir.path() / "requests/Runs";
  std::unique_ptr<ScanStub> stub;
  std::unique_ptr<corvabel_test::IpcSession> session;
  int next_id = 1;

  void SetUp() override {
    stub = std::make_unique<ScanStub>(dir.path());
    ASSERT_FALSE(stub->endpoint().empty()) << "the Scan stub did not start";
    session = std::make_unique<corvabel_test::IpcSession>(corvabel_test::moto_home(dir.path(), stub->endpoint()),
                                                          (dir.path() / "stderr.txt").string());
    // This is the session's first request, so its answer carries id 1; a call placed before it
    // would shift the number expected here.
    ASSERT_TRUE(reply(call("wexl_create_collection",
                           json::Object{{"basePath", (dir.path() / "requests").string()}, {"name", "Runs"}}),
                      1)
                    .first);
  }

  // A request-document command: its record under "request".
  std::vector<std::string> call(const std::string& command, json::Object request, int limit_ms = 60000) {
    return call_args(command, json::Object{{"request", std::move(request)}}, limit_ms);
  }
  std::vector<std::string> call_args(const std::string& command, json::Object args, int limit_ms = 60000) {
    const int id = next_id++;
    // A failed send gives no lines, which reply() reports as a failure with a null value.
    if (!session->send(id, command, json::to_json_text(args))) return {};
    // The comma after the number makes the match exact: the prefix for id 1 does not match the
    // answer to id 12.
    return session->lines_until("{\"id\":" + std::to_string(id) + ",", limit_ms);
  }

  // Whether request `id` succeeded, and its reply or error.
  static std::pair<bool, json::Value> reply(const std::vector<std::string>& lines, int id) {
    const std::string start = "{\"id\":" + std::to_string(id) + ",";
    for (const std::string& line : lines) {
      if (!line.starts_with(start)) continue;
      auto parsed = json::parse(line);
      // The first line with this id decides: if it is not valid JSON the search ends as a failure
      // rather than going on to later lines.
      if (!parsed) break;
      const bool ok = at(*parsed, "ok").as_bool();
      return {ok, at(*parsed, ok ? "reply" : "error")};
    }
    return {false, json::Value()};
  }

  // Prepares one export of `table` (its snapshot asked for); the preparation id.
  std::string prepare_export(const std::string& table, std::int64_t segments) {
    // The operation's field values are built with the S, I, B and M helpers, while the document's
    // own keys such as "kind" and "version" take plain JSON strings.
    json::Value operation = json::Object{
        {"kind", "dynamodb.export"},
        {"fields", json::Object{{"name", S("Export")},
                                {"tableArn", S("arn:aws:dynamodb:us-west-2:123456789012:table/" + table)},
                                {"segments", I(segments)},
                                {"snapshot", B(true)},
                                {"target", M({{"type", S("file")}, {"format", S("jsonl")}})}}}};
    json::Value document = json::Object{{"version", "1.0"},
                                        {"name", "Snapshot"},
                                        {"defaults", json::Object{{"endpointUrl", S(stub->endpoint())}}},
                                        {"operations", json::Array{std::move(operation)}}};
    // call() uses up next_id, so the id to look for has to be read before the call; the tests
    // below do the same.
    const int id = next_id;
    auto answer = reply(call("wexl_prepare", json::Object{{"document", std::move(document)},
                                                           {"collectionPath", collection.string()}}),
                        id);
    // A function that returns a value cannot use ASSERT, so the failure is only recorded here and
    // the callers stop on an empty id.
    EXPECT_TRUE(answer.first) << text(answer.second);
    return text(at(answer.second, "preparationId"));
  }

  // Names of the staging folders directly under the data folder. A data folder that does not exist
  // yet counts as holding none, so this can be polled before the tool has made it.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> left;
    if (!fs::exists(data)) return left;
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".wexl-snapshot-")) left.push_back(name);
    }
    return left;
  }

  // Searches at every depth below sql-snapshots, so the result does not depend on how many folder
  // levels lie above a snapshot_id= folder.
  std::vector<std::string> snapshot_dirs() const {
    std::vector<std::string> found;
    if (!fs::exists(data / "sql-snapshots")) return found;
    for (const auto& entry : fs::recursive_directory_iterator(data / "sql-snapshots")) {
      if (entry.path().filename().string().starts_with("snapshot_id=")) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(WexlSnapshotE2eTest, AFinishedSnapshotIsListed) {
  const std::string id = prepare_export("small", 1);
  ASSERT_FALSE(id.empty());
  const int run = next_id;
  auto ran = reply(call("wexl_execute", json::Object{{"preparationId", id}, {"acknowledged", true}}, 300000), run);
  ASSERT_TRUE(ran.first) << text(ran.second);
  ASSERT_EQ(text(at(ran.second, "status")), "success") << text(ran.second);
  // outcome and result are references into ran, which therefore has to stay alive and unchanged
  // while they are used.
  const json::Value& outcome = at(ran.second, "outcomes").as_array().at(0);
  const json::Value& result = at(at(outcome, "result"), "value");
  const std::string job = text(at(at(result, "jobId"), "value"));
  // The snapshot shares the job's id, which is what lets the listed record be recognised by the
  // job id further down.
  EXPECT_EQ(text(at(at(result, "snapshotId"), "value")), job);

  const int listed_id = next_id;
  auto listed = reply(call_args("list_table_snapshots", json::Object{{"sourceType", "dynamo-snapshot"}}), listed_id);
  ASSERT_TRUE(listed.first) << text(listed.second);
  ASSERT_TRUE(listed.second.is_array()) << text(listed.second);
  ASSERT_EQ(listed.second.as_array().size(), 1U) << text(listed.second);
  const std::string record = json::to_json_text(listed.second.as_array().front());
  // The record is searched as serialized text, so the check holds whichever field carries the id.
  EXPECT_NE(record.find(job), std::string::npos) << record;
  EXPECT_NE(record.find("\"ready\""), std::string::npos) << record;
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

TEST_F(WexlSnapshotE2eTest, ACancelDuringTheBuildStopsItAndLeavesNothing) {
  const std::string id = prepare_export("big", 4);
  ASSERT_FALSE(id.empty());
  // The request is sent directly and its id taken by hand, because call() would block until the
  // run had ended and leave no moment to cancel it.
  const int run = next_id++;
  ASSERT_TRUE(session->send(run, "wexl_execute",
                            json::to_json_text(json::Object{
                                {"request", json::Object{{"preparationId", id}, {"acknowledged", true}}}})));
  // Everything the tool prints is read on the side, so that it never waits
  // on a full pipe while the test watches the data folder.
  std::vector<std::string> lines;
  std::thread reader([&] { lines = session->lines_until("{\"id\":" + std::to_string(run) + ",", 600000); });

  bool building = false;
  // The staging folder appearing is the sign that the build has begun. The loop looks every 5 ms
  // and gives up after 60000 tries, at least 300 seconds.
  for (int i = 0; i < 60000 && !building; ++i) {
    building = !staging_left().empty();
    if (!building) ::usleep(5000);
  }
  // Taken before the cancel is sent, so the measured time covers the sending as well as the run's
  // answer.
  const auto cancelled_at = std::chrono::steady_clock::now();
  const int cancel = next_id++;
  ASSERT_TRUE(session->send(cancel, "wexl_cancel",
                            json::to_json_text(json::Object{
                                {"request", json::Object{{"runId", id}, {"operationOnly", false}}}})));
  // Only the reader thread writes lines, so they may be read only after this join.
  reader.join();
  const auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
  // Asserted after the join, since leaving the test with the thread still joinable would terminate
  // the process.
  ASSERT_TRUE(building) << "the snapshot never started";

  auto ran = reply(lines, run);
  // The execute command itself still answers with ok; the cancellation shows in the run's status
  // and in the outcome's error.
  ASSERT_TRUE(ran.first) << text(ran.second);
  EXPECT_EQ(text(at(ran.second, "status")), "failed") << text(ran.second);
  const json::Value& outcome = at(ran.second, "outcomes").as_array().at(0);
  EXPECT_EQ(text(at(at(outcome, "error"), "code")), "WEXL_CANCELLED") << json::to_json_text(outcome);
  EXPECT_EQ(text(at(at(outcome, "error"), "message")), "Execution was cancelled.") << json::to_json_text(outcome);
  // The run answers soon after the cancel (the bound is generous under load).
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // Both places are checked: a staging folder left behind and a snapshot folder already moved into
  // place would each be a leftover.
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
  EXPECT_EQ(snapshot_dirs(), std::vector<std::string>{});
}

}  // namespace wexl_snapshot_e2e
