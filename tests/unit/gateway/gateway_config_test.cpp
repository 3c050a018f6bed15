/*
 * Checks how the gateway's JSON configuration is decoded, defaulted and validated, and how its
 * command line picks the file to read. Text goes through decodeGatewayConfig, which yields either
 * a GatewayConfig with its serial lines or an error; the tests read the fields on success and
 * compare the whole message on failure. Derived values, such as the gap between frames, come from
 * LineConfig methods, which work on a line built by hand as well as on a decoded one. The tests
 * share no mutable state, so their order does not matter.
 */
#include "gateway/gateway_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_io.h"
#include "process/command_line.h"
#include "support/paths.h"

namespace quillmar::busgw {
namespace {

// Reduces a decode to its message, with a marker for success, so a text that is wrongly accepted
// shows up as an ordinary mismatch instead of a read of an error that is not there.
std::string errorOf(std::string_view text) {
  Result<GatewayConfig> result = decodeGatewayConfig(text);
  return result.ok() ? "<no error>" : result.error().message();
}

// Ties the example in the source tree to these values: an edit to config/gateway.json has to be
// matched here.
TEST(GatewayConfig, ExampleFileDecodes) {
  auto bytes = readWholeFile(testing::sourcePath("config/gateway.json"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  Result<GatewayConfig> config = decodeGatewayConfig(*bytes);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Broker, "127.0.0.1");
  EXPECT_EQ(config->Port, 8883);
  EXPECT_EQ(config->ClientID, "bus-gateway");
  EXPECT_EQ(config->TopicPrefix, "modbus");
  EXPECT_EQ(config->CACert, "./config/ca.pem");
  EXPECT_EQ(config->ClientCert, "./config/gateway.pem");
  EXPECT_EQ(config->ClientKey, "./config/gateway-key.pem");
  // An ASSERT, since the next statement indexes the list and must not run on an empty one.
  ASSERT_EQ(config->Lines.size(), 1u);
  const LineConfig& line = config->Lines[0];
  EXPECT_EQ(line.Segment, "bus1");
  EXPECT_EQ(line.Device, "/dev/ttyUSB0");
  EXPECT_EQ(line.BaudRate, 9600);
  EXPECT_EQ(line.parityLetter(), 'N');
  EXPECT_EQ(line.StopBits, 1);
  EXPECT_EQ(line.ResponseTimeoutMs, 500);
}

// Line a gives baud_rate as null and leaves the other settings out, and both routes end in the
// default. Line b mixes the case of its keys and sets each value away from its default, so a key
// that failed to match would show.
TEST(GatewayConfig, LineSettingsDefaultWhenAbsentOrNullAndKeysMatchWithoutCase) {
  Result<GatewayConfig> config = decodeGatewayConfig(R"({"LINES": [
      {"segment": "a", "device": "/dev/ttyS0", "baud_rate": null},
      {"Segment": "b", "DEVICE": "/dev/ttyS1", "Baud_Rate": 19200, "parity": "even",
       "stop_bits": 2, "response_timeout_ms": 1999, "rs485": true, "turnaround_ms": 0}]})");
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->Lines.size(), 2u);
  const LineConfig& a = config->Lines[0];
  EXPECT_EQ(a.BaudRate, 9600);
  EXPECT_EQ(a.Parity, "none");
  EXPECT_EQ(a.StopBits, 1);
  EXPECT_EQ(a.responseTimeout(), std::chrono::milliseconds(500));
  EXPECT_EQ(a.turnaround(), std::chrono::milliseconds(60));
  EXPECT_FALSE(a.RS485);
  const LineConfig& b = config->Lines[1];
  EXPECT_EQ(b.Segment, "b");
  EXPECT_EQ(b.Device, "/dev/ttyS1");
  EXPECT_EQ(b.BaudRate, 19200);
  EXPECT_EQ(b.parityLetter(), 'E');
  EXPECT_EQ(b.StopBits, 2);
  // 1999 is the highest timeout accepted; the refusal test below has 2000 turned down.
  EXPECT_EQ(b.ResponseTimeoutMs, 1999);
  EXPECT_TRUE(b.RS485);
  // An explicit 0 has to stay 0: treated like an absent key it would become the default of 60 ms.
  EXPECT_EQ(b.turnaround(), std::chrono::milliseconds(0));
}

TEST(GatewayConfig, InterFrameGapIsThreeAndAHalfCharactersUpTo19200Baud) {
  struct Case {
    int64_t baud;
    const char* parity;
    int64_t stopBits;
    long micros;
  };
  // At 9600 baud a 10-bit character makes 3.5 characters last 35 / 9600 s = 3645.8 us, expected as
  // 3646. With 11 bits, 38.5 / 9600 s = 4010.4 us becomes 4011, so fractions round up and the gap
  // is not cut short. Above 19200 baud it is 1750 us whatever the character size.
  for (const Case& c : std::vector<Case>{
           {9600, "none", 1, 3646},  // 10 bits a character
           {9600, "even", 1, 4011},  // 11
           {9600, "none", 2, 4011},
           {1200, "odd", 2, 35000},  // 12
           {19200, "none", 1, 1823},
           {38400, "none", 1, 1750},
           {115200, "even", 2, 1750},
       }) {
    LineConfig line;
    line.BaudRate = c.baud;
    line.Parity = c.parity;
    line.StopBits = c.stopBits;
    EXPECT_EQ(line.interFrameGap().count(), c.micros) << c.baud << " " << c.parity;
  }
}

