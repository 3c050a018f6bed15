// The benchmark's bus gateway: answers every Read Input Registers request at
// once (each register pair holds 230.0), notes when each request arrived, and
// after `warmup` requests measures the requester process over the next `count`.
// The window's readings are those the requester really printed in it (lines of
// its output file), its costs the differences of its counters over the window.
// Prints one line: label, median and p99 time between requests in µs, CPU µs
// and context switches per printed reading, the requester's peak RSS in KiB,
// the readings printed in the window, threads lost in the window, the
// involuntary context switches per printed reading, and the requester's
// resident anonymous and file pages in KiB at the window's end.
// With ROUNDTRIP_WINDOW_HOOK set, that command is run (and waited for) as
// `hook start LABEL PID` at the window's first request and `hook end LABEL PID
// PRINTED` at its last, so that a profiler can be told where the window is.
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "envelope_text.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"
#include "proc_stats.h"

namespace {

struct Gateway {
  std::string prefix;
  std::string pidFile;
  std::string label;
  std::string outputFile;
  uint64_t linesBefore = 0;
  long warmup = 0;
  long count = 0;
  long seen = 0;
  pid_t requester = 0;
  roundtrip::ProcStats before;
  std::vector<long long> arrivals;  // ns, monotonic
};

long long nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// Runs the window hook, if there is one, with these arguments after it.
void runHook(std::initializer_list<std::string> arguments) {
  const char* hook = std::getenv("ROUNDTRIP_WINDOW_HOOK");
  if (hook == nullptr || *hook == '\0') return;
  std::string command = hook;
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gateway: the window hook failed\n");
}

void report(Gateway& gw) {
  roundtrip::ProcStats after = roundtrip::readProcStats(gw.requester);
  uint64_t printed = roundtrip::linesIn(gw.outputFile) - gw.linesBefore;
  roundtrip::WindowCost cost = roundtrip::costBetween(gw.before, after);
  std::vector<long long> gaps;
  for (size_t i = 1; i < gw.arrivals.size(); ++i) {
    long long gap = gw.arrivals[i] - gw.arrivals[i - 1];
    // The pause between two polling cycles is no round trip.
    if (gap < 100'000'000) gaps.push_back(gap);
  }
  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) {
    return gaps.empty() ? 0.0 : gaps[static_cast<size_t>(q * (gaps.size() - 1))] / 1000.0;
  };
  double n = printed > 0 ? static_cast<double>(printed) : 1.0;
  std::printf("%s %.1f %.1f %.1f %.2f %llu %llu %d %.2f %llu %llu\n", gw.label.c_str(), at(0.5),
              at(0.99), cost.cpuNanos / 1000.0 / n, cost.contextSwitches / n,
              static_cast<unsigned long long>(after.peakRssKiB),
              static_cast<unsigned long long>(printed), cost.lostThreads,
              cost.involuntarySwitches / n, static_cast<unsigned long long>(after.anonRssKiB),
              static_cast<unsigned long long>(after.fileRssKiB));
  std::fflush(stdout);
}

void onMessage(mosquitto* mosq, void* context, const mosquitto_message* message) {
  auto& gw = *static_cast<Gateway*>(context);
  std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
  std::vector<uint8_t> request = roundtrip::frameOf(payload);
  if (request.size() != 8 || request[1] != 0x04) return;
  long long arrived = nowNanos();
  // The hooks run while the requester waits for this answer, so that a
  // profiler's window holds whole readings.
  if (gw.seen + 1 == gw.warmup) {
    std::ifstream(gw.pidFile) >> gw.requester;
    runHook({"start", gw.label, std::to_string(gw.requester)});
  }
  if (gw.seen + 1 == gw.warmup + gw.count) {
    uint64_t printed = roundtrip::linesIn(gw.outputFile) - gw.linesBefore;
    runHook({"end", gw.label, std::to_string(gw.requester), std::to_string(printed)});
  }

  uint16_t registers = static_cast<uint16_t>(request[4] << 8 | request[5]);
  std::vector<uint8_t> answer{request[0], 0x04, static_cast<uint8_t>(2 * registers)};
  for (uint16_t pair = 0; pair < registers / 2; ++pair) {
    for (uint8_t byte : {0x43, 0x66, 0x00, 0x00}) answer.push_back(byte);  // 230.0f
  }
  answer.resize(3 + 2 * registers);  // an odd count ends in a zero register
  quillmar::appendCrc16(answer);
  // On the answer topic of the request's segment, as quillmar-gateway answers:
  // quillmar pairs an answer with its meter by segment and slave.
  const std::string topic =
      quillmar::answerTopic(gw.prefix, quillmar::segmentFromTopic(message->topic), request[0]);
  std::string reply = roundtrip::envelope(answer, gw.seen + 1);
  mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(reply.size()), reply.data(), 0,
                    false);

  ++gw.seen;
  if (gw.seen == gw.warmup) {
    std::ifstream(gw.pidFile) >> gw.requester;
    gw.before = roundtrip::readProcStats(gw.requester);
    gw.linesBefore = roundtrip::linesIn(gw.outputFile);
  }
  if (gw.seen > gw.warmup) gw.arrivals.push_back(arrived);
  if (gw.seen == gw.warmup + gw.count) {
    report(gw);
    mosquitto_disconnect(mosq);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr,
                 "usage: %s host port ca cert key prefix pidfile warmup count label output\n",
                 argv[0]);
    return 2;
  }
  Gateway gw;
  gw.prefix = argv[6];
  gw.pidFile = argv[7];
  gw.warmup = std::atol(argv[8]);
  gw.count = std::atol(argv[9]);
  gw.label = argv[10];
  gw.outputFile = argv[11];
  gw.arrivals.reserve(gw.count);

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new("bench-gateway", true, &gw);
  mosquitto_tls_set(mosq, argv[3], nullptr, argv[4], argv[5], nullptr);
  mosquitto_message_callback_set(mosq, onMessage);
  if (mosquitto_connect(mosq, argv[1], std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "gateway: cannot connect\n");
    return 1;
  }
  std::string filter = gw.prefix + "/bus1/#";
  mosquitto_subscribe(mosq, nullptr, filter.c_str(), 0);
  std::fprintf(stderr, "gateway: ready\n");
  mosquitto_loop_forever(mosq, -1, 1);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
