// corvabel-ipc run as a user would: its own data directory, home and AWS
// files, its answers read from standard output.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/stub_http_server.hpp"
#include "test_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = platform::json;

// status stays -1 when the tool could not be started or did not exit by itself, which no real exit
// code equals.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps text for the shell. Inside single quotes only the quote itself is special, so it is
// closed, escaped and opened again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every run is a new process, but runs within one test share the directories, so what the first
// one stores is there for the next. Changes to env apply from the next run on.
class CorvabelIpcE2eTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::map<std::string, std::string> env;

  void SetUp() override {
    fs::create_directories(dir.path() / "home/.aws");
    std::ofstream(dir.path() / "home/.aws/config") << "[default]\nregion = eu-west-1\n";
    // A key id without a secret is enough here: the default profile has to be listed, not used for
    // a call.
    std::ofstream(dir.path() / "home/.aws/credentials") << "[default]\naws_access_key_id = AKIDEXAMPLE\n";
    env = {{"HOME", (dir.path() / "home").string()},
           {"QOVA_APP_DATA_DIR", (dir.path() / "data").string()},
           {"PATH", "/usr/bin:/bin"}};
  }

  // Runs the tool with only `env` set, `input` on standard input.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
    // Standard input goes through a file, as popen gives only one direction. The temporary stream
    // is closed by the end of the line, before the shell opens the file.
    std::ofstream(dir.path() / "stdin") << input;
    // env -i clears the inherited environment, so AWS variables set on the developer's machine
    // cannot change the results.
    std::string command = "env -i";
    for (const auto& [key, value] : env) command += " " + key + "=" + quoted(value);
    command += " " + quoted(CORVABEL_IPC_PATH);
    for (const auto& arg : args) command += " " + quoted(arg);
    // Standard error gets a file of its own, so that tests can check that standard output carries
    // JSON alone.
    command += " <" + quoted((dir.path() / "stdin").string()) + " 2>" + quoted((dir.path() / "stderr").string());
    ToolRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    // pclose waits for the process and returns a wait status, which the next line has to unpack:
    // exit code 1 is not the value 1 here.
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Read only after the process has ended, when the file is complete.
    result.err = read_file(dir.path() / "stderr");
    return result;
  }
};

TEST_F(CorvabelIpcE2eTest, InvokeAnswersOneJsonLine) {
  // An empty out stands for the same output as the first case, which is why the order of the cases
  // matters.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The revision 4294967296 is one more than 32 bits can hold, so it also shows that the number is
  // kept at full width both ways. Sending it back leaves out the four Athena maps, while 7 or no
  // revision at all brings them. As a string it is refused and not converted.
  const std::vector<Case> cases = {
      {{"invoke", "get_app_state"},
       0,
       R"({"profiles":[{"name":"default","endpointUrl":null,"profileType":"standard"}],"databases":{},)"
       R"("athenaCatalogs":{},"athenaDatabases":{},"athenaTables":{},)"
       R"("athenaWorkgroups":{},"dsqlClusters":[],"dsqlConnections":[],"requestCollections":[],"environments":{},)"
       R"("tableExports":[],"athenaRevision":4294967296})"
       "\n"},
      {{"invoke", "get_app_state", "{}"}, 0, ""},  // same as above, checked below
      {{"invoke", "get_app_state", R"({"athenaRevision":7})"}, 0, ""},  // another revision: the maps come
      // The reader holds the store's revision (the first connection's): the maps stay out.
      {{"invoke", "get_app_state", R"({"athenaRevision":4294967296})"},
       0,
       R"({"profiles":[{"name":"default","endpointUrl":null,"profileType":"standard"}],"databases":{},)"
       R"("dsqlClusters":[],"dsqlConnections":[],"requestCollections":[],"environments":{},)"
       R"("tableExports":[],"athenaRevision":4294967296})"
       "\n"},
      {{"invoke", "get_app_state", R"({"athenaRevision":"7"})"},
       1,
       "\"invalid args `athenaRevision` for command `get_app_state`: invalid type: string, expected u64\"\n"},
      {{"invoke", "Get_App_State"}, 1, "\"Command Get_App_State not found\"\n"},
      {{"invoke", "cancel_aws_login", "{}"},
       1,
       "\"invalid args `flowId` for command `cancel_aws_login`: command cancel_aws_login missing required key "
       "flowId\"\n"},
      {{"invoke", "get_aws_config_path"}, 0, json::to_json_text((dir.path() / "home/.aws/config").string()) + "\n"},
  };
  std::string first_state;
  for (const Case& c : cases) {
    // Each case starts the tool again on the same data directory, and the revision is expected to
    // be the same every time.
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, first_state);
    } else {
      EXPECT_EQ(r.out, c.out) << c.args[1];
    }
    // Set by the first case and then left alone, as its output is not empty.
    if (first_state.empty()) first_state = r.out;
  }
  // Answering the commands has created the store in the directory named by the environment.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data/corvabel.db"));
}

