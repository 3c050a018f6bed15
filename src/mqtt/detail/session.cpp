#include "mqtt/detail/session.h"

#include <algorithm>

#include "mqtt/client_error.h"

namespace quillmar::mqtt {

using std::chrono::milliseconds;

void Session::connectionStarted(TimePoint now, PacketDecoder decoder) {
  decoder_ = std::move(decoder);
  lastSent_ = now;
  lastReceived_ = now;
  pingOutstanding_ = false;
}

std::optional<Session::Incoming> Session::nextIncoming(TimePoint now) {
  for (;;) {
    auto next = decoder_.next();
    if (!next) return Lost{next.error()};
    if (!next->has_value()) return std::nullopt;
    lastReceived_ = now;
    Packet& packet = **next;
    if (auto* publish = std::get_if<Publish>(&packet)) return Deliver{std::move(*publish)};
    if (auto* skipped = std::get_if<SkippedPublish>(&packet)) return Skip{std::move(*skipped)};
    if (auto* ack = std::get_if<SubAck>(&packet)) {
      auto it = pending_.find(ack->packetId);
      if (it == pending_.end()) continue;  // abandoned, or never asked for
      TokenPtr token = std::move(it->second.token);
      pending_.erase(it);
      idsInUse_.reset(ack->packetId);
      bool refused = !ack->returnCodes.empty() && ack->returnCodes.front() == 0x80;
      if (refused)
        return Complete{std::move(token),
                        Error("subscription refused by broker", ClientError::refused)};
      return Complete{std::move(token), std::nullopt};
    }
    if (std::holds_alternative<PingResp>(packet)) {
      pingOutstanding_ = false;
      continue;
    }
    if (std::holds_alternative<ConnAck>(packet)) {
      return Lost{Error("unexpected CONNACK on an established connection")};
    }
    // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK answer nothing this client
    // sends.
  }
}

std::optional<uint16_t> Session::nextFreePacketId() const {
  uint16_t candidate = lastPacketId_;
  for (int tries = 0; tries < 0xffff; ++tries) {
    candidate = candidate == 0xffff ? 1 : candidate + 1;
    if (!idsInUse_.test(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Session::Subscribe> Session::subscribe(std::string_view filter, uint8_t qos,
                                              TokenPtr token) {
  auto packetId = nextFreePacketId();
  if (!packetId) return Error("no message IDs available");
  // A filter the encoder refuses issues no identifier.
  auto encoded = encodeSubscribe(*packetId, filter, qos);
  if (!encoded) return encoded.error();
  idsInUse_.set(*packetId);
  lastPacketId_ = *packetId;
  pending_[*packetId] = Pending{std::move(token)};
  return Subscribe{*packetId, std::move(*encoded)};
}

std::optional<TokenPtr> Session::abandonSubscribe(uint16_t packetId) {
  auto it = pending_.find(packetId);
  if (it == pending_.end()) return std::nullopt;
  TokenPtr token = std::move(it->second.token);
  pending_.erase(it);
  idsInUse_.reset(packetId);
  return token;
}

void Session::subscribeWritten(uint16_t packetId, TimePoint deadline) {
  auto it = pending_.find(packetId);
  if (it != pending_.end()) it->second.subackDeadline = deadline;
}

std::vector<Session::Complete> Session::expireSubscribes(TimePoint now, const Error& error) {
  std::vector<Complete> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.subackDeadline > now) {
      ++it;
      continue;
    }
    idsInUse_.reset(it->first);
    expired.push_back({std::move(it->second.token), error});
    it = pending_.erase(it);
  }
  return expired;
}

std::optional<Session::TimePoint> Session::nextSubackDeadline() const {
  std::optional<TimePoint> earliest;
  for (const auto& [packetId, pending] : pending_) {
    if (pending.subackDeadline == TimePoint::max()) continue;
    if (!earliest || pending.subackDeadline < *earliest) earliest = pending.subackDeadline;
  }
  return earliest;
}

std::vector<Session::Complete> Session::failPendingSubscribes(const Error& error) {
  std::vector<Complete> failed;
  failed.reserve(pending_.size());
  for (auto& [packetId, pending] : pending_) {
    idsInUse_.reset(packetId);
    failed.push_back({std::move(pending.token), error});
  }
  pending_.clear();
  return failed;
}

milliseconds Session::tickPeriod() const {
  if (keepAlive_.interval > milliseconds(10'000)) return milliseconds(5'000);
  return std::max(keepAlive_.interval / 4, milliseconds(1));
}

Session::Tick Session::tick(TimePoint now) {
  if (keepAlive_.interval.count() <= 0) return {};
  if (pingOutstanding_) {
    if (now - pingSent_ >= keepAlive_.pingTimeout) {
      return {false, Error("pingresp not received, disconnecting", ClientError::pingTimeout)};
    }
    return {};
  }
  if (now - lastSent_ >= keepAlive_.interval || now - lastReceived_ >= keepAlive_.interval) {
    pingOutstanding_ = true;
    lastSent_ = now;
    pingSent_ = now;
    return {true, std::nullopt};
  }
  return {};
}

}  // namespace quillmar::mqtt
