// Aurora DSQL region discovery over a fake control plane on a manual clock:
// the listing limits, the outcome of each kind of failure, the chosen
// describe error, the stored rows and their staleness, and the ledger records
// of the recorded interface.

#include "corvabel_lib/service/dsql_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <mutex>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/dsql_repository.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/manual_clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/writer.hpp>

#include "shell_test_support.hpp"
#include "test_dir.hpp"

namespace corvabel_lib::service::dsql_discovery {
namespace {

namespace async = platform::async;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kAccount = "123456789012";

std::string arn_of(std::string_view region, std::string_view id) {
  return "arn:aws:dsql:" + std::string(region) + ":" + std::string(kAccount) + ":cluster/" + std::string(id);
}

AwsError aws_failure(std::optional<std::string> code, std::optional<std::uint16_t> status,
                     corvabel::aws_tracing::AwsFailureKind kind = corvabel::aws_tracing::AwsFailureKind::service,
                     std::string message = "failed") {
  AwsError error;
  error.message = error.user_message = std::move(message);
  error.service = corvabel::aws_tracing::AwsService::dsql;
  error.aws_error_code = std::move(code);
  error.http_status = status;
  error.failure_kind = kind;
  return error;
}

// Fake calls now parked in their delay on the manual clock. The test moves
// the clock only while enough of them are, and then only to the next timer
// due, so every move fires a timer: the region's own limits see just the
// time the fakes take, however the threads are scheduled.
std::mutex g_parked_mutex;
int g_parked = 0;

int parked_calls() {
  std::lock_guard lock(g_parked_mutex);
  return g_parked;
}

// One fake delay: on the parked count once its timer is scheduled, off it
// once, when the timer fires (on the thread that moves the clock) or when the
// call is dropped.
struct FakeTimer {
  bool counted = false;
  bool done = false;
  void park() {
    std::lock_guard lock(g_parked_mutex);
    if (!done) {
      counted = true;
      ++g_parked;
    }
  }
  void settle() {
    std::lock_guard lock(g_parked_mutex);
    if (!done && counted) --g_parked;
    done = true;
  }
};

struct FakeTimerGuard {
  std::shared_ptr<FakeTimer> timer;
  async::Clock* clock;
  async::TimerId id;
  ~FakeTimerGuard() {
    clock->cancel(id);
    timer->settle();
  }
};

async::Task<void> fake_delay(async::Duration delay) {
  if (delay.count() == 0) co_return;
  auto timer = std::make_shared<FakeTimer>();
  auto woken = std::make_shared<async::Semaphore>(0);
  auto& clock = async::current_runtime().clock();
  FakeTimerGuard guard{timer, &clock, clock.schedule(clock.now() + delay, [timer, woken] {
                         timer->settle();
                         woken->add_permits(1);
                       })};
  timer->park();
  auto waiting = woken->acquire();
  (void)co_await std::move(waiting);
}

// A region's control plane: pages by token ("" is the first), each call
// waiting its delay on the manual clock.
class FakeControl final : public control::DsqlControlApi {
 public:
  std::string region = "us-east-1";
  std::map<std::string, control::ControlResult<control::ClusterPage>> pages;
  bool endless = false;  // every page answers one cluster and a new token
  std::map<std::string, DsqlError> describe_failures;  // by identifier
  async::Duration page_delay = milliseconds(0);
  async::Duration describe_delay = milliseconds(50);
  mutable std::mutex mutex;
  mutable int list_calls = 0;
  mutable int describing = 0;
  mutable int most_describing = 0;

  async::Task<control::ControlResult<control::ClusterPage>> list_clusters(
      std::optional<std::string> token) const override {
    return list(token.value_or(""));
  }
  async::Task<control::ControlResult<control::ClusterDetails>> get_cluster(std::string identifier) const override {
    return describe(std::move(identifier));
  }
  async::Task<control::ControlResult<control::VpcEndpointService>> get_vpc_endpoint_service_name(
      std::string) const override {
    return no_service();
  }

