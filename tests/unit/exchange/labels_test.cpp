#include "exchange/labels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>

#include "support/records.h"

namespace quillmar {
namespace {

// A meter without "meter", read by its entries: the SDM630's map names what
// they do not, and nothing is dropped.
template <typename Number>
LabelledValue labelAndScale(Number raw, uint16_t addr, const RegisterIndex& regs) {
  std::optional<LabelledValue> got = quillmar::labelAndScale(raw, addr, MeterLabels{regs});
  if (!got) throw std::logic_error("a value of a meter read by its entries was dropped");
  return *got;
}

Register configured(uint16_t addr, std::string name, std::optional<float> factor,
                    std::string unit) {
  return testing::makeRegister(std::move(name), "input", addr, 2, factor, std::move(unit));
}

TEST(LabelAndScale, WithoutConfiguredEntriesUsesBuiltInMapOrRegisterNumber) {
  const RegisterIndex none;
  struct Case {
    uint16_t addr;
    const char* name;
    const char* unit;
  };
  const Case cases[] = {
      {0, "L1 Voltage", "V"}, {30, "L1 Power Factor", ""}, {64, "reg:64", ""},
      {300, "reg:300", ""},   {65535, "reg:65535", ""},
  };
  for (const auto& c : cases) {
    LabelledValue got = labelAndScale(230.5f, c.addr, none);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.unit, c.unit);
    EXPECT_EQ(got.value, 230.5f);
  }
}

TEST(LabelAndScale, ConfiguredEntryWinsWithFloat32Product) {
  RegisterIndex regs{{48, configured(48, "Power kW", 0.001f, "kW")},
                     {0, configured(0, "Half", 0.5f, "V/2")}};
  LabelledValue power = labelAndScale(1500.0f, 48, regs);
  EXPECT_EQ(power.name, "Power kW");
  EXPECT_EQ(power.unit, "kW");
  // The float product, not the double one rounded afterwards.
  EXPECT_EQ(power.value, double{1.50000012f});
  EXPECT_NE(power.value, 1.5);

  EXPECT_EQ(labelAndScale(230.0f, 0, regs).value, 115.0f);
  // The index is keyed by each value's own address: 2 is not configured.
  EXPECT_EQ(labelAndScale(230.0f, 2, regs).name, "L2 Voltage");
  EXPECT_EQ(labelAndScale(230.0f, 2, regs).value, 230.0f);
}

TEST(LabelAndScale, DoubleValuesScaleByTheFactorsOwnDecimalValue) {
  Register energy = configured(0, "Energy", 0.01f, "kWh");
  energy.PreciseFactor = 0.01;
  RegisterIndex regs{{0, energy}, {4, configured(4, "Float only", 0.5f, "")}};
  EXPECT_EQ(labelAndScale(12345678901.0, 0, regs).value, 123456789.01);
  EXPECT_EQ(labelAndScale(3.0, 4, regs).value, 1.5);  // an entry made in code: the float factor
  EXPECT_EQ(labelAndScale(12345678901.0, 2, regs).name, "L2 Voltage");
  EXPECT_EQ(labelAndScale(12345678901.0, 2, regs).value, 12345678901.0);
}

// Holding registers are other registers than the input ones at the same
// addresses: each entry names values of its own type only, and no model's map
// names a holding register.
TEST(LabelsFor, HoldingEntriesLabelHoldingRegistersOnly) {
  DeviceConfig device{1, "m", "bus1", {}};
  device.Registers = {testing::makeRegister("Setpoint", "holding", 0, 2, 2.0f, "V"),
                      testing::makeRegister("Voltage", "input", 2, 2, 1.0f, "V")};
  MeterLabels input = labelsFor(device);
  MeterLabels holding = holdingLabelsFor(device);
  EXPECT_EQ(quillmar::labelAndScale(1.0f, 0, input)->name, "L1 Voltage");
  EXPECT_EQ(quillmar::labelAndScale(1.0f, 2, input)->name, "Voltage");
  EXPECT_EQ(quillmar::labelAndScale(1.0f, 0, holding)->name, "Setpoint");
  EXPECT_EQ(quillmar::labelAndScale(1.0f, 0, holding)->value, 2.0);
  EXPECT_EQ(quillmar::labelAndScale(1.0f, 2, holding)->name, "reg:2");
}

TEST(LabelAndScale, FactorAbsentScalesByOneExplicitZeroGivesZero) {
  RegisterIndex absent{{0, configured(0, "Voltage", std::nullopt, "V")}};
  EXPECT_EQ(labelAndScale(231.25f, 0, absent).value, 231.25f);

  RegisterIndex zero{{0, configured(0, "Voltage", 0.0f, "V")}};
  EXPECT_EQ(labelAndScale(231.25f, 0, zero).value, 0.0f);
  EXPECT_FALSE(std::signbit(labelAndScale(231.25f, 0, zero).value));
  EXPECT_TRUE(std::signbit(labelAndScale(-1.0f, 0, zero).value));
  EXPECT_TRUE(std::isnan(labelAndScale(INFINITY, 0, zero).value));
  EXPECT_TRUE(std::isnan(labelAndScale(NAN, 0, zero).value));
}

TEST(LabelAndScale, ConfiguredEmptyNameAndUnitAreTakenAsGiven) {
  RegisterIndex regs{{0, configured(0, "", 1.0f, "")}};
  LabelledValue got = labelAndScale(230.0f, 0, regs);
  EXPECT_EQ(got.name, "");
  EXPECT_EQ(got.unit, "");
  EXPECT_EQ(got.value, 230.0f);
}

DeviceConfig device(std::string model, std::vector<Register> registers) {
  DeviceConfig d{1, "m", "bus1", std::move(registers)};
  d.Meter = std::move(model);
  return d;
}

Register presetBlock(uint16_t address, uint16_t count) {
  Register block = testing::makeRegister("block", "input", address, count);
  block.Preset = true;
  return block;
}

// Who names a value, by the device's "meter" and how it is read. nullptr: the
// value is dropped.
TEST(LabelAndScale, TheDevicesModelNamesItsValuesAndAPresetDropsWhatTheModelLacks) {
  struct Case {
    DeviceConfig device;
    uint16_t addr;
    const char* name;
  };
  const Case cases[] = {
      {device("", {}), 0x0002, "L2 Voltage"},
      {device("", {}), 0x0034, "Total Active Power"},
      {device("", {}), 0x002C, "reg:44"},
      {device("sdm120", {}), 0x0000, "Voltage"},
      {device("SDM120", {}), 0x0002, "reg:2"},
      {device("SDM72", {}), 0x0500, "Total Import Active Power"},
      {device("SDM120", {configured(0x0006, "Amps", 1.0f, "A")}), 0x0006, "Amps"},
      {device("SDM120", {configured(0x0006, "Amps", 1.0f, "A")}), 0x0008, "reg:8"},
      // Read by the preset: the gaps of its blocks are no quantity.
      {device("SDM120", {presetBlock(0, 38)}), 0x0006, "Current"},
      {device("SDM120", {presetBlock(0, 38)}), 0x0002, nullptr},
      {device("SDM630", {presetBlock(0, 80), presetBlock(0x156, 4)}), 0x002C, nullptr},
      {device("SDM630", {presetBlock(0, 80), presetBlock(0x156, 4)}), 0x0000, "L1 Voltage"},
      // A block's own address names nothing: the model's map does.
      {device("SDM630", {presetBlock(0x156, 4)}), 0x0156, "Total Active Energy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("meter \"" + c.device.Meter + "\" at " + std::to_string(c.addr));
    std::optional<LabelledValue> got = quillmar::labelAndScale(2.5f, c.addr, labelsFor(c.device));
    if (!c.name) {
      EXPECT_FALSE(got.has_value()) << got->name;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->value, 2.5f);
  }
}

}  // namespace
}  // namespace quillmar
