#pragma once

#include <chrono>
#include <string>

#include "probe/bus_link.h"

namespace quillmar {

// "2 s", "300 ms".
std::string waitText(std::chrono::milliseconds wait);

// How the meter refused: "exception 0x02 (illegal data address)".
std::string exceptionText(uint8_t code);

// Why a request brought no data and no exception: its time-out (with segment,
// slave and request topic), the frame that could not be paired, or the failed
// publication.
std::string whyNoData(const ProbeRequest& request, const ProbeOutcome& outcome,
                      std::chrono::milliseconds wait);

}  // namespace quillmar
