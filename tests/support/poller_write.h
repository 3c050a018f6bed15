#pragma once

#include <chrono>
#include <stop_token>

#include "core/errors.h"
#include "influx/http.h"
#include "influx/writer.h"

namespace quillmar::testing {

// Blocking adapters over the store's one asynchronous path, for tests that
// wait for an outcome. An outcome that does not come within `bound` is an
// error.

// Writes the point the way the poller does, through asyncWrite, and waits for
// its outcome.
Status writeAsThePollerDoes(PointWriter& writer, InfluxPoint point,
                            std::stop_token ctx = std::stop_token(),
                            std::chrono::milliseconds bound = std::chrono::minutes(1));

// Sends the request through PostAsync and waits for its answer.
Result<HttpAnswer> postAndWait(HttpClient& client, const HttpPost& request,
                               std::stop_token ctx = std::stop_token(),
                               std::chrono::milliseconds bound = std::chrono::minutes(1));

}  // namespace quillmar::testing
