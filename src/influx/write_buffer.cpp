#include "influx/write_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <utility>

#include "core/text.h"
#include "influx/error.h"
#include "influx/http.h"
#include "log/log.h"

namespace quillmar {

namespace asio = boost::asio;

namespace {

// The measurement at the start of a line, with its escapes undone: the device
// that a log line names.
std::string measurementOf(std::string_view line) {
  std::string name;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == ',') break;
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      switch (next) {
        case 't':
          name += '\t';
          break;
        case 'n':
          name += '\n';
          break;
        case 'f':
          name += '\f';
          break;
        case 'r':
          name += '\r';
          break;
        default:
          name += next;
      }
      continue;
    }
    name += c;
  }
  return name;
}

// The timestamp at the end of a line ("... 1767225600000000000\n"), if it has one.
std::optional<std::chrono::nanoseconds> timestampOf(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const auto blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view digits = line.substr(blank + 1);
  int64_t nanos = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nanos);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::nanoseconds(nanos);
}

// When an outage began: when the oldest point that waited for it was read,
// not when its first request failed (a hanging store answers 20 s later; a
// point kept in the file may be from before this process began). Taken as an
// offset from now, so that a later step of the wall clock changes nothing.
std::chrono::steady_clock::time_point outageStart(std::string_view oldestLine) {
  using namespace std::chrono;
  const steady_clock::time_point now = steady_clock::now();
  const std::optional<nanoseconds> readAt = timestampOf(oldestLine);
  if (!readAt) return now;
  const nanoseconds waited = system_clock::now().time_since_epoch() - *readAt;
  if (waited <= nanoseconds::zero()) return now;
  return now - duration_cast<steady_clock::duration>(waited);
}

// A request that had begun to go out may have failed for its size (a link too
// slow to carry it within the time limit); a connection that could not be
// made says nothing about it.
WriteError failureKind(const Error& failure) {
  return failure.is(WriteError::noAnswer) ? WriteError::noAnswer : WriteError::unreachable;
}

}  // namespace

std::shared_ptr<WriteBuffer> WriteBuffer::Start(WriteBufferSettings settings,
                                                std::shared_ptr<InfluxWriter> store, IoThreadPtr io,
                                                std::optional<BufferFile::Opened> file) {
  std::shared_ptr<WriteBuffer> buffer(new WriteBuffer(settings, std::move(store), std::move(io)));
  if (file) {
    buffer->file_ = std::move(file->file);
    for (std::string& line : file->lines) buffer->lines_.push_back(std::move(line));
  }
  if (!buffer->lines_.empty()) buffer->wakeSender();
  return buffer;
}

WriteBuffer::WriteBuffer(WriteBufferSettings settings, std::shared_ptr<InfluxWriter> store,
                         IoThreadPtr io)
    : settings_(settings),
      store_(std::move(store)),
      io_(std::move(io)),
      retryTimer_(std::make_unique<asio::steady_timer>(io_->executor())),
      sizing_{.limit = maxBatchPoints()} {}

WriteBuffer::~WriteBuffer() {
  // The timer belongs to the executor: it goes there.
  asio::post(io_->executor(), [timer = std::move(retryTimer_)] {});
}

void WriteBuffer::asyncWrite(std::stop_token, InfluxPoint point, WriteDone done) {
  done(queue(point));
}

Status WriteBuffer::queue(const InfluxPoint& point) {
  Result<std::string> line = encodeForStore(point);
  if (!line) return line.error();
  // The line was built by appending: without this a buffered point holds
  // about 60% more memory than its text.
  line->shrink_to_fit();
  {
    std::lock_guard lock(mu_);
    if (lines_.size() >= settings_.maxPoints) {
      lines_.pop_front();
      if (headSeq_ < inFlightEnd_) {
        ++droppedInFlight_;
      } else {
        ++counts_.droppedFull;
      }
      ++headSeq_;
      if (file_) file_->removeOldest(1);
    }
    lines_.push_back(std::move(*line));
    if (file_) {
      file_->append(lines_.back());
      if (file_->retryDue()) file_->rewrite({lines_.begin(), lines_.end()});
    }
  }
  wakeSender();
  return {};
}

void WriteBuffer::wakeSender() {
  if (wakePosted_.exchange(true)) return;
  std::weak_ptr<WriteBuffer> weak = weak_from_this();
  asio::post(io_->executor(), [weak] {
    if (auto self = weak.lock()) {
      self->wakePosted_ = false;
      self->sendNext();
    }
  });
}

void WriteBuffer::sendNext() {
  if (inFlight_ || waiting_ || closed_) return;
  std::string body;
  Batch batch;
  {
    std::lock_guard lock(mu_);
    batch.firstSeq = headSeq_;
    std::size_t limit = sizing_.limit;
    if (headSeq_ < refusedEnd_) {
      limit = std::min<std::size_t>({limit, splitPoints_, refusedEnd_ - headSeq_});
    }
    for (const std::string& line : lines_) {
      if (batch.points >= limit) break;
      if (batch.points > 0 && body.size() + line.size() > settings_.maxBatchBytes) break;
      body += line;
      ++batch.points;
    }
    batch.tookAll = batch.points == lines_.size();
  }
  if (batch.points == 0) {
    endOutageIfDrained();
    return;
  }
  inFlight_ = true;
  batch_ = batch;
  {
    std::lock_guard lock(mu_);
    ++counts_.requests;
    inFlightEnd_ = batch.firstSeq + batch.points;
  }
  std::weak_ptr<WriteBuffer> weak = weak_from_this();
  // Bound to no context: at shutdown Close stops the sender from starting
  // requests, and the one in flight ends by its time limit or with the process.
  store_->asyncWriteLines({}, body, [weak](Result<HttpAnswer> answer) {
    if (auto self = weak.lock()) self->onAnswer(std::move(answer));
  });
}

