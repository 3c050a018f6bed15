// The whole system over a real Modbus RTU line: mosquitto (TLS, client
// certificates), quillmar-gateway on one end of a socat pty pair, meter-sim with
// simulated SDM630 meters on the other, victoria-metrics, and quillmar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "serial_line_fixture.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/victoria.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

using SerialGatewayTest = SerialLineTest;

// Function 03 through the gateway and back, an integer layout that reads the
// register's own 16 bits, and a meter's exception that ends its wait at once:
// the next entry is asked without a time-out in between.
TEST_F(SerialGatewayTest, HoldingRegistersIntegersAndExceptionsTravelOverTheLine) {
  startLine({"1"});
  if (HasFatalFailure()) return;
  startQuillmarWith(quillmarConfigOf(*broker_, *store_, R"([
      {"slave_address": 1, "name": "house", "segment": "bus1", "registers": [
        {"name": "Held Voltage", "type": "holding", "address": 0, "count": 2, "unit": "V"},
        {"name": "Missing", "type": "input", "address": 1000, "count": 2},
        {"name": "Voltage Word", "type": "input", "address": 2, "count": 2,
         "data_type": "uint16", "factor": 0.5},
        {"name": "Relay", "type": "coil", "address": 0, "count": 1}]}])"));
  if (HasFatalFailure()) return;

  EXPECT_TRUE(quillmar_->waitForOutput(readingLine("house", "Held Voltage", "V")))
      << quillmar_->readStderr() << gateway_->readStderr();
  ASSERT_TRUE(quillmar_->waitForOutput(
      "poll house/Missing: answered with exception 0x02 \\(illegal data address\\)"))
      << quillmar_->readStderr() << gateway_->readStderr();
  auto afterException = quillmar_->outputSizes();
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("house", "Voltage Word", ""), kDefaultWait,
                                       afterException))
      << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->waitForOutput(readingLine("house", "reg:3", "")));
  EXPECT_TRUE(quillmar_->waitForOutput("skipping register house/Relay: type \"coil\" is not read"));

  // The high half of a float near 230 V, halved by the factor.
  std::optional<double> word;
  ASSERT_TRUE(
      waitUntil([&] { return (word = lastStoredValue("house_Voltage Word")).has_value(); }));
  EXPECT_GE(*word, 0x4360 * 0.5);
  EXPECT_LT(*word, 0x4370 * 0.5);
  std::optional<double> held = lastStoredValue("house_Held Voltage");
  ASSERT_TRUE(held.has_value());
  EXPECT_GT(*held, 200.0);
  EXPECT_LT(*held, 260.0);
  EXPECT_FALSE(lastStoredValue("house_Missing").has_value());

  std::string quillmarLog = quillmar_->readStderr();
  EXPECT_EQ(quillmarLog.find("timeout waiting for response"), std::string::npos) << quillmarLog;
  EXPECT_EQ(quillmarLog.find("unexpected answer"), std::string::npos) << quillmarLog;
  EXPECT_TRUE(gateway_->waitForOutput("slave 0x01 on bus1 answered with exception 0x02"));
}

TEST_F(SerialGatewayTest, ReadingsTravelOverTheSerialLineToStandardOutputAndTheStore) {
  // Slave 3 shares bus1 with the two that answer, so its time-outs fall between their readings,
  // and the gateway's own message about it can be checked below.
  startLine({"1", "2", "3:silent"});
  if (HasFatalFailure()) return;
  startQuillmar("bus1");
  expectReadingsAndPoints(*gateway_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(gateway_->waitForOutput("no answer from slave 0x03 on bus1 within 500 ms"));
  std::optional<double> energy = lastStoredValue("house_Total Import Active Energy");
  ASSERT_TRUE(energy.has_value());
  EXPECT_GT(*energy, 1000.0) << "the meter's counters start where a meter in use would be";

  std::string quillmarLog = quillmar_->readStderr();
  EXPECT_EQ(quillmarLog.find("CRC mismatch"), std::string::npos) << quillmarLog;
  EXPECT_EQ(quillmarLog.find("unrecognised frame"), std::string::npos) << quillmarLog;
}

// A noisy line: every reading still lands under its own name, and what is not
// an answer never reaches quillmar.
TEST_F(SerialGatewayTest, NoiseEchoesAndRepeatsOnTheLineCostNoReadingAndMislabelNone) {
  // Slave 1 answers properly amid noise, echoes and repeats, so its readings must survive. Slave 2
  // answers under address 0, so its readings must not appear at all.
  startLine({"1:glitch:echo:repeat", "2:slave0", "3:silent"});
  if (HasFatalFailure()) return;
  startQuillmar("bus1");
  for (const char* name : {"L1 Voltage", "L2 Voltage", "L3 Voltage"}) {
    EXPECT_TRUE(quillmar_->waitForOutput(readingLine("house", name, "V")))
        << name << "\n"
        << quillmar_->readStderr() << gateway_->readStderr();
  }
  // Three cycles, so that repeats had every chance to be taken for the next block.
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Sizes taken before each wait make it look only at newer output. Without them the line of the
    // first cycle would satisfy all three rounds at once.
    auto [out, err] = quillmar_->outputSizes();
    ASSERT_TRUE(quillmar_->waitForOutput(readingLine("house", "Total Import Active Energy", "kWh"),
                                         30s, {out, err}))
        << quillmar_->readStderr() << gateway_->readStderr();
  }
  // To quillmar the pump looks silent, because the gateway holds back the wrongly addressed frame.
  // The missing pump point below is the other half of this check.
  ASSERT_TRUE(quillmar_->waitForOutput("timeout waiting for response: pump/Total Active Power"));

  std::optional<double> voltage = lastStoredValue("house_L1 Voltage");
  std::optional<double> energy = lastStoredValue("house_Total Import Active Energy");
  ASSERT_TRUE(voltage && energy) << quillmar_->readStderr();
  // The two ranges do not overlap: a voltage of 230 taken for the energy would fail the limit of
  // 1000, and an energy above 1000 taken for the voltage would fail the limit of 260.
  EXPECT_GT(*voltage, 200.0);
  EXPECT_LT(*voltage, 260.0);
  EXPECT_GT(*energy, 1000.0) << "not a voltage stored under the energy's name";
  EXPECT_FALSE(lastStoredValue("pump_Total Active Power").has_value());

  std::string quillmarLog = quillmar_->readStderr();
  // Quillmar's log must show neither a stray answer nor a lost house reading, which places the
  // filtering in the gateway.
  EXPECT_EQ(quillmarLog.find("unexpected answer"), std::string::npos) << quillmarLog;
  EXPECT_EQ(quillmarLog.find("timeout waiting for response: house"), std::string::npos)
      << quillmarLog;
  std::string gatewayLog = gateway_->readStderr();
  // These are searched as plain text, not as patterns. Each proves that a disturbance really
  // occurred, since the checks above would also pass on a quiet line.
  for (const char* line : {"noise on bus1 after the request to slave 0x01: 1 bytes: 00",
                           "line bus1 hears its own requests back", "discarded ",
                           "frame on bus1 that is not the answer to slave 0x02: 00 04"}) {
    EXPECT_NE(gatewayLog.find(line), std::string::npos) << line << "\n" << gatewayLog;
  }
}

}  // namespace
}  // namespace quillmar::testing
