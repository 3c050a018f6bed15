#pragma once

#include <string>
#include <string_view>

#include "exchange/reading.h"

namespace quillmar {

// One reading line for standard output, "[%s] %-20s  %-32s %10.3f %s\n": widths
// count code points, the value is rounded half to even on the float's exact
// value, and not-a-number and the infinities print as NaN, +Inf and -Inf.
std::string formatReadingLine(std::string_view timeStamp, std::string_view deviceName,
                              const Reading& reading);

// The local time of day as HH:MM:SS.
std::string localTimeOfDay();

}  // namespace quillmar
