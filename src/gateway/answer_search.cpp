#include "gateway/answer_search.h"

#include <algorithm>

namespace quillmar::busgw {
namespace {

constexpr std::size_t kExceptionLength = 5;
constexpr std::size_t kMaxByteCount = 250;  // 256-byte RTU frame limit, less 6
// The longest frame a position can be taken to start: any slave's answer
// layout, with the largest byte count one byte can give.
constexpr std::size_t kLongestFrame = 5 + 255;
constexpr uint8_t kExceptionBit = 0x80;

bool validFrameAt(std::span<const uint8_t> heard, std::size_t at, std::size_t length) {
  return at + length <= heard.size() && hasValidCrc(heard.subspan(at, length));
}

// The length of a frame with a valid CRC that starts at `at`, as any slave's
// answer, exception or request would be laid out; 0 when there is none.
std::size_t anyFrameAt(std::span<const uint8_t> heard, std::size_t at) {
  if (at + kExceptionLength > heard.size()) return 0;
  uint8_t function = heard[at + 1];
  if ((function & kExceptionBit) != 0) {
    return validFrameAt(heard, at, kExceptionLength) ? kExceptionLength : 0;
  }
  std::size_t asAnswer = 5 + std::size_t{heard[at + 2]};
  if (validFrameAt(heard, at, asAnswer)) return asAnswer;
  if (validFrameAt(heard, at, kRequestLength)) return kRequestLength;
  return 0;
}

// The length of the answer to `request` that starts at `at`; 0 when there is none.
std::size_t answerAt(std::span<const uint8_t> request, std::optional<std::size_t> normalLength,
                     std::span<const uint8_t> heard, std::size_t at) {
  if (at + kExceptionLength > heard.size() || heard[at] != request[0]) return 0;
  uint8_t function = heard[at + 1];
  if (function == (request[1] | kExceptionBit)) {
    return validFrameAt(heard, at, kExceptionLength) ? kExceptionLength : 0;
  }
  if (function != request[1] || !normalLength) return 0;
  if (heard[at + 2] != *normalLength - 5) return 0;
  return validFrameAt(heard, at, *normalLength) ? *normalLength : 0;
}

bool echoAt(std::span<const uint8_t> request, std::span<const uint8_t> heard, std::size_t at) {
  return at + request.size() <= heard.size() &&
         std::equal(request.begin(), request.end(), heard.begin() + static_cast<long>(at));
}

}  // namespace

std::optional<std::size_t> answerLength(std::span<const uint8_t> request) {
  if (request.size() != kRequestLength) return std::nullopt;
  std::size_t quantity = std::size_t{request[4]} << 8 | request[5];
  std::size_t byteCount = 0;
  switch (request[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
      byteCount = (quantity + 7) / 8;
      break;
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      byteCount = 2 * quantity;
      break;
    default:
      return std::nullopt;
  }
  if (byteCount == 0 || byteCount > kMaxByteCount) return std::nullopt;
  return 5 + byteCount;
}

std::size_t fewestBytesToAnswer(std::span<const uint8_t> request, std::span<const uint8_t> heard) {
  const std::optional<std::size_t> normalLength = answerLength(request);
  const std::size_t longest = std::max(kExceptionLength, normalLength.value_or(0));
  const std::size_t size = heard.size();
  std::size_t fewest = kExceptionLength;  // an answer that has not begun yet
  std::optional<std::size_t> fewestBegun;
  bool committed = false;
  for (std::size_t at = size > longest ? size - longest : 0; at < size; ++at) {
    const std::size_t known = size - at;
    if (heard[at] != request[0]) continue;
    std::size_t length = kExceptionLength;
    bool carriesItsHead = false;
    if (known >= 2) {
      const uint8_t function = heard[at + 1];
      if (function == (request[1] | kExceptionBit)) {
        carriesItsHead = true;
      } else if (function == request[1] && normalLength) {
        length = *normalLength;
        if (known >= 3) {
          if (heard[at + 2] != *normalLength - 5) continue;
          carriesItsHead = true;
        }
      } else {
        continue;
      }
    }
    // Whole already, yet not taken for the answer: its CRC was wrong.
    if (length <= known) continue;
    committed = committed || carriesItsHead;
    fewestBegun = std::min(fewestBegun.value_or(length - known), length - known);
  }
  if (!fewestBegun) return fewest;
  return committed ? *fewestBegun : std::min(fewest, *fewestBegun);
}

HeardBytes sortHeardBytes(std::span<const uint8_t> request, std::span<const uint8_t> heard) {
  return AnswerSearch(request).sort(heard);
}

AnswerSearch::AnswerSearch(std::span<const uint8_t> request)
    : request_(request.begin(), request.end()), normalLength_(answerLength(request)) {}

HeardBytes AnswerSearch::sort(std::span<const uint8_t> heard) {
  // Every look at a position reads at most this far: the longest frame, or
  // the echo.
  const std::size_t reach = std::max(kLongestFrame, request_.size());
  if (heard.size() >= reach) advance(settled_, heard, heard.size() - reach + 1);
  Scan whole = settled_;
  advance(whole, heard, heard.size());
  if (!whole.run.empty()) whole.sorted.noise.push_back(std::move(whole.run));
  return std::move(whole.sorted);
}

void AnswerSearch::advance(Scan& scan, std::span<const uint8_t> heard, std::size_t end) const {
  HeardBytes& sorted = scan.sorted;
  auto endRun = [&] {
    if (!scan.run.empty()) sorted.noise.push_back(std::move(scan.run));
    scan.run.clear();
  };
  auto take = [&](std::size_t at, std::size_t length) {
    auto begin = heard.begin() + static_cast<long>(at);
    return Frame(begin, begin + static_cast<long>(length));
  };
  std::size_t& at = scan.at;
  while (at < end) {
    // The echo comes first, heard while the request goes out. Only one copy
    // is the echo: a read answer can, in rare cases, repeat the request's bytes.
    if (!sorted.echo && !sorted.answer && echoAt(request_, heard, at)) {
      endRun();
      sorted.echo = true;
      at += request_.size();
      continue;
    }
    if (!sorted.answer) {
      if (std::size_t length = answerAt(request_, normalLength_, heard, at)) {
        endRun();
        sorted.answer = take(at, length);
        at += length;
        continue;
      }
    }
    if (std::size_t length = anyFrameAt(heard, at)) {
      endRun();
      sorted.otherFrames.push_back(take(at, length));
      at += length;
      continue;
    }
    scan.run.push_back(heard[at]);
    ++at;
  }
}

}  // namespace quillmar::busgw
