#include "modbus/line_rate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LineRate, CharacterTimeCountsElevenBitsUnlessTold) {
  EXPECT_EQ(characterTime(9600), std::chrono::nanoseconds(1'145'833));
  EXPECT_EQ(characterTime(9600, 10), std::chrono::nanoseconds(1'041'666));
  EXPECT_EQ(characterTime(921600), std::chrono::nanoseconds(11'935));
}

// No byte may reach the other end before the line could have carried it, and
// every byte gets there.
TEST(LineRate, NoByteArrivesBeforeItsCharacterTimeHasPassed) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<Clock::time_point> arrived;
  std::jthread reader([&] {
    uint8_t byte = 0;
    while (arrived.size() < bytes.size() && ::read(ends[0], &byte, 1) == 1) {
      arrived.push_back(Clock::now());
    }
  });
  const Clock::time_point start = Clock::now();
  writeAtLineRate(ends[1], bytes, 9600);
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(arrived.size(), bytes.size());
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_GE(arrived[i] - start, characterTime(9600) * static_cast<int64_t>(i + 1))
        << "byte " << i;
  }
}

}  // namespace
}  // namespace quillmar
