// One export job from "queued" to its end: the segment tasks (at most 8 at a
// time, each into its own file), the progress collector, the merge, and the
// snapshot of a completed export.

#include "corvabel_lib/service/full_table_export/runner.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <corvabel/protocol/snapshots.hpp>
#include <corvabel/snapshots/artifact.hpp>
#include <platform/async/join_set.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/aws/dynamodb/dynamodb_client.hpp>
#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/host/events.hpp"
#include "corvabel_lib/service/full_table_export/manager.hpp"
#include "corvabel_lib/service/full_table_export/output.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"
#include "corvabel_lib/service/snapshot_store.hpp"

namespace corvabel_lib::service::full_table_export {
namespace {
namespace export_runner_detail {

namespace ddb = platform::aws::dynamodb;
namespace json = platform::json;
namespace log = platform::base::log;
namespace snapshots = corvabel::snapshots;
namespace protocol_snapshots = corvabel::protocol::snapshots;
using snapshots::SegmentError;
using snapshots::SegmentProgress;
using snapshots::SegmentResult;
constexpr std::string_view kTarget = "corvabel_lib::service::full_table_export::runner";
// A threshold and not a hard limit: a whole line is appended before the size is tested, so the
// buffer can grow past it by the length of one item.
constexpr std::size_t kSegmentBufferSize = 64 * 1024;

platform::base::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The test is made by subtraction before adding, because a + b would already have wrapped by the
// time it could be compared.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string os_error_text(int error) { return std::strerror(error); }

json::Value exact_json(const ddb::AttributeValue& value);

// A number text that is not JSON as it stands ("+7", ".5", "007") is
// written as the same value in JSON's form, never through a double.
json::Value exact_number_json(const std::string& text, const ddb::AttributeValue& value) {
  if (auto number = json::Value::number(text)) return std::move(*number);
  json::Value mark;
  return corvabel::dynamodb::to_page_json(value, mark);
}

// Walks the value so that numbers at each depth reach exact_number_json. Lists recurse directly,
// and maps go through export_item_json, which calls back here for each attribute. Types without a
// case of their own are left to unmarshall.
json::Value exact_json(const ddb::AttributeValue& value) {
  switch (value.type()) {
    case ddb::AttributeType::N:
      return exact_number_json(*value.as_n(), value);
    case ddb::AttributeType::NS: {
      json::Array out;
      out.reserve(value.as_ns()->size());
      for (const std::string& text : *value.as_ns()) {
        // A number set holds bare texts, but the fallback in exact_number_json needs an attribute
        // value, so each text is wrapped as a number first.
        out.push_back(exact_number_json(text, ddb::AttributeValue::number(text)));
      }
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::L: {
      json::Array out;
      out.reserve(value.as_l()->size());
      for (const ddb::AttributeValue& element : *value.as_l()) out.push_back(exact_json(element));
      return json::Value(std::move(out));
    }
    case ddb::AttributeType::M:
      return runner::export_item_json(*value.as_m());
    default:
      return corvabel::dynamodb::unmarshall(value);
  }
}

// The segment's file behind a write buffer; created 0600.
class SegmentFile {
 public:
  // A failed open does not throw; its errno is kept and fd_ stays -1. The caller must therefore
  // look at open_error() before it writes. O_TRUNC empties a file left under the same name, so old
  // lines cannot end up in the merge.
  explicit SegmentFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) open_error_ = errno;
    buffer_.reserve(kSegmentBufferSize);
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  // Whatever is still buffered goes out; errors then are not reported.
  ~SegmentFile() {
    // Without a descriptor there is nothing to write or close. Otherwise this covers the early
    // exits of run_segment, such as a cancel or a failed scan, where the rest of the buffer no
    // longer matters to the result.
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
  }

  [[nodiscard]] int open_error() const noexcept { return open_error_; }
  std::string& buffer() noexcept { return buffer_; }
  // 0, or the OS error of a failed write.
  [[nodiscard]] int flush_if_full() { return buffer_.size() >= kSegmentBufferSize ? flush() : 0; }
  // write may take fewer bytes than it is offered, so the loop goes on from done until the buffer
  // is out. A call interrupted by a signal (EINTR) is repeated and not reported.
  [[nodiscard]] int flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        // The unwritten rest is dropped after an error, so the destructor does not try to write it
        // again. errno was copied first because later calls may change it.
        buffer_.clear();
        return error;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return 0;
  }

