#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "platform/arrow/error.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow::ipc {

// Decodes one whole record-batch message (prefix, metadata and body, as a
// Block spans it) under `schema`.
[[nodiscard]] std::expected<RecordBatch, Error> decode_record_batch(const SchemaPtr& schema,
                                                                    std::span<const std::uint8_t> message);

}  // namespace platform::arrow::ipc
