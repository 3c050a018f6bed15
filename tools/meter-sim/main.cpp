// meter-sim: simulated SDM630 meters on a serial line, answering Modbus RTU
// reads through libmodbus's server side. For the tests and the demo, on one end
// of a pseudo-terminal pair with the bus gateway on the other.
#include <fcntl.h>
#include <fmt/format.h>
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/file_io.h"
#include "log/log.h"
#include "modbus/line_rate.h"
#include "modbus/meter_maps.h"
#include "modbus/modbus_frame.h"
#include "simulated_meter.h"

namespace {

using quillmar::kRequestLength;
using quillmar::logger;
using Clock = gatewaysim::SimulatedMeter::Clock;

constexpr uint16_t kRegisterCount = gatewaysim::SimulatedMeter::kRegisterCount;
// A gap this long ends a frame: loose, as a pseudo-terminal keeps no timing.
constexpr int kSilenceMs = 20;

enum class Mode { normal, silent, exception, strict };

// What a real line adds around a meter's answers.
struct LineFaults {
  bool glitch = false;    // a stray byte before every answer
  bool echo = false;      // the request heard back, as through a transceiver that does not mute
  bool repeat = false;    // every answer sent twice, 5 ms apart
  bool asSlave0 = false;  // the answer's slave byte is 0
};

struct Meter {
  Mode mode = Mode::normal;
  LineFaults faults;
  gatewaysim::SimulatedMeter registers;
};

constexpr std::chrono::milliseconds kRepeatAfter{5};
constexpr int64_t kDefaultBaudRate = 9600;

std::string usage(const char* program) {
  return fmt::format(
      "usage: {} [--baud RATE] DEVICE SLAVE[:MODE]...\n"
      "\n"
      "Simulated SDM630 meters on the serial line DEVICE (RATE baud, 9600 unless\n"
      "given, 8N1). Bytes go out at the pace of the line, 11 bits a byte, also\n"
      "on a pseudo-terminal, which would otherwise pass them on at once. Each\n"
      "SLAVE (1-247) answers Read Input Registers requests with moving readings,\n"
      "and Read Holding Registers requests from the same registers;\n"
      ":silent never answers, :exception answers every request with exception 0x04,\n"
      ":strict answers exception 0x02 for a read that does not start at an SDM630\n"
      "value (an address the meter does not know) and exception 0x01 for a function\n"
      "other than the two register reads.\n"
      "Faults of the line, any of them after the slave: :glitch sends a stray byte\n"
      "before every answer, :echo the request back, :repeat every answer twice 5 ms\n"
      "apart, :slave0 answers with slave byte 0.\n"
      "One log line per request on standard error. Stops on SIGINT or SIGTERM, or\n"
      "when the line goes away.\n",
      program);
}

bool parseMeter(std::string_view text, std::map<uint8_t, Meter>& meters, Clock::time_point start) {
  Mode mode = Mode::normal;
  LineFaults faults;
  std::string_view rest;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    rest = text.substr(colon + 1);
    text = text.substr(0, colon);
  }
  while (!rest.empty()) {
    std::string_view name = rest.substr(0, rest.find(':'));
    rest = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string_view();
    if (name == "silent") {
      mode = Mode::silent;
    } else if (name == "exception") {
      mode = Mode::exception;
    } else if (name == "strict") {
      mode = Mode::strict;
    } else if (name == "glitch") {
      faults.glitch = true;
    } else if (name == "echo") {
      faults.echo = true;
    } else if (name == "repeat") {
      faults.repeat = true;
    } else if (name == "slave0") {
      faults.asSlave0 = true;
    } else {
      return false;
    }
  }
  unsigned slave = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), slave);
  if (ec != std::errc{} || end != text.data() + text.size() || slave < 1 ||
      slave > quillmar::kHighestSlave) {
    return false;
  }
  meters.insert_or_assign(
      static_cast<uint8_t>(slave),
      Meter{mode, faults, gatewaysim::SimulatedMeter(static_cast<uint8_t>(slave), start)});
  return true;
}

