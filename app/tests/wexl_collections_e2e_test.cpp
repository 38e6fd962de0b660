// corvabel-ipc keeping request documents, collections and environments on
// disk, as the front end calls it: one tool process (two where writers
// race), one request a line, events printed between the replies.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/ipc_tool.hpp"
#include "support/json_fields.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Compared with whole printed lines, so key order and spacing have to match exactly.
const std::string kChanged = R"({"event":"wexl_collections_changed","payload":null})";
// Tests add the path in brackets after it. Rename and delete without a revision use texts of their
// own with the same FILE_CONFLICT code.
const std::string kConflict =
    "FILE_CONFLICT: Request changed on disk; reload or confirm replacement against the current revision";

// Stays not ok with a null value when the tool printed nothing or its last line did not parse.
struct Answer {
  bool ok = false;
  json::Value value;               // the reply, or the error value
  std::vector<std::string> lines;  // every line printed up to the reply, the reply last
};

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using corvabel_test::at;
using corvabel_test::text;
using corvabel_test::write_file;

std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const json::Value& item : array.as_array()) out.push_back(text(item));
  return out;
}

// What Python makes of a file: its SHA-1, or its TOML as compact JSON.
std::string python(const std::string& code, const fs::path& file) {
  // Both parts are quoted for the shell. The second one reaches the script as sys.argv[1] and need
  // not be a file: the timestamp check passes plain text. The newline that print adds is stripped,
  // so results compare directly.
  std::string out = corvabel_test::command_output("python3 -c " + corvabel_test::shell_quoted(code) + " " +
                                                  corvabel_test::shell_quoted(file.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs one tool process per test on a directory of its own. The order of the members matters,
// since each initialiser uses the ones above it.
class WexlCollectionsE2eTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the session that works inside it.
  TestDir dir;
  fs::path base = dir.path() / "requests";
  // Runs start(), which reads dir.
  std::unique_ptr<corvabel_test::IpcSession> session = start();
  int next_id = 1;

  // Each process gets the same home and data directory, so a second one works on the same stored
  // state. The race and the watcher test depend on that.
  std::unique_ptr<corvabel_test::IpcSession> start() {
    return std::make_unique<corvabel_test::IpcSession>(
        std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
                                           {"PATH", "/usr/bin:/bin"}});
  }

  // Static and given its session and id, so another thread can use it without touching the
  // fixture's session or counter. A null request is sent as empty arguments; anything else is
  // wrapped under "request".
  static Answer call_on(corvabel_test::IpcSession& on, int id, const std::string& command, const json::Value& request) {
    const std::string args = request.is_null() ? "{}" : json::to_json_text(json::Object{{"request", request}});
    Answer answer;
    answer.lines = on.call(id, command, args);
    // ASSERT macros only work in functions that return void, so the check is followed by an
    // explicit return.
    EXPECT_FALSE(answer.lines.empty()) << command;
    if (answer.lines.empty()) return answer;
    auto line = json::parse(answer.lines.back());
    EXPECT_TRUE(line.has_value()) << answer.lines.back();
    if (!line) return answer;
    answer.ok = at(*line, "ok").as_bool();
    answer.value = at(*line, answer.ok ? "reply" : "error");
    return answer;
  }

  // Sends on the fixture's session with the next id. Only the test's main thread calls it, because
  // next_id is not guarded.
  Answer call(const std::string& command, const json::Value& request = json::Value()) {
    return call_on(*session, next_id++, command, request);
  }

  // A new collection in `in`, answered as its record.
  json::Value create(const fs::path& in, const std::string& name) {
    Answer answer = call("wexl_create_collection", json::Object{{"basePath", in.string()}, {"name", name}});
    EXPECT_TRUE(answer.ok) << text(answer.value);
    return answer.value;
  }

  // Name and description are what tests vary; a changed description is enough to give the file
  // another content and so another revision.
  static json::Value document(const std::string& name, const std::string& description = "d") {
    return json::Object{{"version", "1.0"}, {"name", name}, {"description", description}};
  }
};

// Bytes a process has had from read(2) so far: what shows that a file was not read.
std::uint64_t bytes_read_by(pid_t pid) {
  // Linux lists the counters as "key: value" lines, so the key read by the stream keeps its colon.
  // The count also includes reads served from the page cache, so a cached file cannot hide a read.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar for " << pid;
  return 0;
}

// Counts only lines that equal the change event in full.
int events_in(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), kChanged));
}

