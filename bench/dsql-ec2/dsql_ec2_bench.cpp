// DescribeVpcEndpoints pages per second: one page of 100 endpoints asked for
// again and again through Ec2QueryVpcEndpointApi (signing, one HTTP exchange,
// the XML reader) against a loopback stub, beside boto3's
// describe_vpc_endpoints asking for the same page on the same stub, in the
// same run.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <corvabel/dsql/control/ec2.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

namespace {

using Clock = std::chrono::steady_clock;
// Sets the stub's page size and is also the count that the first reply is checked against.
constexpr int kPerPage = 100;
// The same number of calls is passed to the boto3 script, so both sides average over equal work.
constexpr int kCalls = 400;
constexpr std::string_view kService = "com.amazonaws.vpce.us-east-1.vpce-svc-bench";

}  // namespace

int main() {
  // The stub prints its port, then serves until its standard input closes.
  int in[2], out[2];
  // Close-on-exec keeps in[1] out of the child processes; a copy held there would stop the stub
  // from seeing its input end. The dup2 copies on descriptors 0 and 1 do survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/env", "python3", CORVABEL_DSQL_CONTROL_STUB, "--pages", "2",
                                   "--per-page", std::to_string(kPerPage)};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change before the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t stub_pid = -1;
  if (::posix_spawn(&stub_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FILE* stub = ::fdopen(out[0], "r");
  char line[256];
  int port = 0;
  // The stub's port line doubles as its ready signal: no request is made before it has been read
  // and parsed.
  if (stub == nullptr || fgets(line, sizeof line, stub) == nullptr || std::sscanf(line, "%d", &port) != 1) {
    std::printf("stub did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Set before the client is built and before the runtime's threads exist, as setenv must not race
  // with readers of the environment.
  setenv("AWS_ENDPOINT_URL_EC2", url.c_str(), 1);

  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
      platform::aws::Credentials("AKIDBENCH", "bench", std::nullopt, std::nullopt, "bench"));
  const auto api = corvabel::dsql::control::Ec2QueryVpcEndpointApi(config, "us-east-1").with_profile("bench");
  platform::async::Runtime runtime({.worker_threads = 2});
  // Makes one call, blocks until it ends and returns the number of endpoints. A failure ends the
  // process here, so the timed loop needs no checks; the exit also closes in[1], which lets the
  // stub finish.
  const auto ask = [&]() -> std::size_t {
    // The second argument is empty on each call, so the same page is requested every time.
    auto page = runtime.block_on(api.describe_vpc_endpoints(std::string(kService), std::nullopt));
    if (!page || !*page) {
      std::printf("call failed: %s\n", page ? page->error().display().c_str() : "runtime");
      std::exit(1);
    }
    return (*page)->endpoints.size();
  };
  // This untimed call checks the page size and keeps any first-call cost out of the measured loop.
  if (ask() != kPerPage) {
    std::printf("wrong endpoint count\n");
    return 1;
  }
  const auto started = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)ask();
  // Calls divided by seconds: 400 calls in 0.5 s would give 800 pages/s.
  const double ours = kCalls / std::chrono::duration<double>(Clock::now() - started).count();

  // Stays 0 unless a rate is parsed below, and 0 is later read as not measured.
  double boto3 = 0;
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_VPC_ENDPOINTS + " " + url + " " +
                              std::string(kService) + " " + std::to_string(kCalls) + " 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    while (fgets(line, sizeof line, pipe)) {
      // A parsed rate ends the condition early, so only lines that are neither the rate nor the
      // endpoint count are echoed, Python errors among them.
      if (std::sscanf(line, "pages_per_second %lf", &boto3) != 1 && std::string(line).rfind("endpoints ", 0) != 0) {
        std::fputs(line, stdout);
      }
    }
    pclose(pipe);
  }

  std::printf("DescribeVpcEndpoints pages of %d endpoints, %d calls one after another\n", kPerPage, kCalls);
  std::printf("ours %.1f pages/s\n", ours);
  // Both figures are rates, so a larger ratio is better, and the test also prevents a division by
  // zero.
  if (boto3 > 0) {
    std::printf("boto3 %.1f pages/s; ours / boto3 = %.2fx (goal: at least 5x)\n", boto3, ours / boto3);
  } else {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  }

  runtime.shutdown();
  ::close(in[1]);
  // The stub exits once in[1] is closed, as done just above; waiting first would never return.
  int status = 0;
  ::waitpid(stub_pid, &status, 0);
  std::fclose(stub);
  return 0;
}
