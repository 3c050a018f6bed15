#include "modbus/sdm630_map.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(Sdm630, HoldsTheFiftySevenEvenAddressesAndNothingInTheGaps) {
  EXPECT_EQ(sdm630.size(), 57u);
  for (const auto& [addr, info] : sdm630) {
    EXPECT_EQ(addr % 2, 0) << addr;
    EXPECT_FALSE(info.Name.empty()) << addr;
  }
  for (uint16_t gap : {64, 66, 68, 70, 82, 86, 92, 98, 112, 150, 198, 204, 224, 244, 342}) {
    EXPECT_FALSE(sdm630.contains(gap)) << gap;
  }
}

TEST(Sdm630, SpotChecks) {
  struct Entry {
    uint16_t addr;
    const char* name;
    const char* unit;
  };
  const Entry entries[] = {
      {0, "L1 Voltage", "V"},
      {10, "L3 Current", "A"},
      {18, "L1 Apparent Power", "VA"},
      {28, "L3 Reactive Power", "VAr"},
      {30, "L1 Power Factor", ""},
      {40, "L3 Phase Angle", "deg"},
      {42, "Average Voltage L-N", "V"},
      {46, "Sum of Currents", "A"},
      {54, "Total Power Factor", ""},
      {58, "Frequency", "Hz"},
      {62, "Total Export Active Energy", "kWh"},
      {72, "Total Import Energy", "kWh"},
      {76, "Total VAh", "kVAh"},
      {78, "Ah", "Ah"},
      {84, "Total System VA Demand", "VA"},
      {90, "Max Total System VA Demand", "VA"},
      {100, "Current Demand L1", "A"},
      {110, "Max Current Demand L3", "A"},
      {200, "Total Active Energy", "kWh"},
      {202, "Total Reactive Energy", "kVArh"},
      {226, "L1 Import Active Energy", "kWh"},
      {236, "L3 Export Active Energy", "kWh"},
      {242, "L3 Total Active Energy", "kWh"},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.addr);
    ASSERT_TRUE(sdm630.contains(e.addr));
    EXPECT_EQ(sdm630.at(e.addr).Name, e.name);
    EXPECT_EQ(sdm630.at(e.addr).Unit, e.unit);
  }
}

}  // namespace
}  // namespace quillmar