TEST_F(WexlCollectionsE2eTest, CreateAnswersTheCollectionAndWritesItsMarker) {
  // Calls the command directly instead of create(), as the event lines are needed too.
  Answer created = call("wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "Orders"}});
  ASSERT_TRUE(created.ok) << text(created.value);
  EXPECT_EQ(text(at(created.value, "path")), (base / "Orders").string());
  EXPECT_EQ(events_in(created.lines), 1);

  // An independent TOML reader checks the marker. It also shows that "created" is a quoted string:
  // a bare TOML date could not be turned into JSON, and the parse below would fail.
  const std::string marker =
      python("import sys, tomllib, json; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')), sort_keys=True))",
             base / "Orders" / "collection.wexl");
  auto parsed = json::parse(marker);
  ASSERT_TRUE(parsed) << marker;
  EXPECT_EQ(text(at(*parsed, "version")), "1.0");
  EXPECT_EQ(text(at(*parsed, "type")), "corvabel-collection");
  const std::string created_at = text(at(*parsed, "created"));
  // Asks for nine digits of fraction and a Z, for instance 2024-01-02T03:04:05.123456789Z.
  EXPECT_EQ(python("import re, sys; print(bool(re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z', "
                   "sys.argv[1])))",
                   created_at),
            "True")
      << created_at;

  // The trailing dot makes the name invalid. The answer names the base folder, and no change event
  // goes out, as nothing was written.
  Answer refused = call("wexl_create_collection", json::Object{{"basePath", base.string()}, {"name", "bad."}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value),
            "COLLECTION_NAME_INVALID: Collection name is empty or contains invalid filename characters (" +
                base.string() + ")");
  EXPECT_EQ(events_in(refused.lines), 0);
}

// A file may be replaced only by a writer who names the revision it holds now. Checked first one
// by one, then with two processes racing.
TEST_F(WexlCollectionsE2eTest, SaveGuardsEveryFileByItsRevision) {
  create(base, "Orders");
  const fs::path path = base / "Orders" / "Get.wexl";
  // No revision is needed here, because the file does not exist yet.
  Answer saved = call("wexl_save", json::Object{{"path", path.string()}, {"document", document("Get")}});
  ASSERT_TRUE(saved.ok) << text(saved.value);
  EXPECT_EQ(text(at(saved.value, "source")), file_text(path));
  // The revision is the SHA-1 of the file's bytes in hex, worked out here by Python from the file
  // itself.
  EXPECT_EQ(text(at(saved.value, "revision")),
            python("import sys, hashlib; print(hashlib.sha1(open(sys.argv[1], 'rb').read()).hexdigest())", path));
  EXPECT_EQ(text(at(saved.value, "path")), path.string());
  EXPECT_GE(events_in(saved.lines), 1);
  const std::string revision = text(at(saved.value, "revision"));

  const std::string before = file_text(path);
  // First no revision at all, then one of the right form, 40 digits, that matches nothing. Both
  // must be refused with the same conflict and leave the bytes as they were.
  for (const json::Value& expected : {json::Value(), json::Value(std::string(40, '0'))}) {
    json::Object request{{"path", path.string()}, {"document", document("Get", "other")}};
    // Leaves the key out in the null case instead of sending null.
    if (!expected.is_null()) request.add("expectedRevision", expected);
    Answer refused = call("wexl_save", request);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(text(refused.value), kConflict + " (" + path.string() + ")");
    EXPECT_EQ(file_text(path), before);
  }
  // New content is staged under this prefix before it takes the place of the file. Neither the
  // save nor the refusals may leave such a file behind.
  for (const auto& entry : fs::directory_iterator(base / "Orders")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".wexl-stage-")) << entry.path();
  }

  // Two processes replacing the same revision at once: one wins.
  auto other = start();
  // Waiting for this reply keeps the second process's start-up time from deciding the first race.
  ASSERT_TRUE(call_on(*other, 1, "wexl_parse", json::Object{{"source", ""}}).ok);  // started
  // Both sides of a round name this revision. It moves on to the winner's after the join, so every
  // round starts from the file as it is.
  std::string current = revision;
  for (int round = 0; round < 5; ++round) {
    Answer first, second;
    // Uses the other session and ids 100 to 104, so nothing is shared with the main thread but
    // current, which both only read, and second, which is read after the join.
    std::thread racer([&] {
      second = call_on(*other, 100 + round, "wexl_save",
                       json::Object{{"path", path.string()},
                                    {"document", document("Get", "second " + std::to_string(round))},
                                    {"expectedRevision", current}});
    });
    first = call("wexl_save", json::Object{{"path", path.string()},
                                           {"document", document("Get", "first " + std::to_string(round))},
                                           {"expectedRevision", current}});
    // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    racer.join();
    // Exactly one may succeed. Two successes would mean a lost update, two refusals that neither
    // writer got through.
    ASSERT_NE(first.ok, second.ok) << round << ": " << text(first.value) << " / " << text(second.value);
    const Answer& winner = first.ok ? first : second;
    // The file must hold the winner's text, so the loser wrote nothing over it.
    EXPECT_EQ(text(at(winner.value, "source")), file_text(path));
    EXPECT_EQ(text((first.ok ? second : first).value), kConflict + " (" + path.string() + ")");
    current = text(at(winner.value, "revision"));
  }
}

