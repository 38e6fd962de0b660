/*
 * Checks the JSON forms of the import messages in both directions: request texts are read into
 * ImportPreflightRequest, and job summaries and preflight results are written out. The request
 * tests build their text with request() around one shared destination, so a case varies just the
 * source and the conflict mode. Refusals pass through read_error(), which reduces a read to a
 * string that can be compared. The writer tests mostly compare whole texts, which pins key order,
 * null for absent values and the defaults of unset members.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <corvabel/protocol/imports.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace {
namespace json = platform::json;
using namespace corvabel::protocol::imports;

// Folds both outcomes into one string: "ok" for a successful read, otherwise the reader's message.
// A case that is accepted by mistake then fails the comparison and shows "ok".
std::string read_error(std::string_view text) {
  auto read = json::read_text<ImportPreflightRequest>(text);
  return read ? std::string("ok") : read.error().message;
}

// A bare member without outer braces, since request() places it inside the object it builds.
constexpr std::string_view kDestination = R"("destination":{"profileName":"p","tableArn":"arn"})";

// The source goes in as raw JSON, so a case can repeat or drop keys, while the conflict mode is
// put between quotes here and must be plain text.
std::string request(std::string_view source, std::string_view conflict = "overwrite") {
  return "{" + std::string(kDestination) + R"(,"source":)" + std::string(source) + R"(,"conflictMode":")" +
         std::string(conflict) + "\"}";
}

TEST(ImportRequests, SourcesAreReadByTheirTagWhereverItStands) {
  // The tag stands fourth, after members that belong to the variant, so the reader can't depend on
  // seeing it first.
  auto s3 = json::read_text<ImportPreflightRequest>(
      request(R"({"profileName":"p","objectArn":"arn:aws:s3:::b/k","region":"eu-west-1","type":"s3","format":"csv"})"));
  ASSERT_TRUE(s3) << s3.error().message;
  EXPECT_EQ(std::get<S3Source>(s3->source), (S3Source{"p", "arn:aws:s3:::b/k", "eu-west-1", ImportFormat::csv}));

  // Keys of another variant are ignored like any unknown key.
  auto file = json::read_text<ImportPreflightRequest>(
      request(R"({"type":"file","filePath":"/x.json","format":"json","region":"r","objectArn":"a"})", "skip-existing"));
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<FileSource>(file->source), (FileSource{"/x.json", ImportFormat::json}));
  EXPECT_EQ(file->conflict_mode, ImportConflictMode::skip_existing);

  // This tag is camel case, unlike the dynamo-table text a job summary writes for its source kind.
  // The two spellings are not interchangeable: the refusals below include dynamo-table as a tag.
  auto table = json::read_text<ImportPreflightRequest>(
      request(R"({"type":"dynamoTable","profileName":"p","tableArn":"arn:t"})"));
  ASSERT_TRUE(table);
  EXPECT_EQ(std::get<DynamoTableSource>(table->source), (DynamoTableSource{"p", "arn:t"}));
}

TEST(ImportRequests, RefusalsCarryTheReadersTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A repeated key is refused even when both values agree, as with json given twice as "[]". Two
  // choices are worded "a or b" and four "one of", and the comparison covers that wording down to
  // the backticks.
  const Case cases[] = {
      {request(R"({"type":"dynamo-table","profileName":"p","tableArn":"t"})"),
       "unknown variant `dynamo-table`, expected one of `editor`, `file`, `s3`, `dynamoTable`"},
      {request(R"({"json":"[]"})"), "missing field `type`"},
      {request(R"({"type":"editor","json":"[]","type":"editor"})"), "duplicate field `type`"},
      {request(R"({"type":"editor","json":"[]","json":"[]"})"), "duplicate field `json`"},
      {request(R"({"type":"file","filePath":"/x"})"), "missing field `format`"},
      {request(R"({"type":"file","filePath":"/x","format":"xml"})"), "unknown variant `xml`, expected `json` or `csv`"},
      {request(R"({"type":"editor","json":"[]"})", "skip_existing"),
       "unknown variant `skip_existing`, expected `overwrite` or `skip-existing`"},
      {request(R"({"type":"editor","json":5})"), "invalid type: integer, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(ImportWriters, JobSummaryWritesEveryKeyInOrder) {
  // Members not assigned here show their defaults: status is queued, the counters are 0, the
  // optional times and totals are null, and notes is an empty array.
  ImportJobSummary summary;
  summary.job_id = "j";
  summary.table_arn = "arn";
  summary.table_name = "t";
  summary.profile_name = "p";
  summary.source_kind = ImportSourceKind::dynamo_table;
  summary.source_description = "d";
  summary.conflict_mode = ImportConflictMode::skip_existing;
  summary.progress_pct = 100.0F;
  summary.created_at = platform::base::UtcTime(std::chrono::seconds(1714571110));
  // Adding 500 ms yields 13:45:10.500Z with three digits, while the whole second in created_at is
  // written without a fraction.
  summary.updated_at = summary.created_at + std::chrono::milliseconds(500);
  EXPECT_EQ(json::to_json_text(summary),
            R"({"jobId":"j","tableArn":"arn","tableName":"t","profileName":"p","status":"queued",)"
            R"("acknowledgedAt":null,"sourceKind":"dynamo-table","sourceDescription":"d",)"
            R"("conflictMode":"skip-existing","totalItems":null,"estimatedTotalItems":null,"processedItems":0,)"
            R"("writtenItems":0,"failedItems":0,"skippedItems":0,"invalidItems":0,"unknownItems":0,)"
            R"("progressPct":100.0,"createdAt":"2024-05-01T13:45:10Z","startedAt":null,)"
            R"("updatedAt":"2024-05-01T13:45:10.500Z","completedAt":null,"errorMessage":null,)"
            R"("failureReportPath":null,"notes":[]})");
  summary.progress_pct = 12.5F;
  EXPECT_NE(json::to_json_text(summary).find(R"("progressPct":12.5,)"), std::string::npos);
  // JSON has no NaN, so the writer has to give null to keep the text parseable.
  summary.progress_pct = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_json_text(summary).find(R"("progressPct":null,)"), std::string::npos);
}

TEST(ImportWriters, PreflightResultWithoutFindings) {
  ImportPreflightResult result;
  result.can_import = true;
  result.source_description = "Editor JSON";
  result.total_items = 1;
  result.valid_items = 1;
  result.destination_keys = ImportKeySchema{{"pk", ImportKeyKind::s}, std::nullopt};
  ImportPreviewItem item;
  item.source_position = ImportSourcePosition{0, std::nullopt, std::nullopt};
  item.key_summary = R"(pk="a")";
  // The value is itself JSON text, a string with its quotes, so writing it as a JSON string
  // escapes them: "a" becomes "\"a\"".
  item.attributes = {{"pk", "\"a\"", true}};
  result.sample_items = {item};
  EXPECT_EQ(json::to_json_text(result),
            R"({"canImport":true,"sourceKind":"editor","sourceDescription":"Editor JSON","totalItems":1,)"
            R"("estimatedTotalItems":null,"validItems":1,"invalidItems":0,"duplicateKeyCount":0,"keyMapping":null,)"
            R"("destinationKeys":{"pk":{"name":"pk","kind":"S"},"sk":null},"warnings":[],"issues":[],)"
            R"("sampleItems":[{"sourcePosition":{"itemIndex":0,"line":null,"row":null},"keySummary":"pk=\"a\"",)"
            R"("attributes":[{"name":"pk","value":"\"a\"","isKey":true}]}]})");
}

}  // namespace
