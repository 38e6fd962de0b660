/*
 * Covers where an import reads from: S3 object ARNs, the messages and codes that AWS failures turn
 * into, and local files. The S3 tests make no calls; they build failures by hand and compare the
 * resulting ImportError word for word. The file tests write real files under the test directory
 * and run FileImportSource on a runtime with one worker. They rely on POSIX for a FIFO and for
 * /dev/zero.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <corvabel/import/sources.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/gzip.hpp>

namespace {
using namespace corvabel::import;
using corvabel::protocol::imports::ImportPreflightIssueCode;
namespace aws = platform::aws;

TEST(ImportS3Arn, BucketAndKey) {
  // The outcome is either "bucket|key" or the expected error message. The result of the parse
  // picks the comparison, so an ARN wrongly accepted or refused fails as well, because the two
  // kinds of text cannot match.
  struct Case {
    std::string arn;
    std::string outcome;
  };
  const std::string must_be_arn = "S3 source must be an object ARN such as arn:aws:s3:::bucket/key.";
  const std::string needs_both = "S3 object ARN must include both bucket and object key.";
  // The first slash after the bucket splits it from the key, so "a/b.json" keeps its own slash.
  // The prefix is compared exactly: another partition such as aws-cn, or capitals in "ARN", gets
  // the same message as a text that is no ARN at all.
  const Case cases[] = {
      {"arn:aws:s3:::bucket/a/b.json", "bucket|a/b.json"},
      {"arn:aws:s3:::bucket", needs_both},
      {"arn:aws:s3:::bucket/", needs_both},
      {"arn:aws:s3:::/key", needs_both},
      {"s3://bucket/key", must_be_arn},
      {"arn:aws-cn:s3:::bucket/key", must_be_arn},
      {"ARN:aws:s3:::bucket/key", must_be_arn},
  };
  for (const Case& c : cases) {
    auto parsed = parse_s3_object_arn(c.arn);
    if (parsed) {
      EXPECT_EQ(parsed->bucket + "|" + parsed->key, c.outcome);
    } else {
      EXPECT_EQ(parsed.error().message, c.outcome) << c.arn;
      EXPECT_EQ(parsed.error().code, ImportPreflightIssueCode::invalid_s3_arn);
    }
  }
}

// Builds the failure of a call that S3 answered with an error. The status is 400 for every code,
// even for NoSuchKey, so the tests show that the code and not the HTTP status chooses the message.
// The two ids are what the "(request id: ..., extended request id: ...)" part is made from.
aws::CallFailure service_failure(std::optional<std::string> code, std::optional<std::string> message,
                                 bool request_ids = true) {
  aws::ServiceError error;
  error.code = std::move(code);
  error.message = std::move(message);
  if (request_ids) {
    error.extras["aws_request_id"] = "R1";
    error.extras["s3_extended_request_id"] = "X2";
  }
  aws::HttpResponse raw;
  raw.status = 400;
  return aws::CallFailure::service_error(raw, error);
}

TEST(ImportS3Failures, GetObjectFailuresAsTheUserReadsThem) {
  const S3ObjectLocation object{"import-bucket", "dir/missing.json"};
  const auto unreadable = ImportPreflightIssueCode::source_unreadable;
  const auto auth = ImportPreflightIssueCode::source_auth_failed;
  struct Case {
    aws::CallFailure failure;
    std::string message;
    ImportPreflightIssueCode code;
  };
  const std::string at = "s3://import-bucket/dir/missing.json";
  // The first four cases never got a usable service error and are told apart by the kind of
  // failure. Among the known codes only PermanentRedirect quotes the request ids, although the
  // others carry them too. Any other code falls to the general text, which leaves out what is
  // absent: an empty message gives ": SlowDown." without a second colon, and with neither code nor
  // message the ids follow the location directly.
  const Case cases[] = {
      {aws::CallFailure::construction("s3", "GetObject", nullptr),
       "Could not build S3 GetObject request for " + at + ".", unreadable},
      {aws::CallFailure::timeout("s3", "GetObject"), "Timed out reading S3 object " + at + ".", unreadable},
      {aws::CallFailure::dispatch("s3", "GetObject", aws::ConnectorErrorKind::io, "refused"),
       "Network error while reading S3 object " + at + ".", unreadable},
      {aws::CallFailure::response("s3", "GetObject", aws::HttpResponse{}),
       "S3 returned an unreadable response for " + at + ".", unreadable},
      {service_failure("NoSuchKey", "gone"), "S3 object not found: " + at + ". Check the object key.", unreadable},
      {service_failure("NoSuchBucket", "gone"), "S3 bucket not found: import-bucket. Check the bucket name and region.",
       unreadable},
      {service_failure("AccessDenied", "no"),
       "S3 access denied for " + at + ". Check s3:GetObject permissions and the selected source profile.", auth},
      {service_failure("ExpiredToken", "old"),
       "S3 credentials expired while reading " + at + ". Please re-authenticate the selected source profile.", auth},
      {service_failure("TokenRefreshRequired", "old"),
       "S3 credentials need to be refreshed while reading " + at +
           ". Please re-authenticate the selected source profile.",
       auth},
      {service_failure("InvalidAccessKeyId", "who"),
       "S3 credentials were rejected while reading " + at + ". Check the selected source profile.", auth},
      {service_failure("SignatureDoesNotMatch", "sig"),
       "S3 request signing failed while reading " + at +
           ". Check the selected source profile, credentials, and region.",
       auth},
      {service_failure("PermanentRedirect", "elsewhere"),
       "S3 bucket is in a different region than the selected S3 source region for " + at +
           ". Choose the bucket region and retry (request id: R1, extended request id: X2).",
       unreadable},
      {service_failure("InvalidObjectState", "cold"),
       "S3 object is archived and cannot be read until restored: " + at + ".", unreadable},
      {service_failure("SlowDown", "Please reduce your request rate."),
       "S3 object could not be read for " + at +
           ": SlowDown: Please reduce your request rate. (request id: R1, extended request id: X2).",
       unreadable},
      {service_failure("SlowDown", "", false), "S3 object could not be read for " + at + ": SlowDown.", unreadable},
      {service_failure(std::nullopt, "odd"),
       "S3 object could not be read for " + at +
           ": odd (request id: R1, "
           "extended request id: X2).",
       unreadable},
      {service_failure(std::nullopt, std::nullopt),
       "S3 object could not be read for " + at + " (request id: R1, extended request id: X2).", unreadable},
      // Codes compare exactly.
      {service_failure("nosuchkey", std::nullopt, false), "S3 object could not be read for " + at + ": nosuchkey.",
       unreadable},
  };
  for (const Case& c : cases) {
    // The object stays the same for all cases, so differences in the text come from the failure
    // alone.
    const ImportError error = get_object_error(c.failure, object);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code) << c.message;
  }
}

TEST(ImportS3Failures, ALongBucketOrKeyIsQuotedBackCut) {
  // Both lengths are far beyond the 200 characters that a message quotes before it cuts and adds
  // an ellipsis.
  const std::string key(50'000, 'k');
  const std::string bucket(5'000, 'b');
  const std::string cut_location = "s3://" + std::string(195, 'b') + "\xe2\x80\xa6";
  EXPECT_EQ(get_object_error(service_failure("NoSuchKey", "gone"), S3ObjectLocation{bucket, key}).message,
            "S3 object not found: " + cut_location + ". Check the object key.");
  // The bucket stands alone in this message, so all 200 characters are its own. The last three
  // escapes are the UTF-8 bytes of the ellipsis; a hex digit written straight after them would be
  // read as part of the escape.
  EXPECT_EQ(get_object_error(service_failure("NoSuchBucket", "gone"), S3ObjectLocation{bucket, "k"}).message,
            "S3 bucket not found: " + std::string(200, 'b') + "\xe2\x80\xa6. Check the bucket name and region.");
  EXPECT_EQ(get_object_error(aws::CallFailure::timeout("s3", "GetObject"), S3ObjectLocation{"b", key}).message,
            "Timed out reading S3 object s3://b/" + std::string(193, 'k') + "\xe2\x80\xa6.");
}

TEST(ImportSourceErrors, AuthFailuresByKindCodeOrText) {
  corvabel::aws_tracing::AwsError error;
  error.user_message = "No.";
  // In an AwsError the bare "AccessDenied" does not count as an authentication failure, unlike in
  // get_object_error, where the same code does. The longer "AccessDeniedException" does count.
  error.aws_error_code = "AccessDenied";
  EXPECT_EQ(source_error(error), (ImportError{"No.", ImportPreflightIssueCode::source_unreadable}));
  error.aws_error_code = "AccessDeniedException";
  EXPECT_EQ(source_error(error).code, ImportPreflightIssueCode::source_auth_failed);
  // The code is cleared so that the failure kind is the one thing left to decide the result.
  error.aws_error_code.reset();
  error.failure_kind = corvabel::aws_tracing::AwsFailureKind::credentials;
  EXPECT_EQ(source_error(error).code, ImportPreflightIssueCode::source_auth_failed);

  // With plain text there is no code or kind to go by, so the words decide: a mention of
  // credentials or of AccessDenied makes it an authentication failure, and other text leaves it
  // merely unreadable.
  EXPECT_EQ(source_read_error("The Credentials ran out").code, ImportPreflightIssueCode::source_auth_failed);
  EXPECT_EQ(source_read_error("AccessDenied by policy").code, ImportPreflightIssueCode::source_auth_failed);
  EXPECT_EQ(source_read_error("connection reset").code, ImportPreflightIssueCode::source_unreadable);
}

TEST(ImportFileSource, ReadsByFormatAndReportsWhatCannotBeRead) {
  platform::async::Runtime runtime{{.worker_threads = 1}};
  const auto dir = std::filesystem::path(::testing::TempDir()) / "import-file-source";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before anything reads it.
  std::ofstream(dir / "items.json") << R"([{"pk":"a"}])";
  // The byte 0xFF cannot occur in UTF-8. It comes after the bracket and the quote, hence the
  // "index 2" in the message expected below.
  std::ofstream(dir / "bad.json") << "[\"\xFF\"]";
  // One key, pk, of kind s, and no second key. The item in items.json satisfies it, so preflight
  // can report can_import.
  const DestinationKeySchema keys{{"pk", DestinationKeyKind::s}, std::nullopt};

  FileImportSource good((dir / "items.json").string(), ImportFormat::json);
  EXPECT_EQ(good.source_description(), "items.json");
  auto read = runtime.block_on(good.preflight(keys));
  // There are two layers to check: the outer result says whether the task ran to its end, the
  // inner one whether the source could be read. A refused file is a finished task with an inner
  // error, so the later checks ask for the first and the absence of the second.
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->can_import);
  EXPECT_EQ((*read)->source_description, "items.json");

  FileImportSource bad((dir / "bad.json").string(), ImportFormat::json);
  auto bad_read = runtime.block_on(bad.read(keys));
  ASSERT_TRUE(bad_read && !*bad_read);
  EXPECT_EQ(bad_read->error(), (ImportError{"JSON file is not valid UTF-8: invalid utf-8 sequence from index 2",
                                            ImportPreflightIssueCode::malformed_json}));

  FileImportSource missing((dir / "missing.csv").string(), ImportFormat::csv);
  auto missing_read = runtime.block_on(missing.read(keys));
  ASSERT_TRUE(missing_read && !*missing_read);
  EXPECT_EQ(missing_read->error(), (ImportError{"Import file could not be read: No such file or directory (os error 2)",
                                                ImportPreflightIssueCode::source_unreadable}));
  // The root path has no file name to show, so the description falls back to a fixed text. Nothing
  // is read here.
  EXPECT_EQ(FileImportSource("/", ImportFormat::csv).source_description(), "Local file");
}

TEST(ImportFileSource, ATableExportIsRefusedForWhatItIsAndWhereItIsRead) {
  // A table export holds one item per line, gzip-compressed: a table import
  // reads neither form, in either format, and says so and what reads them.
  platform::async::Runtime runtime{{.worker_threads = 1}};
  const auto dir = std::filesystem::path(::testing::TempDir()) / "import-file-export";
  // Clears what an earlier run may have left: a failed ASSERT returns from the test before the
  // removal at the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string lines = "{\"pk\":\"a\",\"n\":1}\n{\"pk\":\"b\",\"n\":2}\n";
  std::ofstream(dir / "items.jsonl") << lines;
  // finish() has to succeed before the file is read, since a gzip stream is complete only with its
  // trailer. The && stops at the first step that fails.
  auto gzip = platform::base::GzipFileWriter::create(dir / "items.jsonl.gz");
  ASSERT_TRUE(gzip && gzip->write(lines) && gzip->finish());
  const DestinationKeySchema keys{{"pk", DestinationKeyKind::s}, std::nullopt};
  // The two refusals differ in code as well as in text: JSON Lines can be read but has the wrong
  // form, while a compressed file counts as unreadable.
  const ImportError json_lines{
      "Import file holds one JSON value per line (JSON Lines, as a table export does once uncompressed); a table "
      "import reads a JSON array of items or a CSV file. Import it with a request document, whose import reads JSON "
      "Lines files (format \"jsonl\").",
      ImportPreflightIssueCode::malformed_json};
  const ImportError gzipped{
      "Import file is gzip-compressed (as a table export's .jsonl.gz is); a table import reads uncompressed JSON and "
      "CSV files. Import it with a request document, whose import reads gzip files.",
      ImportPreflightIssueCode::source_unreadable};
  // The compressed file is tried as JSON and as CSV and must give the same error, so the format
  // chosen by the user must not change how compression is reported.
  const std::tuple<std::string, ImportFormat, ImportError> cases[] = {
      {"items.jsonl", ImportFormat::json, json_lines},
      {"items.jsonl.gz", ImportFormat::json, gzipped},
      {"items.jsonl.gz", ImportFormat::csv, gzipped},
  };
  for (const auto& [name, format, error] : cases) {
    FileImportSource source((dir / name).string(), format);
    auto read = runtime.block_on(source.read(keys));
    ASSERT_TRUE(read && !*read) << name;
    EXPECT_EQ(read->error(), error) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(ImportFileSource, ReadsOnlyRegularFilesWithinTheSourceLimit) {
  platform::async::Runtime runtime{{.worker_threads = 1}};
  const auto dir = std::filesystem::path(::testing::TempDir()) / "import-file-limits";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ok.json") << R"([{"pk":"a"}])";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // source that opened it without care would hang the test. mkfifo also fails if the name exists,
  // which makes the clearing above necessary.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Larger than the limit without taking the space: the size alone refuses it.
  std::ofstream(dir / "huge.json") << "[";
  // One byte over the limit is the smallest size that must be refused.
  std::filesystem::resize_file(dir / "huge.json", kMaxSourceBytes + 1);
  const DestinationKeySchema keys{{"pk", DestinationKeyKind::s}, std::nullopt};
  const ImportError not_regular{"Import path must identify a regular file.", ImportPreflightIssueCode::source_unreadable};
  // /dev/zero has no end, so it must be refused for its type and not by reading up to a limit. The
  // last path holds a NUL after "ok.json": a C call would stop there and open that valid file, so
  // the refusal has to come before the path reaches the system. The NUL is added as a std::string
  // because a plain literal would end at it.
  const std::pair<std::string, ImportError> cases[] = {
      {(dir / "fifo.json").string(), not_regular},
      {"/dev/zero", not_regular},
      {(dir / "huge.json").string(), file_too_large_error()},
      {(dir / "ok.json").string() + std::string(1, '\0') + ".x",
       {"Import file could not be read: file name contained an unexpected NUL byte",
        ImportPreflightIssueCode::source_unreadable}},
  };
  for (const auto& [path, error] : cases) {
    FileImportSource source(path, ImportFormat::json);
    auto read = runtime.block_on(source.read(keys));
    ASSERT_TRUE(read && !*read) << path;
    EXPECT_EQ(read->error(), error) << path;
  }
  // Spelled out in full because the huge.json case compares with file_too_large_error() itself and
  // would pass with any wording.
  EXPECT_EQ(file_too_large_error().message,
            "Import file is larger than 64 MiB, the most a table import reads. Import it with a request document, "
            "which reads a source of any size as a stream.");
  std::filesystem::remove_all(dir);
}

}  // namespace
