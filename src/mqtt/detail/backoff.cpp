#include "mqtt/detail/backoff.h"

namespace quillmar::mqtt {

ReconnectSchedule::ReconnectSchedule(Params params, JitterSource jitter)
    : lost_({.start = std::chrono::milliseconds(0),
             .ceiling = params.maxWait,
             .step = params.step,
             .quietReset = 2 * params.lossAllowance},
            jitter),
      failed_({.start = params.step,
               .ceiling = params.maxWait,
               .step = params.step,
               .quietReset = 2 * params.connectTimeout},
              jitter) {}

}  // namespace quillmar::mqtt