void WriteBuffer::onAnswer(Result<HttpAnswer> answer) {
  inFlight_ = false;
  SendOutcome outcome;
  std::optional<Error> failure;
  if (!answer) {
    outcome.failure = failureKind(answer.error());
    failure = answer.error();
  } else if (!answer->successful()) {
    failure = makeInfluxError(*answer).toError();
    outcome.failure = failure->code();
    outcome.retryAfter = answer->header("Retry-After");
  }
  // Its points dropped for room while it was in flight: sent if it was stored.
  uint64_t droppedWhileSent = 0;
  {
    std::lock_guard lock(mu_);
    counts_.lastRequestStored = !failure;
    inFlightEnd_ = 0;
    droppedWhileSent = std::exchange(droppedInFlight_, 0);
    if (failure) counts_.droppedFull += droppedWhileSent;
  }
  const SendDecision decision = decideAfter(outcome, batch_.points, retry_, settings_.retry,
                                            std::chrono::system_clock::now());
  sizing_ = nextBatchSizing(outcome, {batch_.points, batch_.tookAll}, sizing_, maxBatchPoints());
  switch (decision.action) {
    case SendAction::acknowledge: {
      const std::size_t sent = removeBatch() + droppedWhileSent;
      if (outage_) outage_->sentLate += sent;
      std::lock_guard lock(mu_);
      counts_.sent += sent;
      if (!outage_) droppedAtLastStore_ = counts_.droppedFull;
      break;
    }
    case SendAction::retryLater: {
      if (!outage_) {
        std::string device;
        {
          std::lock_guard lock(mu_);
          const std::string_view oldest = lines_.empty() ? std::string_view() : lines_.front();
          device = measurementOf(oldest);
          // Points dropped since the last stored batch were dropped because
          // of this outage, even before its first failure came back.
          outage_ = Outage{outageStart(oldest), 0, droppedAtLastStore_};
        }
        logger.errorf("influx write {}: {}", device, failure->message());
      }
      waiting_ = true;
      retryTimer_->expires_after(decision.delay);
      std::weak_ptr<WriteBuffer> weak = weak_from_this();
      retryTimer_->async_wait([weak](const boost::system::error_code&) {
        if (auto self = weak.lock()) {
          self->waiting_ = false;
          self->sendNext();
        }
      });
      return;
    }
    case SendAction::halveBatch:
      break;
    case SendAction::splitBatch:
      refusedEnd_ = batch_.firstSeq + batch_.points;
      splitPoints_ = splitPoints(batch_.points);
      break;
    case SendAction::dropBatch: {
      // The point refused alone is the oldest one left, unless it made room
      // for a new one while it was in flight: then nothing is removed, and it
      // was counted as dropped for room already. The line names its meter, as
      // every other failed write's line does.
      std::string device;
      {
        std::lock_guard lock(mu_);
        if (!lines_.empty()) device = measurementOf(lines_.front());
      }
      const std::size_t dropped = removeBatch();
      if (dropped == 0) break;
      {
        std::lock_guard lock(mu_);
        counts_.refused += dropped;
      }
      logger.errorf("influx write {}: the store refused {} point{}, dropped: {}", device, dropped,
                    dropped == 1 ? "" : "s", failure->message());
      break;
    }
  }
  sendNext();
}

// The points of the batch that are still there: the oldest may have made
// room for new ones while it was in flight.
std::size_t WriteBuffer::removeBatch() {
  std::lock_guard lock(mu_);
  const uint64_t end = batch_.firstSeq + batch_.points;
  const std::size_t count =
      end > headSeq_ ? std::min<std::size_t>(end - headSeq_, lines_.size()) : 0;
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count));
  headSeq_ += count;
  if (file_) file_->removeOldest(count);
  return count;
}

void WriteBuffer::endOutageIfDrained() {
  if (!outage_) return;
  uint64_t droppedFull = 0;
  {
    std::lock_guard lock(mu_);
    droppedFull = counts_.droppedFull - outage_->droppedFullBefore;
    droppedAtLastStore_ = counts_.droppedFull;
  }
  logger.printf(
      "influx write: the store is back after {}: {} points sent late, {} dropped because the "
      "buffer was full",
      durationText(std::chrono::steady_clock::now() - outage_->since), outage_->sentLate,
      droppedFull);
  outage_.reset();
}

void WriteBuffer::Close(std::chrono::milliseconds bound) {
  std::weak_ptr<WriteBuffer> weak = weak_from_this();
  asio::post(io_->executor(), [weak] {
    if (auto self = weak.lock()) {
      self->closed_ = true;
      self->retryTimer_->cancel();
    }
  });
  const std::size_t left = counts().buffered;
  // A file given up after a failed write holds none of the points since (nor
  // does one whose rewrite failed as it was synced).
  if (file_ && !file_->failed()) {
    if (file_->flush(bound)) {
      if (left > 0) {
        logger.printf("write buffer: {} points not yet sent are kept in {}", left, file_->path());
      }
      return;
    }
    if (!file_->failed()) {
      logger.errorf("write buffer: {} could not be synced before the end", file_->path());
      return;
    }
  }
  if (left > 0) logger.errorf("write buffer: {} points could not be sent and are lost", left);
}

WriteBufferCounts WriteBuffer::counts() const {
  std::lock_guard lock(mu_);
  WriteBufferCounts counts = counts_;
  counts.buffered = lines_.size();
  return counts;
}

}  // namespace quillmar
