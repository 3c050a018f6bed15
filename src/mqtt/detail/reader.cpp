// The reader of a link: decodes what arrives and delivers each PUBLISH inline,
// so the connection reads no further packet while a message callback runs.
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>

#include "mqtt/detail/link.h"

namespace quillmar::mqtt {

boost::asio::awaitable<void> Link::readLoop() {
  auto self = shared_from_this();
  std::array<char, 16 * 1024> buffer;
  std::optional<uint64_t> writesAtRead;  // set after a read, until its ACK is settled
  Session::TimePoint readArrival = Session::Clock::now();
  for (;;) {
    for (;;) {
      std::optional<Session::Incoming> incoming = session_.nextIncoming(Session::Clock::now());
      if (!incoming) break;
      if (auto* deliver = std::get_if<Session::Deliver>(&*incoming)) {
        owner_.deliver(deliver->message, readArrival);
      } else if (auto* skip = std::get_if<Session::Skip>(&*incoming)) {
        owner_.skipped(skip->message);
      } else if (auto* complete = std::get_if<Session::Complete>(&*incoming)) {
        complete->token->complete(std::move(complete->error));
      } else {
        fail(std::get<Session::Lost>(*incoming).reason);
      }
      if (closed_) co_return;
    }
    // What was just read is acknowledged by the next packet this client sends
    // when a message callback has published in place (a requester that asks
    // again as soon as its answer is in). When nothing followed (the broker's
    // echo of a request), Linux would hold the ACK for about 40 ms, and a
    // broker with Nagle's algorithm holds the next message behind it: the ACK
    // goes out now.
    if (writesAtRead && *writesAtRead == writesStarted_) transport_.rearmQuickAck();
    writesAtRead.reset();
    boost::system::error_code ec;
    size_t received = co_await transport_.readSome(boost::asio::buffer(buffer), ec);
    if (closed_) co_return;  // closed by this client: not a loss
    if (ec) {
      fail(Error(ec.message()));
      co_return;
    }
    writesAtRead = writesStarted_;
    readArrival = takeReadArrival();
    session_.received(std::string_view(buffer.data(), received));
  }
}

}  // namespace quillmar::mqtt
