#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvabel/app/event_sink.hpp"
#include "corvabel/app/log/level_filter.hpp"
#include "corvabel/app/log/log_line.hpp"
#include "corvabel/app/log/rotating_file.hpp"
#include "platform/base/log.hpp"

namespace corvabel::app::log {

struct LoggerOptions {
  // Folder of the log file <file_prefix>.log; none: no file target.
  std::optional<std::filesystem::path> directory;
  std::string file_prefix = "main";
  std::uint64_t max_file_bytes = RotatingFile::kDefaultMaxBytes;
  std::size_t keep_archives = RotatingFile::kDefaultKeep;
  bool to_stdout = true;
  LevelFilter filter = LevelFilter::application_default();
  // Records waiting beyond this many are dropped (and counted) rather than
  // letting a flood grow memory without bound; nothing ever waits for room.
  std::size_t max_queued = 100'000;
  // The wall clock that stamps records; replaceable in tests.
  std::function<platform::base::UtcTime()> clock;
};

// The text log: records are stamped and queued by the caller, and written by
// the logger's own thread to the file, standard output and (once a sink is
// attached) the front end as event "log://log" with the keys "message" (the
// line) and "level" (1 error … 5 trace). A caller never waits for I/O: it only
// takes a short lock to queue. Installed as the process's log sink
// (platform::base::log::install_sink), it receives every library's records.
class Logger final : public platform::base::log::Sink {
 public:
  explicit Logger(LoggerOptions options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Writes everything queued, syncs the file and stops the thread.
  ~Logger() override;

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override;

  // Queues the record when the filter lets it pass.
  void log(Level level, std::string_view target, std::string message) override;

  // Returns once every record queued before the call is written.
  void flush();

  // Sends later lines to the front end too; nullptr stops that.
  void set_event_sink(std::shared_ptr<EventSink> sink);

  // Records dropped because the queue was full.
  [[nodiscard]] std::uint64_t dropped() const;

  // Where the file target writes, when it could be opened.
  [[nodiscard]] std::optional<std::filesystem::path> file_path() const;

 private:
  void run();
  void write_batch(std::deque<Record>& batch);

  LoggerOptions options_;
  std::optional<RotatingFile> file_;  // only the writer thread touches it after construction
  bool file_failure_reported_ = false;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::deque<Record> queue_;
  std::uint64_t queued_count_ = 0;
  std::uint64_t written_count_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  bool stopping_ = false;
  std::shared_ptr<EventSink> sink_;

  std::thread writer_;  // last: starts after everything above exists
};

}  // namespace corvabel::app::log
