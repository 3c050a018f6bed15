#include "app/config_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/records.h"

namespace quillmar {
namespace {

using testing::makeRegister;
using namespace std::string_literals;

DeviceConfig meter(int64_t slave, std::string segment, std::vector<Register> registers,
                   std::string name = "m") {
  return DeviceConfig{slave, std::move(name), std::move(segment), std::move(registers)};
}

Register input(uint16_t address, uint16_t count, std::string name = "V") {
  return makeRegister(std::move(name), "input", address, count);
}

Register layout(Register entry, std::optional<std::string> dataType,
                std::optional<std::string> swap) {
  entry.DataType = std::move(dataType);
  entry.Swap = std::move(swap);
  return entry;
}

TEST(CheckDevices, WhatCanNeverBeAnsweredIsLeftOutWithOneLineEach) {
  struct Case {
    DeviceConfig device;
    std::string line;  // empty: kept whole
  };
  const std::string longSegment(65536, 's');
  const std::vector<Case> cases = {
      {meter(1, "bus1", {input(0, 2)}), ""},
      {meter(247, "bus1", {input(65534, 2)}), ""},
      {meter(1, "bus1", {input(0, 125)}), ""},
      {meter(0, "bus1", {input(0, 2)}), "skipping device m: slave address 0 is outside 1-247"},
      {meter(248, "bus1", {input(0, 2)}), "skipping device m: slave address 248 is outside 1-247"},
      {meter(257, "bus1", {input(0, 2)}), "skipping device m: slave address 257 is outside 1-247"},
      {meter(-1, "bus1", {input(0, 2)}), "skipping device m: slave address -1 is outside 1-247"},
      {meter(1, "", {input(0, 2)}), "skipping device m: the segment is empty"},
      {meter(1, "bus/1", {input(0, 2)}), "skipping device m: segment \"bus/1\" holds '/'"},
      {meter(1, "bus+", {input(0, 2)}), "skipping device m: segment \"bus+\" holds '+'"},
      {meter(1, "#", {input(0, 2)}), "skipping device m: segment \"#\" holds '#'"},
      {meter(1, "rx", {input(0, 2)}),
       "skipping device m: segment \"rx\" is the level that marks an answer topic"},
      {meter(1, "RX", {input(0, 2)}), ""},  // topic levels are case-sensitive
      {meter(1, std::string("a\0b", 3), {input(0, 2)}),
       "skipping device m: segment \"a\0b\" holds a NUL character"s},
      {meter(1, longSegment, {input(0, 2)}),
       "skipping device m: its request topic would be longer than 65535 bytes"},
      {meter(1, "bus1", {input(0, 2)}, ""), "skipping device devices[0]: the name is empty"},
      {meter(1, "bus1", {input(0, 0)}), "skipping register m/V: count 0 is outside 1-125"},
      {meter(1, "bus1", {input(0, 126)}), "skipping register m/V: count 126 is outside 1-125"},
      {meter(1, "bus1", {input(65535, 2)}),
       "skipping register m/V: address 65535 plus count 2 runs past register 65535"},
      {meter(1, "bus1", {input(0, 2, "")}), "skipping register m/registers[0]: the name is empty"},
      {meter(1, "bus1", {makeRegister("", "holding", 0, 2)}),
       "skipping register m/registers[0]: the name is empty"},
      {meter(1, "bus1", {makeRegister("H", "holding", 0, 126)}),
       "skipping register m/H: count 126 is outside 1-125"},
      // Entries of a type that is not read: the cycle says so each time.
      {meter(1, "bus1", {makeRegister("C", "coil", 65535, 0)}), ""},
      {meter(1, "bus1", {makeRegister("C", "Input", 65535, 0)}), ""},
      {meter(1, "bus1", {layout(input(0, 2), "int8", std::nullopt)}),
       "skipping register m/V: data_type \"int8\" is not one of float32, int16, uint16, int32, "
       "uint32, int64, uint64, float64"},
      {meter(1, "bus1", {layout(input(0, 2), std::nullopt, "little")}),
       "skipping register m/V: swap \"little\" is not one of none, word, byte, word_byte"},
      {meter(1, "bus1", {layout(input(0, 2), "Int32", "none")}),
       "skipping register m/V: data_type \"Int32\" is not one of float32, int16, uint16, int32, "
       "uint32, int64, uint64, float64"},
      {meter(1, "bus1", {layout(input(0, 6), "uint64", std::nullopt)}),
       "skipping register m/V: data_type \"uint64\" takes 4 registers a value: count 6 is not a "
       "multiple"},
      // A swap alone asks for whole float32 values too.
      {meter(1, "bus1", {layout(input(0, 3), std::nullopt, "word")}),
       "skipping register m/V: data_type \"float32\" takes 2 registers a value: count 3 is not "
       "a multiple"},
      // An empty text names no layout either.
      {meter(1, "bus1", {layout(input(0, 2), "", std::nullopt)}),
       "skipping register m/V: data_type \"\" is not one of float32, int16, uint16, int32, "
       "uint32, int64, uint64, float64"},
      // Without the keys a block of 3 registers is still read: its one float.
      {meter(1, "bus1", {input(0, 3)}), ""},
      {meter(1, "bus1", {layout(input(0, 3), "uint16", "byte")}), ""},
      {meter(1, "bus1", {layout(makeRegister("V", "holding", 0, 8), "float64", "word_byte")}), ""},
  };
  for (const Case& c : cases) {
    DeviceCheck check = checkDevices({c.device}, "gw");
    if (c.line.empty()) {
      EXPECT_TRUE(check.skipped.empty()) << check.skipped.front();
      ASSERT_EQ(check.devices.size(), 1u);
      EXPECT_EQ(check.devices[0].Registers.size(), c.device.Registers.size());
    } else {
      EXPECT_EQ(check.skipped, std::vector<std::string>{c.line});
    }
  }
}

TEST(CheckDevices, TheRestIsPolledAndNothingLeftIsSaid) {
  DeviceCheck some =
      checkDevices({meter(0, "bus1", {input(0, 2)}, "broadcast"),
                    meter(1, "bus1", {input(0, 200, "Too many"), input(0, 2, "Fine")}, "house")},
                   "gw");
  ASSERT_EQ(some.skipped.size(), 2u);
  EXPECT_FALSE(some.nothingLeft);
  ASSERT_EQ(some.devices.size(), 1u);
  EXPECT_EQ(some.devices[0].Name, "house");
  ASSERT_EQ(some.devices[0].Registers.size(), 1u);
  EXPECT_EQ(some.devices[0].Registers[0].Name, "Fine");

  EXPECT_TRUE(checkDevices({meter(257, "bus1", {input(0, 2)})}, "gw").nothingLeft);
  EXPECT_TRUE(checkDevices({meter(1, "bus1", {input(0, 0)})}, "gw").nothingLeft);
  EXPECT_TRUE(checkDevices({meter(1, "bus1",
                                  {layout(input(0, 2), "int8", std::nullopt),
                                   makeRegister("C", "coil", 0, 2)})},
                           "gw")
                  .nothingLeft);
  // A holding entry is polled.
  EXPECT_FALSE(
      checkDevices({meter(1, "bus1", {input(0, 0), makeRegister("H", "holding", 0, 2)})}, "gw")
          .nothingLeft);
  // Nothing skipped: no devices at all, or only entries that are not read, is not this.
  EXPECT_FALSE(checkDevices({}, "gw").nothingLeft);
  EXPECT_FALSE(
      checkDevices({meter(1, "bus1", {makeRegister("C", "coil", 0, 2)})}, "gw").nothingLeft);
}

DeviceConfig ofModel(std::string model, std::vector<Register> registers = {}) {
  DeviceConfig device = meter(1, "bus1", std::move(registers), "house");
  device.Meter = std::move(model);
  return device;
}

TEST(CheckDevices, AModelWithoutEntriesIsReadByItsPresetBlocks) {
  DeviceCheck check = checkDevices({ofModel("sdm630"), meter(2, "bus1", {}, "garage")}, "gw");
  DeviceCheck single = checkDevices({ofModel("SDM120", {})}, "gw");
  EXPECT_TRUE(check.skipped.empty() && single.skipped.empty());
  ASSERT_EQ(check.devices.size(), 2u);
  const std::vector<Register>& whole = check.devices[0].Registers;
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].Name, "SDM630 registers 0-79");
  EXPECT_EQ(whole[0].Type, "input");
  EXPECT_EQ(whole[0].Address, 0);
  EXPECT_EQ(whole[0].Count, 80);
  EXPECT_EQ(whole[1].Name, "SDM630 registers 342-345");
  EXPECT_TRUE(whole[0].Preset && whole[1].Preset);
  EXPECT_TRUE(check.devices[1].Registers.empty()) << "no model, no preset";
  ASSERT_EQ(single.devices.size(), 1u);
  EXPECT_EQ(single.devices[0].Registers.size(), 3u);

