#include "probe/bus_link.h"

#include <fmt/format.h>
#include <unistd.h>

#include "app/tls_setup.h"
#include "modbus/envelope.h"
#include "modbus/modbus_exception.h"
#include "modbus/topics.h"

namespace quillmar {
namespace {

// quillmar numbers its requests from 1; the probe's numbers start far above
// anything quillmar reaches, at a point of the clock, so that two probes in a
// row do not share them either.
int64_t firstProbeRequestNumber() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  constexpr int64_t base = int64_t{1} << 62;
  return base + (nanos & ((int64_t{1} << 61) - 1));
}

// A client identifier that is never quillmar's: the broker would otherwise
// end quillmar's connection when the probe connects.
std::string probeClientID(const std::string& configured) {
  return fmt::format("{}-probe-{}", configured.empty() ? "quillmar" : configured, ::getpid());
}

// An 8-byte read request, as quillmar, a probe or a gateway that republishes
// what it forwards sends it.
bool isRequestEcho(std::span<const uint8_t> frame) {
  return frame.size() == kRequestLength && isReadFunction(frame[1]);
}

}  // namespace

std::string hexBytes(std::span<const uint8_t> frame) {
  return fmt::format("{:02X}", fmt::join(frame, " "));
}

ProbeOutcome::Kind classifyAnswer(const ProbeRequest& request, std::span<const uint8_t> frame,
                                  std::string& why) {
  using Kind = ProbeOutcome::Kind;
  if (frame.size() == 5 && frame[1] == (request.function | kExceptionFlag)) {
    if (hasValidCrc(frame)) return Kind::exception;
    why = "exception frame with a CRC mismatch";
    return Kind::unpaired;
  }
  if (frame.size() < 3 || frame[1] != request.function || frame.size() != size_t{frame[2]} + 5) {
    why = fmt::format("not an answer to function 0x{:02x}", request.function);
    return Kind::unpaired;
  }
  if (!hasValidCrc(frame)) {
    why = "CRC mismatch";
    return Kind::unpaired;
  }
  if (frame[2] != 2 * size_t{request.count}) {
    why = fmt::format("{} data bytes for {} registers", frame[2], request.count);
    return Kind::unpaired;
  }
  return Kind::data;
}

BusLink::BusLink(const Config& cfg)
    : topicPrefix_(cfg.TopicPrefix),
      io_(std::make_shared<IoThread>()),
      nextRequestNumber_(firstProbeRequestNumber()),
      start_(std::chrono::steady_clock::now()) {}

