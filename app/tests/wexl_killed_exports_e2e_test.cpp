// corvabel-ipc killed (kill -9, by its process id) while a request document
// exports a moto_server table into its own collection: what the dead
// exports staged goes at the next discovery, so that nothing but the
// collection's own files and finished exports stays under it, while the
// file of an export still running in another process stays.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/json/writer.hpp>

#include "support/folder_entries.hpp"
#include "support/ipc_reply.hpp"
#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "support/moto_home.hpp"
#include "support/silent_listener.hpp"
#include "support/wexl_values.hpp"
#include "test_dir.hpp"

namespace wexl_killed_exports_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

using corvabel_test::at;
using corvabel_test::M;
using corvabel_test::S;
using corvabel_test::text;
using corvabel_test::write_file;

constexpr std::string_view kExportPrefix = ".wexl-export-";

std::vector<std::string> staged_in(const fs::path& folder) {
  return corvabel_test::names_starting_with(folder, kExportPrefix);
}

// Whether a live export holds `path` (its exclusive lock refuses ours).
bool held_by_an_export(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The temporary files in `folder` once each is held by its export. A file
// an export has just made is unlocked for a moment, in which a clean-up of
// the collection may take it; the export then makes another.
std::vector<std::string> held_staged_in(const fs::path& folder) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::vector<std::string> staged = staged_in(folder);
    if (!staged.empty() &&
        std::ranges::all_of(staged, [&](const std::string& name) { return held_by_an_export(folder / name); })) {
      return staged;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return staged_in(folder);
}

class WexlKilledExportsE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  fs::path base = dir.path() / "requests";
  fs::path collection = base / "Exports";
  fs::path out = collection / "out";
  int next_id = 1;

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
  }

  std::unique_ptr<corvabel_test::IpcSession> start() { return corvabel_test::started_session(env, next_id++); }

  std::pair<bool, json::Value> call(corvabel_test::IpcSession& session, const std::string& command,
                                    const json::Value& request) {
    return corvabel_test::request_reply(session, next_id++, command, request);
  }

  // A table of 1,000 items of about 4 KB each: its ARN.
  std::string seeded_table() {
    const std::string name = corvabel_test::create_pk_table(endpoint, "sa-east-1", "wexl-killed-");
    EXPECT_FALSE(name.empty());
    const std::string payload(4000, 'x');
    std::vector<ddb::AttributeMap> items;
    for (int i = 0; i < 1000; ++i) {
      items.push_back({{"pk", ddb::AttributeValue::string("item-" + std::to_string(i))},
                       {"note", ddb::AttributeValue::string(payload)}});
    }
    EXPECT_TRUE(corvabel_test::put_items(endpoint, "sa-east-1", name, std::move(items)));
    return "arn:aws:dynamodb:sa-east-1:123456789012:table/" + name;
  }

  // Prepares on `session` an export of `arn` through `via` into out/`file`
  // and sends its run without waiting for it.
  void send_export(corvabel_test::IpcSession& session, const std::string& arn, const std::string& via,
                   const std::string& format, const std::string& file) {
    json::Value document = json::Object{
        {"version", "1.0"},
        {"name", "Export"},
        {"defaults", json::Object{{"endpointUrl", S(via)}}},
        {"operations",
         json::Array{json::Object{
             {"kind", "dynamodb.export"},
             {"fields",
              json::Object{
                  {"name", S("Export")},
                  {"tableArn", S(arn)},
                  {"target", M({{"type", S("file")}, {"format", S(format)}, {"path", S("out/" + file)}})}}}}}}};
    auto [prepared, preparation] =
        call(session, "wexl_prepare", json::Object{{"document", document}, {"collectionPath", collection.string()}});
    ASSERT_TRUE(prepared) << text(preparation);
    ASSERT_TRUE(at(preparation, "diagnostics").as_array().empty()) << text(preparation);
    const json::Object run{{"preparationId", at(preparation, "preparationId")}, {"acknowledged", true}};
    ASSERT_TRUE(session.send(next_id++, "wexl_execute", json::to_json_text(json::Object{{"request", run}})));
  }

  // Runs the export in a new tool process and kills it as soon as the
  // export has made its `nth` temporary file (the staging file first, then
  // the conversion file): how many temporary files the dead export left.
  std::size_t killed_exporting(const std::string& arn, const std::string& format, const std::string& file, int nth) {
    const std::size_t before = staged_in(out).size();
    auto session = start();
    corvabel_test::CreatedWatch watch(out, kExportPrefix);
    send_export(*session, arn, endpoint, format, file);
    EXPECT_TRUE(watch.wait_for(nth)) << format << " export made no temporary file " << nth;
    ::kill(session->pid(), SIGKILL);
    session.reset();  // reaps it
    return staged_in(out).size() - before;
  }

  auto discover(corvabel_test::IpcSession& session) {
    auto [found, discovery] = call(session, "wexl_discover", json::Value());
    EXPECT_TRUE(found) << text(discovery);
    return discovery;
  }
};

