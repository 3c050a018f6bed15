#include "influx/buffer_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "core/file_io.h"
#include "log/log.h"

namespace quillmar {

namespace {

// A file with more removed point records than this (and more removed than
// buffered) is written anew: rare enough for an SD card, small enough that
// the file stays near the size of what it holds.
constexpr uint64_t kCompactAfterRemoved = 1024;
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// "20270104T142442Z": when, in the name of a file moved aside.
std::string utcStamp() {
  const time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

Error inUse(const std::string& path) {
  return Error(fmt::format("{}: in use by another process", path));
}

// Two processes with the same file (a -debug run beside the service) would
// each keep their own idea of what it holds, cut each other's records off and
// leave a file that no start can read. The lock is held for as long as the
// file is open; flock and not fcntl, whose locks do not exclude another
// descriptor of the same process and go with the first close of any.
Status lockFile(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return inUse(path);
    return fileError("lock", path, errno);
  }
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file, or creates it, and locks it. compact() puts a new file in
// the name's place, locked before the rename: a descriptor opened before the
// rename and locked after the old file was let go holds a file that is no
// longer the buffer, and the name is opened again.
Result<int> openLocked(const std::string& path) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fileError("open", path, errno);
    const auto fail = [fd](Error error) {
      ::close(fd);
      return error;
    };
    // A device or a pipe could be read without end.
    struct stat held {};
    if (::fstat(fd, &held) != 0) return fail(fileError("stat", path, errno));
    if (!S_ISREG(held.st_mode)) return fail(Error(fmt::format("{}: not a regular file", path)));
    if (Status locked = lockFile(fd, path); !locked) return fail(locked.error());
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && sameFile(held, named)) return fd;
    ::close(fd);
  }
  // Replaced each time: another process is writing it anew.
  return inUse(path);
}

}  // namespace

Result<BufferFile::Opened> BufferFile::Open(const std::string& path,
                                            std::chrono::nanoseconds syncInterval,
                                            std::size_t maxPoints, BufferFileRetry retry,
                                            FileSync sync) {
  Result<int> locked = openLocked(path);
  if (!locked) return locked.error();
  const int fd = *locked;
  std::unique_ptr<BufferFile> file(new BufferFile(path, fd, syncInterval, retry, std::move(sync)));

  // Another program's file is refused before it is read whole: it may be large.
  std::string start(kBufferFileHeader.size(), '\0');
  const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
  if (got < 0) return fileError("read", path, errno);
  start.resize(static_cast<std::size_t>(got));
  if (!kBufferFileHeader.starts_with(start)) {
    return Error(fmt::format("{}: not a write buffer file at offset 0", path));
  }
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes) return bytes.error();
  Result<ScannedBuffer> scanned = scanBufferFile(*bytes);
  if (!scanned) return Error::wrap(path, scanned.error());

  if (scanned->validEnd < kBufferFileHeader.size()) {
    // New, or cut short while it was being made.
    if (::ftruncate(fd, 0) != 0) return fileError("truncate", path, errno);
    if (Status written = writeAll(fd, kBufferFileHeader, path); !written) return written.error();
    if (Status synced = file->syncData(fd, path); !synced) return synced.error();
    if (Status synced = file->syncDirectory(); !synced) return synced.error();
    file->end_ = kBufferFileHeader.size();
  } else if (scanned->damage) {
    Status fresh = file->moveAsideAndStartAfresh(*scanned, bytes->size());
    if (!fresh) return fresh.error();
  } else {
    if (scanned->tornTail) {
      logger.warnf("write buffer: {}: cut off a torn last record at offset {} ({} bytes)", path,
                   scanned->validEnd, bytes->size() - scanned->validEnd);
      if (::ftruncate(fd, static_cast<off_t>(scanned->validEnd)) != 0) {
        return fileError("truncate", path, errno);
      }
      file->dirty_ = true;
    }
    file->end_ = scanned->validEnd;
    file->removed_ = scanned->removedStillInFile;
    file->spans_.assign(scanned->spans.begin(), scanned->spans.end());
  }
  file->syncedEmpty_ = file->spans_.empty() && !file->dirty_;

  Opened opened;
  opened.lines.reserve(scanned->lines.size());
  for (std::string_view line : scanned->lines) opened.lines.emplace_back(line);
  if (opened.lines.size() > maxPoints) {
    const std::size_t excess = opened.lines.size() - maxPoints;
    logger.warnf("write buffer: {} holds {} points, more than the {} kept: the oldest {} dropped",
                 path, opened.lines.size(), maxPoints, excess);
    opened.lines.erase(opened.lines.begin(),
                       opened.lines.begin() + static_cast<std::ptrdiff_t>(excess));
    file->removeOldest(excess);
  }
  file->thread_ = std::thread([raw = file.get()] { raw->run(); });
  opened.file = std::move(file);
  return opened;
}