  // Listed entries are read as they are, under the model's map.
  DeviceCheck listed = checkDevices({ofModel("SDM120", {input(0, 2)})}, "gw");
  ASSERT_EQ(listed.devices.size(), 1u);
  ASSERT_EQ(listed.devices[0].Registers.size(), 1u);
  EXPECT_FALSE(listed.devices[0].Registers[0].Preset);
  EXPECT_EQ(listed.devices[0].Meter, "SDM120");
}

TEST(CheckDevices, AnUnknownModelSkipsItsDeviceNamingTheKnownOnes) {
  DeviceCheck check = checkDevices(
      {ofModel("SDM999", {input(0, 2)}), meter(2, "bus1", {input(0, 2)}, "house")}, "gw");
  EXPECT_EQ(check.skipped,
            std::vector<std::string>{"skipping device house: unknown meter \"SDM999\" (known: "
                                     "SDM630, SDM72, SDM120, SDM220, SDM230)"});
  // Left out, it does not take its name from the device after it.
  ASSERT_EQ(check.devices.size(), 1u);
  EXPECT_EQ(check.devices[0].SlaveAddress, 2);
  EXPECT_TRUE(checkDevices({ofModel("EM24")}, "gw").nothingLeft);
}

// Two devices of one name write points of one measurement and timestamp: the
// store keeps one of them.
TEST(CheckDevices, ADeviceNamedLikeAnEarlierOneIsLeftOutWithALineNamingBoth) {
  DeviceCheck check = checkDevices(
      {meter(1, "bus1", {input(0, 2)}, "house"), meter(1, "bus2", {input(0, 2)}, "house"),
       meter(2, "bus1", {input(0, 2)}, "House"), meter(7, "bus1", {input(0, 2)}, "house")},
      "gw");
  const std::string taken =
      ": the device house (segment bus1, slave 1) has that name already, and the store would "
      "keep only one of their points";
  EXPECT_EQ(check.skipped,
            (std::vector<std::string>{"skipping device house (segment bus2, slave 1)" + taken,
                                      "skipping device house (segment bus1, slave 7)" + taken}));
  ASSERT_EQ(check.devices.size(), 2u);
  EXPECT_EQ(check.devices[0].Segment, "bus1");
  EXPECT_EQ(check.devices[1].Name, "House");  // measurement names are case-sensitive

  // A device left out for another reason writes nothing: its name stays free.
  DeviceCheck afterSkipped = checkDevices(
      {meter(0, "bus1", {input(0, 2)}, "house"), meter(1, "bus1", {input(0, 2)}, "house")}, "gw");
  EXPECT_EQ(afterSkipped.skipped,
            std::vector<std::string>{"skipping device house: slave address 0 is outside 1-247"});
  ASSERT_EQ(afterSkipped.devices.size(), 1u);
  EXPECT_EQ(afterSkipped.devices[0].SlaveAddress, 1);
}

