#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/errors.h"
#include "influx/buffer_file.h"
#include "influx/retry_policy.h"
#include "influx/writer.h"
#include "net/io_thread.h"

namespace quillmar {

struct WriteBufferSettings {
  std::size_t maxPoints = 0;  // more than 0
  RetryTimings retry;
  // One request stays below both.
  std::size_t maxBatchPoints = 5000;
  std::size_t maxBatchBytes = std::size_t{1} << 20;
};

// What the buffer has done since it was made (for tests and benchmarks).
struct WriteBufferCounts {
  uint64_t sent = 0;         // points the store took
  uint64_t droppedFull = 0;  // oldest points that made room for new ones
  uint64_t refused = 0;      // points the store refused for good, each alone (400, 422, 413)
  uint64_t requests = 0;     // requests sent
  std::size_t buffered = 0;  // points waiting now
  // How the last request to the store went; none before the first answer.
  std::optional<bool> lastRequestStored;
};

// Keeps up to maxPoints points until the store has taken them. Write hands a
// point over and returns at once, so a slow, hanging or refusing store never
// holds up the poller. One sender on the network executor sends the oldest
// points first, many per request, each request once per attempt; a request
// that fails stays at the head and is sent again after a back-off (the
// decisions are decideAfter's). Requests shrink after a 413 or a request that
// got no answer, and grow back as the store takes them, staying below a size
// the link has been seen not to carry until the backlog is caught up
// (nextBatchSizing). A request the store refuses (400, 422) is split in
// halves until the point it refuses goes alone; only that point is dropped.
// A repeated request stores nothing twice: the store overwrites a point of
// the same series and timestamp, and every point keeps the timestamp of the
// cycle that read it. A full buffer drops its oldest points. With a file, the
// points also live there (BufferFile). A file that failed is written anew
// from the points buffered then, at a Write once its back-off has passed:
// taken under the same lock as every append and removal, the copy and the ops
// after it reach the file in the order they happened here.
//
// An outage is logged twice: its first failure as "influx write %s: %v", then
// one line when it ends, with how long it lasted (from the timestamp of the
// oldest point that waited, which may have waited in the file across a
// restart), how many points were sent late and how many were dropped because
// the buffer was full (a point dropped while the request holding it was in
// flight, and then stored, was sent).
class WriteBuffer : public PointWriter, public std::enable_shared_from_this<WriteBuffer> {
 public:
  // `file` (may be null: memory only) comes with the points it held, which
  // are sent first.
  static std::shared_ptr<WriteBuffer> Start(WriteBufferSettings settings,
                                            std::shared_ptr<InfluxWriter> store, IoThreadPtr io,
                                            std::optional<BufferFile::Opened> file = std::nullopt);
  ~WriteBuffer() override;

  // Encodes the point and puts it in the buffer: queueing never waits, so
  // `done` runs before this returns. Only a point that cannot be encoded is an
  // error (nothing is buffered then).
  void asyncWrite(std::stop_token ctx, InfluxPoint point, WriteDone done) override;
  std::optional<size_t> pointsWaiting() const override { return counts().buffered; }
  std::optional<bool> lastStoreWriteSucceeded() const override {
    return counts().lastRequestStored;
  }

  // At shutdown: no further request is started; the file is synced (waiting at
  // most `bound`), or a memory-only buffer logs how many points it loses.
  void Close(std::chrono::milliseconds bound);

  WriteBufferCounts counts() const;

 private:
  WriteBuffer(WriteBufferSettings settings, std::shared_ptr<InfluxWriter> store, IoThreadPtr io);

  struct Batch {
    uint64_t firstSeq = 0;
    std::size_t points = 0;
    bool tookAll = false;  // everything that was buffered when it went out
  };
  struct Outage {
    std::chrono::steady_clock::time_point since;  // when its oldest waiting point was read
    uint64_t sentLate = 0;
    uint64_t droppedFullBefore = 0;
  };

  Status queue(const InfluxPoint& point);
  void wakeSender();
  // On the executor, from here on.
  void sendNext();
  void onAnswer(Result<HttpAnswer> answer);
  std::size_t removeBatch();
  void endOutageIfDrained();
  std::size_t maxBatchPoints() const { return std::max<std::size_t>(settings_.maxBatchPoints, 1); }

  const WriteBufferSettings settings_;
  const std::shared_ptr<InfluxWriter> store_;
  const IoThreadPtr io_;
  std::unique_ptr<BufferFile> file_;

  // The points, shared by Write and the sender.
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  uint64_t headSeq_ = 0;  // sequence number of lines_.front()
  WriteBufferCounts counts_;
  uint64_t droppedAtLastStore_ = 0;  // counts_.droppedFull when a batch was last stored
  // The end of the batch in flight (a sequence number; none when not past
  // headSeq_), and its points dropped for room meanwhile: they are dropped
  // only if its answer says the store did not take them.
  uint64_t inFlightEnd_ = 0;
  uint64_t droppedInFlight_ = 0;
  std::atomic<bool> wakePosted_{false};

  // The sender's, touched only on the executor.
  std::unique_ptr<boost::asio::steady_timer> retryTimer_;
  bool inFlight_ = false;
  bool waiting_ = false;
  bool closed_ = false;
  Batch batch_;
  BatchSizing sizing_;
  // After a 400 or 422 for several points: the points before refusedEnd_
  // hold one the store refuses, and go at most splitPoints_ at a time until
  // that one is sent alone and dropped.
  uint64_t refusedEnd_ = 0;
  std::size_t splitPoints_ = 0;
  RetryState retry_;
  std::optional<Outage> outage_;
};

}  // namespace quillmar
