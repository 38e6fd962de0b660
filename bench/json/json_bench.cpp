// Parse and write throughput on a DynamoDB Scan reply of 1,000 items with
// typed attribute values (about 1 MB), ours beside nlohmann-json.

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <benchmark/benchmark.h>

#ifdef CORVABEL_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace json = platform::json;

namespace {

void typed(json::Writer& w, const char* type, const std::string& value) {
  w.begin_object().key(type).string(value).end_object();
}

void typed_number(json::Writer& w, const std::string& text) { w.begin_object().key("N").string(text).end_object(); }

std::string item_description(int i, std::size_t length) {
  std::string s = "Order " + std::to_string(i) + " for the Zürich warehouse, fragile \"glass\" items;\n";
  while (s.size() < length) s += "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
  s.resize(length);
  return s;
}

void write_item(json::Writer& w, int i, std::size_t description_length) {
  char id[32];
  std::snprintf(id, sizeof id, "%06d", i);
  w.begin_object();
  w.key("pk");
  typed(w, "S", "tenant#0042|user#" + std::string(id));
  w.key("sk");
  typed(w, "S", "order#2024-05-17T10:22:33.123Z#" + std::string(id));
  w.key("amount");
  typed_number(w, std::to_string(i * 37 % 100000) + "." + std::to_string(10 + i % 90));
  w.key("quantity");
  typed_number(w, std::to_string(i % 250));
  w.key("exact");
  typed_number(w, "1234567890123456789012345678901234567." + std::to_string(i % 10));
  w.key("active").begin_object().key("BOOL").boolean(i % 3 != 0).end_object();
  w.key("deleted").begin_object().key("NULL").boolean(true).end_object();
  w.key("tags").begin_object().key("SS").begin_array();
  for (const char* tag : {"red", "green", "blue", "émeraude"}) w.string(tag);
  w.end_array().end_object();
  w.key("scores").begin_object().key("NS").begin_array();
  for (const char* n : {"1", "2.5", "-3e2", "0.000125"}) w.string(n);
  w.end_array().end_object();
  w.key("blob");
  typed(w, "B", "SGVsbG8sIER5bmFtb0RCIQ0KVGhpcyBpcyBhIGJpbmFyeSBhdHRyaWJ1dGUgdmFsdWUu");
  w.key("address").begin_object().key("M").begin_object();
  w.key("street");
  typed(w, "S", "Bahnhofstrasse " + std::to_string(1 + i % 120));
  w.key("city");
  typed(w, "S", "Zürich");
  w.key("zip");
  typed(w, "S", "8001");
  w.key("geo").begin_object().key("M").begin_object();
  w.key("lat");
  typed_number(w, "47.3769");
  w.key("lon");
  typed_number(w, "8.5417");
  w.end_object().end_object();
  w.end_object().end_object();
  w.key("history").begin_object().key("L").begin_array();
  for (int h = 0; h < 3; ++h) {
    w.begin_object().key("M").begin_object();
    w.key("at");
    typed(w, "S", "2024-05-1" + std::to_string(h) + "T08:00:00Z");
    w.key("status");
    typed(w, "S", h == 2 ? "shipped" : "processing");
    w.key("attempt");
    typed_number(w, std::to_string(h + 1));
    w.end_object().end_object();
  }
  w.end_array().end_object();
  w.key("description");
  typed(w, "S", item_description(i, description_length));
  w.end_object();
}

std::string make_scan_reply(std::size_t description_length) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("Items").begin_array();
  for (int i = 0; i < 1000; ++i) write_item(w, i, description_length);
  w.end_array();
  w.key("Count").integer(1000);
  w.key("ScannedCount").integer(1000);
  w.key("LastEvaluatedKey").begin_object();
  w.key("pk");
  typed(w, "S", "tenant#0042|user#000999");
  w.key("sk");
  typed(w, "S", "order#2024-05-17T10:22:33.123Z#000999");
  w.end_object();
  w.key("ConsumedCapacity").begin_object().key("TableName").string("orders").key("CapacityUnits").floating(128.5);
  w.end_object().end_object();
  return out;
}

// The reply, sized to about 1 MiB by the length of the description text.
const std::string& scan_reply() {
  static const std::string text = [] {
    const std::size_t base = make_scan_reply(0).size();
    const std::size_t target = std::size_t{1} << 20;
    return make_scan_reply(target > base ? (target - base) / 1000 : 0);
  }();
  return text;
}

void BM_Parse_Corvabel(benchmark::State& state) {
  const std::string& text = scan_reply();
  state.SetLabel(std::to_string(text.size()) + " bytes");
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Parse_Corvabel)->Unit(benchmark::kMillisecond);

void BM_Write_Corvabel(benchmark::State& state) {
  const json::Value v = *json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (bytes != scan_reply().size()) state.SkipWithError("written text differs in size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Write_Corvabel)->Unit(benchmark::kMillisecond);

void BM_WritePretty_Corvabel(benchmark::State& state) {
  const json::Value v = *json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(v, json::Layout::pretty);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePretty_Corvabel)->Unit(benchmark::kMillisecond);

#ifdef CORVABEL_BENCH_NLOHMANN
template <class Json>
void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    Json v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_TEMPLATE(BM_Parse_Nlohmann, nlohmann::json)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Parse_Nlohmann, nlohmann::ordered_json)->Unit(benchmark::kMillisecond);

template <class Json>
void BM_Write_Nlohmann(benchmark::State& state) {
  const Json v = Json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK_TEMPLATE(BM_Write_Nlohmann, nlohmann::json)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write_Nlohmann, nlohmann::ordered_json)->Unit(benchmark::kMillisecond);

void BM_WritePretty_Nlohmann(benchmark::State& state) {
  const nlohmann::ordered_json v = nlohmann::ordered_json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump(2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePretty_Nlohmann)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Both libraries grow fresh strings and trees on every iteration. On a virtual
// machine each first touch of a page costs far more than the JSON work, so
// the heap is kept mapped and pre-touched: the figures then compare the two
// libraries' own work rather than the kernel's page faults.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  constexpr std::size_t warm = 128 << 20;
  if (void* p = std::malloc(warm)) {
    std::memset(p, 1, warm);
    std::free(p);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
