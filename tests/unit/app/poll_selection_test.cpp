#include "app/poll_selection.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmar {
namespace {

using namespace std::chrono_literals;

DeviceConfig device(int64_t slave, std::string name, std::vector<std::string> registerNames) {
  DeviceConfig d;
  d.SlaveAddress = slave;
  d.Name = std::move(name);
  d.Segment = "bus1";
  for (std::string& r : registerNames) {
    Register reg;
    reg.Name = std::move(r);
    reg.Type = "input";
    d.Registers.push_back(reg);
  }
  return d;
}

Config withDevices(int64_t sampleRate, std::vector<DeviceConfig> devices) {
  Config c;
  c.SampleRate = sampleRate;
  c.Devices = std::move(devices);
  return c;
}

TEST(PollSelection, NormalModePollsEveryDeviceAtTheSampleRate) {
  Config c = withDevices(60, {device(2, "b", {"x", "y"}), device(1, "a", {"z"})});
  Result<PollSelection> s = selectPoll(c, false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->interval, 60s);
  ASSERT_EQ(s->devices.size(), 2u);
  EXPECT_EQ(s->devices[0].Name, "b");
  EXPECT_EQ(s->devices[0].Registers.size(), 2u);
  EXPECT_FALSE(s->debugLine.has_value());
}

TEST(PollSelection, NoDevicesIsNoError) {
  Result<PollSelection> s = selectPoll(withDevices(1, {}), false);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->devices.empty());
  EXPECT_EQ(s->interval, 1s);
}

TEST(PollSelection, SampleRateMustGiveAPositiveIntervalThatFits) {
  EXPECT_EQ(selectPoll(withDevices(9223372036, {}), false)->interval.count(), 9223372036000000000);
  for (int64_t rate : {int64_t{0}, int64_t{-1}, int64_t{9223372037}, INT64_MIN, INT64_MAX}) {
    Result<PollSelection> s = selectPoll(withDevices(rate, {}), false);
    ASSERT_FALSE(s.ok()) << rate;
    EXPECT_EQ(s.error().message(), "invalid sample_rate " + std::to_string(rate) +
                                       ": must be from 1 to 9223372036 seconds");
  }
}

TEST(PollSelection, DebugModeTakesFirstRegisterOfFirstSlaveOneWithRegisters) {
  // Slave 3 comes first, then a slave 1 without registers, then the one chosen.
  Config c =
      withDevices(0, {device(3, "other", {"r"}), device(1, "empty", {}),
                      device(1, "house", {"L1 Voltage", "L2 Voltage"}), device(1, "later", {"q"})});
  Result<PollSelection> s = selectPoll(c, true);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->interval, 5s);  // whatever sample_rate says, even 0
  ASSERT_EQ(s->devices.size(), 1u);
  const DeviceConfig& d = s->devices[0];
  EXPECT_EQ(d.Name, "house");
  EXPECT_EQ(d.SlaveAddress, 1);
  EXPECT_EQ(d.Segment, "bus1");
  ASSERT_EQ(d.Registers.size(), 1u);
  EXPECT_EQ(d.Registers[0].Name, "L1 Voltage");
  EXPECT_EQ(s->debugLine, "debug mode: polling house/L1 Voltage every 5s");
  EXPECT_EQ(c.Devices[2].Registers.size(), 2u);  // the configuration is left alone
}

TEST(PollSelection, DebugModeWithoutAQualifyingDeviceIsAnError) {
  for (const Config& c : {withDevices(60, {}), withDevices(60, {device(2, "b", {"x"})}),
                          withDevices(60, {device(1, "a", {}), device(257, "c", {"x"})})}) {
    Result<PollSelection> s = selectPoll(c, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "debug mode: no device at slave address 1 has registers to poll");
  }
}

}  // namespace
}  // namespace quillmar
