// Round trips through a real mosquitto (plain TCP listener on a free port,
// started and stopped by this benchmark), and the packet decoder's throughput.
//
// The request/answer case is the one the service lives on: the broker sends the
// echo of a request and the gateway's answer back to back, which without
// TCP_NODELAY and re-armed TCP_QUICKACK costs a delayed ACK (~40 ms) per request.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/client.h"
#include "mqtt/detail/packet.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quillmar::mqtt::Client;
using quillmar::mqtt::Message;
using quillmar::mqtt::Settings;

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A mosquitto for the length of the benchmark run, stopped by its PID.
class Broker {
 public:
  Broker() {
    char dirTemplate[] = "/tmp/quillmar-bench-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate);
    port_ = freePort();
    std::string config = dir_ + "/mosquitto.conf";
    std::ofstream(config) << "listener " << port_
                          << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n";
    std::string program = "/usr/sbin/mosquitto";
    std::string flag = "-c";
    char* argv[] = {program.data(), flag.data(), config.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Broker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove((dir_ + "/mosquitto.conf").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Counts deliveries so the benchmark thread can wait for the next one.
class Arrivals {
 public:
  void arrived() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(long count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

std::unique_ptr<Client> connectedClient(const Broker& broker, const std::string& id) {
  Settings settings;
  settings.brokerURL = broker.url();
  settings.clientID = id;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto client = std::make_unique<Client>(settings);
    auto token = client->connect();
    if (token->waitFor(10s) && !token->error()) return client;
    std::this_thread::sleep_for(50ms);  // the broker is still starting
  }
  return nullptr;
}

void BM_PublishEcho(benchmark::State& state) {
  Broker broker;
  auto client = connectedClient(broker, "bench-echo");
  if (!client) return state.SkipWithError("no broker");
  Arrivals echoes;
  client->subscribe("bench/#", 0, [&](Client&, const Message&) { echoes.arrived(); })->wait();
  long sent = 0;
  for (auto _ : state) {
    client->publish("bench/req", 0, false, "{\"data\":{}}")->wait();
    if (!echoes.waitFor(++sent)) return state.SkipWithError("echo lost");
  }
}
BENCHMARK(BM_PublishEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A request whose echo and answer come back to back, as with the bus gateway.
void BM_RequestEchoAndAnswer(benchmark::State& state) {
  Broker broker;
  auto service = connectedClient(broker, "bench-service");
  auto gateway = connectedClient(broker, "bench-gateway");
  if (!service || !gateway) return state.SkipWithError("no broker");
  gateway
      ->subscribe("gw/req", 0,
                  [](Client& client, const Message&) {
                    client.publish("gw/answer", 0, false, "{\"data\":{}}");
                  })
      ->wait();
  Arrivals arrivals;
  service->subscribe("gw/#", 0, [&](Client&, const Message&) { arrivals.arrived(); })->wait();
  long expected = 0;
  for (auto _ : state) {
    service->publish("gw/req", 0, false, "{\"data\":{}}")->wait();
    expected += 2;
    if (!arrivals.waitFor(expected)) return state.SkipWithError("answer lost");
  }
}
BENCHMARK(BM_RequestEchoAndAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DecodePublishStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) {
    stream += *quillmar::mqtt::encodePublish("gw/seg1/0x01", std::string(60, 'p'), 0, false);
  }
  for (auto _ : state) {
    quillmar::mqtt::PacketDecoder decoder;
    decoder.feed(stream);
    int packets = 0;
    while (true) {
      auto packet = decoder.next();
      if (!packet.ok() || !packet->has_value()) break;
      ++packets;
    }
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodePublishStream);

}  // namespace
