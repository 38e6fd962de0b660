/*
 * Pins the JSON form of the wexl protocol types by comparing exact texts. read_outcome reduces a
 * read to "ok" or the reader's message, while round_trip also writes the value back, so one string
 * covers both directions. The writer tests fill structs by hand and compare the whole output. A
 * changed key order, message wording or treatment of null therefore fails here.
 */
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>

#include "corvabel/protocol/wexl.hpp"

namespace {

namespace json = platform::json;
using namespace corvabel::protocol::wexl;

// T appears in no parameter, so callers must name it. The text must be well-formed JSON, because
// the returned message describes a failed read, not a failed parse.
template <class T>
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = json::read<T>(*value);
  return read ? "ok" : read.error().message;
}

TEST(WexlRequests, ReadObjectsAndArraysWithTheReaderTexts) {
  EXPECT_EQ(read_outcome<RenameRequest>(R"({"path":"p","name":"n"})"), "ok");
  // An array is read by position, so it needs no keys; the next case shows that a null may follow
  // the two required elements.
  EXPECT_EQ(read_outcome<RenameRequest>(R"(["p","n"])"), "ok");
  EXPECT_EQ(read_outcome<RenameRequest>(R"(["p","n",null])"), "ok");
  EXPECT_EQ(read_outcome<RenameRequest>(R"({"path":"p"})"), "missing field `name`");
  // A repeated key is an error; neither value wins silently.
  EXPECT_EQ(read_outcome<DeleteRequest>(R"({"path":"p","path":"q"})"), "duplicate field `path`");
  EXPECT_EQ(read_outcome<PathRequest>(R"("p")"), "invalid type: string, expected struct PathRequest");
  // Unknown members are ignored, so a sender may add fields.
  EXPECT_EQ(read_outcome<CreateRequest>(R"({"basePath":"b","name":"n","extra":1})"), "ok");
  // The message gives the length found (1) and the number of elements the struct wants (3).
  EXPECT_EQ(read_outcome<WexlSaveRequest>(R"(["p"])"),
            "invalid length 1, expected struct WexlSaveRequest with 3 elements");
  // One list may mix positional and keyed variables.
  EXPECT_EQ(
      read_outcome<WexlSaveEnvironmentRequest>(
          R"({"path":"p","name":"dev","variables":[["a","b",true,false],{"name":"c","value":"d","enabled":false,"isSecret":true}]})"),
      "ok");
  EXPECT_EQ(read_outcome<WexlEnvironmentRequest>(R"({"path":"p"})"), "missing field `name`");

  // An explicit null reads as an empty optional, not as an error.
  auto value = json::parse(R"({"path":"p","expectedRevision":null})");
  auto request = json::read<DeleteRequest>(*value);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->expected_revision.has_value());
  value = json::parse(R"({"source":"s","path":"x.wexl"})");
  auto parse = json::read<ParseRequest>(*value);
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->path, "x.wexl");
}

TEST(WexlAnswers, WriteTheirKeysInOrder) {
  WexlCollection collection;
  collection.path = "/c";
  WexlDocumentSnapshot snapshot;
  snapshot.document.version = "1.0";
  snapshot.document.name = "r";
  snapshot.path = "/c/r.wexl";
  snapshot.source_directory = "/c";
  snapshot.revision = "abc";
  snapshot.source = "text";
  collection.requests.push_back(snapshot);
  collection.diagnostics.emplace_back("WEXL_SCHEMA", "m");
  collection.environment_names = {"Prod", "dev"};
  // The map key and the name inside the value are separate fields, and both are written.
  collection.environments["dev"] = {"dev", {{"k", "v", true, false}}};
  WexlDiscovery discovery;
  discovery.collections.push_back(collection);
  discovery.legacy_paths.push_back("/old");
  auto text = to_json_text(discovery);
  ASSERT_TRUE(text);
  // The inner document's text comes from its own writer, so this test fixes the keys around it and
  // not the document's format.
  auto document = corvabel::core::wexl::to_json_text(snapshot.document);
  ASSERT_TRUE(document);
  // Empty lists are written as [] and not left out, at the snapshot and discovery levels alike.
  EXPECT_EQ(
      *text,
      R"({"collections":[{"path":"/c","requests":[{"document":)" + *document +
          R"(,"path":"/c/r.wexl","sourceDirectory":"/c","revision":"abc","source":"text","diagnostics":[]}],)"
          R"("diagnostics":[{"code":"WEXL_SCHEMA","message":"m"}],"environmentNames":["Prod","dev"],)"
          R"("environments":{"dev":{"name":"dev","variables":[{"name":"k","value":"v","enabled":true,"isSecret":false}]}}}],)"
          R"("legacyPaths":["/old"],"diagnostics":[]})");
  EXPECT_EQ(*to_json_text(WexlParseResult{}), R"({"document":null,"diagnostics":[]})");
}

}  // namespace

