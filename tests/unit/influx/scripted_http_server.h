#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::testing {

// One request as it arrived on the wire.
struct RecordedRequest {
  std::string requestLine;  // "POST /api/v2/write?... HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted TCP connection, and so on

  // The value of the first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with a connection after sending an answer's bytes.
enum class AfterAnswer {
  keepAlive,  // read the next request
  close,      // close the connection in order (FIN)
  reset,      // abort the connection (RST)
};

// The raw bytes sent back for one request (possibly none, or part of an
// answer), and what happens to the connection then.
struct ScriptedAnswer {
  ScriptedAnswer(std::string answerBytes, AfterAnswer then = AfterAnswer::keepAlive)
      : bytes(std::move(answerBytes)), after(then) {}
  std::string bytes;
  AfterAnswer after;
};

// A loopback HTTP/1.1 server that plays a script: for each request the
// responder returns what to send back, or nullopt to never answer (the
// connection is held open until the server goes). Connections are kept alive
// unless the answer says otherwise.
class ScriptedHttpServer {
 public:
  using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

  // On `port` of 127.0.0.1 (0: one the system picks).
  explicit ScriptedHttpServer(Responder responder, uint16_t port = 0);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  int connections() const;
  // Connections the server has closed or reset after an answer.
  int closedConnections() const;
  // Waits (with a generous bound) until `count` requests have arrived.
  bool waitForRequests(size_t count) const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  bool waitReadable(int fd) const;

  Responder responder_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connectionFds_;
  int closed_ = 0;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptor_;
};

// A whole HTTP/1.1 answer with a Content-Length; `headers` are "Name: value" lines.
std::string httpAnswer(std::string_view status, const std::vector<std::string>& headers = {},
                       std::string_view body = {});

}  // namespace quillmar::testing