BufferFile::BufferFile(std::string path, int fd, std::chrono::nanoseconds syncInterval,
                       BufferFileRetry retry, FileSync sync)
    : path_(std::move(path)),
      syncInterval_(syncInterval),
      sync_(std::move(sync)),
      fd_(fd),
      retry_(retry),
      rewriteBackoff_({.start = retry.first, .ceiling = retry.longest}) {
  lastSync_ = std::chrono::steady_clock::now();
}

BufferFile::~BufferFile() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void BufferFile::append(std::string_view line) {
  queue(Op{.kind = Op::Kind::append, .line = std::string(line), .count = 0, .lines = {}});
}

void BufferFile::removeOldest(uint64_t count) {
  if (count == 0) return;
  queue(Op{.kind = Op::Kind::remove, .line = {}, .count = count, .lines = {}});
}

void BufferFile::rewrite(std::vector<std::string> lines) {
  queue(Op{.kind = Op::Kind::rewrite, .line = {}, .count = 0, .lines = std::move(lines)});
}

void BufferFile::queue(Op op) {
  {
    std::lock_guard lock(mu_);
    // A file given up drops what it is told until a rewrite, whose lines hold
    // the effect of all that was dropped.
    if (op.kind == Op::Kind::rewrite) {
      failed_ = false;
    } else if (failed_) {
      return;
    }
    ops_.push_back(std::move(op));
    ++queued_;
  }
  changed_.notify_all();
}

bool BufferFile::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  flushAsked_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, bound, [&] { return failed_ || synced_ >= target; }) && !failed_;
}

bool BufferFile::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool BufferFile::retryDue() const {
  std::lock_guard lock(mu_);
  return failed_ && std::chrono::steady_clock::now() >= retryAt_;
}

bool BufferFile::needsSync() const { return dirty_ && !(spans_.empty() && syncedEmpty_); }

void BufferFile::run() {
  std::unique_lock lock(mu_);
  while (true) {
    const auto syncDue = lastSync_ + syncInterval_;
    // A file given up waits for the rewrite that takes it up again (or the end).
    const auto ready = [&] {
      if (stopping_ || !ops_.empty()) return true;
      if (failed_) return false;
      return (flushAsked_ && synced_ < queued_) ||
             (needsSync() && std::chrono::steady_clock::now() >= syncDue);
    };
    if (!failed_ && needsSync()) {
      changed_.wait_until(lock, syncDue, ready);
    } else {
      changed_.wait(lock, ready);
    }
    if (stopping_ && ops_.empty()) return;

    std::vector<Op> ops = std::move(ops_);
    ops_.clear();
    const uint64_t taken = queued_;
    const bool flushNow = flushAsked_;
    flushAsked_ = false;
    lock.unlock();

    Status done = apply(ops);
    const bool syncNow = flushNow || std::chrono::steady_clock::now() >= lastSync_ + syncInterval_;
    if (done && needsSync() && syncNow) done = sync();
    const bool onDisk = done && !needsSync();

    lock.lock();
    if (!done) {
      failed_ = true;
      const auto failedAt = std::chrono::steady_clock::now();
      // A card that is still nearly full takes the rewrite and fails again
      // soon after: the back-off goes on doubling. One that held for the
      // longest back-off had recovered, and starts over.
      if (takenUpAgainAt_ && failedAt - *takenUpAgainAt_ >= retry_.longest) rewriteBackoff_.reset();
      takenUpAgainAt_.reset();
      retryAt_ = failedAt + std::min(rewriteBackoff_.next(), retry_.longest);
      ops_.clear();
      logger.errorf("write buffer: {}; the buffered points stay in memory only",
                    done.error().message());
    } else if (onDisk) {
      synced_ = taken;
    }
    changed_.notify_all();
  }
}