 private:
  async::Task<control::ControlResult<control::ClusterPage>> list(std::string token) const {
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = ++list_calls;
    }
    auto waiting = fake_delay(page_delay);
    co_await std::move(waiting);
    if (endless) {
      control::ClusterPage page;
      const std::string id = "c" + std::to_string(call);
      page.clusters.push_back({arn_of(region, id), id});
      page.next_token = "t" + std::to_string(call);
      co_return page;
    }
    co_return pages.at(token);
  }
  async::Task<control::ControlResult<control::ClusterDetails>> describe(std::string identifier) const {
    {
      std::lock_guard lock(mutex);
      most_describing = std::max(most_describing, ++describing);
    }
    auto waiting = fake_delay(describe_delay);
    co_await std::move(waiting);
    {
      std::lock_guard lock(mutex);
      --describing;
    }
    if (auto failed = describe_failures.find(identifier); failed != describe_failures.end()) {
      co_return std::unexpected(failed->second);
    }
    control::ClusterDetails details;
    details.identifier = identifier;
    details.arn = arn_of(region, identifier);
    details.status = control::ClusterStatus(control::ClusterStatus::Value::Active);
    details.tags = {{"b", "2"}, {"a", "1"}};
    details.deletion_protection = true;
    details.encryption = control::ClusterEncryption{"AWS_OWNED_KMS_KEY", "ENABLED", std::nullopt};
    co_return details;
  }
  async::Task<control::ControlResult<control::VpcEndpointService>> no_service() const {
    co_return std::unexpected(DsqlError::internal("not faked"));
  }
};

control::ClusterPage page_of(const std::string& region, std::vector<std::string> ids,
                             std::optional<std::string> next = std::nullopt) {
  control::ClusterPage page;
  for (auto& id : ids) page.clusters.push_back({arn_of(region, id), id});
  page.next_token = std::move(next);
  return page;
}

class DsqlDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = corvabel::local_store::setup_db_at(dir_.path() / "corvabel.db");
    ASSERT_TRUE(connection.has_value());
    app_.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  }

  // Runs the task to its end. The clock moves only while at least
  // `sleepers_` fake calls are parked and the timers of their call limits and
  // of the region's limit are scheduled beside them (a call's limit is
  // scheduled just after its fake's timer), and then only to the next
  // pending deadline: each move fires a timer, so the region's limits see
  // just the time the fakes take, however the threads are scheduled.
  template <class T>
  T finish(async::Task<T> task) {
    auto handle = runtime_.spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!handle.is_finished()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the discovery did not end";
        handle.abort();
        break;
      }
      const int parked = parked_calls();
      const auto next = clock_->next_deadline();
      if (parked < sleepers_ || clock_->pending_timers() < static_cast<std::size_t>(1 + 2 * parked) || !next) {
        std::this_thread::yield();
        continue;
      }
      clock_->advance(std::max(*next - clock_->now(), async::Duration::zero()));
    }
    auto result = handle.take_result();
    if (!result) return T{};
    return std::move(*result);
  }

  DsqlRegionOutcome discover(std::shared_ptr<const control::DsqlControlApi> api) {
    auto outcome = finish(discover_region_with_api(app_, std::move(api), "dev", "us-east-1"));
    return outcome;
  }

  std::vector<corvabel::protocol::dsql::DsqlCluster> stored() {
    auto guard = app_.try_state<corvabel::local_store::DbState>()->lock();
    corvabel::local_store::DsqlRepository repository(guard->connection());
    auto clusters = repository.list_clusters();
    EXPECT_TRUE(clusters.has_value());
    return clusters ? std::move(*clusters) : std::vector<corvabel::protocol::dsql::DsqlCluster>{};
  }

  std::vector<std::pair<std::string, platform::json::Value>> ledger_events() {
    std::vector<std::pair<std::string, platform::json::Value>> out;
    for (const auto& e : sink_->events()) {
      if (e.name.starts_with("aws-call-")) out.emplace_back(e.name, parse_json(e.payload)["record"]);
    }
    return out;
  }

  TestDir dir_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::Runtime runtime_{{.worker_threads = 2, .clock = clock_}};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  host::AppHandle app_{sink_, &runtime_};
  int sleepers_ = 1;
};

