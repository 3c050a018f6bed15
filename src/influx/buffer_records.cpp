#include "influx/buffer_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <deque>

namespace quillmar {

namespace {

constexpr char kPoint = 'P';
constexpr char kRemoval = 'D';

void appendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t readLittleEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

std::string record(char kind, std::string_view payload) {
  std::string out;
  out.reserve(kRecordOverhead + payload.size());
  out.push_back(kind);
  appendLittleEndian(out, payload.size(), 4);
  out.append(payload);
  appendLittleEndian(out, crc32(out), 4);
  return out;
}

// `whole` is one record, CRC included.
bool crcHolds(std::string_view whole) {
  const uint32_t stored = static_cast<uint32_t>(readLittleEndian(whole.substr(whole.size() - 4)));
  return crc32(whole.substr(0, whole.size() - 4)) == stored;
}

// Bytes the search below may hash before it gives up: far more than the few
// bytes of a torn append ever take, and a moment on a board, once at start-up.
constexpr uint64_t kMaxBytesHashedInSearch = uint64_t{64} << 20;

// Whether `rest`, which starts with a record that is cut short or fails its
// CRC, is the file's torn last append and nothing else. A power cut leaves
// such a record only at the very end; a whole record with a matching CRC
// after its first byte means that its length is damaged instead, and all
// after it would be lost with it. The CRC makes a false find improbable. A
// search that runs out of its budget cannot tell: not a torn tail then.
bool onlyATornRecord(std::string_view rest) {
  uint64_t hashed = 0;
  for (std::size_t at = 1; at + kRecordOverhead <= rest.size(); ++at) {
    if (rest[at] != kPoint && rest[at] != kRemoval) continue;
    const uint64_t length = readLittleEndian(rest.substr(at + 1, 4));
    if (kRecordOverhead + length > rest.size() - at) continue;
    hashed += kRecordOverhead + length;
    if (hashed > kMaxBytesHashedInSearch) return false;
    if (crcHolds(rest.substr(at, kRecordOverhead + length))) return false;
  }
  return true;
}

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Another program's file: nothing in it is ours to read or to move.
Error notABufferFile() { return Error("not a write buffer file at offset 0"); }

}  // namespace

std::string BufferDamage::text() const { return fmt::format("{} at offset {}", what, offset); }

std::string pointRecord(std::string_view line) { return record(kPoint, line); }

std::string removalRecord(uint64_t count) {
  std::string payload;
  appendLittleEndian(payload, count, 8);
  return record(kRemoval, payload);
}

Result<ScannedBuffer> scanBufferFile(std::string_view bytes) {
  ScannedBuffer scanned;
  if (bytes.size() < kBufferFileHeader.size()) {
    // Cut short while it was being made: nothing was ever buffered in it.
    if (kBufferFileHeader.starts_with(bytes)) return scanned;
    return notABufferFile();
  }
  if (!bytes.starts_with(kBufferFileHeader)) return notABufferFile();

  // Offsets into `bytes` of the points still buffered.
  std::deque<std::pair<std::string_view, RecordSpan>> live;
  uint64_t offset = kBufferFileHeader.size();
  const auto damaged = [&](std::string_view what) {
    scanned.damage = BufferDamage{offset, std::string(what)};
  };
  while (offset < bytes.size()) {
    const std::string_view rest = bytes.substr(offset);
    const auto torn = [&] {
      scanned.tornTail = true;
      return true;
    };
    if (rest.size() < kRecordOverhead || allZero(rest)) {
      torn();
      break;
    }
    const char kind = rest[0];
    if (kind != kPoint && kind != kRemoval) {
      damaged("unknown record");
      break;
    }
    const uint64_t length = readLittleEndian(rest.substr(1, 4));
    const bool pastTheEnd = kRecordOverhead + length > rest.size();
    const std::string_view whole = rest.substr(0, kRecordOverhead + length);
    if (pastTheEnd || !crcHolds(whole)) {
      if (whole.size() == rest.size() && onlyATornRecord(rest)) {
        torn();
        break;
      }
      damaged("damaged record");
      break;
    }
    const std::string_view payload = whole.substr(5, length);
    if (kind == kPoint) {
      live.emplace_back(payload, RecordSpan{offset, static_cast<uint32_t>(whole.size())});
    } else if (length == 8) {
      const uint64_t count = readLittleEndian(payload);
      if (count > live.size()) {
        damaged("removal of more points than the file holds");
        break;
      }
      live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(count));
      scanned.removedStillInFile += count;
    } else {
      damaged("damaged record");
      break;
    }
    offset += whole.size();
  }
  scanned.validEnd = offset;
  scanned.lines.reserve(live.size());
  scanned.spans.reserve(live.size());
  for (const auto& [line, span] : live) {
    scanned.lines.push_back(line);
    scanned.spans.push_back(span);
  }
  return scanned;
}

}  // namespace quillmar