TEST_F(CorvabelIpcE2eTest, ConfigFileVariableNamesTheFile) {
  // The file is never created: the command reports the path without needing it to exist.
  env["AWS_CONFIG_FILE"] = (dir.path() / "elsewhere.ini").string();
  ToolRun r = run({"invoke", "get_aws_config_path"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, json::to_json_text((dir.path() / "elsewhere.ini").string()) + "\n");
}

TEST_F(CorvabelIpcE2eTest, SetupFailureEndsStartUp) {
  // A plain file where the data directory should be makes set-up fail whatever rights the test
  // runs with.
  std::ofstream(dir.path() / "data-file") << "x";
  env["QOVA_APP_DATA_DIR"] = (dir.path() / "data-file").string();
  const ToolRun r = run({"invoke", "get_app_state"});
  EXPECT_EQ(r.status, 101);
  // A failed start must not leave a partial answer for a caller that reads standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << r.err;
}

TEST_F(CorvabelIpcE2eTest, LinesModeAnswersEveryRequestByIdAndKeepsStdoutJson) {
  // Six lines with text and a blank one. The blank line gets no reply, and the line that is not
  // JSON still gets one, under a null id.
  const std::string input = R"({"cmd":"get_app_state","id":1})"
                            "\n"
                            R"({"cmd":"start_full_table_export","args":{"tableArn":"x"},"id":"two"})"
                            "\n"
                            "\n"
                            "not json\n"
                            R"({"cmd":"no_such_command","id":3})"
                            "\n"
                            R"({"cmd":"get_aws_login_status","args":{"flowId":null},"id":4})"
                            "\n";
  const ToolRun r = run({}, input);
  EXPECT_EQ(r.status, 0) << r.err;

  std::map<std::string, json::Value> by_id;
  std::istringstream lines(r.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed.has_value()) << "not a JSON line: " << line;
    ++count;
    // The start-up refresh's state event comes before any reply.
    if ((*parsed)["event"] == json::Value("app_state_updated")) {
      // The event has to be the very first line, so it can appear only once.
      EXPECT_EQ(count, 1);
      continue;
    }
    // The key is the id written as JSON, so a number is found under 1 and a string under "two"
    // with its quotes. The order of the replies does not matter.
    by_id[json::write((*parsed)["id"])] = *parsed;
  }
  // One start-up event and five replies: ids 1, "two", 3 and 4, and the null one.
  EXPECT_EQ(count, 6);
  EXPECT_EQ((by_id["1"]["ok"]), json::Value(true));
  EXPECT_EQ(by_id["1"]["reply"]["profiles"].size(), 1U);
  EXPECT_EQ(by_id["\"two\""]["error"].as_string(),
            "invalid args `profileName` for command `start_full_table_export`: command start_full_table_export missing "
            "required key profileName");
  EXPECT_EQ(by_id["3"]["error"].as_string(), "Command no_such_command not found");
  EXPECT_EQ(by_id["4"]["error"].as_string(),
            "invalid args `flowId` for command `get_aws_login_status`: invalid type: null, expected a string");
  EXPECT_TRUE(by_id["null"]["error"].as_string().starts_with("invalid request line: "));
  // Start-up lines go to standard error, never among the JSON lines.
  EXPECT_NE(r.err.find("Initializing profiles in background"), std::string::npos);
}

