// The checks of a request document before its run (validate_static) and of
// each operation once resolved (validate_resolved), as tables of documents
// and the exact diagnostics they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvabel/core/wexl/document/reader.hpp"
#include "corvabel/core/wexl/document/rules.hpp"
#include "corvabel/core/wexl/resolved/resolve_operation.hpp"
#include "corvabel/core/wexl/resolved/validate_resolved.hpp"
#include "corvabel/core/wexl/resolved/validate_static.hpp"
#include "test_operations.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::resolved;
using namespace corvabel::core::wexl::value::test;
using corvabel::core::wexl::test::op;
using value::Value;
using Lines = std::vector<std::string>;

namespace {

// "operation|CODE field: message [unknown keys]" of each diagnostic
// (operation and field "-" when unset).
Lines lines(const std::vector<Diagnostic>& diagnostics) {
  Lines out;
  for (const Diagnostic& d : diagnostics) {
    // An unset operation or field prints as "-", but one that is set to empty text prints as
    // nothing. That is why the nameless scan further down expects lines that begin with "|", while
    // a diagnostic without an operation begins with "-|".
    std::string line = d.operation.value_or("-") + "|" + d.code + " " + d.field.value_or("-") + ": " + d.message;
    if (d.unknown_keys) {
      line += " [";
      for (std::size_t i = 0; i < d.unknown_keys->size(); ++i) line += (i == 0 ? "" : " ") + (*d.unknown_keys)[i];
      line += "]";
    }
    out.push_back(std::move(line));
  }
  return out;
}

Document read(const std::string& text) {
  auto parsed = document::parse_for_editing(text, std::nullopt);
  if (!parsed) {
    // ADD_FAILURE records the failure without leaving the calling test, so an empty document goes
    // back and callers that index its operations check the count first. Taking element 0 presumes
    // that a failed parse carries at least one diagnostic.
    ADD_FAILURE() << "unreadable document: " << lines(parsed.error())[0] << "\n" << text;
    return {};
  }
  return std::move(parsed->document);
}

Lines check_static(const std::string& text, const expression::Roots& roots = {}) {
  return lines(validate_static(read(text), roots));
}

// The regions inside these two ARNs matter: tests pair the table with us-east-1 to pass and with
// eu-west-1 to provoke a mismatch, and the cluster goes with eu-west-1.
constexpr const char* east_table = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
constexpr const char* cluster = "arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz";

// The two header keys stand before the body because a table opened in it, such as [variables],
// would otherwise take them as its own keys.
std::string doc(const std::string& body) { return "version = \"1.1\"\nname = \"Checks\"\n" + body; }

// An operation named "prev" whose result other operations use.
const std::string prev = std::string("[[dynamodb.get]]\nname = \"prev\"\ntableArn = \"") + east_table +
                         "\"\nregion = \"us-east-1\"\nkeyValues = { id = \"1\" }\n";

}  // namespace

