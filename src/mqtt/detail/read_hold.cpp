// The read hold of a link: while its owner could do nothing with what the
// broker sends, the socket's low-water mark keeps those bytes from waking the
// executor, and the reader dates what it then reads from the hold's beginning.
#include <boost/asio/socket_base.hpp>

#include "mqtt/detail/link.h"

namespace quillmar::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// Far above what a requester sends in a hold, far below the receive buffer,
// which Linux grows for a low-water mark that would not fit: a flood still
// wakes the reader.
constexpr int kHeldLowWater = 16 * 1024;

}  // namespace

void Link::holdReadsUntil(Clock::time_point until) {
  if (closed_) return;
  if (until <= Clock::now()) {
    endHold();
    return;
  }
  // A hold whose end has come though its timer has not run yet: the new one
  // begins now, not when that one did.
  if (heldSince_ && holdTimer_.expiry() <= Clock::now()) endHold();
  if (!heldSince_) {
    // What came in an earlier hold is read first: held on, it would be dated
    // from that hold's beginning for longer than the caller asked for.
    if (holdBeforeRead_) return;
    boost::system::error_code ec;
    transport_.socket().set_option(boost::asio::socket_base::receive_low_watermark(kHeldLowWater),
                                   ec);
    if (ec) return;  // no hold: the reader wakes as ever
    heldSince_ = Clock::now();
    ++holdsBegun_;
    holdBeforeRead_ = heldSince_;
  }
  holdTimer_.expires_at(until);
  // A wait that had already run out when the timer was set again still
  // completes: it must not end a later hold.
  holdTimer_.async_wait(
      [self = shared_from_this(), hold = holdsBegun_](boost::system::error_code ec) {
        if (ec || self->closed_ || hold != self->holdsBegun_) return;
        self->endHold();
      });
}

void Link::endHold() {
  if (!heldSince_) return;
  heldSince_.reset();
  holdTimer_.cancel();
  // Bytes that came meanwhile make the socket readable at once.
  boost::system::error_code ec;
  transport_.socket().set_option(boost::asio::socket_base::receive_low_watermark(1), ec);
  if (ec) {
    // A socket left holding would never wake the reader for a small packet.
    fail(Error("end read hold: " + ec.message()));
    return;
  }
  // Nothing came while it lasted, neither waiting on the socket nor taken from
  // it already: what is read next came after it.
  if (transport_.socket().available(ec) == 0 && !ec && !transport_.inputBuffered()) {
    holdBeforeRead_.reset();
  }
}

Clock::time_point Link::takeReadArrival() {
  Clock::time_point now = Clock::now();
  // No hold since the last read (every read of a client that never holds):
  // nothing else to look at.
  if (!holdBeforeRead_) return now;
  Clock::time_point arrival = *holdBeforeRead_;
  // One read of the socket after a hold can take several TLS records, which
  // the next reads return one by one: they came in the hold too.
  if (transport_.inputBuffered()) return arrival;
  // Read while a hold lasts (a flood): what comes next came after this read.
  holdBeforeRead_.reset();
  if (heldSince_) holdBeforeRead_ = now;
  return arrival;
}

}  // namespace quillmar::mqtt
