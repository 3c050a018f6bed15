#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/backoff.h"
#include "core/errors.h"
#include "influx/buffer_records.h"

namespace quillmar {

// How long a file that failed is left alone before it is written anew: `first`
// after the failure, twice as long after each attempt that failed again, at
// most `longest`. A full card or an I/O error may pass (logs rotated, a card
// reseated); trying more often would fill the log. Tests shorten it.
struct BufferFileRetry {
  std::chrono::milliseconds first{std::chrono::minutes(1)};
  std::chrono::milliseconds longest{std::chrono::hours(1)};
};

// Makes what was written to a file descriptor durable, as fdatasync does for
// a file and fsync for a directory; returns 0, or -1 with errno set. Tests
// watch it to see what a power cut would leave.
using FileSync = std::function<int(int fd)>;

// The write buffer's points on disk, so that they survive a restart, a crash
// and a power cut. Records are appended as points arrive and leave; a file
// left with no point is cut back to its header, and one that holds more
// removed points than buffered ones is written anew with the buffered ones
// only. All file work runs on a thread of its own: appends are small, but a
// sync on an SD card or a rewrite can take long, and the callers (the poller,
// the network executor) must never wait for one. The file is synced at most
// once per `syncInterval`, so the card does not wear out.
class BufferFile {
 public:
  struct Opened {
    std::unique_ptr<BufferFile> file;
    std::vector<std::string> lines;  // the points it holds, oldest first
  };

  // Opens the file, or creates it, and locks it for as long as it is open: a
  // file another process has open is an error naming it ("PATH: in use by
  // another process"). A torn last record (a power cut in the middle of a
  // write) is cut off with one log line. Damage before the last record (a
  // power cut that hit another page, a card's bit error) keeps the points
  // before it: the damaged file is kept as "PATH.damaged-<UTC time>" and a
  // fresh one holds those points, with one log line. A file of another
  // program is an error naming the file and the offset, and the file is left
  // as it is. Of more than `maxPoints` points the oldest are removed, with
  // one log line. `retry` paces the rewrites after a failure; `sync` (the
  // system's calls when empty) makes writes durable.
  static Result<Opened> Open(const std::string& path, std::chrono::nanoseconds syncInterval,
                             std::size_t maxPoints, BufferFileRetry retry = {}, FileSync sync = {});
  ~BufferFile();
  BufferFile(const BufferFile&) = delete;
  BufferFile& operator=(const BufferFile&) = delete;

  // Queued for the file's thread, in the order called.
  void append(std::string_view line);
  void removeOldest(uint64_t count);
  // The file written anew with `lines` (oldest first) in place of what it
  // held, as compaction writes it. After a failure this takes the file up
  // again: what is queued after it is applied to the new file. The caller
  // queues it in the same order as its appends and removals, so that `lines`
  // holds the effect of everything queued before.
  void rewrite(std::vector<std::string> lines);

  // Waits, at most `bound`, until everything queued so far is written and
  // synced. False when the bound passed or the file failed.
  bool flush(std::chrono::milliseconds bound);

  // After a failed write the file is given up (one log line) and the points
  // stay in memory only; appends and removals are dropped until a rewrite.
  bool failed() const;
  // Whether the file failed and the back-off since has passed: time to
  // rewrite it.
  bool retryDue() const;

  const std::string& path() const { return path_; }

 private:
  struct Op {
    enum class Kind { append, remove, rewrite };
    Kind kind = Kind::append;
    std::string line;                // append
    uint64_t count = 0;              // remove
    std::vector<std::string> lines;  // rewrite
  };

  BufferFile(std::string path, int fd, std::chrono::nanoseconds syncInterval, BufferFileRetry retry,
             FileSync sync);
  void run();
  Status apply(std::vector<Op>& ops);
  Status writeOut(const std::string& bytes);
  Status cutToHeader();
  Status compact();
  Status rewriteWith(std::vector<std::string>& lines);
  Status moveAsideAndStartAfresh(const ScannedBuffer& scanned, uint64_t fileSize);
  Status syncData(int fd, const std::string& name) const;
  Status syncDirectory() const;
  // `putRecord(i, out)` puts the i-th record of the new file at the end of `out`.
  template <typename PutRecord>
  Status replaceFile(std::size_t records, PutRecord&& putRecord);
  void queue(Op op);
  Status sync();
  bool needsSync() const;

  const std::string path_;
  const std::chrono::nanoseconds syncInterval_;
  const FileSync sync_;

  // Touched only by the file's thread (and by Open before it starts).
  int fd_ = -1;
  uint64_t end_ = 0;              // the file's size
  std::deque<RecordSpan> spans_;  // the records of the points it holds
  uint64_t removed_ = 0;          // point records in the file that were removed
  bool dirty_ = false;            // written since the last sync
  bool syncedEmpty_ = false;      // the last sync left it without points
  std::chrono::steady_clock::time_point lastSync_{};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Op> ops_;
  uint64_t queued_ = 0;  // ops queued so far
  uint64_t synced_ = 0;  // of those, written and synced
  bool flushAsked_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  const BufferFileRetry retry_;
  // Grows with the failures since the file last held for the longest back-off
  // after it was taken up again.
  Backoff rewriteBackoff_;
  std::chrono::steady_clock::time_point retryAt_{};  // once failed: when to rewrite
  std::optional<std::chrono::steady_clock::time_point> takenUpAgainAt_;
  std::thread thread_;
};

}  // namespace quillmar