// Expected lists are compared in order, and several show two layers: a line with a bare field name
// from the check of that field, then a line with a slash path from the schema. In the
// set-parameter cases the schema line is absent because the operation also reads ${prev...}, whose
// value does not exist before the run; the resolved test further down gets a /parameters line for
// the same mistake.
TEST(ValidateStatic, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    expression::Roots roots;
    Lines expected;
  };
  // Region is left for each case to append, which works because the text ends inside the scan's
  // own table.
  const std::string scan = std::string("[[dynamodb.scan]]\nname = \"Scan\"\ntableArn = \"") + east_table + "\"\n";
  const std::string dsql_defaults =
      std::string("[defaults]\nclusterArn = \"") + cluster + "\"\ndatabaseRole = \"admin\"\nregion = \"eu-west-1\"\n";
  // The two cases with r show precedence: with "us-east-1" as a variable and "eu-west-1" as a
  // root, the region resolves to us-east-1 and matches the table; without the variable the root's
  // eu-west-1 is used and mismatches. A limit of 25.0 counts as 25, while 25.5 has no exact
  // integer. In the colliding-keys case, ${prev.k} stays as written because it is deferred, and
  // $${prev.k} is the escaped form of that same text, so both keys look equal before the run
  // although the real key may differ.
  const Case cases[] = {
      {"empty profile from a caller root; the operation stage is skipped",
       doc(scan + "region = \"eu-west-1\"\nprofileName = \"${who}\"\n"),
       {{"who", S("")}},
       {"Scan|WEXL_UNRESOLVED_TEMPLATE profileName: The selected profile name is empty",
        "Scan|WEXL_SCHEMA /profileName: violates schema constraint /$ref/properties/profileName/minLength"}},
      {"region against the table ARN, all fields static",
       doc(scan + "region = \"eu-west-1\"\n"),
       {},
       {"Scan|WEXL_REGION_MISMATCH region: The selected region does not match the table ARN"}},
      {"a variable wins over the caller root of the same name",
       doc("[variables]\nr = \"us-east-1\"\n" + scan + "region = \"${r}\"\n"),
       {{"r", S("eu-west-1")}},
       {}},
      {"the caller root is used when no variable has its name",
       doc(scan + "region = \"${r}\"\n"),
       {{"r", S("eu-west-1")}},
       {"Scan|WEXL_REGION_MISMATCH region: The selected region does not match the table ARN"}},
      {"a table ARN from another operation is not compared statically; no region is required",
       doc(prev + "[[dynamodb.query]]\nname = \"Q\"\ndependsOn = \"prev\"\ntableArn = "
                  "\"${prev.arn}\"\nkeyConditionExpression = \"id = :i\"\n"
                  "expressionAttributeValues = { \":i\" = \"1\" }\nregion = \"eu-west-1\"\n"),
       {},
       {}},
      {"a DSQL set parameter beside a deferred one",
       doc(prev + dsql_defaults +
           "[[dsql.query]]\nname = \"D\"\ndependsOn = \"prev\"\nsql = \"SELECT $1, $2\"\nparameters = "
           "[\"${prev.item.id}\", { SS = [\"a\"] "
           "}]\n"),
       {},
       {"D|WEXL_TYPE_MISMATCH parameters[1]: A DSQL parameter cannot be a set; use a list for a jsonb array"}},
      {"a DSQL set parameter inside statements",
       doc(prev + dsql_defaults +
           "[[dsql.transaction]]\nname = \"T\"\ndependsOn = \"prev\"\nstatements = [{ sql = \"SELECT $1, $2, $3\", "
           "parameters = [\"${prev.item.id}\", 1, { SS = [\"a\"] }] }]\n"),
       {},
       {"T|WEXL_TYPE_MISMATCH statements[0].parameters[2]: A DSQL parameter cannot be a set; use a list for a jsonb "
        "array"}},
      {"a whole float from a root is an integer",
       doc(scan + "region = \"us-east-1\"\nlimit = \"${lim}\"\n"),
       {{"lim", F(25.0)}},
       {}},
      {"a fractional float from a root is refused",
       doc(scan + "region = \"us-east-1\"\nlimit = \"${lim}\"\n"),
       {{"lim", F(25.5)}},
       {"Scan|WEXL_TYPE_MISMATCH limit: Expected an exact integer within the signed 64-bit range",
        "Scan|WEXL_TYPE_MISMATCH /limit: resolved value does not have an allowed field type or value"}},
      {"an empty database role from a root",
       doc(dsql_defaults + "[[dsql.query]]\nname = \"D\"\nsql = \"SELECT 1\"\ndatabaseRole = \"${role}\"\n"),
       {{"role", S("")}},
       {"D|WEXL_UNRESOLVED_TEMPLATE databaseRole: The database role is empty",
        "D|WEXL_SCHEMA /databaseRole: violates schema constraint /$ref/properties/databaseRole/minLength"}},
      {"the document schema speaks alone: a DSQL operation without clusterArn",
       doc(prev + "[[dsql.query]]\nname = \"D\"\ndatabaseRole = \"admin\"\nregion = \"eu-west-1\"\n"
                  "sql = \"SELECT $1\"\nparameters = [\"${prev.item.id}\"]\n"),
       {},
       {"D|WEXL_MISSING_FIELD /dsql/query/0: required property \"clusterArn\" is absent"}},
      {"an unknown root stops that field with its own failure",
       doc(scan + "region = \"us-east-1\"\nfilterExpression = \"${nowhere}\"\n"),
       {},
       {"Scan|WEXL_UNRESOLVED_TEMPLATE filterExpression: Expression reference is unavailable: ${nowhere}: no input, "
        "variable or operation result is named nowhere"}},
      {"an attribute value of another operation's field is checked where it can be",
       doc(prev + "[[dynamodb.put]]\nname = \"P\"\ndependsOn = \"prev\"\ntableArn = \"" + east_table +
           "\"\nregion = \"us-east-1\"\nitem = { id = \"${prev.item.id}\", n = \"${n}\" }\n"),
       {{"n", M({{"N", S("x")}})}},
       {"P|WEXL_TYPED_VALUE item.n: N requires a decimal string; use an explicit string cast for numeric values"}},
      {"colliding keys of a partial resolution are not reported",
       doc(prev + "[[dynamodb.import]]\nname = \"I\"\ndependsOn = \"prev\"\ntableArn = \"" + east_table +
           "\"\nregion = \"us-east-1\"\nsource = { type = \"inline\", items = [{ \"${prev.k}\" = 1, "
           "\"$${prev.k}\" = 2 }] }\n"),
       {},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_static(c.text, c.roots), c.expected) << c.what;
  }
}

