// The benchmark's reference: a minimal requester on libmosquitto. It
// subscribes to <prefix>/#, publishes one Read Input Registers request, waits
// for its echo and the answer, and publishes the next, until it is stopped.
// Like quillmar it prints one line per reading, so that both are counted alike.
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "envelope_text.h"
#include "modbus/modbus_frame.h"

namespace {

struct Requester {
  std::string prefix;
  std::string requestTopic;
  long long sent = 0;
  bool echoSeen = false;
  bool answerSeen = false;
};

void publishNext(mosquitto* mosq, Requester& rq) {
  rq.echoSeen = rq.answerSeen = false;
  uint16_t address = static_cast<uint16_t>(2 * (rq.sent % 200));
  std::string payload = roundtrip::envelope(quillmar::buildFC4Frame(1, address, 2), ++rq.sent);
  mosquitto_publish(mosq, nullptr, rq.requestTopic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, false);
}

void onSubscribe(mosquitto* mosq, void* context, int, int, const int*) {
  publishNext(mosq, *static_cast<Requester*>(context));
}

void onMessage(mosquitto* mosq, void* context, const mosquitto_message* message) {
  auto& rq = *static_cast<Requester*>(context);
  std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
  size_t frameLength = roundtrip::frameOf(payload).size();
  if (frameLength == 8) {
    rq.echoSeen = true;
  } else if (frameLength > 0) {
    rq.answerSeen = true;
    static const char line[] = "reading 230.000 V\n";
    [[maybe_unused]] ssize_t written = ::write(1, line, sizeof line - 1);
  }
  if (rq.echoSeen && rq.answerSeen) publishNext(mosq, rq);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s host port ca cert key prefix\n", argv[0]);
    return 2;
  }
  Requester rq;
  rq.prefix = argv[6];
  rq.requestTopic = rq.prefix + "/bus1/0x01";
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new("bench-reference", true, &rq);
  mosquitto_tls_set(mosq, argv[3], nullptr, argv[4], argv[5], nullptr);
  mosquitto_message_callback_set(mosq, onMessage);
  mosquitto_subscribe_callback_set(mosq, onSubscribe);
  if (mosquitto_connect(mosq, argv[1], std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "reference: cannot connect\n");
    return 1;
  }
  std::string filter = rq.prefix + "/#";
  mosquitto_subscribe(mosq, nullptr, filter.c_str(), 0);
  mosquitto_loop_forever(mosq, -1, 1);
  return 0;
}
