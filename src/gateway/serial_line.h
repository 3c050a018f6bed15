#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "gateway/answer_search.h"
#include "gateway/gateway_config.h"
#include "gateway/line_error.h"
#include "modbus/modbus_frame.h"

struct _modbus;

namespace quillmar::busgw {

// What one transaction on the line came to.
struct Transaction {
  // None when the request went out and, unless it was a broadcast (to slave
  // 0, which never answers), was answered: `answer` holds the slave's whole
  // answer, CRC included, and is empty after a broadcast. Otherwise a
  // LineError: noAnswer, lineLost (`detail` says how), tooLate.
  std::error_code failure;
  Frame answer;
  std::string detail;
  // Bytes that arrived between the previous transaction and this request (in
  // the quiet time after an answer, or later): discarded, never an answer.
  Frame discarded;
  // Everything else heard after the request: the echo, frames that do not
  // answer it, noise.
  HeardBytes heard;
};

// One RS-485 line in Modbus RTU mode. libmodbus opens and configures it (speed,
// parity, RS-485 mode) and sends the request; the answer is read on its
// descriptor, because libmodbus gives up at the first stray byte. Its waits run
// on the executor it was opened with, one transaction at a time.
class SerialLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the device, unless another process holds it exclusively or has
  // locked it, holds it so itself, and applies the settings. The error names
  // the device: "open /dev/ttyUSB0: no such file or directory", "open
  // /dev/ttyUSB0: the device is held by another process".
  static Result<std::unique_ptr<SerialLine>> open(const LineConfig& config,
                                                  boost::asio::any_io_executor executor);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Keeps the line quiet until the previous transaction's turnaround has
  // passed and the line has been silent for the inter-frame gap (and the
  // adapter's latency) since the last byte heard, discarding what arrives; a
  // line that does not fall silent within a response time-out of the quiet
  // time gets the request all the same. Puts the 8-byte request (its CRC
  // already checked by the caller) on the line byte for byte; reads all that has come whenever
  // the fewest bytes the answer still lacks can have come (or, after a look that found nothing,
  // when the next byte comes) and looks there for the frame that answers the request, until the
  // answer is whole, the response time-out has passed or as much as is kept (4096 bytes) has
  // been heard without it. Bytes are dated from the look that read them. `request` must outlive the
  // transaction. A request that could go out only after `latestSend` is not sent at all.
  boost::asio::awaitable<Transaction> transact(
      const Frame& request, Clock::time_point latestSend = Clock::time_point::max());

  // The earliest a request can go out, as far as is known now: the end of the
  // quiet time after the previous transaction, and an inter-frame gap (plus
  // the adapter's latency) after the last byte heard; a time already past
  // when the line has been quiet. A byte that comes later moves it on.
  Clock::time_point quietUntil() const;

  // The adapter's latency added to every silence (zero where none is known).
  std::chrono::milliseconds adapterLatency() const { return adapterLatency_; }

  // True when the device has gone away (hung up, as a pulled USB adapter is).
  bool hungUp() const;

  // Ends the exclusive hold of every line open now, from any thread, for a
  // process that exits without closing its lines: the hold would otherwise
  // outlive it while another process has the device open.
  static void releaseExclusiveHolds();

 private:
  SerialLine(_modbus* ctx, const LineConfig& config, boost::asio::any_io_executor executor);

  enum class ReadResult { bytes, silent, hungUp, failed };
  // Takes all that is already waiting on the descriptor, appending to `into`
  // what fits under the bound on heard bytes; `bytes` when any were read, kept
  // or not. Every byte read counts as heard, kept or not.
  ReadResult readWaiting(Frame& into, int& error);
  // Returns when the descriptor may have become readable or `until` has come.
  boost::asio::awaitable<void> waitForBytes(Clock::time_point until);
  // Returns when `until` has come, whatever the line does meanwhile.
  boost::asio::awaitable<void> sleepUntil(Clock::time_point until);
  // Reads and drops what arrives until the quiet time has passed and the line
  // has been silent long enough; gives up at `latestSend`.
  boost::asio::awaitable<std::optional<Transaction>> keepQuiet(Frame& discarded,
                                                               Clock::time_point latestSend);
  // Moves `discarded` into the transaction it returns.
  boost::asio::awaitable<Transaction> hear(const Frame& request, Frame& discarded);

  _modbus* ctx_;
  int fd_;
  // Waits on libmodbus's descriptor, which stays libmodbus's to close; assigned only
  // while a wait for bytes runs.
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  std::string device_;
  std::chrono::milliseconds responseTimeout_;
  std::chrono::milliseconds turnaround_;
  std::chrono::microseconds gap_;
  // One character on the line, counted as Modbus RTU's 11 bits, the most a
  // character can take: a wait for so many characters never ends before they
  // can have come.
  std::chrono::nanoseconds characterTime_;
  std::chrono::milliseconds adapterLatency_;
  Clock::time_point quietUntil_{};
  // When a byte was last read; the opening counts as one, as the line may
  // have been talking before.
  Clock::time_point lastHeard_;
};

}  // namespace quillmar::busgw
