#include "support/poller_write.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <utility>

namespace quillmar::testing {

namespace {

// Starts an operation that reports once through the callback `start` gives
// it, and waits for that report.
template <typename Outcome, typename Start>
Outcome waitForOutcome(Start start, std::chrono::milliseconds bound) {
  // Shared with the callback: it may still come after a bound that passed.
  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> done = outcome->get_future();
  start([outcome](Outcome value) { outcome->set_value(std::move(value)); });
  if (done.wait_for(bound) != std::future_status::ready) {
    return Error(fmt::format("no outcome within {} ms", bound.count()));
  }
  return done.get();
}

}  // namespace

Status writeAsThePollerDoes(PointWriter& writer, InfluxPoint point, std::stop_token ctx,
                            std::chrono::milliseconds bound) {
  return waitForOutcome<Status>(
      [&](PointWriter::WriteDone done) {
        writer.asyncWrite(std::move(ctx), std::move(point), std::move(done));
      },
      bound);
}

Result<HttpAnswer> postAndWait(HttpClient& client, const HttpPost& request, std::stop_token ctx,
                               std::chrono::milliseconds bound) {
  return waitForOutcome<Result<HttpAnswer>>(
      [&](HttpClient::PostDone done) {
        client.PostAsync(std::move(ctx), request, std::move(done));
      },
      bound);
}

}  // namespace quillmar::testing
