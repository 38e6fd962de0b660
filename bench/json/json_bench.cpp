// Throughput on a DynamoDB Scan reply of 1,000 items with typed attribute
// values (about 1 MB): the tree parser, the compact and pretty writers, parse
// then write, and the streaming typed reader into DynamoDB items (what a Scan
// reply goes through, in the reply arena the client opens). Each task also
// runs with nlohmann-json and with simdjson (the ceiling) on the same text;
// the typed readers of both build the same items in the same arena, so only
// the reader differs. A summary prints the ratios. Everything runs twice: on
// the main thread, then on a worker of an async runtime, where the
// application parses its replies (a thread's allocator arena is not the main
// one). After the benchmarks, parse + write and the typed read are timed
// once more beside simdjson, the two sides alternating call by call after
// the same warm-up, with the ratio taken pair by pair (--pairs=N, 0 for
// none): these pairs are the figures to compare, as the benchmarks above
// time each side seconds apart on a machine whose load drifts.

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <platform/base/allocator.hpp>
#include <platform/base/base64.hpp>

#include <benchmark/benchmark.h>

#ifdef CORVABEL_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef CORVABEL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <platform/async/async.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/min_median_max.hpp"
#include "../support/peer_summary.hpp"
#include "shapes.hpp"

namespace json = platform::json;
namespace ddb = platform::aws::dynamodb;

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

std::int64_t reply_bytes() { return static_cast<std::int64_t>(scan_reply().size()); }

void count_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

// The items of a Scan reply, as the client reads them.
std::size_t item_count(const ddb::ScanResponse& r) { return r.items ? r.items->size() : 0; }

// ---- ours ----------------------------------------------------------------------

void parse_ours(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  count_bytes(state, text.size());
}

void write_ours(benchmark::State& state, json::Layout layout) {
  const json::Value v = *json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(v, layout);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (layout == json::Layout::compact && bytes != scan_reply().size()) state.SkipWithError("written text differs");
  count_bytes(state, bytes);
}

void parse_write_ours(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    std::string out = json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  count_bytes(state, text.size());
}

// One typed read of the reply, its items dropped before it returns.
bool read_items_ours(const std::string& text) {
  // As the client decodes a reply: its values cut from the reply's chunks.
  ddb::ReplyArena arena;
  ddb::ScanResponse reply;
  const bool ok = json::read_record_text(text, reply) && item_count(reply) == 1000;
  benchmark::DoNotOptimize(reply);
  return ok;
}

void items_ours(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    if (!read_items_ours(text)) state.SkipWithError("read failed");
  }
  count_bytes(state, text.size());
}

// ---- nlohmann-json ------------------------------------------------------------

#ifdef CORVABEL_BENCH_NLOHMANN
void parse_nlohmann(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  count_bytes(state, text.size());
}

void write_nlohmann(benchmark::State& state, int indent) {
  const nlohmann::json v = nlohmann::json::parse(scan_reply());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump(indent);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  count_bytes(state, bytes);
}

void parse_write_nlohmann(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  count_bytes(state, text.size());
}

bool nlohmann_value(const nlohmann::json& j, ddb::AttributeValue& out);

bool nlohmann_map(const nlohmann::json& j, ddb::AttributeMap& out) {
  if (!j.is_object()) return false;
  for (const auto& [name, value] : j.items()) {
    ddb::AttributeValue v;
    if (!nlohmann_value(value, v)) return false;
    out.insert_or_assign(name, std::move(v));
  }
  return true;
}

bool nlohmann_texts(const nlohmann::json& j, std::vector<std::string>& out, bool base64) {
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
    if (base64) {
      auto bytes = platform::base::base64_decode(e.get_ref<const std::string&>());
      if (!bytes) return false;
      out.push_back(std::move(*bytes));
    } else {
      out.push_back(e.get<std::string>());
    }
  }
  return true;
}

