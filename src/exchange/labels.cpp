#include "exchange/labels.h"

#include <fmt/format.h>

namespace quillmar {

LabelledValue labelAndScale(float raw, uint16_t addr, const RegisterIndex& regs) {
  if (auto configured = regs.find(addr); configured != regs.end()) {
    const Register& reg = configured->second;
    // A float times a float, kept in float: 1500 * 0.001f is 1.50000012f.
    float scaled = raw * reg.factorOrOne();
    return {reg.Name, reg.Unit, scaled};
  }
  if (auto builtIn = sdm630.find(addr); builtIn != sdm630.end()) {
    return {builtIn->second.Name, builtIn->second.Unit, raw};
  }
  return {fmt::format("reg:{}", addr), "", raw};
}

}  // namespace quillmar