// Two pages of three clusters, one description failing: all three come back
// in listing order with one discovery time, the failed one undescribed, the
// others with their details; the rows are stored, and at most four
// descriptions ran at once.
TEST_F(DsqlDiscoveryTest, ListsDescribesAndStoresARegion) {
  auto fake = std::make_shared<FakeControl>();
  fake->pages.emplace("", page_of("us-east-1", {"a", "b"}, "next"));
  fake->pages.emplace("next", page_of("us-east-1", {"c"}));
  fake->describe_failures.emplace(
      "b", DsqlError::aws(aws_failure("InternalServerException", 500)));
  auto outcome = discover(fake);
  if (outcome.notice) ADD_FAILURE() << outcome.notice->message;
  if (outcome.failure) ADD_FAILURE() << *outcome.failure;
  ASSERT_EQ(outcome.clusters.size(), 3U);
  EXPECT_FALSE(outcome.failure);
  EXPECT_FALSE(outcome.notice);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->aws_error_code, "InternalServerException");
  ASSERT_TRUE(outcome.persist);
  EXPECT_TRUE(outcome.persist->complete);
  const auto& a = outcome.clusters[0];
  const auto& b = outcome.clusters[1];
  EXPECT_EQ(a.identifier, "a");
  EXPECT_EQ(b.identifier, "b");
  EXPECT_EQ(outcome.clusters[2].identifier, "c");
  EXPECT_EQ(a.id, corvabel::local_store::dsql_cluster_id("dev", kAccount, "us-east-1", "a"));
  EXPECT_EQ(a.status, "ACTIVE");
  EXPECT_TRUE(a.described);
  EXPECT_EQ(a.encryption_type, "AWS_OWNED_KMS_KEY");
  EXPECT_EQ(a.deletion_protection, true);
  EXPECT_EQ(std::vector(a.tags.begin(), a.tags.end()),
            (std::vector<std::pair<const std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(a.endpoint, "a.dsql.us-east-1.on.aws");
  EXPECT_FALSE(b.described);
  EXPECT_FALSE(b.status);
  EXPECT_TRUE(b.tags.empty());
  EXPECT_FALSE(b.deletion_protection);
  EXPECT_TRUE(a.discovered_at.ends_with("+00:00")) << a.discovered_at;
  for (const auto& cluster : outcome.clusters) EXPECT_EQ(cluster.discovered_at, a.discovered_at);
  EXPECT_EQ(stored().size(), 3U);
  EXPECT_LE(fake->most_describing, 4);
}

TEST_F(DsqlDiscoveryTest, DescribesAtMostFourAtOnce) {
  auto fake = std::make_shared<FakeControl>();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("k" + std::to_string(i));
  fake->pages.emplace("", page_of("us-east-1", ids));
  sleepers_ = 4;  // the clock moves once four descriptions wait
  auto outcome = discover(fake);
  EXPECT_EQ(outcome.clusters.size(), 12U);
  EXPECT_EQ(fake->most_describing, 4);
}

// A listing that never ends stops after 100 pages, stored as incomplete.
TEST_F(DsqlDiscoveryTest, StopsAfterOneHundredPages) {
  auto fake = std::make_shared<FakeControl>();
  fake->endless = true;
  fake->page_delay = milliseconds(1);
  fake->describe_delay = milliseconds(1);
  auto outcome = discover(fake);
  EXPECT_EQ(fake->list_calls, 100);
  EXPECT_EQ(outcome.clusters.size(), 100U);
  ASSERT_TRUE(outcome.persist);
  EXPECT_FALSE(outcome.persist->complete);
}

// Staleness over two runs: a second listing that repeats its token stores as
// incomplete and keeps the earlier cluster fresh; a complete empty listing
// marks it stale.
TEST_F(DsqlDiscoveryTest, OnlyACompleteListingMakesClustersStale) {
  auto first = std::make_shared<FakeControl>();
  first->pages.emplace("", page_of("us-east-1", {"old"}));
  (void)discover(first);

  auto repeating = std::make_shared<FakeControl>();
  repeating->pages.emplace("", page_of("us-east-1", {"new"}, "same"));
  repeating->pages.emplace("same", page_of("us-east-1", {}, "same"));
  auto outcome = discover(repeating);
  EXPECT_EQ(repeating->list_calls, 2);
  ASSERT_TRUE(outcome.persist);
  EXPECT_FALSE(outcome.persist->complete);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2U);
  for (const auto& row : rows) EXPECT_FALSE(row.is_stale) << row.identifier;

  auto empty = std::make_shared<FakeControl>();
  empty->pages.emplace("", page_of("us-east-1", {}));
  outcome = discover(empty);
  ASSERT_TRUE(outcome.persist);
  EXPECT_TRUE(outcome.persist->complete);
  rows = stored();
  ASSERT_EQ(rows.size(), 2U);
  for (const auto& row : rows) EXPECT_TRUE(row.is_stale) << row.identifier;
}

