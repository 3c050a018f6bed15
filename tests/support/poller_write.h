#pragma once

#include <chrono>
#include <stop_token>

#include "core/errors.h"
#include "influx/writer.h"

namespace quillmar::testing {

// Writes the point the way the poller does, through asyncWrite, and waits for
// its outcome: a test of what the service stores goes the service's own way,
// not through the blocking Write it never calls. A write without an outcome
// within `bound` is an error.
Status writeAsThePollerDoes(PointWriter& writer, InfluxPoint point,
                            std::stop_token ctx = std::stop_token(),
                            std::chrono::milliseconds bound = std::chrono::minutes(1));

}  // namespace quillmar::testing
