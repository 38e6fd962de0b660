#pragma once

// The Arrow IPC stream and file formats (metadata version V5, little-endian,
// no compression, no dictionaries). Every message is framed as the 0xFFFFFFFF
// continuation marker, the little-endian 32-bit length of the flatbuffer
// metadata (padded so the body starts 8-byte aligned), the metadata and the
// body, whose buffers are each padded to 64 bytes. A file is "ARROW1" and two
// bytes of padding, the stream, the footer flatbuffer (schema and the blocks of
// the record batches), the footer's 32-bit length and "ARROW1".

#include "platform/arrow/ipc/block.hpp"
#include "platform/arrow/ipc/c_stream_writer.hpp"
#include "platform/arrow/ipc/file_reader.hpp"
#include "platform/arrow/ipc/file_writer.hpp"
#include "platform/arrow/ipc/message.hpp"
#include "platform/arrow/ipc/stream_reader.hpp"
#include "platform/arrow/ipc/stream_writer.hpp"
