// corvabel-ipc killed (kill -9, by its process id) while it saves a large
// request document and while it migrates an older collection: the next
// process that looks at the collection removes what the dead ones staged,
// and the document under its name is always whole.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/folder_entries.hpp"
#include "support/ipc_reply.hpp"
#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "test_dir.hpp"

namespace wexl_killed_writes_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kStagePrefix = ".wexl-stage-";

using corvabel_test::at;
using corvabel_test::text;
using corvabel_test::write_file;

std::vector<std::string> staging_in(const fs::path& folder) {
  return corvabel_test::names_starting_with(folder, kStagePrefix);
}

class WexlKilledWritesE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path base = dir.path() / "requests";
  int next_id = 1;

  std::unique_ptr<corvabel_test::IpcSession> start() {
    return corvabel_test::started_session({{"HOME", dir.path().string()},
                                           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
                                           {"PATH", "/usr/bin:/bin"}},
                                          next_id++);
  }

  // The reply to one request: {ok, value}.
  std::pair<bool, json::Value> call(corvabel_test::IpcSession& session, const std::string& command,
                                    const json::Value& request) {
    return corvabel_test::request_reply(session, next_id++, command, request);
  }

  // Sends `command` to a new tool process and kills it (SIGKILL) as soon as
  // it makes a staging folder in `folder`. True when the folder it staged
  // in was left behind, as a death part way through leaves it.
  bool killed_while_staging(const fs::path& folder, const std::string& command, const json::Value& request) {
    auto session = start();
    const pid_t pid = session->pid();
    const std::string own = std::string(kStagePrefix) + std::to_string(pid) + "-";
    corvabel_test::CreatedWatch watch(folder, own, /*only_folders=*/true);
    EXPECT_TRUE(session->send(next_id++, command, json::to_json_text(json::Object{{"request", request}})));
    const bool staged = watch.wait_for();
    EXPECT_TRUE(staged) << command << " made no staging folder";
    ::kill(pid, SIGKILL);
    session.reset();  // reaps it
    const auto left = staging_in(folder);
    return staged &&
           std::any_of(left.begin(), left.end(), [&](const std::string& name) { return name.starts_with(own); });
  }

  static json::Value document(const std::string& name, const std::string& description) {
    return json::Object{{"version", "1.0"}, {"name", name}, {"description", description}};
  }
};

TEST_F(WexlKilledWritesE2eTest, WhatKilledSavesAndMigrationsStagedGoesWhenTheCollectionIsNextLoaded) {
  auto session = start();
  ASSERT_TRUE(
      call(*session, "wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "Orders"}}).first);
  const fs::path orders = base / "Orders";
  const fs::path path = orders / "Big.wexl";
  // About 2 MB of canonical text.
  const auto big = [](int round) { return std::string(2'000'000, static_cast<char>('a' + round % 26)); };
  const auto description = [&]() {
    auto [loaded, stored] = call(*session, "wexl_load", json::Object{{"path", path.string()}});
    EXPECT_TRUE(loaded) << text(stored);
    return std::pair{text(at(at(stored, "document"), "description")), at(stored, "revision")};
  };
  auto [saved, first] =
      call(*session, "wexl_save", json::Object{{"path", path.string()}, {"document", document("Big", big(25))}});
  ASSERT_TRUE(saved) << text(first);

  int kills = 0;
  for (int round = 0; kills < 5 && round < 40; ++round) {
    const auto [before, revision] = description();
    const json::Object request{
        {"path", path.string()}, {"document", document("Big", big(round))}, {"expectedRevision", revision}};
    if (killed_while_staging(orders, "wexl_save", request)) ++kills;
    // The document under its name is the old one or the new one, whole.
    const std::string after = description().first;
    EXPECT_TRUE(after == before || after == big(round)) << round;
  }
  ASSERT_EQ(kills, 5) << "the saves finished before they could be killed";

  // An older collection of 400 requests, its migration killed part way.
  const fs::path old = base / "Old";
  write_file(old / "collection.toml",
             "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05.000Z\"\n");
  for (int i = 0; i < 400; ++i) {
    const std::string name = "Get " + std::to_string(i);
    write_file(old / (name + ".toml"), "name = \"" + name +
                                           "\"\n\n[[operations]]\ntype = \"delete\"\nname = \"Remove\"\n"
                                           "tableArn = \"arn:aws:dynamodb:us-east-1:123456789012:table/users\"\n\n"
                                           "[operations.keyValues]\npk = \"user#" +
                                           std::to_string(i) + "\"\n\n[variables]\n");
  }
  bool migration_killed = false;
  for (int round = 0; !migration_killed && round < 10; ++round) {
    migration_killed = killed_while_staging(old, "wexl_migrate", json::Object{{"path", old.string()}});
    if (migration_killed) break;
    // It finished first: back to the older collection for another try.
    for (const auto& entry : fs::directory_iterator(old)) {
      if (entry.path().extension() == ".wexl") fs::remove(entry.path());
    }
  }
  ASSERT_TRUE(migration_killed) << "the migration finished before it could be killed";
  // Each save took away what the one killed before it had left.
  ASSERT_EQ(staging_in(orders).size(), 1U);
  ASSERT_FALSE(staging_in(old).empty());

  // The next look at the collections (a discovery, as the window makes on
  // start) takes every dead process's staging away and nothing else.
  auto [found, discovery] = call(*session, "wexl_discover", json::Value());
  ASSERT_TRUE(found) << text(discovery);
  EXPECT_EQ(staging_in(orders), std::vector<std::string>{});
  EXPECT_EQ(staging_in(old), std::vector<std::string>{});
  const std::string last = description().first;
  EXPECT_EQ(last.size(), 2'000'000U);
  EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
  auto [migrated, report] = call(*session, "wexl_migrate", json::Object{{"path", old.string()}});
  ASSERT_TRUE(migrated) << text(report);
  const auto count = [&](std::string_view key) { return std::stoi(text(at(report, key))); };
  EXPECT_EQ(count("migratedRequests") + count("reusedRequests"), 400) << text(report);
  EXPECT_EQ(staging_in(old), std::vector<std::string>{});
}

}  // namespace
}  // namespace wexl_killed_writes_e2e