Status BufferFile::apply(std::vector<Op>& ops) {
  std::string out;
  for (Op& op : ops) {
    if (op.kind == Op::Kind::append) {
      std::string record = pointRecord(op.line);
      spans_.push_back(RecordSpan{end_ + out.size(), static_cast<uint32_t>(record.size())});
      out += record;
      continue;
    }
    if (op.kind == Op::Kind::rewrite) {
      // Its lines hold what the ops before it did.
      out.clear();
      if (Status rewritten = rewriteWith(op.lines); !rewritten) return rewritten;
      continue;
    }
    const uint64_t count = std::min<uint64_t>(op.count, spans_.size());
    spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(count));
    if (spans_.empty()) {
      // Nothing left: back to the bare header, and what was about to be
      // written is all removed already.
      out.clear();
      if (Status cut = cutToHeader(); !cut) return cut;
    } else {
      removed_ += count;
      out += removalRecord(count);
    }
  }
  if (Status written = writeOut(out); !written) return written.error();
  if (removed_ > kCompactAfterRemoved && removed_ > spans_.size()) return compact();
  return {};
}

Status BufferFile::writeOut(const std::string& bytes) {
  if (bytes.empty()) return {};
  // On failure the records may be in part on disk: the file is given up.
  if (Status written = writeAll(fd_, bytes, path_); !written) return written.error();
  end_ += bytes.size();
  dirty_ = true;
  return {};
}

Status BufferFile::cutToHeader() {
  if (end_ == kBufferFileHeader.size()) return {};
  if (::ftruncate(fd_, static_cast<off_t>(kBufferFileHeader.size())) != 0) {
    return fileError("truncate", path_, errno);
  }
  end_ = kBufferFileHeader.size();
  removed_ = 0;
  dirty_ = true;
  return {};
}

// Writes a new file of the header and `records` point records, syncs it and
// puts it in place of the old one, so that a power cut leaves one of the two
// whole.
template <typename PutRecord>
Status BufferFile::replaceFile(std::size_t records, PutRecord&& putRecord) {
  const std::string fresh = path_ + ".new";
  const int out = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return fileError("open", fresh, errno);
  std::deque<RecordSpan> spans;
  std::string chunk(kBufferFileHeader);
  uint64_t written = 0;
  // Locked before it takes the name, so that the name never leads to a file
  // another process could lock.
  Status status = lockFile(out, fresh);
  for (std::size_t i = 0; status && i < records; ++i) {
    const std::size_t at = chunk.size();
    if (status = putRecord(i, chunk); !status) break;
    spans.push_back(RecordSpan{written + at, static_cast<uint32_t>(chunk.size() - at)});
    if (chunk.size() >= kCopyChunk) {
      if (status = writeAll(out, chunk, fresh); !status) break;
      written += chunk.size();
      chunk.clear();
    }
  }
  if (status) status = writeAll(out, chunk, fresh);
  if (status) status = syncData(out, fresh);
  if (status && ::rename(fresh.c_str(), path_.c_str()) != 0)
    status = fileError("rename", fresh, errno);
  if (!status) {
    ::close(out);
    ::unlink(fresh.c_str());
    return status;
  }
  // The old file's lock goes with it.
  ::close(fd_);
  fd_ = out;
  written += chunk.size();
  if (Status synced = syncDirectory(); !synced) return synced;
  end_ = written;
  spans_ = std::move(spans);
  removed_ = 0;
  // The new file is synced; nothing written to it since.
  dirty_ = false;
  syncedEmpty_ = spans_.empty();
  lastSync_ = std::chrono::steady_clock::now();
  return {};
}