 private:
  int fd_ = -1;
  int open_error_ = 0;
  std::string buffer_;
};

// The collector: every page's counts go into the job, one update each, until
// the last segment has dropped its sender.
platform::async::Task<void> collect_progress(FullExportManager manager, host::AppHandle app, std::string job_id,
                                             platform::async::Receiver<SegmentProgress> receiver) {
  // Each message becomes one update_job_with call, which adds the counts under the registry lock,
  // saves the job and sends an event. The updates are awaited one by one, so when this task ends,
  // all counts that were received have been applied.
  while (true) {
    auto receiving = receiver.recv();
    std::optional<SegmentProgress> message = co_await receiving;
    if (!message) break;
    const SegmentProgress counts = *message;
    auto updating = manager.update_job_with(app, job_id, [counts](ExportJobState& job) {
      job.total_exported_items = add_saturating(job.total_exported_items, counts.items);
      job.bytes_written = add_saturating(job.bytes_written, counts.bytes);
    });
    (void)co_await std::move(updating);
  }
}

// What the merge hands to the completion and to the snapshot build. A size of 0 can also mean that
// the size could not be read. csv_kinds is null for the gzip format, and build_snapshot picks its
// builder by that.
struct MergedOutput {
  std::filesystem::path path;
  std::uint64_t size = 0;
  // A CSV's: the kinds of value its items held, for its snapshot's types.
  std::shared_ptr<const snapshots::ExportKinds> csv_kinds;
};

// Blocking: the merge, the output's size and the removal of the segment files.
std::expected<MergedOutput, std::string> merge_segments(const ExportJobState& job,
                                                        const std::vector<SegmentResult>& results) {
  std::shared_ptr<snapshots::ExportKinds> kinds;
  if (job.output_format == ExportOutputFormat::csv) kinds = std::make_shared<snapshots::ExportKinds>();
  auto merged = output::finalize_output(job, results, kinds.get());
  // On failure the segment files are left where they are; run_job then clears the whole job
  // folder.
  if (!merged) return std::unexpected(std::move(merged.error()));
  MergedOutput out;
  out.csv_kinds = std::move(kinds);
  out.path = std::move(*merged);
  std::error_code ec;
  // The merge has already succeeded here, so a size that cannot be read is only logged and does
  // not fail the export.
  const auto size = std::filesystem::file_size(out.path, ec);
  if (ec) {
    log::warn(kTarget, "Failed to get output metadata for {}: {}", out.path.string(), ec.message());
  } else {
    out.size = size;
  }
  // The segment files go only after the merged output exists, since until then they are the sole
  // copy of the scanned items.
  output::remove_segment_files(results);
  return out;
}

// The first names (in name order) and the count, for the job's record.
std::optional<UntypedAttributes> bounded_untyped(const std::map<std::string, std::string>& untyped) {
  if (untyped.empty()) return std::nullopt;
  UntypedAttributes out;
  out.count = untyped.size();
  for (const auto& [name, kind] : untyped) {
    // count was taken from the whole map, while named stops at the limit, so the difference
    // between the two tells how many names were left out.
    if (out.named.size() == corvabel::protocol::exports::kUntypedAttributesNamed) break;
    out.named.push_back({name, kind});
  }
  return out;
}

// The path as text, each malformed byte replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = platform::base::utf8_sequence_length(raw, i);
    // A length of 0 means that no well-formed sequence starts at i. Exactly one byte is then
    // replaced and skipped, so the loop moves on each time: the bytes 61 FF 62 become "a", U+FFFD,
    // "b".
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

// For places where the text has to lead back to the file: a path with replaced bytes would name
// something else, so a malformed one becomes empty as a whole.
std::string path_text_or_empty(const std::filesystem::path& path) {
  return platform::base::is_valid_utf8(path.native()) ? path.native() : std::string();
}

// What became of the snapshot of a completed export, for the job's record.
struct SnapshotOutcome {
  protocol_snapshots::SnapshotArtifactStatus status = protocol_snapshots::SnapshotArtifactStatus::failed;
  std::optional<std::string> error;
};

// The snapshot of a completed export: its Parquet build (blocking) and its
// record. The export stays completed whatever becomes of it.
platform::async::Task<SnapshotOutcome> build_snapshot(host::AppHandle app, ExportJobState job, MergedOutput merged) {
  namespace protocol = corvabel::protocol::snapshots;
  const platform::base::UtcTime snapshot_time = utc_now();
  const std::string format_text(corvabel::protocol::jobs::json_name(job.output_format));
  protocol::SnapshotRecordInput record;
  record.snapshot_id = job.job_id;
  record.source_type = std::string(protocol::kDynamoSnapshotSourceType);
  record.table_arn = job.table_arn;
  record.table_name = job.table_name;
  record.artifact_format = protocol::SnapshotArtifactFormat::parquet;
  record.export_format = format_text;
  record.export_file_path = path_text_or_empty(merged.path);
  record.export_size_bytes = merged.size;
  record.created_at = job.created_at;
  record.completed_at = snapshot_time;
  record.last_checked_at = snapshot_time;
  // The record starts out as unavailable. Only a finished build whose folder is found on disk
  // changes that, so the early failure paths need not touch it.
  record.is_available = false;
  bool built = false;

  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  // Without a data folder no snapshot path can be worked out, so the record names the export file
  // as its artifact path.
  if (!data_dir) {
    log::warn(kTarget, "Failed to resolve snapshot artifact directory: {}", data_dir.error().message);
    record.artifact_status = protocol::SnapshotArtifactStatus::failed;
    record.artifact_error = data_dir.error().message;
    record.artifact_path = path_text_or_empty(merged.path);
  } else {
    // The job on the pool works on its own copies of the paths, names and kinds, so it does not
    // depend on this coroutine's frame while it runs.
    auto building = platform::async::run_blocking([export_file = merged.path, kinds = merged.csv_kinds,
                                                   job_id = job.job_id, table_name = job.table_name,
                                                   table_arn = job.table_arn, base = *data_dir] {
      if (kinds) {
        return snapshots::build_snapshot_artifact_from_csv_export(export_file, *kinds, job_id, table_name, table_arn,
                                                                  base);
      }
      return snapshots::build_snapshot_artifact_from_export(export_file, false, job_id, table_name, table_arn, base);
    });
    auto artifact = co_await std::move(building);
    // Worked out apart from the build result, because a failed build returns only an error and the
    // record should still say where the snapshot would have been.
    const std::filesystem::path snapshot_dir =
        snapshots::snapshot_partition_dir(*data_dir, job.table_name, job.table_arn, job.job_id);
    if (artifact) {
      built = true;
      record.artifact_status = protocol::SnapshotArtifactStatus::ready;
      record.artifact_size_bytes = artifact->size;
      record.schema_json = artifact->schema_json;
      record.artifact_path = path_text_lossy(artifact->path);
      std::error_code ec;
      // The record's status can be ready while is_available is false: the first tells how the
      // build ended, the second whether the folder is there now. An error during the check counts
      // as not there.
      record.is_available = std::filesystem::is_directory(artifact->path, ec);
    } else {
      log::warn(kTarget, "Failed to build snapshot artifact for {}: {}", job.job_id, artifact.error());
      record.artifact_status = protocol::SnapshotArtifactStatus::failed;
      record.artifact_error = artifact.error();
      record.artifact_path = path_text_lossy(snapshot_dir);
    }
  }
  // A failed build is stored as well as a good one, and the update event is sent only after the
  // store has worked, so listeners that react to it find the record.
  auto stored = snapshot_store::upsert_snapshot_record(app, record);
  if (!stored) {
    // No record names the snapshot: it is not listed, and the next start
    // removes its folder.
    log::warn(kTarget, "Failed to persist snapshot record for {}: {}", job.job_id, stored.error());
    // The outcome is failed even if the Parquet build succeeded, since a snapshot without a record
    // is of no use to the reader of the job.
    co_return SnapshotOutcome{protocol::SnapshotArtifactStatus::failed, stored.error()};
  }
  host::emit_snapshot_record_updated(
      app, host::snapshot_record_updated_payload(job.job_id, job.table_arn, protocol::kDynamoSnapshotSourceType,
                                                 built ? "ready" : "failed"));
  co_return SnapshotOutcome{record.artifact_status, record.artifact_error};
}

// A newer export of the table took the job's place in the registry while
// its snapshot was built: the stored record alone is left to say how the
// snapshot ended.
void note_stored_snapshot(const host::AppHandle& app, const std::string& job_id, const SnapshotOutcome& snapshot) {
  auto found = persistence::load_persisted_export_job_state(app, job_id);
  // Nothing can be noted when the row is missing or does not read. The export itself has finished,
  // so the outcome is dropped without an error.
  if (!found || !*found) return;
  ExportJobState& stored = **found;
  stored.snapshot_status = snapshot.status;
  stored.snapshot_error = snapshot.error;
  stored.updated_at = utc_now();
  if (auto published = publish_job_state(app, stored); !published) {
    log::error(kTarget, "Failed to persist export job {}: {}", job_id, published.error());
  }
}

}  // namespace export_runner_detail
}  // namespace

