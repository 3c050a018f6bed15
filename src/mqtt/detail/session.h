#pragma once

// The protocol state of the broker connection, without any I/O: keep-alive
// bookkeeping, packet identifiers and the subscriptions waiting for their
// SUBACK. It is fed the bytes received, the packets written and clock ticks,
// and answers with what to do: write a PINGREQ, deliver a message, complete a
// subscription, or give the connection up. The operations on the network
// executor do the I/O; tests drive it with byte arrays and a fake clock.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "mqtt/detail/packet.h"
#include "mqtt/token.h"

namespace quillmar::mqtt {

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct KeepAlive {
    std::chrono::milliseconds interval{30'000};  // 0: no keep-alive
    std::chrono::milliseconds pingTimeout{10'000};
  };

  // A PUBLISH to hand to the message callbacks; it views the bytes received,
  // until the next call of nextIncoming or received.
  struct Deliver {
    Publish message;
  };
  // A subscription's outcome.
  struct Complete {
    TokenPtr token;
    std::optional<Error> error;
  };
  // A PUBLISH too large to hold, read past; the connection goes on.
  struct Skip {
    SkippedPublish message;
  };
  // The connection is to be given up.
  struct Lost {
    Error reason;
  };
  using Incoming = std::variant<Deliver, Complete, Skip, Lost>;

  struct Tick {
    bool sendPingreq = false;
    std::optional<Error> lost;
  };

  explicit Session(KeepAlive keepAlive) : keepAlive_(keepAlive) {}

  // A connection was made: the keep-alive clock starts at `now`, no PINGREQ is
  // outstanding, and `decoder` (which may hold bytes sent right after the
  // CONNACK) reads what follows.
  void connectionStarted(TimePoint now, PacketDecoder decoder);

  // --- what arrives ---
  void received(std::string_view bytes) { decoder_.feed(bytes); }
  // The next thing to do for what was received, nullopt when more bytes are
  // needed. Every packet taken counts as received at `now`.
  std::optional<Incoming> nextIncoming(TimePoint now);

  // --- what leaves ---
  void packetWritten(TimePoint now) { lastSent_ = now; }

  struct Subscribe {
    uint16_t packetId;
    std::string bytes;
  };
  // Takes the next free packet identifier after the last one issued and
  // records `token` as waiting for its SUBACK. Fails with "no message IDs
  // available" when all 65535 are in use, or with the encoder's error.
  Result<Subscribe> subscribe(std::string_view filter, uint8_t qos, TokenPtr token);
  // Gives up a subscription not yet sent (its SUBSCRIBE was not taken in
  // time); its identifier is free again. The token, if still pending here.
  std::optional<TokenPtr> abandonSubscribe(uint16_t packetId);
  // The SUBSCRIBE of `packetId` was written: without a SUBACK by `deadline`,
  // expireSubscribes gives it up. Nothing when it is no longer pending.
  void subscribeWritten(uint16_t packetId, TimePoint deadline);
  // The written subscriptions whose deadline is past at `now`, each with
  // `error`; their identifiers are free again, and a SUBACK that still comes
  // for one is read past like any other for an identifier not in use.
  std::vector<Complete> expireSubscribes(TimePoint now, const Error& error);
  // The earliest deadline of a written subscription, nullopt when none waits.
  std::optional<TimePoint> nextSubackDeadline() const;
  // The subscriptions still waiting, each with `error`; every identifier is free.
  std::vector<Complete> failPendingSubscribes(const Error& error);
  size_t pendingSubscribes() const { return pending_.size(); }

  // --- the clock ---
  bool keepsAlive() const { return keepAlive_.interval.count() > 0; }
  // How often tick() must run: a quarter of the keep-alive, but every 5 s
  // when the keep-alive exceeds 10 s.
  std::chrono::milliseconds tickPeriod() const;
  // A PINGREQ when either direction has been silent for the keep-alive and
  // none is outstanding (it counts as sent now); a loss when the outstanding
  // one has gone unanswered for the ping timeout.
  Tick tick(TimePoint now);

 private:
  std::optional<uint16_t> nextFreePacketId() const;

  KeepAlive keepAlive_;
  PacketDecoder decoder_;
  TimePoint lastSent_{};
  TimePoint lastReceived_{};
  TimePoint pingSent_{};
  bool pingOutstanding_ = false;

  std::bitset<65536> idsInUse_;
  uint16_t lastPacketId_ = 0;
  struct Pending {
    TokenPtr token;
    TimePoint subackDeadline = TimePoint::max();  // max: not written yet
  };
  std::map<uint16_t, Pending> pending_;
};

}  // namespace quillmar::mqtt
