/*
 * Moves log records from many calling threads to one writer thread. log filters, stamps and queues
 * under mutex_; run takes the whole queue at once, writes it with the mutex released, then
 * advances written_count_, which flush waits on. The destructor sets stopping_ and joins, and run
 * leaves its loop only once the queue is empty.
 */
#include "corvabel/app/log/logger.hpp"

#include <cstdio>
#include <utility>

#include "corvabel/app/log/log_line.hpp"
#include "platform/json/writer.hpp"

namespace corvabel::app::log {
namespace {

platform::base::UtcTime system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void report_to_stderr(std::string_view what, const platform::base::Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.message.c_str());
}

// The front end's copy names the level in lower case ("warn", "error").
std::string lower_level_name(Level level) {
  std::string name(level_name(level));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

}  // namespace

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_now;
  if (options_.directory) {
    auto file =
        RotatingFile::open(*options_.directory, options_.file_prefix, options_.max_file_bytes, options_.keep_archives);
    if (file) {
      file_.emplace(std::move(*file));
    } else {
      // The other targets still work; the log cannot report its own file.
      report_to_stderr("failed to open the log file", file.error());
    }
  }
  // Started last because run uses options_ and file_ without a lock.
  writer_ = std::thread([this] { run(); });
}

Logger::~Logger() {
  {
    // Set under the mutex, so the change cannot fall between the writer's check of its condition
    // and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

bool Logger::enabled(Level level, std::string_view target) const noexcept {
  return options_.filter.enabled(level, target);
}

void Logger::log(Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  Record record{options_.clock(), level, std::string(target), std::move(message)};
  bool was_idle = false;
  {
    std::lock_guard lock(mutex_);
    // Counts waiting records only; a batch the writer has already taken no longer fills the queue.
    // A dropped record never enters queued_count_, so flush does not wait for it.
    if (queue_.size() >= options_.max_queued) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    was_idle = queue_.empty();
    queue_.push_back(std::move(record));
    ++queued_count_;
  }
  // The writer only sleeps on an empty queue, so only the first record wakes it.
  if (was_idle) wake_writer_.notify_one();
}

void Logger::flush() {
  std::unique_lock lock(mutex_);
  // If 7 records have been queued so far, this waits until written_count_ reaches 7, whatever is
  // queued later. It must not be called on the writer thread, for instance from a sink's emit: the
  // count moves only after write_batch returns.
  const std::uint64_t target = queued_count_;
  written_.wait(lock, [&] { return written_count_ >= target; });
}

void Logger::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::uint64_t Logger::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<std::filesystem::path> Logger::file_path() const {
  if (!file_) return std::nullopt;
  return file_->live_path();
}

void Logger::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::deque<Record> batch;
    batch.swap(queue_);
    // Resets the unreported count so that each drop is announced once, while dropped_ keeps the
    // running total.
    const std::uint64_t dropped_now = std::exchange(dropped_unreported_, 0);
    lock.unlock();

    // Taken before the notice about drops is added, since that record was never counted in
    // queued_count_.
    const std::size_t taken = batch.size();
    if (dropped_now > 0) {
      batch.push_back(Record{options_.clock(), Level::warn, "corvabel::app::log",
                             fmt::format("{} log records were dropped because the log queue was full", dropped_now)});
    }
    write_batch(batch);

    lock.lock();
    written_count_ += taken;
    written_.notify_all();
  }
  lock.unlock();
  if (file_) {
    if (auto synced = file_->sync(); !synced) report_to_stderr("failed to sync the log file", synced.error());
  }
}

void Logger::write_batch(std::deque<Record>& batch) {
  // The copy keeps the sink alive through this batch even if set_event_sink replaces it meanwhile,
  // and lets emit run without the mutex, so a sink that logs does not deadlock.
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  std::string text;
  for (const Record& record : batch) {
    std::string line = format_log_line(record);
    if (sink) {
      std::string payload;
      platform::json::Writer(payload)
          .begin_object()
          .member("message", line)
          .member("level", lower_level_name(record.level))
          .end_object();
      (void)sink->emit("log://log", std::move(payload));  // the front end's copy may be lost; the file has it
    }
    text.append(line).push_back('\n');
  }
  if (file_) {
    auto written = file_->write(text, options_.clock());
    if (!written && !file_failure_reported_) {
      file_failure_reported_ = true;  // once, or every batch would repeat it
      report_to_stderr("failed to write the log file", written.error());
    } else if (written) {
      // A successful write re-arms the report, so a later failure is shown again.
      file_failure_reported_ = false;
    }
  }
  if (options_.to_stdout) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace corvabel::app::log
