// The import preflight of corvabel-ipc against moto_server (DynamoDB for the
// destination's keys, S3 for an object source), reached through
// AWS_ENDPOINT_URL: editor JSON, a CSV file and an S3 object, and the
// failures the user reads as the command's error.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/random.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "support/stub_http_server.hpp"
#include "support/ipc_output.hpp"
#include "support/ipc_tool.hpp"
#include "support/moto_home.hpp"
#include "test_dir.hpp"

namespace {
namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

// Returns the text as a JSON string literal, with its quotes and escapes, ready to be put into a
// larger JSON text. Paths and nested JSON go through here so that their own quotes or control
// bytes cannot break the request around them.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Gives each test a home, a store and a new DynamoDB table with a string partition key and a
// number sort key. A test then either plays a list of sources through preflights(), which returns
// once the tool has ended, or opens a session of its own when it must act while a check is
// running.
class TableImportIntegration : public ::testing::Test {
 protected:
  TestDir dir;
  std::string endpoint;
  std::map<std::string, std::string> env;
  // Used by the set-up alone, to drive the asynchronous table creation; the preflights run in the
  // tool's own process.
  platform::async::Runtime runtime{{.worker_threads = 2}};
  corvabel_test::IpcFeed feed{dir.path()};
  std::string table_arn;

  void SetUp() override {
    auto found = corvabel_test::test_server_endpoint("CORVABEL_MOTO_STATE_DIR");
    // Skipping in SetUp also keeps the test body from running, so the tests can rely on the
    // endpoint and the table being there.
    if (!found) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint = *found;
    env = corvabel_test::moto_home(dir.path(), endpoint);
    // The returned connection is a temporary and closes with this statement, leaving a ready store
    // file for the tool to open.
    ASSERT_TRUE(corvabel::local_store::setup_db_at(dir.path() / "data/corvabel.db"));
    // A region of its own: the listing tests count the tables of theirs.
    const auto client = corvabel_test::moto_dynamodb_client(endpoint, "ap-northeast-1");
    // The server is shared between tests, so a random suffix keeps each table name unique.
    const std::string name = "import-" + platform::base::uuid_v4().substr(0, 8);
    ddb::CreateTableRequest create;
    create.table_name = name;
    // The number type of sk decides many results below: what counts as a valid key, and when two
    // keys are equal.
    create.attribute_definitions = {{"pk", "S"}, {"sk", "N"}};
    create.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    create.billing_mode = "PAY_PER_REQUEST";
    auto creating = client.create_table(std::move(create));
    auto created = runtime.block_on(std::move(creating));
    // Two things must hold: that block_on gave a result and that the result itself is a success.
    ASSERT_TRUE(created && *created);
    // Put together by hand, so its region must stay the one given to the client above, or the
    // preflight would look for the table elsewhere.
    table_arn = "arn:aws:dynamodb:ap-northeast-1:123456789012:table/" + name;
  }

  // The source is spliced in as raw JSON and must be a complete object already. The text ends in
  // two closing braces, the request's and then the argument object's; the cancel test relies on
  // that when it adds a member.
  std::string request(const std::string& source) const {
    return R"({"request":{"destination":{"profileName":"static","tableArn":")" + table_arn + R"("},"source":)" +
           source + R"(,"conflictMode":"overwrite"}})";
  }

  // Each source's preflight, in order: the replies by request number.
  corvabel_test::IpcOutput preflights(const std::vector<std::string>& sources) {
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Ids start at 1, so the source at index i is answered under the key i + 1; the tests look
      // replies up that way.
      const int id = static_cast<int>(i) + 1;
      // Sending and waiting are only collected as steps here and played by feed.run() below. With
      // a wait after each send, a preflight is answered before the next one is asked for.
      steps.push_back(feed.send(R"({"cmd":"preflight_table_import","args":)" + request(sources[i]) + R"(,"id":)" +
                                std::to_string(id) + "}"));
      steps.push_back(feed.wait_for_reply(id));
    }
    const corvabel_test::IpcFeedRun run = feed.run(steps, env);
    // A non-fatal check, so that the lines read are still returned and the caller's own messages
    // can show what went wrong.
    EXPECT_EQ(run.status, 0);
    return corvabel_test::IpcOutput::read(run.lines);
  }