TEST_F(CorvabelIpcE2eTest, LongNamesAreEchoedCut) {
  // The three bytes are the UTF-8 form of the ellipsis character, which marks where a name was cut
  // after 200 characters.
  const std::string cut = std::string(200, 'p') + "\xe2\x80\xa6";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The limit is tested on both sides: 201 characters are cut, 200 come back whole. The
  // 5000-character profile name shows that names inside arguments are cut too, not just the
  // command.
  const std::vector<Case> cases = {
      {{"invoke", "get_sso_config", R"({"profileName":")" + std::string(5000, 'p') + "\"}"},
       json::to_json_text("Configuration error: Profile " + cut + " not found")},
      {{"invoke", std::string(201, 'p')}, json::to_json_text("Command " + cut + " not found")},
      // Ordinary names come back whole.
      {{"invoke", std::string(200, 'p')}, json::to_json_text("Command " + std::string(200, 'p') + " not found")},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // In invoke mode an error is one JSON string followed by a line end.
    EXPECT_EQ(r.out, c.out + "\n");
  }
}

// Each JSON line of a lines-mode run, keyed by its "id" written as JSON;
// `nulls` gets the lines whose id is null.
std::map<std::string, json::Value> lines_by_id(const std::string& out, std::vector<json::Value>& nulls) {
  std::map<std::string, json::Value> by_id;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << "not a JSON line: " << line;
    // A line that fails to parse is reported and skipped; a fatal assertion cannot be used in a
    // function that returns a value.
    if (!parsed) continue;
    if ((*parsed)["event"] == json::Value("app_state_updated")) continue;  // the start-up refresh
    const std::string id = json::write((*parsed)["id"]);
    if (id == "null") {
      nulls.push_back(*parsed);
    } else {
      // Two answers to one request would otherwise overwrite each other in the map without notice.
      EXPECT_EQ(by_id.count(id), 0U) << id;
      by_id[id] = *parsed;
    }
  }
  return by_id;
}

TEST_F(CorvabelIpcE2eTest, LinesModeRefusesBadLinesUnderTheirIdWhenItCanBeRead) {
  const std::string long_name(100'000, 'n');  // longer than a read block
  // The first four lines are broken in different ways, yet their id can be read: a number with a
  // leading zero, a misspelt true, and keys given twice. The object id has a brace inside a
  // string, so counting braces alone would find the wrong end. Next come an id given twice and a
  // line that ends right after 12, where more digits could have followed. The last two are valid:
  // one is very long, the other has no line end.
  const std::string input = R"({"cmd":"get_app_state","id":7,"args":{"x":01}})"
                            "\n"
                            R"({"id":{"k":[1,"}"]},"cmd":"get_app_state","args":{"x":tru}})"
                            "\n"
                            R"({"id":"dup","cmd":"get_app_state","cmd":"get_aws_config_path"})"
                            "\n"
                            R"({"id":9,"cmd":"get_aws_login_status","args":{"flowId":"a","flowId":"b"}})"
                            "\n"
                            R"({"id":10,"id":11,"cmd":)"
                            "\n"
                            R"({"cmd":"get_app_state","id":12)"
                            "\n"
                            "{\"cmd\":\"" +
                            long_name +
                            "\",\"id\":\"long\"}\n"
                            R"({"cmd":"get_app_state","id":"last"})";  // no line end
  const ToolRun r = run({}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json::Value> nulls;
  auto by_id = lines_by_id(r.out, nulls);

  // The ids must come back exactly as they were sent, the object one included.
  for (const std::string id : {"7", R"({"k":[1,"}"]})", "\"dup\"", "9"}) {
    ASSERT_EQ(by_id.count(id), 1U) << id << "\n" << r.out.substr(0, 2000);
    EXPECT_EQ(by_id[id]["ok"], json::Value(false)) << id;
    // The command is given as null even where it was readable, since the line as a whole was
    // refused.
    EXPECT_EQ(by_id[id]["cmd"], json::Value()) << id;
    EXPECT_TRUE(by_id[id]["error"].as_string().starts_with("invalid request line: ")) << id;
  }
  EXPECT_NE(by_id["\"dup\""]["error"].as_string().find("duplicate key"), std::string::npos);
  EXPECT_NE(by_id["9"]["error"].as_string().find("duplicate key"), std::string::npos);
  // A repeated id, or one cut off by the line's end, cannot be trusted.
  ASSERT_EQ(nulls.size(), 2U);
  for (const auto& line : nulls) EXPECT_TRUE(line["error"].as_string().starts_with("invalid request line: "));

  const std::string cut = std::string(200, 'n') + "\xe2\x80\xa6";
  // The cut applies to the echoed command as well as to the error text, so a name of 100,000
  // characters is not sent back in full.
  EXPECT_EQ(by_id["\"long\""]["cmd"].as_string(), cut);
  EXPECT_EQ(by_id["\"long\""]["error"].as_string(), "Command " + cut + " not found");
  // The end of input closes the last request just as a line end would.
  EXPECT_EQ(by_id["\"last\""]["ok"], json::Value(true));
}