// The same typed items from nlohmann's tree: its closest path to records.
bool nlohmann_value(const nlohmann::json& j, ddb::AttributeValue& out) {
  if (!j.is_object() || j.size() != 1) return false;
  const auto& [tag, v] = *j.items().begin();
  if (tag == "S" && v.is_string()) {
    out = ddb::AttributeValue::string(v.get<std::string>());
  } else if (tag == "N" && v.is_string()) {
    out = ddb::AttributeValue::number(v.get<std::string>());
  } else if (tag == "B" && v.is_string()) {
    auto bytes = platform::base::base64_decode(v.get_ref<const std::string&>());
    if (!bytes) return false;
    out = ddb::AttributeValue::binary(std::move(*bytes));
  } else if (tag == "BOOL" && v.is_boolean()) {
    out = ddb::AttributeValue::boolean(v.get<bool>());
  } else if (tag == "NULL" && v.is_boolean()) {
    out = ddb::AttributeValue::null(v.get<bool>());
  } else if (tag == "SS" || tag == "NS" || tag == "BS") {
    std::vector<std::string> texts;
    if (!nlohmann_texts(v, texts, tag == "BS")) return false;
    out = tag == "SS"   ? ddb::AttributeValue::string_set(std::move(texts))
          : tag == "NS" ? ddb::AttributeValue::number_set(std::move(texts))
                        : ddb::AttributeValue::binary_set(std::move(texts));
  } else if (tag == "L" && v.is_array()) {
    std::vector<ddb::AttributeValue> items;
    for (const auto& e : v) {
      if (!nlohmann_value(e, items.emplace_back())) return false;
    }
    out = ddb::AttributeValue::list(std::move(items));
  } else if (tag == "M") {
    ddb::AttributeMap members;
    if (!nlohmann_map(v, members)) return false;
    out = ddb::AttributeValue::map(std::move(members));
  } else {
    return false;
  }
  return true;
}

void items_nlohmann(benchmark::State& state) {
  const std::string& text = scan_reply();
  for (auto _ : state) {
    ddb::ReplyArena arena;  // the items built as ours are
    nlohmann::json j = nlohmann::json::parse(text);
    std::vector<ddb::AttributeMap> items;
    for (const auto& item : j.at("Items")) {
      if (!nlohmann_map(item, items.emplace_back())) state.SkipWithError("read failed");
    }
    if (items.size() != 1000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(items);
  }
  count_bytes(state, text.size());
}
#endif

// ---- simdjson -----------------------------------------------------------------

#ifdef CORVABEL_BENCH_SIMDJSON
// simdjson wants padding after the text; the copy is made once, outside the
// timed loop, and its parsers are reused as its documentation advises.
const simdjson::padded_string& padded_reply() {
  static const simdjson::padded_string text(scan_reply());
  return text;
}

void parse_simdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded_reply()).get(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  count_bytes(state, padded_reply().size());
}

void write_simdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(padded_reply()).get(doc)) state.SkipWithError("parse failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = simdjson::minify(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  count_bytes(state, bytes);
}

void parse_write_simdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded_reply()).get(doc)) state.SkipWithError("parse failed");
    std::string out = simdjson::minify(doc);
    benchmark::DoNotOptimize(out);
  }
  count_bytes(state, padded_reply().size());
}

bool simdjson_value(simdjson::ondemand::value v, ddb::AttributeValue& out);

bool simdjson_map(simdjson::ondemand::object o, ddb::AttributeMap& out) {
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::string name(key);
    ddb::AttributeValue v;
    if (!simdjson_value(field.value(), v)) return false;
    out.insert_or_assign(std::move(name), std::move(v));
  }
  return true;
}

bool simdjson_texts(simdjson::ondemand::value v, std::vector<std::string>& out, bool base64) {
  simdjson::ondemand::array a;
  if (v.get_array().get(a)) return false;
  for (auto e : a) {
    std::string_view s;
    if (e.get_string().get(s)) return false;
    if (base64) {
      auto bytes = platform::base::base64_decode(s);
      if (!bytes) return false;
      out.push_back(std::move(*bytes));
    } else {
      out.emplace_back(s);
    }
  }
  return true;
}

