#include "gateway/answer_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "support/frames.h"

namespace quillmar::busgw {
namespace {

using testing::withCrc;

Frame joined(std::initializer_list<Frame> parts) {
  Frame all;
  for (const Frame& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AnswerSearch, AnswerLengthFollowsFromTheRequest) {
  struct Case {
    uint8_t function;
    uint16_t quantity;
    std::optional<std::size_t> length;
  };
  // A register answer takes 5 + 2 x quantity bytes (address, function, byte count, two CRC bytes):
  // 2 registers give 9, 125 give 255. Bits are packed eight to a byte, rounded up: 9 inputs need 2
  // data bytes, 7 in all, and 2000 coils need 250, 255 in all. Quantity 0 and function 0x05, which
  // is no read, give no length.
  for (const Case& c : std::vector<Case>{
           {0x04, 2, 9},
           {0x03, 125, 255},
           {0x04, 126, std::nullopt},  // no byte count carries 252 bytes
           {0x04, 0, std::nullopt},
           {0x01, 1, 6},
           {0x02, 9, 7},
           {0x01, 2000, 255},
           {0x05, 1, std::nullopt},
       }) {
    Frame request = withCrc({0x01, c.function, 0x00, 0x00, static_cast<uint8_t>(c.quantity >> 8),
                             static_cast<uint8_t>(c.quantity & 0xff)});
    EXPECT_EQ(answerLength(request), c.length) << int(c.function) << " " << c.quantity;
  }
}

// What the pty tests cannot arrange by timing: frames that overlap noise which
// looks like the start of a frame.
TEST(AnswerSearch, SortsEveryByteIntoAnswerEchoFramesAndNoise) {
  const Frame request = buildFC4Frame(1, 0, 2);
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  const Frame otherSlave = withCrc({0x02, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  struct Case {
    const char* what;
    Frame heard;
    std::optional<Frame> answer;
    bool echo;
    std::vector<Frame> otherFrames;
    std::vector<Frame> noise;
  };
  // Only the first match becomes the answer or the echo; a repeat goes to otherFrames. Noise is
  // kept as separate runs, so 0xaa 0xbb and 0xcc stay two entries. In the second glitch case 01 04
  // 01 reads like an answer with one data byte, though the real one starts two bytes in.
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, std::nullopt, false, {}, {}},
           {"the slave's byte as a glitch", joined({{0x01}, answer}), answer, false, {}, {{0x01}}},
           {"the slave and function as a glitch",
            joined({{0x01, 0x04}, answer}),
            answer,
            false,
            {},
            {{0x01, 0x04}}},
           {"echo, noise, answer, noise",
            joined({request, {0xaa, 0xbb}, answer, {0xcc}}),
            answer,
            true,
            {},
            {{0xaa, 0xbb}, {0xcc}}},
           {"another slave in front",
            joined({otherSlave, answer}),
            answer,
            false,
            {otherSlave},
            {}},
           {"repeat", joined({answer, answer}), answer, false, {answer}, {}},
           {"a second echo is a frame",
            joined({request, request}),
            std::nullopt,
            true,
            {request},
            {}},
       }) {
    HeardBytes sorted = sortHeardBytes(request, c.heard);
    EXPECT_EQ(sorted.answer, c.answer) << c.what;
    EXPECT_EQ(sorted.echo, c.echo) << c.what;
    EXPECT_EQ(sorted.otherFrames, c.otherFrames) << c.what;
    EXPECT_EQ(sorted.noise, c.noise) << c.what;
  }
}

// A holding-register request is answered by function 03 only: an input
// answer of the same size from the same slave answers another request.
TEST(AnswerSearch, TheAnswerCarriesTheFunctionItsRequestAskedWith) {
  const Frame holdingRequest = buildReadFrame(1, kReadHoldingRegisters, 0, 2);
  const Frame holdingAnswer = withCrc({0x01, 0x03, 0x04, 0x43, 0x66, 0x00, 0x00});
  const Frame inputAnswer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  const Frame holdingRefusal = withCrc({0x01, 0x83, 0x02});
  const Frame inputRefusal = withCrc({0x01, 0x84, 0x02});

  HeardBytes sorted = sortHeardBytes(holdingRequest, joined({inputAnswer, holdingAnswer}));
  EXPECT_EQ(sorted.answer, holdingAnswer);
  EXPECT_EQ(sorted.otherFrames, std::vector<Frame>{inputAnswer});

  sorted = sortHeardBytes(holdingRequest, joined({inputRefusal, holdingRefusal}));
  EXPECT_EQ(sorted.answer, holdingRefusal);
  EXPECT_EQ(sorted.otherFrames, std::vector<Frame>{inputRefusal});

  sorted = sortHeardBytes(buildFC4Frame(1, 0, 2), holdingAnswer);
  EXPECT_EQ(sorted.answer, std::nullopt);
  EXPECT_EQ(sorted.otherFrames, std::vector<Frame>{holdingAnswer});
}

// The line sorts again after every chunk it reads; what the sorting gives must
// not depend on how the bytes were chunked, above all when a long frame is
// completed by a later chunk.
// How long the line is left alone while an answer comes in: never past the
// moment any answer that the bytes so far allow could be whole.
TEST(AnswerSearch, FewestBytesToAnswerCountsTheShortestAnswerStillPossible) {
  const Frame request = buildFC4Frame(1, 0, 2);  // a 9-byte answer
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  Frame damaged = answer;
  damaged[4] ^= 0x01;
  struct Case {
    const char* what;
    Frame heard;
    std::size_t fewest;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing yet: an exception could come", {}, 5},
           {"the slave's byte", {0x01}, 4},
           {"its function: an exception could still begin behind it", {0x01, 0x04}, 5},
           {"its byte count: the answer is coming", {0x01, 0x04, 0x04}, 6},
           {"half the answer", Frame(answer.begin(), answer.begin() + 5), 4},
           {"all but its last byte", Frame(answer.begin(), answer.end() - 1), 1},
           {"its exception coming", {0x01, 0x84}, 3},
           {"noise", {0x00, 0x17}, 5},
           {"the echo coming", {0x01, 0x04, 0x00, 0x00}, 5},
           {"a whole frame with a wrong CRC", damaged, 5},
           {"the slave's byte inside the data", {0x01, 0x04, 0x04, 0x01}, 4},
       }) {
    EXPECT_EQ(fewestBytesToAnswer(request, c.heard), c.fewest) << c.what;
  }
  // The byte count of a long answer commits the wait to its whole length.
  EXPECT_EQ(fewestBytesToAnswer(buildFC4Frame(1, 0, 125), Frame{0x01, 0x04, 0xfa}), 252u);
}

// The line sorts again after every chunk it reads; what the sorting gives must
// not depend on how the bytes were chunked, above all when a long frame is
// completed by a later chunk.
TEST(AnswerSearch, SortingAsBytesArriveGivesWhatSortingThemAllAtOnceGives) {
  const Frame request = buildFC4Frame(1, 0, 2);
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  Frame longest{0x02, 0x04, 0xff};  // another slave's frame of 260 bytes
  longest.resize(258, 0x5a);
  longest = withCrc(longest);
  // A whole answer lies in this frame's data, so a prefix can hold a valid answer that later bytes
  // show to be part of slave 3's frame of 253 + 2 bytes. A search that held on to its early
  // finding could then differ from the reference.
  Frame longWithAnswerInside{0x03, 0x03, 0xfa};
  longWithAnswerInside.insert(longWithAnswerInside.end(), answer.begin(), answer.end());
  longWithAnswerInside.resize(253, 0x11);
  longWithAnswerInside = withCrc(longWithAnswerInside);
  const std::vector<Frame> planted = {request, answer, longest, longWithAnswerInside,
                                      withCrc({0x01, 0x84, 0x02})};
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Frame heard;
    while (heard.size() < 1500) {
      if (random() % 3 == 0) {
        const Frame& frame = planted[random() % planted.size()];
        heard.insert(heard.end(), frame.begin(), frame.end());
      } else {
        // Noise that also holds the bytes frames start with.
        for (int i = static_cast<int>(random() % 40); i > 0; --i) {
          heard.push_back(static_cast<uint8_t>(random() % 8 == 0 ? random() % 4 : random()));
        }
      }
    }
    AnswerSearch search(request);
    std::size_t have = 0;
    while (have < heard.size()) {
      have = std::min(heard.size(), have + 1 + random() % 300);
      // Each call gets everything heard from the first byte on, not just the new chunk of 1 to 300
      // bytes.
      std::span<const uint8_t> sofar(heard.data(), have);
      HeardBytes atOnce = sortHeardBytes(request, sofar);
      HeardBytes asTheyCame = search.sort(sofar);
      ASSERT_EQ(asTheyCame.answer, atOnce.answer) << have;
      ASSERT_EQ(asTheyCame.echo, atOnce.echo) << have;
      ASSERT_EQ(asTheyCame.otherFrames, atOnce.otherFrames) << have;
      ASSERT_EQ(asTheyCame.noise, atOnce.noise) << have;
    }
  }
}

}  // namespace
}  // namespace quillmar::busgw