Config usableConfig() {
  Config cfg;
  cfg.Port = 8883;
  cfg.TopicPrefix = "gw";
  cfg.InfluxHost = "influx.lan";
  cfg.InfluxPort = 8086;
  cfg.InfluxToken = "t";
  cfg.InfluxOrg = "home";
  cfg.InfluxBucket = "meters";
  return cfg;
}

TEST(CheckRequiredSettings, AKeyLeftOutOrAValueNoPeerTakesIsAnErrorNamingTheKey) {
  const std::string brokerPort =
      "it must be the port of the broker's TLS listener, from 1 to 65535";
  const std::string storePort = "it must be the port of the InfluxDB HTTP API, from 1 to 65535";
  struct Case {
    std::function<void(Config&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.Port = 1; }, ""},
      {[](Config& c) { c.Port = 65535; }, ""},
      {[](Config& c) { c.Port = 0; }, "\"port\" is missing (or 0): " + brokerPort},
      {[](Config& c) { c.Port = -1; }, "invalid port -1: " + brokerPort},
      {[](Config& c) { c.Port = 65536; }, "invalid port 65536: " + brokerPort},
      {[](Config& c) { c.InfluxPort = 0; }, "\"influxdb_port\" is missing (or 0): " + storePort},
      {[](Config& c) { c.InfluxPort = 1 << 20; }, "invalid influxdb_port 1048576: " + storePort},
      {[](Config& c) { c.TopicPrefix.clear(); },
       "\"topic_prefix\" is missing (or empty): it must be the first level of the gateway's "
       "topics"},
      {[](Config& c) { c.InfluxHost = "https://influx.lan"; },
       "invalid influxdb_host \"https://...\": give the host alone, without a scheme, and set "
       "\"influxdb_tls\" to true for https"},
      // The rest of a URL is not shown: it can hold a password.
      {[](Config& c) { c.InfluxHost = "http://writer:s3cret@influx.lan:8086"; },
       "invalid influxdb_host \"http://...\": give the host alone, without a scheme, and set "
       "\"influxdb_tls\" to true for https"},
      {[](Config& c) { c.InfluxHost = "::1"; }, ""},
      {[](Config& c) { c.InfluxHost = "[fe80::1]"; }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Config cfg = usableConfig();
    cases[i].change(cfg);
    Status status = checkRequiredSettings(cfg);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(status.ok()) << i << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << i;
      EXPECT_EQ(status.error().message(), cases[i].error) << i;
    }
  }
}