// The same typed items straight from simdjson's on-demand reader.
bool simdjson_value(simdjson::ondemand::value v, ddb::AttributeValue& out) {
  simdjson::ondemand::object o;
  if (v.get_object().get(o)) return false;
  int members = 0;
  for (auto field : o) {
    if (++members > 1) return false;
    std::string_view tag;
    if (field.unescaped_key().get(tag)) return false;
    simdjson::ondemand::value value = field.value();
    std::string_view s;
    bool b = false;
    if (tag == "S") {
      if (value.get_string().get(s)) return false;
      out = ddb::AttributeValue::string(std::string(s));
    } else if (tag == "N") {
      if (value.get_string().get(s)) return false;
      out = ddb::AttributeValue::number(std::string(s));
    } else if (tag == "B") {
      if (value.get_string().get(s)) return false;
      auto bytes = platform::base::base64_decode(s);
      if (!bytes) return false;
      out = ddb::AttributeValue::binary(std::move(*bytes));
    } else if (tag == "BOOL") {
      if (value.get_bool().get(b)) return false;
      out = ddb::AttributeValue::boolean(b);
    } else if (tag == "NULL") {
      if (value.get_bool().get(b)) return false;
      out = ddb::AttributeValue::null(b);
    } else if (tag == "SS" || tag == "NS" || tag == "BS") {
      const bool is_ss = tag == "SS";
      const bool is_ns = tag == "NS";
      std::vector<std::string> texts;
      if (!simdjson_texts(value, texts, !is_ss && !is_ns)) return false;
      out = is_ss   ? ddb::AttributeValue::string_set(std::move(texts))
            : is_ns ? ddb::AttributeValue::number_set(std::move(texts))
                    : ddb::AttributeValue::binary_set(std::move(texts));
    } else if (tag == "L") {
      simdjson::ondemand::array a;
      if (value.get_array().get(a)) return false;
      std::vector<ddb::AttributeValue> items;
      for (auto e : a) {
        simdjson::ondemand::value element;
        if (e.get(element) || !simdjson_value(element, items.emplace_back())) return false;
      }
      out = ddb::AttributeValue::list(std::move(items));
    } else if (tag == "M") {
      simdjson::ondemand::object m;
      if (value.get_object().get(m)) return false;
      ddb::AttributeMap map;
      if (!simdjson_map(m, map)) return false;
      out = ddb::AttributeValue::map(std::move(map));
    } else {
      return false;
    }
  }
  return members == 1;
}

bool read_items_simdjson(simdjson::ondemand::parser& parser) {
  // The same items built the same way as ours: only the reader differs.
  ddb::ReplyArena arena;
  std::vector<ddb::AttributeMap> items;
  simdjson::ondemand::document doc;
  simdjson::ondemand::array array;
  if (parser.iterate(padded_reply()).get(doc) || doc["Items"].get_array().get(array)) return false;
  for (auto e : array) {
    simdjson::ondemand::object o;
    if (e.get_object().get(o) || !simdjson_map(o, items.emplace_back())) return false;
  }
  benchmark::DoNotOptimize(items);
  return items.size() == 1000;
}

void items_simdjson(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    if (!read_items_simdjson(parser)) state.SkipWithError("read failed");
  }
  count_bytes(state, padded_reply().size());
}
#endif

// ---- side by side ---------------------------------------------------------------

#ifdef CORVABEL_BENCH_SIMDJSON
// One call of a task by each side, alternating call by call (which side goes
// first alternating too), so that both meet the machine in the same state:
// the load of a shared machine drifts over seconds, far more than the gap
// measured, and a process's heap and caches differ from the next one's. Both
// sides get the same unmeasured rounds first (the allocator's pools, the
// caches, the lazily faulted pages). Prints each side's times and the ratio
// of the speeds of each pair (simdjson's time over ours), min / median / max.
template <class Ours, class Peer>
void side_by_side(const char* task, int pairs, const char* where, const Ours& ours, const Peer& peer) {
  using clock = std::chrono::steady_clock;
  const auto timed = [](const auto& fn, double& ms) {
    const auto started = clock::now();
    const bool ok = fn();
    ms = std::chrono::duration<double, std::milli>(clock::now() - started).count();
    return ok;
  };
  constexpr int warm_up = 6;
  std::vector<double> mine, theirs, speed;
  for (int i = -warm_up; i < pairs; ++i) {
    double a = 0, b = 0;
    const bool ok = i % 2 == 0 ? timed(ours, a) && timed(peer, b) : timed(peer, b) && timed(ours, a);
    if (!ok) {
      std::printf("\n%s side by side %s: a side failed\n", task, where);
      return;
    }
    if (i < 0) continue;
    mine.push_back(a);
    theirs.push_back(b);
    speed.push_back(b / a);
  }
  std::printf("\n%s side by side %s, %d pairs (min / median / max)\n", task, where, pairs);
  std::printf("  ours      %s ms\n", bench::min_median_max(mine, 3).c_str());
  std::printf("  simdjson  %s ms\n", bench::min_median_max(theirs, 3).c_str());
  std::printf("  speed, ours / simdjson, pair by pair  %s\n", bench::min_median_max(speed, 3).c_str());
}

