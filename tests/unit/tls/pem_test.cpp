// PEM blocks are found the way the CA and key-pair rules expect: text around them
// is ignored, a malformed block is passed over, headers are noticed.
#include "tls/pem.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar {
namespace {

struct Found {
  std::string type;
  bool hasHeaders;
  std::string bytes;
  bool operator==(const Found&) const = default;
};

std::vector<Found> allBlocks(std::string_view input) {
  std::vector<Found> found;
  while (auto block = decodeNextPemBlock(input)) {
    found.push_back({block->type, block->hasHeaders, block->bytes});
  }
  return found;
}

TEST(PemTest, FindsEveryWellFormedBlock) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Found> expected;
  };
  const std::vector<Case> cases = {
      {"text around blocks",
       "lead\n-----BEGIN A-----\naGk=\n-----END A-----\ntrail",
       {{"A", false, "hi"}}},
      {"two blocks, CRLF and wrapped body",
       "-----BEGIN A B-----\r\naG\r\nk=\r\n-----END A B-----\r\n-----BEGIN C-----\n-----END C-----",
       {{"A B", false, "hi"}, {"C", false, ""}}},
      {"header lines",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\naGk=\n-----END K-----\n",
       {{"K", true, "hi"}}},
      {"bad base64 passed over",
       "-----BEGIN A-----\na*k=\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", false, "hi"}}},
      {"END of another type passed over",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       {{"C", false, "hi"}}},
      {"BEGIN not at a line start", "x -----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"no END line", "-----BEGIN A-----\naGk=\n", {}},
      {"misplaced padding", "-----BEGIN A-----\naG=k\n-----END A-----\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allBlocks(c.input), c.expected);
  }
}

TEST(PemTest, LeavesInputAloneWhenNoBlockIsLeft) {
  std::string_view input = "-----BEGIN A-----\naGk=\n-----END A-----\nrest";
  ASSERT_TRUE(decodeNextPemBlock(input).has_value());
  EXPECT_EQ(input, "rest");
  EXPECT_FALSE(decodeNextPemBlock(input).has_value());
  EXPECT_EQ(input, "rest");
}

}  // namespace
}  // namespace quillmar