namespace runner_detail = export_runner_detail;

// ---- The segment task ---------------------------------------------------------

namespace runner {

// Serves both for a whole item, which becomes one output line, and for map values nested inside
// one, through exact_json.
platform::json::Value export_item_json(const platform::aws::dynamodb::AttributeMap& item) {
  platform::json::Object out;
  out.reserve(item.size());
  for (const auto& [name, value] : item) out.add(name, runner_detail::exact_json(value));
  return platform::json::Value(std::move(out));
}

// The index is part of the name, so segments running side by side write to different files: index
// 3 gives segment-3.jsonl. CSV jobs use these JSON line files too; the final format is made in the
// merge.
std::filesystem::path segment_file_path(const std::filesystem::path& job_dir, std::uint64_t index) {
  return job_dir / fmt::format("segment-{}.jsonl", index);
}

// Scans one segment page by page into its own file and returns the file with its item count.
// Failures come back as values. A segment that ends early leaves a partial file behind, which
// run_job removes together with the job folder.
platform::async::Task<SegmentOutcome> run_segment(SegmentInput input) {
  namespace ddb = platform::aws::dynamodb;
  using corvabel::snapshots::SegmentError;
  // The sender leaves with this frame, so the job's progress channel closes
  // once its last segment has ended.
  const std::optional<platform::async::Sender<corvabel::snapshots::SegmentProgress>> progress =
      std::move(input.progress);
  const std::filesystem::path path = segment_file_path(input.job_dir, input.segment_index);
  runner_detail::SegmentFile file(path);
  if (file.open_error() != 0) co_return std::unexpected(SegmentError::failed(runner_detail::os_error_text(file.open_error())));

  std::uint64_t item_count = 0;
  // Both job formats are plain: what they cannot carry is told on completion.
  std::map<std::string, std::string> untyped;
  std::optional<ddb::AttributeMap> start_key;
  while (true) {
    // Looked at once before each page, so a cancel takes effect after the page in progress has
    // been fetched and written. A segment given no flag cannot be cancelled.
    if (input.cancel_requested && input.cancel_requested->load()) co_return std::unexpected(SegmentError::cancelled());
    ddb::ScanRequest request;
    request.table_name = input.table_name;
    request.segment = static_cast<std::int32_t>(input.segment_index);
    request.total_segments = static_cast<std::int32_t>(input.total_segments);
    request.limit = input.scan_limit;
    request.exclusive_start_key = std::move(start_key);
    // Moving out of an optional leaves it engaged with a moved-from value, so it is emptied here
    // and holds a key only when the page just read supplies one.
    start_key.reset();
    auto scanning = input.client->scan(std::move(request));
    auto page = co_await std::move(scanning);
    if (!page) co_return std::unexpected(SegmentError::failed(page.error().display_text()));

    std::uint64_t page_items = 0;
    std::uint64_t page_bytes = 0;
    if (page->items) {
      std::string& buffer = file.buffer();
      for (const auto& item : *page->items) {
        for (const auto& [name, value] : item) {
          // The first lossy kind seen for an attribute name is kept, and later values under that
          // name are not examined again.
          if (untyped.contains(name)) continue;
          if (auto kind = corvabel::dynamodb::plain_json_type_loss(value)) untyped.emplace(name, *kind);
        }
        // The item's size is the growth of the buffer, newline included: from 1,000 to 1,251 bytes
        // counts 251. It has to be measured before flush_if_full, which may empty the buffer.
        const std::size_t before = buffer.size();
        platform::json::write(buffer, export_item_json(item));
        buffer.push_back('\n');
        page_bytes = runner_detail::add_saturating(page_bytes, buffer.size() - before);
        ++page_items;
        if (const int error = file.flush_if_full(); error != 0) {
          co_return std::unexpected(SegmentError::failed(runner_detail::os_error_text(error)));
        }
      }
    }
    // An empty page with more to come still sends a message, with zero counts, which refreshes the
    // job's updated_at. An empty last page sends none.
    if (page_items > 0 || page->last_evaluated_key) {
      item_count += page_items;
      if (progress) {
        try {
          (void)progress->send(corvabel::snapshots::SegmentProgress{page_items, page_bytes});
        } catch (...) {
          // A collector that is gone only loses the message.
        }
      }
    }
    // A missing key marks the end, not an empty page: DynamoDB can return a page without items and
    // still have more to read.
    if (!page->last_evaluated_key) break;
    start_key = std::move(page->last_evaluated_key);
  }
  // The last lines are written here and not left to the destructor, which drops errors; a
  // shortened file would otherwise count as a finished segment.
  if (const int error = file.flush(); error != 0) {
    co_return std::unexpected(SegmentError::failed(runner_detail::os_error_text(error)));
  }
  if (input.untyped) {
    // The segments of a job share this sink and may finish at the same time. merge keeps the entry
    // already there, so for a name found by several segments the kind from the first to finish
    // stays. Failed or cancelled segments add nothing.
    const std::lock_guard lock(input.untyped->mutex);
    input.untyped->attributes.merge(untyped);
  }
  co_return corvabel::snapshots::SegmentResult{path, input.segment_index, item_count};
}

}  // namespace runner