// Time limits: a page answering after 11 s fails the region with the
// time-out error; a listing that needs more than 25 s in all ends with the
// time-out notice. Nothing is stored either way.
TEST_F(DsqlDiscoveryTest, TimeLimitsStoreNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The clock harness can let the 11 s page answer before the 10 s limit's
  // handler runs when the sanitizers slow the workers; the main build runs it.
  GTEST_SKIP() << "timing of the manual clock harness under the sanitizers";
#endif
  auto slow_page = std::make_shared<FakeControl>();
  slow_page->pages.emplace("", page_of("us-east-1", {"a"}));
  slow_page->page_delay = seconds(11);
  auto outcome = discover(slow_page);
  ASSERT_TRUE(outcome.failure);
  EXPECT_NE(outcome.failure->find("timed out after 10 s"), std::string::npos) << *outcome.failure;
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->failure_kind, corvabel::aws_tracing::AwsFailureKind::timeout);
  EXPECT_FALSE(outcome.notice);
  EXPECT_TRUE(outcome.clusters.empty());

  auto slow_region = std::make_shared<FakeControl>();
  slow_region->endless = true;
  slow_region->page_delay = seconds(9);
  outcome = discover(slow_region);
  ASSERT_TRUE(outcome.notice);
  EXPECT_EQ(outcome.notice->kind, corvabel::protocol::tables::DsqlDiscoveryNoticeKind::timeout);
  EXPECT_EQ(outcome.notice->message, "Aurora DSQL discovery didn't answer in time.");
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.failure);
  EXPECT_FALSE(outcome.persist);
  EXPECT_TRUE(stored().empty());
}

// ListClusters failures: refused → access denied with the error; a name that
// does not resolve → unsupported region without one; anything else fails.
TEST_F(DsqlDiscoveryTest, ListingFailuresBecomeNoticesOrFailures) {
  using Kind = corvabel::protocol::tables::DsqlDiscoveryNoticeKind;
  using corvabel::aws_tracing::AwsFailureKind;
  struct Case {
    const char* name;
    AwsError failure;
    std::optional<Kind> notice;
    bool error;
  };
  const Case cases[] = {
      {"403", aws_failure("AccessDeniedException", 403), Kind::access_denied, true},
      {"dns", aws_failure(std::nullopt, std::nullopt, AwsFailureKind::dispatch, "failed to lookup address information"),
       Kind::unsupported_region, false},
      {"500", aws_failure("InternalServerException", 500), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeControl>();
    fake->pages.emplace("", std::unexpected(DsqlError::aws(c.failure)));
    auto outcome = discover(fake);
    EXPECT_TRUE(outcome.clusters.empty()) << c.name;
    EXPECT_FALSE(outcome.persist) << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.error) << c.name;
    if (c.notice) {
      ASSERT_TRUE(outcome.notice) << c.name;
      EXPECT_EQ(outcome.notice->kind, *c.notice) << c.name;
      EXPECT_FALSE(outcome.failure) << c.name;
    } else {
      EXPECT_FALSE(outcome.notice) << c.name;
      EXPECT_TRUE(outcome.failure) << c.name;
    }
  }
  EXPECT_TRUE(stored().empty());
}

// The region's error among the describe failures: the first that means the
// sign-in ended, else the first; failures without an AWS error are not
// reported. A cluster whose ARN does not parse is left out.
TEST_F(DsqlDiscoveryTest, ChoosesTheDescribeErrorAndSkipsUnreadableArns) {
  struct Case {
    const char* name;
    std::vector<std::optional<AwsError>> failures;  // per cluster; none: a failure without an AWS error
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"first", {aws_failure("Throttling", 400), aws_failure("InternalServerException", 500)}, "Throttling"},
      {"sign-in ended", {aws_failure("Throttling", 400), aws_failure("ExpiredTokenException", 403)},
       "ExpiredTokenException"},
      {"no aws error", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    RegionListed listed;
    listed.region = "us-east-1";
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      control::DiscoveredCluster cluster;
      cluster.identifier = "c" + std::to_string(i);
      cluster.arn = arn_of("us-east-1", cluster.identifier);
      cluster.region = "us-east-1";
      cluster.describe_error = c.failures[i] ? DsqlError::aws(*c.failures[i]) : DsqlError::transport("reset");
      listed.clusters.push_back(std::move(cluster));
    }
    control::DiscoveredCluster unreadable;
    unreadable.identifier = "x";
    unreadable.arn = "not-an-arn";
    listed.clusters.push_back(std::move(unreadable));
    auto outcome = region_outcome("dev", "us-east-1", std::move(listed), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(outcome.clusters.size(), c.failures.size()) << c.name;
    ASSERT_EQ(outcome.error.has_value(), c.chosen.has_value()) << c.name;
    if (c.chosen) {
      EXPECT_EQ(outcome.error->aws_error_code, c.chosen) << c.name;
    }
    ASSERT_TRUE(outcome.persist);
    EXPECT_EQ(outcome.persist->clusters.size(), c.failures.size()) << c.name;
  }
}

