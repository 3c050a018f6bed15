// quillmar with its write buffer and file, against a store that hangs and a
// service that is killed in the middle of it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "influx/buffer_records.h"
#include "support/gateway_sim.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

class WriteBufferSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    // One sample per series and timestamp, as InfluxDB keeps them: a request
    // sent again after its answer was lost stores nothing twice.
    auto store = VictoriaMetrics::start({"-dedup.minScrapeInterval=1ms"});
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    auto gateway = startGatewaySim(*broker_, {"--meter", "1", "--meter", "2", "--silent", "3"});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
  }

  std::string bufferKeys() const {
    return fmt::format(R"("influxdb_buffer_points": 1000, "influxdb_buffer_file": "{}",)",
                       bufferPath_);
  }

  std::vector<int64_t> storedTimestamps(const std::string& series) {
    if (!store_->forceFlush().ok()) return {};
    auto all = store_->exportAll();
    if (!all.ok()) return {};
    for (const ExportedSeries& s : *all) {
      if (s.name == series) return s.timestampsMs;
    }
    return {};
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string bufferPath_ = dir_.file("buffer");
  std::unique_ptr<Process> gateway_;
};

// The store freezes: it takes connections and never answers. Cycles go on at
// their pace, the service is killed, the store comes back, and the next start
// sends every point of the outage, each once, with its cycle's timestamp.
TEST_F(WriteBufferSystemTest, AHangingStoreDelaysNoCycleAndAKilledServiceLosesNoPoint) {
  startQuillmar("bus2", bufferKeys());
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")))
      << quillmar_->readStderr();
  ASSERT_TRUE(waitUntil([&] { return !storedTimestamps("pump_Total Active Power").empty(); }));

  ASSERT_TRUE(store_->process().freeze());
  const auto [outBefore, errBefore] = quillmar_->outputSizes();
  // Each cycle takes about 2 s (the silent meter's time-out). Without the
  // buffer every cycle would wait 20 s for the frozen store: at most three
  // cycles in 30 s.
  ASSERT_TRUE(waitUntil(
      [&] { return count(quillmar_->readStdout().substr(outBefore), "pump ") >= 5; }, 30s))
      << quillmar_->readStdout().substr(outBefore) << quillmar_->readStderr();
  // Killed in the middle of the outage, before its first request's time limit.
  quillmar_->signal(SIGKILL);
  ASSERT_TRUE(quillmar_->waitForExit().has_value());
  const size_t pumpLines = count(quillmar_->readStdout(), "pump ");

  store_->process().signal(SIGCONT);
  const int64_t restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  startQuillmar("bus2", bufferKeys());
  // Every point of the first run but, at most, the one whose reading line was
  // the last thing it did.
  std::vector<int64_t> stamps;
  const auto firstRun = [&] {
    return std::count_if(stamps.begin(), stamps.end(), [&](int64_t at) { return at < restartMs; });
  };
  ASSERT_TRUE(waitUntil([&] {
    stamps = storedTimestamps("pump_Total Active Power");
    return firstRun() + 1 >= static_cast<std::ptrdiff_t>(pumpLines) && stamps.back() > restartMs;
  })) << firstRun()
      << " of " << pumpLines << "\n"
      << quillmar_->readStderr();

  // Once each, in the order of the cycles, without a gap longer than a few
  // cycles but for the restart.
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(std::set<int64_t>(stamps.begin(), stamps.end()).size(), stamps.size());
  int longGaps = 0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    if (stamps[i] - stamps[i - 1] > 4000) ++longGaps;
  }
  EXPECT_LE(longGaps, 1) << ::testing::PrintToString(stamps);
}

// SIGTERM in the middle of an outage: a memory-only buffer says what it
// loses, after "disconnected", and the service ends in order.
TEST_F(WriteBufferSystemTest, SigtermSaysWhatAMemoryBufferLoses) {
  expectStopInOrderSayingWhatAMemoryBufferLoses(SIGTERM);
}

TEST_F(WriteBufferSystemTest, ABufferFileOfAnotherProgramEndsStartUp) {
  dir_.write("buffer", "#!/bin/sh\necho not a buffer\n");
  startQuillmar("bus2", bufferKeys());

  auto status = quillmar_->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 1}));
  EXPECT_TRUE(quillmar_->waitForOutput("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d write buffer: " +
                                       bufferPath_ + ": not a write buffer file at offset 0\n"))
      << quillmar_->readStderr();
  EXPECT_EQ(readWholeFile(bufferPath_).value(), "#!/bin/sh\necho not a buffer\n");
}

// A bit flipped in the first record (a power cut on an SD card) must not stop
// the service into the same fatal line at every restart: the damaged file is
// moved aside with one line, and the service polls and stores on.
TEST_F(WriteBufferSystemTest, ADamagedFirstRecordIsMovedAsideAndTheServicePollsOn) {
  const std::string first = pointRecord("pump Power=1 1767225600000000000\n");
  std::string damaged =
      std::string(kBufferFileHeader) + first + pointRecord("pump Power=2 1767225601000000000\n");
  damaged[kBufferFileHeader.size() + 8] ^= 0x04;
  dir_.write("buffer", damaged);
  startQuillmar("bus2", bufferKeys());

  EXPECT_TRUE(quillmar_->waitForOutput(fmt::format(
      " write buffer: {}: damaged record at offset {}: kept the 0 points before it in a fresh "
      "file; the damaged one \\({} bytes, {} of them after the damage\\) is now {}\\.damaged-",
      bufferPath_, kBufferFileHeader.size(), damaged.size(),
      damaged.size() - kBufferFileHeader.size(), bufferPath_)))
      << quillmar_->readStderr();
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")))
      << quillmar_->readStderr();
  EXPECT_TRUE(waitUntil([&] { return !storedTimestamps("pump_Total Active Power").empty(); }))
      << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->running());
}

// An installer checks the configuration with -debug while the service runs:
// the check ends at once and the service goes on with its file.
TEST_F(WriteBufferSystemTest, ASecondQuillmarWithTheSameFileEndsStartUp) {
  startQuillmar("bus2", bufferKeys());
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")))
      << quillmar_->readStderr();

  auto check =
      Process::start({.argv = {binaryPath("quillmar"), "-debug", "-c", dir_.file("config.json")},
                      .unsetEnv = {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "http_proxy"}});
  ASSERT_TRUE(check.ok()) << check.error().message();
  auto status = (*check)->waitForExit();

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 1}));
  EXPECT_TRUE((*check)->waitForOutput("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d write buffer: " +
                                      bufferPath_ + ": in use by another process\n"))
      << (*check)->readStderr();
  const auto sizes = quillmar_->outputSizes();
  EXPECT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW"), 30s, sizes))
      << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->running());
}

}  // namespace
}  // namespace quillmar::testing