TEST(SettingWarnings, EmptyStoreKeysAndAMemoryOnlyBufferGetOneLineEach) {
  EXPECT_TRUE(settingWarnings(usableConfig()).empty());

  Config bare = usableConfig();
  bare.InfluxToken.clear();
  bare.InfluxOrg.clear();
  bare.InfluxBucket.clear();
  const std::string needed =
      " is empty: InfluxDB 2 refuses every write without it (VictoriaMetrics needs none)";
  EXPECT_EQ(settingWarnings(bare), (std::vector<std::string>{
                                       "config: \"influxdb_token\"" + needed,
                                       "config: \"influxdb_org\"" + needed,
                                       "config: \"influxdb_bucket\"" + needed,
                                   }));

  Config buffered = usableConfig();
  buffered.InfluxBufferPoints = 100;
  EXPECT_EQ(settingWarnings(buffered),
            std::vector<std::string>{
                "config: \"influxdb_buffer_file\" is empty: the write buffer's 100 points are kept "
                "in memory only, and what it holds is lost when the service stops"});
  buffered.InfluxBufferFile = "/var/lib/quillmar/write-buffer";
  EXPECT_TRUE(settingWarnings(buffered).empty());
}

TEST(CheckTopicPrefix, APrefixNoBrokerAcceptsIsAnErrorNamingTheKey) {
  struct Case {
    std::string prefix;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"gw", ""},
      // The filter "/#", which the gateway's topics never match.
      {"",
       "\"topic_prefix\" is missing (or empty): it must be the first level of the gateway's "
       "topics"},
      {"site/gw", ""},
      {std::string(65533, 'p'), ""},
      {"gw/+", "invalid topic_prefix \"gw/+\": holds '+', a wildcard no topic may hold"},
      {"gw#", "invalid topic_prefix \"gw#\": holds '#', a wildcard no topic may hold"},
      {std::string("g\0w", 3), "invalid topic_prefix \"g\0w\": holds a NUL character"s},
      {std::string(65534, 'p'),
       "invalid topic_prefix \"" + std::string(64, 'p') +
           "... (65534 bytes)\": is longer than a topic may be (65535 bytes)"},
      // Cut before a character that would not fit whole.
      {std::string(63, 'p') + "\xc3\xa9" + std::string(65470, 'p'),
       "invalid topic_prefix \"" + std::string(63, 'p') +
           "... (65535 bytes)\": is longer than a topic may be (65535 bytes)"},
  };
  for (const Case& c : cases) {
    Status status = checkTopicPrefix(c.prefix);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.prefix.substr(0, 20);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillmar
