#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace quillmar {

// The write buffer's file: a header that names it, then append-only records.
// A record is one byte of kind, the payload's length (4 bytes, little end
// first), the payload, and a CRC-32 of all that before it (4 bytes):
//   'P' a point: its line, as sent to the store;
//   'D' the oldest N points have left the buffer: N as 8 bytes.
inline constexpr std::string_view kBufferFileHeader = "quillmar write buffer 1\n";
inline constexpr std::size_t kRecordOverhead = 1 + 4 + 4;

std::string pointRecord(std::string_view line);
std::string removalRecord(uint64_t count);

// Where one point's record lies in the file.
struct RecordSpan {
  uint64_t offset = 0;
  uint32_t size = 0;  // the whole record
};

// Where a file's records stop making sense, and why.
struct BufferDamage {
  uint64_t offset = 0;
  std::string what;  // "damaged record", "unknown record", ...

  std::string text() const;  // "damaged record at offset N"
};

// What a file's bytes hold.
struct ScannedBuffer {
  std::vector<std::string_view> lines;  // the points still buffered, oldest first
  std::vector<RecordSpan> spans;        // their records
  uint64_t removedStillInFile = 0;      // point records that 'D' records removed
  uint64_t validEnd = 0;                // where the last whole record ends
  bool tornTail = false;                // bytes after validEnd are a record cut short
  // Damage at validEnd: what comes after it is not read, and `lines` are the
  // points buffered before it.
  std::optional<BufferDamage> damage;
};

// Reads the bytes of a buffer file. An empty file, or one cut short in its
// header, holds nothing. A last record cut short (or, at the very end, one
// whose CRC fails or that is all zero bytes, as a power cut leaves them) is a
// torn tail, unless a whole record with a matching CRC starts inside the
// bytes it claims: then its length is damaged. Any other damage ends the scan
// there (`damage`); only a file that is not a buffer file at all is an error
// naming the offset.
Result<ScannedBuffer> scanBufferFile(std::string_view bytes);

}  // namespace quillmar
