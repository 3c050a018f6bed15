#pragma once

// One established broker connection on the client's executor: the writer, the
// reader, the keep-alive clock and the read hold, each a small operation
// (writer.cpp, reader.cpp, keep_alive.cpp, read_hold.cpp). The protocol state lives in the Session;
// the link only moves bytes and reports to its owner.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "mqtt/detail/packet.h"
#include "mqtt/detail/session.h"
#include "mqtt/detail/transport.h"
#include "mqtt/token.h"

namespace quillmar::mqtt {

class Link;

// What a link reports, on the executor. Never called once the link is closed.
class LinkOwner {
 public:
  // `received`: when the message's bytes came, as near as the link can tell.
  virtual void deliver(Publish& message, std::chrono::steady_clock::time_point received) = 0;
  virtual void skipped(const SkippedPublish& message) = 0;
  virtual void linkLost(const std::shared_ptr<Link>& link, Error reason) = 0;

 protected:
  ~LinkOwner() = default;
};

// A packet handed to the writer.
struct OutgoingPacket {
  std::string bytes;
  // A publication's token, completed as onDone would be: with none once
  // written, else with why not ("publish was broken by timeout" when the
  // writer did not take it by `handoverDeadline`). Held here rather than in
  // two callbacks, which would each be allocated per publication.
  TokenPtr publication;
  // Runs once on the executor: none once written, else why not.
  std::function<void(std::optional<Error>)> onDone;
  // Runs instead of onDone when the writer did not take the packet by
  // `handoverDeadline`.
  std::function<void()> onHandoverTimeout;
  std::chrono::steady_clock::time_point handoverDeadline =
      std::chrono::steady_clock::time_point::max();
  bool closesConnection = false;  // DISCONNECT: the writer closes right after it
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(LinkOwner& owner, Session& session, Transport transport);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the keep-alive clock and the reader.
  void start();
  // Queues a packet; the writer starts if it is idle.
  void send(OutgoingPacket packet);
  // Closes the connection without reporting a loss; later packets and those
  // not yet written end with an error.
  void close();
  bool closed() const { return closed_; }
  // See Client::holdReadsUntil.
  void holdReadsUntil(std::chrono::steady_clock::time_point until);

 private:
  // writer.cpp
  void startWrite();
  void onWritten(boost::system::error_code ec);
  void armHandoverTimer(std::chrono::steady_clock::time_point earliest);
  void expireHandovers();
  // reader.cpp
  boost::asio::awaitable<void> readLoop();
  // keep_alive.cpp
  void armKeepAlive();
  void onKeepAliveTick();
  // read_hold.cpp
  void endHold();
  // When the bytes of a read that has just completed came at the earliest.
  std::chrono::steady_clock::time_point takeReadArrival();

  void fail(Error reason);
  static void finish(OutgoingPacket& packet, std::optional<Error> error);

  LinkOwner& owner_;
  Session& session_;
  Transport transport_;
  bool closed_ = false;

  std::deque<OutgoingPacket> queued_;
  std::vector<OutgoingPacket> inFlight_;
  std::vector<OutgoingPacket> written_;  // those of the write just completed, while finished
  std::string outgoing_;                 // the bytes of inFlight_, one write
  bool writing_ = false;
  uint64_t writesStarted_ = 0;
  boost::asio::steady_timer handoverTimer_;
  std::chrono::steady_clock::time_point handoverTimerAt_ =
      std::chrono::steady_clock::time_point::max();

  boost::asio::steady_timer keepAliveTimer_;

  boost::asio::steady_timer holdTimer_;
  std::optional<std::chrono::steady_clock::time_point> heldSince_;  // while a hold lasts
  uint64_t holdsBegun_ = 0;
  // The beginning of the first hold since the last read completed, kept past
  // the hold's end while bytes may still be waiting from it.
  std::optional<std::chrono::steady_clock::time_point> holdBeforeRead_;
};

Error closedBeforeWritten();

}  // namespace quillmar::mqtt
