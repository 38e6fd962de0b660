#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/c_data.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/io.hpp"

namespace platform::arrow::ipc {

namespace detail {
struct EncodedBody;
}

// Writes the IPC stream format straight from C data arrays, whatever their
// layout (nested, dictionary-encoded, decimals, temporal types, unions…):
// the schema message on open, each dictionary before the first batch that
// uses it, one message per batch with the producer's buffers as given, the
// end-of-stream marker on finish. The schema and arrays stay the caller's.
class CStreamWriter {
 public:
  // Checks every field's format and writes the schema message.
  [[nodiscard]] static std::expected<CStreamWriter, Error> open(OutputStream& out, const ArrowSchema& schema);
  CStreamWriter(CStreamWriter&&) noexcept;
  CStreamWriter& operator=(CStreamWriter&&) noexcept;
  ~CStreamWriter();

  // Writes the first `rows` rows of `batch` (a struct array, one child per
  // field; rows beyond its length are clamped).
  [[nodiscard]] std::expected<void, Error> write(const ArrowArray& batch, std::int64_t rows);
  [[nodiscard]] std::expected<void, Error> finish();
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

 private:
  CStreamWriter(OutputStream& out, const ArrowSchema& schema);
  [[nodiscard]] std::expected<void, Error> put(const void* data, std::size_t size);
  [[nodiscard]] std::expected<void, Error> put_message(const std::string& metadata, const std::string& body);

  OutputStream* out_;
  const ArrowSchema* schema_;
  std::uint64_t position_ = 0;
  bool finished_ = false;
  std::vector<bool> dictionary_sent_;
  std::unique_ptr<detail::EncodedBody> scratch_;
};

}  // namespace platform::arrow::ipc
