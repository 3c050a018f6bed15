#pragma once

#include <chrono>
#include <string>

namespace quillmar::busgw {

// How long a USB serial adapter may hold received bytes before it hands them
// over (an FTDI chip's latency timer, 16 ms unless set lower): the line may
// have been talking that long before the gateway hears it. Read from the
// adapter's "latency_timer" in sysfs, found through the device's name with
// links resolved (/dev/serial/by-id/... leads to ttyUSB0); zero where the
// device has none (a board UART, a pseudo-terminal) or it cannot be read.
std::chrono::milliseconds adapterLatency(const std::string& device,
                                         const std::string& sysRoot = "/sys");

}  // namespace quillmar::busgw