// ---- Registry updates ---------------------------------------------------------

platform::async::Task<std::optional<ExportJobSummary>> FullExportManager::update_job_with(
    host::AppHandle app, std::string job_id, ExportJobChange change) const {
  // The lock is held over the change, the save and the event, so rows and events leave in the
  // order the changes were made. The change callback also runs under it and should stay short. An
  // empty result means that the registry no longer holds the job.
  auto locking = inner_->registry_lock.lock();
  platform::async::MutexGuard guard = co_await locking;
  auto found = inner_->jobs.find(job_id);
  if (found == inner_->jobs.end()) co_return std::nullopt;
  ExportJobState& job = found->second;
  if (change) change(job);
  job.updated_at = runner_detail::utc_now();
  // A failed save is only logged. The change stays in the registry and the event still goes out,
  // so a running export does not stop because its row could not be written.
  if (auto written = persistence::persist_job_state(app, job); !written) {
    runner_detail::log::error(runner_detail::kTarget, "Failed to persist export job {}: {}", job.job_id,
                              written.error());
  }
  ExportJobSummary summary = to_summary(job);
  host::emit_export_job_updated(app, summary);
  co_return summary;
}

platform::async::Task<std::optional<ExportJobSummary>> FullExportManager::update_job(host::AppHandle app,
                                                                                     std::string job_id) const {
  // With no change to apply, this still stamps updated_at, saves the job and sends the event.
  return update_job_with(std::move(app), std::move(job_id), nullptr);
}