// The buffered points' records copied from the file into a new one.
Status BufferFile::compact() {
  return replaceFile(spans_.size(), [this](std::size_t i, std::string& out) -> Status {
    const RecordSpan& span = spans_[i];
    const std::size_t at = out.size();
    out.resize(at + span.size);
    if (::pread(fd_, out.data() + at, span.size, static_cast<off_t>(span.offset)) !=
        static_cast<ssize_t>(span.size)) {
      return fileError("read", path_, errno == 0 ? EIO : errno);
    }
    return {};
  });
}

// After a failure the file may hold records in part, or miss some: it is
// not read, but made from what the buffer holds.
Status BufferFile::rewriteWith(std::vector<std::string>& lines) {
  Status replaced = replaceFile(lines.size(), [&lines](std::size_t i, std::string& out) -> Status {
    out += pointRecord(lines[i]);
    // The lines are a copy of the buffer's: each is let go of once written.
    std::string().swap(lines[i]);
    return {};
  });
  if (!replaced) return replaced;
  {
    std::lock_guard lock(mu_);
    takenUpAgainAt_ = std::chrono::steady_clock::now();
  }
  logger.printf("write buffer: {} holds the buffered points again ({} points)", path_,
                lines.size());
  return {};
}

// Damage in the middle of the file: the points before it are kept in a
// fresh file, and the damaged one beside it under a name that says when and
// why, for whoever wants to look at what came after. Ending start-up instead
// would stop the service for good: restarted, it finds the same damage.
Status BufferFile::moveAsideAndStartAfresh(const ScannedBuffer& scanned, uint64_t fileSize) {
  const std::string aside = fmt::format("{}.damaged-{}", path_, utcStamp());
  // A link keeps the name on the damaged file until the fresh one takes it: a
  // power cut in between finds the same damage again, not an empty buffer. A
  // file system without links (FAT) has it moved; an older file of that name
  // is never replaced.
  if (::link(path_.c_str(), aside.c_str()) != 0) {
    if (errno == EEXIST) return fileError("link", aside, errno);
    if (::rename(path_.c_str(), aside.c_str()) != 0) return fileError("rename", path_, errno);
  }
  const std::vector<std::string_view>& lines = scanned.lines;
  Status fresh = replaceFile(lines.size(), [&lines](std::size_t i, std::string& out) -> Status {
    out += pointRecord(lines[i]);
    return {};
  });
  if (!fresh) return fresh;
  logger.warnf(
      "write buffer: {}: {}: kept the {} points before it in a fresh file; the damaged one "
      "({} bytes, {} of them after the damage) is now {}",
      path_, scanned.damage->text(), lines.size(), fileSize, fileSize - scanned.validEnd, aside);
  return {};
}

Status BufferFile::syncData(int fd, const std::string& name) const {
  const int synced = sync_ ? sync_(fd) : ::fdatasync(fd);
  if (synced != 0) return fileError("sync", name, errno);
  return {};
}

// A new name is on disk only once its directory is.
Status BufferFile::syncDirectory() const {
  const std::string directory = directoryOf(path_);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", directory, errno);
  const int synced = sync_ ? sync_(fd) : ::fsync(fd);
  const int savedErrno = errno;
  ::close(fd);
  if (synced != 0) return fileError("sync", directory, savedErrno);
  return {};
}

Status BufferFile::sync() {
  if (Status synced = syncData(fd_, path_); !synced) return synced;
  dirty_ = false;
  syncedEmpty_ = spans_.empty();
  lastSync_ = std::chrono::steady_clock::now();
  return {};
}

}  // namespace quillmar
