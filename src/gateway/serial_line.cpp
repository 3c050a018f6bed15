#include "gateway/serial_line.h"

#include <fmt/format.h>
#include <modbus.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/file_io.h"
#include "gateway/adapter_latency.h"
#include "modbus/line_rate.h"

namespace quillmar::busgw {
namespace {

// After a broadcast the slaves get at least this long to act before the next request.
constexpr std::chrono::milliseconds kBroadcastDelay{100};
// A line that babbles fills no more than this; a whole RTU frame is 256 bytes.
constexpr std::size_t kMaxHeard = 4096;
constexpr std::size_t kChunk = 256;

Transaction lost(std::string_view operation, const std::string& device, int errnoValue) {
  Transaction transaction;
  transaction.failure = LineError::lineLost;
  // libmodbus reports the end of file of a hung-up device as a reset connection.
  if (errnoValue == ECONNRESET || errnoValue == 0) {
    transaction.detail = fmt::format("{} {}: device hung up", operation, device);
  } else {
    transaction.detail = fileError(operation, device, errnoValue).message();
  }
  return transaction;
}

// libmodbus reports a write that took only part of the request with a code
// of its own, which the system's error texts do not know.
Transaction writeFailed(const std::string& device, std::size_t requestSize, int errnoValue) {
  if (errnoValue < MODBUS_ENOBASE) return lost("write", device, errnoValue);
  Transaction transaction;
  transaction.failure = LineError::lineLost;
  transaction.detail = errnoValue == EMBBADDATA
                           ? fmt::format("write {}: the line took only part of the {}-byte request",
                                         device, requestSize)
                           : fmt::format("write {}: {}", device, modbus_strerror(errnoValue));
  return transaction;
}

// The descriptors of the lines open now, whose exclusive hold is ended at
// shutdown (see releaseExclusiveHolds).
std::mutex claimedMu;
std::set<int>& claimedDevices() {
  static std::set<int> claimed;
  return claimed;
}

Error heldElsewhere(const std::string& device) {
  return Error(fmt::format("open {}: the device is held by another process", device));
}

// Two masters on one line garble each other's frames: the device is taken only
// when no other process holds it exclusively (TIOCEXCL, which does not stop
// root, so the flag is asked for) or has locked it (flock, as terminal programs
// do), and is then held exclusively and locked. A kernel or emulator that
// knows neither ioctl leaves only the lock.
Status claimDevice(int fd, const std::string& device) {
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return heldElsewhere(device);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return heldElsewhere(device);
    return fileError("lock", device, errno);
  }
  (void)::ioctl(fd, TIOCEXCL);
  std::lock_guard lock(claimedMu);
  claimedDevices().insert(fd);
  return {};
}

}  // namespace

Result<std::unique_ptr<SerialLine>> SerialLine::open(const LineConfig& config,
                                                     boost::asio::any_io_executor executor) {
  modbus_t* ctx = modbus_new_rtu(config.Device.c_str(), static_cast<int>(config.BaudRate),
                                 config.parityLetter(), 8, static_cast<int>(config.StopBits));
  if (ctx == nullptr) return fileError("open", config.Device, errno);
  if (modbus_connect(ctx) != 0) {
    int openErrno = errno;
    modbus_free(ctx);
    // Refused by another process's TIOCEXCL.
    if (openErrno == EBUSY) return heldElsewhere(config.Device);
    return fileError("open", config.Device, openErrno);
  }
  if (config.RS485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) != 0) {
    int modeErrno = errno;
    modbus_close(ctx);
    modbus_free(ctx);
    return fileError("set RS-485 mode on", config.Device, modeErrno);
  }
  // Last, so that no failure before it leaves the device held.
  if (Status claimed = claimDevice(modbus_get_socket(ctx), config.Device); !claimed) {
    modbus_close(ctx);
    modbus_free(ctx);
    return claimed.error();
  }
  // From here on the line (and its destructor) owns the context.
  std::unique_ptr<SerialLine> line(new SerialLine(ctx, config, std::move(executor)));
  boost::system::error_code watchError;
  // The reactor must be able to watch the device (it cannot watch a regular
  // file, say); it watches it only while a wait for bytes runs.
  line->descriptor_.assign(line->fd_, watchError);
  if (watchError) return fileError("watch", config.Device, watchError.value());
  (void)line->descriptor_.release();
  return line;
}

