#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "app/config.h"
#include "modbus/modbus_frame.h"

namespace quillmar {
namespace {

Config decoded(std::string_view text) {
  Result<Config> result = decodeConfig(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message());
  return result.ok() ? std::move(result).value() : Config{};
}

std::string decodeErrorOf(std::string_view text) {
  Result<Config> result = decodeConfig(text);
  return result.ok() ? "<no error>" : result.error().message();
}

TEST(ConfigDecode, ExampleFileFillsEveryField) {
  Config c = decoded(R"({
    "broker": "192.0.2.10", "port": 8883, "client_id": "meter-poller",
    "topic_prefix": "modbus", "sample_rate": 60,
    "ca_cert": "./config/ca.pem", "client_cert": "./config/client.pem",
    "client_key": "./config/client-key.pem",
    "influxdb_host": "192.0.2.20", "influxdb_port": 8086, "influxdb_token": "tok",
    "influxdb_org": "home", "influxdb_bucket": "meters",
    "devices": [
      {"slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        {"name": "L1 Voltage", "type": "input", "address": 0, "count": 6, "factor": 1, "unit": "V"},
        {"name": "Total Import Active Energy", "type": "input", "address": 72, "count": 2,
         "factor": 1, "unit": "kWh"}]},
      {"slave_address": 2, "name": "heat_pump", "segment": "bus1", "registers": [
        {"name": "Total Active Power", "type": "input", "address": 52, "count": 2,
         "factor": 0.001, "unit": "kW"}]}
    ]})");
  EXPECT_EQ(c.Broker, "192.0.2.10");
  EXPECT_EQ(c.Port, 8883);
  EXPECT_EQ(c.ClientID, "meter-poller");
  EXPECT_EQ(c.TopicPrefix, "modbus");
  EXPECT_EQ(c.SampleRate, 60);
  EXPECT_EQ(c.CACert, "./config/ca.pem");
  EXPECT_EQ(c.ClientCert, "./config/client.pem");
  EXPECT_EQ(c.ClientKey, "./config/client-key.pem");
  EXPECT_EQ(c.InfluxHost, "192.0.2.20");
  EXPECT_EQ(c.InfluxPort, 8086);
  EXPECT_EQ(c.InfluxToken, "tok");
  EXPECT_EQ(c.InfluxOrg, "home");
  EXPECT_EQ(c.InfluxBucket, "meters");
  ASSERT_EQ(c.Devices.size(), 2u);
  const DeviceConfig& house = c.Devices[0];
  EXPECT_EQ(house.SlaveAddress, 1);
  EXPECT_EQ(house.Name, "house");
  EXPECT_EQ(house.Segment, "bus1");
  ASSERT_EQ(house.Registers.size(), 2u);
  const Register& energy = house.Registers[1];
  EXPECT_EQ(energy.Name, "Total Import Active Energy");
  EXPECT_EQ(energy.Type, "input");
  EXPECT_EQ(energy.Address, 72);
  EXPECT_EQ(energy.Count, 2);
  EXPECT_EQ(energy.Factor, 1.0f);
  EXPECT_EQ(energy.Unit, "kWh");
  EXPECT_EQ(c.Devices[1].Registers[0].Factor, 0.001f);
}

TEST(ConfigDecode, StoreTLSKeysAreOptionalAndTyped) {
  Config plain = decoded("{}");
  EXPECT_FALSE(plain.InfluxTLS);
  EXPECT_EQ(plain.InfluxCACert, "");
  Config tls =
      decoded(R"({"influxdb_tls": true, "influxdb_ca_cert": "/etc/quillmar/store-ca.pem"})");
  EXPECT_TRUE(tls.InfluxTLS);
  EXPECT_EQ(tls.InfluxCACert, "/etc/quillmar/store-ca.pem");
  EXPECT_NE(decodeErrorOf(R"({"influxdb_tls": "true"})"), "<no error>");
  EXPECT_NE(decodeErrorOf(R"({"influxdb_tls": 1})"), "<no error>");
}

TEST(ConfigDecode, TheWriteBufferKeys) {
  Config none = decoded("{}");
  EXPECT_EQ(none.InfluxBufferPoints, 0);
  EXPECT_EQ(none.InfluxBufferFile, "");
  Config c = decoded(R"({"influxdb_buffer_points": 100000, "Influxdb_Buffer_File": "buf"})");
  EXPECT_EQ(c.InfluxBufferPoints, 100000);
  EXPECT_EQ(c.InfluxBufferFile, "buf");
}

TEST(ConfigDecode, TheMeterKeyIsATextOfTheDevice) {
  Config c = decoded(R"({"devices": [{"slave_address": 1, "Meter": "sdm120"}, {}]})");
  ASSERT_EQ(c.Devices.size(), 2u);
  EXPECT_EQ(c.Devices[0].Meter, "sdm120");
  EXPECT_EQ(c.Devices[1].Meter, "");
  EXPECT_NE(decodeErrorOf(R"({"devices": [{"meter": 630}]})"), "<no error>");
}