// An operation reads the result of any operation that runs before it in the
// execution order; one that runs at or after it is refused on the field.
// With every field known before the run, the keywords of an operation's
// own schema still judge the values they read (here values that only a
// variable makes, which the document's own rules cannot judge), as the
// check of the resolved operation does.
TEST(ValidateStatic, OperationKeywordsJudgeTheValuesTheyRead) {
  struct Case {
    const char* what;
    std::string body;
    // Says only whether diagnostics are expected; their text is not written here but taken from
    // validate_resolved on the same operation.
    bool finds;
  };
  // The field is one whole template, so the document's rules see a text there, and the list with
  // zero or one write appears only after the variable is resolved.
  const std::string batch =
      std::string("[[dynamodb.batchWrite]]\nname = \"B\"\ntableArn = \"") + east_table + "\"\nputs = \"${writes}\"\n";
  const std::string create = std::string("[[dynamodb.createTable]]\nname = \"C\"\ntableArn = \"") + east_table +
                             "\"\npartitionKey = { name = \"id\", type = \"S\" }\nbillingMode = \"${mode}\"\n";
  const Case cases[] = {
      {"writes to put", "[variables]\nwrites = [{ pk = \"a\" }]\n" + batch, false},
      {"no write at all", "[variables]\nwrites = []\n" + batch, true},
      {"provisioned with its throughput",
       "[variables]\nmode = \"provisioned\"\n" + create +
           "provisionedThroughput = { readCapacityUnits = 1, writeCapacityUnits = 1 }\n",
       false},
      {"provisioned without a throughput", "[variables]\nmode = \"provisioned\"\n" + create, true},
  };
  for (const Case& c : cases) {
    const Document document = read(doc(c.body));
    // Guards the index below, since read returns an empty document when the text cannot be read.
    ASSERT_EQ(document.operations.size(), 1U) << c.what;
    auto resolved = resolve_operation(document.operations[0], document.defaults, document.variables);
    ASSERT_TRUE(resolved.has_value()) << c.what;
    const Lines found = lines(validate_static_operations(document, {}));
    EXPECT_EQ(found, lines(validate_resolved(*resolved))) << c.what;
    // Without this, the comparison above would also pass if both checks fell silent on a case that
    // should find something.
    EXPECT_EQ(!found.empty(), c.finds) << c.what;
  }
}

