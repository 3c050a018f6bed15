// The store's name lookup runs on a thread of its own. When that thread cannot
// be made, the write must still end, with the reason: the write buffer sends
// nothing more until its request in flight has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "failing_threads.h"
#include "influx/http.h"
#include "net/io_thread.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

TEST(StoreLookupWithoutThreads, AWriteStillEndsWithTheReasonAndTheNextOneIsMade) {
  auto io = std::make_shared<IoThread>();
  HttpClient client(HttpSettings{5000ms, 2000ms}, io);
  // A name, not an address, so that the client looks it up; nothing listens
  // on port 9, so a write that gets that far is refused.
  const HttpPost post{
      .url = "http://localhost:9/api/v2/write", .headers = {}, .body = "m v=1 1\n", .proxy = ""};
  auto write = [&] {
    auto answered = std::make_shared<std::promise<Result<HttpAnswer>>>();
    auto outcome = answered->get_future();
    client.PostAsync({}, post, [answered](Result<HttpAnswer> answer) {
      answered->set_value(std::move(answer));
    });
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the write never ended";
    return outcome.wait_for(0s) == std::future_status::ready
               ? outcome.get()
               : Result<HttpAnswer>(Error("no outcome"));
  };

  testing::failNextThreadCreations(1);
  Result<HttpAnswer> withoutThread = write();
  EXPECT_EQ(testing::threadCreationsLeftToFail(), 0);
  ASSERT_FALSE(withoutThread.ok());
  EXPECT_EQ(withoutThread.error().message(),
            "Post \"http://localhost:9/api/v2/write\": dial tcp: lookup localhost: Resource "
            "temporarily unavailable");

  Result<HttpAnswer> again = write();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("connection refused"), std::string::npos)
      << again.error().message();
}

}  // namespace
}  // namespace quillmar