TEST_F(WexlKilledExportsE2eTest, NothingOfAKilledExportStaysInTheCollection) {
  auto keeper = start();
  ASSERT_TRUE(
      call(*keeper, "wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "Exports"}}).first);
  write_file(collection / "Keep.wexl", "version = \"1.0\"\nname = \"Keep\"\n");
  write_file(collection / "environments" / "dev.json", "[]\n");
  fs::create_directories(out);
  const std::string arn = seeded_table();

  // An export held by an endpoint that never answers: its staging file
  // belongs to a live run, and another process's discovery leaves it.
  corvabel_test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  {
    auto hanging = start();
    corvabel_test::CreatedWatch watch(out, kExportPrefix);
    send_export(*hanging, arn, silent.endpoint(), "jsonl", "held.jsonl");
    ASSERT_TRUE(watch.wait_for(1));
    const auto live = held_staged_in(out);
    ASSERT_EQ(live.size(), 1U);
    discover(*keeper);
    EXPECT_EQ(staged_in(out), live);
    ::kill(hanging->pid(), SIGKILL);
  }

  // Killed while items are staged, in formats published as staged and
  // converted.
  EXPECT_EQ(killed_exporting(arn, "dynamodb-jsonl", "typed.jsonl", 1), 1U);
  EXPECT_EQ(killed_exporting(arn, "jsonl-gzip", "packed.jsonl.gz", 1), 1U);
  // Killed while the staged items are converted: two files to leave. The
  // conversion is short, so the kill may come after it; then again.
  bool converting = false;
  for (int round = 0; !converting && round < 10; ++round) {
    converting = killed_exporting(arn, "csv", "table-" + std::to_string(round) + ".csv", 2) == 2;
  }
  EXPECT_TRUE(converting) << "every conversion finished before it could be killed";

  // A whole export stays as it is.
  {
    auto finishing = start();
    send_export(*finishing, arn, endpoint, "json", "whole.json");
    ASSERT_FALSE(finishing->lines_until("\"status\":\"success\"", 60000).empty());
    EXPECT_EQ(finishing->close_and_wait(), 0);
  }
  EXPECT_EQ(keeper->close_and_wait(), 0);

  // The next start and its discovery: the collection's own files and the
  // finished exports, nothing else.
  auto next = start();
  const json::Value discovery = discover(*next);
  EXPECT_NE(text(discovery).find("Keep.wexl"), std::string::npos) << text(discovery);
  for (const std::string& path : corvabel_test::paths_below(collection)) {
    const bool own = path == "collection.wexl" || path == "Keep.wexl" || path == "environments" ||
                     path == "environments/dev.json" || path == "out";
    const bool finished_export = path.starts_with("out/") && !fs::path(path).filename().string().starts_with(".");
    EXPECT_TRUE(own || finished_export) << path;
  }
  const auto whole = fs::file_size(out / "whole.json");
  EXPECT_GT(whole, 4'000'000U);
}

}  // namespace
}  // namespace wexl_killed_exports_e2e
