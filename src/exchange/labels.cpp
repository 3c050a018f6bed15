#include "exchange/labels.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillmar {

MeterLabels labelsFor(const DeviceConfig& device) {
  MeterLabels labels;
  for (const Register& reg : device.Registers) {
    if (!reg.Preset) labels.configured[reg.Address] = reg;  // later entries win
  }
  const MeterModel* model = device.Meter.empty() ? nullptr : findMeterModel(device.Meter);
  labels.model = &(model ? *model : defaultMeterModel()).registers;
  labels.dropUnknown =
      !device.Registers.empty() && std::all_of(device.Registers.begin(), device.Registers.end(),
                                               [](const Register& reg) { return reg.Preset; });
  return labels;
}

std::optional<LabelledValue> labelAndScale(float raw, uint16_t addr, const MeterLabels& labels) {
  if (auto configured = labels.configured.find(addr); configured != labels.configured.end()) {
    const Register& reg = configured->second;
    // A float times a float, kept in float: 1500 * 0.001f is 1.50000012f.
    float scaled = raw * reg.factorOrOne();
    return LabelledValue{reg.Name, reg.Unit, scaled};
  }
  if (auto builtIn = labels.model->find(addr); builtIn != labels.model->end()) {
    return LabelledValue{builtIn->second.Name, builtIn->second.Unit, raw};
  }
  if (labels.dropUnknown) return std::nullopt;
  return LabelledValue{fmt::format("reg:{}", addr), "", raw};
}

}  // namespace quillmar
