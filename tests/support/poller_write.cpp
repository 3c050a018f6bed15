#include "support/poller_write.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <utility>

namespace quillmar::testing {

Status writeAsThePollerDoes(PointWriter& writer, InfluxPoint point, std::stop_token ctx,
                            std::chrono::milliseconds bound) {
  // Shared with the callback: it may still come after a bound that passed.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> done = outcome->get_future();
  writer.asyncWrite(std::move(ctx), std::move(point),
                    [outcome](Status status) { outcome->set_value(std::move(status)); });
  if (done.wait_for(bound) != std::future_status::ready) {
    return Error(fmt::format("no outcome of the write within {} ms", bound.count()));
  }
  return done.get();
}

}  // namespace quillmar::testing