// Types are checked before values: the line with baud_rate 9600.5 also lacks a device, yet the
// type error is what comes back. Type errors name the field path without an index, value errors
// give the position, as in lines[0]. A null line decodes as one with nothing set and then fails on
// its empty segment.
TEST(GatewayConfig, BadValuesAreRefusedWithTheirPlace) {
  // Valid fields without their braces, so a case can append one bad setting and know that the
  // complaint is about that setting.
  const std::string line = R"("segment": "bus1", "device": "/dev/ttyUSB0")";
  struct Case {
    std::string json;
    std::string error;
  };
  // Ranges are tried just outside each end: 0 and 2000 for the timeout, -1 and 1001 for the
  // turnaround. A duplicate is reported on the later line and points back to the earlier one.
  for (const Case& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"[]", "cannot decode array into GatewayConfig"},
           {R"({"port": "8883", "lines": [{)" + line + "}]}",
            "cannot decode string into GatewayConfig field port of type int64"},
           {R"({"lines": [{"segment": "bus1", "baud_rate": 9600.5}]})",
            "cannot decode number 9600.5 into LineConfig field lines.baud_rate of type int64"},
           {R"({"lines": [{"segment": "bus1", "rs485": 1}]})",
            "cannot decode number 1 into LineConfig field lines.rs485 of type bool"},
           {"{}", "lines: at least one serial line is needed"},
           {R"({"lines": [null]})", "lines[0]: segment is empty"},
           {R"({"lines": [{"segment": "a/b", "device": "/dev/x"}]})",
            R"(lines[0]: segment "a/b" must be one topic level, without "/", "+" or "#")"},
           {R"({"lines": [{"segment": "+", "device": "/dev/x"}]})",
            R"(lines[0]: segment "+" must be one topic level, without "/", "+" or "#")"},
           {R"({"lines": [{"segment": "rx", "device": "/dev/x"}]})",
            R"(lines[0]: segment must not be "rx", the level that marks an answer topic)"},
           {R"({"lines": [{"segment": "bus1"}]})", "lines[0]: device is empty"},
           {R"({"lines": [{)" + line + R"(, "baud_rate": 12345}]})",
            "lines[0]: baud_rate 12345 is not one of 300, 600, 1200, 2400, 4800, 9600, 19200, "
            "38400, 57600, 115200, 230400, 460800, 500000, 921600"},
           {R"({"lines": [{)" + line + R"(, "parity": "None"}]})",
            R"(lines[0]: parity "None" is not "none", "even" or "odd")"},
           {R"({"lines": [{)" + line + R"(, "stop_bits": 0}]})",
            "lines[0]: stop_bits 0 is not 1 or 2"},
           {R"({"lines": [{)" + line + R"(, "response_timeout_ms": 0}]})",
            "lines[0]: response_timeout_ms 0 is not from 1 to 1999 (answers are due within 2 s)"},
           {R"({"lines": [{)" + line + R"(, "response_timeout_ms": 2000}]})",
            "lines[0]: response_timeout_ms 2000 is not from 1 to 1999 (answers are due within 2 "
            "s)"},
           {R"({"lines": [{)" + line + R"(, "turnaround_ms": -1}]})",
            "lines[0]: turnaround_ms -1 is not from 0 to 1000"},
           {R"({"lines": [{)" + line + R"(, "turnaround_ms": 1001}]})",
            "lines[0]: turnaround_ms 1001 is not from 0 to 1000"},
           {R"({"lines": [{)" + line + R"(}, {"segment": "bus1", "device": "/dev/ttyUSB1"}]})",
            R"(lines[1]: segment "bus1" is served by lines[0] already)"},
           {R"({"lines": [{)" + line + R"(}, {"segment": "bus2", "device": "/dev/ttyUSB0"}]})",
            R"(lines[1]: device "/dev/ttyUSB0" is used by lines[0] already)"},
           {R"({"topic_prefix": "modbus/#", "lines": [{)" + line + "}]}",
            R"(topic_prefix "modbus/#" must not hold "+" or "#")"},
       }) {
    EXPECT_EQ(errorOf(c.json), c.error) << c.json;
  }
}

TEST(GatewayCommandLine, TakesOnlyThePathAndDefaultsToGatewayJson) {
  CommandLine plain = parseCommandLine({"quillmar-gateway"}, kGatewayCommandLine);
  EXPECT_EQ(plain.action, CommandLine::Action::run);
  EXPECT_EQ(plain.configPath, "./config/gateway.json");
  EXPECT_EQ(parseCommandLine({"gw", "-c", "/etc/gw.json"}, kGatewayCommandLine).configPath,
            "/etc/gw.json");

  // Asking for help counts as success, with status 0; the usage text repeats the program name as
  // it was passed in the first argument.
  CommandLine help = parseCommandLine({"./quillmar-gateway", "-h"}, kGatewayCommandLine);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.stderrText,
            "Usage of ./quillmar-gateway:\n  -c string\n    \tPath to config file (default "
            "\"./config/gateway.json\")\n");

  // A flag that kGatewayCommandLine does not define ends in fail with status 2 rather than being
  // skipped.
  CommandLine debug = parseCommandLine({"gw", "-debug"}, kGatewayCommandLine);
  EXPECT_EQ(debug.action, CommandLine::Action::fail);
  EXPECT_EQ(debug.exitStatus, 2);
  EXPECT_EQ(debug.message, "flag provided but not defined: -debug");
}

}  // namespace
}  // namespace quillmar::busgw