Result<std::unique_ptr<BusLink>> BusLink::open(const Config& cfg) {
  auto tls = newTLSConfig(cfg);
  if (!tls) return Error::wrap("TLS setup", tls.error());
  std::unique_ptr<BusLink> link(new BusLink(cfg));
  BusLink* self = link.get();

  mqtt::Settings settings;
  settings.io = link->io_;
  settings.brokerURL = fmt::format("ssl://{}:{}", cfg.Broker, cfg.Port);
  settings.clientID = probeClientID(cfg.ClientID);
  settings.tls = *tls;
  const std::string filter = cfg.TopicPrefix + "/#";
  settings.onConnect = [self, filter](mqtt::Client& client) {
    mqtt::TokenPtr token = client.subscribe(
        filter, 0,
        [self](mqtt::Client&, const mqtt::Message& message) { self->onMessage(message); });
    std::optional<Error> error = token->wait();
    std::lock_guard lock(self->mu_);
    if (!self->subscribed_) self->subscribed_ = error;
    self->changed_.notify_all();
  };
  const auto subscriptionBound = settings.timings.dialTimeout;
  link->client_ = std::make_unique<mqtt::Client>(std::move(settings));
  mqtt::TokenPtr connected = link->client_->connect();
  if (std::optional<Error> error = connected->wait()) return Error::wrap("connect", *error);

  std::unique_lock lock(link->mu_);
  bool known = link->changed_.wait_for(lock, subscriptionBound,
                                       [&] { return link->subscribed_.has_value(); });
  if (!known) {
    return Error(
        fmt::format("subscribe: no outcome within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(subscriptionBound).count()));
  }
  if (*link->subscribed_) return Error::wrap("subscribe", **link->subscribed_);
  lock.unlock();
  return link;
}

BusLink::~BusLink() {
  if (client_) client_->disconnect(std::chrono::milliseconds(250));
  client_.reset();
  io_->stop();
}

bool BusLink::heardFrom(const std::string& segment) {
  std::lock_guard lock(mu_);
  return heard_.contains(segment);
}

ProbeOutcome BusLink::ask(const ProbeRequest& request, std::chrono::milliseconds wait) {
  ProbeOutcome outcome;
  outcome.request = buildReadFrame(static_cast<uint8_t>(request.slave & 0xff), request.function,
                                   request.address, request.count);
  outcome.requestTopic =
      requestTopic(topicPrefix_, request.segment, static_cast<uint8_t>(request.slave & 0xff));
  requestPayload payload;
  payload.Value = bytesToInts(outcome.request);
  payload.Incarnation = nextRequestNumber_++;
  payload.SystemTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  payload.Probe = true;
  Result<std::string> json = marshalRequest(payload);
  if (!json) {
    outcome.kind = ProbeOutcome::Kind::publishFailed;
    outcome.error = json.error();
    return outcome;
  }
  {
    std::lock_guard lock(mu_);
    pending_ = Pending{request, payload.Incarnation, std::nullopt, std::nullopt};
  }
  mqtt::TokenPtr token = client_->publish(outcome.requestTopic, 0, false, std::move(json).value());
  std::optional<Error> failed = token->wait();

  std::unique_lock lock(mu_);
  if (!failed) changed_.wait_for(lock, wait, [&] { return pending_->taken.has_value(); });
  Pending pending = std::move(*pending_);
  pending_.reset();
  lock.unlock();
  if (failed) {
    outcome.kind = ProbeOutcome::Kind::publishFailed;
    outcome.error = failed;
    return outcome;
  }
  std::optional<ProbeOutcome>& answer = pending.taken ? pending.taken : pending.unpaired;
  if (!answer) return outcome;  // a time-out
  answer->requestTopic = std::move(outcome.requestTopic);
  answer->request = std::move(outcome.request);
  return std::move(*answer);
}

void BusLink::onMessage(const mqtt::Message& message) {
  std::optional<int64_t> slave = slaveFromTopic(message.topic);
  if (!slave) return;
  Result<ReceivedFrame> envelope = unmarshalReceived(message.payload);
  if (envelope && (envelope->probe || isRequestEcho(envelope->frame))) return;
  std::string segment(segmentFromTopic(message.topic));

  std::lock_guard lock(mu_);
  heard_.insert(segment);
  if (!pending_ || pending_->taken || pending_->request.segment != segment ||
      pending_->request.slave != *slave) {
    return;
  }
  if (!envelope) {
    if (pending_->unpaired) return;
    ProbeOutcome unreadable;
    unreadable.kind = ProbeOutcome::Kind::unpaired;
    unreadable.answerTopic = message.topic;
    unreadable.why = "json: " + envelope.error().message();
    pending_->unpaired = std::move(unreadable);
    return;
  }
  // quillmar-gateway names the request it answers: an answer to quillmar's
  // own request of the same meter is not the probe's.
  if (envelope->answeredRequestNumber &&
      *envelope->answeredRequestNumber != pending_->requestNumber) {
    return;
  }
  ProbeOutcome answer;
  answer.answerTopic = message.topic;
  answer.answer = std::move(envelope->frame);
  answer.kind = classifyAnswer(pending_->request, answer.answer, answer.why);
  if (answer.kind == ProbeOutcome::Kind::unpaired) {
    if (!pending_->unpaired) pending_->unpaired = std::move(answer);
    return;
  }
  pending_->taken = std::move(answer);
  changed_.notify_all();
}

}  // namespace quillmar
