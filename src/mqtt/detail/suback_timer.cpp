// The SUBACK time limit: one timer at the earliest deadline of the
// subscriptions written and not yet answered.
#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

namespace {
// "30 s", or "200 ms" for a limit that is not whole seconds.
std::string limitText(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

void Client::Impl::awaitSuback(uint16_t packetId) {
  auto deadline = Clock::now() + settings.timings.subackTimeout;
  session.subscribeWritten(packetId, deadline);
  if (deadline < subackTimerAt) armSubackTimer(deadline);
}

void Client::Impl::armSubackTimer(Clock::time_point at) {
  subackTimerAt = at;
  subackTimer.expires_at(at);
  subackTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;  // re-armed, or stopped
    self->expireSubacks();
  });
}

// Subscriptions of a connection that has since ended are no longer pending
// here: only those of the current one can expire.
void Client::Impl::expireSubacks() {
  subackTimerAt = Clock::time_point::max();
  Error unanswered("no SUBACK within " + limitText(settings.timings.subackTimeout),
                   ClientError::timeout);
  auto expired = session.expireSubscribes(Clock::now(), unanswered);
  if (auto next = session.nextSubackDeadline(); next && !stopping) armSubackTimer(*next);
  for (auto& failed : expired) failed.token->complete(std::move(failed.error));
}

}  // namespace quillmar::mqtt
