// sql-results-tool: drives sorting and exporting of stored results from
// Arrow IPC files, for tests against independent tools.
//
//   sql-results-tool sort IN.arrow KEYS_JSON ROOT
//   sql-results-tool support IN.arrow
//   sql-results-tool export IN.arrow csv|json|json-pretty PATH [ROWS_JSON]
//
// A failure prints the error's message and exits with 1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/sql_results/store/result_store.hpp"
#include "corvabel/sql_results/writer/result_meta.hpp"
#include "platform/arrow/io.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/writer.hpp"
#include "test_support.hpp"

namespace {

namespace pa = platform::arrow;
namespace json = platform::json;
using corvabel::sql_results::SqlResultError;
using corvabel::sql_results::store::ResultStore;

// Carries a failure from any depth up to main. Throwing instead of exiting unwinds the stack, so
// the TempDir in run is removed before the message is printed.
struct ToolFailure {
  std::string message;
};

// Since this never returns, callers dereference an expected or optional value right after the
// check that calls it.
[[noreturn]] void fail(std::string message) { throw ToolFailure{std::move(message)}; }

// Unwraps a store result: an error ends the tool through fail, a value is moved out, so move-only
// values such as a writer can pass through.
template <class T>
T take(std::expected<T, SqlResultError> r) {
  if (!r) fail(r.error().message());
  return std::move(*r);
}

// Stores every batch of the Arrow IPC file at `in` as a finished "dsql" result.
std::string store_file(ResultStore& store, const char* in) {
  // The check on the next line reads errno at once, before another call can overwrite it.
  const int fd = ::open(in, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(SqlResultError::io(errno).message());
  pa::FdInputFile input(fd);
  auto reader = pa::ipc::FileReader::open(input);
  if (!reader) fail(SqlResultError::arrow(reader.error().message).message());
  // The stored result takes its schema from the file, so a file without batches still gives a
  // finished result with its columns.
  auto writer = take(store.create_writer("dsql", reader->schema()));
  // Batches are read and appended one at a time in file order, so row positions in the result
  // match those of the input.
  for (std::size_t i = 0; i < reader->num_batches(); ++i) {
    auto batch = reader->read_batch(i);
    if (!batch) fail(SqlResultError::arrow(batch.error().message).message());
    if (auto r = writer.append(*batch); !r) fail(r.error().message());
  }
  ::close(fd);
  return take(std::move(writer).finish()).id;
}

// Accepts each key as a triple or as an object: [0,true,false] means the same as
// {"columnIndex":0,"descending":true,"nullsFirst":false}. The order of keys is kept, and "[]"
// gives no keys.
std::vector<corvabel::sql_results::sort::SortKey> parse_keys(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) fail("keys must be a JSON array");
  std::vector<corvabel::sql_results::sort::SortKey> keys;
  for (const auto& k : v->as_array()) {
    const json::Value* index = nullptr;
    const json::Value* desc = nullptr;
    const json::Value* nulls = nullptr;
    if (k.is_array() && k.size() == 3) {
      index = &k.as_array()[0], desc = &k.as_array()[1], nulls = &k.as_array()[2];
    } else {
      index = k.find("columnIndex"), desc = k.find("descending"), nulls = k.find("nullsFirst");
    }
    // The null checks must come first, because the later terms dereference the three pointers.
    if (!index || !desc || !nulls || !index->to_uint64() || !desc->is_bool() || !nulls->is_bool()) {
      fail("invalid sort key");
    }
    keys.push_back({*index->to_uint64(), desc->as_bool(), nulls->as_bool()});
  }
  return keys;
}

int run(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "sort" && argc == 5) {
    // The store lives in the caller's ROOT, not in a temporary folder, so the stored files outlast
    // the process and can be inspected.
    auto store = ResultStore::with_writer_options(argv[4], 10'000, 8 << 20);
    const auto id = store_file(store, argv[2]);
    auto meta = take(store.sort_result(id, parse_keys(argv[3])));
    std::printf("%s\n", corvabel::sql_results::writer::to_json(meta).c_str());
    return 0;
  }
  // Declared before the store so that it is destroyed after it, on return as well as on a failure.
  corvabel::sql_results::testing::TempDir dir;
  auto store = ResultStore::with_writer_options(dir.path(), 10'000, 8 << 20);
  if (command == "support" && argc == 3) {
    const auto id = store_file(store, argv[2]);
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // take returns by value, and the loop keeps that temporary alive until its end.
    for (const auto& s : take(store.sort_support(id))) {
      w.begin_object().key("columnIndex").unsigned_integer(s.column_index).key("sortable").boolean(s.sortable);
      w.key("reason");
      if (s.reason) {
        w.string(*s.reason);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
    std::printf("%s\n", out.c_str());
    return 0;
  }
  if (command == "export" && (argc == 5 || argc == 6)) {
    using corvabel::sql_results::export_::ExportFormat;
    corvabel::sql_results::export_::ExportOptions options;
    const std::string_view format = argv[3];
    // Format and rows are checked before the input is stored, so a bad argument fails without
    // reading the file.
    if (format != "csv" && format != "json" && format != "json-pretty") fail("unknown format");
    options.pretty = format == "json-pretty";
    if (argc == 6) {
      auto rows = json::parse(argv[5]);
      if (!rows || !rows->is_array()) fail("rows must be a JSON array");
      // Set even for "[]", which keeps an empty selection distinct from an omitted ROWS_JSON.
      options.row_indices.emplace();
      for (const auto& r : rows->as_array()) {
        if (!r.to_uint64()) fail("rows must be unsigned integers");
        options.row_indices->push_back(*r.to_uint64());
      }
    }
    const auto id = store_file(store, argv[2]);
    const auto n =
        take(store.export_to_path(id, format == "csv" ? ExportFormat::Csv : ExportFormat::Json, options, argv[4]));
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return 0;
  }
  // Also reached by a known command with the wrong number of arguments. Exit code 2 and stderr set
  // it apart from a failure, which prints to stdout and exits with 1.
  std::fprintf(stderr, "usage: sql-results-tool sort IN KEYS ROOT | support IN | export IN FORMAT PATH [ROWS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ToolFailure& f) {
    std::printf("%s\n", f.message.c_str());
    return 1;
  }
}