TEST_F(WexlCollectionsE2eTest, RenameAndDeleteNeedTheRevisionTheEditorRead) {
  create(base, "Orders");
  const fs::path path = base / "Orders" / "Get.wexl";
  Answer saved = call("wexl_save", json::Object{{"path", path.string()}, {"document", document("Get")}});
  ASSERT_TRUE(saved.ok) << text(saved.value);
  const std::string revision = text(at(saved.value, "revision"));

  // Rename sends a null revision and delete leaves it out; both count as not having read the file.
  // These answers carry no path, unlike a conflict on save.
  Answer rename =
      call("wexl_rename", json::Object{{"path", path.string()}, {"name", "Fetch"}, {"expectedRevision", nullptr}});
  ASSERT_FALSE(rename.ok);
  EXPECT_EQ(text(rename.value), "FILE_CONFLICT: Reload the request before renaming it.");
  Answer remove = call("wexl_delete", json::Object{{"path", path.string()}});
  ASSERT_FALSE(remove.ok);
  EXPECT_EQ(text(remove.value), "FILE_CONFLICT: Reload the request before deleting it.");
  EXPECT_TRUE(fs::exists(path));

  Answer renamed =
      call("wexl_rename", json::Object{{"path", path.string()}, {"name", "Fetch"}, {"expectedRevision", revision}});
  ASSERT_TRUE(renamed.ok) << text(renamed.value);
  const fs::path moved = base / "Orders" / "Fetch.wexl";
  EXPECT_FALSE(fs::exists(path));
  // Renaming changes the name inside the document as well as the file name.
  EXPECT_NE(file_text(moved).find("name = \"Fetch\""), std::string::npos) << file_text(moved);
  EXPECT_EQ(text(at(at(renamed.value, "document"), "name")), "Fetch");

  // The old revision would no longer do here: the name in the text has changed, and the SHA-1 with
  // it.
  Answer deleted = call(
      "wexl_delete", json::Object{{"path", moved.string()}, {"expectedRevision", text(at(renamed.value, "revision"))}});
  ASSERT_TRUE(deleted.ok) << text(deleted.value);
  // A successful delete answers null, so ok is what tells it from a failure.
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_FALSE(fs::exists(moved));
}

