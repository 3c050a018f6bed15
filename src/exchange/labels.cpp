#include "exchange/labels.h"

#include <fmt/format.h>

#include <algorithm>

#include "modbus/modbus_frame.h"

namespace quillmar {

namespace {

// `scaled` gives the configured entry's value from the raw one.
template <typename Number, typename Scale>
std::optional<LabelledValue> label(Number raw, uint16_t addr, const MeterLabels& labels,
                                   Scale scaled) {
  if (auto configured = labels.configured.find(addr); configured != labels.configured.end()) {
    const Register& reg = configured->second;
    return LabelledValue{reg.Name, reg.Unit, scaled(raw, reg)};
  }
  if (auto builtIn = labels.model->find(addr); builtIn != labels.model->end()) {
    return LabelledValue{builtIn->second.Name, builtIn->second.Unit, raw};
  }
  if (labels.dropUnknown) return std::nullopt;
  return LabelledValue{fmt::format("reg:{}", addr), "", raw};
}

bool isHolding(const Register& reg) { return readFunction(reg) == kReadHoldingRegisters; }

}  // namespace

MeterLabels labelsFor(const DeviceConfig& device) {
  MeterLabels labels;
  for (const Register& reg : device.Registers) {
    if (!reg.Preset && !isHolding(reg)) labels.configured[reg.Address] = reg;  // later entries win
  }
  const MeterModel* model = device.Meter.empty() ? nullptr : findMeterModel(device.Meter);
  labels.model = &(model ? *model : defaultMeterModel()).registers;
  labels.dropUnknown =
      !device.Registers.empty() && std::all_of(device.Registers.begin(), device.Registers.end(),
                                               [](const Register& reg) { return reg.Preset; });
  return labels;
}

MeterLabels holdingLabelsFor(const DeviceConfig& device) {
  static const RegisterMap noModel;
  MeterLabels labels;
  labels.model = &noModel;
  for (const Register& reg : device.Registers) {
    if (isHolding(reg)) labels.configured[reg.Address] = reg;
  }
  return labels;
}

std::optional<LabelledValue> labelAndScale(float raw, uint16_t addr, const MeterLabels& labels) {
  // A float times a float, kept in float: 1500 * 0.001f is 1.50000012f.
  return label(raw, addr, labels,
               [](float value, const Register& reg) { return value * reg.factorOrOne(); });
}

std::optional<LabelledValue> labelAndScale(double raw, uint16_t addr, const MeterLabels& labels) {
  return label(raw, addr, labels,
               [](double value, const Register& reg) { return value * reg.preciseFactorOrOne(); });
}

}  // namespace quillmar