// The recorded interface: one record per call with the page's cluster count
// or the identifier as resource.
TEST_F(DsqlDiscoveryTest, RecordsEveryCall) {
  auto fake = std::make_shared<FakeControl>();
  fake->pages.emplace("", page_of("us-east-1", {"a", "b"}, "next"));
  fake->pages.emplace("next", page_of("us-east-1", {"c"}));
  auto api = std::make_shared<LedgerDsqlControlApi>(app_, "dev", "us-east-1", fake,
                                                    aws_call_ledger::AwsCallScope{std::nullopt, "flow", "tab"},
                                                    control::ControlEndpoint{});
  auto outcome = discover(api);
  EXPECT_EQ(outcome.clusters.size(), 3U);
  std::vector<std::string> list_summaries;
  std::vector<std::string> described;
  for (const auto& [name, record] : ledger_events()) {
    if (name != "aws-call-finished") continue;
    EXPECT_EQ(record["service"].as_string(), "dsql");
    EXPECT_EQ(record["profile"].as_string(), "dev");
    EXPECT_EQ(record["flowId"].as_string(), "flow");
    if (record["operation"].as_string() == "ListClusters") {
      EXPECT_EQ(record["resource"].as_string(), "us-east-1");
      list_summaries.push_back(platform::json::write(record["resultSummary"]));
    } else {
      EXPECT_EQ(record["operation"].as_string(), "GetCluster");
      described.push_back(record["resource"].as_string());
    }
  }
  EXPECT_EQ(list_summaries, (std::vector<std::string>{R"({"clusterCount":2})", R"({"clusterCount":1})"}));
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"a", "b", "c"}));
}

// A call dropped before it answers (by a limit or with its run) closes its
// record as cancelled. The run is dropped while the call waits, without moving
// the clock: the recording wrapper's own timers make a clock-driven drop
// depend on thread timing.
TEST_F(DsqlDiscoveryTest, RecordsADroppedCallAsCancelled) {
  auto slow = std::make_shared<FakeControl>();
  slow->pages.emplace("", page_of("us-east-1", {"a"}));
  slow->page_delay = std::chrono::hours(1);
  auto slow_api = std::make_shared<LedgerDsqlControlApi>(app_, "dev", "us-east-1", slow, aws_call_ledger::AwsCallScope{},
                                                         control::ControlEndpoint{});
  const std::size_t before = ledger_events().size();
  auto handle = runtime_.spawn(discover_region_with_api(app_, slow_api, "dev", "us-east-1"));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (parked_calls() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(parked_calls(), 1);
  handle.abort();
  while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(handle.is_finished());
  auto events = ledger_events();
  while (events.size() < before + 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    events = ledger_events();
  }
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events.back().first, "aws-call-failed");
  EXPECT_EQ(events.back().second["phase"].as_string(), "cancelled");
}

// ---- PrivateLink --------------------------------------------------------------------

control::VpcEndpointDns endpoint_of(std::optional<std::string> state, std::vector<std::string> names) {
  return control::VpcEndpointDns{"vpce", std::nullopt, std::move(state), false, std::move(names)};
}