// Discovery gets no arguments and still finds collections under two base folders. The setup adds a
// broken request, an old-style collection and a link that leads to Orders a second time.
TEST_F(WexlCollectionsE2eTest, DiscoverListsEachCollectionOnceWithItsProblems) {
  const fs::path second = dir.path() / "more";
  create(base, "Orders");
  create(second, "Billing");
  const fs::path orders = base / "Orders";
  for (const char* environment : {"dev", "Prod", "beta"})
    write_file(orders / "environments" / (std::string(environment) + ".json"), "[]");
  write_file(orders / "Get.wexl", "version = \"1.0\"\nname = \"Get\"\n");
  // The array is never closed. The error must end up in the collection's diagnostics and not hide
  // the valid request beside it.
  write_file(orders / "Broken.wexl", "version = [\n");
  // A folder with collection.toml instead of collection.wexl is reported under legacyPaths, not as
  // a collection.
  write_file(base / "Old" / "collection.toml",
             "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05Z\"\n");
  // Reached from both base folders, Orders must be listed once, under its real path and not the
  // link's.
  fs::create_directory_symlink(orders, second / "orders-link");

  Answer found = call("wexl_discover");
  ASSERT_TRUE(found.ok) << text(found.value);
  const json::Array& collections = at(found.value, "collections").as_array();
  ASSERT_EQ(collections.size(), 2U) << text(found.value);
  EXPECT_EQ(text(at(collections[0], "path")), orders.string());
  EXPECT_EQ(text(at(collections[1], "path")), (second / "Billing").string());
  // Names sort by byte value, so the capital P comes before the small letters.
  EXPECT_EQ(texts(at(collections[0], "environmentNames")), (std::vector<std::string>{"Prod", "beta", "dev"}));
  const json::Array& requests = at(collections[0], "requests").as_array();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(text(at(requests[0], "path")), (orders / "Get.wexl").string());
  const json::Array& problems = at(collections[0], "diagnostics").as_array();
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(text(at(problems[0], "code")), "WEXL_SYNTAX");
  EXPECT_EQ(text(at(problems[0], "path")), (orders / "Broken.wexl").string());
  EXPECT_EQ(texts(at(found.value, "legacyPaths")), (std::vector<std::string>{(base / "Old").string()}));
  // The broken request belongs to its collection, so the top-level list stays empty.
  EXPECT_TRUE(at(found.value, "diagnostics").as_array().empty());
}