TEST(ConfigDecode, NullAbsentAndEmptyLeaveZeroValues) {
  for (const char* text : {"null", " null\n", "{}", R"({"broker": null, "devices": null})"}) {
    Config c = decoded(text);
    EXPECT_EQ(c.Broker, "") << text;
    EXPECT_EQ(c.Port, 0) << text;
    EXPECT_TRUE(c.Devices.empty()) << text;
  }
}

TEST(ConfigDecode, FactorAbsentOrNullStaysEmptyButZeroIsKept) {
  Config c = decoded(R"({"devices": [{"registers": [
      {"address": 1}, {"factor": null}, {"factor": 0}, {"factor": 2.5, "factor": null}]}]})");
  const auto& regs = c.Devices[0].Registers;
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_FALSE(regs[0].Factor.has_value());
  EXPECT_EQ(regs[0].factorOrOne(), 1.0f);
  EXPECT_FALSE(regs[1].Factor.has_value());
  ASSERT_TRUE(regs[2].Factor.has_value());
  EXPECT_EQ(*regs[2].Factor, 0.0f);
  EXPECT_EQ(regs[2].factorOrOne(), 0.0f);
  EXPECT_EQ(regs[3].Factor, 2.5f);  // a later null does not clear it
}

// One factor, read twice from its text: the float that float32 values have
// always been scaled by, and the double that scales the others.
TEST(ConfigDecode, FactorIsKeptAsFloatAndAsDoubleBesideTheLayoutKeys) {
  Config c = decoded(R"({"devices": [{"registers": [
      {"type": "holding", "factor": 0.01, "Data_Type": "int64", "swap": "word_byte"},
      {"factor": 1e-50, "data_type": null}, {"factor": 16777217, "swap": ""}]}]})");
  const auto& regs = c.Devices[0].Registers;
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[0].Factor, 0.01f);
  EXPECT_EQ(regs[0].PreciseFactor, 0.01);
  EXPECT_EQ(regs[0].DataType, "int64");
  EXPECT_EQ(regs[0].Swap, "word_byte");
  EXPECT_EQ(readFunction(regs[0]), kReadHoldingRegisters);
  EXPECT_EQ(regs[1].Factor, 0.0f);
  EXPECT_EQ(regs[1].PreciseFactor, 1e-50);
  EXPECT_EQ(regs[2].Factor, 16777216.0f);
  EXPECT_EQ(regs[2].PreciseFactor, 16777217.0);
  Result<ValueLayout> layout = valueLayout(regs[0]);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->type, DataType::Int64);
  EXPECT_EQ(layout->swap, Swap::WordByte);
  EXPECT_FALSE(valueLayout(regs[1])->explicitLayout);  // null counts as absent
  EXPECT_EQ(regs[2].Swap, "");
  EXPECT_FALSE(valueLayout(regs[2]));

  // Beyond the float's range the entry is refused as before, however well a double holds it.
  Result<Config> huge = decodeConfig(R"({"devices": [{"registers": [{"factor": 1e300}]}]})");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("float32"), std::string::npos) << huge.error().message();
}

TEST(ConfigDecode, KeysMatchExactlyOrIgnoringCaseAndUnknownKeysAreIgnored) {
  Config c = decoded(R"({"SAMPLE_RATE": 5, "samplerate": 99, "Broker": "b", "extra": {"x": [true]},
      "Devices": [{"Slave_Address": 7, "REGISTERS": [{"Address": 3, "junk": "x"}], "more": 1}]})");
  EXPECT_EQ(c.SampleRate, 5);
  EXPECT_EQ(c.Broker, "b");
  ASSERT_EQ(c.Devices.size(), 1u);
  EXPECT_EQ(c.Devices[0].SlaveAddress, 7);
  EXPECT_EQ(c.Devices[0].Registers[0].Address, 3);
}

TEST(ConfigDecode, UnknownKeysAreNamedUpToALimitAndLongOnesShortened) {
  const std::string longKey = std::string(99, 'k') + "\xc3\xa9" + std::string(49, 'k');
  std::string text = "{\"" + longKey + "\": 1";
  for (int i = 1; i < 25; ++i) text += fmt::format(", \"stray{}\": {}", i, i);
  text += ", \"broker\": \"b\"}";
  std::vector<std::string> lines;
  Result<Config> result = decodeConfig(text, &lines);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->Broker, "b");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "config: unknown key \"" + std::string(99, 'k') + "... (150 bytes)\"");
  EXPECT_EQ(lines[19], "config: unknown key \"stray19\"");
  EXPECT_EQ(lines[20], "config: ... and 5 more unknown keys");

  lines.clear();
  ASSERT_TRUE(decodeConfig(R"({"a": 1, "b": 2})", &lines).ok());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"config: unknown key \"a\"", "config: unknown key \"b\""}));
}

TEST(ConfigDecode, LastOccurrenceWinsAndAListIsReplacedWhole) {
  Config c = decoded(R"({"port": 1, "PORT": 2, "broker": "a", "broker": "b",
      "devices": [{"name": "first", "slave_address": 1}, {"name": "second"}],
      "devices": [{"name": "third"}]})");
  EXPECT_EQ(c.Port, 2);
  EXPECT_EQ(c.Broker, "b");
  ASSERT_EQ(c.Devices.size(), 1u);
  EXPECT_EQ(c.Devices[0].Name, "third");
  EXPECT_EQ(c.Devices[0].SlaveAddress, 0);  // nothing carried over from the first list
}