SerialLine::SerialLine(_modbus* ctx, const LineConfig& config,
                       boost::asio::any_io_executor executor)
    : ctx_(ctx),
      fd_(modbus_get_socket(ctx)),
      descriptor_(executor),
      timer_(executor),
      device_(config.Device),
      responseTimeout_(config.responseTimeout()),
      turnaround_(config.turnaround()),
      gap_(config.interFrameGap()),
      characterTime_(quillmar::characterTime(config.BaudRate)),
      adapterLatency_(busgw::adapterLatency(config.Device)),
      lastHeard_(Clock::now()) {}

SerialLine::~SerialLine() {
  // Released, not closed: the descriptor is libmodbus's.
  (void)descriptor_.release();
  {
    // The flag belongs to the terminal, not to the descriptor: left set, it
    // would outlive this line while another descriptor of the terminal is
    // open (a pseudo-terminal's other end, say), and the line could not be
    // opened again.
    std::lock_guard lock(claimedMu);
    (void)::ioctl(fd_, TIOCNXCL);
    claimedDevices().erase(fd_);
  }
  modbus_close(ctx_);
  modbus_free(ctx_);
}

// libmodbus opens the device non-blocking, so a read takes what is there and
// returns; a read that fills the chunk may have left more behind. The
// zero-time poll tells a hung-up device from a silent one.
SerialLine::ReadResult SerialLine::readWaiting(Frame& into, int& error) {
  timespec noWait{0, 0};
  pollfd line{fd_, POLLIN, 0};
  int ready = ::ppoll(&line, 1, &noWait, nullptr);
  if (ready < 0) {
    if (errno == EINTR) return ReadResult::silent;
    error = errno;
    return ReadResult::failed;
  }
  if (ready == 0) return ReadResult::silent;
  if ((line.revents & POLLIN) == 0) return ReadResult::hungUp;
  uint8_t chunk[kChunk];
  bool read = false;
  for (;;) {
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got == 0) return read ? ReadResult::bytes : ReadResult::hungUp;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return ReadResult::bytes;
      if (read) return ReadResult::bytes;  // the failure shows at the next read
      error = errno;
      return ReadResult::failed;
    }
    read = true;
    lastHeard_ = Clock::now();
    if (into.size() < kMaxHeard) {
      std::size_t kept = std::min(static_cast<std::size_t>(got), kMaxHeard - into.size());
      into.insert(into.end(), chunk, chunk + kept);
    }
    if (static_cast<std::size_t>(got) < sizeof chunk) return ReadResult::bytes;
  }
}

// The reactor watches a descriptor edge-triggered for as long as it is
// registered, and wakes the thread at every byte that arrives, whether a wait
// runs or not: the line's descriptor is registered only for the time of a
// wait, so that bytes arriving during the timed waits (the quiet time, the
// steps of an answer coming in) wake nobody. Which of the two ends the wait
// does not matter: a cancelled readiness wait takes no bytes, and the caller
// reads again either way.
boost::asio::awaitable<void> SerialLine::waitForBytes(Clock::time_point until) {
  boost::system::error_code watchError;
  descriptor_.assign(fd_, watchError);
  if (watchError) {
    // Watched at the opening; if the reactor refuses it now, the line is
    // looked at again after a gap instead.
    co_await sleepUntil(std::min(until, Clock::now() + gap_));
    co_return;
  }
  timer_.expires_at(until);
  auto readable = descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                         boost::asio::deferred);
  auto timedOut = timer_.async_wait(boost::asio::deferred);
  auto group =
      boost::asio::experimental::make_parallel_group(std::move(readable), std::move(timedOut));
  auto ended = co_await group.async_wait(boost::asio::experimental::wait_for_one(),
                                         boost::asio::use_awaitable);
  (void)ended;
  (void)descriptor_.release();
}

boost::asio::awaitable<void> SerialLine::sleepUntil(Clock::time_point until) {
  timer_.expires_at(until);
  auto [ended] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ended;
}

SerialLine::Clock::time_point SerialLine::quietUntil() const {
  return std::max(quietUntil_, lastHeard_ + gap_ + adapterLatency_);
}

boost::asio::awaitable<std::optional<Transaction>> SerialLine::keepQuiet(
    Frame& discarded, Clock::time_point latestSend) {
  // A line that never falls silent must not hold the request back for ever:
  // past this the request goes out and the noise is the answer search's.
  const Clock::time_point ownGiveUp = std::max(quietUntil(), Clock::now()) + responseTimeout_;
  // A request sent after `latestSend` could be answered after its asker stopped
  // waiting: then it is not sent at all.
  const Clock::time_point giveUp = std::min(ownGiveUp, latestSend);
  int error = 0;
  for (;;) {
    // Silence decides only once it has lasted. All that is waiting is read
    // at each look, and every byte read moves the moment on: the line is
    // looked at again when the silence would have lasted, by one timed wait,
    // not a wake-up per byte. A byte that came during the wait is dated from
    // the look that read it, which can only make the silence kept longer.
    ReadResult result = readWaiting(discarded, error);
    if (result == ReadResult::failed) co_return lost("read", device_, error);
    if (result == ReadResult::hungUp) co_return lost("read", device_, 0);
    const Clock::time_point now = Clock::now();
    if (result == ReadResult::silent && now >= quietUntil()) co_return std::nullopt;
    if (now >= giveUp) {
      if (giveUp == ownGiveUp) co_return std::nullopt;
      Transaction tooLate;
      tooLate.failure = LineError::tooLate;
      tooLate.discarded = std::move(discarded);
      co_return tooLate;
    }
    co_await sleepUntil(std::min(std::max(quietUntil(), now), giveUp));
  }
}

boost::asio::awaitable<Transaction> SerialLine::transact(const Frame& request,
                                                         Clock::time_point latestSend) {
  Transaction transaction;
  std::optional<Transaction> failed = co_await keepQuiet(transaction.discarded, latestSend);
  if (failed) co_return std::move(*failed);
  // libmodbus appends the CRC itself; the caller has checked that it equals the
  // request's own, so the 8 bytes on the wire are the request's.
  if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size() - 2)) < 0) {
    co_return writeFailed(device_, request.size(), errno);
  }
  if (request[0] == MODBUS_BROADCAST_ADDRESS) {
    quietUntil_ = Clock::now() + std::max(kBroadcastDelay, std::chrono::milliseconds(turnaround_));
    co_return transaction;
  }
  Transaction heard = co_await hear(request, transaction.discarded);
  // The listening may end with the answer's last byte: the inter-frame gap
  // behind it is kept here even when no turnaround is set.
  quietUntil_ = Clock::now() + std::max<Clock::duration>(turnaround_, gap_);
  co_return heard;
}

// Looks for the answer in all that has come at each look: a USB adapter hands
// a frame over in chunks, and a chunk is not yet the whole answer. Once the
// answer is whole the listening ends, without waiting for the inter-frame gap
// after it; whatever follows it falls into the quiet time. A meter writes its
// answer a character time per byte: the line is looked at again only when the
// fewest bytes the answer still lacks can have come (one timed wait, not a
// wake-up per byte), and waited on for its first byte only when a look found
// nothing. The line's executor is shared with the other lines and the broker
// connection: a babbling line is read between waits too, and one that has
// filled the buffer without an answer is not listened to any longer.
boost::asio::awaitable<Transaction> SerialLine::hear(const Frame& request, Frame& discarded) {
  const Clock::time_point deadline = Clock::now() + responseTimeout_;
  Frame heard;
  AnswerSearch search(request);
  HeardBytes sorted;
  // The request has just gone out: the answer may be coming already.
  bool talking = true;
  int error = 0;
  for (;;) {
    if (talking) {
      const std::size_t lacking = fewestBytesToAnswer(request, heard);
      co_await sleepUntil(
          std::min(deadline, Clock::now() + characterTime_ * static_cast<int64_t>(lacking)));
    } else {
      co_await waitForBytes(deadline);
    }
    const std::size_t before = heard.size();
    ReadResult result = readWaiting(heard, error);
    if (result == ReadResult::failed) co_return lost("read", device_, error);
    if (result == ReadResult::hungUp) co_return lost("read", device_, 0);
    talking = result == ReadResult::bytes;
    if (heard.size() > before) {
      sorted = search.sort(heard);
      // Bytes already sorted hold no answer, and no more can be kept.
      if (sorted.answer || heard.size() >= kMaxHeard) break;
    }
    if (Clock::now() >= deadline) break;
  }
  Transaction transaction;
  transaction.heard = std::move(sorted);
  transaction.discarded = std::move(discarded);
  if (transaction.heard.answer) {
    transaction.answer = *transaction.heard.answer;
  } else {
    transaction.failure = LineError::noAnswer;
  }
  co_return transaction;
}

void SerialLine::releaseExclusiveHolds() {
  std::lock_guard lock(claimedMu);
  for (int fd : claimedDevices()) (void)::ioctl(fd, TIOCNXCL);
}

bool SerialLine::hungUp() const {
  pollfd device{fd_, 0, 0};
  return ::poll(&device, 1, 0) > 0 && (device.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace quillmar::busgw
