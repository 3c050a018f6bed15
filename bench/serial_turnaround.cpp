// What the quiet time after each transaction costs a line that is asked
// without pause: requests back to back to a meter that answers at once, on a
// pseudo-terminal (which ignores the baud rate, so the time on the wire of a
// real line is not in these figures).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "gateway/serial_line.h"
#include "modbus/modbus_frame.h"

namespace {

using namespace quillmar;

// The meter's end: answers every 8 bytes with a fixed answer, at once.
class InstantMeter {
 public:
  explicit InstantMeter(int master)
      : master_(master), thread_([this](std::stop_token s) { run(s); }) {}

 private:
  void run(std::stop_token stop) {
    Frame answer{0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00};
    appendCrc16(answer);
    std::size_t pending = 0;
    while (!stop.stop_requested()) {
      pollfd end{master_, POLLIN, 0};
      if (::poll(&end, 1, 20) <= 0) continue;
      uint8_t bytes[64];
      ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) continue;
      pending += static_cast<std::size_t>(got);
      for (; pending >= kRequestLength; pending -= kRequestLength) {
        if (::write(master_, answer.data(), answer.size()) < 0) return;
      }
    }
  }

  int master_;
  std::jthread thread_;
};

boost::asio::awaitable<void> transactInto(busgw::SerialLine& line, const Frame& request,
                                          std::optional<busgw::Transaction>& outcome) {
  outcome = co_await line.transact(request);
}

// One transaction, run to its end on `io`.
busgw::Transaction runTransaction(boost::asio::io_context& io, busgw::SerialLine& line,
                                  const Frame& request) {
  std::optional<busgw::Transaction> outcome;
  boost::asio::co_spawn(io, transactInto(line, request, outcome), boost::asio::detached);
  io.restart();
  io.run();
  return outcome ? std::move(*outcome) : busgw::Transaction{};
}

void BM_BackToBackRequests(benchmark::State& state) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  termios raw{};
  ::tcgetattr(master, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(master, TCSANOW, &raw);
  busgw::LineConfig config;
  config.Segment = "bench";
  config.Device = ::ttyname(slave);
  config.TurnaroundMs = state.range(0);
  boost::asio::io_context io;
  auto line = busgw::SerialLine::open(config, io.get_executor());
  if (!line.ok()) {
    state.SkipWithError(line.error().message().c_str());
    return;
  }
  {
    InstantMeter meter(master);
    const Frame request = buildFC4Frame(1, 0, 2);
    // A fresh line owes no quiet time: one transaction first, so that every
    // measured one follows another.
    runTransaction(io, **line, request);
    for (auto _ : state) {
      busgw::Transaction transaction = runTransaction(io, **line, request);
      if (transaction.failure) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  line->reset();
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_BackToBackRequests)
    ->Arg(0)
    ->Arg(20)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

}  // namespace
