// meter-sim: simulated SDM630 meters on a serial line, answering Modbus RTU
// reads through libmodbus's server side. For the tests and the demo, on one end
// of a pseudo-terminal pair with the bus gateway on the other.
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
#include "core/log.h"
#include "modbus/modbus_frame.h"
#include "simulated_meter.h"

namespace {

using quillmar::logger;
using Clock = gatewaysim::SimulatedMeter::Clock;

constexpr uint16_t kRegisterCount = gatewaysim::SimulatedMeter::kRegisterCount;
constexpr std::size_t kRequestLength = 8;
// A gap this long ends a frame: loose, as a pseudo-terminal keeps no timing.
constexpr int kSilenceMs = 20;

enum class Mode { normal, silent, exception };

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

std::string usage(const char* program) {
  return fmt::format(
      "usage: {} DEVICE SLAVE[:MODE]...\n"
      "\n"
      "Simulated SDM630 meters on the serial line DEVICE (9600 baud, 8N1). Each\n"
      "SLAVE (1-247) answers Read Input Registers requests with moving readings;\n"
      ":silent never answers, :exception answers every request with exception 0x04.\n"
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
  if (ec != std::errc{} || end != text.data() + text.size() || slave < 1 || slave > 247) {
    return false;
  }
  meters.insert_or_assign(
      static_cast<uint8_t>(slave),
      Meter{mode, faults, gatewaysim::SimulatedMeter(static_cast<uint8_t>(slave), start)});
  return true;
}

class MeterLine {
 public:
  MeterLine(modbus_t* ctx, std::map<uint8_t, Meter> meters)
      : ctx_(ctx),
        meters_(std::move(meters)),
        mapping_(modbus_mapping_new(0, 0, 0, kRegisterCount)) {}
  ~MeterLine() { modbus_mapping_free(mapping_); }

  // Reads requests until the line fails; returns the failure.
  std::string serve() {
    int fd = modbus_get_socket(ctx_);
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
      modbus_reply_exception(ctx_, request.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
      logger.printf("{}: exception 0x04", what);
      return;
    }
    meter.registers.update(Clock::now());
    for (uint16_t address = 0; address < kRegisterCount; ++address) {
      mapping_->tab_input_registers[address] = meter.registers.inputRegister(address);
    }
    if (meter.faults.asSlave0 && request[1] == 0x04 && count <= 125 &&
        start + count <= kRegisterCount) {
      writeRaw(answerFromSlave0(start, count));
      logger.printf("{}: answer as slave 0", what);
      return;
    }
    int sent = modbus_reply(ctx_, request.data(), static_cast<int>(request.size()), mapping_);
    if (meter.faults.repeat) {
      std::this_thread::sleep_for(kRepeatAfter);
      modbus_reply(ctx_, request.data(), static_cast<int>(request.size()), mapping_);
    }
    logger.printf("{}: {}-byte answer{}", what, sent, meter.faults.repeat ? ", twice" : "");
  }

  void writeRaw(std::span<const uint8_t> bytes) {
    quillmar::writeWhole(
        modbus_get_socket(ctx_),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  quillmar::Frame answerFromSlave0(unsigned start, unsigned count) const {
    quillmar::Frame frame{0x00, 0x04, static_cast<uint8_t>(2 * count)};
    for (unsigned address = start; address < start + count; ++address) {
      frame.push_back(static_cast<uint8_t>(mapping_->tab_input_registers[address] >> 8));
      frame.push_back(static_cast<uint8_t>(mapping_->tab_input_registers[address] & 0xff));
    }
    quillmar::appendCrc16(frame);
    return frame;
  }

  modbus_t* ctx_;
  std::map<uint8_t, Meter> meters_;
  modbus_mapping_t* mapping_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) == "--help") {
    quillmar::writeWhole(2, usage(argv[0]));
    return argc < 3 ? 2 : 0;
  }
  Clock::time_point start = Clock::now();
  std::map<uint8_t, Meter> meters;
  for (int i = 2; i < argc; ++i) {
    if (!parseMeter(argv[i], meters, start)) {
      quillmar::writeWhole(2, fmt::format("meter-sim: bad meter \"{}\"\n{}",
                                          quillmar::escapeControl(argv[i]), usage(argv[0])));
      return 2;
    }
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    quillmar::fatalf("{}", quillmar::fileError("open", argv[1], errno).message());
  }
  logger.printf("meters at slave {} on {}", fmt::join(argv + 2, argv + argc, " "), argv[1]);
  MeterLine line(ctx, std::move(meters));
  std::string failure = line.serve();
  quillmar::fatalf("line lost: {}", failure);
}
