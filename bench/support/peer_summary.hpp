#pragma once

// Side-by-side figures for benchmarks that measure one task with ours and
// with peers. Each benchmark is named "<task>/<library>" and runs several
// repetitions; after the run one line per task gives, for every library, the
// median rate and the min / median / max time of an iteration, and the ratio
// of our median rate to each peer's.
//
//   bench::spread(benchmark::RegisterBenchmark("parse/ours", fn));
//   bench::PeerSummary summary("ours");
//   benchmark::RunSpecifiedBenchmarks(&summary);
//   summary.print();

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Repetitions with min and max beside the median; only the aggregates shown.
inline benchmark::internal::Benchmark* spread(benchmark::internal::Benchmark* b, int repetitions = 5) {
  return b->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of)
      ->Unit(benchmark::kMillisecond);
}

class PeerSummary : public benchmark::ConsoleReporter {
 public:
  // `ours` is the library name the ratios are taken against; `rate` the
  // counter compared ("bytes_per_second" or "items_per_second").
  explicit PeerSummary(std::string ours, std::string rate = "bytes_per_second")
      : ours_(std::move(ours)), rate_(std::move(rate)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      Figures& f = tasks_[name.substr(0, slash)][name.substr(slash + 1)];
      const double ms = run.GetAdjustedRealTime();
      if (run.aggregate_name == "median") {
        f.median_ms = ms;
        if (auto it = run.counters.find(rate_); it != run.counters.end()) f.median_rate = it->second.value;
      } else if (run.aggregate_name == "min") {
        f.min_ms = ms;
      } else if (run.aggregate_name == "max") {
        f.max_ms = ms;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median rate of one task run with one library; 0 when not measured.
  double median_rate(const std::string& task, const std::string& library) const {
    const auto t = tasks_.find(task);
    if (t == tasks_.end()) return 0;
    const auto l = t->second.find(library);
    return l == t->second.end() ? 0 : l->second.median_rate;
  }

  void print() const {
    const bool bytes = rate_ == "bytes_per_second";
    std::printf("\n%-22s %-10s %12s %26s %10s\n", "task", "library", bytes ? "MB/s" : "items/s",
                "time ms min/median/max", "ours/peer");
    for (const auto& [task, libraries] : tasks_) {
      const auto ours = libraries.find(ours_);
      for (const auto& [library, f] : libraries) {
        char ratio[32] = "";
        if (ours != libraries.end() && library != ours_ && f.median_rate > 0) {
          std::snprintf(ratio, sizeof ratio, "%.2fx", ours->second.median_rate / f.median_rate);
        }
        std::printf("%-22s %-10s %12.1f %8.3f/%8.3f/%8.3f %10s\n", task.c_str(), library.c_str(),
                    bytes ? f.median_rate / 1e6 : f.median_rate, f.min_ms, f.median_ms, f.max_ms, ratio);
      }
    }
  }

 private:
  struct Figures {
    double median_rate = 0;
    double min_ms = 0;
    double median_ms = 0;
    double max_ms = 0;
  };
  std::string ours_;
  std::string rate_;
  std::map<std::string, std::map<std::string, Figures>> tasks_;
};

}  // namespace bench
