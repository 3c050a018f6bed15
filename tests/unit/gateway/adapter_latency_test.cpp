#include "gateway/adapter_latency.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace quillmar::busgw {
namespace {

using namespace std::chrono_literals;

// A sysfs of the test's own: a device under /dev, reached through a link as
// /dev/serial/by-id/ names it, with or without a latency timer.
class AdapterLatencyTest : public ::testing::Test {
 protected:
  std::string device(const std::string& name, const char* latencyTimer) {
    std::filesystem::create_directories(dir_.file("dev"));
    std::string path = dir_.write("dev/" + name, "");
    if (latencyTimer) {
      std::filesystem::create_directories(dir_.file("sys/class/tty/" + name + "/device"));
      dir_.write("sys/class/tty/" + name + "/device/latency_timer", latencyTimer);
    }
    std::string link = dir_.file("by-id-" + name);
    std::filesystem::create_symlink(path, link);
    return link;
  }

  testing::TempDir dir_;
};

TEST_F(AdapterLatencyTest, ReadsTheTimerOfTheDeviceBehindTheLink) {
  struct Case {
    const char* name;
    const char* latencyTimer;  // null: no such file
    std::chrono::milliseconds expected;
  };
  for (const Case& c : std::vector<Case>{
           {"ttyUSB0", "16\n", 16ms},
           {"ttyUSB1", "1", 1ms},
           {"ttyS0", nullptr, 0ms},
           {"ttyUSB2", "sixteen\n", 0ms},
           {"ttyUSB3", "", 0ms},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapterLatency(device(c.name, c.latencyTimer), dir_.file("sys")), c.expected);
  }
  EXPECT_EQ(adapterLatency(dir_.file("no-such-device"), dir_.file("sys")), 0ms);
}

}  // namespace
}  // namespace quillmar::busgw