namespace {

// Returns the message of the first step that fails, reading before writing, or else the written
// JSON.
template <class T>
std::string round_trip(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = json::read<T>(*value);
  if (!read) return read.error().message;
  auto written = to_json_text(*read);
  return written ? *written : written.error().message;
}

}  // namespace

TEST(WexlRunRecords, ReadersAndWritersKeepTheirRules) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A null tabId is accepted but a null inputs is refused, although inputs may be left out
  // altogether, as in the first case.
  const std::vector<Case> prepare = {
      {R"({"document":{"version":"1.0","name":"n"},"collectionPath":"/c","tabId":null})", "ok"},
      {R"({"document":{"version":"1.0","name":"n"},"collectionPath":"/c","inputs":null})",
       "invalid type: null, expected a map"},
      {R"({"document":{"version":"1.0","name":"n"}})", "missing field `collectionPath`"},
      {R"({"document":{"version":"1.0","name":"n"},"collectionPath":"/c","inputs":{"a":{"value":{"type":"string","value":"x"}}}})",
       "missing field `secret`"},
  };
  for (const Case& c : prepare) EXPECT_EQ(read_outcome<WexlPrepareRequest>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_outcome<WexlExecuteRequest>(R"({"preparationId":"p","extra":1})"), "missing field `acknowledged`");
  // Text is not converted to a boolean.
  EXPECT_EQ(read_outcome<WexlExecuteRequest>(R"({"preparationId":"p","acknowledged":"yes"})"),
            "invalid type: string, expected a boolean");
  EXPECT_EQ(read_outcome<WexlCancelRequest>(R"(["r"])"), "ok");
  // One element is enough, but three are too many: surplus array elements are refused, unlike
  // surplus object members.
  EXPECT_EQ(read_outcome<WexlCancelRequest>(R"(["r",true,3])"), "invalid length 3, expected fewer elements in array");

  // A duration of 0 is still written, so zero does not count as absent; the missing skipReason
  // gets no key.
  EXPECT_EQ(round_trip<WexlOutcome>(R"({"name":"a","type":"dynamodb.get","status":"success","durationMs":0})"),
            R"({"name":"a","type":"dynamodb.get","status":"success","durationMs":0})");
  // Variant names are case-sensitive.
  EXPECT_EQ(round_trip<WexlOutcome>(R"({"name":"a","type":"t","status":"skipped","skipReason":"Disabled"})"),
            "unknown variant `Disabled`, expected one of `disabled`, `dependency-failed`, `dependency-skipped`, "
            "`stopped`, `guard-failed`");
  // A variant may also arrive as an object with a null body; it is written back as the plain
  // string.
  EXPECT_EQ(round_trip<WexlOutcome>(R"({"name":"a","type":"t","status":{"skipped":null},"skipReason":"stopped"})"),
            R"({"name":"a","type":"t","status":"skipped","skipReason":"stopped"})");
  // Output follows the type's key order, not the input's.
  EXPECT_EQ(round_trip<WexlOperationError>(R"({"details":{"x":1},"code":"C","message":"m"})"),
            R"({"code":"C","message":"m","details":{"x":1}})");
  // A missing error comes back as an explicit null, unlike an outcome's missing skipReason.
  EXPECT_EQ(round_trip<WexlExecutionResult>(
                R"({"version":"1.0","request":"r","status":"partial","startedAt":"s","finishedAt":"f","outcomes":[]})"),
            R"({"version":"1.0","request":"r","status":"partial","startedAt":"s","finishedAt":"f","error":null,"outcomes":[]})");
}

TEST(WexlRunRecords, PreparationWritesNullsAndEveryList) {
  WexlPreparation preparation;
  WexlDsqlTarget target;
  // A target left at its defaults shows how unset fields are written: null for the texts, [] for
  // the list and false for isAdmin.
  preparation.dsql_targets.push_back(target);
  EXPECT_EQ(*to_json_text(preparation),
            R"({"preparationId":null,"diagnostics":[],"tableActions":[],"endpointUses":[],"executionOrder":[],)"
            R"("connectionFields":[],"dsqlTargets":[{"operationNames":[],"profile":null,"clusterArn":null,)"
            R"("region":null,"databaseRole":null,"route":null,"tlsLevel":null,"isAdmin":false}]})");
}
