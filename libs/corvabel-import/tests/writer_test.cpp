/*
 * Drives DynamoDbImportWriter against a scripted in-memory write API and a sleeper that returns at
 * once, so retries, throttling and cancellation run with neither network nor real waiting. A test
 * sets a script on the fixture's api, sends a chunk through Fixture::write, then checks the
 * returned counts against the requests the fake recorded. Scripts must be in place before the
 * write starts, since the fake consults them on its calls. Overwrite mode is checked through the
 * recorded batches, skip-existing mode through the recorded single puts. The key-splitting,
 * condition and unprocessed-item helpers are also called directly, without a fixture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <corvabel/import/writer.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>

namespace {
using namespace corvabel::import;
using corvabel::protocol::imports::ImportPreflightIssueCode;
using platform::async::CancellationToken;
using platform::async::Task;

NormalizedImportItem item(std::string_view json) {
  auto parsed = platform::json::parse(json);
  EXPECT_TRUE(parsed) << json;
  return NormalizedImportItem{{}, std::move(parsed->as_object())};
}

std::vector<NormalizedImportItem> numbered(int count) {
  std::vector<NormalizedImportItem> items;
  // Keys run from k0 to k(count-1) and are all distinct, so such a chunk is never split for a
  // repeated key.
  for (int i = 0; i < count; ++i) items.push_back(item(R"({"pk":"k)" + std::to_string(i) + R"(","v":1})"));
  return items;
}

// A numeric key gets the prefix N, so N 1 reads "N1" and cannot be mistaken for the string "1". A
// missing key or one of another type gives "?".
std::string pk_of(const AttributeMap& map) {
  auto found = map.find("pk");
  if (found == map.end()) return "?";
  if (const auto* s = found->second.as_s()) return std::string(*s);
  if (const std::string* n = found->second.as_n()) return "N" + *n;
  return "?";
}

using BatchScript = std::function<std::expected<BatchWriteResponse, WriteApiError>(const BatchWriteRequest&, int)>;
using PutScript = std::function<std::expected<bool, WriteApiError>(const PutItemRequest&, int)>;

// Answers from its scripts; the second argument counts the calls so far.
class FakeWriteApi final : public DynamoWriteApi {
 public:
  Task<std::expected<bool, WriteApiError>> put_item(PutItemRequest request) const override {
    int call = 0;
    {
      // The runtime has two workers, so calls may overlap. Taking the size and appending under one
      // lock gives each call its own number, starting at 0.
      std::lock_guard lock(mutex);
      call = static_cast<int>(puts.size());
      puts.push_back(request);
    }
    // The script runs after the lock is released, so a script that changes captured state would
    // need its own synchronisation.
    co_return put_script(request, call);
  }
  Task<std::expected<BatchWriteResponse, WriteApiError>> batch_write_item(BatchWriteRequest request) const override {
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = static_cast<int>(batches.size());
      batches.push_back(request);
    }
    co_return batch_script(request, call);
  }

  // An empty response lists nothing as unprocessed, which the writer takes as the whole batch
  // written.
  BatchScript batch_script = [](const BatchWriteRequest&, int) { return BatchWriteResponse{}; };
  // True means the item was written; false means the condition did not hold, and the writer counts
  // the item as skipped.
  PutScript put_script = [](const PutItemRequest&, int) { return true; };
  // Mutable, like the two records below, because the interface's methods are const and still have
  // to record.
  mutable std::mutex mutex;
  mutable std::vector<BatchWriteRequest> batches;
  mutable std::vector<PutItemRequest> puts;
};

// Ignores the requested duration and only counts the waits, so a test can check how often the
// writer backed off.
class InstantSleeper final : public RetrySleeper {
 public:
  Task<void> sleep(RetryDuration) const override {
    ++waits;
    co_return;
  }
  mutable std::atomic<int> waits{0};
};

const DestinationKeySchema kPk{{"pk", DestinationKeyKind::s}, std::nullopt};

// The writer is built from api and sleeper, so it must stay declared after them. Both are shared
// pointers, which lets a test swap scripts and read records while the writer holds the same
// objects.
struct Fixture {
  platform::async::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<FakeWriteApi> api = std::make_shared<FakeWriteApi>();
  std::shared_ptr<InstantSleeper> sleeper = std::make_shared<InstantSleeper>();
  DynamoDbImportWriter writer{api, sleeper, "dest", kPk};

  // The token goes in by value, yet its copies share one state: a test sees on its own token that
  // the writer cancelled it.
  WriteChunkResult write(std::vector<NormalizedImportItem> chunk, ImportConflictMode mode, CancellationToken token) {
    return runtime.block_on(writer.write_chunk(std::move(chunk), mode, token)).value();
  }
};

TEST(ImportWriterOverwrite, SplitsAtRepeatedKeysSoTheLaterWriteWins) {
  Fixture f;
  // The third item repeats k1 and so opens a second run. The last k2 joins that run, which holds
  // only k1 and k3 by then: batches of 2 and 3 items. DynamoDB rejects a batch that names one key
  // twice.
  std::vector<NormalizedImportItem> chunk = {item(R"({"pk":"k1","n":"A"})"), item(R"({"pk":"k2","n":"B"})"),
                                             item(R"({"pk":"k1","n":"C"})"), item(R"({"pk":"k3","n":"D"})"),
                                             item(R"({"pk":"k2","n":"E"})")};
  const WriteChunkResult result = f.write(std::move(chunk), ImportConflictMode::overwrite, {});
  // The fields are error, written, skipped and failed, in that order.
  EXPECT_EQ(result, (WriteChunkResult{std::nullopt, 5, 0, 0}));
  ASSERT_EQ(f.api->batches.size(), 2U);
  EXPECT_EQ(f.api->batches[0].table, "dest");
  ASSERT_EQ(f.api->batches[0].items.size(), 2U);
  EXPECT_EQ(f.api->batches[0].items[1].find("n")->second.as_s() ? *f.api->batches[0].items[1].find("n")->second.as_s()
                                                                 : "",
            "B");
  ASSERT_EQ(f.api->batches[1].items.size(), 3U);
  EXPECT_EQ(*f.api->batches[1].items[0].find("n")->second.as_s(), "C");
}

TEST(ImportWriterKeys, SplitComparesTypedAndCanonicalKeys) {
  auto maps = [](std::initializer_list<std::string_view> jsons) {
    std::vector<AttributeMap> out;
    for (auto json : jsons) out.push_back(item_to_dynamo_map(item(json).item).value());
    return out;
  };
  const DestinationKeySchema pk_n{{"pk", DestinationKeyKind::n}, std::nullopt};
  // S "1" and N 1 differ; N 12 and 12.0 are one key; no pk never splits.
  auto mixed = split_at_repeated_keys(maps({R"({"pk":"1"})", R"({"pk":{"N":"1"}})", R"({"x":1})", R"({"x":2})"}), pk_n);
  EXPECT_EQ(mixed.size(), 1U);
  auto same = split_at_repeated_keys(maps({R"({"pk":{"N":"12"}})", R"({"pk":{"N":"12.0"}})"}), pk_n);
  EXPECT_EQ(same.size(), 2U);
  // With a sort key, the pair is the key.
  const DestinationKeySchema both{{"pk", DestinationKeyKind::s}, DestinationKeyAttribute{"sk", DestinationKeyKind::s}};
  auto pairs = split_at_repeated_keys(
      maps({R"({"pk":"a","sk":"1"})", R"({"pk":"a","sk":"2"})", R"({"pk":"a","sk":"1"})"}), both);
  // The third item repeats the pair a/1, so the runs hold 2 and 1 items; sharing only the
  // partition key a does not split.
  ASSERT_EQ(pairs.size(), 2U);
  EXPECT_EQ(pairs[0].size(), 2U);

  const SkipExistingCondition pk_only = skip_existing_condition(kPk);
  // The expression uses placeholders, and the names map ties them to the real attributes, so a key
  // name that is a DynamoDB reserved word still works.
  EXPECT_EQ(pk_only.expression, "attribute_not_exists(#pk)");
  const SkipExistingCondition pair = skip_existing_condition(both);
  EXPECT_EQ(pair.expression, "attribute_not_exists(#pk) AND attribute_not_exists(#sk)");
  EXPECT_EQ(pair.names, (platform::aws::dynamodb::NameMap{{"#pk", "pk"}, {"#sk", "sk"}}));
}

TEST(ImportWriterOverwrite, UnprocessedWithoutProgressFailsAfterElevenCalls) {
  Fixture f;
  f.api->batch_script = [](const BatchWriteRequest& request, int) {
    BatchWriteResponse response;
    // Always the last 10 of what was sent back.
    const std::size_t keep = std::min<std::size_t>(10, request.items.size());
    // The first call gets 25 items and hands back 10, which is progress. Each later call gets
    // those 10 and hands back all of them.
    response.unprocessed.assign(request.items.end() - static_cast<std::ptrdiff_t>(keep), request.items.end());
    return response;
  };
  CancellationToken token;
  const WriteChunkResult result = f.write(numbered(25), ImportConflictMode::overwrite, token);
  // One call with progress plus ten without it. The 15 items accepted by the first call still
  // count as written.
  EXPECT_EQ(f.api->batches.size(), 11U);
  EXPECT_EQ(result.written, 15U);
  EXPECT_EQ(result.failed, 10U);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, "Failed to batch write 10 item(s) after 10 attempts without progress.");
  EXPECT_EQ(result.error->code, ImportPreflightIssueCode::write_failed);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(ImportWriterOverwrite, LittleProgressOnEveryCallNeverFails) {
  Fixture f;
  f.api->batch_script = [](const BatchWriteRequest& request, int) {
    BatchWriteResponse response;
    // Only the first item is accepted each time, so the request shrinks 25, 24, ... 1 and the 25th
    // call leaves nothing over. The limit of ten therefore applies to calls without progress, not
    // to calls in total.
    if (request.items.size() > 1) response.unprocessed.assign(request.items.begin() + 1, request.items.end());
    return response;
  };
  const WriteChunkResult result = f.write(numbered(25), ImportConflictMode::overwrite, {});
  EXPECT_EQ(result, (WriteChunkResult{std::nullopt, 25, 0, 0}));
  EXPECT_EQ(f.api->batches.size(), 25U);
}

TEST(ImportWriterOverwrite, FailuresAndThrottling) {
  {
    // Throttled ten times in a row: the tenth call fails the batch.
    Fixture f;
    f.api->batch_script = [](const BatchWriteRequest&, int) {
      // The second field marks the error as throttling, which the writer retries; with false it
      // gives up after the first call.
      return std::expected<BatchWriteResponse, WriteApiError>(std::unexpected(WriteApiError{"Rate exceeded", true}));
    };
    const WriteChunkResult result = f.write(numbered(3), ImportConflictMode::overwrite, {});
    EXPECT_EQ(f.api->batches.size(), 10U);
    // Ten calls have nine waits between them; there is no wait after the last failure.
    EXPECT_EQ(f.sleeper->waits.load(), 9);
    EXPECT_EQ(result.error->message, "Failed to batch write items: Rate exceeded");
    EXPECT_EQ(result.failed, 3U);
  }
  {
    // Throttled twice, then written.
    Fixture f;
    f.api->batch_script = [](const BatchWriteRequest&, int call) {
      if (call < 2) {
        return std::expected<BatchWriteResponse, WriteApiError>(std::unexpected(WriteApiError{"slow down", true}));
      }
      // Both returns spell out the full type because the lambda's return type is deduced and must
      // be the same in each.
      return std::expected<BatchWriteResponse, WriteApiError>(BatchWriteResponse{});
    };
    EXPECT_EQ(f.write(numbered(3), ImportConflictMode::overwrite, {}), (WriteChunkResult{std::nullopt, 3, 0, 0}));
  }
  {
    // Not throttled: one call.
    Fixture f;
    f.api->batch_script = [](const BatchWriteRequest&, int) {
      return std::expected<BatchWriteResponse, WriteApiError>(std::unexpected(WriteApiError{"boom", false}));
    };
    const WriteChunkResult result = f.write(numbered(3), ImportConflictMode::overwrite, {});
    EXPECT_EQ(f.api->batches.size(), 1U);
    EXPECT_EQ(result.error->message, "Failed to batch write items: boom");
  }
  {
    // One malformed attribute among 25: nothing is sent.
    Fixture f;
    auto chunk = numbered(24);
    // An S attribute must hold a string, so the number 5 cannot be converted.
    chunk.push_back(item(R"({"pk":"bad","v":{"S":5}})"));
    const WriteChunkResult result = f.write(std::move(chunk), ImportConflictMode::overwrite, {});
    EXPECT_EQ(f.api->batches.size(), 0U);
    // Only the malformed item counts as failed. The 24 good ones appear in no count, because the
    // chunk is converted before the first request.
    EXPECT_EQ(result.failed, 1U);
    EXPECT_EQ(result.written, 0U);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->message.starts_with("Failed to marshal import item attribute 'v': ")) << result.error->message;
  }
  {
    // A cancelled token: the conversion runs, nothing is written, no error.
    Fixture f;
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(f.write(numbered(5), ImportConflictMode::overwrite, token), WriteChunkResult{});
    EXPECT_EQ(f.api->batches.size(), 0U);
  }
}

TEST(ImportWriterSkipExisting, ConditionalPutsCountWrittenAndSkipped) {
  Fixture f;
  // Decides by key rather than call number, so the outcome does not depend on the order in which
  // the puts arrive.
  f.api->put_script = [](const PutItemRequest& request, int) { return pk_of(request.item) != "k1"; };
  const WriteChunkResult result = f.write(numbered(4), ImportConflictMode::skip_existing, {});
  EXPECT_EQ(result, (WriteChunkResult{std::nullopt, 3, 1, 0}));
  ASSERT_EQ(f.api->puts.size(), 4U);
  EXPECT_EQ(f.api->puts[0].condition_expression, "attribute_not_exists(#pk)");
  EXPECT_EQ(f.api->puts[0].table, "dest");
  // DynamoDB's batch write takes no conditions, so this mode has to send one put per item.
  EXPECT_TRUE(f.api->batches.empty());

  CancellationToken token;
  token.cancel();
  EXPECT_EQ(f.write(numbered(4), ImportConflictMode::skip_existing, token), WriteChunkResult{});
}

TEST(ImportWriterSkipExisting, TenThrottledPutsFailTheItemAndStopTheOthers) {
  Fixture f;
  f.api->put_script = [](const PutItemRequest& request, int) -> std::expected<bool, WriteApiError> {
    if (pk_of(request.item) == "k0") return std::unexpected(WriteApiError{"Throughput exceeded", true});
    return true;
  };
  CancellationToken token;
  // The chunk holds only k0, so all ten recorded puts are attempts at the same item.
  const WriteChunkResult result = f.write(numbered(1), ImportConflictMode::skip_existing, token);
  EXPECT_EQ(f.api->puts.size(), 10U);
  EXPECT_EQ(result.failed, 1U);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, "Failed to write item: Throughput exceeded");
  EXPECT_TRUE(token.is_cancelled());

  // Items still waiting once one failed end as cancelled: counted nowhere.
  Fixture g;
  g.api->put_script = [](const PutItemRequest&, int) -> std::expected<bool, WriteApiError> {
    return std::unexpected(WriteApiError{"AccessDenied", false});
  };
  const WriteChunkResult stopped = g.write(numbered(3), ImportConflictMode::skip_existing, {});
  // How many puts start before the first failure stops the rest depends on scheduling, so only a
  // lower bound is fixed.
  EXPECT_GE(stopped.failed, 1U);
  EXPECT_EQ(stopped.written + stopped.skipped, 0U);
  // An error that is not throttling is never retried, so each recorded put stands for exactly one
  // failed item.
  EXPECT_EQ(stopped.failed, g.api->puts.size());
}

TEST(ImportWriterUnprocessed, TakesTheTableEntryOnly) {
  namespace ddb = platform::aws::dynamodb;
  auto put = [](std::string pk) {
    ddb::WriteRequest write;
    write.put_request = ddb::PutRequest{AttributeMap{{"pk", AttributeValue::string(std::move(pk))}}};
    return write;
  };
  // A response without an unprocessed map means that nothing was left over, not an error.
  EXPECT_EQ(unprocessed_puts(std::nullopt, "dest").value().size(), 0U);
  // The response is keyed by the plain table name although the destination is given as an ARN, so
  // the two have to be matched on the name that ends the ARN.
  auto by_name = unprocessed_puts(std::map<std::string, std::vector<ddb::WriteRequest>>{{"dest", {put("a"), put("b")}}},
                                  "arn:aws:dynamodb:us-east-1:1:table/dest");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->size(), 2U);
  // An entry for a foreign table is reported as an error; dropping it silently would let its items
  // pass as written.
  auto other = unprocessed_puts(std::map<std::string, std::vector<ddb::WriteRequest>>{{"other", {put("a")}}}, "dest");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "The batch response referenced an unexpected table.");
}

}  // namespace
