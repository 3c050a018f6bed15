#include "log/output_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/process.h"
#include "support/stalled_pipe.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

OutputQueue::DropNotice countNotice() {
  return [](uint64_t dropped) { return fmt::format("dropped {}\n", dropped); };
}

TEST(OutputQueue, AStalledReaderDropsLinesInsteadOfHoldingUpTheWriterAndIsToldHowMany) {
  testing::StalledPipe pipe;
  pipe.fill();
  auto queue = std::make_unique<OutputQueue>(pipe.writeEnd(), 2048, countNotice());
  // Far more than the pipe and the queue hold together: every push returns at once.
  int dropped = 0;
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i) {
    if (!queue->push(fmt::format("line {:04} {}\n", i, std::string(40, 'x')))) ++dropped;
  }
  EXPECT_EQ(dropped, kLines - 2048 / 50);
  EXPECT_FALSE(queue->drainUntil(std::chrono::steady_clock::now() + 20ms)) << "nobody reads";

  pipe.startReading();
  ASSERT_TRUE(queue->drainUntil(std::chrono::steady_clock::now() + testing::kDefaultWait));
  ASSERT_TRUE(queue->push("after\n"));
  ASSERT_TRUE(queue->drainUntil(std::chrono::steady_clock::now() + testing::kDefaultWait));

  // Whole lines in the order they were queued, one notice with the count, and
  // nothing more once the output keeps up.
  int last = -1, notices = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    auto read = pipe.lines();
    return !read.empty() && read.back() == "after";
  }));
  std::vector<std::string> lines = pipe.lines();
  EXPECT_EQ(lines.back(), "after");
  lines.pop_back();
  for (const std::string& line : lines) {
    if (line == "filler") continue;
    if (line.starts_with("dropped ")) {
      ++notices;
      EXPECT_EQ(line, fmt::format("dropped {}", dropped));
      continue;
    }
    ASSERT_EQ(line.size(), 50u) << line;
    int number = std::stoi(line.substr(5, 4));
    EXPECT_GT(number, last) << line;
    last = number;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(last, 2048 / 50 - 1) << "the lines that found room are kept, the later ones dropped";
}

TEST(OutputQueue, ALoggerSentToAQueueWritesThroughIt) {
  testing::StalledPipe pipe;
  OutputQueue queue(pipe.writeEnd(), 4096, countNotice());
  Logger log(Logger::Style::dateAndTime, /*fd=*/-1);  // a write of its own would fail
  log.sendTo(&queue);
  pipe.startReading();
  log.printf("disconnected");
  log.flush(testing::kDefaultWait);
  ASSERT_TRUE(testing::waitUntil([&] { return !pipe.lines().empty(); }));
  std::vector<std::string> lines = pipe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" disconnected")) << lines[0];
}

// A line pushed while the writer thread has yet to finish what it took, with
// room in the output, waits for it instead of going out ahead. The writer is
// held at its drop notice, which comes right after the line it wrote.
TEST(OutputQueue, ALinePushedWhileTheWriterThreadWritesGoesOutAfterIt) {
  testing::StalledPipe pipe;
  pipe.fill();
  std::mutex mu;
  std::condition_variable changed;
  bool noticeEntered = false, noticeReleased = false;
  auto heldNotice = [&](uint64_t dropped) {
    std::unique_lock lock(mu);
    noticeEntered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return noticeReleased; });
    return fmt::format("dropped {}\n", dropped);
  };
  OutputQueue queue(pipe.writeEnd(), 64, heldNotice);
  ASSERT_TRUE(queue.push("first\n"));                     // no room: the writer thread takes it
  ASSERT_FALSE(queue.push(std::string(64, 'x') + "\n"));  // more than the queue holds
  pipe.startReading();
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return noticeEntered;
  }));
  ASSERT_TRUE(testing::waitUntil([&] { return pipe.lines().size() == 1; }));  // room again
  ASSERT_TRUE(queue.push("second\n"));
  {
    std::lock_guard lock(mu);
    noticeReleased = true;
  }
  changed.notify_all();
  ASSERT_TRUE(queue.drainUntil(std::chrono::steady_clock::now() + testing::kDefaultWait));
  ASSERT_TRUE(testing::waitUntil([&] { return pipe.lines().size() >= 3; }));
  EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"first", "dropped 1", "second"}));
}

}  // namespace
}  // namespace quillmar
