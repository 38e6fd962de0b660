#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/aws/s3/s3_client.hpp"
#include "platform/base/random.hpp"
#include "test_support.hpp"

namespace {
using namespace platform::aws;
using platform::aws::testing::run;

// Answers every request with one canned reply and keeps the last request.
class CannedTransport final : public HttpTransport {
 public:
  explicit CannedTransport(HttpResponse reply) : reply_(std::move(reply)) {}
  platform::async::Task<TransportResult> send(HttpRequest request, TransferOptions) override {
    {
      std::lock_guard lock(mutex_);
      last_ = request;
    }
    TransportResult result = reply_;
    co_return result;
  }
  HttpRequest last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  HttpResponse reply_;
  mutable std::mutex mutex_;
  HttpRequest last_;
};

ClientConfig canned_config(std::shared_ptr<HttpTransport> transport) {
  ClientConfig config;
  config.region = "eu-west-1";
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials = std::make_shared<StaticCredentialsProvider>(Credentials("AKID", "secret"));
  config.retry.max_attempts = 1;
  config.transport = std::move(transport);
  return config;
}

TEST(S3GetObject, AddressesTheBucketByHostOnTheRegionalEndpointAndByPathOtherwise) {
  HttpResponse ok;
  ok.status = 200;
  ok.body = "[]";
  struct Case {
    std::string bucket;
    std::optional<std::string> endpoint;
    std::string url;
  };
  const Case cases[] = {
      {"my-bucket", std::nullopt, "https://my-bucket.s3.eu-west-1.amazonaws.com/dir/a%20b%2Bc.json"},
      {"my.bucket", std::nullopt, "https://s3.eu-west-1.amazonaws.com/my.bucket/dir/a%20b%2Bc.json"},
      {"my-bucket", "http://127.0.0.1:5000", "http://127.0.0.1:5000/my-bucket/dir/a%20b%2Bc.json"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<CannedTransport>(ok);
    s3::S3Client client(canned_config(transport).with_endpoint_url(c.endpoint));
    auto got = run(client.get_object({c.bucket, "dir/a b+c.json"}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "[]");
    const HttpRequest sent = transport->last();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.url(), c.url);
    EXPECT_TRUE(sent.headers.contains("X-Amz-Content-SHA256"));
    EXPECT_TRUE(sent.headers.contains("Authorization"));
  }
}

TEST(S3GetObject, ErrorRepliesGiveCodeMessageBothRequestIdsAndTheModelledKind) {
  struct Case {
    std::string code;
    s3::GetObjectErrorKind kind;
  };
  const Case cases[] = {{"NoSuchKey", s3::GetObjectErrorKind::no_such_key},
                        {"InvalidObjectState", s3::GetObjectErrorKind::invalid_object_state},
                        {"AccessDenied", s3::GetObjectErrorKind::unhandled}};
  for (const Case& c : cases) {
    HttpResponse reply;
    reply.status = 404;
    reply.headers.set("x-amz-request-id", "REQ1");
    reply.headers.set("x-amz-id-2", "HOST2");
    reply.body = "<?xml version=\"1.0\"?><Error><Code>" + c.code +
                 "</Code><Message>The thing.</Message><RequestId>other</RequestId></Error>";
    s3::S3Client client(canned_config(std::make_shared<CannedTransport>(reply)));
    auto got = run(client.get_object({"b", "k"}));
    ASSERT_FALSE(got);
    const ServiceError* error = got.error().service_error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, "The thing.");
    EXPECT_EQ(*error->extra("aws_request_id"), "REQ1");
    EXPECT_EQ(*error->extra("s3_extended_request_id"), "HOST2");
    EXPECT_EQ(s3::get_object_error_kind(got.error()), c.kind);
  }
}

class S3Integration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = platform::aws::testing::moto_endpoint();
    if (!endpoint) GTEST_SKIP() << "no moto_server (run through ctest)";
    endpoint_ = *endpoint;
  }
  std::string endpoint_;
};

TEST_F(S3Integration, ReadsAnObjectWholeAndPieceByPieceAndNamesWhatIsMissing) {
  const std::string bucket = "s3-client-" + platform::base::uuid_v4().substr(0, 8);
  std::string body(300000, 'x');
  body += "end";
  const std::string script =
      "import boto3,sys\n"
      "s3=boto3.client('s3',endpoint_url=sys.argv[1],region_name='us-east-1',aws_access_key_id='testing',"
      "aws_secret_access_key='testing')\n"
      "s3.create_bucket(Bucket=sys.argv[2])\n"
      "s3.put_object(Bucket=sys.argv[2],Key='dir/a b+c.json',Body=b'x'*300000+b'end')\n";
  const std::string command = "python3 -c \"" + script + "\" " + endpoint_ + " " + bucket;
  ASSERT_EQ(std::system(command.c_str()), 0);

  s3::S3Client client(platform::aws::testing::local_config(endpoint_));
  auto whole = run(client.get_object({bucket, "dir/a b+c.json"}));
  ASSERT_TRUE(whole) << whole.error().debug_text();
  EXPECT_EQ(whole->body, body);
  EXPECT_EQ(whole->content_length, body.size());

  std::string pieces;
  auto streamed = run(client.get_object_to({bucket, "dir/a b+c.json"}, [&](std::string_view p) { pieces += p; }));
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(streamed->body.empty());
  EXPECT_EQ(pieces, body);

  auto missing = run(client.get_object({bucket, "missing.json"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(s3::get_object_error_kind(missing.error()), s3::GetObjectErrorKind::no_such_key);
  EXPECT_TRUE(missing.error().request_id());
  auto no_bucket = run(client.get_object({bucket + "-gone", "k"}));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().code(), "NoSuchBucket");
}

}  // namespace
