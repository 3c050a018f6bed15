#include "net/lookup.h"

#include <netdb.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quillmar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<Endpoints> getaddrinfoLookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) return Error(gai_strerror(status));
  Endpoints endpoints;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return Error("no address found");
  return endpoints;
}

namespace {

// Shared by the attempt and the lookup thread. Once abandoned, the thread
// touches nothing of the attempt's: the executor may be gone by then.
struct LookupState {
  std::mutex mu;
  bool abandoned = false;
  std::optional<Result<Endpoints>> result;
};

// Marks the lookup abandoned however the awaiting frame ends.
struct AbandonOnExit {
  std::shared_ptr<LookupState> state;
  ~AbandonOnExit() {
    std::lock_guard lock(state->mu);
    state->abandoned = true;
  }
};

}  // namespace

asio::awaitable<Result<Endpoints>> lookUp(std::string host, uint16_t port, asio::steady_timer& wake,
                                          BlockingLookup blocking) {
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, port)};

  auto state = std::make_shared<LookupState>();
  AbandonOnExit abandonOnExit{state};
  wake.expires_at(asio::steady_timer::time_point::max());
  try {
    std::thread([state, host, port, blocking, executor = wake.get_executor(), timer = &wake] {
      Result<Endpoints> result = blocking(host, port);
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
      state->result = std::move(result);
      // Runs before the attempt's frame can end: the frame waits on this timer.
      asio::post(executor, [state, timer] {
        std::lock_guard lock(state->mu);
        if (!state->abandoned) timer->cancel();
      });
    }).detach();
  } catch (const std::system_error& noThread) {
    // Out of threads or memory for a moment: a failed lookup, which the
    // caller retries as it retries any other.
    co_return Error(noThread.code().message());
  }

  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(state->mu);
  if (state->result) co_return std::move(*state->result);
  co_return Error("lookup abandoned");
}

}  // namespace quillmar
