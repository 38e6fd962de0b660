// CSV sources of one very wide record through both CSV readers of the
// imports: a request document's (prepare_reader_control, a header alone and
// a header with one row) and the desktop table import's (validate_csv_bytes,
// a header with one row). For each width it prints the bytes, the minimum,
// median and maximum time over the runs, and the median time per byte: with
// a cost in proportion to the bytes, the time per byte stays about the same
// from one width to the next. Then, for the widest sources, how long the
// request document's reader goes on after a cancel, for cancels at moments
// spread over the reading (min/median/max; "-" when every reading ended
// before its cancel came).
//
// usage: import_csv_width_bench [runs] [columns...]   (default: 7 20000 100000 400000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/import/preflight.hpp>
#include <corvabel/import/wexl.hpp>

#include "../support/min_median_max.hpp"

namespace {

namespace wexl = corvabel::import::wexl;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;
using Clock = std::chrono::steady_clock;

const corvabel::import::DestinationKeySchema kKeys{{"pk", corvabel::import::DestinationKeyKind::s}, std::nullopt};

// Bytes from memory.
class MemoryReader final : public platform::base::ByteReader {
 public:
  explicit MemoryReader(const std::string& bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

// `work` `runs` times; exits when it fails.
Spread timed(int runs, const std::function<bool()>& work) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) std::exit(1);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return spread(std::move(seconds));
}

void print(const char* what, long columns, std::size_t bytes, Spread s) {
  std::printf("%-34s %7ld columns %9zu bytes: min %8.2f  median %8.2f  max %8.2f ms, %6.1f ns/byte\n", what, columns,
              bytes, s.min * 1e3, s.median * 1e3, s.max * 1e3, s.median * 1e9 / static_cast<double>(bytes));
}

bool prepared(const std::string& bytes) {
  RunControl run;
  const OperationControl control = run.start_operation(std::nullopt);
  auto result = wexl::prepare_reader_control(std::make_unique<MemoryReader>(bytes),
                                             *wexl::ImportFileFormat::from_name("csv"), kKeys, &control);
  if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  return result.has_value();
}

// Milliseconds from a cancel to the reader's answer, which must be the
// cancel, for cancels at `runs` moments spread evenly over a reading of
// `seconds` (a reading that ends before its cancel is left out).
std::vector<double> stop_after_cancel(int runs, const std::string& bytes, double seconds) {
  std::vector<double> stops;
  for (int i = 1; i <= runs; ++i) {
    RunControl run;
    const OperationControl control = run.start_operation(std::nullopt);
    const auto delay = std::chrono::duration<double>(seconds * i / (runs + 1));
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancelled_at = Clock::now();
      control.cancel();
    });
    auto result = wexl::prepare_reader_control(std::make_unique<MemoryReader>(bytes),
                                               *wexl::ImportFileFormat::from_name("csv"), kKeys, &control);
    const auto answered = Clock::now();
    canceller.join();
    // A reading that ended before its cancel came tells nothing.
    if (result) continue;
    if (result.error() != "WEXL_CANCELLED") std::exit(1);
    stops.push_back(std::chrono::duration<double, std::milli>(answered - cancelled_at).count());
  }
  return stops;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<long> widths;
  for (int i = 2; i < argc; ++i) widths.push_back(std::strtol(argv[i], nullptr, 10));
  if (widths.empty()) widths = {20'000, 100'000, 400'000};
  std::string widest_header;
  std::string widest_source;
  Spread header_time;
  Spread source_time;
  for (const long columns : widths) {
    std::string header = "pk";
    std::string row = "k";
    for (long c = 1; c < columns; ++c) {
      header += ",c" + std::to_string(c);
      row += ",v" + std::to_string(c);
    }
    header += "\n";
    const std::string source = header + row + "\n";
    header_time = timed(runs, [&] { return prepared(header); });
    print("request document, header alone", columns, header.size(), header_time);
    source_time = timed(runs, [&] { return prepared(source); });
    print("request document, header and row", columns, source.size(), source_time);
    print("table import, header and row", columns, source.size(), timed(runs, [&] {
            return corvabel::import::validate_csv_bytes(source, corvabel::import::ImportSourceKind::file, "bench",
                                                        kKeys)
                .has_value();
          }));
    widest_header = header;
    widest_source = source;
  }
  // The widest sources again, cancelled at moments spread over their reading.
  std::printf("stop after a cancel, header alone:    min / median / max %s ms\n",
              bench::min_median_max(stop_after_cancel(runs, widest_header, header_time.median), 2).c_str());
  std::printf("stop after a cancel, header and row:  min / median / max %s ms\n",
              bench::min_median_max(stop_after_cancel(runs, widest_source, source_time.median), 2).c_str());
  return 0;
}