// Parse + write, then the typed read of the reply into items, each beside
// simdjson doing the same. Every call builds and drops its whole result, as
// the benchmarks above do.
void pairs_beside_simdjson(int pairs, const char* where) {
  const std::string& text = scan_reply();
  simdjson::dom::parser dom;
  side_by_side(
      "parse + write", pairs, where,
      [&] {
        auto v = json::parse(text);
        if (!v) return false;
        std::string out = json::write(*v);
        benchmark::DoNotOptimize(out);
        return out.size() == text.size();
      },
      [&] {
        simdjson::dom::element doc;
        if (dom.parse(padded_reply()).get(doc)) return false;
        std::string out = simdjson::minify(doc);
        benchmark::DoNotOptimize(out);
        return true;
      });
  simdjson::ondemand::parser ondemand;
  side_by_side(
      "typed items", pairs, where, [&] { return read_items_ours(text); },
      [&] { return read_items_simdjson(ondemand); });
}
#endif

void register_all() {
  bench::spread(benchmark::RegisterBenchmark("parse/ours", parse_ours));
  bench::spread(benchmark::RegisterBenchmark("write/ours", write_ours, json::Layout::compact));
  bench::spread(benchmark::RegisterBenchmark("write-pretty/ours", write_ours, json::Layout::pretty));
  bench::spread(benchmark::RegisterBenchmark("parse+write/ours", parse_write_ours));
  bench::spread(benchmark::RegisterBenchmark("typed-items/ours", items_ours));
#ifdef CORVABEL_BENCH_NLOHMANN
  bench::spread(benchmark::RegisterBenchmark("parse/nlohmann", parse_nlohmann));
  bench::spread(benchmark::RegisterBenchmark("write/nlohmann", write_nlohmann, -1));
  bench::spread(benchmark::RegisterBenchmark("write-pretty/nlohmann", write_nlohmann, 2));
  bench::spread(benchmark::RegisterBenchmark("parse+write/nlohmann", parse_write_nlohmann));
  bench::spread(benchmark::RegisterBenchmark("typed-items/nlohmann", items_nlohmann));
#endif
#ifdef CORVABEL_BENCH_SIMDJSON
  bench::spread(benchmark::RegisterBenchmark("parse/simdjson", parse_simdjson));
  bench::spread(benchmark::RegisterBenchmark("write/simdjson", write_simdjson));
  bench::spread(benchmark::RegisterBenchmark("parse+write/simdjson", parse_write_simdjson));
  bench::spread(benchmark::RegisterBenchmark("typed-items/simdjson", items_simdjson));
#endif
}

}  // namespace

// The process starts as the application does, with the allocator settings
// its main() makes and nothing more, so the figures are the ones users get.
int main(int argc, char** argv) {
  platform::base::tune_allocator();
  // --pairs=N: N alternating calls per side of parse + write and of the
  // typed read after the benchmarks (0: none).
  int pairs = 201;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::atoi(argv[i] + 8);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  (void)reply_bytes();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary on_main("ours");
  benchmark::RunSpecifiedBenchmarks(&on_main);
#ifdef CORVABEL_BENCH_SIMDJSON
  if (pairs > 0) pairs_beside_simdjson(pairs, "on the main thread");
#endif
  bench::PeerSummary on_worker("ours");
  {
    // Long work on a worker is what a real task must not do; here it is the
    // point, and nothing else runs on this runtime. The task is spawned:
    // given to block_on itself, it would run on this thread, which polls a
    // task up to its first suspension, and this one never suspends.
    platform::async::Runtime runtime({.worker_threads = 1});
    auto run_on_worker = [](bench::PeerSummary* summary, [[maybe_unused]] int pairs) -> platform::async::Task<void> {
      benchmark::RunSpecifiedBenchmarks(summary);
#ifdef CORVABEL_BENCH_SIMDJSON
      if (pairs > 0) pairs_beside_simdjson(pairs, "on a runtime worker thread");
#endif
      co_return;
    };
    auto join = [](platform::async::JoinHandle<void> worker) -> platform::async::Task<void> {
      (void)co_await std::move(worker);
    };
    (void)runtime.block_on(join(runtime.spawn(run_on_worker(&on_worker, pairs))));
  }
  std::printf("\nOn the main thread:");
  on_main.print();
  std::printf("\nOn a runtime worker thread:");
  on_worker.print();
  benchmark::Shutdown();
  return 0;
}