// Execution order starts from file order and is rearranged by dependsOn. A template may read a
// result only from an operation placed earlier in that order, and needs no declared dependency on
// it. An operation named Read is reached as read in a template, while the messages quote its name
// as written.
TEST(ValidateStatic, ResultsAreReadOnlyFromOperationsThatRanBefore) {
  const auto get = [](const std::string& name, const std::string& more) {
    return "[[dynamodb.get]]\nname = \"" + name + "\"\n" + more + "tableArn = \"" + east_table +
           "\"\nregion = \"us-east-1\"\n";
  };
  // The field is the top-level one even when the template sits deeper: one in parameters[0] is
  // reported on parameters, unlike the set-parameter diagnostics, which name the element.
  const auto later = [](const std::string& reader, const std::string& field, const std::string& producer) {
    return reader + "|WEXL_UNRESOLVED_TEMPLATE " + field + ": Expression reads the result of '" + producer +
           "', an operation that runs after this one; move it above this one or add it to dependsOn";
  };
  const auto own = [](const std::string& reader, const std::string& field) {
    return reader + "|WEXL_UNRESOLVED_TEMPLATE " + field + ": Expression reads the result of '" + reader +
           "', which is this operation's own and exists only once it has run";
  };
  const std::string load = "[[dynamodb.describeTable]]\nname = \"load\"\ntableArn = \"" + std::string(east_table) +
                           "\"\nregion = \"us-east-1\"\n";
  const std::string dsql = std::string("clusterArn = \"") + cluster + "\"\ndatabaseRole = \"admin\"\n";
  struct Case {
    const char* what;
    std::string text;
    Lines expected;
  };
  // Held comes first in the file but depends on Read, so the order is Read, Held, and Read would
  // be reading a later result. In the chain, Last needs Next and Next needs Read, which gives
  // Read, Next, Last; Last may therefore read Read without naming it in dependsOn. With the
  // template in the defaults, each of the four operations is judged by its own place: Before runs
  // ahead of Read and is refused, Read meets its own result and is refused, and Next and Other
  // follow it and pass.
  const Case cases[] = {
      {"an earlier operation not depended on, in a table ARN",
       doc(load + "[[dynamodb.query]]\nname = \"Q\"\ntableArn = \"${load.table.arn}\"\nregion = \"us-east-1\"\n"
                  "keyConditionExpression = \"id = :i\"\nexpressionAttributeValues = { \":i\" = \"1\" }\n"),
       {}},
      {"an earlier operation not depended on, in DSQL parameters and statements",
       doc(load + "[[dsql.query]]\nname = \"D\"\n" + dsql +
           "sql = \"SELECT $1\"\nparameters = [\"${load.table.name}\"]\n[[dsql.transaction]]\nname = \"T\"\n" + dsql +
           "statements = [{ sql = \"SELECT $1\", parameters = [\"${load.table.name}\"] }]\n"),
       {}},
      {"a later operation, first in the file",
       doc(get("Write Next", "keyValues = { id = \"${read.item.next}\" }\n") +
           get("Read", "keyValues = { id = \"1\" }\n")),
       {later("Write Next", "keyValues", "Read")}},
      {"a later operation, in a table ARN and in DSQL parameters and statements",
       doc("[[dynamodb.query]]\nname = \"Q\"\ntableArn = \"${load.table.arn}\"\nregion = \"us-east-1\"\n"
           "keyConditionExpression = \"id = :i\"\nexpressionAttributeValues = { \":i\" = \"1\" }\n[[dsql.query]]\n"
           "name = \"D\"\n" +
           dsql + "sql = \"SELECT $1\"\nparameters = [\"${load.table.name}\"]\n[[dsql.transaction]]\nname = \"T\"\n" +
           dsql + "statements = [{ sql = \"SELECT $1\", parameters = [\"${load.table.name}\"] }]\n" + load),
       {later("Q", "tableArn", "load"), later("D", "parameters", "load"), later("T", "statements", "load")}},
      {"a later operation it depends on",
       doc(get("Write Next", "dependsOn = \"Read\"\nkeyValues = { id = \"${read.item.next}\" }\n") +
           get("Read", "keyValues = { id = \"1\" }\n")),
       {}},
      {"earlier in the file, but held back by its dependency on the reader",
       doc(get("Held", "dependsOn = \"Read\"\nkeyValues = { id = \"1\" }\n") +
           get("Read", "keyValues = { id = \"${held.item.id}\" }\n")),
       {later("Read", "keyValues", "Held")}},
      {"its own result", doc(get("Read", "keyValues = { id = \"${read.item.id}\" }\n")), {own("Read", "keyValues")}},
      {"a chain through dependsOn whose last, first in the file, reads the first",
       doc(get("Last", "dependsOn = [\"Next\"]\nkeyValues = { id = \"${read.item.id}\", n = \"${next.item.id}\" }\n") +
           get("Next", "dependsOn = \"Read\"\nkeyValues = { id = \"${read.item.next}\" }\n") +
           get("Read", "keyValues = { id = \"1\" }\n")),
       {}},
      {"through the defaults: refused only where the operation has not run yet, itself included",
       doc("[defaults]\nprofileName = \"${read.item.profile}\"\n" + get("Before", "keyValues = { id = \"1\" }\n") +
           get("Read", "keyValues = { id = \"1\" }\n") +
           get("Next", "dependsOn = \"Read\"\nkeyValues = { id = \"1\" }\n") +
           get("Other", "keyValues = { id = \"1\" }\n")),
       {later("Before", "profileName", "Read"), own("Read", "profileName")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_static(c.text), c.expected) << c.what;
  }
}

TEST(ValidateStatic, DuplicateNamesGiveOnlyTheDocumentRules) {
  // PREV and prev clash although their case differs. The second operation also sets eu-west-1
  // against a us-east-1 table, so a run of the operation checks could add a region diagnostic;
  // equality with the document rules' own list leaves no room for one.
  const Document document = read(doc(prev + "[[dynamodb.get]]\nname = \"PREV\"\ntableArn = \"" + east_table +
                                     "\"\nregion = \"eu-west-1\"\nkeyValues = { id = \"1\" }\n"));
  const auto expected = document::validate(document);
  // Two empty lists would be equal as well, so the document rules must have found something first.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(lines(validate_static(document, {})), lines(expected));
  EXPECT_EQ(validate_static(document, {}), expected);
}

TEST(PartialImportSource, Cases) {
  // A name in this set marks a result that does not exist yet: a template that reads it is left in
  // place instead of failing, whereas an unknown name such as nowhere still fails to resolve.
  const expression::RootSet deferred = {"prev"};
  const expression::Roots roots = {{"bucketName", S("b")}};
  struct Case {
    const char* what;
    value::Map written;
    Lines expected;
  };
  // The type decides which keys belong, so a deferred type gives no diagnostics, not even for a
  // bucket that is an integer. A key that is deferred or cannot resolve also silences the rest,
  // since it might turn out to be any field; that is why CSV is refused in one case and ignored in
  // another. Keys are judged by their resolved name, so ${bucketName} counts as b. Unknown keys
  // come out sorted here: endpointUrl is listed before profileName although it is written after
  // it.
  const Case cases[] = {
      {"objectArn with key",
       {{"type", S("s3")}, {"region", S("${prev.r}")}, {"objectArn", S("arn:aws:s3:::b/k")}, {"key", S("k")}},
       {"-|WEXL_SCHEMA source: Use objectArn or bucket and key for an S3 source, not both"}},
      {"s3 without objectArn requires bucket and key",
       {{"type", S("s3")}, {"region", S("${prev.r}")}},
       {"-|WEXL_MISSING_FIELD source.bucket: The s3 import source requires bucket",
        "-|WEXL_MISSING_FIELD source.key: The s3 import source requires key"}},
      {"file without path",
       {{"type", S("file")}, {"format", S("${prev.f}")}},
       {"-|WEXL_MISSING_FIELD source.path: The file import source requires path"}},
      {"upper-case CSV",
       {{"type", S("file")}, {"path", S("${prev.p}")}, {"format", S("CSV")}},
       {"-|WEXL_SCHEMA source.format: The import source format is not supported"}},
      {"csv passes", {{"type", S("file")}, {"path", S("${prev.p}")}, {"format", S("csv")}}, {}},
      {"json passes", {{"type", S("file")}, {"path", S("${prev.p}")}, {"format", S("json")}}, {}},
      {"jsonl passes", {{"type", S("file")}, {"path", S("${prev.p}")}, {"format", S("jsonl")}}, {}},
      {"keys of another source type; x- keys neither unknown nor typed",
       {{"type", S("inline")}, {"items", S("${prev.items}")}, {"bucket", S("b")}, {"path", I(1)}, {"x-note", I(1)}},
       {"-|WEXL_UNKNOWN_KEY source: The import source contains fields from a different source type [bucket path]",
        "-|WEXL_TYPE_MISMATCH source.path: Import source field must be a string"}},
      {"region against the source table ARN",
       {{"type", S("dynamodb-table")},
        {"tableArn", S(east_table)},
        {"region", S("eu-west-1")},
        {"filterExpression", S("${prev.f}")}},
       {"-|WEXL_REGION_MISMATCH source.region: The source region does not match the table ARN"}},
      {"a deferred region is not compared",
       {{"type", S("dynamodb-table")}, {"tableArn", S(east_table)}, {"region", S("${prev.region}")}},
       {}},
      {"a bad source table ARN",
       {{"type", S("dynamodb-table")}, {"tableArn", S("orders")}, {"region", S("${prev.r}")}},
       {"-|WEXL_INVALID_TABLE_REFERENCE source.tableArn: Expected a DynamoDB table ARN"}},
      {"an empty source profile; items must be a list",
       {{"type", S("inline")}, {"items", S("x")}, {"profileName", S("")}, {"endpointUrl", S("${prev.e}")}},
       {"-|WEXL_UNKNOWN_KEY source: The import source contains fields from a different source type [endpointUrl "
        "profileName]",
        "-|WEXL_TYPE_MISMATCH source.items: Inline source items must be a list",
        "-|WEXL_SCHEMA source.profileName: The source profile name cannot be empty"}},
      {"no type", {{"path", S("${prev.p}")}}, {"-|WEXL_MISSING_FIELD source.type: The import source requires a type"}},
      {"a type that is no string",
       {{"type", I(3)}, {"path", S("${prev.p}")}},
       {"-|WEXL_TYPE_MISMATCH source.type: The import source type must be a string"}},
      {"an unsupported type",
       {{"type", S("ftp")}, {"path", S("${prev.p}")}},
       {"-|WEXL_SCHEMA source.type: The import source type is not supported"}},
      {"a deferred type gives nothing", {{"type", S("${prev.type}")}, {"bucket", I(1)}}, {}},
      {"a deferred key gives nothing", {{"type", S("file")}, {"${prev.k}", S("v")}, {"format", S("CSV")}}, {}},
      {"a key that does not resolve gives nothing", {{"type", S("file")}, {"${nowhere}", S("v")}}, {}},
      {"a key resolved from a root is checked by its resolved name",
       {{"type", S("file")}, {"path", S("${prev.p}")}, {"${bucketName}", S("v")}},
       {"-|WEXL_UNKNOWN_KEY source: The import source contains fields from a different source type [b]"}},
  };
  for (const Case& c : cases) {
    // The partial resolution the caller hands over: deferred texts stay.
    auto partial =
        expression::resolve_value_with_roots(Value::map(c.written), roots, expression::Shape::record, &deferred);
    // A source whose key cannot resolve has no partial form; the written one stands in.
    value::Map partial_map = partial ? *partial->if_map() : c.written;
    EXPECT_EQ(lines(validate_partial_import_source(c.written, partial_map, roots, deferred)), c.expected) << c.what;
  }
}

// Building the operations directly skips reading and resolving, so they can carry values that a
// document would be refused for earlier, or lack a name.
TEST(ValidateResolved, EdgeCases) {
  struct Case {
    const char* what;
    Operation operation;
    Lines expected;
  };
  // An empty databaseRole counts as present, so the complaint is about its emptiness, while an
  // empty region is treated as absent. The static import source breaks several rules that the
  // partial check names one by one, yet yields a single schema line. In the last case
  // parameters[1] is reported before parameters[0], because the typed-value line comes ahead of
  // the set line whatever their positions.
  const Case cases[] = {
      {"an empty database role satisfies the required field",
       op(OperationKind::dsql_transaction, {{"name", S("T")},
                                            {"clusterArn", S(cluster)},
                                            {"databaseRole", S("")},
                                            {"region", S("eu-west-1")},
                                            {"statements", L({M({{"sql", S("SELECT 1")}})})}}),
       {"T|WEXL_UNRESOLVED_TEMPLATE databaseRole: The database role is empty",
        "T|WEXL_SCHEMA /databaseRole: violates schema constraint /$ref/properties/databaseRole/minLength"}},
      {"an empty region is missing",
       op(OperationKind::athena_list_databases, {{"name", S("A")}, {"region", S("")}, {"profileName", S("p")}}),
       {"A|WEXL_MISSING_FIELD region: This operation requires a region, directly or through defaults"}},
      {"a fractional limit; no name gives the empty text",
       op(OperationKind::dynamodb_scan, {{"tableArn", S(east_table)}, {"limit", F(25.5)}}),
       {"|WEXL_TYPE_MISMATCH limit: Expected an exact integer within the signed 64-bit range",
        "|WEXL_TYPE_MISMATCH /limit: resolved value does not have an allowed field type or value",
        "|WEXL_MISSING_FIELD : required property \"name\" is absent"}},
      {"a static source the document schema would refuse first",
       op(OperationKind::dynamodb_import, {{"name", S("I")},
                                           {"tableArn", S(east_table)},
                                           {"source", M({{"type", S("s3")},
                                                         {"region", S("us-east-1")},
                                                         {"objectArn", S("arn:aws:s3:::b/k")},
                                                         {"bucket", S("b")},
                                                         {"format", S("CSV")}})}}),
       {"I|WEXL_TYPE_MISMATCH /source: resolved value does not have an allowed field type or value"}},
      {"a DSQL set parameter and a bad attribute",
       op(OperationKind::dsql_query, {{"name", S("D")},
                                      {"clusterArn", S(cluster)},
                                      {"databaseRole", S("admin")},
                                      {"sql", S("SELECT $1, $2")},
                                      {"parameters", L({SS({"a"}), M({{"N", S("x")}})})}}),
       {"D|WEXL_TYPED_VALUE parameters[1]: N requires a decimal string; use an explicit string cast for numeric values",
        "D|WEXL_TYPE_MISMATCH parameters[0]: A DSQL parameter cannot be a set; use a list for a jsonb array",
        "D|WEXL_TYPE_MISMATCH /parameters: resolved value does not have an allowed field type or value"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(validate_resolved(c.operation)), c.expected) << c.what;
}

TEST(ValidateResolved, AfterResolveOperation) {
  // The operation sets no region of its own; resolving takes it from the defaults, and without it
  // the check would ask for one.
  const Operation scan =
      op(OperationKind::dynamodb_scan, {{"name", S("Scan")}, {"tableArn", S(east_table)}, {"limit", S("${lim}")}});
  const value::Map defaults = {{"region", S("us-east-1")}};
  auto whole = resolve_operation(scan, defaults, {{"lim", F(25.0)}});
  ASSERT_TRUE(whole.has_value());
  // Resolving turns the whole float into an integer, 25.0 into 25, so the value checked afterwards
  // is no longer a float.
  EXPECT_EQ(whole->fields.at("limit"), I(25));
  EXPECT_EQ(lines(validate_resolved(*whole)), Lines{});

  // Text is not converted, even when it spells a number: "25" stays a string, and both the field
  // check and the schema refuse it.
  auto text = resolve_operation(scan, defaults, {{"lim", S("25")}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(lines(validate_resolved(*text)),
            (Lines{"Scan|WEXL_TYPE_MISMATCH limit: Expected an exact integer within the signed 64-bit range",
                   "Scan|WEXL_TYPE_MISMATCH /limit: resolved value does not have an allowed field type or value"}));
}

namespace {

std::vector<Document> corpus_documents() {
  std::vector<std::filesystem::path> files;
  // The directory comes from a macro that the build has to define, and this iterator throws if the
  // path cannot be opened. Subdirectories are not searched.
  for (const auto& entry : std::filesystem::directory_iterator(CORVABEL_WEXL_CORPUS_DIR)) {
    if (entry.path().extension() == ".wexl") files.push_back(entry.path());
  }
  // The iterator's order is unspecified, so sorting keeps the order of documents and of failures
  // the same between runs.
  std::sort(files.begin(), files.end());
  std::vector<Document> documents;
  for (const auto& file : files) {
    // Binary mode passes the bytes through without translating line endings, so the parser sees
    // the file as stored.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = document::parse(text.str(), std::nullopt);
    if (!parsed) {
      ADD_FAILURE() << file << ": " << lines(parsed.error())[0];
      continue;
    }
    documents.push_back(std::move(*parsed));
  }
  return documents;
}

bool has_field(const Operation& operation, std::string_view key) { return operation.fields.contains(key); }

// What the corpus's templates read from earlier results.
const expression::Roots corpus_results = {{"load_order", M({{"item", M({{"id", S("o-1")}})}})}};

}  // namespace

TEST(ValidateCorpus, ValidDocumentsGiveNoDiagnostic) {
  const auto documents = corpus_documents();
  // A wrong or empty directory would leave the loop with nothing to check and the test green; the
  // lower bound prevents that.
  ASSERT_GE(documents.size(), 9U);
  for (const Document& document : documents) {
    EXPECT_EQ(lines(validate_static(document, {})), Lines{}) << document.name;
  }
}

TEST(ValidateCorpus, ResolvedOperationsGiveNoDiagnostic) {
  for (const Document& document : corpus_documents()) {
    // Starts from made-up results for earlier operations, since nothing runs here. A corpus file
    // that reads another result needs an entry in corpus_results, or its operation fails to
    // resolve.
    expression::Roots roots = corpus_results;
    // Variables go in last and replace an entry of the same name, the same precedence that the
    // static check gives them over caller roots.
    for (const auto& [name, entry] : document.variables) roots.insert_or_assign(name, entry);
    for (const Operation& operation : document.operations) {
      SCOPED_TRACE(document.name + " / " + std::string(operation.name()));
      auto resolved = resolve_operation(operation, document.defaults, roots);
      // A failed assertion leaves the whole test, so later operations and documents go unchecked,
      // whereas the expectation below lets the loop continue.
      ASSERT_TRUE(resolved.has_value()) << lines({resolved.error()})[0];
      EXPECT_EQ(lines(validate_resolved(*resolved)), Lines{});
    }
  }
}

// One field of one operation made wrong at a time: each gives at least one
// diagnostic, and one of them names that operation.
TEST(ValidateCorpus, EachInvalidatingMutationNamesItsOperation) {
  // The function pointer type allows only lambdas without captures, so a mutation gets what it
  // needs as arguments: the operation to change and the document around it, used to look at the
  // defaults.
  struct Mutation {
    const char* what;
    // False when it does not apply to this operation.
    bool (*apply)(Operation&, const Document&);
  };
  const Mutation mutations[] = {
      {"wrong type",
       [](Operation& o, const Document&) {
         o.fields.insert_or_assign("region", I(5));
         return true;
       }},
      {"unknown key",
       [](Operation& o, const Document&) {
         o.fields.insert_or_assign("notAField", S("x"));
         return true;
       }},
      {"bad ARN",
       [](Operation& o, const Document& d) {
         // A table ARN is broken if the operation has one; otherwise the cluster ARN is, for a
         // DSQL operation in a document whose defaults name a cluster. The comparison with
         // dsql_query relies on the DSQL kinds standing last in the enumeration, with dsql_query
         // first among them.
         if (has_field(o, "tableArn")) {
           o.fields.insert_or_assign("tableArn", S("arn:aws:dynamodb:eu-west-1:1:orders"));
         } else if (o.kind >= OperationKind::dsql_query && d.defaults.contains(std::string_view("clusterArn"))) {
           o.fields.insert_or_assign("clusterArn", S("arn:aws:dsql:eu-west-1:1:cluster"));
         } else {
           return false;
         }
         return true;
       }},
      {"required field dropped",
       [](Operation& o, const Document&) {
         // The first key present is dropped and the search ends, so one change is made per copy;
         // operations with none of these keys are skipped.
         for (const char* key : {"tableArn", "sql", "statements", "database"}) {
           if (has_field(o, key)) return o.fields.erase(std::string(key)) == 1;
         }
         return false;
       }},
      {"region against ARN",
       [](Operation& o, const Document&) {
         // Without a table ARN or a cluster there is no region to contradict, which rules out
         // Athena operations. The region set next must not occur in a corpus ARN, or the change
         // would not cause a mismatch.
         if (!has_field(o, "tableArn") && o.kind < OperationKind::dsql_query) return false;
         o.fields.insert_or_assign("region", S("ap-south-2"));
         return true;
       }},
  };
  std::size_t applied = 0;
  for (const Document& document : corpus_documents()) {
    for (std::size_t i = 0; i < document.operations.size(); ++i) {
      for (const Mutation& mutation : mutations) {
        // A fresh copy for each mutation keeps the changes from adding up, so a diagnostic can be
        // traced to one change.
        Document changed = document;
        if (!mutation.apply(changed.operations[i], changed)) continue;
        ++applied;
        const std::string name(document.operations[i].name());
        const auto found = validate_static(changed, {});
        // Other diagnostics, including ones without an operation, are allowed beside the one
        // sought; an unset operation never equals the name.
        const bool named =
            std::any_of(found.begin(), found.end(), [&](const Diagnostic& d) { return d.operation == name; });
        EXPECT_TRUE(named) << document.name << " / " << name << ": " << mutation.what << "\n"
                           << ::testing::PrintToString(lines(found));
      }
    }
  }
  // A mutation that does not apply is skipped silently, so without this count a corpus or
  // condition that excluded nearly everything would still pass.
  EXPECT_GT(applied, 50U);
}

// Values as deep as the readers allow are walked without trouble, and a
// part that is already known is still checked at the bottom.
TEST(ValidateStatic, DeepValuesAreWalked) {
  // Puts a part that stays deferred beside one the caller's root makes known: n becomes { N = "x"
  // }, which is not a decimal string, so it must be reported despite its neighbour.
  Value deep = M({{"late", S("${prev.item.id}")}, {"n", S("${n}")}});
  std::string field = "item";
  // Wraps the value 125 times and extends the expected path in step. The wrapper added when item
  // is replaced makes the 126th, which is why the expectation appends one more ".a" before ".n".
  for (int i = 0; i < 125; ++i) {
    deep = M({{"a", deep}});
    field += ".a";
  }
  Document document = read(doc(prev + "[[dynamodb.put]]\nname = \"P\"\ndependsOn = \"prev\"\ntableArn = \"" +
                               east_table + "\"\nregion = \"us-east-1\"\nitem = { id = \"1\" }\n"));
  ASSERT_EQ(document.operations.size(), 2u);
  // Set in memory after a shallow item was read, so the depth is met by the checks and not by the
  // reader.
  document.operations[1].fields.insert_or_assign("item", M({{"a", deep}}));
  EXPECT_EQ(lines(validate_static(document, {{"n", M({{"N", S("x")}})}})),
            (Lines{"P|WEXL_TYPED_VALUE " + field +
                   ".a.n: N requires a decimal string; use an explicit string cast for numeric values"}));

  Value source = M({{"item", M({{"late", S("${prev.item.id}")}, {"n", S("${n}")}})}});
  // Here the 127 enclosing source keys leave no trace in the reported field, which starts at item,
  // unlike the full path of the put above.
  for (int i = 0; i < 127; ++i) source = M({{"source", source}});
  std::vector<Diagnostic> out;
  validate_static_attributes("source", source, {{"n", M({{"N", S("x")}})}}, {"prev"}, false, out);
  EXPECT_EQ(lines(out), (Lines{"-|WEXL_TYPED_VALUE item.n: N requires a decimal string; use an explicit string cast "
                               "for numeric values"}));
}