// An endpoint that echoes the request in its error reply (a misbehaving
// proxy or emulator): no credential the call used may come back out, not in
// the replies and events, nor in the log or the store.
TEST_F(CorvabelIpcE2eTest, EchoingEndpointLeaksNoCredentialOfTheCall) {
  const std::string key_id = "ASIAECHOE2EKEYID0001";
  const std::string secret_key = "e2eSecretKey/EchoTest+wJalrXUtnFEMIK7MDENG";
  // The token contains / + and =, which change when it is percent-encoded, so a search for the
  // plain text alone could miss a copy.
  const std::string session_token = "IQoJb3JpZ2luX2VjE2e2//////////EaCXVzLWVhc3QtMSJH+echo/e2e/token==";
  platform::aws::testing::StubHttpServer endpoint;
  // Every call gets a 403 whose reply repeats the request, headers included, so the credentials
  // come back inside an error message.
  endpoint.set_default({.status = 403, .echo = true});
  // Opening the files again empties them, so the default profile from SetUp is gone and static is
  // the only one.
  std::ofstream(dir.path() / "home/.aws/config") << "[profile static]\nregion = us-west-2\n";
  std::ofstream(dir.path() / "home/.aws/credentials")
      << "[static]\naws_access_key_id = " << key_id << "\naws_secret_access_key = " << secret_key
      << "\naws_session_token = " << session_token << "\n";
  // Set before the run, as env is read when the command line is built.
  env["AWS_ENDPOINT_URL"] = endpoint.url();
  const ToolRun r =
      run({}, R"({"cmd":"get_identity_for_profile","args":{"profileName":"static","flowId":"f1","tabId":"t1"},"id":1})"
              "\n"
              R"({"cmd":"check_profile_credentials","args":{"profileName":"static"},"id":2})"
              "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The secrets did reach the endpoint, and its answer came back as a failure.
  const auto requests = endpoint.requests();
  // Without this the search for leaks could pass simply because no call was made.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("X-Amz-Security-Token"), session_token);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aws-call-failed"), std::string::npos) << r.out;
  // The header's name is kept and only its value replaced. This also proves that the echoed text
  // reached the output and was not merely dropped.
  EXPECT_NE(r.out.find("X-Amz-Security-Token: [REDACTED]"), std::string::npos) << r.out;

  // Both streams are searched, then each file the run left behind. Names go along with the texts
  // so that a failure tells where the value was found.
  std::vector<std::pair<std::string, std::string>> texts = {{"stdout", r.out}, {"stderr", r.err}};
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const fs::path relative = fs::relative(entry.path(), dir.path());
    // The credentials file holds them by right; standard input names none.
    if (!entry.is_regular_file() || relative.string().starts_with("home/.aws") || relative == "stdin") continue;
    // Binary mode and a plain byte copy, since the store is not a text file.
    std::ifstream in(entry.path(), std::ios::binary);
    texts.emplace_back(relative.string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Makes sure the walk came across the store; if the file were moved or renamed, the search would
  // otherwise pass without looking at it.
  bool store_seen = false;
  for (const auto& [name, text] : texts) {
    store_seen = store_seen || name.ends_with("corvabel.db");
    // The last entry is the start of the session token with its slashes percent-encoded as %2F,
    // the form it takes in a URL or form body.
    for (const std::string& secret : {key_id, secret_key, session_token, std::string("IQoJb3JpZ2luX2VjE2e2%2F%2F")})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
  }
  EXPECT_TRUE(store_seen);
}

}  // namespace
