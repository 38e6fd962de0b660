// Tokens signed per second with a fixed clock and fixed credentials, beside
// botocore's generate_db_connect_auth_token signing the same request.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <corvabel/dsql/auth.hpp>

namespace {

using namespace std::chrono_literals;
namespace dsql = corvabel::dsql;

// Signs one token per iteration in this process, and a batch of 2,000 per iteration in a Python
// child. Both sides report items processed, so their rates compare per token although their
// iterations differ in size. The child times its own signing and prints the seconds, which become
// the iteration's time.
constexpr int kPythonTokens = 2'000;

void BM_SignToken(benchmark::State& state) {
  const platform::aws::Credentials credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                               std::string("FwoGZXIvYXdzEXAMPLE"));
  const dsql::TokenRequest request{"abcdefghijklmnopqrstuvwxyz.dsql.us-east-1.on.aws", "us-east-1", 300s, false};
  const auto at = std::chrono::system_clock::time_point(1'767'268'800s);
  for (auto _ : state) {
    auto token = dsql::presign_token(request, credentials, at);
    if (!token) {
      state.SkipWithError("signing failed");
      break;
    }
    // Touching the result keeps the compiler from dropping the signing as unused work.
    benchmark::DoNotOptimize(token->expose().data());
  }
  state.SetItemsProcessed(state.iterations());
}

// botocore in a child process; the script reports the seconds its signing took.
void BM_BotocoreToken(benchmark::State& state) {
  const std::string command =
      std::string(CORVABEL_PYTHON3) + " " + CORVABEL_DSQL_TOKEN_PY + " " + std::to_string(kPythonTokens);
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    if (pipe != nullptr && ::pclose(pipe) != 0) seconds = -1;
    // Zero counts as failure too, since no rate can be formed from it.
    if (seconds <= 0) {
      state.SkipWithError("python3 with botocore failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  // With the 3 iterations registered below this makes 6,000 tokens.
  state.SetItemsProcessed(state.iterations() * kPythonTokens);
}

BENCHMARK(BM_SignToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotocoreToken)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