  // The editor's content is a string inside the request, not nested JSON, so it is quoted as a
  // whole. That is also what lets a test pass text that is not valid JSON.
  static std::string editor(const std::string& json_text) {
    return R"({"type":"editor","json":)" + quoted(json_text) + "}";
  }
};

TEST_F(TableImportIntegration, EditorJsonAnswersCountsIssuesInOrderAndThePreview) {
  // By index: 0 is valid; 1 has no sort key; 2 is not an object; 3 repeats the key of 0, since 1.0
  // and 1 are the same number; 4 has a string that is no number; 5 and 6 give the number as "2"
  // and as {"N":"3"}, and both are accepted. That makes 3 valid (0, 5, 6) and 4 invalid (1 to 4)
  // of 7.
  const std::string items = R"([{"pk":"a","sk":1,"name":"x"},{"pk":"b"},5,{"pk":"a","sk":1.0},{"pk":"c","sk":"1 kg"},)"
                            R"({"pk":"d","sk":"2"},{"pk":"e","sk":{"N":"3"}}])";
  const auto out = preflights({editor(items)});
  const json::Value& reply = out.replies.at("1");
  ASSERT_EQ(reply["ok"], json::Value(true)) << json::write(reply);
  const std::string pos = R"({"itemIndex":%,"line":null,"row":null})";
  auto at = [&](int index) {
    std::string text = pos;
    // Replaces the first % only, which is enough for a template that holds a single one.
    text.replace(text.find('%'), 1, std::to_string(index));
    return text;
  };
  // The whole reply is compared as text, so the order of its members counts too. Issues follow the
  // items, except that a duplicate is reported at 3 and straight after that at its first
  // occurrence, 0, before the issue at 4. Both carry the later spelling, sk=1.0, while the sample
  // of item 0 keeps sk=1. Item 0 still counts as valid and is previewed, but any import is ruled
  // out.
  EXPECT_EQ(
      json::write(reply["reply"]),
      R"({"canImport":false,"sourceKind":"editor","sourceDescription":"Editor JSON","totalItems":7,)"
      R"("estimatedTotalItems":null,"validItems":3,"invalidItems":4,"duplicateKeyCount":1,"keyMapping":null,)"
      R"("destinationKeys":{"pk":{"name":"pk","kind":"S"},"sk":{"name":"sk","kind":"N"}},)"
      R"("warnings":[{"code":"preview-truncated","message":"Preview shows a bounded sample of valid items.","count":4}],)"
      R"("issues":[)"
      R"({"code":"missing-sort-key","message":"Missing required sort key 'sk'.","sourcePosition":)" +
          at(1) +
          R"(,"itemKey":null},)"
          R"({"code":"item-not-object","message":"Import item must be an object.","sourcePosition":)" +
          at(2) +
          R"(,"itemKey":null},)"
          R"({"code":"duplicate-key","message":"Incoming payload contains a duplicate destination key.",)"
          R"("sourcePosition":)" +
          at(3) +
          R"(,"itemKey":"pk=\"a\"|sk=1.0"},)"
          R"({"code":"duplicate-key","message":"First occurrence of duplicate destination key.",)"
          R"("sourcePosition":)" +
          at(0) +
          R"(,"itemKey":"pk=\"a\"|sk=1.0"},)"
          R"({"code":"invalid-key-type","message":"Sort key 'sk' must be a number.","sourcePosition":)" +
          at(4) +
          R"(,"itemKey":null}],)"
          R"("sampleItems":[)"
          R"({"sourcePosition":)" +
          at(0) +
          R"(,"keySummary":"pk=\"a\"|sk=1","attributes":[{"name":"pk","value":"\"a\"","isKey":true},)"
          R"({"name":"sk","value":"1","isKey":true},{"name":"name","value":"\"x\"","isKey":false}]},)"
          R"({"sourcePosition":)" +
          at(5) +
          R"(,"keySummary":"pk=\"d\"|sk=2","attributes":[{"name":"pk","value":"\"d\"","isKey":true},)"
          R"({"name":"sk","value":"2","isKey":true}]},)"
          R"({"sourcePosition":)" +
          at(6) +
          R"(,"keySummary":"pk=\"e\"|sk=3","attributes":[{"name":"pk","value":"\"e\"","isKey":true},)"
          R"({"name":"sk","value":"3","isKey":true}]}]})");
  // A preflight only checks, so it must not announce an import job.
  EXPECT_TRUE(out.events.empty() || out.payloads("import_job_updated").empty());
}