// Looks at the status and changes it in a single update, so a cancel request cannot slip in
// between. A job already in cancelling ends as cancelled without having run, a queued one starts,
// and any other status is returned as it was.
platform::async::Task<std::optional<ExportJobStatus>> FullExportManager::start_running(host::AppHandle app,
                                                                                       std::string job_id) const {
  auto updating = update_job_with(std::move(app), std::move(job_id), [](ExportJobState& job) {
    if (job.status == ExportJobStatus::cancelling) {
      job.status = ExportJobStatus::cancelled;
      job.error_message = std::string(kCancelledByUser);
      job.completed_at = runner_detail::utc_now();
    } else if (job.status == ExportJobStatus::queued) {
      job.status = ExportJobStatus::running;
      if (!job.started_at) job.started_at = runner_detail::utc_now();
    }
  });
  auto summary = co_await std::move(updating);
  if (!summary) co_return std::nullopt;
  co_return summary->status;
}

// ---- The run ------------------------------------------------------------------

platform::async::Task<void> FullExportManager::run_job(host::AppHandle app, ExportJobState job,
                                                       corvabel::dynamodb::DynamoClient client) const {
  namespace jobs = corvabel::protocol::jobs;
  using runner_detail::SegmentError;
  using runner_detail::SegmentResult;
  // The coroutine outlives the call that starts it, so it works on a copy of the manager in its
  // own frame and not on the object it was called through.
  const FullExportManager self = *this;
  auto starting = self.start_running(app, job.job_id);
  const std::optional<ExportJobStatus> status = co_await std::move(starting);
  // start_running has already stored the cancelled state, so only the event and the job folder are
  // left to deal with.
  if (status == ExportJobStatus::cancelled) {
    host::emit_export_job_cancelled(app, jobs::ExportJobCancelledPayload{job.job_id});
    auto cleaning = platform::async::run_blocking([dir = job.job_dir] { output::cleanup_dir(dir); });
    co_await std::move(cleaning);
    co_return;
  }
  // Covers a job that has left the registry as well as one in an unexpected state; neither is this
  // run's to finish, so it sends no event and removes nothing.
  if (status != ExportJobStatus::running) co_return;

  auto channel = platform::async::channel<runner_detail::SegmentProgress>();
  // Held in an optional so that it can be dropped before this function ends. While this copy
  // exists the channel stays open and the collector keeps waiting.
  std::optional<platform::async::Sender<runner_detail::SegmentProgress>> sender(std::move(channel.first));
  auto collector =
      app.runtime().spawn(runner_detail::collect_progress(self, app, job.job_id, std::move(channel.second)));

  // Segment tasks are started as earlier ones end, never more than the cap
  // at once, so a job of a million segments holds at most 8 of them.
  const std::uint64_t cap = std::max<std::uint64_t>(1, std::min(job.max_concurrency, kMaxSegmentConcurrency));
  platform::async::JoinSet<runner::SegmentOutcome> segments;
  std::uint64_t next_segment = 0;
  std::vector<SegmentResult> results;
  const auto untyped = std::make_shared<runner::UntypedSink>();
  std::optional<std::string> failure;
  while (true) {
    // cap is at least 1, because with 0 nothing would be started and join_next would find an empty
    // set: a max_concurrency of 0 runs one segment at a time, and 20 is cut to
    // kMaxSegmentConcurrency.
    while (next_segment < job.total_segments && segments.size() < cap) {
      runner::SegmentInput input;
      input.table_name = job.table_name;
      input.job_dir = job.job_dir;
      input.total_segments = job.total_segments;
      input.segment_index = next_segment++;
      input.scan_limit = job.scan_limit;
      input.client = client;
      input.cancel_requested = job.cancel_requested;
      input.progress = sender;
      input.untyped = untyped;
      segments.spawn_on(app.runtime(), runner::run_segment(std::move(input)));
    }
    // Only the segments hold senders once the last one is started: the
    // channel closes with the last of them.
    if (next_segment >= job.total_segments) sender.reset();
    auto joining = segments.join_next();
    auto finished = co_await joining;
    if (!finished) break;
    // After the first failure the others run to their end, unread.
    if (failure) continue;
    // Two layers of failure: the outer result says whether the task itself ran to its end, the
    // inner one holds the segment's own outcome.
    if (!finished->result) {
      failure = finished->result.error().message();
    } else if (!*finished->result) {
      const SegmentError& error = finished->result->error();
      failure = error.kind == SegmentError::Kind::cancelled ? std::string("cancelled") : error.message;
    } else {
      results.push_back(std::move(**finished->result));
      // Only segments that succeed before any failure are counted, so segments_completed can stay
      // below the number that ran.
      auto counting = self.update_job_with(app, job.job_id, [](ExportJobState& j) { j.segments_completed += 1; });
      (void)co_await std::move(counting);
    }
  }
  // This must come before the wait below: the collector ends only when no sender is left, so
  // waiting with one in hand would not return.
  sender.reset();
  // Every page any segment reported is in the job once the collector ends.
  (void)co_await collector;
  // Results were collected in the order the segments finished, which differs from run to run;
  // sorting gives the merge a fixed order.
  std::ranges::sort(results, {}, &SegmentResult::segment_index);

  // The shared ending for a failed or cancelled scan. It is a coroutine that refers to this frame,
  // so it has to be awaited before run_job returns, as is done below.
  const auto end_failed = [&](std::string message) -> platform::async::Task<void> {
    // Read once, so that the stored status, the message and the event agree even if a cancel
    // arrives in the meantime. The flag decides and not the failure text: a segment error after a
    // cancel request is still recorded as cancelled.
    const bool cancelled = job.cancel_requested->load();
    auto ending = self.update_job_with(app, job.job_id, [cancelled, message](ExportJobState& j) {
      j.status = cancelled ? ExportJobStatus::cancelled : ExportJobStatus::failed;
      j.error_message = cancelled ? std::string(kCancelledByUser) : message;
      j.completed_at = runner_detail::utc_now();
    });
    (void)co_await std::move(ending);
    if (cancelled) {
      host::emit_export_job_cancelled(app, jobs::ExportJobCancelledPayload{job.job_id});
    } else {
      host::emit_export_job_failed(app, jobs::ExportJobFailedPayload{job.job_id, message});
    }
    auto cleaning = platform::async::run_blocking([dir = job.job_dir] { output::cleanup_dir(dir); });
    co_await std::move(cleaning);
  };

  if (failure) {
    auto ending = end_failed(std::move(*failure));
    co_await std::move(ending);
    co_return;
  }

  // The pool job owns its inputs: an aborted run (at exit) must not leave it
  // reading a frame that is gone.
  auto merging = platform::async::run_blocking(
      [merge_job = job, merge_results = results] { return runner_detail::merge_segments(merge_job, merge_results); });
  auto merged = co_await std::move(merging);
  if (!merged) {
    // A merge failure fails the job even when a cancel came meanwhile.
    const std::string message = std::move(merged.error());
    // Written out here instead of calling end_failed, which would store cancelled if the flag had
    // been set during the merge.
    auto failing = self.update_job_with(app, job.job_id, [message](ExportJobState& j) {
      j.status = ExportJobStatus::failed;
      j.error_message = message;
      j.completed_at = runner_detail::utc_now();
    });
    (void)co_await std::move(failing);
    host::emit_export_job_failed(app, jobs::ExportJobFailedPayload{job.job_id, message});
    auto cleaning = platform::async::run_blocking([dir = job.job_dir] { output::cleanup_dir(dir); });
    co_await std::move(cleaning);
    co_return;
  }

  const runner_detail::MergedOutput out = *merged;
  // Read without the sink's lock, since all segment tasks have been joined by now and nothing else
  // writes to it.
  const std::optional<UntypedAttributes> lost = runner_detail::bounded_untyped(untyped->attributes);
  auto completing = self.update_job_with(app, job.job_id, [out, lost](ExportJobState& j) {
    j.status = ExportJobStatus::completed;
    // Stored with the completion, so that a run that ends before the
    // snapshot is built leaves a record that says so.
    j.snapshot_status = SnapshotArtifactStatus::building;
    j.untyped_attributes = lost;
    j.completed_at = runner_detail::utc_now();
    j.output_file_path = out.path;
    j.output_size_bytes = out.size;
    // Until now this counted the bytes of the JSON lines; the output's real size takes its place.
    // With 5,000 bytes of lines and a 1,200 byte result it ends at 1,200. A size of 0 may mean
    // unknown, so the collected count is then kept.
    if (out.size != 0) j.bytes_written = out.size;
  });
  (void)co_await std::move(completing);
  // Sent before the snapshot is built, so the finished file can be used without waiting for the
  // Parquet build, whose failure leaves the export completed.
  host::emit_export_job_completed(app, jobs::ExportJobCompletedPayload{job.job_id,
                                                                       runner_detail::path_text_or_empty(out.path),
                                                                       out.size, job.output_format});
  auto snapshotting = runner_detail::build_snapshot(app, job, out);
  const runner_detail::SnapshotOutcome snapshot = co_await std::move(snapshotting);
  auto noting = self.update_job_with(app, job.job_id, [snapshot](ExportJobState& j) {
    j.snapshot_status = snapshot.status;
    j.snapshot_error = snapshot.error;
  });
  // An empty summary means that the job was no longer in the registry, so the outcome goes
  // straight into its stored row instead.
  if (!co_await std::move(noting)) runner_detail::note_stored_snapshot(app, job.job_id, snapshot);
}

}  // namespace corvabel_lib::service::full_table_export