TEST(DsqlPrivateLinkHosts, AvailableNamesThenStoredOnesTrimmedAndOncePerSpelling) {
  struct Case {
    const char* name;
    std::vector<control::VpcEndpointDns> endpoints;
    std::vector<std::string> stored;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"states",
       {endpoint_of("Available", {"a.example"}), endpoint_of("pending", {"p.example"}),
        endpoint_of(std::nullopt, {"n.example"}), endpoint_of("available", {"c.example"})},
       {},
       {"a.example", "c.example"}},
      {"trimmed, wildcards and blanks dropped",
       {endpoint_of("AVAILABLE", {"  a.example ", "*.a.example", "   ", "b.example"})},
       {},
       {"a.example", "b.example"}},
      {"first spelling kept, stored after",
       {endpoint_of("available", {"Vpce.Example", "vpce.example"})},
       {"VPCE.EXAMPLE", " saved.example", "*.saved.example"},
       {"Vpce.Example", "saved.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vpc_endpoint_hosts(c.endpoints, c.stored), c.hosts) << c.name;
}

TEST(DsqlPrivateLinkNote, AccessFailuresPointToTheNetworkingAccount) {
  const std::string denied =
      "This profile can't list VPC endpoints (ec2:DescribeVpcEndpoints). They often live in a shared networking "
      "account. Enter the VPC endpoint DNS name manually.";
  struct Case {
    const char* name;
    DsqlError error;
    std::string note;
  };
  const Case cases[] = {
      {"403 without a code", DsqlError::aws(aws_failure(std::nullopt, 403)), denied},
      {"UnauthorizedOperation", DsqlError::aws(aws_failure("UnauthorizedOperation", 400)), denied},
      {"AuthFailure", DsqlError::aws(aws_failure("AuthFailure", 401)), denied},
      {"other", DsqlError::internal("Broken pipe..."),
       "DescribeVpcEndpoints failed: Broken pipe. Enter the VPC endpoint DNS name manually."},
  };
  for (const auto& c : cases) EXPECT_EQ(vpc_endpoint_lookup_note(c.error), c.note) << c.name;
}

// A service-name answer, and EC2 pages that each take `page_delay` and
// always have a next token.
class FakeLink final : public control::DsqlControlApi, public control::VpcEndpointApi {
 public:
  bool name_hangs = false;
  async::Duration page_delay = seconds(4);
  mutable std::atomic<int> pages{0};
  async::Notify never;

  async::Task<control::ControlResult<control::ClusterPage>> list_clusters(std::optional<std::string>) const override {
    co_return std::unexpected(DsqlError::internal("not faked"));
  }
  async::Task<control::ControlResult<control::ClusterDetails>> get_cluster(std::string) const override {
    co_return std::unexpected(DsqlError::internal("not faked"));
  }
  async::Task<control::ControlResult<control::VpcEndpointService>> get_vpc_endpoint_service_name(
      std::string) const override {
    if (name_hangs) co_await never.notified();
    co_return control::VpcEndpointService{"svc", std::string("")};
  }
  async::Task<control::ControlResult<control::VpcEndpointPage>> describe_vpc_endpoints(
      std::string, std::optional<std::string>) const override {
    const int page = ++pages;
    co_await async::sleep(page_delay);
    control::VpcEndpointPage answer;
    answer.endpoints.push_back(endpoint_of("available", {"p" + std::to_string(page) + ".example"}));
    answer.next_token = "t" + std::to_string(page);
    co_return answer;
  }
};

// The clock moves to each next deadline until the resolution ends.
corvabel::protocol::dsql::DsqlPrivateLinkResolution resolve_on(async::Runtime& runtime, async::ManualClock& clock,
                                                               async::Task<corvabel::protocol::dsql::DsqlPrivateLinkResolution> task) {
  auto handle = runtime.spawn(std::move(task));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) {
    if (const auto next = clock.next_deadline()) {
      clock.advance(std::max(*next - clock.now(), async::Duration::zero()));
    } else {
      std::this_thread::yield();
    }
  }
  auto result = handle.take_result();
  EXPECT_TRUE(result.has_value()) << "the resolution did not end";
  return result ? std::move(*result) : corvabel::protocol::dsql::DsqlPrivateLinkResolution{};
}

TEST_F(DsqlDiscoveryTest, PrivateLinkLimitsEndLookupsWithNotes) {
  FakeLink late_name;
  late_name.name_hangs = true;
  auto resolution = resolve_on(runtime_, *clock_, privatelink_resolution(app_, late_name, late_name, "c"));
  EXPECT_EQ(resolution.notes, "GetVpcEndpointServiceName didn't answer in time.");
  EXPECT_FALSE(resolution.endpoint_service_name);
  EXPECT_EQ(late_name.pages, 0) << "no EC2 call after a late service name";

  // Pages of 4 s each, always with a new token: the whole lookup stops at
  // 10 s although each request has more time of its own.
  FakeLink slow_pages;
  resolution = resolve_on(runtime_, *clock_, privatelink_resolution(app_, slow_pages, slow_pages, "c"));
  EXPECT_EQ(resolution.notes, "DescribeVpcEndpoints didn't answer in time. Enter the VPC endpoint DNS name manually.");
  EXPECT_EQ(resolution.endpoint_service_name, "svc");
  EXPECT_FALSE(resolution.cluster_vpc_endpoint) << "an empty cluster VPC endpoint";
  EXPECT_TRUE(resolution.vpc_endpoint_hosts.empty());
  EXPECT_GE(slow_pages.pages, 1);
}

}  // namespace
}  // namespace corvabel_lib::service::dsql_discovery