TEST_F(TableImportIntegration, CsvFileAndS3ObjectSources) {
  const auto csv = dir.path() / "items.csv";
  // The file starts with a UTF-8 byte order mark, which must not become part of the first column's
  // name, or pk would be missing. The first record has an empty name, the second a fourth cell
  // with no header; neither stops the import. Binary mode keeps the CRLF line ends as written.
  std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBFpk,sk,name\r\nk1,1,\r\nk2,2,Ann,extra\r\n";
  const std::string bucket = "import-" + platform::base::uuid_v4().substr(0, 8);
  const std::string script =
      "import boto3,sys\n"
      "s3=boto3.client('s3',endpoint_url=sys.argv[1],region_name='us-east-1',aws_access_key_id='testing',"
      "aws_secret_access_key='testing')\n"
      "s3.create_bucket(Bucket=sys.argv[2])\n"
      "s3.put_object(Bucket=sys.argv[2],Key='in/"
      "items.json',Body=b'[{\"pk\":\"a\",\"sk\":1},{\"pk\":\"b\",\"sk\":2}]')\n";
  const auto script_path = dir.path() / "put_object.py";
  std::ofstream(script_path) << script;
  // The arguments pass through a shell unquoted, so they must hold no spaces. A missing python3 or
  // boto3 shows up here as a non-zero status, not later as a puzzling S3 error.
  ASSERT_EQ(std::system(("python3 " + script_path.string() + " " + endpoint + " " + bucket).c_str()), 0);
  const std::string arn = "arn:aws:s3:::" + bucket + "/in/items.json";

  // The spaces round the S3 region are deliberate: the preflight is expected to succeed with them.
  const auto out = preflights({
      R"({"type":"file","filePath":)" + quoted(csv.string()) + R"(,"format":"csv"})",
      R"({"type":"s3","profileName":"static","objectArn":")" + arn + R"(","region":" us-east-1 ","format":"json"})",
  });
  const json::Value& file = out.replies.at("1")["reply"];
  ASSERT_EQ(out.replies.at("1")["ok"], json::Value(true)) << json::write(out.replies.at("1"));
  EXPECT_EQ(file["canImport"], json::Value(true));
  EXPECT_EQ(file["sourceDescription"].as_string(), "items.csv");
  EXPECT_EQ(
      json::write(file["warnings"]),
      R"([{"code":"csv-values-imported-as-strings","message":"CSV values will be imported as strings.","count":2},)"
      R"({"code":"csv-empty-cells-omitted","message":"Empty CSV cells will be omitted from imported items.",)"
      R"("count":1}])");
  // Rows are counted from 1 with the header as the first, so item 0 is in row 2 and item 1 in row
  // 3.
  EXPECT_EQ(json::write(file["sampleItems"][0]["sourcePosition"]), R"({"itemIndex":0,"line":null,"row":2})");
  EXPECT_EQ(json::write(file["sampleItems"][1]["sourcePosition"]), R"({"itemIndex":1,"line":null,"row":3})");
  EXPECT_EQ(json::write(file["sampleItems"][1]["attributes"][2]), R"({"name":"name","value":"\"Ann\"","isKey":false})");
  // Only pk and sk: the empty name cell is left out, not imported as an empty string, and this is
  // the one cell the second warning counts.
  EXPECT_EQ(file["sampleItems"][0]["attributes"].size(), 2u);

  const json::Value& s3 = out.replies.at("2");
  ASSERT_EQ(s3["ok"], json::Value(true)) << json::write(s3);
  EXPECT_EQ(s3["reply"]["canImport"], json::Value(true));
  EXPECT_EQ(s3["reply"]["sourceKind"].as_string(), "s3");
  // An object is described by its full ARN, whereas a file is described by its name without the
  // directory.
  EXPECT_EQ(s3["reply"]["sourceDescription"].as_string(), arn);
  EXPECT_EQ(s3["reply"]["validItems"], json::Value(2));
}

