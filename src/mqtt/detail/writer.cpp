// The writer of a link: started when something is queued, it sends all that is
// queued as one write (one TLS record where it fits), then what was queued
// meanwhile. Packets waiting behind a write share one hand-over timer.
#include <boost/asio/buffer.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/link.h"

namespace quillmar::mqtt {

using Clock = std::chrono::steady_clock;

void Link::send(OutgoingPacket packet) {
  if (closed_) {
    finish(packet, closedBeforeWritten());
    return;
  }
  Clock::time_point deadline = packet.handoverDeadline;
  queued_.push_back(std::move(packet));
  if (!writing_) {
    startWrite();
  } else if (deadline < handoverTimerAt_) {
    armHandoverTimer(deadline);
  }
}

void Link::startWrite() {
  inFlight_.clear();
  outgoing_.clear();
  while (!queued_.empty()) {
    outgoing_ += queued_.front().bytes;
    inFlight_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  if (inFlight_.empty()) return;
  writing_ = true;
  ++writesStarted_;
  transport_.asyncWriteAll(
      boost::asio::buffer(outgoing_),
      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onWritten(ec); });
}

void Link::onWritten(boost::system::error_code ec) {
  writing_ = false;
  // Out of inFlight_, which a completion below may fill again by publishing;
  // swapped with the vector of the last write, so that neither is allocated anew.
  std::vector<OutgoingPacket>& written = written_;
  written.swap(inFlight_);
  inFlight_.clear();
  if (ec || closed_) {
    Error error = closed_ ? closedBeforeWritten() : Error(ec.message());
    for (auto& packet : written) finish(packet, error);
    written.clear();
    fail(error);
    return;
  }
  session_.packetWritten(Clock::now());
  bool closes = false;
  for (auto& packet : written) {
    closes = closes || packet.closesConnection;
    finish(packet, std::nullopt);
  }
  written.clear();
  if (closes) {
    close();
    return;
  }
  // A completion above may have published, and so started the next write
  // itself: a second one now would drop its packets and overlap its bytes.
  if (!closed_ && !writing_ && !queued_.empty()) startWrite();
}

void Link::armHandoverTimer(Clock::time_point earliest) {
  if (earliest == Clock::time_point::max()) return;
  handoverTimerAt_ = earliest;
  handoverTimer_.expires_at(earliest);
  handoverTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->handoverTimerAt_ = Clock::time_point::max();
    self->expireHandovers();
  });
}

void Link::expireHandovers() {
  auto now = Clock::now();
  std::vector<OutgoingPacket> expired;
  for (auto it = queued_.begin(); it != queued_.end();) {
    if (it->handoverDeadline <= now) {
      expired.push_back(std::move(*it));
      it = queued_.erase(it);
    } else {
      ++it;
    }
  }
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& packet : queued_) earliest = std::min(earliest, packet.handoverDeadline);
  armHandoverTimer(earliest);
  for (auto& packet : expired) {
    if (auto publication = std::exchange(packet.publication, nullptr)) {
      publication->complete(Error("publish was broken by timeout", ClientError::timeout));
      continue;
    }
    packet.onDone = nullptr;
    if (packet.onHandoverTimeout) packet.onHandoverTimeout();
  }
}

}  // namespace quillmar::mqtt