bool parseBaudRate(std::string_view text, int64_t& baudRate) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), baudRate);
  return ec == std::errc{} && end == text.data() + text.size() &&
         quillmar::isStandardBaudRate(baudRate);
}

// A real SDM630 answers only the two register reads, and only reads that
// start at the first register of a value it has (a read may run on over the
// gaps between values, as the model presets do): 0 when the request is one,
// else the exception code.
uint8_t strictRefusal(uint8_t function, unsigned start, unsigned count) {
  if (!quillmar::isRegisterRead(function)) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  if (count == 0 || count % 2 != 0 || !quillmar::sdm630.contains(static_cast<uint16_t>(start))) {
    return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  }
  return 0;
}

class MeterLine {
 public:
  MeterLine(modbus_t* ctx, int64_t baudRate, std::map<uint8_t, Meter> meters)
      : ctx_(ctx),
        lineFd_(modbus_get_socket(ctx)),
        baudRate_(baudRate),
        meters_(std::move(meters)),
        mapping_(modbus_mapping_new(0, 0, kRegisterCount, kRegisterCount)) {}
  ~MeterLine() { modbus_mapping_free(mapping_); }

  // Reads requests until the line fails; returns the failure.
  std::string serve() {
    if (::pipe2(replyPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return std::strerror(errno);
    int fd = lineFd_;
    quillmar::Frame pending;
    while (true) {
      pollfd line{fd, POLLIN, 0};
      int ready = ::poll(&line, 1, pending.empty() ? -1 : kSilenceMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::strerror(errno);
      if (ready == 0) {
        logger.printf("{} bytes that are no request, ignored", pending.size());
        pending.clear();
        continue;
      }
      uint8_t chunk[256];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return std::strerror(errno);
      if (got == 0) return "device hung up";
      pending.insert(pending.end(), chunk, chunk + got);
      while (pending.size() >= kRequestLength &&
             quillmar::hasValidCrc(std::span(pending).first(kRequestLength))) {
        answer(std::span(pending).first(kRequestLength));
        pending.erase(pending.begin(), pending.begin() + kRequestLength);
      }
    }
  }

 private:
  void answer(std::span<const uint8_t> request) {
    uint8_t slave = request[0];
    unsigned start = request[2] << 8 | request[3];
    unsigned count = request[4] << 8 | request[5];
    std::string what =
        fmt::format("slave {} function 0x{:02x} from {} count {}", slave, request[1], start, count);
    auto it = meters_.find(slave);
    if (it == meters_.end()) {
      logger.printf("{}: no such meter", what);
      return;
    }
    Meter& meter = it->second;
    if (meter.mode == Mode::silent) {
      logger.printf("{}: silent", what);
      return;
    }
    if (meter.faults.echo) writeRaw(request);
    if (meter.faults.glitch) writeRaw(quillmar::Frame{0x00});
    if (meter.mode == Mode::exception) {
      replyAtLineRate([&] {
        return modbus_reply_exception(ctx_, request.data(),
                                      MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
      });
      logger.printf("{}: exception 0x04", what);
      return;
    }
    if (meter.mode == Mode::strict) {
      if (uint8_t code = strictRefusal(request[1], start, count); code != 0) {
        modbus_reply_exception(ctx_, request.data(), code);
        logger.printf("{}: exception 0x{:02x}", what, code);
        return;
      }
    }
    meter.registers.update(Clock::now());
    // Holding registers read the same table: function 03 answers as 04 does.
    for (uint16_t address = 0; address < kRegisterCount; ++address) {
      mapping_->tab_input_registers[address] = meter.registers.inputRegister(address);
      mapping_->tab_registers[address] = mapping_->tab_input_registers[address];
    }
    if (meter.faults.asSlave0 && request[1] == quillmar::kReadInputRegisters &&
        count <= quillmar::kMostRegistersPerRead && start + count <= kRegisterCount) {
      writeRaw(answerFromSlave0(start, count));
      logger.printf("{}: answer as slave 0", what);
      return;
    }
    auto reply = [&] {
      return modbus_reply(ctx_, request.data(), static_cast<int>(request.size()), mapping_);
    };
    int sent = replyAtLineRate(reply);
    if (meter.faults.repeat) {
      std::this_thread::sleep_for(kRepeatAfter);
      replyAtLineRate(reply);
    }
    logger.printf("{}: {}-byte answer{}", what, sent, meter.faults.repeat ? ", twice" : "");
  }

  void writeRaw(std::span<const uint8_t> bytes) {
    quillmar::writeAtLineRate(lineFd_, bytes, baudRate_);
  }

  // libmodbus writes a reply to its descriptor at once, as fast as the device
  // takes it. It writes into a pipe here instead, and the reply goes from there
  // onto the line at the line's rate. Returns what `reply` returned.
  template <typename Reply>
  int replyAtLineRate(Reply reply) {
    modbus_set_socket(ctx_, replyPipe_[1]);
    int sent = reply();
    modbus_set_socket(ctx_, lineFd_);
    uint8_t bytes[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t got = ::read(replyPipe_[0], bytes, sizeof bytes);
    if (got > 0) writeRaw(std::span(bytes, static_cast<std::size_t>(got)));
    return sent;
  }

  quillmar::Frame answerFromSlave0(unsigned start, unsigned count) const {
    quillmar::Frame frame{0x00, quillmar::kReadInputRegisters, static_cast<uint8_t>(2 * count)};
    for (unsigned address = start; address < start + count; ++address) {
      frame.push_back(static_cast<uint8_t>(mapping_->tab_input_registers[address] >> 8));
      frame.push_back(static_cast<uint8_t>(mapping_->tab_input_registers[address] & 0xff));
    }
    quillmar::appendCrc16(frame);
    return frame;
  }

  modbus_t* ctx_;
  int lineFd_;
  int64_t baudRate_;
  int replyPipe_[2] = {-1, -1};
  std::map<uint8_t, Meter> meters_;
  modbus_mapping_t* mapping_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--help") {
    quillmar::writeWhole(2, usage(argv[0]));
    return 0;
  }
  int first = 1;  // the first argument after the options
  int64_t baudRate = kDefaultBaudRate;
  if (argc >= 2 && std::string_view(argv[1]) == "--baud") {
    if (argc < 3 || !parseBaudRate(argv[2], baudRate)) {
      quillmar::writeWhole(
          2, fmt::format("meter-sim: bad baud rate \"{}\"\n{}",
                         argc < 3 ? "" : quillmar::escapeControl(argv[2]), usage(argv[0])));
      return 2;
    }
    first = 3;
  }
  if (argc - first < 2) {
    quillmar::writeWhole(2, usage(argv[0]));
    return 2;
  }
  const char* device = argv[first];
  Clock::time_point start = Clock::now();
  std::map<uint8_t, Meter> meters;
  for (int i = first + 1; i < argc; ++i) {
    if (!parseMeter(argv[i], meters, start)) {
      quillmar::writeWhole(2, fmt::format("meter-sim: bad meter \"{}\"\n{}",
                                          quillmar::escapeControl(argv[i]), usage(argv[0])));
      return 2;
    }
  }
  modbus_t* ctx = modbus_new_rtu(device, static_cast<int>(baudRate), 'N', 8, 1);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    quillmar::fatalf("{}", quillmar::fileError("open", device, errno).message());
  }
  logger.printf("meters at slave {} on {} at {} baud",
                fmt::join(argv + first + 1, argv + argc, " "), device, baudRate);
  MeterLine line(ctx, baudRate, std::move(meters));
  std::string failure = line.serve();
  quillmar::fatalf("line lost: {}", failure);
}