TEST(ConfigDecode, NullListElementIsAZeroEntry) {
  Config c = decoded(R"({"devices": [null, {"name": "x"}]})");
  ASSERT_EQ(c.Devices.size(), 2u);
  EXPECT_EQ(c.Devices[0].Name, "");
  EXPECT_EQ(c.Devices[1].Name, "x");
}

TEST(ConfigDecode, NumberBoundaries) {
  Config c = decoded(R"({"port": -9223372036854775808, "sample_rate": 9223372036854775807,
      "devices": [{"slave_address": -1, "registers": [{"address": 65535, "count": 0,
      "factor": -3.4028235e38}]}]})");
  EXPECT_EQ(c.Port, INT64_MIN);
  EXPECT_EQ(c.SampleRate, INT64_MAX);
  EXPECT_EQ(c.Devices[0].SlaveAddress, -1);
  EXPECT_EQ(c.Devices[0].Registers[0].Address, 65535);
  EXPECT_EQ(c.Devices[0].Registers[0].Factor, -FLT_MAX);
}

TEST(ConfigDecode, WrongKindOrRangeNamesKindRecordPathAndType) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {R"({"port": "8883"})", "cannot decode string into Config field port of type int64"},
      {R"({"port": 8883.5})", "cannot decode number 8883.5 into Config field port of type int64"},
      {R"({"port": 1e3})", "cannot decode number 1e3 into Config field port of type int64"},
      {R"({"port": 9223372036854775808})",
       "cannot decode number 9223372036854775808 into Config field port of type int64"},
      {R"({"broker": 5})", "cannot decode number 5 into Config field broker of type string"},
      {R"({"broker": true})", "cannot decode bool into Config field broker of type string"},
      {R"({"client_id": ["a"]})", "cannot decode array into Config field client_id of type string"},
      {R"({"devices": {}})",
       "cannot decode object into Config field devices of type list of DeviceConfig"},
      {R"({"devices": [3]})",
       "cannot decode number 3 into Config field devices of type DeviceConfig"},
      {R"({"devices": [{"name": false}]})",
       "cannot decode bool into DeviceConfig field devices.name of type string"},
      {R"({"devices": [{"registers": [{"address": 70000}]}]})",
       "cannot decode number 70000 into Register field devices.registers.address of type uint16"},
      {R"({"devices": [{"registers": [{"count": -1}]}]})",
       "cannot decode number -1 into Register field devices.registers.count of type uint16"},
      {R"({"devices": [{"registers": [{"factor": 1e39}]}]})",
       "cannot decode number 1e39 into Register field devices.registers.factor of type float32"},
      {R"({"devices": [{"registers": [{"factor": "1"}]}]})",
       "cannot decode string into Register field devices.registers.factor of type float32"},
      {R"({"devices": [{"Registers": "none"}]})",
       "cannot decode string into DeviceConfig field devices.registers of type list of Register"},
      {R"({"influxdb_buffer_points": -1})",
       "influxdb_buffer_points is -1: it must be 0 (no buffer) or more"},
      {R"({"influxdb_buffer_points": "100"})",
       "cannot decode string into Config field influxdb_buffer_points of type int64"},
      {R"({"influxdb_buffer_file": 1})",
       "cannot decode number 1 into Config field influxdb_buffer_file of type string"},
      {"[]", "cannot decode array into Config"},
      {"42", "cannot decode number 42 into Config"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeErrorOf(c.input), c.message) << c.input;
}

TEST(ConfigDecode, SyntaxErrorsComeBeforeTypeErrors) {
  EXPECT_EQ(decodeErrorOf(""), "unexpected end of JSON input");
  EXPECT_EQ(decodeErrorOf(R"({"port": "x", "broker": )"), "unexpected end of JSON input");
  EXPECT_EQ(decodeErrorOf(R"({"port": "x"} {})"), "invalid character '{' after top-level value");
  EXPECT_EQ(decodeErrorOf(R"({"port": 1,})"),
            "invalid character '}' looking for beginning of object key string");
}

TEST(ConfigDecode, FirstTypeErrorInDocumentOrderIsReported) {
  EXPECT_EQ(decodeErrorOf(R"({"broker": 1, "port": "x"})"),
            "cannot decode number 1 into Config field broker of type string");
}

TEST(ConfigDecode, UnknownKeysAreNotTypeChecked) {
  Config c = decoded(R"({"portx": "x", "devices": [{"registers": [{"adress": 70000}]}]})");
  EXPECT_EQ(c.Devices[0].Registers[0].Address, 0);
}

TEST(ConfigDecode, EscapesInTextsAreDecoded) {
  Config c = decoded(R"({"topic_prefix": "gw\/a\u00e9\t"})");
  EXPECT_EQ(c.TopicPrefix, "gw/a\xc3\xa9\t");
}

}  // namespace
}  // namespace quillmar