// A table export holds one item per line, gzip-compressed. A table import
// reads neither form: as a file or as an S3 object, its refusal says what the
// source is and that a request document's import reads it.
TEST_F(TableImportIntegration, ATableExportsFormsAreRefusedForWhatTheyAre) {
  // A bucket name of its own, so that the objects of other tests on the shared server cannot be
  // mistaken for these.
  const std::string bucket = "import-" + platform::base::uuid_v4().substr(0, 8);
  const std::string script =
      "import boto3,gzip,sys\n"
      "lines=b'{\"pk\":\"a\",\"sk\":1}\\n{\"pk\":\"b\",\"sk\":2}\\n'\n"
      "open(sys.argv[3]+'/items.jsonl','wb').write(lines)\n"
      "open(sys.argv[3]+'/items.jsonl.gz','wb').write(gzip.compress(lines))\n"
      "s3=boto3.client('s3',endpoint_url=sys.argv[1],region_name='us-east-1',aws_access_key_id='testing',"
      "aws_secret_access_key='testing')\n"
      "s3.create_bucket(Bucket=sys.argv[2])\n"
      "s3.put_object(Bucket=sys.argv[2],Key='items.jsonl',Body=lines)\n"
      "s3.put_object(Bucket=sys.argv[2],Key='items.jsonl.gz',Body=gzip.compress(lines))\n";
  const auto script_path = dir.path() / "put_export.py";
  std::ofstream(script_path) << script;
  // The script gets the test directory as its third argument and writes both forms there as well,
  // so the file cases and the object cases read the same bytes.
  ASSERT_EQ(
      std::system(
          ("python3 " + script_path.string() + " " + endpoint + " " + bucket + " " + dir.path().string()).c_str()),
      0);
  // The path is quoted as JSON, while the format is put in as it stands and must therefore be
  // plain text.
  const auto file = [&](const std::string& name, const std::string& format) {
    return R"({"type":"file","filePath":)" + quoted((dir.path() / name).string()) + R"(,"format":")" + format + R"("})";
  };
  const auto object = [&](const std::string& key) {
    return R"({"type":"s3","profileName":"static","objectArn":"arn:aws:s3:::)" + bucket + "/" + key +
           R"(","region":"us-east-1","format":"json"})";
  };
  // Each pair is a source and its full error text. The compressed file is tried as JSON and as CSV
  // and gets the same answer, so compression is noticed whatever format was asked for. The texts
  // for a file and for an object differ in more than the first word, so each is spelled out.
  const std::pair<std::string, std::string> cases[] = {
      {file("items.jsonl", "json"),
       "Import file holds one JSON value per line (JSON Lines, as a table export does "
       "once uncompressed); a table import reads a JSON array of items or a CSV file. "
       "Import it with a request document, whose import reads JSON Lines files (format "
       "\"jsonl\")."},
      {file("items.jsonl.gz", "json"),
       "Import file is gzip-compressed (as a table export's .jsonl.gz is); a table "
       "import reads uncompressed JSON and CSV files. Import it with a request "
       "document, whose import reads gzip files."},
      {file("items.jsonl.gz", "csv"),
       "Import file is gzip-compressed (as a table export's .jsonl.gz is); a table "
       "import reads uncompressed JSON and CSV files. Import it with a request "
       "document, whose import reads gzip files."},
      {object("items.jsonl"),
       "S3 object holds one JSON value per line (JSON Lines, as a table export does once "
       "uncompressed); a table import reads a JSON array of items or a CSV object. Import it "
       "with a request document, whose import reads JSON Lines objects (format \"jsonl\")."},
      {object("items.jsonl.gz"),
       "S3 object is gzip-compressed (as a table export's .jsonl.gz is); a table import "
       "reads uncompressed JSON and CSV objects. Import it with a request document, whose "
       "import reads gzip objects."},
  };
  std::vector<std::string> sources;
  // Keeps the order of the cases, as a reply is matched to its case by position alone.
  for (const auto& c : cases) sources.push_back(c.first);
  const auto out = preflights(sources);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::Value& reply = out.replies.at(std::to_string(i + 1));
    // Stops at the first source that is not refused, because such a reply has no error text to
    // compare.
    ASSERT_EQ(reply["ok"], json::Value(false)) << json::write(reply);
    // Compared in full, so a change of wording in the tool has to be made here too.
    EXPECT_EQ(reply["error"], json::Value(cases[i].second)) << json::write(reply);
  }
}

