// The write buffer: what one buffered point costs in memory (and in its file),
// and how fast a backlog of 100000 points reaches a real store after an
// outage (victoria-metrics on loopback, which accepts the InfluxDB 2 write
// API). Run with --benchmark_repetitions=5 for the medians in BENCHMARKS.md.
#include "influx/write_buffer.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "influx/buffer_file.h"
#include "log/log.h"
#include "net/io_thread.h"

namespace {

using namespace std::chrono_literals;
using namespace quillmar;

constexpr int kPoints = 100000;

// A point like the example configuration's house meter: four readings.
InfluxPoint housePoint(int cycle) {
  InfluxPoint point("house", std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767225600 + int64_t{cycle} * 60)));
  point.SetField("L1 Voltage", 230.1f + static_cast<float>(cycle % 7));
  point.SetField("L2 Voltage", 229.8f);
  point.SetField("L3 Voltage", 231.4f);
  point.SetField("Total Import Active Energy", 12345.678f + static_cast<float>(cycle));
  return point;
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// victoria-metrics in a temp dir, stopped by its PID.
struct Victoria {
  std::filesystem::path dir;
  uint16_t port = freePort();
  pid_t pid = -1;

  Victoria() {
    char pattern[] = "/tmp/bench-victoria-XXXXXX";
    dir = ::mkdtemp(pattern);
    const std::string data = "-storageDataPath=" + (dir / "data").string();
    const std::string listen = "-httpListenAddr=127.0.0.1:" + std::to_string(port);
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/victoria-metrics", "victoria-metrics", data.c_str(),
              "-retentionPeriod=100y", listen.c_str(), "-loggerLevel=ERROR", nullptr);
      ::_exit(127);
    }
    while (!accepts(port)) std::this_thread::sleep_for(10ms);
  }
  ~Victoria() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

std::shared_ptr<InfluxWriter> writerFor(const std::string& url, const IoThreadPtr& io,
                                        std::optional<InfluxClient>& client) {
  InfluxClientOptions options;
  options.io = io;
  options.getenv = [](const char*) -> const char* { return nullptr; };
  client.emplace(InfluxClient::Create(url, "token", options).value());
  return client->Writer("home", "meters");
}

// Heap bytes held per point while the store is away (nothing listens, and
// the back-off keeps the sender from trying again during the measure).
void BM_MemoryPerBufferedPoint(benchmark::State& state) {
  logger.captureForTesting([](std::string_view) {});
  double perPoint = 0;
  for (auto _ : state) {
    auto io = std::make_shared<IoThread>();
    std::optional<InfluxClient> client;
    auto store = writerFor("http://127.0.0.1:" + std::to_string(freePort()), io, client);
    WriteBufferSettings settings;
    settings.maxPoints = kPoints;
    settings.retry.first = 1h;
    auto buffer = WriteBuffer::Start(settings, store, io);
    buffer->asyncWrite({}, housePoint(0), [](Status) {});
    while (buffer->counts().requests == 0 || buffer->counts().buffered != 1) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // the refused request is over
    const size_t before = mallinfo2().uordblks;
    for (int i = 1; i <= kPoints; ++i) buffer->asyncWrite({}, housePoint(i), [](Status) {});
    const size_t after = mallinfo2().uordblks;
    perPoint = static_cast<double>(after - before) / kPoints;
    buffer.reset();
  }
  state.counters["heap_bytes_per_point"] = perPoint;
}
BENCHMARK(BM_MemoryPerBufferedPoint)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes of the buffer file per point, after the points of an outage.
void BM_FileBytesPerBufferedPoint(benchmark::State& state) {
  logger.captureForTesting([](std::string_view) {});
  double perPoint = 0;
  for (auto _ : state) {
    char pattern[] = "/tmp/bench-buffer-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const std::string path = (dir / "buffer").string();
    auto opened = BufferFile::Open(path, 1s, kPoints).value();
    for (int i = 0; i < kPoints; ++i) opened.file->append(encodeForStore(housePoint(i)).value());
    opened.file->flush(60s);
    perPoint = static_cast<double>(std::filesystem::file_size(path)) / kPoints;
    opened.file.reset();
    std::filesystem::remove_all(dir);
  }
  state.counters["file_bytes_per_point"] = perPoint;
}
BENCHMARK(BM_FileBytesPerBufferedPoint)->Iterations(1)->Unit(benchmark::kMillisecond);

// A backlog of 100000 points, as a restart after an outage finds it in the
// file, sent to a real store: from the start of the sender until the store
// has taken the last of them.
void BM_CatchUpAfterOutage(benchmark::State& state) {
  logger.captureForTesting([](std::string_view) {});
  std::vector<std::string> backlog;
  for (int i = 0; i < kPoints; ++i) backlog.push_back(encodeForStore(housePoint(i)).value());
  Victoria victoria;
  double pointsPerSecond = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    auto io = std::make_shared<IoThread>();
    std::optional<InfluxClient> client;
    auto store = writerFor(victoria.url(), io, client);
    WriteBufferSettings settings;
    settings.maxPoints = kPoints;
    BufferFile::Opened restored;
    restored.lines = backlog;
    const auto start = std::chrono::steady_clock::now();
    auto buffer = WriteBuffer::Start(settings, store, io, std::move(restored));
    while (buffer->counts().sent < kPoints) std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    pointsPerSecond = kPoints / took.count();
    requests = buffer->counts().requests;
    buffer.reset();
  }
  state.counters["points_per_second"] = pointsPerSecond;
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_CatchUpAfterOutage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with the packaged file: the backlog read from it at start-up
// (timed), and its records removed as the store takes them.
void BM_CatchUpAfterOutageFromTheFile(benchmark::State& state) {
  logger.captureForTesting([](std::string_view) {});
  char pattern[] = "/tmp/bench-buffer-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::string prepared = (dir / "prepared").string();
  {
    auto opened = BufferFile::Open(prepared, 1s, kPoints).value();
    for (int i = 0; i < kPoints; ++i) opened.file->append(encodeForStore(housePoint(i)).value());
    opened.file->flush(60s);
  }
  const std::string path = (dir / "buffer").string();
  Victoria victoria;
  double pointsPerSecond = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(prepared, path, std::filesystem::copy_options::overwrite_existing);
    auto io = std::make_shared<IoThread>();
    std::optional<InfluxClient> client;
    auto store = writerFor(victoria.url(), io, client);
    WriteBufferSettings settings;
    settings.maxPoints = kPoints;
    const auto start = std::chrono::steady_clock::now();
    auto buffer =
        WriteBuffer::Start(settings, store, io, BufferFile::Open(path, 1s, kPoints).value());
    while (buffer->counts().sent < kPoints) std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    pointsPerSecond = kPoints / took.count();
    buffer.reset();
  }
  std::filesystem::remove_all(dir);
  state.counters["points_per_second"] = pointsPerSecond;
}
BENCHMARK(BM_CatchUpAfterOutageFromTheFile)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