TEST_F(WexlCollectionsE2eTest, EnvironmentsAreWrittenWholeUnderCheckedNames) {
  create(base, "Orders");
  const fs::path orders = base / "Orders";
  const json::Array variables{
      json::Object{{"name", "region"}, {"value", "eu-west-1"}, {"enabled", true}, {"isSecret", false}}};
  // The name would lead out of the environments folder. It is refused before that folder is
  // created.
  Answer refused = call("wexl_save_environment",
                        json::Object{{"path", orders.string()}, {"name", "../x"}, {"variables", variables}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(text(refused.value), "WEXL_ENVIRONMENT_NAME: Environment names must be valid local filenames.");
  EXPECT_FALSE(fs::exists(orders / "environments"));
  EXPECT_FALSE(fs::exists(base / "x.json"));

  Answer saved =
      call("wexl_save_environment", json::Object{{"path", orders.string()}, {"name", "dev"}, {"variables", variables}});
  ASSERT_TRUE(saved.ok) << text(saved.value);
  // The answer repeats the variables with their keys in this fixed order.
  EXPECT_EQ(json::to_json_text(saved.value),
            R"({"name":"dev","variables":[{"name":"region","value":"eu-west-1","enabled":true,"isSecret":false}]})");
  const fs::path file = orders / "environments" / "dev.json";
  // The file holds just the array, indented by two spaces and without a final newline; its name
  // alone says which environment it is.
  EXPECT_EQ(file_text(file),
            "[\n  {\n    \"name\": \"region\",\n    \"value\": \"eu-west-1\",\n    \"enabled\": true,\n"
            "    \"isSecret\": false\n  }\n]");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Variables can be marked as secret, so only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // One entry means that no temporary file was left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(orders / "environments"), fs::directory_iterator()), 1);

  Answer listed = call("wexl_environments", json::Object{{"path", orders.string()}});
  ASSERT_TRUE(listed.ok);
  // The listing maps each name to the same record that the save answered.
  EXPECT_EQ(json::to_json_text(listed.value), R"({"dev":)" + json::to_json_text(saved.value) + "}");

  Answer missing = call("wexl_delete_environment", json::Object{{"path", orders.string()}, {"name", "prod"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(text(missing.value), "Environment file does not exist");
  Answer deleted = call("wexl_delete_environment", json::Object{{"path", orders.string()}, {"name", "dev"}});
  ASSERT_TRUE(deleted.ok) << text(deleted.value);
  EXPECT_FALSE(fs::exists(file));
  // Deleting the last environment leaves the folder in place.
  EXPECT_TRUE(fs::exists(orders / "environments"));
}

// Paths are taken as the system would open them, or refused: a NUL byte
// never cuts one short to another file, a FIFO never holds the commands up,
// and a document that is a link out of its collection is listed as refused.
TEST_F(WexlCollectionsE2eTest, NulPathsFifosAndLinksOutOfACollectionAreRefused) {
  create(base, "Orders");
  const fs::path orders = base / "Orders";
  write_file(orders / "Get.wexl", "version = \"1.0\"\nname = \"Get\"\n");
  // Cut at the NUL byte, this would be the existing collection folder.
  const std::string nul = orders.string() + std::string(1, '\0') + "x";
  // Cut at the NUL byte, this would be the existing Get.wexl. As a whole string it still ends in
  // .wexl, so a check of the extension alone would let it through.
  const std::string nul_document = (orders / "Get.wexl").string() + std::string(1, '\0') + ".wexl";
  // The message repeats the path in full, with the NUL byte and what follows it.
  const auto refusal = [](const std::string& path) {
    return "FILE_ERROR: Unable to access file (invalid input parameter) (" + path + ")";
  };
  // Rename and delete are given some revision, so that their answer cannot be the one for a
  // missing revision.
  const std::pair<std::string, json::Value> calls[] = {
      {"wexl_load", json::Object{{"path", nul_document}}},
      {"wexl_save", json::Object{{"path", nul_document}, {"document", document("Get")}}},
      {"wexl_delete", json::Object{{"path", nul_document}, {"expectedRevision", "x"}}},
      {"wexl_rename", json::Object{{"path", nul_document}, {"name", "Other"}, {"expectedRevision", "x"}}},
      {"wexl_environments", json::Object{{"path", nul}}},
      {"wexl_track_collection", json::Object{{"path", nul}}},
      {"wexl_migrate", json::Object{{"path", nul}}},
      {"wexl_legacy_requests", json::Object{{"path", nul}}},
      {"wexl_save_environment", json::Object{{"path", nul}, {"name", "dev"}, {"variables", json::Array{}}}},
      {"wexl_delete_environment", json::Object{{"path", nul}, {"name", "dev"}}},
      {"wexl_create_collection", json::Object{{"basePath", nul}, {"name", "Other"}}},
      {"wexl_prepare", json::Object{{"document", document("Get")}, {"collectionPath", nul}}},
  };
  for (const auto& [command, request] : calls) {
    Answer refused = call(command, request);
    EXPECT_FALSE(refused.ok) << command;
    // These four commands were given the document path and the rest the folder path, which decides
    // the path expected in the message.
    const bool on_document = command == "wexl_load" || command == "wexl_save" || command == "wexl_delete" ||
                             command == "wexl_rename";
    EXPECT_EQ(text(refused.value), refusal(on_document ? nul_document : nul)) << command;
  }
  // The files that the cut paths would have reached are untouched: Get.wexl was not saved over,
  // renamed or deleted, and no environment was written.
  EXPECT_EQ(file_text(orders / "Get.wexl"), "version = \"1.0\"\nname = \"Get\"\n");
  EXPECT_FALSE(fs::exists(orders / "environments"));

  // Opening a FIFO to read normally waits for a writer, and there is none here. The type has to be
  // found out without such an open, or this call would never answer.
  ASSERT_EQ(::mkfifo((orders / "Fifo.wexl").c_str(), 0600), 0);
  Answer fifo = call("wexl_load", json::Object{{"path", (orders / "Fifo.wexl").string()}});
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(text(fifo.value), "FILE_ERROR: Unable to access file (not a regular file) (" +
                                  (orders / "Fifo.wexl").string() + ")");

  write_file(dir.path() / "outside" / "passwd", "root:x:0:0:SECRET-ROOT\n");
  fs::create_symlink(dir.path() / "outside" / "passwd", orders / "Passwd.wexl");
  Answer found = call("wexl_discover");
  ASSERT_TRUE(found.ok) << text(found.value);
  const json::Array& collections = at(found.value, "collections").as_array();
  ASSERT_EQ(collections.size(), 1U);
  const json::Array& requests = at(collections[0], "requests").as_array();
  // Only Get.wexl is a request. The FIFO is in neither list, so the link is the single problem.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(text(at(requests[0], "path")), (orders / "Get.wexl").string());
  const json::Array& problems = at(collections[0], "diagnostics").as_array();
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(text(at(problems[0], "code")), "FILE_ERROR");
  EXPECT_EQ(text(at(problems[0], "message")), "Request document is a link to a file outside its collection");
  // The problem names the link inside the collection, not the file it points to.
  EXPECT_EQ(text(at(problems[0], "path")), (orders / "Passwd.wexl").string());
  // Goes through every printed line, events included, as the content must not show up anywhere.
  for (const std::string& line : found.lines) EXPECT_EQ(line.find("SECRET-ROOT"), std::string::npos) << line;
  Answer linked = call("wexl_load", json::Object{{"path", (orders / "Passwd.wexl").string()}});
  EXPECT_FALSE(linked.ok);
  for (const std::string& line : linked.lines) EXPECT_EQ(line.find("SECRET-ROOT"), std::string::npos) << line;
}

// A cloned repository may hold a file of any size and links anywhere: a
// document beyond the file limit is listed as refused without being read,
// and nothing that resolves outside the collection is read, below its top
// level or through a folder link, while links inside still load.
TEST_F(WexlCollectionsE2eTest, HugeFilesAndLinksOutAtAnyDepthAreRefusedUnread) {
  create(base, "Orders");
  const fs::path orders = base / "Orders", outside = dir.path() / "outside";
  write_file(orders / "Get.wexl", "version = \"1.0\"\nname = \"Get\"\n");
  write_file(orders / "Huge.wexl", "");
  // Extending by truncate gives a sparse file of 1073741824 bytes that takes up almost no disk
  // space.
  ASSERT_EQ(::truncate((orders / "Huge.wexl").c_str(), off_t{1} << 30), 0);
  write_file(outside / "Secret.wexl", "version = \"1.0\"\nname = \"Secret\"\ndescription = \"SECRET-TEXT\"\n");
  write_file(outside / "dev.json", R"([{"name":"k","value":"SECRET-TEXT","enabled":true,"isSecret":false}])");
  fs::create_directories(orders / "sub");
  fs::create_symlink(outside / "Secret.wexl", orders / "sub" / "Sub.wexl");
  // A relative link is resolved from the folder it is in, so this one leads to the Get.wexl of the
  // same collection.
  fs::create_symlink("../Get.wexl", orders / "sub" / "Alias.wexl");
  fs::create_directory_symlink(outside, orders / "dirlink");
  fs::create_directories(orders / "environments");
  fs::create_symlink(outside / "dev.json", orders / "environments" / "dev.json");

  // Taken right before the call, so the difference covers discovery alone. Reading Huge.wexl in
  // full would add at least 2^30 bytes and break the limit below.
  const std::uint64_t before = bytes_read_by(session->pid());
  Answer found = call("wexl_discover");
  const std::uint64_t read = bytes_read_by(session->pid()) - before;
  ASSERT_TRUE(found.ok) << text(found.value);
  EXPECT_LT(read, std::uint64_t{1} << 30) << "the 1 GiB document was read";
  const json::Array& collections = at(found.value, "collections").as_array();
  ASSERT_EQ(collections.size(), 1U);
  const json::Array& requests = at(collections[0], "requests").as_array();
  // Links below the top level show up neither here nor among the problems. Alias.wexl can be
  // loaded by its path all the same.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(text(at(requests[0], "path")), (orders / "Get.wexl").string());
  // Joining code, message and path lets one comparison check the content, number and order of the
  // problems.
  std::vector<std::string> problems;
  for (const json::Value& problem : at(collections[0], "diagnostics").as_array()) {
    problems.push_back(text(at(problem, "code")) + ": " + text(at(problem, "message")) + " (" +
                       text(at(problem, "path")) + ")");
  }
  // Shared by discovery and load, which must refuse the file with the same words. The file is 256
  // times the 4 MiB limit.
  const std::string too_large =
      "FILE_ERROR: Unable to access file (larger than 4 MiB, the most a collection reads from one file) (" +
      (orders / "Huge.wexl").string() + ")";
  EXPECT_EQ(problems, (std::vector<std::string>{
                          too_large, "FILE_ERROR: Collection environment is a link to a file outside its collection (" +
                                         (orders / "environments" / "dev.json").string() + ")"}));

  Answer huge = call("wexl_load", json::Object{{"path", (orders / "Huge.wexl").string()}});
  ASSERT_FALSE(huge.ok);
  EXPECT_EQ(text(huge.value), too_large);
  // In the first path the document itself is the link, in the second a folder on the way is. Both
  // are judged by where they end up, and the answer names the path that was asked for.
  for (const fs::path& linked : {orders / "sub" / "Sub.wexl", orders / "dirlink" / "Secret.wexl"}) {
    Answer refused = call("wexl_load", json::Object{{"path", linked.string()}});
    ASSERT_FALSE(refused.ok) << linked;
    EXPECT_EQ(text(refused.value),
              "FILE_ERROR: Request document is a link to a file outside its collection (" + linked.string() + ")");
  }
  // Shows that links as such are allowed: the target lies inside the collection, and the source is
  // the text of Get.wexl.
  Answer alias = call("wexl_load", json::Object{{"path", (orders / "sub" / "Alias.wexl").string()}});
  ASSERT_TRUE(alias.ok) << text(alias.value);
  EXPECT_EQ(text(at(alias.value, "source")), "version = \"1.0\"\nname = \"Get\"\n");
  // Unlike a load, the listing succeeds. The environment keeps its place with no variables and the
  // reason under "unreadable".
  Answer environments = call("wexl_environments", json::Object{{"path", orders.string()}});
  ASSERT_TRUE(environments.ok) << text(environments.value);
  // Listed with why it is not read, never with what the file holds.
  EXPECT_EQ(json::to_json_text(environments.value),
            json::to_json_text(json::Object{
                {"dev", json::Object{{"name", "dev"},
                                     {"variables", json::Array{}},
                                     {"unreadable", "FILE_ERROR: Collection environment is a link to a file outside "
                                                    "its collection (" +
                                                        (orders / "environments" / "dev.json").string() + ")"}}}}));
  for (const Answer* answer : {&found, &environments}) {
    for (const std::string& line : answer->lines) EXPECT_EQ(line.find("SECRET-TEXT"), std::string::npos) << line;
  }
}

TEST_F(WexlCollectionsE2eTest, TheWatcherReportsOnlyWhatMattersToCollections) {
  create(base, "Orders");
  const fs::path orders = base / "Orders";
  // Made before the watcher starts and moved into place later. A rename puts a finished file under
  // its new name in one step, whereas creating and writing a file can raise several events.
  write_file(orders / "stage-one.txt", "x");
  write_file(orders / "stage-two.txt", "x");
  fs::create_directories(orders / "environments");
  // A new process: its watcher starts at the first discovery, after every
  // write above.
  session = start();
  ASSERT_TRUE(call("wexl_discover").ok);

  // None of these three matters to a collection: another extension, the extension in capitals, and
  // a .json outside the environments folder.
  write_file(orders / "notes.txt", "x");
  write_file(orders / "A.WEXL", "x");
  write_file(orders / "data.json", "[]");
  // Each rename below qualifies once (the name it gets); inotify keeps the
  // order of one watcher's events, so an event of the writes above would
  // come before them.
  fs::rename(orders / "stage-one.txt", orders / "x.wexl");
  fs::rename(orders / "stage-two.txt", orders / "environments" / "y.json");
  // Waits for the event of one rename and then, in a second call, for that of the other. An empty
  // result means that no event came.
  std::vector<std::string> lines = session->lines_until(kChanged);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> more = session->lines_until(kChanged);
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(events_in(lines) + events_in(more), 2);
  // As many lines as change events, so nothing else was printed in between.
  EXPECT_EQ(lines.size() + more.size(), 2U);
}

}  // namespace