TEST_F(TableImportIntegration, FailuresAnswerAsTheCommandsError) {
  // A fixed name, since the expected error spells it out; the script below repeats it and must
  // change with it.
  const std::string bucket = "import-bucket";
  ASSERT_EQ(std::system(("python3 -c \"import boto3,sys; boto3.client('s3',endpoint_url=sys.argv[1],"
                         "region_name='us-east-1',aws_access_key_id='t',aws_secret_access_key='t')"
                         ".create_bucket(Bucket='import-bucket')\" " +
                         endpoint + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // Only regular files are read: a FIFO without a writer and a device are
  // refused at once, and a path holding NUL is not cut to the file before it.
  std::ofstream(dir.path() / "ok.json") << R"([{"pk":"a","sk":1}])";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // quoted() is what carries the NUL byte of one case below through the JSON text, so that it
  // reaches the tool as part of the path.
  const auto file = [](const std::string& path) {
    return R"({"type":"file","filePath":)" + quoted(path) + R"(,"format":"json"})";
  };
  // A source that must be refused, as raw JSON, with the text its error has to begin with.
  struct Case {
    std::string source;
    std::string error;  // the start of the command's error text
  };
  const auto s3 = [](const std::string& arn, const std::string& region) {
    return R"({"type":"s3","profileName":"static","objectArn":")" + arn + R"(","region":")" + region +
           R"(","format":"json"})";
  };
  // A region of blanks counts as no region, and a source of blanks as empty. The NUL is added as a
  // string of length 1, because appending the literal "\0" would add nothing. Ten thousand opening
  // brackets must end in the parser's depth limit, not in an exhausted stack. The last case fails
  // while the arguments are decoded, before any source is looked at: the accepted spelling is
  // dynamoTable.
  const Case cases[] = {
      {s3("arn:aws:s3:::" + bucket + "/missing.json", "us-east-1"),
       "S3 object not found: s3://import-bucket/missing.json. Check the object key."},
      {s3("arn:aws:s3:::" + bucket + "/missing.json", "  "), "S3 source region is required."},
      {s3("s3://import-bucket/x.json", "us-east-1"),
       "S3 source must be an object ARN such as arn:aws:s3:::bucket/key."},
      {R"({"type":"file","filePath":)" + quoted((dir.path() / "none.json").string()) + R"(,"format":"json"})",
       "Import file could not be read: No such file or directory"},
      {file((dir.path() / "fifo.json").string()), "Import path must identify a regular file."},
      {file("/dev/zero"), "Import path must identify a regular file."},
      {file((dir.path() / "ok.json").string() + std::string(1, '\0') + ".x"),
       "Import file could not be read: file name contained an unexpected NUL byte"},
      {editor(R"({"pk":"a"})"), "JSON import input must be an array of objects."},
      {editor("  "), "Import source is empty."},
      {editor(std::string(10000, '[')), "JSON could not be parsed: recursion limit exceeded"},
      {R"({"type":"dynamo-table","profileName":"static","tableArn":"arn"})",
       "invalid args `request` for command `preflight_table_import`: unknown variant `dynamo-table`, expected one of "
       "`editor`, `file`, `s3`, `dynamoTable`"},
  };
  std::vector<std::string> sources;
  for (const Case& c : cases) sources.push_back(c.source);
  const auto out = preflights(sources);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::Value& reply = out.replies.at(std::to_string(i + 1));
    ASSERT_EQ(reply["ok"], json::Value(false)) << json::write(reply);
    // An error that is not a plain string is turned into JSON text, so that it can still be
    // compared and shown.
    const std::string text = reply["error"].is_string() ? reply["error"].as_string() : json::write(reply["error"]);
    EXPECT_TRUE(text.starts_with(cases[i].error)) << text;
  }
}

