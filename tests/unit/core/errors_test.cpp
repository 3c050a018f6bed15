#include "core/errors.h"

#include <gtest/gtest.h>

#include <ios>
#include <system_error>

namespace quillmar {
namespace {

// A code stays reachable through the errors that wrap it, and matches only
// itself: the same number in another category is another error.
TEST(Error, CodeIsFoundThroughWrapsAndOnlyInItsCategory) {
  const Error inner("connection reset", std::make_error_code(std::errc::connection_reset));
  const Error outer = Error::wrap("sending", Error::wrap("writing", inner));

  EXPECT_EQ(outer.message(), "sending: writing: connection reset");
  EXPECT_FALSE(outer.code());
  EXPECT_TRUE(outer.is(std::make_error_code(std::errc::connection_reset)));
  EXPECT_FALSE(outer.is(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(outer.is(
      std::error_code(static_cast<int>(std::errc::connection_reset), std::iostream_category())));
  // No code is no match, not even for an empty one.
  EXPECT_FALSE(Error("plain").is(std::error_code()));
}

}  // namespace
}  // namespace quillmar