// The S3 object of a table import comes from a stub that never ends its
// body, or never answers: the first is refused once the source limit has
// come, the second stops when the front end cancels the check.
TEST_F(TableImportIntegration, AnEndlessS3BodyIsRefusedAndACancelledCheckStops) {
  platform::aws::testing::StubHttpServer stub;
  // The stub answers in the order of this queue: the first check gets the body without an end, the
  // second the delayed answer.
  stub.enqueue({.endless = true});
  // Held back for a minute, so the second check is still waiting when the cancel arrives and
  // cannot have ended by itself.
  stub.enqueue({.delay = std::chrono::milliseconds(60000)});
  // The variable for S3 alone takes precedence over AWS_ENDPOINT_URL, so object reads go to the
  // stub while the table's keys still come from moto. It has to be set before the session starts,
  // as the tool is given its environment then.
  env["AWS_ENDPOINT_URL_S3"] = stub.url();
  const std::string source =
      R"({"type":"s3","profileName":"static","objectArn":"arn:aws:s3:::bucket/endless.json","region":"us-east-1",)"
      R"("format":"json"})";
  const std::string args = request(source);
  corvabel_test::IpcSession session(env);
  // Returns once request 1 is answered. With a body that never ends, an answer at all shows that
  // reading stopped at the limit.
  const auto endless = session.call(1, "preflight_table_import", args);
  ASSERT_FALSE(endless.empty());
  auto answer = json::parse(endless.back());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], json::Value("S3 object s3://bucket/endless.json is larger than 64 MiB, the most a "
                                            "table import reads. Import it with a request document, which reads a "
                                            "source of any size as a stream."));

  // Drops the last closing brace, which belongs to the argument object, and adds preflightId
  // beside request before closing it again: {"request":{...}} becomes
  // {"request":{...},"preflightId":"check-2"}.
  const std::string with_id = args.substr(0, args.size() - 1) + R"(,"preflightId":"check-2"})";
  // Sent without waiting for its reply, unlike call(), because the cancel has to go out while this
  // check is still running.
  ASSERT_TRUE(session.send(2, "preflight_table_import", with_id));
  // The cancel goes once the object's request is at the stub (after moto's DescribeTable).
  for (int i = 0; i < 10 && stub.requests().size() < 2; ++i) stub.wait_for_requests(2);
  // The count covers the whole test: one request from the endless check and one from this one.
  ASSERT_EQ(stub.requests().size(), 2U);
  // The check is named by its preflightId, not by the request number 2. The reply true says that a
  // running check was found.
  const auto cancelled = session.call(3, "cancel_table_import_preflight", R"({"preflightId":"check-2"})");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back(), R"({"id":3,"cmd":"cancel_table_import_preflight","ok":true,"reply":true})");
  // The stopped check may answer before the cancel does: its line is then
  // among those read up to the cancel's answer.
  const auto answered_2 = [](const std::string& line) { return line.find(R"("id":2,)") != std::string::npos; };
  std::vector<std::string> stopped;
  // The comma in the pattern is needed: without it, a longer number starting with 2 would match as
  // well. If the line has already been read with the cancel's answer, waiting for it again would
  // find nothing.
  if (const auto early = std::ranges::find_if(cancelled, answered_2); early != cancelled.end()) {
    stopped.push_back(*early);
  } else {
    stopped = session.lines_until(R"("id":2,)", 5000);
  }
  ASSERT_FALSE(stopped.empty());
  // In both branches the last line kept is the one for request 2. A cancelled check still gets its
  // own reply, as a failure, so the front end is not left waiting.
  EXPECT_EQ(stopped.back(), R"({"id":2,"cmd":"preflight_table_import","ok":false,"error":"Import preflight was cancelled."})");
  // A cancel once the check has ended finds nothing to stop.
  const auto late = session.call(4, "cancel_table_import_preflight", R"({"preflightId":"check-2"})");
  // Cancelling too late is no error: the command succeeds and answers false, so a front end may
  // send it without knowing whether the check has just ended.
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back(), R"({"id":4,"cmd":"cancel_table_import_preflight","ok":true,"reply":false})");
}

}  // namespace
